// MD and NM against an independent walk over SAM text, masking, tag dropping and quality bins;
// the mapping-quality cap on a table of reads; base alignment quality around a planted indel,
// checked against the aligner run on the window the rules give, its tag conversions and its
// refusals.
#include "bam/bam_md.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/md_fixture.h"
#include "bam/sam.h"
#include "bam/sam_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

// Records of SAM lines on one reference "chr1" of `ref_len` bases.
std::vector<bam1*> parse(const std::vector<std::string>& lines, size_t ref_len)
{
    scratch_dir dir;
    std::string text = "@SQ\tSN:chr1\tLN:" + std::to_string(ref_len) + "\n";
    for (const std::string& l : lines) text += l + "\n";
    write_file(dir.file("in.sam"), text);
    const int verbose = bam_verbose;
    bam_verbose = 1;  // no line per fixture about its header
    samfile* in = samopen(dir.file("in.sam").c_str(), "r", nullptr);
    bam_verbose = verbose;
    EXPECT_NE(in, nullptr);
    std::vector<bam1*> out;
    for (;;) {
        bam1* b = bam_new1();
        if (samread(in, b) < 0) {
            bam_free1(b);
            break;
        }
        out.push_back(b);
    }
    samclose(in);
    EXPECT_EQ(out.size(), lines.size());
    return out;
}

bam1* parse1(const std::string& line, size_t ref_len) { return parse({line}, ref_len).at(0); }

void free_all(std::vector<bam1*>& v)
{
    for (bam1* b : v) bam_free1(b);
    v.clear();
}

std::string tag_z(const bam1* b, const char* tag)
{
    uint8_t* s = bam_aux_get(b, tag);
    return s && bam_aux2Z(s) ? bam_aux2Z(s) : "<none>";
}

int tag_i(const bam1* b, const char* tag)
{
    uint8_t* s = bam_aux_get(b, tag);
    return s ? bam_aux2i(s) : -1;
}

std::string seq_of(const bam1* b)
{
    std::string s;
    for (int i = 0; i < b->core.l_qseq; ++i) s += bam_nt16_rev_table[bam1_seqi(bam1_seq(b), i)];
    return s;
}

std::vector<int> qual_of(const bam1* b) { return std::vector<int>(bam1_qual(b), bam1_qual(b) + b->core.l_qseq); }

TEST(BamMd, MdAndNmMatchAnIndependentWalk)
{
    std::mt19937 rng(7);
    const std::string ref = make_ref(rng, 400);
    std::vector<gen_read> reads;
    std::vector<std::string> lines;
    for (int n = 0; n < 400; ++n) {
        reads.push_back(make_read(rng, ref, "chr1", n));
        lines.push_back(reads.back().line);
    }
    std::vector<bam1*> recs = parse(lines, ref.size());
    bool ran_off = false;
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(reads[i].line);
        ASSERT_EQ(bam_fillmd1_core(recs[i], ref.c_str(), (int64_t)ref.size(),
                                   BAM_FILLMD_NM | BAM_FILLMD_MD | BAM_FILLMD_EQUAL, 0),
                  0);
        EXPECT_EQ(tag_z(recs[i], "MD"), reads[i].truth.md);
        EXPECT_EQ(tag_i(recs[i], "NM"), reads[i].truth.nm);
        EXPECT_EQ(seq_of(recs[i]), reads[i].truth.seq_eq);
        ran_off = ran_off || bam_calend(&recs[i]->core, bam1_cigar(recs[i])) > (int32_t)ref.size();
    }
    EXPECT_TRUE(ran_off);
    free_all(recs);

    // The reference length bounds the walk even where the text goes on: a read placed beyond it
    // gets MD "0".
    bam1* far = parse1("far\t0\tchr1\t390\t60\t5M\t*\t0\t0\tACGTA\t*", 400);
    ASSERT_EQ(bam_fillmd1_core(far, ref.c_str(), 380, BAM_FILLMD_NM | BAM_FILLMD_MD, 0), 0);
    EXPECT_EQ(tag_z(far, "MD"), "0");
    EXPECT_EQ(tag_i(far, "NM"), 0);
    bam_free1(far);
}

