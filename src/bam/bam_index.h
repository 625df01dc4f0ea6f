#ifndef BAM_BAM_INDEX_H
#define BAM_BAM_INDEX_H

// The BAM index (".bai") of a coordinate-sorted BAM file and the region iterators over it.
//
// Binning scheme: a reference of at most 2^29 bases is covered by 37449 bins in six levels
// (bam_reg2bin in bam.h); bin 37450 of each reference is a pseudo-bin holding two chunks of
// statistics: (first record's offset, offset after the last record) and (mapped count, unmapped
// count). The linear index keeps, per 16384-base window, the virtual offset of the first record
// that touches the window.
//
// Ownership: an index is made by a build or a load and released with bam_index_destroy; an
// iterator is made by bam_iter_query and released with bam_iter_destroy. An index is read-only
// once made, so one index may serve queries from several threads at once; an iterator and the
// stream it reads belong to one thread.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bgzf.h"

enum : uint32_t {
    BAM_MAX_BIN = 37448,     // the largest real bin
    BAM_PSEUDO_BIN = 37450,  // per-reference statistics
    BAM_LIDX_SHIFT = 14,     // linear-index windows of 16384 bases
};

// A stretch of the BAM file: virtual offset of its first record and the offset just after its
// last. In the pseudo-bin's second chunk, u and v are the mapped and unmapped counts.
struct bam_chunk {
    uint64_t u;
    uint64_t v;
};

// The chunks of one bin, in file order.
using bam_bin_list = std::vector<bam_chunk>;

// Linear index of one reference. `offset` may hold more entries than the `n` in use: the count
// follows the last record of the reference, while entries set by earlier, longer records stay.
struct bam_linear_index {
    int32_t n = 0;
    std::vector<uint64_t> offset;
};

struct bam_idx {
    int32_t n = 0;                                       // references
    uint64_t n_no_coor = 0;                              // records without a reference (the unplaced reads at the end)
    std::vector<std::map<uint32_t, bam_bin_list>> bins;  // per reference: bin number -> chunks
    std::vector<bam_linear_index> linear;                // per reference
};

// ---- building, saving, loading ----

// Why a build or load of an index gave NULL, left in *err by the functions below that take
// `err` (NULL: the caller does not ask).
enum {
    BAM_INDEX_ERR_FILE = -1,    // no usable index: none found, or one damaged, refused or of another file (after the
                                // message saying why)
    BAM_INDEX_ERR_MEMORY = -2,  // memory for it could not be had: nothing printed, the caller says it
};

// Builds the index of the BAM file open for reading in `fp` (positioned at its start: the header
// is read here). Returns a new index, or NULL after a "[bam_index_core]" message on standard
// error: unreadable header ("Invalid BAM header.", no line break), records out of order (by
// reference, by position, or placed records after unplaced ones), a record whose reference index
// is out of range, whose position is negative while it is mapped or at least 2^29, or whose bin
// is above BAM_MAX_BIN, or a file that is cut short or damaged (any bam_read1 code below -1:
// "[bam_index_core] truncated or corrupt BAM file (%d).", after the reader's own message for an
// unusable record), with *err BAM_INDEX_ERR_FILE; or NULL with *err BAM_INDEX_ERR_MEMORY and
// nothing printed when memory runs short (the header, a record or the index's tables: a file
// is never called damaged for want of memory). The stream is left where reading stopped and
// not closed.
bam_idx* bam_index_core(bgzf_stream* fp, int* err = nullptr);

// Writes `idx` in the ".bai" layout to `fp` and flushes it; the caller closes the file.
// Returns 0, or -1 when a write or the flush failed.
int bam_index_save(const bam_idx* idx, FILE* fp);

