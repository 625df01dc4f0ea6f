/*
 * Checks small helper functions against hand-worked tables: text and base handling, rounding and
 * saturating conversions, statistics over vectors, and interval lengths. The tables also fix the
 * results at the edges, where a function answers -1, 0 or NaN, prints a message or ends the
 * process. Printed messages are compared through a stream capture that starts before the call and
 * is read after it. The tests share no data, but the last one replaces the exit handler and has to
 * put the old one back.
 */
#include "ravlex/Wrappers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using Fields = std::vector<std::string>;

TEST(Wrappers, SplitKeepsInnerEmptyFieldsButNoTrailingOne)
{
    // A field ends at a delimiter or at the end of the text, and the end adds no field when
    // nothing follows the last delimiter. So "a\t\t" gives "a" and "", not three fields, and a
    // lone tab gives one empty field while an empty text gives none.
    const struct {
        std::string text;
        Fields fields;
    } cases[] = {
        {"a\tb", {"a", "b"}}, {"a\tb\t", {"a", "b"}}, {"\ta", {"", "a"}}, {"a\t\tb", {"a", "", "b"}},
        {"a\t\t", {"a", ""}}, {"\t", {""}},           {"", {}},           {"chr1\t100\n", {"chr1", "100\n"}},
        {"x", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text, '\t'), c.fields) << "[" << c.text << "]";
    // This overload appends to the caller's vector and returns a reference to it, so "old" stays
    // in front.
    Fields kept = {"old"};
    EXPECT_EQ(&split("p/q/", '/', kept), &kept);
    EXPECT_EQ(kept, (Fields{"old", "p", "q"}));
}

TEST(Wrappers, ChromosomeNamesAndBases)
{
    // "chr" is cut out once, where it first stands, and only in lower case: "chrchr3" keeps its
    // second prefix and "Chr4" is unchanged.
    const std::pair<std::string, std::string> names[] = {
        {"chr1", "1"},       {"chrX", "X"},   {"mychr2", "my2"}, {"2", "2"}, {"NC_000001", "NC_000001"},
        {"chrchr3", "chr3"}, {"Chr4", "Chr4"}};
    for (const auto& n : names) {
        std::string name = n.first;
        processChrName(name);
        EXPECT_EQ(name, n.second) << n.first;
    }
    const std::string from = "ACGTacgtN-xU", to = "TGCAtgcaNNNN";
    for (size_t i = 0; i < from.size(); i++) EXPECT_EQ(complement(from[i]), to[i]) << from[i];
    for (char c : std::string("CGcg")) EXPECT_TRUE(isCG(c)) << c;
    for (char c : std::string("ATNatn")) EXPECT_FALSE(isCG(c)) << c;
    EXPECT_TRUE(isN('N') && isN('n'));
    EXPECT_FALSE(isN('A') || isN('-'));
    EXPECT_TRUE(isSpaceCharacter(' ') && isSpaceCharacter('\t') && isSpaceCharacter('\n'));
    EXPECT_FALSE(isSpaceCharacter('\r') || isSpaceCharacter('a'));
    EXPECT_EQ(pathAppend("seq", "1.fa"), "seq/1.fa");
    EXPECT_EQ(pathAppend("seq/", "1.fa"), "seq/1.fa");
    EXPECT_EQ(pathAppend("", "1.fa"), "/1.fa");
}

