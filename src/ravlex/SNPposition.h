#ifndef RAVLEX_SNPPOSITION_H
#define RAVLEX_SNPPOSITION_H

#include <string>

// One known SNP: its 1-based position (the pileup's numbering), the alternative allele and the
// reference base on the forward strand, and what the sample's pileup said about it: the B-allele
// frequency `value` and the heterozygosity `status` (0.5 heterozygous, 0 not heterozygous). A new
// SNP has value -1 and status -1, the tool's mark for "not determined". A plain value type.
class SNPposition {
public:
    // From the fields of one SNP-file line: the alternative allele is the first character of the
    // second allele of `alleles` ("X/Y") when the first allele starts with the reference base,
    // else of the first allele, all read on the forward strand (with `strand` "-" the reference
    // is complemented before the comparison and the chosen allele after it). The comparison is case-sensitive; the
    // allele keeps the file's case. When `alleles` lacks the allele the rule picks, the nucleotide is N; the SNP file
    // reader skips such lines (see alternativeAllele).
    SNPposition(int position, const std::string& alleles, const std::string& strand, const std::string& refBase);
    virtual ~SNPposition() = default;
    SNPposition(const SNPposition&) = default;
    SNPposition& operator=(const SNPposition&) = default;

    int getPosition() const { return position; }
    char getNucleotide() const { return nucleotide; }
    // The reference base the file gives, on the forward strand (complemented for strand "-"),
    // upper-cased: A, C, G or T, or N when the file gives no base there. A pileup's reference
    // column at the SNP's position should say the same; where most do not, the list's positions
    // are not the reads' (see SNPAssigner::referenceMatch).
    char getReference() const { return reference; }
    float getValue() const { return value; }
    float getStatus() const { return status; }
    void setFrequency(float frequency) { value = frequency; }
    void setStatus(float heterozygosity) { status = heterozygosity; }

    // The alternative allele the constructor's rule picks from the fields of a SNP-file line, or
    // 0 when `alleles` lacks it (no field, an empty allele, or a lone first allele equal to the
    // reference). An empty reference field reads as N.
    static char alternativeAllele(const std::string& alleles, const std::string& strand, const std::string& refBase);

private:
    int position;
    char nucleotide;
    char reference;
    float value;
    float status;
};

#endif
