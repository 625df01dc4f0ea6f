#include "ravlex/GenomeAnalyzer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "bam/knetfile.h"
#include "bam/sam.h"
#include "ravlex/ChromSNP.h"
#include "ravlex/GenomeAnalyzerInternal.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"
#include "ravlex/Tuning.h"

GenomeAnalyzer::GenomeAnalyzer()
    : windowSize_(0), step_(-1), totalNumberOfPairs_(0), normalNumberOfPairs_(0), genomeLength_(0), ploidy_(-1),
      ploidyPvalue_(0), genomeCopyNumberSum_(0), flankLength_(0), hasBAF_(false), somaticCalculated_(false),
      normalContamination_(0)
{
}

int GenomeAnalyzer::getWindowSize() const { return windowSize_; }
void GenomeAnalyzer::setStep(int step) { step_ = step; }

void GenomeAnalyzer::setNormalContamination(float normalContamination)
{
    normalContamination_ = normalContamination;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.setNormalContamination(normalContamination);
}

void GenomeAnalyzer::setSex(const std::string& sex)
{
    sex_ = sex;
    if (sex != "XX") return;
    int removed = -1;
    for (size_t i = 0; i < chrCopyNumber_.size(); i++) {
        if (chrCopyNumber_[i].getChromosome().find('Y') != std::string::npos) {
            removed = static_cast<int>(i);
            break;
        }
    }
    if (removed < 0) return;
    const std::string name = chrCopyNumber_[removed].getChromosome();
    chrCopyNumber_.erase(chrCopyNumber_.begin() + removed);
    std::cout << "..Will not consider chrY..\n";
    // Drop the entry of the profile that went, whatever its name: dropping a fixed "Y" would
    // leave a dangling index when the removed profile is called differently.
    std::map<std::string, int>::iterator it = chromosomesInd_.find(name);
    if (it != chromosomesInd_.end() && it->second == removed) {
        chromosomesInd_.erase(it);
        std::cout << "..dropping  chrY \n";
    } else {
        std::cout << "..Was not able to drop chrY \n";
    }
    for (std::map<std::string, int>::value_type& entry : chromosomesInd_)
        if (entry.second > removed) entry.second--;
}

bool GenomeAnalyzer::ifHasBAF() const { return hasBAF_; }
void GenomeAnalyzer::setBAFtrue() { hasBAF_ = true; }
int64_t GenomeAnalyzer::getTotalNumberOfPairs() const { return totalNumberOfPairs_; }

int GenomeAnalyzer::findIndex(const std::string& name) const
{
    std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
    return it == chromosomesInd_.end() ? -1 : it->second;
}

// ---- allele frequencies per window ----------------------------------------------------------

void GenomeAnalyzer::addBAFinfo(const SNPAssigner& snps)
{
    hasBAF_ = true;
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_) {
        std::string name = entry.first;
        processChrName(name);
        const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
        if (it == chromosomesInd_.end() || it->second < 0 || it->second >= static_cast<int>(chrCopyNumber_.size())) {
            std::cerr << "An error occurred in GenomeCopyNumber::addBAFinfo: could not find an index for " << name << "\n";
            ravlex_exit(-1);
        }
        const int k = snps.findIndex(name);
        if (k == -1) {
            std::cerr << "An error occurred in GenomeCopyNumber::addBAFinfo: could not find an SNP index for " << name << "\n";
            ravlex_exit(-1);
        }
        std::cout << "..Calculate BAF per window for chr" << name << "\n";
        chrCopyNumber_[it->second].addBAFinfo(snps.SNP_atChr(k));
    }
}


// ---- GC-content, non-N and mappability profiles ------------------------------------------------

