#include "bam/bam_read_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bam/bam_framing.h"
#include "bam/bgzf_internal.h"
#include "bam/byte_order.h"
#include "bam/knetfile.h"
#include "bam/ordered_batches.h"

// How the work is cut up
//
// The file is taken in chunks of consecutive blocks, which run through an ordered_batches ring.
// A chunk's serial step reads its blocks (one chunk at a time, in file order, as the stream
// would read them); its parallel step inflates them into one run of bytes and at once, while
// the bytes are in that thread's cache, finds a likely start of the records and lists and checks
// them (bam_framing). The caller's thread takes the chunks back in order, knows where the
// chunk's first record truly starts, confirms it among the listed ones (or lists them afresh
// from there, which is rare) and hands the records out. A record that runs past its chunk's end,
// one that the checks refuse and the point where the data ends are marks: there the caller's
// thread reads on with bam_read1's own code over the chunks' bytes, which gives what bam_read1
// gives there (the record, or the code, the message and the error bits of a truncated, damaged
// or invalid input) without this file knowing those rules, and tells where the next chunk's
// first record starts.
//
// A chunk's states, beyond those of its ring slot:
//
//   state               fields valid                      written by
//   submitted           preloaded (and its udata, ulen)   the caller's thread, before submit
//   read (serial)       blocks, end, err, stops, skipped  the serial step (reading state too)
//   inflated (parallel) udata, ulen, end/err, n_found,    the parallel step
//                       found_end, recs
//   taken               first, n_rec, edge, recs          the caller's thread (framing)
//
// The reading state (file position, last_empty, read_over, paused) belongs to the serial steps,
// which run one at a time in order, and to the caller's thread after a drop (when none runs).
// A chunk read after the input paused (a pipe, after an empty block) or ended is `skipped`: it
// holds nothing. The caller's thread meets a paused one only once it has taken every record
// before the pause: it then drops the ring, lifts the pause and submits the chunks again.

namespace {

// A chunk takes blocks while both its compressed and its uncompressed bytes leave room for one
// more block: four blocks of aligned records, thousands of tiny ones, so that what a chunk's
// hand-overs cost is spread over as much data whatever the blocks' size.
constexpr int64_t kChunkBytes = 4 * int64_t(BGZF_MAX_BLOCK_SIZE);
const int kMaxEntries = static_cast<int>(bam_framing_max_entries(kChunkBytes));

// What reading on after a chunk's data gives: more data, the end of the data, or a failure with
// its error bits.
enum class chunk_end : uint8_t { more, end, fail };
enum class skip : uint8_t { no, paused, over };

struct alignas(ordered_payload_align) chunk {
    bool preloaded = false;  // the rest of the header's block: nothing to read
    // read
    skip skipped = skip::no;
    // The compressed blocks, one after the other as in the file (each header gives its length):
    // nothing here grows while the chunk is read, so that a step has nothing to allocate.
    uint8_t* cbuf = nullptr;
    int n_blocks = 0;
    int64_t caddr = 0;  // file offset of the first block
    chunk_end end = chunk_end::more;
    int err = 0;           // fail: the error bits
    int64_t err_addr = 0;  // fail with BGZF_ERR_ZLIB: the damaged block's offset
    bool stops = false;    // its last block is empty and the input may grow
    // inflated, with the records listed from a likely start (or from 0 when preloaded)
    uint8_t* udata = nullptr;
    int64_t ulen = 0;
    int n_found = -1;       // -1: no likely start was found
    int64_t found_end = 0;  // where the record after them starts (the first not whole)
    bam_framing_entry* recs = nullptr;
    // taken: recs[idx, n_rec) are handed out, then the record at `edge` (the tail)
    int n_rec = 0;
    int64_t edge = 0;

    bool terminal() const { return end != chunk_end::more; }
};

}  // namespace

struct bam_read_ahead final : ordered_work {
    bgzf_stream* fp = nullptr;
    remote_file* file = nullptr;
    int32_t n_targets = -1;
    bool may_grow = true;       // a pipe or a URL: data may come after an empty block
    std::vector<chunk> chunks;  // the ring's payloads, by slot
    std::unique_ptr<ordered_batches> ring;

    // The reading state: serial steps only (see above).
    bool last_empty = false;  // the block read last was empty (the file may end after it)
    bool read_over = false;   // the file ended or failed: nothing more is read
    bool paused = false;      // reading waits until the caller has come to the pause

