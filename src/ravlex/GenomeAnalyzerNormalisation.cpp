// GenomeAnalyzer's normalisation: from window counts to ratios. The polynomial fits of the
// counts against GC content or against the control's counts, the fit on existing ratios, their
// EM refinement, the division by a control's ratios, the correction for normal cells, and the
// medians the fits are built from. They stand apart because every table's ratios come from here,
// and which windows a fit takes (the autosomes; the windows a chromosome's end cuts short, as
// fitsScaleShortWindows decides) is decided here and nowhere else.
#include "ravlex/GenomeAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "ravlex/GenomeAnalyzerInternal.h"
#include "ravlex/Tuning.h"
#include "ravlex/Wrappers.h"

namespace {

// The grid holds at most degree + 2 = 12 points.
void check_degree(int degree)
{
    if (degree > 10 || degree < 1) {
        std::cerr << "polynomial degree should be < 10\n";
        ravlex_exit(-1);
    }
}

// Coefficients run from the highest power down to the constant, so c[degree] is the constant term.
// Degrees of 4 and above pass check_degree but print nothing here.
void print_polynomial(const std::vector<double>& c, int degree)
{
    if (degree == 1) std::cout << "Y = " << c[0] << "x+" << c[1] << "\n";
    if (degree == 2) std::cout << "Y = " << c[0] << "x*x+" << c[1] << "x+" << c[2] << "\n";
    if (degree == 3) std::cout << "Y = " << c[0] << "x*x*x+" << c[1] << "x*x+" << c[2] << "x+" << c[3] << "\n";
}

// Goes by the name alone: one capital X or Y anywhere in it takes the chromosome out of the fits,
// and a name such as M stays in.
bool is_autosome(const std::string& name) { return !holds_x_or_y(name); }

// The count of window j as a fit takes it: as counted, or `scaled` to a whole window.
float fit_count(const CNAssignerChr& chr, int j, bool scaled)
{
    return scaled ? chr.getFullWindowValueAt(j) : chr.getValueAt(j);
}

}  // namespace

// Throws a string literal for an unknown name, so a handler has to catch const char*. The
// reference points into chrCopyNumber_ and lasts only as long as that vector is not resized.
const CNAssignerChr& GenomeAnalyzer::chromosomeOf(const std::string& name) const
{
    const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
    if (it == chromosomesInd_.end() || it->second < 0) throw "No such chromosome";
    return chrCopyNumber_[it->second];
}

// True only when no autosome window is whole, and also when there are no autosomes. One whole
// window is enough for false: the count fits then take counts as they stand, and the ratio fits
// leave the short windows out.
bool GenomeAnalyzer::fitsScaleShortWindows() const
{
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        if (!is_autosome(chr.getChromosome())) continue;
        for (int j = 0; j < chr.getLength(); j++)
            if (!chr.isShortWindow(j)) return false;
    }
    return true;
}

// Pairs window j of the sample with window j of the control, so both must be laid out with the
// same windows. Scaling is decided on this object's windows and applied to both sides, which keeps
// the two counts comparable. Zero counts are passed on too; each visitor does its own filtering.
// An autosome that the control lacks makes chromosomeOf throw.
template <class Visit> void GenomeAnalyzer::eachAutosomeWindow(const GenomeAnalyzer& control, Visit visit) const
{
    const bool scaled = fitsScaleShortWindows();
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        const std::string name = chr.getChromosome();
        if (!is_autosome(name)) continue;
        const CNAssignerChr& ref = control.chromosomeOf(name);
        // The two profiles may differ in length; windows that only one of them has are left out.
        const int n = std::min(chr.getLength(), ref.getLength());
        for (int j = 0; j < n; j++) visit(fit_count(chr, j, scaled), fit_count(ref, j, scaled));
    }
}

void GenomeAnalyzer::markRatiosMissing()
{
    for (CNAssignerChr& chr : chrCopyNumber_) chr.fillMissingRatio();
}

