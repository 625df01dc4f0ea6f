/*
 * Turns pileup columns into variant records in three steps. bcf_call_glfgen reduces one sample's
 * reads to genotype likelihoods and sums, bcf_call_combine joins the samples into one site with
 * its alleles and bias statistics, and bcf_call2bcf writes that site as a record. A bcf_call_aux
 * carries the settings, the error model and the work buffers through all three. Its two
 * read-position histograms gather counts over successive glfgen calls until combine uses and
 * clears them. A negative reference selects indel mode, where alleles are indel types instead of
 * bases.
 */
#include "vcall/bam2bcf.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/bam.h"
#include "bam/bam_pileup.h"
#include "bam/kstring.h"
#include "vcall/bam2bcf_indel.h"
#include "vcall/fet.h"

namespace {

// Also serves as the read length L in mean_diff_to_prob, whose table is on a scale of 100, so with
// this value the table is used unscaled.
constexpr int kPosBins = 100;

// Grows a malloc'd buffer to `bytes`; the old contents stay.
void* grow(void* p, size_t bytes) { return std::realloc(p, bytes ? bytes : 1); }

// Returns null when a part cannot be allocated. The calloc matters: buffers not made yet are null
// and their capacities 0, so the first use grows them and a half-built state can go through the
// normal teardown.
bcf_call_aux* call_init(int min_baseQ, int n_errmod_bases, double theta)
{
    auto* bca = static_cast<bcf_call_aux*>(std::calloc(1, sizeof(bcf_call_aux)));
    if (!bca) return nullptr;
    bca->capQ = 60;
    bca->openQ = 40;
    bca->extQ = 20;
    bca->tandemQ = 100;
    bca->min_baseQ = min_baseQ;
    bca->min_support = 1;
    bca->min_frac = 0.002;
    // A theta of 0 or less selects 0.17; otherwise the model gets 1 - theta, so a theta of 0.83
    // gives the same 0.17.
    bca->errmod = errmod_init_w_sz(n_errmod_bases, theta <= 0 ? 0.17f : float(1.0 - theta));
    bca->n_pos_bins = kPosBins;
    bca->ref_pos_hist = static_cast<int32_t*>(std::calloc(kPosBins, sizeof(int32_t)));
    bca->alt_pos_hist = static_cast<int32_t*>(std::calloc(kPosBins, sizeof(int32_t)));
    bca->rng_state = static_cast<rand48_state*>(std::calloc(1, sizeof(rand48_state)));
    if (!bca->errmod || !bca->ref_pos_hist || !bca->alt_pos_hist || !bca->rng_state) {
        bcf_call_destroy(bca);
        return nullptr;
    }
    return bca;
}

// Frees the buffers one state owns, but neither the error model, which copies share, nor the state
// itself. Pointers are cleared so that the same memory is not freed again through them.
void release_one(bcf_call_aux* bca)
{
    if (bca->n_pos_bins) {
        std::free(bca->ref_pos_hist);
        std::free(bca->alt_pos_hist);
        bca->ref_pos_hist = bca->alt_pos_hist = nullptr;
        bca->n_pos_bins = 0;
    }
    std::free(bca->rng_state);
    std::free(bca->bases);
    std::free(bca->ins_seqs);
    bcf_call_del_gap_scratch(bca->gap_scratch);
    bca->gap_scratch = nullptr;
    bca->rng_state = nullptr;
    bca->bases = nullptr;
    bca->ins_seqs = nullptr;
}

// For 64-bit sums stored in 32-bit record fields: a value out of range stays at the limit instead
// of wrapping, so 3000000000 becomes 2147483647.
int32_t saturate32(int64_t v) { return (int32_t)std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX); }

// The bin of a read's base at query offset qpos: its place along the aligned part of the read.
// The aligned length counts M, =, X and I; soft clips before the base move it back.
int read_pos_bin(const bam1* b, int qpos, int n_bins)
{
    const uint32_t* cigar = bam1_cigar(b);
    // c counts the read bases consumed so far and len only the aligned ones; p is the 1-based
    // place of the base. Deletions and reference skips use no read bases and change none of them.
    int64_t c = 0, len = 0, p = qpos + 1;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        const int op = (int)bam_cigar_op(w), l = (int)bam_cigar_oplen(w);
        if (op == BAM_CIGAR_MATCH || op == BAM_CIGAR_EQUAL || op == BAM_CIGAR_DIFF || op == BAM_CIGAR_INS) {
            c += l;
            len += l;
        } else if (op == BAM_CIGAR_SOFT_CLIP) {
            c += l;
            // Only a clip that ends before the base shifts it. With 5S95M and qpos 10, p goes from
            // 11 to 6, len is 95, and the bin is 6 * 100 / 96 = 6.
            if (c <= qpos) p -= l;
        }
    }
    // Integer arithmetic: the exact floor of p / (len + 1) x n_bins.
    int64_t bin = p * n_bins / (len + 1);
    // The result indexes the histograms directly. A read without a CIGAR has len 0, and p * n_bins
    // could then lie far past the last bin.
    return (int)std::min<int64_t>(std::max<int64_t>(bin, 0), n_bins - 1);
}

}  // namespace

