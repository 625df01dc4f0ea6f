#include "bam/bam_read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bam/bgzf_internal.h"
#include "bam/byte_order.h"
#include "bam/knetfile.h"

// How the work is cut up
//
// The file is taken in chunks of a few consecutive blocks. Each chunk is read (by one thread at
// a time, in file order), then inflated into one run of bytes by any thread, which at once,
// while the bytes are in its cache, finds the records in it and checks each as bam_read1 checks
// it, listing them in place. Where the chunk's first record starts follows from the sizes of
// the records before it, so the records are found from a likely start: the first offset from
// which size after size leads, through records that look whole, to the chunk's end. Framing
// then takes the chunks in order and only confirms the true start (known from the chunk before)
// among the listed ones, which costs next to nothing; where it is not among them (a record that
// does not look whole, a record larger than the chunk) framing hops from size to size itself
// and the chunk's records are listed afresh from there.
//
// The caller's thread hands the listed records out. A record that runs past its chunk's end,
// one that the checks refuse and the point where the data ends are marks: at a mark the
// caller's thread reads on with bam_read1's own code over the chunks' bytes, which gives what
// bam_read1 gives there (the record, or the code, the message and the error bits of a
// truncated, damaged or invalid input) without this file knowing those rules.

namespace {

constexpr int kChunkBlocks = 4;
constexpr int64_t kChunkBytes = kChunkBlocks * int64_t(BGZF_MAX_BLOCK_SIZE);
// A record takes 36 bytes at least: a chunk lists no more records than this, and one mark.
constexpr int kMaxEntries = static_cast<int>(kChunkBytes / 36) + 2;
constexpr uint64_t kNone = ~uint64_t(0);
// Finding a likely start: offsets tried from a chunk's start, and the largest record size taken
// for one (larger records are framed by hopping).
constexpr int64_t kLikelyScan = 8192;
constexpr int32_t kLikelyLargest = 1 << 24;

enum chunk_state : uint8_t { kFree, kRead, kInflating, kInflated, kFramed, kDecoding, kDecoded };

// What reading on after a chunk's data gives: more data (kMore), the end of the data (kEnd), or
// a failure (kFail) with its error bits.
enum chunk_end : uint8_t { kMore, kEnd, kFail };

struct entry {
    bam1_core core;
    int32_t l_aux;
    int32_t data_len;  // -1 for a record the checks refuse: the caller's thread reads it itself
    uint32_t at;       // where the record (its block_size) starts in the chunk
    bool finish;       // bam_finish_held is due when it is handed out
};

struct chunk {
    chunk_state state = kFree;
    // read
    uint8_t* cbuf = nullptr;  // the compressed blocks, one after the other
    int n_blocks = 0;
    int32_t clen[kChunkBlocks] = {};
    int64_t caddr[kChunkBlocks] = {};  // file offset of each block
    chunk_end end = kMore;
    int err = 0;           // kFail: the error bits
    int64_t err_addr = 0;  // kFail with BGZF_ERR_ZLIB: the damaged block's offset
    bool stops = false;    // its last block is empty: nothing after it is read until asked for
    // inflated, with the records found from a likely start
    uint8_t* udata = nullptr;
    int64_t ulen = 0;
    int n_found = -1;       // records listed from the likely start; -1: none was found
    int64_t found_end = 0;  // where the record after them starts (the first not whole)
    // framed
    bool scanned = false;   // framing has its start (and may wait for the next chunk's bytes)
    bool listed = false;    // framing found its records among those listed from the likely start
    int64_t first = 0;      // where its first record starts; at or past ulen when none does
    int64_t whole_end = 0;  // the records from `first` up to here lie whole in the chunk
    int64_t edge = -1;      // the record that runs past the chunk or the data, or the data's end
    int64_t edge_size = 0;  // framing: bytes of the edge's size field gathered so far
    uint8_t size_bytes[4] = {};
    // decoded: recs[begin, end) are handed out, then the edge
    entry* recs = nullptr;
    int begin = 0;
    int end_rec = 0;

