/*
 * Turns the text fields of one SNP-file line into forward-strand bases; the constructor runs the
 * static allele rule first and stores its "no allele" result 0 as N.
 */
#include "ravlex/SNPposition.h"

#include <cctype>
#include <vector>

#include "ravlex/Wrappers.h"

char SNPposition::alternativeAllele(const std::string& alleles, const std::string& strand, const std::string& refBase)
{
    const bool reverse = strand == "-";
    char ref = refBase.empty() ? 'N' : refBase[0];
    if (reverse) ref = complement(ref);
    const std::vector<std::string> fields = split(alleles, '/');
    // Only the first character of an allele counts; an empty or absent allele has none.
    const auto firstChar = [&fields](size_t i) { return i < fields.size() && !fields[i].empty() ? fields[i][0] : 0; };
    const char first = firstChar(0);
    // With alleles "A/G", strand "-" and reference "T", ref becomes A and matches the first
    // allele, so G is picked and returned as C.
    const char picked = first != 0 && first == ref ? firstChar(1) : first;
    // Leaves before the complement step, so that 0 reaches the caller unchanged.
    if (picked == 0) return 0;
    return reverse ? complement(picked) : picked;
}

SNPposition::SNPposition(int position_, const std::string& alleles, const std::string& strand,
                         const std::string& refBase)
    : position(position_), nucleotide(alternativeAllele(alleles, strand, refBase)), reference('N'), value(-1),
      status(-1)
{
    if (nucleotide == 0) nucleotide = 'N';
    if (!refBase.empty()) {
        // toupper is undefined for negative values other than EOF, hence the cast.
        const char base = static_cast<char>(std::toupper(static_cast<unsigned char>(refBase[0])));
        // Any other letter keeps the N set in the initialiser list.
        if (base == 'A' || base == 'C' || base == 'G' || base == 'T')
            reference = strand == "-" ? complement(base) : base;
    }
}
