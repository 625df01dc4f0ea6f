/*
 * Checks the calling steps one by one: bcf_call_glfgen condenses one sample's column into
 * likelihoods and sums, bcf_call_combine merges samples into a site, calc_vdb and calc_ReadPosBias
 * rate the read positions, and bcf_call2bcf writes the record. Columns are built by hand in
 * `pile`, and expected values come from a second calculation in the test or from constants. The
 * calling state's histograms, packed bases and random generator change with use, so cases that
 * depend on them take a new state, refresh it with get_temp_bca or clear the histograms.
 */
#include "vcall/bam2bcf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bam/pileup_fixture.h"
#include "testutil/bcf_fixture.h"
#include "testutil/call_state.h"
#include "vcall/fet.h"

namespace {

using state_holder = call_state_holder;

// Entries of one column, owning their reads.
struct pile {
    std::vector<bam1_ptr> reads;
    std::vector<bam_pileup_entry> entries;
    // Returns a reference that holds until the next add, which may move the entries. No pileup
    // engine is involved: the caller picks qpos, and fields not set here are zero.
    bam_pileup_entry& add(const read_spec& r, int qpos, int indel = 0, bool is_del = false)
    {
        reads.push_back(make_read(r));
        bam_pileup_entry e{};
        e.b = reads.back().get();
        e.qpos = qpos;
        e.indel = indel;
        e.is_del = is_del;
        entries.push_back(e);
        return entries.back();
    }
    // A read of `len` bases with `base` at query offset `qpos`, the rest A.
    bam_pileup_entry& add_base(char base, int q, int mapq = 60, bool reverse = false, int qpos = 5, int len = 20)
    {
        std::string seq((size_t)len, 'A');
        seq[(size_t)qpos] = base;
        std::string qual((size_t)len, (char)(33 + 30));
        qual[(size_t)qpos] = (char)(33 + q);
        return add({"r" + std::to_string(reads.size()), 0, 100, std::to_string(len) + "M", seq, qual,
                    reverse ? BAM_FLAG_REVERSE : 0, mapq},
                   qpos);
    }
    int n() const { return (int)entries.size(); }
};

// The error model's input format: allele in bits 0 to 3, strand in bit 4, quality from bit 5.
// packed(2, 0, 60) is 2 + 60 x 32 = 1922; with the quality held to 63 the value fits 16 bits.
uint16_t packed(int allele, int reverse, int q) { return (uint16_t)(allele | reverse << 4 | q << 5); }

// Goes from letter to 4-bit code to 0 to 3 for A, C, G, T; N, which is no single base, gives 4.
int nt4(char c) { return bam_nt16_nt4_table[bam_nt16_table[(unsigned char)c]]; }

// What the error model says about these packed bases, in this order, from a fresh generator.
std::vector<float> model_pl(std::vector<uint16_t> bases)
{
    std::vector<float> q(25);
    // An all-zero generator state is what a refreshed calling state starts from, so sub-sampling
    // draws the same bases here as in bcf_call_glfgen.
    rand48_state st{};
    errmod_cal_w_rnd_state(shared_call_state()->errmod, (int)bases.size(), 5, bases.data(), q.data(), &st);
    return q;
}

}  // namespace

TEST(bam2bcf_glfgen, LikelihoodsAreTheErrorModelsOnTheCappedBases)
{
    std::mt19937 rng(3);
    struct Case {
        const char* what;
        std::string bases;  // one read per character
        int qmin, qmax, mapq;
    } cases[] = {
        {"homozygous reference", std::string(12, 'A'), 30, 30, 60},
        {"heterozygous", "AGAGAGAGAGGA", 25, 40, 60},
        {"homozygous alternative", std::string(12, 'G'), 30, 30, 60},
        {"low qualities, the floor of 4", "AGTAGGAGA", 0, 8, 60},
        {"high qualities above the mapping quality", "AAGGAAGG", 70, 90, 45},
        {"deep: sub-sampled to 255", std::string(400, 'A') + std::string(300, 'T'), 10, 45, 60},
        {"very deep: several sub-samples", std::string(2500, 'C') + std::string(2000, 'A'), 10, 45, 60},
    };
    for (const Case& c : cases) {
        pile p;
        std::vector<uint16_t> want_bases;
        std::uniform_int_distribution<int> qd(c.qmin, c.qmax), strand(0, 1);
        for (char base : c.bases) {
            const int q = qd(rng), rev = strand(rng);
            p.add_base(base, q, c.mapq, rev != 0);
            // The model sees the lower of base and mapping quality, held between 4 and 63: base
            // quality 90 with mapping quality 45 gives 45, and base quality 2 gives 4.
            const int capped = std::max(4, std::min({q, c.mapq, 63}));
            // Kept in read order, because past 255 bases the result depends on which ones the
            // generator picks.
            want_bases.push_back(packed(nt4(base), rev, capped));
        }
        // With a minimum base quality of 0 no read is passed over, so the returned depth equals
        // the number of reads.
        state_holder st(0);
        bcf_call_sample_result r;
        EXPECT_EQ(bcf_call_glfgen(p.n(), p.entries.data(), bam_nt16_table[(unsigned char)'A'], st.s, &r),
                  (int)c.bases.size())
            << c.what;
        const std::vector<float> want = model_pl(want_bases);
        for (int i = 0; i < 25; ++i) ASSERT_FLOAT_EQ(r.pl[i], want[(size_t)i]) << c.what << " cell " << i;
        // A second call on a refreshed copy repeats the sub-sampling exactly.
        get_temp_bca(st.s, shared_call_state());
        // The refresh sets the state up from the shared one again, so the minimum base quality has
        // to be put back to 0.
        st.s->min_baseQ = 0;
        bcf_call_sample_result again;
        bcf_call_glfgen(p.n(), p.entries.data(), bam_nt16_table[(unsigned char)'A'], st.s, &again);
        EXPECT_EQ(std::memcmp(r.pl, again.pl, sizeof r.pl), 0) << c.what;
    }
}

