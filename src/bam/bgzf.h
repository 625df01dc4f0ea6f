#ifndef BAM_BGZF_H
#define BAM_BGZF_H

// BGZF: a series of gzip members, each holding at most BGZF_BLOCK_SIZE bytes of data, so that
// any byte can be reached by seeking to the start of its block plus an offset in the block's
// uncompressed data. Positions are virtual offsets: block_address << 16 | block_offset.
//
// Read streams come from local files, descriptors and ftp:// or http:// URLs (through
// knetfile); written streams go to local files or descriptors and end with the 28-byte
// end-of-file block. Block compression, decompression and the CRC-32 use libdeflate.
//
// A stream is used by one thread. With bgzf_mt a written stream compresses its blocks in
// worker threads, and with bgzf_read_threads a read stream inflates the blocks ahead of its
// reads in worker threads; its functions are still called from the one thread that owns it.
// Failures are results and bits in `errcode` (bgzf_errcode); a written stream's failing call also
// leaves errno at the system's reason for the first write of its file that failed, or ENOMEM
// when the first failure was a block that could not get its memory (bgzf_write_errno), 0 when
// none did. The one message of this module is for a block whose data
// is damaged, so that every reader names the file and the block alike:
// "[bgzf_read] '<file>': damaged BGZF block at offset <file offset of the block>."
//
// An empty block (no data) is legal anywhere in a file and is read past: the data ends at the
// end of the file, which a whole stream reaches right after an empty block (the end-of-file
// block). So two streams joined end to end read as one.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bam/knetfile.h"
#include "bam/kstring.h"

enum {
    BGZF_BLOCK_SIZE = 0xff00,      // the most uncompressed bytes put into one written block
    BGZF_MAX_BLOCK_SIZE = 0x10000  // the size of both block buffers and the largest block
};

// Error bits of bgzf_stream::errcode; they are only ever ORed in, never cleared.
enum {
    BGZF_ERR_ZLIB = 1,        // a block could not be compressed, or its data is corrupt (deflate, CRC, size)
    BGZF_ERR_HEADER = 2,      // a block header is not BGZF, or its size is impossible
    BGZF_ERR_IO = 4,          // a read or write of the underlying file failed or came up short
    BGZF_ERR_MISUSE = 8,      // a seek on a written stream, or a whence other than SEEK_SET
    BGZF_ERR_TRUNCATED = 16,  // the file ends without the empty block that ends a whole stream
    BGZF_ERR_SEEK_BACK = 32,  // a seek back on a file that cannot seek (a pipe), to bytes read past
    BGZF_ERR_MEMORY = 64      // memory a block needed (its codec, a buffer) could not be had: the file is not at fault
};

// The 28 bytes of the empty block that ends every written stream.
extern const uint8_t bgzf_eof_block[28];

struct bgzf_mt_state;   // writer-thread state, private to this module
struct bgzf_read_ring;  // read-ahead state, private to this module
struct bgzf_pool;       // inflating threads, private to this module

