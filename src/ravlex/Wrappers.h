#ifndef RAVLEX_WRAPPERS_H
#define RAVLEX_WRAPPERS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Free helpers of the copy-number tool: text fields, chromosome names, rounding, paths, bases,
// polynomials and statistics over float vectors (the breakpoint segmentation is in
// Segmentation.h). Every function is a pure function of its arguments (unless it says it changes
// one in place) and is thread-safe, except that the ones that print write to the shared
// standard streams.
// The value -1 marks a missing value throughout the tool.

// The tool ends the process only through ravlex_exit (a missing or unreadable input, a value it
// cannot use): it calls the handler set by ravlex_set_exit_handler, which must not return (it may
// throw or jump), and otherwise, or when the handler returns, std::exit(status). Tests install a
// handler to watch such an end without losing their process. ravlex_set_exit_handler returns
// the previous handler; NULL restores the plain exit.
typedef void (*ravlex_exit_handler)(int status);
ravlex_exit_handler ravlex_set_exit_handler(ravlex_exit_handler handler);
[[noreturn]] void ravlex_exit(int status);
// The tool's one line for memory that could not be had, on standard error: "Error: unable to read
// <reading>: out of memory\n" where a file's read ran short, "Error: out of memory\n" without
// one; then ravlex_exit(1). Allocates nothing, so it can be said when nothing more can be had.
[[noreturn]] void ravlex_out_of_memory(const char* reading = nullptr);
// The same line as ravlex_out_of_memory, without the end: for a caller that returns the status.
void ravlex_say_out_of_memory(const char* reading = nullptr);

// ---- text, paths, rounding, bases, polynomials -------------------------------------------------

// The fields of `text` cut at `delimiter`: every piece that ends at a delimiter is a field (also
// an empty one), the piece after the last delimiter only when it is not empty. "a\tb\t" gives
// {"a","b"}, "\ta" gives {"","a"}, "" gives {}. A trailing newline stays in the last field.
std::vector<std::string> split(const std::string& text, char delimiter);
// The same fields appended to `fields` (not cleared first); returns `fields`.
std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& fields);
// The first `max` fields of `line` cut at tabs, by the rules of split, without copies: the
// views point into `line`. Returns how many there are, at most `max`. Every text line the tool
// reads field by field (reads, pileups) is cut by it.
int tab_fields(std::string_view line, std::string_view* out, int max);

// Removes, in place, the first "chr" anywhere in `name` (chr1 -> 1, mychr2 -> my2).
void processChrName(std::string& name);

// A<->T and C<->G, case kept; any other character gives 'N'.
char complement(char base);

// Rounds halves away from zero, in double precision: 2.5 -> 3, -2.5 -> -3, -0.2 -> 0. Results
// beyond the int range saturate at INT_MIN/INT_MAX and NaN gives 0, instead of an undefined
// conversion.
int iround(float x);

// The tool's integers are ints; these give a number read or computed in a wider type as one,
// saturating at the int range instead of an undefined conversion or overflow.
int int_from_double(double v);  // truncated toward zero; NaN gives 0
int int_from_int64(int64_t v);
// The integer atoi reads at the start of `text` (blanks, an optional sign, decimal digits; 0
// without digits), within `text` only: a field's digits never run into the next field.
int int_from_digits(std::string_view text);

// Rounds x to a multiple of 1/ploidy: trunc(ploidy*x + 0.5)/ploidy for x > 0, trunc(ploidy*x)/ploidy
// otherwise (negative values truncate toward zero).
float round_by_ploidy(float x, int ploidy);

// directory + name when directory ends with '/', else directory + "/" + name ("" gives "/name").
std::string pathAppend(const std::string& directory, const std::string& name);

bool isCG(char base);           // C, G, c, g
bool isN(char base);            // N, n
bool isSpaceCharacter(char c);  // tab, newline, blank

// (c[d] + sum over i < d of c[i] * x^(d-i)) * scale in double precision, rounded to float:
// `coefficients` holds d+1 values, the highest power first and the constant term last.
float polynomial(float x, const double* coefficients, double scale, int d);
float polynomial(float x, double a, double b, double c);            // a x^2 + b x + c
float polynomial(float x, double a, double b, double c, double d);  // a x^3 + b x^2 + c x + d

// ---- polynomial fits ---------------------------------------------------------------------------

