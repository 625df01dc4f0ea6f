#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bam/bgzf.h"
#include "bam/bgzf_internal.h"
#include "bam/byte_order.h"
#include "bam/ordered_batches.h"

// Reading ahead in threads
//
// The stream's own thread reads the compressed file in large pieces into a circular buffer (so
// the file is read by one thread, in order, as without threads), cuts them into blocks and
// gathers consecutive blocks into slots of an ordered_batches ring, up to a block's worth of
// data a slot: a slot of large blocks holds one, a slot of tiny blocks many, so that what each
// hand-over costs is spread over as much data whatever the blocks' size. Any thread of the pool
// inflates a slot; bgzf_read takes the slots back in order (inflating one itself rather than
// wait) and hands their blocks out one by one. Each block records what reading and inflating it
// gave, and the stream applies that only when it hands the block out, exactly as it would have
// on reading the block then: so errors, the end of the data and the positions come out at the
// same reads.
//
// Per block the stream's thread makes no system call: one read brings many blocks, one lock
// hands several slots over, and a worker is woken only when one sleeps.

namespace {

constexpr int64_t kMinRead = 64 * 1024;    // a read smaller than this waits for more room
constexpr int64_t kSlotBytes = 64 * 1024;  // compressed bytes a slot gathers beyond its first block
constexpr uint64_t kNone = ~uint64_t(0);

// A block of a slot, or what the file holds where the next block would start.
struct ra_block {
    const uint8_t* cdata = nullptr;  // the compressed block, in the ring's buffer
    int32_t clen = 0;                // its length; 0 when no block was there
    int32_t err = 0;                 // error bits of reading or inflating it
    int64_t uoff = 0;                // where its data goes in the slot's buffer ...
    int64_t room = 0;                // ... and the room it has there (its footer's size)
    int64_t size = 0;                // bytes inflated
    int64_t address = 0;             // file offset of the block, and after it
    int64_t end = 0;
    bool at_eof = false;  // the file ended here: no block was there
};

struct alignas(ordered_payload_align) ra_slot {
    uint8_t* udata = nullptr;  // BGZF_MAX_BLOCK_SIZE bytes: the blocks' data, one after the other
    std::vector<ra_block> blocks;
    size_t next = 0;     // the next block to hand out
    bool stops = false;  // reading ahead waits until this slot's blocks are handed out
};

}  // namespace

struct bgzf_pool {
    std::shared_ptr<ordered_pool> threads;
};

struct bgzf_read_ring final : ordered_work {
    std::vector<ra_slot> slots;  // the payloads of `ring`, by slot
    std::unique_ptr<ordered_batches> ring;
    int window = 0;           // slots that may be in flight now: grows after a seek
    int batch = 1;            // free slots worth a fill: slots are handed over in batches
    bool stopped = false;     // the last slot filled stops reading ahead until it is handed out
    bool head_taken = false;  // the head's blocks are being handed out
    bool may_grow = true;     // a pipe or a URL: data may come after an empty block
    int64_t pos = 0;          // file offset of the next block to hand out

    // The file's bytes from `base` on go round the buffer: file offset o lives at (o - base) %
    // cap, so the last `cap` bytes read are all there. A block that runs past the buffer's end
    // is completed in the `mirror` bytes behind it (a copy of the buffer's start), which one
    // slot at a time may use. Everything here belongs to the stream's thread; the inflating
    // threads only read the bytes of the slots they were handed.
    uint8_t* cbuf = nullptr;  // cap + BGZF_MAX_BLOCK_SIZE bytes
    int64_t cap = 0;
    int64_t base = 0;              // where the buffer started over (a seek)
    int64_t parsed = 0;            // file offset of the next block to give a slot
    int64_t read_to = 0;           // file offset after the last byte read
    int64_t keep = 0;              // bytes from here on are still wanted (the block handed out last, the ring's)
    int read_end = 0;              // 0: reading goes on; 1: the file ended at read_to; -1: a read failed there
    uint64_t mirror_slot = kNone;  // the batch whose block uses the mirror

    ~bgzf_read_ring() override
    {
        ring.reset();  // waits for the slots being inflated
        for (ra_slot& x : slots) std::free(x.udata);
        std::free(cbuf);
    }
    void parallel(size_t k) override
    {
        ra_slot& x = slots[k];
        for (ra_block& b : x.blocks) {
            if (b.clen == 0 || b.err) continue;
            b.size = bgzf_inflate_raw(b.cdata, b.clen, x.udata + b.uoff, b.room);
            if (b.size < 0) b.err = b.size == BGZF_INFLATE_NO_MEMORY ? BGZF_ERR_MEMORY : BGZF_ERR_ZLIB;
        }
    }
    int64_t phys(int64_t offset) const { return (offset - base) % cap; }
    int free_slots() const { return window - static_cast<int>(ring->in_flight()); }
};

