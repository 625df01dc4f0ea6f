#include "vcall/bam2bcf_indel.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_pileup.h"

// Working buffers of one column's indel preparation. The call state keeps them from column to
// column, so that a run allocates only when a column is deeper or wider than every earlier one.
struct bcf_gap_scratch {
    std::vector<uint8_t> excluded;        // per entry (samples in order): its read group is not listed
    std::vector<uint32_t> cand;           // indel length of every counted read, plus the reference
    std::vector<int> types;               // distinct candidate lengths, ascending
    std::vector<uint8_t> window;          // the reference around the column, 4-bit codes
    std::vector<uint8_t> masked;          // per sample the window with likely SNPs masked (n x W)
    std::vector<int> match, mism;         // per window position: reads agreeing, reads disagreeing
    std::vector<char> inscns;             // per type its insertion's consensus (n_types x max_ins)
    std::vector<int> counts;              // per insertion offset the five base counts
    std::vector<int64_t> score1, score2;  // per entry and type: packed realignment scores
    std::vector<uint8_t> cand_ref, query, qual;
    std::vector<int64_t> sum;  // per type the quality its reads collect
    std::vector<int> order;    // types by collected quality, the reference first
};

void bcf_call_del_gap_scratch(bcf_gap_scratch* scratch) { delete scratch; }

namespace {

constexpr uint32_t kIndelOffset = 1u << 28;  // keeps negative lengths in order as unsigned values
constexpr int kWindow = 50;
constexpr int kMaxTypes = 64;

// The value of a header tag starting at `p`: up to the next tab, newline or end.
std::string_view tag_value(const char* p)
{
    const char* e = p;
    while (*e && *e != '\t' && *e != '\n') ++e;
    return std::string_view(p, (size_t)(e - p));
}

// Query offset at which the read meets reference position T, and that reference position in
// *tpos. A deletion or skip across T gives its far side for the left end of an interval and
// its near side for the right end.
int tpos2qpos(const bam1* b, int T, bool left_end, int* tpos)
{
    const uint32_t* cigar = bam1_cigar(b);
    int x = b->core.pos, y = 0, last_y = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        const int op = (int)bam_cigar_op(w), l = (int)bam_cigar_oplen(w);
        if (op == BAM_CIGAR_MATCH || op == BAM_CIGAR_EQUAL || op == BAM_CIGAR_DIFF) {
            if (x > T) {
                *tpos = x;
                return y;
            }
            if (x + l > T) {
                *tpos = T;
                return y + T - x;
            }
            x += l;
            y += l;
            last_y = y;
        } else if (op == BAM_CIGAR_INS || op == BAM_CIGAR_SOFT_CLIP) {
            y += l;
        } else if (op == BAM_CIGAR_DEL || op == BAM_CIGAR_REF_SKIP) {
            if (x + l > T) {
                *tpos = left_end ? x + l : x;
                return y;
            }
            x += l;
        }
    }
    *tpos = x;
    return last_y;
}

bool has_ref_skip(const bam1* b)
{
    const uint32_t* cigar = bam1_cigar(b);
    for (int k = 0; k < b->core.n_cigar; ++k)
        if (bam_cigar_op(bam_cigar_get(cigar, k)) == BAM_CIGAR_REF_SKIP) return true;
    return false;
}

// Indel quality from one score table row: rank the types by score, then normalised score, then
// index; compare the best with the reference (or, when the reference is best, with the runner-up).
// Sets *best to the best type's index and, when `len` is given, *len to the indel length that
// the comparison is about.
int indel_quality(const int64_t* row, int n_types, int ref_type, const std::vector<int>& types, int* best, int* len)
{
    int64_t v[kMaxTypes];
    // The aligner's score can be slightly negative: multiplied, not shifted, into place.
    for (int t = 0; t < n_types; ++t) v[t] = row[t] * 64 | t;
    std::sort(v, v + n_types);
    const int b = (int)(v[0] & 63);
    int64_t other;
    int l;
    if (b == ref_type) {
        other = v[1] >> 6;
        l = std::abs(types[(size_t)(v[1] & 63)]);
    } else {
        other = row[ref_type];
        l = std::abs(types[(size_t)b]);
    }
    const int64_t best_sc = v[0] >> 6;
    const int norm = (int)(best_sc & 0xff);
    const int64_t diff = (other >> 8) - (best_sc >> 8);
    *best = b;
    if (len) *len = l;
    if (norm >= 112) return 0;
    const double q = (double)diff * (1 - norm / 111.0) + 0.499;
    return q >= 255 ? 255 : (int)q;
}

