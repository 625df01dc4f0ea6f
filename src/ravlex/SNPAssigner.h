#ifndef RAVLEX_SNPASSIGNER_H
#define RAVLEX_SNPASSIGNER_H

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ravlex/ChromSNP.h"

// The known SNPs of a genome, one list per chromosome, and their B-allele frequencies and
// heterozygosity as read from a sample's text pileup. A plain value type (copying copies every
// SNP); not thread-safe on one object. Progress lines go to standard output, errors to standard
// error.
class SNPAssigner {
public:
    // Reads the SNP position file: TAB-separated lines of chromosome, position, alleles ("A/G"),
    // strand ("-" for reverse) and reference base. Lines that are empty, have fewer than five
    // fields, or lack the allele the alternative-allele rule picks are skipped. Chromosome names
    // lose their first "chr"; every name gets one list, in order of first appearance, with the
    // list of "1" always first (empty when the file has no chromosome 1). A chromosome whose
    // lines come in several blocks shares one list. Each list is sorted by position and keeps
    // the first line of every position.
    // Prints "..Starting reading <path> to get SNP positions\n" and "..read <n> SNP positions\n"
    // on standard output. A file that cannot be opened prints "Error: unable to open <path>\n"
    // on standard error and ends the process with status -1.
    explicit SNPAssigner(const std::string& path);
    // Checks the SNP file `path` before a run, reading it once without keeping its SNPs. A SNP
    // line has five TAB-separated fields or more, as the constructor cuts them, whose third, the
    // alleles, is two bases or more (A, C, G, T or N, in either case) parted by "/"; lines that
    // are empty (a CR alone counts as empty) are passed over. Returns true with `held` the
    // chromosome names (first "chr" removed) of its SNP lines, empty for a file of no line but
    // empty ones. Returns false with one line in `error`, ending in "\n", when the file
    //  - cannot be opened: `error` empty, for the caller to name the file and the system's reason;
    //  - is compressed: "Error: the SNP file <path> is compressed with gzip; a SNP list is plain
    //    text";
    //  - holds a line of five fields or more whose alleles are no bases parted by "/": "Error: the
    //    SNP file <path> line <n>: the alleles must be bases parted by \"/\" (ref/alt), not
    //    <alleles>: <line>";
    //  - holds no SNP line: "Error: the SNP file <path> holds no SNP: line <n> has <k> field(s),
    //    where a line takes five parted by tabs (chromosome, position, ref/alt, strand, reference
    //    base): <line>", of its first line that is not empty.
    // A line shown is cut after 100 characters ("..."). For a file that reads as a VCF (its first
    // line "##fileformat=VCF...", the line "#CHROM ..." or a line of a VCF's eight fields or more
    // with a position and bases for REF and ALT, or for a compressed file, a name ending in
    // ".vcf.gz" or ".vcf.bgz") the message ends with the command that makes the list of its
    // single-base SNPs: "; of a VCF take its REF and ALT: <command>". Prints nothing.
    static bool checkFile(const std::string& path, std::set<std::string>& held, std::string& error);
    virtual ~SNPAssigner() = default;
    SNPAssigner(const SNPAssigner&) = default;
    SNPAssigner& operator=(const SNPAssigner&) = default;

    // Gives every SNP that the pileup covers its frequency and status (see addInfoFromAPileUp),
    // reading columns 1, 2, 4 and 5 (name, position, first input's depth and bases) of each
    // line. The file may be plain or gzip-compressed, whatever its name; lines of any length are
    // read whole. Lines that are empty, begin with "#" or "@", have fewer than five fields, or
    // name a chromosome without SNPs are skipped. Pileup lines are expected in position order
    // within a chromosome; a line that goes back finds its SNP again.
    // `format` must be exactly "pileup" or "alnkit pileup", else "\nWrong data formal: <format>\n"
    // goes to standard error and the process ends with status 1. A file that cannot be opened,
    // or that turns out truncated or corrupt, prints "Error: unable to open <path>\n" or
    // "Error: unable to read <path>: <reason>\n" on standard error and ends the process with
    // status -1; memory that runs out while it is read ends it with ravlex_out_of_memory's line
    // for the path and status 1. Counts referenceMatch anew.
    void assignValues(const std::string& pileupPath, const std::string& format, int minimalCoverage);

    // Of the SNPs the last assignValues evaluated (those at a position of its pileup), how many
    // have a reference base (A, C, G or T) in both the SNP file and the pileup's third column, and
    // how many of these agree in it (in either case). A list whose positions are not the
    // pileup's (shifted by one, or of another assembly) agrees at about a quarter of them, a
    // list of the reads' own reference at nearly all.
    struct ReferenceMatch {
        long compared = 0, agreed = 0;
    };
    ReferenceMatch referenceMatch() const { return referenceMatch_; }

    // Index of the first list whose chromosome name equals `chromosome` exactly, or -1.
    int findIndex(const std::string& chromosome) const;
    // The i-th list (0 <= i < number of lists); valid while this object lives and is not changed.
    const ChromSNP& SNP_atChr(int i) const { return chromosomes[i]; }
    int getNumberOfChromosomes() const { return static_cast<int>(chromosomes.size()); }

    // One pileup line of assignValues (without its line end). The in-out state is carried from
    // line to line: the SNP index within the current list, the pileup's current chromosome name
    // as written, the position of the SNP at the index (-1 past the end or without a list), and
    // the current list's index (-1 when the chromosome has no SNPs). Start with 0, a name no
    // pileup uses, 0 and -1.
    // Each SNP it evaluates counts in referenceMatch, by the line's third field.
    void processPileUPLine(int& SNPindex, std::string_view line, std::string& currentChromosome, int& nextPosition,
                           int minimalCoverage, int& chromosomeIndex);

    // Evaluates the SNP at `SNPindex` of list `chromosomeIndex` from a pileup position of depth
    // `depth` and bases column `bases`, for the SNP's alternative allele `nucleotide`; then moves
    // the index and `nextPosition` to the next SNP (-1 past the end).
    // The reference count is the number of "." and ","; the alternative count the number of the
    // allele letter in either case; the character after each read-start mark "^" is a mapping
    // quality and is not counted. The frequency alt / (ref + alt) and the status (0.5
    // heterozygous, 0 not) are stored; both stay undetermined (-1) when the depth or ref + alt is
    // below `minimalCoverage`, the column holds an indel ("+" or "-"), the reference count
    // exceeds the depth, or ref + alt is 0. When ref + alt exceeds the depth, alt is taken as
    // depth - ref. Heterozygous means: P(X >= alt) < 0.05 and P(X >= depth - alt) < 0.01 for X
    // binomial with `depth` trials of probability 0.01.
    // Returns the frequency when the status is above 0, else -1.
    float addInfoFromAPileUp(int depth, int minimalCoverage, char nucleotide, int chromosomeIndex, int& SNPindex,
                             int& nextPosition, std::string_view bases);

private:
    // The heterozygosity verdict for `alt` alternative reads among `depth` (> 0) reads.
    float heterozygosity(int alt, int depth);

    std::vector<ChromSNP> chromosomes;
    ReferenceMatch referenceMatch_;
    // Per depth d, the least alt with P(X >= alt) < 0.05 and the least r with P(X >= r) < 0.01,
    // both tails falling with their bound; 0 while not computed.
    struct Thresholds {
        int alt = 0, rest = 0;
    };
    std::vector<Thresholds> thresholds;
};

#endif
