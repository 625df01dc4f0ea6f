/*
 * Holds one copy-number segment, prints it as a line of text and measures how far another segment
 * covers it. The shorter constructor delegates with an empty genotype, and the empty genotype and
 * type are what keep printAberration from writing their columns.
 */
#include "ravlex/Aberration.h"

#include <algorithm>
#include <sstream>

Aberration::Aberration(const std::string& chr_, int start_, int end_, int startCoord_, int endCoord_, int copyNumber_)
    : Aberration(chr_, start_, end_, startCoord_, endCoord_, copyNumber_, -1, std::string())
{
}

Aberration::Aberration(const std::string& chr_, int start_, int end_, int startCoord_, int endCoord_, int copyNumber_,
                       float uncertainty_, const std::string& genotype_)
    : chr(chr_), start(start_), end(end_), startCoord(startCoord_), endCoord(endCoord_), copyNumber(copyNumber_),
      uncertainty(uncertainty_), genotype(genotype_), germlinePercent(0)
{
}

std::string Aberration::getChr() const { return chr; }
int Aberration::getStart() const { return start; }
int Aberration::getEnd() const { return end; }
int Aberration::getStartCoord() const { return startCoord; }
int Aberration::getEndCoord() const { return endCoord; }
int Aberration::getCopyNumber() const { return copyNumber; }
void Aberration::setType(const std::string& t) { type = t; }
void Aberration::setGermlinePercent(float p) { germlinePercent = p; }

std::string Aberration::printAberration(float expected) const
{
    std::ostringstream line;
    const float cn = static_cast<float>(copyNumber);
    // The comparison is exact: copy number 3 against an expected 2 is a gain, and an expected 2.5
    // can give no "normal" at all.
    const char* status = expected < cn ? "gain" : expected > cn ? "loss" : "normal";
    line << chr << "\t" << startCoord << "\t" << endCoord << "\t" << copyNumber << "\t" << status;
    if (!genotype.empty()) line << "\t" << genotype << "\t" << uncertainty;
    if (!type.empty()) line << "\t" << type << "\t" << germlinePercent;
    return line.str();
}

float Aberration::compare(Aberration other, int margin, int& overlapStart, int& overlapEnd, float expectedThis,
                          float expectedOther) const
{
    if (chr != other.chr) return 0;
    const float mine = static_cast<float>(copyNumber);
    const float theirs = static_cast<float>(other.copyNumber);
    const bool bothGains = mine > expectedThis && theirs > expectedOther;
    const bool bothLosses = mine < expectedThis && theirs < expectedOther;
    const bool bothExpected = mine == expectedThis && theirs == expectedOther;
    if (!bothGains && !bothLosses && !bothExpected) return 0;
    // Just the other segment is widened: with a margin of 1 its windows 5..8 count as 4..9.
    const int hi = other.end + margin;
    const int lo = other.start - margin;
    if (hi < start || lo > end) return 0;
    overlapStart = std::max(start, lo);
    overlapEnd = std::min(end, hi);
    // Both ends are inclusive, hence the + 1: 10..19 against 15..30 without margin meets in
    // 15..19, 5 of 10 windows, so 0.5. The divisor is this record's own length, so swapping the
    // two records can change the result.
    return static_cast<float>(overlapEnd - overlapStart + 1) / static_cast<float>(end - start + 1);
}