    bool terminal() const { return end != kMore; }
};

enum job_kind { kJobNone, kJobRead, kJobInflate, kJobFrame, kJobDecode };

}  // namespace

struct bam_read_ahead {
    bgzf_stream* fp = nullptr;
    remote_file* file = nullptr;
    int32_t n_targets = -1;
    std::vector<chunk> ring;
    uint64_t mask = 0;  // the ring's size is a power of two
    std::mutex mu;
    std::condition_variable work_cv;  // workers wait here for a job
    std::condition_variable cons_cv;  // the caller's thread waits here for a chunk
    std::vector<std::thread> threads;
    uint64_t n_workers = 0;  // set before the threads start; they read it, never `threads`
    int idle = 0;
    bool stop = false;

    // Everything below is guarded by mu, except what a step's thread owns while it works.
    uint64_t cons = 0;  // the caller's chunk: it and every later chunk read are held
    uint64_t read_seq = 0;  // the next chunk to read
    bool reading = false;
    bool read_over = false;  // the file ended or failed: nothing more will be read
    bool paused = false;     // the chunk read last stops: reading waits until its end is passed
    bool last_empty = false;  // the block read last was empty (the file may end after it)
    uint64_t inflate_next = 0;
    uint64_t frame_seq = 0;  // the next chunk to frame ...
    int64_t frame_pos = 0;   // ... and where its first record starts; -1: lost until the caller says
    bool framing = false;
    bool frame_over = false;  // the chunk where the data ends is framed
    uint64_t frame_wait = kNone;  // the chunk whose bytes framing waits for
    uint64_t decode_next = 0;
    bool cons_waiting = false;

    // The caller's side, used by its thread only.
    bool cur_ready = false;  // chunk `cons` is decoded and being handed out
    int idx = 0;
    bam1 view{};
    bam1* own = nullptr;  // records read at marks
    bool ended = false;
    int end_code = 0;

    chunk& at(uint64_t k) { return ring[static_cast<size_t>(k & mask)]; }
    uint64_t capacity() const { return ring.size(); }

    ~bam_read_ahead()
    {
        for (chunk& c : ring) {
            std::free(c.cbuf);
            std::free(c.udata);
            std::free(c.recs);
        }
        bam_free1(own);
        bam_free_copies(&view);
    }
};

