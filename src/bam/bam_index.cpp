#include "bam/bam_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bam/byte_order.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"

// Notes on the index:
// - Chunks hold virtual offsets taken with bgzf_tell between records, so a chunk end equals the
//   start of the record that follows it, and an iterator reading a chunk lands on its end exactly.
// - The linear index covers every placed record over the span the iterator tests (bam_calend, or
//   one base for a record without CIGAR), unmapped reads placed at their mate included. Leaving
//   those out lets a query start reading after them: the first mapped record touching a window
//   may follow an unmapped one at the same position in the file.

namespace {

const uint32_t kNoBin = 0xffffffffu;
const char kMagic[4] = {'B', 'A', 'I', '\1'};

// ---- building ----

struct record_deleter {
    void operator()(bam1* b) const { bam_free1(b); }
};
using record_ptr = std::unique_ptr<bam1, record_deleter>;

struct index_deleter {
    void operator()(bam_idx* idx) const { bam_index_destroy(idx); }
};
using index_ptr = std::unique_ptr<bam_idx, index_deleter>;

void add_chunk(std::map<uint32_t, bam_bin_list>& bins, uint32_t bin, uint64_t beg, uint64_t end)
{
    bins[bin].push_back(bam_chunk{beg, end});
}

// Marks windows first..last (none when first > last) that no earlier record touched, then makes
// the window count follow this record, even when that shrinks it.
void add_windows(bam_linear_index& li, uint32_t first, uint32_t last, uint64_t offset)
{
    size_t need = (size_t)last + 1;
    if (li.offset.size() < need) {
        size_t cap = 1;
        while (cap < need) cap <<= 1;
        li.offset.resize(cap, 0);
    }
    for (uint32_t w = first; w <= last; ++w)
        if (li.offset[w] == 0) li.offset[w] = offset;
    li.n = (int32_t)need;
}

// Adds the two pseudo-bin chunks of a finished reference.
void add_stats(std::map<uint32_t, bam_bin_list>& bins, uint64_t beg, uint64_t end, uint64_t mapped, uint64_t unmapped)
{
    add_chunk(bins, BAM_PSEUDO_BIN, beg, end);
    add_chunk(bins, BAM_PSEUDO_BIN, mapped, unmapped);
}

// Joins chunks of one bin that meet inside a BGZF block; the pseudo-bin holds statistics.
void merge_chunks(bam_idx* idx)
{
    for (auto& bins : idx->bins) {
        for (auto& kv : bins) {
            if (kv.first == BAM_PSEUDO_BIN) continue;
            bam_bin_list& list = kv.second;
            size_t kept = 0;
            for (size_t k = 1; k < list.size(); ++k) {
                if (list[kept].v >> 16 == list[k].u >> 16)
                    list[kept].v = list[k].v;
                else
                    list[++kept] = list[k];
            }
            if (!list.empty()) list.resize(kept + 1);
        }
    }
}

void fill_gaps(bam_idx* idx)
{
    for (bam_linear_index& li : idx->linear)
        for (int32_t w = 1; w < li.n; ++w)
            if (li.offset[(size_t)w] == 0) li.offset[(size_t)w] = li.offset[(size_t)w - 1];
}

// Why a record cannot be indexed, or NULL. Records without a reference are checked only for
// their index.
const char* record_fault(const bam1_core& c, int32_t n_ref)
{
    if (c.tid < -1 || c.tid >= n_ref) return "reference index out of range";
    if (c.tid < 0) return nullptr;
    if (c.pos >= (1 << 29)) return "position at or beyond 2^29";
    if (c.pos < 0 && !(c.flag & BAM_FLAG_UNMAPPED)) return "negative position of a mapped record";
    if (c.bin > BAM_MAX_BIN) return "bin out of range";
    return nullptr;
}

// ---- the file layout ----

void put_u32(std::string& out, uint32_t v)
{
    uint8_t b[4];
    le_store_u32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}
void put_u64(std::string& out, uint64_t v)
{
    uint8_t b[8];
    le_store_u64(b, v);
    out.append(reinterpret_cast<const char*>(b), 8);
}

// Reads the layout from memory, every count checked against the bytes left.
class index_parser {
public:
    index_parser(const uint8_t* p, size_t n) : p_(p), left_(n) {}

