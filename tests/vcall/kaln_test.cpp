/*
 * Checks global alignment with affine gap costs, as done by ka_global_core and ka_global_score,
 * against a full-table programme. Both parameter forms are turned into one Plain cost set, so
 * plain_best can give the best score for either and cigar_score can price a returned path under
 * the same rules. Hand-made pairs fix the choice among equal paths and the handling of empty or
 * invalid input. Random pairs then compare scores, with narrow bands so that the band limit
 * matters.
 */
#include "vcall/kaln.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Seq = std::vector<uint8_t>;

Seq nt(const std::string& s)
{
    Seq v;
    // The letters of ACGTN become 0 to 4; any other letter is not found and turns into 255, which
    // lies outside the alphabet.
    for (char c : s) v.push_back(uint8_t(std::string("ACGTN").find(c)));
    return v;
}

// Gap costs of one run in the plain programme below: which pair applies where.
struct Plain {
    // A gap of length L costs open + L x ext. Insertions use up the second sequence, deletions the
    // first, and the end costs hold for gaps before the start or after the finish of the sequence
    // that stands still. The initialisers in plain_of depend on this field order.
    int64_t ins_open, ins_ext, del_open, del_ext, end_ins_open, end_ins_ext, end_del_open, end_del_ext;
    const int32_t* matrix;
    int row;
    int band;  // -1: no band
};

Plain plain_of(const ka_param& p, bool banded = true)
{
    // A negative gap_end_ext means that end gaps are priced like inner ones, and gap_end_open is
    // then ignored too.
    bool inner = p.gap_end_ext < 0;
    int64_t eo = inner ? p.gap_open : p.gap_end_open, ee = inner ? p.gap_ext : p.gap_end_ext;
    return {p.gap_open, p.gap_ext, p.gap_open, p.gap_ext, eo, ee, eo, ee, p.matrix, p.row, banded ? p.band_width : -1};
}

Plain plain_of(const ka_param2& p)
{
    return {p.ins_open,     p.ins_ext,     p.del_open, p.del_ext, p.end_ins_open, p.end_ins_ext,
            p.end_del_open, p.end_del_ext, p.matrix,   p.row,     p.band_width};
}

bool in_band(const Plain& c, int i, int j, int len1, int len2)
{
    // Widening by the length difference keeps both corners inside the band: lengths 12 and 10 with
    // band 0 still allow |i - j| up to 2.
    return c.band < 0 || std::abs(i - j) <= c.band + std::abs(len1 - len2);
}

// The full O(len1 x len2) Gotoh programme, unreachable and out-of-band cells as "none", in 64 bits.
int64_t plain_best(const Seq& a, const Seq& b, const Plain& c)
{
    // Far enough from INT64_MIN that taking off a gap cost cannot wrap around; the comparisons
    // with none keep unreachable cells from passing as scores.
    const int64_t none = INT64_MIN / 4;
    const int n = int(a.size()), m = int(b.size());
    // Cell i, j holds the best score of the first i letters of a and j of b, by how the path ends:
    // both letters paired (M), a letter of b against a gap (I) or a letter of a against a gap (D).
    std::vector<std::vector<int64_t>> M(size_t(n) + 1, std::vector<int64_t>(size_t(m) + 1, none)), I = M, D = M;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= m; ++j) {
            if (!in_band(c, i, j, n, m)) continue;
            if (i == 0 && j == 0) {
                M[0][0] = 0;
                continue;
            }
            if (i > 0 && j > 0 && in_band(c, i - 1, j - 1, n, m)) {
                int64_t best = std::max({M[i - 1][j - 1], I[i - 1][j - 1], D[i - 1][j - 1]});
                if (best > none) M[i][j] = best + c.matrix[c.row * b[size_t(j - 1)] + a[size_t(i - 1)]];
            }
            bool end_row = i == 0 || i == n, end_col = j == 0 || j == m;
            // On row 0 or n the insertion lies before or after all of a, which makes it an end
            // gap; columns 0 and m do the same for deletions.
            int64_t io = end_row ? c.end_ins_open : c.ins_open, ie = end_row ? c.end_ins_ext : c.ins_ext;
            int64_t dlo = end_col ? c.end_del_open : c.del_open, de = end_col ? c.end_del_ext : c.del_ext;
            if (j > 0 && in_band(c, i, j - 1, n, m)) {
                int64_t v = std::max(M[i][j - 1] > none ? M[i][j - 1] - io - ie : none,
                                     I[i][j - 1] > none ? I[i][j - 1] - ie : none);
                I[i][j] = v;
            }
            if (i > 0 && in_band(c, i - 1, j, n, m)) {
                int64_t v = std::max(M[i - 1][j] > none ? M[i - 1][j] - dlo - de : none,
                                     D[i - 1][j] > none ? D[i - 1][j] - de : none);
                D[i][j] = v;
            }
        }
    return std::max({M[size_t(n)][size_t(m)], I[size_t(n)][size_t(m)], D[size_t(n)][size_t(m)]});
}

