/*
 * Checks how window counts are read back from a file and how capture regions and read pairs change
 * them. Each test builds a TestAnalyzer, runs one of these steps and compares the windows, counts
 * and totals it then holds with hand-worked ones. The window size and step have no column of their
 * own in a count file and follow from its rows, so many cases use short, cut or malformed rows.
 * Cases that end the process run in a child through EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlex/analyzer_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

std::vector<int> starts_of(const CNAssignerChr& chr)
{
    std::vector<int> v;
    for (int i = 0; i < chr.getLength(); i++) v.push_back(chr.getCoordinateAtBin(i));
    return v;
}

// Goes by the number of stored ends, not of windows, so a profile read from a file without an end
// column gives an empty list.
std::vector<int> ends_of(const CNAssignerChr& chr)
{
    std::vector<int> v;
    for (int i = 0; i < chr.getEndsSize(); i++) v.push_back(chr.getEndAtBin(i));
    return v;
}

std::vector<float> notN_of(const CNAssignerChr& chr)
{
    std::vector<float> v;
    for (int i = 0; i < chr.getNotNprofileLength(); i++) v.push_back(chr.getNotNprofileAt(i));
    return v;
}

}  // namespace

TEST(CountCache, LayoutsGiveTheirWindowsAndStep)
{
    scratch_dir dir;
    const struct {
        const char* text;
        int presetStep;
        // Rows of four columns give the window as end - start + 1, here 999 - 0 + 1 = 1000, and
        // the step as the distance between starts. Rows of three have no end, and the distance
        // between starts serves for both.
        int window, step;
        std::vector<int> starts, ends;
        // The number of windows times the window size, so overlapping windows count in full: two
        // at step 500 still make 2000.
        double genome;
    } cases[] = {
        {"chr1\t0\t999\t5\nchr1\t1000\t1999\t7.9\n", -1, 1000, 1000, {0, 1000}, {999, 1999}, 2000},
        {"chr1\t0\t999\t5\nchr1\t500\t1499\t7\n", -1, 1000, 500, {0, 500}, {999, 1499}, 2000},
        {"1\t0\t5\n1\t1000\t7\n1\t2000\t1\n", -1, 1000, 1000, {0, 1000, 2000}, {}, 3000},
        // A step set before the file is read stays.
        {"chr1\t0\t999\t5\nchr1\t500\t1499\t7\n", 250, 1000, 250, {0, 500}, {999, 1499}, 2000},
        // A first chromosome of one window: the step comes from the next one, never past its end.
        {"chrM\t0\t999\t1\nchr1\t0\t999\t5\nchr1\t400\t1399\t6\n", -1, 1000, 400, {0, 400}, {999, 1399}, 3000},
        // A last chromosome of one window keeps the window size found before it.
        {"1\t0\t5\n1\t1000\t7\nM\t0\t3\n", -1, 1000, 1000, {0, 1000}, {}, 3000},
        // Windows cut at a chromosome's end, a last chromosome shorter than one among them: the
        // window is the one the counts were made with.
        {"chr1\t0\t999\t5\nchr1\t500\t1499\t7\nchr1\t1000\t1199\t1\nchrM\t0\t699\t3\n",
         -1,
         1000,
         500,
         {0, 500, 1000},
         {999, 1499, 1199},
         4000},
        // Lines of other widths are left out.
        {"1\t0\t5\n\n1\tx\n1\t1000\t7\tx\ty\n1\t1000\t7\n", -1, 1000, 1000, {0, 1000}, {}, 2000},
    };
    for (const auto& c : cases) {
        write_file(dir.file("counts.cpn"), c.text);
        TestAnalyzer a;
        // Has to come before the file is read; -1 stands for no step set.
        a.setStep(c.presetStep);
        const std::string out = captured_stdout([&] { a.getCN(dir.file("counts.cpn")); });
        SCOPED_TRACE(c.text);
        EXPECT_EQ(a.window(), c.window);
        EXPECT_EQ(a.step(), c.step);
        // The profile is found under "1" for files that write "chr1" too, as the prefix is
        // dropped.
        const CNAssignerChr& chr = a.chr("1");
        EXPECT_EQ(starts_of(chr), c.starts);
        EXPECT_EQ(ends_of(chr), c.ends);
        EXPECT_EQ(a.genomeLength(), c.genome);
        EXPECT_EQ(out, "file " + dir.file("counts.cpn") + " read\n\t evaluated genome size:\t" +
                           std::to_string(static_cast<int>(c.genome)) + "\n");
        // The windows a run compares with its settings before it trusts the file; a step set
        // before reading is the analyzer's, not the file's.
        if (c.presetStep == -1) {
            // countFileWindows has to agree with getCN on the same file, but it prints nothing and
            // needs no analyzer.
            int window = 0, step = 0;
            bool known = false;
            EXPECT_EQ(captured_stdout(
                          [&] { known = GenomeAnalyzer::countFileWindows(dir.file("counts.cpn"), window, step); }),
                      "");
            EXPECT_TRUE(known);
            EXPECT_EQ(window, c.window);
            EXPECT_EQ(step, c.step);
        }
    }
    write_file(dir.file("counts.cpn"), "chr1\t0\t999\t5.5\nchr1\t1000\t1999\t7\nchr2\t0\t999\t2\n");
    TestAnalyzer a;
    captured_stdout([&] { a.getCN(dir.file("counts.cpn")); });
    EXPECT_EQ(a.chr("1").getValues(), (std::vector<float>{5.5f, 7}));
    EXPECT_EQ(a.chr("2").getValues(), (std::vector<float>{2}));
    EXPECT_EQ(a.chr("2").getLength(), 1);
    EXPECT_EQ(a.totalPairs(), 14);  // counts truncated to integers
    EXPECT_EQ(a.getNormalNumberOfPairs(), 14);
    // A damaged count is kept as read but adds no reads to the total.
    write_file(dir.file("counts.cpn"), "1\t0\tnan\n1\t1000\t7\n");
    TestAnalyzer damaged;
    captured_stdout([&] { damaged.getCN(dir.file("counts.cpn")); });
    EXPECT_EQ(damaged.totalPairs(), 7);
}

// Files written before windows stopped at the chromosome's end carry one more window, starting
// at its length. With the chromosome lengths known that window is dropped and every end cut to
// the last base; without them the file is taken as it stands.
TEST(CountCache, WindowsPastAChromosomeOfKnownLengthAreDropped)
{
    scratch_dir dir;
    // The last base of a 3000-base chromosome is 2999, so a window starting at 3000 lies outside
    // it. On chromosome 2 the window at 2000 stays, since it still holds bases up to 2499. Names
    // match with or without "chr" in either file.
    write_file(dir.file("len.txt"), "chr1\t3000\n2\t2500\n");
    const struct {
        const char* what;
        std::string text;
        bool lengths;
        std::vector<int> starts1, ends1, starts2;
        std::vector<float> counts1;
        double genome;
        // In the first case the dropped window takes its 2 reads with it, leaving 18 of 20. In the
        // last case the window at 2500 has its end cut from 3499 to 2999 but keeps its count, and
        // 6 + 5 windows with one read each give 11.
        int64_t reads;
    } cases[] = {
        {"adjacent, with the extra window",
         "1\t0\t4\n1\t1000\t5\n1\t2000\t6\n1\t3000\t2\n2\t0\t1\n2\t1000\t1\n2\t2000\t1\n",
         true,
         {0, 1000, 2000},
         {},
         {0, 1000, 2000},
         {4, 5, 6},
         6000,
         18},
        {"adjacent, no lengths",
         "1\t0\t4\n1\t1000\t5\n1\t2000\t6\n1\t3000\t2\n2\t0\t1\n2\t1000\t1\n2\t2000\t1\n",
         false,
         {0, 1000, 2000, 3000},
         {},
         {0, 1000, 2000},
         {4, 5, 6, 2},
         7000,
         20},
        {"overlapping, ends past the end",
         "chr1\t0\t999\t1\nchr1\t500\t1499\t1\nchr1\t1000\t1999\t1\nchr1\t1500\t2499\t1\nchr1\t2000\t2999\t1\n"
         "chr1\t2500\t3499\t1\nchr1\t3000\t3999\t3\nchr2\t0\t999\t1\nchr2\t500\t1499\t1\nchr2\t1000\t1999\t1\n"
         "chr2\t1500\t2499\t1\nchr2\t2000\t2999\t1\n",
         true,
         {0, 500, 1000, 1500, 2000, 2500},
         {999, 1499, 1999, 2499, 2999, 2999},
         {0, 500, 1000, 1500, 2000},
         {1, 1, 1, 1, 1, 1},
         11000,
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("old.cpn"), c.text);
        TestAnalyzer a;
        const std::string out =
            captured_stdout([&] { a.getCN(dir.file("old.cpn"), c.lengths ? dir.file("len.txt") : std::string()); });
        // The length file is read without a word of its own.
        EXPECT_EQ(out, "file " + dir.file("old.cpn") + " read\n\t evaluated genome size:\t" +
                           std::to_string(static_cast<int>(c.genome)) + "\n");
        EXPECT_EQ(starts_of(a.chr("1")), c.starts1);
        EXPECT_EQ(ends_of(a.chr("1")), c.ends1);
        EXPECT_EQ(a.chr("1").getValues(), c.counts1);
        EXPECT_EQ(a.chr("1").getLength(), static_cast<int>(c.starts1.size()));
        EXPECT_EQ(starts_of(a.chr("2")), c.starts2);
        // Without a length file the length follows from the windows, so the extra one makes
        // chromosome 1 4000 bases long in place of 3000.
        EXPECT_EQ(a.chr("1").getChrLength(), c.lengths ? 3000 : static_cast<int>(c.starts1.size()) * 1000);
        EXPECT_EQ(a.chr("2").getChrLength(), c.lengths ? 2500 : static_cast<int>(c.starts2.size()) * 1000);
        EXPECT_EQ(a.totalPairs(), c.reads);
    }
    // A length file that cannot be read leaves the file as it stands.
    write_file(dir.file("old.cpn"), cases[0].text);
    TestAnalyzer a;
    captured_stdout([&] { a.getCN(dir.file("old.cpn"), dir.file("none.txt")); });
    EXPECT_EQ(a.chr("1").getLength(), 4);
}

TEST(CountCache, FileWithoutAWindowSizeIsRefused)
{
    scratch_dir dir;
    // One start per chromosome gives no distance between starts, and there is no end column to use
    // instead. The empty file and the five-column row give no windows at all, so the size stays 0
    // in each case.
    for (const char* text : {"1\t0\t5\n2\t0\t7\n", "", "1\tx\ty\tz\tw\n"}) {
        write_file(dir.file("counts.cpn"), text);
        TestAnalyzer a;
        EXPECT_EXIT(a.getCN(dir.file("counts.cpn")), testing::ExitedWithCode(255),
                    "^Error: the count file " + dir.file("counts.cpn") +
                        " gives window size 0 and step 0; both must be positive\n$")
            << text;
        int window = 0, step = 0;
        // A file that ends the process in getCN gives a plain false here, so a caller can try a
        // file and carry on.
        EXPECT_FALSE(GenomeAnalyzer::countFileWindows(dir.file("counts.cpn"), window, step)) << text;
    }
    int window = 0, step = 0;
    EXPECT_FALSE(GenomeAnalyzer::countFileWindows(dir.file("none.cpn"), window, step));
    TestAnalyzer a;
    EXPECT_EXIT(a.getCN(dir.file("none.cpn")), testing::ExitedWithCode(255),
                "^Can not open file " + dir.file("none.cpn") + "\n$");
}

TEST(Capture, WindowsOutsideTheRegionsLoseTheirCounts)
{
    scratch_dir dir;
    const std::string bed = dir.file("capture.bed");
    // Ends are exclusive, so 1500 to 2500 is 1000 bases. The regions that count are 1000, 100, 250
    // and 2000 long, 3350 together; the empty and the negative one are left out, and so is
    // chromosome 9, which has no profile.
    write_file(bed,
               "chr1\t1500\t2500\tname\n"
               "chr1\t4200\t4300\n"
               "chr1\t100\t100\n"  // empty
               "chr1\t-5\t10\n"    // negative
               "chr9\t0\t500\n"
               "chr9\t600\t605\n"
               "chr2\t0\t250\n"
               "chr2\t7000\t9000\n");  // past the end of chromosome 2
    TestAnalyzer a;
    a.add("1", 5999, 1000);
    a.add("2", 1999, 1000);
    a.add("3", 999, 1000);
    a.setGenomeLength(9000);
    // Each window gets one read, so a 1 still there afterwards shows that the window kept its
    // count.
    for (CNAssignerChr& chr : a.profiles())
        for (int i = 0; i < chr.getLength(); i++) chr.mappedPlusOneAtI(i * 1000, 1000);
    long shortest = 0;
    const std::string out = captured_stdout([&] { shortest = a.focusOnCapture(bed); });
    EXPECT_EQ(shortest, 100);
    // The captured total replaces the genome length set above, and the region past the end of
    // chromosome 2 is part of it.
    EXPECT_EQ(a.genomeLength(), 1000 + 100 + 250 + 2000);
    EXPECT_EQ(out, "..Reading " + bed +
                       "\n..file should be in .BED format, and it must be sorted\n"
                       "..Reading capture for chromosome 1\n..Reading capture for chromosome 9\nskipping chromosome 9\n"
                       "..Reading capture for chromosome 2\nfile " +
                       bed +
                       " is read\n"
                       "..Setting read counts to Zero for all windows outside of capture\n"
                       "..Total size of captured regions 3350bp\n"
                       "..processing chromosome 1\n..processing chromosome 2\n..processing chromosome 3\n");
    // Each value is the captured share of its window: 1500 to 2500 covers half of windows 1 and 2,
    // and 4200 to 4300 a tenth of window 4.
    EXPECT_EQ(notN_of(a.chr("1")), (std::vector<float>{0, 0.5f, 0.5f, 0, 0.1f, 0}));
    // A partly captured window keeps its full count, not scaled by the share.
    EXPECT_EQ(a.chr("1").getValues(), (std::vector<float>{0, 1, 1, 0, 1, 0}));
    EXPECT_EQ(notN_of(a.chr("2")), (std::vector<float>{0.25f, 0}));
    EXPECT_EQ(a.chr("2").getValues(), (std::vector<float>{1, 0}));
    EXPECT_EQ(a.chr("3").getValues(), (std::vector<float>{0}));  // no region at all

    // A reversed region, a chromosome without a profile and a row with too few columns leave
    // nothing to use. The shortest length then comes back as the earlier genome length, 9000, and
    // the genome length itself becomes 0.
    write_file(bed, "chr1\t10\t5\nchr7\t0\t100\nshort\t1\n");
    TestAnalyzer b;
    b.add("1", 999, 1000);
    b.setGenomeLength(9000);
    captured_stdout([&] { shortest = b.focusOnCapture(bed); });
    EXPECT_EQ(shortest, 9000);
    EXPECT_EQ(b.genomeLength(), 0);
    EXPECT_EXIT(b.focusOnCapture(dir.file("none.bed")), testing::ExitedWithCode(255),
                "^Error: Unable to open file " + dir.file("none.bed") + "\n$");
}

TEST(Capture, ReadPairsGivenAsTwoLines)
{
    TestAnalyzer a;
    a.add("1", 999, 100);
    // A pair counts once, in the window of its leftmost read: 120 / 100 is window 1, while the
    // mate at 340 lies in window 3. "FR" asks for the left read on + and the right one on -,
    // whichever line is given first.
    const std::string left = "p/1\t+\tchr1\t120\tACGT\n", right = "p/2\t-\tchr1\t340\tACGT\n";
    EXPECT_TRUE(a.processReadWithAlignment("bowtie", "FR", left, right));
    EXPECT_TRUE(a.processReadWithAlignment("Bowtie", "FR", right, left));
    EXPECT_FALSE(a.processReadWithAlignment("bowtie", "RF", left, right));
    EXPECT_FALSE(a.processReadWithAlignment("bowtie", "0", left, right));
    EXPECT_FALSE(a.processReadWithAlignment("sam", "FR", left, right));
    EXPECT_FALSE(a.processReadWithAlignment("bowtie", "FR", left, "p/2\t-\tchr2\t340\tACGT\n"));
    EXPECT_FALSE(a.processReadWithAlignment("bowtie", "FR", left, "p/2\t-\tchr1\t340\n"));
    // The two accepted calls add one each, and the refused ones add nothing to this window.
    EXPECT_EQ(a.chr("1").getValueAt(1), 2);
}
