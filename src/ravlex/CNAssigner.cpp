/*
 * Turns the windowed read counts of one chromosome into ratios, cuts the ratios into segments and
 * summarises each segment by a median, optionally with a genotype from allele frequencies. The
 * steps build on each other: window layout, counts and profiles, a calculateRatio, breakpoints,
 * calculateCopyNumberMedian, and then the flank, level and sum methods, which read the segment
 * vectors. One family of vectors is indexed by window, another by segment. They can differ in
 * length, so much of the code checks an index against the vector it reads. A ratio, median or
 * allele frequency of -1 means missing and must not enter arithmetic as a value.
 */
#include "ravlex/CNAssigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ravlex/ChromSNP.h"
#include "ravlex/Segmentation.h"
#include "ravlex/Tuning.h"
#include "ravlex/Wrappers.h"

// A ploidy of -1 means not set yet; calculateCopyNumberMedian warns and takes over its argument
// when the two differ.
CNAssignerChr::CNAssignerChr()
    : ploidy(-1), normalContamination(0), chrLength(0), length(0), windowSize(0), step(0), medianCalculated(false),
      smoothed(false)
{
}

CNAssignerChr::CNAssignerChr(const std::string& name) : CNAssignerChr() { chromosome = name; }

// A window size that is not positive ends the process; 0 with the constructor's own wording.
static void check_window(int windowSize, const char* zeroMessage)
{
    if (windowSize == 0) {
        std::cerr << zeroMessage;
        ravlex_exit(-1);
    }
    if (windowSize < 0) {
        std::cerr << "Error: windowSize is negative\n";
        ravlex_exit(-1);
    }
}

CNAssignerChr::CNAssignerChr(int windowSize_, int chrLength_, const std::string& name) : CNAssignerChr(name)
{
    check_window(windowSize_, "Error: windowSize is zero\n");
    // A step equal to the window size gives adjacent windows. makeWindows then leaves ends empty,
    // which fillCGprofile takes as the sign that windows do not overlap.
    makeWindows(windowSize_, chrLength_, windowSize_);
}

CNAssignerChr::CNAssignerChr(int windowSize_, int chrLength_, const std::string& name, int step_) : CNAssignerChr(name)
{
    check_window(windowSize_, "Error: windowSize is Zero\n");
    if (step_ < 1) {
        std::cerr << "Error: step is not positive\n";
        ravlex_exit(-1);
    }
    makeWindows(windowSize_, chrLength_, step_);
}

// Lays out the windows and zeroes their counts. The number of windows is rounded up, in 64 bits: a
// length of 1050 with step 100 gives 1149 / 100 = 11 windows, starting at 0 to 1000. A length of 0
// or less gives no windows.
void CNAssignerChr::makeWindows(int windowSize_, int chrLength_, int step_)
{
    windowSize = windowSize_;
    step = step_;
    chrLength = chrLength_;
    // A window starts below the chromosome's length, so the last one holds its last base; its
    // end (and that of every overlapping window reaching past the chromosome) is cut there.
    length = chrLength_ > 0 ? static_cast<int>((static_cast<int64_t>(chrLength_) + step_ - 1) / step_) : 0;
    coordinates.resize(length);
    for (int i = 0; i < length; i++) coordinates[i] = i * step_;
    readCount.assign(length, 0);
    // Ends are stored just for overlapping windows; getEndAtBin derives the others. With windows
    // of 300 every 100 on 1050 bases, window 8 would end at 1099 and is cut to 1049, as are the
    // two after it.
    if (step_ < windowSize_) {
        ends.resize(length);
        for (int i = 0; i < length; i++)
            ends[i] =
                static_cast<int>(std::min<int64_t>(static_cast<int64_t>(i) * step_ + windowSize_ - 1, chrLength_ - 1));
    }
}

// The last position that counts as inside window i. It is the window's end, except that a last
// window ending with the chromosome also takes position chrLength, the last base in 1-based
// numbering. i must be a valid window.
int CNAssignerChr::reachOf(int i) const
{
    const int end = getEndAtBin(i);
    return i == length - 1 && end == chrLength - 1 ? chrLength : end;
}

// Divides by the step, so among overlapping windows the answer is the one that starts last at or
// before pos. On 1000 bases with step 100, position 1000 divides to 10, one past the end, but
// reachOf(9) is 1000 and window 9 is returned; 1001 gives -1.
int CNAssignerChr::windowOf(int pos) const
{
    if (pos < 0 || step < 1 || length < 1) return -1;
    const int index = pos / step;
    if (index < length) return index;
    return pos <= reachOf(length - 1) ? length - 1 : -1;
}

void CNAssignerChr::mappedPlusOneAtI(int pos, int step_)
{
    // The division below uses the caller's step, not the member, so it is checked here.
    if (step_ < 1) return;
    int index = pos / step_;
    const int windows = std::min(length, static_cast<int>(readCount.size()));
    // Positions are compared with the 0-based window starts as written (1-based in SAM and
    // pileup text), so the chromosome's last base may fall one past the last window's end: the
    // last window holds it.
    if (pos >= 0 && index >= windows && windows > 0 && pos <= reachOf(windows - 1)) index = windows - 1;
    if (pos < 0 || index >= windows) {
        std::cout << "Reaching EOF for chr " << chromosome << ", position " << pos << "\n";
        return;
    }
    // The window that starts last before pos is counted first, then the loop goes down. With
    // windows of 300 every 100, position 450 counts in windows 4, 3 and 2 and stops at window 1,
    // which ends at 399. With adjacent windows the loop stops at its first test.
    readCount[index] += 1;
    // Overlapping windows: the earlier windows that still reach pos count the read too. Their
    // ends are reckoned in 64 bits: a window near the int range wide would overflow.
    for (int j = index - 1; j >= 0 && pos < static_cast<int64_t>(j) * step_ + windowSize && pos <= getEndAtBin(j); j--)
        readCount[j] += 1;
}

void CNAssignerChr::setWindowSize(int v) { windowSize = v; }
void CNAssignerChr::setStep(int v) { step = v; }
void CNAssignerChr::setChrLength(int v) { chrLength = v; }
// Changes the count alone and leaves the vectors at their sizes. A caller that fills the vectors
// through the addTo methods has to keep both in step.
void CNAssignerChr::setVectorLength(int v) { length = v; }
void CNAssignerChr::setPloidy(int v) { ploidy = v; }
void CNAssignerChr::setNormalContamination(float v) { normalContamination = v; }
void CNAssignerChr::setIsSmoothed(bool v) { smoothed = v; }
bool CNAssignerChr::isSmoothed() const { return smoothed; }
bool CNAssignerChr::isMedianCalculated() const { return medianCalculated; }

int CNAssignerChr::getLength() const { return length; }
std::string CNAssignerChr::getChromosome() const { return chromosome; }
// Unchecked, like the other plain indexed getters and setters here: i must lie below the size of
// the vector it reads.
float CNAssignerChr::getValueAt(int i) const { return readCount[i]; }
std::vector<float> CNAssignerChr::getValues() const { return readCount; }
float CNAssignerChr::getRatioAtBin(int i) const { return ratio[i]; }
std::vector<float> CNAssignerChr::getRatio() const { return ratio; }
int CNAssignerChr::getCoordinateAtBin(int i) const { return coordinates[i]; }

