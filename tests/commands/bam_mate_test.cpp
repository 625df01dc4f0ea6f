// fixmate: mate fields, insert sizes, mate flags and the CT tag of name-grouped pairs against
// values worked out by hand; records passed through (secondary, supplementary, unplaced) or
// removed with -r; the runs that must end with status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands/sam_view_fixture.h"
#include "testutil/bam_files.h"

namespace {

const char* const mate_header = "@HD\tVN:1.4\tSO:queryname\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:1000\n";

// One SAM line; SEQ and QUAL as long as the CIGAR's query (5 bases without a CIGAR).
std::string rec(const std::string& name, int flag, const std::string& rname, int pos, const std::string& cigar,
                const std::string& rnext, int pnext, int tlen, const std::string& tags = "")
{
    const size_t n = cigar == "*" ? 5 : (size_t)cigar_sum(cigar, "MIS=X");
    std::string seq(n, 'G'), qual(n, 'F');
    return name + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t30\t" + cigar + "\t" +
           rnext + "\t" + std::to_string(pnext) + "\t" + std::to_string(tlen) + "\t" + seq + "\t" + qual + tags + "\n";
}

struct mate_case {
    std::string in;
    std::string out;
};

// Each input group with what fixmate must make of it (POS and PNEXT 1-based as in SAM).
std::vector<mate_case> mate_cases()
{
    return {
        // Forward mate at 100 (0-based), reverse mate at 300, both 50M, with wrong mate fields.
        {rec("p1", 65, "chr1", 101, "50M", "chr2", 1, 7) + rec("p1", 177, "chr1", 301, "50M", "*", 0, 0),
         rec("p1", 97, "chr1", 101, "50M", "=", 301, 250, "\tCT:Z:1F50M150T2R50M") +
             rec("p1", 145, "chr1", 301, "50M", "=", 101, -250)},
        // The mate is unmapped (placed at its partner): no insert size, the mapped mate loses
        // proper-pair and gains mate-unmapped.
        {rec("u1", 67, "chr1", 501, "50M", "*", 0, 90) + rec("u1", 133, "chr1", 501, "*", "*", 0, 0),
         rec("u1", 73, "chr1", 501, "50M", "=", 501, 0, "\tCT:Z:1F50M-50T2F") +
             rec("u1", 133, "chr1", 501, "*", "=", 501, 0)},
        // Mates on different references: fields filled, no insert size, no tag.
        {rec("d1", 65, "chr1", 601, "30M", "*", 0, 77) + rec("d1", 145, "chr2", 11, "30M", "*", 0, 0),
         rec("d1", 97, "chr1", 601, "30M", "chr2", 11, 0) + rec("d1", 145, "chr2", 11, "30M", "chr1", 601, 0)},
        // A secondary alignment and an unplaced read between the mates go out before them.
        {rec("x1", 65, "chr1", 401, "20M", "*", 0, 0) + rec("s1", 321, "chr1", 801, "20M", "chr2", 5, 3) +
             rec("z1", 4, "*", 0, "*", "*", 0, 0) + rec("x1", 145, "chr1", 451, "10M2D8M", "*", 0, 0),
         rec("s1", 321, "chr1", 801, "20M", "chr2", 5, 3) + rec("z1", 4, "*", 0, "*", "*", 0, 0) +
             rec("x1", 97, "chr1", 401, "20M", "=", 451, 70, "\tCT:Z:1F20M30T2R10M2D8M") +
             rec("x1", 145, "chr1", 451, "10M2D8M", "=", 401, -70)},
        // Three records of one name: the first two pair up, the third is left alone.
        {rec("t1", 65, "chr1", 101, "10M", "*", 0, 0) + rec("t1", 145, "chr1", 201, "10M", "*", 0, 0) +
             rec("t1", 99, "chr1", 301, "10M", "=", 50, 99),
         rec("t1", 97, "chr1", 101, "10M", "=", 201, 110, "\tCT:Z:1F10M90T2R10M") +
             rec("t1", 145, "chr1", 201, "10M", "=", 101, -110) + rec("t1", 73, "chr1", 301, "10M", "*", 0, 0)},
        // A read running past the end of chr2 becomes unmapped before pairing; the tag goes to
        // the mate with the smaller position.
        {rec("e1", 65, "chr2", 990, "20M", "*", 0, 0) + rec("e1", 147, "chr2", 901, "30M", "*", 0, 0),
         rec("e1", 101, "chr2", 990, "20M", "=", 901, 0) +
             rec("e1", 153, "chr2", 901, "30M", "=", 990, 0, "\tCT:Z:2R30M59T1F20M")},
        // A tag from an earlier run is replaced, other tags stay.
        {rec("c1", 65, "chr1", 701, "10M", "=", 5, 0, "\tCT:Z:stale\tXY:i:5") +
             rec("c1", 129, "chr1", 701, "5S5M", "=", 1, 0),
         rec("c1", 65, "chr1", 701, "10M", "=", 701, 0, "\tXY:i:5\tCT:Z:1F10M-10T2F5S5M") +
             rec("c1", 129, "chr1", 701, "5S5M", "=", 701, 0)},
        // Supplementary records (0x800), between the mates or ahead of them, go out at once as
        // they are and the two primaries pair with each other; -r keeps them.
        {rec("sp1", 65, "chr1", 101, "50M", "*", 0, 0) + rec("sp1", 2113, "chr2", 501, "20M", "chr1", 301, 0) +
             rec("sp1", 145, "chr1", 301, "50M", "*", 0, 0),
         rec("sp1", 2113, "chr2", 501, "20M", "chr1", 301, 0) +
             rec("sp1", 97, "chr1", 101, "50M", "=", 301, 250, "\tCT:Z:1F50M150T2R50M") +
             rec("sp1", 145, "chr1", 301, "50M", "=", 101, -250)},
        {rec("sp2", 2193, "chr2", 41, "10M", "chr1", 201, 0) + rec("sp2", 65, "chr1", 201, "10M", "*", 0, 0) +
             rec("sp2", 129, "chr1", 401, "10M", "*", 0, 0),
         rec("sp2", 2193, "chr2", 41, "10M", "chr1", 201, 0) +
             rec("sp2", 65, "chr1", 201, "10M", "=", 401, 200, "\tCT:Z:1F10M190T2F10M") +
             rec("sp2", 129, "chr1", 401, "10M", "=", 201, -200)},
        // An unpaired read with stale mate fields, then a lone mate at the very end.
        {rec("n1", 0, "chr1", 51, "10M", "=", 500, 30) + rec("w1", 99, "chr1", 61, "10M", "=", 90, 40),
         rec("n1", 0, "chr1", 51, "10M", "*", 0, 0) + rec("w1", 73, "chr1", 61, "10M", "*", 0, 0)},
    };
}

std::string records_of(const std::string& bam, bool cut_short_ok = false)
{
    std::string s;
    for (const sam_rec& r : split_sam(bam_to_sam_text(bam, cut_short_ok)).recs) s += r.line + "\n";
    return s;
}

TEST(Fixmate, PairsGetMatchingMateFields)
{
    scratch_dir dir;
    std::string in, out, out_removed;
    for (const mate_case& c : mate_cases()) {
        in += c.in;
        out += c.out;
        for (const sam_rec& r : split_sam(c.out).recs)
            if (!(r.flag() & 0x100) && r.f[2] != "*") out_removed += r.line + "\n";
    }
    sam_text_to_bam(mate_header + in, dir.file("in.bam"));
    cli_result r = cli_run({"fixmate", dir.file("in.bam"), dir.file("out.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(bam_to_sam_text(dir.file("out.bam")), mate_header + out);

    r = cli_run({"fixmate", "-r", dir.file("in.bam"), dir.file("out_r.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records_of(dir.file("out_r.bam")), out_removed);

    // Standard streams.
    r = cli_run({"fixmate", "-", "-"}, read_file(dir.file("in.bam")));
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir.file("piped.bam"), r.out);
    EXPECT_EQ(records_of(dir.file("piped.bam")), out);
}

TEST(Fixmate, FailuresEndWithStatusOne)
{
    scratch_dir dir;
    cli_result r = cli_run({"fixmate", dir.file("in.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Usage: alnkit fixmate <in.nameSrt.bam> <out.nameSrt.bam>\nOptions:\n"
              "       -r    remove unmapped reads and secondary alignments\n");
    r = cli_run({"fixmate", dir.file("missing.bam"), dir.file("out.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_mating] fail to open file " + dir.file("missing.bam") + ".\n"), std::string::npos)
        << r.err;
    write_file(dir.file("text.sam"), mate_header);
    r = cli_run({"fixmate", dir.file("text.sam"), dir.file("out.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_mating] fail to read the header of file " + dir.file("text.sam") + ".\n"),
              std::string::npos)
        << r.err;

    // Enough pairs for several blocks.
    std::string sam = mate_header;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "q" + std::to_string(100000 + i);
        sam += rec(name, 65, "chr1", 1 + i % 900, "50M", "*", 0, 0) +
               rec(name, 145, "chr2", 1 + i % 700, "60M", "*", 0, 0);
    }
    sam_text_to_bam(sam, dir.file("in.bam"));
    r = cli_run({"fixmate", dir.file("in.bam"), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_mating] fail to write file /dev/full.\n"), std::string::npos) << r.err;

    // Cut inside a block: the records of the whole blocks are fixed and written, then status 1.
    std::vector<std::string> blocks = bgzf_raw_blocks(read_file(dir.file("in.bam")));
    ASSERT_GE(blocks.size(), 4u);
    std::string whole;
    for (size_t k = 0; k + 2 < blocks.size(); ++k) whole += blocks[k];
    write_file(dir.file("cut.bam"), whole + blocks[blocks.size() - 2].substr(0, 200));
    write_file(dir.file("whole.bam"), whole + blocks.back());
    r = cli_run({"fixmate", dir.file("whole.bam"), dir.file("whole_out.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli_run({"fixmate", dir.file("cut.bam"), dir.file("cut_out.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_mating] truncated input file " + dir.file("cut.bam") + ".\n"), std::string::npos)
        << r.err;
    const std::string fixed = records_of(dir.file("cut_out.bam"), true);
    EXPECT_GT(fixed.size(), 1000u);
    EXPECT_EQ(fixed, records_of(dir.file("whole_out.bam")));
    EXPECT_FALSE(ends_with_eof_block(read_file(dir.file("cut_out.bam"))));
    EXPECT_TRUE(ends_with_eof_block(read_file(dir.file("whole_out.bam"))));
}

// Input not grouped by read name is refused, naming the file, with status 1 and an output that
// does not read as whole, when a paired record's name comes back after other names, whatever the
// @HD line says (it only picks the wording). The same reads grouped by name are fixed, also under
// a stale SO:coordinate.
TEST(Fixmate, InputNotGroupedByNameIsRefused)
{
    scratch_dir dir;
    const sam_text coord = split_sam(gen_sam({"-S", "-p", "-n", "2000", "-t", "none", "-s", "46", "-r", "2"}));
    ASSERT_EQ(coord.header[0].compare(0, 4, "@HD\t"), 0);
    ASSERT_NE(coord.header[0].find("\tSO:coordinate"), std::string::npos);
    std::string head, head_no_hd, head_unsorted, records, grouped;
    for (const std::string& h : coord.header) {
        head += h + "\n";
        if (h.compare(0, 3, "@HD") != 0) head_no_hd += h + "\n";
        head_unsorted += (h.compare(0, 3, "@HD") == 0 ? std::string("@HD\tVN:1.4\tSO:unsorted") : h) + "\n";
    }
    // Grouped by name: each name's records together, names in order of first appearance.
    std::vector<std::string> order;
    std::map<std::string, std::string> by_name;
    for (const sam_rec& r : coord.recs) {
        records += r.line + "\n";
        if (!by_name.count(r.name())) order.push_back(r.name());
        by_name[r.name()] += r.line + "\n";
    }
    for (const std::string& n : order) grouped += by_name[n];

    const std::string lone_between = mate_header + rec("a1", 65, "chr1", 101, "10M", "*", 0, 0) +
                                     rec("b1", 0, "chr1", 151, "10M", "*", 0, 0) +
                                     rec("a1", 145, "chr1", 201, "10M", "*", 0, 0);
    const struct {
        const char* what;
        std::string sam;
        const char* message;
    } refused[] = {
        {"SO:coordinate", head + records, "is sorted by coordinate (SO:coordinate)"},
        {"no @HD line", head_no_hd + records, "is not grouped by read name"},
        {"SO:unsorted", head_unsorted + records, "is not grouped by read name"},
        {"a read between two mates", lone_between, "is not grouped by read name"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        sam_text_to_bam(c.sam, dir.file("in.bam"));
        cli_result r = cli_run({"fixmate", dir.file("in.bam"), dir.file("out.bam")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("[bam_mating] " + dir.file("in.bam") + " " + c.message), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(ends_with_eof_block(read_file(dir.file("out.bam"))));
    }

    // Grouped by name, with and without an @HD line: every pair's mates point at each other.
    for (const std::string& h : {head_unsorted, head_no_hd, head}) {
        sam_text_to_bam(h + grouped, dir.file("in.bam"));
        cli_result r = cli_run({"fixmate", dir.file("in.bam"), dir.file("out.bam")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ends_with_eof_block(read_file(dir.file("out.bam"))));
        const sam_text out = split_sam(bam_to_sam_text(dir.file("out.bam")));
        ASSERT_EQ(out.recs.size(), coord.recs.size());
        std::map<std::string, std::vector<const sam_rec*>> primaries;
        for (const sam_rec& r : out.recs)
            if (!(r.flag() & 0x900) && r.f[2] != "*") primaries[r.name()].push_back(&r);
        int pairs = 0;
        for (const auto& kv : primaries) {
            if (kv.second.size() != 2) continue;
            const sam_rec &a = *kv.second[0], &b = *kv.second[1];
            EXPECT_EQ(a.f[7], b.f[3]) << a.line;
            EXPECT_EQ(b.f[7], a.f[3]) << b.line;
            ++pairs;
        }
        EXPECT_GT(pairs, 800);
    }
}

// bamshuf groups by name as sort -n does, in another order of names: fixmate makes the same
// records of either, whatever @HD line the input had (bamshuf's own says SO:unsorted).
TEST(Fixmate, BamshufOutputIsFixedLikeNameSortedInput)
{
    scratch_dir dir;
    const sam_text coord = split_sam(gen_sam({"-S", "-p", "-n", "3000", "-t", "basic", "-s", "53", "-r", "3"}));
    std::string with_hd, head_no_hd, records;
    for (const std::string& h : coord.header) {
        with_hd += h + "\n";
        if (h.compare(0, 3, "@HD") != 0) head_no_hd += h + "\n";
    }
    for (const sam_rec& r : coord.recs) records += r.line + "\n";
    auto sorted_records = [](const std::string& bam) {
        std::vector<std::string> lines;
        for (const sam_rec& r : split_sam(bam_to_sam_text(bam)).recs) lines.push_back(r.line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    for (const std::string& head : {with_hd, head_no_hd}) {
        SCOPED_TRACE(head.compare(0, 3, "@HD") == 0 ? "SO:coordinate" : "no @HD line");
        sam_text_to_bam(head + records, dir.file("in.bam"));
        ASSERT_EQ(cli_run({"bamshuf", dir.file("in.bam"), dir.file("shuf")}).status, 0);
        cli_result r = cli_run({"fixmate", dir.file("shuf.bam"), dir.file("shuf_fixed.bam")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(cli_run({"sort", "-n", dir.file("in.bam"), dir.file("byname")}).status, 0);
        r = cli_run({"fixmate", dir.file("byname.bam"), dir.file("byname_fixed.bam")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> shuffled = sorted_records(dir.file("shuf_fixed.bam"));
        EXPECT_EQ(shuffled.size(), coord.recs.size());
        EXPECT_EQ(shuffled, sorted_records(dir.file("byname_fixed.bam")));
        // And the input itself is still refused.
        r = cli_run({"fixmate", dir.file("in.bam"), dir.file("out.bam")});
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
