#include "bam/bgzf.h"
#include "bam/bgzf_internal.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "bam/byte_order.h"
#include "bam/ordered_batches.h"
#include "bam/tempfile.h"

const uint8_t bgzf_eof_block[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
                                    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

static_assert(offsetof(bgzf_stream, cache_size) == 4, "errcode, is_write and compress_level share one 32-bit word");

namespace {

enum {
    kHeaderSize = BGZF_HEADER_SIZE,
    kBlockOverhead = BGZF_HEADER_SIZE + BGZF_FOOTER_SIZE,
};

// The 16 fixed bytes that start every block: gzip magic, deflate, FEXTRA, no time, no OS, and
// the 'B' 'C' subfield of length 2 whose value (BSIZE) follows.
const uint8_t kHeaderMagic[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

// libdeflate codecs are not thread-safe and costly to allocate, so every thread (the stream's
// owner and each writer thread) keeps its own, one compressor per level, for its lifetime.
// The thread-local object is trivially destructible: one with a destructor has it registered
// by the C library when a thread first touches it, with an allocation whose failure ends the
// process. A thread's codecs are freed by a key's destructor when the thread ends (the main
// thread's with the process); a thread that cannot set its key gets no codec, which its caller
// reports as memory that cannot be had.
struct thread_codecs {
    libdeflate_compressor* compressor[10];
    libdeflate_decompressor* decompressor;
    bool keyed;  // the key holds this thread's codecs
};
thread_local thread_codecs tl_codecs;
static_assert(std::is_trivially_destructible<thread_codecs>::value, "no destructor to register per thread");

void free_codecs(void* p)
{
    thread_codecs* c = static_cast<thread_codecs*>(p);
    for (libdeflate_compressor*& k : c->compressor) {
        libdeflate_free_compressor(k);
        k = nullptr;
    }
    libdeflate_free_decompressor(c->decompressor);
    c->decompressor = nullptr;
    c->keyed = false;
}

// Makes sure this thread's codecs are freed when it ends. False when they could not be.
bool codecs_keyed()
{
    if (tl_codecs.keyed) return true;
    static pthread_key_t key;
    static const bool have_key = pthread_key_create(&key, free_codecs) == 0;
    if (!have_key || pthread_setspecific(key, &tl_codecs) != 0) return false;
    tl_codecs.keyed = true;
    return true;
}

libdeflate_compressor* compressor_for(int level)
{
    if (level < 0 || level > 9) level = 6;  // the default level of deflate
    libdeflate_compressor*& c = tl_codecs.compressor[level];
    if (!c && codecs_keyed()) c = libdeflate_alloc_compressor(level);
    return c;
}

libdeflate_decompressor* decompressor()
{
    if (!tl_codecs.decompressor && codecs_keyed()) tl_codecs.decompressor = libdeflate_alloc_decompressor();
    return tl_codecs.decompressor;
}

}  // namespace

bool bgzf_thread_compressor(int level) { return compressor_for(level) != nullptr; }

bool bgzf_thread_decompressor() { return decompressor() != nullptr; }

namespace {

// What compress_block returns when the thread's compressor cannot be had.
constexpr int kNoCompressor = -2;

// Compresses `slen` bytes (at most BGZF_BLOCK_SIZE) into one whole block at `dst`, which has
// BGZF_MAX_BLOCK_SIZE bytes. Returns the block length, -1 when the data does not fit, or
// kNoCompressor.
int compress_block(uint8_t* dst, const uint8_t* src, size_t slen, int level)
{
    libdeflate_compressor* c = compressor_for(level);
    if (!c) return kNoCompressor;
    size_t n = libdeflate_deflate_compress(c, src, slen, dst + kHeaderSize, BGZF_MAX_BLOCK_SIZE - kBlockOverhead);
    if (n == 0) return -1;
    int block_length = static_cast<int>(n) + kBlockOverhead;
    std::memcpy(dst, kHeaderMagic, sizeof kHeaderMagic);
    le_store_u16(dst + 16, static_cast<uint32_t>(block_length - 1));
    le_store_u32(dst + block_length - 8, libdeflate_crc32(0, src, slen));
    le_store_u32(dst + block_length - 4, static_cast<uint32_t>(slen));
    return block_length;
}

remote_file* rfile(bgzf_stream* fp) { return static_cast<remote_file*>(fp->file); }
FILE* wfile(bgzf_stream* fp) { return static_cast<FILE*>(fp->file); }

// A block that compress_block could not make (its result `n`): the error bit, and for want of
// memory ENOMEM as the failure's reason, which no write failed before it.
void block_failed(bgzf_stream* fp, int n)
{
    if (n != kNoCompressor) {
        fp->errcode |= BGZF_ERR_ZLIB;
        return;
    }
    fp->errcode |= BGZF_ERR_MEMORY;
    if (!fp->write_errno) fp->write_errno = ENOMEM;
}

// A write of the file failed (errno tells why): the error bit, and the first reason kept for the
// caller's message.
void write_failed(bgzf_stream* fp)
{
    fp->errcode |= BGZF_ERR_IO;
    if (!fp->write_errno) fp->write_errno = errno ? errno : EIO;
}

// The failing result `r` of a written stream's call, with errno at the reason the file could not
// be written (ENOMEM when memory ran short, 0 when the failure was neither the system's nor
// memory's: a block that would not compress into its room).
template <typename T> T write_result(const bgzf_stream* fp, T r)
{
    errno = fp->write_errno;
    return r;
}

// Parses a mode: returns 'r', 'w' or 0, and the level for 'w'.
int parse_mode(const char* mode, int* level)
{
    if (!mode) return 0;
    if (std::strchr(mode, 'r') || std::strchr(mode, 'R')) return 'r';
    if (!std::strchr(mode, 'w') && !std::strchr(mode, 'W')) return 0;
    *level = -1;
    for (const char* p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') {
            *level = *p - '0';
            break;
        }
    if (std::strchr(mode, 'u')) *level = 0;
    return 'w';
}

// The bound is libdeflate's for any compressor, which it computes without allocating one: a
// first open under a tight memory limit must not fail on a check of constants.
void check_compress_bound()
{
    static const bool ok =
        libdeflate_deflate_compress_bound(nullptr, BGZF_BLOCK_SIZE) + kBlockOverhead < BGZF_MAX_BLOCK_SIZE;
    if (!ok) {
        std::fprintf(stderr, "bgzf_open: Assertion `compressBound(BGZF_BLOCK_SIZE) < BGZF_MAX_BLOCK_SIZE' failed.\n");
        std::abort();
    }
}

// Frees a stream that new_stream made and nothing else used.
void free_stream(bgzf_stream* fp)
{
    std::free(fp->uncompressed_block);
    std::free(fp->compressed_block);
    std::free(fp);
}

bgzf_stream* new_stream(int is_write, int level, void* file)
{
    bgzf_stream* fp = static_cast<bgzf_stream*>(std::calloc(1, sizeof(bgzf_stream)));
    if (!fp) return nullptr;
    fp->uncompressed_block = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE));
    fp->compressed_block = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE));
    if (!fp->uncompressed_block || !fp->compressed_block) {
        free_stream(fp);
        return nullptr;
    }
    fp->is_write = is_write;
    fp->compress_level = is_write ? level : -1;
    fp->file = file;
    fp->bam_n_targets = -1;
    fp->held_length = -1;
    fp->can_seek = -1;
    return fp;
}

