#ifndef RAVLEX_ABERRATION_H
#define RAVLEX_ABERRATION_H

#include <string>

// One reported copy-number segment of one chromosome: windows start..end (inclusive), their
// coordinates, the copy number, optionally the allele-specific genotype with its uncertainty
// (-1 without one) and, after somatic/germline labelling, the type and the share of the segment
// that the control's aberrations cover. A plain value type; copies are member-wise.
class Aberration {
public:
    Aberration(const std::string& chr, int start, int end, int startCoord, int endCoord, int copyNumber);
    Aberration(const std::string& chr, int start, int end, int startCoord, int endCoord, int copyNumber,
               float uncertainty, const std::string& genotype);

    std::string getChr() const;
    int getStart() const;
    int getEnd() const;
    int getStartCoord() const;
    int getEndCoord() const;
    int getCopyNumber() const;
    void setType(const std::string& type);
    void setGermlinePercent(float germlinePercent);

    // The record as one tab-separated line without line end: chr, startCoord, endCoord,
    // copyNumber, then "gain", "loss" or "normal" against `expected`, then genotype and
    // uncertainty when there is a genotype, then type and germlinePercent when there is a type.
    // Floats in the default stream form.
    std::string printAberration(float expected) const;

    // The fraction of this record's windows covered by `other` widened by `margin` windows on each
    // side, in single precision. 0 when the chromosomes differ, when the two are not in the same
    // state (both above, both below or both at their expected values) or when they do not meet;
    // only then are overlapStart and overlapEnd left untouched.
    float compare(Aberration other, int margin, int& overlapStart, int& overlapEnd, float expectedThis,
                  float expectedOther) const;

private:
    std::string chr;
    int start;
    int end;
    int startCoord;
    int endCoord;
    int copyNumber;
    float uncertainty;
    std::string genotype;
    std::string type;
    float germlinePercent;
};

#endif