// Prefers a stored end and otherwise adds the window size to the start, cut at the chromosome's
// last base once its length is known: start 1000, size 100 and length 1050 give 1049. Without a
// stored end, i must have a coordinate.
int CNAssignerChr::getEndAtBin(int i) const
{
    if (i < static_cast<int>(ends.size())) return ends[i];
    // In 64 bits: a window as wide as the int range reaches past it from any start but 0.
    const int64_t end = static_cast<int64_t>(coordinates[i]) + windowSize - 1;
    return int_from_int64(chrLength > 0 ? std::min<int64_t>(end, chrLength - 1) : end);
}

// True when the window covers fewer bases than windowSize, as the last one does when the
// chromosome ends inside it: 1000..1049 holds 50 of 100. An index out of range and a window
// without bases give false, so getFullWindowValueAt can divide by the base count after a true
// answer.
bool CNAssignerChr::isShortWindow(int i) const
{
    if (i < 0 || i >= static_cast<int>(coordinates.size())) return false;
    const int64_t bases = static_cast<int64_t>(getEndAtBin(i)) - coordinates[i] + 1;
    return bases > 0 && bases < windowSize;
}

int CNAssignerChr::getChrLength() const { return chrLength; }

int CNAssignerChr::getEndsSize() const { return static_cast<int>(ends.size()); }
float CNAssignerChr::getCGprofileAt(int i) const { return GCprofile[i]; }
float CNAssignerChr::getNotNprofileAt(int i) const { return notNprofile[i]; }
float CNAssignerChr::getMappabilityProfileAt(int i) const { return mappabilityProfile[i]; }
int CNAssignerChr::getMappabilityLength() const { return static_cast<int>(mappabilityProfile.size()); }
void CNAssignerChr::setNotNprofileAt(int i, float x) { notNprofile[i] = x; }
void CNAssignerChr::setMappabilityProfileAt(int i, float x) { mappabilityProfile[i] = x; }
void CNAssignerChr::setBAFat(int i, float x) { BAF[i] = x; }
float CNAssignerChr::getBAFat(int i) const { return BAF[i]; }
float CNAssignerChr::getBAFProfileAt(int i) const { return BAFprofile[i]; }
float CNAssignerChr::getFittedBAFProfileAt(int i) const { return fittedBAFProfile[i]; }
std::string CNAssignerChr::getBAFsymbolAt(int i) const { return BAFsymbol[i]; }
float CNAssignerChr::getEstimatedBAFuncertaintyAtI(int i) const { return estimatedBAFuncertainty[i]; }
std::string CNAssignerChr::getBAFsymbPerFrg(int k) const { return BAFsymbPerFrg[k]; }
float CNAssignerChr::getEstimatedBAFuncertaintyAtBin(int k) const { return estimatedBAFuncertaintyPerFrg[k]; }
float CNAssignerChr::getMedianProfileAtI(int i) const { return medianProfile[i]; }
float CNAssignerChr::getSmoothedProfileAtI(int i) const { return smoothedProfile[i]; }
float CNAssignerChr::getMedianValuesAt(int k) const { return medianValues[k]; }
std::vector<float> CNAssignerChr::getMedianValues() const { return medianValues; }
std::vector<float> CNAssignerChr::getSDs() const { return SDs; }
int CNAssignerChr::getFragmentLengthsAt(int k) const { return fragmentLengths[k]; }
std::vector<int> CNAssignerChr::getFragmentLengths() const { return fragmentLengths; }
int CNAssignerChr::getFragmentLengths_notNA_At(int k) const { return fragmentLengths_notNA[k]; }
std::vector<int> CNAssignerChr::getFragmentLengths_notNA() const { return fragmentLengths_notNA; }
std::vector<int> CNAssignerChr::getBreakPoints() const { return breakPoints; }
// Breakpoints separate segments, so the count is one more than theirs: no breakpoint still means
// one segment.
int CNAssignerChr::getNumberOfFragments() const { return static_cast<int>(breakPoints.size()) + 1; }

void CNAssignerChr::addToReadCount(float v) { readCount.push_back(v); }
void CNAssignerChr::addToCoordinates(int v) { coordinates.push_back(v); }
void CNAssignerChr::addToEnds(int v) { ends.push_back(v); }
void CNAssignerChr::addToCGcontent(float v) { GCprofile.push_back(v); }
void CNAssignerChr::addToNonNpercent(float v) { notNprofile.push_back(v); }
void CNAssignerChr::addToMappabilityProfile(float v) { mappabilityProfile.push_back(v); }
void CNAssignerChr::clearCGcontent() { GCprofile.clear(); }
void CNAssignerChr::clearNonNpercent() { notNprofile.clear(); }
void CNAssignerChr::clearMappabilityProfile() { mappabilityProfile.clear(); }
void CNAssignerChr::pushSmoothedProfile(float v) { smoothedProfile.push_back(v); }
void CNAssignerChr::clearSmoothedProfile() { smoothedProfile.clear(); }
int CNAssignerChr::getReadCountLength() const { return static_cast<int>(readCount.size()); }
int CNAssignerChr::getMedianProfileLength() const { return static_cast<int>(medianProfile.size()); }
int CNAssignerChr::getSmoothedProfileLength() const { return static_cast<int>(smoothedProfile.size()); }
int CNAssignerChr::getBAFLength() const { return static_cast<int>(BAF.size()); }
int CNAssignerChr::getBAFProfileLength() const
{
    // The smallest of the four sizes, so an index below it is valid in each of the four vectors.
    return static_cast<int>(
        std::min({BAFprofile.size(), fittedBAFProfile.size(), BAFsymbol.size(), estimatedBAFuncertainty.size()}));
}
int CNAssignerChr::getNumberOfSegments() const
{
    // An index below this is valid in both vectors, which nextNoNAIndex and nextNoNALength depend
    // on.
    return static_cast<int>(std::min(medianValues.size(), fragmentLengths.size()));
}
int CNAssignerChr::getBAFsymbPerFrgLength() const
{
    return static_cast<int>(std::min(BAFsymbPerFrg.size(), estimatedBAFuncertaintyPerFrg.size()));
}
// Drops the windows that start at or past chrLength_ and returns the reads they held. The starts
// must ascend, since the scan stops at the first one that is too large. The members length and
// chrLength keep their values, so the caller has to set them.
int64_t CNAssignerChr::keepWindowsWithin(int chrLength_)
{
    size_t keep = 0;
    while (keep < coordinates.size() && coordinates[keep] < chrLength_) keep++;
    int64_t removed = 0;
    // The self-comparison is false for NaN and the bound keeps the cast inside the 64-bit range;
    // counts failing either test add nothing to the sum.
    for (size_t i = keep; i < readCount.size(); i++)
        if (readCount[i] == readCount[i] && std::fabs(readCount[i]) < 9.2e18f)
            removed += static_cast<int64_t>(readCount[i]);
    coordinates.resize(keep);
    if (readCount.size() > keep) readCount.resize(keep);
    if (ends.size() > keep) ends.resize(keep);
    // A kept window can still reach past the new length: with 950 bases, 900..999 becomes
    // 900..949.
    for (int& e : ends) e = std::min(e, chrLength_ - 1);
    return removed;
}

