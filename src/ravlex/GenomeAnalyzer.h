#ifndef RAVLEX_GENOMEANALYZER_H
#define RAVLEX_GENOMEANALYZER_H

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "ravlex/Aberration.h"
#include "ravlex/CNAssigner.h"

class SNPAssigner;
class ChromSNP;

// The genome-wide analysis of one sample (or of the control): one window profile per
// chromosome in reading order, a map from chromosome name (without "chr") to the profile's
// position, the window geometry, read totals, ploidy, sex, normal-cell contamination and the
// called aberrations. The analyzer owns all of them. Iterating the name map visits chromosomes
// in byte-wise name order (1, 10, 11, ..., 2, ..., X, Y); every table writer walks it.
// Invariant: each map entry's index addresses the profile of that name. Not thread-safe.
// The sections below are defined in GenomeAnalyzer.cpp and in the files beside it that its head
// names: read counting in GenomeAnalyzerCounting.cpp, the profiles, caches and capture regions in
// GenomeAnalyzerProfiles.cpp, normalisation in GenomeAnalyzerNormalisation.cpp, the output tables
// and the count cache's record in GenomeAnalyzerTables.cpp.
class GenomeAnalyzer {
public:
    GenomeAnalyzer();

    int getWindowSize() const;
    void setStep(int step);
    // Stores the fraction of normal cells and hands it to every profile, in vector order.
    void setNormalContamination(float normalContamination);
    // Stores the sex ("XX" or "XY"). For "XX" the first profile whose name contains a Y is
    // removed ("..Will not consider chrY..\n" on standard output) together with its own map
    // entry ("..dropping  chrY \n", or "..Was not able to drop chrY \n" when the map did not
    // point at it); the indexes above it move down by one. Without such a profile nothing happens.
    void setSex(const std::string& sex);
    bool ifHasBAF() const;
    void setBAFtrue();
    int64_t getTotalNumberOfPairs() const;
    // The position of the named chromosome's profile, or -1 when the name is not mapped.
    int findIndex(const std::string& name) const;

    // ---- allele frequencies per window ----
    // Sets hasBAF_ and fills the per-window allele frequencies of every profile from its
    // chromosome's SNP list (CNAssignerChr::addBAFinfo), walking the name map in its order and
    // printing "..Calculate BAF per window for chr<name>\n" on standard output before each.
    // Runs once, after normalisation. A chromosome without a profile prints "An error occurred
    // in GenomeCopyNumber::addBAFinfo: could not find an index for <name>\n", one without a SNP
    // list "... could not find an SNP index for <name>\n", on standard error; both end the
    // process with status -1.
    void addBAFinfo(const SNPAssigner& snps);

    // ---- read counting ---------------------------------------------------------------------------
    // Counting ends the process with status -1 after a message on standard error when its input
    // is unusable: a chromosome-length file it refuses, a step outside 0 < step <= window, a
    // format and orientation that match no rule, a damaged or truncated input, no read counted.

