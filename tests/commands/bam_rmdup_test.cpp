// rmdup on read pairs: the kept pair of each duplicate group, the records passed through, the
// order of the output and the summaries, checked against a model of the rules over the
// records' own fields; and the runs that must end with status 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "commands/rmdup_fixture.h"
#include "testutil/bam_files.h"

namespace {

// Flag bits 4 and 8 mark the read or its mate as unmapped, so 99 and 147 pass, while 73 (64 + 8 +
// 1) fails. An mtid below 0 is tolerated; a mate on another reference is not. The test holds for
// both mates of a pair, so callers add isize > 0 to pick out the leftmost one.
bool pair_checked(const dup_rec& r)
{
    return r.tid >= 0 && (r.flag & 1) && !(r.flag & 12) && !(r.mtid >= 0 && r.mtid != r.tid);
}

struct expected_run {
    std::string records;
    std::string summary;  // the per-library lines
};

// Needs checked above 0 because of the division. expect_pairs meets this by creating a library's
// entry in the same step that counts its first record. With 1 removed of 2 checked the ratio
// prints as 0.5000.
std::string summary_line(const char* fn, const std::string& lib, long long removed, long long checked)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "[%s] %lld / %lld = %.4lf in library '%s'\n", fn, removed, checked,
                  (double)removed / (double)checked, lib.c_str());
    return buf;
}

// Duplicate groups are the checked leftmost mates (insert size above 0) of one library, start
// and insert size; the first with the highest quality sum is kept. Both mates of the others go.
// Records are written as read, except that kept leftmost mates follow the other records of
// their position, in the order their groups first appeared.
expected_run expect_pairs(const std::vector<dup_rec>& recs)
{
    using key = std::tuple<std::string, int, int64_t, int64_t>;
    // Holds indices into recs rather than copies, so the second pass can emit the winner even when
    // it stands later in its position than the record that opened the group.
    std::map<key, size_t> best;                                   // group -> index of the kept record
    std::map<std::string, std::pair<long long, long long>> libs;  // removed, checked
    // Names, not indices: the name is what ties a losing leftmost mate to its partner, which has a
    // different start and a negative insert size.
    std::set<std::string> dropped;
    for (size_t i = 0; i < recs.size(); ++i) {
        const dup_rec& r = recs[i];
        if (!pair_checked(r) || r.isize <= 0) continue;
        // operator[] creates the entry here, after the filter, so a library whose records are all
        // right mates or unchecked gets no summary line.
        auto& lib = libs[dup_library(r)];
        ++lib.second;
        // Two pairs with the same start but insert sizes 230 and 231 land in different groups, and
        // so do identical pairs from different libraries.
        key k{dup_library(r), r.tid, r.pos, r.isize};
        auto it = best.find(k);
        if (it == best.end()) {
            best.emplace(k, i);
            continue;
        }
        // Exactly one record loses at each collision, whichever way the comparison goes, so a
        // group of n members adds n - 1 here.
        ++lib.first;
        // The strict comparison leaves the earlier record in place on a tie. When the newcomer
        // wins, the old winner's name must be recorded before the index is overwritten, or its
        // mate would stay in the expected output.
        if (dup_qual_sum(recs[it->second]) < dup_qual_sum(r)) {
            dropped.insert(recs[it->second].name);
            it->second = i;
        } else {
            dropped.insert(r.name);
        }
    }
    std::set<size_t> kept;
    for (auto& kv : best) kept.insert(kv.second);
    std::vector<const dup_rec*> out;
    size_t i = 0;
    while (i < recs.size() && recs[i].tid >= 0) {
        size_t j = i;
        std::vector<const dup_rec*> held;
        std::vector<key> first_seen;
        // Takes the run of records sharing one reference and position. The first one matches
        // itself, so j ends at least one past i and the outer loop moves on. This relies on the
        // input being sorted by coordinate.
        for (; j < recs.size() && recs[j].tid == recs[i].tid && recs[j].pos == recs[i].pos; ++j) {
            const dup_rec& r = recs[j];
            if (pair_checked(r) && r.isize > 0) {
                key k{dup_library(r), r.tid, r.pos, r.isize};
                // A group is listed once, at its first member, even if a later member wins; a
                // std::set would order groups by key instead and lose the order of appearance.
                if (std::find(first_seen.begin(), first_seen.end(), k) == first_seen.end()) first_seen.push_back(k);
            } else if (!(pair_checked(r) && dropped.count(r.name))) {
                // Reached by right mates whose name was not dropped and by records that fail
                // pair_checked. The latter pass through even when they share a dropped name.
                out.push_back(&r);
            }
        }
        // The first pass used the same filter and key, so best[k] finds an existing entry here and
        // never inserts a default one.
        for (const key& k : first_seen) out.push_back(&recs[best[k]]);
        i = j;
    }
    // The loop above stops at the first record without a reference; that one and everything after
    // it are copied unchanged.
    for (; i < recs.size(); ++i) out.push_back(&recs[i]);
    expected_run e;
    e.records = dup_lines(out);
    for (auto& kv : libs) e.summary += summary_line("bam_rmdup_core", kv.first, kv.second.first, kv.second.second);
    return e;
}