// Appends zeros instead of resetting, so a second call doubles the profile unless
// clearMappabilityProfile comes between. createBAF and createBAFvalues append in the same way.
void CNAssignerChr::createMappabilityProfile()
{
    mappabilityProfile.insert(mappabilityProfile.end(), std::max(0, length), 0.0f);
}
void CNAssignerChr::createBAF(float x) { BAF.insert(BAF.end(), std::max(0, length), x); }
void CNAssignerChr::createBAFvalues() { BAFvalues.insert(BAFvalues.end(), std::max(0, length), std::string()); }

void CNAssignerChr::checkOrCreateNotNprofileWithZeros()
{
    const size_t n = static_cast<size_t>(std::max(0, length));
    // A profile that is too short is replaced as a whole. In a longer one the entries beyond
    // length keep their values, since the fill stops at n.
    if (notNprofile.size() < n) notNprofile.assign(n, 0.0f);
    std::fill(notNprofile.begin(), notNprofile.begin() + n, 0.0f);
}

// A window without a profile entry is treated like one of share 0, so an empty profile wipes all
// counts. The non-N profile has to be filled first.
void CNAssignerChr::setRCountToZeroForNNNN()
{
    for (size_t i = 0; i < readCount.size(); i++)
        if (i >= notNprofile.size() || notNprofile[i] == 0) readCount[i] = 0;
}

// Keeps a as it is, its own duplicates included, and appends the values of b not present yet. The
// result is not sorted; calculateBAFBreakpoints sorts it afterwards. The linear search makes the
// cost grow with the product of the list lengths.
std::vector<int> merge_no_dups(const std::vector<int>& a, const std::vector<int>& b)
{
    std::vector<int> merged(a);
    for (int v : b)
        if (std::find(merged.begin(), merged.end(), v) == merged.end()) merged.push_back(v);
    return merged;
}

// ---- allele frequencies per window ----------------------------------------------------------

std::string CNAssignerChr::getBAFvaluesAt(int i) const { return BAFvalues[i]; }

void CNAssignerChr::addBAFinfo(const ChromSNP& snps)
{
    // The create calls below append, so the sizes before them mark where this call's entries
    // begin.
    const size_t first = BAF.size(), firstText = BAFvalues.size();
    createBAF(-1);
    createBAFvalues();
    const int n = snps.getSize();
    std::cout << "..Total  SNPs: " << n << "\n";
    if (n == 0) return;

    // Windows that have no start never see a SNP; they keep -1.
    const int windows = std::min(std::max(0, length), static_cast<int>(coordinates.size()));
    // Indices into these two count from the first appended entry. Neither vector grows again in
    // this method, which keeps the pointers valid.
    float* const baf = BAF.data() + first;
    std::string* const texts = BAFvalues.data() + firstText;
    const auto endOf = [this](int i) { return reachOf(i); };
    char number[32];
    // One forward sweep: SNP k moves on once a window starts past it, and the next SNP walks
    // back over the windows before that still reach it, so that it visits every window that
    // contains it (overlapping windows, several SNPs to a window, windows with gaps between
    // them). Past the last window every remaining SNP still gets its walk back.
    int k = 0;
    // i may equal the number of windows, and that test comes first so that coordinates[i] is not
    // read there. With windows of 300 starting at 0, 100 and 200, a SNP at 150 visits windows 0
    // and 1; the next one at 250 walks back to window 0 and visits all three.
    for (int i = 0; i <= windows;) {
        if (i == windows || snps.getPositionAt(k) < coordinates[i]) {
            if (k + 1 >= n) break;
            k++;
            while (i > 0 && endOf(i - 1) >= snps.getPositionAt(k)) i--;
            continue;
        }
        if (snps.getPositionAt(k) <= endOf(i)) {
            const float v = snps.getValueAt(k);
            // The text takes a SNP only with a nonzero status and a known value, while the nearest
            // value below is chosen without looking at the status.
            if (snps.getStatusAt(k) != 0 && v != -1) {
                if (!texts[i].empty()) texts[i] += ';';
                std::snprintf(number, sizeof number, "%g", static_cast<double>(v));
                texts[i] += number;
            }
            // After 0.9 a value of 0.4 takes over, being 0.1 instead of 0.4 away from 0.5; a later
            // 0.95 changes nothing.
            if (baf[i] == -1 || std::fabs(static_cast<double>(v) - 0.5) < std::fabs(static_cast<double>(baf[i]) - 0.5))
                baf[i] = v;
        }
        i++;
    }

    std::vector<float> distances;
    for (int i = 0; i < std::max(0, length); i++) {
        const float b = baf[i];
        const float r = i < static_cast<int>(ratio.size()) ? ratio[i] : -1;
        // Indices past the end of ratio count as missing, so with no ratios at all every frequency
        // is dropped here. A nearest value of 0 is treated as missing too, while a nearest value
        // of 1 is kept unchanged below.
        if ((r == -1 && b != -1) || b == 0) {
            baf[i] = -1;
            continue;
        }
        if (b == -1 || b == 1) continue;
        distances.clear();
        for (const std::string& field : split(texts[i], ';'))
            distances.push_back(
                static_cast<float>(std::fabs(static_cast<double>(std::strtof(field.c_str(), nullptr)) - 0.5)));
        // Distances fold both sides of 0.5 together, so 0.3 and 0.7 count alike and the result is
        // at least 0.5: a median distance of 0.2 gives 0.7. A window whose SNPs left no text
        // distances becomes missing.
        baf[i] = distances.empty() ? -1 : get_median(distances) + 0.5f;
    }
}

// ---- ratios ------------------------------------------------------------------------------------

// The value at i, or -1 (missing) beyond the end of the profile.
static float value_or_missing(const std::vector<float>& v, int i)
{
    return i >= 0 && static_cast<size_t>(i) < v.size() ? v[i] : -1.0f;
}

// A quotient that is not a number (a zero divisor) is missing, never a value.
static float finite_or_missing(float r) { return std::isfinite(r) ? r : -1.0f; }

// Scales the count of a short window up to full size so that it compares with the others: 30 reads
// on 50 of 100 bases count as 60. A missing count is returned as -1, unscaled.
float CNAssignerChr::getFullWindowValueAt(int i) const
{
    const float c = value_or_missing(readCount, i);
    if (c == -1 || !isShortWindow(i)) return c;
    const int64_t bases = static_cast<int64_t>(getEndAtBin(i)) - coordinates[i] + 1;
    return static_cast<float>(static_cast<double>(c) * windowSize / static_cast<double>(bases));
}

