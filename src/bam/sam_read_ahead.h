#ifndef BAM_SAM_READ_AHEAD_H
#define BAM_SAM_READ_AHEAD_H

// Reading a samfile in a thread of its own while the caller works on the records: with
// compressing threads a writer stops for a whole pass over its queue of blocks, and reading on
// meanwhile keeps the SAM parse (or the BAM decode) out of that wait. Records travel in batches
// packed into one byte buffer each, so memory stays near the records' own size and nothing is
// allocated per record once the batches have grown.
//
// Not built on ordered_batches: it is one producer with its own thread, there only to hide the
// writer's pass, and it goes once the writer compresses as it goes. (Reading a BAM input in
// threads is samthreads' business.)

#include "bam/bam.h"
#include "bam/sam.h"

struct sam_read_ahead;

// Starts reading `in` (opened for reading) ahead, holding at most `n_batches` batches of up to
// 4096 records (between 2 and 64 batches, whatever is asked). The target-name map of in's header
// is built first; while the reader runs, the caller must not read from `in` nor change its
// header's targets (it may read the header and build its other lazy parts). Returns the reader, or NULL when memory
// is short or the thread cannot start. Stop it with sam_read_ahead_stop.
sam_read_ahead* sam_read_ahead_start(samfile* in, int n_batches);

// As sam_read_ahead_start, with records taken from `next` instead of a file: the reading thread
// calls next(data, &code) for each record, which returns a record that stays valid until the
// next call, or NULL with a negative code that ends the input (0 counts as -1) and becomes
// sam_read_ahead_next's end code. `next` runs in the reading thread only, and never after NULL
// or after sam_read_ahead_stop has returned. Returns the reader, or NULL for a NULL `next`, when
// memory is short or the thread cannot start.
sam_read_ahead* sam_read_ahead_from(const bam1* (*next)(void* data, int* end_code), void* data, int n_batches);

// The next record in input order, or NULL when the input has ended: *end_code then holds the
// read result that ended it (-1 the normal end, -2 to -6 a truncated input or memory running
// short in the record reader, -7 a malformed SAM record whose message is samerror(in)), or
// SAM_READ_AHEAD_NO_MEMORY when the reading thread could not keep a record, after
// "[sam_read_ahead] out of memory: the input is not read to its end.\n" on standard error. The record belongs to the
// reader and stays valid until the next call; the caller may change its bytes in place but must
// not grow or free its data. After NULL every call returns NULL with the same code.
bam1* sam_read_ahead_next(sam_read_ahead* ra, int* end_code);
enum { SAM_READ_AHEAD_NO_MEMORY = -8 };

// Stops the reading thread (also before the end of the input), joins it and releases
// everything. NULL is allowed.
void sam_read_ahead_stop(sam_read_ahead* ra);

#endif
