// Every pileup command on reads whose CIGARs run far past the end of their reference (a huge
// skip, a huge deletion, an ordinary read over the last bases): the runs end at once, and no
// command shows a position at or beyond the length the header gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"
#include "vcall/bcf.h"

namespace {

constexpr int kLen1 = 5000, kLen2 = 1000;

struct planted {
    const char* name;
    const char* target;
    int pos;  // 0-based
    const char* cigar;
    int ref_span;  // reference positions the CIGAR covers
    int query_len;
};

const planted kReads[] = {
    {"plain", "chr1", 99, "50M", 50, 50},
    {"skip", "chr1", 236, "30M268435455N30M", 30 + 268435455 + 30, 60},
    {"del", "chr1", 299, "30M200000000D30M", 30 + 200000000 + 30, 60},
    {"tail", "chr1", 4990, "20M", 20, 20},
    {"other", "chr2", 9, "30M", 30, 30},
};

struct bounds_data {
    scratch_dir dir;
    std::string chr1, chr2, bam, fasta;
    bounds_data()
    {
        std::mt19937_64 rng(30);
        for (int i = 0; i < kLen1; ++i) chr1 += "ACGT"[rng() % 4];
        for (int i = 0; i < kLen2; ++i) chr2 += "ACGT"[rng() % 4];
        std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kLen1) +
                          "\n@SQ\tSN:chr2\tLN:" + std::to_string(kLen2) + "\n";
        for (const planted& r : kReads) {
            const std::string& ref = std::string(r.target) == "chr1" ? chr1 : chr2;
            std::string seq = ref.substr((size_t)r.pos, (size_t)std::min(r.query_len, (int)ref.size() - r.pos));
            seq.resize((size_t)r.query_len, 'A');
            sam += std::string(r.name) + "\t0\t" + r.target + "\t" + std::to_string(r.pos + 1) + "\t60\t" + r.cigar +
                   "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\n";
        }
        bam = dir.file("in.bam");
        write_bam(bam, sam);
        EXPECT_EQ(bam_index_build(bam.c_str()), 0);
        fasta = dir.file("ref.fa");
        write_file(fasta, ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
        EXPECT_EQ(cli_run({"faidx", fasta}).status, 0);
    }
};

std::vector<std::vector<std::string>> rows(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
        out.push_back(f);
    }
    return out;
}

// The last position (1-based) that the rows of a text report name on each target.
std::pair<long, long> last_positions(const std::string& text, size_t name_col = 0, size_t pos_col = 1)
{
    long l1 = 0, l2 = 0;
    for (const auto& f : rows(text)) {
        if (f.size() <= std::max(name_col, pos_col)) continue;
        const long p = std::atol(f[pos_col].c_str());
        (f[name_col] == "chr1" ? l1 : l2) = std::max(f[name_col] == "chr1" ? l1 : l2, p);
    }
    return {l1, l2};
}

