/*
 * Checks the window grid laid over one chromosome, the counting of reads in it, and the profiles
 * kept beside the counts. The window, length and step given at construction fix the starts and
 * ends, and a read position then adds one to each window covering it. An object made from a name
 * alone starts without windows and is filled by appending. The last test covers a separate helper
 * that merges two integer lists.
 */
#include "ravlex/CNAssigner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Indexes of the windows whose count is not 0.
std::vector<int> counted(const CNAssignerChr& chr)
{
    std::vector<int> at;
    const std::vector<float> counts = chr.getValues();
    // Gives indexes in ascending order. A window counted more than once appears once, so tests
    // that care how often ask getValueAt.
    for (size_t i = 0; i < counts.size(); i++)
        if (counts[i] != 0) at.push_back(static_cast<int>(i));
    return at;
}

}  // namespace

TEST(CNAssigner, WindowGrid)
{
    const struct {
        int window, length, step;  // step 0: the three-argument constructor
        int windows, lastStart, endsSize, lastEnd;
    } cases[] = {
        // No window starts at or past the chromosome's length; the last one ends with it.
        {100, 1000, 0, 10, 900, 0, 999},
        {100, 999, 0, 10, 900, 0, 998},
        {100, 1001, 0, 11, 1000, 0, 1000},
        {100, 1000, 100, 10, 900, 0, 999},
        {100, 1000, 50, 20, 950, 20, 999},
        {100, 1020, 50, 21, 1000, 21, 1019},
        {100, 1000, 150, 7, 900, 0, 999},  // gaps between windows: no explicit ends
        {1, 5, 0, 5, 4, 0, 4},
        {100, 50, 0, 1, 0, 0, 49},
        // A window as wide as the int range: its end is reckoned past it and cut.
        {2147483647, 1000, 0, 1, 0, 0, 999},
        {2147483647, 1000, 100, 10, 900, 10, 999},
    };
    for (const auto& c : cases) {
        // Step 0 only selects the constructor here; passed on as a step it would end the process,
        // as the death test below expects.
        const CNAssignerChr chr =
            c.step ? CNAssignerChr(c.window, c.length, "7", c.step) : CNAssignerChr(c.window, c.length, "7");
        SCOPED_TRACE(testing::Message() << c.window << "/" << c.length << "/" << c.step);
        // Fatal on mismatch, because the checks below index the last window through the expected
        // count. That count is length over step, rounded up: 1020 over 50 gives 21 windows, the
        // last starting at 1000 and its end cut from 1099 to 1019.
        ASSERT_EQ(chr.getLength(), c.windows);
        EXPECT_EQ(chr.getValues(), std::vector<float>(c.windows, 0));
        EXPECT_EQ(chr.getCoordinateAtBin(0), 0);
        EXPECT_EQ(chr.getCoordinateAtBin(c.windows - 1), c.lastStart);
        EXPECT_EQ(chr.getEndsSize(), c.endsSize);
        EXPECT_EQ(chr.getEndAtBin(c.windows - 1), c.lastEnd);
        EXPECT_EQ(chr.getChromosome(), "7");
    }
    const CNAssignerChr overlapping(100, 1000, "1", 50);
    // Neighbouring ends lie one step apart, not one window: 99, 149, 199, 249.
    for (int i = 0; i < 4; i++) EXPECT_EQ(overlapping.getEndAtBin(i), 99 + 50 * i);
    // Every overlapping window reaching past the chromosome is cut, not only the last one.
    for (int i = 18; i < 20; i++) EXPECT_EQ(overlapping.getEndAtBin(i), 999) << i;
}

