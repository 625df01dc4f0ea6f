#ifndef RAVLEX_CNASSIGNER_H
#define RAVLEX_CNASSIGNER_H

#include <string>
#include <vector>

class ChromSNP;

// Everything known about one chromosome of one sample: the window grid, the read count per
// window, the GC-content, non-N and mappability profiles, the ratio profile, the breakpoints
// and segment statistics, and the allele-frequency profiles. Window i starts at i * step
// (0-based) and ends at ends[i] when `ends` has that entry, else at start + windowSize - 1.
// A value of exactly -1 is missing in every profile.
//
// A plain value type: copies are member-wise. Accessors do not check their index; the caller
// keeps it below the member's size. Not thread-safe on one object; the counting and the
// messages write to the standard streams.
class CNAssignerChr {
public:
    CNAssignerChr();
    // A profile without windows; the count-file reader sets the numbers and appends windows.
    explicit CNAssignerChr(const std::string& name);
    // Adjacent windows (step = windowSize): chrLength / windowSize + 1 windows of count 0.
    // A window size of 0 prints "Error: windowSize is zero\n" on standard error and ends the
    // process with status -1 (a negative one prints "Error: windowSize is negative\n").
    CNAssignerChr(int windowSize, int chrLength, const std::string& name);
    // Windows every `step` bases: chrLength / step + 1 windows of count 0; with step < windowSize
    // the windows overlap and `ends` holds their ends. A window size of 0 prints
    // "Error: windowSize is Zero\n" and a step below 1 "Error: step is not positive\n" on
    // standard error; both end the process with status -1.
    CNAssignerChr(int windowSize, int chrLength, const std::string& name, int step);

    // Counts one read at position `pos` into every window that contains it; `step` is the
    // analyzer's step (equal to the member). A position outside the windows (beyond the last
    // one, or negative) prints "Reaching EOF for chr <name>, position <pos>\n" on standard
    // output and counts nothing.
    void mappedPlusOneAtI(int pos, int step);

    void setWindowSize(int windowSize);
    void setStep(int step);
    void setChrLength(int chrLength);
    void setVectorLength(int length);
    void setPloidy(int ploidy);
    void setNormalContamination(float normalContamination);
    void setIsSmoothed(bool smoothed);
    bool isSmoothed() const;
    bool isMedianCalculated() const;

    int getLength() const;
    std::string getChromosome() const;
    float getValueAt(int i) const;
    std::vector<float> getValues() const;
    float getRatioAtBin(int i) const;
    std::vector<float> getRatio() const;
    int getCoordinateAtBin(int i) const;
    int getEndAtBin(int i) const;
    int getEndsSize() const;
    float getCGprofileAt(int i) const;
    float getNotNprofileAt(int i) const;
    float getMappabilityProfileAt(int i) const;
    int getMappabilityLength() const;
    void setNotNprofileAt(int i, float x);
    void setMappabilityProfileAt(int i, float x);
    void setBAFat(int i, float x);
    float getBAFat(int i) const;
    float getBAFProfileAt(int i) const;
    float getFittedBAFProfileAt(int i) const;
    std::string getBAFsymbolAt(int i) const;
    float getEstimatedBAFuncertaintyAtI(int i) const;
    // Both indexed by segment.
    std::string getBAFsymbPerFrg(int k) const;
    float getEstimatedBAFuncertaintyAtBin(int k) const;
    float getMedianProfileAtI(int i) const;
    float getSmoothedProfileAtI(int i) const;
    float getMedianValuesAt(int k) const;
    std::vector<float> getMedianValues() const;
    std::vector<float> getSDs() const;
    int getFragmentLengthsAt(int k) const;
    std::vector<int> getFragmentLengths() const;
    int getFragmentLengths_notNA_At(int k) const;
    std::vector<int> getFragmentLengths_notNA() const;
    std::vector<int> getBreakPoints() const;
    int getNumberOfFragments() const;  // breakpoints + 1

    void addToReadCount(float count);
    void addToCoordinates(int start);
    void addToEnds(int end);
    void addToCGcontent(float gc);
    void addToNonNpercent(float notN);
    void addToMappabilityProfile(float mappability);
    void clearCGcontent();
    void clearNonNpercent();
    void clearMappabilityProfile();
    void pushSmoothedProfile(float level);
    void createMappabilityProfile();  // appends `length` zeros
    void createBAF(float x);          // appends `length` copies of x
    void createBAFvalues();           // appends `length` empty texts
    // Leaves `notNprofile` as `length` zeros (it may keep extra entries beyond `length`).
    void checkOrCreateNotNprofileWithZeros();
    // Sets the count of every window without sequence (non-N fraction exactly 0, or no non-N
    // entry at all) to 0.
    void setRCountToZeroForNNNN();