// What the steps of one column's preparation share.
struct gap_column {
    int n;
    const int* n_plp;
    bam_pileup_entry** plp;
    int pos;
    const char* ref;
    int ref_len;
    int n_total = 0;   // entries of all samples
    int max_qlen = 0;  // longest query of any entry
    int n_types = 0, ref_type = 0, max_abs = 0, max_ins = 0;
    int left = 0, right = 0, W = 0;  // the window [left, right) of the reference
};

// Marks the entries whose read group is not listed; false when no entry is listed.
bool mark_excluded_read_groups(const gap_column& c, const bcf_rghash* rghash, bcf_gap_scratch& w)
{
    w.excluded.assign((size_t)c.n_total, 0);
    bool any = false;
    size_t K = 0;
    for (int s = 0; s < c.n; ++s) {
        for (int i = 0; i < c.n_plp[s]; ++i, ++K) {
            const uint8_t* rg = bam_aux_get(c.plp[s][i].b, "RG");
            const char* v = rg ? bam_aux2Z(rg) : nullptr;
            if (v && rghash->ids.find(std::string_view(v)) != rghash->ids.end())
                any = true;
            else
                w.excluded[K] = 1;
        }
    }
    return any;
}

bool any_indel(const gap_column& c)
{
    for (int s = 0; s < c.n; ++s)
        for (int i = 0; i < c.n_plp[s]; ++i)
            if (c.plp[s][i].indel != 0) return true;
    return false;
}

// Collects the candidate lengths of the reads not excluded into w.cand, sets the state's
// max_support and max_frac and c.max_qlen, and returns whether the support test passes.
bool collect_candidates(gap_column& c, bcf_call_aux* bca, bool use_excluded, bcf_gap_scratch& w)
{
    w.cand.assign(1, kIndelOffset);
    bca->max_support = 0;
    bca->max_frac = 0;
    int64_t sum_a = 0, sum_t = 0;
    bool sample_passed = false;
    size_t K = 0;
    for (int s = 0; s < c.n; ++s) {
        int a = 0, t = 0;
        for (int i = 0; i < c.n_plp[s]; ++i, ++K) {
            const bam_pileup_entry* p = &c.plp[s][i];
            c.max_qlen = std::max(c.max_qlen, (int)bam_cigar2qlen(&p->b->core, bam1_cigar(p->b)));
            if (use_excluded && w.excluded[K]) continue;
            ++t;
            if (p->indel != 0) {
                ++a;
                w.cand.push_back((uint32_t)((int64_t)p->indel + kIndelOffset));
            }
        }
        sum_a += a;
        sum_t += t;
        if (t == 0) continue;
        const float f = (float)a / (float)t;
        if (a >= bca->min_support && f >= bca->min_frac) sample_passed = true;
        if (a > bca->max_support && f > 0) {
            bca->max_support = a;
            bca->max_frac = f;
        }
    }
    return bca->per_sample ? sample_passed
                           : sum_a >= bca->min_support && sum_t > 0 && (float)sum_a / (float)sum_t >= bca->min_frac;
}

// A reference mostly of N near the column is not worth the realignment.
bool mostly_n(const gap_column& c)
{
    int scanned = 0, n_count = 0;
    for (int i = c.pos; i < c.ref_len && scanned < c.max_qlen && c.ref[i]; ++i, ++scanned)
        if (c.ref[i] == 'N') ++n_count;
    return (int64_t)2 * n_count > (int64_t)c.pos + scanned;
}

