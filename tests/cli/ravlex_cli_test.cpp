// The copy-number tool's driver run as a process: each configuration check with its message and
// status, the defaults it prints, the output prefix and directory, the count caches, the GC
// profile files and a failed table write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/ravlex_fixture.h"

namespace {

const char* const kBanner = "Ostrel : calling aberrations  and copy number \n";

// A small pair (two chromosomes of 200 kb, 5 kb windows) whose counts are cached by a first
// run, so that every later run starts from the caches.
class RavlexDriver : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        generate_pair(dir_->path(), {"-c", "2", "-L", "200000", "-d", "8", "-f", "pileup"});
        const cli_result r = run_ravlex(dir_->file("first.conf"), base(dir_->path()));
        first_ = new cli_result(r);
    }
    static void TearDownTestSuite()
    {
        delete first_;
        delete dir_;
    }

    // Counts from the pileups, ratios from the control fit, outputs into `out`.
    static config_values base(const std::string& out)
    {
        const std::string& d = dir_->path();
        return {{"general/chrLenFile", d + "/chr.len"},
                {"general/window", "5000"},
                {"general/ploidy", "2"},
                {"general/sex", "XX"},
                {"general/outputDir", out},
                {"sample/mateFile", d + "/tumour.pileup.gz"},
                {"sample/inputFormat", "pileup"},
                {"sample/mateOrientation", "0"},
                {"control/mateFile", d + "/normal.pileup.gz"},
                {"control/inputFormat", "pileup"},
                {"control/mateOrientation", "0"}};
    }

    // A run in a fresh output folder of its own.
    cli_result run(const config_values& changes, std::string* out = nullptr)
    {
        static int n = 0;
        const std::string folder = dir_->file("run" + std::to_string(++n));
        mkdir(folder.c_str(), 0777);
        if (out) *out = folder;
        return run_ravlex(folder + "/c.conf", with(base(folder), changes));
    }

    static scratch_dir* dir_;
    static cli_result* first_;
};

scratch_dir* RavlexDriver::dir_ = nullptr;
cli_result* RavlexDriver::first_ = nullptr;

}  // namespace

TEST_F(RavlexDriver, FirstRunCountsAndCaches)
{
    ASSERT_EQ(first_->status, 0) << first_->err;
    EXPECT_EQ(first_->out.rfind(kBanner, 0), 0u);
    // The defaults of the keys it was not given, in the order they are read.
    const std::string head = std::string(kBanner) +
                             "..Using 1 process(es)\n..Minimum Aberration length in window units 1\n"
                             "..flanking  set to 0\n..Sample file:\t" +
                             dir_->file("tumour.pileup.gz") +
                             "\n..Sample input format:\tpileup\n"
                             "..Reference sample file with pre-calculated copy numbers:\t" +
                             dir_->file("normal.pileup.gz") +
                             "\n..Input format for the Refrence sample file:\tpileup\n..Step:\t-1\n";
    EXPECT_EQ(first_->out.substr(0, head.size()), head);
    EXPECT_NE(first_->out.find("..reading " + dir_->file("normal.pileup.gz")), std::string::npos);
    EXPECT_NE(first_->out.find("..Window size:\t5000\n"), std::string::npos);
    // The sample's cache goes to the output prefix, the control's beside the control file.
    EXPECT_TRUE(file_exists(dir_->file("tumour.pileup.gz_sample.cpn")));
    EXPECT_TRUE(file_exists(dir_->file("normal.pileup.gz_ref.cpn")));
    EXPECT_TRUE(file_exists(dir_->file("tumour.pileup.gz_ratio.txt")));
    EXPECT_TRUE(file_exists(dir_->file("tumour.pileup.gz_Aberrs")));
    // Without SNPs no allele-frequency table and no control tables.
    EXPECT_FALSE(file_exists(dir_->file("tumour.pileup.gz_ASCN.txt")));
    EXPECT_FALSE(file_exists(dir_->file("tumour.pileup.gz_normal_ratio.txt")));
    EXPECT_NE(first_->out.find(".. not using GC-content nor mappability to normalize Read Count\n"), std::string::npos);

    // A second run with the same configuration counts nothing: both caches are found.
    const cli_result again = run({});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("..reading "), std::string::npos);
}