int GenomeAnalyzer::readCGprofile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << "Unable to open file " << path << "\n";
        ravlex_exit(-1);
    }
    const auto clearAll = [this]() {
        for (CNAssignerChr& chr : chrCopyNumber_) {
            chr.clearCGcontent();
            chr.clearNonNpercent();
            chr.clearMappabilityProfile();
        }
    };
    int fileStep = 0;
    long accepted = 0;
    std::string line;
    std::vector<std::string> f;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        f.clear();
        split(line, '\t', f);
        if (f.size() < 4) continue;
        if (fileStep == 0) fileStep = int_from_double(std::ceil(std::strtod(f[1].c_str(), nullptr)));
        std::string name = f[0];
        processChrName(name);
        const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
        if (it == chromosomesInd_.end() || it->second < 0) continue;
        CNAssignerChr& chr = chrCopyNumber_[it->second];
        // A window starting where the chromosome ends (files of earlier versions have one) holds
        // no base.
        if (chr.getChrLength() > 0 && std::strtod(f[1].c_str(), nullptr) >= chr.getChrLength()) continue;
        chr.addToCGcontent(static_cast<float>(std::strtod(f[2].c_str(), nullptr)));
        chr.addToNonNpercent(static_cast<float>(std::strtod(f[3].c_str(), nullptr)));
        if (f.size() == 5) {
            // Earlier lines of the chromosome without the column: their windows have no value.
            while (chr.getMappabilityLength() < chr.getCGprofileLength() - 1) chr.addToMappabilityProfile(-1);
            chr.addToMappabilityProfile(static_cast<float>(std::strtod(f[4].c_str(), nullptr)));
        }
        accepted++;
        if (fileStep != 0 && fileStep != step_) {
            clearAll();
            return fileStep;
        }
    }
    std::cout << "file " << path << " is read\n";
    if (accepted == 0) {
        std::cerr << "Your GC-content file " << path
                  << " is empty or is in a wrong format\n\nPlease use chomosome sequences (option \"chrFiles\") to "
                     "recreate it!\n\n";
        ravlex_exit(-1);
    }
    for (CNAssignerChr& chr : chrCopyNumber_) {
        const int n = chr.getCGprofileLength();
        if (n != 0 && n != chr.getLength()) {
            // Values would be read against the wrong windows, or past the profile's end.
            std::cerr << "Error: the GC-content file " << path << " holds " << n << " windows of chromosome "
                      << chr.getChromosome() << " instead of " << chr.getLength() << "\n";
            clearAll();
            return -1;
        }
        if (chr.getMappabilityLength() > 0)
            while (chr.getMappabilityLength() < n) chr.addToMappabilityProfile(-1);
    }
    return fileStep;
}

bool GenomeAnalyzer::sequencesReadable(const std::string& folder, const std::vector<std::string>& names)
{
    struct stat st;
    const int error = stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
        std::cerr << "Error: the folder of chromosome sequences (chrFiles) " << folder << ": " << std::strerror(error)
                  << "\n";
        return false;
    }
    std::string why;
    for (const std::string& name : names)
        if (CNAssignerChr::fastaPath(folder, name, &why).empty()) {
            std::cerr << "Error: no readable FASTA file of chromosome " << name << " in chrFiles: " << why << "\n";
            return false;
        }
    return true;
}

bool GenomeAnalyzer::fillCGprofile(const std::string& folder)
{
    // A chromosome without its sequence would get GC -1 in every window: a profile that looks
    // whole, and that a later run could be given, but holds nothing.
    std::vector<std::string> names;
    for (const CNAssignerChr& chr : chrCopyNumber_) names.push_back(chr.getChromosome());
    if (!sequencesReadable(folder, names)) return false;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.fillCGprofile(folder);
    return true;
}

void GenomeAnalyzer::readMappabilityFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << "Error: Unable to open file " << path << "\n";
        ravlex_exit(-1);
    }
    std::cout << "..Reading " << path << "\n";
    CNAssignerChr* chr = nullptr;
    std::vector<float> unique;  // per window: uniquely mappable bases
    long base = 0;
    const auto finish = [&]() {
        if (!chr) return;
        for (int j = 0; j < chr->getLength(); j++) {
            const int width = chr->getEndAtBin(j) - chr->getCoordinateAtBin(j) + 1;
            chr->setMappabilityProfileAt(chr->getMappabilityLength() - chr->getLength() + j,
                                         width > 0 ? unique[j] / static_cast<float>(width) : 0.0f);
        }
        chr = nullptr;
    };
    std::string line;
    bool skipping = false;
    while (std::getline(in, line)) {
        if (line.find("~chr") != std::string::npos) {
            finish();
            const std::string name = line.size() > 4 ? line.substr(4) : std::string();
            const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
            if (it == chromosomesInd_.end() || it->second < 0) {
                std::cout << "skipping chromosome " << name << "\n";
                skipping = true;
                continue;
            }
            skipping = false;
            chr = &chrCopyNumber_[it->second];
            std::cout << "..Reading mappability for chromosome " << name << "\n";
            const int last = chr->getLength() - 1;
            if (last >= 0)
                std::cout << "..Control: Last window: from " << chr->getCoordinateAtBin(last) << " to "
                          << chr->getEndAtBin(last) << "\n";
            chr->createMappabilityProfile();
            unique.assign(std::max(0, chr->getLength()), 0.0f);
            base = 0;
            continue;
        }
        if (skipping || !chr) continue;
        const int step = chr->getLength() > 1 ? chr->getCoordinateAtBin(1) - chr->getCoordinateAtBin(0)
                                              : chr->getEndAtBin(0) + 1;
        for (char c : line) {
            if (c == '\r') continue;
            if (c == '!' && step > 0) {
                // Every window that holds the base, the last one first.
                for (long j = std::min<long>(base / step, chr->getLength() - 1);
                     j >= 0 && base <= chr->getEndAtBin(static_cast<int>(j)); j--)
                    if (base >= chr->getCoordinateAtBin(static_cast<int>(j))) unique[j] += 1;
            }
            base++;
        }
    }
    finish();
    std::cout << "file " << path << " is read\n";
}