// Reads an index in the ".bai" layout from `fp` up to its end (the caller closes the file).
// Every count is checked against the bytes that follow it; only the trailing unplaced count may
// be missing (it is then 0). Returns a new index, or NULL after "[bam_index_load] wrong magic
// number.\n" or a "[bam_index_load]" message for a damaged file (truncated, counts too large or
// negative, a pseudo-bin with fewer than two chunks) or a read that failed, with *err
// BAM_INDEX_ERR_FILE; NULL with *err BAM_INDEX_ERR_MEMORY, nothing printed, when the index
// cannot be held in memory.
bam_idx* bam_index_load_core(FILE* fp, int* err = nullptr);

// Finds and reads the local index of the BAM file `fn`: "<fn>.bai", else, when `fn` ends in
// "bam", `fn` with its last character replaced by 'i' ("x.bam" -> "x.bai"). For an ftp:// or
// http:// name only its last path component is used, so the index is looked for in the working
// directory. Returns the index, or NULL when no candidate can be opened or the one opened does
// not load (bam_index_load_core's messages), *err BAM_INDEX_ERR_FILE; NULL with *err
// BAM_INDEX_ERR_MEMORY, nothing printed, when memory runs short. For a local `fn`, an index file
// last changed before the BAM file was gives "[bam_index_load] the index file %s is older than
// the data file %s.\n" and is loaded all the same.
bam_idx* bam_index_load_local(const char* fn, int* err = nullptr);

// The name of the file bam_index_load_local would read for `fn`: the first of its candidates
// that opens for reading, or an empty string when none does. A command that will query regions
// lists it among the files it reads, so that no output is written over it.
std::string bam_index_local_path(const char* fn);

// For a command that queries regions of the `n` inputs `in`: 1 after the refusal of
// knet_output_is_input when an output named `out` would meet the working-directory copy of the
// index of a remote input (bam_index_load downloads it when missing), that is when `out` is that
// copy ("<base>.bai", or "<base>" with its last character 'i' for a base ending in "bam"), or is
// "<base>" itself, the local name whose index the copy would pass for. <base> is the URL's last
// component. 0 when no input clashes (local inputs never do).
int bam_index_download_clash(const char* who, const char* out, int n, const char* const* in);

// Loads the index of a BAM file given by local path or by ftp:// or http:// URL. A remote index
// missing from the working directory is downloaded from "<fn>.bai" into it first ("[bam_index_load]
// attempting to download the remote index file.\n"): the transfer goes into a temporary file
// made exclusively beside the final name, is checked to be complete and a loadable index, and
// only then is renamed into place; a file already there is used as it is, never overwritten.
// Returns the index, or NULL after "[bam_index_load] fail to load BAM index.\n" (preceded by a
// "[download_from_remote]" message when a download failed), *err BAM_INDEX_ERR_FILE; or NULL
// with *err BAM_INDEX_ERR_MEMORY and nothing printed when memory runs short (nothing is then
// downloaded).
bam_idx* bam_index_load(const char* fn, int* err = nullptr);

// bam_index_load for the BAM file `fn` whose header has `n_targets` references: an index of
// another number of references belongs to another file and is refused with "[bam_index_load] the
// index of %s has %d references but its header has %d.\n" (NULL, *err BAM_INDEX_ERR_FILE).
// Commands load indexes this way, and say out of memory for *err BAM_INDEX_ERR_MEMORY.
bam_idx* bam_index_load_for(const char* fn, int32_t n_targets, int* err = nullptr);

// Opens the BAM file `fn`, builds its index and saves it under `out` (NULL: "<fn>.bai").
// Returns 0, or -1 after "[bam_index_build2] the output '<out>' is the input '<fn>'. Abort.\n"
// (the same file, by any name: nothing is opened), "... fail to open the BAM file.\n" (for "-" with no file of
// that name, and for the other names of standard input, "/dev/stdin", "/dev/fd/0",
// "/proc/self/fd/0" or a link to one, which are not opened: after "standard input: cannot be
// indexed, as an index is found by its BAM file's name; name the file\n"), "... fail
// to index the BAM file.\n", "... fail to create the index file.\n", "... fail to write the
// index file.\n" or, when memory runs short, "... out of memory.\n"; on failure no index file
// is left under `out`.
int bam_index_build2(const char* fn, const char* out);
// bam_index_build2(fn, NULL).
int bam_index_build(const char* fn);