    bam_idx* parse()
    {
        if (left_ < 4 || std::memcmp(p_, kMagic, 4) != 0) {
            std::fprintf(stderr, "[bam_index_load] wrong magic number.\n");
            return nullptr;
        }
        skip(4);
        index_ptr idx(new bam_idx);
        int32_t n_ref;
        // Every reference takes at least its two counts.
        if (!count(&n_ref, 8)) return damaged();
        idx->n = n_ref;
        idx->bins.resize((size_t)n_ref);
        idx->linear.resize((size_t)n_ref);
        for (int32_t r = 0; r < n_ref; ++r) {
            int32_t n_bin;
            if (!count(&n_bin, 8)) return damaged();
            auto& bins = idx->bins[(size_t)r];
            for (int32_t k = 0; k < n_bin; ++k) {
                uint32_t bin;
                int32_t n_chunk;
                if (left_ < 4) return damaged();
                bin = u32();
                if (!count(&n_chunk, 16)) return damaged();
                bam_bin_list& list = bins[bin];  // a repeated bin keeps the chunks of both
                list.reserve(list.size() + (size_t)n_chunk);
                for (int32_t j = 0; j < n_chunk; ++j) {
                    uint64_t u = u64();
                    list.push_back(bam_chunk{u, u64()});
                }
            }
            auto pseudo = bins.find(BAM_PSEUDO_BIN);
            if (pseudo != bins.end() && pseudo->second.size() < 2) return damaged();
            int32_t n_intv;
            if (!count(&n_intv, 8)) return damaged();
            bam_linear_index& li = idx->linear[(size_t)r];
            li.n = n_intv;
            li.offset.resize((size_t)n_intv);
            for (int32_t w = 0; w < n_intv; ++w) li.offset[(size_t)w] = u64();
        }
        if (left_ >= 8)
            idx->n_no_coor = u64();
        else if (left_ > 0)
            return damaged();
        return idx.release();
    }

private:
    bam_idx* damaged()
    {
        std::fprintf(stderr, "[bam_index_load] the index file is truncated or damaged.\n");
        return nullptr;
    }
    void skip(size_t n)
    {
        p_ += n;
        left_ -= n;
    }
    uint32_t u32()
    {
        const uint32_t v = le_load_u32(p_);
        skip(4);
        return v;
    }
    uint64_t u64()
    {
        uint64_t lo = u32();
        return lo | (uint64_t)u32() << 32;
    }
    // A count that must be at least 0, followed by at least `unit` bytes per item.
    bool count(int32_t* n, size_t unit)
    {
        if (left_ < 4) return false;
        *n = (int32_t)u32();
        return *n >= 0 && (size_t)*n <= left_ / unit;
    }