bcf_call_aux* bcf_call_init(int min_baseQ, double theta) { return call_init(min_baseQ, -1, theta); }

bcf_call_aux* bcf_call_init_w_sz(int min_baseQ, int n_errmod_bases, double theta)
{
    return call_init(min_baseQ, n_errmod_bases, theta);
}

// Makes dst a working copy of src, allocating it when null. The copy keeps its own buffers but
// shares src's error model, so it must be released with bcf_call_destroy_keep_errmod, and the
// model must outlive it.
bcf_call_aux* get_temp_bca(bcf_call_aux* dst, const bcf_call_aux* src)
{
    if (!dst) dst = static_cast<bcf_call_aux*>(std::calloc(1, sizeof(bcf_call_aux)));
    const int bins = src->n_pos_bins;
    int32_t* ref_hist = dst->ref_pos_hist;
    int32_t* alt_hist = dst->alt_pos_hist;
    // The histograms start at zero instead of taking src's counts, so that add_to_bca later adds
    // only what was counted in the copy.
    if (dst->n_pos_bins >= bins && ref_hist && alt_hist) {
        std::memset(ref_hist, 0, sizeof(int32_t) * (size_t)bins);
        std::memset(alt_hist, 0, sizeof(int32_t) * (size_t)bins);
    } else {
        std::free(ref_hist);
        std::free(alt_hist);
        ref_hist = static_cast<int32_t*>(std::calloc((size_t)std::max(bins, 1), sizeof(int32_t)));
        alt_hist = static_cast<int32_t*>(std::calloc((size_t)std::max(bins, 1), sizeof(int32_t)));
    }
    char* ins = dst->ins_seqs;
    // Room for four rows of max_ins bases, one row per indel type. The capacity must be compared
    // here, before the struct copy below overwrites dst->max_ins.
    if (!ins || dst->max_ins < src->max_ins) ins = static_cast<char*>(grow(ins, 4 * (size_t)src->max_ins));
    // `bases` keeps its capacity across copies, so a state refreshed at every column grows it
    // only when a column is deeper than every earlier one.
    uint16_t* bases = dst->bases;
    int32_t bases_cap = bases ? dst->max_bases : 0;
    if (!bases || bases_cap < src->max_bases) {
        bases_cap = src->max_bases;
        bases = static_cast<uint16_t*>(grow(bases, sizeof(uint16_t) * (size_t)bases_cap));
    }
    rand48_state* rng = dst->rng_state;
    if (!rng) rng = static_cast<rand48_state*>(std::malloc(sizeof(rand48_state)));
    bcf_gap_scratch* gap_scratch = dst->gap_scratch;

    *dst = *src;
    // The struct copy has just put src's pointers into dst. Putting dst's own back keeps the two
    // states from writing to, and later freeing, the same memory.
    dst->ref_pos_hist = ref_hist;
    dst->alt_pos_hist = alt_hist;
    dst->ins_seqs = ins;
    dst->bases = bases;
    // The real capacity, which may exceed src's; taking src's would make the next refresh grow the
    // buffer needlessly.
    dst->max_bases = bases_cap;
    if (src->ins_seqs && src->max_ins > 0) std::memcpy(ins, src->ins_seqs, 4 * (size_t)src->max_ins);
    if (src->bases && src->max_bases > 0) std::memcpy(bases, src->bases, sizeof(uint16_t) * (size_t)src->max_bases);
    // Never the source's generator: copies refreshed at every column each draw from the zero state.
    rand48_reset(rng);
    dst->rng_state = rng;
    dst->gap_scratch = gap_scratch;
    return dst;
}

