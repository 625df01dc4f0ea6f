#ifndef VCALL_BAM2BCF_INDEL_H
#define VCALL_BAM2BCF_INDEL_H

// Indel candidates of a pileup column and how well each read supports each of them.
//
// bcf_call_gap_prep collects the indel lengths the reads show right after the column, decides
// whether the column is worth calling, realigns every read against every candidate (the
// reference with the indel applied, per sample with its likely SNP positions masked) with the
// probabilistic banded aligner, and writes into each entry's `aux` the annotation below.
// bcf_call_glfgen in indel mode then turns the annotations into likelihoods.

#include <cstdint>

#include "bam/kprobaln.h"
#include "vcall/bam2bcf.h"

struct bam_pileup_entry;

// The annotation of an entry's `aux`: the read's indel quality in bits 0-7, its sequence quality
// in bits 8-15 and the index of the type it supports best in bits 16-21 (0-3 into the call
// state's indel_types, 4 for a type that was not kept). Qualities are 0-255, types 0-63.
inline uint32_t bcf_call_indel_aux(int indel_q, int seq_q, int type)
{
    return (uint32_t)indel_q | (uint32_t)seq_q << 8 | (uint32_t)type << 16;
}
inline int bcf_call_indel_q(uint32_t aux) { return (int)(aux & 0xff); }
inline int bcf_call_seq_q(uint32_t aux) { return (int)(aux >> 8 & 0xff); }
inline int bcf_call_indel_type(uint32_t aux) { return (int)(aux >> 16 & 0x3f); }

// Adds to `set` (a new one when null and both texts are given) the ID of every @RG line of the
// header text whose PL value occurs anywhere within `platforms` (so "ILLUMINA" matches the list
// "ILLUMINA,454"). Lines lacking ID or PL are passed over. Without header text or list the set is
// returned as given. Release with bcf_call_del_rghash.
bcf_rghash* bcf_call_add_rg(bcf_rghash* set, const char* header_text, const char* platforms);

// Frees the set; null is ignored.
void bcf_call_del_rghash(bcf_rghash* set);

// Frees a call state's indel working buffers (bcf_call_destroy* does); null is ignored.
void bcf_call_del_gap_scratch(bcf_gap_scratch* scratch);

// Prepares the indel calling of column `pos` (0-based) over n samples: sample s has n_plp[s]
// entries at plp[s]. `ref` is the target's sequence of ref_len bases; `rghash`, when given,
// limits the candidate search to reads of those read groups; `slot` is the aligner's buffer slot
// (kprobaln.h). Writes every entry's `aux` annotation and the state's indel_types, max_ins,
// ins_seqs, indel_reg, max_support and max_frac; the state keeps its working buffers for the
// next column (released with the state). Returns 0 when at least one read supports a
// non-reference type; -1 when there is no reference, no state, pos lies outside the sequence, no
// read of the listed read groups, no indel, too many N in the reference, no candidate passing
// the support test (min_support, min_frac, per_sample), or 64 types or more ("[bcf_call_gap_prep]
// excessive INDEL alleles at position %d. Skip the position.\n" when bam_verbose >= 2). Returns
// -2 when memory runs out; the state's insertions are then as they were, the entries' `aux`
// undefined.
int bcf_call_gap_prep(int n, const int* n_plp, bam_pileup_entry** plp, int pos, bcf_call_aux* bca, const char* ref,
                      int ref_len, const bcf_rghash* rghash, probaln_mat_buffers** slot);

#endif
