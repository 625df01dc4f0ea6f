#include "bam/bgzf_internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bam/bgzf.h"
#include "bam/byte_order.h"

// Reading ahead in threads
//
// The stream's own thread reads the compressed file in large pieces into a circular buffer (so
// the file is read by one thread, in order, as without threads), cuts them into blocks, gives
// each block a slot of the ring and queues a whole batch of them for the pool's workers at
// once; bgzf_read takes the slot at the ring's head once it is inflated. When the head is not
// ready the stream's thread inflates the next block no worker has claimed rather than wait, so
// it is one of the inflating threads. Each slot records what reading and inflating its block
// gave, and the stream applies that only when it takes the slot, exactly as it would have on
// reading the block then: so errors, the end of the data and the positions come out at the
// same reads.
//
// Per block the stream's thread makes no system call: one read brings many blocks, one lock
// hands a batch over, and a worker is woken only when one sleeps (a woken worker wakes the next
// while work is left).

namespace {

enum slot_state : uint8_t { kFree, kPending, kWorking, kDone };

constexpr int kHeader = 18;                 // bytes of a block header, BSIZE included
constexpr int kMinBlock = 28;               // the empty block is the smallest
constexpr int64_t kMinRead = 64 * 1024;     // a read smaller than this waits for more room
constexpr int64_t kKeepBehind = 64 * 1024;  // bytes kept before the block handed out last
constexpr uint64_t kNone = ~uint64_t(0);

struct ra_slot {
    uint8_t* udata = nullptr;        // its data, once inflated (owned)
    const uint8_t* cdata = nullptr;  // the compressed block, in the ring's buffer
    int32_t clen = 0;                // length of the compressed block
    int32_t err = 0;                 // error bits of reading or inflating it
    int64_t size = 0;                // bytes inflated
    int64_t address = 0;             // file offset of the block, and after it
    int64_t end = 0;
    bool at_eof = false;  // the file ended here: no block was there
    bool stops = false;   // reading ahead waits until this slot is taken
    slot_state state = kFree;
    uint64_t seq = 0;     // the ring index it was queued under: older jobs for it are stale
};

}  // namespace

struct bgzf_pool;

struct bgzf_read_ring {
    bgzf_pool* pool = nullptr;
    std::vector<ra_slot> slots;
    uint64_t head = 0;     // the next slot to hand out, counted from the start of the ring
    uint64_t tail = 0;     // the next slot to fill
    int window = 0;        // slots that may be filled ahead now: grows after a seek
    int batch = 1;         // free slots worth a fill: blocks are handed over in batches
    bool stopped = false;  // the last slot filled stops reading ahead until it is taken
    int working = 0;       // slots of this ring being inflated by a worker
    bool waiting = false;  // the stream's thread waits on cv ...
    uint64_t awaited = kNone;  // ... for this slot to be done, or kNone for every worker to finish
    int64_t pos = 0;       // file offset of the next block to hand out
    std::condition_variable cv;

    // The file's bytes from `base` on go round the buffer: file offset o lives at (o - base) %
    // cap, so the last `cap` bytes read are all there. A block that runs past the buffer's end
    // is completed in the `mirror` bytes behind it (a copy of the buffer's start), which one
    // slot at a time may use. Everything below here belongs to the stream's thread.
    uint8_t* cbuf = nullptr;  // cap + BGZF_MAX_BLOCK_SIZE bytes
    int64_t cap = 0;
    int64_t base = 0;       // where the buffer started over (a seek)
    int64_t parsed = 0;     // file offset of the next block to give a slot
    int64_t read_to = 0;    // file offset after the last byte read
    int64_t keep = 0;       // bytes from here on are still wanted (kept behind, current, the ring's)
    int read_end = 0;       // 0: reading goes on; 1: the file ended at read_to; -1: a read failed there
    uint64_t mirror_slot = kNone;  // the slot whose block uses the mirror

    ~bgzf_read_ring()
    {
        for (ra_slot& x : slots) std::free(x.udata);
        std::free(cbuf);
    }
    ra_slot& at(uint64_t k) { return slots[static_cast<size_t>(k % slots.size())]; }
    int64_t phys(int64_t offset) const { return (offset - base) % cap; }
    int free_slots() const { return window - static_cast<int>(tail - head); }
};

struct bgzf_pool {
    struct job {
        bgzf_read_ring* ring;
        uint64_t k;
    };
    std::mutex lock;             // guards the jobs and every ring's slot states and counters
    std::condition_variable cv;  // wakes the workers
    std::deque<job> jobs;        // blocks to inflate, in the order they were read
    int idle = 0;                // workers waiting for a job
    bool done = false;
    int refs = 1;                // the creator and every stream that uses the pool
    std::vector<std::thread> threads;
};

