#ifndef VCALL_BCFUTILS_H
#define VCALL_BCFUTILS_H

// BCF record utilities: the text-key-to-identifier dictionary, and operations on the alleles,
// genotype likelihoods and samples of a bcf_record (bcf.h).
//
// Genotype likelihood slots follow the VCF order: the genotype of alleles j <= k has index
// k(k+1)/2 + j. A GT byte holds the first allele in bits 3-5, the second in bits 0-2, bit 6 for
// a phased genotype and bit 7 for a missing one. Every record passed in must be synced
// (bcf_sync). None of these functions is safe on one record from two threads at once.

#include <cstdint>

#include "vcall/bcf.h"

// Maps text keys to identifiers 0, 1, 2, ... in order of first insertion. It stores the caller's
// pointers, not copies: every key text must outlive the dictionary (and, for
// bcf_str2id_thorough_destroy, come from malloc). Not thread-safe for writing; concurrent
// bcf_str2id lookups on an unchanging dictionary are safe.
struct str2id_dict;

// Returns a new empty dictionary, released by bcf_str2id_destroy or bcf_str2id_thorough_destroy.
str2id_dict* bcf_str2id_init();

// Adds a key. Returns its new identifier (the number of keys minus 1) when it is new, keeping the
// pointer; its existing identifier when it is present, keeping the first pointer (the new text is
// not taken and stays the caller's); -1 for a null dictionary or key.
int bcf_str2id_add(str2id_dict* dict, const char* key);

// Returns the key's identifier, or -1 when the dictionary or key is null or the key is absent.
int bcf_str2id(const str2id_dict* dict, const char* key);

// Frees the dictionary but none of the key texts; a null dictionary is ignored.
void bcf_str2id_destroy(str2id_dict* dict);

// Frees every stored key text with free(), then the dictionary; a null dictionary is ignored.
void bcf_str2id_thorough_destroy(str2id_dict* dict);

// A new dictionary mapping each target name of the header (ns) to its id; the keys point into
// the header's name block, so the header must outlive the dictionary (release it with
// bcf_str2id_destroy). A name that appears twice keeps its first id. Null for a null header.
str2id_dict* bcf_build_refhash(const bcf_header* h);

// Keeps REF and the ALT alleles i (1 to 3) whose bit i of `mask` is set, dropping every other
// allele (alleles above 3 always go). When nothing would be dropped (the kept alleles plus REF
// are all n_alleles) returns bit 3 of the mask (0 or 1) and changes nothing. Otherwise rewrites
// ALT (empty when no ALT is kept), closes the gap in the text, compacts each sample's PL and GL
// values to the genotypes whose two alleles are kept (in their order), renumbers the alleles of
// every GT byte (bits 6 and 7 kept), sets n_alleles and returns bcf_sync's result. Returns -1
// with the record unchanged when a GT byte that is not missing names a dropped allele.
int bcf_fit_alt(bcf_record* b, int mask);

// Keeps REF and the first n-1 ALT alleles, with each sample's first n(n+1)/2 PL and GL values;
// sets n_alleles to n and syncs. Returns 0; -1 (nothing changed) when n is not between 1 and
// n_alleles - 1.
int bcf_shrink_alt(bcf_record* b, int n);

// Turns the GL key into PL: its slot becomes a PL slot of a quarter of the length, each float f
// becoming the byte of the integer part of -10 f + 0.499 clamped to 0-255. Returns 0; -1 when
// FORMAT already contains "PL", contains no "GL", or has no GL key of its own.
int bcf_gl2pl(bcf_record* b);

// Moves a GT key that is not first to the front of FORMAT, its slot to the first position and
// the slots before it one place back. Returns 0 (also when there is nothing to move).
int bcf_fix_gt(bcf_record* b);

// Reorders each sample's PL values from the order by first allele (for each allele j the
// genotypes (j,j), (j,j+1), ..., (j,n-1)) into the VCF order. Returns 0 (nothing to do without a
// PL key), -1 when memory runs out.
int bcf_fix_pl(bcf_record* b);

// The number of samples whose PL values are not all 0; 0 without a PL key.
int bcf_smpl_covered(const bcf_record* b);

// Appends "MXSP=%d;MXGQ=%d" to INFO (after a ';' when INFO is not empty). MXSP is the largest SP
// of the samples whose genotype is not homozygous reference (GT low six bits not 0), less the
// integer part of 4.343 ln c + 0.499 when c > 0, at least 0, where c counts the samples that are
// heterozygous with the reference (exactly one allele 0; with a GQ key only those with GQ above
// 19). MXGQ is the largest GQ of the samples not homozygous reference, 0 without GQ. Returns 0;
// -1 without a GT key or when the INFO cannot grow.
int bcf_anno_max(bcf_record* b);

// With seed > 0 reseeds the C library's 48-bit generator (srand48), then draws a permutation of
// the samples from it (for i from n down to 2 swap positions i-1 and floor(i x drand48())) and
// moves sample k's values of every slot to position perm[k]; a seed of 0 goes on with the
// generator's current state. Returns 0, -1 when memory runs out. The generator is
// process-wide: not for several threads at once.
int bcf_shuffle(bcf_record* b, int seed);

// A new header with the names and text of `h` and a sample block of the listed names that `h`
// holds, in list order (duplicates kept); list[k] receives the old index of the k-th kept name.
// When any name is not in `h` it prints "<bcf_hdr_subsam> %d samples in the list but not in
// BCF." with their count and ends the process with status 1. Null when memory runs out.
bcf_header* bcf_hdr_subsam(const bcf_header* h, int n, char* const* samples, int* list);

// Replaces every slot's values by those of the samples list[0..n) in list order and sets n_smpl
// to n. Returns 0; -1 (record unchanged) when an index is outside 0 to n_smpl-1, n is negative or
// memory runs out.
int bcf_subsam(int n_smpl, const int* list, bcf_record* b);

// For a record whose REF is one of A, C, G, T with at most 4 alleles, a non-empty ALT of
// single-character alleles (X standing for every base not named) and a PL key: writes per sample
// the 10 PL values of the base genotypes AA, AC, AG, AT, CC, CG, CT, GG, GT, TT to gl[10 s ..].
// A genotype holding a base that no allele stands for (no X among the alleles) gets 255.
// Returns 0; -1 when a condition fails.
int bcf_gl10(const bcf_record* b, uint8_t* gl);

// For a record with a non-empty ALT and a PL key: writes per sample the PL values of the
// genotypes (0,0), (0,1), (0,2), (0,3), (1,1), (1,2), (1,3), (2,2), (2,3), (3,3), 255 for those
// beyond the record's alleles. Returns 0; -1 otherwise.
int bcf_gl10_indel(const bcf_record* b, uint8_t* gl);

#endif