// Works in two stages: medians at degree + 2 GC values give a first polynomial, then runEM refines
// it over the single windows. On success c holds degree + 1 coefficients for the caller to apply;
// on false the ratios have already been marked missing and c must not be used.
bool GenomeAnalyzer::fitGCcontent(bool onRatios, int degree, bool intercept, float minExpectedGC, float maxExpectedGC,
                                  std::vector<double>& c)
{
    check_degree(degree);
    // A polynomial has degree + 1 coefficients, so degree + 2 points leave one more point than
    // unknowns.
    std::vector<double> gx(degree + 2), gy(degree + 2);
    c.assign(degree + 1, 0.0);
    for (int i = 0; i < degree + 2; i++) {
        // The points are evenly spaced with both ends included: degree 3 from 0.35 to 0.55 gives a
        // step of 0.05 and the points 0.35, 0.40, 0.45, 0.50 and 0.55.
        const float x =
            (maxExpectedGC - minExpectedGC) / static_cast<float>(degree + 1) * static_cast<float>(i) + minExpectedGC;
        gx[i] = x;
        // Each point is the median over windows whose GC lies within 0.01 of x. For counts an
        // empty range is widened once; for ratios it is not, so the GC limits must lie where
        // autosome windows with ratios exist.
        gy[i] = onRatios ? calculateMedianRatioAround(0.01f, x) : calculateMedianAround(0.01f, x);
    }
    // Without a first fit there is nothing to refine.
    const int info = fitPolynomial(gx, gy, degree, intercept, c.data(), nullptr);
    if (info != 1) {
        std::cerr << (onRatios ? "Error in the first linear regression (the first guess about parameters), code: "
                               : "Error :   regression (initial guess),: ")
                  << info << "\n";
        markRatiosMissing();
        return false;
    }

    // The points of the autosome windows whose quality (mappability, or the non-N share where
    // there is no mappability) passes the threshold. Counts are divided by the non-N share (by
    // the mappability with uniqueMatch); ratios are taken as they are, and uniqueMatch plays
    // no part for them.
    const bool byMappability = uniqueMatch && !onRatios;
    const bool scaled = fitsScaleShortWindows();
    std::vector<float> x, y;
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        if (!is_autosome(chr.getChromosome())) continue;
        int n = std::min(chr.getLength(), chr.getCGprofileLength());
        if (onRatios) n = std::min(n, chr.getRatioLength());
        const int mappability = chr.getMappabilityLength();
        const int notN = chr.getNotNprofileLength();
        const bool qualityIsMappability = byMappability || mappability != 0;
        for (int j = 0; j < n; j++) {
            // A ratio cannot be scaled to a whole window the way fit_count scales a count, so
            // short windows are dropped unless there is nothing else.
            if (onRatios && !scaled && chr.isShortWindow(j)) continue;
            const float value = onRatios ? chr.getRatioAtBin(j) : fit_count(chr, j, scaled);
            // Written as a negation so that NaN is dropped along with zero and the -1 of a missing
            // ratio; the quality and divisor tests below do the same.
            if (!(value > 0)) continue;
            // A window past the end of its quality profile has no value to judge it by and is left
            // out.
            if (qualityIsMappability ? j >= mappability : j >= notN) continue;
            const float quality = qualityIsMappability ? chr.getMappabilityProfileAt(j) : chr.getNotNprofileAt(j);
            if (!(static_cast<double>(quality) > minMappabilityPerWindow)) continue;
            if (onRatios) {
                y.push_back(value);
            } else {
                // When mappability was the quality but the divisor is the non-N share, the check
                // above has not covered this index, and the read below would pass the profile's
                // end.
                if (!byMappability && j >= notN) continue;
                const float divisor = byMappability ? quality : chr.getNotNprofileAt(j);
                if (!(divisor > 0)) continue;
                // Brings the count to what a fully usable window would hold: 90 reads at a share
                // of 0.9 become 100.
                y.push_back(value / divisor);
            }
            x.push_back(chr.getCGprofileAt(j));
        }
    }
    // c goes in as the first guess and is refined in place, so it must already hold the result of
    // fitPolynomial.
    const float rmse = runEM(x, y, c.data(), degree, 100, ploidy_, 2 * ploidy_, intercept);
    if (rmse == -1) {
        std::cerr << (onRatios ? "Error in EM => unable to normalized \n" : "Error : EM => unable to  normalized\n");
        markRatiosMissing();
        return false;
    }
    std::cout << "root mean square error = " << rmse << "\n";
    print_polynomial(c, degree);
    return true;
}

