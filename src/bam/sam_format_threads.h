#ifndef BAM_SAM_FORMAT_THREADS_H
#define BAM_SAM_FORMAT_THREADS_H

// Writing SAM text with the records' lines made in threads: the caller hands over records in
// output order, which are copied into batches of a few thousand; each batch is turned into text
// by one of the threads (or by the caller's thread when it would otherwise wait), and the text of
// the batches is written in order, so the output is byte for byte what formatting each record
// in turn gives. Two batches more than threads are in flight at most, about 3 MB each with
// their text. The functions are called from one thread.

#include <cstdio>

#include "bam/bam.h"

struct sam_format_threads;

// Starts `n_threads` threads (at most bgzf_thread_limit(); fewer when the system refuses more)
// that format records with `h` (borrowed: it must outlive the writer and not change meanwhile)
// in flag style `flag_style` (as bam_format1_append), each line followed by a line break, for
// `out`. Returns the writer, or NULL when n_threads < 1, memory is short or not even one thread
// can be had. End it with sam_format_threads_finish.
sam_format_threads* sam_format_threads_start(const bam_header* h, int flag_style, FILE* out, int n_threads);

// Queues a copy of `b` for output. Returns 0, or -1 once a record could not be formatted or the
// text could not be written: the output then holds the lines of every record before the first
// one that failed, and nothing more is queued or written. A failure leaves errno at the system's
// reason the text could not be written (0 when it was written, and a record failed).
int sam_format_threads_put(sam_format_threads* w, const bam1* b);

// Formats and writes everything queued, stops the threads and releases the writer (NULL is
// allowed). Returns 0 when every line was written to `out` (which is not flushed here), -1 when
// any record could not be formatted or written, with errno as sam_format_threads_put leaves it.
int sam_format_threads_finish(sam_format_threads* w);

#endif