namespace {

// Copies `n` held bytes from file offset `offset` on into `dst`, across the buffer's end.
void copy_held(const bgzf_read_ring* r, int64_t offset, uint8_t* dst, int64_t n)
{
    const int64_t at = r->phys(offset), first = std::min(n, r->cap - at);
    std::memcpy(dst, r->cbuf + at, static_cast<size_t>(first));
    if (first < n) std::memcpy(dst + first, r->cbuf, static_cast<size_t>(n - first));
}

// Reads on into the buffer: as much as fits behind what is still wanted, in one read (at most
// a window's worth of blocks, so that a region query does not read far beyond its blocks).
// Returns false when there is no room worth a read now; a read that fails or meets the end of
// the file is recorded in read_end for the block that would start there.
bool read_more(bgzf_stream* fp, bgzf_read_ring* r, bool ring_busy)
{
    const int64_t at = r->phys(r->read_to), to_end = r->cap - at;
    const int64_t room = std::min(r->cap - (r->read_to - r->keep), to_end);
    if (room <= 0) return false;
    // A small read would cost a system call for a few bytes; it waits for the ring to drain,
    // unless the ring has nothing to hand out or the room ends at the buffer's end anyway.
    if (room < std::min(kMinRead, to_end) && ring_busy) return false;
    const int64_t want = std::min(room, std::max<int64_t>(2, r->window) * BGZF_MAX_BLOCK_SIZE);
    const int64_t n = knet_read_some(static_cast<remote_file*>(fp->file), r->cbuf + at, want);
    if (n > 0)
        r->read_to += n;
    else
        r->read_end = n < 0 ? -1 : 1;
    return true;
}

enum class parsed_as { block, outcome, need_bytes, slot_full };

// Cuts the block at `parsed` for slot `x` (batch `seq`), whose data already takes `used` bytes
// and whose compressed blocks `cused`. block: a block was added; outcome: what the file holds
// there is the end of the file, a short or failed read or a header that is not BGZF, added as
// an entry without a block (the slot ends with it); need_bytes: the bytes are not all there yet
// (or the block needs the mirror, which another slot still uses); slot_full: the block goes to
// the next slot.
parsed_as parse_block(bgzf_read_ring* r, ra_slot& x, uint64_t seq, int64_t used, int64_t cused)
{
    const int64_t have = r->read_to - r->parsed;
    ra_block e;
    e.address = e.end = r->parsed;
    if (have < BGZF_HEADER_SIZE) {
        if (r->read_end == 0) return parsed_as::need_bytes;
        if (!x.blocks.empty()) return parsed_as::slot_full;
        if (have == 0 && r->read_end > 0)
            e.at_eof = true;
        else
            e.err = r->read_end < 0 ? BGZF_ERR_IO : BGZF_ERR_HEADER;
        x.blocks.push_back(e);
        return parsed_as::outcome;
    }
    uint8_t h[BGZF_HEADER_SIZE];
    copy_held(r, r->parsed, h, BGZF_HEADER_SIZE);
    const int length = bgzf_block_length(h);
    if (length < 0 || have < length) {
        if (length >= 0 && r->read_end == 0) return parsed_as::need_bytes;
        if (!x.blocks.empty()) return parsed_as::slot_full;
        e.err = length < 0 ? BGZF_ERR_HEADER : BGZF_ERR_IO;
        x.blocks.push_back(e);
        return parsed_as::outcome;
    }
    uint8_t footer[4];
    copy_held(r, r->parsed + length - 4, footer, 4);
    // The footer's size places the data; a block that lies about it fails to inflate there.
    const int64_t room = std::min<int64_t>(le_load_u32(footer), BGZF_MAX_BLOCK_SIZE);
    if (!x.blocks.empty() && (used + room > BGZF_MAX_BLOCK_SIZE || cused + length > kSlotBytes))
        return parsed_as::slot_full;
    const int64_t at = r->phys(r->parsed);
    if (at + length > r->cap) {
        const uint64_t past = r->ring->head_seq() + (r->head_taken ? 1 : 0);
        if (r->mirror_slot != kNone && r->mirror_slot >= past && r->mirror_slot != seq) return parsed_as::need_bytes;
        std::memcpy(r->cbuf + r->cap, r->cbuf, static_cast<size_t>(at + length - r->cap));
        r->mirror_slot = seq;
    }
    e.cdata = r->cbuf + at;
    e.clen = length;
    e.uoff = used;
    e.room = room;
    e.end = r->parsed + length;
    r->parsed = e.end;
    x.blocks.push_back(e);
    return parsed_as::block;
}

// Gathers the blocks of slot `x` (batch `seq`), reading on as they need. Returns false when
// not even one could be had now.
bool fill_slot(bgzf_stream* fp, bgzf_read_ring* r, ra_slot& x, uint64_t seq, bool ring_busy)
{
    x.blocks.clear();
    x.next = 0;
    x.stops = false;
    int64_t used = 0, cused = 0;
    for (;;) {
        const parsed_as p = parse_block(r, x, seq, used, cused);
        if (p == parsed_as::need_bytes) {
            // A slot that has blocks goes now rather than wait for a read.
            if (!x.blocks.empty()) break;
            if (r->read_end != 0 || !read_more(fp, r, ring_busy)) return false;
            continue;
        }
        if (p == parsed_as::slot_full) break;
        const ra_block& e = x.blocks.back();
        // After an error or the end of the file the stream decides what comes next when it gets
        // there; after an empty block (normally the end-of-file block) too where more data may
        // still come (a pipe's writer may keep it open after its last block).
        if (p == parsed_as::outcome || (r->may_grow && le_load_u32(e.cdata + e.clen - 4) == 0)) {
            x.stops = true;
            break;
        }
        used += e.room;
        cused += e.clen;
    }
    return true;
}

// Fills the free slots of the window and hands them to the pool's threads at once.
void ra_fill(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    size_t n = 0;
    while (!r->stopped && r->free_slots() > static_cast<int>(n)) {
        const uint64_t seq = r->ring->tail_seq() + n;
        ra_slot& x = r->slots[r->ring->slot_of_seq(seq)];
        if (!fill_slot(fp, r, x, seq, r->ring->in_flight() + n > 0)) break;
        r->stopped = x.stops;
        ++n;
    }
    if (n > 0) r->ring->submit(n);
}

// Forgets every slot: waits for the ones being inflated and unqueues the others.
void ra_drop(bgzf_read_ring* r)
{
    r->ring->drop();
    r->head_taken = false;
    r->stopped = false;
    r->mirror_slot = kNone;
    // only a little ahead at first, since a region query may want just a block or two there
    r->window = std::min(2, static_cast<int>(r->slots.size()));
}

}  // namespace