namespace {

void inflate_slot(ra_slot& x)
{
    x.size = bgzf_inflate_raw(x.cdata, x.clen, x.udata);
    if (x.size < 0) x.err = BGZF_ERR_ZLIB;
}

// Marks a slot inflated (the pool's lock held) and wakes the stream's thread if it waits for it.
void slot_done(bgzf_read_ring* r, uint64_t k)
{
    r->at(k).state = kDone;
    if (r->waiting && (r->awaited == k || r->awaited == kNone)) r->cv.notify_one();
}

void pool_worker(bgzf_pool* p)
{
    std::unique_lock<std::mutex> g(p->lock);
    for (;;) {
        if (!p->done && p->jobs.empty()) {
            ++p->idle;
            p->cv.wait(g, [p] { return p->done || !p->jobs.empty(); });
            --p->idle;
        }
        if (p->done) return;
        const bgzf_pool::job j = p->jobs.front();
        p->jobs.pop_front();
        // A batch wakes one sleeping worker; each wakes the next while work is left, so the
        // stream's thread pays for one wake-up at most.
        if (!p->jobs.empty() && p->idle > 0) p->cv.notify_one();
        ra_slot& x = j.ring->at(j.k);
        // The stream may have inflated the block itself (and the slot may hold a later block by
        // now), or dropped the ring in a seek.
        if (x.state != kPending || x.seq != j.k) continue;
        x.state = kWorking;
        ++j.ring->working;
        g.unlock();
        inflate_slot(x);
        g.lock();
        --j.ring->working;
        slot_done(j.ring, j.k);
    }
}

void pool_release(bgzf_pool* p)
{
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (--p->refs > 0) return;
        p->done = true;
    }
    p->cv.notify_all();
    for (std::thread& t : p->threads) t.join();
    delete p;
}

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
bool read_more(bgzf_stream* fp, bgzf_read_ring* r)
{
    const int64_t at = r->phys(r->read_to), to_end = r->cap - at;
    const int64_t room = std::min(r->cap - (r->read_to - r->keep), to_end);
    if (room <= 0) return false;
    // A small read would cost a system call for a few bytes; it waits for the ring to drain,
    // unless the ring has nothing to hand out or the room ends at the buffer's end anyway.
    if (room < std::min(kMinRead, to_end) && r->tail > r->head) return false;
    const int64_t want = std::min(room, std::max<int64_t>(2, r->window) * BGZF_MAX_BLOCK_SIZE);
    const int64_t n = knet_read_some(static_cast<remote_file*>(fp->file), r->cbuf + at, want);
    if (n > 0)
        r->read_to += n;
    else
        r->read_end = n < 0 ? -1 : 1;
    return true;
}

// Gives the block at `parsed` the slot at the ring's tail, with what reading it gave. Returns
// false when the bytes are not all there yet (or the block needs the mirror, which a slot
// still uses), so that more must be read first.
bool parse_block(bgzf_read_ring* r)
{
    ra_slot& x = r->at(r->tail);
    const int64_t have = r->read_to - r->parsed;
    x.address = x.end = r->parsed;
    x.at_eof = false;
    x.err = 0;
    x.size = 0;
    // The same outcomes as reading the block from the file at this point: the end of the file
    // where a block would start, a short or failed read, a header that is not BGZF.
    if (have < kHeader) {
        if (r->read_end == 0) return false;
        if (have == 0 && r->read_end > 0)
            x.at_eof = true;
        else
            x.err = r->read_end < 0 ? BGZF_ERR_IO : BGZF_ERR_HEADER;
        return true;
    }
    uint8_t h[kHeader];
    copy_held(r, r->parsed, h, kHeader);
    const int length = le_load_u16(h + 16) + 1;
    if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4) || le_load_u16(h + 10) != 6 || h[12] != 'B' ||
        h[13] != 'C' || le_load_u16(h + 14) != 2 || length < kMinBlock) {
        x.err = BGZF_ERR_HEADER;
        return true;
    }
    if (have < length) {
        if (r->read_end == 0) return false;
        x.err = BGZF_ERR_IO;
        return true;
    }
    const int64_t at = r->phys(r->parsed);
    if (at + length > r->cap) {
        if (r->mirror_slot != kNone && r->mirror_slot >= r->head) return false;
        std::memcpy(r->cbuf + r->cap, r->cbuf, static_cast<size_t>(at + length - r->cap));
        r->mirror_slot = r->tail;
    }
    x.cdata = r->cbuf + at;
    x.clen = length;
    x.end = r->parsed + length;
    r->parsed = x.end;
    x.stops = le_load_u32(x.cdata + length - 4) == 0;
    return true;
}

