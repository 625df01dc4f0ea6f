#ifndef BAM_BAM_SORT_H
#define BAM_BAM_SORT_H

// Sorting BAM files within a memory budget, and the sort command. The record orders (name and
// coordinate, with their ties) and the merge of the temporary files are the merge module's
// (bam_merge.h): a sort's parts go through a merge, which holds them to its order, so the sort
// builds on the merge and the merge never includes this header.

#include <cstddef>
#include <cstdint>

#include "bam/bam.h"

// The bytes the sort orders names by before it falls back to bam_merge_name_cmp: the read name
// rewritten so that byte order (a shorter key first when one is the other's start) is
// strnum_cmp's order. Reads at most l_qname bytes of the name and writes at most
// BAM_SORT_NAME_KEY_MAX bytes to `out`; returns the key's length.
enum { BAM_SORT_NAME_KEY_MAX = 3 * 254 };
size_t bam_sort_name_key(const bam1* b, uint8_t* out);

// Sets the SO field of the @HD line of the header text to `value` (sam_header_set_sort_order):
// an existing SO value is replaced unless it already equals `value`, an @HD line without SO gets
// one at its end, and a text without an @HD first line gets "@HD\tVN:1.4\tSO:<value>\n" in
// front; an SS field of another order than `value` is removed. A grouping the order breaks is
// no longer claimed: with "coordinate" a GO:query field is removed, with "queryname" a
// GO:reference field; any other GO stays. Returns 0, or -1 when out of memory (the header may
// then hold the new SO but not yet lack the SS or GO).
int change_SO(bam_header* h, const char* value);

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
// 0600) and removed on every exit. The output header's SO is set to the order.
//    0  sorted;
// Otherwise -1, after a message on standard error:
//   -1  an input that cannot be opened or read as BAM;
//   -1  an output that is the input;
//   -1  a file that cannot be created or written;
//   -1  a failed merge;
//   -1  an input cut short or damaged: "[bam_sort_core] truncated or corrupt input file. Abort.";
//       nothing is written.
// A sort that fails leaves nothing that reads as a whole BAM file: an output file it created is
// removed (bam_merge_removable_output), and on standard output what was written lacks the
// end-of-file block.
int bam_sort_run(const bam_sort_options* o);
// bam_sort_run with the options given one by one.
int bam_sort_core_ext(int is_by_qname, const char* fn, const char* prefix, size_t max_mem, int is_stdout, int n_threads,
                      int level, int full_path);
// bam_sort_core_ext to "<prefix>.bam" without threads and with the default level.
int bam_sort_core(int is_by_qname, const char* fn, const char* prefix, size_t max_mem);

// A memory size as the sort's -m takes it (cmdopt_parse_size): decimal digits with an optional
// suffix K, M or G (either case) for 2^10, 2^20 or 2^30, stored in *out. Returns 0, or -1 (*out
// unchanged) for text that is not such a size (no number, a sign, a base prefix, a blank, other
// characters after it) or a size beyond size_t.
int bam_sort_parse_mem(const char* text, size_t* out);

// The sort command (options "fnom:@:l:"):
//   0  sorted;
//   1  fewer than two arguments: the usage;
//   1  an unknown option or one missing its argument: getopt's line, the usage;
//   1  a failure: its message.
int bam_sort(int argc, char* argv[]);

#endif
