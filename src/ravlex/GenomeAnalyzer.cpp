// The analyzer's own state and the steps that follow the ratios: construction, the sex and the
// allele frequencies per window, the segments, copy-number calls and aberrations, their somatic
// or germline labels, and the ploidy, variance and contamination estimates. The steps before
// them stand in files of their own, each around what it meets: the reads counted into windows
// (GenomeAnalyzerCounting.cpp), the per-window files read back (GenomeAnalyzerProfiles.cpp),
// the fits from counts to ratios (GenomeAnalyzerNormalisation.cpp) and the tables written
// (GenomeAnalyzerTables.cpp); what they share is in GenomeAnalyzerInternal.h.
#include "ravlex/GenomeAnalyzer.h"

#include <algorithm>
#include <iostream>

#include "ravlex/ChromSNP.h"
#include "ravlex/GenomeAnalyzerInternal.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"

// A step and a ploidy of -1 mean not set yet. The copy-number step tests step_ > 0 before it
// divides by it, so an unset step gives a length threshold of 0 windows.
GenomeAnalyzer::GenomeAnalyzer()
    : windowSize_(0), step_(-1), totalNumberOfPairs_(0), normalNumberOfPairs_(0), genomeLength_(0), ploidy_(-1),
      ploidyPvalue_(0), genomeCopyNumberSum_(0), flankLength_(0), hasBAF_(false), somaticCalculated_(false),
      normalContamination_(0)
{
}

int GenomeAnalyzer::getWindowSize() const { return windowSize_; }
void GenomeAnalyzer::setStep(int step) { step_ = step; }

// The value is also copied into the profiles that exist at this moment; a profile added later does
// not receive it from here.
void GenomeAnalyzer::setNormalContamination(float normalContamination)
{
    normalContamination_ = normalContamination;
    for (CNAssignerChr& chr : chrCopyNumber_) chr.setNormalContamination(normalContamination);
}

// For "XX" the first profile with a 'Y' in its name is removed, and the name index is repaired to
// match the shortened vector. Any other sex is just stored; normalLevelOf and the somatic
// labelling read it later.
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
    // Erasing from the vector moved every later profile down by one, so their indexes must follow:
    // with entry 22 removed, index 23 becomes 22. Without this a name would lead to its
    // neighbour's profile.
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
        // The name goes through processChrName on a copy, since map keys cannot be changed, and is
        // then looked up again; the index used is that of the processed name, not of the entry
        // being visited.
        std::string name = entry.first;
        processChrName(name);
        const std::map<std::string, int>::const_iterator it = chromosomesInd_.find(name);
        if (it == chromosomesInd_.end() || it->second < 0 || it->second >= static_cast<int>(chrCopyNumber_.size())) {
            std::cerr << "An error occurred in GenomeCopyNumber::addBAFinfo: could not find an index for " << name
                      << "\n";
            ravlex_exit(-1);
        }
        const int k = snps.findIndex(name);
        if (k == -1) {
            std::cerr << "An error occurred in GenomeCopyNumber::addBAFinfo: could not find an SNP index for " << name
                      << "\n";
            ravlex_exit(-1);
        }
        std::cout << "..Calculate BAF per window for chr" << name << "\n";
        chrCopyNumber_[it->second].addBAFinfo(snps.SNP_atChr(k));
    }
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
    // The first chromosome is handed 0 and the later ones its result, even when that is -1. A
    // failure is reported and the loop goes on, so one chromosome that gives up does not stop the
    // others.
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

// The level, as copy number over ploidy, that counts as unchanged: 0.5 for X and Y of an "XY"
// sample, 1 elsewhere. With ploidy 2 that means one expected copy instead of two. A sex that was
// never set gives 1 for all chromosomes.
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

// Adds breakpoints to those the ratios gave, so it belongs after calculateBreakpoints. The segment
// medians and lengths still describe the earlier breakpoints until calculateCopyNumberMedians runs
// again.
void GenomeAnalyzer::calculateBAFBreakpoints(double threshold, int breakPointType)
{
    std::cout << "..Calculating inetrvals for BAF, breakPointThreshold = " << threshold << "\n";
    segment_each(
        chrCopyNumber_, "..failed to call aberration  on chr", "..failed to call aberration  on ch",
        [&](CNAssignerChr& chr, int first) { return chr.calculateBAFBreakpoints(threshold, first, breakPointType); });
}