    // ---- allele frequencies per window ----
    // Sweeps the SNPs of this chromosome (ascending positions, as SNPAssigner builds them) over
    // the windows, comparing SNP positions directly with window starts and ends. Appends one
    // value to `BAF` and one text to `BAFvalues` per window, so both must be empty before.
    // A window's text lists the frequencies of its informative SNPs (status not 0, value not
    // -1) joined by ";" in six-significant-digit form, in SNP order; its BAF ends as 0.5 plus
    // the median distance of those frequencies from 0.5, or -1 when it has none, has no ratio
    // (ratio -1, or no ratio entry), or its nearest-to-0.5 SNP has frequency 0; 1 when its SNPs
    // all have frequency 1. Prints "..Total  SNPs: <n>\n" on standard output.
    void addBAFinfo(const ChromSNP& snps);
    std::string getBAFvaluesAt(int i) const;

    // ---- ratios -------------------------------------------------------------------------------
    // Every variant leaves one value per window in `ratio`; a window it cannot normalise gets -1,
    // and so does any quotient that comes out not finite (a zero divisor). The quality values
    // they test come from the tool's globals minMappabilityPerWindow and uniqueMatch. Values
    // beyond the end of a profile (GC, non-N, mappability, the control's windows) are missing.

    // ratio = count / polynomial(GC) / (mappability with uniqueMatch, else non-N fraction) for
    // windows with a count, GC above 0 and a quality value (mappability when uniqueMatch is set or
    // a mappability profile exists, else the non-N fraction) above minMappabilityPerWindow; a
    // negative quotient becomes 0. `coefficients`: degree + 1 values, highest power first.
    void calculateRatio(const double* coefficients, int degree);
    // A second GC pass over the existing ratios: ratio / polynomial(GC), same window tests (without
    // the uniqueMatch rule), no division by the quality value; a negative result becomes 0.
    void recalculateRatio(const double* coefficients, int degree);
    // ratio = count / polynomial(the control's count) where the control has the window and a count
    // other than 0; a negative quotient becomes -1.
    void calculateRatio(const CNAssignerChr& control, const double* coefficients, int degree);
    // ratio / the control's ratio where the control's ratio is above 0; negative becomes -1.
    void recalculateRatio(const CNAssignerChr& control);
    // Every present ratio divided by `divisor`.
    void recalculateRatio(float divisor);
    // Every present ratio r becomes (r - normalLevel * contamination) / (1 - contamination),
    // floored at 0.
    void recalculateRatioWithContam(float contamination, float normalLevel);
    // ratio 1 where the window has a count and a positive non-N fraction, else -1.
    void setAllNormal();
    // count / (control count * a + b) in double where the control's count is not 0 (no sign test).
    void calculateRatio(const CNAssignerChr& control, double a, double b);
    // count / control count / divisor where the control's count is not 0.
    void calculateRatio(const CNAssignerChr& control, float divisor);
    // Grows `ratio` to `length` entries with -1 (missing), for a normalisation that could not run.
    void fillMissingRatio();
    int getRatioLength() const;

    // ---- GC-content and non-N profiles -----------------------------------------------------------
    // Computes GCprofile and notNprofile from the chromosome's FASTA file in `folder`, the first
    // of <name>, <name>.fa, <name>.fasta, chr<name>.fa, chr<name>.fasta that opens. An optional
    // first line starting with '>' is skipped; line ends are not positions. Adjacent windows: non-N
    // = (bases - N) / bases, GC = GC bases / non-N bases (-1 without non-N bases). Overlapping
    // windows: non-N = 1 and GC = GC bases / (width - upper-case N), -1 when that is below 1. A
    // window without any base (past the sequence's end, or no file) gets GC -1 and non-N 0.
    void fillCGprofile(const std::string& folder);
    int getCGprofileLength() const;
    int getNotNprofileLength() const;

private:
    // The window grid: chrLength / step + 1 windows of count 0, with ends when they overlap.
    void makeWindows(int windowSize, int chrLength, int step);

    int ploidy;
    float normalContamination;
    int chrLength;
    int length;
    int windowSize;
    int step;
    bool medianCalculated;
    bool smoothed;
    std::string chromosome;
    std::vector<int> coordinates;
    std::vector<int> ends;
    std::vector<float> readCount;
    std::vector<float> ratio;
    std::vector<int> breakPoints;
    std::vector<int> fragmentLengths_notNA;
    std::vector<int> fragmentLengths;
    std::vector<float> medianValues;
    std::vector<float> medianProfile;
    std::vector<float> SDs;
    std::vector<float> GCprofile;
    std::vector<float> notNprofile;
    std::vector<float> mappabilityProfile;
    std::vector<float> smoothedProfile;
    std::vector<float> BAF;
    std::vector<std::string> BAFvalues;
    std::vector<float> BAFprofile;
    std::vector<float> fittedBAFProfile;
    std::vector<std::string> BAFsymbol;
    std::vector<float> estimatedBAFuncertainty;
    std::vector<std::string> BAFsymbPerFrg;
    std::vector<float> estimatedBAFuncertaintyPerFrg;
};

// a followed by every element of b, in b's order, that is not in the result yet; not sorted.
std::vector<int> merge_no_dups(const std::vector<int>& a, const std::vector<int>& b);

#endif