TEST(BamMd, OldTagsAreKeptOrReportedAndReplaced)
{
    const std::string ref = "ACGTACGTAAcgtacgtaCC";
    struct tag_case {
        std::string tags, want_md, want_err;
        int want_nm;
    };
    // Read 10M at 1 against ACGTACGTAA with base 3 changed: MD 2G7, NM 1.
    const std::string read = "r\t0\tchr1\t1\t60\t10M\t*\t0\t0\tACTTACGTAA\t*";
    const std::vector<tag_case> table = {
        {"", "2G7", "", 1},
        {"\tNM:i:1\tMD:Z:2g7", "2g7", "", 1},  // case alone differs: kept silently
        {"\tNM:i:2\tMD:Z:2G7", "2G7", "different NM for read 'r': 2 -> 1", 1},
        {"\tNM:i:1\tMD:Z:3G6", "2G7", "different MD for read 'r': '3G6' -> '2G7'", 1},
        {"\tMD:Z:2G7\tNM:Z:1", "2G7", "different NM for read 'r': 0 -> 1", 1},
    };
    for (const tag_case& tc : table) {
        SCOPED_TRACE(tc.tags);
        bam1* b = parse1(read + tc.tags, ref.size());
        const std::string err = capture_stderr(
            [&] { bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(), BAM_FILLMD_NM | BAM_FILLMD_MD, 0); });
        EXPECT_EQ(tag_z(b, "MD"), tc.want_md);
        EXPECT_EQ(tag_i(b, "NM"), tc.want_nm);
        if (tc.want_err.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(tc.want_err), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), tc.want_err.empty() ? 0 : 1);
        bam_free1(b);
    }
}

TEST(BamMd, MaskingDroppingBinningAndUnmapped)
{
    const std::string ref = "ACGTACGTAACCGGTTAACC";
    // Three differences: a mismatch at base 2, one inserted base, one deleted base.
    const std::string line = "r\t0\tchr1\t1\t60\t5M1I4M1D5M\t*\t0\t0\tAGGTATCGTACCGGT\t" +
                             std::string("0123456789:;<=>") + "\tRG:Z:g\tXY:i:3";
    for (int max_nm : {3, 4}) {
        bam1* b = parse1(line, ref.size());
        const std::vector<int> before = qual_of(b);
        bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(), BAM_FILLMD_NM | BAM_FILLMD_MD, max_nm);
        EXPECT_EQ(tag_i(b, "NM"), 3);
        EXPECT_EQ(tag_z(b, "MD"), "1C7^A5");
        if (max_nm == 3) {
            // Matching bases become N of quality 0; the mismatch and the inserted base keep theirs.
            EXPECT_EQ(seq_of(b), "NGNNNTNNNNNNNNN");
            std::vector<int> want(before.size(), 0);
            want[1] = before[1];
            want[5] = before[5];
            EXPECT_EQ(qual_of(b), want);
        } else {
            EXPECT_EQ(seq_of(b), "AGGTATCGTACCGGT");
            EXPECT_EQ(qual_of(b), before);
        }
        bam_free1(b);
    }

    // Dropping keeps RG only; binning maps 3-9 to 7, 10-19 to 17 and so on, 0-2 stay.
    bam1* b =
        parse1("r\t0\tchr1\t1\t60\t8M\t*\t0\t0\tACGTACGT\t" + std::string("!#$*+4?~") + "\tXA:i:1\tRG:Z:g\tMD:Z:8",
               ref.size());
    bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(), BAM_FILLMD_DROP_TAGS | BAM_FILLMD_BIN_QUAL, 0);
    EXPECT_EQ(tag_z(b, "RG"), "g");
    EXPECT_EQ(bam_aux_get(b, "XA"), nullptr);
    EXPECT_EQ(bam_aux_get(b, "MD"), nullptr);
    EXPECT_EQ(qual_of(b), (std::vector<int>{0, 2, 7, 7, 17, 17, 37, 97}));
    bam_free1(b);

    // Absent qualities stay absent through binning and masking.
    b = parse1("r\t0\tchr1\t1\t60\t8M\t*\t0\t0\tACGTACGT\t*", ref.size());
    bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(), BAM_FILLMD_NM | BAM_FILLMD_BIN_QUAL, 1);
    EXPECT_EQ(qual_of(b), std::vector<int>(8, 0xff));
    bam_free1(b);

    // With NM (or MD) asked for, an unmapped record gets nothing: no tag, no '=', no bins.
    b = parse1("u\t4\tchr1\t1\t0\t8M\t*\t0\t0\tACGTACGT\t" + std::string("++++++++") + "\tXA:i:1", ref.size());
    bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(),
                     BAM_FILLMD_NM | BAM_FILLMD_EQUAL | BAM_FILLMD_DROP_TAGS | BAM_FILLMD_BIN_QUAL, 0);
    EXPECT_EQ(bam_aux_get(b, "NM"), nullptr);
    EXPECT_NE(bam_aux_get(b, "XA"), nullptr);
    EXPECT_EQ(qual_of(b), std::vector<int>(8, 10));
    // The '=' were made before the stop, as the walk runs first.
    EXPECT_EQ(seq_of(b), "========");
    bam_free1(b);

    // A CIGAR longer than the bases gives no MD and leaves the bases alone.
    b = parse1("r\t0\tchr1\t1\t60\t8M\t*\t0\t0\tACGTACGT\t*", ref.size());
    set_cigar(b, {bam_cigar_gen(12, BAM_CIGAR_MATCH)});
    bam_fillmd1_core(b, ref.c_str(), (int64_t)ref.size(), BAM_FILLMD_NM | BAM_FILLMD_MD | BAM_FILLMD_EQUAL, 0);
    EXPECT_EQ(bam_aux_get(b, "MD"), nullptr);
    EXPECT_EQ(seq_of(b), "ACGTACGT");
    bam_free1(b);
}

