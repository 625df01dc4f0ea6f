#include "commands/bam_rmdupse.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"

namespace {

// At an ordinary record the queue is flushed only once it holds more entries than this.
constexpr size_t flush_size = 1048576;
// Flushes everything: the end of a reference or of the input.
constexpr int32_t final_position = 2147483647;

struct lib_entry;

struct queue_entry {
    int32_t endpos = 0;
    uint32_t score : 31;
    uint32_t discarded : 1;
    bam1* b = nullptr;         // owned
    lib_entry* lib = nullptr;  // the library whose table names this entry, or NULL
    int32_t key = 0;           // its key there
    uint64_t serial = 0;       // input order
    queue_entry() : score(0), discarded(0) {}
};

struct lib_entry {
    int64_t n_checked = 0, n_removed = 0;
    std::unordered_map<int32_t, queue_entry*> best_f;  // forward reads by start
    std::unordered_map<int32_t, queue_entry*> best_r;  // reverse reads by end
    // Reverse keys dropped from best_r since the last flush, indexed only when a read needs
    // them (see se_state::dropped_r).
    std::unordered_map<int32_t, queue_entry*> dropped_r_index;
};

using lib_table = std::map<std::string, lib_entry>;

// Entries, with their record buffers, are recycled, so a long run allocates nothing per record.
struct se_state {
    samfile* out;
    lib_table libs;
    std::unordered_map<const char*, lib_entry*> lib_of;  // the header's LB text to its entry
    std::deque<queue_entry*> queue;
    // The queued entries that were given a key, in input order: the oldest keys are dropped as
    // soon as no later read of a sorted input can share them, which keeps the tables small.
    std::deque<queue_entry*> keyed;
    // A reverse read whose CIGAR steps back (B) can end before it starts, and so before the
    // current position: the reverse keys dropped as out of reach are kept here until the next
    // flush, when they would have left the tables anyway. Appending costs nothing per read;
    // only such a read pays for indexing them.
    std::vector<std::pair<lib_entry*, queue_entry*>> dropped_r;
    size_t dropped_r_indexed = 0;
    uint64_t next_serial = 0;
    std::vector<queue_entry*> spare;
    std::vector<queue_entry*> all;  // every entry ever made, for the final release
    bam1* b = nullptr;              // the record being read; swapped into queue entries

    ~se_state()
    {
        for (queue_entry* e : all) {
            bam_free1(e->b);
            delete e;
        }
        bam_free1(b);
    }

    queue_entry* new_entry()
    {
        if (!spare.empty()) {
            queue_entry* e = spare.back();
            spare.pop_back();
            return e;
        }
        bam1* rec = bam_new1();
        auto* e = rec ? new (std::nothrow) queue_entry : nullptr;
        if (!e) {
            bam_free1(rec);
            return nullptr;
        }
        e->b = rec;
        try {
            all.push_back(e);
        } catch (const std::bad_alloc&) {
            bam_free1(rec);
            delete e;
            throw;
        }
        return e;
    }

