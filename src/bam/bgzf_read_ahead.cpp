#include "bam/bgzf_read_ahead.h"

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
// The stream's own thread reads compressed blocks into the free slots of its ring (so the file
// is read by one thread, in order, as without threads) and queues them for the pool's workers;
// bgzf_read takes the slot at the ring's head once it is inflated, inflating it itself when no
// worker has claimed it yet. Each slot records what reading and inflating its block gave, and
// the stream applies that only when it takes the slot, exactly as it would have on reading the
// block then: so errors, the end of the data and the positions come out at the same reads.

namespace {

enum slot_state : uint8_t { kFree, kPending, kWorking, kDone };

struct ra_slot {
    uint8_t* cdata = nullptr;  // the compressed block
    uint8_t* udata = nullptr;  // its data, once inflated
    int32_t clen = 0;          // length of the compressed block
    int32_t err = 0;           // error bits of reading or inflating it
    int64_t size = 0;          // bytes inflated
    int64_t address = 0;       // file offset of the block, and after it
    int64_t end = 0;
    bool at_eof = false;       // the file ended here: no block was there
    bool stops = false;        // reading ahead waits until this slot is taken
    slot_state state = kFree;
};

}  // namespace

struct bgzf_pool;

struct bgzf_read_ring {
    bgzf_pool* pool = nullptr;
    std::vector<ra_slot> slots;
    uint64_t head = 0;  // the next slot to hand out, counted from the start of the ring
    uint64_t tail = 0;  // the next slot to fill
    int window = 0;     // slots that may be filled ahead now: grows after a seek
    bool stopped = false;  // the last slot filled stops reading ahead until it is taken
    int working = 0;       // slots of this ring being inflated by a worker
    bool waiting = false;  // the stream's thread waits on cv
    int64_t pos = 0;       // file offset of the next block to hand out
    std::condition_variable cv;
    ~bgzf_read_ring()
    {
        for (ra_slot& x : slots) {
            std::free(x.cdata);
            std::free(x.udata);
        }
    }
    ra_slot& at(uint64_t k) { return slots[static_cast<size_t>(k % slots.size())]; }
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
        ra_slot& x = j.ring->at(j.k);
        // The stream may have inflated the block itself, or dropped the ring in a seek.
        if (x.state != kPending) continue;
        x.state = kWorking;
        ++j.ring->working;
        g.unlock();
        inflate_slot(x);
        g.lock();
        x.state = kDone;
        --j.ring->working;
        if (j.ring->waiting) j.ring->cv.notify_one();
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

// Reads blocks into free slots while the window allows, and queues them for inflating.
void ra_fill(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    bgzf_pool* p = r->pool;
    remote_file* f = static_cast<remote_file*>(fp->file);
    while (!r->stopped && r->tail - r->head < static_cast<uint64_t>(r->window)) {
        // A free slot belongs to this thread alone: no worker touches it until it is queued.
        ra_slot& x = r->at(r->tail);
        x.address = knet_tell(f);
        x.err = bgzf_read_compressed(f, x.cdata, &x.clen);
        x.at_eof = x.err < 0;
        if (x.at_eof) x.err = 0;
        x.end = knet_tell(f);
        // After an empty block (normally the end-of-file block, after which a pipe may stay
        // open), an error or the end of the file, the stream decides what comes next when it
        // gets there.
        x.stops = x.at_eof || x.err || le_load_u32(x.cdata + x.clen - 4) == 0;
        std::lock_guard<std::mutex> g(p->lock);
        x.state = x.at_eof || x.err ? kDone : kPending;
        if (x.state == kPending) {
            p->jobs.push_back({r, r->tail});
            // a busy worker finds the job when it is done; waking one costs a system call
            if (p->idle > 0) p->cv.notify_one();
        }
        ++r->tail;
        r->stopped = x.stops;
    }
}

// Forgets every slot: waits for the blocks being inflated and unqueues the others.
void ra_drop(bgzf_read_ring* r)
{
    bgzf_pool* p = r->pool;
    std::unique_lock<std::mutex> g(p->lock);
    p->jobs.erase(std::remove_if(p->jobs.begin(), p->jobs.end(), [r](const bgzf_pool::job& j) { return j.ring == r; }),
                  p->jobs.end());
    r->waiting = true;
    r->cv.wait(g, [r] { return r->working == 0; });
    r->waiting = false;
    for (ra_slot& x : r->slots) x.state = kFree;
    r->head = r->tail = 0;
    r->stopped = false;
}

}  // namespace

// After a seek: forgets what was read ahead and reads on from the file's new offset, only a
// little ahead at first, since a region query may want just a block or two there.
void bgzf_ra_restart(bgzf_stream* fp)
{
    bgzf_read_ring* r = fp->ra;
    ra_drop(r);
    r->pos = knet_tell(static_cast<remote_file*>(fp->file));
    r->window = std::min(2, static_cast<int>(r->slots.size()));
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

// Hands out the block at the ring's head as load_block does without a read-ahead.
int64_t bgzf_ra_load(bgzf_stream* fp, uint8_t* dst)
{
    bgzf_read_ring* r = fp->ra;
    ra_fill(fp);
    BGZF_REQUIRE(r->head < r->tail, "ra_load");
    std::unique_lock<std::mutex> g(r->pool->lock);
    ra_slot& x = r->at(r->head);
    if (x.state == kPending) {  // no worker got to it yet
        x.state = kWorking;
        g.unlock();
        inflate_slot(x);
        g.lock();
        x.state = kDone;
    }
    if (x.state != kDone) {
        r->waiting = true;
        r->cv.wait(g, [&x] { return x.state == kDone; });
        r->waiting = false;
    }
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
    x.state = kFree;
    ++r->head;
    if (x.stops) r->stopped = false;
    r->window = std::min(2 * r->window, static_cast<int>(r->slots.size()));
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
    for (ra_slot& x : r->slots) {
        ok = ok && (x.cdata = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE))) != nullptr;
        ok = ok && (x.udata = static_cast<uint8_t*>(std::malloc(BGZF_MAX_BLOCK_SIZE))) != nullptr;
    }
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
    r->pos = knet_tell(static_cast<remote_file*>(fp->file));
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
    const int r = ra_attach(fp, p, 4 * bgzf_pool_threads(p));
    pool_release(p);  // the stream holds it now, or nobody does
    return r;
}

int bgzf_read_helpers(int n_threads)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int n = cores > 1 ? std::min(n_threads, cores) : n_threads;
    return std::max(1, n - 1);
}
