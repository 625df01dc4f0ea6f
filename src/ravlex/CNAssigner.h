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