bool GenomeAnalyzer::calculateRatioUsingCG(int degree, bool intercept, float minExpectedGC, float maxExpectedGC)
{
    std::vector<double> c;
    if (!fitGCcontent(false, degree, intercept, minExpectedGC, maxExpectedGC, c)) return false;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.calculateRatio(c.data(), degree);
    return true;
}

// Needs ratios from an earlier step, since the fit runs on them and a window past the ratio
// profile adds no point. If the fit fails, those earlier ratios are marked missing as well.
bool GenomeAnalyzer::recalculateRatioUsingCG(int degree, bool intercept, float minExpectedGC, float maxExpectedGC)
{
    std::vector<double> c;
    if (!fitGCcontent(true, degree, intercept, minExpectedGC, maxExpectedGC, c)) return false;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.recalculateRatio(c.data(), degree);
    return true;
}

// Fits the sample's count as a polynomial of the control's count in the same window. The first
// guess comes from medians on a grid around the control's median count, and runEM then refines it
// over the autosome windows. The polynomial is finally applied to every chromosome, X and Y
// included, though they had no part in the fit.
bool GenomeAnalyzer::calculateRatio(GenomeAnalyzer& control, int degree, bool intercept)
{
    check_degree(degree);
    std::cout << "Initial guess for polynomial:\n";
    const double m = control.calculateMedianReadCountPerWindow();
    // The square root of m is the standard deviation of a Poisson count with mean m, so the grid's
    // width follows the expected spread of the counts.
    const double s = std::sqrt(m);
    std::vector<double> gx(degree + 2), gy(degree + 2), c(degree + 1, 0.0);
    float interval = 0;
    const auto grid = [&](double w) {
        // With m = 100, w = 30 and degree 3 the step is 15, the points are 70, 85, 100, 115 and
        // 130, and interval is 7.5, so neighbouring ranges just meet.
        const double stepSize = ((m + w) - (m - w)) / (degree + 1);
        for (int k = 0; k < degree + 2; k++) gx[k] = (m - w) + k * stepSize;
        interval = static_cast<float>(0.5 * stepSize);
    };
    // Both ends are probed (each miss has its warning) before the grid is judged.
    const auto probe = [&]() {
        const double first = calculateMedianAround(control, interval, static_cast<float>(gx[0]));
        const double last = calculateMedianAround(control, interval, static_cast<float>(gx[degree + 1]));
        return first != -1 && last != -1;
    };
    // The wide grid goes first. If either end finds no control windows, the narrower one is tried:
    // for m = 100 that is 90 to 110 in place of 70 to 130. Since grid also sets interval, it has
    // to run before each probe.
    grid(3 * s);
    if (!probe()) {
        grid(s);
        if (!probe()) {
            std::cerr << "Error: variation in read count per window is low.\n";
            ravlex_exit(-1);
        }
    }
    for (int k = 0; k < degree + 2; k++) gy[k] = calculateMedianAround(control, interval, static_cast<float>(gx[k]));
    const int info = fitPolynomial(gx, gy, degree, intercept, c.data(), nullptr);
    if (info != 1) {
        std::cerr << "Error:  regression (initial guess): " << info << "\n";
        markRatiosMissing();
        return false;
    }
    print_polynomial(c, degree);

    std::vector<float> x, y;
    eachAutosomeWindow(control, [&](float count, float controlCount) {
        // Only the sample's count is tested; a window where the control has no reads still gives a
        // point at x = 0.
        if (!(count > 0)) return;
        x.push_back(controlCount);
        y.push_back(count);
    });
    const float rmse = runEM(x, y, c.data(), degree, 300, ploidy_, 2 * ploidy_, intercept);
    if (rmse == -1) {
        std::cerr << "Error in EM => unable to calculate normalized profile\n";
        markRatiosMissing();
        return false;
    }
    std::cout << "root mean square error = " << rmse << "\n";
    print_polynomial(c, degree);
    for (CNAssignerChr& chr : chrCopyNumber_) {
        const std::string name = chr.getChromosome();
        chr.calculateRatio(control.chromosomeOf(name), c.data(), degree);
        // Must come after calculateRatio, because it adjusts the ratios just written. The test is
        // on the exact string "XY"; any other value of sex_ leaves X and Y like the autosomes.
        if (sex_ == "XY" && holds_x_or_y(name)) chr.recalculateRatio(2.0f);
    }
    return true;
}