namespace {

// ---- the steps ----

// Reads the next chunk's blocks as the stream would read them; records where the file ends or
// fails. Runs with the reading token held, without the lock.
void read_chunk(bam_read_ahead* ra, chunk& c, bool* last_empty)
{
    c.n_blocks = 0;
    c.end = kMore;
    c.err = 0;
    c.stops = false;
    int64_t used = 0;
    while (c.n_blocks < kChunkBlocks) {
        const int64_t address = knet_tell(ra->file);
        int length = 0;
        const int r = bgzf_read_compressed(ra->file, c.cbuf + used, &length);
        if (r < 0) {
            // The file ends where a block would start: whole only right after an empty block.
            c.end = *last_empty ? kEnd : kFail;
            c.err = *last_empty ? 0 : BGZF_ERR_TRUNCATED;
            return;
        }
        if (r > 0) {
            c.end = kFail;
            c.err = r;
            return;
        }
        c.clen[c.n_blocks] = length;
        c.caddr[c.n_blocks] = address;
        ++c.n_blocks;
        used += length;
        *last_empty = le_load_u32(c.cbuf + used - 4) == 0;
        if (*last_empty) {
            c.stops = true;
            return;
        }
    }
}

// Whether a record looks whole and sound at `p` (`avail` bytes held from there): its size, its
// sizes against each other, its references and its name. Only for finding a likely start:
// every record is checked in full before it is handed out.
bool looks_like_record(const uint8_t* p, int64_t avail, int32_t n_targets)
{
    if (avail < 4) return true;  // its size runs into the next chunk
    const int32_t size = static_cast<int32_t>(le_load_u32(p));
    if (size < 32 || size > kLikelyLargest) return false;
    if (avail < 36) return true;
    const int32_t last = n_targets >= 0 ? n_targets - 1 : INT32_MAX;
    const int32_t tid = static_cast<int32_t>(le_load_u32(p + 4)), mtid = static_cast<int32_t>(le_load_u32(p + 24));
    if (tid < -1 || tid > last || mtid < -1 || mtid > last) return false;
    const int l_qname = p[12], n_cigar = le_load_u16(p + 16);
    const int32_t l_qseq = static_cast<int32_t>(le_load_u32(p + 20));
    if (l_qname == 0 || l_qseq < 0 ||
        int64_t(l_qname) + 4 * int64_t(n_cigar) + (int64_t(l_qseq) + 1) / 2 + l_qseq > int64_t(size) - 32)
        return false;
    if (avail >= 36 + l_qname) {
        const uint8_t* name = p + 36;
        if (name[l_qname - 1] != 0) return false;
        for (int i = 0; i + 1 < l_qname; ++i)
            if (name[i] < '!' || name[i] > '~') return false;
    }
    return true;
}

// A likely start of the chunk's first record: the first offset where a record looks sound and
// so do the next few that sizes lead to (or the chunk ends first); -1 when there is none near
// the chunk's start. Random bytes pass this only by a rare chance, and a wrong start costs only
// time: framing then finds the records itself.
int64_t likely_start(const chunk& c, int32_t n_targets)
{
    const int64_t limit = std::min<int64_t>(c.ulen, kLikelyScan);
    for (int64_t p0 = 0; p0 < limit; ++p0) {
        int64_t p = p0;
        int k = 0;
        while (k < 3 && p < c.ulen && looks_like_record(c.udata + p, c.ulen - p, n_targets)) {
            ++k;
            if (p + 4 > c.ulen) break;
            p += 4 + static_cast<int32_t>(le_load_u32(c.udata + p));
        }
        if (k == 3 || p >= c.ulen || (k > 0 && p + 4 > c.ulen)) return p0;
    }
    return -1;
}

// Lists the records from `pos` on, size after size, while they lie whole before `end`, from
// recs[0] on: each one that bam_read1 takes, and a refused one as a mark. Returns how many, with
// where the first record not listed starts in *stop.
int list_records(bam_read_ahead* ra, chunk& c, int64_t pos, int64_t end, int64_t* stop)
{
    int n = 0;
    bam1 v{};
    while (pos + 4 <= end) {
        const int32_t size = static_cast<int32_t>(le_load_u32(c.udata + pos));
        if (size < 32 || pos + 4 + size > end) break;
        entry& e = c.recs[n++];
        e.at = static_cast<uint32_t>(pos);
        int finish = 0;
        if (bam_check_held(c.udata + pos, end - pos, ra->n_targets, &v, &finish) > 0) {
            e.core = v.core;
            e.l_aux = v.l_aux;
            e.data_len = v.data_len;
            e.finish = finish != 0;
        } else {
            e.data_len = -1;
        }
        pos += 4 + size;
    }
    *stop = pos;
    return n;
}

// Inflates the chunk's blocks one after the other (a damaged block ends its data there), and
// while the bytes are fresh in this thread's cache lists the records from a likely start.
void inflate_chunk(bam_read_ahead* ra, chunk& c)
{
    c.ulen = 0;
    int64_t at = 0;
    for (int i = 0; i < c.n_blocks; ++i) {
        const int64_t n = bgzf_inflate_raw(c.cbuf + at, c.clen[i], c.udata + c.ulen);
        if (n < 0) {
            c.n_blocks = i;
            c.end = kFail;
            c.err = BGZF_ERR_ZLIB;
            c.err_addr = c.caddr[i];
            break;
        }
        c.ulen += n;
        at += c.clen[i];
    }
    c.n_found = -1;
    const int64_t p0 = likely_start(c, ra->n_targets);
    if (p0 < 0) return;
    c.n_found = list_records(ra, c, p0, c.ulen, &c.found_end);
}

// What framing makes of a chunk's end, from `pos`, the start of its first record that does not
// lie whole in it (or a start at or past its end): the start of the next chunk's first record,
// -1 when framing cannot go on without the caller (a broken size), -2 when the chunk's data
// ends the data, or -3 when the edge's size field runs into the next chunk (run_framing reads
// it there).
int64_t frame_tail(chunk& c, int64_t pos)
{
    c.whole_end = std::min(pos, c.ulen);
    if (pos >= c.ulen) {
        // The records end with the chunk, or a record from an earlier chunk covers it.
        if (!c.terminal()) return pos - c.ulen;
        if (pos == c.ulen) c.edge = pos;
        return -2;
    }
    c.edge = pos;
    if (c.terminal()) return -2;
    if (pos + 4 <= c.ulen) {
        const int32_t size = static_cast<int32_t>(le_load_u32(c.udata + pos));
        return size < 32 ? -1 : pos + 4 + size - c.ulen;
    }
    c.edge_size = c.ulen - pos;
    std::memcpy(c.size_bytes, c.udata + pos, static_cast<size_t>(c.edge_size));
    return -3;
}

// Framing's pass over chunk `c`, whose first record starts at `pos`, with the result of
// frame_tail. When `pos` is among the records listed from the likely start those stand and the
// chunk is done (*listed); otherwise it hops over the records that lie whole from `pos`, which
// are listed afterwards (decode_chunk).
int64_t frame_scan(chunk& c, int64_t pos, bool* listed)
{
    c.scanned = true;
    c.first = pos;
    c.edge = -1;
    c.edge_size = 0;
    c.begin = c.end_rec = 0;
    *listed = true;
    if (pos >= c.ulen) return frame_tail(c, pos);
    if (c.n_found >= 0) {
        const entry* b = c.recs;
        const entry* e = c.recs + c.n_found;
        const entry* i = std::lower_bound(b, e, pos, [](const entry& x, int64_t v) { return x.at < v; });
        // The listing stops at a record that does not lie whole, or (rarely) at one whose size
        // is broken: that one framing looks at itself.
        const int64_t f = c.found_end;
        const bool ends_right =
            f + 4 > c.ulen || f + 4 + static_cast<int64_t>(static_cast<int32_t>(le_load_u32(c.udata + f))) > c.ulen;
        if (ends_right && i != e && i->at == pos) {
            c.begin = static_cast<int>(i - b);
            c.end_rec = c.n_found;
            return frame_tail(c, f);
        }
        if (ends_right && i == e && pos == f) return frame_tail(c, pos);
    }
    *listed = false;
    while (pos + 4 <= c.ulen) {
        const int32_t size = static_cast<int32_t>(le_load_u32(c.udata + pos));
        if (size < 32) {
            // bam_read1 refuses it (its sizes disagree); nothing after it can be framed.
            c.whole_end = pos;
            c.edge = pos;
            return -1;
        }
        if (pos + 4 + size > c.ulen) break;
        pos += 4 + size;
    }
    return frame_tail(c, pos);
}

// Lists the records of a chunk that framing hopped over itself.
void decode_chunk(bam_read_ahead* ra, chunk& c)
{
    int64_t stop = 0;
    c.begin = 0;
    c.end_rec = list_records(ra, c, c.first, c.whole_end, &stop);
}

// ---- scheduling (the lock held) ----

void wake_worker(bam_read_ahead* ra)
{
    if (ra->idle > 0) ra->work_cv.notify_one();
}

void wake_consumer(bam_read_ahead* ra)
{
    if (ra->cons_waiting) ra->cons_cv.notify_one();
}

// Whether chunk k will be read without the caller asking: it is, or reading goes on to it.
bool will_be_read(const bam_read_ahead* ra, uint64_t k)
{
    return k < ra->read_seq || ra->reading || (!ra->read_over && !ra->paused);
}

// Whether the reading thread may read the next chunk: there is room, and nothing stops it.
bool room_to_read(const bam_read_ahead* ra)
{
    return !ra->stop && !ra->read_over && !ra->paused && ra->read_seq - ra->cons < ra->capacity();
}

bool can_read(const bam_read_ahead* ra) { return !ra->reading && room_to_read(ra); }

bool can_frame(bam_read_ahead* ra)
{
    if (ra->framing || ra->frame_over || ra->frame_pos < 0 || ra->frame_seq >= ra->read_seq) return false;
    const chunk& c = ra->at(ra->frame_seq);
    if (c.state < kInflated) return false;
    if (!c.scanned || ra->frame_wait == kNone) return true;
    // Waiting for the bytes of a later chunk; once it will not come, framing gives up there.
    if (ra->frame_wait < ra->read_seq) return ra->at(ra->frame_wait).state >= kInflated;
    return !will_be_read(ra, ra->frame_wait);
}

// Picks the next job and claims what it works on. The caller's thread never reads: a read may
// wait on a pipe for data that nobody needs yet.
job_kind pick_job(bam_read_ahead* ra, bool consumer, uint64_t* k)
{
    while (ra->decode_next < ra->frame_seq && ra->at(ra->decode_next).state != kFramed) ++ra->decode_next;
    if (ra->decode_next < ra->frame_seq) {
        *k = ra->decode_next++;
        ra->at(*k).state = kDecoding;
        return kJobDecode;
    }
    if (can_frame(ra)) {
        ra->framing = true;
        return kJobFrame;
    }
    // Reading first while the inflating threads have little queued, so that they never run dry.
    const bool few_queued = ra->read_seq - ra->inflate_next < ra->n_workers + 1;
    if (!consumer && few_queued && can_read(ra)) {
        ra->reading = true;
        return kJobRead;
    }
    if (ra->inflate_next < ra->read_seq) {
        *k = ra->inflate_next++;
        ra->at(*k).state = kInflating;
        return kJobInflate;
    }
    if (!consumer && can_read(ra)) {
        ra->reading = true;
        return kJobRead;
    }
    return kJobNone;
}

// Frames chunks in order while they are ready. Called with framing claimed and the lock held;
// returns with both.
void run_framing(bam_read_ahead* ra, std::unique_lock<std::mutex>& g)
{
    for (;;) {
        const uint64_t f = ra->frame_seq;
        chunk& c = ra->at(f);
        int64_t next;
        if (!c.scanned) {
            const int64_t pos = ra->frame_pos;
            g.unlock();
            next = frame_scan(c, pos, &c.listed);
            g.lock();
            if (next == -3) ra->frame_wait = f + 1;
        } else {
            next = -3;
        }
        // The edge's size field continues in the chunks after it.
        while (next == -3) {
            const uint64_t k = ra->frame_wait;
            if (k >= ra->read_seq || ra->at(k).state < kInflated) {
                if (will_be_read(ra, k)) {
                    ra->framing = false;  // taken up again once chunk k is inflated
                    return;
                }
                next = -1;  // the caller reads the edge and says where framing goes on
                break;
            }
            chunk& d = ra->at(k);
            const int64_t take = std::min<int64_t>(4 - c.edge_size, d.ulen);
            std::memcpy(c.size_bytes + c.edge_size, d.udata, static_cast<size_t>(take));
            c.edge_size += take;
            if (c.edge_size == 4) {
                const int32_t size = static_cast<int32_t>(le_load_u32(c.size_bytes));
                // Relative to chunk f + 1: bytes of the record after c's end.
                next = size < 32 ? -1 : c.edge + 4 + size - c.ulen;
            } else if (d.terminal()) {
                next = -2;  // the data ends inside the size field
            } else {
                ra->frame_wait = k + 1;
            }
        }
        ra->frame_wait = kNone;
        c.state = c.listed ? kDecoded : kFramed;
        c.scanned = false;
        if (c.listed && f == ra->cons) wake_consumer(ra);
        ra->frame_seq = f + 1;
        if (next == -2) {
            ra->frame_over = true;
        } else {
            ra->frame_pos = next;  // -1: lost
        }
        if (!c.listed) wake_worker(ra);  // a chunk to decode
        if (!can_frame(ra)) {
            ra->framing = false;
            return;
        }
    }
}

// Runs one job picked under the lock; returns with the lock held.
void run_job(bam_read_ahead* ra, std::unique_lock<std::mutex>& g, job_kind job, uint64_t k)
{
    switch (job) {
    case kJobDecode: {
        chunk& c = ra->at(k);
        g.unlock();
        decode_chunk(ra, c);
        g.lock();
        c.state = kDecoded;
        if (k == ra->cons) wake_consumer(ra);
        break;
    }
    case kJobFrame:
        run_framing(ra, g);
        break;
    case kJobInflate: {
        chunk& c = ra->at(k);
        g.unlock();
        inflate_chunk(ra, c);
        g.lock();
        c.state = kInflated;
        if (c.terminal()) ra->read_over = true;  // a damaged block: what follows is never read
        wake_consumer(ra);
        if (can_frame(ra)) {
            ra->framing = true;
            run_framing(ra, g);
        }
        break;
    }
    case kJobRead:
        // Reads chunks while there is room, so that one thread keeps the others fed.
        while (room_to_read(ra)) {
            const uint64_t s = ra->read_seq;
            chunk& c = ra->at(s);
            bool last_empty = ra->last_empty;
            g.unlock();
            read_chunk(ra, c, &last_empty);
            g.lock();
            ra->last_empty = last_empty;
            c.state = kRead;
            ra->read_seq = s + 1;
            if (c.terminal()) ra->read_over = true;
            if (c.stops) ra->paused = true;
            wake_worker(ra);  // a chunk to inflate
            if (ra->read_seq - ra->inflate_next > 2 * ra->n_workers + 2) break;
        }
        ra->reading = false;
        if (can_frame(ra)) wake_worker(ra);  // framing may wait for what was read
        break;
    case kJobNone:
        break;
    }
}

void worker(bam_read_ahead* ra)
{
    std::unique_lock<std::mutex> g(ra->mu);
    while (!ra->stop) {
        uint64_t k = 0;
        const job_kind job = pick_job(ra, false, &k);
        if (job == kJobNone) {
            ++ra->idle;
            ra->work_cv.wait(g);
            --ra->idle;
            continue;
        }
        run_job(ra, g, job, k);
    }
}

}  // namespace

