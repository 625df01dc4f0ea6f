#include "bam/kprobaln.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The model has three states per cell: M (the query base aligned to reference base k), I (the
// query base inserted after k) and D (reference base k deleted). Rows are scaled so that each
// sums to 1 instead of working in logarithms; the scaling factors multiply back into the
// likelihood. All arithmetic is in double, in the order written below: callers compare the
// qualities this gives with those of earlier runs, so a changed rounding is a changed result.

const kpa_par kpa_par_def = {0.001f, 0.1f, 10};
const kpa_par kpa_par_alt = {0.0001f, 0.01f, 10};

float g_qual2prob[256];

namespace {

std::once_flag qual2prob_once;

void fill_qual2prob()
{
    std::call_once(qual2prob_once, [] {
        for (int i = 0; i < 256; ++i) g_qual2prob[i] = (float)std::pow(10.0, -i / 10.0);
    });
}

// Emission factor of a match: 0.33333333333 splits a base's error over the three other bases.
const double kMismatchShare = 0.33333333333;
const double kInsertEmission = 0.25;

inline double match_emission(int ref_base, int query_base, float p)
{
    if (ref_base > 3 || query_base > 3) return 1.0;
    return ref_base == query_base ? 1.0 - (double)p : (double)p * kMismatchShare;
}

// Offset of reference base k's cell in row i: band cells start one cell into the row, so that
// the cells of k - 1 and k + 1 just outside the band read as zero.
inline int cell(int i, int bw, int k)
{
    const int x = i - bw > 0 ? i - bw : 0;
    return (k - x + 1) * 3;
}

// -4.343 * ln(1 - best / sum) rounded as the model's qualities are: a value above 100 is 99.
// The comparison happens in double, so that an infinite value (a certain base) never reaches
// the integer conversion.
inline uint8_t posterior_quality(double best, double sum)
{
    const double v = -4.343 * std::log(1.0 - best / sum) + 0.499;
    if (std::isnan(v)) return 0;
    if (!(v < 101.0)) return 99;
    return (uint8_t)(int)v;
}

}  // namespace

void initialize_kpa_glocal() { fill_qual2prob(); }

probaln_mat_buffers* init_probaln_mat_buffers()
{
    return static_cast<probaln_mat_buffers*>(std::calloc(1, sizeof(probaln_mat_buffers)));
}

void destroy_probaln_mat_buffers(probaln_mat_buffers* mb)
{
    if (mb == nullptr) return;
    std::free(mb->mem);
    std::free(mb->rows);
    std::free(mb);
}

probaln_mat_buffers* get_matrices(int l_query, int bw, int is_backward, probaln_mat_buffers** slot)
{
    if (slot == nullptr || l_query < 0 || bw < 0) return nullptr;
    const int64_t n_rows = (int64_t)l_query + 1;
    const int64_t row_len = ((int64_t)bw * 2 + 1) * 3 + 6;
    const int64_t per_row = is_backward ? 2 * row_len : row_len;
    // Both factors stay below 2^32, so the product cannot overflow 64 bits.
    const int64_t head = (int64_t)l_query + l_query / 2 + 3;
    if (row_len > KPA_MAX_MATRIX_DOUBLES || n_rows * per_row > KPA_MAX_MATRIX_DOUBLES - head) return nullptr;
    const int64_t need = n_rows * per_row + head;
    const int64_t need_rows = is_backward ? 2 * n_rows : n_rows;

    probaln_mat_buffers* mb = *slot;
    const bool made = mb == nullptr;
    if (made && (mb = init_probaln_mat_buffers()) == nullptr) return nullptr;
    if (need > mb->m_mem) {
        void* p = std::realloc(mb->mem, (size_t)need * sizeof(double));
        if (p == nullptr) {
            if (made) destroy_probaln_mat_buffers(mb);
            return nullptr;
        }
        mb->mem = static_cast<double*>(p);
        mb->m_mem = (int32_t)need;
    }
    if (need_rows > mb->m_rows) {
        void* p = std::realloc(mb->rows, (size_t)need_rows * sizeof(double*));
        if (p == nullptr) {
            if (made) destroy_probaln_mat_buffers(mb);
            return nullptr;
        }
        mb->rows = static_cast<double**>(p);
        mb->m_rows = (int32_t)need_rows;
    }
    std::memset(mb->mem, 0, (size_t)need * sizeof(double));
    double* at = mb->mem + head;
    for (int64_t i = 0; i < n_rows; ++i) {
        mb->rows[i] = at;
        at += row_len;
        if (is_backward) {
            mb->rows[n_rows + i] = at;
            at += row_len;
        }
    }
    *slot = mb;
    return mb;
}