TEST(bam2bcf_glfgen, AnnotationSumsAgainstBruteForce)
{
    std::mt19937 rng(5);
    const char* letters = "ACGTN=";
    for (int round = 0; round < 20; ++round) {
        pile p;
        const int ref_code = bam_nt16_table[(unsigned char)"ACGTN"[round % 5]];
        const int r4 = bam_nt16_nt4_table[ref_code];
        const int min_baseQ = 13;
        int64_t i16[16] = {0}, stats[5][10] = {{0}};
        int depth = 0, n_alt = 0, raw = 0, qsum[4] = {0};
        const int n = 1 + (int)(rng() % 60);
        for (int i = 0; i < n; ++i) {
            const int len = 20 + (int)(rng() % 40), qpos = (int)(rng() % len), q = (int)(rng() % 70);
            // Besides ordinary values these include 0, one above the cap of 60, and 255, the SAM
            // value for a mapping quality that is not available.
            const int mapq_choices[] = {0, 20, 37, 60, 70, 255};
            const int mapq = mapq_choices[rng() % 6];
            const bool rev = rng() % 2, del = rng() % 10 == 0, unmapped = rng() % 15 == 0;
            const char base = letters[rng() % 6];
            std::string seq((size_t)len, 'C');
            seq[(size_t)qpos] = base;
            std::string qual((size_t)len, '5');
            qual[(size_t)qpos] = (char)(33 + q);
            const int flag = (rev ? BAM_FLAG_REVERSE : 0) | (unmapped ? BAM_FLAG_UNMAPPED : 0);
            p.add({"r", 0, 10, std::to_string(len) + "M", seq, qual, flag, mapq}, qpos, 0, del);
            // Deletions and unmapped reads count nowhere. A base below the minimum quality counts
            // in the raw depth and in nothing else, so the order of these checks matters.
            if (del || unmapped) continue;
            ++raw;
            if (q < min_baseQ) continue;
            // 255 becomes 20 before the cap of 60 applies; the other way round it would turn into
            // 60.
            const int mq = std::min(mapq == 255 ? 20 : mapq, 60);
            // The capped value goes into qsum, while the sums further down use the base quality as
            // read. Base quality 69 with mapping quality 0 gives 4 here and 69 there.
            const int capped = std::max(4, std::min({q, 99, mq, 63}));
            // `=` stands for the reference base. Against an N reference it becomes N, which counts
            // as a difference like the other bases there.
            const int code = base == '=' ? ref_code : bam_nt16_table[(unsigned char)base];
            const int b = bam_nt16_nt4_table[code];
            const bool diff = b != r4 || r4 == 4;
            ++depth;
            n_alt += diff;
            if (b < 4) qsum[b] += capped;
            const int k = diff ? 1 : 0, tail = std::min({qpos, len - 1 - qpos, 25});
            // i16 has four groups of four. The first counts reads by class, reference or
            // differing, and strand, so a differing reverse read lands in 3. The others hold a sum
            // and a sum of squares for each class: base quality, mapping quality, and distance to
            // the nearer read end, which stops at 25.
            i16[2 * k + rev] += 1;
            i16[4 + 2 * k] += q;
            i16[5 + 2 * k] += q * q;
            i16[8 + 2 * k] += mq;
            i16[9 + 2 * k] += mq * mq;
            i16[12 + 2 * k] += tail;
            i16[13 + 2 * k] += tail * tail;
            // Per base, with row 4 for N: five pairs of forward and reverse values, namely the
            // count, then sum and sum of squares of base quality and of mapping quality.
            stats[b][rev] += 1;
            stats[b][2 + rev] += q;
            stats[b][4 + rev] += q * q;
            stats[b][6 + rev] += mq;
            stats[b][8 + rev] += mq * mq;
        }
        state_holder st(min_baseQ);
        bcf_call_sample_result r;
        ASSERT_EQ(bcf_call_glfgen(p.n(), p.entries.data(), ref_code, st.s, &r), depth);
        EXPECT_EQ(r.depth, depth);
        EXPECT_EQ(r.n_alt, n_alt);
        EXPECT_EQ(r.raw_depth, raw);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(r.qsum[b], qsum[b]) << b;
        for (int j = 0; j < 16; ++j) EXPECT_EQ(r.i16[j], i16[j]) << "round " << round << " i16 " << j;
        for (int b = 0; b < 5; ++b)
            for (int j = 0; j < 10; ++j) EXPECT_EQ(r.base_stats[b][j], stats[b][j]) << b << "," << j;
    }
}