// ---- the caller's side ----

namespace {

// Waits, working meanwhile, until `ready` holds (the lock held).
template <typename Ready> void await(bam_read_ahead* ra, std::unique_lock<std::mutex>& g, uint64_t k, Ready ready)
{
    while (!ready()) {
        if (k >= ra->read_seq && ra->paused) {
            // The caller has come to where reading stopped after an empty block: read on.
            ra->paused = false;
            wake_worker(ra);
        }
        uint64_t j = 0;
        const job_kind job = pick_job(ra, true, &j);
        if (job != kJobNone) {
            run_job(ra, g, job, j);
            continue;
        }
        ra->cons_waiting = true;
        ra->cons_cv.wait(g);
        ra->cons_waiting = false;
    }
}

void await_inflated(bam_read_ahead* ra, uint64_t k)
{
    std::unique_lock<std::mutex> g(ra->mu);
    await(ra, g, k, [ra, k] { return k < ra->read_seq && ra->at(k).state >= kInflated; });
}

// Gives chunk `cons` back once no thread works on it any more: decoded, or inflated beyond
// where framing stopped (nothing touches such a chunk again).
void release(bam_read_ahead* ra)
{
    std::unique_lock<std::mutex> g(ra->mu);
    const uint64_t k = ra->cons;
    await(ra, g, k, [ra, k] {
        if (k >= ra->read_seq) return false;
        const chunk& c = ra->at(k);
        return c.state == kDecoded ||
               (c.state == kInflated && ra->frame_pos < 0 && !ra->framing && ra->frame_seq <= k);
    });
    ra->at(k).state = kFree;
    ra->cons = k + 1;
    if (ra->decode_next < ra->cons) ra->decode_next = ra->cons;
    if (can_read(ra)) wake_worker(ra);
}

// The chunks' bytes from a mark on, read as the stream reads them: at the end of the data what
// reading on gives (the end, or the failure with its message and error bits). Chunks it has
// read past are given back.
struct held_bytes final : bam_byte_source {
    bam_read_ahead* ra;
    uint64_t seq;
    int64_t off;
    int64_t take_off = -1;  // where in its chunk the last piece read began
    held_bytes(bam_read_ahead* r, uint64_t s, int64_t o) : ra(r), seq(s), off(o) {}

