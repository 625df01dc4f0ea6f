// flagstat: the report of a file holding every FLAG combination on several placements, against
// counts taken from the SAM text in the test; empty, truncated, unreadable and piped inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/sam_view_fixture.h"
#include "testutil/bam_files.h"

namespace {

const char* const flagstat_header = "@HD\tVN:1.4\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";

// One counter pair per report line, in report order.
struct counts {
    long long total[2]{}, dup[2]{}, mapped[2]{}, paired[2]{}, read1[2]{}, read2[2]{}, proper[2]{}, both[2]{},
        single[2]{}, diff[2]{}, diff5[2]{};
};

counts count_text(const std::string& sam)
{
    counts c;
    auto tid_of = [](const std::string& name) { return name == "chr1" ? 0 : name == "chr2" ? 1 : -1; };
    for (const sam_rec& r : split_sam(sam).recs) {
        const int f = r.flag();
        const int q = (f & 0x200) ? 1 : 0;
        const int tid = tid_of(r.f[2]);
        const int mtid = r.f[6] == "=" ? tid : tid_of(r.f[6]);
        const bool paired = f & 1, unmapped = f & 4, mate_unmapped = f & 8;
        ++c.total[q];
        c.dup[q] += (f & 0x400) != 0;
        c.mapped[q] += !unmapped;
        c.paired[q] += paired;
        c.read1[q] += paired && (f & 0x40);
        c.read2[q] += paired && (f & 0x80);
        c.proper[q] += paired && (f & 2);
        c.both[q] += paired && !unmapped && !mate_unmapped;
        c.single[q] += paired && mate_unmapped && !unmapped;
        c.diff[q] += paired && !unmapped && !mate_unmapped && mtid != tid;
        c.diff5[q] += paired && !unmapped && !mate_unmapped && mtid != tid && r.mapq() >= 5;
    }
    return c;
}

// The share as a float quotient scaled in double; volatile, so that 0/0 is computed at run time
// as the program computes it.
double share(long long a, long long b)
{
    volatile float x = (float)a, y = (float)b;
    return (double)(x / y) * 100.0;
}

std::string report(const counts& c)
{
    char buf[2048];
    std::snprintf(buf, sizeof buf,
                  "%lld + %lld in total (QC-passed reads + QC-failed reads)\n"
                  "%lld + %lld duplicates\n"
                  "%lld + %lld mapped (%.2f%%:%.2f%%)\n"
                  "%lld + %lld paired in sequencing\n"
                  "%lld + %lld read1\n"
                  "%lld + %lld read2\n"
                  "%lld + %lld properly paired (%.2f%%:%.2f%%)\n"
                  "%lld + %lld with itself and mate mapped\n"
                  "%lld + %lld singletons (%.2f%%:%.2f%%)\n"
                  "%lld + %lld with mate mapped to a different chr\n"
                  "%lld + %lld with mate mapped to a different chr (mapQ>=5)\n",
                  c.total[0], c.total[1], c.dup[0], c.dup[1], c.mapped[0], c.mapped[1], share(c.mapped[0], c.total[0]),
                  share(c.mapped[1], c.total[1]), c.paired[0], c.paired[1], c.read1[0], c.read1[1], c.read2[0],
                  c.read2[1], c.proper[0], c.proper[1], share(c.proper[0], c.paired[0]),
                  share(c.proper[1], c.paired[1]), c.both[0], c.both[1], c.single[0], c.single[1],
                  share(c.single[0], c.paired[0]), share(c.single[1], c.paired[1]), c.diff[0], c.diff[1], c.diff5[0],
                  c.diff5[1]);
    return buf;
}

// Every combination of the FLAG bits flagstat looks at (and the strand and supplementary bits,
// which it must not), each on five placements: mate on the same reference, mate on the other
// reference with MAPQ 4 and 5, no mate reference, and unplaced.
std::string every_flag_sam()
{
    const int bits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800};
    struct placement {
        const char* rname;
        int pos;
        int mapq;
        const char* rnext;
        int pnext;
    } placements[] = {{"chr1", 100, 30, "=", 300},
                      {"chr1", 200, 4, "chr2", 50},
                      {"chr1", 300, 5, "chr2", 50},
                      {"chr2", 400, 60, "*", 0},
                      {"*", 0, 0, "*", 0}};
    std::string sam = flagstat_header;
    int n = 0;
    for (int m = 0; m < (1 << 11); ++m) {
        int flag = 0;
        for (int k = 0; k < 11; ++k)
            if (m >> k & 1) flag |= bits[k];
        for (const placement& p : placements) {
            sam += "r" + std::to_string(n++) + "\t" + std::to_string(flag) + "\t" + p.rname + "\t" +
                   std::to_string(p.pos) + "\t" + std::to_string(p.mapq) + "\t5M\t" + p.rnext + "\t" +
                   std::to_string(p.pnext) + "\t0\tACGTA\tIIIII\n";
        }
    }
    return sam;
}

