#include "commands/bam_rmdup.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/knetfile.h"

namespace {

// A library's best table is emptied at a position change once it holds this many keys.
constexpr size_t best_flush_size = 262144;

struct lib_entry {
    int64_t n_checked = 0, n_removed = 0;
    // Position << 32 | insert size to the index of the kept leftmost mate in the best stack.
    std::unordered_map<uint64_t, size_t> best_hash;
};

using lib_table = std::map<std::string, lib_entry>;

struct best_entry {
    bam1* b;         // owned
    lib_entry* lib;  // the library whose table names it
    uint64_t key;
};

// Record buffers are recycled: kept mates are swapped in from the reading buffer, and written
// ones go back to the pool.
struct pe_state {
    samfile* out;
    lib_table libs;
    std::unordered_map<const char*, lib_entry*> lib_of;  // the header's LB text to its entry
    std::vector<best_entry> stack;
    std::vector<bam1*> pool;
    std::unordered_set<std::string> del_set;
    std::string name;  // reused lookup key
    bam1* b = nullptr;

    pe_state()
    {
        stack.reserve(65536);
        del_set.reserve(1048576);
    }
    ~pe_state()
    {
        for (best_entry& e : stack) bam_free1(e.b);
        for (bam1* p : pool) bam_free1(p);
        bam_free1(b);
    }
    bam1* spare()
    {
        if (pool.empty()) return bam_new1();
        bam1* p = pool.back();
        pool.pop_back();
        return p;
    }
};

// A reading buffer taken for the record that becomes a kept mate, freed should the tables fail
// to take that record.
struct spare_record {
    bam1* b;
    explicit spare_record(bam1* rec) : b(rec) {}
    spare_record(const spare_record&) = delete;
    spare_record& operator=(const spare_record&) = delete;
    ~spare_record() { bam_free1(b); }
    bam1* release()
    {
        bam1* r = b;
        b = nullptr;
        return r;
    }
};

lib_entry* get_aux(lib_table& libs, const char* name) { return &libs[name]; }

lib_entry* library_of(pe_state& s, bam_header* h, const bam1* b)
{
    return bam_library_entry(s.lib_of, h, b, [&s](const char* name) { return get_aux(s.libs, name); });
}

// Writes the kept mates in the order they were first kept and drops their keys, so that no
// table names a record that is gone. Returns 0, or the BAM_RMDUP_* code of a failed write.
int dump_best(pe_state& s)
{
    int ret = 0;
    for (best_entry& e : s.stack) {
        if (ret == 0) ret = bam_rmdup_write(s.out, e.b);
        e.lib->best_hash.erase(e.key);
        s.pool.push_back(e.b);
    }
    s.stack.clear();
    return ret;
}

void clear_best(lib_table& libs, size_t size)
{
    for (auto& kv : libs)
        if (kv.second.best_hash.size() >= size) kv.second.best_hash.clear();
}

void clear_del_set(std::unordered_set<std::string>& del_set) { del_set.clear(); }

uint64_t qual_sum(const bam1* b)
{
    uint64_t sum = 0;
    const uint8_t* q = bam1_qual(b);
    for (int32_t i = 0; i < b->core.l_qseq; ++i) sum += q[i];
    return sum;
}

// Adds a read name to the removal set; false when it was there already.
bool mark_removed(pe_state& s, const bam1* b)
{
    s.name.assign(bam1_qname(b));
    return s.del_set.insert(s.name).second;
}

}  // namespace

namespace {

int rmdup_pass(samfile* in, samfile* out)
{
    pe_state s;
    s.out = out;
    s.b = bam_new1();
    if (!s.b) return BAM_RMDUP_ERR_MEMORY;
    bam_header* h = in->header;
    int32_t last_tid = -1, last_pos = -1;
    bool unplaced_seen = false;  // unplaced reads sort after every placed one
    int ret = BAM_RMDUP_OK;
    int r, w;
    while ((r = samread(in, s.b)) >= 0) {
        const bam1_core& c = s.b->core;
        if (c.tid < 0) {
            unplaced_seen = true;
        } else if (unplaced_seen) {
            ret = BAM_RMDUP_ERR_UNSORTED;
            break;
        }
        if (c.tid != last_tid || c.pos != last_pos) {
            // Kept mates are only final once their position has passed: an earlier position
            // coming back would meet tables that no longer know it.
            if (c.tid >= 0 && (c.tid < last_tid || (c.tid == last_tid && c.pos < last_pos))) {
                ret = BAM_RMDUP_ERR_UNSORTED;
                break;
            }
            if ((w = dump_best(s)) < 0) return w;
            clear_best(s.libs, best_flush_size);
            if (c.tid != last_tid) {
                clear_best(s.libs, 0);
                if (!s.del_set.empty()) {
                    std::fprintf(stderr, "[bam_rmdup_core] %llu unmatched pairs\n",
                                 (unsigned long long)s.del_set.size());
                    clear_del_set(s.del_set);
                }
                if (c.tid == -1) {
                    // The unplaced reads at the end of a sorted file pass through; a placed
                    // read after them is out of order, and its duplicates would all be kept.
                    do {
                        if (s.b->core.tid >= 0) {
                            ret = BAM_RMDUP_ERR_UNSORTED;
                            break;
                        }
                        if ((w = bam_rmdup_write(out, s.b)) < 0) return w;
                    } while ((r = samread(in, s.b)) >= 0);
                    break;
                }
                std::fprintf(stderr, "[bam_rmdup_core] processing reference %s...\n", h->target_name[c.tid]);
                last_tid = c.tid;
            }
        }
        last_pos = c.pos;
        const uint16_t f = c.flag;
        if (!(f & BAM_FLAG_PAIRED) || (f & (BAM_FLAG_UNMAPPED | BAM_FLAG_MATE_UNMAPPED)) ||
            (c.mtid >= 0 && c.tid != c.mtid)) {
            if ((w = bam_rmdup_write(out, s.b)) < 0) return w;
            continue;
        }
        if (c.isize <= 0) {
            // The rightmost mate follows the decision made on its leftmost mate.
            s.name.assign(bam1_qname(s.b));
            auto it = s.del_set.find(s.name);
            if (it != s.del_set.end()) {
                s.del_set.erase(it);
            } else if ((w = bam_rmdup_write(out, s.b)) < 0) {
                return w;
            }
            continue;
        }
        lib_entry* lib = library_of(s, h, s.b);
        if (!lib) return BAM_RMDUP_ERR_MEMORY;  // a table without the read groups that did not fit
        ++lib->n_checked;
        const uint64_t key = (uint64_t)(uint32_t)c.pos << 32 | (uint32_t)c.isize;
        auto it = lib->best_hash.find(key);
        if (it == lib->best_hash.end()) {
            spare_record next(s.spare());
            if (!next.b) return BAM_RMDUP_ERR_MEMORY;
            lib->best_hash.emplace(key, s.stack.size());
            s.stack.push_back({s.b, lib, key});
            s.b = next.release();
            continue;
        }
        ++lib->n_removed;
        bam1*& kept = s.stack[it->second].b;
        const bam1* incoming = s.b;
        bool fresh;
        if (qual_sum(kept) < qual_sum(s.b)) {
            fresh = mark_removed(s, kept);
            std::swap(kept, s.b);  // the better pair keeps the first one's place in the stack
        } else {
            fresh = mark_removed(s, s.b);
        }
        if (!fresh)
            std::fprintf(stderr, "[bam_rmdup_core] inconsistent BAM file for pair '%s'. Continue anyway.\n",
                         bam1_qname(incoming));
    }
    if ((w = dump_best(s)) < 0) return w;
    bam_rmdup_print_libraries("bam_rmdup_core", s.libs);
    if (ret == BAM_RMDUP_OK && r < -1) ret = r == BAM_READ_NO_MEMORY ? BAM_RMDUP_ERR_MEMORY : BAM_RMDUP_ERR_READ;
    return ret;
}

}  // namespace