TEST(bam2bcf_glfgen, SingleReadRules)
{
    struct Case {
        const char* what;
        char base, ref;
        int q, mapq, min_baseQ;
        int depth, raw_depth, n_alt;
        uint16_t bases0;  // the packed base handed to the model (depth 1)
        int mq_in_i16;
    } cases[] = {
        {"quality below the minimum counts in raw depth only", 'A', 'A', 12, 60, 13, 0, 1, 0, 0, 0},
        {"mapping quality 255 reads as 20", 'A', 'A', 30, 255, 13, 1, 1, 0, packed(0, 0, 20), 20},
        {"mapping quality capped at 60", 'A', 'A', 30, 70, 13, 1, 1, 0, packed(0, 0, 30), 60},
        {"capped quality floor 4", 'A', 'A', 2, 60, 0, 1, 1, 0, packed(0, 0, 4), 60},
        {"base quality 80 under mapping quality 60", 'G', 'A', 80, 60, 0, 1, 1, 1, packed(2, 0, 60), 60},
        {"= is the reference base", '=', 'C', 30, 60, 0, 1, 1, 0, packed(1, 0, 30), 60},
        {"reference N: every base differs", 'T', 'N', 30, 60, 0, 1, 1, 1, packed(3, 0, 30), 60},
    };
    for (const Case& c : cases) {
        pile p;
        p.add_base(c.base, c.q, c.mapq);
        state_holder st(c.min_baseQ);
        bcf_call_sample_result r;
        EXPECT_EQ(bcf_call_glfgen(1, p.entries.data(), bam_nt16_table[(unsigned char)c.ref], st.s, &r), c.depth)
            << c.what;
        EXPECT_EQ(r.raw_depth, c.raw_depth) << c.what;
        EXPECT_EQ(r.n_alt, c.n_alt) << c.what;
        if (c.depth) {
            EXPECT_EQ(st.s->bases[0], c.bases0) << c.what;
            // Index 8 is the mapping quality sum of reference bases and 10 that of differing ones.
            // With one read one of them is 0, so adding them works for either class.
            EXPECT_EQ(r.i16[8] + r.i16[10], c.mq_in_i16) << c.what;
        }
    }

    // Only deletions: nothing counted, every likelihood 0.
    pile dels;
    for (int i = 0; i < 3; ++i) dels.add({"d", 0, 95, "5M3D5M"}, 5, 0, true);
    state_holder st;
    bcf_call_sample_result r;
    EXPECT_EQ(bcf_call_glfgen(dels.n(), dels.entries.data(), 1, st.s, &r), 0);
    EXPECT_EQ(r.raw_depth, 0);
    for (float v : r.pl) EXPECT_EQ(v, 0.0f);
    // No entries: -1 and a zeroed result.
    std::memset(&r, 0x5a, sizeof r);
    // The result was filled with 0x5a beforehand, so a zero found here was written by the call.
    EXPECT_EQ(bcf_call_glfgen(0, nullptr, 1, st.s, &r), -1);
    EXPECT_EQ(r.depth, 0);
    EXPECT_EQ(r.pl[7], 0.0f);
}

TEST(bam2bcf_glfgen, ReadPositionHistogramAndTailDistance)
{
    // The expected bins follow from p, the 1-based place of the base among the read's aligned and
    // inserted bases, and their number n, as 100 p / (n + 1) rounded down. Query offset 14 behind
    // a 5-base clip has p 10 and n 95: 1000 / 96 gives 10. The last of 100 bases gives 10000 /
    // 101, so 99, and bin 100 is out of reach. `tail` counts from the ends of the whole read,
    // clips included, and stops at 25.
    struct Case {
        const char* what;
        const char* cigar;
        int len, qpos;
        char base;
        int bin;
        bool ref_hist;
        int tail;
    } cases[] = {
        {"10th aligned base after a 5-base clip", "5S95M", 100, 14, 'A', 10, true, 14},
        {"the first aligned base after the clip", "5S95M", 100, 5, 'A', 1, true, 5},
        {"= and X operations count as aligned", "50=50X", 100, 49, 'A', 49, true, 25},
        {"an insertion counts, a clip after the base does not move it", "10M10I70M10S", 100, 0, 'A', 1, true, 0},
        {"the last base of a read lands in the last bin", "100M", 100, 99, 'G', 99, false, 0},
        {"= bases count as non-reference in the histogram", "20M", 20, 10, '=', 52, false, 9},
    };
    for (const Case& c : cases) {
        pile p;
        std::string seq((size_t)c.len, 'A');
        seq[(size_t)c.qpos] = c.base;
        p.add({"r", 0, 0, c.cigar, seq}, c.qpos);
        // The histograms add up over calls, so each case needs its own state for a count of
        // exactly one.
        state_holder st(0);
        bcf_call_sample_result r;
        bcf_call_glfgen(1, p.entries.data(), bam_nt16_table[(unsigned char)'A'], st.s, &r);
        const int32_t* hist = c.ref_hist ? st.s->ref_pos_hist : st.s->alt_pos_hist;
        const int32_t* other = c.ref_hist ? st.s->alt_pos_hist : st.s->ref_pos_hist;
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(hist[i], i == c.bin ? 1 : 0) << c.what << " bin " << i;
            EXPECT_EQ(other[i], 0) << c.what;
        }
        const int tail_sum = (int)(r.i16[12] + r.i16[14]);
        EXPECT_EQ(tail_sum, c.tail) << c.what;
    }
}

