/*
 * Compares kt_fisher_exact and the incremental hypergeo_acc with values worked out independently
 * or afresh. The reference holds the margins of a 2x2 table fixed and sums over every first cell
 * they allow, giving the point probability and the left, right and two-sided tails. Further cases
 * cover margins that admit a single table and counts whose probabilities fall below the range of
 * double.
 */
#include "vcall/fet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

struct Enumerated {
    long double q, left, right, two;
};

// Every table with the observed margins, probabilities from log-gamma in extended precision.
Enumerated enumerate(int a, int b, int c, int d)
{
    int r = a + b, k = a + c, n = a + b + c + d;
    // With r = 3, k = 3, n = 6 the first cell runs from 0 to 3 with chances 1/20, 9/20, 9/20,
    // 1/20, so the table 3 0 0 3 gets a two-sided value of 0.1.
    int lo = std::max(0, r + k - n), hi = std::min(r, k);
    auto lb = [](int m, int j) { return lgammal(m + 1.0L) - lgammal(j + 1.0L) - lgammal(m - j + 1.0L); };
    std::vector<long double> p(hi + 1, 0);
    for (int x = lo; x <= hi; ++x) p[x] = expl(lb(r, x) + lb(n - r, k - x) - lb(n, k));
    Enumerated e{p[a], 0, 0, 0};
    for (int x = lo; x <= hi; ++x) {
        if (x <= a) e.left += p[x];
        if (x >= a) e.right += p[x];
        // The small margin lets tables exactly as likely as the observed one count in spite of
        // rounding.
        if (p[x] <= e.q * (1 + 1e-7L)) e.two += p[x];
    }
    e.two = std::min(e.two, 1.0L);
    return e;
}

// p must be above 0, since converting an infinite value to int is undefined; 0.1 gives 10, and
// tiny values are capped at 255.
int phred(double p) { return std::min(255, int(-4.343 * std::log(p) + 0.499)); }

}  // namespace

TEST(fet, WorkedExamplesAndSingleValueMargins)
{
    struct Case {
        int a, b, c, d;
        double q, left, right, two;
    } cases[] = {
        {3, 0, 0, 3, 0.05, 1.0, 0.05, 0.1}, {0, 3, 3, 0, 0.05, 0.05, 1.0, 0.1}, {0, 0, 4, 5, 1, 1, 1, 1},  // zero row
        {2, 0, 7, 0, 1, 1, 1, 1},  // zero column
        {0, 0, 0, 0, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        double left, right, two;
        double q = kt_fisher_exact(c.a, c.b, c.c, c.d, &left, &right, &two);
        EXPECT_NEAR(q, c.q, 1e-12) << c.a << " " << c.b << " " << c.c << " " << c.d;
        EXPECT_NEAR(left, c.left, 1e-12);
        EXPECT_NEAR(right, c.right, 1e-12);
        EXPECT_NEAR(two, c.two, 1e-12);
    }
}

TEST(fet, AgreesWithFullEnumerationOnRandomTables)
{
    std::mt19937 rng(2024);
    for (int limit : {4, 12, 40, 300}) {
        std::uniform_int_distribution<int> cell(0, limit);
        for (int t = 0; t < 400; ++t) {
            int a = cell(rng), b = cell(rng), c = cell(rng), d = cell(rng);
            double left, right, two;
            double q = kt_fisher_exact(a, b, c, d, &left, &right, &two);
            int r = a + b, k = a + c, n = a + b + c + d;
            if (std::max(0, r + k - n) == std::min(r, k)) {
                EXPECT_EQ(two, 1.0);
                continue;
            }
            Enumerated e = enumerate(a, b, c, d);
            auto close = [](double got, long double want) {
                // Above 1e-4 the relative part dominates, below it the fixed 1e-13.
                return std::fabs(got - double(want)) <= 1e-9 * std::max(1e-300, double(want)) + 1e-13;
            };
            EXPECT_PRED2(close, q, e.q) << a << " " << b << " " << c << " " << d;
            EXPECT_PRED2(close, left, e.left) << a << " " << b << " " << c << " " << d;
            EXPECT_PRED2(close, right, e.right) << a << " " << b << " " << c << " " << d;
            EXPECT_PRED2(close, two, e.two) << a << " " << b << " " << c << " " << d;
        }
    }
}

TEST(fet, SteppingMatchesFreshValues)
{
    // Up and down through many consecutive values, across the refreshes at multiples of 11.
    const int r = 70, k = 90, n = 200;
    hypergeo_state st;
    hypergeo_acc(0, r, k, n, &st);
    std::vector<double> fresh(r + 1);
    for (int x = 0; x <= r; ++x) {
        hypergeo_state f;
        fresh[x] = hypergeo_acc(x, r, k, n, &f);
    }
    // Zero margins make hypergeo_acc use those stored in st, so the order matters: loaded at 0, up
    // to r, then down from r - 1.
    for (int x = 1; x <= r; ++x) ASSERT_NEAR(hypergeo_acc(x, 0, 0, 0, &st), fresh[x], 1e-12 * fresh[x] + 1e-300) << x;
    for (int x = r - 1; x >= 0; --x)
        ASSERT_NEAR(hypergeo_acc(x, 0, 0, 0, &st), fresh[x], 1e-12 * fresh[x] + 1e-300) << x;
    // A jump is computed afresh.
    EXPECT_DOUBLE_EQ(hypergeo_acc(35, 0, 0, 0, &st), fresh[35]);
}

TEST(fet, UnderflowingTablesGiveTheLargestPhredValue)
{
    // The table 1000 0 0 1000 has a chance of 1 / C(2000, 1000), near 1e-600 and far below
    // DBL_MIN, yet the tails must stay positive for phred.
    struct Case {
        int a, b, c, d;
    } cases[] = {{1000, 0, 0, 1000}, {0, 1200, 1300, 0}, {3000, 5, 4, 2900}, {900, 100, 100, 900}};
    for (const Case& c : cases) {
        double left, right, two;
        kt_fisher_exact(c.a, c.b, c.c, c.d, &left, &right, &two);
        for (double p : {left, right, two}) {
            EXPECT_GE(p, DBL_MIN) << c.a << " " << c.b << " " << c.c << " " << c.d;
            EXPECT_LE(p, 1.0 + 1e-9);
        }
        EXPECT_EQ(phred(two), 255) << c.a << " " << c.b << " " << c.c << " " << c.d;
    }
    // Depth-sized counts whose products overflow 32 bits still give a sound answer.
    double left, right, two;
    double q = kt_fisher_exact(60000, 50000, 40000, 70000, &left, &right, &two);
    EXPECT_GE(q, 0.0);
    EXPECT_EQ(phred(two), 255);
    // The margins expect 50005 in the first cell, only 5 from 50000 where the standard deviation
    // is about 112, so the two-sided value is close to 1.
    kt_fisher_exact(50000, 50000, 50010, 49990, &left, &right, &two);
    EXPECT_GT(two, 0.9);
    EXPECT_LE(two, 1.0);
}