// Releases the index. NULL is allowed.
void bam_index_destroy(bam_idx* idx);

// ---- region queries ----

// A region iterator: the merged, sorted chunks that hold every record of tid overlapping
// [beg, end). It does not hold the stream: each bam_iter_read passes it and expects it where the
// iterator's last read left it.
struct bam_iter {
    int32_t from_first;  // sequential mode; nothing sets it
    int32_t tid;
    int32_t beg;        // 0-based start, never below 0
    int32_t end;        // exclusive end
    int32_t n_off;      // chunks in `off`
    int32_t i;          // chunk being read, -1 before the first
    int32_t finished;   // 1 once nothing more will come
    uint64_t curr_off;  // stream offset after the last record read, 0 before the first
    bam_chunk* off;     // n_off chunks (new[]), or NULL
};

// A new iterator over [max(beg, 0), end) of reference `tid`. Returns NULL when end < beg after
// clamping (bam_iter_read then reads sequentially); an empty region, a tid outside the index or
// a reference without index data gives an iterator without chunks. Release with bam_iter_destroy.
bam_iter* bam_iter_query(const bam_idx* idx, int tid, int beg, int end);

// Reads the next record overlapping the region into `b` (bam_read1's buffer rules). A record
// overlaps when it is on tid, starts before end and ends (bam_calend, or start + 1 without
// CIGAR operations) after beg. Returns bam_read1's positive result for a record; -1 when the
// region is exhausted (and forever after); -5 when the record that ended the region fails
// bam_validate1; -2 when the stream cannot be moved to a chunk (BAM_READ_NO_MEMORY when that was
// for want of memory), and at an iterator's first read, before any record, when the file lacks
// its end-of-file block (bgzf_check_EOF_once: it was cut short); bam_read1's negative code when a read fails (-1 end of
// file, -2 to -4 truncated, -5 an unusable record, BAM_READ_NO_MEMORY). A NULL iterator reads the next record of the
// stream sequentially. Contiguous chunks are read without a seek.
int bam_iter_read(bgzf_stream* fp, bam_iter* iter, bam1* b);

// Releases the iterator and its chunks. NULL is allowed.
void bam_iter_destroy(bam_iter* iter);

// Called once per record of a region; the result is ignored.
typedef int (*bam_fetch_func)(const bam1* b, void* data);

// Calls func(record, data) for every record overlapping tid:[beg, end), in file order. Returns
// 0 when the region was read to its end, else the negative code of bam_iter_read that stopped
// it. An inverted region (end < beg) calls nothing and returns 0.
int bam_fetch(bgzf_stream* fp, const bam_idx* idx, int tid, int beg, int end, void* data, bam_fetch_func func);

// The merged chunks of a region, as bam_iter_query computes them: a new array the caller
// releases with bam_index_chunks_destroy (NULL when there are none), with their count in *cnt.
// Requires end >= beg.
bam_chunk* get_chunk_coordinates(const bam_idx* idx, int tid, int beg, int end, int* cnt);
// Releases an array of get_chunk_coordinates. NULL is allowed.
void bam_index_chunks_destroy(bam_chunk* chunks);

// ---- commands ----

// "alnkit index <in.bam> [out.index]": 0 when the index was written, 1 for the usage or when it
// could not be built or written.
// An option (it takes none): getopt's line, the usage, status 1.
int bam_index(int argc, char* argv[]);
// "alnkit idxstats <in.bam>": per reference of the index its name, length, mapped and unmapped
// counts, then "*\t0\t0\t<unplaced>". 0, or 1 after the usage or a message ("[bam_idxstats] out
// of memory." when the index cannot be held); standard output
// appended to the BAM file or its index is refused first ("[bam_idxstats] the output '-' is the
// input '<file>'. Abort.").
// An option (it takes none): getopt's line, the usage, status 1.
int bam_idxstats(int argc, char* argv[]);

#endif
