// phase's parts: the haplotype path against an exhaustive search over every allele assignment,
// fragment assignment with and without the chimera fix on fragments made by hand, the site
// value of a column, and the name key.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "commands/phase.h"
#include "vcall/errmod.h"

namespace {

phase_frag make_frag(int first_site, const std::vector<int>& codes)
{
    phase_frag f{};
    f.first_site = first_site;
    f.n_sites = (uint16_t)codes.size();
    for (size_t j = 0; j < codes.size(); ++j) f.sites[j] = (uint8_t)codes[j];
    f.single = codes.size() == 1;
    return f;
}

// The pattern counts of one site, straight from their definition: for each fragment whose
// window of k codes ends at site i beyond its first site, with a code there and at least two
// codes in the window, every k-bit pattern (first site of the window the highest bit) that
// equals code - 1 at each coded site.
std::vector<int64_t> site_counts(int i, int k, const std::vector<phase_frag>& frags)
{
    std::vector<int64_t> cnt((size_t)1 << k, 0);
    for (const phase_frag& f : frags) {
        if (f.single || f.first_site >= i || i >= f.first_site + f.n_sites) continue;
        const int rel = i - f.first_site;
        if (!f.sites[rel]) continue;
        int nonzero = 0;
        for (int w = 0; w < k; ++w) nonzero += rel - k + 1 + w >= 0 && f.sites[rel - k + 1 + w];
        if (nonzero < 2) continue;
        for (uint32_t p = 0; p < (1u << k); ++p) {
            bool agrees = true;
            for (int w = 0; w < k && agrees; ++w) {
                const int r = rel - k + 1 + w;
                const int code = r >= 0 ? f.sites[r] : 0;
                if (code) agrees = (int)(p >> (k - 1 - w) & 1) == code - 1;
            }
            cnt[p] += agrees;
        }
    }
    return cnt;
}

// The score of the alleles x[0..N-1] with the k-1 sites before the block chosen at best: the
// sum over sites of the counts of the window's pattern and of its complement.
int64_t best_score(const std::vector<std::vector<int64_t>>& cnt, int k, const std::vector<int>& x_block,
                   bool free_block)
{
    const int n = (int)cnt.size();
    const uint32_t mask = (1u << k) - 1;
    int64_t best = std::numeric_limits<int64_t>::min();
    const int n_free = (k - 1) + (free_block ? n : 0);
    for (uint32_t m = 0; m < (1u << n_free); ++m) {
        std::vector<int> x;  // k - 1 sites before the block, then the block
        for (int j = 0; j < k - 1; ++j) x.push_back(m >> j & 1);
        for (int i = 0; i < n; ++i) x.push_back(free_block ? (int)(m >> (k - 1 + i) & 1) : x_block[(size_t)i]);
        int64_t s = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t w = 0;
            for (int j = 0; j < k; ++j) w = w << 1 | (uint32_t)x[(size_t)(i + j)];
            s += cnt[(size_t)i][w] + cnt[(size_t)i][w ^ mask];
        }
        best = std::max(best, s);
    }
    return best;
}

TEST(PhaseBestPath, PathIsOptimalAgainstEveryAssignment)
{
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 2 + (int)(rng() % 8), k = 2 + (int)(rng() % 4);
        std::vector<phase_frag> frags;
        phase_frag_table table;
        const int n_frags = 1 + (int)(rng() % 10);
        for (int f = 0; f < n_frags; ++f) {
            const int first = (int)(rng() % (uint64_t)n);
            const int len = 1 + (int)(rng() % (uint64_t)(n - first));
            std::vector<int> codes;
            for (int j = 0; j < len; ++j) codes.push_back((int)(rng() % 3));
            frags.push_back(make_frag(first, codes));
            table[(uint64_t)f] = frags.back();
        }
        // A fragment of a later block takes no part.
        table[999] = make_frag(n, {1, 2, 1});
        std::vector<std::vector<int64_t>> cnt;
        for (int i = 0; i < n; ++i) cnt.push_back(site_counts(i, k, frags));
        const std::vector<int8_t> path = phase_best_path(n, k, table);
        ASSERT_EQ(path.size(), (size_t)n);
        std::vector<int> x(path.begin(), path.end());
        for (int v : x) ASSERT_TRUE(v == 0 || v == 1);
        ASSERT_EQ(best_score(cnt, k, x, false), best_score(cnt, k, {}, true)) << "trial " << trial;
    }
}

TEST(PhaseBestPath, ConsistentFragmentsGiveTheirHaplotypes)
{
    // Two haplotypes over six sites, 010110 and its complement; fragments of three to four
    // sites from either, all consistent: the path is one of the two.
    const std::vector<int> hap = {0, 1, 0, 1, 1, 0};
    phase_frag_table t;
    uint64_t key = 0;
    for (int first = 0; first + 3 <= 6; ++first)
        for (int h = 0; h < 2; ++h) {
            std::vector<int> codes;
            for (int j = first; j < std::min(6, first + 4); ++j) codes.push_back((hap[(size_t)j] ^ h) + 1);
            t[key++] = make_frag(first, codes);
        }
    for (int k : {2, 3, 13}) {
        const std::vector<int8_t> path = phase_best_path(6, k, t);
        const int flip = path[0] ^ hap[0];
        for (int i = 0; i < 6; ++i) EXPECT_EQ(path[(size_t)i], hap[(size_t)i] ^ flip) << "k " << k << " site " << i;
    }
}