// Merges a working copy back. Histogram counts are added up, while the inserted sequences and
// packed bases are overwritten by src's, so after several merges those come from the later ones.
// The other settings of dst stay.
void add_to_bca(bcf_call_aux* dst, const bcf_call_aux* src)
{
    if (dst->max_ins < src->max_ins || !dst->ins_seqs) {
        dst->ins_seqs = static_cast<char*>(grow(dst->ins_seqs, 4 * (size_t)src->max_ins));
        dst->max_ins = src->max_ins;
    }
    if (src->ins_seqs && src->max_ins > 0) std::memcpy(dst->ins_seqs, src->ins_seqs, 4 * (size_t)src->max_ins);
    if (dst->max_bases < src->max_bases || !dst->bases) {
        dst->bases = static_cast<uint16_t*>(grow(dst->bases, sizeof(uint16_t) * (size_t)src->max_bases));
        dst->max_bases = src->max_bases;
    }
    if (src->bases && src->max_bases > 0)
        std::memcpy(dst->bases, src->bases, sizeof(uint16_t) * (size_t)src->max_bases);
    // The smaller bin count keeps both states' histograms within their bounds.
    const int bins = std::min(src->n_pos_bins, dst->n_pos_bins);
    for (int i = 0; i < bins; ++i) {
        dst->ref_pos_hist[i] += src->ref_pos_hist[i];
        dst->alt_pos_hist[i] += src->alt_pos_hist[i];
    }
}

// Adds one read to the ten sums of base b, laid out as pairs indexed by strand (0 or 1): count,
// base quality, its square, mapping quality, its square. A read with strand 1, base quality 30 and
// mapping quality 60 adds 1, 30, 900, 60 and 3600 to entries 1, 3, 5, 7 and 9.
void record_stat(int64_t stats[5][10], int b, int base_q, int map_q, int strand)
{
    if (b > 4) {
        std::fprintf(stderr, "bam2bcf, record_stat(): b > 4 (b==%d)\n", b);
        bcf_exit(101);
    }
    int64_t* s = stats[b];
    s[strand] += 1;
    s[2 + strand] += base_q;
    s[4 + strand] += (int64_t)base_q * base_q;
    s[6 + strand] += map_q;
    s[8 + strand] += (int64_t)map_q * map_q;
}

