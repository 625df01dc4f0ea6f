/*
 * Holds the numeric and text helpers of a copy-number analysis: splitting and number parsing,
 * polynomial regression, genotype calling from allele frequencies, and small vector statistics.
 * The runEM fits each hand a nearest-copy-number step and an adopt step to one shared loop, which
 * picks points, refits them through fitPolynomial and stops once the coefficients repeat.
 * getBAFinfo turns a level into candidate copy numbers, parses the frequency text, scores every
 * genotype with a mixture of normals and keeps the best one. Apart from the exit object, nothing
 * is remembered between calls; results travel through return values and reference arguments, and
 * messages go to the standard streams.
 */
#include "ravlex/Wrappers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include <libalglib/dataanalysis.h>

#include "bam/exit_hook.h"

namespace {
// The setter and ravlex_exit act on this one object, so an exit handler applies to the whole
// process.
exit_hook g_exit;
}

ravlex_exit_handler ravlex_set_exit_handler(ravlex_exit_handler handler) { return g_exit.set(handler); }

void ravlex_exit(int status) { g_exit.leave(status); }

void ravlex_say_out_of_memory(const char* reading)
{
    // A null `reading` selects the general message. The text goes straight to C stdio, without
    // building a string when memory has already run out.
    if (reading)
        std::fprintf(stderr, "Error: unable to read %s: out of memory\n", reading);
    else
        std::fputs("Error: out of memory\n", stderr);
}

void ravlex_out_of_memory(const char* reading)
{
    // The message must come first, because the exit call need not return.
    ravlex_say_out_of_memory(reading);
    ravlex_exit(1);
}

// ---- text, paths, rounding, bases, polynomials -------------------------------------------------

std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& fields)
{
    // Pieces are appended, so whatever `fields` already holds stays in front. Empty pieces between
    // delimiters are kept but a trailing delimiter adds none: "a;;b;" gives "a", "", "b", and an
    // empty text gives nothing.
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type stop = text.find(delimiter, start);
        if (stop == std::string::npos) {
            fields.push_back(text.substr(start));  // the last piece, never empty here
            break;
        }
        fields.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return fields;
}

std::vector<std::string> split(const std::string& text, char delimiter)
{
    std::vector<std::string> fields;
    split(text, delimiter, fields);
    return fields;
}

// The views point into the storage behind `line`, which must outlive them, and `out` needs room
// for `max` entries. Fields past `max` are dropped, not joined to the last one. As in split, a
// trailing tab adds no empty field.
int tab_fields(std::string_view line, std::string_view* out, int max)
{
    int n = 0;
    size_t start = 0;
    while (start < line.size() && n < max) {
        const size_t stop = line.find('\t', start);
        if (stop == std::string_view::npos) {
            out[n++] = line.substr(start);
            break;
        }
        out[n++] = line.substr(start, stop - start);
        start = stop + 1;
    }
    return n;
}

void processChrName(std::string& name)
{
    // Only the first "chr" goes, wherever it stands, and the match is case-sensitive: "chr1"
    // becomes "1" while "Chr1" is unchanged.
    const std::string::size_type at = name.find("chr");
    if (at != std::string::npos) name.erase(at, 3);
}

// Keeps the case of the four bases; everything else, a lower-case n included, becomes an
// upper-case N.
char complement(char base)
{
    switch (base) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'a': return 't';
    case 't': return 'a';
    case 'c': return 'g';
    case 'g': return 'c';
    default: return 'N';
    }
}

int iround(float x)
{
    // Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The sum is taken in double
    // because in float 0.49999997 + 0.5 would already round up to 1.
    const double r = x > 0 ? std::floor(static_cast<double>(x) + 0.5) : std::ceil(static_cast<double>(x) - 0.5);
    if (std::isnan(r)) return 0;
    // Converting an out-of-range double to int is undefined, so both ends saturate before the
    // cast.
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

// Truncates toward zero rather than rounding, with the same treatment of NaN and of out-of-range
// values as iround.
int int_from_double(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

int int_from_int64(int64_t v) { return static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, v))); }

// Skips leading white space, takes one optional sign and stops at the first non-digit, so " -12x"
// gives -12 and a text without digits gives 0. It reads by length and needs no terminating zero.
int int_from_digits(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t v = 0;
    // Past INT_MAX + 1 every further digit saturates alike.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= static_cast<int64_t>(INT_MAX) + 1; i++)
        v = v * 10 + (text[i] - '0');
    // The loop has stopped early enough for v to fit 64 bits, and the clamp brings it into int
    // range: "-99999999999" gives INT_MIN.
    return int_from_int64(negative ? -v : v);
}

