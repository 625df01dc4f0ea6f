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

// Sets the SO field of the @HD line of the header text to `value` (sam_header_set_hd_field with
// "SO"): an existing SO value is replaced unless it already equals `value`, an @HD line without
// SO gets one at its end, and a text without an @HD first line gets "@HD\tVN:1.4\tSO:<value>\n"
// in front. Returns 0, or -1 when out of memory (the header is then unchanged).
int change_SO(bam_header* h, const char* value);

// Merge flags.
enum {
    MERGE_RG = 1,           // replace every record's RG tag by one named after its input file
    MERGE_UNCOMP = 2,       // uncompressed output
    MERGE_LEVEL1 = 4,       // compression level 1
    MERGE_FORCE = 8,        // overwrite an existing output (tested by the command only)
};

// What to merge and how. The texts are the caller's and must outlive the call.
struct bam_merge_options {
    int by_qname = 0;               // the inputs are in name order (else coordinate order)
    const char* out = nullptr;      // output file, "-" for standard output
    const char* headers = nullptr;  // NULL, or a SAM file whose header text replaces the output's
    int n_in = 0;                   // number of inputs
    char* const* in = nullptr;      // the n_in input BAM files
    int flag = 0;                   // MERGE_* bits
    const char* reg = nullptr;      // NULL, or a region: only records overlapping it are merged
    int n_threads = 0;              // above 1: compressing threads of the output
    int level = -1;                 // compression level: -1 the default, 0-9 (above 9: 9)
};

// Merges the inputs (each sorted in the selected order) into the output. The @SQ lines of a
// `headers` file must match the inputs' targets unless a region is given; with a region the
// records are read through each input's index. Returns 0; -1 after a message on standard error
// when a file cannot be opened, the targets or the region do not fit, the output is a file the
// merge reads (knet_same_file: an input, the headers file, or with a region an input's index, and for a
// remote input the names bam_index_download_clash gives),
// an input is cut short or damaged ("'%s' is truncated or corrupt. Abort."), an input goes back
// in the order ("input file '%s' is not sorted by coordinate. Abort." or "... by read name.
// Abort. Names are compared in the order that 'alnkit sort -n' writes (digit runs as numbers);
// the file can be re-sorted with it.": a record whose reference and position, or whose read
// name by strnum_cmp, comes before the one read before it from that input; ties are in order),
// or the output cannot be written completely. An output left incomplete gets no end-of-file block, so it
// never reads as whole. Uses g_is_by_qname, so two merges must not run at once.
int bam_merge_run(const bam_merge_options* o);
// bam_merge_run with the options given one by one.
int bam_merge_core2(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                    const char* reg, int n_threads, int level);
// bam_merge_core2 without threads and with the default level.
int bam_merge_core(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                   const char* reg);

// What to sort and how. The texts are the caller's and must outlive the call.
struct bam_sort_options {
    int by_qname = 0;              // name order (else coordinate order)
    const char* in = nullptr;      // input BAM file, "-" for standard input
    const char* prefix = nullptr;  // output prefix, or with full_path the output file itself
    size_t max_mem = 805306368;    // bytes of records held per thread
    int to_stdout = 0;             // the output goes to standard output
    int n_threads = 0;             // sorting and compressing threads (below 1: one)
    int level = -1;                // compression level of the output, as for merging
    int full_path = 0;             // `prefix` is the whole output name
};

// Sorts the input into "<prefix>.bam" (or `prefix` itself with full_path, or standard output),
// holding records in blocks of max_mem x n_threads bytes: each record is charged the capacity of
// the reusable buffer it would occupy (the smallest power of two holding it, kept from block to
// block unless the record needs less than a quarter of it) plus 88 bytes. An input larger than
// one block goes through temporary files "<prefix>.NNNN.bam" that are created exclusively (mode
// 0600) and removed on every exit. The output header's SO is set to the order. Returns 0; -1
// after a message on standard error when the input cannot be opened or read as BAM, the output
// is the input, a file cannot be created or written, the merge fails, or the input is cut short
// or damaged ("[bam_sort_core] truncated or corrupt input file. Abort.": nothing is written).
int bam_sort_run(const bam_sort_options* o);
// bam_sort_run with the options given one by one.
int bam_sort_core_ext(int is_by_qname, const char* fn, const char* prefix, size_t max_mem, int is_stdout,
                      int n_threads, int level, int full_path);
// bam_sort_core_ext to "<prefix>.bam" without threads and with the default level.
int bam_sort_core(int is_by_qname, const char* fn, const char* prefix, size_t max_mem);

// A memory size as the sort's -m takes it (cmdopt_parse_size): decimal digits with an optional
// suffix K, M or G (either case) for 2^10, 2^20 or 2^30, stored in *out. Returns 0, or -1 (*out
// unchanged) for text that is not such a size (no number, a sign, a base prefix, a blank, other
// characters after it) or a size beyond size_t.
int bam_sort_parse_mem(const char* text, size_t* out);

// The sort command (options "fnom:@:l:"): 0 on success, 1 after the usage or a failure.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int bam_sort(int argc, char* argv[]);
// The merge command (options "h:nru1R:f@:l:"): 0 on success, 1 after the usage or a failure.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int bam_merge(int argc, char* argv[]);

#endif