TEST(Wrappers, RoundingAwayFromZeroAndByPloidy)
{
    // Ties go away from zero, and values past the int range stop at its ends.
    const std::pair<float, int> rounds[] = {{2.5f, 3}, {-2.5f, -3},  {0.49f, 0},  {-0.2f, 0},       {0.0f, 0},
                                            {1.5f, 2}, {2.4999f, 2}, {-1.5f, -2}, {1e10f, INT_MAX}, {-1e10f, INT_MIN}};
    for (const auto& r : rounds) EXPECT_EQ(iround(r.first), r.second) << r.first;
    EXPECT_EQ(iround(std::numeric_limits<float>::quiet_NaN()), 0);

    // The expected levels match floor(x * ploidy + 0.5) / ploidy: 0.74 at ploidy 2 is 1.48, which
    // rounds to 1 and gives 0.5. Ties go up, unlike in iround, so 0.25 becomes 0.5 while -0.25
    // becomes 0.
    const struct {
        float x;
        int ploidy;
        float expect;
    } levels[] = {{0.74f, 2, 0.5f},    {0.76f, 2, 1.0f},     {-0.74f, 2, -0.5f}, {-1.0f, 2, -1.0f}, {0.0f, 2, 0.0f},
                  {0.5f, 3, 2.0f / 3}, {1.17f, 3, 4.0f / 3}, {0.25f, 2, 0.5f},   {-0.25f, 2, 0.0f}};
    for (const auto& l : levels) EXPECT_FLOAT_EQ(round_by_ploidy(l.x, l.ploidy), l.expect) << l.x << " at " << l.ploidy;
}

TEST(Wrappers, IntegersSaturateAtTheIntRange)
{
    // Digits as atoi reads them, but never past the int range and never past the text given.
    const struct {
        std::string text;
        int value;
    } digits[] = {
        {"42", 42},
        {"  -17x", -17},
        {"+8", 8},
        {"\t\n 5", 5},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
        {"00012", 12},
    };
    for (const auto& d : digits) EXPECT_EQ(int_from_digits(d.text), d.value) << d.text;
    const std::string field = "123\t456";
    // A string_view need not end in a null character, so the parser has to stop at the view's
    // length; reading on would give 123.
    EXPECT_EQ(int_from_digits(std::string_view(field).substr(0, 2)), 12);

    // The fraction is dropped, not rounded. Out-of-range doubles have to be caught before the
    // conversion, because the plain cast is undefined for them in C++.
    const std::pair<double, int> numbers[] = {
        {2.9, 2}, {-2.9, -2}, {1e12, INT_MAX}, {-1e12, INT_MIN}, {2147483647.5, INT_MAX}, {-2147483648.0, INT_MIN},
        {0.0, 0}};
    for (const auto& n : numbers) EXPECT_EQ(int_from_double(n.first), n.second) << n.first;
    EXPECT_EQ(int_from_double(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(int_from_double(std::numeric_limits<double>::infinity()), INT_MAX);
    EXPECT_EQ(int_from_int64(int64_t(INT_MAX) + 1), INT_MAX);
    EXPECT_EQ(int_from_int64(int64_t(INT_MIN) - 1), INT_MIN);
    EXPECT_EQ(int_from_int64(-5), -5);
}

TEST(Wrappers, PolynomialsTakeTheHighestPowerFirst)
{
    // The last argument is the degree, one less than the number of coefficients, and the third
    // scales the sum: at x = 2 this is 1*4 + 0*2 + 3 = 7, or 3.5 with a scale of 0.5.
    const double quadratic[] = {1, 0, 3};
    EXPECT_EQ(polynomial(2.0f, quadratic, 1.0, 2), 7.0f);
    EXPECT_EQ(polynomial(2.0f, quadratic, 0.5, 2), 3.5f);
    const double cubic[] = {2, -1, 0.5, 4};
    EXPECT_EQ(polynomial(3.0f, cubic, 1.0, 3), 2 * 27 - 9 + 1.5f + 4);
    const double constant[] = {0.25};
    EXPECT_EQ(polynomial(9.0f, constant, 2.0, 0), 0.5f);
    EXPECT_EQ(polynomial(2.0f, 1.0, 0.0, 3.0), 7.0f);
    EXPECT_EQ(polynomial(3.0f, 2.0, -1.0, 0.5, 4.0), 50.5f);
    // Evaluated in double, rounded once at the end.
    const double fine[] = {1e-9, 1};
    EXPECT_EQ(polynomial(0.5f, fine, 1.0, 1), static_cast<float>(1 + 0.5e-9));
}

TEST(Wrappers, MediansInSinglePrecision)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> values;
        float median;
    } cases[] = {
        {{3, 1, 2}, 2},
        {{4, 1, 3, 2}, 2.5f},
        {{7}, 7},
        {{0.1f, 0.2f}, (0.1f + 0.2f) * 0.5f},
        {{5, -1, -1, 2, 9, 9}, 3.5f},  // -1 is an ordinary value here
        {{1, nan, 3, inf, 2}, 2},      // non-finite values are left out
        {{nan, -inf}, -1},             // nothing finite: missing
    };
    for (const auto& c : cases) EXPECT_EQ(get_median(c.values), c.median);

    const std::vector<float> v = {9, 1, 5, 3, 7};
    // The range is half-open: indexes 1 to 3 hold 1, 5 and 3, whose median is 3. An empty range
    // gives -1, but bounds that are negative, reversed or past the size give 0 and a printed line.
    EXPECT_EQ(get_median(v, 1, 4), 3);
    EXPECT_EQ(get_median(v, 0, 5), 5);
    EXPECT_EQ(get_median(v, 2, 2), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_median(v, -1, 2), 0);
    EXPECT_EQ(get_median(v, 3, 2), 0);
    EXPECT_EQ(get_median(v, 0, 6), 0);
    const std::string line = "Wrong vector boundaries for median calculations\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line + line);
}

