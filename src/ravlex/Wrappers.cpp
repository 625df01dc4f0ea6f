#include "ravlex/Wrappers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include <libalglib/dataanalysis.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// ---- text, paths, rounding, bases, polynomials -------------------------------------------------

std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& fields)
{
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

void processChrName(std::string& name)
{
    const std::string::size_type at = name.find("chr");
    if (at != std::string::npos) name.erase(at, 3);
}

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
    const double r = x > 0 ? std::floor(static_cast<double>(x) + 0.5) : std::ceil(static_cast<double>(x) - 0.5);
    if (std::isnan(r)) return 0;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

float round_by_ploidy(float x, int ploidy)
{
    const float p = static_cast<float>(ploidy);
    if (x > 0) return static_cast<float>(std::trunc(static_cast<double>(p * x) + 0.5) / p);
    return std::trunc(p * x) / p;
}

std::string pathAppend(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && directory[directory.size() - 1] == '/') return directory + name;
    return directory + "/" + name;
}

bool isCG(char base)
{
    return base == 'C' || base == 'G' || base == 'c' || base == 'g';
}

bool isN(char base)
{
    return base == 'N' || base == 'n';
}

bool isSpaceCharacter(char c)
{
    return c == '\t' || c == '\n' || c == ' ';
}

float polynomial(float x, const double* coefficients, double scale, int d)
{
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
    if (degree < 1 || xs.size() != ys.size()) return -1;
    const alglib::ae_int_t n = static_cast<alglib::ae_int_t>(xs.size());
    alglib::real_2d_array xy;
    xy.setlength(n, degree + 1);
    for (alglib::ae_int_t i = 0; i < n; i++) {
        // Powers by repeated multiplication, from the x column leftwards; y in the last column.
        double power = xs[i];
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
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

}  // namespace

float runEM(const std::vector<float>& x, const std::vector<float>& y, double* coefficients, int degree,
            int maxIterations, int ploidy, int maxCN, bool intercept)
{
    if (x.size() != y.size()) {
        std::cerr << "Error: object size is different";
        return 0;
    }
    if (ploidy < 1) return -1;
    float result = -1;
    std::vector<double> xs, ys, v(std::max(degree, 0) + 1);
    int t = 0;
    for (; t < maxIterations; t++) {
        xs.clear();
        ys.clear();
        for (size_t i = 0; i < x.size(); i++) {
            const double value = polynomial_value(x[i], coefficients, degree);
            if (nearest_copy_number(value, y[i], ploidy, maxCN) == ploidy) {
                xs.push_back(x[i]);
                ys.push_back(y[i]);
            }
        }
        double rms = 0;
        const int info = fitPolynomial(xs, ys, degree, intercept, v.data(), &rms);
        if (info != 1) {
            std::cerr << "Error in linear regression, code: " << info << "\n";
            break;
        }
        result = static_cast<float>(rms);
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
        if (change == 0) break;
        for (int j = 0; j < degree; j++) coefficients[j] = v[j];
        if (intercept) coefficients[degree] = v[degree];
    }
    std::cout << "Number of EM iterations :" << t << "\n";
    return result;
}

double runEM_linear(const std::vector<float>& x, const std::vector<float>& y, double& slope, double offset,
                    int maxIterations, int ploidy, int maxCN)
{
    if (x.size() != y.size()) {
        std::cerr << "Error: object size is different";
        return 0;
    }
    if (ploidy < 1) return -1;
    double result = -1;
    std::vector<double> xs, ys;
    int t = 0;
    for (; t < maxIterations; t++) {
        xs.clear();
        ys.clear();
        for (size_t i = 0; i < x.size(); i++) {
            int best = 0;
            double bestDistance = std::fabs(-static_cast<double>(y[i]));
            for (int k = 1; k <= maxCN; k++) {
                const double d = std::fabs(x[i] * (k * slope / ploidy) + k * offset / ploidy - y[i]);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = k;
                }
            }
            if (best == ploidy) {
                xs.push_back(x[i]);
                ys.push_back(y[i]);
            }
        }
        double v[2] = {0, 0};
        double rms = 0;
        const int info = fitPolynomial(xs, ys, 1, false, v, &rms);
        if (info != 1) {
            std::cerr << "Error in linear regression, code: " << info << "\n";
            break;
        }
        result = rms;
        std::cout << slope - v[0] << "\t";
        if (slope == v[0]) break;
        slope = v[0];
    }
    std::cout << "Number of EM iterations :" << t << "\n";
    return result;
}