// What an open returns when the stream's memory cannot be had.
bgzf_stream* no_memory()
{
    errno = ENOMEM;
    return nullptr;
}

// Names a read stream after the path it was opened with, for its messages. False when memory
// is short.
bool set_name(bgzf_stream* fp, const char* path)
{
    fp->name = strdup(path);
    return fp->name != nullptr;
}

int64_t load_block(bgzf_stream* fp, uint8_t* dst);

// Where the next block starts: the file's offset, or with a read-ahead (which has read further)
// the end of the last block handed out.
int64_t stream_tell(bgzf_stream* fp) { return fp->ra ? bgzf_ra_tell(fp) : knet_tell(rfile(fp)); }

// Loads the next block, empty or not, as the current block, leaving block_offset alone.
// Returns its size, BGZF_END_OF_DATA (no block loaded; the position is the end of the file) or -1.
int64_t load_one(bgzf_stream* fp)
{
    const int64_t address = stream_tell(fp);
    const int64_t n = load_block(fp, fp->uncompressed_block);
    if (n == -1) {
        fp->held_length = -1;
        return -1;
    }
    fp->block_address = n == BGZF_END_OF_DATA ? stream_tell(fp) : address;
    fp->block_length = n > 0 ? static_cast<int32_t>(n) : 0;
    if (n != BGZF_END_OF_DATA) {
        fp->held_address = address;
        fp->held_length = fp->block_length;
    }
    return n;
}

// Makes data available in the current block. Returns 1 when there is some, 0 at the end of the
// data, -1 on an error.
int ensure_data(bgzf_stream* fp)
{
    while (fp->block_offset >= fp->block_length) {
        if (bgzf_read_block(fp) != 0) return -1;
        if (fp->block_length == 0) return 0;
    }
    return 1;
}