// Turns breakpoints into the per-segment medians, lengths and genotypes that the flank steps and
// the copy-number calls read, so it has to run after the segmentation and before them.
void GenomeAnalyzer::calculateCopyNumberMedians(int minCNAlength)
{
    std::cout << "..calculating medians for copy numbers\n";
    for (CNAssignerChr& chr : chrCopyNumber_) {
        std::cout << "..calculating medians for " << chr.getChromosome() << "\n";
        chr.calculateCopyNumberMedian(ploidy_, minCNAlength);
    }
}

// The flank length is kept because calculateCopyNumberProbs_and_genomeLength derives from it how
// long a segment must be to lend its level to a gap. deleteFlanks sets the same member, and the
// later call wins.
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

// State shared by all chromosomes of one calling pass. `total` is in windows for profiles without
// window ends and in bases for the others; shares come out right because copyNumberProbs_ uses the
// same unit.
struct GenomeAnalyzer::CopyNumberCall {
    int breakPointType;
    int h;  // half-length threshold in windows; breakPointType 3 changes it segment by segment
    int64_t total = 0;
    bool lastInIndexMode = true;
    std::string normalGenotype, xyGenotype;
};

// State of the walk along one chromosome: what is normal there, the nearest usable segment before
// the current one, and the run of equal neighbours still open. -1, as a number or as text, means
// there is no value.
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

// Calls every chromosome afresh and rebuilds the aberration list, the length per copy number and
// the copy-number sum of the genome. It needs the segment medians; labels set earlier by
// calculateSomaticCNVs go with the cleared list.
void GenomeAnalyzer::calculateCopyNumberProbs_and_genomeLength(int breakPointType)
{
    CopyNumberCall call;
    call.breakPointType = breakPointType;
    // The flank length in whole windows: 50000 bases at a step of 10000 give 5, and a segment then
    // needs at least 6 windows to serve as a neighbour. Break point type 3 replaces this value as
    // it goes.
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
            if (entry.first > 0)
                std::cout << entry.first << "\t" << entry.second / static_cast<double>(call.total) << "\n";
    // Without window ends the sum was built from window counts, so it is turned into bases here;
    // with ends it holds bases already. The last chromosome's mode decides for the whole sum,
    // which relies on all profiles being of one kind.
    if (call.lastInIndexMode) genomeCopyNumberSum_ *= windowSize_;
}

// Walks the segments in order, gives each a whole copy number, and joins equal neighbours into
// runs that closeCandidate records. Segments without a median first borrow a level through
// levelFromNeighbours.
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
    walk.normalCopyNumber = walk.normalLevel == 0.5f ? static_cast<float>(ploidy_) * 0.5f : static_cast<float>(ploidy_);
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
        // For type 3 the threshold is half the next segment's length, rounded up, so that this
        // segment can stand beside a gap only if it is longer than half of it: a gap of 5 windows
        // asks for more than 3.
        if (call.breakPointType == 3 && k < S - 1) call.h = (chr.getFragmentLengthsAt(k + 1) + 1) / 2;
        if (level != -1) {
            // Only a measured segment above the threshold is remembered. Short ones and gaps with
            // a borrowed level leave the earlier neighbour in place, so a borrowed level is not
            // passed on as if it had been measured.
            if (len > call.h) {
                walk.previous = walk.current;
                walk.previousLength = len;
                walk.previousLevel = level;
            }
        } else {
            level = levelFromNeighbours(chr, k, len, call, walk);
            // A borrowed level has no uncertainty of its own. As the uncertainty is part of the
            // test for joining, a filled gap stays apart from a neighbour whose genotype has one.
            walk.currentUncertainty = -1;
        }

        // Turns the level back into copies: level 1.5 at ploidy 2 is 3. A level still missing
        // gives minus the ploidy, so -2 here, and such negative keys are left out of the printed
        // shares.
        const int cn = iround(static_cast<float>(ploidy_) * level);
        copyNumberProbs_.emplace(cn, 0.0);
        // Without window ends, lengths are added up here as windows. With ends the windows may
        // overlap, so the bases are counted once per finished run in closeCandidate.
        if (!walk.positionMode) {
            copyNumberProbs_[cn] += len;
            if (cn >= 0) {
                call.total += len;
                genomeCopyNumberSum_ += static_cast<double>(cn) * len;
            }
        }
        // Neighbours of one copy number, genotype and uncertainty make one candidate.
        int e = walk.previousEnd;
        // Opens the chromosome's first run, which starts at window 0. Setting e to -1 makes the
        // first segment end at len - 1.
        if (!walk.open) {
            walk.open = true;
            walk.openCopyNumber = cn;
            walk.openGenotype = walk.current;
            walk.openUncertainty = walk.currentUncertainty;
            e = -1;
        } else if (!(cn == walk.openCopyNumber && walk.current == walk.openGenotype &&
                     walk.currentUncertainty == walk.openUncertainty)) {
            // The run ends where the previous segment ended, and the new one starts a window
            // later. With lengths 3, 2, 4 and copy numbers 2, 2, 3, the third segment closes
            // windows 0 to 4 and opens a run at 5, which ends at 8.
            closeCandidate(chr, call, walk, walk.openStart, e, false);
            walk.openCopyNumber = cn;
            walk.openGenotype = walk.current;
            walk.openUncertainty = walk.currentUncertainty;
            walk.openStart = e + 1;
        }
        walk.previousEnd = e + len;
    }
    // No later segment is there to close the final run, so it is closed here; without this the
    // chromosome's last run would be lost and its smoothed profile would be too short.
    if (walk.open) closeCandidate(chr, call, walk, walk.openStart, walk.previousEnd, true);
}

