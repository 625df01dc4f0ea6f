#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ravlex/analyzer_fixture.h"
#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

struct window_values {
    std::vector<float> gc, notN;
};

window_values profiles_of(const CNAssignerChr& chr)
{
    window_values v;
    for (int i = 0; i < chr.getCGprofileLength(); i++) v.gc.push_back(chr.getCGprofileAt(i));
    for (int i = 0; i < chr.getNotNprofileLength(); i++) v.notN.push_back(chr.getNotNprofileAt(i));
    return v;
}

bool gc_base(char c) { return c == 'C' || c == 'G' || c == 'c' || c == 'g'; }

// The profiles computed straight from the bases: adjacent windows count N and n, overlapping
// ones only N and divide by the nominal width.
window_values expected_profiles(const std::string& bases, int windows, int window, int step)
{
    window_values v;
    for (int i = 0; i < windows; i++) {
        const long s = static_cast<long>(i) * step;
        long gc = 0, n = 0, u = 0;
        for (long p = s; p < s + window && p < static_cast<long>(bases.size()); p++, u++) {
            gc += gc_base(bases[p]);
            n += step == window ? (bases[p] == 'N' || bases[p] == 'n') : bases[p] == 'N';
        }
        if (u == 0) {
            v.gc.push_back(-1);
            v.notN.push_back(0);
        } else if (step == window) {
            v.notN.push_back(static_cast<float>(u - n) / u);
            v.gc.push_back(u == n ? -1.0f : static_cast<float>(gc) / (u - n));
        } else {
            v.notN.push_back(1);
            v.gc.push_back(window - n < 1 ? -1.0f : static_cast<float>(gc) / (window - n));
        }
    }
    return v;
}

}  // namespace

// Multi-line FASTA files (LF and CRLF, with and without a header line): line ends are not bases,
// so every window holds exactly its own bases.
TEST(GCProfile, WindowsOfAMultiLineFastaMatchADirectCount)
{
    scratch_dir dir;
    std::mt19937_64 rng(11);
    std::string bases = random_bases(rng, 5037);
    bases.replace(1200, 400, std::string(400, 'N'));  // windows of N only
    const struct {
        const char* name;
        const char* file;
        const char* eol;
        bool header;
        int window, step;
    } cases[] = {
        {"1", "1.fa", "\n", true, 100, 100},      {"2", "chr2.fasta", "\r\n", true, 100, 100},
        {"3", "3", "\n", false, 250, 250},        {"4", "chr4.fa", "\n", true, 100, 40},
        {"5", "5.fasta", "\r\n", true, 300, 120},
    };
    for (const auto& c : cases) {
        std::string text = fasta_text({{c.name, " description", bases, 61}}, c.eol, nullptr);
        if (!c.header) text = text.substr(text.find('\n') + 1);
        write_file(dir.file(c.file), text);
        // Windows run past the sequence's end: chrLength / step + 1 of them.
        CNAssignerChr chr(c.window, 5400, c.name, c.step);
        chr.fillCGprofile(dir.path());
        const window_values got = profiles_of(chr);
        const window_values want = expected_profiles(bases, chr.getLength(), c.window, c.step);
        EXPECT_EQ(got.gc, want.gc) << c.file;
        EXPECT_EQ(got.notN, want.notN) << c.file;
    }
}

// The length of a FASTA file, as the chromosome lengths are checked against before counting:
// the bases the profile reads, however the lines end and whatever the header holds.
TEST(GCProfile, AFastaFileIsAsLongAsTheBasesItHolds)
{
    scratch_dir dir;
    std::mt19937_64 rng(12);
    std::string bases = random_bases(rng, 5037);
    bases.back() = 'A';
    const std::string longHeader = ">1 " + std::string(3 << 20, 'd') + "\n";  // past a read's worth
    const struct {
        const char* what;
        std::string text;
        long length;
    } cases[] = {
        {"LF", fasta_text({{"1", " description", bases, 61}}, "\n", nullptr), 5037},
        {"CR LF", fasta_text({{"1", "", bases, 60}}, "\r\n", nullptr), 5037},
        {"no header", bases.substr(0, 100) + "\n" + bases.substr(100) + "\n", 5037},
        {"no line end at the end", ">1\n" + bases, 5037},
        {"a header longer than a block", longHeader + bases + "\n", 5037},
        {"a header alone", ">1\n", 0},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        write_file(dir.file("1.fa"), c.text);
        EXPECT_EQ(CNAssignerChr::fastaLength(dir.file("1.fa")), c.length) << c.what;
        if (c.length == 0) continue;
        // The profile in windows of one base reads the last base (an A) into the last of them,
        // and none past it.
        CNAssignerChr chr(1, static_cast<int>(c.length) + 1, "1");
        chr.fillCGprofile(dir.path());
        EXPECT_EQ(chr.getNotNprofileAt(static_cast<int>(c.length) - 1), 1) << c.what;
        EXPECT_EQ(chr.getNotNprofileAt(static_cast<int>(c.length)), 0) << c.what;
    }
    EXPECT_EQ(CNAssignerChr::fastaLength(dir.file("none.fa")), -1);
}

