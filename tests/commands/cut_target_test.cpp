// targetcut's parts: the two-state segmentation against an exhaustive search over every
// labelling of short value arrays, its thresholds and ties, and the consensus value of a column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "commands/cut_target.h"
#include "vcall/errmod.h"

namespace {

// The score of one labelling: the emission of every inside position, plus the entry score for
// every inside position that follows an outside one (starting inside costs nothing, as both
// scores are 0 before the first position).
int64_t labelling_score(const std::vector<uint16_t>& v, uint32_t inside, const cut_target_param& p)
{
    int64_t s = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!(inside >> i & 1)) continue;
        s += v[i] == 0 ? p.em0 : v[i] <= 255 ? p.em1 : p.em2;
        if (i > 0 && !(inside >> (i - 1) & 1)) s += p.inPen;
    }
    return s;
}

uint32_t runs_to_mask(const std::vector<std::pair<int32_t, int32_t>>& runs)
{
    uint32_t m = 0;
    for (auto& r : runs)
        for (int32_t i = r.first; i < r.second; ++i) m |= 1u << i;
    return m;
}

TEST(CutTargetSegment, PathIsOptimalAgainstEveryLabelling)
{
    std::mt19937_64 rng(42);
    const std::vector<cut_target_param> params = {
        {-4, 1, 6, -14000}, {-4, 1, 6, -10}, {-1, 2, 3, -3}, {0, 0, 0, 0}, {-2, -1, 5, -4}, {3, 1, 2, -1},
    };
    const uint16_t values[] = {0, 0, 7, 255, 256, 0x1400 | 9, 0xfd07};
    for (const cut_target_param& p : params) {
        for (int trial = 0; trial < 200; ++trial) {
            const int len = 1 + (int)(rng() % 12);
            std::vector<uint16_t> v((size_t)len);
            for (uint16_t& x : v) x = values[rng() % 7];
            int64_t best = std::numeric_limits<int64_t>::min();
            for (uint32_t m = 0; m < (1u << len); ++m) best = std::max(best, labelling_score(v, m, p));
            const auto runs = cut_target_segment(v.data(), len, len, p);
            for (size_t k = 0; k < runs.size(); ++k) {
                ASSERT_LT(runs[k].first, runs[k].second);
                if (k > 0) {
                    ASSERT_LT(runs[k - 1].second, runs[k].first);  // maximal: never adjacent
                }
            }
            ASSERT_EQ(labelling_score(v, runs_to_mask(runs), p), best)
                << "em " << p.em0 << "," << p.em1 << "," << p.em2 << " pen " << p.inPen << " trial " << trial;
        }
    }
}

TEST(CutTargetSegment, ThresholdsAndTies)
{
    const cut_target_param def;
    auto runs_of = [](const std::vector<uint16_t>& v, const cut_target_param& p) {
        return cut_target_segment(v.data(), (int32_t)v.size(), (int32_t)v.size(), p);
    };
    // An isolated run of class-2 positions pays for its entry from 2334 positions on (6 x 2334 >
    // 14000 >= 6 x 2333).
    for (int n : {2333, 2334}) {
        std::vector<uint16_t> v(10000, 0);
        for (int i = 5000; i < 5000 + n; ++i) v[(size_t)i] = 0x2400 | 12;
        const auto r = runs_of(v, def);
        if (n == 2333) {
            EXPECT_TRUE(r.empty());
        } else {
            EXPECT_EQ(r, (std::vector<std::pair<int32_t, int32_t>>{{5000, 7334}}));
        }
    }
    // A gap inside costs 4 per position, re-entering 14000: gaps up to 3500 stay inside.
    for (int gap : {3500, 3501}) {
        std::vector<uint16_t> v(20000, 0);
        for (int i = 4000; i < 8000; ++i) v[(size_t)i] = 300;
        for (int i = 8000 + gap; i < 12000 + gap; ++i) v[(size_t)i] = 300;
        const auto r = runs_of(v, def);
        if (gap == 3500) {
            EXPECT_EQ(r, (std::vector<std::pair<int32_t, int32_t>>{{4000, 12000 + gap}}));
        } else {
            EXPECT_EQ(r, (std::vector<std::pair<int32_t, int32_t>>{{4000, 8000}, {8000 + gap, 12000 + gap}}));
        }
    }
    // Everything 0 emits 0 with em0 = 0: every score ties and inside wins, from the first position.
    cut_target_param flat = def;
    flat.em0 = 0;
    EXPECT_EQ(runs_of(std::vector<uint16_t>(50, 0), flat), (std::vector<std::pair<int32_t, int32_t>>{{0, 50}}));
    // Both scores are 0 before the first position, so being inside from there costs no entry: a
    // run at the very start is inside however short, and one that starts within 3500 positions
    // (4 per empty position, against 14000 for the entry) is joined to the start.
    std::vector<uint16_t> start(100, 0);
    for (int i = 0; i < 10; ++i) start[(size_t)i] = 300;
    EXPECT_EQ(runs_of(start, def), (std::vector<std::pair<int32_t, int32_t>>{{0, 10}}));
    for (int at : {3499, 3500, 3501}) {
        std::vector<uint16_t> v(at + 5000, 0);
        for (int i = at; i < at + 3000; ++i) v[(size_t)i] = 300;
        const int32_t first = at <= 3500 ? 0 : at;  // at 3500 the tie goes to inside
        EXPECT_EQ(runs_of(v, def), (std::vector<std::pair<int32_t, int32_t>>{{first, at + 3000}})) << at;
    }
    // Class 1 (bases used, consensus A with confidence 0) scores em1.
    cut_target_param one = def;
    one.em1 = 10;
    one.inPen = -100;
    std::vector<uint16_t> v1(100, 0);
    for (int i = 40; i < 51; ++i) v1[(size_t)i] = 200;
    EXPECT_EQ(runs_of(v1, one), (std::vector<std::pair<int32_t, int32_t>>{{40, 51}}));
    EXPECT_TRUE(runs_of({}, def).empty());
    // Scores beyond 32 bits (a reference of 400 M class-2 positions passes 2^31 with em2 6; here
    // large scores on a short array): leaving for the one 0 and paying the entry wins by
    // 2^30 - 14000, which 32-bit sums would lose in their overflow.
    cut_target_param big = def;
    big.em2 = 1 << 30;
    big.em0 = -(1 << 30);
    std::vector<uint16_t> vb(16, 300);
    vb[8] = 0;
    EXPECT_EQ(runs_of(vb, big), (std::vector<std::pair<int32_t, int32_t>>{{0, 8}, {9, 16}}));
}