double runEM(const std::vector<float>& x, const std::vector<float>& y, double& a, double& b, double& c, double& d,
             int maxIterations, int ploidy, int maxCN)
{
    double coefficients[4] = {a, b, c, d};
    if (x.size() != y.size()) {
        std::cerr << "Error: object size is different";
        return 0;
    }
    if (ploidy < 1) return -1;
    double result = -1;
    std::vector<double> xs, ys;
    int t = 0;
    for (; t < maxIterations; t++) {
        xs.clear();
        ys.clear();
        for (size_t i = 0; i < x.size(); i++) {
            if (nearest_copy_number(polynomial_value(x[i], coefficients, 3), y[i], ploidy, maxCN) == ploidy) {
                xs.push_back(x[i]);
                ys.push_back(y[i]);
            }
        }
        double v[4] = {0, 0, 0, 0};
        double rms = 0;
        const int info = fitPolynomial(xs, ys, 3, true, v, &rms);
        if (info != 1) {
            std::cerr << "Error in linear regression, code: " << info << "\n";
            break;
        }
        result = rms;
        double change = 0;
        for (int j = 0; j < 4; j++) {
            std::cout << coefficients[j] - v[j] << (j < 3 ? "\t" : "\n");
            change += std::fabs(coefficients[j] - v[j]);
        }
        if (change == 0) break;
        for (int j = 0; j < 4; j++) coefficients[j] = v[j];
    }
    std::cout << "Number of EM iterations :" << t << "\n";
    a = coefficients[0];
    b = coefficients[1];
    c = coefficients[2];
    d = coefficients[3];
    return result;
}

// ---- allele-specific genotypes ------------------------------------------------------------------

void getCopyNumbers(float level, std::vector<int>& copyNumbers)
{
    if (!std::isfinite(level) || std::fabs(level) >= static_cast<float>(INT_MAX / 2)) return;
    const float a = std::floor(level), c = std::ceil(level);
    if (c == 1) {
        copyNumbers.push_back(iround(level));
    } else if (level - a < 0.45f) {
        copyNumbers.push_back(static_cast<int>(a));
    } else if (c - level < 0.45f) {
        copyNumbers.push_back(static_cast<int>(c));
    } else {
        copyNumbers.push_back(static_cast<int>(a));
        copyNumbers.push_back(static_cast<int>(c));
    }
}

double NormalDistributionDensity(double x, double mean, double sd)
{
    if (sd == 0) return x == mean ? std::numeric_limits<double>::infinity() : 0.0;
    return 0.398942449 / sd * std::exp(-0.5 * (x - mean) * (x - mean) / sd / sd);
}

namespace {

// Weights 0 and 1 scaled to add up to `sum`, keeping their ratio.
void rescaleOuterWeights(std::vector<float>& w, float sum)
{
    w[0] = sum / (w[1] / w[0] + 1);
    w[1] = sum - w[0];
}

}  // namespace