// The layout follows the format's description; callers use the functions below (raw block
// copies included): bgzf_errcode for the error bits, bgzf_tell for the position.
struct bgzf_stream {
    uint32_t errcode : 16;        // error bits BGZF_ERR_*
    uint32_t is_write : 2;        // 1 for a written stream, 0 for a read stream
    int32_t compress_level : 14;  // 0..9 for a written stream, -1 for the default level
    int32_t cache_size;           // stored by bgzf_set_cache_size; nothing reads it
    int32_t block_length;         // reading: bytes of data in the current block, 0 when none is loaded
    int32_t block_offset;         // reading: offset of the next byte in the block; writing: bytes collected
    int64_t block_address;        // reading: file offset of the current block; writing: of the next block
    uint8_t* uncompressed_block;  // BGZF_MAX_BLOCK_SIZE bytes: data of the current block
    uint8_t* compressed_block;    // BGZF_MAX_BLOCK_SIZE bytes: one compressed block
    void* cache;                  // always NULL: there is no block cache
    void* file;                   // reading: remote_file*; writing: FILE*
    bgzf_mt_state* mt;            // NULL, or the writer-thread state of bgzf_mt
    // Reading BAM: the reference count of the header bam_header_read took from this stream, which
    // bam_read1 checks every record's references against; -1 until a header was read.
    int32_t bam_n_targets;
    // Reading: 1 when the block loaded last was empty (normally the end-of-file block), so that
    // the file may end right after it; a file that ends anywhere else was cut short.
    int32_t last_block_empty;
    bgzf_read_ring* ra;  // NULL, or the read-ahead of bgzf_read_threads or bgzf_read_pool
    // Reading: the path the stream was opened with ("-" for standard input), owned; NULL for a
    // stream made from a descriptor by bgzf_dopen. For messages only.
    char* name;
    // Writing: the system's reason (errno) for the first write of the file that failed, 0 while
    // none has. Every call below that fails on it returns with errno set to this, so that the
    // caller can name the reason (knet_explain_write) however much happened since.
    int32_t write_errno;
    // Reading: the block loaded last, whose data uncompressed_block still holds (also once it is
    // used up) and after which the next block begins: its file offset and its data's length, or
    // a length of -1 when no block is held. What a seek on a file that cannot seek may go back to.
    int64_t held_address;
    int32_t held_length;
    // Reading: 1 when the file can seek, 0 when it can only be read on (a pipe), -1 until a seek
    // asks.
    int32_t can_seek;
    // Reading: what bgzf_check_EOF_once found, 0 until it is asked: 1 the end-of-file block is
    // there or the end cannot be looked at, -1 the file ends without it.
    int32_t eof_seen;
};

// Opens `path`. A mode holding 'r' or 'R' reads (local files and ftp:// or http:// URLs through
// knet_open). Otherwise a mode holding 'w' or 'W' writes with fopen(path, "wb"); the level is the
// first decimal digit in the mode, 'u' anywhere means level 0 (stored blocks) and wins over a
// digit, neither means -1 (the default level, 6). Returns a new stream owned by the caller and
// released by bgzf_close, or NULL for any other mode or when the file cannot be opened.
bgzf_stream* bgzf_open(const char* path, const char* mode);

// As bgzf_open on an open descriptor (reading through knet_dopen, writing through fdopen). The
// stream takes over the descriptor and closes it in bgzf_close; when NULL is returned the
// descriptor stays open and the caller's.
bgzf_stream* bgzf_dopen(int fd, const char* mode);

// As bgzf_open, except that the path "-" names standard input (reading) or standard output
// (writing). The stream works on a duplicate of the standard descriptor, so closing it leaves the
// process's own standard stream open. Returns NULL as bgzf_open does, or when the descriptor
// cannot be duplicated.
bgzf_stream* bgzf_open_std(const char* path, const char* mode);

// Creates `path` for writing as a new file private to the user (mode 0600): the name must not
// exist yet and a symbolic link there is not followed, so nobody can make the writer write
// through a name planted beforehand. For temporary files: the file is tracked as one from the
// moment it exists (tempfile.h), to be given back by tempfile_remove. `mode` is a write mode as
// for bgzf_open. Returns a new stream, or NULL with errno set (EEXIST when the name exists;
// EINVAL for a mode that does not write); nothing is left behind when the stream cannot be made.
bgzf_stream* bgzf_open_exclusive(const char* path, const char* mode);

// Reads up to `length` bytes of uncompressed data into `data`. Returns the bytes copied, fewer
// than `length` only at the end of the data, which is the end of the file (empty blocks on the
// way are read past); 0 at the end and for a `length` of 0 or less; -1 on an error (a truncated
// or damaged block: see the error bits), even after some bytes were copied. A file that ends
// other than right after an empty block (cut at a block boundary, or empty) is truncated:
// reaching that end is an error with BGZF_ERR_TRUNCATED, for every kind of input alike (files,
// pipes, URLs), since it is noticed where the data ends rather than by a seek. After a read that
// consumes a block's last byte the position is (next block, 0), also when that next block is
// empty; at the end of the data it is (end of the file, 0).
int64_t bgzf_read(bgzf_stream* fp, void* data, int64_t length);