// ---- mapping-quality cap ----

TEST(BamMd, CapMapqTable)
{
    std::mt19937 rng(3);
    std::string ref;
    for (int i = 0; i < 120; ++i) ref += "ACGT"[rng() % 4];
    auto flip = [](char c) { return c == 'A' ? 'C' : 'A'; };
    struct cap_case {
        const char* what;
        std::string cigar;
        int n_mismatch, mismatch_q, clip_q, thres, want;
        bool n_base = false;
    };
    // Expected values from the formula worked out by hand for each read.
    const std::vector<cap_case> table = {
        {"clean, default threshold", "100M", 0, 30, 30, -5, 40},
        {"clean, threshold 60", "100M", 0, 30, 30, 60, 60},
        {"1 mismatch", "100M", 1, 30, 30, 40, 36},
        {"2 mismatches", "100M", 2, 30, 30, 40, 30},
        {"3 mismatches", "100M", 3, 30, 30, 40, 21},
        {"4 mismatches", "100M", 4, 30, 30, 40, -1},
        {"4 mismatches, threshold 60", "100M", 4, 30, 30, 60, 33},
        {"5 mismatches, threshold 60", "100M", 5, 30, 30, 60, 16},
        {"quality 40 counts as 33", "100M", 1, 40, 30, 40, 35},
        {"mismatch below quality 13 ignored", "100M", 1, 10, 30, 40, 40},
        {"40 mismatches of quality 40", "100M", 40, 40, 30, 60, -1},
        {"soft clip of 10 at quality 30", "10S90M", 0, 30, 30, 40, -1},
        {"soft clip, threshold 70", "10S90M", 0, 30, 30, 70, 26},
        {"hard clip of 5", "5H100M", 0, 30, 30, 40, 33},
        {"an N base is not counted", "100M", 1, 30, 30, 40, 36, true},
        {"clips, mismatches and an N", "4S96M", 2, 30, 20, 40, 16, true},
    };
    for (const cap_case& cc : table) {
        SCOPED_TRACE(cc.what);
        const int clip = cc.cigar.find('S') != std::string::npos ? std::stoi(cc.cigar) : 0;
        const int aligned = 100 - clip;
        std::string seq = std::string(ref.begin() + 10 - clip, ref.begin() + 10 + aligned);
        std::string qual = qual_text((size_t)clip, cc.clip_q) + qual_text((size_t)aligned, 30);
        for (int m = 0; m < cc.n_mismatch; ++m) {
            const size_t at = (size_t)(clip + 2 + m * 2);
            seq[at] = flip(seq[at]);
            qual[at] = (char)(33 + cc.mismatch_q);
        }
        if (cc.n_base) seq[(size_t)clip + 90] = 'N';
        bam1* b = parse1("r\t0\tchr1\t11\t60\t" + cc.cigar + "\t*\t0\t0\t" + seq + "\t" + qual, ref.size());
        EXPECT_EQ(bam_cap_mapQ(b, ref.c_str(), (int64_t)ref.size(), cc.thres), cc.want);
        bam_free1(b);
    }
}