// The distinct candidate lengths, ascending, into w.types.
void distinct_types(bcf_gap_scratch& w)
{
    std::sort(w.cand.begin(), w.cand.end());
    w.types.clear();
    for (size_t i = 0; i < w.cand.size(); ++i)
        if (i == 0 || w.cand[i] != w.cand[i - 1]) w.types.push_back((int)((int64_t)w.cand[i] - kIndelOffset));
}

// The window around the column, as 4-bit codes, into w.window.
void reference_window(gap_column& c, bcf_gap_scratch& w)
{
    c.left = std::max(0, c.pos - kWindow);
    int right = c.pos + kWindow + (w.types[0] < 0 ? -w.types[0] : 0);
    right = std::min(right, c.ref_len);
    int k = c.pos;
    while (k < right && c.ref[k]) ++k;
    c.right = k;
    c.W = c.right - c.left;
    w.window.resize((size_t)c.W);
    for (int i = 0; i < c.W; ++i) w.window[(size_t)i] = bam_nt16_table[(uint8_t)c.ref[c.left + i]];
}

// Counts, per window position, the bases of sample s's reads that agree and disagree with it.
void count_mismatches(const gap_column& c, int s, bcf_gap_scratch& w)
{
    std::fill(w.match.begin(), w.match.end(), 0);
    std::fill(w.mism.begin(), w.mism.end(), 0);
    for (int i = 0; i < c.n_plp[s]; ++i) {
        const bam1* b = c.plp[s][i].b;
        const uint32_t* cigar = bam1_cigar(b);
        const uint8_t* seq = bam1_seq(b);
        int x = b->core.pos, y = 0;
        for (int k = 0; k < b->core.n_cigar; ++k) {
            const uint32_t cw = bam_cigar_get(cigar, k);
            const int op = (int)bam_cigar_op(cw), l = (int)bam_cigar_oplen(cw);
            if (op == BAM_CIGAR_MATCH || op == BAM_CIGAR_EQUAL || op == BAM_CIGAR_DIFF) {
                for (int j = 0; j < l; ++j) {
                    const int xx = x + j, yy = y + j;
                    if (xx < c.left || xx >= c.right || yy >= b->core.l_qseq) continue;
                    if (bam1_seqi(seq, yy) == w.window[(size_t)(xx - c.left)])
                        ++w.match[(size_t)(xx - c.left)];
                    else
                        ++w.mism[(size_t)(xx - c.left)];
                }
                x += l;
                y += l;
            } else if (op == BAM_CIGAR_DEL || op == BAM_CIGAR_REF_SKIP) {
                x += l;
            } else if (op == BAM_CIGAR_INS || op == BAM_CIGAR_SOFT_CLIP) {
                y += l;
            }
        }
    }
}

// Per sample, the window with its two positions of most mismatches masked unless the reads
// mostly agree with the reference there: likely SNPs should not count against a candidate.
void mask_likely_snps(const gap_column& c, bcf_gap_scratch& w)
{
    const size_t W = (size_t)c.W;
    w.masked.resize((size_t)c.n * W);
    w.match.resize(W);
    w.mism.resize(W);
    for (int s = 0; s < c.n; ++s) {
        uint8_t* m = w.masked.data() + (size_t)s * W;
        std::copy(w.window.begin(), w.window.end(), m);
        count_mismatches(c, s, w);
        int max1 = -1, max2 = -1, i1 = -1, i2 = -1;
        for (int i = 0; i < c.W; ++i) {
            if (w.mism[(size_t)i] >= max1) {
                max2 = max1;
                i2 = i1;
                max1 = w.mism[(size_t)i];
                i1 = i;
            } else if (w.mism[(size_t)i] >= max2) {
                max2 = w.mism[(size_t)i];
                i2 = i;
            }
        }
        for (int i : {i1, i2}) {
            if (i < 0) continue;
            const int total = w.match[(size_t)i] + w.mism[(size_t)i];
            if (!(total > 0 && 10 * w.match[(size_t)i] >= 7 * total)) m[i] = 15;
        }
    }
}

