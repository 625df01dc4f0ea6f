#ifndef BAM_BAM_FRAMING_H
#define BAM_BAM_FRAMING_H

// Finding the records in a piece of uncompressed BAM data cut out of the middle of a file (the
// threaded record reader's chunks), without knowing where the first one starts.
//
// Where a piece's first record starts follows from the sizes of every record before it, which
// only the reader of the earlier pieces knows. So a thread that holds a piece guesses: a likely
// start is the first offset from which size after size leads through records that look whole to
// the piece's end, and the records from there are listed and checked at once, while the bytes
// are in that thread's cache. The reader, which knows the true start when it takes the piece,
// only confirms it among the listed ones (bam_framing_find); where it is not there (random
// bytes that looked like records, a record larger than the scan), the records are listed afresh
// from the true start. Whatever lies past the last whole record (a record that runs into the
// next piece, one too broken to size, the end of the data) is the piece's tail, which the
// reader reads with bam_read1's own code.
//
// Nothing here touches shared state: any thread may frame any piece.

#include <cstdint>

#include "bam/bam.h"

// A record found in a piece: its decoded fields, where its block_size starts in the piece, and
// whether bam_read1 takes it.
struct bam_framing_entry {
    bam1_core core;
    int32_t l_aux;
    int32_t data_len;  // -1 for a record the checks refuse: the reader reads it with bam_read1's code
    uint32_t at;       // offset of its block_size in the piece
    bool finish;       // bam_finish_held is due when it is handed out
};

// The most entries a piece of `len` bytes lists (a record takes 36 bytes at least).
inline int64_t bam_framing_max_entries(int64_t len) { return len / 36 + 2; }

// How far into a piece a likely start is looked for, and the largest record size taken for one:
// larger records are few, and listing them afresh costs little.
enum { BAM_FRAMING_SCAN = 8192, BAM_FRAMING_LARGEST = 1 << 24 };

// Whether the bytes at `p` (`avail` of them held) look like a whole, sound record of a header
// with `n_targets` references (-1: unknown): its size, its sizes against each other, its
// references and its name; true when the piece ends before they can be seen. For guessing only:
// every record is checked in full before it is handed out.
bool bam_framing_looks_like_record(const uint8_t* p, int64_t avail, int32_t n_targets);

// A likely start of the first record of the `len` bytes at `data`: the first offset below
// BAM_FRAMING_SCAN from which three records that look sound follow each other (or the piece
// ends first); -1 when there is none. Random bytes pass only by a rare chance, and a wrong
// guess costs only time.
int64_t bam_framing_likely_start(const uint8_t* data, int64_t len, int32_t n_targets);

// Lists the records from `pos` on, size after size, while they lie whole before `end`, into
// `out` (room for bam_framing_max_entries(end - pos)): each as bam_check_held sees it, a refused
// one with data_len -1. Returns how many, with the offset of the first record not listed (the
// tail: at or before `end`) in *stop. The data stays as it is.
int bam_framing_list(uint8_t* data, int64_t pos, int64_t end, int32_t n_targets, bam_framing_entry* out, int64_t* stop);

// Where the records from the true start `pos` are among `n` entries listed from a likely start
// up to `stop`: the index of the entry at `pos`, `n` when `pos` is `stop` itself (nothing whole
// from there), or -1 when the listing missed `pos`.
int bam_framing_find(const bam_framing_entry* recs, int n, int64_t stop, int64_t pos);

#endif
