// Option values read whole: the forms each reader takes, and what it leaves alone on a refusal.
#include "bam/cmdopt.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

// Runs the cmdopt readers over tables of strings, each of which must be taken whole or refused.
// Outputs are preset to a marker value, so one pass over a row checks the return code, the stored
// value, and that a refusal stores nothing. The last test turns to the calls that also print a
// refusal line on stderr, and to the operand scan, which updates argc and argv in place. The tests
// share no state and can run in any order.
TEST(cmdopt, IntegersInTheirForms)
{
    struct Case {
        const char* text;
        bool ok, c_ok;  // taken as a decimal integer; taken in C notation
        int dec, c;     // the values when taken
    } cases[] = {
        {"0", true, true, 0, 0},
        {"42", true, true, 42, 42},
        {"-1", true, true, -1, -1},
        {"+7", true, true, 7, 7},
        {"010", true, true, 10, 8},
        {"0x1F", false, true, 0, 31},
        {"0X400", false, true, 0, 1024},
        {"-0x10", false, true, 0, -16},
        {"08", true, false, 8, 0},
        {"2147483647", true, true, INT_MAX, INT_MAX},
        {"-2147483648", true, true, INT_MIN, INT_MIN},
        {"2147483648", false, false, 0, 0},
        {"0x80000000", false, false, 0, 0},
        {"99999999999999999999999", false, false, 0, 0},
        {"", false, false, 0, 0},
        {"-", false, false, 0, 0},
        {"0x", false, false, 0, 0},
        {"9x", false, false, 0, 0},
        {"abc", false, false, 0, 0},
        {" 9", false, false, 0, 0},
        {"9 ", false, false, 0, 0},
        {"1.5", false, false, 0, 0},
        {"1e3", false, false, 0, 0},
        {"--1", false, false, 0, 0},
    };
    for (const Case& k : cases) {
        // No row expects 12345, so a write on refusal would show. For "010" v becomes 10 and w
        // becomes 8; for "08" v becomes 8 while w keeps 12345, since 8 is not an octal digit.
        int v = 12345, w = 12345;
        EXPECT_EQ(cmdopt_parse_int(k.text, &v), k.ok ? 0 : -1) << "'" << k.text << "'";
        EXPECT_EQ(v, k.ok ? k.dec : 12345) << "'" << k.text << "'";
        EXPECT_EQ(cmdopt_parse_c_int(k.text, &w), k.c_ok ? 0 : -1) << "'" << k.text << "'";
        EXPECT_EQ(w, k.c_ok ? k.c : 12345) << "'" << k.text << "'";
    }
    int v = 1;
    EXPECT_EQ(cmdopt_parse_int(nullptr, &v), -1);
    EXPECT_EQ(cmdopt_parse_c_int(nullptr, &v), -1);
}

TEST(cmdopt, FloatsInDecimalNotation)
{
    struct Case {
        const char* text;
        bool ok;
        double v;
    } cases[] = {
        {"0.5", true, 0.5},      {".5", true, 0.5},    {"3.", true, 3.0},     {"-2", true, -2.0}, {"+3.25", true, 3.25},
        {"1e-3", true, 0.001},   {"2E+2", true, 200},  {"1e-400", true, 0.0}, {"", false, 0},     {".", false, 0},
        {"-", false, 0},         {"e5", false, 0},     {"1e", false, 0},      {"1e+", false, 0},  {"0.5x", false, 0},
        {"1.2.3", false, 0},     {" 1", false, 0},     {"1 ", false, 0},      {"inf", false, 0},  {"nan", false, 0},
        {"-infinity", false, 0}, {"0x1p-2", false, 0}, {"1e999", false, 0},   {"abc", false, 0},
    };
    for (const Case& k : cases) {
        double v = 7.5;
        EXPECT_EQ(cmdopt_parse_double(k.text, &v), k.ok ? 0 : -1) << "'" << k.text << "'";
        // Exact equality requires the nearest double, as the compiler gives for the literal:
        // "1e-3" must equal 0.001 to the last bit. Underflow is accepted, "1e-400" giving 0, while
        // the overflowing "1e999" is refused.
        EXPECT_EQ(v, k.ok ? k.v : 7.5) << "'" << k.text << "'";
    }
    double v = 1;
    EXPECT_EQ(cmdopt_parse_double(nullptr, &v), -1);
}