TEST(Fragphase, AssignmentCountsAndChimeraFix)
{
    const std::vector<int8_t> path(10, 0);  // haplotype 0 shows allele a everywhere
    auto table = [] {
        phase_frag_table t;
        t[1] = make_frag(0, {1, 1, 1, 1, 1, 2, 2, 2, 2});  // 5 with the path, then 4 against
        t[2] = make_frag(2, {2, 2, 1});                    // 2 against the path, 1 with it
        t[3] = make_frag(7, {2});                          // single
        t[4] = make_frag(0, {1, 1, 1, 2, 2, 2});           // 3 and 3: the split does not pay
        t[5] = make_frag(20, {1, 2});                      // starts in a later block
        t[5].n_in = 77;
        return t;
    };
    for (bool fix : {false, true}) {
        SCOPED_TRACE(fix ? "fix" : "no fix");
        phase_frag_table t = table();
        const std::vector<phase_site_counts> c = fragphase(10, path.data(), t, fix);
        const phase_frag &f1 = t[1], &f2 = t[2], &f3 = t[3], &f4 = t[4];
        EXPECT_FALSE(f1.phase);
        EXPECT_EQ(f1.n_in, 5);
        EXPECT_EQ(f1.n_out, 4);
        EXPECT_TRUE(f1.phased);
        EXPECT_FALSE(f1.ambiguous);
        EXPECT_EQ(f1.flipped, fix);  // best split 9 > 5 + 3 and > 4 + 3: the right side flips
        EXPECT_EQ(f1.sites[8], fix ? 1 : 2);
        EXPECT_EQ(f1.sites[4], 1);
        EXPECT_TRUE(f2.phase);
        EXPECT_EQ(f2.n_in, 2);
        EXPECT_EQ(f2.n_out, 1);
        EXPECT_TRUE(f2.phased);
        EXPECT_TRUE(f2.ambiguous);
        EXPECT_TRUE(f3.phase);
        EXPECT_TRUE(f3.phased);
        EXPECT_TRUE(f4.phase);  // a1 >= a0
        EXPECT_FALSE(f4.phased);
        EXPECT_FALSE(f4.flipped);  // best 6 is not above 3 + 3
        EXPECT_EQ(t[5].n_in, 77);
        // Per site (s0, e0, s1, e1): f1 (phase 0), f2 (phase 1, sites 2-4), f4 (phase 1: code 2
        // is consistent), f3 single and left out.
        std::vector<phase_site_counts> want(10, phase_site_counts{0, 0, 0, 0});
        for (int j = 0; j < 9; ++j) ++(j < 5 || fix ? want[(size_t)j].s0 : want[(size_t)j].e0);
        ++want[2].s1, ++want[3].s1, ++want[4].e1;
        for (int j = 0; j < 6; ++j) ++(j < 3 ? want[(size_t)j].e1 : want[(size_t)j].s1);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(c[(size_t)i].s0, want[(size_t)i].s0) << i;
            EXPECT_EQ(c[(size_t)i].e0, want[(size_t)i].e0) << i;
            EXPECT_EQ(c[(size_t)i].s1, want[(size_t)i].s1) << i;
            EXPECT_EQ(c[(size_t)i].e1, want[(size_t)i].e1) << i;
        }
    }
}

TEST(PhaseSiteValue, HeterozygoteAllelesAndLod)
{
    errmod* em = errmod_init(0.17f);
    auto packed = [](int q, int rev, int base) { return (uint16_t)(q << 5 | rev << 4 | base); };
    // Eight C and eight T on both strands: a C/T heterozygote, allele a the higher code (T).
    std::vector<uint16_t> het;
    for (int i = 0; i < 16; ++i) het.push_back(packed(30, i & 1, i < 8 ? 1 : 3));
    const uint32_t v = phase_site_value(em, (int)het.size(), het.data());
    EXPECT_EQ(v & 3, 3u);
    EXPECT_EQ(v >> 16 & 3, 1u);
    EXPECT_EQ(v >> 18, 1u);
    EXPECT_GT(v >> 2 & 0x3fff, 37u);
    // All G: homozygous, 0.
    std::vector<uint16_t> hom(12, packed(30, 0, 2));
    EXPECT_EQ(phase_site_value(em, (int)hom.size(), hom.data()), 0u);
    std::vector<uint16_t> none;
    EXPECT_EQ(phase_site_value(em, 0, none.data()), 0u);
    errmod_destroy(em);
}

TEST(PhaseNameHash, KeyOfAName)
{
    EXPECT_EQ(phase_name_hash("a"), (uint64_t)'a');
    EXPECT_EQ(phase_name_hash("ab"), (uint64_t)'a' * 31 + 'b');
    EXPECT_EQ(phase_name_hash("abc"), ((uint64_t)'a' * 31 + 'b') * 31 + 'c');
    EXPECT_EQ(phase_name_hash("read/1"), phase_name_hash("read/1"));
    EXPECT_NE(phase_name_hash("read/1"), phase_name_hash("read/2"));
}

}  // namespace
