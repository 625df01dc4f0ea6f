#ifndef CORVANE_TESTS_TESTUTIL_PILEUP_TEXT_READER_H
#define CORVANE_TESTS_TESTUTIL_PILEUP_TEXT_READER_H

// Reads back the text pileup lines that src/bam/pileup_text writes (its header gives the
// layout): a line into its columns, the bases column into its reads. The tests and the fuzz
// targets check the writer and the pileup engine through it; nothing in the program reads
// pileup text this way (the copy-number tool has rules of its own for its inputs). Stateless
// and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bam/pileup_text.h"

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