// A block read to its end leaves the position at the start of the next block, so that a virtual
// offset taken there points at data rather than at the end of a used-up block.
void settle_position(bgzf_stream* fp)
{
    if (fp->block_offset == fp->block_length) {
        fp->block_address = stream_tell(fp);
        fp->block_offset = 0;
        fp->block_length = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer threads
//
// The stream's thread fills blocks as it does without threads. Each full block, and the last
// one at a flush, goes into the next slot of a ring whose step compresses it on the pool's
// threads; the stream's thread writes the compressed blocks from the ring's head in order: each
// as soon as it is done, and when the ring is full it takes the head first (compressing a later
// block itself rather than wait). So blocks are compressed while later ones are filled, a
// stream holds at most the ring's blocks, and the file is the one written without threads.
//
// Ownership: the slots' buffers belong to the stream's thread while a slot is free or done and
// to the thread compressing it in between; the ring hands them over under its lock. The step
// reads nothing of the stream (its level travels with the block), so the stream's thread may
// OR error bits into the stream meanwhile. A block's failure travels in its slot (-1 for its
// length) and is counted when the block's turn to be written comes, as without threads.

struct bgzf_mt_state final : ordered_work {
    // Slot k: len[k] bytes of data[k] to compress at level[k]; once done, the block in block[k]
    // and its length in len[k], or compress_block's failure.
    std::vector<uint8_t*> data, block;
    std::vector<int32_t> len;
    std::vector<int8_t> level;
    std::unique_ptr<ordered_batches> ring;

    void parallel(size_t k) override
    {
        len[k] = compress_block(block[k], data[k], static_cast<size_t>(len[k]), level[k]);
    }
    ~bgzf_mt_state() override
    {
        ring.reset();  // waits for the blocks being compressed
        for (uint8_t* b : data) std::free(b);
        for (uint8_t* b : block) std::free(b);
    }
};

namespace {

// Writes the block at the ring's head, waiting for it (and compressing meanwhile) when `wait`,
// else only when it is done. Returns 1 when a block was written, 0 when none was due, -1 when
// the block could not be compressed or written (it is left out; the error bit is set).
int mt_write_head(bgzf_stream* fp, bool wait)
{
    bgzf_mt_state* mt = fp->mt;
    if (mt->ring->empty() || (!wait && !mt->ring->head_done())) return 0;
    const size_t k = mt->ring->take();
    // A step that failed could not get its memory.
    const int32_t n = mt->ring->head_failed() ? kNoCompressor : mt->len[k];
    int r = 1;
    if (n < 0) {
        block_failed(fp, n);
        r = -1;
    } else if (std::fwrite(mt->block[k], 1, static_cast<size_t>(n), wfile(fp)) != static_cast<size_t>(n)) {
        write_failed(fp);
        r = -1;
    } else {
        fp->block_address += n;
    }
    mt->ring->release();
    return r;
}

// Hands the current block (when it holds data) to the threads, writes every block already
// compressed, and with `all` the rest too. Returns 0, or -1 when a block written now failed
// (every other block is still written).
int mt_flush_some(bgzf_stream* fp, bool all)
{
    bgzf_mt_state* mt = fp->mt;
    int failed = 0;
    if (fp->block_offset > 0) {
        int r = 0;
        while (mt->ring->full() && (r = mt_write_head(fp, true)) != 0) failed |= r < 0;
        const size_t k = mt->ring->next_slot();
        std::swap(fp->uncompressed_block, mt->data[k]);
        mt->len[k] = fp->block_offset;
        mt->level[k] = static_cast<int8_t>(fp->compress_level);
        fp->block_offset = 0;
        mt->ring->submit();
    }
    for (int r; (r = mt_write_head(fp, all)) != 0;) failed |= r < 0;
    return failed ? write_result(fp, -1) : 0;
}

void mt_destroy(bgzf_stream* fp)
{
    delete fp->mt;  // the last hold on the pool joins its threads
    fp->mt = nullptr;
}

}  // namespace

int bgzf_parse_threads(const char* text, int* n)
{
    if (!text || !*text) return -1;
    int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = std::min<int64_t>(v * 10 + (*p - '0'), INT_MAX);
    }
    *n = static_cast<int>(v);
    return 0;
}

int bgzf_threads_option(const char* who, const char* text, int* n)
{
    if (bgzf_parse_threads(text, n) == 0) return 0;
    std::fprintf(stderr, "[%s] invalid number of threads '%s': a whole number of 0 or more is expected.\n", who,
                 text ? text : "");
    return -1;
}

int bgzf_mt(bgzf_stream* fp, int n_threads, int n_sub_blks)
{
    if (!fp || !fp->is_write || fp->mt || n_threads <= 1 || n_sub_blks < 1) return -1;
    // The stream's thread compresses too whenever it would wait, so it is one of the n.
    const int level = fp->compress_level;
    // A few blocks a thread keep every thread busy while the stream's thread fills the next;
    // more would only hold data back from the file.
    const size_t per_thread = static_cast<size_t>(std::min<int>(n_sub_blks, BGZF_MT_BLOCKS_PER_THREAD));
    std::shared_ptr<ordered_pool> pool = ordered_pool::create(
        n_threads - 1, [level] { return bgzf_thread_compressor(level); }, per_thread * 2 * BGZF_MAX_BLOCK_SIZE);
    if (!pool) return -1;
    std::unique_ptr<bgzf_mt_state> mt(new (std::nothrow) bgzf_mt_state);
    if (!mt) return -1;
    const size_t n_blks = static_cast<size_t>(pool->threads() + 1) * per_thread;
    mt->data.assign(n_blks, nullptr);
    mt->block.assign(n_blks, nullptr);
    mt->len.assign(n_blks, 0);
    mt->level.assign(n_blks, -1);
    // The buffers' pages are touched as blocks fill them: a short output costs no more memory
    // than its blocks.
    for (size_t k = 0; k < n_blks; ++k) {
        mt->data[k] = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE));
        mt->block[k] = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE));
        if (!mt->data[k] || !mt->block[k]) return -1;
    }
    mt->ring.reset(new (std::nothrow) ordered_batches(std::move(pool), n_blks, mt.get(), ORDERED_PARALLEL));
    if (!mt->ring) return -1;
    fp->mt = mt.release();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