// ---- base alignment quality ----

std::vector<uint8_t> nt4(const std::string& s)
{
    std::vector<uint8_t> out;
    for (char c : s) out.push_back(bam_nt16_nt4_table[bam_nt16_table[(uint8_t)c]]);
    return out;
}

// The BQ text the rules give: the window worked out from the CIGAR here, the aligner run on it,
// and the per-base rule, normal or extended. `ops` are (length, letter) pairs of the CIGAR.
std::string expected_bq(const std::string& ref, long pos, const std::vector<std::pair<long, char>>& ops,
                        const std::vector<int>& qual, const std::string& seq, bool extended)
{
    long x = pos, y = 0, xb = -1, xe = 0, yb = -1, ye = 0;
    for (auto [l, op] : ops) {
        if (op == 'M') {
            if (yb < 0) xb = x, yb = y;
            x += l, y += l, xe = x, ye = y;
        } else if (op == 'I' || op == 'S') {
            y += l;
        } else if (op == 'D') {
            x += l;
        }
    }
    const long lq = (long)seq.size();
    long bw = 7;
    if (std::labs((xe - xb) - (ye - yb)) > 7) bw = std::labs((xe - xb) - (ye - yb)) + 3;
    long start = std::max(0L, xb - yb - bw / 2), end = xe + (lq - ye) + bw / 2;
    if (end - start - lq > bw) {
        start += (end - start - lq - bw) / 2;
        end -= (end - start - lq - bw) / 2;
    }
    end = std::min(end, (long)ref.size());
    const std::vector<uint8_t> w = nt4(ref.substr((size_t)start, (size_t)(end - start))), q = nt4(seq);
    std::vector<uint8_t> iq(qual.begin(), qual.end()), pq(seq.size());
    std::vector<int> state(seq.size());
    kpa_par par = kpa_par_def;
    par.band_width = (int)bw;
    kpa_glocal(w.data(), (int)w.size(), q.data(), (int)lq, iq.data(), &par, state.data(), pq.data(), nullptr);
    std::string bq(seq.size(), (char)64);
    x = pos, y = 0;
    for (auto [l, op] : ops) {
        if (op == 'M') {
            std::vector<int> bv((size_t)l);
            for (long i = 0; i < l; ++i) {
                const int st = state[(size_t)(y + i)];
                const bool ok = st >= 0 && st % 4 == 0 && st / 4 == x - start + i;
                bv[(size_t)i] =
                    ok ? (extended ? pq[(size_t)(y + i)] : std::min(qual[(size_t)(y + i)], (int)pq[(size_t)(y + i)]))
                       : 0;
            }
            for (long i = 0; i < l; ++i) {
                int bb = bv[(size_t)i];
                if (extended) {
                    const int left = *std::max_element(bv.begin(), bv.begin() + i + 1);
                    const int right = *std::max_element(bv.begin() + i, bv.end());
                    bb = std::min(left, right);
                }
                const int qv = qual[(size_t)(y + i)];
                bq[(size_t)(y + i)] = (char)(64 + (bb < qv ? qv - bb : 0));
            }
            x += l, y += l;
        } else if (op == 'I' || op == 'S') {
            y += l;
        } else if (op == 'D') {
            x += l;
        }
    }
    return bq;
}