float round_by_ploidy(float x, int ploidy)
{
    const float p = static_cast<float>(ploidy);
    // Rounds to the nearest multiple of 1/ploidy: with ploidy 2, 1.3 becomes 2.6, then 3.1 after
    // adding 0.5, is cut to 3 and returns 1.5.
    if (x > 0) return static_cast<float>(std::trunc(static_cast<double>(p * x) + 0.5) / p);
    // Without the added half, the missing marker -1 comes back as exactly -1.
    return std::trunc(p * x) / p;
}

std::string pathAppend(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && directory[directory.size() - 1] == '/') return directory + name;
    return directory + "/" + name;
}

bool isCG(char base) { return base == 'C' || base == 'G' || base == 'c' || base == 'g'; }

bool isN(char base) { return base == 'N' || base == 'n'; }

bool isSpaceCharacter(char c) { return c == '\t' || c == '\n' || c == ' '; }

float polynomial(float x, const double* coefficients, double scale, int d)
{
    // Coefficients run from the highest power down, with the constant in coefficients[d], so the
    // array needs d + 1 entries. For {2, 3, 5}, d = 2 and x = 2 the sum is 5 + 8 + 6 = 19, which
    // is then multiplied by `scale`.
    double value = coefficients[d];
    for (int i = 0; i < d; i++) value += coefficients[i] * std::pow(static_cast<double>(x), d - i);
    return static_cast<float>(value * scale);
}

float polynomial(float x, double a, double b, double c)
{
    const double v = x;
    return static_cast<float>(a * v * v + b * v + c);
}

float polynomial(float x, double a, double b, double c, double d)
{
    const double v = x;
    return static_cast<float>(a * v * v * v + b * v * v + c * v + d);
}

// ---- polynomial fits ---------------------------------------------------------------------------

int fitPolynomial(const std::vector<double>& xs, const std::vector<double>& ys, int degree, bool intercept,
                  double* coefficients, double* rmsError)
{
    // On any failure the coefficients and rmsError are left as they were; callers must test for a
    // return of 1 before using them.
    if (degree < 1 || xs.size() != ys.size()) return -1;
    const alglib::ae_int_t n = static_cast<alglib::ae_int_t>(xs.size());
    alglib::real_2d_array xy;
    xy.setlength(n, degree + 1);
    for (alglib::ae_int_t i = 0; i < n; i++) {
        // Powers by repeated multiplication, from the x column leftwards; y in the last column.
        double power = xs[i];
        // Filling the row backwards puts the highest power first, which gives the regression
        // output the coefficient order polynomial() expects. For degree 3, x = 2 and y = 7 the row
        // is 8, 4, 2, 7.
        for (int j = degree - 1; j >= 0; j--) {
            xy[i][j] = power;
            power *= xs[i];
        }
        xy[i][degree] = ys[i];
    }
    alglib::ae_int_t info = 0;
    alglib::linearmodel model;
    alglib::lrreport report;
    if (intercept)
        alglib::lrbuild(xy, n, degree, info, model, report);
    else
        alglib::lrbuildz(xy, n, degree, info, model, report);
    if (info != 1) return static_cast<int>(info);
    alglib::real_1d_array v;
    alglib::ae_int_t nvars = 0;
    alglib::lrunpack(model, v, nvars);
    for (int j = 0; j < degree; j++) coefficients[j] = v[j];
    // The constant is written even without an intercept, so `coefficients` always needs degree + 1
    // entries.
    coefficients[degree] = intercept ? v[degree] : 0.0;
    if (rmsError) *rmsError = report.rmserror;
    return 1;
}

