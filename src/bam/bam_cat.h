#ifndef BAM_BAM_CAT_H
#define BAM_BAM_CAT_H

// Concatenating BAM files without decoding their records: the compressed blocks after each
// input's header are copied byte for byte; only the rest of the block that held an input's
// header is compressed again, as a block of its own.

#include <cstdint>

#include "bam/bam.h"
#include "bam/bgzf.h"

// Concatenates the `nfn` BAM files `fn` ("-": standard input) into `outbam` ("-": standard
// output), whose header is `h` when given and otherwise the first input's. Every input must have
// the first input's reference names and lengths (and, with `h`, as many references as `h`).
// Returns 0; 1 after a message when the output cannot be created or written, is one of the
// inputs, or an input's references do not fit; -1 after a message when an input cannot be
// opened or read, its header cannot be read, a block copied is damaged or cut ("Unexpected block
// structure"), a record fails bam_read1's checks ("corrupt file"), or the input does not end
// with an empty block ("truncated file?"). Every block is inflated to check it; the blocks that
// hold data are copied byte for byte, empty ones left out, so the output has one end-of-file
// block, at its end. After a failure the output holds what was written so far and no
// end-of-file block, so readers see it as cut short.
int bam_cat(int nfn, char* const* fn, const bam_header* h, const char* outbam);

// The cat command (options "h:o:"): the result of bam_cat, or 1 after the usage, when the -h
// header cannot be read, or when the output is that header file ("[bam_cat] the output
// '<out>' is the input '<file>'. Abort.": nothing is opened for writing).
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int main_cat(int argc, char* argv[]);

#endif
