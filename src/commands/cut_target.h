#ifndef COMMANDS_CUT_TARGET_H
#define COMMANDS_CUT_TARGET_H

// The toolkit command targetcut: cuts the regions of a fosmid pool out of its alignments. Every
// reference position gets a consensus value from the pileup and the error model, and each
// reference is segmented by a two-state model (outside / inside a target) solved by Viterbi;
// each inside stretch is printed as one SAM-like line with its consensus and confidences.
//
// Consensus value of a position (16 bits): bits 0-7 the bases used (at most 255), bits 8-9 the
// consensus base (0-3 for A, C, G, T), bits 10-15 the confidence (at most 63); 0 without a base.

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

struct bam_header;
struct errmod;

// Scores of an inside position by observation class (0: value 0; 1: value 1-255, bases used but
// consensus A with confidence 0; 2: value above 255) and of entering a target.
struct cut_target_param {
    int32_t em0 = -4;
    int32_t em1 = 1;
    int32_t em2 = 6;
    int32_t inPen = -14000;
};

// The consensus value of one column from its `n` packed bases (quality << 5 | reverse << 4 |
// base 0-3), which are reordered. 0 when n is 0.
uint16_t cut_target_consensus(errmod* em, int n, uint16_t* bases);

// The maximal inside runs [beg, end) of the Viterbi path over `len` positions, in order, of
// which the first `n` hold the values `cns` and the others are 0 (a reference beyond its last
// read). Both scores are 0 before the first position, so a run reaching back to position 0 pays
// no entry. Scores are summed in 64 bits; ties prefer inside, both for each step and for the
// final state. Memory follows n, not len: the positions of value 0 past the end are walked
// without being stored, and with the default scores not walked at all. Throws std::bad_alloc when
// the path's tables cannot be had.
std::vector<std::pair<int32_t, int32_t>> cut_target_segment(const uint16_t* cns, int32_t n, int32_t len,
                                                            const cut_target_param& p);

// Segments reference `tid`, `len` positions long, whose first `n` values are `cns` (the rest 0),
// and prints each inside run [a, b) to `out` as "name:a+1-b\t0\tname\ta+1\t60\t(b-a)M\t*\t0\t0\t" +
// consensus bases (N where the value is at most 255) + "\t" + confidence characters (33 + value
// >> 10) + "\n". Returns 0, -1 when a write failed, or -2 when memory is short of the path or of
// a line (what was written before stays).
int process_cns(const bam_header* h, int tid, int32_t n, int32_t len, const uint16_t* cns, const cut_target_param& p,
                FILE* out);

// "targetcut [-Q minQ] [-i inPen] [-0 em0] [-1 em1] [-2 em2] [-f ref] <in.bam>" ("-": standard
// input; -o takes a value and is ignored). With -f, reads get extended base alignment qualities
// against their reference (a reference the FASTA lacks gets none; a FASTA index that cannot be
// loaded prints "[main_cut_target] fail to load the fasta index." and the run goes on without,
// unless memory could not hold it).
// Columns beyond the length the header gives their reference are ignored. Returns 0; 1 after the
// usage (no input), after "[main_cut_target] the output '-' is the input '<file>'. Abort." when
// standard output is the input, the FASTA or its .fai (nothing is opened then), or after a
// message for an input that cannot be opened or read to its end
// (cut short, damaged, not sorted), a FASTA that cannot give a reference's bases, memory that runs
// short ("[main_cut_target] out of memory", wherever it ran out: the FASTA index, a file's stream
// or header, the error model's tables, the pileup, a reference's bases or values, the path or its
// lines), or a failed write; the references segmented before the failure are printed, the one
// being read is not. An unknown option or one missing its argument: getopt's line, the
// usage, status 1.
int main_cut_target(int argc, char* argv[]);

#endif