// ---- window-count caches and capture regions -----------------------------------------------

// A count truncated to whole reads; a damaged value (not a number, beyond the 64-bit range)
// cannot be converted as it stands: NaN adds none, the rest saturates.
static int64_t whole_reads(float count)
{
    if (!(count == count)) return 0;
    if (count >= 9.2e18f) return INT64_MAX;
    if (count <= -9.2e18f) return INT64_MIN;
    return static_cast<int64_t>(count);
}

bool GenomeAnalyzer::readCountLines(const std::string& path)
{
    windowSize_ = 0;
    totalNumberOfPairs_ = 0;
    normalNumberOfPairs_ = 0;
    genomeLength_ = 0;
    std::ifstream in(path);
    if (!in) return false;
    std::string line, previous;
    std::vector<std::string> f;
    int current = -1;       // profile of the lines being read
    long inCurrent = 0;     // its windows so far
    int firstStarts[2] = {0, 0};
    bool firstLine = true;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        f.clear();
        split(line, '\t', f);
        if (f.size() != 3 && f.size() != 4) continue;
        const bool withEnd = f.size() == 4;
        std::string name = f[0];
        if (withEnd) processChrName(name);
        const int start = int_from_digits(f[1]);
        const int end = withEnd ? int_from_digits(f[2]) : 0;
        const float count = static_cast<float>(std::strtod(f[withEnd ? 3 : 2].c_str(), nullptr));
        if (current < 0 || name != previous) {
            chromosomesInd_.emplace(name, static_cast<int>(chrCopyNumber_.size()));
            chrCopyNumber_.push_back(CNAssignerChr(name));
            current = static_cast<int>(chrCopyNumber_.size()) - 1;
            previous = name;
            inCurrent = 0;
            if (!withEnd && start != 0)
                // A chromosome's first window starts at 0 and tells nothing; keeping the size
                // found so far lets a last chromosome of one window leave it intact.
                windowSize_ = start;
        }
        // A window cut short by its chromosome's end is shorter than the window, never longer:
        // the longest one is the window the counts were made with.
        if (withEnd) windowSize_ = std::max(windowSize_, end - start + 1);
        CNAssignerChr& chr = chrCopyNumber_[current];
        chr.addToReadCount(count);
        chr.addToCoordinates(start);
        if (withEnd) chr.addToEnds(end);
        if (inCurrent < 2) firstStarts[inCurrent] = start;
        inCurrent++;
        normalNumberOfPairs_ += whole_reads(count);
        // The step from the first chromosome that has two windows.
        if (withEnd && !firstLine && step_ == -1 && inCurrent >= 2) step_ = firstStarts[1] - firstStarts[0];
        if (windowSize_ == 0) windowSize_ = start;
        firstLine = false;
    }
    if (step_ == -1) step_ = windowSize_;
    return true;
}

bool GenomeAnalyzer::countFileWindows(const std::string& path, int& window, int& step)
{
    GenomeAnalyzer probe;
    if (!probe.readCountLines(path) || probe.windowSize_ <= 0 || probe.step_ <= 0) return false;
    window = probe.windowSize_;
    step = probe.step_;
    return true;
}

void GenomeAnalyzer::getCN(const std::string& path, const std::string& chrLenFile)
{
    if (!readCountLines(path)) {
        std::cerr << "Can not open file " << path << "\n";
        ravlex_exit(-1);
    }
    std::cout << "file " << path << " read\n";
    if (windowSize_ <= 0 || step_ <= 0) {
        std::cerr << "Error: the count file " << path << " gives window size " << windowSize_ << " and step " << step_
                  << "; both must be positive\n";
        ravlex_exit(-1);
    }
    std::map<std::string, int> known;
    std::vector<std::string> names;
    std::vector<int> lengths;
    std::string unused;
    if (!chrLenFile.empty() && read_chromosome_lengths(chrLenFile, names, lengths, unused))
        for (size_t i = 0; i < names.size(); i++) known.emplace(names[i], lengths[i]);
    int64_t windows = 0;
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_) {
        CNAssignerChr& chr = chrCopyNumber_[entry.second];
        const std::map<std::string, int>::const_iterator length = known.find(entry.first);
        if (length != known.end()) {
            // Files of earlier versions carry one more window, starting where the chromosome ends.
            normalNumberOfPairs_ -= chr.keepWindowsWithin(length->second);
            chr.setChrLength(length->second);
        } else {
            chr.setChrLength(int_from_int64(static_cast<int64_t>(chr.getReadCountLength()) * windowSize_));
        }
        const int n = chr.getReadCountLength();
        chr.setWindowSize(windowSize_);
        chr.setVectorLength(n);
        chr.setStep(step_);
        windows += n;
    }
    totalNumberOfPairs_ = normalNumberOfPairs_;
    genomeLength_ = static_cast<double>(windowSize_) * static_cast<double>(windows);
    std::cout << "\t evaluated genome size:\t" << genomeLength_ << "\n";
}