// bgzf_read, inline for a read that the current block holds with bytes to spare (a record's
// fields): record decoding reads a few bytes at a time, and the call would cost more than the
// copy. Every other read goes to bgzf_read. Same results.
inline int64_t bgzf_read_small(bgzf_stream* fp, void* data, int64_t length)
{
    if (length > 0 && fp->block_length - fp->block_offset > length) {
        std::memcpy(data, fp->uncompressed_block + fp->block_offset, static_cast<size_t>(length));
        fp->block_offset += static_cast<int32_t>(length);
        return length;
    }
    return bgzf_read(fp, data, length);
}

// Loads the block at the underlying file's offset, or the first block after it that holds data
// (empty blocks are read past), with block_offset 0. Returns 0 (with block_length 0 at the end
// of the file), or -1 with BGZF_ERR_HEADER (not a BGZF header, impossible size), BGZF_ERR_IO
// (truncated block), BGZF_ERR_ZLIB (corrupt deflate data, CRC-32 or length mismatch; the damaged
// block is reported on standard error) or BGZF_ERR_TRUNCATED (the file ends here, and not right
// after an empty block) set.
int bgzf_read_block(bgzf_stream* fp);

// Appends `length` bytes; every full block of BGZF_BLOCK_SIZE bytes is flushed (or queued for
// the writer threads). Returns the bytes accepted: `length`, or fewer when a flush failed.
int64_t bgzf_write(bgzf_stream* fp, const void* data, int64_t length);

// Compresses and writes the collected bytes (with writer threads: every queued block), so the
// next byte written starts a new block. Returns 0, or -1 when a block could not be compressed or
// written (error bits set). A read stream returns 0.
int bgzf_flush(bgzf_stream* fp);

// Flushes when block_offset + size would exceed BGZF_BLOCK_SIZE, so that a record of `size`
// bytes starts a new block rather than straddling two. Returns -1 when nothing was done, else
// the flush's result (with writer threads the block is handed to them and -1 is returned; a
// block written meanwhile that failed sets its error bit); callers test the error bits
// afterwards.
int bgzf_flush_try(bgzf_stream* fp, int64_t size);

// Closes the stream: a written stream is flushed and ended with the end-of-file block, its
// writer threads are stopped and joined. The file is closed and every buffer released in all
// cases. Returns 0, or -1 for NULL or when anything failed (this flush or any earlier one, the
// end-of-file block, a write or the close itself): a written file is never reported complete
// when it is not. A written stream that failed gets no end-of-file block, so readers see it
// as truncated.
int bgzf_close(bgzf_stream* fp);

// As bgzf_close, but a written stream gets no end-of-file block: what was written (pending data
// included) reaches the file, which readers then see as cut short. For output that a failure
// left incomplete, and for streams whose end-of-file block comes from elsewhere. Returns 0 when
// everything was written and closed, else -1 (also for NULL).
int bgzf_close_without_eof(bgzf_stream* fp);

// Ends a written stream as bgzf_close_without_eof does (everything collected reaches the file,
// no end-of-file block, every buffer released) but leaves the file open: returns a descriptor of
// it, the caller's, positioned after what was written, which bgzf_dopen takes up again as a
// stream that goes on where this one stopped. For a file that waits long between writes and need
// not hold its blocks meanwhile. Returns -1 (the file closed) for NULL, a read stream, a stream
// with writer threads, or when anything failed, now or earlier.
int bgzf_detach(bgzf_stream* fp);

// Appends to `out` the compressed blocks that a stream opened for writing with `mode` (as
// bgzf_open reads it) puts into its file for `length` bytes of data followed by a flush: the
// same bytes, so that data written alike into many files is compressed once and copied into each
// with bgzf_raw_write. Returns 0, or -1 for a mode that does not write, a block that cannot be
// compressed or memory running short (`out` then holds what was appended so far).
int bgzf_compress_blocks(const char* mode, const void* data, size_t length, kstring* out);

