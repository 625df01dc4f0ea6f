#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/Wrappers.h"
#include "ravlex/segment_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

// Ratios around planted levels with normal noise of the given spread.
std::vector<float> noisy(const std::vector<Stretch>& stretches, float spread, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0, spread);
    std::vector<float> r = ratios_of(stretches);
    for (float& v : r)
        if (v != -1) v += noise(gen);
    return r;
}

CNAssignerChr& segmented(TestAnalyzer& a, const std::string& name, const std::vector<Stretch>& stretches, float spread,
                         unsigned seed)
{
    CNAssignerChr& chr = add_ratios(a, name, 1000, noisy(stretches, spread, seed));
    std::vector<int> cuts;
    int end = -1;
    for (size_t k = 0; k + 1 < stretches.size(); k++) cuts.push_back(end += stretches[k].windows);
    chr.setBreakPoints(cuts);
    return chr;
}

}  // namespace

TEST(PloidyEstimates, PloidyWithTheSmallestTestValue)
{
    // Levels 1 and 1.5 are whole copy numbers at ploidy 2 (and 4, 6), not at ploidy 1 or 3; the
    // ploidy term makes 2 the choice.
    TestAnalyzer a;
    segmented(a, "1", {{50, 1}, {50, 1.5f}}, 0.05f, 1);
    segmented(a, "2", {{60, 1}, {40, 0.5f}}, 0.05f, 2);
    a.setPloidy(2);
    const std::string out = captured_stdout([&] { a.calculatePloidy(1); });
    EXPECT_EQ(a.ploidy(), 2);
    EXPECT_NE(out.find("..Getting ploidy information\n"), std::string::npos);
    EXPECT_NE(out.find("..selected ploidy: 2\n"), std::string::npos);

    // The test value against an independent sum over the segments.
    double expected = 0;
    int good = 0;
    for (const char* name : {"1", "2"}) {
        const CNAssignerChr& chr = a.chr(name);
        for (int k = 0; k < 2; k++) {
            const int n = chr.getFragmentLengths_notNA_At(k);
            std::vector<float> values;
            int start = 0;
            for (int j = 0; j < k; j++) start += chr.getFragmentLengthsAt(j);
            for (int i = start; i < start + chr.getFragmentLengthsAt(k); i++) values.push_back(chr.getRatioAtBin(i));
            const float m = chr.getMedianValuesAt(k);
            const float s = sd(values, m);
            const float level = round_by_ploidy(m, 3);
            const double t = (m - level) / (s * std::sqrt(1.570796 / n));
            expected += t * t;
            good++;
        }
    }
    double value = 0;
    captured_stdout([&] { value = a.calculateXiSum(3); });
    EXPECT_NEAR(value, 3 * 15 + expected / good, 1e-6 * value);

    // Spreads per level around the level itself.
    std::map<float, float> sds;
    a.calculateSDs(2, sds);
    ASSERT_EQ(sds.size(), 3u);
    EXPECT_NEAR(sds[1.0f], 0.05f, 0.015f);
    EXPECT_NEAR(sds[1.5f], 0.05f, 0.015f);
    std::map<float, float> spreads, med;
    a.calculateSDAndMed(2, spreads, med);
    EXPECT_NEAR(med[0.5f], 0.5f, 0.03f);
    EXPECT_NEAR(spreads[0.5f], 0.05f, 0.015f);
}

TEST(PloidyEstimates, VarianceAtTheNormalLevel)
{
    scratch_dir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    TestAnalyzer a;
    // Medians 1 (inside 0.75..1.25 at ploidy 2) and 1.5 (outside).
    segmented(a, "1", {{20, 1}, {20, 1.5f}}, 0.1f, 3);
    a.setPloidy(2);
    float variance = 0;
    const std::string out = captured_stdout([&] {
        a.calculateCopyNumberMedians(1);
        variance = a.calculateVarianceForNormalCopy(2);
    });
    EXPECT_NE(out.find("..Calculating variance for normal copies\n"), std::string::npos);
    double sum = 0;
    std::string lines;
    for (int i = 0; i < 20; i++) {
        const float d = a.chr("1").getRatioAtBin(i) - 1;
        sum += static_cast<double>(d) * d;
        char s[32];
        std::snprintf(s, sizeof s, "%g\n", static_cast<double>(d));
        lines += s;
    }
    EXPECT_FLOAT_EQ(variance, static_cast<float>(sum / 19));
    EXPECT_EQ(read_file("example.txt"), lines);
    ASSERT_EQ(chdir(here), 0);
}

TEST(PloidyEstimates, Contamination)
{
    // A window at level 0.5 with ratio 0.6 implies (0.6 - 0.5) / (1 - 0.5) = 0.2; windows at the
    // normal level say nothing.
    TestAnalyzer a;
    CNAssignerChr& chr = add_ratios(a, "1", 1000, {1, 1, 1, 0.5f, 0.6f, 0.4f});
    chr.setBreakPoints({2});
    a.setPloidy(2);
    float c = -1;
    captured_stdout([&] {
        a.calculateCopyNumberMedians(1);
        c = a.evaluateContamination();
    });
    // Medians 1 and 0.5: the windows of the second segment give 0, 0.2 and -0.2.
    EXPECT_NEAR(c, 0, 1e-6);
    TestAnalyzer b;
    add_ratios(b, "1", 1000, {0.6f, 0.6f, 0.6f, 0.6f});
    b.setPloidy(2);
    captured_stdout([&] {
        b.chr("1").setBreakPoints({});
        b.calculateCopyNumberMedians(1);
    });
    // The median itself is the level here: nothing to estimate from.
    EXPECT_EQ(b.evaluateContamination(), 0);

    // Copy numbers drawn to level 0.5 with ratios at 0.6: a contamination of 0.2 after the
    // smoothed profile.
    TestAnalyzer s;
    CNAssignerChr& seg = add_ratios(s, "1", 1000, {1, 1, 1, 0.6f, 0.6f, 0.6f});
    seg.setBreakPoints({2});
    s.setPloidy(2);
    captured_stdout([&] {
        s.calculateCopyNumberMedians(1);
        s.calculateCopyNumberProbs_and_genomeLength(2);
        c = s.evaluateContamination();
    });
    EXPECT_NEAR(c, 0.2f, 1e-5);

    // A negative estimate is reported and taken as 0.
    TestAnalyzer n;
    CNAssignerChr& neg = add_ratios(n, "1", 1000, {1, 1, 1, 0.45f, 0.45f, 0.45f});
    neg.setBreakPoints({2});
    n.setPloidy(2);
    std::string out;
    out = captured_stdout([&] {
        n.calculateCopyNumberMedians(1);
        n.calculateCopyNumberProbs_and_genomeLength(2);
        c = n.evaluateContamination();
    });
    EXPECT_EQ(c, 0);
    EXPECT_NE(out.find("produced a negative value: -0.1\n"), std::string::npos);
}
