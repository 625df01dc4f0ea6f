#ifndef BAM_KPROBALN_H
#define BAM_KPROBALN_H

// Probabilistic banded alignment: a pair hidden Markov model that aligns a whole query (a read)
// to any part of a reference window (glocal mode) and gives, by forward and backward passes,
// the posterior probability of the best reference position of every query base. Base alignment
// quality turns these posteriors into base qualities; the indel caller uses the likelihood.
//
// The dynamic-programming matrices live in a caller-held buffer (probaln_mat_buffers) that is
// handed over through a slot, so that a run over millions of reads allocates only when a longer
// read or a wider band arrives. Calls on different threads must use different slots; apart
// from that every function here may run on several threads at once.

#include <climits>
#include <cstdint>

// Model parameters.
struct kpa_par {
    float gap_open;      // probability d of opening a gap
    float gap_ext;       // probability e of extending a gap
    int32_t band_width;  // maximal band half-width
};

// {0.001, 0.1, 10}: the parameters of base alignment quality.
extern const kpa_par kpa_par_def;
// {0.0001, 0.01, 10}.
extern const kpa_par kpa_par_alt;

// Entry i = 10^(-i/10), the error probability of phred quality i. Filled exactly once, before
// any caller of kpa_glocal or initialize_kpa_glocal reads it; all zero until then.
extern float g_qual2prob[256];

// Reusable matrix memory. `mem` holds, in order, the l_query + 2 scaling factors, the query's
// error probabilities as floats (l_query / 2 + 1 doubles reserved) and the matrix rows: forward
// row i followed by backward row i (when wanted) for i = 0..l_query. `rows` points at the
// forward rows 0..l_query, then at the backward rows. Capacities are counted in elements.
struct probaln_mat_buffers {
    double* mem;
    double** rows;
    int32_t m_mem;
    int32_t m_rows;
};

// Doubles one call's block may need at most (1 GiB). A read and band above it are not aligned.
enum : int64_t { KPA_MAX_MATRIX_DOUBLES = (int64_t)1 << 27 };

// kpa_glocal's result when the matrices of the call would pass KPA_MAX_MATRIX_DOUBLES or could
// not be allocated: nothing was computed and state and q are untouched.
enum : int { KPA_NOT_DONE = INT_MIN };

// New empty buffers (all fields zero), or NULL when out of memory; for a caller that fills a
// slot in advance. Release with destroy_probaln_mat_buffers.
probaln_mat_buffers* init_probaln_mat_buffers();

// Frees the block, the row array and the buffers. NULL is allowed.
void destroy_probaln_mat_buffers(probaln_mat_buffers* mb);

// Lays out the buffers for one call on a query of l_query bases (at least 1) with band
// half-width bw: a row holds (2 * bw + 1) * 3 + 6 doubles, the block
// (l_query + 1) * row length * (2 with backward, else 1) + l_query + l_query / 2 + 3 doubles.
// The block and the row array grow only when the call needs more than their capacity; the
// used part of the block is cleared to zero. A slot holding NULL receives new buffers, which
// the caller then owns. Returns the slot's buffers, or NULL (slot and buffers as they were)
// for a NULL slot, a negative size, a block above KPA_MAX_MATRIX_DOUBLES, or memory that
// cannot be had.
probaln_mat_buffers* get_matrices(int l_query, int bw, int is_backward, probaln_mat_buffers** slot);

// Aligns `query` (l_query bases) to the reference window `ref` (l_ref bases). Bases are coded
// 0-3 for A, C, G, T; any value above 3 is ambiguous and matches everything. `iqual` holds one
// phred quality per query base, or is NULL for quality 30 throughout. The band half-width is
// min(max(l_ref, l_query), c->band_width), raised to |l_ref - l_query| when that is larger.
//
// Returns the phred-scaled likelihood of the query given the window, truncated after adding
// 0.499; 0 at once, touching nothing, when l_ref < 1 or l_query < 1; KPA_NOT_DONE when the
// matrices are too large or out of memory. A likelihood whose phred value is infinite or not a
// number (a degenerate model) is given as INT_MAX.
//
// When both `state` and `q` are given (l_query entries each), fills them per query base i:
// state[i] = (window offset) * 4, or * 4 + 1 for an inserted base, of the cell with the largest
// posterior, or -1 when no cell had a positive posterior; q[i] = the phred-scaled probability
// that state[i] is wrong, a value above 100 stored as 99 (0 with state -1).
//
// `slot`: NULL uses buffers made and freed within the call; otherwise as for get_matrices.
int kpa_glocal(const uint8_t* ref, int l_ref, const uint8_t* query, int l_query, const uint8_t* iqual, const kpa_par* c,
               int* state, uint8_t* q, probaln_mat_buffers** slot);

// Fills g_qual2prob (once; later calls do nothing). kpa_glocal does it by itself.
void initialize_kpa_glocal();

#endif