    // The counting run: a step of -1 means the window; one profile of `window`-wide windows every
    // `step` bases per chromosome of `chrLenFile` (readGenomeBuildInfoFile), then fillMyHash.
    void getCN(const std::string& reads, const std::string& format, const std::string& orientation,
               const std::string& chrLenFile, int window, int step);
    // The same with the window chosen so that it holds about 1 / cv^2 reads (adjacent windows).
    void getCN(const std::string& reads, const std::string& format, const std::string& orientation,
               const std::string& chrLenFile, float coefficientOfVariation);
    // Counts the reads of a BAM file (format "bam"/"BAM" or a path ending in ".bam"; any path not
    // ending in ".gz" is read as BAM), of a gzip-compressed text file (".gz") or of a text pileup
    // (format "pileup"/"alnkit pileup", plain or gzip-compressed) into the profiles. Both read
    // totals receive the number of reads counted. Any other input counts nothing. Memory that
    // runs out while the reads are read ends the process with ravlex_out_of_memory's line for the
    // path and status 1, never with the line of a damaged input.
    void fillMyHash(const std::string& reads, const std::string& format, const std::string& orientation, int window,
                    int step);
    // Whether fillMyHash reads `reads` of `format` as a BAM file.
    static bool readAsBAM(const std::string& reads, const std::string& format);
    // Whether the BAM file `reads` gives each chromosome of `names` (without "chr") that its
    // header lists (its names compared without "chr", the first of a name) the length of
    // `lengths`, as the chromosome-length file `chrLenFile` does: a window laid out past the
    // reference's end holds no reads, and a read past the end of a shorter one is not counted.
    // Reads the header alone, and only of a regular file or a URL (a pipe would give its bytes to
    // this look and none to the counting); true when the file cannot be opened (the counting then
    // says why). False after one line on standard error: "Error: chromosome <name as the header
    // spells it> is <n> bases long in <chrLenFile> and <m> in the header of <reads>: ..."; false
    // too for a file without a BAM header, after the lines its counting would end with (the
    // reader's, "[main_samview] fail to read the header from ..." and "Error: can not read reads
    // from ..."). Not thread-safe (standard error).
    static bool readsLengthsAgree(const std::string& reads, const std::vector<std::string>& names,
                                  const std::vector<int>& lengths, const std::string& chrLenFile);
    // Counts every record of a BAM file as its SAM line with decimal flags; `format` is not used.
    // Returns the reads counted; 0 when the file cannot be opened or has no BAM header (with a
    // "[main_samview]" message); -1 after "[main_samview] truncated file.\n" for a cut-short or
    // damaged file. Memory that runs out while the file is read ends the process with
    // ravlex_out_of_memory's line for the path and status 1.
    int64_t ReadAndProcessBAM(const std::string& path, const std::string& format, const std::string& orientation);
    // Counts one input line of `format` ("sam"/"SAM", "eland"/"Eland" paired, "bowtie"/"Bowtie"
    // single-end, "pileup"/"alnkit pileup") with mate orientation `orientation` ("0": single-end,
    // else the two strand letters of a proper pair, such as "FR"). Returns the reads the line
    // contributed: 0 or 1, or the read starts of a pileup line. Reads on chromosomes not in the
    // analysis, at a negative position or not matching the orientation are not counted.
    int processRead(const std::string& format, const std::string& orientation, const std::string& line);
    // Counts a bowtie-style read pair given as two lines; true when it was counted.
    bool processReadWithAlignment(const std::string& format, const std::string& orientation, const std::string& line1,
                                  const std::string& line2);

    // ---- GC-content, non-N and mappability profiles ------------------------------------------------
    // Appends the GC, non-N and (from lines of exactly five fields) mappability values of a GC
    // profile file (name, start, GC, non-N[, mappability]) to the chromosomes it names. Returns
    // the step the file was written with (its first non-zero start). When that differs from the
    // analyzer's step, or a chromosome of the file has another number of windows than its profile,
    // every profile read so far is emptied again and the file's step (for a window-count mismatch
    // -1, after a message on standard error) is returned: the caller recomputes the profile. A
    // chromosome the file does not hold stays without values (its windows are missing); windows
    // whose line has no mappability value get -1 when others have one. An unreadable file or one
    // without a usable line ends the process with status -1.
    int readCGprofile(const std::string& path);
    // Computes the GC and non-N profiles of every chromosome from its FASTA file in `folder`
    // (CNAssignerChr::fillCGprofile), in profile order. Returns true; false, with no profile
    // touched, when sequencesReadable refuses the folder for the analyzer's chromosomes.
    bool fillCGprofile(const std::string& folder);
    // Whether `folder` is a folder that holds a readable FASTA file (CNAssignerChr::fastaPath)
    // for each of the chromosomes `names`. False after one line on standard error: "Error: the
    // folder of chromosome sequences (chrFiles) <folder>: <reason>", or "Error: no readable
    // FASTA file of chromosome <name> in chrFiles: <what fastaPath found>". Not thread-safe.
    static bool sequencesReadable(const std::string& folder, const std::vector<std::string>& names);
    // Whether the FASTA file in `folder` of each chromosome of `names` (CNAssignerChr::fastaPath)
    // holds the length of `lengths` that the chromosome-length file `chrLenFile` gives, counted
    // as fillCGprofile reads it (CNAssignerChr::fastaLength): windows past the sequence's end
    // would get no GC content. A file that is no regular file, or cannot be read, is passed over
    // (fillCGprofile says why). False after one line on standard error: "Error: chromosome
    // <name> is <n> bases long in <chrLenFile> and <m> in <FASTA file>: ...". Not thread-safe.
    static bool sequenceLengthsAgree(const std::string& folder, const std::vector<std::string>& names,
                                     const std::vector<int>& lengths, const std::string& chrLenFile);
    // The step readCGprofile takes from the GC profile `path`: the first non-zero start, rounded
    // up, of its lines of four fields or more. 0 when it has none, cannot be read or is no
    // regular file (a pipe would give its lines to this look and none to readCGprofile).
    // Prints nothing.
    static int profileStep(const std::string& path);
    // Reads a character-coded mappability file ("~chr<name>" lines start a chromosome, "!" marks
    // a uniquely mappable base) into the mappability profiles: per window the share of such bases.
    void readMappabilityFile(const std::string& path);