double calculateLogLikelyHoodNormalMixtureForBAFs(const std::vector<float>& values, const std::vector<float>& means,
                                                  float, bool fixedMeans)
{
    const int K = static_cast<int>(means.size());
    std::vector<float> mu(means), w, sd;
    switch (K) {
    case 2: w = {0.9f, 0.1f}; sd = {0.2f, 0.2f}; break;
    case 3: w = {0.18f, 0.02f, 0.8f}; sd = {0.2f, 0.2f, 0.1f}; break;
    case 4: w = {0.18f, 0.02f, 0.4f, 0.4f}; sd = {0.2f, 0.2f, 0.1f, 0.1f}; break;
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
            const float spread = V / W;
            // Sums that are no longer finite numbers (responsibilities that underflowed to 0/0)
            // end the fit like an empty component, instead of carrying NaN into the score.
            if (!(W > 0) || !(spread > 0) || !std::isfinite(W) || !std::isfinite(spread)) {
                std::cerr << "No enough values to fit the data.. !!!\n";
                return previous;
            }
            w[k] = W / static_cast<float>(N);
            if (!fixedMeans) mu[k] = S / W;
            sd[k] = std::sqrt(spread);
        }
        if (fixedMeans && K == 3) {
            if (w[2] < 0.6f) {
                w[2] = 0.6f;
                rescaleOuterWeights(w, outer);
            }
            sd[2] = std::min(sd[2], 0.1f);
        } else if (fixedMeans && K == 4) {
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
        if (end != field.c_str() && *end == '\0' && std::isfinite(x)) values.push_back(x);
    }
    if (values.empty()) return;

    std::vector<double> scores;
    double best = -std::numeric_limits<double>::infinity();
    const float c = normalContamination;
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
            const float D = static_cast<float>(n) * (1 - c) + 2 * c;
            for (int b = 0; b <= n - b; b++) {
                const int a = n - b;
                std::vector<float> means = {0.11f, 1 - 0.11f};
                const float u = std::max(c / D, 0.11f);
                float m = 0.5f;
                if (c != 0 && b == 0 && u != 0.11f) {
                    means.push_back(u);
                    means.push_back(1 - u);
                }
                if (b == a) {
                    means.push_back(0.5f);
                } else if (b != 0) {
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
        uncertainty = static_cast<float>(1 / (scores[last] - scores[last - 1]));
        if (candidates.size() == 2 && candidates[0] == 1 && candidates[1] == 2 && level < 1.5f && genotype == "AA") {
            genotype = "A";
        } else if (!candidates.empty() && candidates[0] >= 2 && scores.size() >= 3 && !genotype.empty() &&
                   genotype.back() == 'A') {
            const int first = candidates[0];
            genotype = std::string(first + (level - static_cast<float>(first) >= 0.5f ? 1 : 0), 'A');
            std::cout << scores[last] << " " << scores[last - 1] << "\n";
            uncertainty = static_cast<float>(1 / (scores[last] - scores[last - 2]));
        }
    }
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
    if (first.empty() || S.empty()) return second;
    size_t overlap = 0;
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
    return std::string(ploidy - ploidy / 2, 'A') + std::string(ploidy / 2, 'B');
}

std::string getXYBAFforPloidy(int ploidy)
{
    if (ploidy < 2) return ploidy == 1 ? "A" : "";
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
    const float lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) * 0.5f;
}

float get_median(const std::vector<float>& values)
{
    if (values.empty()) {
        std::cerr << "Error: zero values to calculate medians..\n";
        std::exit(-1);
    }
    return finite_median(values.begin(), values.end());
}

float get_median(const std::vector<float>& values, int first, int end)
{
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
    return static_cast<float>(std::sqrt(sum / static_cast<double>(values.size() - 1)));
}

float get_mean(const std::vector<float>& values)
{
    double sum = 0;
    for (float v : values) sum += v;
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
        if (j + 1 >= n) return -1;
        return (sorted[j] + sorted[j + 1]) * 0.5f - (sorted[i] + sorted[i + 1]) * 0.5f;
    }
    return sorted[j] - sorted[i];
}

long strccnt(const char* s, int c)
{
    const char ch = static_cast<char>(c);
    if (ch == '\0') return 1;
    long count = 0;
    for (; *s; ++s)
        if (*s == ch) count++;
    return count;
}

int factorial(int n)
{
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
    int total = ends[0] - starts[0] + 1;
    for (size_t i = 1; i < starts.size(); i++) {
        if (starts[i] < starts[i - 1]) {
            std::cerr << "..unsorted list in calculateTotalLength()..";
            std::cerr << "..somatic/germline attribution can be incorrect..";
            return 0;
        }
        if (ends[i - 1] < starts[i]) {
            total += ends[i] - starts[i] + 1;
        } else if (ends[i - 1] < ends[i]) {
            total += ends[i] - ends[i - 1];
        }
    }
    return total;
}

// ---- breakpoint segmentation -------------------------------------------------------------------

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
    int head = 0;                               // the root (record 0) is never in the list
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
        const int begin = bounds[s] - 1;  // prefix index of the first value of piece s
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