    // The caller's side.
    bool cur_ready = false;  // the head chunk is framed and being handed out
    int idx = 0;
    int64_t next_pos = 0;  // where the head chunk's first record starts
    bam1 view{};
    bam1* own = nullptr;  // records read at marks
    bool ended = false;
    int end_code = 0;

    ~bam_read_ahead() override
    {
        ring.reset();  // waits for the steps running on the chunks
        for (chunk& c : chunks) {
            std::free(c.cbuf);
            std::free(c.udata);
            std::free(c.recs);
        }
        bam_free1(own);
        view.data = nullptr;  // a chunk's, not the record's
        bam_free_copies(&view);
    }
    void serial(size_t k) override;
    void parallel(size_t k) override;
};

namespace {

// Reads the next chunk's blocks as the stream would read them; records where the file ends or
// fails.
void read_chunk(bam_read_ahead* ra, chunk& c)
{
    c.n_blocks = 0;
    c.end = chunk_end::more;
    c.err = 0;
    c.stops = false;
    c.caddr = knet_tell(ra->file);
    int64_t used = 0, data = 0;
    while (used <= kChunkBytes - BGZF_MAX_BLOCK_SIZE && data <= kChunkBytes - BGZF_MAX_BLOCK_SIZE) {
        int length = 0;
        const int r = bgzf_read_compressed(ra->file, c.cbuf + used, &length);
        if (r < 0) {
            // The file ends where a block would start: whole only right after an empty block.
            c.end = ra->last_empty ? chunk_end::end : chunk_end::fail;
            c.err = ra->last_empty ? 0 : BGZF_ERR_TRUNCATED;
            return;
        }
        if (r > 0) {
            c.end = chunk_end::fail;
            c.err = r;
            return;
        }
        ++c.n_blocks;
        used += length;
        const uint32_t size = le_load_u32(c.cbuf + used - 4);
        data += std::min<int64_t>(size, BGZF_MAX_BLOCK_SIZE);
        ra->last_empty = size == 0;
        // A pipe's writer may keep it open after its end-of-file block: nothing after an empty
        // block is read there until the records before it have been taken. A regular file ends
        // where its bytes do, so reading goes on past it.
        if (ra->last_empty && ra->may_grow) {
            c.stops = true;
            return;
        }
    }
}

// Inflates the chunk's blocks one after the other (a damaged block ends its data there).
void inflate_chunk(chunk& c)
{
    c.ulen = 0;
    int64_t at = 0;
    for (int i = 0; i < c.n_blocks; ++i) {
        const int length = bgzf_block_length(c.cbuf + at);
        const int64_t n = bgzf_inflate_raw(c.cbuf + at, length, c.udata + c.ulen,
                                           std::min<int64_t>(BGZF_MAX_BLOCK_SIZE, kChunkBytes - c.ulen));
        if (n < 0) {
            c.n_blocks = i;
            c.end = chunk_end::fail;
            c.err = n == BGZF_INFLATE_NO_MEMORY ? BGZF_ERR_MEMORY : BGZF_ERR_ZLIB;
            c.err_addr = c.caddr + at;
            break;
        }
        c.ulen += n;
        at += length;
    }
}

// The file offset of the block whose data starts at `uoff` of the chunk's data, or -1 when no
// block (that holds data) starts there: a record that fails is named by the block it begins.
int64_t block_at(const chunk& c, int64_t uoff)
{
    int64_t at = 0, u = 0;
    for (int i = 0; i < c.n_blocks && u <= uoff; ++i) {
        const int length = bgzf_block_length(c.cbuf + at);
        const int64_t size = le_load_u32(c.cbuf + at + length - 4);  // checked when it was inflated
        if (size > 0 && u == uoff) return c.caddr + at;
        u += size;
        at += length;
    }
    return -1;
}

}  // namespace

void bam_read_ahead::serial(size_t k)
{
    chunk& c = chunks[k];
    c.skipped = skip::no;
    if (c.preloaded) return;
    if (read_over || paused) {
        c.skipped = read_over ? skip::over : skip::paused;
        return;
    }
    read_chunk(this, c);
    if (c.terminal()) read_over = true;
    if (c.stops) paused = true;
}

void bam_read_ahead::parallel(size_t k)
{
    chunk& c = chunks[k];
    if (c.skipped != skip::no) return;
    if (!c.preloaded) inflate_chunk(c);
    const int64_t p0 = c.preloaded ? 0 : bam_framing_likely_start(c.udata, c.ulen, n_targets);
    c.n_found = p0 < 0 ? -1 : bam_framing_list(c.udata, p0, c.ulen, n_targets, c.recs, &c.found_end);
}

