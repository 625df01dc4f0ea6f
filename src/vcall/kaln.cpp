/*
 * Aligns two sequences of small integer codes end to end, with affine gap costs, a score matrix
 * and a band around the diagonal. ka_global_core and ka_global_score check the codes, put their
 * parameters into a Costs and call run, which fills the table row by row and hands back the three
 * state scores of the end cell. When a CIGAR is wanted, ka_global_core also gives run a byte table
 * for predecessors and then walks it from the end cell back to the start. No state is kept between
 * calls.
 */
#include "vcall/kaln.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

// clang-format off
const int32_t aln_sm_blast[25] = {
     1, -3, -3, -3, -2,
    -3,  1, -3, -3, -2,
    -3, -3,  1, -3, -2,
    -3, -3, -3,  1, -2,
    -2, -2, -2, -2, -2,
};

// No entry is positive, so with gap costs of 0 or more a score cannot rise above 0: one mismatch
// gives -23, and code 4 costs nothing against any code.
const int32_t aln_sm_qual[25] = {
      0, -23, -23, -23, 0,
    -23,   0, -23, -23, 0,
    -23, -23,   0, -23, 0,
    -23, -23, -23,   0, 0,
      0,   0,   0,   0, 0,
};

// Sequence bytes must be indices into this letter order (A is 0, W is 17, X is 21). A W pair reads
// entry 22 x 17 + 17 = 391, which is 11.
const int32_t aln_sm_blosum62[22 * 22] = {
//   A   R   N   D   C   Q   E   G   H   I   L   K   M   F   P   S   T   W   Y   V   *   X
     4, -1, -2, -2,  0, -1, -1,  0, -2, -1, -1, -1, -1, -2, -1,  1,  0, -3, -2,  0, -4,  0,  // A
    -1,  5,  0, -2, -3,  1,  0, -2,  0, -3, -2,  2, -1, -3, -2, -1, -1, -3, -2, -3, -4, -1,  // R
    -2,  0,  6,  1, -3,  0,  0,  0,  1, -3, -3,  0, -2, -3, -2,  1,  0, -4, -2, -3, -4, -1,  // N
    -2, -2,  1,  6, -3,  0,  2, -1, -1, -3, -4, -1, -3, -3, -1,  0, -1, -4, -3, -3, -4, -1,  // D
     0, -3, -3, -3,  9, -3, -4, -3, -3, -1, -1, -3, -1, -2, -3, -1, -1, -2, -2, -1, -4, -2,  // C
    -1,  1,  0,  0, -3,  5,  2, -2,  0, -3, -2,  1,  0, -3, -1,  0, -1, -2, -1, -2, -4, -1,  // Q
    -1,  0,  0,  2, -4,  2,  5, -2,  0, -3, -3,  1, -2, -3, -1,  0, -1, -3, -2, -2, -4, -1,  // E
     0, -2,  0, -1, -3, -2, -2,  6, -2, -4, -4, -2, -3, -3, -2,  0, -2, -2, -3, -3, -4, -1,  // G
    -2,  0,  1, -1, -3,  0,  0, -2,  8, -3, -3, -1, -2, -1, -2, -1, -2, -2,  2, -3, -4, -1,  // H
    -1, -3, -3, -3, -1, -3, -3, -4, -3,  4,  2, -3,  1,  0, -3, -2, -1, -3, -1,  3, -4, -1,  // I
    -1, -2, -3, -4, -1, -2, -3, -4, -3,  2,  4, -2,  2,  0, -3, -2, -1, -2, -1,  1, -4, -1,  // L
    -1,  2,  0, -1, -3,  1,  1, -2, -1, -3, -2,  5, -1, -3, -1,  0, -1, -3, -2, -2, -4, -1,  // K
    -1, -1, -2, -3, -1,  0, -2, -3, -2,  1,  2, -1,  5,  0, -2, -1, -1, -1, -1,  1, -4, -1,  // M
    -2, -3, -3, -3, -2, -3, -3, -3, -1,  0,  0, -3,  0,  6, -4, -2, -2,  1,  3, -1, -4, -1,  // F
    -1, -2, -2, -1, -3, -1, -1, -2, -2, -3, -3, -1, -2, -4,  7, -1, -1, -4, -3, -2, -4, -2,  // P
     1, -1,  1,  0, -1,  0,  0,  0, -1, -2, -2,  0, -1, -2, -1,  4,  1, -3, -2, -2, -4,  0,  // S
     0, -1,  0, -1, -1, -1, -1, -2, -2, -1, -1, -1, -1, -2, -1,  1,  5, -2, -2,  0, -4,  0,  // T
    -3, -3, -4, -4, -2, -2, -3, -2, -2, -3, -2, -3, -1,  1, -4, -3, -2, 11,  2, -3, -4, -2,  // W
    -2, -2, -2, -3, -2, -1, -2, -3,  2, -1, -1, -2, -1,  3, -3, -2, -2,  2,  7, -1, -4, -1,  // Y
     0, -3, -3, -3, -1, -2, -2, -3, -3,  3,  1, -2,  1, -1, -2, -2,  0, -3, -1,  4, -4, -1,  // V
    -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4,  1, -4,  // *
     0, -1, -1, -1, -2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -2,  0,  0, -2, -1, -1, -4, -1,  // X
};
// clang-format on

