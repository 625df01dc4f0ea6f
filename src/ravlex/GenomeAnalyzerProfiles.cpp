// GenomeAnalyzer's per-window files: the GC-content, non-N and mappability profiles (read from
// a profile file, computed from the chromosomes' FASTA files, or read from a mappability file),
// the window-count caches that stand in for counting again, and the capture regions of a BED
// file. They stand apart from the read counting because what they read is no reads but a value
// per window, or the sequence or regions it comes from, into windows already laid out (a count
// cache lays them out itself); a GC profile of another step or number of windows is given back
// to be computed again.
#include "ravlex/GenomeAnalyzer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "ravlex/GenomeAnalyzerInternal.h"
#include "ravlex/Wrappers.h"

// ---- GC-content, non-N and mappability profiles ------------------------------------------------

// The step of a GC profile, from the start of its first line whose start is not 0.
static int profile_line_step(const std::string& start)
{
    return int_from_double(std::ceil(std::strtod(start.c_str(), nullptr)));
}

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
        if (fileStep == 0) fileStep = profile_line_step(f[1]);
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

bool GenomeAnalyzer::sequenceLengthsAgree(const std::string& folder, const std::vector<std::string>& names,
                                          const std::vector<int>& lengths, const std::string& chrLenFile)
{
    for (size_t i = 0; i < names.size() && i < lengths.size(); i++) {
        const std::string path = CNAssignerChr::fastaPath(folder, names[i]);
        struct stat st;
        // A named pipe would give its sequence to this count and none to the GC content.
        if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const long positions = CNAssignerChr::fastaLength(path);
        if (positions < 0 || positions == lengths[i]) continue;
        std::cerr << "Error: chromosome " << names[i] << " is " << lengths[i] << " bases long in " << chrLenFile
                  << " and " << positions << " in " << path
                  << ": chrLenFile, chrFiles and the reads must be of one reference\n";
        return false;
    }
    return true;
}

int GenomeAnalyzer::profileStep(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> f;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        f.clear();
        split(line, '\t', f);
        if (f.size() < 4) continue;
        const int step = profile_line_step(f[1]);
        if (step != 0) return step;
    }
    return 0;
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
        const int step =
            chr->getLength() > 1 ? chr->getCoordinateAtBin(1) - chr->getCoordinateAtBin(0) : chr->getEndAtBin(0) + 1;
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
    int current = -1;    // profile of the lines being read
    long inCurrent = 0;  // its windows so far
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

bool GenomeAnalyzer::countFileWindows(const std::string& path, int& window, int& step,
                                      std::vector<std::string>* chromosomes)
{
    GenomeAnalyzer probe;
    if (!probe.readCountLines(path) || probe.windowSize_ <= 0 || probe.step_ <= 0) return false;
    window = probe.windowSize_;
    step = probe.step_;
    if (chromosomes) {
        chromosomes->clear();
        for (const CNAssignerChr& chr : probe.chrCopyNumber_) chromosomes->push_back(chr.getChromosome());
    }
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