TEST(bam2bcf_glfgen, IndelModeReadsTheAnnotation)
{
    pile p;
    // indel quality, sequence quality, type index
    const int ann[][3] = {{40, 30, 0}, {50, 20, 1}, {10, 60, 1}, {60, 60, 2}, {5, 60, 1}};
    std::vector<uint16_t> want;
    for (auto& a : ann) {
        bam_pileup_entry& e = p.add_base('A', 30, 50);
        e.aux = (uint32_t)(a[0] | a[1] << 8 | a[2] << 16);
        // Three of the five entries reach the minimum of 13, which is compared with the indel
        // quality. Their packed qualities are the lowest of indel, sequence and mapping quality:
        // 30, 20 and 50, the values found again in qsum under types 0, 1 and 2.
        if (a[0] >= 13) want.push_back(packed(a[2], 0, std::max(4, std::min({a[0], a[1], 50}))));
    }
    state_holder st(13);
    bcf_call_sample_result r;
    EXPECT_EQ(bcf_call_glfgen(p.n(), p.entries.data(), -1, st.s, &r), 3);
    EXPECT_EQ(r.n_alt, 2);
    EXPECT_EQ(r.raw_depth, 5);
    EXPECT_EQ(r.qsum[0], 30);
    EXPECT_EQ(r.qsum[1], 20);
    EXPECT_EQ(r.qsum[2], 50);
    const std::vector<float> pl = model_pl(want);
    for (int i = 0; i < 25; ++i) EXPECT_FLOAT_EQ(r.pl[i], pl[(size_t)i]) << i;
    // Never counted as the reference in the position histogram.
    int refs = 0;
    for (int i = 0; i < 100; ++i) refs += st.s->ref_pos_hist[i];
    EXPECT_EQ(refs, 0);

    // A type index above 4 is an annotation nobody wrote.
    pile bad;
    bad.add_base('A', 30).aux = 30 | 30 << 8 | 5 << 16;
    // EXPECT_EXIT runs the block in a child process, so the exit with status 101 does not end the
    // test run.
    EXPECT_EXIT(
        {
            bcf_call_sample_result x;
            bcf_call_glfgen(1, bad.entries.data(), -1, st.s, &x);
        },
        testing::ExitedWithCode(101), "bam2bcf, record_stat\\(\\): b > 4 \\(b==5\\)");
}