std::string cigar_text(const std::vector<std::pair<long, char>>& ops)
{
    std::string s;
    for (auto [l, op] : ops) s += std::to_string(l) + op;
    return s;
}

// A random reference with an AC repeat at 100..119; the read's true alignment deletes one AC
// unit inside the repeat, whose place is therefore uncertain.
struct indel_fixture {
    std::string ref, seq;
    std::vector<int> qual;
    indel_fixture()
    {
        std::mt19937 rng(11);
        for (int i = 0; i < 220; ++i) ref += "ACGT"[rng() % 4];
        for (int i = 100; i < 120; ++i) ref[(size_t)i] = "AC"[i % 2];
        seq = ref.substr(60, 50) + ref.substr(112, 48);  // 2 bases of the repeat left out
        for (size_t i = 0; i < seq.size(); ++i) qual.push_back(20 + (int)(i * 7 % 20));
    }
    std::string line(const std::string& cigar, long at = 60) const
    {
        std::string q;
        for (int v : qual) q += (char)(33 + v);
        return "r\t0\tchr1\t" + std::to_string(at + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + q;
    }
};

TEST(BamMd, BaqAroundAnIndel)
{
    const indel_fixture fx;
    struct placed {
        long pos;
        std::vector<std::pair<long, char>> ops;
    };
    const std::vector<placed> cigars = {
        {60, {{50, 'M'}, {2, 'D'}, {48, 'M'}}},  // the deletion, placed at the end of the repeat
        {60, {{98, 'M'}}},                       // no deletion: the bases after it are misaligned
        {63, {{3, 'S'}, {47, 'M'}, {2, 'D'}, {44, 'M'}, {4, 'S'}}},
    };
    for (const auto& [pos, ops] : cigars) {
        for (bool extended : {false, true}) {
            SCOPED_TRACE(cigar_text(ops) + (extended ? " extended" : ""));
            bam1* b = parse1(fx.line(cigar_text(ops), pos), fx.ref.size());
            ASSERT_EQ(bam_prob_realn_core(b, fx.ref.c_str(), (int64_t)fx.ref.size(), extended ? BAM_BAQ_EXTENDED : 0,
                                          nullptr),
                      0);
            const std::string bq = tag_z(b, "BQ");
            EXPECT_EQ(bq, expected_bq(fx.ref, pos, ops, fx.qual, fx.seq, extended));
            EXPECT_EQ(qual_of(b), fx.qual);  // BQ leaves the qualities alone
            // Far from the repeat nothing changes; inside it some base loses quality.
            for (size_t i = 0; i < 25; ++i) EXPECT_EQ(bq[i], 64) << i;
            if (ops.size() > 1) {  // the deletion is in the CIGAR
                for (size_t i = 75; i < 95; ++i) EXPECT_EQ(bq[i], 64) << i;
                EXPECT_GT(*std::max_element(bq.begin() + 38, bq.begin() + 52), 64);
            } else {
                for (size_t i = 60; i < bq.size(); ++i) EXPECT_EQ(bq[i], 64 + fx.qual[i]) << i;  // BAQ 0
            }
            bam_free1(b);
        }
    }
}

// Qualities above every posterior make the BQ text spell out each base's posterior quality,
// so the window, the band and the rule for long deletions (band = length + 3) all show.
TEST(BamMd, BaqWindowAndBandFollowTheCigar)
{
    std::mt19937 rng(5);
    std::string ref;
    for (int i = 0; i < 300; ++i) ref += "ACGT"[rng() % 4];
    for (int i = 140; i < 152; ++i) ref[(size_t)i] = 'T';  // the deletion's place is not sure
    struct placed {
        long pos;
        std::vector<std::pair<long, char>> ops;
        std::string seq;
    };
    const std::vector<placed> reads = {
        {100, {{44, 'M'}, {12, 'D'}, {40, 'M'}}, ref.substr(100, 44) + ref.substr(156, 40)},
        {110, {{5, 'S'}, {30, 'M'}, {20, 'D'}, {30, 'M'}}, ref.substr(105, 35) + ref.substr(160, 30)},
        {2, {{3, 'S'}, {40, 'M'}, {3, 'I'}, {30, 'M'}}, "GGG" + ref.substr(2, 40) + "TTT" + ref.substr(42, 30)},
        {250, {{45, 'M'}, {6, 'S'}}, ref.substr(250, 50) + "A"},
    };
    for (const placed& pr : reads) {
        SCOPED_TRACE(cigar_text(pr.ops));
        const std::vector<int> qual(pr.seq.size(), 150);
        for (bool extended : {false, true}) {
            const std::string line = "r\t0\tchr1\t" + std::to_string(pr.pos + 1) + "\t60\t" + cigar_text(pr.ops) +
                                     "\t*\t0\t0\t" + pr.seq + "\t" + qual_text(pr.seq.size(), 40);
            bam1* b = parse1(line, ref.size());
            for (int i = 0; i < b->core.l_qseq; ++i) bam1_qual(b)[i] = 150;
            ASSERT_EQ(
                bam_prob_realn_core(b, ref.c_str(), (int64_t)ref.size(), extended ? BAM_BAQ_EXTENDED : 0, nullptr), 0);
            EXPECT_EQ(tag_z(b, "BQ"), expected_bq(ref, pr.pos, pr.ops, qual, pr.seq, extended));
            bam_free1(b);
        }
    }
}

TEST(BamMd, BaqTagConversions)
{
    const indel_fixture fx;
    const std::string line = fx.line("50M2D48M");
    const int64_t n = (int64_t)fx.ref.size();
    const char* ref = fx.ref.c_str();

    // Applying directly: the qualities become the BAQ, the difference is kept as ZQ.
    bam1* direct = parse1(line, fx.ref.size());
    ASSERT_EQ(bam_prob_realn_core(direct, ref, n, BAM_BAQ_APPLY, nullptr), 0);
    const std::string zq = tag_z(direct, "ZQ");
    EXPECT_EQ(bam_aux_get(direct, "BQ"), nullptr);
    for (size_t i = 0; i < fx.qual.size(); ++i) EXPECT_EQ(qual_of(direct)[i], fx.qual[i] - (zq[i] - 64)) << i;

    // BQ first, then applying converts it in place of realigning: the same record results.
    bam1* b = parse1(line, fx.ref.size());
    ASSERT_EQ(bam_prob_realn_core(b, ref, n, 0, nullptr), 0);
    EXPECT_EQ(tag_z(b, "BQ"), zq);
    EXPECT_EQ(bam_prob_realn_core(b, ref, n, 0, nullptr), -3);  // BQ already there, not applying
    EXPECT_EQ(tag_z(b, "BQ"), zq);
    ASSERT_EQ(bam_prob_realn_core(b, ref, n, BAM_BAQ_APPLY, nullptr), 0);
    EXPECT_EQ(tag_z(b, "ZQ"), zq);
    EXPECT_EQ(bam_aux_get(b, "BQ"), nullptr);
    EXPECT_EQ(qual_of(b), qual_of(direct));
    EXPECT_EQ(bam_prob_realn_core(b, ref, n, BAM_BAQ_APPLY | BAM_BAQ_REDO, nullptr), -3);  // ZQ, applying

    // Not applying after ZQ restores the qualities and turns the tag back into BQ.
    ASSERT_EQ(bam_prob_realn_core(b, ref, n, 0, nullptr), 0);
    EXPECT_EQ(tag_z(b, "BQ"), zq);
    EXPECT_EQ(bam_aux_get(b, "ZQ"), nullptr);
    EXPECT_EQ(qual_of(b), fx.qual);

    // Recomputing over a stale BQ replaces it by a fresh one (here: the extended form).
    bam1* ext = parse1(line, fx.ref.size());
    bam_prob_realn_core(ext, ref, n, BAM_BAQ_EXTENDED, nullptr);
    ASSERT_EQ(bam_prob_realn_core(b, ref, n, BAM_BAQ_REDO | BAM_BAQ_EXTENDED, nullptr), 0);
    EXPECT_EQ(tag_z(b, "BQ"), tag_z(ext, "BQ"));
    EXPECT_EQ(bam_aux_get(b, "ZQ"), nullptr);
    bam_aux_del(b, bam_aux_get(b, "BQ"));
    EXPECT_EQ(bam_aux_get(b, "BQ"), nullptr);  // the stale one is gone, not left behind

    // With both tags, applying uses the BQ and drops the ZQ.
    bam1* both = parse1(line + "\tZQ:Z:" + std::string(fx.seq.size(), '@') + "\tBQ:Z:" + zq, fx.ref.size());
    ASSERT_EQ(bam_prob_realn_core(both, ref, n, BAM_BAQ_APPLY, nullptr), 0);
    EXPECT_EQ(tag_z(both, "ZQ"), zq);
    EXPECT_EQ(qual_of(both), qual_of(direct));
    for (bam1* r : {direct, b, ext, both}) bam_free1(r);

    // A certain alignment gives a BQ of code 64 throughout.
    bam1* sure =
        parse1("s\t0\tchr1\t11\t60\t40M\t*\t0\t0\t" + fx.ref.substr(10, 40) + "\t" + qual_text(40, 30), fx.ref.size());
    ASSERT_EQ(bam_prob_realn_core(sure, ref, n, 0, nullptr), 0);
    EXPECT_EQ(tag_z(sure, "BQ"), std::string(40, '@'));
    bam_free1(sure);
}

TEST(BamMd, BaqRefusalsLeaveTheRecordAlone)
{
    const indel_fixture fx;
    const int64_t n = (int64_t)fx.ref.size();
    const std::string seq = fx.ref.substr(10, 20), q = qual_text(20, 30);
    struct refusal {
        const char* what;
        std::string line;
        int64_t ref_len;
    };
    const std::vector<refusal> table = {
        {"unmapped", "r\t4\tchr1\t11\t0\t20M\t*\t0\t0\t" + seq + "\t" + q, n},
        {"no bases", "r\t0\tchr1\t11\t60\t20M\t*\t0\t0\t*\t*", n},
        {"no qualities", "r\t0\tchr1\t11\t60\t20M\t*\t0\t0\t" + seq + "\t*", n},
        {"a skip", "r\t0\tchr1\t11\t60\t10M5N10M\t*\t0\t0\t" + seq + "\t" + q, n},
        {"no aligned operation", "r\t0\tchr1\t11\t60\t20S\t*\t0\t0\t" + seq + "\t" + q, n},
        {"window past the reference end", "r\t0\tchr1\t200\t60\t20M\t*\t0\t0\t" + seq + "\t" + q, 150},
        {"quality above 191", "r\t0\tchr1\t11\t60\t20M\t*\t0\t0\t" + seq + "\t" + q, n},
        {"BQ of the wrong length", "r\t0\tchr1\t11\t60\t20M\t*\t0\t0\t" + seq + "\t" + q + "\tBQ:Z:@@@", n},
        {"BQ not text", "r\t0\tchr1\t11\t60\t20M\t*\t0\t0\t" + seq + "\t" + q + "\tBQ:i:5", n},
    };
    for (const refusal& rf : table) {
        SCOPED_TRACE(rf.what);
        bam1* b = parse1(rf.line, fx.ref.size());
        if (std::string(rf.what) == "quality above 191") bam1_qual(b)[7] = 200;
        const std::vector<uint8_t> before(b->data, b->data + b->data_len);
        EXPECT_EQ(bam_prob_realn_core(b, fx.ref.c_str(), rf.ref_len, BAM_BAQ_APPLY, nullptr), -1);
        EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->data_len), before);
        bam_free1(b);
    }
    // -3 with both tags and no applying: the ZQ is not dropped either.
    bam1* b = parse1("r\t0\tchr1\t11\t60\t20M\t*\t0\t0\t" + seq + "\t" + q + "\tBQ:Z:" + std::string(20, '@') +
                         "\tZQ:Z:" + std::string(20, '@'),
                     fx.ref.size());
    const std::vector<uint8_t> before(b->data, b->data + b->data_len);
    EXPECT_EQ(bam_prob_realn_core(b, fx.ref.c_str(), n, 0, nullptr), -3);
    EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->data_len), before);
    bam_free1(b);
}

}  // namespace