// Moves a read stream to the virtual offset `offset` (SEEK_SET only) and loads that block (an
// empty one too: reading then goes on in the blocks after it).
// A file that can only be read on (a pipe) moves forward alone, with or without reading ahead in
// threads: a seek to the block loaded last (any offset in its data, which the stream holds) or
// to the block where reading goes on costs nothing; one further on reads on and discards the
// bytes before it (a region query that passes over the blocks between); one to any earlier
// offset is refused with BGZF_ERR_SEEK_BACK, whatever bytes a read-ahead may still have, so
// that every thread count gives the same result.
// Returns 0, or -1 when the stream is written or whence is not SEEK_SET (BGZF_ERR_MISUSE), the
// file cannot move there (BGZF_ERR_IO; a pipe: BGZF_ERR_SEEK_BACK for a seek back, and reading
// on fails as reading does), the block cannot be read (its error bits; an offset at or beyond
// the end of the file gives BGZF_ERR_TRUNCATED), or the in-block offset lies beyond the block's
// data. After a failure the position is undefined.
int bgzf_seek(bgzf_stream* fp, int64_t offset, int whence);

// The current virtual offset.
inline int64_t bgzf_tell(const bgzf_stream* fp) { return (fp->block_address << 16) | (fp->block_offset & 0xFFFF); }

// The error bits (BGZF_ERR_*) set on the stream so far; 0 while nothing has failed.
inline int bgzf_errcode(const bgzf_stream* fp) { return (int)fp->errcode; }

// 1 for a stream opened for writing, 0 for a read stream.
inline int bgzf_is_write(const bgzf_stream* fp) { return (int)fp->is_write; }

// A written stream: the system's reason (errno) for the first write of its file that failed, or
// ENOMEM when the first failure was a block that could not get its memory (BGZF_ERR_MEMORY); 0
// while none has.
inline int bgzf_write_errno(const bgzf_stream* fp) { return fp->write_errno; }

// The path a read stream was opened with ("-" for standard input), for messages; NULL for a
// written stream and for one made from a descriptor by bgzf_dopen. It lives as long as the stream.
inline const char* bgzf_name(const bgzf_stream* fp) { return fp->name; }

// Returns 1 when the file ends with the end-of-file block, else 0 (also when the file cannot
// seek relative to its end: a pipe, an http:// URL). The read position is kept.
int bgzf_check_EOF(bgzf_stream* fp);

// For a stream read by seeking (the regions of an index), which never comes to the end of the
// file where a sequential read finds a missing end-of-file block: looks for the block at the
// stream's first call and gives that answer from then on. Returns 0 when the file ends with the
// block, or when its end cannot be looked at without reading the whole stream (a pipe, an
// http:// URL; nothing is printed); -1 when it can and the block is not there (the file was cut
// short), with BGZF_ERR_TRUNCATED set. The read position is kept.
int bgzf_check_EOF_once(bgzf_stream* fp);

// Stores `size` in cache_size; there is no block cache, so nothing else happens. NULL is ignored.
void bgzf_set_cache_size(bgzf_stream* fp, int size);

// Gives a written stream `n_threads` compressing threads (the caller's included: it compresses
// a block itself rather than wait; the others at most pool_thread_limit(), ordered_batches.h)
// and room for n_sub_blks blocks a thread, but never more than BGZF_MT_BLOCKS_PER_THREAD. Each full block
// (and the last one at a flush) is handed to the threads and compressed while later ones are
// filled; the compressed blocks are written in order, each as soon as it is done, so the file is
// byte-identical to the single-threaded one and reaches the file as it goes. Once the room is
// full, a new block waits for the oldest to be written. bgzf_write, bgzf_flush, bgzf_flush_try
// and bgzf_close keep their results: a block that could not be compressed (BGZF_ERR_ZLIB) or
// written (BGZF_ERR_IO) is left out and fails the call that writes it (a bgzf_write then stops
// short) and the close. Returns 0, or -1 (nothing changed: the stream stays single-threaded) for
// a read stream, a stream that already has threads, n_threads <= 1, n_sub_blks < 1, or when
// memory or a thread cannot be had. The threads live until bgzf_close.
int bgzf_mt(bgzf_stream* fp, int n_threads, int n_sub_blks);

