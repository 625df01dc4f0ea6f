#ifndef BAM_BAM_MD_H
#define BAM_BAM_MD_H

// Per-record corrections that need the reference sequence: base alignment quality (BAQ), which
// lowers base qualities where the alignment of a base is uncertain; a cap on the mapping
// quality of reads with many high-quality mismatches or long clips; and the MD and NM tags.
// The calmd (fillmd) command applies all three to a whole file.
//
// `ref` is always the whole reference sequence of the record's target, 0-based, with its
// length `ref_len`; a NUL inside it ends it early. Nothing outside [0, ref_len) is read, so a
// record placed beyond its reference's end is safe. These functions keep no state between
// calls; they may run on several threads at once on distinct records (with distinct BAQ slots).

#include <cstdint>

#include "bam/bam.h"
#include "bam/kprobaln.h"

// Flags of bam_prob_realn_core.
enum {
    BAM_BAQ_APPLY = 1,     // replace the qualities by the BAQ and keep the difference as ZQ
    BAM_BAQ_EXTENDED = 2,  // extended BAQ: higher sensitivity, lower specificity
    BAM_BAQ_REDO = 4,      // recompute even when the record already has a BQ tag
};

// Flags of bam_fillmd1_core.
enum {
    BAM_FILLMD_EQUAL = 1,      // bases equal to the reference become "=" (code 0)
    BAM_FILLMD_DROP_TAGS = 2,  // drop every tag but RG
    BAM_FILLMD_BIN_QUAL = 4,   // every quality of 3 or more becomes quality / 10 * 10 + 7
    BAM_FILLMD_NM = 8,         // add or correct NM
    BAM_FILLMD_MD = 16,        // add or correct MD
};

// Base alignment quality of one record. The read (all its bases, clips included) is aligned
// by kpa_glocal to a reference window around its CIGAR alignment; a base whose best posterior
// cell is not the one its CIGAR gives loses all its quality, the others keep at most their
// posterior quality. The result is kept as the Z tag BQ, one character per base:
// 64 + (quality - BAQ); with BAM_BAQ_APPLY the qualities become the BAQ and the tag is ZQ.
//
// A record that already holds BQ (without BAM_BAQ_REDO) or ZQ is converted instead of
// realigned: applying turns a BQ into ZQ and lowers the qualities by it; not applying turns a
// ZQ back into BQ and restores the qualities. (With both tags and no BAM_BAQ_REDO the ZQ is
// dropped and the BQ is used.)
//
// Returns 0 when done. Returns -1, record unchanged, when it is unmapped, has no bases or no
// qualities (0xff), has no M, = or X operation, an N or B operation, a CIGAR that consumes more
// bases than it has, a quality above 191 (a difference the tag cannot hold), a window that
// starts at or beyond the reference's end, a BQ/ZQ that is not text of one character per base,
// matrices above the aligner's cap, or when memory is short. Returns -3, record unchanged, when
// the tags hold BAQ in the other form (ZQ when applying, BQ when not) and nothing may be done.
// `slot`: the aligner's buffer slot (kprobaln.h), or NULL.
int bam_prob_realn_core(bam1* b, const char* ref, int64_t ref_len, int flag, probaln_mat_buffers** slot);

// bam_prob_realn_core with BAM_BAQ_APPLY and no slot.
int bam_prob_realn(bam1* b, const char* ref, int64_t ref_len);

// The capped mapping quality of the record for threshold `thres` (40 when negative), or -1
// when the read is too poor: sqrt((T - t) / T) * T rounded, where t sums the phred weight of
// the mismatches of quality 13 or more (each at most 33), less the phred chance of seeing that
// many mismatches, plus a fifth of the clipped qualities (13 per hard-clipped base). A read
// without mismatches and clips gets T. The record is not changed.
int bam_cap_mapQ(const bam1* b, const char* ref, int64_t ref_len, int thres);

// Computes MD and NM of the record against the reference and applies `flag` (BAM_FILLMD_*).
// With max_nm above 0 and NM at least max_nm, every base that matches the reference becomes N
// with quality 0. Old NM and MD tags that differ from the new ones (MD compared without case)
// are reported on standard error ("[bam_fillmd1] different NM for read ...") and replaced;
// missing ones are added. With NM or MD requested an unmapped record gets nothing further. The
// walk stops where the reference ends; a record whose CIGAR consumes more bases than it has,
// or holds a B operation, keeps its NM and MD and its bases. Returns 0, or -1 when a tag could
// not be written for want of memory (the record is then valid but may lack it).
int bam_fillmd1_core(bam1* b, const char* ref, int64_t ref_len, int flag, int max_nm);

// bam_fillmd1_core without masking.
int bam_fillmd1(bam1* b, const char* ref, int64_t ref_len, int flag);

// What one calmd run does besides MD and NM.
struct bam_fillmd_opts {
    int fillmd_flag = BAM_FILLMD_NM | BAM_FILLMD_MD;  // BAM_FILLMD_* for every record
    int baq_flag = 0;                                 // BAM_BAQ_* when realign is set
    bool realign = false;                             // compute BAQ
    int cap_mapq = 0;                                 // mapping-quality cap threshold; only above 10
    int max_nm = 0;                                   // masking threshold of bam_fillmd1_core
    bool sam_input = false;                           // the input is SAM text with a header
    const char* out_mode = "wh";                      // samopen mode of standard output
};

// Reads `fn_in` ("-": standard input), applies `o` to every record whose reference sequence is
// in the FASTA `fn_ref` (fetched by the header's exact name when the target changes; a missing
// one is reported once and its records pass unchanged) and writes every record to standard
// output. A mapping-quality cap of -1 (read too poor) stores mapping quality 0. Returns the command's status:
// 0; 1 after a message when the input, its header, the reference or the output cannot be
// opened, after a truncated input, a malformed SAM record, a failed write or a failed close
// (the records read before are written first), and when a reference sequence could not be read
// from a damaged FASTA (its records pass unchanged). A reference sequence that memory cannot
// hold stops the run before the record that needs it: "[bam_fillmd] out of memory at read
// '<name>'.", 1, the output left unfinished; so does any other memory that runs out (the
// input's, the output's, a record's line): "[bam_fillmd] out of memory.", 1. Standard output appended to the input, the
// FASTA or its .fai is refused before anything is opened: "[bam_fillmd] the output '-' is the
// input '<name>'. Abort.", 1.
int bam_fillmd_run(const char* fn_in, const char* fn_ref, const bam_fillmd_opts* o);

// The calmd / fillmd command: "calmd [-eubrSAEdqN] [-C INT] [-n INT] <aln.bam> <ref.fasta>"
// writes the input with MD and NM recomputed (and BAQ, the mapping-quality cap and the other
// changes the options ask for) to standard output. Returns 0; 1 after the usage, for an input
// or reference that cannot be opened, and after a truncated input or a failed write (what was
// read before is written out first).
// An unknown option: "[bam_fillmd] unrecognized option '-%c'"; one missing its argument:
// "[bam_fillmd] option '-%c' requires an argument"; then the usage, status 1.
int bam_fillmd(int argc, char* argv[]);

#endif