const ka_param ka_param_blast = {5, 2, 5, 2, aln_sm_blast, 5, 50};
// The 22 must equal the matrix side: it is both the stride of the lookup in run and the limit that
// codes_fit tests.
const ka_param ka_param_aa2aa = {10, 2, 10, 2, aln_sm_blosum62, 22, 50};
const ka_param2 ka_param2_qual = {37, 11, 37, 11, 37, 11, 0, 0, aln_sm_qual, 5, 50};

namespace {

enum { kMatch = 0, kIns = 1, kDel = 2 };  // the states; kIns consumes the second sequence only

// Costs are amounts to subtract, and the first base of a gap pays open and extension together:
// with open 5 and extension 2, a gap of 3 costs 5 + 3 x 2 = 11.
struct Costs {
    int64_t ins_open, ins_ext, del_open, del_ext;
    int64_t end_ins_open, end_ins_ext, end_del_open, end_del_ext;
    const int32_t* matrix;
    int row;
    int band;
};

// run indexes the matrix without a bounds check, so both entry points call this first. A length of
// 0 passes without reading the sequence.
bool codes_fit(const uint8_t* s, int len, int row)
{
    for (int i = 0; i < len; ++i)
        if (s[i] >= row) return false;
    return true;
}

// The three-state recurrence over the band. Fills end[] with the end cell's match, ins and del
// scores; with `bt` also each cell's predecessors (bits 0-2 the match state's predecessor state,
// bit 3 set when the ins state extends, bit 5 set when the del state extends), row i at
// bt + i x stride from column lo(i).
void run(const uint8_t* s1, int len1, const uint8_t* s2, int len2, const Costs& c, int64_t neg_inf, uint8_t* bt,
         size_t stride, int64_t end[3])
{
    // Adding the length difference keeps the end cell inside the band. With band 2 and lengths 10
    // and 14, w is 6 and the last row reaches column 14; a half-width of 2 would stop at column
    // 12.
    const int64_t w = int64_t(std::max(c.band, 0)) + std::abs(int64_t(len1) - len2);
    auto lo = [&](int i) { return int(std::max<int64_t>(0, i - w)); };
    auto hi = [&](int i) { return int(std::min<int64_t>(len2, i + w)); };
    // Values below minus infinity are held at it, so that long runs of unreachable cells cannot
    // overflow.
    auto floor_inf = [neg_inf](int64_t v) { return v < neg_inf ? neg_inf : v; };
    std::vector<int64_t> pm(size_t(len2) + 2, neg_inf), pi(pm), pd(pm), cm(pm), ci(pm), cd(pm);
    for (int i = 0; i <= len1; ++i) {
        const int jl = lo(i), jh = hi(i);
        const bool end_row = i == 0 || i == len1;
        const int64_t io = end_row ? c.end_ins_open : c.ins_open, ie = end_row ? c.end_ins_ext : c.ins_ext;
        // The buffers are reused, so this column still holds scores from two rows back; the ins
        // state of the row's first cell would read them.
        if (jl > 0) cm[size_t(jl - 1)] = ci[size_t(jl - 1)] = cd[size_t(jl - 1)] = neg_inf;
        uint8_t* row_bt = bt ? bt + size_t(i) * stride : nullptr;
        for (int j = jl; j <= jh; ++j) {
            const size_t J = size_t(j);
            uint8_t flags = 0;
            // match: from the diagonal predecessor's best state
            int64_t m;
            if (i == 0 && j == 0) {
                m = 0;
            } else if (i == 0 || j == 0) {
                m = neg_inf;
            } else {
                // Strict comparisons settle ties in favour of match, then ins, which makes the
                // reported path deterministic.
                int64_t best = pm[J - 1];
                int from = kMatch;
                if (pi[J - 1] > best) best = pi[J - 1], from = kIns;
                if (pd[J - 1] > best) best = pd[J - 1], from = kDel;
                m = floor_inf(best + c.matrix[size_t(c.row) * s2[j - 1] + s1[i - 1]]);
                flags = uint8_t(from);
            }
            // ins: consumes s2[j-1], from the left
            int64_t in = neg_inf;
            if (j > 0) {
                // A gap opens from the match state alone, so an ins cannot directly follow a del
                // or the reverse. The origin counts as a match with score 0, which lets a leading
                // gap open.
                int64_t open = cm[J - 1] - io - ie, ext = ci[J - 1] - ie;
                if (ext >= open)
                    in = ext, flags |= 1 << 3;
                else
                    in = open;
                in = floor_inf(in);
            }
            // del: consumes s1[i-1], from above
            int64_t de = neg_inf;
            if (i > 0) {
                // In the first and last columns the deleted bases lie before or after the whole
                // second sequence, so the end costs apply.
                const bool end_col = j == 0 || j == len2;
                const int64_t o = end_col ? c.end_del_open : c.del_open, e = end_col ? c.end_del_ext : c.del_ext;
                int64_t open = pm[J] - o - e, ext = pd[J] - e;
                if (ext >= open)
                    de = ext, flags |= 1 << 5;
                else
                    de = open;
                de = floor_inf(de);
            }
            cm[J] = m;
            ci[J] = in;
            cd[J] = de;
            if (row_bt) row_bt[j - jl] = flags;
        }
        // the next row may read one cell beyond this row's band
        if (jh + 1 <= len2) cm[size_t(jh + 1)] = ci[size_t(jh + 1)] = cd[size_t(jh + 1)] = neg_inf;
        std::swap(pm, cm);
        std::swap(pi, ci);
        std::swap(pd, cd);
    }
    // The swap after the last row has moved its scores into the p vectors.
    end[kMatch] = pm[size_t(len2)];
    end[kIns] = pi[size_t(len2)];
    end[kDel] = pd[size_t(len2)];
}

}  // namespace