// Returns the number of reads used, or -1 for an empty column. r is cleared first, so even an
// empty sample can go into bcf_call_combine and adds nothing to its sums.
int bcf_call_glfgen(int n, const bam_pileup_entry* pl, int ref, bcf_call_aux* bca, bcf_call_sample_result* r)
{
    std::memset(r, 0, sizeof(*r));
    const bool indel = ref < 0;
    const int ref4 = indel ? 4 : bam_nt16_nt4_table[ref & 0xf];
    if (n <= 0) return -1;
    // Capacity grows to a power of two, 300 reads giving 512. Each read adds at most one entry, so
    // room for n is enough for the loop below.
    if (bca->max_bases < n) {
        int m = 1;
        while (m < n) m <<= 1;
        bca->max_bases = m;
        bca->bases = static_cast<uint16_t*>(grow(bca->bases, sizeof(uint16_t) * (size_t)m));
    }
    for (int i = 0; i < n; ++i) {
        const bam_pileup_entry* p = &pl[i];
        const bam1* b = p->b;
        if (p->is_del || p->is_refskip || (b->core.flag & BAM_FLAG_UNMAPPED)) continue;
        // Counted before the quality filter, so raw_depth can exceed depth; the record's DP is
        // built from raw_depth.
        ++r->raw_depth;
        // A read stored without bases shows nothing at the column.
        if (p->qpos < 0 || p->qpos >= b->core.l_qseq) continue;
        int base_q, seq_q;
        if (indel) {
            base_q = bcf_call_indel_q(p->aux);
            seq_q = bcf_call_seq_q(p->aux);
        } else {
            base_q = bam1_qual(b)[p->qpos];
            // High enough never to be the smallest of the three qualities after the limit of 63,
            // so a plain base is judged by its base and mapping quality alone.
            seq_q = 99;
        }
        // Tests the quality before mapping quality can lower it, so a good base in a poorly mapped
        // read stays in with a small q.
        if (base_q < bca->min_baseQ) continue;
        // In SAM, 255 means that the mapping quality is not available; such a read is treated as
        // 20, not as a very good one.
        int map_q = b->core.mapq == 255 ? 20 : b->core.mapq;
        if (map_q > bca->capQ) map_q = bca->capQ;
        int q = std::min(std::min(base_q, seq_q), map_q);
        // Kept within 4 to 63 so that q fits six bits of the packed value. Base quality 35 with
        // mapping quality 20 gives 20.
        q = std::max(4, std::min(q, 63));

        const int raw_base = bam1_seqi(bam1_seq(b), p->qpos);
        int a;
        bool is_diff;
        if (indel) {
            a = bcf_call_indel_type(p->aux);
            is_diff = a != 0;
        } else {
            // Code 0 is "=" in BAM, a base equal to the reference, so the reference code replaces
            // it.
            const int base = raw_base ? raw_base : (ref & 0xf);
            a = bam_nt16_nt4_table[base];
            // Against an ambiguous reference (code 4) each base counts as different, an N in the
            // read included.
            is_diff = a != ref4 || ref4 == 4;
        }
        if (is_diff) ++r->n_alt;
        const int strand = bam1_strand(b);
        // Allele in bits 0 to 3, strand in bit 4, quality from bit 5 up: allele 2, strand 1 and
        // quality 30 give 2 + 16 + 960 = 978.
        bca->bases[r->depth] = (uint16_t)(a | strand << 4 | q << 5);
        if (a < 4) r->qsum[a] += q;

        const int off = is_diff ? 1 : 0;
        // Entries 0 to 3 count reference forward, reference reverse, alternative forward and
        // alternative reverse. From 4 on come sum and sum of squares, reference before
        // alternative, for base quality, mapping quality and distance to the read end.
        r->i16[2 * off + strand] += 1;
        r->i16[4 + 2 * off] += base_q;
        r->i16[5 + 2 * off] += (int64_t)base_q * base_q;
        r->i16[8 + 2 * off] += map_q;
        r->i16[9 + 2 * off] += (int64_t)map_q * map_q;
        // Distance to the nearer end of the stored read, soft clips included, at most 25: position
        // 90 of 100 bases gives 9.
        const int tail = std::min(25, std::min(p->qpos, b->core.l_qseq - 1 - p->qpos));
        r->i16[12 + 2 * off] += tail;
        r->i16[13 + 2 * off] += (int64_t)tail * tail;

        record_stat(r->base_stats, a, base_q, map_q, strand);

        // The histograms are not cleared here, so calls for several samples of a site add up;
        // calc_ReadPosBias clears them.
        if (bca->n_pos_bins > 0) {
            const int bin = read_pos_bin(b, p->qpos, bca->n_pos_bins);
            if (!indel && raw_base == (ref & 0xf))
                ++bca->ref_pos_hist[bin];
            else
                ++bca->alt_pos_hist[bin];
        }
        ++r->depth;
    }
    errmod_cal_w_rnd_state(bca->errmod, r->depth, 5, bca->bases, r->pl, bca->rng_state);
    return r->depth;
}

// For a state that owns its error model. The model goes first, then the shared teardown frees the
// rest.
void bcf_call_destroy(bcf_call_aux* bca)
{
    if (!bca) return;
    errmod_destroy(bca->errmod);
    bca->errmod = nullptr;
    bcf_call_destroy_keep_errmod(bca, 1);
}

// bca is one allocation holding n states in a row: each one's buffers are released, then the block
// is freed once. The error model is left to its owner.
void bcf_call_destroy_keep_errmod(bcf_call_aux* bca, int n)
{
    if (!bca) return;
    for (int i = 0; i < n; ++i) release_one(&bca[i]);
    std::free(bca);
}

// ---- combination and bias statistics ----