long GenomeAnalyzer::focusOnCapture(const std::string& path)
{
    const int W = windowSize_;
    const int S = step_ > 0 ? step_ : windowSize_;
    long shortest = static_cast<long>(genomeLength_);
    genomeLength_ = 0;
    std::ifstream in(path);
    if (!in) {
        std::cerr << "Error: Unable to open file " << path << "\n";
        ravlex_exit(-1);
    }
    std::cout << "..Reading " << path << "\n";
    std::cout << "..file should be in .BED format, and it must be sorted\n";
    std::string line, previous;
    std::vector<std::string> f;
    bool havePrevious = false;
    int index = -1;  // profile of the current chromosome, -1 while it is skipped
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        f.clear();
        split(line, '\t', f);
        if (f.size() < 3) continue;
        std::string name = f[0];
        processChrName(name);
        const long B = int_from_digits(f[1]);
        const long E = int_from_digits(f[2]);
        if (B < 0 || E <= B) continue;
        if (!havePrevious || name != previous) {
            havePrevious = true;
            previous = name;
            std::cout << "..Reading capture for chromosome " << name << "\n";
            const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
            index = it == chromosomesInd_.end() ? -1 : it->second;
            if (index < 0) {
                std::cout << "skipping chromosome " << name << "\n";
                continue;
            }
            chrCopyNumber_[index].checkOrCreateNotNprofileWithZeros();
        }
        if (index < 0) continue;
        genomeLength_ += static_cast<double>(E - B);
        shortest = std::min(shortest, E - B);
        if (W <= 0 || S <= 0) continue;
        CNAssignerChr& chr = chrCopyNumber_[index];
        const long first = B / S;
        const long last = std::max(first, (E - 1) / S + (-W) / S + 1);
        // Windows past the chromosome's last one do not exist: a region beyond its end adds none.
        for (long j = first; j <= last && j < chr.getLength(); j++) {
            const long ws = j * S;
            long covered = W;
            if (ws < B) covered -= B - ws;
            if (ws + W > E) covered -= ws + W - E;
            chr.setNotNprofileAt(static_cast<int>(j), static_cast<float>(covered) / static_cast<float>(W));
        }
    }
    std::cout << "file " << path << " is read\n";
    std::cout << "..Setting read counts to Zero for all windows outside of capture\n";
    std::cout << "..Total size of captured regions " << genomeLength_ << "bp\n";
    for (CNAssignerChr& chr : chrCopyNumber_) {
        std::cout << "..processing chromosome " << chr.getChromosome() << "\n";
        chr.setRCountToZeroForNNNN();
    }
    return shortest;
}

// ---- segments, copy numbers and aberrations -------------------------------------------------------

namespace {

// Segments each chromosome in turn, handing every one the first one's result. A result of -1 is a
// failure, told on standard error as `failedFirst` (the first chromosome) or `failedLater`, then
// the chromosome's name.
template <class Segment>
void segment_each(std::vector<CNAssignerChr>& chromosomes, const char* failedFirst, const char* failedLater,
                  Segment segment)
{
    int first = 0;
    for (size_t i = 0; i < chromosomes.size(); i++) {
        CNAssignerChr& chr = chromosomes[i];
        std::cout << "..analyzing chromosome " << chr.getChromosome() << "\n";
        const int result = segment(chr, first);
        if (i == 0) first = result;
        if (result == -1) std::cerr << (i == 0 ? failedFirst : failedLater) << chr.getChromosome() << "\n";
    }
}

}  // namespace

float GenomeAnalyzer::normalLevelOf(const std::string& chromosome) const
{
    return sex_ == "XY" && holds_x_or_y(chromosome) ? 0.5f : 1.0f;
}

void GenomeAnalyzer::calculateBreakpoints(double threshold, int breakPointType)
{
    std::cout << "..Calculating intervals , breakPointThreshold = " << threshold << "\n";
    const char* failed = "..failed to find aberrations  on chr";
    segment_each(chrCopyNumber_, failed, failed, [&](CNAssignerChr& chr, int first) {
        return chr.calculateBreakpoints(threshold, first, breakPointType);
    });
}

