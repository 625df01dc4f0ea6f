// Breakpoint segmentation: calculateBreakpoints_general and its stretch search.
#include "ravlex/Segmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct Segmentation {
    int result;
    std::vector<int> breakpoints;
    std::string out, err;
};

Segmentation segment(const std::vector<float>& values, int type, double threshold = 0.8, int length = -1,
                     std::vector<int> initial = {})
{
    Segmentation s{0, initial, "", ""};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    s.result = calculateBreakpoints_general(threshold, length < 0 ? static_cast<int>(values.size()) : length, values,
                                            s.breakpoints, 0, type);
    s.out = testing::internal::GetCapturedStdout();
    s.err = testing::internal::GetCapturedStderr();
    return s;
}

// A step profile: levels[i] over `widths[i]` windows, plus Gaussian noise of the given spread.
std::vector<float> steps(const std::vector<float>& levels, const std::vector<int>& widths, float noise,
                         unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0, noise > 0 ? noise : 1);
    std::vector<float> v;
    for (size_t k = 0; k < levels.size(); k++)
        for (int i = 0; i < widths[k]; i++) v.push_back(levels[k] + (noise > 0 ? gauss(rng) : 0));
    return v;
}

// Last window of every step but the last.
std::vector<int> true_breakpoints(const std::vector<int>& widths)
{
    std::vector<int> b;
    int end = -1;
    for (size_t k = 0; k + 1 < widths.size(); k++) b.push_back(end += widths[k]);
    return b;
}

bool found_near(const std::vector<int>& breakpoints, int expected, int tolerance)
{
    for (int b : breakpoints)
        if (std::abs(b - expected) <= tolerance) return true;
    return false;
}

}  // namespace

TEST(Segmentation, GivesUpOnShortMissingAndConstantProfiles)
{
    const std::vector<int> untouched = {-5, 3};
    // Fewer than 15 windows: nothing printed, nothing changed.
    Segmentation s = segment(steps({1, 2}, {7, 7}, 0), 0, 0.8, -1, untouched);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.breakpoints, untouched);
    EXPECT_EQ(s.out + s.err, "");

    const std::string empty =
        "You have 0 windows with reads. It is not normal. Please check you parameters\n"
        "Will try to continue anyway..\n";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string huge = "..values too large to segment, segmentation skipped\n";
    // Finite values whose single-precision sums overflow: once crashed the back-tracking.
    std::vector<float> hugeNegative(20), hugeBoth(40);
    for (int i = 0; i < 20; i++) hugeNegative[i] = i % 2 ? -3e38f : -2e38f;
    for (int i = 0; i < 40; i++) hugeBoth[i] = i < 20 ? -3.4e38f : 3.4e38f;
    const struct {
        std::vector<float> values;
        int length;
        std::string out, err;
    } cases[] = {
        {std::vector<float>(50, -1), 50, "Total windows:50\nNot NA windows:0\n", empty},
        {{}, 40, "Total windows:40\nNot NA windows:0\n", empty},  // the vector covers no window
        {std::vector<float>(30, nan), 30, "Total windows:30\nNot NA windows:0\n", empty},
        {std::vector<float>(100, 1.3f), 100, "Total windows:100\nNot NA windows:100\n..all values are the same\n", ""},
        {std::vector<float>{-1, 2, 2, 2, -1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 20,
         "Total windows:20\nNot NA windows:18\n..all values are the same\n", ""},
        {hugeNegative, 20, "Total windows:20\nNot NA windows:20\n", huge},
        {hugeBoth, 40, "Total windows:40\nNot NA windows:40\n", huge},
    };
    for (const auto& c : cases) {
        s = segment(c.values, 2, 0.8, c.length, untouched);
        EXPECT_EQ(s.result, -1);
        EXPECT_EQ(s.breakpoints, untouched);
        EXPECT_EQ(s.out, c.out);
        EXPECT_EQ(s.err, c.err);
    }
}

TEST(Segmentation, GivesUpVisiblyWhenTheJumpTestFloodsTheCutSearch)
{
    // On a smooth ramp every value passes the jump test; the cut search would need gigabytes.
    std::vector<float> ramp(30000);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = 0.5f + static_cast<float>(i) / 16384;
    const Segmentation s = segment(ramp, 0, 0.8, -1, {3});
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.breakpoints, (std::vector<int>{3}));
    EXPECT_EQ(s.out, "Total windows:30000\nNot NA windows:30000\n");
    EXPECT_EQ(s.err.rfind("..too many candidate breakpoints (", 0), 0u) << s.err;
}

