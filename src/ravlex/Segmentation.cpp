#include "ravlex/Segmentation.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

#include "ravlex/Wrappers.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Largest number of elementary pieces the cut search accepts: about 400 MB and a minute of work.
const int kMaxPieces = 10000;

// One stretch of the split search. Positions count from 1 over the non-missing values; they are
// held as int so that profiles longer than 2^24 windows keep exact positions.
struct StretchRecord {
    int stretchStart;
    float startSign;
    int stretchEnd;
    float endSign;
    int splitPos;
    float splitSign;
    float splitScore;
};

// Scratch space of the stretch search, reused from one stretch to the next.
struct StretchScratch {
    std::vector<float> detrended;
    std::vector<float> vminus;
    std::vector<float> vplus;
};

// d[i] = y[0] + i * rise / span - y[i] for i = from..to-1, four at a time where possible; the
// vector path rounds every operation exactly as the plain one does.
void detrend(const float* y, float rise, float span, int from, int to, float* d)
{
    int i = from;
#ifdef __SSE2__
    const __m128 y0 = _mm_set1_ps(y[0]), r = _mm_set1_ps(rise), sp = _mm_set1_ps(span);
    for (; i + 4 <= to; i += 4) {
        const __m128 iv = _mm_cvtepi32_ps(_mm_setr_epi32(i, i + 1, i + 2, i + 3));
        const __m128 chord = _mm_add_ps(y0, _mm_div_ps(_mm_mul_ps(iv, r), sp));
        _mm_storeu_ps(d + i, _mm_sub_ps(chord, _mm_loadu_ps(y + i)));
    }
#endif
    for (; i < to; i++) d[i] = y[0] + static_cast<float>(i) * rise / span - y[i];
}

// With g[u] = a + (u+1) * (b-a) / span: vminus[u] = d[u+1] / (g[u] - 1) and
// vplus[u] = d[u+1] / (g[u] + 1) for u = 0..count-1, rounded exactly as the plain loop rounds.
void direction_ratios(const float* d, float a, float b, float span, int count, float* vminus, float* vplus)
{
    const float slope = b - a;
    int u = 0;
#ifdef __SSE2__
    const __m128 av = _mm_set1_ps(a), sl = _mm_set1_ps(slope), sp = _mm_set1_ps(span), one = _mm_set1_ps(1);
    for (; u + 4 <= count; u += 4) {
        const __m128 uv = _mm_cvtepi32_ps(_mm_setr_epi32(u + 1, u + 2, u + 3, u + 4));
        const __m128 g = _mm_add_ps(av, _mm_div_ps(_mm_mul_ps(uv, sl), sp));
        const __m128 dv = _mm_loadu_ps(d + u + 1);
        _mm_storeu_ps(vminus + u, _mm_div_ps(dv, _mm_sub_ps(g, one)));
        _mm_storeu_ps(vplus + u, _mm_div_ps(dv, _mm_add_ps(g, one)));
    }
#endif
    for (; u < count; u++) {
        const float g = a + static_cast<float>(u + 1) * slope / span;
        vminus[u] = d[u + 1] / (g - 1);
        vplus[u] = d[u + 1] / (g + 1);
    }
}

// The stretch search over y[0..n-1].
void find_next_breakpoint(const float* y, int n, float a, float b, int& pos, int& sign, float& score,
                          StretchScratch& scratch)
{
    if (n < 3) {
        pos = -1;
        score = -1;
        sign = 0;
        return;
    }
    scratch.detrended.resize(n);
    float* d = scratch.detrended.data();
    const float span = static_cast<float>(n - 1);
    // The chord meets the stretch at both ends; keep those two exactly 0 so that rounding
    // cannot turn an end into a change point.
    d[0] = 0;
    detrend(y, y[n - 1] - y[0], span, 1, n - 1, d);
    d[n - 1] = 0;

    if (a != b) {
        const int count = n - 2;
        scratch.vminus.resize(count);
        scratch.vplus.resize(count);
        const float* vminus = scratch.vminus.data();
        const float* vplus = scratch.vplus.data();
        direction_ratios(d, a, b, span, count, scratch.vminus.data(), scratch.vplus.data());
        float best = vplus[0] - 1;  // d[1] / (g[0] + 1) - 1: the first inner point always beats it
        pos = 0;
        sign = 0;
        for (int u = 0; u < count; u++) {
            if (vplus[u] > best || vminus[u] > best) {
                best = vminus[u] > vplus[u] ? vminus[u] : vplus[u];
                sign = vminus[u] > vplus[u] ? 1 : -1;
                pos = u + 1;
            }
        }
        score = best;
    } else if (a == 1) {
        pos = static_cast<int>(std::max_element(d, d + n) - d);
        score = 0.5f * d[pos];
        sign = -1;
    } else {
        pos = static_cast<int>(std::min_element(d, d + n) - d);
        score = -0.5f * d[pos];
        sign = 1;
    }
}