void GenomeAnalyzer::calculateBAFBreakpoints(double threshold, int breakPointType)
{
    std::cout << "..Calculating inetrvals for BAF, breakPointThreshold = " << threshold << "\n";
    segment_each(chrCopyNumber_, "..failed to call aberration  on chr", "..failed to call aberration  on ch",
                 [&](CNAssignerChr& chr, int first) {
                     return chr.calculateBAFBreakpoints(threshold, first, breakPointType);
                 });
}

void GenomeAnalyzer::calculateCopyNumberMedians(int minCNAlength)
{
    std::cout << "..calculating medians for copy numbers\n";
    for (CNAssignerChr& chr : chrCopyNumber_) {
        std::cout << "..calculating medians for " << chr.getChromosome() << "\n";
        chr.calculateCopyNumberMedian(ploidy_, minCNAlength);
    }
}

void GenomeAnalyzer::recalcFlanks(int flankLength, int minGapLength)
{
    flankLength_ = flankLength;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.recalcFlanks(flankLength, minGapLength);
}

void GenomeAnalyzer::deleteFlanks(int flankLength)
{
    flankLength_ = flankLength;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.deleteFlanks(flankLength);
}

struct GenomeAnalyzer::CopyNumberCall {
    int breakPointType;
    int h;  // half-length threshold in windows; breakPointType 3 changes it segment by segment
    int64_t total = 0;
    bool lastInIndexMode = true;
    std::string normalGenotype, xyGenotype;
};

struct GenomeAnalyzer::SegmentWalk {
    std::string name;
    bool positionMode;
    float normalLevel, normalCopyNumber;
    std::string expectedGenotype;
    std::string current = "-1", previous = "-1", next = "-1", openGenotype = "-1";
    // Whether a candidate is open is its own flag: with ploidy 1 a segment left without a level
    // has the copy number -1, which must not read as "nothing open".
    bool open = false;
    int openCopyNumber = -1, openStart = 0, previousEnd = -1, previousLength = 0;
    float openUncertainty = -1, currentUncertainty = -1, previousLevel = -1;
};

void GenomeAnalyzer::calculateCopyNumberProbs_and_genomeLength(int breakPointType)
{
    CopyNumberCall call;
    call.breakPointType = breakPointType;
    call.h = step_ > 0 ? flankLength_ / step_ : 0;
    if (hasBAF_) {
        call.normalGenotype = getNormalBAFforPloidy(ploidy_);
        call.xyGenotype = getXYBAFforPloidy(ploidy_);
    }
    Aberrations_.clear();
    copyNumberProbs_.clear();
    std::cout << "copyNumberProbs_ contains:\n";
    std::cout << "size of Aberrations_ : " << Aberrations_.size() << "\n";

    genomeCopyNumberSum_ = 0;
    for (CNAssignerChr& chr : chrCopyNumber_) callCopyNumbers(chr, call);

    // A genome without any counted length has no shares to give (they would all be 0 / 0).
    if (call.total > 0)
        for (const std::map<int, double>::value_type& entry : copyNumberProbs_)
            if (entry.first > 0) std::cout << entry.first << "\t" << entry.second / static_cast<double>(call.total) << "\n";
    if (call.lastInIndexMode) genomeCopyNumberSum_ *= windowSize_;
}