TEST(GCProfile, SmallSequencesAndAMissingFile)
{
    scratch_dir dir;
    write_file(dir.path() + "/8", "ACGTNNAC");
    CNAssignerChr eight(4, 8, "8");
    eight.fillCGprofile(dir.path() + "/");
    // Two windows: none starts at the chromosome's length.
    EXPECT_EQ(profiles_of(eight).gc, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(profiles_of(eight).notN, (std::vector<float>{1, 0.5f}));

    // No file for the chromosome: every window lies past the end of its (empty) sequence.
    CNAssignerChr none(100, 250, "9");
    none.fillCGprofile(dir.path());
    EXPECT_EQ(profiles_of(none).gc, std::vector<float>(3, -1));
    EXPECT_EQ(profiles_of(none).notN, std::vector<float>(3, 0));

    write_file(dir.file("7.fa"), ">7\nnnNNacgt\n");
    CNAssignerChr lower(8, 7, "7", 4);
    lower.fillCGprofile(dir.path());
    // Overlapping: lower-case n counts as sequence, every non-N value is 1. Both windows end
    // with the chromosome's seventh base (nnNNacg and acg): the file's eighth is no part of it.
    EXPECT_EQ(profiles_of(lower).gc, (std::vector<float>{2.0f / 5, 2.0f / 3}));
    EXPECT_EQ(profiles_of(lower).notN, (std::vector<float>{1, 1}));
}

TEST(GCProfile, ProfileFileFillsTheChromosomesItNames)
{
    scratch_dir dir;
    write_file(dir.file("gc.txt"),
               "chr1\t0\t0.4\t1\t0.9\n"
               "1\t500\t0.5\t0.75\t0.8\textra\n"
               "\n"
               "1\t1000\t0.6\t1\t0.95\n"
               "chr7\t0\t0.1\t1\n"
               "2\t0\t0.45\n"
               "2\t0\t0.3\t0.5\n"
               "2\t500\t0.35\t0.6\n");
    TestAnalyzer a;
    a.add("1", 1200, 500);
    a.add("2", 999, 500);
    a.add("3", 999, 500);
    int step = 0;
    EXPECT_EQ(captured_stdout([&] { step = a.readCGprofile(dir.file("gc.txt")); }),
              "file " + dir.file("gc.txt") + " is read\n");
    EXPECT_EQ(step, 500);
    EXPECT_EQ(profiles_of(a.chr("1")).gc, (std::vector<float>{0.4f, 0.5f, 0.6f}));
    EXPECT_EQ(profiles_of(a.chr("1")).notN, (std::vector<float>{1, 0.75f, 1}));
    // The six-field line has no mappability value: its window is missing, not shifted.
    ASSERT_EQ(a.chr("1").getMappabilityLength(), 3);
    EXPECT_EQ(a.chr("1").getMappabilityProfileAt(0), 0.9f);
    EXPECT_EQ(a.chr("1").getMappabilityProfileAt(1), -1);
    EXPECT_EQ(a.chr("1").getMappabilityProfileAt(2), 0.95f);
    EXPECT_EQ(profiles_of(a.chr("2")).gc, (std::vector<float>{0.3f, 0.35f}));
    EXPECT_EQ(a.chr("2").getMappabilityLength(), 0);
    EXPECT_EQ(a.chr("3").getCGprofileLength(), 0);  // not in the file: its windows stay missing
}

// Profiles written before windows stopped at the chromosome's end hold one more window per
// chromosome, starting at its length: that row is passed over, the rest read as usual.
TEST(GCProfile, ProfileFileWithAWindowPastTheEnd)
{
    scratch_dir dir;
    write_file(dir.file("old.cnp"),
               "1\t0\t0.4\t1\t0.9\n1\t500\t0.5\t0.75\t0.8\n1\t1000\t-1\t0\t0\n"
               "2\t0\t0.3\t0.5\n2\t500\t0.35\t0.6\n2\t1000\t0.45\t0.2\n");
    TestAnalyzer a;
    a.add("1", 1000, 500);  // two windows, the second ending with the chromosome
    a.add("2", 1001, 500);  // three: the third holds base 1000
    int step = 0;
    std::string err;
    EXPECT_EQ(captured_stdout([&] { step = a.readCGprofile(dir.file("old.cnp")); }, &err),
              "file " + dir.file("old.cnp") + " is read\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(step, 500);
    EXPECT_EQ(profiles_of(a.chr("1")).gc, (std::vector<float>{0.4f, 0.5f}));
    EXPECT_EQ(profiles_of(a.chr("1")).notN, (std::vector<float>{1, 0.75f}));
    ASSERT_EQ(a.chr("1").getMappabilityLength(), 2);
    EXPECT_EQ(a.chr("1").getMappabilityProfileAt(1), 0.8f);
    EXPECT_EQ(profiles_of(a.chr("2")).gc, (std::vector<float>{0.3f, 0.35f, 0.45f}));
}

TEST(GCProfile, ProfileFileOfAnotherGeometryIsUnusable)
{
    scratch_dir dir;
    std::string gc500;
    for (int i = 0; i < 3; i++) gc500 += "1\t" + std::to_string(i * 500) + "\t0.4\t1\t1\n";
    for (int i = 0; i < 2; i++) gc500 += "2\t" + std::to_string(i * 500) + "\t0.4\t1\n";
    write_file(dir.file("gc500.txt"), gc500);

    TestAnalyzer other;  // step 1000: the file's step is returned, nothing is kept
    other.add("1", 2999, 1000);
    other.add("2", 999, 1000);
    int step = 0;
    captured_stdout([&] { step = other.readCGprofile(dir.file("gc500.txt")); });
    EXPECT_EQ(step, 500);
    for (CNAssignerChr& chr : other.profiles()) {
        EXPECT_EQ(chr.getCGprofileLength(), 0);
        EXPECT_EQ(chr.getNotNprofileLength(), 0);
        EXPECT_EQ(chr.getMappabilityLength(), 0);
    }

    TestAnalyzer longer;  // same step, but chromosome 1 has 4 windows here and 3 in the file
    longer.add("1", 2000, 500);
    longer.add("2", 999, 500);
    std::string err;
    captured_stdout([&] { step = longer.readCGprofile(dir.file("gc500.txt")); }, &err);
    EXPECT_EQ(step, -1);
    EXPECT_EQ(
        err, "Error: the GC-content file " + dir.file("gc500.txt") + " holds 3 windows of chromosome 1 instead of 4\n");
    for (CNAssignerChr& chr : longer.profiles()) EXPECT_EQ(chr.getCGprofileLength(), 0);

    write_file(dir.file("empty.txt"), "7\t0\t0.4\t1\nshort\t0\n");
    EXPECT_EXIT(longer.readCGprofile(dir.file("empty.txt")), testing::ExitedWithCode(255),
                "^Your GC-content file " + dir.file("empty.txt") + " is empty or is in a wrong format\n");
    EXPECT_EXIT(longer.readCGprofile(dir.file("none.txt")), testing::ExitedWithCode(255),
                "^Unable to open file " + dir.file("none.txt") + "\n$");
}

TEST(GCProfile, MappabilityFile)
{
    scratch_dir dir;
    // Chromosome 1 of 7 bases (the file holds 9), windows of 4 every 2 bases, the last two cut
    // at base 6; chromosome 5 is not analysed.
    write_file(dir.file("map.txt"), "~chr1\n!!!.\n.!!!!\n~chr5\n!!!!\n");
    TestAnalyzer a;
    a.add("1", 7, 4, 2);
    const std::string out = captured_stdout([&] { a.readMappabilityFile(dir.file("map.txt")); });
    EXPECT_EQ(out, "..Reading " + dir.file("map.txt") +
                       "\n..Reading mappability for chromosome 1\n"
                       "..Control: Last window: from 6 to 6\nskipping chromosome 5\nfile " +
                       dir.file("map.txt") + " is read\n");
    // Bases 0-8: ! ! ! . . ! ! ! !
    const std::vector<float> expected = {3 / 4.0f, 2 / 4.0f, 2 / 3.0f, 1};
    ASSERT_EQ(a.chr("1").getMappabilityLength(), 4);
    for (int j = 0; j < 4; j++) EXPECT_EQ(a.chr("1").getMappabilityProfileAt(j), expected[j]) << j;
}