// Candidate change points of the budgeted split search: K positions (repeats allowed).
std::vector<int> split_search_candidates(const std::vector<float>& stat, int K)
{
    const int N = static_cast<int>(stat.size());
    std::vector<StretchRecord> records(2 * static_cast<size_t>(K) + 1);
    std::vector<int> next(records.size(), 0);  // successor in the candidate list, 0 = none
    int head = 0;                              // the root (record 0) is never in the list
    int used = 1;
    StretchScratch scratch;
    std::vector<int> candidates;
    candidates.reserve(K);

    int r = 0;
    for (int i = 1; i < N; i++)
        if (std::fabs(stat[i]) > std::fabs(stat[r])) r = i;
    records[0] = StretchRecord{1, 0, N, 0, r + 1, stat[r] < 0 ? -1.0f : 1.0f, std::fabs(stat[r])};
    candidates.push_back(r + 1);

    const auto insert = [&](const StretchRecord& rec) {
        const int id = used++;
        records[id] = rec;
        int prev = 0;
        int cur = head;
        while (cur != 0 && !(records[cur].splitScore < rec.splitScore || records[cur].splitScore == 0)) {
            prev = cur;
            cur = next[cur];
        }
        next[id] = cur;
        if (prev == 0) {
            head = id;
        } else {
            next[prev] = id;
        }
    };

    int current = 0;
    for (int iter = 0; iter < K - 1; iter++) {
        const StretchRecord cur = records[current];
        int pos, sign;
        float score;
        find_next_breakpoint(&stat[cur.stretchStart - 1], cur.splitPos - cur.stretchStart + 1, cur.startSign,
                             cur.splitSign, pos, sign, score, scratch);
        if (pos > 0)
            insert(StretchRecord{cur.stretchStart, cur.startSign, cur.splitPos, cur.splitSign, cur.stretchStart + pos,
                                 static_cast<float>(sign), score});
        find_next_breakpoint(&stat[cur.splitPos - 1], cur.stretchEnd - cur.splitPos + 1, cur.splitSign, cur.endSign,
                             pos, sign, score, scratch);
        if (pos > 0)
            insert(StretchRecord{cur.splitPos, cur.splitSign, cur.stretchEnd, cur.endSign, cur.splitPos + pos,
                                 static_cast<float>(sign), score});
        if (head != 0) {
            current = head;
            head = next[head];
        } else {
            current = 0;  // an exhausted list restarts at the root; its repeats are removed later
        }
        candidates.push_back(records[current].splitPos);
    }
    return candidates;
}

// The index of the first smallest a[i] + b[i], i < n (n >= 1), stored in `best`: the first
// sum wins unless a later one is strictly smaller, so a leading NaN wins and later NaNs never
// do. Every path below gives the same index and value as the plain loop: each sum is rounded
// the same way, and lanes only keep their own first minimum, ties between lanes going to the
// smaller index.
int first_minimum_plain(const float* a, const float* b, int n, float& best, int from, int at)
{
    for (int i = from; i < n; i++) {
        const float v = a[i] + b[i];
        if (v < best) {
            best = v;
            at = i;
        }
    }
    return at;
}