TEST(Flagstat, EveryFlagCombinationMatchesCountsFromTheText)
{
    scratch_dir dir;
    const std::string sam = every_flag_sam();
    sam_text_to_bam(sam, dir.file("in.bam"));
    const counts c = count_text(sam);
    ASSERT_GT(c.diff5[0], 0);
    ASSERT_GT(c.diff[1], c.diff5[1]);
    cli_result r = cli_run({"flagstat", dir.file("in.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report(c));
    // The same through standard input.
    r = cli_run({"flagstat", "-"}, read_file(dir.file("in.bam")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report(c));
}

TEST(Flagstat, SmallCounts)
{
    // 10 QC-passed records (8 mapped) and 2 QC-failed (1 mapped).
    std::string sam = flagstat_header;
    const int flags[] = {0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 0x200, 0x204};
    for (int f : flags) sam += "r\t" + std::to_string(f) + "\tchr1\t10\t30\t5M\t*\t0\t0\tACGTA\tIIIII\n";
    scratch_dir dir;
    sam_text_to_bam(sam, dir.file("in.bam"));
    cli_result r = cli_run({"flagstat", dir.file("in.bam")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find("paired in")),
              "10 + 2 in total (QC-passed reads + QC-failed reads)\n0 + 0 duplicates\n"
              "8 + 1 mapped (80.00%:50.00%)\n0 + 0 ");

    // A header alone: zeros, and the shares of 0/0 as the formatter prints them.
    sam_text_to_bam(flagstat_header, dir.file("empty.bam"));
    r = cli_run({"flagstat", dir.file("empty.bam")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(counts{}));
    EXPECT_NE(r.out.find("nan%"), std::string::npos);
}

TEST(Flagstat, FailuresEndWithStatusOne)
{
    scratch_dir dir;
    cli_result r = cli_run({"flagstat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: alnkit flagstat <in.bam>\n");
    // No options: -h is refused as one; after "--" it is a path.
    r = cli_run({"flagstat", "-h"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "flagstat: invalid option -- 'h'\nUsage: alnkit flagstat <in.bam>\n");
    r = cli_run({"flagstat", "--", "-h"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_flagstat] fail to open file -h.\n"), std::string::npos) << r.err;
    write_file(dir.file("text.sam"), flagstat_header);
    r = cli_run({"flagstat", dir.file("text.sam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_flagstat] fail to read the header of file " + dir.file("text.sam") + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    // Cut inside a block: the warning, the report of the records before the cut, status 1.
    const std::string sam = every_flag_sam();
    sam_text_to_bam(sam, dir.file("in.bam"));
    std::vector<std::string> blocks = bgzf_raw_blocks(read_file(dir.file("in.bam")));
    ASSERT_GE(blocks.size(), 4u);
    std::string whole;
    for (size_t k = 0; k + 2 < blocks.size(); ++k) whole += blocks[k];
    write_file(dir.file("cut.bam"), whole + blocks[blocks.size() - 2].substr(0, 100));
    write_file(dir.file("whole.bam"), whole + blocks.back());
    const std::string read_part = bam_to_sam_text(dir.file("whole.bam"));
    ASSERT_LT(split_sam(read_part).recs.size(), split_sam(sam).recs.size());
    r = cli_run({"flagstat", dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    // The message says what the status says: the run did not go on to a whole count.
    EXPECT_NE(r.err.find("[bam_flagstat_core] Truncated or damaged file: the counts cover only the records before "
                         "the fault.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Continue anyway"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, report(count_text(read_part)));
}

}  // namespace