TEST(bam2bcf_state, CopiesShareTheModelAndOwnTheirBuffers)
{
    bcf_call_aux* src = shared_call_state();
    // Without a target, get_temp_bca makes a new state. The error model is shared with the source,
    // which is why the copies below are released with bcf_call_destroy_keep_errmod.
    bcf_call_aux* a = get_temp_bca(nullptr, src);
    EXPECT_EQ(a->errmod, src->errmod);
    EXPECT_NE(a->rng_state, src->rng_state);
    EXPECT_NE(a->ref_pos_hist, src->ref_pos_hist);
    EXPECT_EQ(a->n_pos_bins, 100);
    EXPECT_EQ(a->capQ, 60);
    EXPECT_EQ(a->openQ, 40);
    EXPECT_EQ(a->extQ, 20);
    EXPECT_EQ(a->tandemQ, 100);
    EXPECT_EQ(a->min_support, 1);
    EXPECT_DOUBLE_EQ(a->min_frac, 0.002);

    // Fill the copy, then refresh it: histograms zeroed, generator back at zero, buffers kept.
    pile p;
    // 300 bases exceed the 255 that the model takes at once, which forces it to draw from the
    // generator. They also make the buffer of packed bases grow to 512, the next power of two.
    for (int i = 0; i < 300; ++i) p.add_base(i % 3 ? 'A' : 'C', 30);
    bcf_call_sample_result r;
    a->min_baseQ = 0;
    bcf_call_glfgen(p.n(), p.entries.data(), bam_nt16_table[(unsigned char)'A'], a, &r);
    EXPECT_NE(a->rng_state->x, 0u);  // the sub-sampling drew from it
    EXPECT_EQ(a->max_bases, 512);
    uint16_t* bases = a->bases;
    // Copying from a used state brings its packed bases along but starts with a zeroed generator
    // and empty histograms; the source keeps its own.
    bcf_call_aux* b = get_temp_bca(nullptr, a);
    EXPECT_EQ(b->max_bases, 512);
    EXPECT_EQ(std::memcmp(b->bases, a->bases, 300 * sizeof(uint16_t)), 0);
    EXPECT_EQ(b->rng_state->x, 0u);
    int sum_b = 0, sum_a = 0;
    for (int i = 0; i < 100; ++i) {
        sum_b += b->ref_pos_hist[i] + b->alt_pos_hist[i];
        sum_a += a->ref_pos_hist[i] + a->alt_pos_hist[i];
    }
    EXPECT_EQ(sum_b, 0);
    EXPECT_EQ(sum_a, 300);
    // add_to_bca: the histograms add up.
    add_to_bca(b, a);
    // A second round tells adding from overwriting: the bins must hold twice the counts of `a`.
    add_to_bca(b, a);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(b->ref_pos_hist[i], 2 * a->ref_pos_hist[i]);
    get_temp_bca(a, src);
    EXPECT_EQ(a->bases, bases);  // big enough: kept
    EXPECT_EQ(a->rng_state->x, 0u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a->alt_pos_hist[i] + a->ref_pos_hist[i], 0);

    // An array of states goes in one call.
    auto* arr = static_cast<bcf_call_aux*>(std::calloc(3, sizeof(bcf_call_aux)));
    for (int i = 0; i < 3; ++i) get_temp_bca(&arr[i], a);
    bcf_call_destroy_keep_errmod(arr, 3);
    bcf_call_destroy_keep_errmod(a, 1);
    bcf_call_destroy_keep_errmod(b, 1);

    // The dependency follows theta; the size rule is the error model's.
    testing::internal::CaptureStderr();
    bcf_call_aux* small = bcf_call_init_w_sz(13, 50, 0.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cal_coef() for 50 bases is using 0 MB\n");
    EXPECT_EQ(small->errmod->coef->n_bases, 50);
    EXPECT_DOUBLE_EQ(small->errmod->dependency, 0.5);
    bcf_call_destroy(small);
    bcf_call_destroy(nullptr);
}

namespace {

// Cells not named get 100 plus their index, so no two defaults agree and a wrong cell shows up as
// a wrong likelihood.
bcf_call_sample_result result_with(const std::vector<int>& qsum, const std::vector<std::pair<int, float>>& pl)
{
    bcf_call_sample_result r;
    std::memset(&r, 0, sizeof r);
    for (size_t b = 0; b < qsum.size(); ++b) r.qsum[b] = qsum[b];
    for (int i = 0; i < 25; ++i) r.pl[i] = 100.0f + i;
    for (auto& [cell, v] : pl) r.pl[cell] = v;
    return r;
}

struct site_holder {
    bcf_call_site s{};
    ~site_holder() { std::free(s.pl); }
};

}  // namespace

TEST(bam2bcf_combine, AllelesGenotypeOrderAndPL)
{
    state_holder st;
    // Two samples, reference A, only A and G seen.
    {
        std::vector<bcf_call_sample_result> calls = {
            result_with({300, 0, 120, 0}, {{0, 50.2f}, {2, 10.4f}, {12, 80.0f}, {3, 70.0f}, {13, 90.0f}, {18, 99.0f}}),
            result_with({0, 0, 200, 0}, {{0, 200.0f}, {2, 40.6f}, {12, 5.0f}, {3, 255.0f}, {13, 600.0f}, {18, 7.0f}}),
        };
        site_holder site;
        ASSERT_EQ(bcf_call_combine(2, calls.data(), st.s, bam_nt16_table[(unsigned char)'A'], &site.s), 0);
        EXPECT_EQ(site.s.n_alleles, 3);
        EXPECT_EQ(site.s.alleles[0], 0);
        EXPECT_EQ(site.s.alleles[1], 2);
        EXPECT_EQ(site.s.alleles[2], 3);
        EXPECT_EQ(site.s.alleles[3], -1);
        EXPECT_EQ(site.s.unseen, 2);
        EXPECT_EQ(site.s.ori_ref, 0);
        // qsum is added up over the samples: A has 300, G 120 + 200 = 320, out of 620. The
        // reference stays first although G has more, and T joins as the unseen allele.
        EXPECT_FLOAT_EQ(site.s.qsum_frac[0], 300.0f / 620);
        EXPECT_FLOAT_EQ(site.s.qsum_frac[1], 320.0f / 620);
        EXPECT_FLOAT_EQ(site.s.qsum_frac[2], 0);
        // AA AG GG AT GT TT over cells 0, 2, 12, 3, 13, 18 (allele i + 5 x allele j).
        const std::vector<uint8_t> want = {40, 0, 70, 60, 80, 89, 195, 36, 0, 250, 255, 2};
        // Each sample's smallest likelihood is subtracted, then the rest is rounded and held to
        // 255. Sample 0 has its minimum 10.4 at AG, so AA becomes 50.2 - 10.4 = 39.8, stored as
        // 40; sample 1 has 600 - 5 = 595 at GT, stored as 255.
        EXPECT_EQ(std::vector<uint8_t>(site.s.pl, site.s.pl + 12), want);
        EXPECT_EQ(site.s.shift, 15);  // 10.4 + 5.0, rounded
        EXPECT_GE(site.s.n_samples, 2);
    }
    // Reference C with only C: the unseen allele is the highest code among the unsupported ones.
    {
        std::vector<bcf_call_sample_result> calls = {result_with({0, 500, 0, 0}, {})};
        site_holder site;
        bcf_call_combine(1, calls.data(), st.s, bam_nt16_table[(unsigned char)'C'], &site.s);
        EXPECT_EQ(site.s.n_alleles, 2);
        EXPECT_EQ(site.s.alleles[1], 3);
        EXPECT_EQ(site.s.unseen, 1);
        EXPECT_FLOAT_EQ(site.s.qsum_frac[0], 1.0f);
    }
    // Reference N with all four supported: every base an alternative, no unseen one.
    {
        std::vector<bcf_call_sample_result> calls = {result_with({10, 40, 30, 20}, {})};
        site_holder site;
        bcf_call_combine(1, calls.data(), st.s, bam_nt16_table[(unsigned char)'N'], &site.s);
        EXPECT_EQ(site.s.n_alleles, 5);
        EXPECT_EQ(site.s.ori_ref, 4);
        // After the reference the alleles go by falling qsum: C 40, G 30, T 20, A 10. Five alleles
        // leave no room for an unseen one.
        const int order[] = {4, 1, 2, 3, 0};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(site.s.alleles[i], order[i]) << i;
        EXPECT_EQ(site.s.unseen, -1);
        EXPECT_FLOAT_EQ(site.s.qsum_frac[0], 0);
        EXPECT_FLOAT_EQ(site.s.qsum_frac[1], 0.4f);
    }
    // No bases at all: reference and one unsupported allele, fractions 0 rather than not-a-number.
    {
        std::vector<bcf_call_sample_result> calls = {result_with({0, 0, 0, 0}, {})};
        site_holder site;
        bcf_call_combine(1, calls.data(), st.s, bam_nt16_table[(unsigned char)'G'], &site.s);
        EXPECT_EQ(site.s.n_alleles, 2);
        EXPECT_EQ(site.s.alleles[1], 3);
        for (float f : site.s.qsum_frac) EXPECT_EQ(f, 0.0f);
    }
    // Indel mode: the reference type alone is no site.
    {
        // On indel columns no unseen allele is added, so support for type 0 alone leaves one
        // allele and the call returns -1. Once type 2 has a qsum it becomes the second allele; the
        // same site is filled again without being reset.
        std::vector<bcf_call_sample_result> calls = {result_with({90, 0, 0, 0}, {})};
        site_holder site;
        EXPECT_EQ(bcf_call_combine(1, calls.data(), st.s, -1, &site.s), -1);
        EXPECT_EQ(site.s.n_alleles, 1);
        calls[0].qsum[2] = 5;
        EXPECT_EQ(bcf_call_combine(1, calls.data(), st.s, -1, &site.s), 0);
        EXPECT_EQ(site.s.n_alleles, 2);
        EXPECT_EQ(site.s.alleles[1], 2);
        EXPECT_EQ(site.s.ori_ref, -1);
    }
}

TEST(bam2bcf_bias, VariantDistanceBias)
{
    state_holder st;
    bcf_call_site site{};
    auto vdb_of = [&](const std::vector<std::pair<int, int>>& bins) {
        // These cases share one state, so the counts of the case before have to go first.
        std::fill(st.s->alt_pos_hist, st.s->alt_pos_hist + 100, 0);
        for (auto& [bin, count] : bins) st.s->alt_pos_hist[bin] += count;
        calc_vdb(st.s, &site);
        return site.vdb;
    };
    // Expected values worked out apart from the code, in double precision, from the fold
    // (bin i < 50 stays, else 100 - i), the mean absolute deviation of the folded positions and
    // the density rules for 2, 3-23 and 24 or more reads.
    const struct {
        // Three reads at 10, 20 and 30 have mean 20 and a mean absolute deviation of (10 + 0 + 10)
        // / 3 = 20/3. In the case with five reads the fold brings 60, 95 and 99 to 40, 5 and 1.
        // The cases sit on both sides of each change of rule: 1 and 2 reads, 2 and 3, 23 and 24,
        // and beyond 100.
        const char* what;
        std::vector<std::pair<int, int>> bins;  // bin, reads
        double vdb;
    } cases[] = {
        {"no read", {}, -1},
        {"one read", {{30, 1}}, -1},
        {"two reads at one place: (99 x 4 + 200) / 100^2", {{30, 2}}, 0.0596},
        {"two reads folded onto one place", {{30, 1}, {70, 1}}, 0.0596},
        {"two reads apart: 8 (100 - 4 x 5) / 100^2", {{10, 1}, {20, 1}}, 0.064},
        {"three reads, deviation 20/3", {{10, 1}, {20, 1}, {30, 1}}, 0.0618886294},
        {"five reads, bin 50 folds to 50", {{5, 1}, {50, 1}, {60, 1}, {95, 1}, {99, 1}}, 0.00696801081},
        {"23 reads, the last row of the table", {{10, 12}, {40, 11}}, 0.0443786494},
        {"24 reads, the rule past the table", {{10, 12}, {40, 12}}, 0.0724426543},
        {"24 reads, deviation 7.5", {{5, 12}, {20, 12}}, 0.00172189393},
        {"six reads about the middle", {{49, 3}, {51, 3}}, 0.00214764837},
        {"forty reads at one place", {{12, 40}}, 4.31553861e-24},
        {"150 reads count as 100", {{2, 75}, {23, 75}}, 0.0165005823},
        {"200 reads count as 100", {{1, 100}, {24, 100}}, 0.220951086},
    };
    for (const auto& c : cases) {
        // -1 stands for too few reads to judge and is compared exactly. The other values go down
        // to 4e-24, where a fixed tolerance would accept 0, so the tolerance is a fraction of the
        // expected value.
        if (c.vdb < 0)
            EXPECT_EQ(vdb_of(c.bins), -1) << c.what;
        else
            EXPECT_NEAR(vdb_of(c.bins), c.vdb, 1e-5 * c.vdb) << c.what;
    }
}

namespace {

// P(U = u) for sizes n, m by counting every arrangement of the two samples' ranks.
double mann_whitney_by_enumeration(int n, int m, int u)
{
    long total = 0, hits = 0;
    const int N = n + m;
    // Each mask with n bits set is one arrangement; for n 2 and m 3 there are 10. The loop runs
    // 2^(n + m) times, at most 1024 here, so it suits small samples.
    for (unsigned mask = 0; mask < 1u << N; ++mask) {
        if (__builtin_popcount(mask) != n) continue;
        ++total;
        // U: pairs (x of the n-sample, y of the m-sample) with y ranked below x.
        int U = 0, ys = 0;
        // Walks from the lowest rank up: every x adds the number of y's already passed. The order
        // x, y, x gives 0 + 1 = 1.
        for (int i = 0; i < N; ++i) {
            if (mask >> i & 1)
                U += ys;
            else
                ++ys;
        }
        hits += U == u;
    }
    return (double)hits / (double)total;
}

}  // namespace

TEST(bam2bcf_bias, ReadPositionBias)
{
    for (auto [n, m] : {std::pair{1, 1}, {2, 3}, {4, 4}, {3, 7}}) {
        // Goes one past both ends of the possible range 0 to n x m, where the probability must be
        // 0.
        for (int u = -1; u <= n * m + 1; ++u)
            EXPECT_NEAR(mann_whitney_1947(n, m, u), u < 0 || u > n * m ? 0 : mann_whitney_by_enumeration(n, m, u),
                        1e-12)
                << n << "," << m << " U " << u;
    }
    // With an empty sample there are no pairs, so U is 0 for certain.
    EXPECT_EQ(mann_whitney_1947(0, 3, 0), 1);
    EXPECT_EQ(mann_whitney_1947(0, 3, 1), 0);

    state_holder st;
    bcf_call_site site{};
    auto rpb_of = [&](const std::vector<std::pair<int, int>>& ref, const std::vector<std::pair<int, int>>& alt) {
        // Adds without clearing first: calc_ReadPosBias empties both histograms, and the loop
        // below checks that after each call.
        for (auto& [bin, c] : ref) st.s->ref_pos_hist[bin] += c;
        for (auto& [bin, c] : alt) st.s->alt_pos_hist[bin] += c;
        calc_ReadPosBias(st.s, &site);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(st.s->ref_pos_hist[i] + st.s->alt_pos_hist[i], 0) << "zeroed";
        return site.read_pos_bias;
    };
    EXPECT_EQ(rpb_of({{5, 10}}, {}), -1);
    EXPECT_EQ(rpb_of({}, {{5, 10}}), -1);
    // Large samples: the normal approximation. Alternative bases after every reference base.
    {
        // Each of the 9 alternative bases lies after each of the 10 reference bases, so U takes
        // its largest value, 90. The score is (90 - 45.5) / sqrt(150), about 3.63; its positive
        // sign means that alternative bases sit later.
        const double R = 10, A = 9, U = R * A;
        const double want = (U - (R * A + 1) / 2) / std::sqrt(R * A * (R + A + 1) / 12);
        EXPECT_NEAR(rpb_of({{10, 10}}, {{60, 9}}), want, 1e-5);
    }
    // Small samples: exact probability. Ref at bins 50, 51, 52; alt at 10, 60 -> U = 0 + 3.
    {
        const double R = 3, A = 2, U = 3;
        // The exact probability is turned into a score by solving the normal density for z: p =
        // exp(-z^2 / 2) / s. Of 10 arrangements 2 give U = 3, so p is 0.2, s about 4.34 and z
        // about 0.53. Where p reaches the density's peak 1 / s there is no z above 0 to find, and
        // the score is 0.
        const double p = mann_whitney_by_enumeration(2, 3, 3);
        const double s = std::sqrt(2 * M_PI * R * A * (R + A + 1) / 12);
        const double want = p >= 1 / s ? 0 : std::sqrt(-2 * std::log(p * s));
        EXPECT_NEAR(rpb_of({{50, 1}, {51, 1}, {52, 1}}, {{10, 1}, {60, 1}}), U < R * A / 2 ? -want : want, 1e-6);
        // All alternative bases before the reference: U = 0, the most extreme.
        const double p0 = mann_whitney_by_enumeration(2, 3, 0);
        // One arrangement in ten gives U = 0, so p is 0.1 and the score about -1.29, negative as U
        // lies below its mean of 3.
        const double want0 = -std::sqrt(-2 * std::log(p0 * s));
        EXPECT_NEAR(rpb_of({{50, 1}, {51, 1}, {52, 1}}, {{10, 1}, {11, 1}}), want0, 1e-6);
    }
}

namespace {

struct record_holder {
    bcf_record* r = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    ~record_holder() { bcf_destroy(r); }
};

// Formats through a throwaway header with one sequence, so records must use sequence index 0.
// bcf_fmt hands over a C string that the caller frees; a null result becomes an empty line.
std::string vcf_line(const bcf_record* rec, int n_smpl)
{
    std::vector<std::string> samples;
    for (int i = 0; i < n_smpl; ++i) samples.push_back("s" + std::to_string(i));
    bcf_header* h = bcf_fixture_header({"chr1"}, samples, "");
    char* s = bcf_fmt(h, rec);
    std::string out = s ? s : "";
    std::free(s);
    bcf_hdr_destroy(h);
    return out;
}

}  // namespace

TEST(bam2bcf_record, SubstitutionRecordTextAndValues)
{
    // Sample 0: 12 reference reads forward, 0 reverse; 0 alternative forward, 9 reverse.
    std::vector<bcf_call_sample_result> calls(2);
    std::memset(calls.data(), 0, sizeof(bcf_call_sample_result) * 2);
    const int64_t i16_0[16] = {12, 0, 0, 9, 400, 14000, 300, 11000, 700, 41000, 500, 30000, 100, 900, 80, 800};
    std::copy(i16_0, i16_0 + 16, calls[0].i16);
    calls[0].depth = 70000;  // past what DP holds
    calls[0].n_alt = 9;
    calls[0].base_stats[2][1] = (int64_t)1 << 40;  // past int32: saturates in X2
    calls[1].i16[0] = 1;                           // too few reads for a strand test
    calls[1].i16[3] = 5;
    calls[1].depth = 6;
    calls[1].i16[5] = (int64_t)3 << 31;  // past int32: saturates in X1
    site_holder site;
    site.s.n_samples = 2;
    site.s.n_alleles = 3;
    site.s.ori_ref = 0;
    site.s.alleles[0] = 0;
    site.s.alleles[1] = 2;
    site.s.alleles[2] = 3;
    site.s.alleles[3] = site.s.alleles[4] = -1;
    site.s.unseen = 2;
    site.s.raw_depth = 23;
    // The site's i16 is the sum over both samples. INFO prints it in full, while the same numbers
    // per sample are held to the int32 limit in X1.
    for (int i = 0; i < 16; ++i) site.s.i16[i] = i16_0[i] + calls[1].i16[i];
    site.s.qsum_frac[0] = 0.5f;
    site.s.qsum_frac[1] = 0.25f;
    site.s.vdb = 0.0596f;
    site.s.read_pos_bias = -1;
    // Room for two samples with the 15 genotypes of five alleles; three alleles use 6 each. It
    // must come from malloc, as site_holder frees it.
    site.s.pl = static_cast<uint8_t*>(std::malloc(30));
    const uint8_t pl[12] = {0, 3, 30, 9, 40, 90, 40, 3, 0, 99, 255, 20};
    std::memcpy(site.s.pl, pl, 12);

    record_holder rec;
    ASSERT_EQ(bcf_call2bcf(0, 41, &site.s, rec.r, calls.data(),
                           B2B_FMT_DP | B2B_FMT_SP | B2B_FMT_DV | B2B_FMT_I16 | B2B_FMT_PERB, nullptr, nullptr),
              0);
    EXPECT_EQ(rec.r->n_smpl, 2);
    EXPECT_STREQ(rec.r->fmt, "PL:DP:DV:SP:X1:X2");
    double left, right, two;
    kt_fisher_exact(12, 0, 0, 9, &left, &right, &two);
    // Perfect separation of 12 and 9 reads has probability 1 / 293930, which on the phred scale
    // gives 55.
    const int sp0 = std::min(255, (int)(-4.343 * std::log(two) + 0.499));
    auto join = [](const std::vector<int64_t>& v) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
        return out;
    };
    std::vector<int64_t> x1_1(16, 0), x2_0(50, 0), zeros50(50, 0);
    x1_1[0] = 1;
    x1_1[3] = 5;
    x1_1[5] = INT32_MAX;
    // base_stats goes into X2 row by row, so entry [2][1] is number 2 x 10 + 1 = 21.
    x2_0[21] = INT32_MAX;
    const std::string want =
        "chr1\t42\t.\tA\tG,X\t0\t.\tDP=23;I16=" + join(std::vector<int64_t>(site.s.i16, site.s.i16 + 16)) +
        ";QS=0.500000,0.250000,0.000000,0.000000;VDB=5.960000e-02\tPL:DP:DV:SP:X1:X2\t"
        "0,3,30,9,40,90:65535:9:" +
        std::to_string(sp0) + ":" + join(std::vector<int64_t>(i16_0, i16_0 + 16)) + ":" + join(x2_0) +
        "\t40,3,0,99,255,20:6:0:0:" + join(x1_1) + ":" + join(zeros50);
    // A read position bias of -1 means no value and leaves no tag, position 41 counted from 0
    // prints as 42, and the depth of 70000 is held to 65535, the limit of 16 bits.
    EXPECT_EQ(vcf_line(rec.r, 2), want);
    EXPECT_GT(sp0, 20);

    // Without FORMAT flags or without results, PL alone.
    record_holder plain;
    ASSERT_EQ(bcf_call2bcf(0, 41, &site.s, plain.r, nullptr, B2B_FMT_DP, nullptr, nullptr), 0);
    EXPECT_STREQ(plain.r->fmt, "PL");
    EXPECT_STREQ(plain.r->ref, "A");
    EXPECT_STREQ(plain.r->alt, "G,X");
}