int calculateBreakpoints_general(double threshold, int length, const std::vector<float>& values,
                                 std::vector<int>& breakpoints, int /*ignored*/, int breakPointType)
{
    const int K = std::min(length / 5 - 2, 2500);
    if (K < 1) return -1;

    // Compact the non-missing values. Windows the vector does not cover, and values that are
    // not finite, count as missing: they must never reach a sort, a median or a sum.
    const int covered = std::min(length, static_cast<int>(values.size()));
    const auto present = [](float v) { return v != -1 && std::isfinite(v); };
    float vmax = -1;
    for (int w = 0; w < covered; w++)
        if (present(values[w]) && values[w] > vmax) vmax = values[w];
    std::vector<float> x;
    std::vector<int> missingBefore;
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
    const int N = static_cast<int>(x.size());
    std::cout << "Total windows:" << length << "\n";
    std::cout << "Not NA windows:" << N << "\n";
    if (N == 0) {
        std::cerr << "You have 0 windows with reads. It is not normal. Please check you parameters\n"
                     "Will try to continue anyway..\n";
        return -1;
    }

    // Jump threshold: a high quantile of the lag-2 differences.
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

    const float median = get_median(x);
    bool allZero = true;
    for (float& v : x) {
        v -= median;
        if (v != 0) allZero = false;
    }
    if (allZero) {
        std::cout << "..all values are the same\n";
        return -1;
    }
    // The sums of the cut search are single precision. Values so large that a sum, a squared
    // sum or the statistic overflows would turn the statistic into NaN and leave nothing to cut
    // at; refuse them rather than return breakpoints computed from infinities.
    double magnitude = 0;
    for (float v : x) magnitude += std::fabs(v);
    const double limit = 0.5 * static_cast<double>(std::numeric_limits<float>::max());
    if (magnitude * magnitude > limit || magnitude * static_cast<double>(N) > limit) {
        std::cerr << "..values too large to segment, segmentation skipped\n";
        return -1;
    }

    // prefix[i] = x[0] + ... + x[i-1], the cumulative sum S shifted by one.
    std::vector<float> prefix(N + 1, 0), prefix2(N + 1, 0);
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

    // Number of segments from the curvature of the normalised log residuals.
    // A residual of 0 has no logarithm, and in single precision a residual cannot be told from 0
    // once it is within the rounding bound of the sums it comes from (N * epsilon * sum of x^2;
    // long clean profiles even give negative residuals). Such residuals are held at that bound,
    // so the curve flattens where the profile is fully explained instead of turning into noise.
    const float resolution =
        std::max(static_cast<float>(N) * std::numeric_limits<float>::epsilon() * prefix2[N], std::numeric_limits<float>::min());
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

    // Back-track the best k+1 segments; compact[i] is the last value before segment i+2.
    std::vector<int> firstPiece(k + 1);
    firstPiece[k] = backAt(k, P);
    for (int i = k - 1; i >= 1; i--) firstPiece[i] = backAt(i, firstPiece[i + 1] - 1);
    std::vector<int> compact(k);
    for (int i = 1; i <= k; i++) compact[i - 1] = bounds[firstPiece[i]] - 2;
    breakpoints = compact;
    std::cout << "Final breakpoints:\n";

    const auto before = [&](int b) { return missingBefore[b]; };
    if (breakPointType == 0) {
        for (int& b : breakpoints) {
            b += before(b);
            std::cout << b << "\t";
        }
    } else if (breakPointType >= 1 && breakPointType <= 4) {
        std::vector<int> mapped;
        const auto put = [&](int w) {
            mapped.push_back(w);
            std::cout << w << "\t";
        };
        if (missingBefore[0] > 0) put(missingBefore[0] - 1);
        for (int b : compact) {
            put(b + before(b));
            if (b + 1 < N && before(b) != before(b + 1)) put(b + before(b + 1));
        }
        if (missingBefore[N - 1] + N != length) put(missingBefore[N - 1] + N - 1);
        breakpoints = mapped;
    } else {
        for (int b : breakpoints) std::cout << b << "\t";
    }
    std::cout << "\n";
    return N;
}