// Folds lane minima into (best, at).
void fold_lanes(const float* values, const int32_t* indexes, int lanes, float& best, int& at)
{
    for (int lane = 0; lane < lanes; lane++) {
        if (values[lane] < best || (values[lane] == best && indexes[lane] < at)) {
            best = values[lane];
            at = indexes[lane];
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int first_minimum_avx2(const float* a, const float* b, int n, float& best)
{
    best = a[0] + b[0];
    int at = 0;
    int i = 1;
    if (!std::isnan(best) && n >= 33) {
        __m256 best0 = _mm256_set1_ps(best), best1 = best0;
        __m256i at0 = _mm256_setzero_si256(), at1 = at0;
        __m256i index0 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
        __m256i index1 = _mm256_setr_epi32(9, 10, 11, 12, 13, 14, 15, 16);
        const __m256i sixteen = _mm256_set1_epi32(16);
        for (; i + 16 <= n; i += 16) {
            const __m256 v0 = _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            const __m256 v1 = _mm256_add_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
            const __m256 lt0 = _mm256_cmp_ps(v0, best0, _CMP_LT_OQ);
            const __m256 lt1 = _mm256_cmp_ps(v1, best1, _CMP_LT_OQ);
            best0 = _mm256_blendv_ps(best0, v0, lt0);
            best1 = _mm256_blendv_ps(best1, v1, lt1);
            at0 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(at0), _mm256_castsi256_ps(index0), lt0));
            at1 = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(at1), _mm256_castsi256_ps(index1), lt1));
            index0 = _mm256_add_epi32(index0, sixteen);
            index1 = _mm256_add_epi32(index1, sixteen);
        }
        alignas(32) float values[16];
        alignas(32) int32_t indexes[16];
        _mm256_store_ps(values, best0);
        _mm256_store_ps(values + 8, best1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(indexes), at0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(indexes + 8), at1);
        fold_lanes(values, indexes, 16, best, at);
    }
    return first_minimum_plain(a, b, n, best, i, at);
}
#endif

// The plain loop from the start.
int first_minimum_scalar(const float* a, const float* b, int n, float& best)
{
    best = a[0] + b[0];
    return first_minimum_plain(a, b, n, best, 1, 0);
}

using FirstMinimum = int (*)(const float*, const float*, int, float&);

// Chosen once per process from what the processor offers; processors without AVX2 take the
// plain loop (as does a build with RAVLEX_PLAIN_MINIMUM defined, for checking the vector path
// against it).
FirstMinimum first_minimum_for_this_cpu()
{
#if (defined(__x86_64__) || defined(__i386__)) && !defined(RAVLEX_PLAIN_MINIMUM)
    if (__builtin_cpu_supports("avx2")) return first_minimum_avx2;
#endif
    return first_minimum_scalar;
}

