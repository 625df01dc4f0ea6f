#ifndef COMMANDS_BAM_STAT_H
#define COMMANDS_BAM_STAT_H

// The toolkit command flagstat: counts of the records of a BAM file by FLAG class, each split
// into records that passed quality control and records that failed it (FLAG 0x200).

#include <cstdint>

#include "bam/bgzf.h"

// Eleven counter pairs, element 0 for QC-passed records, element 1 for QC-failed ones.
struct bam_flagstat_counts {
    int64_t n_reads[2];      // every record
    int64_t n_mapped[2];     // lacks 0x4
    int64_t n_pair_all[2];   // paired in sequencing: has 0x1
    int64_t n_pair_map[2];   // has 0x1, lacks 0x4 and 0x8: itself and mate mapped
    int64_t n_pair_good[2];  // has 0x1 and 0x2: properly paired
    int64_t n_sgltn[2];      // has 0x1 and 0x8, lacks 0x4: singletons
    int64_t n_read1[2];      // has 0x1 and 0x40
    int64_t n_read2[2];      // has 0x1 and 0x80
    int64_t n_dup[2];        // has 0x400
    int64_t n_diffchr[2];    // as n_pair_map, and the mate reference differs from the reference
    int64_t n_diffhigh[2];   // as n_diffchr, and the mapping quality is at least 5
    // The result of the read that ended the counting: -1 for a clean end of the file,
    // BAM_READ_NO_MEMORY when memory ran short, another negative value when the file was cut
    // short or damaged (the counts cover what came before).
    int read_result;
};

// Reads every record from `fp`, positioned after the header, and counts it. A read that ends
// with anything but a clean end of file or want of memory prints "[bam_flagstat_core] Truncated
// or damaged file: the counts cover only the records before the fault." on standard error; the
// counts so far are kept and read_result says why it ended (memory: nothing is printed).
// Returns a new malloc'd block the caller releases with free(), or NULL when out of memory
// (nothing is read then). Thread-safe for distinct streams.
bam_flagstat_counts* bam_flagstat_core(bgzf_stream* fp);

// "flagstat <in.bam>" ("-": standard input). Prints the eleven report lines on standard output
// and returns 0; 1 after the usage (no argument), after "[bam_flagstat] the output '-' is the
// input '<in>'. Abort." when standard output is the input, after one message line for an input that
// cannot be opened or whose header cannot be read, or when the report cannot be written; 1 also
// after the truncation warning, the report then covering the records read before the fault;
// 1 after "[bam_flagstat] out of memory." and no report when memory runs short.
// An option (it takes none): getopt's line, the usage, status 1.
int bam_flagstat(int argc, char* argv[]);

#endif