// Divides each count by the polynomial's value at the window's GC content and then by its
// mappability or non-N share: 50 reads where the polynomial gives 100, at a share of 0.8, make
// 0.625. A window is missing when its count is missing, its GC content is not positive or its
// quality does not exceed minMappabilityPerWindow.
void CNAssignerChr::calculateRatio(const double* coefficients, int degree)
{
    ratio.resize(std::max(0, length), 0.0f);
    const bool qualityIsMappability = uniqueMatch || !mappabilityProfile.empty();
    for (int i = 0; i < length; i++) {
        const float c = getFullWindowValueAt(i);
        const float gc = value_or_missing(GCprofile, i);
        const float q = value_or_missing(qualityIsMappability ? mappabilityProfile : notNprofile, i);
        // "not greater than" also catches NaN.
        if (c == -1 || !(gc > 0) || !(static_cast<double>(q) > minMappabilityPerWindow)) {
            ratio[i] = -1;
            continue;
        }
        // Without uniqueMatch the threshold may test mappability while the division uses non-N.
        const std::vector<float>& divisors = uniqueMatch ? mappabilityProfile : notNprofile;
        if (static_cast<size_t>(i) >= divisors.size()) {
            ratio[i] = -1;
            continue;
        }
        float r = finite_or_missing(c / polynomial(gc, coefficients, 1.0, degree) / divisors[i]);
        // A polynomial can turn negative for some GC values. The negative quotient becomes 0,
        // while -1 has to survive as the mark for missing.
        if (r < 0 && r != -1) r = 0;
        ratio[i] = r;
    }
}

// Applies a further GC polynomial to ratios that already exist, and neither revives a missing
// window nor extends the vector. Mappability or non-N share just decides here whether a window is
// kept; it does not divide the ratio again.
void CNAssignerChr::recalculateRatio(const double* coefficients, int degree)
{
    const int n = std::min(length, static_cast<int>(ratio.size()));
    const std::vector<float>& quality = mappabilityProfile.empty() ? notNprofile : mappabilityProfile;
    for (int i = 0; i < n; i++) {
        if (ratio[i] == -1) continue;
        const float gc = value_or_missing(GCprofile, i);
        const float q = value_or_missing(quality, i);
        if (!(gc > 0) || !(static_cast<double>(q) > minMappabilityPerWindow)) {
            ratio[i] = -1;
            continue;
        }
        float r = finite_or_missing(ratio[i] / polynomial(gc, coefficients, 1.0, degree));
        if (r < 0 && r != -1) r = 0;
        ratio[i] = r;
    }
}

// The polynomial's argument is the control's count in the same window, so its value is the count
// expected in the sample. Windows are matched by index alone, so both objects need the same
// layout. A window the control lacks, or where its count is 0, is missing.
void CNAssignerChr::calculateRatio(const CNAssignerChr& control, const double* coefficients, int degree)
{
    ratio.resize(std::max(0, length), 0.0f);
    for (int i = 0; i < length; i++) {
        const float cc = i < control.length ? control.getFullWindowValueAt(i) : -1.0f;
        if (i >= control.length || i >= static_cast<int>(control.readCount.size()) || cc == 0) {
            ratio[i] = -1;
            continue;
        }
        const float r = finite_or_missing(getFullWindowValueAt(i) / polynomial(cc, coefficients, 1.0, degree));
        // Unlike in the GC version, a negative quotient counts as missing and not as 0.
        ratio[i] = r < 0 ? -1 : r;
    }
}

void CNAssignerChr::recalculateRatio(const CNAssignerChr& control)
{
    const int n = std::min(length, static_cast<int>(ratio.size()));
    for (int i = 0; i < n; i++) {
        const float cr = i < control.length ? value_or_missing(control.ratio, i) : -1.0f;
        if (!(cr > 0)) {
            ratio[i] = -1;
            continue;
        }
        // A missing ratio needs no test of its own: -1 over a positive control ratio stays
        // negative and becomes -1 again.
        const float r = finite_or_missing(ratio[i] / cr);
        ratio[i] = r < 0 ? -1 : r;
    }
}

// Missing ratios are passed over, since dividing the -1 would turn it into a value. A divisor of 0
// makes all windows missing.
void CNAssignerChr::recalculateRatio(float divisor)
{
    const int n = std::min(length, static_cast<int>(ratio.size()));
    for (int i = 0; i < n; i++)
        if (ratio[i] != -1) ratio[i] = finite_or_missing(ratio[i] / divisor);
}

// Takes out the part of the ratio that comes from normalLevel and rescales the rest: ratio 0.75 at
// contamination 0.5 and level 1 gives (0.75 - 0.5) / 0.5 = 0.5. A contamination of 1 leaves a
// divisor of 0, and the windows become missing.
void CNAssignerChr::recalculateRatioWithContam(float contamination, float normalLevel)
{
    const int n = std::min(length, static_cast<int>(ratio.size()));
    for (int i = 0; i < n; i++) {
        if (ratio[i] == -1) continue;
        // Floored at 0 even where the result is exactly -1 (ratio 0 at contamination 0.5): a
        // window that had a value keeps one.
        const float r = (ratio[i] - normalLevel * contamination) / (1 - contamination);
        ratio[i] = !std::isfinite(r) ? -1.0f : r < 0 ? 0.0f : r;
    }
}

// Sets the ratio to 1 where there is a count and some non-N sequence, and to -1 elsewhere. A count
// of 0 still gives 1, because just -1 means missing.
void CNAssignerChr::setAllNormal()
{
    ratio.resize(std::max(0, length), 0.0f);
    for (int i = 0; i < length; i++) {
        const bool sequenced = static_cast<size_t>(i) < notNprofile.size() && notNprofile[i] > 0;
        ratio[i] = value_or_missing(readCount, i) != -1 && sequenced ? 1 : -1;
    }
}

// The expected count is a line in the control's count: 100 control reads with a = 0.5 and b = 10
// expect 60, so 30 reads give 0.5. Counts are used as they are, not scaled for short windows.
void CNAssignerChr::calculateRatio(const CNAssignerChr& control, double a, double b)
{
    ratio.resize(std::max(0, length), 0.0f);
    for (int i = 0; i < length; i++) {
        const float cc = i < control.length ? value_or_missing(control.readCount, i) : 0.0f;
        if (cc == 0 || static_cast<size_t>(i) >= control.readCount.size()) {
            ratio[i] = -1;
            continue;
        }
        ratio[i] = finite_or_missing(static_cast<float>(value_or_missing(readCount, i) / (cc * a + b)));
    }
}

// The plain quotient of the counts over a common divisor: 80 reads against 40 with divisor 2 give
// 1. A control count of 0 makes the window missing.
void CNAssignerChr::calculateRatio(const CNAssignerChr& control, float divisor)
{
    ratio.assign(std::max(0, length), 0.0f);
    for (int i = 0; i < length; i++) {
        const float cc = i < control.length ? value_or_missing(control.readCount, i) : 0.0f;
        if (cc == 0 || static_cast<size_t>(i) >= control.readCount.size()) {
            ratio[i] = -1;
            continue;
        }
        ratio[i] = finite_or_missing(value_or_missing(readCount, i) / cc / divisor);
    }
}

