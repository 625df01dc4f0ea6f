/*
 * Compares the errmod tables and genotype likelihoods with slow references that start from
 * binomial formulas in long double. Bases packed into 16-bit words go through both the model and a
 * reference, which must agree in value and, for deep input, in the order left in the buffer.
 * errmod_cal rearranges the bases it is given, so tests that call it twice on one input hand over
 * copies. Several tests share one 256-base model.
 */
#include "vcall/errmod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct ModelFree {
    void operator()(errmod* em) const { errmod_destroy(em); }
};
using Model = std::unique_ptr<errmod, ModelFree>;

Model make_model(int size, float dependency = 0.17f) { return Model(errmod_init_w_sz(size, dependency)); }

// Built on the first call and kept until the process ends, so callers borrow the pointer and must
// not destroy it or wrap it in a Model.
errmod* shared_model()
{
    static errmod* em = errmod_init(0.17f);
    return em;
}

// The allele takes bits 0 to 3, the strand bit 4 and the quality the bits from 5 up: allele 1,
// reverse, quality 30 gives 1 + 16 + 960 = 977. Sorting the words therefore orders them by quality
// first.
uint16_t packed(int allele, int reverse, int qual) { return uint16_t(allele | reverse << 4 | qual << 5); }

// Independent reference: binomial tails summed directly in extended precision.
long double ref_beta(int q, int n, int k)
{
    long double e = powl(10.0L, -q / 10.0L);
    auto term = [&](int i) {
        return expl(lgammal(n + 1.0L) - lgammal(i + 1.0L) - lgammal(n - i + 1.0L) + i * logl(e) + (n - i) * log1pl(-e));
    };
    long double tail = 0;  // P(X >= k)
    for (int i = n; i >= k; --i) tail += term(i);
    // Equals -10 log10 of P(X > k) / P(X >= k). For q = 30, n = 1, k = 0 the term is 0.999 and the
    // tail 1, which gives 30. k must stay below n, because at k = n the ratio is 1 and the
    // logarithm diverges.
    return -10.0L / logl(10.0L) * log1pl(-term(k) / tail);
}

long double ref_lbinom(int n, int k) { return lgammal(n + 1.0L) - lgammal(k + 1.0L) - lgammal(n - k + 1.0L); }

// The likelihoods written out from their definition, for fewer than N bases.
std::vector<long double> ref_cal(std::vector<uint16_t> b, int m, double dependency)
{
    // Highest quality first, so the best base of each strand and allele group gets the full weight
    // and poorer ones are discounted.
    std::sort(b.begin(), b.end(), [](uint16_t x, uint16_t y) { return x > y; });
    const int n = int(b.size());
    long double bsum[16] = {0};
    int c[16] = {0}, cs[32] = {0};
    for (uint16_t v : b) {
        int a = v & 15, s = v & 31, q = std::clamp(v >> 5, 4, 63);
        // Counted per strand and allele together: with dependency 0.17 the second base of a group
        // weighs 0.97 x 0.83 + 0.03 = 0.8351, and later ones fall towards 0.03.
        long double w = cs[s] == 0 ? 1.0L : 0.97L * powl(1.0L - dependency, cs[s]) + 0.03L;
        bsum[a] += w * ref_beta(q, n, c[a]);
        ++c[a];
        ++cs[s];
    }
    std::vector<long double> out(m * m, 0);
    for (int j = 0; j < m; ++j) {
        for (int k = 0; k < m; ++k) {
            long double v = 0;
            for (int i = 0; i < m; ++i) {
                if (i != j && i != k) v += bsum[i];
            }
            // A heterozygote also pays for the split between its two alleles, each base taking
            // either with chance 1/2. One base gives 4.343 x ln 2 = 3.0103.
            if (j != k) v += -4.343L * (ref_lbinom(c[j] + c[k], c[k]) - (c[j] + c[k]) * logl(2.0L));
            out[j * m + k] = std::max(v, 0.0L);
        }
    }
    return out;
}

std::vector<uint16_t> random_bases(std::mt19937& rng, int n, int m, int qmax = 80)
{
    std::vector<uint16_t> b(n);
    std::uniform_int_distribution<int> allele(0, m - 1), strand(0, 1), qual(0, qmax);
    for (auto& v : b) v = packed(allele(rng), strand(rng), qual(rng));
    return b;
}

std::vector<float> cal(errmod* em, std::vector<uint16_t>& b, int m)
{
    // No likelihood is negative, so a cell still at -7 shows that it was not written.
    std::vector<float> q(m * m, -7.0f);
    EXPECT_EQ(errmod_cal(em, int(b.size()), m, b.data(), q.data()), 0);
    return q;
}