// After a seek of the underlying file: forgets what was read ahead and reads on from there.
void bgzf_ra_restart(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    ra_drop(r);
    r->pos = r->base = r->parsed = r->read_to = r->keep = knet_tell(static_cast<remote_file*>(fp->file));
    r->read_end = 0;
}

int bgzf_ra_seek_forward(bgzf_stream* fp, int64_t address)
{
    bgzf_read_ring* r = fp->ra;
    if (address > r->read_to) {
        // The slots' blocks are the file's bytes before it: nothing read ahead is of use. The
        // ring starts again where the file is, also after a failure.
        const int ret = bgzf_discard_to(fp, address);
        bgzf_ra_restart(fp);
        return ret;
    }
    // Everything from the next block to hand out on is still in the buffer.
    ra_drop(r);
    r->pos = r->parsed = address;
    r->keep = address;
    return 0;
}

void bgzf_ra_destroy(bgzf_stream* fp)
{
    delete fp->ra;
    fp->ra = nullptr;
}

int64_t bgzf_ra_tell(const bgzf_stream* fp) { return fp->ra->pos; }

int64_t bgzf_ra_load(bgzf_stream* fp, uint8_t* dst)
{
    bgzf_read_ring* r = fp->ra;
    if (!r->head_taken) {
        // Room for more slots, which this thread may then inflate too while it waits.
        if (r->ring->empty() || (r->free_slots() > 0 && !r->ring->head_done())) ra_fill(fp);
        BGZF_REQUIRE(!r->ring->empty(), "ra_load");
        const size_t k = r->ring->take();
        r->head_taken = true;
        // A step that failed could not get its memory: so do its blocks.
        if (r->ring->head_failed())
            for (ra_block& b : r->slots[k].blocks) {
                b.at_eof = false;
                b.err |= BGZF_ERR_MEMORY;
            }
    }
    ra_slot& x = r->slots[r->ring->head_slot()];
    ra_block& e = x.blocks[x.next++];
    int64_t out;
    if (e.at_eof) {
        out = bgzf_file_ended(fp);
    } else if (e.err) {
        if (e.err & BGZF_ERR_ZLIB) bgzf_block_damaged(fp, e.address);
        fp->errcode |= e.err;
        out = -1;
    } else {
        out = e.size;
        fp->last_block_empty = out == 0;
        if (dst == fp->uncompressed_block && x.blocks.size() == 1)
            std::swap(fp->uncompressed_block, x.udata);
        else
            std::memcpy(dst, x.udata + e.uoff, static_cast<size_t>(out));
    }
    r->pos = e.end;
    // Nothing before this block is wanted again: a seek back on a pipe goes no further than it
    // and finds its data in the stream's own buffer.
    r->keep = std::max(r->keep, e.address);
    if (x.next < x.blocks.size()) return out;
    r->ring->release();
    r->head_taken = false;
    r->window = std::min(2 * r->window, static_cast<int>(r->slots.size()));
    if (x.stops) {
        // The stream has come to where reading ahead stopped: a later read tries the file again.
        r->stopped = false;
        if (e.at_eof || e.err) r->read_end = 0;
    } else if (r->free_slots() >= std::min(r->batch, r->window)) {
        // Read on now, so that the next blocks are inflated while the caller works on these.
        ra_fill(fp);
    }
    return out;
}

