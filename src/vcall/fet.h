#ifndef VCALL_FET_H
#define VCALL_FET_H

#include <cstdint>

// Fisher's exact test on the 2 x 2 table a b / c d.

// What hypergeo_acc keeps between calls: the last top-left value n11, the margins (first-row sum
// n1_, first-column sum n_1, total n) and the last probability p.
struct hypergeo_state {
    int32_t n11, n1_, n_1, n;
    double p;
};

// P(top-left cell = n11) for the hypergeometric distribution with first-row sum n1_, first-column
// sum n_1 and total n. When any margin is nonzero they are stored in *st and the value is computed
// afresh; when all three are 0 the margins of *st are used and a neighbour (n11 one above or below
// the last call's) is derived from the last probability, except every 11th value and when the
// bottom-right cell is 0, which are computed afresh to keep rounding errors from growing.
// Reentrant: touches only *st.
double hypergeo_acc(int n11, int n1_, int n_1, int n, hypergeo_state* st);

// Returns P(observed table) and sets *left, *right and *two to the left-tail, right-tail and
// two-tailed p-values; the two-tailed value sums every table no more probable than the observed
// one (within a relative 1e-8). A table whose margins allow one top-left value only gives 1 for
// all four. The three p-values are never below DBL_MIN (the tails of very large tables underflow),
// so a phred value taken from them is finite. All counts must be 0 or more. Reentrant.
double kt_fisher_exact(int a, int b, int c, int d, double* left, double* right, double* two);

#endif