    // ---- window-count caches and capture regions -----------------------------------------------
    // Rebuilds a freshly made analyzer from a window-count file (name, start[, end], count per
    // line, one chromosome's lines together). The window size and step come from the file unless
    // the step was set before. An unreadable file, or one that yields no positive window size or
    // step, ends the process with status -1. With a readable chromosome-length file
    // `chrLenFile`, a chromosome it lists keeps only the windows that start below its length
    // (files of earlier versions hold one more) and gets that length; otherwise (or for a
    // chromosome it does not list) the length is the windows times the window size. The
    // length file is read without messages.
    void getCN(const std::string& path, const std::string& chrLenFile = std::string());
    // The window size and step that getCN(path) would take from a window-count file read by a
    // fresh analyzer (no step set before), into `window` and `step`, and with `chromosomes` the
    // names of its profiles in the file's order; prints nothing. False when the file cannot be
    // opened or gives no positive window size or step (getCN(path) refuses it).
    static bool countFileWindows(const std::string& path, int& window, int& step,
                                 std::vector<std::string>* chromosomes = nullptr);

    // What a count cache is counted from and with: the reads file as configured, its format and
    // mate orientation, the windows (a window of 0: whatever windows the cache holds), and the
    // chromosomes of the chromosome-length file, names (without "chr") and lengths in its order
    // (none: whatever chromosomes the cache holds).
    struct CountSettings {
        std::string reads, format, orientation;
        int window = 0, step = 0;
        std::vector<std::string> chromosomes;
        std::vector<int> lengths;
    };
    // The record of the settings beside a count cache: "<cache>.settings".
    static std::string countRecordPath(const std::string& cache);
    // Whether the count cache `cache` may stand for counting with `run`; when it may not, `why`
    // says so in a few words ("its windows are 1000 bases every 1000, not 5000 every 5000").
    // It stands when it is not older than the reads, holds usable windows of the run's size
    // and step, and its record says it was counted from these reads as they are now (size and
    // time), with this format and orientation (one the run leaves empty is not compared: it
    // could count nothing), for the run's chromosomes (names and lengths, in order), and that
    // the cache is as it was written (its size and CRC-32). A record of an earlier version,
    // which gives no chromosomes, does not stand for a run that gives them: its chromosomes are
    // not known. Without a readable reads file the reads' size and time are not compared, and a
    // cache without a record stands when it holds the run's chromosomes, by name (it is all
    // there is to go on); with one, a cache without a record does not stand: it may hold counts
    // of other settings. Prints nothing.
    static bool countFileStands(const std::string& cache, const CountSettings& run, std::string& why);
    // Restricts the analysis to the capture regions of a sorted BED file: every window's non-N
    // value becomes the covered fraction of it, and the counts of windows without coverage become
    // 0. Returns the length of the shortest region (the genome length before, without regions).
    long focusOnCapture(const std::string& path);