namespace {

// ---- the caller's side ----

// Submits chunks to read while the ring has room.
void top_up(bam_read_ahead* ra)
{
    size_t n = 0;
    while (ra->ring->in_flight() + n < ra->ring->capacity()) {
        chunk& c = ra->chunks[ra->ring->slot_of_seq(ra->ring->tail_seq() + n)];
        c.preloaded = false;
        ++n;
    }
    if (n > 0) ra->ring->submit(n);
}

// Takes the head chunk: read and inflated, and read again where it was read after a pause.
chunk& take_head(bam_read_ahead* ra)
{
    for (;;) {
        chunk& c = ra->chunks[ra->ring->take()];
        if (ra->ring->head_failed()) {
            // A step that failed could not get its memory: reading fails there, for that reason.
            c.skipped = skip::no;
            c.n_blocks = 0;
            c.ulen = 0;
            c.n_found = -1;
            c.end = chunk_end::fail;
            c.err = BGZF_ERR_MEMORY;
        }
        if (c.skipped != skip::paused) return c;
        // Every record before the pause is out: what follows is read now.
        ra->ring->drop();
        ra->paused = false;
        top_up(ra);
    }
}

// Gives the head chunk back and takes the next one up.
void release_head(bam_read_ahead* ra)
{
    ra->cur_ready = false;
    ra->ring->release();
    top_up(ra);
}

// The chunks' bytes from a mark on, read as the stream reads them: at the end of the data what
// reading on gives (the end, or the failure with its message and error bits). Chunks it has
// read past are given back; it ends with the chunk it read last at the head.
struct held_bytes final : bam_byte_source {
    bam_read_ahead* ra;
    int64_t off;
    bool moved = false;     // it went on into later chunks
    int64_t take_off = -1;  // where in its chunk the last piece read began
    held_bytes(bam_read_ahead* r, int64_t o) : ra(r), off(o) {}

    const char* source_name() const override { return ra->fp->name; }
    // Known for a piece that began a block.
    int64_t source_block() const override { return block_at(ra->chunks[ra->ring->head_slot()], take_off); }
    bool source_out_of_memory() const override { return (ra->fp->errcode & BGZF_ERR_MEMORY) != 0; }

    int64_t read(void* dst, int64_t n) override
    {
        uint8_t* out = static_cast<uint8_t*>(dst);
        int64_t got = 0;
        while (got < n) {
            chunk& c = take_head(ra);
            if (off < c.ulen) {
                const int64_t take = std::min(n - got, c.ulen - off);
                take_off = off;
                std::memcpy(out + got, c.udata + off, static_cast<size_t>(take));
                off += take;
                got += take;
                continue;
            }
            if (c.terminal()) {
                if (c.end == chunk_end::end) return got;
                if (c.err & BGZF_ERR_ZLIB) bgzf_block_damaged(ra->fp, c.err_addr);
                ra->fp->errcode |= c.err;
                return -1;
            }
            release_head(ra);
            moved = true;
            off = 0;
        }
        return got;
    }
};

// Reads the record whose block_size is at offset `off` of the head chunk with bam_read1's own
// code. After the chunk's tail (`tail`), or a record that ran on into later chunks, the records
// of the chunk then at the head are framed afresh from where the record ended.
bam1* read_at_mark(bam_read_ahead* ra, int64_t off, bool tail, int* end_code)
{
    held_bytes src(ra, off);
    const int r = bam_read1_from(&src, ra->n_targets, ra->own);
    if (r < 0) {
        ra->ended = true;
        ra->end_code = r;
        *end_code = r;
        return nullptr;
    }
    if (src.moved || tail) {
        ra->next_pos = src.off;
        ra->cur_ready = false;
    }
    return ra->own;
}

// Frames the head chunk: the records that lie whole from its true start, and its tail.
void frame_head(bam_read_ahead* ra, chunk& c)
{
    const int64_t pos = ra->next_pos;
    int i = -1;
    if (pos >= c.ulen) {
        // The chunk holds no record start (its data ends, or a record covered it).
        c.n_rec = 0;
        c.edge = pos;
        i = 0;
    } else if (c.n_found >= 0) {
        i = bam_framing_find(c.recs, c.n_found, c.found_end, pos);
        c.n_rec = c.n_found;
        c.edge = c.found_end;
    }
    if (i < 0) {
        c.n_rec = bam_framing_list(c.udata, pos, c.ulen, ra->n_targets, c.recs, &c.edge);
        i = 0;
    }
    ra->idx = i;
    ra->cur_ready = true;
}

}  // namespace