// Gives blocks to the free slots of the window, reading on as they need, and hands them to the
// pool's workers in one batch.
void ra_fill(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    const uint64_t first = r->tail;
    while (!r->stopped && r->free_slots() > 0) {
        if (!parse_block(r)) {
            if (r->read_end != 0 || !read_more(fp, r)) break;
            continue;
        }
        ra_slot& x = r->at(r->tail);
        // After an empty block (normally the end-of-file block, after which a pipe may stay
        // open), an error or the end of the file, the stream decides what comes next when it
        // gets there.
        if (x.at_eof || x.err) x.stops = true;
        r->stopped = x.stops;
        ++r->tail;
    }
    if (r->tail == first) return;
    bgzf_pool* p = r->pool;
    bool wake;
    {
        std::lock_guard<std::mutex> g(p->lock);
        bool queued = false;
        for (uint64_t k = first; k < r->tail; ++k) {
            ra_slot& x = r->at(k);
            x.state = x.at_eof || x.err ? kDone : kPending;
            x.seq = k;
            if (x.state == kPending) {
                p->jobs.push_back({r, k});
                queued = true;
            }
        }
        wake = queued && p->idle > 0;
    }
    if (wake) p->cv.notify_one();
}

// Forgets every slot: waits for the blocks being inflated and unqueues the others.
void ra_drop(bgzf_read_ring* r)
{
    bgzf_pool* p = r->pool;
    std::unique_lock<std::mutex> g(p->lock);
    p->jobs.erase(std::remove_if(p->jobs.begin(), p->jobs.end(), [r](const bgzf_pool::job& j) { return j.ring == r; }),
                  p->jobs.end());
    r->waiting = true;
    r->awaited = kNone;
    r->cv.wait(g, [r] { return r->working == 0; });
    r->waiting = false;
    for (ra_slot& x : r->slots) x.state = kFree;
    r->head = r->tail = 0;
    r->stopped = false;
    r->mirror_slot = kNone;
    // only a little ahead at first, since a region query may want just a block or two there
    r->window = std::min(2, static_cast<int>(r->slots.size()));
}

// Inflates, in this thread, a block of the ring that no worker has claimed, while the one at
// the head is still being inflated. The pool's lock is held on entry and on return. Returns
// false when there is none.
bool inflate_one_ahead(bgzf_read_ring* r, std::unique_lock<std::mutex>& g)
{
    for (uint64_t k = r->head + 1; k < r->tail; ++k) {
        ra_slot& y = r->at(k);
        if (y.state != kPending) continue;
        y.state = kWorking;
        g.unlock();
        inflate_slot(y);
        g.lock();
        y.state = kDone;
        return true;
    }
    return false;
}

// Waits until the slot at the head is inflated, inflating it or blocks after it meanwhile.
void await_head(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    std::unique_lock<std::mutex> g(r->pool->lock);
    ra_slot& x = r->at(r->head);
    bool filled = false;
    while (x.state != kDone) {
        if (x.state == kPending) {  // no worker got to it yet
            x.state = kWorking;
            g.unlock();
            inflate_slot(x);
            g.lock();
            x.state = kDone;
            break;
        }
        if (inflate_one_ahead(r, g)) continue;
        if (!filled && !r->stopped && r->free_slots() > 0) {
            // Room for more blocks, which this thread may then inflate too.
            filled = true;
            g.unlock();
            ra_fill(fp);
            g.lock();
            continue;
        }
        r->waiting = true;
        r->awaited = r->head;
        r->cv.wait(g, [&x] { return x.state == kDone; });
        r->waiting = false;
    }
}

}  // namespace

// After a seek: forgets what was read ahead and reads on from the file's new offset.
void bgzf_ra_restart(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    ra_drop(r);
    r->pos = r->base = r->parsed = r->read_to = r->keep = knet_tell(static_cast<remote_file*>(fp->file));
    r->read_end = 0;
}

int bgzf_ra_seek_held(bgzf_stream* fp, int64_t address)
{
    bgzf_read_ring* r = fp->ra;
    if (address < std::max(r->base, r->read_to - r->cap) || address > r->read_to) return -1;
    ra_drop(r);
    r->pos = r->parsed = address;
    r->keep = std::max({r->base, r->read_to - r->cap, address - kKeepBehind});
    return 0;
}

void bgzf_ra_destroy(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    if (!r) return;
    ra_drop(r);
    bgzf_pool* p = r->pool;
    delete r;
    fp->ra = nullptr;
    pool_release(p);
}

namespace {

int pool_start(bgzf_pool* p, int n_threads)
{
    n_threads = std::min(n_threads, bgzf_thread_limit());
    try {
        for (int i = 0; i < n_threads; ++i) p->threads.emplace_back(pool_worker, p);
    } catch (...) {
        // as many as the system gives; the stream's own thread inflates whatever they leave
    }
    return static_cast<int>(p->threads.size());
}

}  // namespace

