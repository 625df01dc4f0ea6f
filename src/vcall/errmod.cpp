#include "vcall/errmod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vcall/bcf.h"

namespace {

constexpr int kMaxBases = 256;
constexpr int kMaxAlleles = 16;
constexpr int kMaxPasses = 7;
// Size of the band store in doubles; creation stops the process when the bands come near it.
constexpr size_t kBandStore = size_t(1) << 25;

// ln C(n, k) for 1 <= k <= n < N, 0 elsewhere; row stride kMaxBases.
std::vector<double> errmod_log_binom(int N)
{
    std::vector<double> lC(size_t(kMaxBases) * kMaxBases, 0.0);
    for (int n = 1; n < N; ++n) {
        int sign;
        double ln = lgamma_r(n + 1, &sign);
        for (int k = 1; k <= n; ++k) {
            lC[size_t(n) * kMaxBases + k] = ln - lgamma_r(k + 1, &sign) - lgamma_r(n - k + 1, &sign);
        }
    }
    return lC;
}

// Writes beta(q, n, k) for k = n-1 down to the band's low end into vals[k] and returns that low
// end. The running sum T is P(X >= k) / e^k, which stays in range where the tail itself would
// underflow; s / T is then the ratio of neighbouring tails.
int errmod_band(int n, double e, double l1, const double* lC_row, double* vals)
{
    long double T = 0;
    int lo = n - 1;
    for (int k = n; k >= 0; --k) {
        double v = (n - k) * l1 + lC_row[k];
        // The term itself in double precision; only the running sums are extended.
        long double t = std::exp(v);
        long double s = T * e;
        T = s + t;
        if (k == n) continue;  // the tail ratio at k = n is infinite and never stored
        long double x = t / T;
        long double w = x < 1e-6L ? -x - x * x / 2 - x * x * x / 3 - x * x * x * x / 4 : logl(s / T);
        if (k < n - 1 && w == 0) break;
        vals[k] = double(-4.3429448190325175 * w);
        lo = k;
    }
    return lo;
}

void errmod_cal_coef(errmod_coef* ec, double dependency)
{
    const int N = ec->n_bases;
    ec->obs_weight.assign(N, 1.0);
    for (int i = 1; i < N; ++i) ec->obs_weight[i] = 0.97 * std::pow(1.0 - dependency, i) + 0.03;

    const std::vector<double> lC = errmod_log_binom(N);
    std::fill(std::begin(ec->band_ptr), std::end(ec->band_ptr), nullptr);
    std::fill(std::begin(ec->band_lo), std::end(ec->band_lo), 0);
    std::fill(std::begin(ec->band_hi), std::end(ec->band_hi), -1);
    // The longest bands possible: every stored row full. Reserving them keeps band_ptr valid.
    ec->band_buf.clear();
    ec->band_buf.reserve(size_t(63) * N * (N - 1) / 2);
    std::vector<size_t> offset(64 * 256, 0);
    double vals[kMaxBases];
    for (int q = 1; q < 64; ++q) {
        double e = std::pow(10.0, -q / 10.0);
        double l1 = std::log(1.0 - e);
        for (int n = 1; n < N; ++n) {
            int lo = errmod_band(n, e, l1, &lC[size_t(n) * kMaxBases], vals);
            int idx = q << 8 | n;
            ec->band_lo[idx] = lo;
            ec->band_hi[idx] = n - 1;
            offset[idx] = ec->band_buf.size();
            ec->band_buf.insert(ec->band_buf.end(), vals + lo, vals + n);
            if (ec->band_buf.size() > kBandStore - N) {
                std::fprintf(stderr, "errmod: max buffer size reached at cal_coef/%d,%d/. Increase & recompile!\n", q,
                             n);
                bcf_exit(-1);
            }
        }
    }
    for (int q = 1; q < 64; ++q) {
        for (int n = 1; n < N; ++n) ec->band_ptr[q << 8 | n] = ec->band_buf.data() + offset[q << 8 | n];
    }
    std::fprintf(stderr, "cal_coef() for %d bases is using %u MB\n", N,
                 unsigned((ec->band_buf.size() * sizeof(double)) >> 20));

    ec->log_het.assign(size_t(N) * 256, 0.0);
    for (int n = 0; n < N; ++n) {
        for (int k = 0; k < N; ++k) ec->log_het[size_t(n) * 256 + k] = lC[size_t(n) * kMaxBases + k] - n * M_LN2;
    }
}

// Sorts at most N - 1 values ascending: two counting passes over the byte halves. On the
// random orders that pileups and shuffles produce, a comparison sort spends most of a call in
// mispredicted branches.
void errmod_sort(uint16_t* a, int n)
{
    if (n < 112) {  // below this, clearing the counters costs more than the branches
        std::sort(a, a + n);
        return;
    }
    uint16_t tmp[kMaxBases];
    int count[2][257] = {{0}};
    for (int i = 0; i < n; ++i) {
        ++count[0][(a[i] & 0xff) + 1];
        ++count[1][(a[i] >> 8) + 1];
    }
    for (int d = 0; d < 2; ++d) {
        for (int v = 0; v < 256; ++v) count[d][v + 1] += count[d][v];
    }
    for (int i = 0; i < n; ++i) tmp[count[0][a[i] & 0xff]++] = a[i];
    for (int i = 0; i < n; ++i) a[count[1][tmp[i] >> 8]++] = tmp[i];
}

inline double errmod_beta(const errmod_coef* ec, int q, int n, int k)
{
    int idx = q << 8 | n;
    if (k < ec->band_lo[idx] || k > ec->band_hi[idx]) return 0.0;
    return ec->band_ptr[idx][k - ec->band_lo[idx]];
}

// One evaluation over at most N - 1 of the bases.
void errmod_pass(const errmod_coef* ec, int n, int m, uint16_t* bases, float* q, rand48_state* st)
{
    std::fill(q, q + m * m, 0.0f);
    if (n == 0) return;
    if (n > ec->n_bases - 1) {
        ks_shuffle_uint16_t_new(n, bases, st);
        n = ec->n_bases - 1;
    }
    errmod_sort(bases, n);

    double bsum[kMaxAlleles] = {0};
    int c[kMaxAlleles] = {0};       // bases seen per allele
    int cs[2 * kMaxAlleles] = {0};  // bases seen per allele and strand
    for (int i = n - 1; i >= 0; --i) {
        uint16_t b = bases[i];
        int a = b & 0xf, s = b & 0x1f, Q = b >> 5;
        Q = Q < 4 ? 4 : Q > 63 ? 63 : Q;
        bsum[a] += ec->obs_weight[cs[s]] * errmod_beta(ec, Q, n, c[a]);
        ++c[a];
        ++cs[s];
    }

    for (int j = 0; j < m; ++j) {
        if (n - c[j] > 0) {
            float acc = 0;
            for (int k = 0; k < m; ++k) {
                if (k != j) acc += bsum[k];
            }
            q[j * m + j] = acc;
        }
        for (int k = j + 1; k < m; ++k) {
            double h = -4.343 * ec->log_het[size_t(c[j] + c[k]) * 256 + c[k]];
            double v = h;
            if (n - c[j] - c[k] > 0) {
                float acc = 0;
                for (int i = 0; i < m; ++i) {
                    if (i != j && i != k) acc += bsum[i];
                }
                v = h + acc;
            }
            q[j * m + k] = q[k * m + j] = float(v);
        }
        for (int k = 0; k < m; ++k) {
            if (q[j * m + k] < 0) q[j * m + k] = 0;
        }
    }
}

}  // namespace