// Pads with missing values up to length; existing ratios stay, and a longer vector is not
// shortened.
void CNAssignerChr::fillMissingRatio()
{
    if (static_cast<int>(ratio.size()) < length) ratio.resize(length, -1.0f);
}

int CNAssignerChr::getRatioLength() const { return static_cast<int>(ratio.size()); }

// ---- segments: medians, levels and flanks ----------------------------------------------------------

float CNAssignerChr::ratioOrMissing(int i) const
{
    return i >= 0 && static_cast<size_t>(i) < ratio.size() ? ratio[i] : -1.0f;
}

// Copies at most length values and fills up with -1, so that the breakpoint search gets exactly as
// many values as the length passed along with them.
std::vector<float> CNAssignerChr::paddedToLength(const std::vector<float>& values) const
{
    const size_t n = static_cast<size_t>(std::max(0, length));
    std::vector<float> out(values.begin(), values.begin() + std::min(values.size(), n));
    out.resize(n, -1.0f);
    return out;
}

// Adds up the lengths of the segments before k: lengths 5, 3 and 4 put segment 2 at window 8. A k
// past the end gives the total.
int CNAssignerChr::segmentStart(int k) const
{
    int start = 0;
    for (int j = 0; j < k && j < static_cast<int>(fragmentLengths.size()); j++) start += fragmentLengths[j];
    return start;
}

int CNAssignerChr::calculateBreakpoints(double threshold, int ignored, int breakPointType)
{
    // A profile that was never normalised (or normalised over fewer windows) is missing there.
    if (static_cast<int>(ratio.size()) >= length)
        return calculateBreakpoints_general(threshold, length, ratio, breakPoints, ignored, breakPointType);
    return calculateBreakpoints_general(threshold, length, paddedToLength(ratio), breakPoints, ignored, breakPointType);
}

int CNAssignerChr::calculateBAFBreakpoints(double threshold, int ignored, int breakPointType)
{
    std::vector<int> found;
    const int result =
        static_cast<int>(BAF.size()) >= length
            ? calculateBreakpoints_general(threshold, length, BAF, found, ignored, breakPointType)
            : calculateBreakpoints_general(threshold, length, paddedToLength(BAF), found, ignored, breakPointType);
    // The search works on a list of its own so that the breakpoints held so far survive. The merge
    // drops shared positions and the sort restores the ascending order that segment_ends needs:
    // 10, 40 with 25, 40 becomes 10, 25, 40.
    breakPoints = merge_no_dups(breakPoints, found);
    std::sort(breakPoints.begin(), breakPoints.end());
    return result;
}

void CNAssignerChr::setBreakPoints(const std::vector<int>& breakpoints) { breakPoints = breakpoints; }

namespace {

// The segment ends of a breakpoint list for `windows` windows: the breakpoints that ascend
// strictly inside the profile, then the last window. Anything else would close an empty or a
// backward stretch.
std::vector<int> segment_ends(const std::vector<int>& breakPoints, int windows)
{
    // With 10 windows the list 3, 3, 12, 6 gives 3, 6, 9: the repeat and the position outside are
    // dropped, and 9 closes the profile. With no windows the result is the single entry -1, so
    // callers must not build segments from it.
    std::vector<int> cuts;
    for (int bp : breakPoints)
        if (bp < windows - 1 && (cuts.empty() ? bp >= 0 : bp > cuts.back())) cuts.push_back(bp);
    cuts.push_back(windows - 1);
    return cuts;
}

}  // namespace

// Cuts the profile into segments, gives each window its segment's median ratio and, when BAF is
// filled, derives a genotype for each segment. The segment vectors are rebuilt from scratch, and
// breakPoints ends up with just those cuts that closed a segment.
void CNAssignerChr::calculateCopyNumberMedian(int ploidyArg, int minCNAlength)
{
    if (ploidyArg != ploidy) {
        std::cerr << "..Warning:  ploidy is different from " << ploidyArg << "\n";
        ploidy = ploidyArg;
    }
    const int n = std::max(0, length);
    // Must be taken before breakPoints is cleared further down.
    const std::vector<int> cuts = segment_ends(breakPoints, n);
    medianProfile.assign(n, -1.0f);
    const bool withBAF = !BAF.empty();
    if (withBAF) {
        BAFprofile.assign(n, -1.0f);
        fittedBAFProfile.assign(n, -1.0f);
        BAFsymbol.assign(n, std::string());
        estimatedBAFuncertainty.assign(n, -1.0f);
        std::cout << "..Refrence: BAF  is already there\n";
    }
    SDs.clear();
    medianValues.clear();
    fragmentLengths_notNA.clear();
    fragmentLengths.clear();
    BAFsymbPerFrg.clear();
    estimatedBAFuncertaintyPerFrg.clear();
    breakPoints.clear();
    if (n == 0) {
        medianCalculated = true;
        return;
    }

    std::vector<int> accepted;
    std::vector<float> values;
    std::string frequencies;
    int start = 0;
    for (size_t k = 0; k < cuts.size(); k++) {
        const int bp = cuts[k];
        // With minCNAlength 3 and cuts 4, 5, 9 the first segment is 0..4; the stretch 5..5 is too
        // short, so its cut is dropped and the next segment is 5..9. The last cut closes its
        // segment whatever the length, so that the profile is covered to its end.
        const int windows = bp - start + 1;
        // A short stretch is not closed: the next one begins at the same start.
        if (windows < minCNAlength && k + 1 < cuts.size()) continue;

        values.clear();
        frequencies.clear();
        bool firstText = true;
        for (int i = start; i <= bp; i++) {
            const float r = ratioOrMissing(i);
            // A window without a ratio adds neither a value nor its allele frequencies, so both
            // describe the same windows.
            if (r == -1) continue;
            values.push_back(r);
            if (!withBAF || static_cast<size_t>(i) >= BAF.size() || BAF[i] == -1 ||
                static_cast<size_t>(i) >= BAFvalues.size() || BAFvalues[i].empty())
                continue;
            if (firstText) {
                frequencies = BAFvalues[i];
                firstText = false;
            } else if (i >= 1 && i - 1 < static_cast<int>(coordinates.size()) &&
                       i < static_cast<int>(coordinates.size()) && getEndAtBin(i - 1) >= coordinates[i]) {
                // Overlapping windows share SNPs: only the ones the previous window lacks are new.
                if (BAFvalues[i] != BAFvalues[i - 1]) {
                    const std::string added = findSmallestSuffix(BAFvalues[i - 1], BAFvalues[i]);
                    if (!added.empty()) frequencies += ";" + added;
                }
            } else {
                // Disjoint windows share no SNP, so equal frequencies are different SNPs.
                frequencies += ";" + BAFvalues[i];
            }
        }

        // The median needs at least as many values as the square root of the segment's windows:
        // 100 windows need 10, and with 9 the segment stays missing.
        float median = -1;
        if (!values.empty() && !(static_cast<float>(values.size()) < std::sqrt(static_cast<float>(windows))))
            median = get_median(values);
        // The text "-1" stands for no genotype, and getLevelAt tests for exactly this text.
        std::string genotype = "-1";
        float estimated = -1, fitted = -1, uncertainty = -1;
        // Ploidy times the median ratio is the copy number handed over: 1.5 at ploidy 2 is 3. A
        // missing median is not passed on, as it would become a negative copy number.
        if (withBAF && median != -1)
            getBAFinfo(frequencies, static_cast<float>(ploidy) * median, estimated, fitted, genotype, uncertainty,
                       normalContamination);

        accepted.push_back(bp);
        for (int i = start; i <= bp; i++) {
            medianProfile[i] = median;
            if (withBAF) {
                BAFsymbol[i] = genotype;
                BAFprofile[i] = estimated;
                fittedBAFProfile[i] = fitted;
                estimatedBAFuncertainty[i] = uncertainty;
            }
        }
        medianValues.push_back(median);
        fragmentLengths_notNA.push_back(static_cast<int>(values.size()));
        SDs.push_back(sd(values, median));
        if (withBAF) {
            estimatedBAFuncertaintyPerFrg.push_back(uncertainty);
            BAFsymbPerFrg.push_back(genotype);
            std::cout << "..Control: adding " << genotype
                      << " to a fragment with median*ploidy=" << median * static_cast<float>(ploidy) << "\n";
        }
        start = bp + 1;
    }

    // Lengths are differences of neighbouring ends, so dropped cuts are accounted for: ends 4 and
    // 9 give 5 and 5, starting from -1.
    int previous = -1;
    for (int bp : accepted) {
        fragmentLengths.push_back(bp - previous);
        previous = bp;
    }
    // The last entry is the end of the profile and not a breakpoint. The list is not empty here,
    // because the last cut is never passed over.
    accepted.pop_back();
    breakPoints = accepted;
    medianCalculated = true;
}