// Length of the homopolymer run the base after the column belongs to.
int homopolymer_run(const gap_column& c)
{
    const int b = c.pos + 1 < c.ref_len ? bam_nt16_table[(uint8_t)c.ref[c.pos + 1]] : 15;
    if (b == 15) return 1;
    int i = c.pos + 2;
    while (i < c.ref_len && c.ref[i] && bam_nt16_table[(uint8_t)c.ref[i]] == b) ++i;
    int j = c.pos;
    while (j >= 0 && bam_nt16_table[(uint8_t)c.ref[j]] == b) --j;
    return i - j - 1;
}

// Consensus of each insertion into w.inscns; one whose reads mostly show N at some offset is
// dropped (its type becomes 0).
void insertion_consensus(const gap_column& c, bcf_gap_scratch& w)
{
    const int max_ins = c.max_ins;
    w.inscns.assign((size_t)c.n_types * (size_t)std::max(max_ins, 1), 4);
    if (max_ins <= 0) return;
    for (int t = 0; t < c.n_types; ++t) {
        const int len = w.types[(size_t)t];
        if (len <= 0) continue;
        w.counts.assign((size_t)len * 5, 0);
        for (int s = 0; s < c.n; ++s) {
            for (int i = 0; i < c.n_plp[s]; ++i) {
                const bam_pileup_entry* p = &c.plp[s][i];
                if (p->indel != len) continue;
                const uint8_t* seq = bam1_seq(p->b);
                for (int j = 0; j < len; ++j) {
                    const int qo = p->qpos + 1 + j;
                    if (qo < 0 || qo >= p->b->core.l_qseq) break;
                    ++w.counts[(size_t)j * 5 + bam_nt16_nt4_table[bam1_seqi(seq, qo)]];
                }
            }
        }
        for (int j = 0; j < len; ++j) {
            int best = 4, max = 0;
            for (int k = 0; k < 5; ++k) {
                if (w.counts[(size_t)j * 5 + k] > max) {
                    max = w.counts[(size_t)j * 5 + k];
                    best = k;
                }
            }
            if (best == 4 && max > 0) {
                w.types[(size_t)t] = 0;
                break;
            }
            w.inscns[(size_t)t * max_ins + j] = (char)best;
        }
    }
}

// How far the alleles reach into the reference: the longest stretch after the column that
// repeats some indel's sequence.
int indel_reach(const gap_column& c, const bcf_gap_scratch& w)
{
    int reach = 0;
    for (int t = 0; t < c.n_types; ++t) {
        const int v = w.types[(size_t)t];
        if (v == 0) continue;
        const int l = std::abs(v);
        int score = 0, max = 0, max_i = c.pos;
        for (int j = 0; c.pos + 1 + j < c.ref_len && c.ref[c.pos + 1 + j]; ++j) {
            const int b = std::toupper((unsigned char)c.ref[c.pos + 1 + j]);
            const int tmpl = v < 0 ? std::toupper((unsigned char)c.ref[c.pos + 1 + j % l])
                                   : "ACGTN"[(int)w.inscns[(size_t)t * c.max_ins + j % l]];
            score += b == tmpl ? 1 : -10;
            if (score < 0) break;
            if (score > max) {
                max = score;
                max_i = c.pos + 1 + j;
            }
        }
        reach = std::max(reach, max_i - c.pos);
    }
    return reach;
}