namespace {

// The polynomial in double precision (no rounding to float): the EM distances use it so.
double polynomial_value(double x, const double* c, int degree)
{
    double value = c[degree];
    for (int i = 0; i < degree; i++) value += c[i] * std::pow(x, degree - i);
    return value;
}

// The k in 0..maxCN whose |(k / ploidy) * value - y| is smallest, the lowest on ties; the
// quotient and the product are single precision, as the fit has always been defined.
int nearest_copy_number(double value, float y, int ploidy, int maxCN)
{
    int best = 0;
    float bestDistance = std::fabs(static_cast<float>(0.0 * value) - y);
    for (int k = 1; k <= maxCN; k++) {
        const float share = static_cast<float>(k) / static_cast<float>(ploidy);
        const float d = std::fabs(static_cast<float>(share * value) - y);
        // The strict comparison keeps the lower copy number on ties. With value 1, ploidy 2 and y
        // = 1.25, both k = 2 and k = 3 lie 0.25 away and 2 is returned.
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

// The iterations the EM fits share. Each gives every point the copy number `nearest(i)` finds
// under the current fit, refits the polynomial of `degree` on the points at `ploidy` into `v` and
// hands it to `adopt`, which prints the change, takes the new values and says whether nothing
// changed. Returns the root mean square error of the last successful refit (-1 before one), 0
// when x and y differ in length.
template <class Nearest, class Adopt>
double em_iterations(const std::vector<float>& x, const std::vector<float>& y, int maxIterations, int ploidy,
                     int degree, bool intercept, double* v, Nearest nearest, Adopt adopt)
{
    if (x.size() != y.size()) {
        std::cerr << "Error: object size is different";
        return 0;
    }
    // Both nearest-copy-number steps divide by the ploidy, so it is checked before the first point
    // is assigned.
    if (ploidy < 1) return -1;
    double result = -1;
    std::vector<double> xs, ys;
    int t = 0;
    for (; t < maxIterations; t++) {
        xs.clear();
        ys.clear();
        for (size_t i = 0; i < x.size(); i++) {
            // At k == ploidy the factor k / ploidy is 1, so these points should lie on the curve
            // itself; points at other copy numbers would pull the fit toward a multiple of it.
            if (nearest(i) == ploidy) {
                xs.push_back(x[i]);
                ys.push_back(y[i]);
            }
        }
        double rms = 0;
        const int info = fitPolynomial(xs, ys, degree, intercept, v, &rms);
        // A failed refit is never adopted, so the caller keeps the coefficients of the last good
        // round and `result` keeps that round's error.
        if (info != 1) {
            std::cerr << "Error in linear regression, code: " << info << "\n";
            break;
        }
        result = rms;
        if (adopt()) break;
    }
    // The round that finds no change leaves the loop before t is incremented, so a fit that was
    // already stable reports 0 iterations.
    std::cout << "Number of EM iterations :" << t << "\n";
    return result;
}

}  // namespace

// The coefficients are both the starting guess and the result. The two lambdas share them by
// reference, so values taken over by `adopt` decide the copy numbers of the next round. The start
// matters, since it fixes which points enter the first refit.
float runEM(const std::vector<float>& x, const std::vector<float>& y, double* coefficients, int degree,
            int maxIterations, int ploidy, int maxCN, bool intercept)
{
    std::vector<double> v(std::max(degree, 0) + 1);
    const auto nearest = [&](size_t i) {
        return nearest_copy_number(polynomial_value(x[i], coefficients, degree), y[i], ploidy, maxCN);
    };
    const auto adopt = [&]() {
        double change = 0;
        for (int j = 0; j < degree; j++) {
            std::cout << coefficients[j] - v[j] << "\t";
            change += std::fabs(coefficients[j] - v[j]);
        }
        if (intercept) {
            std::cout << coefficients[degree] - v[degree] << "\n";
            change += std::fabs(coefficients[degree] - v[degree]);
        } else {
            std::cout << "\n";
        }
        // Comparing with exactly zero works because the refit depends only on which points were
        // chosen: the same choice twice gives the same coefficients bit for bit.
        if (change == 0) return true;
        for (int j = 0; j < degree; j++) coefficients[j] = v[j];
        // Without an intercept the caller's constant stays as passed in, yet it still takes part
        // in the distances.
        if (intercept) coefficients[degree] = v[degree];
        return false;
    };
    return static_cast<float>(em_iterations(x, y, maxIterations, ploidy, degree, intercept, v.data(), nearest, adopt));
}

// Only the slope is refitted, as a line through the origin. The offset stays fixed and enters just
// the distances, where copy number k predicts k / ploidy times (slope * x + offset).
double runEM_linear(const std::vector<float>& x, const std::vector<float>& y, double& slope, double offset,
                    int maxIterations, int ploidy, int maxCN)
{
    // Two entries are needed although only the slope is used, because fitPolynomial also stores
    // the constant term.
    double v[2] = {0, 0};
    // Unlike the polynomial fits, the distances here are taken in double precision throughout.
    const auto nearest = [&](size_t i) {
        int best = 0;
        double bestDistance = std::fabs(-static_cast<double>(y[i]));
        for (int k = 1; k <= maxCN; k++) {
            const double d = std::fabs(x[i] * (k * slope / ploidy) + k * offset / ploidy - y[i]);
            if (d < bestDistance) {
                bestDistance = d;
                best = k;
            }
        }
        return best;
    };
    const auto adopt = [&]() {
        std::cout << slope - v[0] << "\t";
        if (slope == v[0]) return true;
        slope = v[0];
        return false;
    };
    return em_iterations(x, y, maxIterations, ploidy, 1, false, v, nearest, adopt);
}

double runEM(const std::vector<float>& x, const std::vector<float>& y, double& a, double& b, double& c, double& d,
             int maxIterations, int ploidy, int maxCN)
{
    // The four references are gathered into an array in highest-power-first order for the shared
    // helpers and written back once the loop ends. If the first refit fails, they get their own
    // values back.
    double coefficients[4] = {a, b, c, d};
    double v[4] = {0, 0, 0, 0};
    const auto nearest = [&](size_t i) {
        return nearest_copy_number(polynomial_value(x[i], coefficients, 3), y[i], ploidy, maxCN);
    };
    const auto adopt = [&]() {
        double change = 0;
        for (int j = 0; j < 4; j++) {
            std::cout << coefficients[j] - v[j] << (j < 3 ? "\t" : "\n");
            change += std::fabs(coefficients[j] - v[j]);
        }
        if (change == 0) return true;
        for (int j = 0; j < 4; j++) coefficients[j] = v[j];
        return false;
    };
    const double result = em_iterations(x, y, maxIterations, ploidy, 3, true, v, nearest, adopt);
    a = coefficients[0];
    b = coefficients[1];
    c = coefficients[2];
    d = coefficients[3];
    return result;
}

// ---- allele-specific genotypes ------------------------------------------------------------------

void getCopyNumbers(float level, std::vector<int>& copyNumbers)
{
    // Nothing is added for a level that is not finite or too large, so callers must cope with an
    // empty list. The bound keeps the casts below within int range.
    if (!std::isfinite(level) || std::fabs(level) >= static_cast<float>(INT_MAX / 2)) return;
    const float a = std::floor(level), c = std::ceil(level);
    // Levels above 0 and up to 1 always give a single candidate, even near the middle: 0.3 gives 0
    // and 0.5 gives 1.
    if (c == 1) {
        copyNumbers.push_back(iround(level));
    } else if (level - a < 0.45f) {
        copyNumbers.push_back(static_cast<int>(a));
    } else if (c - level < 0.45f) {
        copyNumbers.push_back(static_cast<int>(c));
    } else {
        // Only a level in the middle tenth stays ambiguous and yields both neighbours, lower
        // first: 2.3 gives 2, 2.7 gives 3, and 2.5 gives 2 and 3. getBAFinfo relies on that order.
        copyNumbers.push_back(static_cast<int>(a));
        copyNumbers.push_back(static_cast<int>(c));
    }
}

double NormalDistributionDensity(double x, double mean, double sd)
{
    // A zero spread is treated as all mass on the mean, which avoids dividing by zero below.
    if (sd == 0) return x == mean ? std::numeric_limits<double>::infinity() : 0.0;
    return 0.398942449 / sd * std::exp(-0.5 * (x - mean) * (x - mean) / sd / sd);
}

namespace {

// Weights 0 and 1 scaled to add up to `sum`, keeping their ratio.
void rescaleOuterWeights(std::vector<float>& w, float sum)
{
    // With weights 0.18 and 0.02 and a sum of 0.4, w[0] becomes 0.4 / 1.111 = 0.36 and w[1] the
    // remaining 0.04. w[0] must be positive.
    w[0] = sum / (w[1] / w[0] + 1);
    w[1] = sum - w[0];
}

}  // namespace

double calculateLogLikelyHoodNormalMixtureForBAFs(const std::vector<float>& values, const std::vector<float>& means,
                                                  float, bool fixedMeans)
{
    const int K = static_cast<int>(means.size());
    // The first two components are the outer ones; a third, or a third and fourth, are the inner
    // ones. Starting weights and spreads are chosen by the number of means alone, and each set of
    // weights adds up to 1.
    std::vector<float> mu(means), w, sd;
    switch (K) {
    case 2:
        w = {0.9f, 0.1f};
        sd = {0.2f, 0.2f};
        break;
    case 3:
        w = {0.18f, 0.02f, 0.8f};
        sd = {0.2f, 0.2f, 0.1f};
        break;
    case 4:
        w = {0.18f, 0.02f, 0.4f, 0.4f};
        sd = {0.2f, 0.2f, 0.1f, 0.1f};
        break;
    default:
        std::cerr << "Warning: in fitting by a mixture of normals, the maximum number of compontents is 4. Using " << K
                  << " components\n";
        return -1;
    }
    const size_t N = values.size();
    std::vector<float> r(static_cast<size_t>(K) * N);
    double density[4];
    // Responsibilities into r (row k holds component k); returns the log-likelihood.
    const auto expectation = [&]() {
        double L = 0;
        for (size_t i = 0; i < N; i++) {
            float total = 0;
            double sum = 0;
            for (int k = 0; k < K; k++) {
                density[k] = w[k] * NormalDistributionDensity(values[i], mu[k], sd[k]);
                total += static_cast<float>(density[k]);
                sum += density[k];
            }
            // If every density of a value is zero this stores NaN, but log(0) then makes the sum
            // minus infinity, and the callers return before using the row.
            for (int k = 0; k < K; k++) r[k * N + i] = static_cast<float>(density[k] / total);
            L += std::log(sum);
        }
        return L;
    };

    const float outer = 1.0f - 0.6f;  // 0.39999998, the weight left to the two outer components
    double L = expectation();
    if (L == -std::numeric_limits<double>::infinity()) return L;
    for (int iteration = 1;; iteration++) {
        const double previous = L;
        for (int k = 0; k < K; k++) {
            float W = 0, S = 0, V = 0;
            const float* rk = r.data() + k * N;
            for (size_t i = 0; i < N; i++) {
                W += rk[i];
                S += rk[i] * values[i];
                V += rk[i] * (values[i] - mu[k]) * (values[i] - mu[k]);
            }
            // The spread is a variance until its square root is stored in sd[k] below.
            const float spread = V / W;
            // Sums that are no longer finite numbers (responsibilities that underflowed to 0/0)
            // end the fit like an empty component, instead of carrying NaN into the score.
            if (!(W > 0) || !(spread > 0) || !std::isfinite(W) || !std::isfinite(spread)) {
                std::cerr << "No enough values to fit the data.. !!!\n";
                // The score of the last complete round is returned, since some components may
                // already have been updated in this one.
                return previous;
            }
            w[k] = W / static_cast<float>(N);
            if (!fixedMeans) mu[k] = S / W;
            sd[k] = std::sqrt(spread);
        }
        // The limits apply only to fixed means: inner components keep at least 0.6 of the weight
        // and a spread of at most 0.1, so the broad outer ones cannot absorb the data.
        if (fixedMeans && K == 3) {
            if (w[2] < 0.6f) {
                w[2] = 0.6f;
                rescaleOuterWeights(w, outer);
            }
            sd[2] = std::min(sd[2], 0.1f);
        } else if (fixedMeans && K == 4) {
            // Inner weights 0.35 and 0.05 total 0.4 and are scaled by 1.5 to 0.525 and 0.075, with
            // the outer two set to share 0.4. The second weight is then below 0.15, so it is
            // raised to 0.15 and the outer share shrinks to 0.325.
            const float pair = w[2] + w[3];
            if (pair < 0.6f) {
                w[2] *= 0.6f / pair;
                w[3] *= 0.6f / pair;
                rescaleOuterWeights(w, outer);
            }
            const float a = w[2], b = w[3];
            if (a >= 0.15f && b < 0.15f) {
                w[3] = 0.15f;
                rescaleOuterWeights(w, 1.0f - std::min(a + 0.15f, 1.0f));
            } else if (a < 0.15f && b >= 0.15f) {
                w[2] = 0.15f;
                rescaleOuterWeights(w, 1.0f - std::min(b + 0.15f, 1.0f));
            } else if (a < 0.15f && b < 0.15f) {
                w[2] = w[3] = 0.3f;
                rescaleOuterWeights(w, outer);
            }
            sd[2] = std::min(sd[2], 0.1f);
            sd[3] = std::min(sd[3], 0.1f);
        }
        L = expectation();
        if (L == -std::numeric_limits<double>::infinity()) return L;
        if (std::isnan(L)) return previous;
        // The absolute difference is needed because the weight and spread limits can make the
        // likelihood fall between rounds.
        if (std::fabs(previous - L) < 0.0001) return L;
        if (iteration == 10000) {
            std::cerr << "..Warning: done in maximum number of iterations: " << 10000 << "\n";
            return L;
        }
    }
}

void getBAFinfo(const std::string& BAFs, float level, float& estimatedBAF, float& fittedBAF, std::string& genotype,
                float& uncertainty, float normalContamination)
{
    // All outputs are set to -1 first, so every early return below reports a missing result.
    estimatedBAF = -1;
    fittedBAF = -1;
    genotype = "-1";
    uncertainty = -1;
    if (level == -1 || !std::isfinite(level)) return;
    std::vector<int> candidates;
    getCopyNumbers(level, candidates);

    std::vector<float> values;
    for (const std::string& field : split(BAFs, ';')) {
        char* end = nullptr;
        const float x = std::strtof(field.c_str(), &end);
        // A field counts only if strtof consumed all of it and the number is finite; others, empty
        // ones included, are skipped.
        if (end != field.c_str() && *end == '\0' && std::isfinite(x)) values.push_back(x);
    }
    if (values.empty()) return;

    std::vector<double> scores;
    double best = -std::numeric_limits<double>::infinity();
    const float c = normalContamination;
    // Scores from all candidate copy numbers compete for one `best`, so the genotype may come from
    // either neighbour. Copy number 1 is not scored; its "A" stands unless a later candidate beats
    // minus infinity.
    for (const int n : candidates) {
        if (n == 0) {
            genotype = "-1";
            estimatedBAF = -1;
            fittedBAF = -1;
            uncertainty = -1;
        } else if (n == 1) {
            genotype = "A";
            estimatedBAF = 1;
            fittedBAF = -1;
            uncertainty = -1;
        } else if (n >= 2) {
            // D is the average copy count in a mix holding a fraction c of normal diploid cells:
            // for n = 3 and c = 0.2 it is 2.4 + 0.4 = 2.8.
            const float D = static_cast<float>(n) * (1 - c) + 2 * c;
            // Stopping at b <= a tries each split once: n = 4 gives AAAA, AAAB and AABB. The
            // mirrored frequencies are covered by adding 1 - m to the means.
            for (int b = 0; b <= n - b; b++) {
                const int a = n - b;
                std::vector<float> means = {0.11f, 1 - 0.11f};
                // Contamination moves homozygous sites away from 0 to c / D, but never below the
                // outer mean 0.11. With n = 2 and c = 0.5, D is 2 and u is 0.25, which adds the
                // pair 0.25 and 0.75.
                const float u = std::max(c / D, 0.11f);
                float m = 0.5f;
                if (c != 0 && b == 0 && u != 0.11f) {
                    means.push_back(u);
                    means.push_back(1 - u);
                }
                if (b == a) {
                    means.push_back(0.5f);
                } else if (b != 0) {
                    // The normal cells add one B copy each: for n = 3, b = 1 and c = 0.2, m is
                    // (0.8 + 0.2) / 2.8 = 0.357, so the means gain 0.357 and 0.643.
                    m = (static_cast<float>(b) * (1 - c) + c) / D;
                    means.push_back(m);
                    means.push_back(1 - m);
                }
                const double score = calculateLogLikelyHoodNormalMixtureForBAFs(values, means, 0, true);
                if (std::isnan(score)) continue;
                scores.push_back(score);
                if (score > best) {
                    genotype = std::string(a, 'A') + std::string(b, 'B');
                    estimatedBAF = static_cast<float>(b) / static_cast<float>(n);
                    fittedBAF = b == 0 ? u : m;
                    best = score;
                }
            }
        }
    }

    if (scores.size() >= 2) {
        std::sort(scores.begin(), scores.end());
        const size_t last = scores.size() - 1;
        // The uncertainty is the inverse of the lead over the runner-up, so close scores give a
        // large value. It needs at least two scores and otherwise stays -1.
        uncertainty = static_cast<float>(1 / (scores[last] - scores[last - 1]));
        if (candidates.size() == 2 && candidates[0] == 1 && candidates[1] == 2 && level < 1.5f && genotype == "AA") {
            // For a level between 1 and 2 the frequencies do not separate A from AA, so the level
            // decides.
            genotype = "A";
        } else if (!candidates.empty() && candidates[0] >= 2 && scores.size() >= 3 && !genotype.empty() &&
                   genotype.back() == 'A') {
            // A genotype ending in A holds no B, since the Bs come last. The level then sets its
            // length: with candidates 2 and 3, 2.48 gives AA and 2.5 gives AAA.
            const int first = candidates[0];
            genotype = std::string(first + (level - static_cast<float>(first) >= 0.5f ? 1 : 0), 'A');
            std::cout << scores[last] << " " << scores[last - 1] << "\n";
            // Without contamination the all-A genotypes of two candidates have the same means and
            // so the same score. Measuring against the third-best score skips that tie.
            uncertainty = static_cast<float>(1 / (scores[last] - scores[last - 2]));
        }
    }
    // The result is a percentage capped at 100: a lead of 4 gives 0.25 and so 25, while any lead
    // below 1, including a tie of finite scores, gives 100.
    if (uncertainty > 1)
        uncertainty = 100;
    else if (uncertainty > 0)
        uncertainty *= 100;
    else if (std::isnan(uncertainty))
        uncertainty = -1;  // two equally failed scores: no margin to speak of
}

std::string findSmallestSuffix(const std::string& first, const std::string& second)
{
    const std::vector<std::string> F = split(first, ';');
    const std::vector<std::string> S = split(second, ';');
    // With either list empty there is nothing to overlap, and `second` is returned as it is.
    if (first.empty() || S.empty()) return second;
    size_t overlap = 0;
    // Trying the earliest start first finds the longest tail of `first` that begins `second`.
    // Starting no earlier than this keeps the tail within the length of S, which std::equal does
    // not check. "0.1;0.5;0.6" and "0.5;0.6;0.7" give "0.7"; a fully covered `second` gives an
    // empty string.
    for (size_t s = F.size() > S.size() ? F.size() - S.size() : 0; s < F.size(); s++) {
        if (std::equal(F.begin() + s, F.end(), S.begin())) {
            overlap = F.size() - s;
            break;
        }
    }
    if (overlap == 0) return second;
    std::string rest;
    for (size_t i = overlap; i < S.size(); i++) {
        if (i > overlap) rest += ';';
        rest += S[i];
    }
    return rest;
}

std::string getNormalBAFforPloidy(int ploidy)
{
    if (ploidy < 2) return ploidy == 1 ? "A" : "";
    // The odd copy goes to A, so ploidy 3 gives AAB and ploidy 4 gives AABB.
    return std::string(ploidy - ploidy / 2, 'A') + std::string(ploidy / 2, 'B');
}

std::string getXYBAFforPloidy(int ploidy)
{
    if (ploidy < 2) return ploidy == 1 ? "A" : "";
    // Half the ploidy, rounded down, all A: 2 and 3 both give A, 4 gives AA.
    return std::string(ploidy / 2, 'A');
}

// ---- statistics and vectors --------------------------------------------------------------------

// Median of the finite values of [first, last), in single precision; -1 when there is none.
// Selection gives the same order statistics as a full sort.
static float finite_median(std::vector<float>::const_iterator first, std::vector<float>::const_iterator last)
{
    std::vector<float> v;
    v.reserve(last - first);
    for (; first != last; ++first)
        if (std::isfinite(*first)) v.push_back(*first);
    if (v.empty()) return -1;
    const size_t n = v.size();
    const size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    if (n % 2 == 1) return v[mid];
    const float upper = v[mid];
    // After the selection everything before mid is no larger than v[mid], so the maximum there is
    // the lower middle value: {4, 1, 3, 2} has 3 and 2 around the centre and gives 2.5.
    const float lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) * 0.5f;
}

float get_median(const std::vector<float>& values)
{
    // An empty list goes to ravlex_exit, while a list with no finite value gives -1. Since -1 is
    // itself finite, missing markers left in the list count toward the median.
    if (values.empty()) {
        std::cerr << "Error: zero values to calculate medians..\n";
        ravlex_exit(-1);
    }
    return finite_median(values.begin(), values.end());
}

float get_median(const std::vector<float>& values, int first, int end)
{
    // The range is half-open. Bad bounds give 0, whereas a valid but empty range gives -1.
    if (first < 0 || end < first || end > static_cast<int>(values.size())) {
        std::cout << "Wrong vector boundaries for median calculations\n";
        return 0;
    }
    return finite_median(values.begin() + first, values.begin() + end);
}

float sd(const std::vector<float>& values, float mean)
{
    if (values.empty()) return -1;
    if (values.size() == 1) return mean;
    double sum = 0;
    for (float v : values) {
        const float diff = v - mean;
        sum += diff * diff;
    }
    // Divides by n - 1, the sample form, around the mean supplied by the caller.
    return static_cast<float>(std::sqrt(sum / static_cast<double>(values.size() - 1)));
}

float get_mean(const std::vector<float>& values)
{
    double sum = 0;
    for (float v : values) sum += v;
    // An empty list divides 0 by 0 and gives NaN, so callers need at least one value.
    return static_cast<float>(sum) / static_cast<float>(values.size());
}

float get_weighted_mean(const std::vector<float>& values, const std::vector<float>& weights)
{
    if (values.size() != weights.size()) {
        std::cerr << "Warning: arrays should have the same size in \"get_weighted_mean\"..\n";
        return -1;
    }
    double sum = 0;
    double weight = 0;
    for (size_t i = 0; i < values.size(); i++) {
        sum += weights[i] * values[i];
        weight += weights[i];
    }
    // The weights need not add up to 1: values {1, 3} with weights {1, 3} give 10 / 4 = 2.5. A
    // total weight of zero gives no finite mean.
    return static_cast<float>(sum / weight);
}

float get_sum(const std::vector<float>& values)
{
    double sum = 0;
    for (float v : values) sum += v;
    return static_cast<float>(sum);
}

int argmin(const std::vector<double>& values)
{
    // The lowest index wins ties, and an empty list also gives 0, so callers must check for
    // emptiness before indexing. The two functions below behave alike.
    int best = 0;
    for (size_t i = 1; i < values.size(); i++)
        if (values[i] < values[best]) best = static_cast<int>(i);
    return best;
}

int get_max_index(const std::vector<float>& values)
{
    int best = 0;
    for (size_t i = 1; i < values.size(); i++)
        if (values[i] > values[best]) best = static_cast<int>(i);
    return best;
}

int get_min_index(const std::vector<float>& values)
{
    int best = 0;
    for (size_t i = 1; i < values.size(); i++)
        if (values[i] < values[best]) best = static_cast<int>(i);
    return best;
}

float get_iqr(const std::vector<float>& sorted)
{
    // The input must already be sorted ascending. Eight values put the quartiles at indexes 2 and
    // 6; six put them at 1.5 and 4.5, where the two neighbouring values are averaged.
    const int n = static_cast<int>(sorted.size());
    if (n == 0) return -1;
    float q, r;
    if (n % 2 == 0) {
        q = n * 0.25f;
        r = 3 * n * 0.25f;
    } else {
        q = (n - 1) * 0.25f;
        r = (3 * n - 3) * 0.25f;
    }
    const int i = static_cast<int>(q);
    const int j = static_cast<int>(r);
    if (q != std::floor(q)) {
        // Two values put the upper quartile at 1.5, whose right neighbour is past the end, so -1
        // is returned.
        if (j + 1 >= n) return -1;
        return (sorted[j] + sorted[j + 1]) * 0.5f - (sorted[i] + sorted[i + 1]) * 0.5f;
    }
    return sorted[j] - sorted[i];
}

long strccnt(const char* s, int c)
{
    const char ch = static_cast<char>(c);
    // Searching for the terminator itself counts it once; the loop below stops before reaching it.
    if (ch == '\0') return 1;
    long count = 0;
    for (; *s; ++s)
        if (*s == ch) count++;
    return count;
}

int factorial(int n)
{
    // Unsigned arithmetic makes overflow wrap instead of being undefined. 12! is the last exact
    // result; any n below 2, negatives included, gives 1.
    uint32_t f = 1;
    for (int i = 2; i <= n; i++) f *= static_cast<uint32_t>(i);
    return static_cast<int>(f);
}

void vector_sub(std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size()) {
        std::cout << "Error: The two vectors must have the same length\n";
        return;
    }
    for (size_t i = 0; i < a.size(); i++) a[i] -= b[i];
}

void vector_scale(std::vector<float>& v, float s)
{
    for (float& x : v) x *= s;
}

void vector_add_constant(std::vector<float>& v, float c)
{
    for (float& x : v) x += c;
}

int calculateTotalLength(std::vector<int> starts, std::vector<int> ends)
{
    if (starts.empty() || ends.empty() || starts.size() != ends.size()) return 0;
    // Both ends of an interval are included, hence the + 1: 1 to 10 has length 10.
    int total = ends[0] - starts[0] + 1;
    for (size_t i = 1; i < starts.size(); i++) {
        // Starts must not decrease, as each interval is compared with the one before it.
        if (starts[i] < starts[i - 1]) {
            std::cerr << "..unsorted list in calculateTotalLength()..";
            std::cerr << "..somatic/germline attribution can be incorrect..";
            return 0;
        }
        if (ends[i - 1] < starts[i]) {
            total += ends[i] - starts[i] + 1;
        } else if (ends[i - 1] < ends[i]) {
            // Only the part past the previous end is new: 1-10 followed by 5-15 adds 5 to 10 and
            // gives 15.
            total += ends[i] - ends[i - 1];
        }
    }
    return total;
}