// Least squares of y against the powers x^degree .. x^1 of x (one regression row per point):
// with `intercept` a constant term is fitted, without it the constant is 0. On success (the
// result 1) `coefficients` receives degree + 1 values, highest power first, and *rmsError (when
// given) the fit's root mean square error. Any other result is the regression library's failure
// code (-1 for fewer than degree + 2 points or a degree below 1, -4 when its decomposition does
// not converge); `coefficients` is then untouched. xs and ys must have the same length.
int fitPolynomial(const std::vector<double>& xs, const std::vector<double>& ys, int degree, bool intercept,
                  double* coefficients, double* rmsError);

// Refines `coefficients` (degree + 1 values, highest power first; in and out) of a polynomial
// that predicts y from x when most points carry the copy number `ploidy`: each iteration gives
// every point the k in 0..maxCN whose (k / ploidy) * polynomial(x) is nearest to y (the lowest k
// on ties) and refits the polynomial on the points with k = ploidy. Without `intercept` the
// constant term keeps its incoming value. Prints the change of the coefficients per iteration
// and "Number of EM iterations :<n>\n" on standard output; stops when nothing changes, after
// maxIterations, or when a refit fails ("Error in linear regression, code: <info>\n" on
// standard error). Returns the root mean square error of the last successful refit, -1 when none
// succeeded (or ploidy is below 1), and 0 when x and y differ in length ("Error: object size is
// different" on standard error; the coefficients are untouched).
float runEM(const std::vector<float>& x, const std::vector<float>& y, double* coefficients, int degree,
            int maxIterations, int ploidy, int maxCN, bool intercept);
// The same for y = (k / ploidy) * (slope * x + offset), refitting the slope only (no constant).
double runEM_linear(const std::vector<float>& x, const std::vector<float>& y, double& slope, double offset,
                    int maxIterations, int ploidy, int maxCN);
// The same for the cubic a x^3 + b x^2 + c x + d, all four refitted.
double runEM(const std::vector<float>& x, const std::vector<float>& y, double& a, double& b, double& c, double& d,
             int maxIterations, int ploidy, int maxCN);

// Kept for callers that expect the name; it holds nothing.
class Wrappers {
public:
    Wrappers() {}
    ~Wrappers() {}
};

// ---- allele-specific genotypes ------------------------------------------------------------------
// A genotype text is "A" repeated a times and "B" repeated b times (b <= a, a + b the copy
// number), "-1" for none; an allele-frequency list is decimal frequencies joined by ";".

// The candidate copy numbers of a segment level, ascending, appended to `copyNumbers` (single
// precision): for 0 < level <= 1 the level rounded half away from zero; else floor(level) when
// level is within 0.45 above it, ceil(level) when within 0.45 below it, otherwise both. A level
// that is not finite or beyond the int range gives none.
void getCopyNumbers(float level, std::vector<int>& copyNumbers);

// 0.398942449 / sd * exp(-0.5 (x - mean)^2 / sd / sd); for sd 0, +inf at the mean and 0 elsewhere.
double NormalDistributionDensity(double x, double mean, double sd);

// The log-likelihood of `values` under a mixture of normals with one component per entry of
// `means` (2, 3 or 4), fitted by expectation-maximisation from fixed starting weights and
// deviations; with `fixedMeans` the means stay put and the components of the genotype (the
// third, or third and fourth) keep at least 0.6 of the weight between them (0.15 each for a
// pair) and a deviation of at most 0.1. The third argument is not read. Stops when the
// likelihood changes by less than 0.0001, after 10000 iterations ("..Warning: done in maximum
// number of iterations: 10000\n" on standard error), or when it falls to -inf (returned). A
// component left without weight or spread (also one whose sums stop being finite numbers)
// prints "No enough values to fit the data.. !!!\n" on standard error and gives the
// likelihood reached before. Another number of means prints "Warning: in fitting by a mixture
// of normals, the maximum number of compontents is 4. Using <K> components\n" on standard
// error and gives -1. Reentrant.
double calculateLogLikelyHoodNormalMixtureForBAFs(const std::vector<float>& values, const std::vector<float>& means,
                                                  float unused, bool fixedMeans);