// The returned array comes from malloc and belongs to the caller. A null result has several
// meanings: an empty sequence (score 0), no CIGAR requested (score set), a code outside the matrix
// or no memory for the predecessor table (score not written), or no memory for the result (score
// set, count 0).
uint32_t* ka_global_core(const uint8_t* seq1, int len1, const uint8_t* seq2, int len2, const ka_param* ap, int* score,
                         int* n_cigar)
{
    if (n_cigar) *n_cigar = 0;
    if (len1 <= 0 || len2 <= 0) {
        *score = 0;
        return nullptr;
    }
    if (!codes_fit(seq1, len1, ap->row) || !codes_fit(seq2, len2, ap->row)) return nullptr;
    // A negative end extension cost is a switch: both end costs are then replaced by the inner
    // ones.
    const bool end_as_inner = ap->gap_end_ext < 0;
    const int64_t eo = end_as_inner ? ap->gap_open : ap->gap_end_open,
                  ee = end_as_inner ? ap->gap_ext : ap->gap_end_ext;
    const Costs c = {ap->gap_open, ap->gap_ext, ap->gap_open, ap->gap_ext,   eo, ee, eo,
                     ee,           ap->matrix,  ap->row,      ap->band_width};
    // Must match the half-width computed in run, because the walk back finds cells by the same row
    // starts.
    const int64_t w = int64_t(std::max(ap->band_width, 0)) + std::abs(int64_t(len1) - len2);
    const size_t stride = size_t(std::min<int64_t>(2 * w + 1, int64_t(len2) + 1));
    uint8_t* bt = nullptr;
    if (n_cigar) {
        bt = static_cast<uint8_t*>(std::malloc((size_t(len1) + 1) * stride));
        if (!bt) return nullptr;
    }
    int64_t end[3];
    run(seq1, len1, seq2, len2, c, -1073741823, bt, stride, end);
    // Ties at the end cell go to match, then ins, as they do inside run.
    int state = end[kDel] > end[kMatch] && end[kDel] > end[kIns] ? kDel : end[kIns] > end[kMatch] ? kIns : kMatch;
    *score = int(end[state]);
    if (!n_cigar) return nullptr;

    // Walk the predecessors back from the end cell, then merge runs of one state.
    std::vector<uint8_t> ops;
    ops.reserve(size_t(len1) + size_t(len2));
    int i = len1, j = len2;
    while (i > 0 || j > 0) {
        int jl = int(std::max<int64_t>(0, i - w));
        if (i < 0 || j < 0 || j < jl || size_t(j - jl) >= stride) break;  // cannot happen for a reachable end
        uint8_t f = bt[size_t(i) * stride + size_t(j - jl)];
        ops.push_back(uint8_t(state));
        if (state == kMatch) {
            // The flags belong to the cell being left and name the state of its predecessor, so
            // they are read before i and j move.
            state = f & 7;
            --i, --j;
        } else if (state == kIns) {
            state = f >> 3 & 1 ? kIns : kMatch;
            --j;
        } else {
            state = f >> 5 & 1 ? kDel : kMatch;
            --i;
        }
    }
    std::free(bt);
    std::vector<uint32_t> cigar;
    // The operations were collected from the end, so they are read in reverse. The run length sits
    // above the low four bits: M M I M becomes 32, 17, 16.
    for (size_t k = ops.size(); k-- > 0;) {
        if (!cigar.empty() && (cigar.back() & 0xf) == ops[k])
            cigar.back() += 1 << 4;
        else
            cigar.push_back(1u << 4 | ops[k]);
    }
    // Asking for at least one element avoids malloc(0), whose null result could pass for a
    // failure.
    uint32_t* out = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * std::max<size_t>(cigar.size(), 1)));
    if (!out) return nullptr;
    std::copy(cigar.begin(), cigar.end(), out);
    *n_cigar = int(cigar.size());
    return out;
}

// Computes the score without a predecessor table, so memory grows with len2 only. Unlike
// ka_global_core, it charges end gaps when one sequence is empty; two empty ones give 0. A code
// outside the matrix gives -1073741824.
int ka_global_score(const uint8_t* seq1, int len1, const uint8_t* seq2, int len2, const ka_param2* ap)
{
    const int64_t neg_inf = -1073741824;
    len1 = std::max(len1, 0);
    len2 = std::max(len2, 0);
    if (!codes_fit(seq1, len1, ap->row) || !codes_fit(seq2, len2, ap->row)) return int(neg_inf);
    const Costs c = {ap->ins_open,     ap->ins_ext,     ap->del_open, ap->del_ext, ap->end_ins_open, ap->end_ins_ext,
                     ap->end_del_open, ap->end_del_ext, ap->matrix,   ap->row,     ap->band_width};
    int64_t end[3];
    run(seq1, len1, seq2, len2, c, neg_inf, nullptr, 0, end);
    return int(std::max({end[0], end[1], end[2]}));
}