int64_t bgzf_ra_tell(const bgzf_stream* fp) { return fp->ra->pos; }

int64_t bgzf_ra_load(bgzf_stream* fp, uint8_t* dst)
{
    bgzf_read_ring* r = fp->ra;
    if (r->tail == r->head) ra_fill(fp);
    BGZF_REQUIRE(r->head < r->tail, "ra_load");
    await_head(fp);
    ra_slot& x = r->at(r->head);
    int64_t out;
    if (x.at_eof) {
        out = bgzf_file_ended(fp);
    } else if (x.err) {
        if (x.err & BGZF_ERR_ZLIB) bgzf_block_damaged(fp, x.address);
        fp->errcode |= x.err;
        out = -1;
    } else {
        out = x.size;
        fp->last_block_empty = out == 0;
        if (dst == fp->uncompressed_block)
            std::swap(fp->uncompressed_block, x.udata);
        else
            std::memcpy(dst, x.udata, static_cast<size_t>(out));
    }
    r->pos = x.end;
    // The block handed out and what came just before it stay in the buffer, so that a seek back
    // there on a pipe lands as it does without threads (through the file's own buffer).
    r->keep = std::max(r->keep, x.address - kKeepBehind);
    {
        // No worker claims a free slot, but one may still look at its state for a job that the
        // stream's thread took over (inflated itself) before the job came up.
        std::lock_guard<std::mutex> g(r->pool->lock);
        x.state = kFree;
    }
    ++r->head;
    r->window = std::min(2 * r->window, static_cast<int>(r->slots.size()));
    if (x.stops) {
        // The stream has come to where reading ahead stopped: a later read tries the file again.
        r->stopped = false;
        if (x.at_eof || x.err) r->read_end = 0;
    } else if (r->free_slots() >= std::min(r->batch, r->window)) {
        // Read on now, so that the next blocks are inflated while the caller works on this one.
        ra_fill(fp);
    }
    return out;
}

namespace {

// Gives the stream a ring of n_blocks slots fed by `pool`, which it holds from now on.
int ra_attach(bgzf_stream* fp, bgzf_pool* pool, int n_blocks)
{
    bgzf_read_ring* r = new (std::nothrow) bgzf_read_ring;
    if (!r) return -1;
    bool ok = true;
    try {
        r->slots.resize(static_cast<size_t>(n_blocks));
    } catch (...) {
        ok = false;
    }
    for (ra_slot& x : r->slots) ok = ok && (x.udata = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE))) != nullptr;
    // Room for what is kept behind, the block handed out last and at least one more, and for
    // the ring's blocks at the size aligned records compress to; larger blocks wait for room.
    r->cap = std::max<int64_t>(kKeepBehind + 2 * BGZF_MAX_BLOCK_SIZE, static_cast<int64_t>(n_blocks) * 32 * 1024);
    ok = ok && (r->cbuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(r->cap + BGZF_MAX_BLOCK_SIZE))));
    if (!ok) {
        delete r;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(pool->lock);
        ++pool->refs;
    }
    r->pool = pool;
    r->window = n_blocks;
    r->batch = std::max(1, n_blocks / 4);
    r->pos = r->base = r->parsed = r->read_to = r->keep = knet_tell(static_cast<remote_file*>(fp->file));
    fp->ra = r;
    return 0;
}

}  // namespace

bgzf_pool* bgzf_pool_create(int n_threads)
{
    if (n_threads < 1) return nullptr;
    bgzf_pool* p = new (std::nothrow) bgzf_pool;
    if (!p) return nullptr;
    if (pool_start(p, n_threads) == 0) {
        delete p;
        return nullptr;
    }
    return p;
}

int bgzf_pool_threads(const bgzf_pool* pool) { return static_cast<int>(pool->threads.size()); }

void bgzf_pool_destroy(bgzf_pool* pool)
{
    if (pool) pool_release(pool);
}

int bgzf_read_pool(bgzf_stream* fp, bgzf_pool* pool, int n_blocks)
{
    if (!fp || fp->is_write || fp->ra || !pool || n_blocks < 1) return -1;
    return ra_attach(fp, pool, n_blocks);
}

int bgzf_read_threads(bgzf_stream* fp, int n_threads)
{
    if (!fp || fp->is_write || fp->ra || n_threads < 1) return -1;
    bgzf_pool* p = bgzf_pool_create(n_threads);
    if (!p) return -1;
    const int r = ra_attach(fp, p, std::min(8 * bgzf_pool_threads(p), 128));
    pool_release(p);  // the stream holds it now, or nobody does
    return r;
}

int bgzf_read_helpers(int n_threads)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int n = cores > 1 ? std::min(n_threads, cores) : n_threads;
    return std::max(1, n - 1);
}
