#ifndef RAVLEX_CHROMSNP_H
#define RAVLEX_CHROMSNP_H

#include <string>
#include <vector>

#include "ravlex/SNPposition.h"

// The known SNPs of one chromosome, in ascending position order once the SNP file reader has
// built the list (SNPAssigner), with the chromosome's name stored without its first "chr".
// A plain value type: copying copies every SNP. Index arguments are not checked: i must be
// below getSize().
class ChromSNP {
public:
    ChromSNP() = default;
    explicit ChromSNP(const std::string& chromosome) : chromosome(chromosome) {}
    virtual ~ChromSNP() = default;
    ChromSNP(const ChromSNP&) = default;
    ChromSNP& operator=(const ChromSNP&) = default;
    ChromSNP(ChromSNP&&) = default;
    ChromSNP& operator=(ChromSNP&&) = default;

    void push_SNP(const SNPposition& snp) { SNPs.push_back(snp); }
    void setChromosome(const std::string& name) { chromosome = name; }
    std::string getChromosome() const { return chromosome; }

    int getPositionAt(int i) const { return SNPs[i].getPosition(); }
    char getNucleotideAt(int i) const { return SNPs[i].getNucleotide(); }
    char getReferenceAt(int i) const { return SNPs[i].getReference(); }
    float getValueAt(int i) const { return SNPs[i].getValue(); }
    float getStatusAt(int i) const { return SNPs[i].getStatus(); }
    void setValueAt(int i, float value) { SNPs[i].setFrequency(value); }
    void setStatusAt(int i, float status) { SNPs[i].setStatus(status); }
    int getSize() const { return static_cast<int>(SNPs.size()); }

    // Puts the SNPs in ascending position order and keeps one SNP per position: the first of
    // equal positions in the current order. Both pileup matching and the window sweep walk the
    // list forward and rely on this order.
    void sortAndDeduplicate();

private:
    std::vector<SNPposition> SNPs;
    std::string chromosome;
};

#endif
