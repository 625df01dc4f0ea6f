// Fuzz target for the copy-number stage: any ratio profile (missing runs included), any
// breakpoints, allele frequencies, ploidy, breakPointType, minimal length, flank and sex go through
// the segment medians, the flank re-levelling, the copy-number call (twice, the second time after
// the allele-frequency breakpoints), the somatic labelling, the ratio rows and the estimates.
// Every segment list must cover the windows exactly, every smoothed profile must hold one value
// per window, every aberration must lie inside its chromosome; never a crash or a read past a
// vector.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ravlex/CNAssigner.h"
#include "ravlex/ChromSNP.h"
#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/SNPposition.h"

namespace {

const int kWindow = 1000;

class FuzzAnalyzer : public GenomeAnalyzer {
public:
    // One chromosome of adjacent windows (with explicit ends in position mode) whose ratios are
    // `ratios` (-1 missing), with SNPs at `snps`.
    void add(const std::string& name, const std::vector<float>& ratios, bool positionMode, const ChromSNP& snps,
             const std::vector<int>& cuts)
    {
        const int n = static_cast<int>(ratios.size());
        CNAssignerChr chr(name), control(name);
        for (int i = 0; i < n; i++) {
            chr.addToReadCount(ratios[i] == -1 ? 0.0f : ratios[i] * 100);
            control.addToReadCount(ratios[i] == -1 ? 0.0f : 100.0f);
            chr.addToCoordinates(i * kWindow);
            control.addToCoordinates(i * kWindow);
            if (positionMode) chr.addToEnds(i * kWindow + kWindow - 1);
        }
        for (CNAssignerChr* c : {&chr, &control}) {
            c->setWindowSize(kWindow);
            c->setStep(kWindow);
            c->setVectorLength(n);
            c->setChrLength(n * kWindow);
        }
        chr.calculateRatio(control, 1.0f);
        if (snps.getSize() > 0) chr.addBAFinfo(snps);
        chr.setBreakPoints(cuts);
        chromosomesInd_[name] = static_cast<int>(chrCopyNumber_.size());
        chrCopyNumber_.push_back(chr);
        windowSize_ = step_ = kWindow;
    }
    void setSexText(const std::string& sex) { sex_ = sex; }
    const std::vector<CNAssignerChr>& profiles() const { return chrCopyNumber_; }
};

void check(const FuzzAnalyzer& a)
{
    std::map<std::string, int> windowsOf;
    for (const CNAssignerChr& chr : a.profiles()) {
        const int windows = chr.getLength();
        windowsOf[chr.getChromosome()] = windows;
        const std::vector<int> lengths = chr.getFragmentLengths();
        if (static_cast<int>(lengths.size()) != chr.getNumberOfSegments()) std::abort();
        int covered = 0;
        for (int l : lengths) {
            if (l < 1) std::abort();
            covered += l;
        }
        if (covered != windows) std::abort();
        const std::vector<int> bps = chr.getBreakPoints();
        if (bps.size() + 1 != lengths.size()) std::abort();
        for (size_t i = 0; i < bps.size(); i++)
            if (bps[i] < 0 || bps[i] >= windows - 1 || (i > 0 && bps[i] <= bps[i - 1])) std::abort();
        if (chr.getSmoothedProfileLength() != windows) std::abort();
        if (chr.getMedianProfileLength() != windows) std::abort();
    }
    for (const Aberration& x : a.getCNVs())
        if (x.getStart() < 0 || x.getEnd() < x.getStart() || x.getEnd() >= windowsOf[x.getChr()]) std::abort();
}

struct chromosome_input {
    std::string name;
    std::vector<float> ratios;
    std::vector<int> cuts;
    ChromSNP snps;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);  // progress lines are noise here
    (void)quiet;
    // The tool's warnings go to std::cerr; the fuzzer's own reports (C stderr) must stay.
    static std::ofstream devnull("/dev/null");
    static std::streambuf* const before = std::cerr.rdbuf(devnull.rdbuf());
    (void)before;
    if (size < 7) return 0;
    // Byte 0: ploidy 1..6 (low 3 bits), breakPointType 0..5 (5 meaning "other", next 3 bits), XY
    // (bit 6), position mode (bit 7). Byte 1: minCNAlength (low 3 bits), flank in windows (next 3
    // bits), a second chromosome "X" taking the second half of the windows (bit 6). Byte 2:
    // contamination / 512. Byte 3: threshold of the allele-frequency segmentation / 64. Then
    // three bytes per window (at most 300 per chromosome): the ratio (255 missing, else / 64), an
    // allele frequency (255 none, else / 254), flags (bit 0: a breakpoint after the window, bit 1:
    // a second SNP at the mirrored frequency, bit 2: that SNP not heterozygous).
    const int ploidy = (data[0] & 7) % 6 + 1;
    const int type = ((data[0] >> 3) & 7) % 6 == 5 ? 7 : ((data[0] >> 3) & 7) % 6;
    const bool xy = data[0] & 0x40, positionMode = data[0] & 0x80;
    const int minCNAlength = data[1] & 7;
    const int flank = ((data[1] >> 3) & 7) * kWindow;
    const bool two = data[1] & 0x40;
    const float contamination = data[2] / 512.0f;
    const double threshold = data[3] / 64.0;