// Works on ratios that both objects already hold, so each must have been normalised first. A
// second call would apply the control again on top of the first.
void GenomeAnalyzer::calculateRatioUsingCG(GenomeAnalyzer& control)
{
    for (CNAssignerChr& chr : chrCopyNumber_) {
        const std::string name = chr.getChromosome();
        chr.recalculateRatio(control.chromosomeOf(name));
        if (sex_ == "XY" && holds_x_or_y(name)) chr.recalculateRatio(2.0f);
    }
}

void GenomeAnalyzer::recalculateRatio(float contamination)
{
    // The negated form rejects NaN too; 0 and 1 themselves are refused.
    if (!(contamination > 0 && contamination < 1)) {
        std::cerr << "contamination should be between 0 and 1\n";
        ravlex_exit(-1);
    }
    for (CNAssignerChr& chr : chrCopyNumber_) {
        // Normal XY cells carry one X and one Y against two copies of each autosome, hence a
        // normal level of 1 / 2 = 0.5 there.
        const float normalLevel = sex_ == "XY" && holds_x_or_y(chr.getChromosome()) ? 0.5f : 1.0f;
        chr.recalculateRatioWithContam(contamination, normalLevel);
    }
}

// Call it before the fits: ploidy_ and 2 * ploidy_ are handed to runEM, while each chromosome
// keeps a value of its own. Setting only one of the two would let them disagree.
void GenomeAnalyzer::setPloidy(int ploidy)
{
    ploidy_ = ploidy;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.setPloidy(ploidy);
}

void GenomeAnalyzer::setAllNormal()
{
    for (CNAssignerChr& chr : chrCopyNumber_) chr.setAllNormal();
}

float GenomeAnalyzer::calculateMedianAround(float interval, float gc)
{
    const bool scaled = fitsScaleShortWindows();
    const auto collect = [this, gc, scaled](float around) {
        std::vector<float> counts;
        for (const CNAssignerChr& chr : chrCopyNumber_) {
            if (!is_autosome(chr.getChromosome())) continue;
            const int n = std::min(chr.getLength(), chr.getCGprofileLength());
            for (int j = 0; j < n; j++) {
                const float g = chr.getCGprofileAt(j);
                const float count = fit_count(chr, j, scaled);
                if (gc - around <= g && g <= gc + around && count > 0) counts.push_back(count);
            }
        }
        return counts;
    };
    std::vector<float> counts = collect(interval);
    if (counts.empty()) {
        std::cerr << "Error: no reads in windows with the GC-content " << gc << " with interval " << interval
                  << ", trying " << 4 * interval << "\n";
        counts = collect(4 * interval);
        if (counts.empty()) {
            std::cerr << "Error: no reads in windows with the GC-content " << gc << " with interval " << 4 * interval
                      << "\n";
            ravlex_exit(-1);
        }
    }
    return get_median(counts);
}