// Sample s's candidate reference of type t into w.cand_ref: the masked window with the indel
// applied, padded with N.
void candidate_reference(const gap_column& c, int s, int t, bcf_gap_scratch& w)
{
    const int v = w.types[(size_t)t];
    const uint8_t* m = w.masked.data() + (size_t)s * c.W;
    size_t k = 0;
    for (int i = c.left; i <= c.pos; ++i) w.cand_ref[k++] = bam_nt16_nt4_table[m[i - c.left]];
    int i = c.pos + 1;
    if (v < 0) {
        i += -v;
    } else {
        for (int j = 0; j < v; ++j) w.cand_ref[k++] = (uint8_t)w.inscns[(size_t)t * c.max_ins + j];
    }
    for (; i < c.right; ++i) w.cand_ref[k++] = bam_nt16_nt4_table[m[i - c.left]];
    std::fill(w.cand_ref.begin() + (long)k, w.cand_ref.end(), 4);
}

// Realigns read b against the candidate reference of type length v (w.cand_ref) and stores its
// two packed scores at `at`; a read that cannot be aligned keeps 0 there.
void realign_read(const gap_column& c, const bam1* b, int v, size_t at, probaln_mat_buffers** slot, bcf_gap_scratch& w)
{
    if ((b->core.flag & BAM_FLAG_UNMAPPED) || has_ref_skip(b) || b->core.l_qseq <= 0) return;
    const int absv = std::abs(v);
    const kpa_par par1 = {0.0001f, 0.01f, absv + 3};
    const kpa_par par2 = {0.000001f, 0.001f, absv + 3};
    int tbeg, tend;
    const int qbeg = tpos2qpos(b, c.left, true, &tbeg);
    int qend = tpos2qpos(b, c.right, false, &tend);
    if (v < 0) tbeg = std::max(tbeg - absv, c.left);
    tbeg = std::min(std::max(tbeg, c.left), c.right);
    tend = std::min(std::max(tend, tbeg), c.right);
    qend = std::min(qend, b->core.l_qseq);
    // Nothing of the read inside the window: no score to normalise.
    if (qend <= qbeg) return;
    const int lq = qend - qbeg;
    w.query.resize((size_t)lq);
    w.qual.resize((size_t)lq);
    const uint8_t* seq = bam1_seq(b);
    const uint8_t* bq = bam1_qual(b);
    const uint8_t* zq_tag = bam_aux_get(b, "ZQ");
    const char* zq = zq_tag ? bam_aux2Z(zq_tag) : nullptr;
    const int zq_len = zq ? (int)std::strlen(zq) : 0;
    for (int j = 0; j < lq; ++j) {
        const int y = qbeg + j;
        w.query[(size_t)j] = bam_nt16_nt4_table[bam1_seqi(seq, y)];
        uint8_t q = bq[y];
        // BAQ keeps the difference to the raw quality in ZQ; realignment wants the raw one.
        if (y < zq_len) q = (uint8_t)(q + (uint8_t)zq[y] - 64);
        w.qual[(size_t)j] = (uint8_t)std::min(30, std::max(7, (int)q));
    }
    const int l_ref = tend - tbeg + absv;
    const uint8_t* r0 = w.cand_ref.data() + (tbeg - c.left);
    const int s1 = kpa_glocal(r0, l_ref, w.query.data(), lq, w.qual.data(), &par1, nullptr, nullptr, slot);
    if (s1 == KPA_NOT_DONE || s1 == INT_MAX) return;
    auto normalised = [lq](int sc) {
        const double x = (double)sc * 100 / lq + 0.499;
        return x >= 255 ? 255 : (int)x;
    };
    w.score1[at] = w.score2[at] = (int64_t)s1 * 256 + normalised(s1);
    if (s1 > 5) {
        const int s2 = kpa_glocal(r0, l_ref, w.query.data(), lq, w.qual.data(), &par2, nullptr, nullptr, slot);
        if (s2 != KPA_NOT_DONE && s2 != INT_MAX) w.score2[at] = (int64_t)s2 * 256 + normalised(s2);
    }
}

