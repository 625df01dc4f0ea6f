#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ravlex/analyzer_fixture.h"

namespace {

const float absent = std::nanf("");  // a profile without this window

// A chromosome of windows 100 wide with the given counts, as the count-file reader builds it.
CNAssignerChr with_counts(const std::vector<float>& counts)
{
    CNAssignerChr chr("1");
    for (size_t i = 0; i < counts.size(); i++) {
        chr.addToReadCount(counts[i]);
        chr.addToCoordinates(static_cast<int>(i) * 100);
    }
    chr.setWindowSize(100);
    chr.setStep(100);
    chr.setVectorLength(static_cast<int>(counts.size()));
    return chr;
}

// A chromosome whose ratio profile is `ratios`: counts divided by control counts of 1.
CNAssignerChr with_ratios(const std::vector<float>& ratios)
{
    CNAssignerChr chr = with_counts(ratios);
    chr.calculateRatio(with_counts(std::vector<float>(ratios.size(), 1)), 1.0f);
    return chr;
}

void add_profile(CNAssignerChr& chr, const std::vector<float>& values, void (CNAssignerChr::*add)(float))
{
    for (float v : values)
        if (!std::isnan(v)) (chr.*add)(v);
}

}  // namespace

TEST(Ratio, GCNormalisationOfCounts)
{
    const double times10[] = {10, 0};  // polynomial(gc) = 10 gc
    const double negative[] = {-10, 0};
    const struct {
        float count, gc, notN, mappability;
        bool unique;
        double threshold;
        const double* coefficients;
        float ratio;
    } cases[] = {
        {8, 0.4f, 1, absent, false, 0.85, times10, 8 / 4.0f},
        {0, 0.4f, 1, absent, false, 0.85, times10, 0},
        {-1, 0.4f, 1, absent, false, 0.85, times10, -1},
        {8, 0, 1, absent, false, 0.85, times10, -1},
        {8, absent, 1, absent, false, 0.85, times10, -1},  // no GC value for the window
        {8, 0.4f, 0.5f, absent, false, 0.5, times10, -1},  // at the threshold
        {8, 0.4f, absent, absent, false, 0.85, times10, -1},
        // Without uniqueMatch the threshold tests mappability and the division uses non-N.
        {8, 0.4f, 0.5f, 0.9f, false, 0.85, times10, 8 / 4.0f / 0.5f},
        {8, 0.4f, 1, 0.8f, false, 0.85, times10, -1},
        {8, 0.4f, absent, 0.9f, false, 0.85, times10, -1},
        {8, 0.4f, 0, 0.9f, false, 0.85, times10, -1},  // a zero divisor is no ratio
        {8, 0.4f, 0.5f, 0.9f, true, 0.85, times10, 8 / 4.0f / 0.9f},
        {8, 0.4f, 1, absent, true, 0.85, times10, -1},  // uniqueMatch without mappability
        {8, 0.4f, 0.01f, absent, false, 0, times10, 8 / 4.0f / 0.01f},
        {8, 0.4f, 0, absent, false, 0, times10, -1},
        {8, 0.4f, 1, absent, false, 0.85, negative, 0},
    };
    for (const auto& c : cases) {
        tuning_scope tuning(c.threshold, c.unique);
        CNAssignerChr chr = with_counts({c.count, 5});
        add_profile(chr, {c.gc}, &CNAssignerChr::addToCGcontent);
        add_profile(chr, {c.notN}, &CNAssignerChr::addToNonNpercent);
        add_profile(chr, {c.mappability}, &CNAssignerChr::addToMappabilityProfile);
        chr.calculateRatio(c.coefficients, 1);
        // The second window has no profile values at all.
        EXPECT_EQ(chr.getRatio(), (std::vector<float>{c.ratio, -1}))
            << c.count << " " << c.gc << " " << c.notN << " " << c.mappability << " " << c.unique;
    }
}

TEST(Ratio, SecondGCPassOverRatios)
{
    tuning_scope tuning(0.85, true);  // uniqueMatch plays no part here
    const double times10[] = {10, 0};
    CNAssignerChr chr = with_ratios({2, -1, 2, 2, 2, 2});
    add_profile(chr, {0.5f, 0.5f, 0, 0.5f, 0.5f}, &CNAssignerChr::addToCGcontent);
    add_profile(chr, {1, 1, 1, 0.5f, 1}, &CNAssignerChr::addToNonNpercent);
    chr.recalculateRatio(times10, 1);
    EXPECT_EQ(chr.getRatio(), (std::vector<float>{0.4f, -1, -1, -1, 0.4f, -1}));

    CNAssignerChr mapped = with_ratios({2, 2});
    add_profile(mapped, {0.5f, 0.5f}, &CNAssignerChr::addToCGcontent);
    add_profile(mapped, {0.1f, 0.1f}, &CNAssignerChr::addToNonNpercent);
    add_profile(mapped, {0.9f, 0.5f}, &CNAssignerChr::addToMappabilityProfile);
    const double negative[] = {-10, 0};
    mapped.recalculateRatio(negative, 1);
    EXPECT_EQ(mapped.getRatio(), (std::vector<float>{0, -1}));
}