// Cheapest cut of the pieces into every number of segments: D(1, m) = R(1, m) and
// D(q+1, m) = min over s = q+1..m of D(q, s-1) + R(s, m), the smallest such s kept as back(q, m).
// bounds[1..P+1] are the piece bounds (positions from 1), prefix/prefix2 the prefix sums of x
// and x^2 (prefix[i] = sum of the first i values). Fills rss[q] = D(q, P) for q = 1..P and
// back(q, m) at back[rowStart[q] + m - q - 1].
void best_segmentations(const std::vector<int>& bounds, int P, const std::vector<float>& prefix,
                        const std::vector<float>& prefix2, std::vector<float>& rss, std::vector<int>& back,
                        std::vector<size_t>& rowStart)
{
    // Row q of D holds D(q, j) for j = q..P; row q of back holds m = q+1..P.
    std::vector<size_t> dStart(P + 2, 0);
    rowStart.assign(P + 1, 0);
    size_t dSize = 0, bSize = 0;
    for (int q = 1; q <= P; q++) {
        dStart[q] = dSize;
        dSize += static_cast<size_t>(P - q + 1);
        rowStart[q] = bSize;
        if (q < P) bSize += static_cast<size_t>(P - q);
    }
    std::vector<float> D(dSize);
    back.assign(bSize, 0);

    const auto segmentCost = [&](int s, int m) {
        const int begin = bounds[s] - 1;    // prefix index of the first value of piece s
        const int end = bounds[m + 1] - 1;  // prefix index one past the last value of piece m
        const float sum = prefix[end] - prefix[begin];
        const float sum2 = prefix2[end] - prefix2[begin];
        return sum2 - sum * sum / static_cast<float>(end - begin);
    };

    // The pieces are taken in blocks of end pieces m, so that the costs R(., m) of a block and
    // the row D(q, .) being read stay in cache while every q is worked through; each value is
    // still computed exactly as in the plain triple loop.
    static const FirstMinimum first_minimum = first_minimum_for_this_cpu();
    const int block = 32;
    std::vector<float> cost(static_cast<size_t>(block) * (P + 1));  // cost[mi*(P+1) + s] = R(s, m0+mi)
    for (int m0 = 1; m0 <= P; m0 += block) {
        const int m1 = std::min(P + 1, m0 + block);  // this block holds m = m0..m1-1
        for (int m = m0; m < m1; m++) {
            float* c = &cost[static_cast<size_t>(m - m0) * (P + 1)];
            for (int s = 1; s <= m; s++) c[s] = segmentCost(s, m);
            D[dStart[1] + (m - 1)] = c[1];
        }
        for (int q = 1; q < m1 - 1; q++) {
            const float* row = &D[dStart[q]];  // row[s - q - 1] = D(q, s - 1)
            for (int m = std::max(q + 1, m0); m < m1; m++) {
                const float* c = &cost[static_cast<size_t>(m - m0) * (P + 1)];
                float best;
                const int bestS = q + 1 + first_minimum(row, c + q + 1, m - q, best);
                D[dStart[q + 1] + (m - q - 1)] = best;
                back[rowStart[q] + (m - q - 1)] = bestS;
            }
        }
    }
    rss.assign(P + 1, 0);
    for (int q = 1; q <= P; q++) rss[q] = D[dStart[q] + (P - q)];
}

}  // namespace

void findnextbreakpoint(const std::vector<float>& stretch, int& pos, int& sign, float& score, int n, float startSign,
                        float endSign)
{
    StretchScratch scratch;
    n = std::min(n, static_cast<int>(stretch.size()));
    find_next_breakpoint(stretch.data(), n, startSign, endSign, pos, sign, score, scratch);
}

