#ifndef BAM_PILEUP_TEXT_H
#define BAM_PILEUP_TEXT_H

// The text pileup line: one reference position per line, TAB-separated,
//   name  pos(1-based)  ref-base  { depth  bases  qualities  [mapping-qualities] [positions] }*
// with one group of columns per input file. The writer formats the groups from pileup columns.
// (The tests read such lines back with tests/testutil/pileup_text_reader.h.)
//
// Bases column, per listed read: "^" and the mapping quality + 33 (at most "~") at a read start;
// the base symbol ("." / "," for a match on the forward / reverse strand, the base letter in
// upper / lower case for anything else, "*" for a deletion, ">" / "<" for a reference skip);
// "+n" and the inserted bases or "-n" and the deleted reference bases when an indel follows;
// "$" at a read end. An input without entries writes "0", "*", "*" and "*" for each optional
// column.
//
// Nothing here keeps state: every function is safe to call from several threads on distinct
// buffers.

#include <cstddef>
#include <cstdint>

#include "bam/bam_pileup.h"
#include "bam/kstring.h"

// Optional per-input columns.
enum {
    PILEUP_TEXT_MAPQ = 1,  // mapping qualities of all entries
    PILEUP_TEXT_QPOS = 2,  // 1-based read positions of all entries, comma-separated
};

// ---- writer ----
// `ref` holds `ref_len` bases of the line's target from its position 0, or is NULL when there is
// no reference (or the reference lacks the target). Positions at or beyond ref_len read as "N".

// Appends columns 1-3: name, pos + 1 and the reference base. Returns 0, or -1 when out of memory.
int pileup_text_append_site(kstring* s, const char* name, int32_t pos, const char* ref, int32_t ref_len);

// Appends one input's group, each column after a TAB, for the n entries of column `pos`. An
// entry is listed in the depth, bases and qualities only when its base quality (for a deletion
// or skip, the quality at its query offset) is at least min_baseQ; a query offset beyond the
// read's stored bases reads as base N with quality 0. The optional columns in `flags` list every
// entry. Returns 0, or -1 when out of memory.
int pileup_text_append_input(kstring* s, int n, const bam_pileup_entry* pl, int32_t pos, const char* ref,
                             int32_t ref_len, int min_baseQ, int flags);

// Appends a whole line with its newline: the site and the groups of n_inputs inputs, input i
// with n_plp[i] entries plp[i] and threshold min_baseQ[i]. Returns 0, or -1 when out of memory.
int pileup_text_append_line(kstring* s, const char* name, int32_t pos, const char* ref, int32_t ref_len, int n_inputs,
                            const int* n_plp, const bam_pileup_entry* const* plp, const int* min_baseQ, int flags);

#endif