    // ---- normalisation -------------------------------------------------------------------------
    // The fits use the windows of the autosomes (names without X and Y) and end the process with
    // status -1 for a degree outside 1..10 and for the fatal conditions of the median operations.
    // Each returns true when it computed the ratios. A fit whose first regression or whose EM
    // refinement fails returns false after its message on standard error and leaves every ratio
    // profile that was not computed before all missing (-1): nothing that follows has meaning.
    // A window that its chromosome's end cuts short gets its ratio as a whole window with its
    // reads per base would (CNAssignerChr::getFullWindowValueAt, in sample and control alike).

    // GC-content fit of the counts, then every chromosome's CNAssignerChr::calculateRatio(coefficients).
    bool calculateRatioUsingCG(int degree, bool intercept, float minExpectedGC, float maxExpectedGC);
    // GC-content fit of the existing ratios, then every chromosome's recalculateRatio(coefficients).
    bool recalculateRatioUsingCG(int degree, bool intercept, float minExpectedGC, float maxExpectedGC);
    // Fit of the counts against the control's counts, then every chromosome's ratio from it (X and
    // Y halved in an XY sample). A chromosome the control lacks throws "No such chromosome".
    bool calculateRatio(GenomeAnalyzer& control, int degree, bool intercept);
    // Divides every ratio by the control's ratio (X and Y halved in an XY sample). A chromosome the
    // control lacks throws "No such chromosome".
    void calculateRatioUsingCG(GenomeAnalyzer& control);
    // Corrects every ratio for a fraction of normal cells strictly between 0 and 1 (else the
    // process ends with status -1).
    void recalculateRatio(float contamination);
    void setPloidy(int ploidy);
    void setAllNormal();
    // Median count of the autosome windows with a count and a GC value within gc +- interval
    // (retried once with 4 x interval).
    float calculateMedianAround(float interval, float gc);
    // Median positive ratio of the autosome windows with a GC value within gc +- interval.
    float calculateMedianRatioAround(float interval, float gc);
    // Median count of the autosome windows whose control count lies within count +- interval;
    // -1 (with a warning) when there is none.
    double calculateMedianAround(GenomeAnalyzer& control, float interval, float count);
    // Floor of the median positive autosome count.
    int calculateMedianReadCountPerWindow();
    // A copy of the named chromosome's profile; an unknown name throws "No such chromosome".
    CNAssignerChr getChrCopyNumber(const std::string& name);
    int64_t getNormalNumberOfPairs() const;
    float getMedianRatio();
    float getMedianCopyNumber();
    float calculateNormalizationConstant(GenomeAnalyzer& other);

    // ---- segments, copy numbers and aberrations ----------------------------------------------------
    // Progress lines go to standard output. Chromosomes are visited in profile order.

    // Segments every chromosome's ratio profile; a chromosome whose segmentation gives up keeps
    // its breakpoints ("..failed to find aberrations  on chr<name>\n" on standard error).
    void calculateBreakpoints(double threshold, int breakPointType);
    // Segments every chromosome's allele-frequency profile and merges the breakpoints in.
    void calculateBAFBreakpoints(double threshold, int breakPointType);
    // Every chromosome's segment medians (CNAssignerChr::calculateCopyNumberMedian) at ploidy_.
    void calculateCopyNumberMedians(int minCNAlength);
    // Stores the flank length (bases) and re-levels every chromosome's flanks.
    void recalcFlanks(int flankLength, int minGapLength);
    void deleteFlanks(int flankLength);
    // Turns the segments into whole copy numbers: segments without a level are filled from their
    // neighbours as breakPointType says (0, 1, 3: the nearer-longer neighbour; 2: the normal
    // level next to a normal neighbour; 4: only between two equal normal neighbours, else left
    // missing; other values: the normal level), neighbours of equal copy number, genotype and
    // uncertainty merge, every chromosome's smoothed profile is rebuilt (copy number / ploidy per
    // window), Aberrations_ is rebuilt from the merged segments that differ from the normal copy
    // number (or, with allele frequencies, from the normal genotype), and the share of the
    // genome at each positive copy number is printed.
    void calculateCopyNumberProbs_and_genomeLength(int breakPointType);

