#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ravlex/Wrappers.h"

namespace {

// Frequencies of informative SNPs in a segment whose B allele makes up `fraction` of the
// reads: around fraction or 1 - fraction (which allele is B is random per SNP), with the spread
// of moderate read depth, kept inside (0, 1) as heterozygous calls are.
std::string frequencies(double fraction, int count, unsigned seed, double spread = 0.05)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, spread);
    std::string list;
    for (int i = 0; i < count; i++) {
        double f = (rng() % 2 ? fraction : 1 - fraction) + noise(rng);
        f = std::min(0.99, std::max(0.01, f));
        char text[32];
        std::snprintf(text, sizeof text, "%g", static_cast<float>(f));
        if (!list.empty()) list += ';';
        list += text;
    }
    return list;
}

struct Call {
    float estimated, fitted, uncertainty;
    std::string genotype;
    std::string printed;
};

Call call(const std::string& list, float level, float contamination = 0)
{
    Call c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    getBAFinfo(list, level, c.estimated, c.fitted, c.genotype, c.uncertainty, contamination);
    c.printed = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return c;
}

double normal(double x, double mean, double sd)
{
    return std::exp(-0.5 * (x - mean) * (x - mean) / (sd * sd)) / (sd * std::sqrt(2 * M_PI));
}

std::vector<float> parse(const std::string& list)
{
    std::vector<float> v;
    for (const std::string& f : split(list, ';')) v.push_back(std::stof(f));
    return v;
}

}  // namespace

