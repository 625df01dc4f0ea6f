#ifndef BAM_BAM_LPILEUP_H
#define BAM_BAM_LPILEUP_H

// Level pileup for the alignment viewer: a push-style pileup that also gives every read a
// display row (the entries' `level`, counted from 1) that stays the same over all its columns.
// A starting read takes the lowest free row whose wait is over, or a new row above every row in
// use. A row freed by a read that ends at column P is ready again at column P + 2, and free rows
// above the highest row of a column are forgotten, so the layout shrinks back.
//
// Ownership and lifetime of the entries handed to the callback are those of the push wrapper
// (bam_pileup.h). One buffer belongs to one thread.

#include "bam/bam_pileup.h"

struct bam_lplbuf;

// A new level pileup calling `func` with `data` for every column; NULL when out of memory.
// Release with bam_lplbuf_destroy.
bam_lplbuf* bam_lplbuf_init(bam_pileup_func func, void* data);
// Pushes one record (NULL ends the input); every column that becomes ready gets its rows and
// goes to the callback. Returns the push result: 0, or -1 for unsorted input or an earlier error.
int bam_lplbuf_push(const bam1* b, bam_lplbuf* tv);
// Why pushes fail: 0 while none has, 1 after an unsorted input, BAM_PLP_NO_MEMORY once memory
// ran short (the pileup's, the rows', or a std::bad_alloc of the callback).
int bam_lplbuf_error(const bam_lplbuf* tv);
// Bounds the pileup by the reference lengths of `h` (bam_plp_set_reflen); `h` must outlive
// the buffer's use of it.
void bam_lplbuf_set_reflen(bam_lplbuf* tv, const bam_header* h);
// Forgets buffered reads and rows, ready for a new window. An input error stays.
void bam_lplbuf_reset(bam_lplbuf* tv);
// Releases everything. NULL is allowed.
void bam_lplbuf_destroy(bam_lplbuf* tv);

#endif