TEST(Ratio, AgainstTheControl)
{
    const double twice[] = {2, 0};  // polynomial(control count) = 2 x count
    CNAssignerChr sample = with_counts({10, 10, 10, -1, 10});
    const CNAssignerChr control = with_counts({5, 0, -10, 5});
    sample.calculateRatio(control, twice, 1);
    EXPECT_EQ(sample.getRatio(), (std::vector<float>{1, -1, -1, -1, -1}));

    CNAssignerChr ratios = with_ratios({3, -1, 3, 3, 3});
    ratios.recalculateRatio(with_ratios({2, 2, 0, -1}));
    EXPECT_EQ(ratios.getRatio(), (std::vector<float>{1.5f, -1, -1, -1, -1}));

    CNAssignerChr linear = with_counts({12, 12, 12});
    linear.calculateRatio(with_counts({5, 0}), 2.0, 2.0);
    EXPECT_EQ(linear.getRatio(), (std::vector<float>{1, -1, -1}));
    CNAssignerChr quotient = with_counts({12, 12, 12});
    quotient.calculateRatio(with_counts({3, 0}), 2.0f);
    EXPECT_EQ(quotient.getRatio(), (std::vector<float>{2, -1, -1}));
    quotient.calculateRatio(with_counts({3, 3, 3}), 0.0f);  // no finite quotient
    EXPECT_EQ(quotient.getRatio(), (std::vector<float>{-1, -1, -1}));
}

TEST(Ratio, RescalingContaminationAndAllNormal)
{
    CNAssignerChr halves = with_ratios({3, -1, 0});
    halves.recalculateRatio(2.0f);
    EXPECT_EQ(halves.getRatio(), (std::vector<float>{1.5f, -1, 0}));
    halves.recalculateRatio(0.0f);
    EXPECT_EQ(halves.getRatio(), (std::vector<float>{-1, -1, -1}));

    CNAssignerChr mixed = with_ratios({1, 0.5f, 0.1f, -1});
    mixed.recalculateRatioWithContam(0.2f, 1);
    EXPECT_EQ(mixed.getRatio(), (std::vector<float>{1, (0.5f - 0.2f) / 0.8f, 0, -1}));
    CNAssignerChr male = with_ratios({0.5f, 1});
    male.recalculateRatioWithContam(0.2f, 0.5f);
    EXPECT_EQ(male.getRatio(), (std::vector<float>{0.5f, (1 - 0.1f) / 0.8f}));
    CNAssignerChr lost = with_ratios({0, 1});  // (0 - 0.5) / 0.5 is exactly -1, still a value
    lost.recalculateRatioWithContam(0.5f, 1);
    EXPECT_EQ(lost.getRatio(), (std::vector<float>{0, 1}));

    CNAssignerChr normal = with_counts({3, 0, -1, 4, 4});
    add_profile(normal, {1, 0.5f, 1, 0}, &CNAssignerChr::addToNonNpercent);
    normal.setAllNormal();
    EXPECT_EQ(normal.getRatio(), (std::vector<float>{1, 1, -1, -1, -1}));
}

TEST(Ratio, AWindowCutShortIsNormalisedAsAWholeOne)
{
    // 250 bases in windows of 100: the last one holds 50. With the same reads per base everywhere
    // its count is half a whole window's, and its ratio must still be a whole window's: the ratios
    // read every count scaled to a whole window (the stored counts stay as counted). The
    // polynomial 0.5 x + 10 does not pass through 0, so a raw half count gives another ratio.
    const double line[] = {0.5, 10};
    for (const int step : {0, 50}) {
        SCOPED_TRACE(step);
        CNAssignerChr sample = step ? CNAssignerChr(100, 250, "1", step) : CNAssignerChr(100, 250, "1");
        CNAssignerChr control = sample;
        // Reads every 5 bases in the sample, every 10 in the control.
        for (int pos = 0; pos < 250; pos += 5) sample.mappedPlusOneAtI(pos, step ? step : 100);
        for (int pos = 0; pos < 250; pos += 10) control.mappedPlusOneAtI(pos, step ? step : 100);
        const int n = sample.getLength();
        std::vector<bool> cut;
        for (int i = 0; i < n; i++) cut.push_back(sample.isShortWindow(i));
        // Windows 0-99, 100-199, 200-249; overlapping: ... 150-249, 200-249.
        const std::vector<bool> expected =
            step ? std::vector<bool>{false, false, false, false, true} : std::vector<bool>{false, false, true};
        EXPECT_EQ(cut, expected);
        EXPECT_EQ(sample.getValueAt(n - 1), 10);
        EXPECT_EQ(sample.getFullWindowValueAt(n - 1), 20);

        sample.calculateRatio(control, line, 1);
        EXPECT_EQ(sample.getRatio(), std::vector<float>(n, 20 / (0.5f * 10 + 10))) << "control fit";

        add_profile(sample, std::vector<float>(n, 0.5f), &CNAssignerChr::addToCGcontent);
        add_profile(sample, std::vector<float>(n, 1), &CNAssignerChr::addToNonNpercent);
        sample.calculateRatio(line, 1);
        EXPECT_EQ(sample.getRatio(), std::vector<float>(n, 20 / (0.5f * 0.5f + 10))) << "GC fit";
    }
}