// The genotype of a segment from its allele-frequency list `BAFs` and its copy-number `level`
// (ploidy x median ratio), for a sample with a fraction `normalContamination` of normal cells:
// every genotype of every candidate copy number (getCopyNumbers) is scored by the mixture
// likelihood with the means it predicts, and the best one gives `genotype`, `estimatedBAF`
// (b / copy number) and `fittedBAF` (its predicted frequency). `uncertainty` is 100 / the
// margin between the best and the next score (100 when that margin is below 1), -1 when fewer
// than two genotypes were scored. A level of -1, a level that is not finite, and a list without
// a usable frequency (fields that are not finite numbers are left out) give the "no genotype"
// values: "-1" and -1 for the three numbers; no outcome is ever NaN. Prints the two best scores
// on standard output when a homozygous call is widened to the candidate's copy number.
void getBAFinfo(const std::string& BAFs, float level, float& estimatedBAF, float& fittedBAF, std::string& genotype,
                float& uncertainty, float normalContamination);

// The fields of the list `second` that do not already end the list `first`: the longest tail
// of `first` that is a head of `second` is cut off `second` ("0.1;0.2;0.3" and "0.2;0.3;0.4"
// give "0.4"; "0.2" and "0.2" give ""). Without an overlap, or with `first` empty, `second`.
std::string findSmallestSuffix(const std::string& first, const std::string& second);

// The genotype of a normal genome of `ploidy` copies: for autosomes "A" x (p - p/2) + "B" x p/2
// (2: AB, 3: AAB, 4: AABB); for X and Y of a male genome "A" x p/2 (2: A). Ploidy 1 gives "A",
// below 1 "".
std::string getNormalBAFforPloidy(int ploidy);
std::string getXYBAFforPloidy(int ploidy);

// ---- statistics and vectors --------------------------------------------------------------------

// Median in single precision: the middle value, or the mean of the middle pair times 0.5.
// Values that are not finite (inf, NaN) are left out; when nothing finite remains the result is
// -1. An empty vector prints "Error: zero values to calculate medians..\n" on standard error and
// ends the process with status -1.
float get_median(const std::vector<float>& values);
// Median of values[first .. end-1] as above. Bounds outside the vector (first < 0, end < first,
// end > size) print "Wrong vector boundaries for median calculations\n" on standard output and
// give 0; an empty range gives -1.
float get_median(const std::vector<float>& values, int first, int end);

// Sample standard deviation around `mean`: -1 for an empty vector, `mean` itself for one value,
// else sqrt(sum (v - mean)^2 / (n - 1)) with the squares in float and the sum in double.
float sd(const std::vector<float>& values, float mean);
// Sum in double divided by the count, as float; NaN for an empty vector.
float get_mean(const std::vector<float>& values);
// sum(w*v) / sum(w), products in float, sums in double. Different sizes print "Warning: arrays
// should have the same size in \"get_weighted_mean\"..\n" on standard error and give -1.
float get_weighted_mean(const std::vector<float>& values, const std::vector<float>& weights);
float get_sum(const std::vector<float>& values);  // sum in double, as float; 0 when empty
// Index of the first smallest element; 0 when empty.
int argmin(const std::vector<double>& values);
// Index of the first largest / smallest element; 0 for fewer than two elements.
int get_max_index(const std::vector<float>& values);
int get_min_index(const std::vector<float>& values);
// Interquartile range of a vector the caller has sorted ascending; -1 when it has too few
// values for the quartile pair it needs (fewer than three, except a single value, which gives 0).
float get_iqr(const std::vector<float>& sorted);
// Number of characters of the NUL-terminated `s` equal to (char)c; 1 for c == 0 (the NUL).
long strccnt(const char* s, int c);
// n! in wrapping unsigned 32-bit arithmetic; 1 for n <= 1.
int factorial(int n);
// a[i] -= b[i] in place; different sizes print "Error: The two vectors must have the same
// length\n" on standard output and leave a unchanged.
void vector_sub(std::vector<float>& a, const std::vector<float>& b);
void vector_scale(std::vector<float>& v, float s);         // v[i] *= s in place
void vector_add_constant(std::vector<float>& v, float c);  // v[i] += c in place
// Length of the union of the inclusive intervals [starts[i], ends[i]], given in ascending order
// of their starts, each compared with the one just before it. Empty or unequal vectors give 0;
// a start below its predecessor's prints "..unsorted list in calculateTotalLength().." and
// "..somatic/germline attribution can be incorrect.." (no line ends) on standard error and gives 0.
int calculateTotalLength(std::vector<int> starts, std::vector<int> ends);

#endif