TEST_F(RavlexDriver, UnknownKeysAreNamedBeforeAnythingIsCounted)
{
    // Keys as the run reads them: a misspelling, another case, the right key in the wrong
    // section, a key before any section and an indented "comment" (an assignment) are named once
    // each, however often written. Comments and lines of blanks are no keys.
    ASSERT_EQ(first_->status, 0) << first_->err;
    EXPECT_EQ(first_->err.find("unknown configuration key"), std::string::npos) << first_->err;
    const std::string folder = dir_->file("unknown_keys");
    mkdir(folder.c_str(), 0777);
    const std::string text = "top = 1\n# a comment\n; another\n\n" + config_text(base(folder)) +
                             "[general]\nWindow = 1000\nwindwo = 10000\nwindwo = 20000\n  # window = 1\n   \n"
                             "[sample]\nwindow = 5000\n[Extra]\nnote = x\n";
    const std::string warnings =
        "Warning: unknown configuration key \"top\" outside any section; it is ignored\n"
        "Warning: unknown configuration key \"Window\" in section [general]; it is ignored\n"
        "Warning: unknown configuration key \"windwo\" in section [general]; it is ignored\n"
        "Warning: unknown configuration key \"# window\" in section [general]; it is ignored\n"
        "Warning: unknown configuration key \"window\" in section [sample]; it is ignored\n"
        "Warning: unknown configuration key \"note\" in section [Extra]; it is ignored\n";
    write_file(folder + "/c.conf", text);
    cli_result r = cli_run({"ravlex", "-conf", folder + "/c.conf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // First and once; the run's own messages follow.
    EXPECT_EQ(r.err.substr(0, warnings.size()), warnings);
    EXPECT_EQ(r.err.find("unknown configuration key", warnings.size()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(folder + "/tumour.pileup.gz_ratio.txt"), read_file(dir_->file("tumour.pileup.gz_ratio.txt")));
    EXPECT_EQ(read_file(folder + "/tumour.pileup.gz_Aberrs"), read_file(dir_->file("tumour.pileup.gz_Aberrs")));

    // Before the values are checked, so before anything is read or counted.
    write_file(folder + "/c.conf", text + "[general]\nploidy = abc\n");
    r = cli_run({"ravlex", "-conf", folder + "/c.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, warnings + "Error: \"ploidy\" must be a number: abc\n");
    EXPECT_EQ(r.out, kBanner);
}

namespace {

void set_mtime(const std::string& path, time_t when)
{
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A count cache of the driver fixture's two 200 kb chromosomes with windows of `window` bases
// every `step`, each holding 7 reads.
std::string planted_cache(int window, int step)
{
    std::string text;
    for (const char* chr : {"1", "2"})
        for (int start = 0; start < 200000; start += step) {
            text += std::string(chr) + "\t" + std::to_string(start);
            if (window != step) text += "\t" + std::to_string(start + window - 1);
            text += "\t7\n";
        }
    return text;
}

const time_t kReadsTime = 1600000000;

// The record of settings a run keeps beside a count cache, written here for a cache planted by
// hand: the cache's size and CRC-32, the reads file with its size and time, the format, the
// orientation, the windows and the fixture's chromosomes.
void write_record(const std::string& cache, const std::string& reads, int window)
{
    const std::string counts = read_file(cache), bytes = read_file(reads);
    char digest[64], version[96];
    std::snprintf(digest, sizeof digest, "%zu %08lx", counts.size(),
                  crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(counts.data()), counts.size()));
    struct stat st;
    ASSERT_EQ(stat(reads.c_str(), &st), 0);
    std::snprintf(version, sizeof version, "%zu %lld.%09ld", bytes.size(), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec));
    write_file(cache + ".settings", "counts\t" + std::string(digest) + "\nreads\t" + reads + "\nreadsFile\t" + version +
                                        "\ninputFormat\tpileup\nmateOrientation\t0\nwindow\t" + std::to_string(window) +
                                        "\nstep\t" + std::to_string(window) + "\nchromosomes\t1\t200000\t2\t200000\n");
}

}  // namespace

TEST_F(RavlexDriver, AControlCacheThatNoLongerMatchesIsCountedAgain)
{
    // The control's reads in a folder of their own with a cache planted beside them: the counts
    // of other reads (the tumour's) written before the reads were, or windows other than the
    // run's. Such a cache is named with its reason and the reads are counted again: the tables
    // are those of the first run, which counted without caches.
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string folder = dir_->file("stale_control");
    mkdir(folder.c_str(), 0777);
    const std::string reads = folder + "/normal.pileup.gz", cache = reads + "_ref.cpn";
    write_file(reads, read_file(dir_->file("normal.pileup.gz")));
    set_mtime(reads, kReadsTime);
    const std::string otherCounts = read_file(dir_->file("tumour.pileup.gz_sample.cpn"));
    const std::string firstRatio = read_file(dir_->file("tumour.pileup.gz_ratio.txt"));
    const std::string firstAberrs = read_file(dir_->file("tumour.pileup.gz_Aberrs"));
    const struct {
        const char* what;
        std::string text;
        time_t time;
        std::string reason;
    } cases[] = {
        {"older than its reads", otherCounts, kReadsTime - 10, "it is older than " + reads},
        {"windows of another size", planted_cache(1000, 1000), kReadsTime + 10,
         "its windows are 1000 bases every 1000, not 5000 every 5000"},
        {"windows of another step", planted_cache(5000, 2500), kReadsTime + 10,
         "its windows are 5000 bases every 2500, not 5000 every 5000"},
        // The window the counts were made with, not the last chromosome's first one, cut at its end.
        {"a last chromosome shorter than a window", planted_cache(10000, 5000) + "3\t0\t699\t7\n", kReadsTime + 10,
         "its windows are 10000 bases every 5000, not 5000 every 5000"},
    };
    for (const auto& c : cases) {
        write_file(cache, c.text);
        set_mtime(cache, c.time);
        std::string out;
        const cli_result r = run({{"control/mateFile", reads}}, &out);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_NE(r.out.find("..not using the count file " + cache + ": " + c.reason + "\n"), std::string::npos)
            << c.what << "\n"
            << r.out;
        EXPECT_NE(r.out.find("..reading " + reads + "\n"), std::string::npos) << c.what;
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_ratio.txt"), firstRatio) << c.what;
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_Aberrs"), firstAberrs) << c.what;
        EXPECT_EQ(read_file(cache), read_file(dir_->file("normal.pileup.gz_ref.cpn"))) << c.what;
    }

    // A cache as new as its reads, with a record of this run's settings, stands, even with the
    // tumour's counts in it: those make other tables, so the equal tables above come from
    // counting again.
    write_file(cache, otherCounts);
    set_mtime(cache, kReadsTime);
    write_record(cache, reads, 5000);
    std::string out;
    const cli_result r = run({{"control/mateFile", reads}}, &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("..reading " + reads), std::string::npos);
    EXPECT_EQ(r.out.find("..not using"), std::string::npos);
    EXPECT_NE(r.out.find("file " + cache + " read\n"), std::string::npos);
    EXPECT_NE(read_file(out + "/tumour.pileup.gz_ratio.txt"), firstRatio);
}

TEST_F(RavlexDriver, ACacheOfOtherSettingsOrBrokenIsCountedAgain)
{
    // The control's reads in a folder of their own; a first run counts them and keeps the
    // counts with the record of its settings. A cache counted with another orientation or format,
    // one changed since, one without a record (as earlier versions wrote them) and broken ones
    // are each named with the reason and counted again: the tables are the first run's, and the
    // cache is the fixture's again. A run with the settings the cache now records reads it.
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string folder = dir_->file("resettings");
    mkdir(folder.c_str(), 0777);
    const std::string reads = folder + "/normal.pileup.gz", cache = reads + "_ref.cpn";
    write_file(reads, read_file(dir_->file("normal.pileup.gz")));
    set_mtime(reads, kReadsTime);
    const std::string counts = read_file(dir_->file("normal.pileup.gz_ref.cpn"));
    const std::string firstRatio = read_file(dir_->file("tumour.pileup.gz_ratio.txt"));
    const std::string firstAberrs = read_file(dir_->file("tumour.pileup.gz_Aberrs"));
    const auto expect_counted = [&](const cli_result& r, const std::string& reason, const char* what) {
        ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
        if (reason.empty()) {
            EXPECT_EQ(r.out.find("..not using the count file " + cache), std::string::npos) << what << "\n" << r.out;
        } else {
            EXPECT_NE(r.out.find("..not using the count file " + cache + ": " + reason + "\n"), std::string::npos)
                << what << "\n"
                << r.out;
        }
        EXPECT_NE(r.out.find("..reading " + reads + "\n"), std::string::npos) << what;
        EXPECT_EQ(read_file(cache), counts) << what;
    };
    std::string out;
    cli_result r = run({{"control/mateFile", reads}}, &out);
    expect_counted(r, "", "first count");
    EXPECT_TRUE(file_exists(cache + ".settings"));

    const struct {
        const char* what;
        config_values changes;
        std::string cacheText;  // planted over the cache when not empty ("-": the record removed)
        std::string reason;
    } cases[] = {
        {"another orientation",
         {{"control/mateOrientation", "FR"}},
         "",
         "it was counted with mateOrientation 0, not FR"},
        {"back to the first", {}, "", "it was counted with mateOrientation FR, not 0"},
        {"another format",
         {{"control/inputFormat", "alnkit pileup"}},
         "",
         "it was counted with inputFormat pileup, not alnkit pileup"},
        {"back to the first", {}, "", "it was counted with inputFormat alnkit pileup, not pileup"},
        {"one window per chromosome", {}, "1\t0\t5\n2\t0\t7\n", "it holds no usable windows"},
        {"not a count file", {}, std::string("\x1f\x8b\x08\0\0\0\0\0", 8), "it holds no usable windows"},
        {"a count changed since", {}, "!", "it was changed after it was counted"},
        {"no record", {}, "-", "there is no record of the settings it was counted with"},
    };
    for (const auto& c : cases) {
        if (c.cacheText == "-") {
            std::remove((cache + ".settings").c_str());
        } else if (c.cacheText == "!") {
            std::string changed = counts;
            changed.insert(changed.find('\n'), "0");
            write_file(cache, changed);
        } else if (!c.cacheText.empty()) {
            write_file(cache, c.cacheText);
        }
        r = run(with({{"control/mateFile", reads}}, c.changes), &out);
        expect_counted(r, c.reason, c.what);
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_ratio.txt"), firstRatio) << c.what;
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_Aberrs"), firstAberrs) << c.what;
        if (!c.changes.empty()) {
            r = run(with({{"control/mateFile", reads}}, c.changes), &out);
            ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
            EXPECT_EQ(r.out.find("..reading " + reads), std::string::npos) << c.what << ": the cache is read";
            EXPECT_NE(r.out.find("file " + cache + " read\n"), std::string::npos) << c.what;
        }
    }

    // The reads rewritten with the same bytes at another time, the cache still the newer file.
    set_mtime(reads, kReadsTime - 100);
    r = run({{"control/mateFile", reads}}, &out);
    expect_counted(r, "it was counted from another version of " + reads, "the reads rewritten");

    // The sample's cache beside its reads, counted with another orientation, is passed over too.
    const std::string sampleCache = dir_->file("tumour.pileup.gz_sample.cpn");
    r = run({{"sample/mateOrientation", "RF"}}, &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("..not using the count file " + sampleCache + ": it was counted with mateOrientation 0, not RF\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("..reading " + dir_->file("tumour.pileup.gz") + "\n"), std::string::npos);
    EXPECT_EQ(read_file(out + "/tumour.pileup.gz_sample.cpn"), read_file(sampleCache));
    EXPECT_EQ(read_file(out + "/tumour.pileup.gz_ratio.txt"), firstRatio);
}

TEST_F(RavlexDriver, TheSampleCacheIsFoundWhereItIsWritten)
{
    // A sample outside the output folder: the first run counts it and writes its cache into the
    // output folder; later runs find it there, and pass over a stale one beside the sample.
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string data = dir_->file("sample_data"), out = dir_->file("sample_out");
    mkdir(data.c_str(), 0777);
    mkdir(out.c_str(), 0777);
    const std::string reads = data + "/tumour.pileup.gz";
    const std::string written = out + "/tumour.pileup.gz_sample.cpn", beside = reads + "_sample.cpn";
    write_file(reads, read_file(dir_->file("tumour.pileup.gz")));
    set_mtime(reads, kReadsTime);
    const config_values config = with(base(out), {{"sample/mateFile", reads}});
    const auto expect_first_tables = [&](const char* what) {
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_ratio.txt"), read_file(dir_->file("tumour.pileup.gz_ratio.txt")))
            << what;
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_Aberrs"), read_file(dir_->file("tumour.pileup.gz_Aberrs")))
            << what;
    };

    cli_result r = run_ravlex(out + "/c.conf", config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("..reading " + reads + "\n"), std::string::npos);
    EXPECT_TRUE(file_exists(written));
    EXPECT_FALSE(file_exists(beside));
    expect_first_tables("counted");

    r = run_ravlex(out + "/c.conf", config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("..reading " + reads), std::string::npos);
    EXPECT_NE(r.out.find("file " + written + " read\n"), std::string::npos);
    expect_first_tables("from the cache in the output folder");

    write_file(beside, read_file(dir_->file("normal.pileup.gz_ref.cpn")));
    set_mtime(beside, kReadsTime - 10);
    r = run_ravlex(out + "/c.conf", config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("..not using the count file " + beside + ": it is older than " + reads + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("..reading " + reads), std::string::npos);
    EXPECT_NE(r.out.find("file " + written + " read\n"), std::string::npos);
    expect_first_tables("past a stale cache beside the sample");

    // A cache of other windows is counted again at the run's windows.
    std::remove(beside.c_str());
    write_file(written, planted_cache(1000, 1000));
    set_mtime(written, kReadsTime + 10);
    r = run_ravlex(out + "/c.conf", config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("..not using the count file " + written +
                         ": its windows are 1000 bases every 1000, not 5000 every 5000\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("..reading " + reads + "\n"), std::string::npos);
    EXPECT_EQ(read_file(written), read_file(dir_->file("tumour.pileup.gz_sample.cpn")));
    expect_first_tables("counted again");
}

namespace {

std::string gunzip(const std::string& path)
{
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return std::string();
    std::string text;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    gzclose(in);
    return text;
}

}  // namespace

TEST_F(RavlexDriver, TablesEndWhereTheChromosomesEnd)
{
    // The pair's chromosomes of 200,000 bases in windows of 1,000: 200 windows each, the last
    // one holding the chromosomes' last bases, and no row, segment or event past 200,000. The
    // counts are the pileups' read starts, counted here (a position as written, 1-based, in the
    // window it falls in, the last base in the last window); every event lies in a planted one
    // (give or take the window at its edges: the reads are few, 8 per base).
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string folder = dir_->file("ends");
    mkdir(folder.c_str(), 0777);
    for (const char* s : {"tumour", "normal"})
        write_file(folder + "/" + s + ".pileup.gz", read_file(dir_->file(std::string(s) + ".pileup.gz")));
    struct Planted {
        std::string chr;
        long start, end;
    };
    std::vector<Planted> truth;
    for (const std::vector<std::string>& f : table_rows(read_file(dir_->file("truth.txt"))))
        truth.push_back({f[0].substr(3), std::stol(f[1]), std::stol(f[2])});
    ASSERT_EQ(truth.size(), 4u);

    const struct {
        const char* what;
        config_values changes;
        std::vector<std::string> aberrations;
    } cases[] = {
        {"control fit", {}, {"_Aberrs"}},
        {"allele frequencies",
         {{"BAF/SNPfile", dir_->file("snps.txt")}, {"general/chrFiles", dir_->file("chrs")}},
         {"_Aberrs", "_normal_Aberrs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = folder + "/" + (c.aberrations.size() == 1 ? "fit" : "baf");
        mkdir(out.c_str(), 0777);
        config_values config = with(base(out), {{"general/window", "1000"},
                                                {"sample/mateFile", folder + "/tumour.pileup.gz"},
                                                {"control/mateFile", folder + "/normal.pileup.gz"}});
        config = with(config, c.changes);
        const cli_result r = run_ravlex(out + "/c.conf", config);
        ASSERT_EQ(r.status, 0) << r.err;

        const std::string caches[] = {out + "/tumour.pileup.gz_sample.cpn", folder + "/normal.pileup.gz_ref.cpn"};
        const std::string pileups[] = {folder + "/tumour.pileup.gz", folder + "/normal.pileup.gz"};
        for (int k = 0; k < 2; k++) {
            std::map<std::string, std::vector<long>> starts = {{"1", std::vector<long>(200)},
                                                               {"2", std::vector<long>(200)}};
            for (const std::vector<std::string>& f : table_rows(gunzip(pileups[k]))) {
                ASSERT_GE(f.size(), 5u);
                const long pos = std::stol(f[1]);
                ASSERT_LE(pos, 200000);
                starts.at(f[0].substr(3))[std::min(pos / 1000, 199L)] += std::count(f[4].begin(), f[4].end(), '^');
            }
            std::string expected;
            for (const auto& chr : starts)
                for (int w = 0; w < 200; w++)
                    expected +=
                        chr.first + "\t" + std::to_string(w * 1000) + "\t" + std::to_string(chr.second[w]) + "\n";
            EXPECT_EQ(read_file(caches[k]), expected) << caches[k];
        }

        const std::vector<std::vector<std::string>> ratio = table_rows(read_file(out + "/tumour.pileup.gz_ratio.txt"));
        ASSERT_EQ(ratio.size(), 1u + 2 * 200);
        for (size_t i = 1; i < ratio.size(); i++)
            ASSERT_EQ(std::stol(ratio[i][1]), static_cast<long>((i - 1) % 200) * 1000 + 1);
        for (const std::string& table : c.aberrations) {
            const std::vector<std::vector<std::string>> events =
                table_rows(read_file(out + "/tumour.pileup.gz" + table));
            EXPECT_FALSE(events.empty()) << table;
            for (const std::vector<std::string>& e : events) {
                const long start = std::stol(e[1]), end = std::stol(e[2]);
                EXPECT_LT(start, end) << table;
                EXPECT_LE(end, 200000) << table;
                const bool inPlanted = std::any_of(truth.begin(), truth.end(), [&](const Planted& t) {
                    return t.chr == e[0] && t.start - 1000 <= start && end <= t.end + 1000;
                });
                EXPECT_TRUE(inPlanted) << table << ": " << e[0] << " " << start << " " << end;
            }
        }
    }
}

// Every table a run may leave behind, by the suffix it adds to the output prefix.
const std::vector<std::string> kEveryTable = {"_ratio.txt",      "_Aberrs",           "_ASCN.txt",
                                              "_normal_BAF.txt", "_normal_ratio.txt", "_normal_Aberrs"};
const std::vector<std::string> kNoTable = {};
const std::vector<std::string> kCopyNumberTables = {"_ratio.txt", "_Aberrs"};

TEST_F(RavlexDriver, ConfigurationChecks)
{
    const std::string emptySnps = dir_->file("empty_snps.txt");
    write_file(emptySnps, "");
    const std::string snpsMessage =
        "Warning: the SNP file " + emptySnps + " holds no SNPs; going on without allele frequencies\n";
    // The sample's reads as the uncompressed pileup (counted anew: no cache lies beside it).
    const std::string plainPileup = dir_->file("tumour.pileup");
    {
        gzFile in = gzopen(dir_->file("tumour.pileup.gz").c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string text;
        char buffer[1 << 16];
        int n;
        while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        gzclose(in);
        ASSERT_GT(text.size(), 1000u);
        write_file(plainPileup, text);
    }
    const std::string capture = dir_->file("capture_checks.bed");
    write_file(capture, "chr1\t10000\t150000\nchr2\t20000\t180000\n");

    struct Case {
        const char* what;
        config_values changes;
        int status;
        std::string err;                  // a part of standard error, written exactly once
        std::string out;                  // a part of standard output
        std::vector<std::string> tables;  // the tables written; the others must be absent
        bool atOnce = false;              // refused before anything but the banner is printed (nothing counted)
        bool sameTables = false;          // the tables equal those of the first run, byte for byte
        std::string notOut{};             // a text standard output must not hold
    };
    // A value outside what its key means: one line naming key, section and value, before
    // anything is read.
    const auto outside = [](const char* key, const std::string& value, const std::string& meaning) {
        const std::string section = std::string(key) == "minimalCoveragePerPosition" ? "BAF" : "general";
        return Case{
            key, {{section + "/" + key, value}},
            1,   "Error: \"" + std::string(key) + "\" of [" + section + "] must be " + meaning + ": " + value + "\n",
            "",  kNoTable,
            true};
    };
    const std::string whole = "a whole number from 1 to 2147483647";
    const std::string ploidies = "a whole number from 1 to 1000";
    const Case cases[] = {
        {"no sex", {{"general/sex", "<drop>"}}, 1, "Error: \"sex\" can be either XX or XY\n", "", kNoTable},
        {"sex xy is XY", {{"general/sex", "xy"}}, 0, "", ".. normalization -> done\n", kCopyNumberTables},
        {"negative threshold",
         {{"general/breakPointThreshold", "-0.1"}},
         1,
         "\n\n\t Ooopsy daisy: negative thresholds !! \n\n\n\tI  breakpoint threshold  (default values = 0.8) \n",
         "",
         kNoTable},
        {"four processes",
         {{"general/numberOfProcesses", "4"}},
         0,
         "",
         "..can not run 4 processes\t..Using only 1\n",
         kCopyNumberTables},
        {"contamination 30 %",
         {{"general/contaminationAdjustment", "TRUE"}, {"general/contamination", "30"}},
         0,
         "",
         "..mosaic percentage set to:\t30%\n",
         kCopyNumberTables},
        {"contamination 0.3",
         {{"general/contaminationAdjustment", "true"}, {"general/contamination", "0.3"}},
         0,
         "",
         "..Recalculating copy number profiles using known value of mosaicism :\n..30%\n",
         kCopyNumberTables},
        {"contamination without the switch",
         {{"general/contamination", "30"}},
         1,
         "..set mosaicAdjustment=TRUE if you want to use \"mosaic=...\"\n",
         "",
         kNoTable},
        {"contamination over 100",
         {{"general/contaminationAdjustment", "1"}, {"general/contamination", "150"}},
         1,
         "..mosaic percentage should not be greater than 100%\n",
         "",
         kNoTable},
        {"negative contamination",
         {{"general/contamination", "-5"}},
         1,
         "..mosaic  percentage  should be a positive\n",
         "",
         kNoTable},
        {"the switch without contamination",
         {{"general/contaminationAdjustment", "TRUE"}},
         1,
         "..set mosaicAdjustment=FALSE if you don't want to use \"mosaic=...\" \n",
         "",
         kNoTable},
        {"no ploidy", {{"general/ploidy", "<drop>"}}, 255, "need to know the genome ploidy.. ", "", kNoTable},
        {"no ploidy, found before the reads are counted",
         {{"general/ploidy", "<drop>"}, {"sample/mateFile", plainPileup}},
         255,
         "need to know the genome ploidy.. ",
         "..Step:\t-1\n",
         kNoTable,
         false,
         false,
         "..reading"},
        {"empty sample name", {{"sample/mateFile", ""}}, 255, "Sample name not found..\n", "", kNoTable},
        {"empty control name", {{"control/mateFile", ""}}, 255, "Control name not found..\n", "", kNoTable},
        {"GC without a profile or sequences",
         {{"general/forceGCcontentNormalization", "1"}},
         1,
         ".. needs \"chrFiles\" to calculate GC..Please provide the Folder with fasta sequences - chrFiles!!!",
         "",
         kNoTable},

        // Values that are not numbers, or not in their range, stop the run before anything is read.
        {"breakPointType abc",
         {{"general/breakPointType", "abc"}},
         1,
         "Error: \"breakPointType\" must be a number: abc\n",
         "",
         kNoTable,
         true},
        {"contamination nan",
         {{"general/contaminationAdjustment", "TRUE"}, {"general/contamination", "nan"}},
         1,
         "Error: \"contamination\" must be a number: nan\n",
         "",
         kNoTable,
         true},
        {"ploidy abc", {{"general/ploidy", "abc"}}, 1, "Error: \"ploidy\" must be a number: abc\n", "", kNoTable, true},
        {"window abc", {{"general/window", "abc"}}, 1, "Error: \"window\" must be a number: abc\n", "", kNoTable, true},
        {"minMappabilityPerWindow abc",
         {{"general/minMappabilityPerWindow", "abc"}},
         1,
         "Error: \"minMappabilityPerWindow\" must be a number: abc\n",
         "",
         kNoTable,
         true},
        {"minimalCoveragePerPosition x",
         {{"BAF/minimalCoveragePerPosition", "x"}},
         1,
         "Error: \"minimalCoveragePerPosition\" must be a number: x\n",
         "",
         kNoTable,
         true},
        {"a number and more",
         {{"general/degree", "3x"}},
         1,
         "Error: \"degree\" must be a number: 3x\n",
         "",
         kNoTable,
         true},
        {"an empty value", {{"general/step", ""}}, 1, "Error: \"step\" must be a number: \n", "", kNoTable, true},
        {"infinity",
         {{"general/breakPointThreshold", "inf"}},
         1,
         "Error: \"breakPointThreshold\" must be a number: inf\n",
         "",
         kNoTable,
         true},
        {"hexadecimal",
         {{"general/numberOfProcesses", "0x2"}},
         1,
         "Error: \"numberOfProcesses\" must be a number: 0x2\n",
         "",
         kNoTable,
         true},
        {"a truth word for intercept",
         {{"general/intercept", "TRUE"}},
         1,
         "Error: \"intercept\" must be a number: TRUE\n",
         "",
         kNoTable,
         true},
        outside("window", "0", whole),
        outside("window", "1e12", whole),  // no window past the int range reaches the counting
        outside("window", "2.5", whole),
        outside("step", "0", "-1 or " + whole),
        outside("step", "-2", "-1 or " + whole),
        outside("step", "999.5", "-1 or " + whole),
        outside("ploidy", "0", ploidies),
        outside("ploidy", "2.5", ploidies),
        outside("ploidy", "3e9", ploidies),
        outside("ploidy", "2147483647", ploidies),  // twice it is past the int range
        outside("ploidy", "1001", ploidies),
        outside("minCNAlength", "0", whole),
        outside("minCNAlength", "2.7", whole),
        outside("degree", "0", "a whole number from 1 to 10"),
        outside("degree", "11", "a whole number from 1 to 10"),
        outside("degree", "1.5", "a whole number from 1 to 10"),
        outside("breakPointType", "9", "a whole number from 0 to 4"),
        outside("breakPointType", "-1", "a whole number from 0 to 4"),
        outside("breakPointType", "2.5", "a whole number from 0 to 4"),
        outside("intercept", "2", "0 or 1"),
        outside("intercept", "0.5", "0 or 1"),
        outside("telocenromeric", "-1", "a whole number from 0 to 2147483647"),
        outside("telocenromeric", "2.5", "a whole number from 0 to 2147483647"),
        outside("minimalCoveragePerPosition", "-1", "a whole number from 0 to 2147483647"),
        outside("minimalCoveragePerPosition", "2.5", "a whole number from 0 to 2147483647"),
        outside("minMappabilityPerWindow", "1.5", "a number from 0 to 1"),
        outside("minExpectedGC", "-0.1", "a number from 0 to 1"),
        outside("maxExpectedGC", "55", "a number from 0 to 1"),
        // The bounds of the GC range the other way round, both given or against the default.
        {"minExpectedGC above maxExpectedGC",
         {{"general/minExpectedGC", "0.5"}, {"general/maxExpectedGC", "0.42"}},
         1,
         "Error: \"minExpectedGC\" of [general] must be at most maxExpectedGC (0.42): 0.5\n",
         "",
         kNoTable,
         true},
        {"minExpectedGC above the default maximum",
         {{"general/minExpectedGC", "0.6"}},
         1,
         "Error: \"minExpectedGC\" of [general] must be at most maxExpectedGC (0.55): 0.6\n",
         "",
         kNoTable,
         true},
        outside("forceGCcontentNormalization", "3", "0, 1 (or TRUE) or 2"),
        outside("forceGCcontentNormalization", "-1", "0, 1 (or TRUE) or 2"),
        outside("forceGCcontentNormalization", "2.0", "0, 1 (or TRUE) or 2"),
        outside("forceGCcontentNormalization", "yes", "0, 1 (or TRUE) or 2"),
        outside("contaminationAdjustment", "yes", "TRUE or FALSE"),
        outside("contaminationAdjustment", "", "TRUE or FALSE"),
        outside("uniqueMatch", "TrUe", "TRUE or FALSE"),
        // A share of normal cells of 1, or 100 %, leaves nothing of the tumour; refused as the
        // settings are read, before the reads are counted.
        {"contamination 100 %",
         {{"general/contaminationAdjustment", "TRUE"},
          {"general/contamination", "100"},
          {"sample/mateFile", plainPileup}},
         1,
         "Error: \"contamination\" of [general] must be a fraction below 1 or a percentage below 100: 100\n",
         "",
         kNoTable,
         false,
         false,
         "..reading"},
        {"contamination 1",
         {{"general/contaminationAdjustment", "true"}, {"general/contamination", "1"}},
         1,
         "Error: \"contamination\" of [general] must be a fraction below 1 or a percentage below 100: 1\n",
         "",
         kNoTable,
         false,
         false,
         "..mosaic percentage set to"},
        // The words that say no keep their meaning.
        {"words for no",
         {{"general/forceGCcontentNormalization", "FALSE"},
          {"general/contaminationAdjustment", "False"},
          {"general/uniqueMatch", "0"},
          {"general/intercept", "0"},
          {"general/breakPointType", "2"}},
         0,
         "",
         "",
         kCopyNumberTables,
         false,
         true},
        {"a format that cannot be read",
         {{"sample/inputFormat", "CRAM"}},
         1,
         "Error: \"inputFormat\" of [sample] must be SAM, BAM, pileup, eland or bowtie: CRAM\n",
         "",
         kNoTable,
         true},
        {"the control's",
         {{"control/inputFormat", "Pileups"}},
         1,
         "Error: \"inputFormat\" of [control] must be SAM, BAM, pileup, eland or bowtie: Pileups\n",
         "",
         kNoTable,
         true},
        {"format names in any case",
         {{"sample/inputFormat", "PILEUP"}, {"control/inputFormat", "Alnkit Pileup"}},
         0,
         "",
         "..Sample input format:\tPILEUP\n",
         kCopyNumberTables,
         false,
         true},
        {"formats named as the counting names them, or not at all",
         {{"sample/inputFormat", "alnkit pileup"}, {"control/inputFormat", ""}},
         0,
         "",
         "",
         kCopyNumberTables,
         false,
         true},
        {"a misspelt key",
         {{"general/windwo", "10000"}},
         0,
         "Warning: unknown configuration key \"windwo\" in section [general]; it is ignored\n",
         "",
         kCopyNumberTables,
         false,
         true},
        {"numbers in other forms",
         {{"general/minCNAlength", "1e0"},
          {"general/step", "-1"},
          {"general/window", "5e3"},
          {"general/breakPointThreshold", ".8"},
          {"general/ploidy", "+2.0"}},
         0,
         "",
         "..Minimum Aberration length in window units 1\n",
         kCopyNumberTables,
         false,
         true},

        // Runs that cannot give a meaningful table end as failures and write none.
        {"a control fit that cannot be refined",
         {{"general/ploidy", "1000"}},
         1,
         "Error in linear regression, code: -1\nError in EM => unable to calculate normalized profile\n",
         "",
         kNoTable},
        {"a GC fit that cannot be refined",
         {{"general/ploidy", "1000"},
          {"general/forceGCcontentNormalization", "1"},
          {"general/chrFiles", dir_->file("chrs")},
          {"general/minExpectedGC", "0.4"},
          {"general/maxExpectedGC", "0.5"}},
         1,
         "Error in linear regression, code: -1\nError : EM => unable to  normalized\n",
         "",
         kNoTable},
        {"an empty SNP file", {{"BAF/SNPfile", emptySnps}}, 0, snpsMessage, "", kCopyNumberTables, false, true},
        {"no control section",
         {{"control/mateFile", "<drop>"}, {"control/inputFormat", "<drop>"}, {"control/mateOrientation", "<drop>"}},
         1,
         "Error: the configuration has no control/mateFile\n",
         "",
         kNoTable},
        {"an uncompressed pileup",
         {{"sample/mateFile", plainPileup}},
         0,
         "",
         "..reading " + plainPileup + "\n",
         kCopyNumberTables},

        // Capture regions with SNPs and forced GC normalisation run the sample's control fit
        // alone (CaptureRegions looks closer).
        {"capture, SNPs and forced GC",
         {{"target/captureRegions", capture},
          {"general/forceGCcontentNormalization", "TRUE"},
          {"BAF/SNPfile", dir_->file("snps.txt")}},
         0,
         "",
         ".. regions from " + capture + "\n",
         kEveryTable},
    };
    const std::string firstRatio = read_file(dir_->file("tumour.pileup.gz_ratio.txt"));
    const std::string firstAberrs = read_file(dir_->file("tumour.pileup.gz_Aberrs"));
    for (const Case& c : cases) {
        std::string folder;
        const cli_result r = run(c.changes, &folder);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        const size_t at = r.err.find(c.err);
        EXPECT_NE(at, std::string::npos) << c.what << "\n" << r.err;
        if (!c.err.empty() && at != std::string::npos) {
            EXPECT_EQ(r.err.find(c.err, at + 1), std::string::npos) << c.what << ": said twice\n" << r.err;
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what;
        EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << c.what;
        if (c.atOnce) {
            EXPECT_EQ(r.out, kBanner) << c.what;
        }
        if (!c.notOut.empty()) {
            EXPECT_EQ(r.out.find(c.notOut), std::string::npos) << c.what << "\n" << r.out;
        }
        const std::string sample = with(base(folder), c.changes)["sample/mateFile"];
        const std::string prefix = folder + "/" + sample.substr(sample.rfind('/') + 1);
        for (const std::string& suffix : kEveryTable) {
            const bool expected = std::find(c.tables.begin(), c.tables.end(), suffix) != c.tables.end();
            EXPECT_EQ(file_exists(prefix + suffix), expected) << c.what << ": " << suffix;
        }
        // A sample counted anew (the uncompressed pileup) counts what the first run counted.
        if (file_exists(prefix + "_sample.cpn")) {
            EXPECT_EQ(read_file(prefix + "_sample.cpn"), read_file(dir_->file("tumour.pileup.gz_sample.cpn")))
                << c.what;
        }
        if (c.sameTables) {
            EXPECT_EQ(read_file(prefix + "_ratio.txt"), firstRatio) << c.what;
            EXPECT_EQ(read_file(prefix + "_Aberrs"), firstAberrs) << c.what;
        }
    }

    // The sample counted anew without a chromosome-length file.
    const std::string elsewhere = dir_->file("copy.pileup.gz");
    write_file(elsewhere, read_file(dir_->file("tumour.pileup.gz")));
    cli_result r = run({{"sample/mateFile", elsewhere}, {"general/chrLenFile", ""}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "need a file with chr lengths\n");
    r = run({{"sample/mateFile", elsewhere}, {"general/chrLenFile", ""}, {"general/window", "<drop>"}});
    EXPECT_EQ(r.err, "Warning: no \"window\" is given; every window is 1 base long\nneed a file with chr lengths\n");
}

TEST_F(RavlexDriver, CommandLines)
{
    const std::string usage = "Usage:\n\n\t Corvane ravlex -conf <config file>\n\n\te.g. CNConfig.txt\n";
    const std::string noFile = "\n\t Need  CNConfig.properties file\n\n";
    const std::string folder = dir_->file("a_folder");
    mkdir(folder.c_str(), 0777);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err, out;
    } cases[] = {
        {{"ravlex"}, 1, noFile + usage, ""},
        {{"ravlex", "-conf"}, 1, "ravlex: option '-conf' requires an argument\n" + usage, ""},
        {{"ravlex", "-c", "x.conf"}, 1, "ravlex: invalid option -- 'c'\n" + usage, ""},
        {{"ravlex", "-conf", dir_->file("none.conf")},
         255,
         dir_->file("none.conf") + ": No such file or directory\n\n\tDid  not find configuration file ..  " +
             dir_->file("none.conf") + "\n\n",
         kBanner},
        // One configuration a run: a second one, or a word besides, is no run of the first alone.
        {{"ravlex", "-conf", dir_->file("first.conf"), "-conf", dir_->file("none.conf")},
         1,
         "ravlex: option '-conf' given again: " + dir_->file("none.conf") + "\n" + usage,
         ""},
        {{"ravlex", "--conf", dir_->file("first.conf"), "-conf", dir_->file("first.conf")},
         1,
         "ravlex: option '-conf' given again: " + dir_->file("first.conf") + "\n" + usage,
         ""},
        {{"ravlex", "-conf", dir_->file("first.conf"), "nx.conf"},
         1,
         "ravlex: unexpected argument 'nx.conf'\n" + usage,
         ""},
        {{"ravlex", "nx.conf", "-conf", dir_->file("first.conf")},
         1,
         "ravlex: unexpected argument 'nx.conf'\n" + usage,
         ""},
        {{"ravlex", "-conf", dir_->file("first.conf"), "--", "-conf"},
         1,
         "ravlex: unexpected argument '-conf'\n" + usage,
         ""},
        {{"ravlex", "-conf", folder},
         1,
         "Error: cannot read the configuration file " + folder + ": Is a directory\n",
         kBanner},
    };
    for (const auto& c : cases) {
        const cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    // A file that cannot be read (the owner's permissions do not bind root).
    if (geteuid() != 0) {
        const std::string locked = dir_->file("locked.conf");
        write_file(locked, config_text(base(dir_->path())));
        chmod(locked.c_str(), 0);
        const cli_result r = cli_run({"ravlex", "-conf", locked});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: cannot read the configuration file " + locked + ": Permission denied\n");
    }
}

TEST_F(RavlexDriver, OutputPrefixAndFolder)
{
    // The caches of one sample under other names: in a folder, and with backslashes in the name.
    const std::string& d = dir_->path();
    mkdir(dir_->file("data").c_str(), 0777);
    mkdir(dir_->file("out").c_str(), 0777);
    mkdir(dir_->file("res").c_str(), 0777);
    const std::string cache = read_file(dir_->file("tumour.pileup.gz_sample.cpn"));
    write_file(dir_->file("data/s1.bam_sample.cpn"), cache);
    write_file(dir_->file("C:\\data\\s1.bam_sample.cpn"), cache);

    struct Case {
        std::string outputDir, sample, ratioTable;
    };
    const Case cases[] = {
        {"out", "data/s1.bam", "out/s1.bam_ratio.txt"},
        {"out/", "data/s1.bam", "out/s1.bam_ratio.txt"},
        {"", "C:\\data\\s1.bam", "s1.bam_ratio.txt"},
        {"res", "C:\\data\\s1.bam", "res\\s1.bam_ratio.txt"},
    };
    for (const Case& c : cases) {
        config_values v = with(base(c.outputDir), {{"sample/mateFile", c.sample}});
        const cli_result r = run_ravlex(dir_->file("prefix.conf"), v, d);
        ASSERT_EQ(r.status, 0) << c.sample << "\n" << r.err;
        EXPECT_TRUE(file_exists(dir_->file(c.ratioTable))) << c.ratioTable;
        std::remove(dir_->file(c.ratioTable).c_str());
    }
}

TEST_F(RavlexDriver, GCProfiles)
{
    // A profile of another step is recomputed from the sequences: both GC files are written.
    const std::string wrong = dir_->file("gc_wrong.cnp");
    write_file(wrong, "1\t0\t0.4\t1\n1\t1000\t0.5\t1\n");
    std::string out;
    const config_values gc = {{"general/forceGCcontentNormalization", "1"},
                              {"general/minExpectedGC", "0.42"},
                              {"general/maxExpectedGC", "0.5"}};
    cli_result r = run(with(gc, {{"general/GCcontentProfile", wrong}, {"general/chrFiles", dir_->file("chrs")}}), &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Error: incorrect window size in the GC-content.Calculate from sequence first \n"),
              std::string::npos);
    EXPECT_TRUE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_TRUE(file_exists(out + "/GC_profile.cnp"));
    EXPECT_NE(r.out.find("..Set ploidy for the reference  equal to 2\n"), std::string::npos);

    // The profile just written is used as it is: only GC_profile.cnp is written again.
    const std::string profile = out + "/GC_profile.cnp";
    r = run(with(gc, {{"general/GCcontentProfile", profile}}), &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_TRUE(file_exists(out + "/GC_profile.cnp"));
    const std::vector<std::vector<std::string>> rows = table_rows(read_file(out + "/GC_profile.cnp"));
    ASSERT_EQ(rows.size(), 2u * 40);  // 200 kb in windows of 5 kb, none starting at the end
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][1], "5000");
}

TEST_F(RavlexDriver, WhatCannotBeReadIsNamedBeforeAnythingIsCounted)
{
    // An input the run would read, missing or unusable: its path and the system's reason before
    // the message its reader gives, and the run stops before anything is counted or read from a
    // cache (standard output ends with the lines of the configuration), leaving nothing in the
    // output folder: no GC profile, no cache, no table.
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string& d = dir_->path();
    const std::string oneFasta = dir_->file("chrs_of_chr1");
    mkdir(oneFasta.c_str(), 0777);
    write_file(oneFasta + "/chr1.fa", read_file(dir_->file("chrs/chr1.fa")));
    const std::string badLengths = dir_->file("bad.len");
    write_file(badLengths, "chr1\t200000\nchr2\tabc\n");
    // A sample known only by its cache (no record: it stands while the reads are not there).
    const std::string gone = dir_->file("gone.pileup.gz");
    write_file(gone + "_sample.cpn", read_file(dir_->file("tumour.pileup.gz_sample.cpn")));
    const config_values gc = {{"general/forceGCcontentNormalization", "1"}};
    const config_values snps = {{"BAF/SNPfile", dir_->file("snps.txt")}};
    const auto missing = [](const std::string& path, const std::string& message) {
        return path + ": No such file or directory\n" + message + "\n";
    };
    const std::string noFolder = "Error: the folder of chromosome sequences (chrFiles) " + d + "/nochrs: ";
    const struct {
        const char* what;
        config_values changes;
        int status;
        std::string err;
    } cases[] = {
        {"a chrFiles folder that is not there", with(gc, {{"general/chrFiles", d + "/nochrs"}}), 255,
         noFolder + "No such file or directory\n"},
        {"the same, with GC content for the SNPs", with(snps, {{"general/chrFiles", d + "/nochrs"}}), 255,
         noFolder + "No such file or directory\n"},
        {"a file for a folder", with(gc, {{"general/chrFiles", d + "/chr.len"}}), 255,
         "Error: the folder of chromosome sequences (chrFiles) " + d + "/chr.len: Not a directory\n"},
        {"a chromosome without its FASTA", with(gc, {{"general/chrFiles", oneFasta}}), 255,
         "Error: no readable FASTA file of chromosome 2 in chrFiles: " + oneFasta +
             "/2, 2.fa, 2.fasta, chr2.fa or chr2.fasta: No such file or directory\n"},
        {"no chrFiles", gc, 1,
         ".. needs \"chrFiles\" to calculate GC..Please provide the Folder with fasta sequences - chrFiles!!!"},
        {"a control that is not there",
         {{"control/mateFile", d + "/none.pileup.gz"}},
         255,
         missing(d + "/none.pileup.gz", "Error: can not read reads from " + d + "/none.pileup.gz")},
        {"a sample that is not there",
         {{"sample/mateFile", d + "/none.pileup.gz"}},
         255,
         missing(d + "/none.pileup.gz", "Error: can not read reads from " + d + "/none.pileup.gz")},
        {"a cached sample read again for its allele frequencies", with(snps, {{"sample/mateFile", gone}}), 255,
         missing(gone, "Error: can not read reads from " + gone)},
        {"a chromosome-length file that is not there",
         {{"general/chrLenFile", d + "/none.len"}},
         255,
         missing(d + "/none.len", "Error: unable to open " + d + "/none.len")},
        {"a chromosome-length file with a length that is no number",
         {{"general/chrLenFile", badLengths}},
         255,
         "Error: " + badLengths + " line 2: the length of chr2 must be a whole number from 0 to 2147483647: abc\n"},
        {"a SNP file that is not there",
         {{"BAF/SNPfile", d + "/none.txt"}},
         255,
         missing(d + "/none.txt", "Error: unable to open " + d + "/none.txt")},
        {"capture regions that are not there",
         {{"target/captureRegions", d + "/none.bed"}},
         255,
         missing(d + "/none.bed", "Error: Unable to open file " + d + "/none.bed")},
        {"a GC profile that is not there", with(gc, {{"general/GCcontentProfile", d + "/none.cnp"}}), 255,
         missing(d + "/none.cnp", "Unable to open file " + d + "/none.cnp")},
    };
    for (const auto& c : cases) {
        std::string out;
        const cli_result r = run(c.changes, &out);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        const std::string lastOptionLine = "..Step:\t-1\n";
        EXPECT_EQ(r.out.rfind(lastOptionLine), r.out.size() - lastOptionLine.size()) << c.what << "\n" << r.out;
        EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"}) << c.what;
    }

    // What a run does not read need not be there: sequences without a GC step, reads that a
    // cache stands for.
    std::string out;
    cli_result r = run({{"general/chrFiles", d + "/nochrs"}, {"sample/mateFile", gone}}, &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out + "/gone.pileup.gz_ratio.txt"), read_file(dir_->file("tumour.pileup.gz_ratio.txt")));

    // A GC profile of other windows falls back on the sequences, which are checked as well
    // before anything is counted (the window known from the cache): no profile is written.
    const std::string otherWindows = dir_->file("other_windows.cnp");
    write_file(otherWindows, "1\t0\t0.4\t1\n1\t1000\t0.5\t1\n");
    r = run(with(gc, {{"general/GCcontentProfile", otherWindows}, {"general/chrFiles", d + "/nochrs"}}), &out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, noFolder + "No such file or directory\n");
    EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"});
}

TEST_F(RavlexDriver, AControlCacheThatCannotBeWrittenBesideItsReads)
{
    // The control in a data folder where no cache can be written: the counts are kept in the
    // output folder instead, and found there by the next run; where neither can be written, one
    // warning, and the run goes on. The tables are the first run's every time. A folder of the
    // cache's name stands in the way: a read-only folder would not stop root, who runs the tests
    // in CI, but no one can write a file over a folder. A folder without write permission is
    // tried as well where the tests do not run as root.
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string firstRatio = read_file(dir_->file("tumour.pileup.gz_ratio.txt"));
    const std::string firstAberrs = read_file(dir_->file("tumour.pileup.gz_Aberrs"));
    const std::string data = dir_->file("shared_data"), reads = data + "/normal.pileup.gz";
    mkdir(data.c_str(), 0777);
    write_file(reads, read_file(dir_->file("normal.pileup.gz")));
    const std::string beside = reads + "_ref.cpn";
    mkdir(beside.c_str(), 0777);
    const auto expect_first_tables = [&](const cli_result& r, const std::string& out, const char* what) {
        ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_ratio.txt"), firstRatio) << what;
        EXPECT_EQ(read_file(out + "/tumour.pileup.gz_Aberrs"), firstAberrs) << what;
    };

    std::string out;
    cli_result r = run({{"control/mateFile", reads}}, &out);
    expect_first_tables(r, out, "kept in the output folder");
    const std::string kept = out + "/normal.pileup.gz_ref.cpn";
    // The control fit's own warnings come after the one line.
    EXPECT_EQ(r.err.rfind(
                  "Warning: unable to write " + beside + ": Is a directory; the counts are kept in " + kept + "\n", 0),
              0u)
        << r.err;
    EXPECT_EQ(read_file(kept), read_file(dir_->file("normal.pileup.gz_ref.cpn")));
    // The next run with that output folder reads them there.
    write_file(out + "/again.conf", config_text(with(base(out), {{"control/mateFile", reads}})));
    r = cli_run({"ravlex", "-conf", out + "/again.conf"});
    expect_first_tables(r, out, "read from the output folder");
    EXPECT_EQ(r.out.find("..reading " + reads), std::string::npos);
    EXPECT_NE(r.out.find("file " + kept + " read\n"), std::string::npos);

    // Nowhere to keep them.
    const std::string folder2 = dir_->file("run_nowhere");
    mkdir(folder2.c_str(), 0777);
    mkdir((folder2 + "/normal.pileup.gz_ref.cpn").c_str(), 0777);
    write_file(folder2 + "/c.conf", config_text(with(base(folder2), {{"control/mateFile", reads}})));
    r = cli_run({"ravlex", "-conf", folder2 + "/c.conf"});
    expect_first_tables(r, folder2, "not kept");
    EXPECT_EQ(r.err.rfind("Warning: unable to write " + beside + ": Is a directory, nor " + folder2 +
                              "/normal.pileup.gz_ref.cpn: Is a directory; the counts are not kept, and a later run "
                              "counts them again\n",
                          0),
              0u)
        << r.err;

    if (geteuid() != 0) {
        rmdir(beside.c_str());
        chmod(data.c_str(), 0555);
        r = run({{"control/mateFile", reads}}, &out);
        chmod(data.c_str(), 0755);
        expect_first_tables(r, out, "a read-only folder");
        EXPECT_EQ(r.err.rfind("Warning: unable to write " + beside + ": Permission denied; the counts are kept in " +
                                  out + "/normal.pileup.gz_ref.cpn\n",
                              0),
                  0u)
            << r.err;
    }
}

TEST_F(RavlexDriver, ATableThatCannotBeWrittenFailsTheRun)
{
    // The output folder is there and can be written in (a folder that is not there is refused
    // before anything is counted), but a folder stands where the ratio table goes.
    std::string out = dir_->file("table_in_the_way");
    mkdir(out.c_str(), 0777);
    mkdir((out + "/tumour.pileup.gz_ratio.txt").c_str(), 0777);
    const cli_result r = run_ravlex(out + "/c.conf", base(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: unable to write " + out + "/tumour.pileup.gz_ratio.txt"), std::string::npos) << r.err;
}

TEST_F(RavlexDriver, AConfigurationThroughAPipeIsReadOnce)
{
    // The configuration as a file, through a pipe (bash's <(...)) and through a named pipe a
    // writer fills: the same tables. Each pipe gives its bytes once; a run that opened it again
    // would find nothing (or wait for a writer for ever: the timeout ends that).
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string out = dir_->file("piped");
    mkdir(out.c_str(), 0777);
    write_file(dir_->file("piped.conf"), config_text(base(out)));
    const std::string fifo = dir_->file("piped.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string ravlex = std::string("timeout 120 ") + CORVANE_BIN + " ravlex -conf ";
    const struct {
        const char* what;
        std::string script;
    } cases[] = {
        {"a file", ravlex + dir_->file("piped.conf")},
        {"a pipe", ravlex + "<(cat " + dir_->file("piped.conf") + ")"},
        {"a named pipe", "cat " + dir_->file("piped.conf") + " > " + fifo + " &\n" + ravlex + fifo},
    };
    std::string firstErr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cli_result r = cli_run_program("/bin/bash", {"-c", c.script});
        ASSERT_EQ(r.status, 0) << r.err;
        if (firstErr.empty()) firstErr = r.err;
        EXPECT_EQ(r.err, firstErr);
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
        for (const char* table : {"/tumour.pileup.gz_ratio.txt", "/tumour.pileup.gz_Aberrs"}) {
            EXPECT_EQ(read_file(out + table), read_file(dir_->file(table))) << table;
            std::remove((out + table).c_str());
        }
    }
}

TEST_F(RavlexDriver, CaptureRegions)
{
    // Capture mode skips the GC step whatever forceGC says, and the sample's ratios come from
    // the control fit alone. With SNPs the control, which gets no ratios of its own there, is
    // taken as normal where it has reads (and segmented as such), unless GC normalisation is
    // forced: then it stays without ratios.
    const std::string bed = dir_->file("capture.bed");
    write_file(bed, "chr1\t10000\t150000\nchr2\t20000\t180000\n");
    std::string sampleRatios;
    for (const char* force : {"<drop>", "2", "TRUE"}) {
        SCOPED_TRACE(force);
        std::string out;
        const cli_result r = run({{"target/captureRegions", bed},
                                  {"general/forceGCcontentNormalization", force},
                                  {"BAF/SNPfile", dir_->file("snps.txt")}},
                                 &out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(".. regions from " + bed + "\n"), std::string::npos);
        EXPECT_EQ(r.out.find("..using GC-content to normalize the profile"), std::string::npos);
        const bool normalControl = std::string(force) != "TRUE";
        EXPECT_EQ(r.out.find("..ploidy for the reference sample  2\n") != std::string::npos, normalControl);
        const std::vector<std::vector<std::string>> normal =
            table_rows(read_file(out + "/tumour.pileup.gz_normal_ratio.txt"));
        ASSERT_EQ(normal.size(), 1u + 2 * 40);
        if (normalControl) {
            // Window 5 of chr1 (25 kb) lies inside the regions: ratio 1, median 1, two copies.
            EXPECT_EQ(normal[6][0], "1");
            EXPECT_EQ(normal[6][2], "1");
            EXPECT_EQ(normal[6][3], "1");
            EXPECT_EQ(normal[6][4], "2");
        } else {
            for (size_t i = 1; i < normal.size(); i++) ASSERT_EQ(normal[i][2], "-1") << i;
        }
        EXPECT_TRUE(file_exists(out + "/tumour.pileup.gz_ASCN.txt"));
        // The control plays no part in the sample's ratios and copy numbers.
        const std::string ratios = read_file(out + "/tumour.pileup.gz_ratio.txt");
        if (sampleRatios.empty()) sampleRatios = ratios;
        EXPECT_EQ(ratios, sampleRatios);
    }
}

TEST_F(RavlexDriver, AConfigurationThatIsNoTextIsRefused)
{
    // A BAM file named by mistake, and text with bytes no UTF-8 text holds: one line, status 1,
    // nothing read. Text that is UTF-8, and a byte-order mark at its start, run as plain text.
    ASSERT_EQ(first_->status, 0) << first_->err;
    const std::string folder = dir_->file("no_text");
    mkdir(folder.c_str(), 0777);
    const std::string good = config_text(base(folder));
    const std::string sam = folder + "/reads.sam", bam = folder + "/reads.bam";
    write_file(sam, "@SQ\tSN:chr1\tLN:1000\nr1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    ASSERT_EQ(cli_run({"view", "-Sb", "-o", bam, sam}).status, 0);
    const size_t at = good.size() / 2;
    const struct {
        const char* what;
        std::string text;
        std::string reason;  // empty: the run goes on
    } cases[] = {
        {"a BAM file", read_file(bam), "bytes that are no UTF-8 text at offset 1"},
        {"a NUL byte", good.substr(0, at) + std::string(1, '\0') + good.substr(at),
         "a NUL byte at offset " + std::to_string(at)},
        {"Latin-1 text", "# caf\xe9\n" + good, "bytes that are no UTF-8 text at offset 5"},
        {"an overlong form", "# \xc0\xaf\n" + good, "bytes that are no UTF-8 text at offset 2"},
        {"a surrogate", "# \xed\xa0\x80\n" + good, "bytes that are no UTF-8 text at offset 2"},
        {"past U+10FFFF", "# \xf4\x90\x80\x80\n" + good, "bytes that are no UTF-8 text at offset 2"},
        {"a character cut at the end", good + "# \xe2\x82",
         "bytes that are no UTF-8 text at offset " + std::to_string(good.size() + 2)},
        {"UTF-8 text", "# caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n" + good, ""},
        {"a byte-order mark", "\xef\xbb\xbf" + good, ""},
    };
    for (const auto& c : cases) {
        const std::string path = folder + "/c.conf";
        write_file(path, c.text);
        const cli_result r = cli_run({"ravlex", "-conf", path});
        if (c.reason.empty()) {
            ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
            EXPECT_EQ(r.err.find("Error"), std::string::npos) << c.what << "\n" << r.err;
            EXPECT_EQ(read_file(folder + "/tumour.pileup.gz_ratio.txt"),
                      read_file(dir_->file("tumour.pileup.gz_ratio.txt")))
                << c.what;
            std::remove((folder + "/tumour.pileup.gz_ratio.txt").c_str());
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, "Error: the configuration file " + path + " is not a text file: " + c.reason + "\n")
                << c.what;
            EXPECT_EQ(r.out, kBanner) << c.what;
        }
    }
}

TEST(RavlexBam, ReadsNamedBamAreReadAsBamAndFormatsInAnyCase)
{
    // A pair of BAM files: counted with inputFormat BAM, Bam or bam, or a format that is not
    // BAM at all, they give the same tables; without a cache, so each run counts them.
    scratch_dir dir;
    generate_pair(dir.path(), {"-c", "2", "-L", "200000", "-d", "8", "-f", "sam"});
    for (const char* name : {"tumour", "normal"})
        ASSERT_EQ(
            cli_run({"view", "-Sb", "-o", dir.file(std::string(name) + ".bam"), dir.file(std::string(name) + ".sam")})
                .status,
            0);
    std::string firstRatio;
    int n = 0;
    for (const char* format : {"BAM", "Bam", "bam", "pileup", "CRAM"}) {
        SCOPED_TRACE(format);
        const std::string out = dir.file("out" + std::to_string(++n));
        mkdir(out.c_str(), 0777);
        const config_values config = {{"general/chrLenFile", dir.file("chr.len")},
                                      {"general/window", "5000"},
                                      {"general/ploidy", "2"},
                                      {"general/sex", "XX"},
                                      {"general/outputDir", out},
                                      {"sample/mateFile", dir.file("tumour.bam")},
                                      {"sample/inputFormat", format},
                                      {"sample/mateOrientation", "0"},
                                      {"control/mateFile", dir.file("normal.bam")},
                                      {"control/inputFormat", format},
                                      {"control/mateOrientation", "0"}};
        std::remove(dir.file("normal.bam_ref.cpn").c_str());
        const cli_result r = run_ravlex(out + "/c.conf", config);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("..reading " + dir.file("tumour.bam") + "\n"), std::string::npos);
        EXPECT_NE(r.out.find("..reading " + dir.file("normal.bam") + "\n"), std::string::npos);
        const std::string ratio = read_file(out + "/tumour.bam_ratio.txt");
        if (firstRatio.empty()) {
            firstRatio = ratio;
            ASSERT_GT(table_rows(ratio).size(), 2u * 40);
        }
        EXPECT_EQ(ratio, firstRatio);
    }
}
