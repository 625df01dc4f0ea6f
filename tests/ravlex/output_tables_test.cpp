#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ravlex/ChromSNP.h"
#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/SNPposition.h"
#include "ravlex/Wrappers.h"
#include "ravlex/segment_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

// A float as the tables print it.
std::string g(float v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%g", static_cast<double>(v));
    return s;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class ListAnalyzer : public TestAnalyzer {
public:
    std::vector<Aberration>& list() { return Aberrations_; }
};

}  // namespace

TEST(OutputTables, CountTableColumnsAndOrder)
{
    scratch_dir dir;
    // Chromosomes read as 2, 10, 1 come out in name order 1, 10, 2.
    TestAnalyzer a;
    a.addCounts("2", 1000, {7});
    a.addCounts("10", 1000, {2.5f, 0});
    a.addCounts("1", 1000, {3, 1234567, 20000000});
    const std::string out = captured_stdout([&] { EXPECT_TRUE(a.writeCN(dir.file("c.cpn"))); });
    EXPECT_EQ(out, "saving  counts into " + dir.file("c.cpn") + "\n");
    // Whole counts print in full, not in the six-digit form that would round them.
    EXPECT_EQ(read_file(dir.file("c.cpn")),
              "1\t0\t3\n1\t1000\t1234567\n1\t2000\t20000000\n10\t0\t2.5\n10\t1000\t0\n2\t0\t7\n");

    // Overlapping windows add the end of every window.
    TestAnalyzer o;
    CNAssignerChr& chr = o.add("1", 1200, 1000, 500);
    chr.mappedPlusOneAtI(700, 500);
    captured_stdout([&] { EXPECT_TRUE(o.writeCN(dir.file("o.cpn"))); });
    // Windows reaching past the chromosome's 1,200 bases end with its last base.
    EXPECT_EQ(read_file(dir.file("o.cpn")), "1\t0\t999\t1\n1\t500\t1199\t1\n1\t1000\t1199\t0\n");
    EXPECT_EQ(files_in(dir.path()).size(), 2u);  // no temporary file is left beside them
}

TEST(OutputTables, GCTable)
{
    scratch_dir dir;
    TestAnalyzer a;
    CNAssignerChr& one = a.addCounts("1", 1000, {1, 1, 1});
    for (float v : {0.41f, 0.333333f}) one.addToCGcontent(v);  // the third window has no value
    for (float v : {1.0f, 0.5f}) one.addToNonNpercent(v);
    CNAssignerChr& two = a.addCounts("2", 1000, {1, 1});
    for (int i = 0; i < 2; i++) {
        two.addToCGcontent(0.5f);
        two.addToNonNpercent(1);
    }
    two.addToMappabilityProfile(0.95f);
    const std::string out = captured_stdout([&] { EXPECT_TRUE(a.printCGprofile(dir.file("GC_profile.cnp"))); });
    EXPECT_EQ(out, "CG-content printed into " + dir.file("GC_profile.cnp") + "\n");
    EXPECT_EQ(read_file(dir.file("GC_profile.cnp")),
              "1\t0\t0.41\t1\n1\t1000\t0.333333\t0.5\n1\t2000\t-1\t0\n2\t0\t0.5\t1\t0.95\n2\t1000\t0.5\t1\t-1\n");

    // The table reads back into the same profile.
    TestAnalyzer back;
    back.addCounts("1", 1000, {1, 1, 1});
    back.addCounts("2", 1000, {1, 1});
    captured_stdout([&] { EXPECT_EQ(back.readCGprofile(dir.file("GC_profile.cnp")), 1000); });
    EXPECT_FLOAT_EQ(back.chr("1").getCGprofileAt(1), 0.333333f);
    EXPECT_EQ(back.chr("2").getMappabilityProfileAt(0), 0.95f);
}

