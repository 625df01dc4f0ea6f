#ifndef RAVLEX_SEGMENTATION_H
#define RAVLEX_SEGMENTATION_H

// Breakpoint segmentation of a profile (ratios or allele frequencies): the split search over
// the cumulative-sum statistic and the choice of the number of segments. Both functions are
// pure functions of their arguments and thread-safe, except that calculateBreakpoints_general
// prints progress on the shared standard streams. The value -1 marks a missing value.

#include <vector>

// Cuts the first `length` entries of `values` (a value of exactly -1, or one that is not finite,
// is missing) into stretches of constant level and stores in `breakpoints` the last window of
// every segment but the last, ascending. The number of segments is chosen by `threshold` (a
// higher threshold never gives more breakpoints); `breakPointType` 0 keeps only level changes,
// any other value also cuts at the edges of runs of missing windows. The fifth argument is not
// read.
// Returns the number of non-missing values. Returns -1, leaving `breakpoints` untouched, for a
// profile of fewer than 15 windows (silently), with no non-missing value (a message on standard
// error), with all non-missing values equal ("..all values are the same\n"), and, with a line
// on standard error, with values too large for single-precision sums or more candidate cuts
// than the cut search can hold. Progress and the chosen breakpoints are printed on standard
// output. `values` must hold `length` entries.
int calculateBreakpoints_general(double threshold, int length, const std::vector<float>& values,
                                 std::vector<int>& breakpoints, int ignored, int breakPointType);

// The best change point inside one stretch of n values of the cumulative-sum statistic, whose
// ends change in the directions startSign and endSign (-1, 0, +1). Sets pos (an index 1..n-2,
// or 0 when there is no change point), sign (-1 or +1) and score (never negative); n < 3 gives
// pos -1, sign 0, score -1. Reads stretch[0 .. n-1].
void findnextbreakpoint(const std::vector<float>& stretch, int& pos, int& sign, float& score, int n, float startSign,
                        float endSign);

#endif