namespace {

// The non-missing values of the first `length` windows in window order, values of 3 or more
// squeezed into [3, 4]; missingBefore[j] counts the missing windows before value j. Windows the
// vector does not cover, and values that are not finite, count as missing: they must never
// reach a sort, a median or a sum.
void compact_values(int length, const std::vector<float>& values, std::vector<float>& x,
                    std::vector<int>& missingBefore)
{
    const int covered = std::min(length, static_cast<int>(values.size()));
    const auto present = [](float v) { return v != -1 && std::isfinite(v); };
    float vmax = -1;
    for (int w = 0; w < covered; w++)
        if (present(values[w]) && values[w] > vmax) vmax = values[w];
    int missing = 0;
    for (int w = 0; w < length; w++) {
        float v = w < covered ? values[w] : -1;
        if (!present(v)) {
            missing++;
            continue;
        }
        // Very high values are squeezed into [3, 4]; with a maximum of exactly 3 every such
        // value is 3 already.
        if (v >= 3 && vmax > 3) v = 3 + (v - 3) / (vmax - 3);
        x.push_back(v);
        missingBefore.push_back(missing);
    }
}

// Positions where the values jump: every i whose four symmetric differences |x[i+k] - x[i-k]|
// all reach a high quantile of the lag-2 differences.
std::vector<int> jump_candidates(const std::vector<float>& x)
{
    const int N = static_cast<int>(x.size());
    float q = 0.8f;
    if (0.19999999f * N > 10000) q = static_cast<float>(std::max(0.8, 1 - 10000.0 / N));
    float T = 0;
    if (N - 8 >= 1) {
        std::vector<float> lag;
        lag.reserve(N - 8);
        for (int i = 5; i <= N - 4; i++) lag.push_back(std::fabs(x[i] - x[i - 2]));
        const int at = static_cast<int>(std::floor(q * static_cast<float>(lag.size()))) - 1;
        if (at >= 0 && at < static_cast<int>(lag.size())) {
            std::nth_element(lag.begin(), lag.begin() + at, lag.end());
            T = lag[at];
        }
    }
    std::vector<int> jumps;
    if (T > 0) {
        for (int i = 10; i <= N - 11; i++) {
            bool all = true;
            for (int k = 1; k <= 4 && all; k++) all = std::fabs(x[i + k] - x[i - k]) >= T;
            if (all) jumps.push_back(i);
        }
    }
    return jumps;
}

// Centres the values on their median; false (after its line) when nothing is left to cut: all
// values equal, or values so large that the single-precision sums of the cut search would
// overflow into a statistic of NaN (breakpoints computed from infinities are refused).
bool centre_values(std::vector<float>& x)
{
    const float median = get_median(x);
    bool allZero = true;
    for (float& v : x) {
        v -= median;
        if (v != 0) allZero = false;
    }
    if (allZero) {
        std::cout << "..all values are the same\n";
        return false;
    }
    double magnitude = 0;
    for (float v : x) magnitude += std::fabs(v);
    const double limit = 0.5 * static_cast<double>(std::numeric_limits<float>::max());
    if (magnitude * magnitude > limit || magnitude * static_cast<double>(x.size()) > limit) {
        std::cerr << "..values too large to segment, segmentation skipped\n";
        return false;
    }
    return true;
}

// The candidate positions (2..N, ascending, once each): the split search's K over the
// cumulative-sum statistic of the centred values, and the jumps. prefix/prefix2 receive the
// prefix sums of x and x^2 (prefix[i] = x[0] + ... + x[i-1]).
std::vector<int> candidate_positions(const std::vector<float>& x, int K, const std::vector<int>& jumps,
                                     std::vector<float>& prefix, std::vector<float>& prefix2)
{
    const int N = static_cast<int>(x.size());
    prefix.assign(N + 1, 0);
    prefix2.assign(N + 1, 0);
    for (int i = 0; i < N; i++) {
        prefix[i + 1] = prefix[i] + x[i];
        prefix2[i + 1] = prefix2[i] + x[i] * x[i];
    }
    std::vector<float> stat(N);
    stat[0] = 0;
    for (int i = 1; i < N; i++) stat[i] = static_cast<float>(i) * prefix[N] / static_cast<float>(N) - prefix[i];

    std::vector<int> candidates = split_search_candidates(stat, K);
    candidates.insert(candidates.end(), jumps.begin(), jumps.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // A position marks the first value of a new segment, so only 2..N can cut anything.
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [N](int c) { return c < 2 || c > N; }),
                     candidates.end());
    return candidates;
}

// Number of breakpoints k from the curvature of the normalised log residuals rss[1..P]; prints
// the normalised value of the chosen number.
// A residual of 0 has no logarithm, and in single precision a residual cannot be told from 0
// once it is within the rounding bound of the sums it comes from (N * epsilon * sum of x^2;
// long clean profiles even give negative residuals). Such residuals are held at that bound,
// so the curve flattens where the profile is fully explained instead of turning into noise.
int breakpoints_to_keep(const std::vector<float>& rss, int P, int N, float sumOfSquares, double threshold)
{
    const float resolution = std::max(static_cast<float>(N) * std::numeric_limits<float>::epsilon() * sumOfSquares,
                                      std::numeric_limits<float>::min());
    std::vector<float> L(P + 1), J(P + 1);
    for (int qq = 1; qq <= P; qq++) L[qq] = std::log(std::max(rss[qq], resolution));
    for (int qq = 1; qq <= P; qq++) J[qq] = (L[P] - L[qq]) / (L[P] - L[1]) * static_cast<float>(P) + 1;
    int k = 1;
    for (int qq = P - 2; qq >= 1; qq--) {
        const float d1next = J[qq + 2] - J[qq + 1];
        const float d1 = J[qq + 1] - J[qq];
        if (static_cast<double>(d1next - d1) > threshold) {
            k = qq + 1;
            break;
        }
    }
    std::cout << J[k] << "\n";
    return k;
}

