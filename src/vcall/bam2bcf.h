#ifndef VCALL_BAM2BCF_H
#define VCALL_BAM2BCF_H

// Genotype-likelihood calling from pileup columns: the per-sample likelihoods and statistics of
// one column (bcf_call_glfgen), the combination of all samples into one site with its bias
// statistics (bcf_call_combine), and the BCF record of the site (bcf_call2bcf).
//
// Two modes share the routines. Substitutions: every read contributes the base it shows in the
// column, and `ref` is the 4-bit code of the reference base. Indels (any negative `ref`): every
// read contributes the indel type that bcf_call_gap_prep (bam2bcf_indel.h) wrote into its
// entry's `aux`, and the alleles are type indices into the call state's `indel_types`.
//
// Memory: call states, their buffers and a site's PL buffer are malloc'd; release states with
// bcf_call_destroy (the one made by bcf_call_init*) or bcf_call_destroy_keep_errmod (copies),
// and free a site's `pl` with free(). Allocation failures are not reported.
//
// Threads: a call state, a result and a site belong to one thread at a time. Copies of one state
// (get_temp_bca) share its error model, which is only read, and each has its own generator
// state, so copies may compute in parallel.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "vcall/bcf.h"
#include "vcall/errmod.h"
#include "vcall/rand48.h"

struct bam_pileup_entry;
struct bcf_gap_scratch;

// Read-group IDs whose platform was listed with mpileup -P (bcf_call_add_rg).
struct bcf_rghash {
    std::set<std::string, std::less<>> ids;
};

// The call state: calling parameters and the working buffers of one model.
struct bcf_call_aux {
    int32_t capQ;         // cap on a read's mapping quality (60)
    int32_t min_baseQ;    // bases (indel qualities) below it are not used
    int32_t openQ;        // phred cost of opening a gap (40)
    int32_t extQ;         // phred cost of each further gap base (20)
    int32_t tandemQ;      // phred scale of indels in tandem repeats (100)
    int32_t min_support;  // least reads showing an indel for it to be a candidate (1)
    int32_t max_support;  // set by bcf_call_gap_prep: largest per-sample count of indel reads
    double min_frac;      // least fraction of indel reads for a candidate (0.002)
    double max_frac;      // set by bcf_call_gap_prep: the fraction belonging to max_support
    int32_t per_sample;   // nonzero: the candidate test passes when one sample passes it
    // Read-position histograms of bases equal to the reference and of all others, n_pos_bins
    // bins each; they accumulate until bcf_call_combine reads and zeroes them.
    int32_t* ref_pos_hist;
    int32_t* alt_pos_hist;
    int32_t n_pos_bins;  // 100; 0 once the histograms are released
    int32_t max_bases;   // capacity of `bases` in entries
    // Set by bcf_call_gap_prep: the column's indel types, reference first (0 the reference,
    // -L a deletion, +L an insertion of L bases after the column; 10000 an empty slot).
    int32_t indel_types[4];
    int32_t max_ins;    // longest insertion among them
    int32_t indel_reg;  // reference bases after the column that the indel alleles span
    // 4 x max_ins bytes: the insertion of type t at offset t x max_ins, codes 0-4 (A C G T N).
    char* ins_seqs;
    uint16_t* bases;               // packed bases handed to the error model
    struct errmod* errmod;         // owned by the state bcf_call_init* made; shared by its copies
    const bcf_rghash* rghash;      // the caller's; nullptr for none
    rand48_state* rng_state;       // this state's own generator state
    bcf_gap_scratch* gap_scratch;  // bcf_call_gap_prep's working buffers, this state's own
};

// One sample's result at one column.
//
// Sums of qualities and of their squares are 64-bit: on deep columns and many samples they pass
// what 32 bits hold (bcf_call2bcf saturates them where the record stores 32-bit values).
struct bcf_call_sample_result {
    // Per allele b (0-4; in indel mode the type index), strand s (0 forward, 1 reverse):
    // [2k + s] for k = 0 count, 1 base-quality sum, 2 its square sum, 3 capped mapping-quality
    // sum, 4 its square sum. Written as FORMAT X2.
    int64_t base_stats[5][10];
    int32_t depth;      // bases used (quality at least min_baseQ)
    int32_t n_alt;      // used bases that differ from the reference (indel mode: non-reference type)
    int32_t raw_depth;  // entries neither deletion nor skip whose read is mapped
    int32_t qsum[4];    // capped qualities summed per allele 0-3
    // 0,1 ref count forward/reverse; 2,3 alt count; 4,5 ref base-quality sum/square sum; 6,7 alt;
    // 8,9 ref capped mapping-quality sum/square sum; 10,11 alt; 12,13 ref tail-distance
    // sum/square sum; 14,15 alt. INFO I16 (summed) and FORMAT X1.
    int64_t i16[16];
    float pl[25];  // phred likelihoods, element i x 5 + j for alleles i and j
};

// The combined result of one site, owned by the caller and reusable from site to site.
struct bcf_call_site {
    int32_t alleles[5];  // the site's alleles, reference first; -1 in empty slots
    float qsum_frac[4];  // each of alleles 0-3: its summed quality over the four bases' (INFO QS)
    int32_t n_samples;   // capacity of pl in samples, and the record's sample count
    int32_t n_alleles;
    int32_t shift;        // the samples' smallest likelihoods summed and rounded
    int32_t ori_ref;      // substitutions: the reference's code 0-4; indels: -1
    int32_t unseen;       // index in alleles of an allele added without support, or -1
    int64_t i16[16];      // the samples' i16 summed
    int32_t raw_depth;    // the samples' raw_depth summed
    uint8_t* pl;          // per sample n_alleles(n_alleles+1)/2 bytes; capacity n_samples x 15
    float vdb;            // variant distance bias, -1 when not computed
    float read_pos_bias;  // read position bias (a z-score), -1 when not computed
};