void GenomeAnalyzer::callCopyNumbers(CNAssignerChr& chr, CopyNumberCall& call)
{
    SegmentWalk walk;
    walk.name = chr.getChromosome();
    chr.setIsSmoothed(true);
    // Rebuilt on every call: a second call (after the allele-frequency breakpoints) must not
    // leave the first call's levels in front of its own.
    chr.clearSmoothedProfile();
    std::cout << "..Aberrations   " << walk.name << "\n";
    walk.positionMode = chr.getEndsSize() > 0;
    call.lastInIndexMode = !walk.positionMode;
    walk.normalLevel = normalLevelOf(walk.name);
    walk.normalCopyNumber =
        walk.normalLevel == 0.5f ? static_cast<float>(ploidy_) * 0.5f : static_cast<float>(ploidy_);
    walk.expectedGenotype = walk.normalLevel == 0.5f ? call.xyGenotype : call.normalGenotype;

    const int S = chr.getNumberOfSegments();
    const int genotypes = chr.getBAFsymbPerFrgLength();
    for (int k = 0; k < S; k++) {
        float level = chr.getLevelAt(k, ploidy_);
        const int len = chr.getFragmentLengthsAt(k);
        if (hasBAF_) {
            walk.current = k < genotypes ? chr.getBAFsymbPerFrg(k) : std::string("-1");
            walk.currentUncertainty = k < genotypes ? chr.getEstimatedBAFuncertaintyAtBin(k) : -1.0f;
            std::cout << "..Refrence: read " << walk.current << "\n";
        }
        if (call.breakPointType == 3 && k < S - 1) call.h = (chr.getFragmentLengthsAt(k + 1) + 1) / 2;
        if (level != -1) {
            if (len > call.h) {
                walk.previous = walk.current;
                walk.previousLength = len;
                walk.previousLevel = level;
            }
        } else {
            level = levelFromNeighbours(chr, k, len, call, walk);
            walk.currentUncertainty = -1;
        }

        const int cn = iround(static_cast<float>(ploidy_) * level);
        copyNumberProbs_.emplace(cn, 0.0);
        if (!walk.positionMode) {
            copyNumberProbs_[cn] += len;
            if (cn >= 0) {
                call.total += len;
                genomeCopyNumberSum_ += static_cast<double>(cn) * len;
            }
        }
        // Neighbours of one copy number, genotype and uncertainty make one candidate.
        int e = walk.previousEnd;
        if (!walk.open) {
            walk.open = true;
            walk.openCopyNumber = cn;
            walk.openGenotype = walk.current;
            walk.openUncertainty = walk.currentUncertainty;
            e = -1;
        } else if (!(cn == walk.openCopyNumber && walk.current == walk.openGenotype &&
                     walk.currentUncertainty == walk.openUncertainty)) {
            closeCandidate(chr, call, walk, walk.openStart, e, false);
            walk.openCopyNumber = cn;
            walk.openGenotype = walk.current;
            walk.openUncertainty = walk.currentUncertainty;
            walk.openStart = e + 1;
        }
        walk.previousEnd = e + len;
    }
    if (walk.open) closeCandidate(chr, call, walk, walk.openStart, walk.previousEnd, true);
}

float GenomeAnalyzer::levelFromNeighbours(const CNAssignerChr& chr, int k, int len, CopyNumberCall& call,
                                          SegmentWalk& walk) const
{
    if (call.breakPointType == 3) call.h = (len + 1) / 2;
    const int genotypes = chr.getBAFsymbPerFrgLength();
    const int j = chr.nextNoNAIndex(k, ploidy_, call.h);
    float nextLevel = -1;
    int nextLength = 0;
    if (j == -1) {
        walk.next = "-1";
    } else {
        nextLevel = chr.getLevelAt(j, ploidy_);
        nextLength = chr.getFragmentLengthsAt(j);
        if (hasBAF_) walk.next = j < genotypes ? chr.getBAFsymbPerFrg(j) : std::string("-1");
    }
    float level = -1;
    const auto takeNeighbour = [&]() {
        const bool takeNext = walk.previousLevel == -1 || nextLevel == -1 ? nextLevel != -1
                                                                          : !(walk.previousLength > nextLength);
        level = takeNext ? nextLevel : walk.previousLevel;
        if (hasBAF_) walk.current = takeNext ? walk.next : walk.previous;
        if (level == -1) level = walk.normalLevel;
    };
    switch (call.breakPointType) {
    case 0:
    case 1:
    case 3:
        takeNeighbour();
        break;
    case 2:
        if (walk.previousLevel == walk.normalLevel || nextLevel == walk.normalLevel) {
            level = walk.normalLevel;
            walk.current = walk.previous == walk.next ? walk.next : std::string("-1");
        } else {
            takeNeighbour();
        }
        break;
    case 4:
        if (walk.previousLevel == walk.normalLevel && nextLevel == walk.normalLevel && walk.previous == walk.next)
            level = walk.previousLevel;
        break;
    default:
        level = walk.normalLevel;
    }
    return level;
}

