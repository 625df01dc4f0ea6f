#ifndef BAM_BEDIDX_H
#define BAM_BEDIDX_H

// Region lists: BED lines (name, 0-based start, end) or position lines (name, 1-based position),
// plain or gzip-compressed, read into per-sequence sorted intervals with an index of 8192-base
// windows that answers "does [beg, end) overlap any listed region?" quickly.
//
// A table is read once and then only consulted, so one table may serve several threads at once.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum { BED_LIDX_SHIFT = 13 };  // windows of 8192 bases

// The intervals of one sequence.
struct bed_reglist {
    int32_t n = 0;                    // intervals
    int32_t m = 0;                    // windows of the index in use (after bed_index)
    std::vector<uint64_t> intervals;  // start << 32 | exclusive end, 0-based; sorted by bed_index
    std::vector<int32_t> lidx;        // per window: the first interval touching it, or -1
};

struct bed_regions {
    // Every name met in the file, even one whose lines gave no interval.
    std::unordered_map<std::string, bed_reglist> seqs;
};

// Reads the region list `fn` ("-": standard input, which stays open), gzip-compressed or plain,
// and indexes it. Lines are split into words at every single blank, tab, CR, LF, VT or FF: the
// first word names the sequence, the next two (each used only when it starts with a digit) give
// start and end; an end below the start is dropped; a start above 0 without an end is the
// 1-based position [start - 1, start); only intervals with 0 <= start < end are kept. Numbers
// above INT32_MAX are taken as INT32_MAX. Returns a new table (free with bed_destroy), or NULL
// when the file cannot be opened or read to its end (a read error, a folder, gzip data that is
// damaged or cut short): part of a list is never taken for the whole.
bed_regions* bed_read(const char* fn);

// 1 when some interval [s, e) of sequence `name` has e > beg and s < end, else 0 (also for a
// NULL table or an unknown name). beg and end are 0-based, end exclusive.
int bed_overlap(const bed_regions* h, const char* name, int beg, int end);

// The same test on one list (indexed by bed_index).
int bed_overlap_core(const bed_reglist* p, int beg, int end);

// Sorts every list and builds its window index; bed_read calls it.
void bed_index(bed_regions* h);

// The window index of `n` intervals sorted by (start, end): entry w is the first interval that
// touches window w (from start >> 13 to end >> 13), or -1. The returned vector may be longer
// than the *n_windows entries in use, which follow the last interval rather than the largest.
std::vector<int32_t> bed_index_core(int32_t n, const uint64_t* intervals, int32_t* n_windows);

// Releases the table. NULL is allowed.
void bed_destroy(bed_regions* h);

#endif
