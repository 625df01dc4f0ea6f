#ifndef COMMANDS_BAM_RMDUP_H
#define COMMANDS_BAM_RMDUP_H

// The toolkit command rmdup: removes PCR duplicates from a coordinate-sorted BAM file. Two read
// pairs of one library are duplicates when their leftmost mates start at the same position
// with the same insert size; of each group the pair whose leftmost mate has the highest sum of
// base qualities is kept (the first one seen on a tie) and both mates of every other pair are
// dropped. Single reads are handled by bam_rmdupse_core.

#include "bam/sam.h"
#include "commands/bam_rmdupse.h"

// Reads every record of `in` (a coordinate-sorted BAM opened for reading) and writes the kept
// ones to `out` (neither is closed), in input order except that kept leftmost mates are written
// when the position changes. Records that are not paired, are unmapped, have an unmapped mate
// or a mate on another reference, and the unplaced records at the end are written unchanged.
// Prints on standard error "[bam_rmdup_core] processing reference <name>..." at each reference,
// "[bam_rmdup_core] <n> unmatched pairs" when dropped leftmost mates lost their partner on a
// reference, "[bam_rmdup_core] inconsistent BAM file for pair '<name>'. Continue anyway." for a
// name dropped twice, and at the end one summary line per library, "[bam_rmdup_core] <removed>
// / <checked> = <ratio> in library '<name>'", in the byte order of the library names (a single
// TAB for pairs without a library). A cut-short or damaged input, a record placed before its
// predecessor, or a record with a reference after an unplaced one, ends the reading: what was read before is processed,
// written and summarised, and BAM_RMDUP_ERR_READ or BAM_RMDUP_ERR_UNSORTED is returned. After a failed write, or
// memory that ran short (a table, a record, a block; BAM_RMDUP_ERR_MEMORY), nothing more is written or printed.
// Returns a BAM_RMDUP_* code. Thread-safe for distinct files.
int bam_rmdup_core(samfile* in, samfile* out);

// "rmdup [-sS] <input.srt.bam> <output.bam>": -s removes duplicates of single reads, -S also
// treats paired reads as single reads. Returns 0; 1 after the usage (fewer than two paths),
// after "[bam_rmdup] the output '<out>' is the input '<in>'. Abort." (one file by any name;
// nothing is opened), after "[bam_rmdup] fail to read/write input files" when a file cannot be
// opened, after "[bam_rmdup] out of memory." in either mode when memory runs short (opening a
// file included), or after
// one message line for a truncated or damaged input, an unsorted input, a failed write or
// close of the output (the records processed before are written and the output closed; after a
// failure the output lacks its end-of-file block).
// Not thread-safe: getopt is shared.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int bam_rmdup(int argc, char* argv[]);

#endif