void GenomeAnalyzer::closeCandidate(CNAssignerChr& chr, CopyNumberCall& call, const SegmentWalk& walk, int s, int e,
                                    bool lastOne)
{
    if (e < s) return;
    const int c = walk.openCopyNumber;
    const std::string& g = walk.openGenotype;
    if (walk.positionMode) {
        const int64_t bases = static_cast<int64_t>(chr.getEndAtBin(e)) - chr.getCoordinateAtBin(s) + 1;
        copyNumberProbs_[c] += static_cast<double>(bases);
        if (lastOne ? c > 0 : c >= 0) {
            call.total += bases;
            genomeCopyNumberSum_ += static_cast<double>(c) * static_cast<double>(bases);
        }
    }
    const int startCoord =
        walk.positionMode ? chr.getCoordinateAtBin(s) : int_from_int64(static_cast<int64_t>(s) * windowSize_);
    // The last window ends with the chromosome, not a whole window later.
    int64_t indexEnd = static_cast<int64_t>(e + 1) * windowSize_;
    if (chr.getChrLength() > 0) indexEnd = std::min<int64_t>(indexEnd, chr.getChrLength());
    const int endCoord = walk.positionMode ? chr.getEndAtBin(e) : int_from_int64(indexEnd);
    bool report;
    if (c == -1 || (walk.positionMode && !lastOne && c < 0))
        report = false;
    else if (static_cast<float>(c) != walk.normalCopyNumber)
        report = true;
    else
        report = hasBAF_ && g != walk.expectedGenotype && !g.empty() && g != "-1";
    if (report) {
        if (hasBAF_)
            Aberrations_.push_back(Aberration(walk.name, s, e, startCoord, endCoord, c, walk.openUncertainty, g));
        else
            Aberrations_.push_back(Aberration(walk.name, s, e, startCoord, endCoord, c));
    }
    const float smoothedLevel = static_cast<float>(c) / static_cast<float>(ploidy_);
    for (int w = s; w <= e; w++) chr.pushSmoothedProfile(smoothedLevel);
}

// ---- somatic and germline labelling ---------------------------------------------------------------

std::vector<Aberration> GenomeAnalyzer::getCNVs() const { return Aberrations_; }
int GenomeAnalyzer::getPloidy() const { return ploidy_; }

void GenomeAnalyzer::calculateSomaticCNVs(std::vector<Aberration> controlCNVs, int controlPloidy)
{
    somaticCalculated_ = true;
    std::vector<int> starts, ends;
    for (Aberration& a : Aberrations_) {
        const bool halved = sex_ == "XY" && holds_x_or_y(a.getChr());
        const float expectedHere = halved ? static_cast<float>(ploidy_) * 0.5f : static_cast<float>(ploidy_);
        const float expectedThere = halved ? static_cast<float>(controlPloidy) * 0.5f : static_cast<float>(controlPloidy);
        starts.clear();
        ends.clear();
        bool germline = false;
        for (const Aberration& b : controlCNVs) {
            int overlapStart = 0, overlapEnd = 0;
            const float f = a.compare(b, 3, overlapStart, overlapEnd, expectedHere, expectedThere);
            if (f == 1) {
                germline = true;
                break;
            }
            if (f > 0 && f < 1) {
                starts.push_back(overlapStart);
                ends.push_back(overlapEnd);
            }
        }
        float fraction = 1;
        if (!germline)
            fraction = starts.empty() ? 0.0f
                                      : static_cast<float>(static_cast<double>(calculateTotalLength(starts, ends)) /
                                                           static_cast<double>(a.getEnd() - a.getStart() + 1));
        // Control aberrations that together cover the whole of it make it germline as surely as a
        // single one does (the control's segments are often cut where only the genotype's
        // uncertainty changes).
        a.setType(germline || fraction == 1 ? "germline" : "somatic");
        a.setGermlinePercent(fraction);
    }
}

// ---- ploidy, variance and contamination estimates -------------------------------------------------

void GenomeAnalyzer::calculatePloidy(int minCNAlength)
{
    if (!chrCopyNumber_.empty() && chrCopyNumber_[0].getNumberOfSegments() == 0) calculateCopyNumberMedians(minCNAlength);
    std::cout << "..Getting ploidy information\n";
    std::vector<double> scores;
    for (int p = 1; p <= 6; p++) scores.push_back(calculateXiSum(p));
    ploidy_ = argmin(scores) + 1;
    std::cout << "..selected ploidy: " << ploidy_ << "\n";
}

double GenomeAnalyzer::calculateXiSum(int ploidy)
{
    std::map<float, float> sds;
    calculateSDs(ploidy, sds);
    std::cout << "..Calculating sum of squares for ploidy = " << ploidy << "\n";
    double sum = 0;
    int count = 0;
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        sum += chr.calculateXiSum(ploidy, sds);
        count += chr.getNumberOfGoodFragments();
    }
    std::cout << "ploidy\t" << ploidy << "\ttest-value\t" << sum << "\n";
    std::cout << "ploidy\t" << count << "\ttest-value\t" << count << "\n";
    // Without a segment holding data there is no test value beyond the ploidy's own term.
    return ploidy * 15 + (count > 0 ? sum / count : 0);
}