bgzf_stream* bgzf_open(const char* path, const char* mode)
{
    check_compress_bound();
    int level = -1;
    int kind = parse_mode(mode, &level);
    if (kind == 'r') {
        remote_file* f = knet_open(path, "rb");
        if (!f) return nullptr;
        bgzf_stream* fp = new_stream(0, -1, f);
        if (!fp) {
            knet_close(f);
            return no_memory();
        }
        if (!set_name(fp, path)) {
            bgzf_close(fp);
            return no_memory();
        }
        return fp;
    }
    if (kind == 'w') {
        FILE* f = std::fopen(path, "wb");
        if (!f) return nullptr;
        bgzf_stream* fp = new_stream(1, level, f);
        if (!fp) {
            std::fclose(f);
            return no_memory();
        }
        return fp;
    }
    return nullptr;
}

bgzf_stream* bgzf_dopen(int fd, const char* mode)
{
    check_compress_bound();
    int level = -1;
    int kind = parse_mode(mode, &level);
    if (kind == 'r') {
        remote_file* f = knet_dopen(fd, "r");
        if (!f) return nullptr;
        bgzf_stream* fp = new_stream(0, -1, f);
        if (!fp) {
            f->data_fd = -1;  // the descriptor stays the caller's
            knet_close(f);
            return no_memory();
        }
        return fp;
    }
    if (kind == 'w') {
        // The stream first: once fdopen has the descriptor, only fclose lets go of it, and that
        // would close the descriptor the caller keeps when NULL is returned.
        bgzf_stream* fp = new_stream(1, level, nullptr);
        if (!fp) return no_memory();
        FILE* f = fdopen(fd, "w");
        if (!f) {
            const int e = errno;
            free_stream(fp);
            errno = e;
            return nullptr;
        }
        fp->file = f;
        return fp;
    }
    return nullptr;
}

bgzf_stream* bgzf_open_std(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    if (std::strcmp(path, "-") != 0) return bgzf_open(path, mode);
    int level = -1;
    const int kind = parse_mode(mode, &level);
    if (kind != 'r' && kind != 'w') return nullptr;
    const int fd = dup(kind == 'r' ? STDIN_FILENO : STDOUT_FILENO);
    if (fd < 0) return nullptr;
    bgzf_stream* fp = bgzf_dopen(fd, mode);
    if (!fp) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (kind == 'r' && !set_name(fp, path)) {
        bgzf_close(fp);
        return no_memory();
    }
    return fp;
}

bgzf_stream* bgzf_open_exclusive(const char* path, const char* mode)
{
    int level = -1;
    if (!path || !mode || parse_mode(mode, &level) != 'w') {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = tempfile_create(path);
    if (fd < 0) return nullptr;
    bgzf_stream* fp = bgzf_dopen(fd, mode);
    if (!fp) {
        const int e = errno;
        close(fd);
        tempfile_remove(path);
        errno = e ? e : ENOMEM;
    }
    return fp;
}

namespace {

// Closes the stream; a written one is flushed and, when `with_eof`, ended with the end-of-file
// block.
int close_stream(bgzf_stream* fp, bool with_eof)
{
    if (!fp) return -1;
    int ret = 0;
    if (fp->is_write) {
        // After any failed flush the file lacks data: it must not look complete, so it gets no
        // end-of-file block and the close fails.
        if (bgzf_flush(fp) != 0 || (fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO | BGZF_ERR_MEMORY))) ret = -1;
        if (with_eof && ret == 0 &&
            std::fwrite(bgzf_eof_block, 1, sizeof bgzf_eof_block, wfile(fp)) != sizeof bgzf_eof_block) {
            write_failed(fp);
            ret = -1;
        }
        if (std::fflush(wfile(fp)) != 0) {
            write_failed(fp);
            ret = -1;
        }
        mt_destroy(fp);
        if (std::fclose(wfile(fp)) != 0) {
            write_failed(fp);
            ret = -1;
        }
        if (ret != 0) write_result(fp, ret);
    } else {
        bgzf_ra_destroy(fp);
        knet_close(rfile(fp));
        std::free(fp->name);
    }
    const int err = errno;  // what write_result set: free keeps it, but nothing promises that
    std::free(fp->uncompressed_block);
    std::free(fp->compressed_block);
    std::free(fp);
    errno = err;
    return ret;
}

}  // namespace

