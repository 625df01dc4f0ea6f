#ifndef VCALL_ERRMOD_H
#define VCALL_ERRMOD_H

#include <cstdint>
#include <vector>

#include "vcall/rand48.h"

// Error model: turns the packed bases seen at one position into phred-scaled likelihoods of every
// genotype over a small allele alphabet, counting the k-th error of the same allele on the same
// strand less than the first.
//
// Packed base (16 bits): bits 0-3 the allele, bit 4 set for the reverse strand, bits 5-15 the
// base quality (below 4 read as 4, above 63 as 63).

// Precomputed tables, with N = n_bases. Read-only after errmod_init_w_sz except rng_state.
struct errmod_coef {
    // obs_weight[i]: weight of the i-th repeated observation of one allele on one strand;
    // 1 for i = 0, else 0.97 * (1 - dependency)^i + 0.03. N entries.
    std::vector<double> obs_weight;
    // For index q * 256 + n (quality 1-63, count 1 to N-1): band_ptr points at the stored values
    // of beta(q, n, k) = -10 log10(P(X >= k+1) / P(X >= k)), X ~ Binomial(n, 10^(-q/10)), for k
    // from band_lo to band_hi = n - 1; k outside the band reads as 0. Unused entries are null.
    const double* band_ptr[64 * 256];
    int32_t band_lo[64 * 256];
    int32_t band_hi[64 * 256];
    // Every band, one after the other; band_ptr points into it.
    std::vector<double> band_buf;
    // log_het[n * 256 + k] = ln C(n, k) - n ln 2 for n, k < N, with ln C(n, k) = 0 for k = 0 and
    // for k > n. N * 256 entries.
    std::vector<double> log_het;
    int32_t n_bases;
    rand48_state rng_state;  // used by errmod_cal only
};

struct errmod {
    double dependency;
    errmod_coef* coef;  // owned
};

// Makes a model of N = size bases when 1 <= size <= 256, else of 256 bases, computing every table,
// and prints "cal_coef() for %d bases is using %u MB\n" on standard error. Returns the model, which
// the caller releases with errmod_destroy, or NULL when memory cannot hold the tables (the line
// may have been printed by then). Should the band store be exhausted (it is not for any N up to
// 256) it prints the "max buffer size" message and ends the process with status -1.
errmod* errmod_init_w_sz(int size, float dependency);

// errmod_init_w_sz(-1, dependency): a 256-base model, or NULL when memory is short.
errmod* errmod_init(float dependency);

// Releases the model and everything it owns; a null model is ignored.
void errmod_destroy(errmod* em);

// Fills q[i * m + j] (i, j < m) with the phred-scaled likelihood of genotype (i, j) for the n
// packed bases, which are reordered in place. Above N - 1 bases a subset of N - 1 is drawn by a
// shuffle whose generator state *st is reset to zero first, so the same input order always gives
// the same result; from 16 * N bases on, up to 7 such subsets are evaluated and the median taken.
// Returns 0, or -1 (q untouched) when m is outside 1 to 16 or n is negative. Reads the model
// only, so several threads may share one model if each passes its own state.
int errmod_cal_w_rnd_state(const errmod* em, int n, int m, uint16_t* bases, float* q, rand48_state* st);

// errmod_cal_w_rnd_state with the model's own generator state; for single-threaded use.
int errmod_cal(errmod* em, int n, int m, uint16_t* bases, float* q);

// Resets *st to the zero state, then shuffles the n values: for i from n down to 2, j = integer
// part of i times the next draw, and a[j] and a[i - 1] swap.
void ks_shuffle_uint16_t_new(int n, uint16_t* a, rand48_state* st);

#endif
