#include "vcall/fet.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// ln C(m, j); the reentrant log-gamma lets model threads run the test side by side.
double fet_lbinom(int m, int j)
{
    if (j == 0 || j == m) return 0;
    int sign;
    return lgamma_r(m + 1.0, &sign) - lgamma_r(j + 1.0, &sign) - lgamma_r(double(m) - j + 1.0, &sign);
}

double fet_fresh(int n11, int n1_, int n_1, int n)
{
    return std::exp(fet_lbinom(n1_, n11) + fet_lbinom(n - n1_, n_1 - n11) - fet_lbinom(n, n_1));
}

}  // namespace

double hypergeo_acc(int n11, int n1_, int n_1, int n, hypergeo_state* st)
{
    if (n1_ || n_1 || n) {
        st->n11 = n11;
        st->n1_ = n1_;
        st->n_1 = n_1;
        st->n = n;
    } else {
        // Products in double: the counts are read depths and their products overflow 32 bits.
        const double d = double(n11) + st->n - st->n1_ - st->n_1;  // bottom-right cell
        if (n11 % 11 && d != 0) {
            if (n11 == st->n11 + 1) {
                st->p *= double(st->n1_ - st->n11) * double(st->n_1 - st->n11) / (double(n11) * d);
                st->n11 = n11;
                return st->p;
            }
            if (n11 == st->n11 - 1) {
                st->p *= double(st->n11) * (double(st->n11) + st->n - st->n1_ - st->n_1) /
                         (double(st->n1_ - n11) * double(st->n_1 - n11));
                st->n11 = n11;
                return st->p;
            }
        }
        st->n11 = n11;
    }
    st->p = fet_fresh(st->n11, st->n1_, st->n_1, st->n);
    return st->p;
}

double kt_fisher_exact(int a, int b, int c, int d, double* left, double* right, double* two)
{
    const int n1_ = a + b, n_1 = a + c, n = a + b + c + d;
    const int lo = std::max(0, n1_ + n_1 - n), hi = std::min(n1_, n_1);
    *left = *right = *two = 1;
    if (lo == hi) return 1;

    hypergeo_state st;
    const double q = hypergeo_acc(a, n1_, n_1, n, &st);

    // Walk in from each end to the first table at least as probable as the observed one; the
    // bounds only matter when rounding keeps the observed table itself below the threshold.
    double p;
    int i = lo;
    *left = 0;
    p = hypergeo_acc(i, 0, 0, 0, &st);
    while (p < 0.99999999 * q && i < hi) {
        *left += p;
        p = hypergeo_acc(++i, 0, 0, 0, &st);
    }
    if (p < 1.00000001 * q) {
        *left += p;
    } else {
        --i;
    }

    int j = hi;
    *right = 0;
    p = hypergeo_acc(j, 0, 0, 0, &st);
    while (p < 0.99999999 * q && j > lo) {
        *right += p;
        p = hypergeo_acc(--j, 0, 0, 0, &st);
    }
    if (p < 1.00000001 * q) {
        *right += p;
    } else {
        ++j;
    }

    *two = std::min(1.0, *left + *right);
    // The tail that holds the observed table is the complement of the other one.
    if (std::abs(i - a) < std::abs(j - a)) {
        *right = 1 - *left + q;
    } else {
        *left = 1 - *right + q;
    }
    *left = std::max(*left, DBL_MIN);
    *right = std::max(*right, DBL_MIN);
    *two = std::max(*two, DBL_MIN);
    return q;
}