// A plain Viterbi over every position, all of them stored, for the comparison below.
std::vector<std::pair<int32_t, int32_t>> stored_viterbi(const std::vector<uint16_t>& v, const cut_target_param& p)
{
    std::vector<uint8_t> in_from_in(v.size()), out_from_in(v.size());
    int64_t s0 = 0, s1 = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const int64_t e = v[i] == 0 ? p.em0 : v[i] <= 255 ? p.em1 : p.em2;
        out_from_in[i] = s1 >= s0;
        in_from_in[i] = s1 + e >= s0 + e + p.inPen;
        const int64_t n0 = std::max(s0, s1), n1 = std::max(s1 + e, s0 + e + p.inPen);
        s0 = n0;
        s1 = n1;
    }
    std::vector<int> state(v.size());
    int st = s1 >= s0;
    for (size_t i = v.size(); i-- > 0;) {
        state[i] = st;
        st = st ? in_from_in[i] : out_from_in[i];
    }
    std::vector<std::pair<int32_t, int32_t>> runs;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!state[i]) continue;
        if (runs.empty() || runs.back().second != (int32_t)i) runs.push_back({(int32_t)i, (int32_t)i});
        runs.back().second = (int32_t)i + 1;
    }
    return runs;
}

TEST(CutTargetSegment, ZerosPastTheValuesAsIfStored)
{
    // Values on the first 3000 positions of a reference of 300000, so that the zeros past them
    // span several of the blocks a tail is walked in; every kind of score for those zeros.
    std::mt19937_64 rng(7);
    std::vector<uint16_t> v(3000, 0);
    for (int i = 0; i < 3000; ++i)
        if (i > 500 && i < 2600) v[(size_t)i] = rng() % 8 ? 0x2400 | 12 : (rng() % 2 ? 200 : 0);
    const cut_target_param params[] = {
        {-4, 1, 6, -14000}, {0, 1, 6, -14000}, {3, 1, 6, -14000}, {-4, 1, 6, 100},
        {-4, 1, 6, 4},      {-1, 1, 6, 1},     {2, 1, 6, 5},      {0, 0, 0, 0},
    };
    for (const cut_target_param& p : params) {
        for (int32_t len : {3000, 3001, 70000, 300000}) {
            std::vector<uint16_t> padded(v);
            padded.resize((size_t)len, 0);
            EXPECT_EQ(cut_target_segment(v.data(), 3000, len, p), stored_viterbi(padded, p))
                << "em0 " << p.em0 << " pen " << p.inPen << " len " << len;
        }
    }
    // No value at all: the zeros alone.
    const cut_target_param free_inside{0, 1, 6, -14000};
    EXPECT_EQ(cut_target_segment(nullptr, 0, 200000, free_inside),
              (std::vector<std::pair<int32_t, int32_t>>{{0, 200000}}));
    EXPECT_TRUE(cut_target_segment(nullptr, 0, 200000, cut_target_param{}).empty());
}

TEST(CutTargetConsensus, ValueOfAColumn)
{
    errmod* em = errmod_init(0.17f);
    auto packed = [](int q, int rev, int base) { return (uint16_t)(q << 5 | rev << 4 | base); };
    std::vector<uint16_t> none;
    EXPECT_EQ(cut_target_consensus(em, 0, none.data()), 0);

    // One A and one C of the same quality on the same strand tie: consensus A, confidence 0.
    std::vector<uint16_t> tie = {packed(30, 0, 1), packed(30, 0, 0)};
    EXPECT_EQ(cut_target_consensus(em, 2, tie.data()), 2);

    // Ten C bases on both strands: consensus C, the confidence capped at 63.
    std::vector<uint16_t> c10;
    for (int i = 0; i < 10; ++i) c10.push_back(packed(30, i & 1, 1));
    EXPECT_EQ(cut_target_consensus(em, 10, c10.data()), 10 | 1 << 8 | 63 << 10);

    // One G of quality 20: consensus G, confidence the homozygote gap, below the cap.
    std::vector<uint16_t> g1 = {packed(20, 1, 2)};
    const uint16_t v = cut_target_consensus(em, 1, g1.data());
    EXPECT_EQ(v & 0xff, 1);
    EXPECT_EQ(v >> 8 & 3, 2);
    EXPECT_GT(v >> 10, 10);
    EXPECT_LT(v >> 10, 30);

    // More than 255 bases: the count stops at 255.
    std::vector<uint16_t> many(300, packed(25, 0, 3));
    for (size_t i = 0; i < many.size(); i += 2) many[i] = packed(25, 1, 3);
    const uint16_t vm = cut_target_consensus(em, 300, many.data());
    EXPECT_EQ(vm & 0xff, 255);
    EXPECT_EQ(vm >> 8 & 3, 3);
    errmod_destroy(em);
}

}  // namespace