    // ---- somatic and germline labelling ------------------------------------------------------------
    std::vector<Aberration> getCNVs() const;
    int getPloidy() const;
    // Labels every aberration "germline" (fraction 1) when one control aberration of the same
    // direction, widened by 3 windows, covers it, else "somatic" with the fraction of its windows
    // that such control aberrations cover. X and Y of an XY sample are judged against half the
    // ploidies.
    void calculateSomaticCNVs(std::vector<Aberration> controlCNVs, int controlPloidy);

    // ---- output tables -----------------------------------------------------------------------------
    // Each writer builds its table in a temporary file beside `path` and renames it over `path`
    // once it is complete, so a table is either whole or absent. Returns true when the table was
    // written; false after "Error: unable to write <path>: <reason>\n" on standard error (no file
    // is left behind). Chromosomes come in name-map order; floats in the default stream form.

    // Window counts: name, start[, end when windows overlap], count per line ("saving  counts
    // into <path>\n" on standard output). Counts that are whole numbers print in full.
    bool writeCN(const std::string& path);
    // writeCN, then the record of the settings the counts were counted with beside it
    // (countRecordPath), written the same way, for a count cache: a saving, whose failure is for
    // the caller to report. False, with `why` "<path>: <reason>" and nothing printed, when
    // either could not be written; the counts are then removed again (a cache without its
    // record would only be counted again).
    bool writeCN(const std::string& path, const CountSettings& counted, std::string& why) const;
    // GC profile: name, start, GC, non-N[, mappability] per line ("CG-content printed into
    // <path>\n"). Windows beyond a profile's end print GC -1, non-N 0 (and mappability -1).
    bool printCGprofile(const std::string& path);
    // Ratio table with its header; medians and copy numbers once medians exist, allele-frequency
    // columns with allele frequencies. Missing values print -1.
    bool printRatio(const std::string& path);
    // Allele-frequency table of the heterozygous SNPs that lie within the windows. A chromosome
    // without a SNP list prints " could not find an SNP index for <name>\n" on standard error
    // and ends the process with status -1 before anything is written.
    bool printBAF(const std::string& path, const SNPAssigner& snps);
    // Aberrations with a copy number of at least 0, one printAberration line each.
    bool printCNVs(const std::string& path);
    // The rows of one chromosome (its first "chr" removed; nothing for an unknown name).
    void printCopyNumber(const std::string& chromosome, std::ostream& out) const;
    void printCGprofile(const std::string& chromosome, std::ostream& out) const;
    void printRatio(const std::string& chromosome, std::ostream& out) const;
    void printBAF(const std::string& chromosome, std::ostream& out, const ChromSNP& snps) const;
    // One chromosome's rows without header into a file of its own (written like the tables; a
    // failure is reported on standard error only).
    void printRatio(const std::string& chromosome, const std::string& path) const;
    void printCopyNumber(const std::string& chromosome, const std::string& path) const;