TEST(OutputTables, RatioTable)
{
    scratch_dir dir;
    // Before medians: three columns under the full header.
    TestAnalyzer a;
    add_ratios(a, "1", 1000, {1.5f, -1, 0.333333f});
    a.setPloidy(2);
    std::string out = captured_stdout([&] { EXPECT_TRUE(a.printRatio(dir.file("r.txt"))); });
    EXPECT_EQ(out, "..writing ratio for 1->done!\n");
    EXPECT_EQ(read_file(dir.file("r.txt")),
              "Chromosome\tStart\tRatio\tMedianRatio\tCopyNumber\n1\t1\t1.5\n1\t1001\t-1\n1\t2001\t0.333333\n");

    // With medians and copy numbers: a window without median prints -1 twice; starts are 1-based.
    TestAnalyzer b;
    CNAssignerChr& chr = add_ratios(b, "1", 1000, ratios_of({{16, 1.5f}, {16, -1}}));
    chr.setBreakPoints({15});
    b.setPloidy(2);
    captured_stdout([&] {
        b.calculateCopyNumberMedians(1);
        b.calculateCopyNumberProbs_and_genomeLength(4);  // the missing segment keeps no level
        EXPECT_TRUE(b.printRatio(dir.file("r.txt")));
    });
    const std::vector<std::string> rows = split(read_file(dir.file("r.txt")), '\n');
    ASSERT_EQ(rows.size(), 33u);
    EXPECT_EQ(rows[1], "1\t1\t1.5\t1.5\t3");
    EXPECT_EQ(rows[16], "1\t15001\t1.5\t1.5\t3");
    EXPECT_EQ(rows[17], "1\t16001\t-1\t-1\t-1");

    // With allele frequencies: four more columns, and a confident genotype of another copy
    // number sets the copy number (median 1.24 is two copies, AAB three).
    TestAnalyzer c;
    c.addCounts("2", 1000, {5});  // no ratio, no medians, no allele frequencies
    CNAssignerChr& snps = with_snps(c, 1.24f, {0.33f, 0.67f, 0.35f, 0.64f});
    c.setPloidy(2);
    c.setBAFtrue();
    captured_stdout([&] {
        snps.calculateCopyNumberMedian(2, 1);
        EXPECT_TRUE(c.printRatio(dir.file("r.txt")));
    });
    const std::vector<std::string> baf = split(read_file(dir.file("r.txt")), '\n');
    ASSERT_EQ(baf.size(), 32u);
    EXPECT_EQ(baf[0],
              "Chromosome\tStart\tRatio\tMedianRatio\tCopyNumber\tBAF\testimatedBAF\tGenotype\tUncertaintyOfGT");
    ASSERT_EQ(snps.getBAFsymbolAt(0), "AAB");
    ASSERT_LT(snps.getEstimatedBAFuncertaintyAtI(0), 0.5f);
    EXPECT_EQ(baf[1], "1\t1\t1.24\t1.24\t3\t" + g(snps.getBAFat(0)) + "\t" + g(1 - snps.getBAFProfileAt(0)) +
                          "\tAAB\t" + g(snps.getEstimatedBAFuncertaintyAtI(0)));
    // Nothing known: -1 everywhere, genotype 0.
    EXPECT_EQ(baf[31], "2\t1\t-1\t-1\t-1\t0\t-1");
}

