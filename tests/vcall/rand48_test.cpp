/*
 * Checks the rand48 generator draw by draw against the C library, comparing doubles exactly
 * because 48-bit fractions fit a double without rounding. Caller-held state is tested first, then
 * the zero state and reset, then the seeded generator that keeps its state internally.
 */
#include "vcall/rand48.h"

#include <gtest/gtest.h>

#include <cstdlib>

// The C library's erand48 family uses the same recurrence by default; it serves as the
// independent reference here.

TEST(rand48, ErandMatchesTheCLibraryOverLongSequences)
{
    const uint64_t starts[] = {0, 1, 0x330E, 0x123456789ABCull, 0xFFFFFFFFFFFFull};
    for (uint64_t x0 : starts) {
        rand48_state st{x0};
        // Low word first, as erand48 expects: 0x123456789ABC splits into 0x9ABC, 0x5678, 0x1234.
        unsigned short xsubi[3] = {static_cast<unsigned short>(x0), static_cast<unsigned short>(x0 >> 16),
                                   static_cast<unsigned short>(x0 >> 32)};
        for (int i = 0; i < 200000; ++i) {
            double want = erand48(xsubi);
            double got = rand48_erand48(&st);
            ASSERT_EQ(got, want) << "start " << x0 << " draw " << i;
            ASSERT_GE(got, 0.0);
            ASSERT_LT(got, 1.0);
        }
        // Widening before the shifts keeps the upper words from overflowing int.
        uint64_t lib = uint64_t(xsubi[0]) | uint64_t(xsubi[1]) << 16 | uint64_t(xsubi[2]) << 32;
        EXPECT_EQ(st.x, lib);
    }
}

TEST(rand48, ZeroStateAndReset)
{
    rand48_state st{};
    // One step from zero leaves just the increment, 11, divided by 2^48.
    EXPECT_EQ(rand48_erand48(&st), 11.0 / 281474976710656.0);
    double second = rand48_erand48(&st);
    rand48_reset(&st);
    EXPECT_EQ(rand48_erand48(&st), 11.0 / 281474976710656.0);
    EXPECT_EQ(rand48_erand48(&st), second);
}

TEST(rand48, DrandMatchesTheCLibraryForTheSameSeeds)
{
    // Seeds wider than 32 bits keep only their low 32 bits, negative ones included.
    const long seeds[] = {0, 1, 42, -1, 0x7FFFFFFFL, 0x1234567890L};
    for (long seed : seeds) {
        // Both sides are reseeded together, so each seed's sequences start aligned.
        srand48(seed);
        rand48_srand48(seed);
        for (int i = 0; i < 100000; ++i) {
            ASSERT_EQ(rand48_drand48(), drand48()) << "seed " << seed << " draw " << i;
        }
    }
}
