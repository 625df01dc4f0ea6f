#ifndef VCALL_KALN_H
#define VCALL_KALN_H

// Banded global alignment of two integer-coded sequences with affine gap costs (three states
// per cell: ending in a match, in a gap that consumes only the second sequence, in a gap that
// consumes only the first). A gap of length k costs open + k x ext.
//
// Sequences hold symbol codes 0 to row-1 (nucleotides A, C, G, T, N = 0 to 4). Aligning code a
// of the first sequence with code b of the second scores matrix[row x b + a].
//
// Band: only cells (i, j) with |i - j| <= band_width + |len1 - len2| are computed (i counts
// symbols of the first sequence, j of the second), so the end cell is always inside; cells
// outside count as minus infinity. Scores are meant for sequences whose scores stay far above
// minus infinity (about -2^30).
//
// Both functions are reentrant: they touch only their arguments and their own memory.

#include <cstdint>

struct ka_param {
    int32_t gap_open;       // cost of opening an inner gap
    int32_t gap_ext;        // cost of each gap position
    int32_t gap_end_open;   // cost of opening a gap before the first or after the last symbol of either sequence
    int32_t gap_end_ext;    // cost of each end-gap position; negative: end gaps cost as inner gaps
    const int32_t* matrix;  // row x row scores
    int32_t row;            // alphabet size
    int32_t band_width;     // half-width of the band
};

// Costs by what a gap consumes: "ins" gaps consume only the second sequence (CIGAR operation 1),
// "del" gaps only the first (operation 2); the end pairs apply before the first and after the
// last symbol of the other sequence.
struct ka_param2 {
    int32_t ins_open, ins_ext;
    int32_t del_open, del_ext;
    int32_t end_ins_open, end_ins_ext;
    int32_t end_del_open, end_del_ext;
    const int32_t* matrix;
    int32_t row;
    int32_t band_width;
};

// Scores over A, C, G, T, N: 1 on the diagonal of A-T, -3 between different bases, -2 for N.
extern const int32_t aln_sm_blast[25];
// Scores over A, C, G, T, N: 0 on the diagonal of A-T, -23 between different bases, 0 for N.
extern const int32_t aln_sm_qual[25];
// BLOSUM62 over A R N D C Q E G H I L K M F P S T W Y V, the stop symbol and X.
extern const int32_t aln_sm_blosum62[22 * 22];

// gap 5/2, end gaps 5/2, aln_sm_blast, row 5, band 50.
extern const ka_param ka_param_blast;
// gap 10/2, end gaps 10/2, aln_sm_blosum62, row 22, band 50.
extern const ka_param ka_param_aa2aa;
// gaps 37/11 of both kinds, end ins gaps 37/11, end del gaps free, aln_sm_qual, row 5, band 50.
extern const ka_param2 ka_param2_qual;

// Aligns the whole of both sequences. Returns a new malloc'd array of *n_cigar CIGAR operations
// (length << 4 | op; op 0 match, 1 a symbol of the second sequence only, 2 of the first only)
// from the start of the alignment to its end, and sets *score to that alignment's score (the
// best of the end cell's three states; the trace starts at the first-sequence gap when it is
// strictly above both others, else at the second-sequence gap when it is strictly above the
// match, else at the match). Ties inside: a gap prefers extension over opening; a match prefers
// the match predecessor, then the second-sequence gap, then the first-sequence gap.
// With n_cigar null only *score is computed and null returned. Returns null with *n_cigar 0 and
// *score 0 when either length is 0 or less, and null with *n_cigar 0 when a code is outside
// 0 to row-1 or memory runs out (the band's trace needs (len1 + 1) x (2 x band + 1) bytes).
uint32_t* ka_global_core(const uint8_t* seq1, int len1, const uint8_t* seq2, int len2, const ka_param* ap, int* score,
                         int* n_cigar);

// The best score of the end cell (the largest of its three states) under `ap`; end gaps of
// either kind use their own pair. Lengths of 0 are allowed (the score of the gaps alone).
// Returns -1073741824 when a code is outside 0 to row-1.
int ka_global_score(const uint8_t* seq1, int len1, const uint8_t* seq2, int len2, const ka_param2* ap);

#endif