TEST(WrappersDeathTest, MedianOfNothingEndsTheProcess)
{
    // The call runs in a child process. A status of -1 is cut to its low eight bits on exit, hence
    // 255 here, while the handler in the last test sees -1.
    EXPECT_EXIT(get_median(std::vector<float>()), testing::ExitedWithCode(255),
                "^Error: zero values to calculate medians\\.\\.\n$");
}

TEST(Wrappers, SpreadMeansAndIndexes)
{
    EXPECT_EQ(sd({5}, 5), 5);
    // The second argument is the centre the deviations are taken from, and the sum is divided by n
    // - 1. With centre 0 the values 1 to 4 give (1 + 4 + 9 + 16) / 3.
    EXPECT_EQ(sd({1, 3}, 2), static_cast<float>(std::sqrt(2.0)));
    EXPECT_EQ(sd({}, 1), -1);
    EXPECT_EQ(sd({1, 2, 3, 4}, 0), static_cast<float>(std::sqrt(30.0 / 3)));
    EXPECT_EQ(get_mean({1, 2, 4}), 7.0f / 3);
    EXPECT_TRUE(std::isnan(get_mean({})));
    EXPECT_EQ(get_weighted_mean({1, 3}, {1, 3}), 2.5f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_weighted_mean({1, 3}, {1, 3, 5}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: arrays should have the same size in \"get_weighted_mean\"..\n");
    EXPECT_EQ(get_sum({}), 0);
    EXPECT_EQ(get_sum({0.5f, 0.25f, 2}), 2.75f);

    // The first of equal minima wins. An empty vector also gives 0, so a caller must check for
    // emptiness before using the index.
    const struct {
        std::vector<double> values;
        int index;
    } mins[] = {{{2, 1, 1}, 1}, {{}, 0}, {{3}, 0}, {{-1, -1}, 0}, {{5, 4, 3, 3.5}, 2}};
    for (const auto& m : mins) EXPECT_EQ(argmin(m.values), m.index);
    EXPECT_EQ(get_max_index({1, 5, 5, 2}), 1);
    EXPECT_EQ(get_min_index({3, 1, 1, 2}), 1);
    EXPECT_EQ(get_max_index({7}), 0);
    EXPECT_EQ(get_min_index({}), 0);

    EXPECT_EQ(get_iqr({1, 2, 3, 4, 5, 6}), 3);        // q 1.5, r 4.5: (5+6)/2 - (2+3)/2
    EXPECT_EQ(get_iqr({1, 2, 3, 4, 5, 6, 7, 8}), 4);  // q 2, r 6: v[6] - v[2]
    EXPECT_EQ(get_iqr({1, 2, 3, 4, 5}), 2);           // q 1, r 3
    EXPECT_EQ(get_iqr({1, 2, 3, 4, 5, 6, 7}), 3);     // q 1.5, r 4.5
    EXPECT_EQ(get_iqr({4}), 0);
    // For two values r would be 1.5 and need v[2], which does not exist; the result is -1, as for
    // no values.
    EXPECT_EQ(get_iqr({1, 2}), -1);
    EXPECT_EQ(get_iqr({}), -1);
}

TEST(Wrappers, CountsFactorialsAndVectorArithmetic)
{
    EXPECT_EQ(strccnt("a^b^", '^'), 2);
    // Looking for the null character finds the terminator, once.
    EXPECT_EQ(strccnt("a^b^", 0), 1);
    EXPECT_EQ(strccnt("", '^'), 0);
    EXPECT_EQ(strccnt("^^^", '^' + 256), 3);  // compared as a char
    EXPECT_EQ(factorial(1), 1);
    EXPECT_EQ(factorial(5), 120);
    // 13! is 6227020800, past 32 bits, and the result keeps the low 32 bits, 1932053504; 12! is
    // the last that fits an int.
    EXPECT_EQ(factorial(13), static_cast<int>(6227020800ULL & 0xffffffffULL));

    std::vector<float> a = {1, 2, 3};
    vector_sub(a, {0.5f, 1, 1.5f});
    EXPECT_EQ(a, (std::vector<float>{0.5f, 1, 1.5f}));
    testing::internal::CaptureStdout();
    vector_sub(a, {1, 1});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: The two vectors must have the same length\n");
    EXPECT_EQ(a, (std::vector<float>{0.5f, 1, 1.5f}));
    vector_scale(a, 2);
    vector_add_constant(a, -1);
    EXPECT_EQ(a, (std::vector<float>{0, 1, 2}));
}

TEST(Wrappers, UnionLengthOfSortedIntervals)
{
    // Both ends are inclusive, so an interval has end - start + 1 bases: 1 to 10 is 10, 5 to 12
    // adds 11 and 12, and 20 to 25 adds 6. Lists of different sizes give 0.
    const struct {
        std::vector<int> starts, ends;
        int total;
    } cases[] = {
        {{1, 5, 20}, {10, 12, 25}, 18},  // 10, then 2 more, then 6 disjoint
        {{4}, {4}, 1},
        {{1, 2}, {10, 5}, 10},    // contained
        {{1, 11}, {10, 20}, 20},  // touching, disjoint
        {{1, 10}, {10, 20}, 20},  // sharing one base
        {{}, {}, 0},
        {{1, 2}, {3}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(calculateTotalLength(c.starts, c.ends), c.total);
    testing::internal::CaptureStderr();
    EXPECT_EQ(calculateTotalLength({5, 1}, {10, 3}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "..unsorted list in calculateTotalLength()....somatic/germline attribution can be incorrect..");
}

TEST(Wrappers, ProcessEndsGoThroughTheExitHandler)
{
    // The end the tool asks for (here a median of nothing) reaches a handler of the test's own.
    struct ended {
        int status;
    };
    // The handler throws instead of returning, which carries control out of get_median to the
    // catch below. The call returns the previous handler, kept here to be restored.
    const ravlex_exit_handler before = ravlex_set_exit_handler([](int status) { throw ended{status}; });
    int status = 0;
    testing::internal::CaptureStderr();
    try {
        get_median(std::vector<float>());
    } catch (const ended& e) {
        status = e.status;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ravlex_set_exit_handler(before);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, "Error: zero values to calculate medians..\n");
}