    const char* source_name() const override { return ra->fp->name; }
    // Known for a piece that began a chunk, and so its first block.
    int64_t source_block() const override { return take_off == 0 ? ra->at(seq).caddr[0] : -1; }

    int64_t read(void* dst, int64_t n) override
    {
        uint8_t* out = static_cast<uint8_t*>(dst);
        int64_t got = 0;
        while (got < n) {
            await_inflated(ra, seq);
            chunk& c = ra->at(seq);
            if (off < c.ulen) {
                const int64_t take = std::min(n - got, c.ulen - off);
                take_off = off;
                std::memcpy(out + got, c.udata + off, static_cast<size_t>(take));
                off += take;
                got += take;
                continue;
            }
            if (c.terminal()) {
                if (c.end == kEnd) return got;
                if (c.err & BGZF_ERR_ZLIB) bgzf_block_damaged(ra->fp, c.err_addr);
                ra->fp->errcode |= c.err;
                return -1;
            }
            release(ra);
            ++seq;
            off = 0;
        }
        return got;
    }
};

// Reads the record at offset `off` of chunk `cons` with bam_read1's own code.
bam1* read_at_mark(bam_read_ahead* ra, int64_t off, int* end_code)
{
    const uint64_t start = ra->cons;
    held_bytes src(ra, start, off);
    const int r = bam_read1_from(&src, ra->n_targets, ra->own);
    if (r < 0) {
        ra->ended = true;
        ra->end_code = r;
        *end_code = r;
        return nullptr;
    }
    if (src.seq != start) {
        // The record ran on into later chunks, which src has given back up to the one it ends
        // in: hand out that chunk's records next, from where the record ends.
        ra->cur_ready = false;
        std::lock_guard<std::mutex> g(ra->mu);
        if (ra->frame_pos < 0 && !ra->frame_over && ra->frame_seq <= src.seq) {
            // Framing lost its way at the mark: it goes on from here.
            ra->frame_seq = src.seq;
            ra->frame_pos = src.off;
            if (ra->decode_next < src.seq) ra->decode_next = src.seq;
            if (can_frame(ra)) wake_worker(ra);
        }
    }
    return ra->own;
}

}  // namespace