    const size_t windows = (size - 4) / 3;
    std::vector<chromosome_input> chromosomes;
    for (int c = 0; c < (two ? 2 : 1); c++) {
        chromosome_input in{c == 0 ? "1" : "X", {}, {}, ChromSNP(c == 0 ? "1" : "X")};
        const size_t first = two && c == 1 ? windows / 2 : 0, last = two && c == 0 ? windows / 2 : windows;
        for (size_t w = first; w < last && w - first < 300; w++) {
            const uint8_t* b = data + 4 + 3 * w;
            const int i = static_cast<int>(w - first);
            in.ratios.push_back(b[0] == 255 ? -1.0f : b[0] / 64.0f);
            if (b[1] != 255) {
                in.snps.push_SNP(SNPposition(i * kWindow + 100, "A/G", "+", "A"));
                in.snps.setValueAt(in.snps.getSize() - 1, b[1] / 254.0f);
                in.snps.setStatusAt(in.snps.getSize() - 1, 0.5f);
                if (b[2] & 2) {
                    in.snps.push_SNP(SNPposition(i * kWindow + 600, "A/G", "+", "A"));
                    in.snps.setValueAt(in.snps.getSize() - 1, 1 - b[1] / 254.0f);
                    in.snps.setStatusAt(in.snps.getSize() - 1, b[2] & 4 ? 0.0f : 0.5f);
                }
            }
            if (b[2] & 1) in.cuts.push_back(i);
        }
        if (in.ratios.empty()) return 0;
        chromosomes.push_back(in);
    }

    FuzzAnalyzer a;
    for (const chromosome_input& in : chromosomes) a.add(in.name, in.ratios, positionMode, in.snps, in.cuts);
    a.setSexText(xy ? "XY" : "XX");
    a.setPloidy(ploidy);
    a.setNormalContamination(contamination);
    a.calculateCopyNumberMedians(minCNAlength);
    a.recalcFlanks(flank, 3);
    a.calculateCopyNumberProbs_and_genomeLength(type);
    check(a);
    a.setBAFtrue();
    a.calculateBAFBreakpoints(threshold, type);
    a.calculateCopyNumberMedians(minCNAlength);
    a.calculateCopyNumberProbs_and_genomeLength(type);
    check(a);
    a.calculateSomaticCNVs(a.getCNVs(), ploidy);
    std::ostringstream out;
    for (const chromosome_input& in : chromosomes) a.printRatio(in.name, out);
    for (const Aberration& x : a.getCNVs()) out << x.printAberration(static_cast<float>(ploidy)) << "\n";
    a.evaluateContamination();
    a.calculateXiSum(ploidy);
    return 0;
}
