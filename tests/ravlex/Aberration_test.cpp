/*
 * Checks the tab-separated line an aberration prints and the share of one aberration that another
 * covers. Both depend on gain, normal or loss, judged from the copy number against an expected
 * value passed with the call. Overlap is measured on the start and end indexes, while the line
 * shows the separate coordinates.
 */
#include "ravlex/Aberration.h"

#include <gtest/gtest.h>

TEST(Aberration, PrintedLine)
{
    const Aberration plain("7", 1000, 1999, 1000000, 2000000, 3);
    EXPECT_EQ(plain.printAberration(2), "7\t1000000\t2000000\t3\tgain");
    EXPECT_EQ(plain.printAberration(3), "7\t1000000\t2000000\t3\tnormal");
    EXPECT_EQ(plain.printAberration(3.5f), "7\t1000000\t2000000\t3\tloss");
    EXPECT_EQ(Aberration("X", 0, 9, 0, 10000, 2).printAberration(1), "X\t0\t10000\t2\tgain");
    EXPECT_EQ(Aberration("X", 0, 9, 0, 10000, 2).printAberration(2), "X\t0\t10000\t2\tnormal");

    // The letter and 0.25 come after the state, letter first although the constructor takes it
    // last. Type and percent follow once set.
    Aberration typed("1", 5, 9, 5000, 10000, 1, 0.25f, "A");
    EXPECT_EQ(typed.printAberration(2), "1\t5000\t10000\t1\tloss\tA\t0.25");
    typed.setType("somatic");
    typed.setGermlinePercent(1.0f / 3);
    EXPECT_EQ(typed.printAberration(2), "1\t5000\t10000\t1\tloss\tA\t0.25\tsomatic\t0.333333");
    Aberration germline("2", 0, 1, 0, 2000, 4);
    germline.setType("germline");
    germline.setGermlinePercent(1);
    EXPECT_EQ(germline.printAberration(2), "2\t0\t2000\t4\tgain\tgermline\t1");
    EXPECT_EQ(germline.getChr(), "2");
    EXPECT_EQ(germline.getEnd(), 1);
    EXPECT_EQ(germline.getEndCoord(), 2000);
    EXPECT_EQ(germline.getCopyNumber(), 4);
}

TEST(Aberration, OverlapFractionOfTheMeasuredRecord)
{
    const Aberration gain("1", 10, 19, 0, 0, 3);
    const struct {
        Aberration other;
        int margin;
        float e1, e2;
        float fraction;
        int from, to;  // -7: the overlap arguments are left untouched
    } cases[] = {
        {Aberration("1", 25, 40, 0, 0, 3), 3, 2, 2, 0, -7, -7},  // lo 22 > 19
        {Aberration("1", 21, 40, 0, 0, 3), 3, 2, 2, 0.2f, 18, 19},
        {Aberration("1", 0, 100, 0, 0, 4), 0, 2, 2, 1, 10, 19},
        {Aberration("1", 12, 13, 0, 0, 5), 1, 2, 2, 0.4f, 11, 14},
        {Aberration("10", 10, 19, 0, 0, 3), 3, 2, 2, 0, -7, -7},  // whole names compared
        {Aberration("1", 10, 19, 0, 0, 1), 3, 2, 2, 0, -7, -7},   // gain against loss
        {Aberration("1", 10, 19, 0, 0, 2), 0, 2, 2, 0, -7, -7},   // gain against normal
        {Aberration("1", 10, 19, 0, 0, 2), 0, 2, 1, 1, 10, 19},   // both gains against their own expectations
        {Aberration("1", 0, 6, 0, 0, 3), 3, 2, 2, 0, -7, -7},     // hi 9 < 10
        {Aberration("1", 0, 6, 0, 0, 3), 4, 2, 2, 0.1f, 10, 10},
    };
    for (const auto& c : cases) {
        int from = -7, to = -7;
        // The margin widens the other record on both sides, and the overlap is cut to the measured
        // one: 21-40 with margin 3 becomes 18-43, which shares 18-19, so 2 of 10 give 0.2.
        EXPECT_EQ(gain.compare(c.other, c.margin, from, to, c.e1, c.e2), c.fraction)
            << c.other.getChr() << ":" << c.other.getStart() << "-" << c.other.getEnd() << " cn "
            << c.other.getCopyNumber();
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
    }
    int from = 0, to = 0;
    const Aberration loss("3", 0, 3, 0, 0, 1), normal("3", 0, 3, 0, 0, 2);
    // Copy numbers 1 and 0 differ but are both losses against 2, so they match; the shared 2-3 is
    // half of 0-3.
    EXPECT_EQ(loss.compare(Aberration("3", 2, 9, 0, 0, 0), 0, from, to, 2, 2), 0.5f);
    EXPECT_EQ(normal.compare(Aberration("3", 0, 3, 0, 0, 2), 0, from, to, 2, 2), 1);
    // One copy where one is expected counts as normal.
    EXPECT_EQ(normal.compare(Aberration("3", 0, 3, 0, 0, 1), 0, from, to, 2, 1), 1);
}