TEST(Genotype, CandidateCopyNumbers)
{
    const struct {
        float level;
        std::vector<int> copies;
    } cases[] = {
        {0.3f, {0}}, {0.5f, {1}},  {0.7f, {1}},  {1.0f, {1}},    {1.3f, {1}},  {1.5f, {1, 2}},
        {1.6f, {2}}, {2.0f, {2}},  {2.44f, {2}}, {2.5f, {2, 3}}, {2.56f, {3}}, {4.0f, {4}},
        {0.0f, {0}}, {-0.3f, {0}}, {NAN, {}},    {INFINITY, {}}, {3e9f, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> got{99};  // appended to, not replaced
        getCopyNumbers(c.level, got);
        std::vector<int> want{99};
        want.insert(want.end(), c.copies.begin(), c.copies.end());
        EXPECT_EQ(got, want) << c.level;
    }
}

TEST(Genotype, SuffixesAndNormalGenotypes)
{
    const struct {
        const char *first, *second, *suffix;
    } cases[] = {
        {"0.1;0.2;0.3", "0.2;0.3;0.4", "0.4"},
        {"0.1", "0.2", "0.2"},
        {"0.2", "0.2", ""},
        {"", "0.5", "0.5"},
        {"0.5", "", ""},
        {"0.1;0.2", "0.1;0.2;0.3;0.4", "0.3;0.4"},  // all of first, at the head of second
        {"0.2;0.3;0.2", "0.2;0.3;0.2;0.9", "0.9"},  // the longest overlap wins
        {"0.3;0.2", "0.2;0.2;0.7", "0.2;0.7"},
        {"0.4;0.5;0.6", "0.5", "0.5"},  // a middle field is no overlap
    };
    for (const auto& c : cases)
        EXPECT_EQ(findSmallestSuffix(c.first, c.second), c.suffix) << c.first << " | " << c.second;

    const char* normal[] = {"", "A", "AB", "AAB", "AABB", "AAABB"};
    const char* xy[] = {"", "A", "A", "A", "AA", "AA"};
    for (int p = 0; p <= 5; p++) {
        EXPECT_EQ(getNormalBAFforPloidy(p), normal[p]) << p;
        EXPECT_EQ(getXYBAFforPloidy(p), xy[p]) << p;
    }
    EXPECT_EQ(getNormalBAFforPloidy(-2), "");
}

TEST(Genotype, MixtureLikelihood)
{
    // Free means: the fit of two planted clusters is at least as likely as the planted mixture,
    // and not by more than the few fitted parameters allow.
    std::mt19937 rng(5);
    std::normal_distribution<double> low(0.25, 0.05), high(0.7, 0.08);
    std::vector<float> x;
    for (int i = 0; i < 3000; i++) x.push_back(static_cast<float>(i % 3 ? low(rng) : high(rng)));
    double planted = 0;
    for (float v : x) planted += std::log(2.0 / 3 * normal(v, 0.25, 0.05) + 1.0 / 3 * normal(v, 0.7, 0.08));
    testing::internal::CaptureStderr();
    const double fitted = calculateLogLikelyHoodNormalMixtureForBAFs(x, {0.11f, 0.89f}, 0, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(fitted, planted - 1e-3);
    EXPECT_LT(fitted, planted + 10);

    // One value exactly at the middle mean leaves that component without spread: the fit stops
    // at once with the likelihood of the starting mixture.
    const double start =
        std::log(0.18 * normal(0.5, 0.11, 0.2) + 0.02 * normal(0.5, 0.89, 0.2) + 0.8 * normal(0.5, 0.5, 0.1));
    testing::internal::CaptureStderr();
    const double one = calculateLogLikelyHoodNormalMixtureForBAFs({0.5f}, {0.11f, 0.89f, 0.5f}, 0, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No enough values to fit the data.. !!!\n");
    EXPECT_NEAR(one, start, 1e-5);

    testing::internal::CaptureStderr();
    EXPECT_EQ(calculateLogLikelyHoodNormalMixtureForBAFs(x, {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}, 0, true), -1);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Warning: in fitting by a mixture of normals, the maximum number of compontents is 4. Using 5 components\n");

    EXPECT_DOUBLE_EQ(NormalDistributionDensity(0.3, 0.3, 0.1), 3.98942449);
    EXPECT_NEAR(NormalDistributionDensity(0.5, 0.3, 0.1), normal(0.5, 0.3, 0.1),
                1e-6);  // 0.398942449 stands for 1/sqrt(2 pi)
    EXPECT_EQ(NormalDistributionDensity(0.3, 0.3, 0), INFINITY);
    EXPECT_EQ(NormalDistributionDensity(0.4, 0.3, 0), 0);
}

// Segments with planted genotypes.
TEST(Genotype, CallsPlantedGenotypes)
{
    const struct {
        float level, contamination;
        double fraction, spread;
        const char* genotype;
        float estimated, fitted;
    } cases[] = {
        {2.0f, 0, 0.5, 0.05, "AB", 0.5f, 0.5f},
        {2.1f, 0, 0.06, 0.04, "AA", 0, 0.11f},  // copy-neutral loss of heterozygosity
        {3.0f, 0, 1.0 / 3, 0.04, "AAB", 1.0f / 3, 1.0f / 3},
        {3.0f, 0, 0.04, 0.03, "AAA", 0, 0.11f},
        {4.0f, 0, 0.5, 0.04, "AABB", 0.5f, 0.5f},
        {4.0f, 0, 0.25, 0.03, "AAAB", 0.25f, 0.25f},
        {1.9f, 0.3f, 0.15, 0.02, "AA", 0, 0.15f},  // normal cells show as a floor of 0.3/(2*0.7+0.6)
        {3.0f, 0.3f, 1.0 / 2.7, 0.03, "AAB", 1.0f / 3, 1.0f / 2.7f},
        {1.0f, 0, 0.5, 0.05, "A", 1, -1},
        {0.3f, 0, 0.5, 0.05, "-1", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.genotype) + " at " + std::to_string(c.level));
        const Call got = call(frequencies(c.fraction, 60, 3, c.spread), c.level, c.contamination);
        EXPECT_EQ(got.genotype, c.genotype);
        EXPECT_FLOAT_EQ(got.estimated, c.estimated);
        EXPECT_NEAR(got.fitted, c.fitted, 1e-6);
        if (c.level < 1.45f) {
            EXPECT_EQ(got.uncertainty, -1);  // one candidate without a score
        } else {
            EXPECT_GT(got.uncertainty, 0);
            EXPECT_LT(got.uncertainty, 10);  // sixty SNPs leave little doubt
        }
    }

    // More SNPs, a wider margin between the best genotype and the next.
    for (const double fraction : {0.5, 0.06}) {
        float previous = 101;
        for (const int count : {8, 30, 120, 480}) {
            const Call got = call(frequencies(fraction, count, 11, fraction == 0.5 ? 0.06 : 0.04), 2.0f);
            EXPECT_EQ(got.genotype, fraction == 0.5 ? "AB" : "AA") << count;
            EXPECT_LT(got.uncertainty, previous) << count;
            EXPECT_GT(got.uncertainty, 0) << count;
            previous = got.uncertainty;
        }
    }
}

TEST(Genotype, CandidateRules)
{
    const std::string homozygous = frequencies(0.06, 50, 8, 0.04);
    const std::string balanced = frequencies(0.5, 50, 8);

    // Between one and two copies a homozygous pair is one copy below 1.5 only.
    EXPECT_EQ(call(homozygous, 1.48f).genotype, "A");
    EXPECT_EQ(call(homozygous, 1.52f).genotype, "AA");
    const Call half = call(balanced, 1.5f);
    EXPECT_EQ(half.genotype, "AB");
    EXPECT_EQ(half.printed, "");

    // Between two and three, the homozygous genotypes of both candidates share their means and
    // their score; the call takes the copy number the level rounds to, the margin the third score.
    const Call both = call(homozygous, 2.5f);
    EXPECT_EQ(both.genotype, "AAA");
    EXPECT_FLOAT_EQ(both.estimated, 0);
    EXPECT_FLOAT_EQ(both.fitted, 0.11f);
    const std::vector<float> x = parse(homozygous);
    testing::internal::CaptureStderr();
    const double aa = calculateLogLikelyHoodNormalMixtureForBAFs(x, {0.11f, 0.89f}, 0, true);
    const double ab = calculateLogLikelyHoodNormalMixtureForBAFs(x, {0.11f, 0.89f, 0.5f}, 0, true);
    const double aab = calculateLogLikelyHoodNormalMixtureForBAFs(x, {0.11f, 0.89f, 1.0f / 3, 2.0f / 3}, 0, true);
    testing::internal::GetCapturedStderr();
    std::ostringstream scores;
    scores << aa << " " << aa << "\n";
    EXPECT_EQ(both.printed, scores.str());
    const double margin = aa - std::max(ab, aab);
    ASSERT_GT(margin, 1);
    EXPECT_FLOAT_EQ(both.uncertainty, static_cast<float>(1 / margin) * 100);
    EXPECT_EQ(call(homozygous, 2.45f).genotype, "AA");  // one candidate: nothing to widen

    // A lone SNP still gets a call, with finite numbers.
    const Call lone = call("0.5", 2.0f);
    EXPECT_EQ(lone.genotype, "AB");
    EXPECT_TRUE(std::isfinite(lone.uncertainty));
}

TEST(Genotype, NoGenotype)
{
    const std::string balanced = frequencies(0.5, 20, 4);
    const struct {
        std::string list;
        float level;
    } cases[] = {
        {balanced, -1}, {"", 2.0f}, {";;", 2.0f}, {"abc;nan;inf", 2.0f}, {balanced, NAN}, {balanced, INFINITY},
    };
    for (const auto& c : cases) {
        const Call got = call(c.list, c.level);
        EXPECT_EQ(got.genotype, "-1") << c.list << " " << c.level;
        EXPECT_EQ(got.estimated, -1);
        EXPECT_EQ(got.fitted, -1);
        EXPECT_EQ(got.uncertainty, -1);
    }
    // Fields that are not numbers are left out; the rest still count.
    EXPECT_EQ(call(balanced + ";x;-", 2.0f).genotype, "AB");
}
