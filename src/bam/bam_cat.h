#ifndef BAM_BAM_CAT_H
#define BAM_BAM_CAT_H

// Concatenating BAM files without decoding their records: the compressed blocks after each
// input's header are copied byte for byte; only the rest of the block that held an input's
// header is compressed again, as a block of its own.

#include <cstdint>

#include "bam/bam.h"
#include "bam/bgzf.h"

// Writes what the input's current uncompressed block holds after the read position (the records
// that shared a block with the header) through `out` and flushes it as its own block, so that
// the input's next compressed block can follow it raw. Returns 0 (also when nothing is left), or
// -1 when `out` reports an error.
int bam_cat_copy_block_rest(bgzf_stream* in, bgzf_stream* out);

// Copies the rest of the underlying file of the read stream `in` (from the end of its current
// compressed block) raw to the file of the written stream `out`, which must have nothing pending,
// all but its last 28 bytes: those are left in `held` (28 bytes) and their count, 28 or fewer
// when less was left, in *n_held, so the caller can tell an end-of-file block from a last block
// of data. Returns 0, -2 when reading fails, -3 when writing fails (BGZF_ERR_IO set on `out`).
int bam_cat_copy_raw(bgzf_stream* in, bgzf_stream* out, uint8_t* held, int* n_held);

// True when the 28 bytes at `block` have the form of an end-of-file block: gzip magic bytes and an
// uncompressed size of 0.
bool bam_cat_is_eof_block(const uint8_t* block);

// Concatenates the `nfn` BAM files `fn` ("-": standard input) into `outbam` ("-": standard
// output), whose header is `h` when given and otherwise the first input's. Every input must have
// the first input's reference names and lengths (and, with `h`, as many references as `h`).
// Returns 0; 1 after a message when the output cannot be created or written, is one of the
// inputs, or an input's references do not fit; -1 after a message when an input cannot be
// opened, its header cannot be read or it is shorter than one block. After a failure the output
// holds what was written so far and no end-of-file block, so readers see it as cut short.
// An input whose last block is not an end-of-file block is copied whole, with a warning.
int bam_cat(int nfn, char* const* fn, const bam_header* h, const char* outbam);

// The cat command (options "h:o:"): the result of bam_cat, or 1 after the usage or when the
// -h header cannot be read.
int main_cat(int argc, char* argv[]);

#endif