int bgzf_close(bgzf_stream* fp) { return close_stream(fp, true); }

int bgzf_close_without_eof(bgzf_stream* fp) { return close_stream(fp, false); }

int bgzf_detach(bgzf_stream* fp)
{
    if (!fp) return -1;
    int fd = -1;
    if (fp->is_write && !fp->mt && bgzf_flush(fp) == 0 &&
        !(fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO | BGZF_ERR_MEMORY)) && std::fflush(wfile(fp)) == 0)
        fd = fcntl(fileno(wfile(fp)), F_DUPFD_CLOEXEC, 0);
    if (close_stream(fp, false) != 0 && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int bgzf_compress_blocks(const char* mode, const void* data, size_t length, kstring* out)
{
    check_compress_bound();
    int level = -1;
    if (parse_mode(mode, &level) != 'w') return -1;
    std::vector<uint8_t> block(BGZF_MAX_BLOCK_SIZE);
    const uint8_t* in = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < length;) {
        const size_t take = std::min<size_t>(length - done, BGZF_BLOCK_SIZE);
        const int n = compress_block(block.data(), in + done, take, level);
        if (n < 0 || kappend_bytes(block.data(), (size_t)n, out) < 0) return -1;
        done += take;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

int bgzf_block_length(const uint8_t* h)
{
    if (!(h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && le_load_u16(h + 10) == 6 && h[12] == 'B' &&
          h[13] == 'C' && le_load_u16(h + 14) == 2))
        return -1;
    // the empty end-of-file block is the smallest block any writer can produce
    const int length = le_load_u16(h + 16) + 1;
    return length < BGZF_MIN_BLOCK_SIZE ? -1 : length;
}

int64_t bgzf_inflate_raw(const uint8_t* block, int block_length, uint8_t* dst, int64_t room)
{
    size_t out = 0;
    libdeflate_decompressor* d = decompressor();
    if (!d) return BGZF_INFLATE_NO_MEMORY;
    if (libdeflate_deflate_decompress(d, block + kHeaderSize, static_cast<size_t>(block_length - kBlockOverhead), dst,
                                      static_cast<size_t>(room), &out) != LIBDEFLATE_SUCCESS ||
        le_load_u32(block + block_length - 4) != out ||
        le_load_u32(block + block_length - 8) != libdeflate_crc32(0, dst, out))
        return -1;
    return static_cast<int64_t>(out);
}

void bgzf_block_damaged(bgzf_stream* fp, int64_t address)
{
    if (!(fp->errcode & BGZF_ERR_ZLIB)) {
        char fd_name[32];
        const char* name = fp->name;
        if (!name) {
            std::snprintf(fd_name, sizeof fd_name, "descriptor %d", static_cast<int>(rfile(fp)->data_fd));
            name = fd_name;
        }
        std::fprintf(stderr, "[bgzf_read] '%s': damaged BGZF block at offset %lld.\n", name,
                     static_cast<long long>(address));
    }
    fp->errcode |= BGZF_ERR_ZLIB;
}

int bgzf_read_compressed(remote_file* f, uint8_t* block, int* length)
{
    int64_t n = knet_read(f, block, kHeaderSize);
    if (n == 0) return -1;
    if (n < 0) return BGZF_ERR_IO;
    const int block_length = n == kHeaderSize ? bgzf_block_length(block) : -1;
    if (block_length < 0) return BGZF_ERR_HEADER;
    const int64_t rest = block_length - kHeaderSize;
    if (knet_read(f, block + kHeaderSize, rest) != rest) return BGZF_ERR_IO;
    *length = block_length;
    return 0;
}

int64_t bgzf_file_ended(bgzf_stream* fp)
{
    if (fp->last_block_empty) return BGZF_END_OF_DATA;
    fp->errcode |= BGZF_ERR_TRUNCATED;
    return -1;
}

namespace {

// As bgzf_inflate_raw for the block at file offset `address`, reported by bgzf_block_damaged
// when it is corrupt. Returns the size, or -1 with the error bit set.
int64_t inflate_block(bgzf_stream* fp, const uint8_t* block, int block_length, uint8_t* dst, int64_t address)
{
    const int64_t out = bgzf_inflate_raw(block, block_length, dst);
    if (out == BGZF_INFLATE_NO_MEMORY) {
        fp->errcode |= BGZF_ERR_MEMORY;
        return -1;
    }
    if (out < 0) bgzf_block_damaged(fp, address);
    return out;
}

// Loads the next block into `dst` (BGZF_MAX_BLOCK_SIZE bytes; may be the stream's own block,
// which a read-ahead then swaps rather than copies). Returns the uncompressed size (0 for an
// empty block), BGZF_END_OF_DATA at the end of the file, or -1 with the error bits set.
int64_t load_block(bgzf_stream* fp, uint8_t* dst)
{
    if (fp->ra) return bgzf_ra_load(fp, dst);
    uint8_t* block = fp->compressed_block;
    int block_length = 0;
    const int64_t address = knet_tell(rfile(fp));
    const int r = bgzf_read_compressed(rfile(fp), block, &block_length);
    if (r < 0) return bgzf_file_ended(fp);
    if (r > 0) {
        fp->errcode |= r;
        return -1;
    }
    const int64_t out = inflate_block(fp, block, block_length, dst, address);
    if (out >= 0) fp->last_block_empty = out == 0;
    return out;
}

// Inflates the block at file offset `address`, read raw by a copy, into the stream's own
// buffer, to check it.
int64_t load_copied(bgzf_stream* fp, const uint8_t* block, int block_length, int64_t address)
{
    return inflate_block(fp, block, block_length, fp->uncompressed_block, address);
}

}  // namespace

int bgzf_read_block(bgzf_stream* fp)
{
    // An empty block is legal anywhere (writers flush one where they like, and two files joined
    // meet at one): only the end of the file ends the data.
    for (;;) {
        const int64_t n = load_one(fp);
        if (n == -1) return -1;
        fp->block_offset = 0;
        if (n != 0) return 0;
    }
}

int64_t bgzf_read(bgzf_stream* fp, void* data, int64_t length)
{
    BGZF_REQUIRE(fp->is_write == 0, "bgzf_read");
    if (length <= 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(data);
    int64_t got = 0;
    while (got < length) {
        if (fp->block_offset == fp->block_length && length - got >= BGZF_MAX_BLOCK_SIZE) {
            // The whole next block is wanted: inflate it straight into the caller's buffer.
            // It is consumed entirely, so the stream's own block stays empty.
            int64_t n = load_block(fp, out + got);
            fp->held_length = -1;  // the data went to the caller
            if (n == -1) return -1;
            fp->block_offset = fp->block_length = 0;
            if (n == BGZF_END_OF_DATA) break;
            got += n;  // nothing for an empty block: the data goes on after it
            continue;
        }
        int r = ensure_data(fp);
        if (r < 0) return -1;
        if (r == 0) break;
        int64_t avail = fp->block_length - fp->block_offset;
        int64_t take = length - got < avail ? length - got : avail;
        std::memcpy(out + got, fp->uncompressed_block + fp->block_offset, static_cast<size_t>(take));
        fp->block_offset += static_cast<int32_t>(take);
        got += take;
    }
    settle_position(fp);
    return got;
}

int bgzf_getc(bgzf_stream* fp)
{
    BGZF_REQUIRE(fp->is_write == 0, "bgzf_getc");
    int r = ensure_data(fp);
    if (r <= 0) return r < 0 ? -2 : -1;
    int c = fp->uncompressed_block[fp->block_offset++];
    settle_position(fp);
    return c;
}

int bgzf_getline(bgzf_stream* fp, int delim, kstring* str)
{
    BGZF_REQUIRE(fp->is_write == 0, "bgzf_getline");
    str->l = 0;
    bool any = false;
    for (;;) {
        int r = ensure_data(fp);
        if (r < 0) return -2;
        if (r == 0) break;
        any = true;
        const uint8_t* start = fp->uncompressed_block + fp->block_offset;
        size_t avail = static_cast<size_t>(fp->block_length - fp->block_offset);
        const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(start, delim, avail));
        size_t take = hit ? static_cast<size_t>(hit - start) : avail;
        if (kappend_bytes(start, take, str) < 0) return -2;
        fp->block_offset += static_cast<int32_t>(take + (hit ? 1 : 0));
        if (hit) break;
    }
    settle_position(fp);
    if (!any) return -1;
    return static_cast<int>(str->l);
}

int bgzf_discard_to(bgzf_stream* fp, int64_t address)
{
    remote_file* f = rfile(fp);
    // The compressed block's buffer is free between loads.
    while (knet_tell(f) < address) {
        const int64_t want = std::min<int64_t>(address - knet_tell(f), BGZF_MAX_BLOCK_SIZE);
        const int64_t n = knet_read(f, fp->compressed_block, want);
        if (n <= 0) {
            fp->errcode |= n < 0 ? BGZF_ERR_IO : BGZF_ERR_TRUNCATED;
            return -1;
        }
    }
    return 0;
}

namespace {

// bgzf_seek on a file that can only be read on (a pipe). What the stream holds of the bytes it
// has read is the block it loaded last, kept whole in its buffer, so that a region starting in
// the block where the one before ended needs nothing more; any other offset before where reading
// goes on is gone. The read-ahead is not asked for the bytes it may still have, so that a seek
// gives the same result with and without threads. Returns 0 with the stream at `address`
// (in_block still to be checked), 1 when it landed in the block it holds, or -1.
int seek_on(bgzf_stream* fp, int64_t address, int32_t in_block)
{
    if (fp->held_length >= 0 && address == fp->held_address) {
        if (in_block > fp->held_length) {
            fp->block_length = 0;
            fp->block_offset = 0;
            return -1;
        }
        fp->block_address = address;
        fp->block_length = fp->held_length;
        fp->block_offset = in_block;
        return 1;
    }
    const int64_t next = stream_tell(fp);  // where the block after the held one begins
    if (address < next) {
        fp->errcode |= BGZF_ERR_SEEK_BACK;
        return -1;
    }
    if (address == next) return 0;  // reading goes on there anyway
    return (fp->ra ? bgzf_ra_seek_forward(fp, address) : bgzf_discard_to(fp, address)) == 0 ? 0 : -1;
}

}  // namespace

int bgzf_seek(bgzf_stream* fp, int64_t offset, int whence)
{
    if (fp->is_write || whence != SEEK_SET) {
        fp->errcode |= BGZF_ERR_MISUSE;
        return -1;
    }
    int64_t address = static_cast<int64_t>(static_cast<uint64_t>(offset) >> 16);
    int32_t in_block = static_cast<int32_t>(offset & 0xFFFF);
    if (fp->can_seek < 0) fp->can_seek = knet_can_seek(rfile(fp));
    if (!fp->can_seek) {
        const int r = seek_on(fp, address, in_block);
        if (r != 0) return r < 0 ? -1 : 0;
    } else if (knet_seek(rfile(fp), address, SEEK_SET) < 0) {
        fp->errcode |= BGZF_ERR_IO;
        return -1;
    } else if (fp->ra) {
        bgzf_ra_restart(fp);
    }
    fp->block_length = 0;
    fp->block_address = address;
    fp->last_block_empty = 0;  // a seek to the very end of the file finds no block there
    // The block is loaded now so that an offset beyond its data (a damaged index, say) fails
    // here rather than reading from the wrong place later. It is that very block, even when it
    // is empty (an offset taken after the block before it was used up points there).
    if (load_one(fp) == -1) return -1;
    fp->block_offset = in_block;
    if (in_block > fp->block_length) {
        fp->block_length = 0;
        fp->block_offset = 0;
        return -1;
    }
    return 0;
}

int bgzf_check_EOF(bgzf_stream* fp)
{
    if (fp->is_write) return 0;
    remote_file* f = rfile(fp);
    int64_t offset = knet_tell(f);
    if (knet_seek(f, -28, SEEK_END) < 0) return 0;
    uint8_t buf[28];
    int64_t n = knet_read(f, buf, 28);
    knet_seek(f, offset, SEEK_SET);
    return n == 28 && std::memcmp(buf, bgzf_eof_block, 28) == 0 ? 1 : 0;
}

int bgzf_check_EOF_once(bgzf_stream* fp)
{
    if (fp->eof_seen == 0) {
        // Asked only where the end can be reached without a message or a read of everything.
        const bool ends = fp->is_write || !knet_can_seek_end(rfile(fp)) || bgzf_check_EOF(fp) == 1;
        fp->eof_seen = ends ? 1 : -1;
        if (!ends) fp->errcode |= BGZF_ERR_TRUNCATED;
    }
    return fp->eof_seen > 0 ? 0 : -1;
}

int bgzf_is_bgzf(const char* path)
{
    remote_file* f = knet_open(path, "r");
    if (!f) return 0;
    uint8_t buf[16];
    int64_t n = knet_read(f, buf, 16);
    knet_close(f);
    return n == 16 && std::memcmp(buf, kHeaderMagic, 16) == 0 ? 1 : 0;
}

void bgzf_set_cache_size(bgzf_stream* fp, int size)
{
    if (fp) fp->cache_size = size;
}

// ---------------------------------------------------------------------------------------------
// Writing

int bgzf_flush(bgzf_stream* fp)
{
    if (!fp->is_write) return 0;
    if (fp->mt) return mt_flush_some(fp, true);
    while (fp->block_offset > 0) {
        int n = compress_block(fp->compressed_block, fp->uncompressed_block, static_cast<size_t>(fp->block_offset),
                               fp->compress_level);
        if (n < 0) {
            block_failed(fp, n);
            return write_result(fp, -1);
        }
        fp->block_offset = 0;
        if (std::fwrite(fp->compressed_block, 1, static_cast<size_t>(n), wfile(fp)) != static_cast<size_t>(n)) {
            write_failed(fp);
            return write_result(fp, -1);
        }
        fp->block_address += n;
    }
    return 0;
}

int bgzf_flush_try(bgzf_stream* fp, int64_t size)
{
    if (fp->block_offset + size <= BGZF_BLOCK_SIZE) return -1;
    if (fp->mt) {
        // The block goes to the threads; what it holds reaches the file later.
        mt_flush_some(fp, false);
        return -1;
    }
    return bgzf_flush(fp);
}

int64_t bgzf_write(bgzf_stream* fp, const void* data, int64_t length)
{
    BGZF_REQUIRE(fp->is_write, "bgzf_write");
    const uint8_t* in = static_cast<const uint8_t*>(data);
    int64_t done = 0;
    while (done < length) {
        int64_t room = BGZF_BLOCK_SIZE - fp->block_offset;
        int64_t take = length - done < room ? length - done : room;
        std::memcpy(fp->uncompressed_block + fp->block_offset, in + done, static_cast<size_t>(take));
        fp->block_offset += static_cast<int32_t>(take);
        done += take;
        if (fp->block_offset == BGZF_BLOCK_SIZE) {
            int r = fp->mt ? mt_flush_some(fp, false) : bgzf_flush(fp);
            if (r != 0) return write_result(fp, done);
        }
    }
    return done;
}

// ---------------------------------------------------------------------------------------------
// Raw block copies

int bgzf_copy_block_rest(bgzf_stream* in, bgzf_stream* out, bgzf_data_check check, void* arg)
{
    BGZF_REQUIRE(in->is_write == 0 && out->is_write && !in->ra, "bgzf_copy_block_rest");
    if (in->block_offset >= in->block_length) return 0;
    const int64_t n = in->block_length - in->block_offset;
    if (check && check(in->uncompressed_block + in->block_offset, static_cast<size_t>(n), arg) != 0) return -6;
    if (bgzf_write(out, in->uncompressed_block + in->block_offset, n) != n) return -1;
    if (bgzf_flush(out) != 0) return -1;
    in->block_offset = in->block_length;
    return out->errcode ? write_result(out, -1) : 0;
}

int bgzf_raw_write(bgzf_stream* out, const void* data, size_t length)
{
    BGZF_REQUIRE(out->is_write, "bgzf_raw_write");
    if (length == 0) return 0;
    if (std::fwrite(data, 1, length, wfile(out)) == length) return 0;
    write_failed(out);
    return write_result(out, -1);
}

int bgzf_copy_raw(bgzf_stream* in, bgzf_stream* out, bgzf_data_check check, void* arg)
{
    BGZF_REQUIRE(in->is_write == 0 && out->is_write && !in->ra, "bgzf_copy_raw");
    remote_file* f = rfile(in);
    // The blocks are read past the stream's back: nothing of its current block remains valid.
    in->block_offset = in->block_length = 0;
    in->held_length = -1;
    // Empty blocks hold nothing to copy and are left out: the copy gets the one end-of-file block
    // its writer adds, and never ends in an empty block while a failure cuts it short. Each data
    // block is written once the next one has been checked, and the last one only once the file
    // is known to end with an empty block: a copy of a file cut short lacks its last data block.
    std::vector<uint8_t> held(BGZF_MAX_BLOCK_SIZE), next(BGZF_MAX_BLOCK_SIZE);
    int held_length = 0;       // 0: no data block held
    bool ended_empty = false;  // the block read last was empty
    for (;;) {
        const int64_t address = knet_tell(f);
        const int64_t n = knet_read(f, next.data(), kHeaderSize);
        if (n < 0) {
            in->errcode |= BGZF_ERR_IO;
            return -2;
        }
        if (n == 0) break;
        const int length = n == kHeaderSize ? bgzf_block_length(next.data()) : -1;
        if (length < 0) {
            in->errcode |= BGZF_ERR_HEADER;
            return -4;
        }
        const int64_t rest = length - kHeaderSize;
        const int64_t got = knet_read(f, next.data() + kHeaderSize, rest);
        if (got < 0) {
            in->errcode |= BGZF_ERR_IO;
            return -2;
        }
        if (got != rest) {
            in->errcode |= BGZF_ERR_IO;  // the file ends inside the block
            return -4;
        }
        bool empty = le_load_u32(next.data() + length - 4) == 0;
        if (check) {
            // Inflating checks the deflate data, its CRC-32 and its size; the caller checks what
            // the data holds.
            const int64_t size = load_copied(in, next.data(), length, address);
            if (size < 0) return -4;
            empty = size == 0;
            if (size > 0 && check(in->uncompressed_block, static_cast<size_t>(size), arg) != 0) return -6;
        }
        ended_empty = empty;
        if (empty) continue;
        if (held_length > 0 && bgzf_raw_write(out, held.data(), static_cast<size_t>(held_length)) < 0) return -3;
        std::swap(held, next);
        held_length = length;
    }
    if (!ended_empty) {
        in->errcode |= BGZF_ERR_TRUNCATED;
        return -5;
    }
    if (held_length > 0 && bgzf_raw_write(out, held.data(), static_cast<size_t>(held_length)) < 0) return -3;
    return 0;
}