namespace {

// The compressed bytes the ring's buffer holds for n_slots slots: room for the block handed out
// last and at least two more, and for the ring's blocks at the size aligned records compress to;
// larger blocks wait for room.
int64_t ra_buffer_bytes(int n_slots)
{
    return std::max<int64_t>(3 * BGZF_MAX_BLOCK_SIZE, static_cast<int64_t>(n_slots) * 32 * 1024);
}

// What a ring of n_slots slots takes: each slot's data, and the buffer with its mirror.
size_t ra_bytes(int n_slots)
{
    return static_cast<size_t>(n_slots) * BGZF_MAX_BLOCK_SIZE + static_cast<size_t>(ra_buffer_bytes(n_slots)) +
           BGZF_MAX_BLOCK_SIZE;
}

// Gives the stream a ring of n_slots slots inflated by `pool`'s threads.
int ra_attach(bgzf_stream* fp, const std::shared_ptr<ordered_pool>& pool, int n_slots)
{
    bgzf_read_ring* r = new (std::nothrow) bgzf_read_ring;
    if (!r) return -1;
    bool ok = true;
    try {
        r->slots.resize(static_cast<size_t>(n_slots));
        for (ra_slot& x : r->slots) x.blocks.reserve(4);
        r->ring = std::make_unique<ordered_batches>(pool, r->slots.size(), r, ORDERED_PARALLEL);
    } catch (...) {
        ok = false;
    }
    for (ra_slot& x : r->slots)
        ok = ok && (x.udata = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE))) != nullptr;
    r->cap = ra_buffer_bytes(n_slots);
    ok = ok && (r->cbuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(r->cap + BGZF_MAX_BLOCK_SIZE))));
    if (!ok) {
        delete r;
        return -1;
    }
    r->window = n_slots;
    r->batch = std::max(1, n_slots / 4);
    const remote_file* f = static_cast<remote_file*>(fp->file);
    r->may_grow = !knet_is_regular(f);
    r->pos = r->base = r->parsed = r->read_to = r->keep = knet_tell(f);
    fp->ra = r;
    return 0;
}

}  // namespace

bgzf_pool* bgzf_pool_create(int n_threads)
{
    if (n_threads < 1) return nullptr;
    bgzf_pool* p = new (std::nothrow) bgzf_pool;
    if (!p) return nullptr;
    p->threads = ordered_pool::create(n_threads, bgzf_thread_decompressor);
    if (!p->threads) {
        delete p;
        return nullptr;
    }
    return p;
}

int bgzf_pool_threads(const bgzf_pool* pool) { return pool->threads->threads(); }

void bgzf_pool_destroy(bgzf_pool* pool) { delete pool; }

int bgzf_read_pool(bgzf_stream* fp, bgzf_pool* pool, int n_blocks)
{
    if (!fp || fp->is_write || fp->ra || !pool || n_blocks < 1) return -1;
    return ra_attach(fp, pool->threads, n_blocks);
}

int bgzf_read_threads_shared(bgzf_stream* const* fps, int n, int n_threads)
{
    if (n_threads < 2 || n < 1) return -1;
    bgzf_pool* pool = bgzf_pool_create(helper_threads(n_threads));
    if (!pool) return -1;
    const int slots = std::max({1, std::min(4, 1024 / n), std::min(64, 8 * bgzf_pool_threads(pool) / n)});
    // The rings are memory for threads too: those that do not fit the allowance are done without,
    // and their inputs read as without threads.
    size_t budget = pool_memory_allowance();
    for (int i = 0; i < n && ra_bytes(slots) <= budget; ++i)
        if (bgzf_read_pool(fps[i], pool, slots) == 0 && budget != SIZE_MAX) budget -= ra_bytes(slots);
    bgzf_pool_destroy(pool);  // the streams hold it until they are closed
    return 0;
}

int bgzf_read_threads(bgzf_stream* fp, int n_threads)
{
    if (!fp || fp->is_write || fp->ra || n_threads < 1) return -1;
    // Eight slots a thread, each with its data and its share of the buffer.
    std::shared_ptr<ordered_pool> p =
        ordered_pool::create(n_threads, bgzf_thread_decompressor, 8 * (BGZF_MAX_BLOCK_SIZE + 32 * 1024));
    if (!p) return -1;
    return ra_attach(fp, p, std::min(8 * p->threads(), 128));
}