    const uint8_t* p_;
    size_t left_;
};

// ---- queries ----

// The bins that can hold records overlapping [beg, end), as ranges of bin numbers: bin 0, then
// each level's bins, in increasing order. Empty when beg >= end.
struct bin_range {
    uint32_t lo, hi;
};
int region_bins(uint32_t beg, uint32_t end, bin_range out[6])
{
    static const uint32_t kLevels[5][2] = {{1, 26}, {9, 23}, {73, 20}, {585, 17}, {4681, 14}};
    if (beg >= end) return 0;
    const uint32_t e = std::min<uint32_t>(end, 1u << 29) - 1;
    int n = 0;
    out[n++] = bin_range{0, 0};
    for (const auto& lv : kLevels) {
        const uint32_t lo = lv[0] + (beg >> lv[1]), hi = lv[0] + (e >> lv[1]);
        if (lo <= hi) out[n++] = bin_range{lo, hi};
    }
    return n;
}

// The smallest offset a record overlapping a region starting at `beg` can have.
uint64_t linear_min(const bam_linear_index& li, int32_t beg)
{
    if (li.n <= 0) return 0;
    const int32_t w = beg >> BAM_LIDX_SHIFT;
    uint64_t min = li.offset[(size_t)std::min(w, li.n - 1)];
    for (int32_t k = std::min(w, li.n) - 1; min == 0 && k >= 0; --k) min = li.offset[(size_t)k];
    return min;
}

// The chunks to read for tid:[beg, end), beg >= 0: sorted, without contained or overlapping
// chunks, and joined where one ends in the block where the next begins.
std::vector<bam_chunk> region_chunks(const bam_idx* idx, int tid, int beg, int end)
{
    std::vector<bam_chunk> out;
    if (tid < 0 || tid >= idx->n || end <= beg) return out;
    bin_range ranges[6];
    const int n_ranges = region_bins((uint32_t)beg, (uint32_t)end, ranges);
    const uint64_t min = linear_min(idx->linear[(size_t)tid], beg);
    const auto& map = idx->bins[(size_t)tid];
    // Walking the bin map range by range visits the listed bins present in it, in list order,
    // without looking up the up to 37449 bins of a whole-reference region one by one.
    std::vector<bam_chunk> found;
    for (int r = 0; r < n_ranges; ++r) {
        for (auto it = map.lower_bound(ranges[r].lo); it != map.end() && it->first <= ranges[r].hi; ++it)
            for (const bam_chunk& c : it->second)
                if (c.v > min) found.push_back(c);
    }
    if (found.empty()) return out;
    std::sort(found.begin(), found.end(),
              [](const bam_chunk& a, const bam_chunk& b) { return a.u < b.u || (a.u == b.u && a.v < b.v); });
    std::vector<bam_chunk> kept;
    kept.reserve(found.size());
    for (const bam_chunk& c : found)
        if (kept.empty() || c.v > kept.back().v) kept.push_back(c);
    for (size_t k = 1; k < kept.size(); ++k)
        if (kept[k - 1].v >= kept[k].u) kept[k - 1].v = kept[k].u;
    out.reserve(kept.size());
    for (const bam_chunk& c : kept) {
        if (!out.empty() && out.back().v >> 16 == c.u >> 16)
            out.back().v = c.v;
        else
            out.push_back(c);
    }
    return out;
}

bam_chunk* chunk_array(const std::vector<bam_chunk>& v)
{
    if (v.empty()) return nullptr;
    bam_chunk* a = new bam_chunk[v.size()];
    std::copy(v.begin(), v.end(), a);
    return a;
}

int bai_file_loads(const char* path, void*)
{
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) return 0;
    bam_idx* idx = bam_index_load_core(fp);
    std::fclose(fp);
    bam_index_destroy(idx);
    return idx != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// bam_index_core without its handler of memory that a container could not get: NULL with *code
// BAM_INDEX_ERR_MEMORY (nothing printed) or BAM_INDEX_ERR_FILE (after the message).
bam_idx* build_index(bgzf_stream* fp, int* code)
{
    *code = BAM_INDEX_ERR_MEMORY;
    bam_header* h = bam_header_read(fp);
    if (h == nullptr) {
        if (bgzf_errcode(fp) & BGZF_ERR_MEMORY) return nullptr;
        *code = BAM_INDEX_ERR_FILE;
        std::fprintf(stderr, "[bam_index_core] Invalid BAM header.\n");
        return nullptr;
    }
    const int32_t n_ref = h->n_targets;
    bam_header_destroy(h);
    index_ptr idx(new bam_idx);
    idx->n = n_ref;
    idx->bins.resize((size_t)n_ref);
    idx->linear.resize((size_t)n_ref);

    record_ptr rec(bam_new1());
    if (!rec) return nullptr;
    *code = BAM_INDEX_ERR_FILE;
    bam1* b = rec.get();
    int32_t last_tid = -1, last_coor = -1;
    uint32_t last_bin = kNoBin;
    int32_t save_tid = -1;
    uint32_t save_bin = kNoBin;
    uint64_t last_off = (uint64_t)bgzf_tell(fp), save_off = last_off, ref_beg = last_off;
    uint64_t n_mapped = 0, n_unmapped = 0, n_no_coor = 0;
    bool at_unplaced = false;
    int ret;
    while ((ret = bam_read1(fp, b)) >= 0) {
        const bam1_core& c = b->core;
        if (const char* fault = record_fault(c, n_ref)) {
            std::fprintf(stderr, "[bam_index_core] the record %s cannot be indexed: %s.\n", bam1_qname(b), fault);
            return nullptr;
        }
        if (c.tid < 0) ++n_no_coor;
        if (last_tid < c.tid || (last_tid >= 0 && c.tid < 0)) {
            last_tid = c.tid;
            last_bin = kNoBin;
        } else if ((uint32_t)last_tid > (uint32_t)c.tid) {
            std::fprintf(stderr, "[bam_index_core] the alignment is not sorted (%s): %d-th chr > %d-th chr\n",
                         bam1_qname(b), last_tid + 1, c.tid + 1);
            return nullptr;
        } else if (c.tid >= 0 && c.pos < last_coor) {
            std::fprintf(stderr, "[bam_index_core] the alignment is not sorted (%s): %u > %u in %d-th chr\n",
                         bam1_qname(b), (uint32_t)last_coor, (uint32_t)c.pos, c.tid + 1);
            return nullptr;
        }
        if (c.tid >= 0 && c.pos >= 0) {
            const uint32_t end = c.n_cigar ? (uint32_t)bam_calend(&c, bam1_cigar(b)) : (uint32_t)c.pos + 1;
            add_windows(idx->linear[(size_t)c.tid], (uint32_t)c.pos >> BAM_LIDX_SHIFT, (end - 1) >> BAM_LIDX_SHIFT,
                        last_off);
        }
        if (c.bin != last_bin) {
            if (save_bin != kNoBin) add_chunk(idx->bins[(size_t)save_tid], save_bin, save_off, last_off);
            if (last_bin == kNoBin && save_tid >= 0) {
                add_stats(idx->bins[(size_t)save_tid], ref_beg, last_off, n_mapped, n_unmapped);
                n_mapped = n_unmapped = 0;
                ref_beg = last_off;
            }
            save_off = last_off;
            save_bin = last_bin = c.bin;
            save_tid = c.tid;
            if (save_tid < 0) {
                at_unplaced = true;
                break;
            }
        }
        const uint64_t after = (uint64_t)bgzf_tell(fp);
        if (after <= last_off) {
            std::fprintf(stderr, "[bam_index_core] bug in BGZF/RAZF: %llx < %llx\n", (unsigned long long)after,
                         (unsigned long long)last_off);
            return nullptr;
        }
        if (c.flag & BAM_FLAG_UNMAPPED)
            ++n_unmapped;
        else
            ++n_mapped;
        last_off = after;
        last_coor = c.pos;
    }
    if (!at_unplaced && save_tid >= 0) {
        const uint64_t end = (uint64_t)bgzf_tell(fp);
        add_chunk(idx->bins[(size_t)save_tid], save_bin, save_off, end);
        add_stats(idx->bins[(size_t)save_tid], ref_beg, end, n_mapped, n_unmapped);
    }
    merge_chunks(idx.get());
    fill_gaps(idx.get());
    if (at_unplaced) {
        while ((ret = bam_read1(fp, b)) >= 0) {
            if (b->core.tid >= 0) {
                std::fprintf(stderr,
                             "[bam_index_core] the alignment is not sorted: reads without coordinates prior "
                             "to reads with coordinates.\n");
                return nullptr;
            }
            if (const char* fault = record_fault(b->core, n_ref)) {
                std::fprintf(stderr, "[bam_index_core] the record %s cannot be indexed: %s.\n", bam1_qname(b), fault);
                return nullptr;
            }
            ++n_no_coor;
        }
    }
    if (ret == BAM_READ_NO_MEMORY) {
        *code = BAM_INDEX_ERR_MEMORY;
        return nullptr;
    }
    // An index of part of a file would silently hide the records after the damage.
    if (ret < -1) {
        bam_name_damaged_input(fp->name);
        std::fprintf(stderr, "[bam_index_core] truncated or corrupt BAM file (%d).\n", ret);
        return nullptr;
    }
    idx->n_no_coor = n_no_coor;
    return idx.release();
}

}  // namespace