// Picks a level for segment k, which has no median, from the last remembered segment before it and
// the first long enough one after it. breakPointType selects the rule, and walk.current is changed
// along with the level where the genotype is borrowed too.
float GenomeAnalyzer::levelFromNeighbours(const CNAssignerChr& chr, int k, int len, CopyNumberCall& call,
                                          SegmentWalk& walk) const
{
    // The gap's own half length, rounded up, is the bar for the segment after it, matching the bar
    // the caller set for the segment before it.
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
    // With one side known, that side is used; with both, the longer one, and the next one on a tie
    // (10 windows against 10). With neither, the gap takes the chromosome's normal level.
    const auto takeNeighbour = [&]() {
        const bool takeNext =
            walk.previousLevel == -1 || nextLevel == -1 ? nextLevel != -1 : !(walk.previousLength > nextLength);
        level = takeNext ? nextLevel : walk.previousLevel;
        if (hasBAF_) walk.current = takeNext ? walk.next : walk.previous;
        if (level == -1) level = walk.normalLevel;
    };
    switch (call.breakPointType) {
    case 0:
    case 1:
    case 3: takeNeighbour(); break;
    case 2:
        // For type 2 one normal neighbour is enough to make the gap normal, whatever the lengths.
        // The genotype is kept only when both sides agree on it; otherwise it becomes "-1",
        // unknown.
        if (walk.previousLevel == walk.normalLevel || nextLevel == walk.normalLevel) {
            level = walk.normalLevel;
            walk.current = walk.previous == walk.next ? walk.next : std::string("-1");
        } else {
            takeNeighbour();
        }
        break;
    case 4:
        // Type 4 fills a gap only between two normal neighbours of the same genotype. Any other
        // gap keeps level -1 and stays without a call.
        if (walk.previousLevel == walk.normalLevel && nextLevel == walk.normalLevel && walk.previous == walk.next)
            level = walk.previousLevel;
        break;
    default: level = walk.normalLevel;
    }
    return level;
}