// FORMAT fields of bcf_call2bcf, after PL in the order DP DV SP X1 X2.
enum : int {
    B2B_FMT_DP = 1,
    B2B_FMT_SP = 2,
    B2B_FMT_DV = 4,
    B2B_FMT_I16 = 8,      // X1
    B2B_FMT_PERB = 0x10,  // X2
};

// A new call state with the initial values above, 100-bin histograms and an error model of 256
// bases (bcf_call_init) or of n_errmod_bases (errmod_init_w_sz rules) with dependency 0.17 when
// theta <= 0, else 1 - theta. Making the model prints its "cal_coef()" line on standard error.
// NULL when memory cannot hold the state or its model's tables.
bcf_call_aux* bcf_call_init(int min_baseQ, double theta);
bcf_call_aux* bcf_call_init_w_sz(int min_baseQ, int n_errmod_bases, double theta);

// Makes `dst` (a new zeroed state when null) a copy of `src` for one column and returns it:
// every field of src, while dst keeps its own histograms (zeroed), `ins_seqs` and `bases`
// (grown to src's sizes, src's contents copied in; `bases` and max_bases keep dst's capacity
// when it is larger), its own indel working buffers and its own generator state, reset to zero.
// The error model and the read-group set are then shared with src, which must outlive dst.
bcf_call_aux* get_temp_bca(bcf_call_aux* dst, const bcf_call_aux* src);

// Copies src's `ins_seqs` and `bases` into dst (growing dst's to src's sizes) and adds src's
// histograms into dst's.
void add_to_bca(bcf_call_aux* dst, const bcf_call_aux* src);

// Fills `r` (zeroed first) with the likelihoods and statistics of the n entries of one sample
// at one column; `ref` is the 4-bit code of the reference base (0-15), or negative for indel
// mode. Deletions, skips, unmapped reads and reads without stored bases add nothing to the
// likelihoods (only the latter add to raw_depth). Counts every used base in the state's
// read-position histograms. Returns depth, or -1 when n is 0 (r zeroed). An indel type index
// above 4 in an entry's annotation ends the process with status 101 after a message.
int bcf_call_glfgen(int n, const bam_pileup_entry* pl, int ref, bcf_call_aux* bca, bcf_call_sample_result* r);

// Adds one used base to a per-allele statistics table (see base_stats). b above 4 prints
// "bam2bcf, record_stat(): b > 4 (b==%d)\n" and ends the process with status 101.
void record_stat(int64_t stats[5][10], int b, int base_q, int map_q, int strand);

// Destroys the state's error model, then releases the state as bcf_call_destroy_keep_errmod
// (state, 1). Null is ignored. The read-group set is the caller's.
void bcf_call_destroy(bcf_call_aux* bca);

// For each of the n consecutive states of the malloc'd array: releases the histograms (setting
// n_pos_bins to 0), the generator state, `bases`, `ins_seqs` and the indel working buffers;
// then frees the array. Leaves the error model and the read-group set alone. Null is ignored.
void bcf_call_destroy_keep_errmod(bcf_call_aux* bca, int n);

// Combines the n samples' results into `site`: the alleles chosen by summed quality (the
// reference first; substitution mode adds one unsupported allele when there is room), each
// sample's PL bytes over the site's genotypes (AA, AB, BB, AC, BC, CC, ...) less its smallest,
// the summed annotations, and VDB and RPB from the state's histograms, which are zeroed. `ref`
// as for bcf_call_glfgen. Returns 0, or -1 in indel mode when no non-reference type has support
// (the site is not to be written).
int bcf_call_combine(int n, const bcf_call_sample_result* calls, bcf_call_aux* bca, int ref, bcf_call_site* site);

// Fills the freshly zeroed `rec` with the site at tid:pos (0-based): the six text fields (REF,
// ALT, INFO with DP, I16, QS, VDB, RPB and in indel mode INDEL and IS; FORMAT PL and the fields
// of `fmt_flag` when `calls` is given) and the FORMAT values. Indel mode needs `bca` (the state
// bcf_call_gap_prep filled) and `ref`, the target's sequence, which must hold positions pos to
// pos + indel_reg; substitution mode reads neither. Returns 0, or -1 when the record cannot be
// synced or memory runs out.
int bcf_call2bcf(int tid, int pos, const bcf_call_site* site, bcf_record* rec, const bcf_call_sample_result* calls,
                 int fmt_flag, const bcf_call_aux* bca, const char* ref);

// Variant distance bias from the state's alt_pos_hist into site->vdb (-1 with fewer than two
// alternative bases or no bins).
void calc_vdb(const bcf_call_aux* bca, bcf_call_site* site);

// The density of the mean deviation x of the folded read positions of d alternative bases on a
// scale of L bins, as VDB reports it (d >= 2).
float mean_diff_to_prob(int d, int L, float x);

// Read position bias, a Mann-Whitney z-score of the alternative bases' positions against the
// reference bases', into site->read_pos_bias (-1 when either group is empty); zeroes both
// histograms.
void calc_ReadPosBias(bcf_call_aux* bca, bcf_call_site* site);

// P(U) of the Mann-Whitney statistic for samples of sizes n and m (exact recursion; meant for
// n, m <= 7).
double mann_whitney_1947(int n, int m, int64_t U);

#endif