bam_idx* bam_index_core(bgzf_stream* fp, int* err)
{
    int code = BAM_INDEX_ERR_FILE;
    bam_idx* idx = nullptr;
    try {
        idx = build_index(fp, &code);
    } catch (const std::bad_alloc&) {
        code = BAM_INDEX_ERR_MEMORY;
    }
    if (idx == nullptr && err) *err = code;
    return idx;
}

int bam_index_save(const bam_idx* idx, FILE* fp)
{
    std::string out(kMagic, 4);
    put_u32(out, (uint32_t)idx->n);
    for (int32_t r = 0; r < idx->n; ++r) {
        const auto& bins = idx->bins[(size_t)r];
        put_u32(out, (uint32_t)bins.size());
        for (const auto& kv : bins) {
            put_u32(out, kv.first);
            put_u32(out, (uint32_t)kv.second.size());
            for (const bam_chunk& c : kv.second) {
                put_u64(out, c.u);
                put_u64(out, c.v);
            }
        }
        const bam_linear_index& li = idx->linear[(size_t)r];
        put_u32(out, (uint32_t)li.n);
        for (int32_t w = 0; w < li.n; ++w) put_u64(out, li.offset[(size_t)w]);
        // Written per reference so that a large index never sits in memory twice.
        if (std::fwrite(out.data(), 1, out.size(), fp) != out.size()) return -1;
        out.clear();
    }
    put_u64(out, idx->n_no_coor);
    if (std::fwrite(out.data(), 1, out.size(), fp) != out.size()) return -1;
    return std::fflush(fp) == 0 && !std::ferror(fp) ? 0 : -1;
}