// Finishes the run of windows s to e: counts its bases when window ends exist, records an
// aberration if it departs from normal, and extends the smoothed profile.
void GenomeAnalyzer::closeCandidate(CNAssignerChr& chr, CopyNumberCall& call, const SegmentWalk& walk, int s, int e,
                                    bool lastOne)
{
    // A run without windows has e = s - 1 and leaves no trace.
    if (e < s) return;
    const int c = walk.openCopyNumber;
    const std::string& g = walk.openGenotype;
    if (walk.positionMode) {
        // Both coordinates belong to the run, hence the + 1: 1000 to 4999 is 4000 bases. Taking
        // the outer edges counts overlapping windows once.
        const int64_t bases = static_cast<int64_t>(chr.getEndAtBin(e)) - chr.getCoordinateAtBin(s) + 1;
        copyNumberProbs_[c] += static_cast<double>(bases);
        if (lastOne ? c > 0 : c >= 0) {
            call.total += bases;
            genomeCopyNumberSum_ += static_cast<double>(c) * static_cast<double>(bases);
        }
    }
    // Without ends the coordinates follow from the window indexes: at a window size of 1000,
    // windows 2 to 4 run from 2000 to 5000. The products are formed in 64 bits because they could
    // overflow an int.
    const int startCoord =
        walk.positionMode ? chr.getCoordinateAtBin(s) : int_from_int64(static_cast<int64_t>(s) * windowSize_);
    // The last window ends with the chromosome, not a whole window later.
    int64_t indexEnd = static_cast<int64_t>(e + 1) * windowSize_;
    if (chr.getChrLength() > 0) indexEnd = std::min<int64_t>(indexEnd, chr.getChrLength());
    const int endCoord = walk.positionMode ? chr.getEndAtBin(e) : int_from_int64(indexEnd);
    // A run with the normal copy number is still reported when allele frequencies are in use and
    // its genotype is known but differs from the one expected for this chromosome.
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
    // One value per window, back on the ratio scale: 3 copies at ploidy 2 give 1.5, and -2 gives
    // -1, the mark for missing. Runs follow each other without holes and must be closed in order,
    // since values are appended and the profile is read by window index.
    const float smoothedLevel = static_cast<float>(c) / static_cast<float>(ploidy_);
    for (int w = s; w <= e; w++) chr.pushSmoothedProfile(smoothedLevel);
}

// ---- somatic and germline labelling ---------------------------------------------------------------

std::vector<Aberration> GenomeAnalyzer::getCNVs() const { return Aberrations_; }
int GenomeAnalyzer::getPloidy() const { return ploidy_; }

// Labels each aberration by how much of it the control's aberrations cover. It works on the list
// of the latest calling pass, so it has to run after that pass and again after a new one.
void GenomeAnalyzer::calculateSomaticCNVs(std::vector<Aberration> controlCNVs, int controlPloidy)
{
    somaticCalculated_ = true;
    std::vector<int> starts, ends;
    for (Aberration& a : Aberrations_) {
        const bool halved = sex_ == "XY" && holds_x_or_y(a.getChr());
        // Sample and control are each measured against their own normal copy number, since their
        // ploidies may differ. On X and Y of an "XY" sample both are halved: ploidy 2 expects 1
        // copy.
        const float expectedHere = halved ? static_cast<float>(ploidy_) * 0.5f : static_cast<float>(ploidy_);
        const float expectedThere =
            halved ? static_cast<float>(controlPloidy) * 0.5f : static_cast<float>(controlPloidy);
        starts.clear();
        ends.clear();
        bool germline = false;
        for (const Aberration& b : controlCNVs) {
            int overlapStart = 0, overlapEnd = 0;
            const float f = a.compare(b, 3, overlapStart, overlapEnd, expectedHere, expectedThere);
            // A result of 1 settles the matter and ends the search. Results between 0 and 1 only
            // leave their overlap, to be added up after the loop, and others count for nothing.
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
        // The share covered by partial matches: overlaps of 4 in an aberration of length 10 give
        // 0.4 and the label somatic. No overlap at all gives 0, and a full match keeps the 1 set
        // above.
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
    if (!chrCopyNumber_.empty() && chrCopyNumber_[0].getNumberOfSegments() == 0)
        calculateCopyNumberMedians(minCNAlength);
    std::cout << "..Getting ploidy information\n";
    std::vector<double> scores;
    for (int p = 1; p <= 6; p++) scores.push_back(calculateXiSum(p));
    // Scores start at index 0 for ploidy 1, hence the + 1.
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
        std::cout
            << "\t..Evaluation of contamination using contamination = (observedLevel-expectedLevel)/(1-expectedLevel) "
               "produced a negative value: "
            << result << "\n";
        std::cout << "\t..This probably means that there is not contamination at all or your \"ploidy\" value is not "
                     "correct\n Will continue with contamination = 0\n";
        return 0;
    }
    return result;
}