// The counterpart for ratios takes one range only, with no wider second try, and goes to
// ravlex_exit when it is empty.
float GenomeAnalyzer::calculateMedianRatioAround(float interval, float gc)
{
    const bool wholeOnly = !fitsScaleShortWindows();
    std::vector<float> ratios;
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        if (!is_autosome(chr.getChromosome())) continue;
        const int n = std::min({chr.getLength(), chr.getCGprofileLength(), chr.getRatioLength()});
        for (int j = 0; j < n; j++) {
            if (wholeOnly && chr.isShortWindow(j)) continue;
            const float g = chr.getCGprofileAt(j);
            const float r = chr.getRatioAtBin(j);
            if (gc - interval <= g && g <= gc + interval && r > 0) ratios.push_back(r);
        }
    }
    if (ratios.empty()) {
        std::cerr << "Error: no reads in windows with the GC-content  " << gc << "\n";
        std::cerr << "Unable to proceed..\n";
        ravlex_exit(-1);
    }
    return get_median(ratios);
}

// Windows are chosen by the control's count, but the median is taken over the sample's counts,
// zeros included. An empty range returns -1 and does not exit, because calculateRatio probes with
// it and can fall back to a narrower grid.
double GenomeAnalyzer::calculateMedianAround(GenomeAnalyzer& control, float interval, float count)
{
    std::vector<float> counts;
    eachAutosomeWindow(control, [&](float sampleCount, float controlCount) {
        if (count - interval <= controlCount && controlCount <= count + interval) counts.push_back(sampleCount);
    });
    if (counts.empty()) {
        std::cerr << "Warning: no reads in windows with the Read Count around " << count
                  << " in the reference sample \n";
        std::cerr << " window is small? try with coefficientOfVariation=0.05? \n";
        return -1;
    }
    return get_median(counts);
}

// Windows without reads are left out, so this is the typical count of a covered window. The result
// is rounded down: a median of 57.5 gives 57.
int GenomeAnalyzer::calculateMedianReadCountPerWindow()
{
    const bool scaled = fitsScaleShortWindows();
    std::vector<float> counts;
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        if (!is_autosome(chr.getChromosome())) continue;
        for (int j = 0; j < chr.getLength(); j++) {
            const float count = fit_count(chr, j, scaled);
            if (count > 0) counts.push_back(count);
        }
    }
    if (counts.empty()) {
        std::cerr << "Error: no windows with reads\n";
        ravlex_exit(-1);
    }
    return static_cast<int>(std::floor(get_median(counts)));
}

// Hands out a copy, so changes to it do not reach this object. An unknown name throws as in
// chromosomeOf.
CNAssignerChr GenomeAnalyzer::getChrCopyNumber(const std::string& name) { return chromosomeOf(name); }

int64_t GenomeAnalyzer::getNormalNumberOfPairs() const { return normalNumberOfPairs_; }

// Takes every chromosome, X and Y included, and skips only the -1 of missing ratios; ratios of 0
// count.
float GenomeAnalyzer::getMedianRatio()
{
    std::vector<float> all;
    for (const CNAssignerChr& chr : chrCopyNumber_)
        for (float r : chr.getRatio())
            if (r != -1) all.push_back(r);
    return get_median(all);
}

// The values are the window counts, not copy numbers derived from ratios. Unlike
// calculateMedianReadCountPerWindow it keeps zeros, X and Y, and does not round.
float GenomeAnalyzer::getMedianCopyNumber()
{
    std::vector<float> all;
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        const std::vector<float> counts = chr.getValues();
        all.insert(all.end(), counts.begin(), counts.end());
    }
    return get_median(all);
}

// How many times deeper this sample's median window is than the other's: medians of 120 and 80
// give 1.5. The other's median must not be 0.
float GenomeAnalyzer::calculateNormalizationConstant(GenomeAnalyzer& other)
{
    return getMedianCopyNumber() / other.getMedianCopyNumber();
}