// Realigns every read against every candidate: w.score1 and w.score2, entry-major.
void realign_reads(const gap_column& c, probaln_mat_buffers** slot, bcf_gap_scratch& w)
{
    const size_t cells = (size_t)c.n_total * c.n_types;
    w.score1.assign(cells, 0);
    w.score2.assign(cells, 0);
    w.cand_ref.resize((size_t)c.W + 2 + 2 * (size_t)c.max_abs);
    for (int t = 0; t < c.n_types; ++t) {
        int K = 0;
        for (int s = 0; s < c.n; ++s) {
            candidate_reference(c, s, t, w);
            for (int e = 0; e < c.n_plp[s]; ++e, ++K)
                realign_read(c, c.plp[s][e].b, w.types[(size_t)t], (size_t)K * c.n_types + t, slot, w);
        }
    }
}

// Writes every entry's qualities and best type (an index into w.types), and sums per type
// the quality its reads give it into w.sum.
void annotate_entries(const gap_column& c, const bcf_call_aux* bca, int l_run, bcf_gap_scratch& w)
{
    w.sum.assign((size_t)c.n_types, 0);
    int K = 0;
    for (int s = 0; s < c.n; ++s) {
        for (int e = 0; e < c.n_plp[s]; ++e, ++K) {
            int best1, best2, l;
            const size_t row = (size_t)K * c.n_types;
            const int q1 = indel_quality(&w.score1[row], c.n_types, c.ref_type, w.types, &best1, &l);
            const int q2 = indel_quality(&w.score2[row], c.n_types, c.ref_type, w.types, &best2, nullptr);
            double seq_q = (double)bca->openQ + (double)(l - 1) * bca->extQ;
            const double tandem_q = l_run >= 3 ? (int64_t)((double)l * bca->tandemQ / l_run + 0.499) : 1000;
            seq_q = std::min(seq_q, tandem_q);
            // Eight bits of the annotation hold it, whatever the options were.
            const int sq = seq_q <= 0 ? 0 : seq_q >= 255 ? 255 : (int)seq_q;
            const int indel_q = std::min(255, std::min(q1, q2));
            c.plp[s][e].aux = bcf_call_indel_aux(indel_q, sq, best2);
            w.sum[(size_t)best2] += std::min(indel_q, sq);
        }
    }
}

// Keeps the reference and the three types with the most quality in the state's indel_types
// and ins_seqs. False, with the state's insertions as they were, when memory runs out.
bool keep_best_types(const gap_column& c, bcf_call_aux* bca, bcf_gap_scratch& w)
{
    const int max_ins = c.max_ins;
    if (max_ins > 0) {
        void* p = std::realloc(bca->ins_seqs, 4 * (size_t)max_ins);
        if (!p) return false;
        bca->ins_seqs = static_cast<char*>(p);
    }
    w.order.resize((size_t)c.n_types);
    for (int t = 0; t < c.n_types; ++t) w.order[(size_t)t] = t;
    std::sort(w.order.begin(), w.order.end(), [&w](int a, int b) {
        return w.sum[(size_t)a] != w.sum[(size_t)b] ? w.sum[(size_t)a] > w.sum[(size_t)b] : a > b;
    });
    const int ref_type = c.ref_type;
    std::stable_partition(w.order.begin(), w.order.end(), [ref_type](int t) { return t == ref_type; });
    const int n_kept = std::min(c.n_types, 4);
    for (int k = 0; k < 4; ++k) bca->indel_types[k] = 10000;
    for (int k = 0; k < n_kept; ++k) bca->indel_types[k] = w.types[(size_t)w.order[(size_t)k]];
    bca->max_ins = max_ins;
    if (max_ins > 0) {
        std::memset(bca->ins_seqs, 4, 4 * (size_t)max_ins);
        for (int k = 0; k < n_kept; ++k)
            std::memcpy(bca->ins_seqs + (size_t)k * max_ins, &w.inscns[(size_t)w.order[(size_t)k] * max_ins],
                        (size_t)max_ins);
    }
    return true;
}