bam_idx* bam_index_load_core(FILE* fp, int* err)
{
    bam_idx* idx = nullptr;
    int code = BAM_INDEX_ERR_FILE;
    try {
        std::vector<uint8_t> data;
        uint8_t buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.insert(data.end(), buf, buf + n);
        if (std::ferror(fp))
            std::fprintf(stderr, "[bam_index_load] fail to read the index file.\n");
        else
            idx = index_parser(data.data(), data.size()).parse();
    } catch (const std::bad_alloc&) {
        // An index too large for the memory left is no damaged file.
        code = BAM_INDEX_ERR_MEMORY;
    }
    if (idx == nullptr && err) *err = code;
    return idx;
}

namespace {

// Opens the local index of `fn` for reading and gives its name; NULL when no candidate opens.
FILE* open_local_index(const char* fn, std::string* name)
{
    const std::string base = knet_is_remote(fn) ? knet_url_basename(fn) : fn;
    *name = base + ".bai";
    FILE* fp = std::fopen(name->c_str(), "rb");
    if (fp == nullptr && base.size() >= 3 && base.compare(base.size() - 3, 3, "bam") == 0) {
        *name = base;
        name->back() = 'i';
        fp = std::fopen(name->c_str(), "rb");
    }
    return fp;
}

}  // namespace

std::string bam_index_local_path(const char* fn)
{
    std::string name;
    FILE* fp = open_local_index(fn, &name);
    if (fp == nullptr) return std::string();
    std::fclose(fp);
    return name;
}

int bam_index_download_clash(const char* who, const char* out, int n, const char* const* in)
{
    for (int i = 0; i < n; ++i) {
        if (!knet_is_remote(in[i])) continue;
        const std::string base = knet_url_basename(in[i]);
        std::string other = base;
        if (base.size() >= 3 && base.compare(base.size() - 3, 3, "bam") == 0) other.back() = 'i';
        for (const std::string& name : {base, base + ".bai", other})
            if (knet_same_path(name.c_str(), out)) {
                knet_print_output_is_input(who, out, in[i]);
                return 1;
            }
    }
    return 0;
}

bam_idx* bam_index_load_local(const char* fn, int* err)
{
    std::string name;
    FILE* fp = nullptr;
    try {
        fp = open_local_index(fn, &name);
    } catch (const std::bad_alloc&) {
        if (err) *err = BAM_INDEX_ERR_MEMORY;
        return nullptr;
    }
    if (fp == nullptr) {
        if (err) *err = BAM_INDEX_ERR_FILE;
        return nullptr;
    }
    // An index made before its BAM file was last written may point at records that moved.
    if (knet_index_is_older(fileno(fp), fn))
        std::fprintf(stderr, "[bam_index_load] the index file %s is older than the data file %s.\n", name.c_str(), fn);
    bam_idx* idx = bam_index_load_core(fp, err);
    std::fclose(fp);
    return idx;
}