// The subset a pass keeps, found with the C library's generator of the same recurrence.
void ref_shuffle(std::vector<uint16_t>& b)
{
    // The state restarts at zero on each call, so the permutation depends on the length alone; a
    // new subset needs a buffer whose order has changed.
    unsigned short x[3] = {0, 0, 0};
    for (int i = int(b.size()); i > 1; --i) std::swap(b[int(i * erand48(x))], b[i - 1]);
}

}  // namespace

TEST(errmod, TablesMatchDirectBinomialTails)
{
    const errmod_coef* ec = shared_model()->coef;
    ASSERT_EQ(ec->n_bases, 256);
    EXPECT_EQ(ec->obs_weight[0], 1.0);
    for (int i : {1, 2, 10, 255})
        EXPECT_NEAR(ec->obs_weight[i], 0.97 * std::pow(1.0 - double(0.17f), i) + 0.03, 1e-15) << i;
    for (int q : {1, 2, 10, 30, 45, 63}) {
        for (int n : {1, 2, 3, 10, 40, 255}) {
            int idx = q << 8 | n;
            ASSERT_EQ(ec->band_hi[idx], n - 1);
            ASSERT_GE(ec->band_lo[idx], 0);
            for (int k = 0; k < n; ++k) {
                double want = double(ref_beta(q, n, k));
                // Entries below band_lo are not stored and stand for 0; the stored ones start at
                // band_lo, hence the shifted index.
                double got = k < ec->band_lo[idx] ? 0.0 : ec->band_ptr[idx][k - ec->band_lo[idx]];
                ASSERT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want)) + 1e-12)
                    << "q " << q << " n " << n << " k " << k;
            }
        }
    }
    for (int n : {0, 1, 7, 255}) {
        for (int k : {0, 1, 3, 255}) {
            // Without the k > n case lgammal would get an argument of 0 or less. n = 7, k = 3
            // gives ln 35 - 7 ln 2, about -1.297.
            double want = (k == 0 || k > n ? 0.0 : double(ref_lbinom(n, k))) - n * std::log(2.0);
            EXPECT_NEAR(ec->log_het[n * 256 + k], want, 1e-9) << n << "," << k;
        }
    }
}

TEST(errmod, SizeRuleAndStoreMessage)
{
    struct Case {
        int size, n_bases;
        const char* message;
    } cases[] = {
        {0, 256, "cal_coef() for 256 bases is using 15 MB\n"},
        {-1, 256, "cal_coef() for 256 bases is using 15 MB\n"},
        {1000, 256, "cal_coef() for 256 bases is using 15 MB\n"},
        {100, 100, "cal_coef() for 100 bases is using 2 MB\n"},
        {1, 1, "cal_coef() for 1 bases is using 0 MB\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Model em = make_model(c.size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.size;
        EXPECT_EQ(em->coef->n_bases, c.n_bases) << c.size;
    }
}

TEST(errmod, OneBaseAndNoBase)
{
    errmod* em = shared_model();
    std::vector<uint16_t> none;
    for (float v : cal(em, none, 4)) EXPECT_EQ(v, 0.0f);

    std::vector<uint16_t> one = {packed(0, 0, 30)};
    std::vector<float> q = cal(em, one, 4);
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) {
            // Genotype 0/0 explains the base, one that has allele 0 once costs 10 log10 2 =
            // 3.0103, and the others charge the base's full quality of 30.
            float want = j == 0 && k == 0 ? 0.0f : (j == 0 || k == 0) ? 3.0103f : 30.0f;
            EXPECT_NEAR(q[j * 4 + k], want, 1e-4) << j << "," << k;
        }
    }
}

TEST(errmod, LikelihoodsMatchTheirDefinition)
{
    errmod* em = shared_model();
    Model no_dependency = make_model(256, 0.0f);
    std::mt19937 rng(7);
    // 255 bases is the most a 256-base model takes without dropping any. With dependency 0 each
    // weight becomes 0.97 + 0.03 = 1.
    struct Case {
        errmod* model;
        double dependency;
        int n, m, qmax;
    } cases[] = {
        {em, 0.17f, 2, 2, 40},  {em, 0.17f, 5, 4, 40},   {em, 0.17f, 17, 5, 80},
        {em, 0.17f, 60, 5, 63}, {em, 0.17f, 255, 4, 50}, {no_dependency.get(), 0.0, 30, 5, 60},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            std::vector<uint16_t> b = random_bases(rng, c.n, c.m, c.qmax);
            std::vector<long double> want = ref_cal(b, c.m, c.dependency);
            std::vector<float> got = cal(c.model, b, c.m);
            for (int i = 0; i < c.m * c.m; ++i) {
                ASSERT_NEAR(got[i], double(want[i]), 1e-5 * std::max(1.0L, want[i])) << "n " << c.n << " cell " << i;
            }
        }
    }
}