int bcf_call_combine(int n, const bcf_call_sample_result* calls, bcf_call_aux* bca, int ref, bcf_call_site* site)
{
    const bool indel = ref < 0;
    int r;
    if (indel) {
        site->ori_ref = -1;
        // Type 0 is the reference in indel mode, matching the a != 0 test in bcf_call_glfgen.
        r = 0;
    } else {
        site->ori_ref = r = bam_nt16_nt4_table[ref & 0xf];
    }
    int64_t Q[4] = {0, 0, 0, 0};
    for (int s = 0; s < n; ++s)
        for (int b = 0; b < 4; ++b) Q[b] += calls[s].qsum[b];
    int64_t order[4];
    // The base rides in the low two bits, so sorting the sums also sorts the bases, and among
    // equal sums the higher base code ranks first.
    for (int b = 0; b < 4; ++b) order[b] = Q[b] << 2 | b;
    std::sort(order, order + 4);

    for (int i = 0; i < 5; ++i) site->alleles[i] = -1;
    for (int i = 0; i < 4; ++i) site->qsum_frac[i] = 0;
    site->unseen = -1;
    site->alleles[0] = r;
    const int64_t total = Q[0] + Q[1] + Q[2] + Q[3];
    // Without any quality there is nothing to share out: every fraction stays 0.
    auto frac = [total](int64_t q) { return total > 0 ? float((double)q / (double)total) : 0.0f; };
    int k = 1, unsupported = -1;
    // Runs from the largest sum down, with slot 0 reserved for the reference. With reference C and
    // sums C 900, T 300, the fractions are 0.75 and 0.25 and the alleles C, T; G, the first base
    // with no quality, becomes the unseen allele in slot 2.
    for (int i = 3; i >= 0; --i) {
        const int b = (int)(order[i] & 3);
        const int64_t qb = order[i] >> 2;
        if (b == r) {
            site->qsum_frac[0] = frac(qb);
            continue;
        }
        if (qb == 0) {
            unsupported = b;
            break;
        }
        // With an N reference all four bases can be alternatives; the fourth has an allele slot
        // but no fraction slot.
        if (k < 4) site->qsum_frac[k] = frac(qb);
        site->alleles[k++] = b;
    }
    if (!indel) {
        if (unsupported >= 0 && ((r <= 3 && k < 4) || (r == 4 && k < 5))) {
            site->unseen = k;
            site->alleles[k++] = unsupported;
        }
    } else if (k == 1) {
        // Only the reference type has support, so there is no indel to report. The site's
        // likelihoods, depth and sums are not refreshed on this path, so it must not be written as
        // a record.
        site->n_alleles = 1;
        return -1;
    }
    site->n_alleles = k;
    if (site->n_samples < n || !site->pl) {
        site->n_samples = std::max(site->n_samples, n);
        // Five alleles make at most 5 * 6 / 2 = 15 genotypes, one byte each per sample.
        site->pl = static_cast<uint8_t*>(grow(site->pl, 15 * (size_t)site->n_samples));
    }

    const int G = k * (k + 1) / 2;
    // Maps genotypes, in the order 0/0, 0/1, 1/1, 0/2 and so on, to cells of the 5 x 5 likelihood
    // matrix. Alleles C (1) and T (3) give cells 6, 8 and 18.
    int cell[15];
    for (int i = 0, g = 0; i < k; ++i)
        for (int j = 0; j <= i; ++j) cell[g++] = site->alleles[i] + 5 * site->alleles[j];
    double shift = 0;
    for (int s = 0; s < n; ++s) {
        const float* pl = calls[s].pl;
        float m = 1e37f;
        for (int g = 0; g < G; ++g) m = std::min(m, pl[cell[g]]);
        // Each sample's best value is subtracted so that its best genotype scores 0; shift keeps
        // the sum of what was taken away.
        shift += m;
        uint8_t* out = site->pl + (size_t)s * G;
        for (int g = 0; g < G; ++g) {
            // Adding 0.499 before the cut rounds to the nearest whole number, with an exact half
            // going down: 12.6 gives 13 and 12.5 gives 12.
            const double v = (double)(pl[cell[g]] - m) + 0.499;
            out[g] = v >= 255 ? 255 : (uint8_t)(int)v;
        }
    }
    const double sh = shift + 0.499;
    site->shift = sh >= INT32_MAX ? INT32_MAX : sh <= INT32_MIN ? INT32_MIN : (int32_t)sh;

    std::memset(site->i16, 0, sizeof(site->i16));
    site->raw_depth = 0;
    for (int s = 0; s < n; ++s) {
        for (int j = 0; j < 16; ++j) site->i16[j] += calls[s].i16[j];
        site->raw_depth += calls[s].raw_depth;
    }
    // Must run before calc_ReadPosBias, which clears the histogram that this reads.
    calc_vdb(bca, site);
    calc_ReadPosBias(bca, site);
    return 0;
}

namespace {

// Expected mean and standard deviation of the mean folded read position for 3 to 23
// alternative reads, on a read-length scale of 100 (rows 0-2 unused).
const float kMeanPos[24][2] = {
    {0, 0},
    {0, 0},
    {0, 0},
    {9.108f, 4.934f},
    {9.999f, 3.991f},
    {10.273f, 3.485f},
    {10.579f, 3.160f},
    {10.828f, 2.889f},
    {11.014f, 2.703f},
    {11.028f, 2.546f},
    {11.244f, 2.391f},
    {11.231f, 2.320f},
    {11.323f, 2.138f},
    {11.403f, 2.123f},
    {11.394f, 1.994f},
    {11.451f, 1.928f},
    {11.445f, 1.862f},
    {11.516f, 1.815f},
    {11.560f, 1.761f},
    {11.544f, 1.728f},
    {11.605f, 1.674f},
    {11.592f, 1.652f},
    {11.674f, 1.613f},
    {11.641f, 1.570f},
};

}  // namespace

