#ifndef COMMANDS_PHASE_H
#define COMMANDS_PHASE_H

// The toolkit command phase: phases the heterozygous sites of one diploid sample from the reads
// of a coordinate-sorted BAM file. Sites are called on the fly from the pileup with the error
// model; every read name (so both mates of a pair) is a fragment recording which allele it
// shows at each site it covers; a block ends at a site none of whose reads was seen at an
// earlier site. Each block is phased by a dynamic programme over haplotype patterns of k
// consecutive sites, fragments are assigned to a haplotype (chimeric ones split and fixed),
// poorly supported stretches are filtered, and a text report goes to standard output.
// Optionally the reads are written to three BAM files by haplotype.

#include <cstdint>
#include <unordered_map>
#include <vector>

// Site value (32 bits): bits 0-1 allele a (the higher base code of the heterozygote), bits 2-15
// the phred-LOD (at most 16383), bits 16-17 allele b (the lower code), bit 18 set for a
// heterozygote; 0 for a homozygous call. A block's site list holds position << 32 | value.

// One fragment: the alleles one read name shows at the sites of a block.
struct phase_frag {
    uint8_t sites[256];    // per site from first_site on: 0 not seen, 1 allele a, 2 allele b
    int32_t first_site;    // block index of the first site
    int32_t beg;           // leftmost position of the first read seen
    int32_t end;           // reference end of the last read seen
    uint16_t n_sites;      // entries of `sites` in use, at most 255
    uint16_t n_in, n_out;  // sites agreeing with the fragment's haplotype, and with the other
    bool single;           // covers one site only
    bool flipped;          // found chimeric and part of it flipped
    bool phase;            // the haplotype it belongs to
    bool phased;           // n_in != n_out
    bool ambiguous;        // the assignment is doubtful: few sites against it, not many more for
};

// Fragments keyed by phase_name_hash of the read name; two names of one value are one fragment.
using phase_frag_table = std::unordered_map<uint64_t, phase_frag>;

// h = h * 31 + c over the name's bytes, starting from the first.
uint64_t phase_name_hash(const char* name);

// The site value of one column from its `n` packed bases (quality << 5 | reverse << 4 | base
// 0-3), which are reordered: the best of the ten genotypes by the error model, 0 unless it is
// a heterozygote, else its alleles, the LOD to the second best and bit 18.
struct errmod;
uint32_t phase_site_value(errmod* em, int n, uint16_t* bases);

// The haplotype-0 allele (0: allele a, 1: allele b) of each of `n_sites` sites, by the dynamic
// programme over patterns of `k` sites (1 <= k <= 30) counted from the fragments that start
// before n_sites and are not single. Throws std::bad_alloc when the tables cannot be had.
std::vector<int8_t> phase_best_path(int n_sites, int k, const phase_frag_table& frags);

// Per site: supports and errors of haplotype-0 fragments, then of haplotype-1 fragments.
struct phase_site_counts {
    int32_t s0, e0, s1, e1;
};

// Assigns every fragment starting before n_sites to a haplotype by `path` (setting phase,
// n_in, n_out, phased, ambiguous and clearing flipped); with `fix`, splits a fragment of more
// than two sites on each haplotype where a flip of one side explains it best, flipping those
// codes and setting `flipped`. Returns the per-site counts of the fragments that are not single.
std::vector<phase_site_counts> fragphase(int n_sites, const int8_t* path, phase_frag_table& frags, bool fix);

// "phase [-k len] [-b prefix] [-q minLOD] [-Q minBaseQ] [-D maxDepth] [-l list [-e]] [-F] [-A]
// <in.bam>" ("-": standard input). Prints the legend, then per block its PS, FL, M and EV lines
// and "//". With -b, writes every read without the flags 0x704 to prefix.0.bam, prefix.1.bam
// (the two haplotypes, swapped at random per block) or prefix.chimera.bam; reads still held at
// the end are written too. -A is a switch. Returns 0; 1 after the usage (no input), for -k
// outside 1-30 or -D below 1, and after a message for an output of -b, or standard output
// ("the output '-'"), that is the input or the list (one file by any name; nothing is opened),
// an input that cannot be opened or read to its end (cut short, damaged, not sorted), a list
// that cannot be read, an output that cannot be created or written, or memory that runs short
// ("[main_phase] out of memory", wherever it ran out: a file's stream or header, the list, the
// error model's tables, the pileup, the blocks or a block of an output BAM). After a failure the
// blocks reported so far stand; the open block is not reported and the output BAMs are closed
// without their end-of-file block.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int main_phase(int argc, char* argv[]);

#endif