// A simpler variant without minimum length, ploidy or allele frequencies, and with a stricter
// demand on values. It appends to the four segment vectors instead of clearing them, so they must
// be empty on entry for their indices to match the breakpoints.
void CNAssignerChr::calculateCopyNumberMedian()
{
    const int n = std::max(0, length);
    const std::vector<int> cuts = segment_ends(breakPoints, n);
    medianProfile.assign(n, 0.0f);
    std::vector<float> values;
    int start = 0;
    if (n > 0) {
        for (int bp : cuts) {
            const int windows = bp - start + 1;
            values.clear();
            for (int i = start; i <= bp; i++)
                if (ratioOrMissing(i) != -1) values.push_back(ratioOrMissing(i));
            // More than half of the windows must have a value: 4 windows give a bound of 2.25 and
            // so need 3 values, 5 windows give 2.75 and need 3 as well.
            const float median = static_cast<float>(values.size()) <= (static_cast<float>(windows) + 0.5f) * 0.5f
                                     ? -1.0f
                                     : get_median(values);
            fragmentLengths.push_back(windows);
            medianValues.push_back(median);
            fragmentLengths_notNA.push_back(static_cast<int>(values.size()));
            SDs.push_back(sd(values, median));
            for (int i = start; i <= bp; i++) medianProfile[i] = median;
            start = bp + 1;
        }
    }
    breakPoints.assign(cuts.begin(), cuts.end() - 1);
    medianCalculated = true;
}

// Starts from the median rounded by ploidy and lets the genotype overrule it when the genotype's
// length differs from the rounded copy number and its uncertainty is below 0.5. At ploidy 2, level
// 1 means 2 copies; a genotype AAB has 3 letters and gives 3 / 2 = 1.5. Levels of 0 and below are
// returned unchanged, and an index past the end gives -1.
float CNAssignerChr::getLevelAt(unsigned k, int ploidyArg) const
{
    if (k >= medianValues.size()) return -1;
    float level = round_by_ploidy(medianValues[k], ploidyArg);
    if (level > 0 && k < estimatedBAFuncertaintyPerFrg.size() && k < BAFsymbPerFrg.size()) {
        const std::string& genotype = BAFsymbPerFrg[k];
        if (genotype != "-1" && !genotype.empty() &&
            static_cast<int>(genotype.size()) != iround(static_cast<float>(ploidyArg) * level) &&
            estimatedBAFuncertaintyPerFrg[k] < 0.5f)
            level = static_cast<float>(genotype.size()) / static_cast<float>(ploidyArg);
    }
    return level;
}

// Finds the first segment behind k that has a level and more than minLength windows; -1 for k
// starts at the first segment. A level of 0 is accepted here, whereas nextNoNAMedian and
// nextNoNALength pass over it.
int CNAssignerChr::nextNoNAIndex(int k, int ploidyArg, int minLength) const
{
    for (int i = std::max(0, k + 1); i < getNumberOfSegments(); i++)
        if (getLevelAt(i, ploidyArg) >= 0 && fragmentLengths[i] > minLength) return i;
    return -1;
}

float CNAssignerChr::nextNoNAMedian(int k, int ploidyArg) const
{
    for (int i = std::max(0, k + 1); i < static_cast<int>(medianValues.size()); i++)
        if (getLevelAt(i, ploidyArg) > 0) return medianValues[i];
    return -1;
}

int CNAssignerChr::nextNoNALength(int k, int ploidyArg) const
{
    for (int i = std::max(0, k + 1); i < getNumberOfSegments(); i++)
        if (getLevelAt(i, ploidyArg) > 0) return fragmentLengths[i];
    return 0;
}

// Counts the segments with at least one value. Those cleared by deleteFragment have a count of 0
// and drop out.
int CNAssignerChr::getNumberOfGoodFragments() const
{
    return static_cast<int>(
        std::count_if(fragmentLengths_notNA.begin(), fragmentLengths_notNA.end(), [](int n) { return n != 0; }));
}

// Pools runs of short segments that border a long gap or an end of the chromosome, so that a run
// shares one median. A gap is a segment with a missing median and at least minGapLength windows.
// flankLength is in bases: 50000 at step 10000 makes segments with up to 5 values short.
void CNAssignerChr::recalcFlanks(int flankLength, int minGapLength)
{
    const int S =
        static_cast<int>(std::min({medianValues.size(), fragmentLengths_notNA.size(), fragmentLengths.size()}));
    if (S == 0 || step <= 0) return;
    const int a = flankLength / step;
    const auto isShort = [this, a](int j) { return fragmentLengths_notNA[j] <= a; };
    for (int j = 0; j < S; j++) {
        if (medianValues[j] != -1 || fragmentLengths[j] < minGapLength) continue;
        // Extends leftwards over short segments that have a median, but not into segment 0, which
        // the code for the chromosome's start handles. A single neighbour is left alone, as there
        // is nothing to pool it with. The right side mirrors this.
        if (j > 0 && isShort(j - 1) && medianValues[j - 1] != -1) {
            int first = j - 1;
            while (first - 1 >= 1 && isShort(first - 1) && medianValues[first - 1] != -1) first--;
            if (first < j - 1) recalcFlanksForIndeces(first, j - 1);
        }
        if (j + 1 < S && isShort(j + 1) && medianValues[j + 1] != -1) {
            int last = j + 1;
            while (last + 1 < S - 1 && isShort(last + 1) && medianValues[last + 1] != -1) last++;
            if (last > j + 1) recalcFlanksForIndeces(j + 1, last);
        }
    }
    // At the chromosome's ends a missing median inside the run does not stop it, since just the
    // number of values is tested. Segment 0 is recalculated even when it stands alone.
    if (medianValues[0] != -1 && isShort(0)) {
        int last = 0;
        if (S >= 2 && isShort(1)) {
            last = 1;
            while (last + 1 < S - 1 && isShort(last + 1)) last++;
        }
        recalcFlanksForIndeces(0, last);
    }
    // Here the neighbour must be short too, so at least two segments are pooled. A lone segment
    // was already dealt with as segment 0.
    const int L = S - 1;
    if (L > 0 && medianValues[L] != -1 && isShort(L) && isShort(L - 1)) {
        int first = L - 1;
        while (first - 1 >= 1 && isShort(first - 1)) first--;
        recalcFlanksForIndeces(first, L);
    }
}

