#ifndef BAM_BAM_SORT_H
#define BAM_BAM_SORT_H

// Sorting BAM files within a memory budget and merging sorted BAM files, and the sort and merge
// commands.
//
// Two record orders exist. Coordinate order: the reference index as unsigned 32 bits (so the
// unplaced index -1 comes last), then (position + 1) * 2 as unsigned 32 bits, then the reverse
// strand bit. Name order: read names by strnum_cmp, then the flag bits 0xc0 (first before second
// of a pair). Both sort and merge keep records that compare equal in input order (by input number,
// then by reading order), so their output is fully determined by their input.

#include <cstddef>
#include <cstdint>

#include "bam/bam.h"

// The process-wide order switch: 1 = name order, 0 = coordinate order. Set by bam_sort_core_ext
// and bam_merge_core2 before they compare records; sort threads only read it.
extern int g_is_by_qname;

// Natural comparison of read names: digit runs compare as numbers ("r2" < "r10"); with equal
// numbers the run with more leading zeros comes first ("r007" < "r7"); other bytes compare as
// unsigned values. Returns negative, 0 or positive. Thread-safe.
int strnum_cmp(const char* a, const char* b);

// The name order of sort and merge: strnum_cmp of the read names, then the flag bits 0xc0 as a
// number. Negative, 0 or positive. Both names must be NUL-terminated, as bam_read1 ensures.
int bam_sort_name_cmp(const bam1* a, const bam1* b);

// The bytes the sort orders names by before it falls back to bam_sort_name_cmp: the read name
// rewritten so that byte order (a shorter key first when one is the other's start) is
// strnum_cmp's order. Reads at most l_qname bytes of the name and writes at most
// BAM_SORT_NAME_KEY_MAX bytes to `out`; returns the key's length.
enum { BAM_SORT_NAME_KEY_MAX = 3 * 254 };
size_t bam_sort_name_key(const bam1* b, uint8_t* out);

// The coordinate order value of a record: tid (unsigned) << 32 | (pos + 1) * 2 | reverse bit,
// all computed in unsigned arithmetic.
inline uint64_t bam_sort_coord_key(const bam1_core* c)
{
    return (uint64_t)(uint32_t)c->tid << 32 | (uint32_t)((uint32_t)c->pos + 1u) << 1 |
           (uint32_t)((c->flag & BAM_FLAG_REVERSE) != 0);
}

// Sets the SO field of the @HD line of the header text to `value`: an existing SO value is
// replaced unless it already equals `value`, an @HD line without SO gets one at its end, and a
// text without an @HD first line gets "@HD\tVN:1.4\tSO:<value>\n" in front. An @HD line that ends
// the text without a line break counts as a whole line. Returns 0, or -1 when out of memory (the
// header is then unchanged). The text is replaced with bam_header_replace_text.
int change_SO(bam_header* h, const char* value);

// 1 when `in` and `out` name the same regular file (by device and inode; "-" is standard input
// for `in` and standard output for `out`), else 0, also when either does not exist. Commands use
// it to refuse writing over one of their inputs.
int bam_sort_same_file(const char* in, const char* out);

// Merge flags.
enum {
    MERGE_RG = 1,           // replace every record's RG tag by one named after its input file
    MERGE_UNCOMP = 2,       // uncompressed output
    MERGE_LEVEL1 = 4,       // compression level 1
    MERGE_FORCE = 8,        // overwrite an existing output (tested by the command only)
};

// Merges the `n` BAM files `fn` (each sorted in the selected order) into `out` ("-": standard
// output). `headers`: NULL, or a SAM file whose header text replaces the output's (its @SQ lines
// must match the inputs' targets unless `reg` is given). `reg`: NULL, or a region: only records
// that overlap it are merged, read through each input's index. `n_threads` > 1 compresses the
// output in that many threads; `level` -1 is the default level, 0-9 (above 9: 9) a given one.
// An input that ends inside a record is reported and dropped; its records so far stay merged.
// Returns 0; -1 after a message on standard error when a file cannot be opened, the targets or
// the region do not fit, the output is one of the inputs, or the output cannot be written
// completely (the output is then incomplete). Uses g_is_by_qname, so two merges must not run at
// once.
int bam_merge_core2(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                    const char* reg, int n_threads, int level);
// bam_merge_core2 without threads and with the default level.
int bam_merge_core(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                   const char* reg);

// Sorts the BAM file `fn` ("-": standard input) by name (`is_by_qname`) or by coordinate into
// "<prefix>.bam" (or `prefix` itself with `full_path`, or standard output with `is_stdout`),
// holding about `max_mem` bytes of records per thread in memory; larger inputs go through
// temporary files "<prefix>.NNNN.bam" that are created exclusively (mode 0600) and removed on
// every exit. The output header's SO is set to the order. `level` as for bam_merge_core2.
// Returns 0; -1 after a message on standard error when the input cannot be opened or read as BAM,
// the output is the input, a file cannot be created or written, or the merge fails. An input cut
// short inside a record is reported, and the records read so far are sorted.
int bam_sort_core_ext(int is_by_qname, const char* fn, const char* prefix, size_t max_mem, int is_stdout,
                      int n_threads, int level, int full_path);
// bam_sort_core_ext to "<prefix>.bam" without threads and with the default level.
int bam_sort_core(int is_by_qname, const char* fn, const char* prefix, size_t max_mem);

// The sort command (options "fnom:@:l:"): 0 on success, 1 after the usage or a failure.
int bam_sort(int argc, char* argv[]);
// The merge command (options "h:nru1R:f@:l:"): 0 on success, 1 after the usage or a failure.
int bam_merge(int argc, char* argv[]);

#endif