// The compact breakpoints as window indexes, as breakPointType says; prints each one.
std::vector<int> window_breakpoints(const std::vector<int>& compact, const std::vector<int>& missingBefore, int length,
                                    int breakPointType)
{
    const int N = static_cast<int>(missingBefore.size());
    const auto before = [&](int b) { return missingBefore[b]; };
    std::vector<int> mapped;
    const auto put = [&](int w) {
        mapped.push_back(w);
        std::cout << w << "\t";
    };
    if (breakPointType == 0) {
        for (int b : compact) put(b + before(b));
        return mapped;
    }
    // Every type but 0 sets runs of missing windows apart, so that the copy-number step can
    // fill them as the type says (types outside 1-4 give them the normal level). Compact
    // indexes would put every cut after a missing run at the wrong window.
    if (missingBefore[0] > 0) put(missingBefore[0] - 1);
    for (int b : compact) {
        put(b + before(b));
        if (b + 1 < N && before(b) != before(b + 1)) put(b + before(b + 1));
    }
    if (missingBefore[N - 1] + N != length) put(missingBefore[N - 1] + N - 1);
    return mapped;
}

}  // namespace

int calculateBreakpoints_general(double threshold, int length, const std::vector<float>& values,
                                 std::vector<int>& breakpoints, int /*ignored*/, int breakPointType)
{
    const int K = std::min(length / 5 - 2, 2500);
    if (K < 1) return -1;

    std::vector<float> x;
    std::vector<int> missingBefore;
    compact_values(length, values, x, missingBefore);
    const int N = static_cast<int>(x.size());
    std::cout << "Total windows:" << length << "\n";
    std::cout << "Not NA windows:" << N << "\n";
    if (N == 0) {
        std::cerr << "You have 0 windows with reads. It is not normal. Please check you parameters\n"
                     "Will try to continue anyway..\n";
        return -1;
    }

    // Computed on the bounded values before centring.
    const std::vector<int> jumps = jump_candidates(x);
    if (!centre_values(x)) return -1;
    std::vector<float> prefix, prefix2;
    const std::vector<int> candidates = candidate_positions(x, K, jumps, prefix, prefix2);

    const int M = static_cast<int>(candidates.size());
    const int P = M + 1;
    // Back-tracking reads the cut table, which exists only for two pieces or more.
    if (P < 2) {
        std::cerr << "..no candidate breakpoints, segmentation skipped\n";
        return -1;
    }
    // The split search is capped, the jump test is not: a smooth ramp makes every value a jump
    // candidate, and the cut search needs P^2 memory and P^3 time. Give up visibly instead of
    // exhausting the machine; the caller reports the chromosome as not segmented.
    if (P > kMaxPieces) {
        std::cerr << "..too many candidate breakpoints (" << M << "), segmentation skipped\n";
        return -1;
    }
    std::vector<int> bounds(M + 3);
    bounds[1] = 1;
    for (int t = 1; t <= M; t++) bounds[t + 1] = candidates[t - 1];
    bounds[M + 2] = N + 1;

    std::vector<float> rss;
    std::vector<int> back;
    std::vector<size_t> rowStart;
    best_segmentations(bounds, P, prefix, prefix2, rss, back, rowStart);
    const auto backAt = [&](int qq, int m) { return back[rowStart[qq] + (m - qq - 1)]; };
    const int k = breakpoints_to_keep(rss, P, N, prefix2[N], threshold);

    // Back-track the best k+1 segments; compact[i] is the last value before segment i+2.
    std::vector<int> firstPiece(k + 1);
    firstPiece[k] = backAt(k, P);
    for (int i = k - 1; i >= 1; i--) firstPiece[i] = backAt(i, firstPiece[i + 1] - 1);
    std::vector<int> compact(k);
    for (int i = 1; i <= k; i++) compact[i - 1] = bounds[firstPiece[i]] - 2;
    std::cout << "Final breakpoints:\n";
    breakpoints = window_breakpoints(compact, missingBefore, length, breakPointType);
    std::cout << "\n";
    return N;
}