// Computes one median and spread over the windows of segments first to last and writes them to
// each of these segments and to the profile. Segment borders, lengths and value counts do not
// change. A range outside the segments is ignored.
void CNAssignerChr::recalcFlanksForIndeces(int first, int last)
{
    if (last < first || first < 0 || last >= static_cast<int>(medianValues.size())) return;
    const int s = segmentStart(first);
    const int e = std::min(segmentStart(last) + fragmentLengths[last], std::max(0, length)) - 1;
    std::vector<float> values;
    for (int i = s; i <= e; i++)
        if (ratioOrMissing(i) != -1) values.push_back(ratioOrMissing(i));
    const int windows = e - s + 1;
    // One value among more than two windows is too little for a median.
    const float median = values.empty() || (values.size() == 1 && windows > 2) ? -1.0f : get_median(values);
    const float spread = sd(values, median);
    for (int k = first; k <= last; k++) {
        medianValues[k] = median;
        if (static_cast<size_t>(k) < SDs.size()) SDs[k] = spread;
    }
    for (int i = s; i <= e && static_cast<size_t>(i) < medianProfile.size(); i++) medianProfile[i] = median;
}

// Marks a segment as missing but keeps its slot, so the indices of the others and segmentStart
// stay right. medianProfile is not touched.
void CNAssignerChr::deleteFragment(int k)
{
    if (k < 0) return;
    if (static_cast<size_t>(k) < fragmentLengths_notNA.size()) fragmentLengths_notNA[k] = 0;
    if (static_cast<size_t>(k) < medianValues.size()) medianValues[k] = -1;
    if (static_cast<size_t>(k) < SDs.size()) SDs[k] = -1;
}

void CNAssignerChr::deleteFlanks(int flankLength)
{
    const int S = static_cast<int>(std::min(medianValues.size(), fragmentLengths_notNA.size()));
    if (S == 0 || windowSize <= 0) return;
    // Counted in whole window sizes, whereas recalcFlanks divides by the step; the two differ for
    // overlapping windows.
    const int b = flankLength / windowSize;
    for (int j = 0; j < S; j++) {
        if (medianValues[j] != -1) continue;
        // To the left the whole short run is deleted, except segment 0, which is checked after the
        // loop. To the right one neighbour is enough: it is now missing itself, so when j reaches
        // it, its own right neighbour is tested, and the deletion moves on until a longer segment
        // stops it.
        for (int m = j - 1; m >= 1 && fragmentLengths_notNA[m] <= b; m--) deleteFragment(m);
        if (j + 1 < S && fragmentLengths_notNA[j + 1] <= b) deleteFragment(j + 1);
    }
    if (medianValues[0] != -1 && fragmentLengths_notNA[0] <= b) deleteFragment(0);
    if (medianValues[S - 1] != -1 && fragmentLengths_notNA[S - 1] <= b) deleteFragment(S - 1);
}

namespace {

// Looks up without inserting, as operator[] would; a level not in the map counts as 0.
float map_value(const std::map<float, float>& m, float key)
{
    const std::map<float, float>::const_iterator it = m.find(key);
    return it == m.end() ? 0.0f : it->second;
}

}  // namespace

// Adds up the squared deviations of the segment medians from their levels, measured in a unit that
// shrinks as a segment has more values. With 100 values and a spread of 0.1 the unit is about
// 0.0125, so a deviation of 0.025 adds about 4.
double CNAssignerChr::getXiSum(int ploidyArg, float minSD) const
{
    double sum = 0;
    for (size_t k = 0; k < medianValues.size() && k < fragmentLengths_notNA.size(); k++) {
        const int n = fragmentLengths_notNA[k];
        if (n <= 0) continue;  // no value: the median is -1, its own level
        const float level = getLevelAt(static_cast<unsigned>(k), ploidyArg);
        // The floor keeps a spread of 0 or a missing one from reaching the divisor, provided that
        // minSD is positive.
        const float spread = std::max(k < SDs.size() ? SDs[k] : -1.0f, minSD);
        const double t = (medianValues[k] - level) / (std::sqrt(1.570796 / n) * spread);
        sum += t * t;
    }
    return sum;
}

double CNAssignerChr::calculateXiSum(int ploidyArg, const std::map<float, float>& sds,
                                     const std::map<float, float>& expected) const
{
    double sum = 0;
    for (size_t k = 0; k < medianValues.size() && k < fragmentLengths_notNA.size(); k++) {
        const int n = fragmentLengths_notNA[k];
        const float level = getLevelAt(static_cast<unsigned>(k), ploidyArg);
        if (level == -1 || n <= 0) continue;
        // Here the map sets the floor of the spread and the next line takes the centre from the
        // other map instead of the level itself. Both are looked up by exact float value, so their
        // keys must equal what getLevelAt returns.
        const float spread = std::max(k < SDs.size() ? SDs[k] : -1.0f, map_value(sds, level));
        const double t = (medianValues[k] - map_value(expected, level)) / (std::sqrt(1.570796 / n) * spread);
        sum += t * t;
    }
    return sum;
}

double CNAssignerChr::calculateXiSum(int ploidyArg, const std::map<float, float>&) const
{
    double sum = 0;
    for (size_t k = 0; k < medianValues.size() && k < fragmentLengths_notNA.size() && k < SDs.size(); k++) {
        const int n = fragmentLengths_notNA[k];
        const float level = getLevelAt(static_cast<unsigned>(k), ploidyArg);
        // There is no floor in this variant, so a segment with spread 0 is left out before it
        // would divide by zero.
        if (level == -1 || n <= 0 || SDs[k] == 0) continue;
        const double t = (medianValues[k] - level) / (SDs[k] * std::sqrt(1.570796 / n));
        sum += t * t;
    }
    return sum;
}

// ---- GC-content and non-N profiles ----------------------------------------------------------------

