#ifndef CORVANE_TESTS_RAVLEX_ANALYZER_FIXTURE_H
#define CORVANE_TESTS_RAVLEX_ANALYZER_FIXTURE_H

// An analyzer whose members a test can build and read, and helpers around the tool's globals
// and its standard streams.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/Tuning.h"

class TestAnalyzer : public GenomeAnalyzer {
public:
    // Adds a profile of `windowSize`-wide windows every `step` bases (adjacent when 0) and maps
    // its name, as the counting run does.
    CNAssignerChr& add(const std::string& name, int chrLength, int windowSize, int step = 0)
    {
        chromosomesInd_.emplace(name, static_cast<int>(chrCopyNumber_.size()));
        chrCopyNumber_.push_back(step ? CNAssignerChr(windowSize, chrLength, name, step)
                                      : CNAssignerChr(windowSize, chrLength, name));
        windowSize_ = windowSize;
        step_ = step ? step : windowSize;
        return chrCopyNumber_.back();
    }
    // Adds a profile of adjacent windows holding `counts`, as the count-file reader builds it.
    CNAssignerChr& addCounts(const std::string& name, int windowSize, const std::vector<float>& counts)
    {
        chromosomesInd_.emplace(name, static_cast<int>(chrCopyNumber_.size()));
        chrCopyNumber_.push_back(CNAssignerChr(name));
        CNAssignerChr& chr = chrCopyNumber_.back();
        for (size_t i = 0; i < counts.size(); i++) {
            chr.addToReadCount(counts[i]);
            chr.addToCoordinates(static_cast<int>(i) * windowSize);
        }
        chr.setWindowSize(windowSize);
        chr.setStep(windowSize);
        chr.setVectorLength(static_cast<int>(counts.size()));
        chr.setChrLength(static_cast<int>(counts.size()) * windowSize);
        windowSize_ = step_ = windowSize;
        return chr;
    }
    CNAssignerChr& chr(const std::string& name) { return chrCopyNumber_.at(chromosomesInd_.at(name)); }
    std::vector<CNAssignerChr>& profiles() { return chrCopyNumber_; }
    const std::map<std::string, int>& names() const { return chromosomesInd_; }
    int window() const { return windowSize_; }
    int step() const { return step_; }
    double genomeLength() const { return genomeLength_; }
    int64_t totalPairs() const { return totalNumberOfPairs_; }
    int ploidy() const { return ploidy_; }
    void setSexText(const std::string& sex) { sex_ = sex; }
    void setGenomeLength(double length) { genomeLength_ = length; }
};

// Sets the tool's two tuning globals for one scope and puts the defaults back afterwards.
class tuning_scope {
public:
    tuning_scope(double minMappability, bool unique)
    {
        minMappabilityPerWindow = minMappability;
        uniqueMatch = unique;
    }
    ~tuning_scope()
    {
        minMappabilityPerWindow = 0.85;
        uniqueMatch = false;
    }
};

// Everything `f` writes on standard output, and (when `err` is given) on standard error.
template <typename F> std::string captured_stdout(F&& f, std::string* err = nullptr)
{
    testing::internal::CaptureStdout();
    if (err) testing::internal::CaptureStderr();
    f();
    if (err) *err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

#endif
