#ifndef COMMANDS_BAM_RMDUPSE_H
#define COMMANDS_BAM_RMDUPSE_H

// Duplicate removal for single reads, the -s and -S modes of the rmdup command: of the mapped
// reads of one library that start at the same position on the forward strand, or end at the
// same position on the reverse strand, only the one with the highest sum of base qualities is
// written. The output keeps the input order apart from the dropped duplicates.

#include <cstdio>

#include "bam/sam.h"

// Results of both duplicate-removal modes.
enum {
    BAM_RMDUP_OK = 0,
    BAM_RMDUP_ERR_READ = -1,      // the input is cut short or holds a damaged record
    BAM_RMDUP_ERR_WRITE = -2,     // a record could not be written
    BAM_RMDUP_ERR_UNSORTED = -3,  // the input is not sorted by coordinate
    BAM_RMDUP_ERR_MEMORY = -4,    // memory ran short: a table, a record, a block of the output
};

// Writes `b` to `out` for both modes. Returns BAM_RMDUP_OK, BAM_RMDUP_ERR_MEMORY when its block
// could not get its memory, or BAM_RMDUP_ERR_WRITE.
inline int bam_rmdup_write(samfile* out, const bam1* b)
{
    const int r = samwrite(out, b);
    return r >= 0 ? BAM_RMDUP_OK : r == -2 ? BAM_RMDUP_ERR_MEMORY : BAM_RMDUP_ERR_WRITE;
}

// Reads every record of `in` (a coordinate-sorted BAM opened for reading) and writes the kept
// ones to `out` (neither is closed). Unmapped reads, and paired reads unless `force_single` is
// set, are written unchanged. Prints one summary line per library on standard error,
// "[bam_rmdupse_core] <removed> / <checked> = <ratio> in library '<name>'", in the byte order
// of the library names (reads without a library count under a single TAB). A cut-short or
// damaged input, a record placed before its predecessor among the records with a reference, or
// a record with a reference after an unplaced one (those belong at the end), ends the reading: the records read before
// are processed, written and summarised, and BAM_RMDUP_ERR_READ or BAM_RMDUP_ERR_UNSORTED is returned. After a failed
// write, or memory that ran short (BAM_RMDUP_ERR_MEMORY), nothing more is written or printed. Returns a BAM_RMDUP_*
// code. Thread-safe for distinct files.
int bam_rmdupse_core(samfile* in, samfile* out, int force_single);

// The summary both modes print at the end: for each entry of `libs` (a map from library name to
// an entry counting n_removed and n_checked), in the map's order, "[<who>] <removed> /
// <checked> = <ratio> in library '<name>'" on standard error.
template <typename Libs> void bam_rmdup_print_libraries(const char* who, const Libs& libs)
{
    for (const auto& kv : libs)
        std::fprintf(stderr, "[%s] %lld / %lld = %.4lf in library '%s'\n", who, (long long)kv.second.n_removed,
                     (long long)kv.second.n_checked, (double)kv.second.n_removed / (double)kv.second.n_checked,
                     kv.first.c_str());
}

#endif
