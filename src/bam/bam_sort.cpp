// Sorting BAM files within a memory budget, and the sort command. The orders, the opening of
// written files and the merge of the temporary files come from the merge module: a sort's last
// step is a merge of its parts, which must obey the very order a merge checks, so sort builds on
// merge and merge knows nothing of sort. The order of a run travels as a parameter to every slice
// and merge it starts, so sorts and merges running at once in one process keep their own.
#include "bam/bam_sort.h"

#include <getopt.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bam/bam_merge.h"
#include "bam/bam_read_ahead.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "bam/ordered_batches.h"
#include "bam/sam_header.h"
#include "bam/tempfile.h"

// ---------------------------------------------------------------------------------------------
// Putting records in order

namespace {

// A record held by the sort, packed in a record_arena, so a block of records costs no
// allocation per record and a comparison reaches the name in one step.
struct packed_rec : bam_packed_head {
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* qname_bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    const char* qname() const { return reinterpret_cast<const char*>(this + 1); }
    size_t packed_size() const { return bam_packed_size(data_len); }
};
static_assert(sizeof(packed_rec) == sizeof(bam_packed_head), "the data follows the head");

// Runs fn(i) for every i in [0, n) on the team: a call that ran out of memory throws it on here,
// as without threads.
void run_all(fork_join& team, size_t n, const std::function<void(size_t)>& fn)
{
    if (!team.run(n, fn)) ordered_rethrow(team.first_error());
}

// A stable sort on the team's threads: team.width() slices sorted at once, then merged pairwise
// in rounds. std::merge takes from the left run on ties, so the result is that of one stable
// sort, however the work was cut.
template <class T, class Less> void parallel_stable_sort(T* a, size_t n, fork_join& team, Less less)
{
    const int n_threads = team.width();
    if (n_threads < 2 || n < 64 * (size_t)n_threads) {
        std::stable_sort(a, a + n, less);
        return;
    }
    std::vector<size_t> bounds = {0};
    for (int i = 0; i < n_threads; ++i) bounds.push_back(bounds.back() + (n - bounds.back()) / (size_t)(n_threads - i));
    run_all(team, (size_t)n_threads, [&](size_t i) { std::stable_sort(a + bounds[i], a + bounds[i + 1], less); });
    std::vector<T> tmp(n);
    T* src = a;
    T* dst = tmp.data();
    // One piece of a merge round: src[i0, i1) and src[j0, j1) merged to out.
    struct piece {
        size_t i0, i1, j0, j1;
        T* out;
    };
    std::vector<piece> round;
    while (bounds.size() > 2) {
        std::vector<size_t> next = {0};
        round.clear();
        const size_t pairs = (bounds.size() - 1) / 2;
        const size_t pieces = std::max<size_t>(1, (size_t)n_threads / std::max<size_t>(pairs, 1));
        for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
            size_t lo = bounds[k], mid = bounds[k + 1], hi = k + 2 < bounds.size() ? bounds[k + 2] : mid;
            // Cut the pair into pieces at points of the left run: the right run's records that
            // come before such a point are those less than it, as ties go to the left run.
            size_t prev_i = lo, prev_j = mid;
            for (size_t p = 1; p <= pieces; ++p) {
                size_t i = p == pieces ? mid : lo + (mid - lo) * p / pieces;
                size_t j = p == pieces ? hi : (size_t)(std::lower_bound(src + mid, src + hi, src[i], less) - src);
                if (j < prev_j) j = prev_j;
                round.push_back({prev_i, i, prev_j, j, dst + prev_i + (prev_j - mid)});
                prev_i = i;
                prev_j = j;
            }
            next.push_back(hi);
        }
        run_all(team, round.size(), [&](size_t r) {
            const piece& p = round[r];
            std::merge(src + p.i0, src + p.i1, src + p.j0, src + p.j1, p.out, less);
        });
        std::swap(src, dst);
        bounds.swap(next);
    }
    if (src != a) std::copy(src, src + n, a);
}

