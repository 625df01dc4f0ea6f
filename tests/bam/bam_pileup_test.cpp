/*
 * Checks the pileup engine, which turns position-sorted reads into one column of entries per
 * covered reference position. Reads come from hand-written specs in a vector_source, from
 * generated BAM files, or one at a time through a push call; a drain helper copies the columns
 * out, and they are compared with tables written by hand or with columns worked out separately
 * from the SAM text. The tests go from one read's CIGAR to filters, sort errors, reset and depth
 * caps, then to several inputs walked side by side and to reads cut at the end of their reference.
 * Iterators hold a pointer to their source, so the source is set up first and closed or dropped
 * after the iterator is destroyed.
 */
#include "bam/bam_pileup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bam/bam_lpileup.h"
#include "bam/pileup_fixture.h"
#include "bam/sam.h"
#include "bam/sam_fixture.h"
#include "testutil/sam_text.h"
#include "testutil/scratch_dir.h"

namespace {

// ---- one read, CIGAR by CIGAR ----

// One token per column: the query offset, then h (head), d (deletion or skip), r (skip),
// t (tail), then the indel that follows ("+3", "-2"). "tok*n" stands for n equal tokens.
std::string token(const entry_copy& e)
{
    // The flags are appended in the fixed order h, d, r, t, so the expected strings must spell
    // them that way: the first column of a leading skip is "0hdr", and "0rdh" would not match.
    std::string t = std::to_string(e.qpos);
    if (e.is_head) t += 'h';
    if (e.is_del) t += 'd';
    if (e.is_refskip) t += 'r';
    if (e.is_tail) t += 't';
    if (e.indel > 0) t += '+' + std::to_string(e.indel);
    // A negative number already prints its own minus sign, so just the insertion branch above adds
    // a sign by hand.
    if (e.indel < 0) t += std::to_string(e.indel);
    return t;
}

// Unfolds the short form used in the tables, so that both sides compare as plain text: "4 5dr*3 5"
// becomes "4 5dr 5dr 5dr 5". Splitting is on whitespace, so runs of blanks in a spec do no harm.
std::string expand(const std::string& spec)
{
    std::istringstream in(spec);
    std::string tok, out;
    while (in >> tok) {
        int times = 1;
        const size_t star = tok.find('*');
        if (star != std::string::npos) {
            // The count is read before the token is cut at the star, because the cut removes it.
            times = std::stoi(tok.substr(star + 1));
            tok = tok.substr(0, star);
        }
        for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + tok;
    }
    return out;
}

// The columns of one read at position 100 as tokens; positions must run without a gap.
std::string walk_one(const std::string& cigar)
{
    vector_source src;
    src.add({"r1", 0, 100, cigar});
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    int status;
    std::vector<column_copy> cols = drain(iter, &status);
    bam_plp_destroy(iter);
    std::string out;
    for (size_t i = 0; i < cols.size(); ++i) {
        // The tokens carry no position, so a shifted or missing column has to be caught here.
        EXPECT_EQ(cols[i].pos, 100 + (int)i) << cigar;
        EXPECT_EQ(cols[i].entries.size(), 1u) << cigar;
        // EXPECT carries on after a failure; the size test keeps entries[0] from being read in an
        // empty column.
        if (cols[i].entries.size() == 1) out += (out.empty() ? "" : " ") + token(cols[i].entries[0]);
    }
    // Status 0 means the columns ended because the input did; an error would leave -1 (see
    // UnsortedInputStopsAndStaysInError).
    EXPECT_EQ(status, 0);
    return out;
}

// An indel is told on the column before it, and a deleted column carries the offset of the next
// base. For 5M2D3I5M the bases 0 to 4 come first and the fifth column says -2; the two deleted
// columns both hold offset 5, and the second says +3 for the insertion after it. The insertion
// uses up offsets 5 to 7, so matching goes on at 8 and ends at 12.
TEST(PileupCigar, EntriesPerColumn)
{
    const struct {
        const char* cigar;
        const char* columns;
    } cases[] = {
        {"10M2D10M", "0h 1 2 3 4 5 6 7 8 9-2 10d 10d 10 11 12 13 14 15 16 17 18 19t"},
        {"5M3I5M", "0h 1 2 3 4+3 8 9 10 11 12t"},
        {"5M2P3I5M", "0h 1 2 3 4+3 8 9 10 11 12t"},
        {"5M2P2S", "0h 1 2 3 4t"},
        {"3S10M", "3h 4 5 6 7 8 9 10 11 12t"},
        {"2H3S5M2S1H", "3h 4 5 6 7t"},
        {"5M100N5M", "0h 1 2 3 4 5dr*100 5 6 7 8 9t"},
        {"3=2X5M", "0h 1 2 3 4 5 6 7 8 9t"},
        {"2D5M", "0hd 0d 0 1 2 3 4t"},
        {"5M2I", "0h 1 2 3 4t+2"},
        {"10M2D", "0h 1 2 3 4 5 6 7 8 9-2 10d 10dt"},
        {"5M2D3I5M", "0h 1 2 3 4-2 5d 5d+3 8 9 10 11 12t"},
        // A leading skip is a skip from the first column on, with the offset of the first base.
        {"5N10M", "0hdr 0dr*4 0 1 2 3 4 5 6 7 8 9t"},
        {"2S3N4M", "2hdr 2dr 2dr 2 3 4 5t"},
        // Empty operations are stepped over in the same column: no lag, no false deletion.
        {"10M0D10M", "0h 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19t"},
        {"0M5I10M", "5h 6 7 8 9 10 11 12 13 14t"},
        {"5M0I3I5M", "0h 1 2 3 4+3 8 9 10 11 12t"},
        {"5M0M2D5M", "0h 1 2 3 4-2 5d 5d 5 6 7 8 9t"},
        // A backward step shortens the covered stretch; the walk stops at the read's end.
        {"10M5B10M", "0h 1 2 3 4 5 6 7 8 9 10 11 12 13 14t"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk_one(c.cigar), expand(c.columns)) << c.cigar;
}

// Each odd read is followed by an ordinary one at position 200. Its five columns, and nothing
// before them, show that the odd read was left out without ending the pileup or leaving an entry
// behind.
TEST(PileupCigar, ReadsWithoutPileableBasesAreSkipped)
{
    const struct {
        read_spec read;
        const char* message;  // expected on standard error, "" for none
    } cases[] = {
        {{"skips", 0, 100, "10N"},
         "[bam_plp_push] skipped read 'skips': it covers the reference only with skips (N)\n"},
        {{"skips2", 0, 100, "3S10N2S"},
         "[bam_plp_push] skipped read 'skips2': it covers the reference only with skips (N)\n"},
        {{"long", 0, 100, "10M", "ACGTA"},
         "[bam_plp_push] skipped read 'long': its CIGAR is longer than its sequence\n"},
        // Nothing on the reference: no column, no message.
        {{"clip", 0, 100, "10S"}, ""},
        {{"nocigar", 0, 100, "*"}, ""},
        {{"ins", 0, 100, "0M5I"}, ""},
    };
    for (const auto& c : cases) {
        vector_source src;
        src.add(c.read);
        src.add({"after", 0, 200, "5M"});
        bam_plp* iter = bam_plp_init(vector_source::read, &src);
        std::vector<column_copy> cols;
        // The source is read while draining, so the skip message appears during this call and has
        // to be captured around it.
        const std::string err = capture_stderr([&] { cols = drain(iter); });
        bam_plp_destroy(iter);
        EXPECT_EQ(err, c.message) << c.read.name;
        ASSERT_EQ(cols.size(), 5u) << c.read.name;
        EXPECT_EQ(cols[0].pos, 200);
        EXPECT_EQ(cols[0].entries.size(), 1u);
    }
}

// A sequence of "*" is not the same as one that is too short: the read 'long' above is refused for
// five bases under 10M, while a read with no stored sequence still gives its three columns, with
// offsets counted from the CIGAR.
TEST(PileupCigar, ReadWithoutSequenceIsPiledUp)
{
    vector_source src;
    src.add({"noseq", 0, 7, "3M", "*", "*"});
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    std::vector<column_copy> cols = drain(iter);
    bam_plp_destroy(iter);
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(token(cols[2].entries[0]), "2t");
}

// ---- several reads ----

std::vector<std::pair<int, std::vector<std::string>>> names_per_column(const std::vector<column_copy>& cols)
{
    // Packs the place into one number, tid * 1000 + pos, so position 5 on reference 1 reads 1005.
    // This is unambiguous while positions stay below 1000. Names keep the order of the entries, so
    // a comparison also checks the order of reads within a column.
    std::vector<std::pair<int, std::vector<std::string>>> out;
    for (const auto& c : cols) {
        std::vector<std::string> names;
        for (const auto& e : c.entries) names.push_back(e.name);
        out.push_back({c.tid * 1000 + c.pos, names});
    }
    return out;
}

// Unmapped, secondary, QC-failed and duplicate reads leave no trace, while the reverse and paired
// flags do not matter. Read a covers 10 to 12 and b covers 11 to 13, so they share 11 and 12.
// Nothing is reported for the uncovered stretch from 14 to 19.
TEST(Pileup, ColumnsFollowCoverageAndFlags)
{
    vector_source src;
    src.add({"a", 0, 10, "3M"});
    src.add({"unmapped", 0, 10, "3M", "", "", BAM_FLAG_UNMAPPED});
    src.add({"secondary", 0, 10, "3M", "", "", BAM_FLAG_SECONDARY});
    src.add({"qcfail", 0, 11, "3M", "", "", BAM_FLAG_QCFAIL});
    src.add({"dup", 0, 11, "3M", "", "", BAM_FLAG_DUP});
    src.add({"b", 0, 11, "3M", "", "", BAM_FLAG_REVERSE | BAM_FLAG_PAIRED});
    src.add({"c", 0, 20, "2M"});
    src.add({"d", 1, 5, "1M"});
    src.add({"unplaced", -1, -1, "*", "*", "*", BAM_FLAG_UNMAPPED});
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    std::vector<column_copy> cols = drain(iter);
    bam_plp_destroy(iter);
    const std::vector<std::pair<int, std::vector<std::string>>> want = {
        {10, {"a"}}, {11, {"a", "b"}}, {12, {"a", "b"}}, {13, {"b"}}, {20, {"c"}}, {21, {"c"}}, {1005, {"d"}},
    };
    EXPECT_EQ(names_per_column(cols), want);
}

// Read a covers the last three positions, so the position after its end is 2147483647, the largest
// value an int holds.
TEST(Pileup, ColumnsReachTheLastPositionOfTheLongestReference)
{
    // Positions go up to 2^31-2 (0-based); the step past the last column must not overflow,
    // and reads on the next reference still follow.
    const int last = 2147483646;
    vector_source src;
    src.add({"a", 0, last - 2, "3M"});
    src.add({"b", 0, last, "1M"});
    src.add({"c", 1, 7, "2M"});
    bam_plp* iter = bam_plp_init(vector_source::read, &src);
    // Starts at a value other than 0, so that the check below shows that drain really set it.
    int status = 1;
    std::vector<column_copy> cols = drain(iter, &status);
    bam_plp_destroy(iter);
    EXPECT_EQ(status, 0);
    std::vector<std::pair<int, int>> got;
    for (const column_copy& c : cols) got.push_back({c.tid, c.pos});
    const std::vector<std::pair<int, int>> want = {{0, last - 2}, {0, last - 1}, {0, last}, {1, 7}, {1, 8}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(cols[2].entries.size(), 2u);
}

// The four reads sit on the same position, so the single column lists exactly those the mask let
// through. The mask -1 selects the default, which drops the secondary and the duplicate read as
// well as the unmapped one.
TEST(Pileup, MaskSetting)
{
    const struct {
        int mask;
        std::vector<std::string> names;
    } cases[] = {
        {-1, {"plain"}},
        {0, {"plain", "secondary", "dup"}},  // the unmapped bit is always added
        {BAM_FLAG_DUP, {"plain", "secondary"}},
    };
    for (const auto& c : cases) {
        std::vector<column_copy> cols;
        bam_plbuf* buf = bam_plbuf_init(
            [](uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data) {
                static_cast<std::vector<column_copy>*>(data)->push_back(copy_column((int)tid, (int)pos, n, pl));
                return 0;
            },
            &cols);
        // Set before the first push, so that the same mask judges all four reads.
        bam_plbuf_set_mask(buf, c.mask);
        for (const read_spec& r :
             {read_spec{"plain", 0, 1, "1M"}, read_spec{"secondary", 0, 1, "1M", "", "", 0x100},
              read_spec{"dup", 0, 1, "1M", "", "", 0x400}, read_spec{"unmapped", 0, 1, "1M", "", "", 4}})
            EXPECT_EQ(bam_plbuf_push(make_read(r).get(), buf), 0);
        // A null read marks the end of the input. Until then the column at position 1 could still
        // gain reads.
        EXPECT_EQ(bam_plbuf_push(nullptr, buf), 0);
        bam_plbuf_destroy(buf);
        ASSERT_EQ(cols.size(), 1u);
        EXPECT_EQ(names_per_column(cols)[0].second, c.names) << c.mask;
    }
}

// A column can be handed out once a later read has arrived or the input has ended. Read a covers 5
// and 6, b covers 6 and 7: pushing b completes column 5 with depth 1, while column 6 has to wait
// for the end of the input.
TEST(Pileup, PushAndNextInterleaved)
{
    bam_plp* iter = bam_plp_init(nullptr, nullptr);
    int tid, pos, n;
    EXPECT_EQ(bam_plp_push(iter, make_read({"a", 0, 5, "2M"}).get()), 0);
    EXPECT_EQ(bam_plp_next(iter, &tid, &pos, &n), nullptr);  // position 5 may still gain reads
    // A null return has two meanings, and n tells them apart: 0 means no column is ready, -1 means
    // an error.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(bam_plp_push(iter, make_read({"b", 0, 6, "2M"}).get()), 0);
    const bam_pileup_entry* pl = bam_plp_next(iter, &tid, &pos, &n);
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(bam_plp_next(iter, &tid, &pos, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(bam_plp_push(iter, nullptr), 0);
    std::vector<int> depth;
    while ((pl = bam_plp_next(iter, &tid, &pos, &n)) != nullptr) depth.push_back(n);
    // Column 6 holds both reads, column 7 just b.
    EXPECT_EQ(depth, (std::vector<int>{2, 1}));
    EXPECT_EQ(n, 0);
    // A pushing iterator cannot pull.
    EXPECT_EQ(bam_plp_auto(iter, &tid, &pos, &n), nullptr);
    EXPECT_EQ(n, -1);
    bam_plp_destroy(iter);
}

// The error shows up as soon as the second read is taken in, before the first read's column could
// be completed, so no column comes out at all. From then on the iterator refuses everything:
// pulling, pushing and stepping all answer -1.
TEST(Pileup, UnsortedInputStopsAndStaysInError)
{
    const struct {
        read_spec first, second;
        const char* message;
    } cases[] = {
        {{"a", 0, 200, "5M"}, {"b", 0, 100, "5M"}, "[bam_pileup_core] the input is not sorted (reads out of order)\n"},
        {{"a", 1, 100, "5M"},
         {"b", 0, 300, "5M"},
         "[bam_pileup_core] the input is not sorted (chromosomes out of order)\n"},
    };
    for (const auto& c : cases) {
        vector_source src;
        src.add(c.first);
        src.add(c.second);
        // This read is in order after the first one in both rows; it would give columns if the
        // iterator went on past the bad read.
        src.add({"c", 1, 500, "5M"});
        bam_plp* iter = bam_plp_init(vector_source::read, &src);
        int status = 0;
        std::vector<column_copy> cols;
        const std::string err = capture_stderr([&] { cols = drain(iter, &status); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(cols.empty());
        int tid, pos, n;
        EXPECT_EQ(bam_plp_auto(iter, &tid, &pos, &n), nullptr);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(bam_plp_push(iter, make_read({"d", 2, 0, "5M"}).get()), -1);
        EXPECT_EQ(bam_plp_next(iter, &tid, &pos, &n), nullptr);
        EXPECT_EQ(n, -1);
        // A reset does not clear the error: the push after it is still refused, though a read at
        // the start of reference 0 would suit a new region.
        bam_plp_reset(iter);
        EXPECT_EQ(bam_plp_push(iter, make_read({"d", 0, 0, "5M"}).get()), -1);
        // What the destroy writes is captured to keep the test output quiet;
        // DestroyWithBufferedReadsReportsThem checks that text.
        capture_stderr([&] { bam_plp_destroy(iter); });
    }
}

TEST(Pileup, ResetStartsANewRegion)
{
    bam_plp* iter = bam_plp_init(nullptr, nullptr);
    int tid, pos, n;
    EXPECT_EQ(bam_plp_push(iter, make_read({"a", 0, 500, "5M"}).get()), 0);
    EXPECT_EQ(bam_plp_push(iter, make_read({"b", 0, 502, "5M"}).get()), 0);
    // One column is taken and no more, so both reads, which reach 504 and 506, are still held when
    // the reset comes.
    ASSERT_NE(bam_plp_next(iter, &tid, &pos, &n), nullptr);
    EXPECT_EQ(pos, 500);
    bam_plp_reset(iter);
    // Earlier positions are fine after a reset; nothing of the old region is left.
    EXPECT_EQ(bam_plp_push(iter, make_read({"c", 0, 100, "2M"}).get()), 0);
    EXPECT_EQ(bam_plp_push(iter, nullptr), 0);
    std::vector<std::pair<int, int>> got;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_next(iter, &tid, &pos, &n)) != nullptr) got.push_back({pos, n});
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{100, 1}, {101, 1}}));
    EXPECT_EQ(iter->mp->cnt, 2);  // only the sentinel and the empty tail are in use
    bam_plp_destroy(iter);
}

// The number in the message is the count of reads still held, here 3. After a sort error the
// destroy stays silent, although reads are held then too.
TEST(Pileup, DestroyWithBufferedReadsReportsThem)
{
    // Released all the same: the sanitizer build would report a real leak.
    const struct {
        const char* what;
        std::vector<read_spec> pushed;
        const char* said;  // by the destroy
    } cases[] = {
        {"reads left undrained",
         {{"r", 0, 10, "5M"}, {"r", 0, 11, "5M"}, {"r", 0, 12, "5M"}},
         "[bam_plp_destroy] memory leak: 3. Continue anyway.\n"},
        {"nothing pushed", {}, ""},
        // The pileup stopped at the unsorted read with the earlier ones buffered, as it must:
        // its own message has said why, and nothing leaked.
        {"an unsorted input", {{"r", 0, 10, "5M"}, {"r", 0, 20, "5M"}, {"r", 0, 5, "5M"}}, ""},
        {"unsorted across references", {{"r", 1, 10, "5M"}, {"r", 0, 20, "5M"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bam_plp* iter = bam_plp_init(nullptr, nullptr);
        // Messages from the pushes are captured apart and dropped, so that the next check sees the
        // destroy's output alone. The results of the pushes are not checked, since the unsorted
        // rows end in a refused one.
        capture_stderr([&] {
            for (const read_spec& r : c.pushed) bam_plp_push(iter, make_read(r).get());
        });
        EXPECT_EQ(capture_stderr([&] { bam_plp_destroy(iter); }), c.said);
    }
}

// A read is dropped when the nodes in use already exceed the cap, and two nodes are in use from
// the start. With cap 10 and 50 reads on the pile, nine are taken: 9 + 2 = 11 is more than 10, so
// the tenth is refused. The p reads are 2M and reach column 101, where the first q read joins them
// for a depth of 10. In the last row 5 + 2 = 7 leaves room for all three q reads, giving 8.
TEST(Pileup, ReadCapCountsTheTwoFixedNodes)
{
    const struct {
        int cap;  // 0: the default
        int pile, later;
        int depth_first, depth_second;
    } cases[] = {
        // 8001 nodes in use (7999 reads) exceed the cap, so the pile stops at 7999; the first read
        // at the next position arrives before that column is current and is taken.
        {0, 9000, 5, 7999, 8000},
        {10, 50, 3, 9, 10},
        {10, 5, 3, 5, 8},
    };
    for (const auto& c : cases) {
        vector_source src;
        for (int i = 0; i < c.pile; ++i) src.add({"p" + std::to_string(i), 0, 100, "2M"});
        for (int i = 0; i < c.later; ++i) src.add({"q" + std::to_string(i), 0, 101, "1M"});
        bam_plp* iter = bam_plp_init(vector_source::read, &src);
        // Rows with cap 0 skip the call, which tests the built-in default.
        if (c.cap) bam_plp_set_maxcnt(iter, c.cap);
        std::vector<column_copy> cols = drain(iter);
        bam_plp_destroy(iter);
        ASSERT_EQ(cols.size(), 2u);
        EXPECT_EQ(cols[0].entries.size(), (size_t)c.depth_first) << c.cap << " " << c.pile;
        EXPECT_EQ(cols[1].entries.size(), (size_t)c.depth_second) << c.cap << " " << c.pile;
    }
}

// ---- generated files against an independent walk of their SAM text ----

struct sam_read {
    // Positions are 0-based here, and tid is -1 for a read without a reference.
    std::string name;
    int flag, tid, pos;
    std::string cigar;
};

// Targets by @SQ order and the records of a SAM text, split by hand.
std::vector<sam_read> parse_sam(const std::string& text)
{
    const sam_text t = split_sam(text);
    const std::map<std::string, int> tids = t.targets();
    std::vector<sam_read> reads;
    for (const sam_rec& r : t.recs) {
        const std::vector<std::string>& f = r.f;
        // at() throws on a reference name that has no @SQ line, so bad text stops the test instead
        // of passing as some other reference.
        const int tid = f[2] == "*" ? -1 : tids.at(f[2]);
        // SAM text counts positions from 1, the pileup from 0.
        reads.push_back({f[0], std::stoi(f[1]), tid, std::stoi(f[3]) - 1, f[5]});
    }
    return reads;
}

// Expands each read over the reference positions it covers, operation by operation.
std::map<std::pair<int, int>, std::vector<entry_copy>> expected_columns(const std::vector<sam_read>& reads)
{
    // The map is ordered by reference and position, the order in which the pileup gives its
    // columns. Reads are added in file order, so the entries within a column line up as well.
    std::map<std::pair<int, int>, std::vector<entry_copy>> cols;
    for (const sam_read& r : reads) {
        // 0x704 joins 0x400, 0x200, 0x100 and 0x4: duplicate, QC-failed, secondary and unmapped,
        // the flags the default mask drops.
        if (r.tid < 0 || (r.flag & 0x704) || r.cigar == "*") continue;
        std::vector<std::pair<char, int>> ops;
        for (size_t i = 0; i < r.cigar.size();) {
            // Cuts the CIGAR into pairs of letter and length: for "10M2D", j stops at the M, the
            // pair (M, 10) is stored, and i moves on to the 2.
            size_t j = i;
            while (std::isdigit((unsigned char)r.cigar[j])) ++j;
            ops.push_back({r.cigar[j], std::stoi(r.cigar.substr(i, j - i))});
            i = j + 1;
        }
        // The last covered position must be known before the walk, because the tail flag is set by
        // comparing with it. A read at 100 with 5M2D5M covers 12 positions, so last is 99 + 12 =
        // 111.
        int last = r.pos - 1;
        for (const auto& o : ops)
            if (std::strchr("MDN=X", o.first)) last += o.second;
        int ref = r.pos, query = 0;
        for (size_t k = 0; k < ops.size(); ++k) {
            const char op = ops[k].first;
            const int len = ops[k].second;
            // Inserted and soft-clipped bases use up the sequence but no reference position, so
            // they move the query offset and make no column. H and P move neither.
            if (std::strchr("IS", op)) query += len;
            if (!std::strchr("MDN=X", op)) continue;
            const bool del = !std::strchr("M=X", op);
            for (int i = 0; i < len; ++i, ++ref) {
                // Deleted and skipped columns all carry the offset of the next base, so query is
                // not advanced by i for them.
                entry_copy e{r.name, del ? query : query + i, 0, del, ref == r.pos, ref == last, op == 'N', 0};
                // An indel is noted just on the last column of an operation, and one that follows
                // a padding is found by looking past it: in 5M2P3I5M the fifth column gets +3. The
                // search ends at the next operation that covers the reference, and insertions met
                // on the way are added up.
                if (i == len - 1 && k + 1 < ops.size()) {
                    const char next = ops[k + 1].first;
                    if (next == 'I') e.indel = ops[k + 1].second;
                    if (next == 'D') e.indel = -ops[k + 1].second;
                    if (next == 'P')
                        for (size_t m = k + 2; m < ops.size() && !std::strchr("MDN=X", ops[m].first); ++m)
                            if (ops[m].first == 'I') e.indel += ops[m].second;
                }
                cols[{r.tid, ref}].push_back(e);
            }
            // Done after the loop, because the columns above count from the offset at the
            // operation's start.
            if (!del) query += len;
        }
    }
    return cols;
}

// Gives samread the shape of the iterator's read callback; data must be an open samfile.
int samfile_read(void* data, bam1* b) { return samread(static_cast<samfile*>(data), b); }

// A sorted generated BAM (and its SAM text) in `dir`.
std::string make_sorted_bam(const scratch_dir& dir, const std::string& name, const std::string& seed,
                            std::string* sam_text = nullptr)
{
    // The seed is the one option that varies, so tests that pass different seeds work on different
    // reads.
    const std::string text = gen_sam(
        {"-S", "-s", seed, "-r", "3", "-L", "6000", "-n", "600", "-l", "60", "-c", "0.6", "-u", "0.1", "-t", "basic"});
    write_file(dir.file(name + ".sam"), text);
    const std::string bam = dir.file(name + ".bam");
    // The BAM is made from the very text that is handed back, so the text can serve as the
    // expectation for the file. A count of 0 would make later comparisons pass on nothing.
    EXPECT_GT(copy_records(dir.file(name + ".sam"), "r", bam, "wb"), 0);
    if (sam_text) *sam_text = text;
    return bam;
}

std::vector<column_copy> pileup_file(const std::string& bam)
{
    samfile* in = samopen(bam.c_str(), "rb", nullptr);
    bam_plp* iter = bam_plp_init(samfile_read, in);
    int status;
    std::vector<column_copy> cols = drain(iter, &status);
    EXPECT_EQ(status, 0);
    // The iterator holds the file as its read data, so it goes before the file is closed.
    bam_plp_destroy(iter);
    samclose(in);
    return cols;
}

TEST(PileupFile, ColumnsEqualAnIndependentWalkOfTheSamText)
{
    scratch_dir dir;
    for (const char* seed : {"1", "2"}) {
        std::string text;
        const std::string bam = make_sorted_bam(dir, std::string("in") + seed, seed, &text);
        const auto want = expected_columns(parse_sam(text));
        const std::vector<column_copy> got = pileup_file(bam);
        // An ASSERT, because got[i] is indexed below by walking want.
        ASSERT_EQ(got.size(), want.size()) << seed;
        size_t i = 0, deletions = 0, skips = 0, indels = 0;
        for (const auto& [key, entries] : want) {
            ASSERT_EQ(std::make_pair(got[i].tid, got[i].pos), key) << seed;
            ASSERT_EQ(got[i].entries, entries) << seed << " at " << key.first << ":" << key.second;
            for (const auto& e : entries) {
                // A skipped column has is_del set too, so real deletions are those without
                // is_refskip.
                deletions += e.is_del && !e.is_refskip;
                skips += e.is_refskip;
                indels += e.indel != 0;
            }
            ++i;
        }
        // The generated reads must exercise what is compared.
        EXPECT_GT(deletions, 0u);
        EXPECT_GT(skips, 0u);
        EXPECT_GT(indels, 0u);
    }
}

// The same file goes through the pull iterator and through two wrappers that hand columns to a
// callback, one reading from a samfile and one from a raw BGZF stream. The mask -1 gives the
// wrappers the default filter, the one the pull iterator uses here.
TEST(PileupFile, PushWrappersGiveTheSameColumns)
{
    scratch_dir dir;
    const std::string bam = make_sorted_bam(dir, "in", "3");
    const std::vector<column_copy> pulled = pileup_file(bam);
    auto collect = [](uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data) {
        static_cast<std::vector<column_copy>*>(data)->push_back(copy_column((int)tid, (int)pos, n, pl));
        return 0;
    };
    std::vector<column_copy> by_sam, by_bgzf;
    samfile* in = samopen(bam.c_str(), "rb", nullptr);
    EXPECT_EQ(sampileup(in, -1, collect, &by_sam), 0);
    samclose(in);
    bgzf_stream* fp = bgzf_open(bam.c_str(), "r");
    // Reading the header moves the stream to the first record, where bam_pileup_file has to start.
    // The header itself is not needed and is released at once.
    bam_header_destroy(bam_header_read(fp));
    EXPECT_EQ(bam_pileup_file(fp, -1, collect, &by_bgzf), 0);
    bgzf_close(fp);
    ASSERT_EQ(by_sam.size(), pulled.size());
    ASSERT_EQ(by_bgzf.size(), pulled.size());
    for (size_t i = 0; i < pulled.size(); ++i) {
        EXPECT_EQ(by_sam[i].entries, pulled[i].entries);
        EXPECT_EQ(by_bgzf[i].entries, pulled[i].entries);
    }
}

// ---- several inputs ----

struct mplp_column {
    // One column over several inputs: ret is the call's result, the number of inputs with reads
    // there, and per_input has one list per input, empty where that input has none.
    int tid, pos, ret;
    std::vector<std::vector<entry_copy>> per_input;
};

// The two arrays have one slot per input and are filled anew by each call, so the entries are
// copied out before the next one.
std::vector<mplp_column> drain_mplp(bam_mplp* mplp, int n)
{
    std::vector<mplp_column> out;
    std::vector<int> n_plp((size_t)n);
    std::vector<bam_pileup_entry*> plp((size_t)n);
    int tid, pos, ret;
    while ((ret = bam_mplp_auto(mplp, &tid, &pos, n_plp.data(), plp.data())) > 0) {
        mplp_column c{tid, pos, ret, {}};
        for (int i = 0; i < n; ++i) {
            // An input without reads here must show it both ways, with a count of 0 and a null
            // pointer.
            EXPECT_EQ(n_plp[(size_t)i] == 0, plp[(size_t)i] == nullptr);
            c.per_input.push_back(copy_column(tid, pos, n_plp[(size_t)i], plp[(size_t)i]).entries);
        }
        out.push_back(std::move(c));
    }
    EXPECT_EQ(bam_mplp_auto(mplp, &tid, &pos, n_plp.data(), plp.data()), 0);  // stays at the end
    return out;
}

// Each file is first piled up alone, and union_cols counts in how many of them a position is
// covered. The joint run must give exactly those positions, in order, with that count as its
// result and each file's own entries in its slot.
TEST(MultiPileup, ColumnsEqualTheSingleInputRunsSideBySide)
{
    scratch_dir dir;
    const int n = 3;
    std::vector<std::string> bams;
    std::vector<std::map<std::pair<int, int>, std::vector<entry_copy>>> single((size_t)n);
    std::map<std::pair<int, int>, int> union_cols;
    for (int i = 0; i < n; ++i) {
        bams.push_back(make_sorted_bam(dir, "in" + std::to_string(i), std::to_string(10 + i)));
        for (const column_copy& c : pileup_file(bams.back())) {
            single[(size_t)i][{c.tid, c.pos}] = c.entries;
            ++union_cols[{c.tid, c.pos}];
        }
    }
    std::vector<samfile*> files;
    std::vector<void*> data;
    // The vector of pointers is complete before data.data() is passed on, since a later push_back
    // could move its storage.
    for (const auto& b : bams) {
        files.push_back(samopen(b.c_str(), "rb", nullptr));
        data.push_back(files.back());
    }
    bam_mplp* mplp = bam_mplp_init(n, samfile_read, data.data());
    const std::vector<mplp_column> got = drain_mplp(mplp, n);
    bam_mplp_destroy(mplp);
    for (samfile* f : files) samclose(f);

    ASSERT_EQ(got.size(), union_cols.size());
    size_t k = 0;
    for (const auto& [key, count] : union_cols) {
        const mplp_column& c = got[k++];
        ASSERT_EQ(std::make_pair(c.tid, c.pos), key);
        EXPECT_EQ(c.ret, count);
        for (int i = 0; i < n; ++i) {
            auto it = single[(size_t)i].find(key);
            // A position this input does not cover must come back as an empty list.
            EXPECT_EQ(c.per_input[(size_t)i], it == single[(size_t)i].end() ? std::vector<entry_copy>() : it->second);
        }
    }
}

// The lowest place among the inputs comes first, by reference and then by position: 0:50 goes
// before 1:5, though 5 is the smaller position. In the unsorted row, a3 at 2 is met before column
// 9 could be completed, so input a gives column 5 and then counts as ended, while b carries on to
// 30.
TEST(MultiPileup, PositionsOrderAndEndedInputs)
{
    const struct {
        const char* what;
        std::vector<read_spec> a, b;
        // position code tid * 1000 + pos, then the per-input depths
        std::vector<std::vector<int>> columns;
    } cases[] = {
        {"interleaved starts",
         {{"a1", 0, 10, "1M"}, {"a2", 0, 10, "1M"}},
         {{"b1", 0, 12, "1M"}},
         {{10, 2, 0}, {12, 0, 1}}},
        {"lower reference first",
         {{"a1", 1, 5, "1M"}},
         {{"b1", 0, 50, "2M"}, {"b2", 2, 0, "1M"}},
         {{50, 0, 1}, {51, 0, 1}, {1005, 1, 0}, {2000, 0, 1}}},
        {"one input ends early",
         {{"a1", 0, 0, "2M"}},
         {{"b1", 0, 1, "3M"}},
         {{0, 1, 0}, {1, 1, 1}, {2, 0, 1}, {3, 0, 1}}},
        {"an unsorted input counts as ended",
         {{"a1", 0, 5, "1M"}, {"a2", 0, 9, "1M"}, {"a3", 0, 2, "1M"}},
         {{"b1", 0, 5, "1M"}, {"b2", 0, 30, "1M"}},
         {{5, 1, 1}, {30, 0, 1}}},
        {"empty input", {}, {{"b1", 0, 3, "1M"}}, {{3, 0, 1}}},
    };
    for (const auto& c : cases) {
        vector_source a, b;
        for (const auto& r : c.a) a.add(r);
        for (const auto& r : c.b) b.add(r);
        void* data[] = {&a, &b};
        bam_mplp* mplp = bam_mplp_init(2, vector_source::read, data);
        std::vector<mplp_column> got;
        // The unsorted row writes a message to standard error; it is captured to keep the output
        // quiet and checked in the single-input test.
        capture_stderr([&] { got = drain_mplp(mplp, 2); });
        bam_mplp_destroy(mplp);
        std::vector<std::vector<int>> summary;
        for (const auto& col : got) {
            summary.push_back({col.tid * 1000 + col.pos, (int)col.per_input[0].size(), (int)col.per_input[1].size()});
            EXPECT_EQ(col.ret, (col.per_input[0].empty() ? 0 : 1) + (col.per_input[1].empty() ? 0 : 1));
        }
        EXPECT_EQ(summary, c.columns) << c.what;
    }
}

// A cap counts for each input by itself and is not shared: with 10 for all, both inputs reach 9
// reads, since 9 + 2 nodes exceed 10. A value of 0 in the first field, or -1 as the index, means
// that the setter is not called.
TEST(MultiPileup, ReadCapsPerInputAndForAll)
{
    const struct {
        int all, ith, ith_cap;
        int depth0, depth1;
    } cases[] = {
        {0, 1, 5, 20, 4},   // only input 1 is capped (5 nodes: 3 reads plus the two fixed ones, then one more)
        {0, 7, 5, 20, 20},  // an input index out of range changes nothing
        {10, -1, 0, 9, 9},
    };
    for (const auto& c : cases) {
        vector_source a, b;
        for (int i = 0; i < 20; ++i) {
            a.add({"a" + std::to_string(i), 0, 100, "1M"});
            b.add({"b" + std::to_string(i), 0, 100, "1M"});
        }
        void* data[] = {&a, &b};
        bam_mplp* mplp = bam_mplp_init(2, vector_source::read, data);
        if (c.all) bam_mplp_set_maxcnt(mplp, c.all);
        if (c.ith != -1) bam_mplp_set_ith_maxcnt(mplp, c.ith, c.ith_cap);
        const std::vector<mplp_column> got = drain_mplp(mplp, 2);
        bam_mplp_destroy(mplp);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].per_input[0].size(), (size_t)c.depth0);
        EXPECT_EQ(got[0].per_input[1].size(), (size_t)c.depth1);
    }
}

// With no inputs there is nothing to index, so null arrays are passed, and the first call already
// reports the end.
TEST(MultiPileup, NoInputs)
{
    bam_mplp* mplp = bam_mplp_init(0, vector_source::read, nullptr);
    int tid, pos;
    EXPECT_EQ(bam_mplp_auto(mplp, &tid, &pos, nullptr, nullptr), 0);
    bam_mplp_destroy(mplp);
}

// A header holding only the targets' lengths, which is all a bounded pileup reads.
struct lengths_header {
    // Owned by this struct and released in its destructor, so the tests pass lh.h on and must not
    // destroy it.
    bam_header* h;
    explicit lengths_header(const std::vector<uint32_t>& lens) : h(bam_header_init())
    {
        h->n_targets = (int32_t)lens.size();
        // One element more than needed, so the request is not for zero bytes even when the list is
        // empty.
        h->target_name = static_cast<char**>(std::calloc(lens.size() + 1, sizeof(char*)));
        h->target_len = static_cast<uint32_t*>(std::calloc(lens.size() + 1, sizeof(uint32_t)));
        for (size_t i = 0; i < lens.size(); ++i) {
            h->target_name[i] = strdup(("t" + std::to_string(i)).c_str());
            h->target_len[i] = lens[i];
        }
    }
    ~lengths_header() { bam_header_destroy(h); }
};

// A read is cut at its reference's last position, which then becomes its tail, and a deletion is
// told with its cut length. In the row 'del' the 30 bases cover 299 to 328, which leaves 329 to
// 4999, or 4671 positions, hence -4671 and then 4670 plain deletions and one tail. In 'last' the
// bases end exactly at 4999, so no deletion is left to tell.
TEST(PileupBounds, ReadsStopAtTheEndOfTheirReference)
{
    const lengths_header lh({5000, 300});
    const struct {
        read_spec read;
        bool bounded;
        int first;            // first column, -1 for none
        const char* columns;  // tokens as in EntriesPerColumn
    } cases[] = {
        // A skip or a deletion far past the end: the read stops at the last position, which is
        // its tail, and the deletion is told only up to there.
        {{"skip", 0, 236, "30M268435455N30M"},
         true,
         236,
         "0h 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 "
         "24 25 26 27 28 29 30dr*4733 30drt"},
        {{"del", 0, 299, "30M200000000D30M"},
         true,
         299,
         "0h 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 "
         "24 25 26 27 28 29-4671 30d*4670 30dt"},
        {{"end", 0, 4990, "20M"}, true, 4990, "0h 1 2 3 4 5 6 7 8 9t"},
        {{"last", 0, 4995, "5M3D"}, true, 4995, "0h 1 2 3 4t"},
        {{"long", 1, 290, "5M1000N5M"}, true, 290, "0h 1 2 3 4 5dr*4 5drt"},
        // A long skip inside the reference is left alone.
        {{"inside", 0, 10, "2M4000N2M"}, true, 10, "0h 1 2dr*4000 2 3t"},
        // Nothing starts at or beyond the end, nor on a reference the header lacks.
        {{"at", 0, 5000, "10M"}, true, -1, ""},
        {{"beyond", 0, 7000, "10M"}, true, -1, ""},
        {{"nowhere", 2, 0, "10M"}, true, -1, ""},
        // Without the header's lengths a read goes as far as its CIGAR.
        {{"free", 0, 4990, "20M"}, false, 4990, "0h 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19t"},
    };
    for (const auto& c : cases) {
        vector_source src;
        src.add(c.read);
        bam_plp* iter = bam_plp_init(vector_source::read, &src);
        // The row 'free' skips this call and shows that it is the lengths that cut the reads.
        if (c.bounded) bam_plp_set_reflen(iter, lh.h);
        int status;
        const std::vector<column_copy> cols = drain(iter, &status);
        bam_plp_destroy(iter);
        EXPECT_EQ(status, 0) << c.read.name;
        std::string got;
        for (size_t i = 0; i < cols.size(); ++i) {
            EXPECT_EQ(cols[i].pos, c.first + (int)i) << c.read.name;
            ASSERT_EQ(cols[i].entries.size(), 1u) << c.read.name;
            got += (got.empty() ? "" : " ") + token(cols[i].entries[0]);
        }
        EXPECT_EQ(got, expand(c.columns)) << c.read.name;
    }

    // All of them through the multi-input pileup and the level pileup: no column past an end,
    // and the next reference still comes.
    std::vector<read_spec> all;
    for (const auto& c : cases)
        if (c.bounded) all.push_back(c.read);
    // The table is grouped by topic, not by position, and an unsorted input would stop the pileup.
    std::stable_sort(all.begin(), all.end(), [](const read_spec& a, const read_spec& b) {
        return std::make_pair(a.tid, a.pos) < std::make_pair(b.tid, b.pos);
    });
    vector_source src;
    for (const read_spec& r : all) src.add(r);
    void* data[1] = {&src};
    bam_mplp* mplp = bam_mplp_init(1, vector_source::read, data);
    bam_mplp_set_reflen(mplp, lh.h);
    const std::vector<mplp_column> got = drain_mplp(mplp, 1);
    bam_mplp_destroy(mplp);
    ASSERT_FALSE(got.empty());
    std::map<int, int> last;
    for (const mplp_column& c : got) last[c.tid] = std::max(last[c.tid], c.pos);
    // Comparing the whole map also shows that no column came from reference 2, which the header
    // lacks.
    EXPECT_EQ(last, (std::map<int, int>{{0, 4999}, {1, 299}}));
    // There is no gap on reference 0, because 'inside' covers 10 to 4013 and 'skip' goes on from
    // 236 to 4999. That makes 4990 columns, plus the ten of 'long' on reference 1.
    EXPECT_EQ(got.size(), 5000u - 10 + 10);  // 10..4999 every column, then 290..299

    // Notes what the callback sees, with one slot for each of the header's two references.
    struct seen {
        int max_pos[2] = {-1, -1};
        size_t columns = 0;
    } lv;
    bam_lplbuf* tv = bam_lplbuf_init(
        [](uint32_t tid, uint32_t pos, int, const bam_pileup_entry*, void* d) {
            auto* s = static_cast<seen*>(d);
            s->max_pos[tid] = std::max(s->max_pos[tid], (int)pos);
            ++s->columns;
            return 0;
        },
        &lv);
    bam_lplbuf_set_reflen(tv, lh.h);
    // Reads that start beyond the end, or on the unknown reference, are passed over and are not an
    // error, so their push returns 0 too.
    for (const read_spec& r : all) EXPECT_EQ(bam_lplbuf_push(make_read(r).get(), tv), 0);
    // Ends the input, so that the last columns are handed out before the counts are compared.
    EXPECT_EQ(bam_lplbuf_push(nullptr, tv), 0);
    bam_lplbuf_destroy(tv);
    EXPECT_EQ(lv.max_pos[0], 4999);
    EXPECT_EQ(lv.max_pos[1], 299);
    EXPECT_EQ(lv.columns, got.size());
}

}  // namespace