// The score of one alignment given as CIGAR operations, walked from the start; fails the test
// when the path does not consume both sequences exactly or leaves the band.
int64_t cigar_score(const Seq& a, const Seq& b, const uint32_t* cigar, int n_cigar, const Plain& c)
{
    const int n = int(a.size()), m = int(b.size());
    int i = 0, j = 0;
    int64_t s = 0;
    for (int k = 0; k < n_cigar; ++k) {
        // The low four bits hold the operation and the rest the length, so 2 << 4 | 2 = 34 is a
        // deletion of two letters.
        int op = int(cigar[k] & 0xf), len = int(cigar[k] >> 4);
        EXPECT_GT(len, 0);
        EXPECT_LE(op, 2);
        if (k > 0) {
            EXPECT_NE(op, int(cigar[k - 1] & 0xf)) << "runs are merged";
        }
        for (int t = 0; t < len; ++t) {
            if (op == 0) {
                s += c.matrix[c.row * b[size_t(j)] + a[size_t(i)]];
                ++i, ++j;
            } else if (op == 1) {
                bool end = i == 0 || i == n;
                // i stands still during an insertion, so the whole run is either an end gap or an
                // inner one, and only its first letter adds the opening cost.
                s -= (end ? c.end_ins_ext : c.ins_ext) + (t == 0 ? (end ? c.end_ins_open : c.ins_open) : 0);
                ++j;
            } else {
                bool end = j == 0 || j == m;
                s -= (end ? c.end_del_ext : c.del_ext) + (t == 0 ? (end ? c.end_del_open : c.del_open) : 0);
                ++i;
            }
            EXPECT_TRUE(in_band(c, i, j, n, m)) << i << "," << j;
        }
    }
    EXPECT_EQ(i, n);
    EXPECT_EQ(j, m);
    return s;
}

std::vector<uint32_t> run_core(const Seq& a, const Seq& b, const ka_param& p, int* score)
{
    int n = -1;
    uint32_t* cig = ka_global_core(a.data(), int(a.size()), b.data(), int(b.size()), &p, score, &n);
    std::vector<uint32_t> v(cig, cig + std::max(n, 0));
    // The array belongs to the caller and is released with free, which also accepts the null
    // returned for empty input.
    std::free(cig);
    return v;
}

Seq mutate(std::mt19937& rng, const Seq& s, int row, int edits)
{
    Seq t = s;
    // Each edit replaces one letter, inserts one to four copies of a letter or removes up to four.
    // The result can be empty, and only an insertion changes an empty sequence.
    for (int e = 0; e < edits; ++e) {
        int kind = int(rng() % 3);
        size_t at = t.empty() ? 0 : rng() % t.size();
        if (kind == 0 && !t.empty())
            t[at] = uint8_t(rng() % unsigned(row));
        else if (kind == 1)
            t.insert(t.begin() + long(at), size_t(1 + rng() % 4), uint8_t(rng() % unsigned(row)));
        else if (!t.empty())
            t.erase(t.begin() + long(at), t.begin() + long(std::min(t.size(), at + 1 + rng() % 4)));
    }
    return t;
}

}  // namespace

