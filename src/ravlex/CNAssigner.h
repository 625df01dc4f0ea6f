#ifndef RAVLEX_CNASSIGNER_H
#define RAVLEX_CNASSIGNER_H

#include <cstdint>
#include <map>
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
    // Adjacent windows (step = windowSize): one window of count 0 for every windowSize bases
    // begun, the last one holding the chromosome's last base (and ending there).
    // A window size of 0 prints "Error: windowSize is zero\n" on standard error and ends the
    // process with status -1 (a negative one prints "Error: windowSize is negative\n").
    CNAssignerChr(int windowSize, int chrLength, const std::string& name);
    // Windows every `step` bases, one for every start below chrLength, of count 0; with
    // step < windowSize the windows overlap and `ends` holds their ends, none past the
    // chromosome's last base (chrLength - 1). A window size of 0 prints
    // "Error: windowSize is Zero\n" and a step below 1 "Error: step is not positive\n" on
    // standard error; both end the process with status -1.
    CNAssignerChr(int windowSize, int chrLength, const std::string& name, int step);

    // Counts one read at position `pos` into every window that contains it; `step` is the
    // analyzer's step (equal to the member). A position outside the windows (beyond the last
    // one, or negative) prints "Reaching EOF for chr <name>, position <pos>\n" on standard
    // output and counts nothing.
    void mappedPlusOneAtI(int pos, int step);
    // Positions as the inputs write them (compared directly with the 0-based window starts)
    // belong to window pos / step; the last window, when it ends with the chromosome, also
    // holds the position chrLength, so that the chromosome's last base written 1-based has a
    // window. windowOf gives that window, or -1 for a position past it or negative; reachOf(i)
    // the last position window i holds (its end, or chrLength for that last window).
    int windowOf(int pos) const;
    int reachOf(int i) const;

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
    // ends[i] when `ends` has an entry i, else start + windowSize - 1 cut to chrLength - 1.
    int getEndAtBin(int i) const;
    // Whether window i covers fewer bases than windowSize: the chromosome's end cuts it short
    // (its last window, every window of a chromosome shorter than one, and with overlapping
    // windows the last ones that reach its end).
    bool isShortWindow(int i) const;
    // readCount[i] as a whole window would hold it: a short window's count scaled by windowSize
    // over the bases it covers; any other count, and -1 (missing), as it is; -1 past readCount.
    // The ratios read counts so: a short window's own count, in the fit's tail, would read as a
    // loss or a gain. The stored and printed counts stay the reads counted.
    float getFullWindowValueAt(int i) const;
    int getChrLength() const;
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
    void clearSmoothedProfile();
    // Sizes of the members the table writers read, so that a profile never produced (or produced
    // for fewer windows) reads as missing rather than past its end.
    int getReadCountLength() const;
    int getMedianProfileLength() const;
    int getSmoothedProfileLength() const;
    int getBAFLength() const;
    // Entries of BAFprofile, fittedBAFProfile, BAFsymbol and estimatedBAFuncertainty (made together).
    int getBAFProfileLength() const;
    // Per-segment entries: medianValues, and the genotypes with their uncertainties.
    int getNumberOfSegments() const;
    int getBAFsymbPerFrgLength() const;
    // Removes the windows (counts, starts, ends) starting at or past `chrLength` and cuts the
    // ends to chrLength - 1; returns the whole reads the removed windows held. For profiles
    // the count-file reader built, before their length is set.
    int64_t keepWindowsWithin(int chrLength);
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

    // ---- segments: medians, levels and flanks ---------------------------------------------------
    // Segment k covers windows (k = 0 ? 0 : breakPoints[k-1] + 1) .. (k < S-1 ? breakPoints[k] :
    // length - 1). Ratio windows beyond the end of `ratio` (a profile that was never normalised)
    // are missing, and so are allele-frequency windows beyond the end of `BAF`.

    // Segments the ratio profile into `breakPoints` (calculateBreakpoints_general); returns the
    // number of non-missing windows, or -1 when the segmentation gave up (breakPoints unchanged).
    int calculateBreakpoints(double threshold, int ignored, int breakPointType);
    // Segments the allele-frequency profile and merges its breakpoints into `breakPoints`
    // (sorted ascending, no duplicates); returns the segmentation's result.
    int calculateBAFBreakpoints(double threshold, int ignored, int breakPointType);
    // Replaces the breakpoints (ascending window indexes, each the last window of a segment), for
    // a segmentation made elsewhere.
    void setBreakPoints(const std::vector<int>& breakpoints);
    // Closes every segment into its median (-1 when it has no non-missing ratio or fewer than
    // sqrt(windows)), merging a segment shorter than minCNAlength windows into the next one (the
    // last segment always closes). Fills the per-segment medians, window counts, non-missing
    // counts and spreads (`SDs`, the sample deviation around the median), the per-window median
    // profile and, when allele frequencies exist, the genotype of each segment (getBAFinfo) with
    // its per-window profiles. A ploidy other than the profile's own is adopted after a warning
    // on standard error. Progress goes to standard output.
    void calculateCopyNumberMedian(int ploidy, int minCNAlength);
    // The plain form: medians (-1 with at most about half the windows non-missing), lengths,
    // non-missing counts and spreads appended per segment; no merging, no genotypes.
    void calculateCopyNumberMedian();
    // The whole-number level of segment k: median * ploidy rounded (halves up; truncated for a
    // median <= 0) over ploidy, -1 for a segment without median; a confident genotype (uncertainty
    // below 0.5) of another copy number replaces it by its own copy number / ploidy.
    float getLevelAt(unsigned k, int ploidy) const;
    // The first segment after k with a level >= 0 and more than minLength windows, or -1.
    int nextNoNAIndex(int k, int ploidy, int minLength) const;
    // The median and the window count of the first segment after k with a level above 0; -1 and
    // 0 when there is none.
    float nextNoNAMedian(int k, int ploidy) const;
    int nextNoNALength(int k, int ploidy) const;
    // Segments with at least one non-missing ratio.
    int getNumberOfGoodFragments() const;
    // Re-levels runs of short segments (at most flankLength / step non-missing windows) next to a
    // gap (a segment without median of at least minGapLength windows) and at both ends of the
    // chromosome, each run to one common median.
    void recalcFlanks(int flankLength, int minGapLength);
    // Gives segments first..last one median of all their non-missing ratios (-1 without values,
    // or with a single value over more than two windows), also into the median profile.
    void recalcFlanksForIndeces(int first, int last);
    // Clears short segments (at most flankLength / windowSize non-missing windows) next to
    // segments without median and at the chromosome ends.
    void deleteFlanks(int flankLength);
    void deleteFragment(int k);
    // Sums of squared standardised distances of the segment medians from their levels, for the
    // ploidy estimate: getXiSum with a floor on the spread; calculateXiSum with per-level spreads
    // and expected values from the maps (a level absent from a map reads as 0), or with the
    // segment's own spread (segments with a spread of 0 or none left out).
    double getXiSum(int ploidy, float minSD) const;
    double calculateXiSum(int ploidy, const std::map<float, float>& sds, const std::map<float, float>& expected) const;
    double calculateXiSum(int ploidy, const std::map<float, float>& sds) const;

    // ---- GC-content and non-N profiles -----------------------------------------------------------
    // The FASTA file of chromosome `name` in `folder`: the first of <name>, <name>.fa,
    // <name>.fasta, chr<name>.fa, chr<name>.fasta that opens for reading and is no folder. Empty
    // when none does, with `why` (when given) the first of them that is there but cannot be read
    // and the system's reason ("<path>: <reason>"), or, when none is there, the names tried and
    // the reason. Prints nothing. Thread-safe.
    static std::string fastaPath(const std::string& folder, const std::string& name, std::string* why = nullptr);
    // Computes GCprofile and notNprofile from the chromosome's FASTA file in `folder`, the one
    // fastaPath names. An optional
    // first line starting with '>' is skipped; line ends are not positions. Adjacent windows: non-N
    // = (bases - N) / bases, GC = GC bases / non-N bases (-1 without non-N bases). Overlapping
    // windows: non-N = 1 and GC = GC bases / (width - upper-case N), -1 when that is below 1. A
    // window without any base (past the sequence's end, or no file) gets GC -1 and non-N 0.
    void fillCGprofile(const std::string& folder);
    // The positions fillCGprofile reads from the FASTA file `path`: its bytes after an optional
    // first line starting with '>', line ends ('\n', '\r') not counted. -1 when it cannot be
    // opened or read. Prints nothing. Thread-safe.
    static long fastaLength(const std::string& path);
    int getCGprofileLength() const;
    int getNotNprofileLength() const;

private:
    // The window grid: chrLength / step + 1 windows of count 0, with ends when they overlap.
    void makeWindows(int windowSize, int chrLength, int step);
    // ratio[i], or -1 (missing) beyond the end of `ratio`.
    float ratioOrMissing(int i) const;
    // The first window of segment k (from the per-segment window counts).
    int segmentStart(int k) const;
    // `values` with -1 for every window up to `length` it lacks.
    std::vector<float> paddedToLength(const std::vector<float>& values) const;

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