// A read name rewritten so that plain byte order is strnum_cmp's order: a digit run becomes '0'
// (which compares with any other byte as every digit does), the length of its value, the digits
// of its value and 255 minus its count of leading zeros (more zeros come first); other bytes stay.
// The name ends at its NUL or after `max` bytes, whichever comes first; with max at most 254
// every count fits one byte and the key takes at most 3 * 254 bytes of out.
size_t natural_key(const char* name, size_t max, uint8_t* out)
{
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* const end = p + std::min<size_t>(max, 254);
    while (p < end && *p) {
        if (!isdigit(*p)) {
            out[n++] = *p++;
            continue;
        }
        const unsigned char* run = p;
        while (p < end && *p == '0') ++p;
        const unsigned char* value = p;
        while (p < end && isdigit(*p)) ++p;
        out[n++] = '0';
        out[n++] = (uint8_t)(p - value);
        std::memcpy(out + n, value, (size_t)(p - value));
        n += (size_t)(p - value);
        out[n++] = (uint8_t)(255 - (value - run));
    }
    return n;
}

}  // namespace

size_t bam_sort_name_key(const bam1* b, uint8_t* out) { return natural_key(bam1_qname(b), b->core.l_qname, out); }

namespace {

// A name-order sort entry: 16 bytes of the record's natural key just after the part that every
// name of the block shares (zero bytes past its end), so most comparisons never touch the
// record. Equal bytes fall back to the full comparison.
struct name_entry {
    uint64_t k0, k1;
    packed_rec* r;
};

uint64_t key_word(const uint8_t* key, size_t len, size_t at)
{
    uint64_t w = 0;
    for (size_t i = 0; i < 8; ++i) w = w << 8 | (at + i < len ? key[at + i] : 0);
    return w;
}

// Runs fn(t, lo, hi) for the team.width() consecutive slices t of [0, n) at once.
template <class Fn> void for_slices(size_t n, fork_join& team, Fn fn)
{
    const size_t n_slices = (size_t)team.width();
    run_all(team, n_slices, [&](size_t t) { fn((int)t, n * t / n_slices, n * (t + 1) / n_slices); });
}

void sort_by_name(packed_rec** recs, size_t n, fork_join& team)
{
    uint8_t first[BAM_SORT_NAME_KEY_MAX];
    const size_t first_len = natural_key(recs[0]->qname(), recs[0]->core.l_qname, first);
    std::vector<size_t> shared_by(team.width(), first_len);
    std::vector<name_entry> e(n);
    for_slices(n, team, [&](int t, size_t lo, size_t hi) {
        uint8_t key[BAM_SORT_NAME_KEY_MAX];
        size_t shared = first_len;
        for (size_t i = lo; i < hi && shared > 0; ++i) {
            size_t len = natural_key(recs[i]->qname(), recs[i]->core.l_qname, key), c = 0;
            while (c < shared && c < len && key[c] == first[c]) ++c;
            shared = c;
        }
        shared_by[t] = shared;
    });
    const size_t shared = *std::min_element(shared_by.begin(), shared_by.end());
    for_slices(n, team, [&](int, size_t lo, size_t hi) {
        uint8_t key[BAM_SORT_NAME_KEY_MAX];
        for (size_t i = lo; i < hi; ++i) {
            size_t len = natural_key(recs[i]->qname(), recs[i]->core.l_qname, key);
            e[i] = {key_word(key, len, shared), key_word(key, len, shared + 8), recs[i]};
        }
    });
    parallel_stable_sort(e.data(), n, team, [](const name_entry& a, const name_entry& b) {
        if (a.k0 != b.k0) return a.k0 < b.k0;
        if (a.k1 != b.k1) return a.k1 < b.k1;
        return bam_merge_name_order(a.r->qname(), a.r->core.flag, b.r->qname(), b.r->core.flag) < 0;
    });
    for (size_t i = 0; i < n; ++i) recs[i] = e[i].r;
}

// Puts recs[0..n) in name order (by_qname) or coordinate order, keeping equal records in their
// current order.
void sort_records(packed_rec** recs, size_t n, fork_join& team, bool by_qname)
{
    if (n < 2) return;
    if (by_qname) {
        sort_by_name(recs, n, team);
        return;
    }
    // Keys next to their records, so that comparisons do not chase pointers.
    using keyed_rec = std::pair<uint64_t, packed_rec*>;
    std::vector<keyed_rec> keyed(n);
    for (size_t i = 0; i < n; ++i) keyed[i] = {bam_merge_coord_key(&recs[i]->core), recs[i]};
    parallel_stable_sort(keyed.data(), n, team,
                         [](const keyed_rec& x, const keyed_rec& y) { return x.first < y.first; });
    for (size_t i = 0; i < n; ++i) recs[i] = keyed[i].second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// change_SO

int change_SO(bam_header* h, const char* value)
{
    if (sam_header_set_sort_order(h, value) < 0) return -1;
    // Sorted by coordinate, a read's records part; sorted by name, a reference's do: the file
    // is then no longer grouped as a GO tag from before the sort may say.
    const char* broken = std::strcmp(value, "coordinate") == 0  ? "query"
                         : std::strcmp(value, "queryname") == 0 ? "reference"
                                                                : nullptr;
    if (broken && sam_header_hd_field(h, "GO") == broken && sam_header_drop_hd_field(h, "GO") < 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sorting

namespace {

// What a part of the sort returns when memory ran out, for the sort to say once.
constexpr int kNoMemory = -2;

// How the final merge tells an output that cannot be written: as write_buffer tells it when
// the sort writes its output directly.
const char kWriteFailure[] = "[bam_sort_core] fail to write file '%s'.\n";
// And memory that ran out: as the sort tells it wherever else it runs out.
const char kNoMemoryLine[] = "[bam_sort_core] out of memory\n";

// Writes records from packed copies laid out one after the other.
bool write_packed(bgzf_stream* fp, const std::vector<uint8_t>& buf)
{
    for (size_t at = 0; at < buf.size();) {
        const packed_rec* r = reinterpret_cast<const packed_rec*>(buf.data() + at);
        if (bam_write1_core(fp, &r->core, r->data_len, r->qname_bytes()) < 0) return false;
        at += r->packed_size();
    }
    return true;
}

// Writes a header and records as one BAM file ("-": standard output), with threaded compression
// when the team has threads. *created tells whether the file came into being (and so is ours to
// remove). Returns 0, -1 after a message, or kNoMemory (for the caller's one message). A file
// that fails gets no end-of-file block, and the sort's output (not `exclusive`) is removed.
int write_buffer(const char* name, const std::string& mode, size_t n, packed_rec* const* recs, const bam_header* h,
                 fork_join& team, bool exclusive, bool* created)
{
    const int n_threads = team.width();
    bgzf_stream* fp = bam_merge_open_output("bam_sort_core", name, mode, exclusive);
    if (created) *created = fp != nullptr;
    if (!fp) return errno == ENOMEM ? kNoMemory : -1;
    // The temporary files are removed as the sort's; the output is taken back here, after the
    // stream below is closed.
    bam_merge_removable_output made(exclusive ? "-" : name);
    // Should memory run out where no result says so, the file does not look complete.
    std::unique_ptr<bgzf_stream, int (*)(bgzf_stream*)> unwinding(fp, bgzf_close_without_eof);
    if (n_threads > 1) bgzf_mt(fp, n_threads, BGZF_MT_SUB_BLOCKS);
    bool ok = bam_header_write(fp, h) == 0;
    bool memory_short = false;
    if (n_threads > 1) {
        // Sorted records lie all over memory, and walking them in one thread waits on memory
        // most of the time: the team first gathers a batch into contiguous buffers.
        const size_t batch = (size_t)1 << 16;
        std::vector<std::vector<uint8_t>> bufs(n_threads);
        for (size_t beg = 0; ok && beg < n; beg += batch) {
            const size_t end = std::min(n, beg + batch);
            memory_short = !team.run((size_t)n_threads, [&](size_t t) {
                const size_t lo = beg + (end - beg) * t / n_threads, hi = beg + (end - beg) * (t + 1) / n_threads;
                std::vector<uint8_t>& out = bufs[t];
                out.clear();
                for (size_t k = lo; k < hi; ++k) {
                    const uint8_t* p = reinterpret_cast<const uint8_t*>(recs[k]);
                    out.insert(out.end(), p, p + recs[k]->packed_size());
                }
            });
            if (memory_short) ordered_is_memory(team.first_error());  // anything else stops the run
            ok = !memory_short;
            for (int t = 0; ok && t < n_threads; ++t) ok = write_packed(fp, bufs[t]);
        }
    } else {
        for (size_t k = 0; ok && k < n; ++k)
            ok = bam_write1_core(fp, &recs[k]->core, recs[k]->data_len, recs[k]->qname_bytes()) >= 0;
    }
    unwinding.release();
    // Records left out (a batch that could not be gathered) leave a file that must not read as
    // whole, as a failed write does.
    const int closed = ok ? bgzf_close(fp) : bgzf_close_without_eof(fp), err = closed != 0 ? errno : 0;
    if (closed != 0) ok = false;
    if (ok) made.keep();
    if (memory_short || err == ENOMEM) return kNoMemory;
    if (!ok) {
        knet_explain_write(name, err);
        std::fprintf(stderr, "[bam_sort_core] fail to write file '%s'.\n", name);
    }
    return ok ? 0 : -1;
}

// The sort's one message for memory that ran out. Returns -1, the sort's result.
int no_memory()
{
    std::fputs(kNoMemoryLine, stderr);
    return -1;
}

std::string temp_name(const std::string& prefix, int k)
{
    char num[16];
    std::snprintf(num, sizeof num, ".%.4d.bam", k);
    return prefix + num;
}

// The temporary files a sort has created, in merge order; whatever is left is removed when the
// sort ends, however it ends.
struct temp_files {
    std::vector<std::string> names;
    ~temp_files()
    {
        for (const std::string& s : names) tempfile_remove(s.c_str());
    }
};

// One slice of a block: sorted and written to its own temporary file by one thread.
struct sort_job {
    packed_rec** recs = nullptr;
    size_t n = 0;
    bool by_qname = false;  // the sort's order, handed to each slice rather than shared
    std::string name;
    const bam_header* h = nullptr;
    bool created = false;
    int ret = 0;
};

void worker(sort_job* j)
{
    fork_join alone(1);  // the block's slices are the threads
    sort_records(j->recs, j->n, alone, j->by_qname);
    j->ret = write_buffer(j->name.c_str(), "w1", j->n, j->recs, j->h, alone, true, &j->created);
}

// Sorts one block of k records on the team and writes one temporary file per thread, numbered
// from n_files. Returns the new file count, or -1 when a file could not be written.
int sort_blocks(int n_files, size_t k, packed_rec** recs, bool by_qname, const std::string& prefix, const bam_header* h,
                fork_join& team, temp_files* temps)
{
    int n_threads = team.width();
    if (k < 64 * (size_t)n_threads) n_threads = 1;
    std::vector<sort_job> jobs(n_threads);
    size_t pos = 0;
    for (int i = 0; i < n_threads; ++i) {
        sort_job& j = jobs[i];
        j.n = (k - pos) / (size_t)(n_threads - i);
        j.recs = recs + pos;
        pos += j.n;
        j.by_qname = by_qname;
        j.name = temp_name(prefix, n_files + i);
        j.h = h;
    }
    // A slice whose sort could not get its memory threw: it wrote no file.
    bool memory_short = !team.run(jobs.size(), [&jobs](size_t i) { worker(&jobs[i]); });
    if (memory_short) ordered_is_memory(team.first_error());  // anything else stops the run
    bool ok = !memory_short;
    for (sort_job& j : jobs) {
        if (j.created) temps->names.push_back(j.name);
        if (j.ret == kNoMemory) memory_short = true;
        if (j.ret != 0) ok = false;
    }
    if (memory_short) no_memory();
    return ok ? n_files + n_threads : -1;
}

// How many files one merge may read at once: what the descriptor limit leaves after standard
// streams, the output and some spare, and at most 512, so that the read buffers (two blocks per
// file) stay near 64 MB.
size_t merge_fan_in()
{
    size_t limit = 512;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        size_t avail = rl.rlim_cur > 16 ? (size_t)rl.rlim_cur - 16 : 2;
        limit = std::min(limit, avail);
    }
    return std::max<size_t>(limit, 2);
}

// Merges consecutive runs of temporary files into new ones until one merge can read them all.
// Runs stay in place in the list, so ties keep their order.
int merge_in_passes(temp_files* temps, int* n_files, const std::string& prefix, int by_qname)
{
    const size_t fan_in = merge_fan_in();
    while (temps->names.size() > fan_in) {
        std::vector<std::string> next;
        for (size_t beg = 0; beg < temps->names.size(); beg += fan_in) {
            size_t end = std::min(beg + fan_in, temps->names.size());
            if (end - beg == 1) {
                next.push_back(temps->names[beg]);
                continue;
            }
            std::string name = temp_name(prefix, (*n_files)++);
            std::vector<char*> fn;
            for (size_t k = beg; k < end; ++k) fn.push_back(const_cast<char*>(temps->names[k].c_str()));
            bam_merge_options o;
            o.by_qname = by_qname;
            o.out = name.c_str();
            o.n_in = (int)fn.size();
            o.in = fn.data();
            o.flag = MERGE_LEVEL1 | MERGE_TEMPFILE;
            o.no_memory = kNoMemoryLine;
            int r = bam_merge_run(&o);
            // A merge that got as far as creating its output made a file of ours.
            if (r == 0 || access(name.c_str(), F_OK) == 0) next.push_back(name);
            if (r != 0) {
                for (size_t k = end; k < temps->names.size(); ++k) next.push_back(temps->names[k]);
                for (size_t k = beg; k < end; ++k) next.push_back(temps->names[k]);
                temps->names.swap(next);
                return -1;
            }
            for (size_t k = beg; k < end; ++k) tempfile_remove(temps->names[k].c_str());
        }
        temps->names.swap(next);
    }
    return 0;
}

// Storage for the records of a block: large chunks filled one after the other and kept from block
// to block. The chunks are mapped directly and asked for huge pages, since touching millions of
// small pages costs a sort more than the sorting itself. A chunk holds what the memory budget
// lets a block hold, up to 64 MB: a small budget costs the address space it names and no more,
// and the first chunk is mapped before any thread starts, so that threads, which go without
// what they cannot have, never leave the records without room.
class record_arena {
public:
    record_arena() = default;
    // Sizes the chunks for a block of `budget` bytes and maps the first one. False when it
    // cannot be had.
    bool start(size_t budget)
    {
        const size_t slack = (size_t)1 << 20;  // the record that crosses the budget, mostly
        const size_t want = budget > kMaxChunk - slack ? kMaxChunk : budget + slack;
        chunk_ = (want + kPage - 1) / kPage * kPage;
        return map(chunk_);
    }
    record_arena(const record_arena&) = delete;
    record_arena& operator=(const record_arena&) = delete;
    ~record_arena() { release(); }

    // A copy of `b` in the arena; NULL when out of memory. Valid until reset or release.
    packed_rec* add(const bam1* b)
    {
        const size_t need = bam_packed_size(b->data_len);
        while (cur_ < chunks_.size() && chunks_[cur_].size - chunks_[cur_].used < need) ++cur_;
        if (cur_ == chunks_.size() && !map(std::max(chunk_, (need + chunk_ - 1) / chunk_ * chunk_))) return nullptr;
        chunk& c = chunks_[cur_];
        packed_rec* r = reinterpret_cast<packed_rec*>(c.p + c.used);
        c.used += need;
        r->core = b->core;
        r->l_aux = b->l_aux;
        r->data_len = b->data_len;
        std::memcpy(r->data(), b->data, (size_t)b->data_len);
        return r;
    }
    // Empties the arena and keeps its memory for the next block.
    void reset()
    {
        for (chunk& c : chunks_) c.used = 0;
        cur_ = 0;
    }
    void release()
    {
        for (chunk& c : chunks_) munmap(c.p, c.size);
        chunks_.clear();
        cur_ = 0;
    }

private:
    static constexpr size_t kMaxChunk = (size_t)64 << 20;
    static constexpr size_t kPage = (size_t)2 << 20;  // a huge page
    struct chunk {
        uint8_t* p = nullptr;
        size_t size = 0;
        size_t used = 0;
    };
    // Maps a chunk of `size` bytes at the end of the list. False when it cannot be had.
    bool map(size_t size)
    {
        chunk c;
        c.size = size;
        void* p = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        madvise(p, c.size, MADV_HUGEPAGE);
        c.p = static_cast<uint8_t*>(p);
        try {
            chunks_.push_back(c);
        } catch (const std::bad_alloc&) {
            munmap(p, size);
            return false;
        }
        return true;
    }
    std::vector<chunk> chunks_;
    size_t cur_ = 0;
    size_t chunk_ = kMaxChunk;
};

struct sort_input {
    bgzf_stream* fp = nullptr;
    bam_header* h = nullptr;
    bam1* b = nullptr;                // each record is read here, then copied into the arena
    bam_read_ahead* ahead = nullptr;  // NULL, or the threads that hand the records over instead
    record_arena arena;
    std::vector<packed_rec*> recs;
    ~sort_input()
    {
        bam_read_ahead_stop(ahead);
        bam_free1(b);
        bam_header_destroy(h);
        if (fp) bgzf_close(fp);
    }
};

// The memory a block is charged for its records: each record sits in a reusable slot whose
// buffer keeps its capacity from block to block. A slot's buffer grows to the smallest power of
// two that holds the record, and shrinks to that size only when the record needs less than a
// quarter of it; the slot costs its capacity plus 88 bytes.
class slot_budget {
public:
    // Charges the record taking slot `k` (0-based within the block) and returns the block's total.
    size_t charge(size_t k, int32_t data_len)
    {
        if (k == caps_.size()) caps_.push_back(0);
        uint32_t& cap = caps_[k];
        const uint64_t len = data_len > 0 ? (uint64_t)data_len : 0;
        if (len > cap || len * 4 < cap) cap = pow2_at_least(len);
        used_ += (size_t)cap + 88;
        return used_;
    }
    void new_block() { used_ = 0; }

private:
    // At most 2^31, which a uint32_t holds: data lengths are int32.
    static uint32_t pow2_at_least(uint64_t n)
    {
        uint64_t c = n > 0 ? 1 : 0;
        while (c < n) c <<= 1;
        return (uint32_t)c;
    }
    std::vector<uint32_t> caps_;  // one per slot: 4 bytes beside each record held
    size_t used_ = 0;
};

}  // namespace

namespace {

int sort_run(const bam_sort_options& o)
{
    const int by_qname = o.by_qname;
    const char* fn = o.in;
    const char* prefix = o.prefix;
    const std::string out = o.to_stdout   ? std::string("-")
                            : o.full_path ? std::string(prefix)
                                          : std::string(prefix) + ".bam";
    if (knet_output_is_input("bam_sort_core", out.c_str(), 1, &fn)) return -1;
    sort_input in;
    in.fp = bgzf_open_std(fn, "r");
    if (!in.fp) {
        if (errno == ENOMEM) return no_memory();
        knet_explain_input(fn);
        std::fprintf(stderr, "[bam_sort_core] fail to open file %s\n", fn);
        return -1;
    }
    in.h = bam_header_read(in.fp);
    if (!in.h) {
        if (bgzf_errcode(in.fp) & BGZF_ERR_MEMORY) return no_memory();
        knet_explain_input(fn);  // a directory opens, and fails only here
        return -1;
    }
    if (change_SO(in.h, by_qname ? "queryname" : "coordinate") < 0) return no_memory();
    fork_join team(o.n_threads);  // sorts and writes the blocks; its threads start with the first
    const int n_threads = team.width();
    const size_t budget = o.max_mem > SIZE_MAX / (size_t)n_threads ? SIZE_MAX : o.max_mem * (size_t)n_threads;
    // What the records need comes first: the threads then take what is left, or go without.
    in.recs.reserve(65536);
    if (!in.arena.start(budget) || !(in.b = bam_new1())) return no_memory();
    // The threads inflate and check the input's records while this one gathers them (a refusal
    // reads without them, or with threads that only inflate).
    in.ahead = bam_read_ahead_for(in.fp, n_threads);

    temp_files temps;
    int n_files = 0;
    slot_budget mem;
    int r;
    for (;;) {
        const bam1* b = in.b;
        if (in.ahead)
            b = bam_read_ahead_next(in.ahead, &r);
        else if ((r = bam_read1(in.fp, in.b)) < 0)
            b = nullptr;
        if (!b) break;
        packed_rec* p = in.arena.add(b);
        if (!p) return no_memory();
        in.recs.push_back(p);
        if (mem.charge(in.recs.size() - 1, b->data_len) >= budget) {
            n_files = sort_blocks(n_files, in.recs.size(), in.recs.data(), by_qname, prefix, in.h, team, &temps);
            if (n_files < 0) return -1;
            mem.new_block();
            in.recs.clear();
            in.arena.reset();
        }
    }
    bam_read_ahead_stop(in.ahead);
    in.ahead = nullptr;
    // Sorting what was read would pass part of the input off as all of it.
    if (r == BAM_READ_NO_MEMORY) return no_memory();
    if (r != -1) {
        bam_name_damaged_input(fn);
        std::fprintf(stderr, "[bam_sort_core] truncated or corrupt input file. Abort.\n");
        return -1;
    }

    const size_t k = in.recs.size();
    if (n_files == 0) {
        sort_records(in.recs.data(), k, team, by_qname);
        const int r =
            write_buffer(out.c_str(), bam_merge_write_mode(o.level), k, in.recs.data(), in.h, team, false, nullptr);
        return r == kNoMemory ? no_memory() : r;
    }
    if (k > 0) {
        n_files = sort_blocks(n_files, k, in.recs.data(), by_qname, prefix, in.h, team, &temps);
        if (n_files < 0) return -1;
    }
    in.arena.release();
    std::vector<packed_rec*>().swap(in.recs);
    std::fprintf(stderr, "[bam_sort_core] merging from %d files...\n", (int)temps.names.size());
    if (merge_in_passes(&temps, &n_files, prefix, by_qname) < 0) return -1;
    std::vector<char*> names;
    for (std::string& s : temps.names) names.push_back(&s[0]);
    bam_merge_options m;
    m.by_qname = by_qname;
    m.out = out.c_str();
    m.n_in = (int)names.size();
    m.in = names.data();
    m.n_threads = n_threads;
    m.level = o.level;
    m.flag = MERGE_TAKEBACK;
    m.write_failure = kWriteFailure;
    m.no_memory = kNoMemoryLine;
    return bam_merge_run(&m);
}

}  // namespace

int bam_sort_run(const bam_sort_options* opts)
{
    // Memory that runs out where no result says so (a container that cannot grow) ends the sort
    // here: every file it made is given back as the stack unwinds, and what it wrote of its
    // output does not look complete.
    try {
        return sort_run(*opts);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}

int bam_sort_core_ext(int is_by_qname, const char* fn, const char* prefix, size_t max_mem, int is_stdout, int n_threads,
                      int level, int full_path)
{
    const bam_sort_options o{is_by_qname, fn, prefix, max_mem, is_stdout, n_threads, level, full_path};
    return bam_sort_run(&o);
}

int bam_sort_core(int is_by_qname, const char* fn, const char* prefix, size_t max_mem)
{
    return bam_sort_core_ext(is_by_qname, fn, prefix, max_mem, 0, 0, -1, 0);
}

int bam_sort_parse_mem(const char* text, size_t* out) { return cmdopt_parse_size(text, out); }

// ---------------------------------------------------------------------------------------------
// The command

namespace {

int sort_usage()
{
    std::fputs("\n", stderr);
    std::fputs("Usage:   alnkit sort [options] <in.bam> <out.prefix>\n\n", stderr);
    std::fputs("Options: -n        sort by read name\n", stderr);
    std::fputs("         -f        use <out.prefix> as full file name instead of prefix\n", stderr);
    std::fputs("         -o        final output to stdout\n", stderr);
    std::fputs("         -l INT    compression level, from 0 to 9 [-1]\n", stderr);
    std::fputs("         -@ INT    number of sorting and compression threads [1]\n", stderr);
    std::fputs("         -m INT    max memory per thread; suffix K/M/G recognized [768M]\n", stderr);
    std::fputs("\n", stderr);
    return 1;
}

}  // namespace

int bam_sort(int argc, char* argv[])
{
    bam_sort_options o;
    int c;
    while ((c = getopt(argc, argv, "fnom:@:l:")) >= 0) {
        switch (c) {
        case 'f': o.full_path = 1; break;
        case 'o': o.to_stdout = 1; break;
        case 'n': o.by_qname = 1; break;
        case 'm':
            // A size that does not parse must not quietly mean something else (0 makes a block of
            // every record).
            if (bam_sort_parse_mem(optarg, &o.max_mem) != 0) {
                std::fprintf(stderr,
                             "[bam_sort] invalid memory size '%s': a number of bytes with an optional K, M or G "
                             "is expected.\n",
                             optarg);
                return 1;
            }
            break;
        case '@':
            if (bgzf_threads_option("bam_sort", optarg, &o.n_threads) != 0) return 1;
            break;
        case 'l':
            if (cmdopt_int("bam_sort", "-l", optarg, &o.level) != 0) return 1;
            break;
        case '?': return sort_usage();  // an unknown option or a missing argument, after getopt's line
        }
    }
    if (optind + 2 > argc) return sort_usage();
    o.in = argv[optind];
    o.prefix = argv[optind + 1];
    return bam_sort_run(&o) == 0 ? 0 : 1;
}