namespace {

// The non-missing ratios of every window grouped by the level of the window's segment median.
std::map<float, std::vector<float>> ratios_by_level(const std::vector<CNAssignerChr>& profiles, int ploidy)
{
    std::map<float, std::vector<float>> groups;
    for (const CNAssignerChr& chr : profiles) {
        const int n = std::min({chr.getLength(), chr.getRatioLength(), chr.getMedianProfileLength()});
        for (int i = 0; i < n; i++) {
            const float r = chr.getRatioAtBin(i);
            if (r == -1) continue;
            groups[round_by_ploidy(chr.getMedianProfileAtI(i), ploidy)].push_back(r);
        }
    }
    return groups;
}

}  // namespace

void GenomeAnalyzer::calculateSDs(int ploidy, std::map<float, float>& sds)
{
    for (const std::map<float, std::vector<float>>::value_type& group : ratios_by_level(chrCopyNumber_, ploidy))
        sds.emplace(group.first, sd(group.second, group.first));
}

void GenomeAnalyzer::calculateSDAndMed(int ploidy, std::map<float, float>& sds, std::map<float, float>& medians)
{
    for (const std::map<float, std::vector<float>>::value_type& group : ratios_by_level(chrCopyNumber_, ploidy)) {
        const float m = get_median(group.second);
        medians.emplace(group.first, m);
        sds.emplace(group.first, sd(group.second, m));
    }
}

float GenomeAnalyzer::calculateVarianceForNormalCopy(int ploidy)
{
    table_file file("example.txt");
    std::ostream& out = file.out();
    std::cout << "..Calculating variance for normal copies\n";
    const float lo = 1 - 0.5f / static_cast<float>(ploidy), hi = 1 + 0.5f / static_cast<float>(ploidy);
    double sum = 0;
    long n = 0;
    for (const CNAssignerChr& chr : chrCopyNumber_) {
        const int windows = std::min({chr.getLength(), chr.getRatioLength(), chr.getMedianProfileLength()});
        for (int i = 0; i < windows; i++) {
            const float m = chr.getMedianProfileAtI(i), r = chr.getRatioAtBin(i);
            if (!(m > lo && m < hi) || r == -1) continue;
            out << r - 1 << "\n";
            sum += static_cast<double>(r - 1) * static_cast<double>(r - 1);
            n++;
        }
    }
    file.commit();
    // A sample variance needs two values.
    return n < 2 ? -1.0f : static_cast<float>(sum / static_cast<double>(n - 1));
}

void GenomeAnalyzer::printPloidy(const std::string& path) const
{
    table_file file(path);
    printPloidy(file.out());
    file.commit();
}

void GenomeAnalyzer::printPloidy(std::ostream& out) const
{
    out << "Sample ploidy is " << ploidy_ << " with p-value " << ploidyPvalue_ << "\n";
}

float GenomeAnalyzer::evaluateContamination()
{
    std::vector<float> values, weights;
    for (const std::map<std::string, int>::value_type& entry : chromosomesInd_) {
        if (holds_x_or_y(entry.first)) continue;
        const CNAssignerChr* chr = profileAt(entry.second);
        if (!chr) {
            std::cerr << "An error occurred in GenomeCopyNumber::evaluateContamination: could not find an index for "
                      << entry.first << "\n";
            return 0;
        }
        const bool smoothed = chr->isSmoothed(), medians = chr->isMedianCalculated();
        const int segments = chr->getNumberOfSegments();
        int segment = 0, segmentEnd = segments > 0 ? chr->getFragmentLengthsAt(0) : 0;
        for (int i = 0; i < chr->getLength(); i++) {
            // Each window is weighted with the non-missing window count of its own segment.
            while (segment + 1 < segments && i >= segmentEnd) segmentEnd += chr->getFragmentLengthsAt(++segment);
            const float r = ratio_at(*chr, i);
            float l = r;
            if (smoothed)
                l = i < chr->getSmoothedProfileLength() ? chr->getSmoothedProfileAtI(i) : -1.0f;
            else if (medians)
                l = i < chr->getMedianProfileLength() ? chr->getMedianProfileAtI(i) : -1.0f;
            if (!(l != 1 && l > 0 && l < 2 && r > 0 && r <= 3)) continue;
            const float c = (r - l) / (1 - l);
            if (!(c > -0.5f && c < 1.5f)) continue;
            values.push_back(c);
            weights.push_back(segments > 0 ? static_cast<float>(chr->getFragmentLengths_notNA_At(segment)) : 1.0f);
        }
    }
    if (values.empty()) return 0;  // nothing to estimate from
    const float result = get_weighted_mean(values, weights);
    if (result < 0) {
        std::cout << "\t..Evaluation of contamination using contamination = (observedLevel-expectedLevel)/(1-expectedLevel) "
                     "produced a negative value: "
                  << result << "\n";
        std::cout << "\t..This probably means that there is not contamination at all or your \"ploidy\" value is not "
                     "correct\n Will continue with contamination = 0\n";
        return 0;
    }
    return result;
}