namespace {

// bam_index_load but for memory that its names could not get: NULL with *code as that says.
bam_idx* load_index(const char* fn, int* code)
{
    bam_idx* idx = bam_index_load_local(fn, code);
    if (idx == nullptr && *code == BAM_INDEX_ERR_MEMORY) return nullptr;
    if (idx == nullptr && knet_is_remote(fn)) {
        std::fprintf(stderr, "[bam_index_load] attempting to download the remote index file.\n");
        const std::string url = std::string(fn) + ".bai";
        switch (knet_download(url.c_str(), bai_file_loads, nullptr)) {
        case KNET_DOWNLOAD_OK:
            idx = bam_index_load_local(fn, code);
            if (idx == nullptr && *code == BAM_INDEX_ERR_MEMORY) return nullptr;
            break;
        case KNET_DOWNLOAD_EXISTS: break;  // the local rules have already tried it
        case KNET_DOWNLOAD_NO_NAME:
            std::fprintf(stderr, "[download_from_remote] no file name to save the remote file under.\n");
            break;
        case KNET_DOWNLOAD_OPEN: std::fprintf(stderr, "[download_from_remote] fail to open remote file.\n"); break;
        case KNET_DOWNLOAD_CREATE:
            std::fprintf(stderr, "[download_from_remote] fail to create file in the working directory.\n");
            break;
        default: std::fprintf(stderr, "[download_from_remote] fail to download the remote file.\n"); break;
        }
    }
    if (idx == nullptr) {
        *code = BAM_INDEX_ERR_FILE;
        std::fprintf(stderr, "[bam_index_load] fail to load BAM index.\n");
    }
    return idx;
}

}  // namespace

bam_idx* bam_index_load(const char* fn, int* err)
{
    int code = BAM_INDEX_ERR_FILE;
    bam_idx* idx = nullptr;
    try {
        idx = load_index(fn, &code);
    } catch (const std::bad_alloc&) {
        code = BAM_INDEX_ERR_MEMORY;
    }
    if (idx == nullptr && err) *err = code;
    return idx;
}

bam_idx* bam_index_load_for(const char* fn, int32_t n_targets, int* err)
{
    bam_idx* idx = bam_index_load(fn, err);
    if (idx != nullptr && idx->n != n_targets) {
        std::fprintf(stderr, "[bam_index_load] the index of %s has %d references but its header has %d.\n", fn, idx->n,
                     n_targets);
        bam_index_destroy(idx);
        if (err) *err = BAM_INDEX_ERR_FILE;
        return nullptr;
    }
    return idx;
}

namespace {

// The standard input by another name ("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", or a link to
// one of them): like "-", it has no file name for its index to be found by. The links of a
// process's descriptors lead to the file itself, so the name is followed only up to them.
bool names_standard_input(const char* path)
{
    std::string p = path;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/0";
    for (int hop = 0; hop < 16; ++hop) {
        if (p == "/dev/stdin" || p == "/dev/fd/0" || p == "/proc/self/fd/0" || p == own) return true;
        if (p.compare(0, 6, "/proc/") == 0) return false;
        char target[4096];
        const ssize_t n = readlink(p.c_str(), target, sizeof target);
        if (n <= 0 || (size_t)n == sizeof target) return false;
        std::string next(target, (size_t)n);
        if (next[0] != '/') {
            const size_t slash = p.rfind('/');
            next = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + next;
        }
        p = next;
    }
    return false;
}

// bam_index_build2 without its handler of memory that ran out: -1 after the message, or -2
// (nothing printed; no index file is left, `*made` names one begun).
int build_index_file(const char* fn, const std::string& name, FILE** made)
{
    if (knet_output_is_input("bam_index_build2", name.c_str(), 1, &fn)) return -1;
    // "-" names a file here, as the index is found beside its BAM file by name; without such
    // a file the user most likely meant a pipe, as with the other names of standard input.
    const bool standard_input = names_standard_input(fn);
    bgzf_stream* fp = standard_input ? nullptr : bgzf_open(fn, "r");
    if (fp == nullptr) {
        if (!standard_input && errno == ENOMEM) return -2;
        if (standard_input || std::strcmp(fn, "-") == 0)
            std::fprintf(
                stderr,
                "standard input: cannot be indexed, as an index is found by its BAM file's name; name the file\n");
        if (!standard_input) knet_explain_input(fn);
        std::fprintf(stderr, "[bam_index_build2] fail to open the BAM file.\n");
        return -1;
    }
    int code = BAM_INDEX_ERR_FILE;
    index_ptr idx(bam_index_core(fp, &code));
    bgzf_close(fp);
    if (!idx && code == BAM_INDEX_ERR_MEMORY) return -2;
    if (!idx) {
        knet_explain_input(fn);
        std::fprintf(stderr, "[bam_index_build2] fail to index the BAM file.\n");
        return -1;
    }
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) {
        knet_explain_output(name.c_str());
        std::fprintf(stderr, "[bam_index_build2] fail to create the index file.\n");
        return -1;
    }
    *made = f;
    int ret = bam_index_save(idx.get(), f), err = ret != 0 ? errno : 0;
    *made = nullptr;
    struct stat st;
    // Only a regular file can hold a half-written index; a device or pipe named as the output is
    // never removed.
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (std::fclose(f) != 0) {
        ret = -1;
        if (!err) err = errno;
    }
    if (ret != 0) {
        knet_explain_write(name.c_str(), err);
        std::fprintf(stderr, "[bam_index_build2] fail to write the index file.\n");
        if (regular) std::remove(name.c_str());
    }
    return ret;
}

}  // namespace