errmod* errmod_init_w_sz(int size, float dependency)
{
    // The tables take some 16 MB: memory short of them is the caller's to say, not an exception
    // that would pass every command by.
    errmod* em = nullptr;
    try {
        em = new errmod{dependency, nullptr};
        em->coef = new errmod_coef;
        em->coef->n_bases = size >= 1 && size <= kMaxBases ? size : kMaxBases;
        rand48_reset(&em->coef->rng_state);
        errmod_cal_coef(em->coef, em->dependency);
        return em;
    } catch (const std::bad_alloc&) {
        errmod_destroy(em);
        return nullptr;
    }
}

errmod* errmod_init(float dependency) { return errmod_init_w_sz(-1, dependency); }

void errmod_destroy(errmod* em)
{
    if (!em) return;
    delete em->coef;
    delete em;
}

void ks_shuffle_uint16_t_new(int n, uint16_t* a, rand48_state* st)
{
    rand48_reset(st);
    for (int i = n; i > 1; --i) {
        int j = int(i * rand48_erand48(st));
        std::swap(a[j], a[i - 1]);
    }
}

int errmod_cal_w_rnd_state(const errmod* em, int n, int m, uint16_t* bases, float* q, rand48_state* st)
{
    if (m < 1 || m > kMaxAlleles || n < 0) return -1;
    const errmod_coef* ec = em->coef;
    const int N = ec->n_bases;
    if (n < 16 * N) {
        errmod_pass(ec, n, m, bases, q, st);
        return 0;
    }

    // Very high depth: several subsets, each pass drawing from the order the last one left.
    const int mm = m * m;
    const int passes = std::min(kMaxPasses, 2 * (n / (32 * N)) + 1);
    float slot[kMaxPasses][kMaxAlleles * kMaxAlleles];
    for (int p = 0; p < passes; ++p) errmod_pass(ec, n, m, bases, slot[p], st);

    int cell = 0;
    for (int i = 0; i < mm; ++i) {
        bool some_nonpositive = false;
        for (int p = 0; p < passes; ++p) some_nonpositive |= slot[p][i] <= 0;
        if (!some_nonpositive) {
            cell = i;
            break;
        }
    }
    int order[kMaxPasses];
    for (int p = 0; p < passes; ++p) order[p] = p;
    std::stable_sort(order, order + passes, [&](int x, int y) { return slot[x][cell] < slot[y][cell]; });
    std::memcpy(q, slot[order[passes / 2]], sizeof(float) * mm);
    return 0;
}

int errmod_cal(errmod* em, int n, int m, uint16_t* bases, float* q)
{
    return errmod_cal_w_rnd_state(em, n, m, bases, q, &em->coef->rng_state);
}
