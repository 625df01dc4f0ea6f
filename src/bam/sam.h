#ifndef BAM_SAM_H
#define BAM_SAM_H

// One handle, samfile, over alignment files in either form: BAM through a BGZF stream or SAM
// text, by path or "-" for the standard stream, for reading or for writing. The handle owns its
// header, which callers read (and may edit with the bam_header_replace_* functions) through
// `header`; `type` and `x` belong to this module: commands read, write and query regions through
// the functions below. A handle belongs to one thread.

#include <cstdint>
#include <cstdio>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_import.h"
#include "bam/bgzf.h"
#include "bam/kstring.h"

struct bam_iter;            // bam_index
struct sam_format_threads;  // sam_format_threads
struct bam_read_ahead;      // bam_read_ahead

// samfile::type bits.
enum {
    SAM_TYPE_BAM = 1,       // BAM instead of SAM text
    SAM_TYPE_READ = 2,      // opened for reading
    SAM_TYPE_HEX_FLAG = 4,  // SAM output: FLAG in hexadecimal (flag style 1)
    SAM_TYPE_STR_FLAG = 8,  // SAM output: FLAG as letters (flag style 2)
};

struct samfile {
    int32_t type;  // SAM_TYPE_* bits; bits 2-3 hold the flag style of SAM output
    union {
        bgzf_stream* bam;       // BAM, either direction
        sam_text_reader* tamr;  // SAM input
        FILE* tamw;             // SAM output
    } x;
    bam_header* header;      // owned: read from the input, or a copy of the header given for output
    kstring line;            // SAM output: the line buffer reused by samwrite
    char* wbuf;              // SAM output: the stdio buffer of tamw (SAM_WRITE_BUFFER bytes), or NULL
    sam_format_threads* ft;  // SAM output: NULL, or the formatting threads of samthreads
    // BAM input: the thread count samthreads gave, used from the first read on; and NULL, or
    // the threads that read the records of a whole input.
    int32_t read_threads;
    bam_read_ahead* ra;
    int32_t write_errno;  // SAM output: the system's reason for the first write that failed, or 0
};

// SAM text output is written through a stdio buffer of this size: one write call per megabyte
// instead of one per few kilobytes.
enum { SAM_WRITE_BUFFER = 1 << 20 };

// Opens `path` ("-": standard input or output; BAM on "-" works on a duplicate of the standard
// descriptor, SAM output on "-" is stdout itself) by the letters of `mode`: r reads (tested first),
// w writes, b means BAM, a digit is the BAM compression level, u uncompressed BAM (wins over a
// digit), h writes the SAM header text first (up to its first NUL: BAM text may be NUL-padded),
// x hexadecimal and X letter flags in SAM output (X wins). `aux`: for SAM input the path of a
// reference list (name and length per line) or NULL,
// used when the text has no @SQ lines; for output the header to write (copied; NULL is refused);
// unused for BAM input. Returns a new handle (close with samclose), or NULL when the file cannot
// be opened, the reference list cannot be read, or the BAM header cannot be written; no message
// is printed for these. A BAM input whose stream or header cannot be held in memory, a SAM
// input whose header cannot (sam_header_read_no_memory), and a SAM output with h whose header
// text cannot be looked over for its @SQ lines give NULL with errno ENOMEM. A BAM input that is
// not BAM, and a SAM input whose header cannot be read or has malformed @SQ lines, give a handle
// whose header is NULL (the reader has printed why): callers check `header`.
samfile* samopen(const char* path, const char* mode, const void* aux);

// Destroys the header and closes the file (a written BAM gets its end-of-file block). Returns 0,
// or -1 when the final flush or the close failed, so the output may be incomplete; -2 when that
// was for want of memory (SAM lines made in threads, BAM blocks that could not be compressed).
// NULL gives 0.
// A failure of an output, here or in samwrite, leaves errno at the system's reason for the first
// write of the file that failed (0 when none did: a record that could not be formatted), for
// knet_explain_write.
int samclose(samfile* fp);

// samclose for an output that must not pass for complete (its input failed, or writing did): a
// written BAM gets no end-of-file block, so every reader sees it as cut short after the records
// it holds. Other handles close as with samclose. Returns as samclose.
int samclose_incomplete(samfile* fp);

// Reads the next record into `b`: the result of bam_read1 or sam_read1 (positive on success,
// -1 at the end, below -1 for a truncated input); -1 for NULL or a handle opened for writing.
int samread(samfile* fp, bam1* b);

// As samread, except that a malformed SAM record (or a reference name with no targets in the
// header) gives -7 instead of ending the process; samerror then holds the message samread would
// have printed, and reading may go on with the next line. For readers that must close their
// output over the records before the bad one.
int samread_try(samfile* fp, bam1* b);
// The message of the last -7 from samread_try ("Parse error at line %lld of %s: %s\n" and the like);
// "" when there was none. Valid until the next read.
const char* samerror(const samfile* fp);

// Reads the next record of a BAM input through the region iterator `iter` (see bam_iter_read;
// NULL reads the next record sequentially). Returns bam_iter_read's result; -1 for NULL, a SAM
// input or a handle opened for writing.
int samread_iter(samfile* fp, bam_iter* iter, bam1* b);

// 1 when a read of the BAM input `fp` failed because a region lies before what the input has
// read and the input cannot seek back to it (a pipe: see bgzf_seek), else 0 (also for NULL and
// any other handle). For the message of a region query that stopped.
int samread_seek_refused(const samfile* fp);

// Writes one record: the result of bam_write1, or for SAM the line's length plus one for its
// line break. Returns -1 for NULL, a handle opened for reading, or when the write failed; -2
// when the record's SAM line, or a BAM block, could not be had for want of memory. With formatting threads (samthreads)
// the line is made later: the result is then the record's size in BAM (its data plus 36 bytes),
// or -1 or -2 once an earlier record failed so; samclose reports a failure of the last ones.
int samwrite(samfile* fp, const bam1* b);

// The one call by which a command gives a file the threads of its -@ `n_threads` (below 2: none):
// the file uses them as suits its form and how it is read, and everything read or written stays
// byte for byte what it is without them.
//   - BAM output: compressing threads (bgzf_mt, BGZF_MT_SUB_BLOCKS blocks a thread).
//   - SAM output: threads that make the records' lines (sam_format_threads); the text reaches
//     the file in record order by samclose at the latest.
//   - BAM input: from the first read on, read whole by samread, samread_try or samread_next:
//     records inflated, found and checked in threads (bam_read_ahead_for); read by regions
//     (samread_iter): blocks inflated in threads (bgzf_read_threads). Records, positions,
//     messages and failures stay those of reading without them.
//   - SAM input: none (parsing the text is the work, in this thread).
// Threads that cannot be had are done without. Returns 0; -1 for NULL.
int samthreads(samfile* fp, int n_threads);

// The next record of an input, as samread_try reads it, lent rather than copied where the input
// is read in threads: returns `b` filled, or a record of the reader's own that stays valid until
// the next read (the caller may change its bytes in place but must not grow or free its data);
// NULL at the end, with *code set to what samread_try returned there.
bam1* samread_next(samfile* fp, bam1* b, int* code);

#endif