TEST(cmdopt, SizesInDecimalWithSuffixes)
{
    struct Case {
        const char* text;
        bool ok;
        // A byte count, with suffixes as powers of 1024. Leading zeros do not mean octal: "010M"
        // is 10 << 20, or 10485760.
        size_t v;
    } cases[] = {
        {"0", true, 0},
        {"1024", true, 1024},
        {"1k", true, 1024},
        {"2K", true, 2048},
        {"010M", true, 10u << 20},
        {"3m", true, 3u << 20},
        {"1G", true, size_t(1) << 30},
        {"0008", true, 8},
        {"", false, 0},
        {"K", false, 0},
        {"0x10", false, 0},
        {"0x1K", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1K", false, 0},
        {"1K ", false, 0},
        {"1 K", false, 0},
        {"1KB", false, 0},
        {"1T", false, 0},
        {"1.5G", false, 0},
        {"99999999999999999999", false, 0},
        {"17179869184G", false, 0},
    };
    for (const Case& k : cases) {
        // "17179869184G" is 2^34 times 2^30, or 2^64: its digits fit a 64-bit size_t but the
        // product does not, and unchecked it would wrap to 0.
        size_t v = 77;
        EXPECT_EQ(cmdopt_parse_size(k.text, &v), k.ok ? 0 : -1) << "'" << k.text << "'";
        EXPECT_EQ(v, k.ok ? k.v : 77u) << "'" << k.text << "'";
    }
    size_t v = 1;
    EXPECT_EQ(cmdopt_parse_size(nullptr, &v), -1);
}

TEST(cmdopt, SeedAndFraction)
{
    struct Case {
        const char* text;
        bool ok;
        int seed;
        // The sign goes to the seed when there are digits before the point, so "-1.5" gives -1 and
        // 0.5. With none there, the fraction carries it: "-.5" gives 0 and -0.5.
        double fraction;
    } cases[] = {
        {"42.1", true, 42, 0.1},
        {"0.25", true, 0, 0.25},
        {".5", true, 0, 0.5},
        {"3", true, 3, 0},
        {"3.", true, 3, 0},
        {"-1.5", true, -1, 0.5},
        {"+3.2500", true, 3, 0.25},
        {"-.5", true, 0, -0.5},
        {"+.5", true, 0, 0.5},
        {"2147483647.9", true, INT_MAX, 0.9},
        {"-2147483648.1", true, INT_MIN, 0.1},
        {"5e-1", false, 0, 0},
        {"1e-1", false, 0, 0},
        {"0.5e0", false, 0, 0},
        {"0.5x", false, 0, 0},
        {"", false, 0, 0},
        {".", false, 0, 0},
        {"-", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {" 0.5", false, 0, 0},
        {"0.5 ", false, 0, 0},
        {"inf", false, 0, 0},
        {"0x1p-2", false, 0, 0},
        {"2147483648.5", false, 0, 0},
        {"99999999999.5", false, 0, 0},
    };
    for (const Case& k : cases) {
        int seed = 99;
        double fraction = 7.5;
        EXPECT_EQ(cmdopt_parse_seed_fraction(k.text, &seed, &fraction), k.ok ? 0 : -1) << "'" << k.text << "'";
        EXPECT_EQ(seed, k.ok ? k.seed : 99) << "'" << k.text << "'";
        // The tolerance is only 4 units in the last place, so subtracting the seed from a parsed
        // double would fail: doubles near 2147483647.9 are about 2.4e-7 apart, too coarse to give
        // back 0.9.
        EXPECT_DOUBLE_EQ(fraction, k.ok ? k.fraction : 7.5) << "'" << k.text << "'";
    }
}

TEST(cmdopt, RefusalLineAndOperands)
{
    int v = 3;
    double d = 2;
    // One capture spans all four calls, so the exact match below also shows that the accepted "9"
    // prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmdopt_int("cmd", "-q", "9x", &v), -1);
    EXPECT_EQ(cmdopt_c_int("cmd", "--rf", "0x", &v), -1);
    EXPECT_EQ(cmdopt_double("cmd", "-s", "", &d), -1);
    EXPECT_EQ(cmdopt_int("cmd", "-q", "9", &v), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[cmd] invalid value '9x' for option -q\n[cmd] invalid value '0x' for option --rf\n"
              "[cmd] invalid value '' for option -s\n");
    EXPECT_EQ(v, 9);
    EXPECT_EQ(d, 2);

    // Operands start at argv[1] after the shift; "--" lets one start with '-'.
    struct Case {
        std::vector<std::string> args;
        // The expected return code, 0 or -1, not a flag as in the other tables.
        int ok;
        std::vector<std::string> operands;
    } cases[] = {
        {{"cmd"}, 0, {}},
        {{"cmd", "a", "b"}, 0, {"a", "b"}},
        {{"cmd", "-", "b"}, 0, {"-", "b"}},
        {{"cmd", "--", "-a", "b"}, 0, {"-a", "b"}},
        {{"cmd", "a", "--", "-b"}, 0, {"a", "-b"}},
        {{"cmd", "a", "-b"}, -1, {}},
        {{"cmd", "-x", "a"}, -1, {}},
    };
    for (const Case& k : cases) {
        std::vector<std::string> copy = k.args;
        std::vector<char*> argv;
        // Taken by reference so that the pointers lead into copy, which is writable and outlives
        // the call; k itself is const.
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int argc = (int)k.args.size();
        char** p = argv.data();
        testing::internal::CaptureStderr();
        const int ret = cmdopt_operands(&argc, &p);
        const std::string err = testing::internal::GetCapturedStderr();
        // A wrong return code ends the test here, before p and argc are used as a range.
        ASSERT_EQ(ret, k.ok) << k.args.size();
        if (ret != 0) {
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(err, "");
        // For "cmd -- -a b" argc must drop from 4 to 3, leaving "-a" and "b" after p[0]. With
        // "cmd" alone argc is 1 and the range is empty.
        std::vector<std::string> got(p + 1, p + argc);
        EXPECT_EQ(got, k.operands) << k.args.size();
    }
}