TEST(kaln, MatricesAndParameterSets)
{
    for (int a = 0; a < 22; ++a)
        for (int b = 0; b < 22; ++b)
            EXPECT_EQ(aln_sm_blosum62[22 * a + b], aln_sm_blosum62[22 * b + a]) << a << " " << b;
    // a few well-known cells: W/W, C/C, stop/stop, stop/A, X/X, I/V, D/E
    EXPECT_EQ(aln_sm_blosum62[22 * 17 + 17], 11);
    EXPECT_EQ(aln_sm_blosum62[22 * 4 + 4], 9);
    EXPECT_EQ(aln_sm_blosum62[22 * 20 + 20], 1);
    EXPECT_EQ(aln_sm_blosum62[22 * 20 + 0], -4);
    EXPECT_EQ(aln_sm_blosum62[22 * 21 + 21], -1);
    EXPECT_EQ(aln_sm_blosum62[22 * 9 + 19], 3);
    EXPECT_EQ(aln_sm_blosum62[22 * 3 + 6], 2);
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) {
            bool n = a == 4 || b == 4;
            EXPECT_EQ(aln_sm_blast[5 * a + b], n ? -2 : a == b ? 1 : -3);
            EXPECT_EQ(aln_sm_qual[5 * a + b], n ? 0 : a == b ? 0 : -23);
        }
    EXPECT_EQ(ka_param_blast.gap_open, 5);
    EXPECT_EQ(ka_param_aa2aa.matrix, aln_sm_blosum62);
    EXPECT_EQ(ka_param2_qual.end_del_open + ka_param2_qual.end_del_ext, 0);
}

