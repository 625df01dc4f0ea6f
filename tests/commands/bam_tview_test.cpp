// The viewer core drawn into the text front end's grid: colour attributes in every colour mode,
// the colour-space base view, read names, the display toggles, row scrolling and the screen's
// row limit, and the consensus of planted genotypes on deep columns.
#include "commands/bam_tview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/tview_fixture.h"

namespace {

int pair_bit(int k) { return 1 << k; }
constexpr int kUnder = 1024;

struct view_guard {
    tview* tv;
    ~view_guard() { tv->destroy(tv); }
};

// Attributes of columns [0, n) of grid row y.
std::vector<int> row_attrs(const tview* tv, int y, int n)
{
    std::vector<int> v;
    for (int x = 0; x < n; ++x) v.push_back(grid_attrs(tv, y, x));
    return v;
}

std::vector<int> pairs(const std::vector<int>& ks, int extra = 0)
{
    std::vector<int> v;
    for (int k : ks) v.push_back(pair_bit(k) | extra);
    return v;
}

// m1: mapping quality 5, base qualities 5 10 20 40 repeated, no colour tags. m2: paired but not
// properly, reverse, mapping quality 35. m3: a proper pair with mapping quality 15 and colour
// tags: colours 3 0 2 0 3 0 x 0 where the bases imply 3 0 1 0 3 0 1 0, qualities 0 10 20 40 30
// 2 2 40.
tview_files write_mode_files(const scratch_dir& dir)
{
    const std::string ref = kTviewChr1.substr(0, 8);  // AACCGGTT
    std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:40\n";
    sam += tview_read("m1", 0, "chr1", 0, 5, "8M", ref, "&+5I&+5I");
    sam += tview_read("m2", 17, "chr1", 0, 35, "8M", ref);
    sam += tview_read("m3", 3, "chr1", 0, 15, "8M", ref, "", "CS:Z:T302030x0\tCQ:Z:!+5I?##I");
    return write_tview_files(dir, sam, ">chr1\n" + kTviewChr1 + "\n");
}

TEST(TviewCore, ColourModes)
{
    scratch_dir dir;
    const tview_files f = write_mode_files(dir);
    view_guard g{open_grid_view(f, 12)};
    tview* tv = g.tv;
    struct tcase {
        int mode;
        std::vector<int> m1, m2, m3;  // rows 3, 4, 5 over the read's 8 columns
    } cases[] = {
        {0, pairs({1, 1, 1, 1, 1, 1, 1, 1}), pairs({4, 4, 4, 4, 4, 4, 4, 4}, kUnder), pairs({2, 2, 2, 2, 2, 2, 2, 2})},
        {1, pairs({1, 2, 3, 4, 1, 2, 3, 4}), pairs({4, 4, 4, 4, 4, 4, 4, 4}, kUnder), pairs({4, 4, 4, 4, 4, 4, 4, 4})},
        {2, pairs({5, 5, 6, 6, 7, 7, 8, 8}), pairs({5, 5, 6, 6, 7, 7, 8, 8}, kUnder), pairs({5, 5, 6, 6, 7, 7, 8, 8})},
        // colours 0-4 are pairs 5-9; a read without colours, or a colour that is no digit, by base
        {3, pairs({5, 5, 6, 6, 7, 7, 8, 8}), pairs({5, 5, 6, 6, 7, 7, 8, 8}, kUnder), pairs({8, 5, 7, 5, 8, 5, 8, 5})},
        // colour qualities; a read without them by its base qualities
        {4, pairs({1, 2, 3, 4, 1, 2, 3, 4}), pairs({4, 4, 4, 4, 4, 4, 4, 4}, kUnder), pairs({1, 2, 3, 4, 4, 1, 1, 4})},
        {9, std::vector<int>(8, 0), std::vector<int>(8, kUnder), std::vector<int>(8, 0)},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.mode);
        tv->colour_mode = c.mode;
        ASSERT_EQ(base_draw_aln(tv, 0, 0), 0);
        EXPECT_EQ(row_attrs(tv, 3, 8), c.m1);
        EXPECT_EQ(row_attrs(tv, 4, 8), c.m2);
        EXPECT_EQ(row_attrs(tv, 5, 8), c.m3);
        // past the reads, blank cells without attributes
        EXPECT_EQ(row_attrs(tv, 3, 12)[10], 0);
        // the consensus is underlined in its quality class; the reference row has no attributes
        for (int x = 0; x < 8; ++x) EXPECT_TRUE(grid_attrs(tv, 2, x) & kUnder) << x;
        EXPECT_EQ(row_attrs(tv, 1, 12), std::vector<int>(12, 0));
    }
    EXPECT_EQ(grid_rows(tv),
              (std::vector<std::string>{"1", "AACCGGTTACGT", "........", "........", ",,,,,,,,", "........"}));
}

