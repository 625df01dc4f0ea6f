#include "ravlex/ConfigFile.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A configuration file in a fresh temporary folder, removed with the fixture.
class ConfigText {
public:
    explicit ConfigText(const std::string& text)
    {
        std::string pattern = ::testing::TempDir() + "ravlex_conf_XXXXXX";
        dir_ = mkdtemp(&pattern[0]) ? pattern : std::string();
        path_ = dir_ + "/config.txt";
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~ConfigText()
    {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

std::string text_of(const ConfigFile& conf, const char* section, const char* key)
{
    try {
        return static_cast<std::string>(conf.Value(section, key));
    } catch (const char* what) {
        return std::string("<throws ") + what + ">";
    }
}

const char kSample[] =
    "top=level\n"
    "[general]\n"
    "window = 50000\n"
    "step=10000   \n"
    "# window = 1\n"
    "; step = 2\n"
    "  # note\n"
    "sex\n"
    "ploidy = 2\n"
    "ploidy = 3\n"
    "empty =\n"
    "eq = a=b\n"
    "[ BAF ]   trailing\n"
    "SNPfile = snps.txt\n"
    "[sample\n"
    "window = 7\n";

}  // namespace

TEST(ConfigFile, SectionsKeysTrimmingAndComments)
{
    // The same content with LF and with CR LF line ends, blank lines included, and after the
    // byte-order mark an editor may put first.
    std::string crlf;
    for (const char* p = kSample; *p; ++p) {
        if (*p == '\n') crlf += "\r\n\r";
        crlf += *p;
    }
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& text : {std::string(kSample), crlf, bom + kSample, bom + crlf}) {
        ConfigText file(text);
        const ConfigFile conf(file.path());
        const struct {
            const char* section;
            const char* key;
            const char* value;
        } cases[] = {
            {"", "top", "level"},
            {"general", "window", "50000"},
            {"general", "step", "10000"},
            {"general", "# note", "# note"},  // a comment marker counts only in column 1
            {"general", "sex", "sex"},
            {"general", "ploidy", "3"},  // the later line wins
            {"general", "empty", ""},    // present but empty is a hit
            {"general", "eq", "a=b"},    // the first '=' separates
            {"BAF", "SNPfile", "snps.txt"},
            {"sample", "window", "7"},  // a section line without ']' runs to its end
        };
        for (const auto& c : cases) EXPECT_EQ(text_of(conf, c.section, c.key), c.value) << c.section << "/" << c.key;
        // The keys the file held: each once, in the order of its first line.
        std::vector<std::pair<std::string, std::string>> held;
        for (const auto& c : cases) held.emplace_back(c.section, c.key);
        EXPECT_EQ(conf.Keys(), held);
        const char* absent[][2] = {{"general", "#"},      {"general", "; step"}, {"general", ""},
                                   {"General", "window"}, {"general", "Window"}, {" BAF ", "SNPfile"},
                                   {"BAF", "snpfile"}};
        for (const auto& a : absent)
            EXPECT_EQ(text_of(conf, a[0], a[1]), "<throws does not exist>") << a[0] << "/" << a[1];
    }
    // Anywhere but at the start the mark is text of its line.
    ConfigText file("[general]\n" + bom + "window = 5\n");
    const ConfigFile conf(file.path());
    EXPECT_EQ(text_of(conf, "general", (bom + "window").c_str()), "5");
}

TEST(ConfigFile, DefaultsAreRecordedAndNumbersConvert)
{
    ConfigText file("[general]\nbig = 1e5\nmixed = 12abc\nword = abc\nneg =  -2.5x\n");
    ConfigFile conf(file.path());
    EXPECT_EQ(static_cast<double>(conf.Value("general", "big")), 100000);
    EXPECT_EQ(static_cast<double>(conf.Value("general", "mixed")), 12);
    EXPECT_EQ(static_cast<double>(conf.Value("general", "word")), 0);
    EXPECT_EQ(static_cast<double>(conf.Value("general", "neg")), -2.5);

    // A present key ignores the default; an absent one records it, in the stream's form.
    EXPECT_EQ(static_cast<std::string>(conf.Value("general", "big", 7.0)), "1e5");
    const struct {
        const char* key;
        double fallback;
        const char* text;
    } numbers[] = {{"step", -1, "-1"},      {"threshold", 0.8, "0.8"},      {"one", 1, "1"},
                   {"small", 0.05, "0.05"}, {"third", 1.0 / 3, "0.333333"}, {"large", 1234567, "1.23457e+06"}};
    for (const auto& n : numbers) {
        EXPECT_THROW(conf.Value("general", n.key), const char*) << n.key;
        EXPECT_EQ(static_cast<std::string>(conf.Value("general", n.key, n.fallback)), n.text);
        EXPECT_EQ(static_cast<std::string>(conf.Value("general", n.key)), n.text) << "recorded " << n.key;
    }
    EXPECT_EQ(static_cast<std::string>(conf.Value("general", "sex", std::string("NA"))), "NA");
    EXPECT_EQ(static_cast<std::string>(conf.Value("general", "sex")), "NA");
    EXPECT_EQ(static_cast<std::string>(conf.Value("general", "outputDir", "")), "");
    EXPECT_EQ(static_cast<std::string>(conf.Value("general", "outputDir", "ignored")), "");
    // Recorded defaults are not keys of the file.
    const std::vector<std::pair<std::string, std::string>> held = {
        {"general", "big"}, {"general", "mixed"}, {"general", "word"}, {"general", "neg"}};
    EXPECT_EQ(conf.Keys(), held);
}

TEST(ConfigFile, UnreadableFileGivesEmptyTableAndThrowsTheText)
{
    const ConfigFile conf("/nonexistent/dir/config.txt");
    try {
        conf.Value("general", "window");
        FAIL() << "no exception";
    } catch (const char* what) {
        EXPECT_STREQ(what, "does not exist");
    }
}

TEST(Munge, HoldsTextAndConvertsOnEveryRead)
{
    Munge m(std::string(" 42 "));
    EXPECT_EQ(static_cast<std::string>(m), " 42 ");
    EXPECT_EQ(static_cast<double>(m), 42);
    m = 0.25;
    EXPECT_EQ(static_cast<std::string>(m), "0.25");
    m = std::string("3.5e1");
    EXPECT_EQ(static_cast<double>(m), 35);
    const Munge copy(m);
    m = Munge("x");
    EXPECT_EQ(static_cast<std::string>(copy), "3.5e1");
    EXPECT_EQ(static_cast<double>(m), 0);
    EXPECT_EQ(trim("\t a b \r\n", " \t\r\n"), "a b");
    EXPECT_EQ(trim(" \t ", " \t"), "");
    EXPECT_EQ(trim("xxaxx", "x"), "a");
}
