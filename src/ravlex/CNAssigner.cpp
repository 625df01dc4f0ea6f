#include "ravlex/CNAssigner.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

CNAssignerChr::CNAssignerChr()
    : ploidy(-1), normalContamination(0), chrLength(0), length(0), windowSize(0), step(0), medianCalculated(false),
      smoothed(false)
{
}

CNAssignerChr::CNAssignerChr(const std::string& name) : CNAssignerChr()
{
    chromosome = name;
}

// A window size that is not positive ends the process; 0 with the constructor's own wording.
static void check_window(int windowSize, const char* zeroMessage)
{
    if (windowSize == 0) {
        std::cerr << zeroMessage;
        std::exit(-1);
    }
    if (windowSize < 0) {
        std::cerr << "Error: windowSize is negative\n";
        std::exit(-1);
    }
}

CNAssignerChr::CNAssignerChr(int windowSize_, int chrLength_, const std::string& name)
    : CNAssignerChr(name)
{
    check_window(windowSize_, "Error: windowSize is zero\n");
    makeWindows(windowSize_, chrLength_, windowSize_);
}

CNAssignerChr::CNAssignerChr(int windowSize_, int chrLength_, const std::string& name, int step_)
    : CNAssignerChr(name)
{
    check_window(windowSize_, "Error: windowSize is Zero\n");
    if (step_ < 1) {
        std::cerr << "Error: step is not positive\n";
        std::exit(-1);
    }
    makeWindows(windowSize_, chrLength_, step_);
}

void CNAssignerChr::makeWindows(int windowSize_, int chrLength_, int step_)
{
    windowSize = windowSize_;
    step = step_;
    chrLength = chrLength_;
    length = std::max(0, chrLength_ / step_ + 1);
    coordinates.resize(length);
    for (int i = 0; i < length; i++) coordinates[i] = i * step_;
    readCount.assign(length, 0);
    if (step_ < windowSize_) {
        ends.resize(length);
        for (int i = 0; i < length; i++) ends[i] = i * step_ + windowSize_ - 1;
    }
}

void CNAssignerChr::mappedPlusOneAtI(int pos, int step_)
{
    if (step_ < 1) return;
    const int index = pos / step_;
    if (pos < 0 || index >= static_cast<int>(readCount.size())) {
        std::cout << "Reaching EOF for chr " << chromosome << ", position " << pos << "\n";
        return;
    }
    readCount[index] += 1;
    // Overlapping windows: the earlier windows that still reach pos count the read too.
    for (int j = index - 1; j >= 0 && pos < j * step_ + windowSize; j--) readCount[j] += 1;
}

void CNAssignerChr::setWindowSize(int v) { windowSize = v; }
void CNAssignerChr::setStep(int v) { step = v; }
void CNAssignerChr::setChrLength(int v) { chrLength = v; }
void CNAssignerChr::setVectorLength(int v) { length = v; }
void CNAssignerChr::setPloidy(int v) { ploidy = v; }
void CNAssignerChr::setNormalContamination(float v) { normalContamination = v; }
void CNAssignerChr::setIsSmoothed(bool v) { smoothed = v; }
bool CNAssignerChr::isSmoothed() const { return smoothed; }
bool CNAssignerChr::isMedianCalculated() const { return medianCalculated; }

int CNAssignerChr::getLength() const { return length; }
std::string CNAssignerChr::getChromosome() const { return chromosome; }
float CNAssignerChr::getValueAt(int i) const { return readCount[i]; }
std::vector<float> CNAssignerChr::getValues() const { return readCount; }
float CNAssignerChr::getRatioAtBin(int i) const { return ratio[i]; }
std::vector<float> CNAssignerChr::getRatio() const { return ratio; }
int CNAssignerChr::getCoordinateAtBin(int i) const { return coordinates[i]; }

int CNAssignerChr::getEndAtBin(int i) const
{
    if (i < static_cast<int>(ends.size())) return ends[i];
    return coordinates[i] + windowSize - 1;
}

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
void CNAssignerChr::createMappabilityProfile() { mappabilityProfile.insert(mappabilityProfile.end(), std::max(0, length), 0.0f); }
void CNAssignerChr::createBAF(float x) { BAF.insert(BAF.end(), std::max(0, length), x); }
void CNAssignerChr::createBAFvalues() { BAFvalues.insert(BAFvalues.end(), std::max(0, length), std::string()); }

void CNAssignerChr::checkOrCreateNotNprofileWithZeros()
{
    const size_t n = static_cast<size_t>(std::max(0, length));
    if (notNprofile.size() < n) notNprofile.assign(n, 0.0f);
    std::fill(notNprofile.begin(), notNprofile.begin() + n, 0.0f);
}

void CNAssignerChr::setRCountToZeroForNNNN()
{
    for (size_t i = 0; i < readCount.size(); i++)
        if (i >= notNprofile.size() || notNprofile[i] == 0) readCount[i] = 0;
}

std::vector<int> merge_no_dups(const std::vector<int>& a, const std::vector<int>& b)
{
    std::vector<int> merged(a);
    for (int v : b)
        if (std::find(merged.begin(), merged.end(), v) == merged.end()) merged.push_back(v);
    return merged;
}