TEST(TviewCore, ColourViewNamesAndDots)
{
    scratch_dir dir;
    const tview_files f = write_mode_files(dir);
    view_guard g{open_grid_view(f, 12)};
    tview* tv = g.tv;
    struct tcase {
        const char* what;
        int base_mode, dots, show_names;
        std::vector<std::string> reads;  // rows 3-5
    } cases[] = {
        // colours where a read has them: agreeing ones as dots, errors as the colour
        {"colours, dots", 1, 1, 0, {"........", ",,,,,,,,", "..2...X."}},
        {"colours", 1, 0, 0, {"AACCGGTT", "aaccggtt", "302030X0"}},
        {"bases", 0, 0, 0, {"AACCGGTT", "aaccggtt", "AACCGGTT"}},
        // names: the character at the read offset, blank past the name (case by strand)
        {"names", 0, 1, 1, {"M1", "m2", "M3"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        tv->base_mode = c.base_mode;
        tv->dots = c.dots;
        tv->show_names = c.show_names;
        ASSERT_EQ(base_draw_aln(tv, 0, 0), 0);
        const std::vector<std::string> rows = grid_rows(tv);
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(rows.begin() + 3, rows.end()), c.reads);
    }
}

TEST(TviewCore, TogglesRowsAndSkips)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    view_guard g{open_grid_view(f, 20)};
    tview* tv = g.tv;

    tv->show_ins = 0;
    ASSERT_EQ(base_draw_aln(tv, 0, 0), 0);
    EXPECT_EQ(grid_rows(tv),
              (std::vector<std::string>{"1         11", "AACCGGTTACGTACGTTTGG", "...T.........K......",
                                        "...T....  ...****...", " ..T.....     ......", "  ,t,,,,,,,,"}));
    tv->show_ins = 1;

    // level 1 sits on row 3; one row of offset hides it and moves the others up
    tv->row_offset = 1;
    ASSERT_EQ(base_draw_aln(tv, 0, 0), 0);
    std::vector<std::string> rows = grid_rows(tv);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3], " ..T.....     ....AA");
    EXPECT_EQ(rows[4], "  ,t,,,,,,,,");
    tv->row_offset = 0;

    // rows at or below the screen's last row are not drawn
    tv->rows = 5;
    ASSERT_EQ(base_draw_aln(tv, 0, 0), 0);
    EXPECT_EQ(grid_rows(tv).size(), 5u);
    tv->rows = 99999;

    // a window past the target's end: no reads, the reference as N
    ASSERT_EQ(base_draw_aln(tv, 0, 35), 0);
    EXPECT_EQ(grid_rows(tv), (std::vector<std::string>{"     41", "GTCAGNNNNNNNNNNNNNNN"}));
    ASSERT_EQ(base_draw_aln(tv, 0, 40), 0);
    EXPECT_EQ(grid_rows(tv), (std::vector<std::string>{"41        51", "NNNNNNNNNNNNNNNNNNNN"}));

    // reference skips: '>' forward, '<' reverse; as deletions '*'
    scratch_dir dir2;
    std::string sam = "@SQ\tSN:chr1\tLN:40\n";
    sam += tview_read("s1", 0, "chr1", 0, 60, "2M3N2M", "AAGT");
    sam += tview_read("s2", 16, "chr1", 1, 60, "1M3N2M", "AGT");
    const tview_files f2 = write_tview_files(dir2, sam, ">chr1\n" + kTviewChr1 + "\n");
    view_guard g2{open_grid_view(f2, 10)};
    ASSERT_EQ(base_draw_aln(g2.tv, 0, 0), 0);
    rows = grid_rows(g2.tv);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3], "..>>>..");
    EXPECT_EQ(rows[4], " ,<<<,,");
    g2.tv->skips_as_dels = 1;
    ASSERT_EQ(base_draw_aln(g2.tv, 0, 0), 0);
    rows = grid_rows(g2.tv);
    EXPECT_EQ(rows[3], "..***..");
    EXPECT_EQ(rows[4], " ,***,,");
}

TEST(TviewCore, ConsensusOfPlantedGenotypes)
{
    // 24 reads over positions 0-9, half of them reverse. Position 2: all G over reference C;
    // position 4: half A, half G over G; position 6: half C, half T over T; position 8: all the
    // reference A; position 9: all C over C, but with base qualities below 13 (not used).
    const std::string& ref = kTviewChr1;
    std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:40\n";
    for (int k = 0; k < 24; ++k) {
        std::string seq = ref.substr(0, 10);
        seq[2] = 'G';
        seq[4] = k % 2 ? 'A' : 'G';
        seq[6] = k % 4 < 2 ? 'C' : 'T';
        sam += tview_read("c" + std::to_string(k), k % 3 ? 0 : 16, "chr1", 0, 60, "10M", seq, "IIIIIIIII+");
    }
    scratch_dir dir;
    const tview_files f = write_tview_files(dir, sam, ">chr1\n" + ref + "\n");
    view_guard g{open_grid_view(f, 12)};
    ASSERT_EQ(base_draw_aln(g.tv, 0, 0), 0);
    const std::vector<std::string> rows = grid_rows(g.tv);
    ASSERT_EQ(rows.size(), 27u);
    // the unused column has no likelihoods: the tie of the two empty calls, G/T
    EXPECT_EQ(rows[2], "..G.R.Y..K");
    for (int x : {0, 2, 4, 6, 8}) EXPECT_EQ(grid_attrs(g.tv, 2, x), pair_bit(4) | kUnder) << x;
    EXPECT_EQ(grid_attrs(g.tv, 2, 9), pair_bit(1) | kUnder);
}

}  // namespace