// Entries now name their type by its slot among the kept ones; returns how many entries
// support a type other than the reference.
int renumber_entries(const gap_column& c, const bcf_call_aux* bca, const bcf_gap_scratch& w)
{
    int n_alt = 0;
    for (int s = 0; s < c.n; ++s) {
        for (int e = 0; e < c.n_plp[s]; ++e) {
            bam_pileup_entry* p = &c.plp[s][e];
            const int value = w.types[(size_t)bcf_call_indel_type(p->aux)];
            int k = 0;
            while (k < 4 && bca->indel_types[k] != value) ++k;
            if (k == 4)
                p->aux = bcf_call_indel_aux(0, 0, 4);
            else
                p->aux = bcf_call_indel_aux(bcf_call_indel_q(p->aux), bcf_call_seq_q(p->aux), k);
            if (k != 0) ++n_alt;
        }
    }
    return n_alt;
}

int gap_prep(gap_column& c, bcf_call_aux* bca, const bcf_rghash* rghash, probaln_mat_buffers** slot)
{
    if (!bca->gap_scratch) bca->gap_scratch = new bcf_gap_scratch;
    bcf_gap_scratch& w = *bca->gap_scratch;
    for (int s = 0; s < c.n; ++s) c.n_total += c.n_plp[s];

    // Reads outside the listed read groups take no part in finding candidates.
    if (rghash && !mark_excluded_read_groups(c, rghash, w)) return -1;
    if (!any_indel(c)) return -1;
    const bool passed = collect_candidates(c, bca, rghash != nullptr, w);
    if (mostly_n(c)) return -1;
    distinct_types(w);
    if (w.types.size() == 1 || !passed) return -1;
    if (w.types.size() >= (size_t)kMaxTypes) {
        if (bam_verbose >= 2)
            std::fprintf(stderr, "[%s] excessive INDEL alleles at position %d. Skip the position.\n",
                         "bcf_call_gap_prep", c.pos + 1);
        return -1;
    }
    c.n_types = (int)w.types.size();
    c.ref_type = (int)(std::find(w.types.begin(), w.types.end(), 0) - w.types.begin());
    for (int v : w.types) c.max_abs = std::max(c.max_abs, std::abs(v));
    c.max_ins = w.types.back() > 0 ? w.types.back() : 0;

    reference_window(c, w);
    mask_likely_snps(c, w);
    const int l_run = homopolymer_run(c);
    insertion_consensus(c, w);
    bca->indel_reg = indel_reach(c, w);
    realign_reads(c, slot, w);
    annotate_entries(c, bca, l_run, w);
    if (!keep_best_types(c, bca, w)) return -2;
    return renumber_entries(c, bca, w) > 0 ? 0 : -1;
}

}  // namespace

bcf_rghash* bcf_call_add_rg(bcf_rghash* set, const char* header_text, const char* platforms)
{
    if (!header_text || !platforms) return set;
    if (!set) set = new bcf_rghash;
    const std::string_view list(platforms);
    const char* p = header_text;
    while ((p = std::strstr(p, "@RG\t")) != nullptr) {
        const char* next = std::strstr(p + 4, "@RG\t");
        const char* id = std::strstr(p, "\tID:");
        const char* pl = std::strstr(p, "\tPL:");
        p += 4;
        if (!id || !pl || (next && (next < id || next < pl))) continue;
        const std::string_view platform = tag_value(pl + 4);
        if (list.find(platform) == std::string_view::npos) continue;
        set->ids.emplace(tag_value(id + 4));
    }
    return set;
}

void bcf_call_del_rghash(bcf_rghash* set) { delete set; }

int bcf_call_gap_prep(int n, const int* n_plp, bam_pileup_entry** plp, int pos, bcf_call_aux* bca, const char* ref,
                      int ref_len, const bcf_rghash* rghash, probaln_mat_buffers** slot)
{
    if (!ref || !bca || pos < 0 || pos >= ref_len) return -1;
    gap_column c{n, n_plp, plp, pos, ref, ref_len};
    try {
        return gap_prep(c, bca, rghash, slot);
    } catch (const std::bad_alloc&) {
        return -2;
    }
}
