#include "ravlex/GenomeAnalyzer.h"

#include <cstdlib>
#include <iostream>

#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"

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
            std::exit(-1);
        }
        const int k = snps.findIndex(name);
        if (k == -1) {
            std::cerr << "An error occurred in GenomeCopyNumber::addBAFinfo: could not find an SNP index for " << name << "\n";
            std::exit(-1);
        }
        std::cout << "..Calculate BAF per window for chr" << name << "\n";
        chrCopyNumber_[it->second].addBAFinfo(snps.SNP_atChr(k));
    }
}