    // Appends the record being read; the entry's old buffer becomes the reading buffer.
    queue_entry* push(int32_t endpos, uint32_t score, lib_entry* lib, int32_t key)
    {
        queue_entry* e = new_entry();
        if (!e) return nullptr;
        std::swap(e->b, b);
        e->endpos = endpos;
        e->score = score;
        e->discarded = 0;
        e->lib = lib;
        e->key = key;
        e->serial = next_serial++;
        queue.push_back(e);
        if (lib) keyed.push_back(e);
        return e;
    }
};

lib_entry* get_aux(lib_table& libs, const char* name) { return &libs[name]; }

lib_entry* library_of(se_state& s, bam_header* h, const bam1* b)
{
    return bam_library_entry(s.lib_of, h, b, [&s](const char* name) { return get_aux(s.libs, name); });
}

// The table (and key) through which an entry is found, when it still names this entry.
void forget(queue_entry* e)
{
    if (!e->lib) return;
    auto& table = bam1_strand(e->b) ? e->lib->best_r : e->lib->best_f;
    auto it = table.find(e->key);
    if (it != table.end() && it->second == e) table.erase(it);
    e->lib = nullptr;
}

// Writes queued records from the head up to the first one whose duplicates may still come:
// a reverse read ending past `pos`, or a forward read in a table starting at or past `pos`
// (a later duplicate would otherwise find its recycled entry). Runs only with more than
// flush_size entries queued or at final_position. Returns 0, or the BAM_RMDUP_* code of a failed
// write.
int dump_alignment(se_state& s, int32_t pos)
{
    if (s.queue.size() <= flush_size && pos != final_position) return 0;
    uint64_t removed_to = 0;
    bool removed = false;
    while (!s.queue.empty()) {
        queue_entry* e = s.queue.front();
        if (!e->discarded) {
            const bool reverse = bam1_strand(e->b);
            if (reverse && e->endpos > pos) break;
            if (!reverse && e->lib && e->b->core.pos >= pos) break;
            if (const int w = bam_rmdup_write(s.out, e->b)) return w;
        }
        forget(e);
        removed_to = e->serial;
        removed = true;
        s.queue.pop_front();
        s.spare.push_back(e);
    }
    while (removed && !s.keyed.empty() && s.keyed.front()->serial <= removed_to) s.keyed.pop_front();
    s.dropped_r.clear();
    s.dropped_r_indexed = 0;
    for (auto& kv : s.libs) {
        if (!kv.second.dropped_r_index.empty()) kv.second.dropped_r_index.clear();
        for (auto* table : {&kv.second.best_f, &kv.second.best_r}) {
            for (auto it = table->begin(); it != table->end();) {
                if (it->second->endpos <= pos) {
                    it->second->lib = nullptr;
                    it = table->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    return 0;
}

// Drops the keys that no later read of a sorted input can meet: forward starts and reverse ends
// before `pos`, from the oldest until one is still in reach. Reverse keys go to dropped_r, for
// the rare read that ends before it starts.
void prune_keys(se_state& s, int32_t pos)
{
    while (!s.keyed.empty()) {
        queue_entry* e = s.keyed.front();
        if (e->lib && (bam1_strand(e->b) ? e->endpos : e->b->core.pos) >= pos) break;
        if (e->lib && bam1_strand(e->b)) s.dropped_r.emplace_back(e->lib, e);
        forget(e);
        s.keyed.pop_front();
    }
}

int rmdupse_pass(samfile* in, samfile* out, int force_single)
{
    se_state s;
    s.out = out;
    s.b = bam_new1();
    if (!s.b) return BAM_RMDUP_ERR_MEMORY;
    bam_header* h = in->header;
    int32_t last_tid = -2;
    int32_t placed_tid = -1, placed_pos = -1;  // the last record with a reference
    bool unplaced_seen = false;                // unplaced records sort after every placed one
    int ret = BAM_RMDUP_OK;
    int r;
    while ((r = samread(in, s.b)) >= 0) {
        const bam1_core& c = s.b->core;
        // Keys are dropped once the position has passed them, so a position coming back would
        // find no duplicates at all.
        if (c.tid >= 0) {
            if (unplaced_seen || c.tid < placed_tid || (c.tid == placed_tid && c.pos < placed_pos)) {
                ret = BAM_RMDUP_ERR_UNSORTED;
                break;
            }
            placed_tid = c.tid, placed_pos = c.pos;
        } else {
            unplaced_seen = true;
        }
        const int32_t endpos = bam_calend(&c, bam1_cigar(s.b));
        uint64_t sum = 0;
        const uint8_t* q = bam1_qual(s.b);
        for (int32_t i = 0; i < c.l_qseq; ++i) sum += q[i];
        const uint32_t score = (uint32_t)(sum & 0x7fffffff);

        int flushed = 0;
        if (c.tid == last_tid) {
            flushed = dump_alignment(s, c.pos);
        } else if (last_tid < 0) {
            last_tid = c.tid;
        } else {
            flushed = dump_alignment(s, final_position);
            last_tid = c.tid;
        }
        if (flushed < 0) return flushed;

        if ((c.flag & BAM_FLAG_UNMAPPED) || (!force_single && (c.flag & BAM_FLAG_PAIRED))) {
            if (!s.push(endpos, score, nullptr, 0)) return BAM_RMDUP_ERR_MEMORY;
            continue;
        }
        prune_keys(s, c.pos);
        lib_entry* lib = library_of(s, h, s.b);
        if (!lib) return BAM_RMDUP_ERR_MEMORY;  // a table without the read groups that did not fit
        ++lib->n_checked;
        const bool reverse = bam1_strand(s.b);
        auto& table = reverse ? lib->best_r : lib->best_f;
        const int32_t key = reverse ? endpos : c.pos;
        auto it = table.find(key);
        auto* found_in = &table;
        if (it == table.end() && reverse && key < c.pos) {
            // Only a read that ends before it starts can meet a dropped key.
            for (; s.dropped_r_indexed < s.dropped_r.size(); ++s.dropped_r_indexed) {
                const auto& d = s.dropped_r[s.dropped_r_indexed];
                d.first->dropped_r_index[d.second->key] = d.second;
            }
            found_in = &lib->dropped_r_index;
            it = found_in->find(key);
        }
        if (it == found_in->end()) {
            queue_entry* e = s.push(endpos, score, lib, key);
            if (!e) return BAM_RMDUP_ERR_MEMORY;
            table.emplace(key, e);
            continue;
        }
        ++lib->n_removed;
        queue_entry* p = it->second;
        if (p->score >= score) continue;  // the new record is dropped
        if (reverse) {
            // The better read is written at its own place in the input order.
            p->discarded = 1;
            p->lib = nullptr;
            // A dropped key stays where it was found: no ordinary read can reach it.
            queue_entry* e = s.push(endpos, score, found_in == &table ? lib : nullptr, key);
            if (!e) return BAM_RMDUP_ERR_MEMORY;
            it->second = e;
        } else {
            // The better read takes the place of the first one.
            p->score = score;
            p->endpos = endpos;
            std::swap(p->b, s.b);
        }
    }
    if (const int w = dump_alignment(s, final_position)) return w;
    bam_rmdup_print_libraries("bam_rmdupse_core", s.libs);
    if (ret == BAM_RMDUP_OK && r < -1) ret = r == BAM_READ_NO_MEMORY ? BAM_RMDUP_ERR_MEMORY : BAM_RMDUP_ERR_READ;
    return ret;
}

}  // namespace

int bam_rmdupse_core(samfile* in, samfile* out, int force_single)
{
    // The queue and the tables grow with the input: memory that cannot be had where no result
    // says so ends the pass here, what the state holds released as it unwinds.
    try {
        return rmdupse_pass(in, out, force_single);
    } catch (const std::bad_alloc&) {
        return BAM_RMDUP_ERR_MEMORY;
    }
}