TEST(Segmentation, FifteenWindowsAreEnough)
{
    // The smallest profile with a candidate budget: one split-search candidate.
    const Segmentation s = segment(steps({1, 2}, {8, 7}, 0), 0);
    EXPECT_EQ(s.result, 15);
    EXPECT_EQ(s.breakpoints, (std::vector<int>{7}));
    // A perfect fit leaves no residual: J is P + 1 = 3 for one segment.
    EXPECT_EQ(s.out, "Total windows:15\nNot NA windows:15\n3\nFinal breakpoints:\n7\t\n");
}

TEST(Segmentation, CleanStepsAreRecovered)
{
    // Every true breakpoint is found exactly; the method adds at most one more, inside a step.
    const struct {
        std::vector<float> levels;
        std::vector<int> widths;
    } cases[] = {
        {{1, 1.6f}, {12, 18}},
        {{1.1f, 1.37f, 0.53f, 1.1f}, {333, 167, 250, 250}},
        {{1, 0.5f, 1, 1.5f, 2, 1}, {40, 25, 60, 30, 45, 50}},
        {{0.2f, 0.8f}, {1500, 2500}},
    };
    for (const auto& c : cases) {
        const Segmentation s = segment(steps(c.levels, c.widths, 0), 0);
        const std::vector<int> expected = true_breakpoints(c.widths);
        SCOPED_TRACE(testing::PrintToString(s.breakpoints));
        for (int b : expected) EXPECT_TRUE(found_near(s.breakpoints, b, 0)) << b;
        EXPECT_LE(s.breakpoints.size(), expected.size() + 1);
        EXPECT_TRUE(std::is_sorted(s.breakpoints.begin(), s.breakpoints.end()));
    }
}

TEST(Segmentation, NoisyStepsWithMissingStretchesAreRecovered)
{
    const std::vector<float> levels = {1, 1.5f, 0.5f, 1, 2};
    const std::vector<int> widths = {400, 250, 300, 350, 200};
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<float> v = steps(levels, widths, 0.12f, seed);
        // Missing stretches inside steps and one across a step edge (649/650).
        for (int i = 100; i < 130; i++) v[i] = -1;
        for (int i = 640; i < 660; i++) v[i] = -1;
        for (int i = 1200; i < 1210; i++) v[i] = -1;
        const Segmentation s = segment(v, 0);
        EXPECT_EQ(s.result, 1500 - 60);
        SCOPED_TRACE(testing::PrintToString(s.breakpoints));
        // Across the missing edge the last window before the gap marks the change.
        for (int b : {399, 639, 949, 1299})
            EXPECT_TRUE(found_near(s.breakpoints, b, 3)) << "seed " << seed << " near " << b;
        for (int b : s.breakpoints) {
            EXPECT_TRUE(v[b] != -1) << "breakpoint on a missing window " << b;
        }
        EXPECT_LE(s.breakpoints.size(), 5u);  // the four changes and at most the one extra cut
    }
}

TEST(Segmentation, MissingRunsByBreakPointType)
{
    // Windows 0-4 and 145-149 missing, 45-54 missing at a level change, 110-119 missing inside
    // a level.
    std::vector<float> v(150, -1);
    for (int i = 5; i < 45; i++) v[i] = 1;
    for (int i = 55; i < 100; i++) v[i] = 2;
    for (int i = 100; i < 145; i++) v[i] = 1;
    for (int i = 110; i < 120; i++) v[i] = -1;
    ASSERT_EQ(segment(v, 0).result, 120);
    // Over the non-missing values the first level ends at 39 and the second at 84; the extra cut
    // the method always makes sets the first value of the last level apart (85). Type 0 moves
    // these past the missing windows before them (5, 15, 15).
    const struct {
        int type;
        std::vector<int> windows;
    } cases[] = {
        {0, {44, 99, 100}},
        {1, {4, 44, 54, 99, 100, 144}},  // the gap after 44 and the leading and trailing runs
        {2, {4, 44, 54, 99, 100, 144}},
        {3, {4, 44, 54, 99, 100, 144}},
        {4, {4, 44, 54, 99, 100, 144}},
        {-1, {4, 44, 54, 99, 100, 144}},  // other types set the missing runs apart too
        {5, {4, 44, 54, 99, 100, 144}},
    };
    for (const auto& c : cases) {
        const Segmentation s = segment(v, c.type);
        EXPECT_EQ(s.breakpoints, c.windows) << "type " << c.type;
        std::string printed;
        for (int w : c.windows) printed += std::to_string(w) + "\t";
        EXPECT_EQ(s.out, "Total windows:150\nNot NA windows:120\n1\nFinal breakpoints:\n" + printed + "\n");
    }
}

