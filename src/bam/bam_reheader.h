#ifndef BAM_BAM_REHEADER_H
#define BAM_BAM_REHEADER_H

// Replacing the header of a BAM file without decoding its records.

#include "bam/bam.h"
#include "bam/bgzf.h"

// Reads and discards the header of the read stream `in`, then writes `h` and the rest of `in` to
// the descriptor `fd`: the records that shared the old header's block go into a block of their
// own, every later compressed block that holds data is copied byte for byte (empty blocks are
// left out), and an end-of-file block ends the output. The descriptor is taken over and closed;
// `in` stays the caller's. Returns 0; -1 when `in` is a written stream or a write fails (errno
// then holds the system's reason the output could not be written, 0 when it was not that); -2 when `in` cannot be read
// (its header is not BAM, a block is damaged, a record fails bam_read1's checks ("[bam_reheader] corrupt input: ..."),
// or it does not end with its end-of-file block); -3 (nothing written) when `h` has another
// number of references than `in`'s header. Every block is inflated to check it; the copy is
// still byte for byte.
// After a failure the output holds what was written so far and no end-of-file block, so readers
// see it as cut short.
int bam_reheader(bgzf_stream* in, const bam_header* h, int fd);

// The reheader command: exactly two arguments, a SAM file whose header replaces that of the BAM
// file ("-": standard input); output on standard output. Returns 0, or 1 after a message; one
// of them, before anything is read, is "[main_reheader] the output '-' is the input '<file>'.
// Abort." when standard output is appended to either file.
// An option (it takes none): getopt's line, the usage, status 1.
int main_reheader(int argc, char* argv[]);

#endif