bam_read_ahead* bam_read_ahead_start(bgzf_stream* fp, int n_threads)
{
    if (!fp || fp->is_write || fp->ra || n_threads < 1 || fp->block_offset > fp->block_length) return nullptr;
    bam_read_ahead* ra = new (std::nothrow) bam_read_ahead;
    if (!ra) return nullptr;
    ra->fp = fp;
    ra->file = static_cast<remote_file*>(fp->file);
    ra->n_targets = fp->bam_n_targets;
    ra->last_empty = fp->last_block_empty != 0;
    ra->may_grow = !knet_is_regular(ra->file);
    bool ok = (ra->own = bam_new1()) != nullptr;
    try {
        // Four chunks a thread, each with its blocks, their data and the list of its records.
        const size_t chunk_bytes = 2 * (size_t)kChunkBytes + sizeof(bam_framing_entry) * (size_t)kMaxEntries;
        std::shared_ptr<ordered_pool> pool =
            ok ? ordered_pool::create(n_threads, bgzf_thread_decompressor, 4 * chunk_bytes) : nullptr;
        if (pool) {
            const size_t n = 4 * (size_t)(pool->threads() + 1);
            ra->chunks.resize(n);
            ra->ring = std::make_unique<ordered_batches>(pool, n, ra, ORDERED_SERIAL | ORDERED_PARALLEL);
        }
    } catch (...) {
    }
    ok = ok && ra->ring;
    for (chunk& c : ra->chunks) {
        if (!ok) break;
        c.cbuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kChunkBytes)));
        c.udata = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kChunkBytes)));
        c.recs = static_cast<bam_framing_entry*>(std::malloc(sizeof(bam_framing_entry) * (size_t)kMaxEntries));
        ok = c.cbuf && c.udata && c.recs;
    }
    if (!ok) {
        delete ra;
        return nullptr;
    }
    // What is left of the block the header ended in comes first, as a chunk already inflated.
    const int64_t rest = fp->block_length - fp->block_offset;
    if (rest > 0) {
        chunk& c = ra->chunks[ra->ring->next_slot()];
        std::memcpy(c.udata, fp->uncompressed_block + fp->block_offset, static_cast<size_t>(rest));
        c.ulen = rest;
        c.end = chunk_end::more;
        c.preloaded = true;
        ra->ring->submit();
    }
    top_up(ra);
    return ra;
}

bam1* bam_read_ahead_next(bam_read_ahead* ra, int* end_code)
{
    if (ra->ended) {
        *end_code = ra->end_code;
        return nullptr;
    }
    for (;;) {
        chunk& c = ra->cur_ready ? ra->chunks[ra->ring->head_slot()] : take_head(ra);
        if (!ra->cur_ready) frame_head(ra, c);
        if (ra->idx < c.n_rec) {
            // The entries were written by other threads: ask for the next ones early.
            __builtin_prefetch(c.recs + ra->idx + 8);
            const bam_framing_entry& e = c.recs[ra->idx++];
            if (e.data_len < 0) return read_at_mark(ra, e.at, false, end_code);
            bam1& v = ra->view;
            if (v.baq_copy || v.ext_baq_copy) bam_free_copies(&v);
            v.core = e.core;
            v.l_aux = e.l_aux;
            v.data_len = v.m_data = e.data_len;
            v.data = c.udata + e.at + 36;
            if (e.finish) bam_finish_held(&v);
            return &v;
        }
        if (ra->idx == c.n_rec) {
            // The records that lie whole are out: then the one that runs on past the chunk, or
            // where the data ends in it, which reading on there tells.
            ++ra->idx;
            if (c.edge < c.ulen || c.terminal()) return read_at_mark(ra, c.edge, true, end_code);
        }
        ra->next_pos = c.edge - c.ulen;
        release_head(ra);
    }
}

void bam_read_ahead_stop(bam_read_ahead* ra) { delete ra; }

bam_read_ahead* bam_read_ahead_for(bgzf_stream* fp, int n_threads)
{
    if (n_threads < 2) return nullptr;
    bam_read_ahead* ra = bam_read_ahead_start(fp, helper_threads(n_threads));
    if (!ra) bgzf_read_threads(fp, helper_threads(n_threads));
    return ra;
}
