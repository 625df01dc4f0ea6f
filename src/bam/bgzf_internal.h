#ifndef BAM_BGZF_INTERNAL_H
#define BAM_BGZF_INTERNAL_H

// What the BGZF stream code (bgzf.cpp) and its read-ahead in threads (bgzf_read_ahead.cpp)
// share, and what the threaded record reader (bam_read_ahead.cpp), which reads and inflates
// blocks itself, takes from them. Nothing else includes this header: the public functions are
// declared in bgzf.h.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bam/bgzf.h"

// Misuse of a stream (reading a written one, overfilling the writer queue) is a programming
// error, stopped in every build type.
#define BGZF_REQUIRE(cond, where)                                               \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s: Assertion `%s' failed.\n", where, #cond); \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

// ---- provided by bgzf.cpp ----

enum {
    BGZF_HEADER_SIZE = 18,    // bytes of a block header, BSIZE included
    BGZF_FOOTER_SIZE = 8,     // the CRC-32 and the uncompressed size that end a block
    BGZF_MIN_BLOCK_SIZE = 28  // the empty block is the smallest
};

// The length of the block whose BGZF_HEADER_SIZE header bytes are at `h` (BSIZE + 1), or -1 when
// they are not a BGZF header or give an impossible length. What every reader of blocks checks.
int bgzf_block_length(const uint8_t* h);

// What loading a block gives at the end of the data: the file ended right after an empty block.
// (An empty block itself gives 0 and ends nothing: the data goes on in the blocks after it.)
enum { BGZF_END_OF_DATA = -2 };

// Inflates the whole block at `block` (its header already checked) into `dst`, which has room
// for `room` bytes (at most BGZF_MAX_BLOCK_SIZE; less when blocks are packed by the sizes their
// footers give), checking its CRC-32 and size. Returns the uncompressed size, -1 when the block
// is corrupt (a block that does not fit its footer's size into `room` is), or
// BGZF_INFLATE_NO_MEMORY when the calling thread's decompressor cannot be had (the block is not
// at fault). Touches no stream, so that inflating threads may call it.
enum { BGZF_INFLATE_NO_MEMORY = -2 };
int64_t bgzf_inflate_raw(const uint8_t* block, int block_length, uint8_t* dst, int64_t room = BGZF_MAX_BLOCK_SIZE);

// Allocate the calling thread's codec ahead of its first block: the compressor of `level` (as
// the written stream's compress_level), or the decompressor. A thread keeps it for its
// lifetime. False when the memory cannot be had: for a pool's `prepare`, so that a thread
// without its codec is done without rather than failing the blocks it takes.
bool bgzf_thread_compressor(int level);
bool bgzf_thread_decompressor();

// The outcome of reading one compressed block from the file: 0 with the block in `block` and
// its length in *length, or the error bits of what went wrong, or -1 when the file ends here.
int bgzf_read_compressed(remote_file* f, uint8_t* block, int* length);

// The file ended where a block would start. A whole stream ends with an empty block (the
// end-of-file block); a file that ends anywhere else lost its tail. Returns BGZF_END_OF_DATA, or
// -1 with the error bit set.
int64_t bgzf_file_ended(bgzf_stream* fp);

// Sets BGZF_ERR_ZLIB for the damaged data (deflate data, CRC-32 or size) of the block at file
// offset `address` and, the first time only, prints the module's one message, naming the file:
// "[bgzf_read] '<name>': damaged BGZF block at offset <address>.". Called from the thread that
// reads the stream, with or without a read-ahead, so that every reader says it alike.
void bgzf_block_damaged(bgzf_stream* fp, int64_t address);

// Reads on in the file of a stream that cannot seek, from its offset to `address`, and discards
// what it reads. Returns 0 with the file's offset at `address`, or -1 with BGZF_ERR_IO (a read
// failed) or BGZF_ERR_TRUNCATED (the file ended first, as a seek beyond its end finds it) set.
int bgzf_discard_to(bgzf_stream* fp, int64_t address);

// ---- provided by bgzf_read_ahead.cpp, for a stream whose `ra` is set ----

// File offset of the next block the stream will be handed (the read-ahead has read further).
int64_t bgzf_ra_tell(const bgzf_stream* fp);

// Hands out the next block into `dst` as a read without threads would load it: its size (0 for
// an empty block), BGZF_END_OF_DATA at the end of the data, or -1 with the stream's error bits
// set.
int64_t bgzf_ra_load(bgzf_stream* fp, uint8_t* dst);

// After a seek of the underlying file: forgets what was read ahead and reads on from there.
void bgzf_ra_restart(bgzf_stream* fp);

// A seek forward on a file that cannot seek (a pipe), to `address` beyond the next block to be
// handed out: from the bytes read ahead when they reach it, else on in the file, discarding
// what lies before it. Returns 0 with the ring reading on from there, or -1 as bgzf_discard_to.
int bgzf_ra_seek_forward(bgzf_stream* fp, int64_t address);

// Releases the read-ahead (its pool once no stream uses it); the stream reads as before.
void bgzf_ra_destroy(bgzf_stream* fp);

#endif