bam_read_ahead* bam_read_ahead_start(bgzf_stream* fp, int n_threads)
{
    if (!fp || fp->is_write || fp->ra || n_threads < 1 || fp->block_offset > fp->block_length) return nullptr;
    n_threads = std::min(n_threads, bgzf_thread_limit());
    bam_read_ahead* ra = new (std::nothrow) bam_read_ahead;
    if (!ra) return nullptr;
    ra->fp = fp;
    ra->file = static_cast<remote_file*>(fp->file);
    ra->n_targets = fp->bam_n_targets;
    ra->last_empty = fp->last_block_empty != 0;
    bool ok = (ra->own = bam_new1()) != nullptr;
    try {
        size_t n = 8;
        while (n < 4 * static_cast<size_t>(n_threads + 1)) n *= 2;
        ra->ring.resize(n);
        ra->mask = n - 1;
    } catch (...) {
        ok = false;
    }
    for (chunk& c : ra->ring) {
        if (!ok) break;
        c.cbuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kChunkBytes)));
        c.udata = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kChunkBytes)));
        c.recs = static_cast<entry*>(std::malloc(sizeof(entry) * static_cast<size_t>(kMaxEntries)));
        ok = c.cbuf && c.udata && c.recs;
    }
    if (!ok) {
        delete ra;
        return nullptr;
    }
    // What is left of the block the header ended in comes first, as a chunk already inflated.
    const int64_t rest = fp->block_length - fp->block_offset;
    if (rest > 0) {
        chunk& c = ra->at(0);
        std::memcpy(c.udata, fp->uncompressed_block + fp->block_offset, static_cast<size_t>(rest));
        c.ulen = rest;
        c.state = kInflated;
        ra->read_seq = ra->inflate_next = 1;
    }
    ra->n_workers = static_cast<uint64_t>(n_threads);
    try {
        ra->threads.reserve(static_cast<size_t>(n_threads));
        for (int i = 0; i < n_threads; ++i) ra->threads.emplace_back(worker, ra);
    } catch (...) {
        // as many as the system gives
    }
    if (ra->threads.empty()) {
        delete ra;
        return nullptr;
    }
    return ra;
}