    // ---- ploidy, variance and contamination estimates ----------------------------------------------
    // Chooses ploidy_ among 1..6 by the smallest calculateXiSum (computing medians first when the
    // first chromosome has none).
    void calculatePloidy(int minCNAlength);
    // ploidy * 15 + the sum of squared standardised median deviations / the segments with data.
    double calculateXiSum(int ploidy);
    // Per level (round_by_ploidy of the window's median), the spread of the ratios around the
    // level, or around their median (which calculateSDAndMed also returns); existing entries kept.
    void calculateSDs(int ploidy, std::map<float, float>& sds);
    void calculateSDAndMed(int ploidy, std::map<float, float>& sds, std::map<float, float>& medians);
    // The variance of the ratios around 1 in windows whose median lies within 0.5 / ploidy of 1;
    // the deviations go to "example.txt" in the working directory, one per line. -1 with fewer
    // than two such windows.
    float calculateVarianceForNormalCopy(int ploidy);
    void printPloidy(const std::string& path) const;
    void printPloidy(std::ostream& out) const;
    // The fraction of normal cells implied by the autosome windows whose level is neither 1 nor
    // outside (0, 2), weighted by their segment's non-missing window count; 0 when none gives a
    // value or the estimate is negative.
    float evaluateContamination();

protected:
    std::vector<CNAssignerChr> chrCopyNumber_;
    std::map<std::string, int> chromosomesInd_;
    int windowSize_;
    int step_;
    int64_t totalNumberOfPairs_;
    int64_t normalNumberOfPairs_;
    double genomeLength_;
    int ploidy_;
    double ploidyPvalue_;
    double genomeCopyNumberSum_;
    std::map<int, double> copyNumberProbs_;
    int flankLength_;
    std::vector<Aberration> Aberrations_;
    bool hasBAF_;
    bool somaticCalculated_;
    float normalContamination_;
    std::string sex_;

private:
    // The lines of a window-count file, read into this fresh analyzer's profiles with the window
    // size and (unless set before) the step they give; false when the file cannot be opened.
    bool readCountLines(const std::string& path);
    // Hands `reads` reads at `pos` to the named chromosome's profile; returns `reads`, or 0 for a
    // chromosome outside the analysis or a negative position.
    int countReadAt(const std::string& chromosome, int pos, int reads);
    // The profile of the named chromosome; an unknown name throws "No such chromosome".
    const CNAssignerChr& chromosomeOf(const std::string& name) const;
    // Whether the fits take the windows that a chromosome's end cuts short as whole windows
    // would hold them (CNAssignerChr::getFullWindowValueAt), as the ratios always do: only when
    // the autosomes have no whole window to tell what one holds. Otherwise each fit stays what
    // it is on the whole windows: the count fits take every count as counted (a short window's
    // own count hardly moves them: against the control's it shrinks with it and stays near the
    // curve, against GC content it falls to a copy number below the ploidy, out of the
    // regression), and the fit on ratios leaves the short windows out (their ratios, read at
    // scaled counts, carry the noise of fewer reads).
    bool fitsScaleShortWindows() const;
    // visit(count, control's count) for each window of the autosomes, up to the shorter of the
    // two profiles, the counts as the fits take them (fitsScaleShortWindows); a chromosome the
    // control lacks throws as chromosomeOf does.
    template <class Visit> void eachAutosomeWindow(const GenomeAnalyzer& control, Visit visit) const;
    // Every ratio profile that a failed fit left short becomes all missing.
    void markRatiosMissing();
    // The GC-content fit behind calculateRatioUsingCG (counts) and recalculateRatioUsingCG
    // (`onRatios`, ratios): medians on the GC grid, the first regression, then the EM refinement
    // on the qualifying autosome windows; the coefficients go to `c`. False after its message when
    // a regression or the EM fails.
    bool fitGCcontent(bool onRatios, int degree, bool intercept, float minExpectedGC, float maxExpectedGC,
                      std::vector<double>& c);
    // The profile of the named chromosome after its first "chr" is removed, or null.
    const CNAssignerChr* profileNamed(const std::string& chromosome) const;
    // The profile at a map index, or null when the index addresses none.
    const CNAssignerChr* profileAt(int index) const;
    // The rows of one profile in each table.
    void countRows(const CNAssignerChr& chr, std::ostream& out) const;
    void gcRows(const CNAssignerChr& chr, std::ostream& out) const;
    void ratioRows(const CNAssignerChr& chr, std::ostream& out) const;
    void bafRows(const CNAssignerChr& chr, std::ostream& out, const ChromSNP& snps) const;
    // Every profile's rows by `rows`, in name order, written like the tables into `path`, then
    // "<done> into <path>\n" on standard output; false when the file could not be written (with
    // `why` given, "<path>: <reason>" there instead of the message).
    using RowsOf = void (GenomeAnalyzer::*)(const CNAssignerChr&, std::ostream&) const;
    bool writeRows(const std::string& path, RowsOf rows, const char* done, std::string* why = nullptr) const;
    // 0.5 for X and Y (any name holding X or Y) of an XY genome, else 1.
    float normalLevelOf(const std::string& chromosome) const;
    // The stages of calculateCopyNumberProbs_and_genomeLength: the state one call carries from
    // chromosome to chromosome, and the walk over one chromosome's segments.
    struct CopyNumberCall;
    struct SegmentWalk;
    // Copy numbers, candidates and smoothed levels of one chromosome's segments.
    void callCopyNumbers(CNAssignerChr& chr, CopyNumberCall& call);
    // The level a segment without a median takes from its neighbours, as the call's
    // breakPointType says (-1 under type 4 when it takes none); sets the walk's genotypes.
    float levelFromNeighbours(const CNAssignerChr& chr, int k, int len, CopyNumberCall& call, SegmentWalk& walk) const;
    // Closes the walk's open candidate over windows s..e: its length into the shares, an
    // aberration when it is one, its level into the smoothed profile.
    void closeCandidate(CNAssignerChr& chr, CopyNumberCall& call, const SegmentWalk& walk, int s, int e, bool lastOne);
};