// Density, not a probability, of seeing mean deviation x among d reads of length L. calc_vdb calls
// it with d of at least 2. Two reads have a closed form: with L 100, x 0 gives 0.0596 and x 10
// gives 0.048.
float mean_diff_to_prob(int d, int L, float x)
{
    const float Lf = (float)L;
    if (d == 2) {
        if (x == 0) return ((Lf - 1) * 4 + 2 * Lf) / (Lf * Lf);
        return 8 * (Lf - 4 * x) / (Lf * Lf);
    }
    float mean, sigma;
    // Up to 23 reads use the table, with its deviation widened by 1.2: 3 reads at L 100 give mean
    // 9.108 and sigma 5.92. Deeper sites use a power law that stops narrowing at 100 reads.
    if (d >= 3 && d <= 23) {
        mean = kMeanPos[d][0] * Lf / 100;
        sigma = 1.2f * kMeanPos[d][1] * Lf / 100;
    } else {
        mean = Lf / 8;
        sigma = (Lf / 100) * 1.476f / (0.182f * std::pow((float)std::min(d, 100), 0.514f));
    }
    const float z = (x - mean) / sigma;
    return std::exp(-z * z / 2) / (sigma * 2.5066282746310002f);
}

// Measures how far the alternative reads spread over read positions. The -1 stays when fewer than
// two reads were counted, and bcf_call2bcf then leaves VDB out.
void calc_vdb(const bcf_call_aux* bca, bcf_call_site* site)
{
    const int N = bca->n_pos_bins;
    site->vdb = -1;
    if (N <= 0) return;
    const int32_t* h = bca->alt_pos_hist;
    int64_t D = 0;
    for (int i = 0; i < N; ++i) D += h[i];
    if (D <= 1) return;
    // Both halves of the read are laid over each other, so bin 90 of 100 counts as 10. Two reads
    // in bins 10 and 70 fold to 10 and 30, mean 20, deviation 10.
    auto fold = [N](int i) { return i < N / 2 ? i : N - i; };
    float mean = 0;
    for (int i = 0; i < N; ++i) mean += (float)fold(i) * (float)h[i];
    mean /= (float)D;
    float dev = 0;
    for (int i = 0; i < N; ++i) dev += std::fabs((float)fold(i) - mean) * (float)h[i];
    dev /= (float)D;
    site->vdb = mean_diff_to_prob((int)std::min<int64_t>(D, INT_MAX), N, dev);
}

// Probability that the statistic is exactly U for groups of n and m. The highest-ranked item
// belongs to the first group with chance n / (n + m) and then accounts for m of U; otherwise U is
// unchanged. With n = m = 1 and U = 0 this gives 0.5. Each call makes two more, so it suits small
// groups only.
double mann_whitney_1947(int n, int m, int64_t U)
{
    if (U < 0) return 0;
    if (n == 0 || m == 0) return U == 0 ? 1 : 0;
    return (double)n / (n + m) * mann_whitney_1947(n - 1, m, U - m) +
           (double)m / (n + m) * mann_whitney_1947(n, m - 1, U);
}

// Compares read positions of reference and alternative bases as a z score; -1 stays when either
// group is empty.
void calc_ReadPosBias(bcf_call_aux* bca, bcf_call_site* site)
{
    const int N = bca->n_pos_bins;
    site->read_pos_bias = -1;
    if (N <= 0) return;
    int64_t R = 0, A = 0, U = 0;
    for (int i = 0; i < N; ++i) {
        R += bca->ref_pos_hist[i];
        A += bca->alt_pos_hist[i];
        // R already includes bin i, so each alternative read counts the reference reads in its own
        // bin and in earlier ones.
        U += (int64_t)bca->alt_pos_hist[i] * R;
        // Cleared within the same pass, before the early return below, so the next site starts
        // from zero in either case.
        bca->ref_pos_hist[i] = 0;
        bca->alt_pos_hist[i] = 0;
    }
    if (R == 0 || A == 0) return;
    const double r = (double)R, a = (double)A, u = (double)U;
    double z;
    // Larger groups use a normal approximation, because the exact recursion grows steeply.
    if (R > 7 || A > 7) {
        z = (u - (r * a + 1) / 2) / std::sqrt(r * a * (r + a + 1) / 12);
    } else {
        const double p = mann_whitney_1947((int)A, (int)R, U);
        const double v = r * a * (r + a + 1) / 12;
        const double s = std::sqrt(2 * M_PI * v);
        // Inverts the normal density to turn the exact probability into a z. From 1 / s, the peak
        // of that density, upwards the root would be of a negative number, so z is 0. Two reads on
        // each side with U = 0 have p = 1/6 and z = -1.11 once the sign is set.
        z = p >= 1 / s ? 0 : std::sqrt(-2 * std::log(p * s));
        if (u < r * a / 2) z = -z;
    }
    site->read_pos_bias = (float)z;
}

