#ifndef BAM_BAM_READ_AHEAD_H
#define BAM_BAM_READ_AHEAD_H

// Reading the records of a BAM stream in threads, for callers that read it whole, in order (view
// of a whole file, sort): the threads read the compressed file a few blocks at a time, inflate
// them, find where each record starts and check the records, so that the caller's thread is
// handed records that are ready and does little more than take them. Everything the caller
// sees is what bam_read1 gives, record after record: the same records with the same bytes, the
// same messages at the same record (an invalid record, a damaged block) and the same code at
// the end. On an input that may still grow (a pipe, which may stay open after its end-of-file
// block) nothing past an empty block is read before the records before it have been taken, and
// memory stays within a few megabytes per thread.

#include "bam/bam.h"
#include "bam/bgzf.h"

struct bam_read_ahead;

// Starts reading the records of `fp`, a read stream just past its header (bam_header_read)
// without a read-ahead of its own (bgzf_read_threads), with `n_threads` threads (at most
// pool_thread_limit(); fewer when the system refuses more); the caller's thread works along
// while it waits for records. From then on only the reader reads from fp, and after
// bam_read_ahead_stop fp may only be closed. Returns the reader, or NULL (fp untouched) when
// n_threads < 1, fp is not such a stream, memory is short or not even one thread can be had.
bam_read_ahead* bam_read_ahead_start(bgzf_stream* fp, int n_threads);

// The next record, or NULL at the end: *end_code is then what bam_read1 returned there (-1 the
// normal end, -2 to -4 a truncated or damaged input, -5 an invalid record; the message is
// printed as bam_read1 prints it). The record belongs to the reader and stays valid until the
// next call; the caller may change its bytes in place but must not grow or free its data. After
// NULL every call returns NULL with the same code. Called from one thread.
bam1* bam_read_ahead_next(bam_read_ahead* ra, int* end_code);

// Stops the threads (also before the end of the input), joins them and releases everything.
// NULL is allowed.
void bam_read_ahead_stop(bam_read_ahead* ra);

// The threads of a command's -@ `n_threads` for `fp` read whole (as for bam_read_ahead_start):
// records in threads, with helper_threads(n_threads) of them; when those cannot be had, the
// blocks inflated in threads (bgzf_read_threads), so that a shortage only slows reading down.
// Returns the record reader, or NULL: nothing started below 2 threads, else reading through
// bam_read1 as before, with or without inflating threads.
bam_read_ahead* bam_read_ahead_for(bgzf_stream* fp, int n_threads);

#endif
