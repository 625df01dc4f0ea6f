#ifndef RAVLEX_GENOMEANALYZER_H
#define RAVLEX_GENOMEANALYZER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ravlex/Aberration.h"
#include "ravlex/CNAssigner.h"

class SNPAssigner;

// The genome-wide analysis of one sample (or of the control): one window profile per
// chromosome in reading order, a map from chromosome name (without "chr") to the profile's
// position, the window geometry, read totals, ploidy, sex, normal-cell contamination and the
// called aberrations. The analyzer owns all of them. Iterating the name map visits chromosomes
// in byte-wise name order (1, 10, 11, ..., 2, ..., X, Y); every table writer walks it.
// Invariant: each map entry's index addresses the profile of that name. Not thread-safe.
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
};

#endif