TEST(bam2bcf_record, StrandBiasUnderflowCaps)
{
    // A table so lopsided that its probability underflows: the phred value caps at 255.
    std::vector<bcf_call_sample_result> calls(1);
    std::memset(calls.data(), 0, sizeof(bcf_call_sample_result));
    // With 30000 reads on each of two opposite strands the probability is smaller than a double
    // can hold and comes out as 0, whose logarithm is minus infinity. Converting that to an
    // integer is undefined in C++, hence the need for a cap.
    calls[0].i16[0] = 30000;
    calls[0].i16[3] = 30000;
    site_holder site;
    site.s.n_samples = 1;
    site.s.n_alleles = 2;
    site.s.alleles[1] = 1;
    site.s.alleles[2] = site.s.alleles[3] = site.s.alleles[4] = -1;
    site.s.unseen = -1;
    site.s.vdb = site.s.read_pos_bias = -1;
    site.s.pl = static_cast<uint8_t*>(std::calloc(15, 1));
    record_holder rec;
    ASSERT_EQ(bcf_call2bcf(0, 0, &site.s, rec.r, calls.data(), B2B_FMT_SP, nullptr, nullptr), 0);
    // The values in gi follow the FORMAT keys, so 0 is PL and 1 is SP, with one int32 per sample.
    EXPECT_EQ(static_cast<int32_t*>(rec.r->gi[1].data)[0], 255);
}