bam1* bam_read_ahead_next(bam_read_ahead* ra, int* end_code)
{
    if (ra->ended) {
        *end_code = ra->end_code;
        return nullptr;
    }
    for (;;) {
        if (!ra->cur_ready) {
            std::unique_lock<std::mutex> g(ra->mu);
            const uint64_t k = ra->cons;
            await(ra, g, k, [ra, k] { return k < ra->read_seq && ra->at(k).state == kDecoded; });
            ra->cur_ready = true;
            ra->idx = ra->at(k).begin;
        }
        chunk& c = ra->at(ra->cons);
        if (ra->idx < c.end_rec) {
            // The entries were written by other threads: ask for the next ones early.
            __builtin_prefetch(c.recs + ra->idx + 8);
            const entry& e = c.recs[ra->idx++];
            if (e.data_len < 0) return read_at_mark(ra, e.at, end_code);
            bam1& v = ra->view;
            if (v.baq_copy || v.ext_baq_copy) bam_free_copies(&v);
            v.core = e.core;
            v.l_aux = e.l_aux;
            v.data_len = v.m_data = e.data_len;
            v.data = c.udata + e.at + 36;
            if (e.finish) bam_finish_held(&v);
            return &v;
        }
        if (ra->idx == c.end_rec) {
            // The records that lie whole are out: then the one that runs on past the chunk, or
            // where the data ends in it, which reading on there tells.
            ++ra->idx;
            if (c.edge >= 0) return read_at_mark(ra, c.edge, end_code);
            if (c.terminal()) return read_at_mark(ra, c.ulen, end_code);
        }
        ra->cur_ready = false;
        release(ra);
    }
}

void bam_read_ahead_stop(bam_read_ahead* ra)
{
    if (!ra) return;
    {
        std::lock_guard<std::mutex> g(ra->mu);
        ra->stop = true;
    }
    ra->work_cv.notify_all();
    for (std::thread& t : ra->threads) t.join();
    ra->view.data = nullptr;  // the chunk's, not the record's
    delete ra;
}
