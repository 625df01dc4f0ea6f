#ifndef BAM_PILEUP_TEXT_H
#define BAM_PILEUP_TEXT_H

// The text pileup line: one reference position per line, TAB-separated,
//   name  pos(1-based)  ref-base  { depth  bases  qualities  [mapping-qualities] [positions] }*
// with one group of columns per input file. The writer formats the groups from pileup columns;
// the reader splits a line back into its columns and the bases column into its reads.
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
#include <string_view>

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
int pileup_text_append_line(kstring* s, const char* name, int32_t pos, const char* ref, int32_t ref_len,
                            int n_inputs, const int* n_plp, const bam_pileup_entry* const* plp,
                            const int* min_baseQ, int flags);

// ---- reader ----
// Views point into the caller's line and are valid as long as it is.

struct pileup_text_line {
    std::string_view name;
    int64_t pos;            // as written: 1-based
    char ref;               // reference base
    std::string_view rest;  // the columns not read yet, starting with their TAB
};

struct pileup_text_input {
    int32_t depth;
    std::string_view bases, quals;  // "*" and "*" for an input without entries
    std::string_view mapq, qpos;    // the optional columns asked for; empty otherwise
};

// Reads columns 1-3 of one line; a final "\n" or "\r\n" is not part of the line. Returns 0, or
// -1 when the line has no 3 columns, an empty name, a position that is not a decimal number, or
// a reference column that is not one character.
int pileup_text_parse(std::string_view line, pileup_text_line* out);

// Reads the next input's group (depth, bases, qualities, then the optional columns in `flags`)
// and moves line->rest past it. Returns 1, 0 when no column is left, or -1 when the group is
// cut short or its depth is not a decimal number. Callers that want only the first inputs may
// stop early, whatever columns follow.
int pileup_text_next_input(pileup_text_line* line, int flags, pileup_text_input* in);

// One read of a bases column.
struct pileup_text_read {
    int is_head;                   // "^" seen
    int mapq;                      // its mapping quality (character - 33), -1 without "^"
    char base;                     // the base symbol
    int32_t indel;                 // n for "+n", -n for "-n", else 0
    std::string_view indel_bases;  // the n bases after "+n" or "-n"
    int is_tail;                   // "$" seen
};

// Decodes the read starting at bases[*offset] and moves *offset past it. Returns 1, 0 at the
// end of the column, or -1 when the column is malformed (a "^" or an indel cut short, an indel
// without a length). Do not decode the "*" of an input without entries (its depth is 0).
int pileup_text_next_read(std::string_view bases, size_t* offset, pileup_text_read* r);

#endif
