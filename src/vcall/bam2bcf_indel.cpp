#include "vcall/bam2bcf_indel.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_pileup.h"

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

    // Reads outside the listed read groups are marked and take no part in finding candidates.
    if (rghash) {
        bool any = false;
        for (int s = 0; s < n; ++s) {
            for (int i = 0; i < n_plp[s]; ++i) {
                bam_pileup_entry* p = &plp[s][i];
                p->aux = 1;
                const uint8_t* rg = bam_aux_get(p->b, "RG");
                const char* v = rg ? bam_aux2Z(rg) : nullptr;
                if (v && rghash->ids.find(std::string_view(v)) != rghash->ids.end()) {
                    p->aux = 0;
                    any = true;
                }
            }
        }
        if (!any) return -1;
    }
    {
        bool any = false;
        for (int s = 0; s < n && !any; ++s)
            for (int i = 0; i < n_plp[s] && !any; ++i) any = plp[s][i].indel != 0;
        if (!any) return -1;
    }

    // Candidates.
    std::vector<uint32_t> cand(1, kIndelOffset);
    bca->max_support = 0;
    bca->max_frac = 0;
    int64_t sum_a = 0, sum_t = 0;
    int max_qlen = 0, n_total = 0;
    bool sample_passed = false;
    for (int s = 0; s < n; ++s) {
        int a = 0, t = 0;
        for (int i = 0; i < n_plp[s]; ++i) {
            const bam_pileup_entry* p = &plp[s][i];
            max_qlen = std::max(max_qlen, (int)bam_cigar2qlen(&p->b->core, bam1_cigar(p->b)));
            if (rghash && p->aux == 1) continue;
            ++t;
            if (p->indel != 0) {
                ++a;
                cand.push_back((uint32_t)((int64_t)p->indel + kIndelOffset));
            }
        }
        n_total += n_plp[s];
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

    // A reference mostly of N near the column is not worth the realignment.
    {
        int scanned = 0, n_count = 0;
        for (int i = pos; i < ref_len && scanned < max_qlen && ref[i]; ++i, ++scanned)
            if (ref[i] == 'N') ++n_count;
        if ((int64_t)2 * n_count > (int64_t)pos + scanned) return -1;
    }

    std::sort(cand.begin(), cand.end());
    std::vector<int> types;
    for (size_t i = 0; i < cand.size(); ++i)
        if (i == 0 || cand[i] != cand[i - 1]) types.push_back((int)((int64_t)cand[i] - kIndelOffset));
    const bool passed = bca->per_sample
                            ? sample_passed
                            : sum_a >= bca->min_support && sum_t > 0 && (float)sum_a / (float)sum_t >= bca->min_frac;
    if (types.size() == 1 || !passed) return -1;
    if (types.size() >= (size_t)kMaxTypes) {
        if (bam_verbose >= 2)
            std::fprintf(stderr, "[%s] excessive INDEL alleles at position %d. Skip the position.\n",
                         "bcf_call_gap_prep", pos + 1);
        return -1;
    }
    const int n_types = (int)types.size();
    const int ref_type = (int)(std::find(types.begin(), types.end(), 0) - types.begin());
    int max_abs = 0;
    for (int v : types) max_abs = std::max(max_abs, std::abs(v));

    // The window around the column, as 4-bit codes.
    const int left = std::max(0, pos - kWindow);
    int right = pos + kWindow + (types[0] < 0 ? -types[0] : 0);
    right = std::min(right, ref_len);
    {
        int k = pos;
        while (k < right && ref[k]) ++k;
        right = k;
    }
    const int W = right - left;
    std::vector<uint8_t> window((size_t)W);
    for (int i = 0; i < W; ++i) window[(size_t)i] = bam_nt16_table[(uint8_t)ref[left + i]];

    // Per sample, the window with its two positions of most mismatches masked unless the reads
    // mostly agree with the reference there: likely SNPs should not count against a candidate.
    std::vector<std::vector<uint8_t>> masked((size_t)n, window);
    {
        std::vector<int> match((size_t)W), mism((size_t)W);
        for (int s = 0; s < n; ++s) {
            std::fill(match.begin(), match.end(), 0);
            std::fill(mism.begin(), mism.end(), 0);
            for (int i = 0; i < n_plp[s]; ++i) {
                const bam1* b = plp[s][i].b;
                const uint32_t* cigar = bam1_cigar(b);
                const uint8_t* seq = bam1_seq(b);
                int x = b->core.pos, y = 0;
                for (int k = 0; k < b->core.n_cigar; ++k) {
                    const uint32_t w = bam_cigar_get(cigar, k);
                    const int op = (int)bam_cigar_op(w), l = (int)bam_cigar_oplen(w);
                    if (op == BAM_CIGAR_MATCH || op == BAM_CIGAR_EQUAL || op == BAM_CIGAR_DIFF) {
                        for (int j = 0; j < l; ++j) {
                            const int xx = x + j, yy = y + j;
                            if (xx < left || xx >= right || yy >= b->core.l_qseq) continue;
                            if (bam1_seqi(seq, yy) == window[(size_t)(xx - left)])
                                ++match[(size_t)(xx - left)];
                            else
                                ++mism[(size_t)(xx - left)];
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
            int max1 = -1, max2 = -1, i1 = -1, i2 = -1;
            for (int i = 0; i < W; ++i) {
                if (mism[(size_t)i] >= max1) {
                    max2 = max1;
                    i2 = i1;
                    max1 = mism[(size_t)i];
                    i1 = i;
                } else if (mism[(size_t)i] >= max2) {
                    max2 = mism[(size_t)i];
                    i2 = i;
                }
            }
            for (int i : {i1, i2}) {
                if (i < 0) continue;
                const int total = match[(size_t)i] + mism[(size_t)i];
                if (!(total > 0 && 10 * match[(size_t)i] >= 7 * total)) masked[(size_t)s][(size_t)i] = 15;
            }
        }
    }

    // Length of the homopolymer run the base after the column belongs to.
    int l_run;
    {
        const int c = pos + 1 < ref_len ? bam_nt16_table[(uint8_t)ref[pos + 1]] : 15;
        if (c == 15) {
            l_run = 1;
        } else {
            int i = pos + 2;
            while (i < ref_len && ref[i] && bam_nt16_table[(uint8_t)ref[i]] == c) ++i;
            int j = pos;
            while (j >= 0 && bam_nt16_table[(uint8_t)ref[j]] == c) --j;
            l_run = i - j - 1;
        }
    }

    // Consensus of each insertion; one whose reads mostly show N at some offset is dropped.
    const int max_ins = types.back() > 0 ? types.back() : 0;
    std::vector<char> inscns((size_t)n_types * (size_t)std::max(max_ins, 1), 4);
    if (max_ins > 0) {
        std::vector<int> counts;
        for (int t = 0; t < n_types; ++t) {
            const int len = types[(size_t)t];
            if (len <= 0) continue;
            counts.assign((size_t)len * 5, 0);
            for (int s = 0; s < n; ++s) {
                for (int i = 0; i < n_plp[s]; ++i) {
                    const bam_pileup_entry* p = &plp[s][i];
                    if (p->indel != len) continue;
                    const uint8_t* seq = bam1_seq(p->b);
                    for (int j = 0; j < len; ++j) {
                        const int qo = p->qpos + 1 + j;
                        if (qo < 0 || qo >= p->b->core.l_qseq) break;
                        ++counts[(size_t)j * 5 + bam_nt16_nt4_table[bam1_seqi(seq, qo)]];
                    }
                }
            }
            for (int j = 0; j < len; ++j) {
                int best = 4, max = 0;
                for (int k = 0; k < 5; ++k) {
                    if (counts[(size_t)j * 5 + k] > max) {
                        max = counts[(size_t)j * 5 + k];
                        best = k;
                    }
                }
                if (best == 4 && max > 0) {
                    types[(size_t)t] = 0;
                    break;
                }
                inscns[(size_t)t * max_ins + j] = (char)best;
            }
        }
    }

    // How far the alleles reach into the reference: the longest stretch after the column that
    // repeats some indel's sequence.
    bca->indel_reg = 0;
    for (int t = 0; t < n_types; ++t) {
        const int v = types[(size_t)t];
        if (v == 0) continue;
        const int l = std::abs(v);
        int score = 0, max = 0, max_i = pos;
        for (int j = 0; pos + 1 + j < ref_len && ref[pos + 1 + j]; ++j) {
            const int c = std::toupper((unsigned char)ref[pos + 1 + j]);
            const int tmpl = v < 0 ? std::toupper((unsigned char)ref[pos + 1 + j % l])
                                   : "ACGTN"[(int)inscns[(size_t)t * max_ins + j % l]];
            score += c == tmpl ? 1 : -10;
            if (score < 0) break;
            if (score > max) {
                max = score;
                max_i = pos + 1 + j;
            }
        }
        bca->indel_reg = std::max(bca->indel_reg, max_i - pos);
    }

    // Realign every read against every candidate.
    std::vector<int64_t> score1((size_t)n_total * n_types, 0), score2((size_t)n_total * n_types, 0);
    std::vector<uint8_t> cand_ref((size_t)W + 2 + 2 * (size_t)max_abs);
    std::vector<uint8_t> query, qual;
    for (int t = 0; t < n_types; ++t) {
        const int v = types[(size_t)t];
        const int absv = std::abs(v);
        const kpa_par par1 = {0.0001f, 0.01f, absv + 3};
        const kpa_par par2 = {0.000001f, 0.001f, absv + 3};
        int K = 0;
        for (int s = 0; s < n; ++s) {
            const std::vector<uint8_t>& m = masked[(size_t)s];
            size_t k = 0;
            for (int i = left; i <= pos; ++i) cand_ref[k++] = bam_nt16_nt4_table[m[(size_t)(i - left)]];
            int i = pos + 1;
            if (v < 0) {
                i += absv;
            } else {
                for (int j = 0; j < v; ++j) cand_ref[k++] = (uint8_t)inscns[(size_t)t * max_ins + j];
            }
            for (; i < right; ++i) cand_ref[k++] = bam_nt16_nt4_table[m[(size_t)(i - left)]];
            std::fill(cand_ref.begin() + (long)k, cand_ref.end(), 4);

            for (int e = 0; e < n_plp[s]; ++e, ++K) {
                const bam1* b = plp[s][e].b;
                if ((b->core.flag & BAM_FLAG_UNMAPPED) || has_ref_skip(b) || b->core.l_qseq <= 0) continue;
                int tbeg, tend;
                const int qbeg = tpos2qpos(b, left, true, &tbeg);
                int qend = tpos2qpos(b, right, false, &tend);
                if (v < 0) tbeg = std::max(tbeg - absv, left);
                tbeg = std::min(std::max(tbeg, left), right);
                tend = std::min(std::max(tend, tbeg), right);
                qend = std::min(qend, b->core.l_qseq);
                // Nothing of the read inside the window: no score to normalise.
                if (qend <= qbeg) continue;
                const int lq = qend - qbeg;
                query.resize((size_t)lq);
                qual.resize((size_t)lq);
                const uint8_t* seq = bam1_seq(b);
                const uint8_t* bq = bam1_qual(b);
                const uint8_t* zq_tag = bam_aux_get(b, "ZQ");
                const char* zq = zq_tag ? bam_aux2Z(zq_tag) : nullptr;
                const int zq_len = zq ? (int)std::strlen(zq) : 0;
                for (int j = 0; j < lq; ++j) {
                    const int y = qbeg + j;
                    query[(size_t)j] = bam_nt16_nt4_table[bam1_seqi(seq, y)];
                    uint8_t q = bq[y];
                    // BAQ keeps the difference to the raw quality in ZQ; realignment wants the raw one.
                    if (y < zq_len) q = (uint8_t)(q + (uint8_t)zq[y] - 64);
                    qual[(size_t)j] = (uint8_t)std::min(30, std::max(7, (int)q));
                }
                const int l_ref = tend - tbeg + absv;
                const uint8_t* r0 = cand_ref.data() + (tbeg - left);
                const int s1 = kpa_glocal(r0, l_ref, query.data(), lq, qual.data(), &par1, nullptr, nullptr, slot);
                if (s1 == KPA_NOT_DONE || s1 == INT_MAX) continue;
                auto normalised = [lq](int sc) {
                    const double x = (double)sc * 100 / lq + 0.499;
                    return x >= 255 ? 255 : (int)x;
                };
                const size_t at = (size_t)K * n_types + t;
                score1[at] = score2[at] = (int64_t)s1 * 256 + normalised(s1);
                if (s1 > 5) {
                    const int s2 = kpa_glocal(r0, l_ref, query.data(), lq, qual.data(), &par2, nullptr, nullptr, slot);
                    if (s2 != KPA_NOT_DONE && s2 != INT_MAX) score2[at] = (int64_t)s2 * 256 + normalised(s2);
                }
            }
        }
    }

    // Qualities of every entry and the quality each type collects.
    std::vector<int64_t> sum((size_t)n_types, 0);
    {
        int K = 0;
        for (int s = 0; s < n; ++s) {
            for (int e = 0; e < n_plp[s]; ++e, ++K) {
                int best1, best2, l;
                const int q1 = indel_quality(&score1[(size_t)K * n_types], n_types, ref_type, types, &best1, &l);
                const int q2 = indel_quality(&score2[(size_t)K * n_types], n_types, ref_type, types, &best2, nullptr);
                double seq_q = (double)bca->openQ + (double)(l - 1) * bca->extQ;
                const double tandem_q = l_run >= 3 ? (int64_t)((double)l * bca->tandemQ / l_run + 0.499) : 1000;
                seq_q = std::min(seq_q, tandem_q);
                // Eight bits of the annotation hold it, whatever the options were.
                const int sq = seq_q <= 0 ? 0 : seq_q >= 255 ? 255 : (int)seq_q;
                const int indel_q = std::min(255, std::min(q1, q2));
                plp[s][e].aux = (uint32_t)(indel_q | sq << 8 | best2 << 16);
                sum[(size_t)best2] += std::min(indel_q, sq);
            }
        }
    }

    // Keep the reference and the three types with the most quality.
    std::vector<int> order((size_t)n_types);
    for (int t = 0; t < n_types; ++t) order[(size_t)t] = t;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return sum[(size_t)a] != sum[(size_t)b] ? sum[(size_t)a] > sum[(size_t)b] : a > b;
    });
    std::stable_partition(order.begin(), order.end(), [ref_type](int t) { return t == ref_type; });
    const int n_kept = std::min(n_types, 4);
    for (int k = 0; k < 4; ++k) bca->indel_types[k] = 10000;
    for (int k = 0; k < n_kept; ++k) bca->indel_types[k] = types[(size_t)order[(size_t)k]];
    bca->max_ins = max_ins;
    if (max_ins > 0) {
        bca->ins_seqs = static_cast<char*>(std::realloc(bca->ins_seqs, 4 * (size_t)max_ins));
        std::memset(bca->ins_seqs, 4, 4 * (size_t)max_ins);
        for (int k = 0; k < n_kept; ++k)
            std::memcpy(bca->ins_seqs + (size_t)k * max_ins, &inscns[(size_t)order[(size_t)k] * max_ins],
                        (size_t)max_ins);
    }

    // Entries now name their type by its slot among the kept ones.
    int n_alt = 0;
    for (int s = 0; s < n; ++s) {
        for (int e = 0; e < n_plp[s]; ++e) {
            bam_pileup_entry* p = &plp[s][e];
            const int value = types[(size_t)(p->aux >> 16 & 0x3f)];
            int k = 0;
            while (k < 4 && bca->indel_types[k] != value) ++k;
            if (k == 4)
                p->aux = 4u << 16;
            else
                p->aux = (p->aux & 0xffff) | (uint32_t)k << 16;
            if (k != 0) ++n_alt;
        }
    }
    return n_alt > 0 ? 0 : -1;
}