TEST(OutputTables, AlleleFrequencyTable)
{
    scratch_dir dir;
    TestAnalyzer a;
    CNAssignerChr& chr = with_snps(a, 1.24f, {0.33f, 0.67f});
    a.setPloidy(2);
    captured_stdout([&] { chr.calculateCopyNumberMedian(2, 1); });

    ChromSNP list("1");
    const struct {
        int position;
        float value, status;
    } snps[] = {{2500, 0.4f, 0.5f},  {2600, 0.3f, 0},     {2700, -1, 0.5f},
                {29999, 0.6f, 0.5f}, {30000, 0.5f, 0.5f}, {99999, 0.5f, 0.5f}};
    for (const auto& s : snps) {
        list.push_SNP(SNPposition(s.position, "A/G", "+", "A"));
        list.setValueAt(list.getSize() - 1, s.value);
        list.setStatusAt(list.getSize() - 1, s.status);
    }
    std::ostringstream out;
    a.printBAF("chr1", out, list);
    const std::string w2 = g(chr.getFittedBAFProfileAt(2)) + "\t" + g(1 - chr.getFittedBAFProfileAt(2)) + "\t" +
                           g(chr.getBAFProfileAt(2)) + "\t" + g(1 - chr.getBAFProfileAt(2)) + "\t" +
                           g(chr.getEstimatedBAFuncertaintyAtI(2));
    const std::string w29 = g(chr.getFittedBAFProfileAt(29)) + "\t" + g(1 - chr.getFittedBAFProfileAt(29)) + "\t" +
                            g(chr.getBAFProfileAt(29)) + "\t" + g(1 - chr.getBAFProfileAt(29)) + "\t" +
                            g(chr.getEstimatedBAFuncertaintyAtI(29));
    // Position 2500 reads window 2; 30000, the last base of the 30 windows of 1000 written
    // 1-based, reads the last window; the SNP that is not heterozygous, the one without a value
    // and the one past the last window are left out.
    EXPECT_EQ(out.str(), "1\t2500\t0.4\t" + w2 + "\n1\t29999\t0.6\t" + w29 + "\n1\t30000\t0.5\t" + w29 + "\n");

    // The file form: its header, and the end of the run when a chromosome has no SNP list.
    write_file(dir.file("snps.txt"), "chr1\t2500\tA/G\t+\tA\n");
    captured_stdout([&] {
        SNPAssigner assigner(dir.file("snps.txt"));
        EXPECT_TRUE(a.printBAF(dir.file("b.txt"), assigner));
    });
    EXPECT_EQ(read_file(dir.file("b.txt")), "Chromosome\tPosition\tBAF\tFittedA\tFittedB\tA\tB\tuncertainty\n");
    a.addCounts("2", 1000, {1});
    EXPECT_EXIT(
        {
            SNPAssigner assigner(dir.file("snps.txt"));
            a.printBAF(dir.file("b2.txt"), assigner);
        },
        testing::ExitedWithCode(255), "^ could not find an SNP index for 2\n$");
}

TEST(OutputTables, AberrationList)
{
    scratch_dir dir;
    ListAnalyzer a;
    a.setPloidy(2);
    a.setSexText("XY");
    a.list() = {Aberration("1", 0, 9, 0, 10000, 3), Aberration("1", 10, 14, 10000, 15000, -2),
                Aberration("X", 0, 9, 0, 10000, 1, 0.25f, "A"), Aberration("X", 20, 29, 20000, 30000, 2),
                Aberration("2", 0, 9, 0, 10000, 0)};
    a.list()[0].setType("somatic");
    a.list()[0].setGermlinePercent(0.53f);
    EXPECT_TRUE(a.printCNVs(dir.file("a")));
    // The negative copy number is left out; X of an XY sample is judged against one copy.
    EXPECT_EQ(read_file(dir.file("a")),
              "1\t0\t10000\t3\tgain\tsomatic\t0.53\nX\t0\t10000\t1\tnormal\tA\t0.25\n"
              "X\t20000\t30000\t2\tgain\n2\t0\t10000\t0\tloss\n");
}

TEST(OutputTables, AFailedWriteLeavesNothingAndSaysSo)
{
    scratch_dir dir;
    TestAnalyzer a;
    a.addCounts("1", 1000, {1});
    std::string err;
    const std::string path = dir.file("missing/c.cpn");
    const std::string out = captured_stdout([&] { EXPECT_FALSE(a.writeCN(path)); }, &err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Error: unable to write " + path + ": No such file or directory\n");
    EXPECT_TRUE(files_in(dir.path()).empty());

    // A table that replaces an older one does so whole.
    write_file(dir.file("r.txt"), "old");
    captured_stdout([&] { EXPECT_TRUE(a.printRatio(dir.file("r.txt"))); });
    EXPECT_EQ(read_file(dir.file("r.txt")), "Chromosome\tStart\tRatio\tMedianRatio\tCopyNumber\n1\t1\t-1\n");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"r.txt"});
}