TEST(CNAssigner, CountingAReadInEveryWindowThatCoversIt)
{
    const struct {
        int window, step, pos;
        std::vector<int> windows;
    } cases[] = {
        {100, 100, 0, {0}},
        {100, 100, 99, {0}},
        {100, 100, 100, {1}},
        {100, 100, 1000, {9}},   // the last base, written as the length: the last window
        {100, 50, 120, {1, 2}},  // window 0 ends at 99
        {100, 50, 30, {0}},
        {100, 50, 999, {18, 19}},
        {100, 50, 1000, {19}},  // window 18 ends at 999
        {100, 10, 455, {36, 37, 38, 39, 40, 41, 42, 43, 44, 45}},
        {100, 10, 5, {0}},
        {2147483647, 100, 950, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // every window reaches the end
    };
    for (const auto& c : cases) {
        CNAssignerChr chr(c.window, 1000, "2", c.step);
        // The step is passed again and matches the one the grid was built with. Position 455 with
        // step 10 falls in windows 36 to 45: window 45 starts at 450, window 36 ends at 459, and
        // window 35 has already ended at 449.
        chr.mappedPlusOneAtI(c.pos, c.step);
        EXPECT_EQ(counted(chr), c.windows) << c.window << "/" << c.step << " at " << c.pos;
    }
    CNAssignerChr chr(100, 1000, "X");
    // Equal positions are separate reads, so 150 counts twice and window 1 reaches 3 with 199.
    for (int pos : {150, 150, 199, 250}) chr.mappedPlusOneAtI(pos, 100);
    EXPECT_EQ(chr.getValueAt(1), 3);
    EXPECT_EQ(chr.getValueAt(2), 1);
}

TEST(CNAssigner, ReadsOutsideTheWindowsAreReportedAndNotCounted)
{
    CNAssignerChr chr(100, 1000, "3");
    testing::internal::CaptureStdout();
    chr.mappedPlusOneAtI(1100, 100);
    // One past the length is already outside, although 1000 itself still goes to the last window.
    chr.mappedPlusOneAtI(1001, 100);
    // Integer division truncates toward zero, so -5 / 100 is 0; the sign has to be checked or this
    // read would land in window 0.
    chr.mappedPlusOneAtI(-5, 100);
    chr.mappedPlusOneAtI(-250, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Reaching EOF for chr 3, position 1100\n"
              "Reaching EOF for chr 3, position 1001\n"
              "Reaching EOF for chr 3, position -5\n"
              "Reaching EOF for chr 3, position -250\n");
    EXPECT_TRUE(counted(chr).empty());
}

TEST(CNAssignerDeathTest, ZeroWindowEndsTheProcess)
{
    // Each statement runs in a child process, and the pattern is matched against its stderr.
    // "zero" and "Zero" tell the two constructors apart.
    EXPECT_EXIT(CNAssignerChr(0, 1000, "1"), testing::ExitedWithCode(255), "^Error: windowSize is zero\n$");
    EXPECT_EXIT(CNAssignerChr(0, 1000, "1", 10), testing::ExitedWithCode(255), "^Error: windowSize is Zero\n$");
    EXPECT_EXIT(CNAssignerChr(100, 1000, "1", 0), testing::ExitedWithCode(255), "^Error: step is not positive\n$");
    EXPECT_EXIT(CNAssignerChr(-100, 1000, "1"), testing::ExitedWithCode(255), "^Error: windowSize is negative\n$");
}

TEST(CNAssigner, ProfilesBuiltByAppendingAndZeroing)
{
    CNAssignerChr chr("5");
    EXPECT_EQ(chr.getLength(), 0);
    for (int i = 0; i < 4; i++) {
        chr.addToCoordinates(i * 10);
        chr.addToReadCount(static_cast<float>(i + 1));
    }
    // The length is set by hand to agree with the four values appended above.
    chr.setVectorLength(4);
    chr.setWindowSize(10);
    // 20 + 10 - 1 = 29.
    EXPECT_EQ(chr.getEndAtBin(2), 29);  // no ends: start + window - 1
    // A single end covers window 0 only; window 1 has no entry and falls back to 10 + 10 - 1 = 19.
    chr.addToEnds(14);
    EXPECT_EQ(chr.getEndAtBin(0), 14);
    EXPECT_EQ(chr.getEndAtBin(1), 19);

    // No non-N profile at all: every count becomes 0.
    CNAssignerChr bare = chr;
    // Works on a copy, so the counts 1 to 4 survive in the original for the partial profile below.
    bare.setRCountToZeroForNNNN();
    EXPECT_EQ(bare.getValues(), std::vector<float>(4, 0));
    // Windows without sequence, and those the profile does not reach, lose their counts.
    chr.addToNonNpercent(0.5f);
    chr.addToNonNpercent(0);
    chr.addToNonNpercent(1);
    chr.setRCountToZeroForNNNN();
    EXPECT_EQ(chr.getValues(), (std::vector<float>{1, 0, 3, 0}));

    chr.setNotNprofileAt(0, 0.75f);
    EXPECT_EQ(chr.getNotNprofileAt(0), 0.75f);
    chr.checkOrCreateNotNprofileWithZeros();  // 3 entries < 4 windows: replaced
    for (int i = 0; i < 4; i++) EXPECT_EQ(chr.getNotNprofileAt(i), 0) << i;

    EXPECT_EQ(chr.getMappabilityLength(), 0);
    chr.createMappabilityProfile();
    chr.setMappabilityProfileAt(3, 0.9f);
    EXPECT_EQ(chr.getMappabilityLength(), 4);
    EXPECT_EQ(chr.getMappabilityProfileAt(3), 0.9f);
    chr.clearMappabilityProfile();
    EXPECT_EQ(chr.getMappabilityLength(), 0);

    // The argument fills every window, so an entry not set afterwards still reads -1.
    chr.createBAF(-1);
    chr.setBAFat(2, 0.5f);
    EXPECT_EQ(chr.getBAFat(1), -1);
    EXPECT_EQ(chr.getBAFat(2), 0.5f);
    chr.addToCGcontent(0.41f);
    EXPECT_EQ(chr.getCGprofileAt(0), 0.41f);
    chr.pushSmoothedProfile(1.5f);
    EXPECT_EQ(chr.getSmoothedProfileAtI(0), 1.5f);
    EXPECT_EQ(chr.getNumberOfFragments(), 1);
    EXPECT_FALSE(chr.isMedianCalculated());
    // Pushing a smoothed value does not raise the flag; the setter does.
    EXPECT_FALSE(chr.isSmoothed());
    chr.setIsSmoothed(true);
    EXPECT_TRUE(chr.isSmoothed());
}

TEST(CNAssigner, MergeWithoutDuplicatesKeepsFirstSeenOrder)
{
    using V = std::vector<int>;
    const struct {
        V a, b, merged;
    } cases[] = {
        {{5, 3}, {3, 7, 7}, {5, 3, 7}},
        {{}, {2, 2, 1}, {2, 1}},
        {{4, 4}, {}, {4, 4}},  // a is copied as it is
        {{10, 30}, {30, 20}, {10, 30, 20}},
    };
    // Only values from the second list are tested for presence: with {5, 3} and {3, 7, 7} the 3 is
    // dropped and 7 is added once, while repeats within the first list stay.
    for (const auto& c : cases) EXPECT_EQ(merge_no_dups(c.a, c.b), c.merged);
}
