#ifndef BAM_BAM_IMPORT_H
#define BAM_BAM_IMPORT_H

// SAM text input, plain or gzip-compressed, from a file or standard input: the '@' header lines,
// reference lists of names and lengths, and one record per line. A reader belongs to one thread.

#include <cstdint>

#include "bam/bam.h"

struct sam_text_reader;

// Opens `path` ("-" for standard input) through zlib's gzip reader (plain text passes through).
// Returns a new reader, or NULL when the file cannot be opened (errno set; a directory gives
// EISDIR). Close with sam_close.
sam_text_reader* sam_open(const char* path);
// Closes the file (standard input too, when it was "-") and frees the reader. NULL is allowed.
void sam_close(sam_text_reader* fp);

// Reads the '@' lines into a new header (release with bam_header_destroy), takes its targets from
// the @SQ lines and builds the target-name map. Must come before the first record: it also reads
// that record's first field. Returns NULL after a message when the input cannot be read (a
// folder, a read error, damaged or cut gzip data), a header line holds a NUL byte
// ("[sam_header_read] NUL byte inside a header line\n") or its @SQ lines are malformed (see
// sam_header_parse); NULL without a message when memory ran out parsing the lines
// (sam_header_read_no_memory tells it, for the caller's out-of-memory message).
bam_header* sam_header_read(sam_text_reader* fp);
// 1 when the last sam_header_read of `fp` gave NULL because memory ran out, else 0.
int sam_header_read_no_memory(const sam_text_reader* fp);

// Reads a reference list: one "name length" pair per line (white-space separated, anything after
// the length ignored), plain or gzip-compressed, "-" for standard input. Prints
// "[sam_header_read2] %d sequences loaded.\n". Returns a new header with those targets (in order
// of first appearance), an empty text and a built name map; NULL for a NULL path, a file that
// cannot be opened, or a list with a repeated name, a length above 2^31-1 or a length that is
// missing or not a decimal number (each reported: "[sam_header_read2] duplicated sequence name:
// %s\n", "[sam_header_read2] invalid length of sequence %s\n", "[sam_header_read2] line <n> of
// <path>: the length of sequence <name> is not a number.\n").
bam_header* sam_header_read2(const char* path);

// Reads the next record into `b`, reusing and growing its buffer and releasing its processed
// copies. Returns the number of characters of the record's fields and separators (positive);
// -1 at the end of the input (also for a file of header lines only, or an empty one); when the
// input ends inside a record, -2 within QNAME to MAPQ, -3 right before CIGAR, -4 within CIGAR to
// TLEN, -5 right before SEQ, -6 within SEQ or right before QUAL; -2 as well when the input cannot
// be read or a gzip stream is damaged or cut short, even between records. Warnings (unknown
// reference, mapped record without CIGAR) print on standard error and reading goes on. A numeric
// field must be a number as a whole (an optional sign, digits; FLAG and B-array elements also 0x
// hexadecimal and 0 octal; f, d and B:f values any form of strtod): FLAG (or flag letters only,
// at least one), POS, MAPQ, PNEXT, TLEN ("*" gives 0 for each of the last four, so POS and
// PNEXT -1), i, f, d and B values. A field that is not such a number, or one out of its range
// (0..65535, 0..2^31-1, 0..255, 0..2^31-1, 32-bit, the B subtype's; -2^31..2^32-1 for i values,
// stored in the smallest of c C s S i I that holds them), a NUL byte in the line and an
// alignment whose end lies beyond 2^31-1 are malformed records. An empty Z or H value
// ("XX:Z:") is a value, and so is a B array of no element ("XX:B:c"). A malformed record prints
// "Parse error at line %lld of %s: %s\n" and ends the process with status 1: the line in the
// file (header and blank lines counted, as in the warnings), the file as '<path>' or "standard
// input" for "-", and what is wrong. A reference name with no targets in the header prints
// "[sam_read1] missing header? Abort!\n" and ends it with status 1.
int sam_read1(sam_text_reader* fp, bam_header* h, bam1* b);

// The same, but a malformed record (or the missing-header case) returns -7 instead of ending the
// process; sam_error_text then holds the message sam_read1 would have printed. For callers that
// must survive bad input (tests, fuzzing); the reader may continue with the next line.
int sam_read1_try(sam_text_reader* fp, bam_header* h, bam1* b);
const char* sam_error_text(const sam_text_reader* fp);

// Reads the lines of a plain or gzip-compressed file ("-" standard input) up to the end or the
// first empty line, a trailing carriage return removed. Returns a new malloc'd array of malloc'd
// strings (the caller frees each and the array) and their number in *n; NULL (with *n 0) when the
// file cannot be opened or holds no line.
char** __bam_get_lines(const char* path, int* n);

#endif