// ---- read counting helpers ---------------------------------------------------------------------

// Reads a chromosome-length file (name and length, or index, name and length, per tab-separated
// line; "#" lines and empty lines skipped, a CR before a line's end passed over) into `names`
// (first "chr" removed) and `lengths`, keeping chromosomes of positive length in file order (a
// length of 0 drops its line). Returns true, printing nothing; false after a message on standard
// error, with `names` and `lengths` holding what came before, when the file cannot be read
// ("<path>: <reason>" and "Error: unable to open <path>") or holds a line of one field ("Error: <path> line <n>: a line
// must give a chromosome's name, a tab and its length: <line>", then the format reminder "incorrect file with
// chromosomes <path>..."; blanks part no fields), of more than three fields (a FASTA index's five: "Error: <path> line
// <n>: <k> fields, where a line takes 2 (name, length) or 3 (id, name, length); of a FASTA index (.fai) take the
// first two: cut -f 1,2 <path>"), without a name, with a length that is no whole number from 0 to 2147483647, or with
// a name listed before (each "Error: <path> line <n>: ..." in one line), and when it lists no chromosome ("Error:
// <path> lists no chromosome"). With `spellings`, each kept name is also appended there as the file spells it (with
// its "chr"), for messages that a user must find in the file. Not thread-safe (standard error).
bool readChromosomeLengths(const std::string& path, std::vector<std::string>& names, std::vector<int>& lengths,
                           std::vector<std::string>* spellings = nullptr);
// readChromosomeLengths, then "..File <path> was read\n" on standard output; a file it refuses
// ends the process with status -1.
void readGenomeBuildInfoFile(const std::string& path, std::vector<std::string>& names, std::vector<int>& lengths);
// The sum of the lengths.
int64_t sum(const std::vector<int>& values);
// Pair information of a SAM line: the read's and the mate's reference ("=" means the read's),
// strand letters "F"/"R" from flags 16 and 32, and positions. False for an empty or "@" line,
// fewer than 8 fields, an unmapped reference ("*") or mates on different references.
bool getSAMinfo(const std::string& line, std::string& chr1, std::string& chr2, std::string& strand1,
                std::string& strand2, int& pos1, int& pos2);
// Pair information of an eland-style line (fields 7-13: position, strand, mate position, mate
// strand, chromosome, mate chromosome, insert). False for fewer than 14 fields or mates on
// different chromosomes (insert then 0).
bool getELANDinfo(const std::string& line, std::string& chr1, std::string& chr2, std::string& strand1,
                  std::string& strand2, int& pos1, int& pos2, int& insert);
// Lines of a plain or gzip-compressed (".gz") file, or records of a ".bam" file (after
// "..alnkit should be installed to be able to read BAM files\n" on standard output); 0 when the
// file cannot be read.
int64_t getLineNumber(const std::string& path);
// Read starts ("^") of a plain or gzip-compressed pileup file.
int64_t getReadNumberFromPileup(const std::string& path);

#endif