// The most blocks a writer thread holds: enough to keep every thread busy while the stream's
// own thread fills the next block.
enum { BGZF_MT_BLOCKS_PER_THREAD = 4 };
// The blocks a thread that the commands (view, sort, merge) ask of bgzf_mt: as many as it holds.
enum { BGZF_MT_SUB_BLOCKS = 256 };

// Reads a command's thread count (the value of -@): a whole decimal number of 0 or more, digits
// only, so "08" is 8 and "010" is 10. A value beyond INT_MAX counts as INT_MAX (the threads'
// pools bound every count). Returns 0 with *n set, or -1 with *n
// unchanged for anything else: NULL, empty text, a sign, blanks, a fraction, other characters.
int bgzf_parse_threads(const char* text, int* n);
// bgzf_parse_threads for a command's -@ value: on a value it refuses, prints "[<who>] invalid
// number of threads '<text>': a whole number of 0 or more is expected." on standard error, so
// that every command says it alike. Returns 0 with *n set, or -1.
int bgzf_threads_option(const char* who, const char* text, int* n);

// ---- reading ahead in threads ----
//
// A read stream may inflate the blocks it is about to read in worker threads: the stream's own
// thread reads the compressed file in order, in large pieces, cuts them into blocks, and hands
// them to the workers through a bounded ring (ordered_batches), consecutive blocks gathered into
// one slot up to a block's worth of data; bgzf_read takes them from the ring in order, and the
// stream's thread inflates blocks ahead itself rather than wait for a worker.
// Everything a caller sees stays as without it: the same bytes, the same virtual offsets from
// bgzf_tell, the same checks of every block with the same results and error bits at the same
// read (a damaged block still fails the read that reaches it, never an earlier one). A seek
// drops the ring and starts again at the new offset, reading ahead a little at first and more
// as reading goes on, so that region queries do not inflate blocks they will not read. On a
// file that cannot seek (a pipe) a seek goes where it goes without threads (see bgzf_seek):
// forward through what was read ahead and on through the file, back only into the block handed
// out last. Reading ahead stops after an error or the end of the file until the stream's reads
// get there, and on an input that may still grow (a pipe, a URL) also after an empty block; it
// takes from a pipe what its writer has written so far rather than wait for a whole piece, so
// nothing beyond the end of the data is waited for before it is asked for (a pipe's writer may
// keep it open after its last block).

// Gives the read stream `fp` `n_threads` inflating threads of its own (at most
// pool_thread_limit(); fewer when the system refuses more) and a ring of 8 slots per thread (at
// most 128), with the compressed bytes of 32 KiB a slot; the threads live until bgzf_close.
// The stream's position may be anywhere (after the header, say). Returns 0, or -1 (nothing
// changed: the stream reads as before) for a written stream, a stream that already reads ahead,
// n_threads < 1, or when memory or not even one thread can be had. Not for streams copied raw
// (bgzf_copy_raw, bgzf_copy_block_rest).
int bgzf_read_threads(bgzf_stream* fp, int n_threads);

// Inflating threads that several read streams share (the inputs of a merge): `n_threads` of
// them (at most pool_thread_limit(); fewer when the system refuses more). Returns the pool, or
// NULL when n_threads < 1 or not even one thread can be had. Release with bgzf_pool_destroy.
bgzf_pool* bgzf_pool_create(int n_threads);

// Gives the read stream `fp` a ring of `n_blocks` slots (at least 1) inflated by `pool`; the
// ring is refilled as each slot is handed out, so even one slot is read ahead. The stream
// keeps the pool alive until bgzf_close, so the pool may be destroyed before its streams are
// closed. Streams sharing a pool may be used from different threads. Returns 0, or -1 as
// bgzf_read_threads (also for a NULL pool or n_blocks < 1).
int bgzf_read_pool(bgzf_stream* fp, bgzf_pool* pool, int n_blocks);