int kpa_glocal(const uint8_t* ref, int l_ref, const uint8_t* query, int l_query, const uint8_t* iqual, const kpa_par* c,
               int* state, uint8_t* q, probaln_mat_buffers** slot)
{
    if (l_ref < 1 || l_query < 1) return 0;
    fill_qual2prob();
    const bool is_backward = state != nullptr && q != nullptr;

    int bw = l_ref > l_query ? l_ref : l_query;
    if (bw > c->band_width) bw = c->band_width;
    const int diff = l_ref > l_query ? l_ref - l_query : l_query - l_ref;
    if (bw < diff) bw = diff;
    if (bw < 0) bw = 0;

    probaln_mat_buffers* local = nullptr;
    probaln_mat_buffers** use = slot != nullptr ? slot : &local;
    probaln_mat_buffers* mb = get_matrices(l_query, bw, is_backward, use);
    if (mb == nullptr) return KPA_NOT_DONE;

    double* s = mb->mem;
    float* qual = reinterpret_cast<float*>(mb->mem + l_query + 2);
    double** f = mb->rows;
    double** b = is_backward ? mb->rows + l_query + 1 : nullptr;
    for (int i = 0; i < l_query; ++i) qual[i] = g_qual2prob[iqual ? iqual[i] : 30];

    // Transitions, named from-to.
    const double d = c->gap_open, e = c->gap_ext;
    const double sM = 1.0 / (2.0 * l_query + 2), sI = sM;
    const double MM = (1 - 2 * d) * (1 - sM), MI = d * (1 - sM), MD = d * (1 - sM);
    const double IM = (1 - e) * (1 - sI), II = e * (1 - sI);
    const double DM = 1 - e, DD = e;
    const double bM = (1 - d) / l_ref, bI = d / l_ref;

    // Band of row i, in 1-based reference positions.
    auto band_beg = [bw](int i) { return i - bw > 1 ? i - bw : 1; };
    auto band_end = [bw, l_ref](int i) { return i + bw < l_ref ? i + bw : l_ref; };
    // Bases are 1-based below: reference base k is ref[k - 1], query base i is query[i - 1].

    // Forward.
    s[0] = 1;
    {
        double* fi = f[1];
        double sum = 0;
        const int beg = band_beg(1), end = band_end(1);
        for (int k = beg; k <= end; ++k) {
            const int u = cell(1, bw, k);
            fi[u + 0] = match_emission(ref[k - 1], query[0], qual[0]) * bM;
            fi[u + 1] = kInsertEmission * bI;
            sum += fi[u + 0] + fi[u + 1];
        }
        s[1] = sum;
        for (int k = beg; k <= end; ++k) {
            const int u = cell(1, bw, k);
            fi[u + 0] /= sum;
            fi[u + 1] /= sum;
        }
    }
    for (int i = 2; i <= l_query; ++i) {
        double* fi = f[i];
        const double* fi1 = f[i - 1];
        const int qb = query[i - 1];
        const float p = qual[i - 1];
        const int beg = band_beg(i), end = band_end(i);
        double sum = 0;
        for (int k = beg; k <= end; ++k) {
            const int u = cell(i, bw, k);
            const int v11 = cell(i - 1, bw, k - 1), v10 = cell(i - 1, bw, k), v01 = cell(i, bw, k - 1);
            const double em = match_emission(ref[k - 1], qb, p);
            fi[u + 0] = em * (MM * fi1[v11 + 0] + IM * fi1[v11 + 1] + DM * fi1[v11 + 2]);
            fi[u + 1] = kInsertEmission * (MI * fi1[v10 + 0] + II * fi1[v10 + 1]);
            fi[u + 2] = MD * fi[v01 + 0] + DD * fi[v01 + 2];
            sum += fi[u + 0] + fi[u + 1] + fi[u + 2];
        }
        s[i] = sum;
        const double z = 1.0 / sum;
        for (int k = beg; k <= end; ++k) {
            const int u = cell(i, bw, k);
            fi[u + 0] *= z;
            fi[u + 1] *= z;
            fi[u + 2] *= z;
        }
    }
    {
        const double* fi = f[l_query];
        double sum = 0;
        for (int k = band_beg(l_query), end = band_end(l_query); k <= end; ++k) {
            const int u = cell(l_query, bw, k);
            sum += fi[u + 0] * sM + fi[u + 1] * sI;
        }
        s[l_query + 1] = sum;
    }

    // Likelihood: the product of the scaling factors, taken out in pieces before it underflows.
    double pr = 1, acc = 0;
    for (int i = 0; i <= l_query + 1; ++i) {
        pr *= s[i];
        if (pr < 1e-100) {
            acc += -4.343 * std::log(pr);
            pr = 1;
        }
    }
    acc += -4.343 * std::log(pr * l_ref * l_query);
    const double phred = acc + 0.499;
    const int likelihood = phred >= -2147483648.0 && phred < 2147483648.0 ? (int)phred : INT_MAX;

    if (is_backward) {
        {
            double* bi = b[l_query];
            for (int k = band_beg(l_query), end = band_end(l_query); k <= end; ++k) {
                const int u = cell(l_query, bw, k);
                bi[u + 0] = sM / s[l_query] / s[l_query + 1];
                bi[u + 1] = sI / s[l_query] / s[l_query + 1];
            }
        }
        for (int i = l_query - 1; i >= 1; --i) {
            double* bi = b[i];
            const double* bi1 = b[i + 1];
            const int qb = query[i];  // query base i + 1
            const float p = qual[i];
            const int beg = band_beg(i), end = band_end(i);
            for (int k = end; k >= beg; --k) {
                const int u = cell(i, bw, k);
                const int v11 = cell(i + 1, bw, k + 1), v10 = cell(i + 1, bw, k), v01 = cell(i, bw, k + 1);
                const double t = k >= l_ref ? 0 : match_emission(ref[k], qb, p) * bi1[v11 + 0];
                bi[u + 0] = MM * t + kInsertEmission * MI * bi1[v10 + 1] + MD * bi[v01 + 2];
                bi[u + 1] = IM * t + kInsertEmission * II * bi1[v10 + 1];
                bi[u + 2] = i > 1 ? DM * t + DD * bi[v01 + 2] : 0;
            }
            const double z = 1.0 / s[i];
            for (int k = beg; k <= end; ++k) {
                const int u = cell(i, bw, k);
                bi[u + 0] *= z;
                bi[u + 1] *= z;
                bi[u + 2] *= z;
            }
        }

        // Posterior decoding: the best cell of each row, match before insertion within a cell.
        for (int i = 1; i <= l_query; ++i) {
            const double* fi = f[i];
            const double* bi = b[i];
            double best = 0, sum = 0;
            int best_state = -1;
            for (int k = band_beg(i), end = band_end(i); k <= end; ++k) {
                const int u = cell(i, bw, k);
                double z = fi[u + 0] * bi[u + 0];
                if (z > best) best = z, best_state = (k - 1) << 2 | 0;
                sum += z;
                z = fi[u + 1] * bi[u + 1];
                if (z > best) best = z, best_state = (k - 1) << 2 | 1;
                sum += z;
            }
            state[i - 1] = best_state;
            q[i - 1] = best_state < 0 ? 0 : posterior_quality(best, sum);
        }
    }

    if (slot == nullptr) destroy_probaln_mat_buffers(local);
    return likelihood;
}