TEST(Segmentation, HigherThresholdsNeverGiveMoreBreakpoints)
{
    const std::vector<float> v = steps({1, 1.3f, 0.7f, 1, 1.2f, 0.8f}, {300, 120, 200, 150, 80, 150}, 0.25f, 9);
    size_t previous = v.size();
    for (double threshold : {-10.0, 0.0, 0.3, 0.8, 1.5, 3.0, 10.0, 50.0, 200.0, 1e6}) {
        const Segmentation s = segment(v, 0, threshold);
        EXPECT_LE(s.breakpoints.size(), previous) << "threshold " << threshold;
        EXPECT_GE(s.breakpoints.size(), 1u);
        previous = s.breakpoints.size();
    }
    EXPECT_EQ(previous, 1u);  // at least one breakpoint is always produced
}

TEST(Segmentation, HighValuesAreSqueezedAndNonFiniteOnesAreMissing)
{
    std::vector<float> base = steps({1, 1.8f, 1}, {60, 40, 50}, 0.1f, 4);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values of 3 and above fall into [3, 4] relative to the maximum: 10 and 100 with a maximum
    // of 100 become 3 + 7/97 and 4.
    std::vector<float> raw = base, squeezed = base;
    raw[70] = 10;
    raw[71] = 100;
    raw[72] = 3;
    squeezed[70] = 3 + 7.0f / 97.0f;
    squeezed[71] = 4;
    squeezed[72] = 3;
    const Segmentation a = segment(raw, 0), b = segment(squeezed, 0);
    EXPECT_EQ(a.breakpoints, b.breakpoints);
    EXPECT_EQ(a.out, b.out);
    // inf, -inf and NaN are missing windows, exactly like -1.
    std::vector<float> odd = base, marked = base;
    for (int i : {3, 50, 51, 120}) {
        odd[i] = i % 2 ? nan : (i == 50 ? -inf : inf);
        marked[i] = -1;
    }
    for (int type : {0, 2}) {
        const Segmentation c = segment(odd, type), d = segment(marked, type);
        EXPECT_EQ(c.result, 146);
        EXPECT_EQ(c.breakpoints, d.breakpoints);
        EXPECT_EQ(c.out, d.out);
    }
    // A maximum of exactly 3 leaves the values at 3 as they are.
    std::vector<float> three = base;
    for (int i = 60; i < 100; i++) three[i] = 3;
    const Segmentation e = segment(three, 0);
    EXPECT_TRUE(found_near(e.breakpoints, 59, 0));
    EXPECT_TRUE(found_near(e.breakpoints, 99, 0));
}

TEST(Segmentation, StretchSearch)
{
    const struct {
        std::vector<float> stretch;
        float startSign, endSign;
        int pos, sign;
        float score;
    } cases[] = {
        {{0, 1}, 1, -1, -1, 0, -1},           // fewer than three values
        {{0, -5, -1, 0}, 1, 1, 1, -1, 2.5f},  // rising ends: the highest detrended point
        {{0, 5, 1, 0}, 1, 1, 0, -1, 0},       // no inner point above the chord
        {{0, 5, 1, 0}, 0, 0, 1, 1, 2.5f},     // other equal ends: the lowest point
        {{0, 5, 1, 0}, -1, -1, 1, 1, 2.5f},  {{0, -5, -1, 0}, -1, -1, 0, 1, 0},
        {{2, 5, 4, 8}, 1, 1, 2, -1, 1.0f},   // chord 2, 4, 6, 8: d = 0, -1, 2, 0
        {{0, 2, -1, 0}, 0, 1, 1, 1, 3.0f},   // a != b: d / (g - 1) wins at the first point
        {{0, -2, 0, 0}, 0, 1, 1, -1, 1.5f},  // d / (g + 1) wins
        {{0, -2, 1, 0}, 0, 1, 2, 1, 3.0f},   // a later, stronger point replaces the first
    };
    for (const auto& c : cases) {
        int pos = 99, sign = 99;
        float score = 99;
        findnextbreakpoint(c.stretch, pos, sign, score, static_cast<int>(c.stretch.size()), c.startSign, c.endSign);
        SCOPED_TRACE(testing::PrintToString(c.stretch));
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(sign, c.sign);
        EXPECT_FLOAT_EQ(score, c.score);
    }
}