// The number of threads of the pool.
int bgzf_pool_threads(const bgzf_pool* pool);

// The threads of a command's -@ `n_threads` for the `n` read streams `fps` read side by side
// (a merge's inputs): one pool of helper_threads(n_threads) threads (the thread that reads a
// stream inflates its next block itself whenever no helper has) whose ring of blocks is
// spread over the streams, so that memory stays bounded by the threads rather than growing with
// the number of streams times the threads. Each stream still reads a few slots ahead (two with
// hundreds of streams, one beyond a thousand): a sort's runs are each merged for long stretches
// in turn, and a stream with a single slot would have the merge wait for every slot it takes.
// Returns 0, or -1 (the streams read without threads) below 2 threads or when none can be had;
// a stream that refuses (bgzf_read_pool) reads without them.
int bgzf_read_threads_shared(bgzf_stream* const* fps, int n, int n_threads);

// Gives up the caller's hold on the pool: its threads end once no stream uses it any more.
// NULL is allowed.
void bgzf_pool_destroy(bgzf_pool* pool);

// The next uncompressed byte as 0..255; -1 at the end of the data, -2 on an error.
int bgzf_getc(bgzf_stream* fp);

// Reads up to the next `delim` byte (consumed, not stored) into `str`, which is emptied first.
// Returns the line's length; -1 at the end of the data and -2 on an error when nothing was read.
int bgzf_getline(bgzf_stream* fp, int delim, kstring* str);

// 1 when the first 16 bytes of the file at `path` are those of a BGZF block header, else 0.
int bgzf_is_bgzf(const char* path);

// ---- raw block copies (records copied without decoding them) ----
// They read the underlying file themselves, so a stream that reads ahead in threads cannot be
// copied raw (a programming error, stopped).

// Called by the raw copies with each piece of uncompressed data they pass, in stream order, so
// that the caller can check what the copied blocks hold. Returns 0 to go on; anything else stops
// the copy, which then fails with -6.
typedef int (*bgzf_data_check)(const uint8_t* data, size_t length, void* arg);

// Writes what the current block of the read stream `in` holds after its read position (the
// records that shared a block with a header) through the written stream `out`, and flushes it as
// a block of its own, so that `in`'s next compressed block can follow it raw. `check` (NULL for
// none) sees those bytes first. Returns 0 (also when nothing is left), -1 when `out` reports an
// error, -6 when `check` refused the data.
int bgzf_copy_block_rest(bgzf_stream* in, bgzf_stream* out, bgzf_data_check check, void* arg);

// Copies the rest of `in`'s underlying file (from the end of its current compressed block) to
// `out`'s file block by block, each block that holds data unchanged; empty blocks (the
// end-of-file block and any other) are left out, and the last block of the file must be one.
// `out` must have nothing pending (flushed, no queued writer-thread blocks).
// `in` is left at its end, with no block loaded. Every block's header is checked; with `check`
// every block is also inflated (deflate data, CRC-32 and size checked) and its data handed to
// `check`. Returns 0 for a whole copy; -2 when reading fails (BGZF_ERR_IO on `in`), -3 when
// writing fails (BGZF_ERR_IO on `out`), -4 when a block header is not BGZF, a block cannot be
// inflated (reported as damaged) or the file ends inside a block, -5 when the last block is not
// an empty block (a file cut at a block boundary; BGZF_ERR_TRUNCATED on `in`), -6 when `check`
// refused a block.
// After a failure the copy stops where it was found; the caller must not let `out` look complete.
int bgzf_copy_raw(bgzf_stream* in, bgzf_stream* out, bgzf_data_check check, void* arg);

// Writes `length` bytes to `out`'s file unchanged (a block copied raw). `out` must have nothing
// pending. Returns 0, or -1 with BGZF_ERR_IO set.
int bgzf_raw_write(bgzf_stream* out, const void* data, size_t length);

#endif