TEST(ReferenceEnd, NoCommandGoesPastTheEndOfAReference)
{
    const bounds_data d;

    cli_result r = cli_run({"depth", d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_positions(r.out), std::make_pair((long)kLen1, 39L));

    // The pileup text: positions end with the reference, and the deletion is written only as
    // far as the reference goes.
    r = cli_run({"mpileup", "-f", d.fasta, d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_positions(r.out), std::make_pair((long)kLen1, 39L));
    for (const auto& f : rows(r.out)) {
        if (f[0] != "chr1" || f[1] != "329") continue;
        const std::string want = "-" + std::to_string(kLen1 - 329) + d.chr1.substr(329);
        EXPECT_NE(f[4].find(want), std::string::npos);
        EXPECT_LT(f[4].size(), want.size() + 16);
    }

    // Genotype likelihoods: every record on a position of the reference, each with its base.
    const std::string out = d.dir.file("out.bcf");
    r = cli_run({"mpileup", "-g", "-f", d.fasta, "-Z", out, d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("unknown ref"), std::string::npos) << r.err.substr(0, 300);
    bcf_file* fp = bcf_open(out.c_str(), "r");
    bcf_header* h = fp ? bcf_hdr_read(fp) : nullptr;
    ASSERT_TRUE(h);
    auto* rec = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    int last[2] = {-1, -1}, n_recs = 0;
    while (bcf_read(fp, h, rec) > 0) {
        ASSERT_TRUE(rec->tid == 0 || rec->tid == 1);
        last[rec->tid] = std::max(last[rec->tid], rec->pos);
        ++n_recs;
    }
    bcf_destroy(rec);
    bcf_hdr_destroy(h);
    bcf_close(fp);
    EXPECT_EQ(last[0], kLen1 - 1);
    EXPECT_EQ(last[1], 38);

    // bedcov sums the reads' columns inside the reference only.
    const std::string bed = d.dir.file("r.bed");
    write_file(bed, "chr1\t0\t2000000000\nchr2\t0\t2000000000\n");
    long want1 = 0, want2 = 0;
    for (const planted& p : kReads) {
        const int len = std::string(p.target) == "chr1" ? kLen1 : kLen2;
        (std::string(p.target) == "chr1" ? want1 : want2) += std::min(p.pos + p.ref_span, len) - p.pos;
    }
    r = cli_run({"bedcov", bed, d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "chr1\t0\t2000000000\t" + std::to_string(want1) + "\nchr2\t0\t2000000000\t" +
                         std::to_string(want2) + "\n");

    // targetcut: with inside positions free (-0 0) the last stretch reaches the reference's end
    // and no further.
    r = cli_run({"targetcut", "-0", "0", d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    bool reached_end = false;
    for (const auto& f : rows(r.out)) {
        ASSERT_GE(f.size(), 6u);
        const std::string& region = f[0];
        const long end = std::atol(region.substr(region.find('-') + 1).c_str());
        const long len = region.rfind("chr1:", 0) == 0 ? kLen1 : kLen2;
        EXPECT_LE(end, len) << region;
        reached_end = reached_end || (region.rfind("chr1:", 0) == 0 && end == kLen1);
    }
    EXPECT_TRUE(reached_end) << r.out.substr(0, 200);

    r = cli_run({"phase", d.bam});
    EXPECT_EQ(r.status, 0) << r.err;

    // The viewer at the last ten positions of chr1: reads are drawn in those ten columns only.
    r = cli_run({"tview", "-d", "T", "-p", "chr1:4991", d.bam, d.fasta}, "", "", {"COLUMNS=20"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::vector<std::string>> screen = rows(r.out);
    ASSERT_GE(screen.size(), 4u) << r.out;
    for (size_t i = 2; i < screen.size(); ++i) {
        const std::string& row = screen[i][0];
        EXPECT_EQ(row.find_first_not_of(' ', 10), std::string::npos) << row;
        EXPECT_NE(row.substr(0, 10).find_first_not_of(' '), std::string::npos) << row;
    }
}

}  // namespace

TEST(ReferenceEnd, APileupReachesTheLastBaseOfTheLongestReference)
{
    // The largest length a header can give: every position up to 2^31-1 (1-based) is legal, and
    // no command may overflow a signed position on its last base.
    constexpr long kMax = 2147483647L;
    scratch_dir dir;
    std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:big\tLN:" + std::to_string(kMax) + "\n";
    struct read {
        long pos;  // 1-based
        int len;
        char alt;  // the base at the last position
    } reads[] = {{kMax - 49, 50, 'A'}, {kMax - 49, 50, 'G'}, {kMax - 29, 30, 'A'},
                 {kMax - 29, 30, 'G'}, {kMax - 9, 10, 'A'},  {kMax, 1, 'G'}};
    int n = 0;
    for (const read& r : reads) {
        std::string seq(r.len, 'C');
        seq.back() = r.alt;
        seq[0] = r.alt == 'A' ? 'T' : 'C';  // a second site for phase, on the first base
        sam += "r" + std::to_string(n++) + "\t0\tbig\t" + std::to_string(r.pos) + "\t60\t" + std::to_string(r.len) +
               "M\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\n";
    }
    const std::string bam = dir.file("big.bam");
    write_bam(bam, sam);
    // Reads covering each of the last 50 positions, counted here from the table.
    std::string want_depth;
    for (long p = kMax - 49; p <= kMax; ++p) {
        int cover = 0;
        for (const read& r : reads) cover += r.pos <= p && p < r.pos + r.len;
        want_depth += "big\t" + std::to_string(p) + "\t" + std::to_string(cover) + "\n";
    }
    // (A BAM index cannot hold positions from 2^29 on, so the whole file is read.)
    cli_result r = cli_run({"depth", bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want_depth);
    r = cli_run({"mpileup", bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("big\t2147483647\tN\t6\t"), std::string::npos) << r.out.substr(r.out.size() - 200);
    const std::string bcf = dir.file("big.bcf");
    r = cli_run({"mpileup", "-g", "-Z", bcf, bam});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli_run({"phase", "-k", "1", "-q", "0", "-Q", "0", bam});
    ASSERT_EQ(r.status, 0) << r.err;
}