// ---- the record ----

int bcf_call2bcf(int tid, int pos, const bcf_call_site* site, bcf_record* rec, const bcf_call_sample_result* calls,
                 int fmt_flag, const bcf_call_aux* bca, const char* ref)
{
    // Returns 0, or -1 when text cannot be stored or the record's layout does not fit. The strings
    // are written as NUL-ended fields in the order ID, REF, ALT, FILTER, INFO, FORMAT.
    const bool indel = site->ori_ref < 0;
    rec->n_smpl = site->n_samples;
    rec->tid = tid;
    rec->pos = pos;
    rec->qual = 0;
    kstring s{};
    // Remembers the first failed append; later ones then do nothing, so a single check after the
    // last field is enough.
    bool ok = true;
    auto put = [&](const char* t) { ok = ok && kappend_text(t, &s) >= 0; };
    auto putc_ = [&](char c) { ok = ok && kappend_bytes(&c, 1, &s) >= 0; };
    auto end_field = [&]() {
        const char nul = 0;
        ok = ok && kappend_bytes(&nul, 1, &s) >= 0;
    };
    end_field();  // ID
    // REF
    if (!indel) {
        putc_("ACGTN"[site->ori_ref]);
    } else {
        putc_(ref[pos]);
        // REF covers the base at pos and the indel_reg bases after it, so ref must reach that far.
        for (int j = 1; j <= bca->indel_reg; ++j) putc_(ref[pos + j]);
    }
    end_field();
    // ALT
    if (!indel) {
        for (int i = 1; i < 5 && site->alleles[i] >= 0; ++i) {
            if (i > 1) putc_(',');
            putc_(i == site->unseen ? 'X' : "ACGT"[site->alleles[i]]);
        }
    } else {
        for (int i = 1; i < 4 && site->alleles[i] >= 0; ++i) {
            if (i > 1) putc_(',');
            const int t = site->alleles[i];
            const int len = bca->indel_types[t];
            putc_(ref[pos]);
            if (len < 0) {
                // A deletion drops the first -len bases after pos. With reference ATTTG, indel_reg
                // 3 and type -2, REF is ATTT and ALT is AT.
                for (int j = -len; j < bca->indel_reg; ++j) putc_(ref[pos + 1 + j]);
            } else {
                // An insertion puts its bases right after the one at pos and repeats the whole
                // region: type +1 with T turns ATTT into ATTTT.
                for (int j = 0; j < len; ++j) putc_("ACGTN"[(int)bca->ins_seqs[t * bca->max_ins + j]]);
                for (int j = 1; j <= bca->indel_reg; ++j) putc_(ref[pos + j]);
            }
        }
    }
    end_field();
    end_field();  // FILTER
    // INFO
    // Numbers by hand: printf would be a fifth of a column's time here. std::to_chars with a
    // precision gives the digits of %f and %e exactly.
    char num[64];
    auto put_num = [&](const char* before, double v, std::chars_format f) {
        const std::to_chars_result r = std::to_chars(num, num + sizeof num, v, f, 6);
        ok = ok && kappend_text(before, &s) >= 0 && kappend_bytes(num, (size_t)(r.ptr - num), &s) >= 0;
    };
    if (indel) {
        ok = ok && ksprintf(&s, "INDEL;IS=%d", bca->max_support) >= 0;
        put_num(",", bca->max_frac, std::chars_format::fixed);
        put(";");
    }
    {
        // A 64-bit number takes at most 20 characters, 21 with its comma; the other 32 hold the
        // two labels and the depth.
        char buf[16 * 21 + 32];
        char* p = buf;
        std::memcpy(p, "DP=", 3);
        p = std::to_chars(p + 3, buf + sizeof buf, site->raw_depth).ptr;
        std::memcpy(p, ";I16=", 5);
        p += 5;
        for (int i = 0; i < 16; ++i) {
            if (i) *p++ = ',';
            p = std::to_chars(p, buf + sizeof buf, site->i16[i]).ptr;
        }
        ok = ok && kappend_bytes(buf, (size_t)(p - buf), &s) >= 0;
    }
    for (int i = 0; i < 4; ++i) put_num(i ? "," : ";QS=", site->qsum_frac[i], std::chars_format::fixed);
    if (site->vdb != -1) put_num(";VDB=", site->vdb, std::chars_format::scientific);
    if (site->read_pos_bias != -1) put_num(";RPB=", site->read_pos_bias, std::chars_format::scientific);
    end_field();
    // FORMAT
    const bool per_sample = fmt_flag && calls;
    put("PL");
    if (per_sample) {
        // The order of these keys must match the order in which the arrays are filled below, where
        // slot is simply counted up.
        if (fmt_flag & B2B_FMT_DP) put(":DP");
        if (fmt_flag & B2B_FMT_DV) put(":DV");
        if (fmt_flag & B2B_FMT_SP) put(":SP");
        if (fmt_flag & B2B_FMT_I16) put(":X1");
        if (fmt_flag & B2B_FMT_PERB) put(":X2");
    }
    end_field();
    if (!ok) {
        std::free(s.s);
        return -1;
    }
    // From here the text belongs to the record, so the later error returns do not free it.
    rec->str = s.s;
    rec->l_str = (int32_t)s.l;
    rec->m_str = (int32_t)s.m;
    if (bcf_sync(rec) < 0) return -1;

    const int G = site->n_alleles * (site->n_alleles + 1) / 2;
    // Checks that the record's first array takes G values per sample before the copy below fills
    // it.
    if (rec->n_gi < 1 || rec->gi[0].len != G) return -1;
    std::memcpy(rec->gi[0].data, site->pl, (size_t)rec->n_smpl * G);
    if (!per_sample) return 0;
    int slot = 1;
    if (fmt_flag & B2B_FMT_DP) {
        auto* d = static_cast<uint16_t*>(rec->gi[slot++].data);
        for (int j = 0; j < rec->n_smpl; ++j) d[j] = (uint16_t)std::min(calls[j].depth, 65535);
    }
    if (fmt_flag & B2B_FMT_DV) {
        auto* d = static_cast<uint16_t*>(rec->gi[slot++].data);
        for (int j = 0; j < rec->n_smpl; ++j) d[j] = (uint16_t)std::min(calls[j].n_alt, 65535);
    }
    if (fmt_flag & B2B_FMT_SP) {
        auto* d = static_cast<int32_t*>(rec->gi[slot++].data);
        for (int j = 0; j < rec->n_smpl; ++j) {
            const int64_t* c = calls[j].i16;
            const int64_t rf = c[0], rr = c[1], af = c[2], ar = c[3];
            int32_t sp = 0;
            // Strand bias is tested only when each row and column of the 2 x 2 table holds at
            // least two reads; otherwise SP is 0.
            if (rf + rr >= 2 && af + ar >= 2 && rf + af >= 2 && rr + ar >= 2) {
                double left, right, two;
                kt_fisher_exact(saturate32(rf), saturate32(rr), saturate32(af), saturate32(ar), &left, &right, &two);
                // The two-sided p value on the Phred scale: 0.001 gives 30. A p of 0 makes this
                // infinite, and the limit of 255 catches it.
                const double v = -4.343 * std::log(two) + 0.499;
                sp = v >= 255 ? 255 : (int32_t)v;
            }
            d[j] = sp;
        }
    }
    if (fmt_flag & B2B_FMT_I16) {
        auto* d = static_cast<int32_t*>(rec->gi[slot++].data);
        for (int j = 0; j < rec->n_smpl; ++j)
            for (int k = 0; k < 16; ++k) d[j * 16 + k] = saturate32(calls[j].i16[k]);
    }
    if (fmt_flag & B2B_FMT_PERB) {
        auto* d = static_cast<int32_t*>(rec->gi[slot++].data);
        // Flattens the five bases with ten sums each, so k = 23 is sum 3 of base 2.
        for (int j = 0; j < rec->n_smpl; ++j)
            for (int k = 0; k < 50; ++k) d[j * 50 + k] = saturate32(calls[j].base_stats[k / 10][k % 10]);
    }
    return 0;
}