TEST(errmod, SubsamplingKeepsAReproducibleSubset)
{
    std::mt19937 rng(11);
    Model small = make_model(100);
    // 100 is the smallest depth at which a 100-base model drops a base; 1599 and 4095 lie one
    // below 16 times the model size and still take one pass.
    struct Case {
        errmod* model;
        int n, m;
    } cases[] = {{small.get(), 100, 4}, {small.get(), 1599, 5}, {shared_model(), 300, 5}, {shared_model(), 4095, 4}};
    for (const Case& c : cases) {
        const int keep = c.model->coef->n_bases - 1;
        std::vector<uint16_t> input = random_bases(rng, c.n, c.m, 45);
        std::vector<uint16_t> b1 = input, b2 = input;
        std::vector<float> q1 = cal(c.model, b1, c.m), q2 = cal(c.model, b2, c.m);
        EXPECT_EQ(q1, q2) << c.n;
        EXPECT_EQ(b1, b2) << c.n;

        std::vector<uint16_t> expect = input;
        ref_shuffle(expect);
        // The kept bases come back in ascending order, while the rest stay where the shuffle put
        // them.
        std::sort(expect.begin(), expect.begin() + keep);
        EXPECT_EQ(b1, expect) << c.n;

        std::vector<uint16_t> subset(b1.begin(), b1.begin() + keep);
        EXPECT_EQ(cal(c.model, subset, c.m), q1) << c.n;
    }
}

TEST(errmod, VeryHighDepthTakesTheMedianPass)
{
    // A 16-base model keeps 15 bases a pass and needs 256 bases for several passes.
    Model em = make_model(16);
    std::mt19937 rng(3);
    struct Case {
        int n, passes;
    } cases[] = {{255, 1}, {511, 1}, {600, 3}, {1100, 5}, {1600, 7}, {5000, 7}};
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round) {
            const int m = 4;
            // Mostly one allele, so that passes differ and some cells are 0 in some passes.
            std::vector<uint16_t> input(c.n);
            std::uniform_int_distribution<int> pct(0, 99), qual(5, 40), strand(0, 1);
            for (auto& v : input) v = packed(pct(rng) < 85 ? 0 : 1 + pct(rng) % 3, strand(rng), qual(rng));

            std::vector<uint16_t> work = input;
            std::vector<std::vector<float>> slots;
            for (int p = 0; p < c.passes; ++p) {
                // Continues from the order the previous pass left, including its sorted subset
                // copied back below; starting from input again would repeat the same subset.
                ref_shuffle(work);
                std::vector<uint16_t> subset(work.begin(), work.begin() + 15);
                slots.push_back(cal(em.get(), subset, m));
                std::copy(subset.begin(), subset.end(), work.begin());
            }
            // Passes are ranked by the first cell that is positive in all of them, or by cell 0
            // when there is none.
            int cell = 0;
            for (int i = 0; i < m * m; ++i) {
                if (std::none_of(slots.begin(), slots.end(), [&](const std::vector<float>& s) { return s[i] <= 0; })) {
                    cell = i;
                    break;
                }
            }
            std::vector<int> order(c.passes);
            for (int p = 0; p < c.passes; ++p) order[p] = p;
            // Ties keep the earlier pass first, which fixes the choice. With 7 passes, rank 3 wins
            // and its whole set of cells is the result, not a median taken cell by cell.
            std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return slots[x][cell] < slots[y][cell]; });

            std::vector<uint16_t> b1 = input, b2 = input;
            std::vector<float> got = cal(em.get(), b1, m);
            EXPECT_EQ(got, slots[order[c.passes / 2]]) << "n " << c.n;
            EXPECT_EQ(b1, work) << "n " << c.n;
            EXPECT_EQ(cal(em.get(), b2, m), got) << "n " << c.n;
        }
    }
}

TEST(errmod, CallerStateVariantIgnoresTheStateItIsGiven)
{
    // Every shuffle starts from the zero state, so whatever a caller's state holds, the result
    // is that of the model's own state.
    errmod* em = shared_model();
    std::mt19937 rng(5);
    std::vector<uint16_t> input = random_bases(rng, 5000, 5, 40);
    std::vector<uint16_t> a = input, b = input;
    std::vector<float> qa(25), qb(25);
    rand48_state st{0xABCDEF012345ull};
    ASSERT_EQ(errmod_cal_w_rnd_state(em, 5000, 5, a.data(), qa.data(), &st), 0);
    ASSERT_EQ(errmod_cal(em, 5000, 5, b.data(), qb.data()), 0);
    EXPECT_EQ(qa, qb);
    EXPECT_EQ(a, b);
    // Seventeen alleles do not fit the four allele bits, and qa has only 25 cells, so the refusal
    // has to come before anything is written.
    EXPECT_EQ(errmod_cal_w_rnd_state(em, 3, 17, a.data(), qa.data(), &st), -1);
    EXPECT_EQ(errmod_cal_w_rnd_state(em, -1, 4, a.data(), qa.data(), &st), -1);
}