TEST(RmdupPairs, KeepsTheBestPairOfEachGroupInOrder)
{
    for (uint64_t seed : {1, 2, 3}) {
        scratch_dir dir;
        dup_data d = make_dup_data(seed, 120);
        const std::string in = dir.file("in.bam"), out = dir.file("out.bam");
        sam_text_to_bam(d.sam(), in);
        // Checks that the input survived the conversion to BAM, so a mismatch there is not
        // mistaken for a wrong rmdup result further down.
        ASSERT_EQ(dup_records_of(in), dup_lines([&] {
                      std::vector<const dup_rec*> v;
                      for (const dup_rec& r : d.recs) v.push_back(&r);
                      return v;
                  }()));
        cli_result r = cli_run({"rmdup", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        expected_run e = expect_pairs(d.recs);
        EXPECT_EQ(dup_records_of(out), e.records) << "seed " << seed;
        // The whole of stderr is compared, so a line about unmatched pairs would fail the test: in
        // this data every dropped mate must meet its partner.
        EXPECT_EQ(r.err,
                  "[bam_rmdup_core] processing reference chr1...\n"
                  "[bam_rmdup_core] processing reference chr2...\n" +
                      e.summary);
        // The groups really hold duplicates of both kinds.
        EXPECT_NE(e.summary.find("lib1"), std::string::npos);
        // Every library listed must have lost at least one record. The leading space keeps a count
        // such as 10 from matching.
        EXPECT_EQ(e.summary.find(" 0 / "), std::string::npos) << e.summary;
    }
}

TEST(RmdupPairs, SmallCases)
{
    const std::string hdr = dup_header();
    // All three are 30 characters long to fit the 30M cigar. In the Phred+33 encoding 'I' is
    // quality 40 and '5' is 20, so a pair using q30low loses to one using q30.
    const std::string q30(30, 'I'), q30low(30, '5'), s30(30, 'A');
    auto line = [&](const std::string& name, int flag, int pos, int mpos, int isize, const std::string& qual,
                    const std::string& rg) {
        dup_rec r;
        r.name = name, r.flag = flag, r.tid = r.mtid = 0, r.pos = pos, r.mpos = mpos, r.isize = isize;
        r.cigar = "30M", r.seq = s30, r.qual = qual, r.rg = rg;
        return dup_line(r) + "\n";
    };
    struct small_case {
        const char* what;
        std::string records;
        std::string kept;
        std::string err;
    };
    // Records a and b agree in start and insert size, and rg1 and rg3 both count towards lib1, so
    // they form one group. In the first case a arrives first but has the lower sum: b replaces it
    // and a2 is left out by name.
    const std::string a = line("a", 99, 100, 300, 230, q30low, "rg1"), b = line("b", 99, 100, 300, 230, q30, "rg3"),
                      a2 = line("a", 147, 300, 100, -230, q30, "rg1"), b2 = line("b", 147, 300, 100, -230, q30, "rg3");
    // Same coordinates as b but from lib2, so it competes with neither a nor b.
    const std::string c = line("c", 99, 100, 300, 230, q30, "rg2"), c2 = line("c", 147, 300, 100, -230, q30, "rg2");
    // An unpaired record, which passes through untouched; its use is to move the run on to a
    // second reference.
    const std::string chr2 = "s\t0\tchr2\t10\t37\t30M\t*\t0\t0\t" + s30 + "\t" + q30 + "\n";
    const std::vector<small_case> cases = {
        {"the better pair of one library wins and keeps its mate", a + b + a2 + b2, b + b2,
         "[bam_rmdup_core] processing reference chr1...\n[bam_rmdup_core] 1 / 2 = 0.5000 in library 'lib1'\n"},
        {"equal sums: the first pair wins",
         b + c + line("d", 99, 100, 300, 230, q30, "rg1") + b2 + c2 + line("d", 147, 300, 100, -230, q30, "rg1"),
         b + c + b2 + c2,
         "[bam_rmdup_core] processing reference chr1...\n[bam_rmdup_core] 1 / 2 = 0.5000 in library 'lib1'\n"
         "[bam_rmdup_core] 0 / 1 = 0.0000 in library 'lib2'\n"},
        {"a dropped mate whose partner never comes is reported at the next reference", a + b + chr2, b + chr2,
         "[bam_rmdup_core] processing reference chr1...\n[bam_rmdup_core] 1 unmatched pairs\n"
         "[bam_rmdup_core] processing reference chr2...\n[bam_rmdup_core] 1 / 2 = 0.5000 in library 'lib1'\n"},
        {"without leftmost mates no library line", a2 + chr2, a2 + chr2,
         "[bam_rmdup_core] processing reference chr1...\n[bam_rmdup_core] processing reference chr2...\n"},
    };
    for (const small_case& k : cases) {
        scratch_dir dir;
        sam_text_to_bam(hdr + k.records, dir.file("in.bam"));
        cli_result r = cli_run({"rmdup", dir.file("in.bam"), dir.file("out.bam")});
        ASSERT_EQ(r.status, 0) << k.what << ": " << r.err;
        EXPECT_EQ(dup_records_of(dir.file("out.bam")), k.kept) << k.what;
        EXPECT_EQ(r.err, k.err) << k.what;
    }
}

TEST(RmdupCommand, UsageAndOpenFailures)
{
    scratch_dir dir;
    const std::string usage =
        "\nUsage:  alnkit rmdup [-sS] <input.srt.bam> <output.bam>\n\n"
        "Option: -s    rmdup for SE reads\n"
        "        -S    treat PE reads as SE in rmdup (force -s)\n\n";
    cli_result r = cli_run({"rmdup", dir.file("in.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    write_file(dir.file("text.sam"), dup_header());
    // A valid input, so that in the second argument list the output path is the one thing that can
    // fail.
    sam_text_to_bam(dup_header(), dir.file("in.bam"));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"rmdup", dir.file("missing.bam"), dir.file("out.bam")},
                                               {"rmdup", dir.file("in.bam"), dir.file("no/such/dir/out.bam")},
                                               {"rmdup", "-s", dir.file("text.sam"), dir.file("out.bam")}}) {
        r = cli_run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find("[bam_rmdup] fail to read/write input files\n"), std::string::npos) << r.err;
    }
}

// The records of the whole blocks of a BAM file cut inside a later block, and the cut file.
struct cut_bam {
    std::string path;
    size_t n_whole;  // records in the blocks before the cut
};

// With 6 blocks, keep is 3: blocks 0 to 2 stay whole and block 3 loses its second half. The same
// whole blocks, closed with the input's last block, make a complete file from which the surviving
// records can be counted.
cut_bam cut_inside_last_blocks(const scratch_dir& dir, const std::string& in)
{
    std::vector<std::string> blocks = bgzf_raw_blocks(read_file(in));
    // An EXPECT, because the fatal ASSERT macros can't be used in a function that returns a value.
    EXPECT_GE(blocks.size(), 5u);
    const size_t keep = blocks.size() / 2;
    std::string whole, cut;
    for (size_t k = 0; k < keep; ++k) whole += blocks[k];
    cut = whole + blocks[keep].substr(0, blocks[keep].size() / 2);
    write_file(dir.file("whole.bam"), whole + blocks.back());
    write_file(dir.file("cut.bam"), cut);
    return {dir.file("cut.bam"), split_sam(bam_to_sam_text(dir.file("whole.bam"))).recs.size()};
}

TEST(RmdupCommand, TruncatedInputKeepsWhatWasReadAndFails)
{
    scratch_dir dir;
    dup_data d = make_dup_data(9, 150);
    sam_text_to_bam(d.sam(), dir.file("in.bam"));
    cut_bam c = cut_inside_last_blocks(dir, dir.file("in.bam"));
    ASSERT_GT(c.n_whole, 100u);
    std::vector<dup_rec> prefix(d.recs.begin(), d.recs.begin() + (long)c.n_whole);
    cli_result r = cli_run({"rmdup", c.path, dir.file("out.bam")});
    EXPECT_EQ(r.status, 1);
    // The model runs on the prefix alone, so groups are judged, and their winners written, as if
    // the input had ended at the cut.
    expected_run e = expect_pairs(prefix);
    EXPECT_EQ(dup_records_of(dir.file("out.bam"), true), e.records);
    // Without the closing empty block a reader of the output can tell that it is incomplete.
    EXPECT_FALSE(ends_with_eof_block(read_file(dir.file("out.bam"))));
    // Joining the two strings also checks the order: the summaries come first, with the error
    // right after them.
    EXPECT_NE(r.err.find(e.summary + "[bam_rmdup] truncated input file " + c.path + ".\n"), std::string::npos) << r.err;
}

TEST(RmdupCommand, UnsortedInputStops)
{
    scratch_dir dir;
    const std::string s30(30, 'A'), q30(30, 'I');
    // Every record is a leftmost mate with insert size 230 and equal qualities, so two of them at
    // one position are duplicates in pair mode and with -S.
    auto rec = [&](const char* name, const char* ref, int pos) {
        return std::string(name) + "\t99\t" + ref + "\t" + std::to_string(pos) + "\t37\t30M\t=\t" +
               std::to_string(pos + 200) + "\t230\t" + s30 + "\t" + q30 + "\n";
    };
    // An unplaced record; it belongs after every placed one.
    const std::string unplaced = "u\t4\t*\t0\t0\t*\t*\t0\t0\t" + s30 + "\t" + q30 + "\n";
    // A position going back inside a reference, a reference going back, and placed records after
    // an unplaced one (the duplicate of a after it would be kept); in both modes (the
    // single-read one would otherwise find no duplicate at all). The records before the one out
    // of order are written.
    const struct {
        std::string body;
        // Counts lines from the start of body. In the first case b at 100 follows a at 500, so a
        // alone is written and c is never reached.
        size_t n_written;
    } cases[] = {
        {rec("a", "chr1", 500) + rec("b", "chr1", 100) + rec("c", "chr1", 500), 1},
        {rec("a", "chr2", 500) + rec("b", "chr1", 100), 1},
        {rec("a", "chr1", 100) + unplaced + rec("b", "chr1", 100), 2},
        {rec("a", "chr1", 100) + unplaced + rec("b", "chr2", 100), 2},
        {unplaced + rec("a", "chr1", 100) + rec("b", "chr1", 100), 1},
    };
    for (const char* mode : {"", "-s", "-S"})
        for (const auto& k : cases) {
            const std::string& body = k.body;
            SCOPED_TRACE(std::string(mode) + " " + body);
            sam_text_to_bam(dup_header() + body, dir.file("in.bam"));
            std::vector<std::string> args = {"rmdup", dir.file("in.bam"), dir.file("out.bam")};
            if (*mode) args.insert(args.begin() + 1, mode);
            cli_result r = cli_run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("[bam_rmdup] input file " + dir.file("in.bam") + " is not sorted by coordinate.\n"),
                      std::string::npos)
                << r.err;
            size_t end = 0;
            // Each pass moves end just past the next newline, so after n_written passes it is the
            // length of the expected prefix.
            for (size_t i = 0; i < k.n_written; ++i) end = body.find('\n', end) + 1;
            // In pair mode a kept leftmost mate is due only after the other records of its
            // position, so this also checks that held records are written out before the run
            // stops.
            EXPECT_EQ(dup_records_of(dir.file("out.bam"), true), body.substr(0, end));
            EXPECT_FALSE(ends_with_eof_block(read_file(dir.file("out.bam"))));
        }
    // Equal positions are in order: with -S the second read at chr1:100 is the first one's
    // duplicate.
    const std::string ok_body = rec("a", "chr1", 100) + rec("b", "chr1", 100) + rec("c", "chr2", 50);
    sam_text_to_bam(dup_header() + ok_body, dir.file("in.bam"));
    // The records carry the paired flag, so -S is what makes the single-read rules apply to them.
    cli_result r = cli_run({"rmdup", "-S", dir.file("in.bam"), dir.file("out.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dup_records_of(dir.file("out.bam")), rec("a", "chr1", 100) + rec("c", "chr2", 50));
}

TEST(RmdupCommand, FailedWriteFails)
{
    scratch_dir dir;
    dup_data d = make_dup_data(4, 60);
    sam_text_to_bam(d.sam(), dir.file("in.bam"));
    // On Linux /dev/full opens normally and fails writes with "no space left", so the run gets
    // past the open check and has to notice the error while writing or closing.
    for (const char* mode : {"", "-s"}) {
        std::vector<std::string> args = {"rmdup", dir.file("in.bam"), "/dev/full"};
        if (*mode) args.insert(args.begin() + 1, mode);
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_NE(r.err.find("[bam_rmdup] fail to write file /dev/full.\n"), std::string::npos) << r.err;
    }
}

}  // namespace
