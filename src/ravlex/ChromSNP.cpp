/*
 * Orders a chromosome's SNPs by position, then drops the later ones at an equal position; the sort
 * must come first because std::unique compares neighbours only, and its stability decides which
 * duplicate survives.
 */
#include "ravlex/ChromSNP.h"

#include <algorithm>

void ChromSNP::sortAndDeduplicate()
{
    const auto byPosition = [](const SNPposition& a, const SNPposition& b) {
        return a.getPosition() < b.getPosition();
    };
    // SNP files come sorted almost always; skip the sort then.
    if (!std::is_sorted(SNPs.begin(), SNPs.end(), byPosition)) std::stable_sort(SNPs.begin(), SNPs.end(), byPosition);
    const auto samePosition = [](const SNPposition& a, const SNPposition& b) {
        return a.getPosition() == b.getPosition();
    };
    SNPs.erase(std::unique(SNPs.begin(), SNPs.end(), samePosition), SNPs.end());
}