int bam_index_build2(const char* fn, const char* out)
{
    FILE* made = nullptr;
    int ret;
    std::string name;
    try {
        name = out ? std::string(out) : std::string(fn) + ".bai";
        ret = build_index_file(fn, name, &made);
    } catch (const std::bad_alloc&) {
        ret = -2;
    }
    if (ret != -2) return ret;
    if (made != nullptr) {
        struct stat st;
        const bool regular = fstat(fileno(made), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(made);
        if (regular) std::remove(name.c_str());
    }
    std::fprintf(stderr, "[bam_index_build2] out of memory.\n");
    return -1;
}

int bam_index_build(const char* fn) { return bam_index_build2(fn, nullptr); }

void bam_index_destroy(bam_idx* idx) { delete idx; }

// ---- iterators ----

bam_iter* bam_iter_query(const bam_idx* idx, int tid, int beg, int end)
{
    if (beg < 0) beg = 0;
    if (end < beg) return nullptr;
    std::vector<bam_chunk> chunks = region_chunks(idx, tid, beg, end);
    bam_iter* iter = new bam_iter;
    iter->from_first = 0;
    iter->tid = tid;
    iter->beg = beg;
    iter->end = end;
    iter->n_off = (int32_t)chunks.size();
    iter->i = -1;
    iter->finished = 0;
    iter->curr_off = 0;
    iter->off = chunk_array(chunks);
    return iter;
}

int bam_iter_read(bgzf_stream* fp, bam_iter* iter, bam1* b)
{
    if (iter == nullptr) return bam_read1(fp, b);
    if (iter->finished) return -1;
    if (iter->from_first) {
        int r = bam_read1(fp, b);
        if (r < 0) iter->finished = 1;
        return r;
    }
    // Reading regions never comes to the end of the file, where a whole read finds the file cut
    // short: the end is looked at before the first record, even of a region without chunks.
    if (iter->i < 0 && bgzf_check_EOF_once(fp) < 0) {
        iter->finished = 1;
        return -2;
    }
    if (iter->n_off == 0) return -1;
    for (;;) {
        while (iter->i < 0 || iter->curr_off >= iter->off[iter->i].v) {
            if (iter->i == iter->n_off - 1) {
                iter->finished = 1;
                return -1;
            }
            // Reading a chunk ends exactly at its end, so the stream is already at a next chunk
            // that starts there. A stream found past a chunk's start (an index that disagrees
            // with the file) is not moved back: the records in between have been seen.
            const uint64_t next = iter->off[iter->i + 1].u;
            if (iter->i < 0 || iter->curr_off < next) {
                if (bgzf_seek(fp, (int64_t)next, SEEK_SET) < 0) {
                    iter->finished = 1;
                    return (bgzf_errcode(fp) & BGZF_ERR_MEMORY) ? BAM_READ_NO_MEMORY : -2;
                }
                iter->curr_off = next;
            }
            ++iter->i;
        }
        int r = bam_read1(fp, b);
        if (r < 0) {
            iter->finished = 1;
            return r;
        }
        iter->curr_off = (uint64_t)bgzf_tell(fp);
        const bam1_core& c = b->core;
        if (c.tid != iter->tid || c.pos >= iter->end) {
            iter->finished = 1;
            return bam_validate1(nullptr, b) ? -1 : -5;
        }
        const int64_t rend = c.n_cigar ? (int64_t)bam_calend(&c, bam1_cigar(b)) : (int64_t)c.pos + 1;
        if (rend > iter->beg) return r;
    }
}

void bam_iter_destroy(bam_iter* iter)
{
    if (iter == nullptr) return;
    delete[] iter->off;
    delete iter;
}

int bam_fetch(bgzf_stream* fp, const bam_idx* idx, int tid, int beg, int end, void* data, bam_fetch_func func)
{
    bam_iter* iter = bam_iter_query(idx, tid, beg, end);
    if (iter == nullptr) return 0;
    record_ptr b(bam_new1());
    if (!b) {
        bam_iter_destroy(iter);
        return -1;
    }
    int r;
    while ((r = bam_iter_read(fp, iter, b.get())) >= 0) func(b.get(), data);
    bam_iter_destroy(iter);
    return r == -1 ? 0 : r;
}

bam_chunk* get_chunk_coordinates(const bam_idx* idx, int tid, int beg, int end, int* cnt)
{
    std::vector<bam_chunk> chunks = region_chunks(idx, tid, std::max(beg, 0), end);
    *cnt = (int)chunks.size();
    return chunk_array(chunks);
}

void bam_index_chunks_destroy(bam_chunk* chunks) { delete[] chunks; }

// ---- commands ----

namespace {

int index_usage()
{
    std::fprintf(stderr, "Usage: alnkit index <in.bam> [out.index]\n");
    return 1;
}

int idxstats_usage()
{
    std::fprintf(stderr, "Usage: alnkit idxstats <in.bam>\n");
    return 1;
}

int idxstats_no_memory()
{
    std::fprintf(stderr, "[%s] out of memory.\n", "bam_idxstats");
    return 1;
}

}  // namespace

int bam_index(int argc, char* argv[])
{
    if (cmdopt_operands(&argc, &argv) != 0) return index_usage();  // no options, operands from argv[1] on
    if (argc < 2) return index_usage();
    return bam_index_build2(argv[1], argc >= 3 ? argv[2] : nullptr) == 0 ? 0 : 1;
}

namespace {

// bam_idxstats but for memory that a container could not get, which ends the run where it is.
int idxstats(int argc, char* argv[])
{
    if (cmdopt_operands(&argc, &argv) != 0) return idxstats_usage();  // no options, operands from argv[1] on
    if (argc < 2) return idxstats_usage();
    // The report goes to standard output: appended to the BAM file or its index, it would damage it.
    const std::string index = bam_index_local_path(argv[1]);
    const char* const reads[] = {argv[1], index.empty() ? nullptr : index.c_str()};
    if (knet_output_is_input("bam_idxstats", "-", 2, reads)) return 1;
    bgzf_stream* fp = bgzf_open(argv[1], "r");
    if (fp == nullptr && errno == ENOMEM) return idxstats_no_memory();
    if (fp == nullptr) {
        knet_explain_input(argv[1]);
        std::fprintf(stderr, "[%s] fail to open BAM.\n", "bam_idxstats");
        return 1;
    }
    bam_header* h = bam_header_read(fp);
    const bool no_memory = h == nullptr && (bgzf_errcode(fp) & BGZF_ERR_MEMORY);
    bgzf_close(fp);
    if (no_memory) return idxstats_no_memory();
    if (h == nullptr) {
        knet_explain_input(argv[1]);
        std::fprintf(stderr, "[%s] fail to read the BAM header.\n", "bam_idxstats");
        return 1;
    }
    int err = BAM_INDEX_ERR_FILE;
    index_ptr idx(bam_index_load_for(argv[1], h->n_targets, &err));
    if (!idx) {
        bam_header_destroy(h);
        if (err == BAM_INDEX_ERR_MEMORY) return idxstats_no_memory();
        std::fprintf(stderr, "[%s] fail to load the index.\n", "bam_idxstats");
        return 1;
    }
    for (int32_t r = 0; r < idx->n; ++r) {
        std::printf("%s\t%d", h->target_name[r], (int32_t)h->target_len[r]);
        const auto& bins = idx->bins[(size_t)r];
        auto it = bins.find(BAM_PSEUDO_BIN);
        if (it != bins.end())
            std::printf("\t%llu\t%llu", (unsigned long long)it->second[1].u, (unsigned long long)it->second[1].v);
        else
            std::printf("\t0\t0");
        std::putchar('\n');
    }
    std::printf("*\t0\t0\t%llu\n", (unsigned long long)idx->n_no_coor);
    bam_header_destroy(h);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        knet_explain_write("-", errno);
        std::fprintf(stderr, "[%s] fail to write the output.\n", "bam_idxstats");
        return 1;
    }
    return 0;
}

}  // namespace

int bam_idxstats(int argc, char* argv[])
{
    try {
        return idxstats(argc, argv);
    } catch (const std::bad_alloc&) {
        return idxstats_no_memory();
    }
}