int bam_rmdup_core(samfile* in, samfile* out)
{
    // The tables and the stack grow with the input: memory that cannot be had where no result
    // says so ends the pass here, what the state holds released as it unwinds.
    try {
        return rmdup_pass(in, out);
    } catch (const std::bad_alloc&) {
        return BAM_RMDUP_ERR_MEMORY;
    }
}

namespace {

// The command's one message for memory that cannot be had, in either mode and wherever it ran
// out. Returns 1, the run's status.
int no_memory()
{
    std::fprintf(stderr, "[bam_rmdup] out of memory.\n");
    return 1;
}

int rmdup_usage()
{
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:  alnkit rmdup [-sS] <input.srt.bam> <output.bam>\n\n");
    std::fprintf(stderr, "Option: -s    rmdup for SE reads\n");
    std::fprintf(stderr, "        -S    treat PE reads as SE in rmdup (force -s)\n\n");
    return 1;
}

}  // namespace

int bam_rmdup(int argc, char* argv[])
{
    bool is_se = false, force_se = false;
    int c;
    optind = 0;
    while ((c = getopt(argc, argv, "sS")) >= 0) {
        if (c == 's') is_se = true;
        if (c == 'S') is_se = force_se = true;
        if (c == '?') return rmdup_usage();  // after getopt's line
    }
    if (optind + 2 > argc) return rmdup_usage();
    const char* in_fn = argv[optind];
    const char* out_fn = argv[optind + 1];
    if (knet_output_is_input("bam_rmdup", out_fn, 1, &in_fn)) return 1;
    errno = 0;
    samfile* in = samopen(in_fn, "rb", nullptr);
    samfile* out = in && in->header ? samopen(out_fn, "wb", in->header) : nullptr;
    if (!out) {
        // A file that cannot be held in memory is not at fault; an input that is not BAM is.
        if ((!in || in->header) && errno == ENOMEM) {
            samclose(in);
            return no_memory();
        }
        if (!in || !in->header)
            knet_explain_input(in_fn);
        else
            knet_explain_output(out_fn);
        std::fprintf(stderr, "[bam_rmdup] fail to read/write input files\n");
        samclose(in);
        return 1;
    }
    int r = is_se ? bam_rmdupse_core(in, out, force_se) : bam_rmdup_core(in, out);
    samclose(in);
    // What was written before a failure is not the whole result: it must not read as a whole file.
    const int closed = r == BAM_RMDUP_OK ? samclose(out) : samclose_incomplete(out);
    const int err = closed < 0 ? errno : 0;  // why the output could not be written
    // The last blocks that could not get their memory are no fault of the file.
    if (r == BAM_RMDUP_OK && closed == -2) r = BAM_RMDUP_ERR_MEMORY;
    switch (r) {
    case BAM_RMDUP_OK: break;
    case BAM_RMDUP_ERR_READ: std::fprintf(stderr, "[bam_rmdup] truncated input file %s.\n", in_fn); return 1;
    case BAM_RMDUP_ERR_UNSORTED:
        std::fprintf(stderr, "[bam_rmdup] input file %s is not sorted by coordinate.\n", in_fn);
        return 1;
    case BAM_RMDUP_ERR_MEMORY: return no_memory();
    default: break;
    }
    if (r != BAM_RMDUP_OK || closed < 0) {
        knet_explain_write(out_fn, err);
        std::fprintf(stderr, "[bam_rmdup] fail to write file %s.\n", out_fn);
        return 1;
    }
    return 0;
}