TEST(kaln, SmallAlignments)
{
    int score = 0;
    Seq s = nt("ACTCATTCAT");
    std::vector<uint32_t> cig = run_core(s, s, ka_param_blast, &score);
    EXPECT_EQ(cig, (std::vector<uint32_t>{10 << 4 | 0}));
    EXPECT_EQ(score, 10);

    // two extra bases inside the first sequence: 10 matches less 5 + 2 x 2
    cig = run_core(nt("ACTCAGGTTCAT"), s, ka_param_blast, &score);
    EXPECT_EQ(cig, (std::vector<uint32_t>{5 << 4 | 0, 2 << 4 | 2, 5 << 4 | 0}));
    EXPECT_EQ(score, 1);
    cig = run_core(s, nt("ACTCAGGTTCAT"), ka_param_blast, &score);
    EXPECT_EQ(cig, (std::vector<uint32_t>{5 << 4 | 0, 2 << 4 | 1, 5 << 4 | 0}));

    // equal scores at the end cell: the match state wins over an equal gap, and the gap at the
    // start is found through the match's predecessors
    cig = run_core(nt("AA"), nt("A"), ka_param_blast, &score);
    EXPECT_EQ(cig, (std::vector<uint32_t>{1 << 4 | 2, 1 << 4 | 0}));
    EXPECT_EQ(score, -6);
    // a trailing gap strictly better than the match: the alignment and its score end in the gap
    cig = run_core(nt("ACGTA"), nt("ACGT"), ka_param_blast, &score);
    EXPECT_EQ(cig, (std::vector<uint32_t>{4 << 4 | 0, 1 << 4 | 2}));
    EXPECT_EQ(score, 4 - 7);

    // free gap opening makes extending and opening a gap tie: the gap extends (1M 2I rather
    // than 1I 1M 1I, which scores the same)
    ka_param free_open = {0, 2, 0, 2, aln_sm_blast, 5, 50};
    cig = run_core(nt("A"), nt("AAC"), free_open, &score);
    EXPECT_EQ(cig, (std::vector<uint32_t>{1 << 4 | 0, 2 << 4 | 1}));
    EXPECT_EQ(score, -3);

    // empty sequences and the score-only form
    int n = 5;
    score = 7;
    EXPECT_EQ(ka_global_core(s.data(), 0, s.data(), 10, &ka_param_blast, &score, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(ka_global_core(s.data(), 10, s.data(), 10, &ka_param_blast, &score, nullptr), nullptr);
    EXPECT_EQ(score, 10);
    // a code beyond the alphabet is refused rather than read past the matrix
    Seq bad = {0, 1, 9};
    EXPECT_EQ(ka_global_core(bad.data(), 3, s.data(), 3, &ka_param_blast, &score, &n), nullptr);
    EXPECT_EQ(n, 0);
    // With no length to set to 0, this function reports the refused code through a very low score,
    // -2^30.
    EXPECT_EQ(ka_global_score(bad.data(), 3, s.data(), 3, &ka_param2_qual), -1073741824);

    // quality parameters: overhangs of the first sequence are free, a mismatch costs 23
    Seq ref = nt("TTTTACGTACGTGGGG"), read = nt("ACGTACGT");
    // The read sits at offset 4, and the four letters of ref on either side become deletions at
    // columns 0 and 8, which cost nothing here.
    EXPECT_EQ(ka_global_score(ref.data(), int(ref.size()), read.data(), int(read.size()), &ka_param2_qual), 0);
    read[3] = 0;
    EXPECT_EQ(ka_global_score(ref.data(), int(ref.size()), read.data(), int(read.size()), &ka_param2_qual), -23);
    EXPECT_EQ(ka_global_score(ref.data(), 0, read.data(), 0, &ka_param2_qual), 0);
    // Unlike ka_global_core, which sets the score to 0 when the first sequence is empty, this form
    // charges the second one as an end insertion: 37 to open and 11 for each of 3 letters, 70 in
    // all.
    EXPECT_EQ(ka_global_score(ref.data(), 0, read.data(), 3, &ka_param2_qual), -(37 + 3 * 11));
}

TEST(kaln, AgreesWithThePlainProgramme)
{
    std::mt19937 rng(17);
    int banded_below_plain = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const bool protein = trial % 4 == 3;
        const int row = protein ? 22 : 5;
        const int32_t* matrix = protein ? aln_sm_blosum62 : trial % 2 ? aln_sm_blast : aln_sm_qual;
        Seq a(rng() % 40 + 1);
        for (uint8_t& x : a) x = uint8_t(rng() % unsigned(row));
        // One trial in five pairs unrelated sequences; the others use an edited copy, so that long
        // matching stretches occur.
        Seq b = trial % 5 == 0 ? Seq(rng() % 40 + 1) : mutate(rng, a, row, int(rng() % 6));
        if (trial % 5 == 0)
            for (uint8_t& x : b) x = uint8_t(rng() % unsigned(row));
        // mutate can remove every letter, and an empty sequence would give no path to check.
        if (b.empty()) b.push_back(0);
        const int band = int(rng() % 6);  // narrow: the band's edge matters often

        ka_param p = {
            int32_t(rng() % 12), int32_t(rng() % 5 + 1), int32_t(rng() % 12), int32_t(rng() % 5), matrix, row, band};
        if (trial % 3 == 0) p.gap_end_ext = -1;  // end gaps as inner ones
        SCOPED_TRACE(trial);
        int score = 0;
        std::vector<uint32_t> cig = run_core(a, b, p, &score);
        ASSERT_FALSE(cig.empty());
        EXPECT_EQ(score, plain_best(a, b, plain_of(p)));
        // Equal scores may come from different paths, so the returned path is priced afresh
        // instead of being compared with a fixed one.
        EXPECT_EQ(cigar_score(a, b, cig.data(), int(cig.size()), plain_of(p)), score);
        int score_only = 0;
        ka_global_core(a.data(), int(a.size()), b.data(), int(b.size()), &p, &score_only, nullptr);
        EXPECT_EQ(score_only, score);
        // The unbanded search covers every banded path, so it can only be equal or better; a
        // strictly better score means that the band cut off the best path.
        banded_below_plain += plain_best(a, b, plain_of(p, false)) > score;

        ka_param2 q = {int32_t(rng() % 12),
                       int32_t(rng() % 5 + 1),
                       int32_t(rng() % 12),
                       int32_t(rng() % 5 + 1),
                       int32_t(rng() % 12),
                       int32_t(rng() % 5),
                       int32_t(rng() % 3),
                       int32_t(rng() % 3),
                       matrix,
                       row,
                       band};
        EXPECT_EQ(ka_global_score(a.data(), int(a.size()), b.data(), int(b.size()), &q), plain_best(a, b, plain_of(q)));
    }
    EXPECT_GT(banded_below_plain, 20) << "enough pairs whose best path leaves the band";
}
