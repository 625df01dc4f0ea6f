// The natural name order of read names, which merge and sort share.
#include <gtest/gtest.h>

#include "bam/bam_merge.h"

namespace {

int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

TEST(StrnumCmp, NaturalOrderOfReadNames)
{
    struct pair_case {
        const char* a;
        const char* b;
        int expected;  // sign of strnum_cmp(a, b)
    };
    const pair_case cases[] = {
        {"r2", "r10", -1},
        {"r007", "r7", -1},          // equal numbers: more leading zeros first
        {"r00", "r0", -1},           // zero itself
        {"r1a", "r1b", -1},
        {"r01b", "r1a", -1},         // the zeros decide before the letters after the number
        {"read9", "read9", 0},
        {"a", "ab", -1},
        {"", "", 0},
        {"", "a", -1},
        {"x19y", "x19z", -1},
        {"x1", "xa", -1},            // a digit against a letter: byte values
        {"q:12:3", "q:12:20", -1},
        {"r99", "r123456789012345678901234567890", -1},  // longer than any machine number
        {"r123456789012345678901234567891", "r123456789012345678901234567890", 1},
        {"r\xe9", "r~", 1},          // bytes above 127 are unsigned
        {"9", "10", -1},
        {"a10b2", "a10b10", -1},
    };
    for (const pair_case& c : cases) {
        EXPECT_EQ(sign(strnum_cmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(strnum_cmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}