namespace {

// The sequence characters of one FASTA file in order: an optional first header line is skipped,
// and line ends are not positions (counting them would shift every later window).
class fasta_positions {
public:
    // Takes over f and closes it in the destructor. A null f is allowed and behaves like an empty
    // sequence.
    explicit fasta_positions(FILE* f) : f_(f), buf_(1 << 18)
    {
        if (!f_) return;
        int c = std::fgetc(f_);
        if (c == '>') {
            while ((c = std::fgetc(f_)) != EOF && c != '\n') {
            }
        } else if (c != EOF) {
            // The first character was no header mark, so it is the first base and has to go back
            // into the stream.
            std::ungetc(c, f_);
        }
    }
    ~fasta_positions()
    {
        if (f_) std::fclose(f_);
    }
    // A copy would close the same file a second time.
    fasta_positions(const fasta_positions&) = delete;
    fasta_positions& operator=(const fasta_positions&) = delete;

    // Hands up to `want` positions to on(char) and returns how many it handed over; fewer only at
    // the end of the sequence.
    template <typename F> long take(long want, F&& on)
    {
        long got = 0;
        while (got < want) {
            // Position and buffer survive between calls, so consecutive calls hand over
            // consecutive stretches. At the end of the file refill fails again on each call, and
            // take returns 0.
            if (pos_ == len_ && !refill()) break;
            const char* p = buf_.data() + pos_;
            const char* end = buf_.data() + len_;
            while (p < end && got < want) {
                const char c = *p++;
                if (c == '\n' || c == '\r') continue;
                on(c);
                got++;
            }
            pos_ = static_cast<size_t>(p - buf_.data());
        }
        return got;
    }

private:
    bool refill()
    {
        if (!f_) return false;
        len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
        pos_ = 0;
        return len_ > 0;
    }

    FILE* f_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
};

}  // namespace

// Tries five names in a fixed order and returns the first that opens and is not a directory: for
// "1" these are 1, 1.fa, 1.fasta, chr1.fa and chr1.fasta. An empty result means none did, and why
// then prefers the first error other than a missing file over the list of names tried.
std::string CNAssignerChr::fastaPath(const std::string& folder, const std::string& name, std::string* why)
{
    const std::string names[] = {name, name + ".fa", name + ".fasta", "chr" + name + ".fa", "chr" + name + ".fasta"};
    std::string unreadable;
    for (const std::string& n : names) {
        const std::string path = pathAppend(folder, n);
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // a FIFO must not hold the run up
        // Saved at once, because the calls that follow may change errno.
        int error = errno;
        if (fd >= 0) {
            struct stat st;
            const bool file = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
            close(fd);
            if (file) return path;
            // Opening a directory for reading succeeds, so the error has to be set by hand.
            error = EISDIR;
        }
        if (error != ENOENT && unreadable.empty()) unreadable = path + ": " + std::strerror(error);
    }
    if (why) {
        *why = unreadable.empty() ? pathAppend(folder, name) + ", " + names[1] + ", " + names[2] + ", " + names[3] +
                                        " or " + names[4] + ": " + std::strerror(ENOENT)
                                  : unreadable;
    }
    return std::string();
}

// Fills both profiles in one forward pass over the chromosome's file, which works because the
// windows ascend. Without a file each window gets GC content -1 and non-N share 0, and the ratio
// methods that use GC then treat it as missing.
void CNAssignerChr::fillCGprofile(const std::string& folder)
{
    const int n = std::max(0, length);
    GCprofile.assign(n, 0.0f);
    notNprofile.assign(n, 0.0f);
    const std::string path = fastaPath(folder, chromosome);
    fasta_positions seq(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));

    if (ends.empty()) {
        for (int i = 0; i < n; i++) {
            long gc = 0, nn = 0;
            const long u = seq.take(windowSize, [&](char c) {
                gc += isCG(c);
                nn += isN(c);
            });
            if (u == 0) {  // past the end of the sequence, or no file
                GCprofile[i] = -1;
                notNprofile[i] = 0;
                continue;
            }
            // Shares refer to the positions actually read, so a last window cut by the end of the
            // sequence is not diluted: 50 positions with 10 N give 40 / 50 = 0.8.
            notNprofile[i] = static_cast<float>(u - nn) / static_cast<float>(u);
            // GC content is relative to the non-N positions: 16 of 40 gives 0.4. A window of
            // nothing but N would divide by zero and gets -1.
            GCprofile[i] = u - nn == 0 ? -1.0f : static_cast<float>(gc) / static_cast<float>(u - nn);
        }
        return;
    }

    // Overlapping windows: a sliding buffer holds the bases of the current window.
    std::string window;
    long consumed = 0;
    for (int i = 0; i < n; i++) {
        const long s = coordinates[i];
        const long e = ends[i];
        if (consumed < s) consumed += seq.take(s - consumed, [](char) {});
        // Reads just the bases that are new; the overlap is still in the buffer. After window
        // 0..299, window 100..399 has 300 positions consumed and reads 100 more.
        if (consumed <= e) consumed += seq.take(e - consumed + 1, [&](char c) { window.push_back(c); });
        if (window.empty()) {
            GCprofile[i] = -1;
            notNprofile[i] = 0;
        } else {
            long gc = 0, nn = 0;
            for (char c : window) {
                gc += isCG(c);
                nn += c == 'N';  // lower-case n counts as sequence here
            }
            const long denominator = (e - s + 1) - nn;
            // With overlapping windows a single base is enough for a share of 1, while the branch
            // above stores a fraction.
            notNprofile[i] = 1;
            GCprofile[i] = denominator < 1 ? -1.0f : static_cast<float>(gc) / static_cast<float>(denominator);
        }
        if (i + 1 < n) {
            // Drops the bases in front of the next start: going from 0 to 100 removes 100. At the
            // end of the sequence the buffer may hold fewer, hence the minimum.
            const long next = coordinates[i + 1];
            if (e < next)
                window.clear();
            else
                window.erase(0, std::min<size_t>(window.size(), static_cast<size_t>(next - s)));
        }
    }
}

// Counts by the same rules as fasta_positions, with a first header line skipped and line ends left
// out, so the result equals the number of positions take can deliver. An empty file gives 0; a
// file that cannot be opened or read to its end gives -1.
long CNAssignerChr::fastaLength(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    // Read before anything is counted, so whole blocks and a count of line ends: a pass over a
    // chromosome's file at the speed of reading it (a 250 Mb chromosome in about 0.15 s).
    std::vector<char> buf(1 << 20);
    long positions = 0;
    bool first = true, inHeader = false;
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        const char* p = buf.data();
        const char* const end = p + got;
        if (first) {
            first = false;
            inHeader = *p == '>';
        }
        if (inHeader) {
            const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
            // A header longer than the block goes on in the next one, so inHeader stays set.
            if (!nl) continue;
            p = static_cast<const char*>(nl) + 1;
            inHeader = false;
        }
        long lineEnds = 0;
        for (const char* q = p; q < end; q++) lineEnds += (*q == '\n') | (*q == '\r');  // one pass, vectorised
        positions += (end - p) - lineEnds;
    }
    // Has to be asked before fclose, after which f may not be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : positions;
}

int CNAssignerChr::getCGprofileLength() const { return static_cast<int>(GCprofile.size()); }
int CNAssignerChr::getNotNprofileLength() const { return static_cast<int>(notNprofile.size()); }
