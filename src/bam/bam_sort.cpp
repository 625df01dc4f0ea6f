#include "bam/bam_sort.h"

#include <fcntl.h>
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
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/bam_import.h"
#include "bam/bam_index.h"
#include "bam/tempfile.h"
#include "bam/bam_read_ahead.h"
#include "bam/cmdopt.h"
#include "bam/bgzf.h"
#include "bam/knetfile.h"
#include "bam/sam_header.h"

int g_is_by_qname = 0;

// ---------------------------------------------------------------------------------------------
// Orders

int strnum_cmp(const char* a, const char* b)
{
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    while (*pa && *pb) {
        if (isdigit(*pa) && isdigit(*pb)) {
            while (*pa == '0') ++pa;
            while (*pb == '0') ++pb;
            while (isdigit(*pa) && *pa == *pb) ++pa, ++pb;
            if (isdigit(*pa) && isdigit(*pb)) {
                int i = 0;
                while (isdigit(pa[i]) && isdigit(pb[i])) ++i;
                if (isdigit(pa[i])) return 1;
                if (isdigit(pb[i])) return -1;
                return (int)*pa - (int)*pb;
            }
            if (isdigit(*pa)) return 1;
            if (isdigit(*pb)) return -1;
            // Equal values: more leading zeros means more characters consumed, and that name
            // comes first.
            if (pa - reinterpret_cast<const unsigned char*>(a) != pb - reinterpret_cast<const unsigned char*>(b))
                return pa - reinterpret_cast<const unsigned char*>(a) < pb - reinterpret_cast<const unsigned char*>(b)
                           ? 1
                           : -1;
        } else {
            if (*pa != *pb) return (int)*pa - (int)*pb;
            ++pa, ++pb;
        }
    }
    return *pa ? 1 : *pb ? -1 : 0;
}

namespace {

// Name order without the tie rules: strnum_cmp, then the first/second-of-pair bits.
inline int name_order(const char* qa, uint16_t flag_a, const char* qb, uint16_t flag_b)
{
    int t = strnum_cmp(qa, qb);
    if (t != 0) return t;
    int fa = flag_a & 0xc0, fb = flag_b & 0xc0;
    return (fa > fb) - (fa < fb);
}

inline int name_cmp(const bam1* a, const bam1* b)
{
    return name_order(bam1_qname(a), a->core.flag, bam1_qname(b), b->core.flag);
}

// A record held by the sort, packed in a record_arena, so a block of records costs no
// allocation per record and a comparison reaches the name in one step.
struct packed_rec : bam_packed_head {
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* qname_bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    const char* qname() const { return reinterpret_cast<const char*>(this + 1); }
    size_t packed_size() const { return bam_packed_size(data_len); }
};
static_assert(sizeof(packed_rec) == sizeof(bam_packed_head), "the data follows the head");

// Starts fn in a thread of its own, or runs it here and now when no thread can be had: a shortage
// of threads slows the work down but never ends the process.
template <class Fn>
void start_or_run(std::vector<std::thread>& threads, Fn fn)
{
    try {
        threads.emplace_back(fn);
        return;
    } catch (const std::exception&) {
    }
    fn();
}

// A stable sort in `n_threads` threads: slices sorted at once, then merged pairwise in rounds.
// std::merge takes from the left run on ties, so the result is that of one stable sort.
template <class T, class Less>
void parallel_stable_sort(T* a, size_t n, int n_threads, Less less)
{
    if (n_threads < 2 || n < 64 * (size_t)n_threads) {
        std::stable_sort(a, a + n, less);
        return;
    }
    std::vector<size_t> bounds = {0};
    for (int i = 0; i < n_threads; ++i) bounds.push_back(bounds.back() + (n - bounds.back()) / (size_t)(n_threads - i));
    std::vector<std::thread> threads;
    threads.reserve((size_t)n_threads);
    for (int i = 0; i < n_threads; ++i)
        start_or_run(threads, [=] { std::stable_sort(a + bounds[i], a + bounds[i + 1], less); });
    for (std::thread& t : threads) t.join();
    std::vector<T> tmp(n);
    T* src = a;
    T* dst = tmp.data();
    while (bounds.size() > 2) {
        std::vector<size_t> next = {0};
        threads.clear();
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
                T* out = dst + prev_i + (prev_j - mid);
                start_or_run(threads, [=] { std::merge(src + prev_i, src + i, src + prev_j, src + j, out, less); });
                prev_i = i;
                prev_j = j;
            }
            next.push_back(hi);
        }
        for (std::thread& t : threads) t.join();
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

int bam_sort_name_cmp(const bam1* a, const bam1* b) { return name_cmp(a, b); }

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

// Runs fn(t, lo, hi) for the n_threads consecutive slices t of [0, n) at once (one slice, t 0,
// below 2 threads).
template <class Fn>
void for_slices(size_t n, int n_threads, Fn fn)
{
    if (n_threads < 2) {
        fn(0, (size_t)0, n);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve((size_t)n_threads);
    for (int t = 0; t < n_threads; ++t) {
        const size_t lo = n * (size_t)t / (size_t)n_threads, hi = n * (size_t)(t + 1) / (size_t)n_threads;
        start_or_run(threads, [&fn, t, lo, hi] { fn(t, lo, hi); });
    }
    for (std::thread& th : threads) th.join();
}

void sort_by_name(packed_rec** recs, size_t n, int n_threads)
{
    uint8_t first[BAM_SORT_NAME_KEY_MAX];
    const size_t first_len = natural_key(recs[0]->qname(), recs[0]->core.l_qname, first);
    std::vector<size_t> shared_by(std::max(n_threads, 1), first_len);
    std::vector<name_entry> e(n);
    for_slices(n, n_threads, [&](int t, size_t lo, size_t hi) {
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
    for_slices(n, n_threads, [&](int, size_t lo, size_t hi) {
        uint8_t key[BAM_SORT_NAME_KEY_MAX];
        for (size_t i = lo; i < hi; ++i) {
            size_t len = natural_key(recs[i]->qname(), recs[i]->core.l_qname, key);
            e[i] = {key_word(key, len, shared), key_word(key, len, shared + 8), recs[i]};
        }
    });
    parallel_stable_sort(e.data(), n, n_threads, [](const name_entry& a, const name_entry& b) {
        if (a.k0 != b.k0) return a.k0 < b.k0;
        if (a.k1 != b.k1) return a.k1 < b.k1;
        return name_order(a.r->qname(), a.r->core.flag, b.r->qname(), b.r->core.flag) < 0;
    });
    for (size_t i = 0; i < n; ++i) recs[i] = e[i].r;
}

// Puts recs[0..n) in the selected order, keeping equal records in their current order.
void sort_records(packed_rec** recs, size_t n, int n_threads)
{
    if (n < 2) return;
    if (g_is_by_qname) {
        sort_by_name(recs, n, n_threads);
        return;
    }
    // Keys next to their records, so that comparisons do not chase pointers.
    using keyed_rec = std::pair<uint64_t, packed_rec*>;
    std::vector<keyed_rec> keyed(n);
    for (size_t i = 0; i < n; ++i) keyed[i] = {bam_sort_coord_key(&recs[i]->core), recs[i]};
    parallel_stable_sort(keyed.data(), n, n_threads,
                         [](const keyed_rec& x, const keyed_rec& y) { return x.first < y.first; });
    for (size_t i = 0; i < n; ++i) recs[i] = keyed[i].second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// change_SO

int change_SO(bam_header* h, const char* value) { return sam_header_set_hd_field(h, "SO", value); }

// ---------------------------------------------------------------------------------------------
// Files

namespace {

// "w" and the level digit: none for a level below 0, 9 for one above 9.
std::string write_mode(int level)
{
    std::string mode = "w";
    if (level >= 0) mode += (char)('0' + std::min(level, 9));
    return mode;
}

// Opens a written BGZF stream. `exclusive` is for the sort's own temporary files (and merges into
// them), created by bgzf_open_exclusive. Prints why it failed, with `who`.
bgzf_stream* open_output(const char* who, const char* name, const std::string& mode, bool exclusive)
{
    if (!exclusive || std::strcmp(name, "-") == 0) {
        bgzf_stream* fp = bgzf_open_std(name, mode.c_str());
        knet_explain_output(name);
        if (!fp) std::fprintf(stderr, "[%s] fail to create the output file.\n", who);
        return fp;
    }
    bgzf_stream* fp = bgzf_open_exclusive(name, mode.c_str());  // tracked: removed however the process ends
    if (!fp) {
        if (errno == EEXIST)
            std::fprintf(stderr, "[%s] temporary file '%s' already exists. Abort.\n", who, name);
        else
            std::fprintf(stderr, "[%s] fail to create file '%s': %s\n", who, name, std::strerror(errno));
    }
    return fp;
}

// ---------------------------------------------------------------------------------------------
// Merging

// One input of a merge with its current record.
struct merge_entry {
    int32_t i = 0;        // input number
    uint64_t pos = 0;     // coordinate order value of b
    uint64_t idx = 0;     // running number of b over all inputs
    bam1* b = nullptr;    // the current record; NULL once the input is used up
    bam1* next = nullptr;  // where the record after b is read, to be checked against b
    bool started = false;  // b has been read
    bgzf_stream* fp = nullptr;
    bam_iter* iter = nullptr;  // NULL: the input is read from start to end
    int32_t n_targets = 0;     // references of the input's own header, which its index must have
};

// True when x comes after y (std heap functions keep the largest on top, so this puts the
// smallest entry there). Ties go by input number, then by reading order, so the merge is stable.
bool merge_after(const merge_entry* x, const merge_entry* y)
{
    if (g_is_by_qname) {
        int t = name_cmp(x->b, y->b);
        if (t != 0) return t > 0;
    } else if (x->pos != y->pos) {
        return x->pos > y->pos;
    }
    if (x->i != y->i) return x->i > y->i;
    return x->idx > y->idx;
}

// The read-group name of an input: its file name without a final ".bam" and without the folders.
std::string rg_name(const char* fn)
{
    std::string s = fn;
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".bam") == 0) s.resize(s.size() - 4);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Everything a merge holds; released on every way out.
struct merge_state {
    const bam_merge_options& o;
    std::vector<merge_entry> in;
    std::vector<std::string> rg;  // with MERGE_RG: the read-group name of each input
    bam_header* hout = nullptr;
    bam_header* hheaders = nullptr;
    std::vector<merge_entry*> heap;  // inputs with a current record, smallest on top
    uint64_t idx = 0;                // running number of the next record read
    explicit merge_state(const bam_merge_options& opts) : o(opts) {}
    ~merge_state()
    {
        for (merge_entry& e : in) {
            bam_iter_destroy(e.iter);
            bam_free1(e.b);
            bam_free1(e.next);
            if (e.fp) bgzf_close(e.fp);
        }
        bam_header_destroy(hout);
        bam_header_destroy(hheaders);
    }
};

// Reads the header of the -h file. False after a message.
bool read_header_file(merge_state& st)
{
    sam_text_reader* r = sam_open(st.o.headers);
    if (!r) {
        std::fprintf(stderr, "[bam_merge_core] cannot open '%s': %s\n", st.o.headers, std::strerror(errno));
        return false;
    }
    st.hheaders = sam_header_read(r);
    sam_close(r);
    if (!st.hheaders) {
        knet_explain_input(st.o.headers);
        std::fprintf(stderr, "[bam_merge_core] fail to read the header from '%s'.\n", st.o.headers);
        return false;
    }
    return true;
}

// With threads, the inputs share one pool of inflating threads (a refusal reads without them).
void read_inputs_ahead(merge_state& st)
{
    std::vector<bgzf_stream*> fps;
    for (merge_entry& e : st.in) fps.push_back(e.fp);
    bgzf_read_threads_shared(fps.data(), (int)fps.size(), st.o.n_threads);
}

// Opens every input and reads its header: the first one's becomes the output header, and a
// later input with more targets lends it its target list. False after a message.
bool open_inputs(merge_state& st)
{
    const int n = st.o.n_in;
    st.in.resize(n);
    for (int k = 0; k < n; ++k) {
        const char* fn = st.o.in[k];
        merge_entry& e = st.in[k];
        e.i = k;
        e.fp = bgzf_open(fn, "r");
        if (!e.fp) {
            knet_explain_input(fn);
            std::fprintf(stderr, "[bam_merge_core] fail to open file %s\n", fn);
            return false;
        }
        bam_header* h = bam_header_read(e.fp);
        if (!h) {
            knet_explain_input(fn);
            std::fprintf(stderr, "[bam_merge_core] fail to read the header of file %s\n", fn);
            return false;
        }
        e.n_targets = h->n_targets;
        if (k == 0) {
            st.hout = h;
            continue;
        }
        for (int32_t j = 0; j < h->n_targets && j < st.hout->n_targets; ++j)
            if (std::strcmp(st.hout->target_name[j], h->target_name[j]) != 0) {
                std::fprintf(stderr, "[bam_merge_core] different target sequence name: '%s' != '%s' in file '%s'\n",
                             st.hout->target_name[j], h->target_name[j], fn);
                bam_header_destroy(h);
                return false;
            }
        int ok = h->n_targets > st.hout->n_targets
                     ? bam_header_replace_targets(st.hout, h->n_targets, h->target_name, h->target_len)
                     : 0;
        bam_header_destroy(h);
        if (ok < 0) {
            std::fprintf(stderr, "[bam_merge_core] out of memory\n");
            return false;
        }
    }
    read_inputs_ahead(st);
    return true;
}

// Checks the -h file's @SQ lines against the inputs' targets (a mismatch is fatal only without
// a region) and gives the output header its text. False after a message.
bool reconcile_headers(merge_state& st)
{
    if (!st.o.headers) return true;
    const bam_header* hh = st.hheaders;
    if (hh->n_targets > 0) {
        if (hh->n_targets != st.hout->n_targets) {
            std::fprintf(stderr, "[bam_merge_core] number of @SQ headers in '%s' differs from number of target sequences\n",
                         st.o.headers);
            if (!st.o.reg) return false;
        }
        for (int32_t j = 0; j < hh->n_targets && j < st.hout->n_targets; ++j)
            if (std::strcmp(hh->target_name[j], st.hout->target_name[j]) != 0) {
                std::fprintf(stderr, "[bam_merge_core] @SQ header '%s' in '%s' differs from target sequence\n",
                             hh->target_name[j], st.o.headers);
                if (!st.o.reg) return false;
            }
    }
    if (bam_header_replace_text(st.hout, hh->text, hh->l_text) < 0) {
        std::fprintf(stderr, "[bam_merge_core] out of memory\n");
        return false;
    }
    return true;
}

// With a region, gives every input an iterator over it from its index. False after a message
// (the index loader prints its own).
bool set_region(merge_state& st)
{
    if (!st.o.reg) return true;
    int tid, beg, end;
    if (bam_parse_region(st.hout, st.o.reg, &tid, &beg, &end) < 0) {
        std::fprintf(stderr, "[%s] Malformated region string or undefined reference name\n", "bam_merge_core2");
        return false;
    }
    for (int k = 0; k < st.o.n_in; ++k) {
        bam_idx* idx = bam_index_load_for(st.o.in[k], st.in[k].n_targets);
        if (!idx) return false;
        st.in[k].iter = bam_iter_query(idx, tid, beg, end);
        bam_index_destroy(idx);
        if (!st.in[k].iter) return false;
    }
    return true;
}

// True when the record `b` comes before `prev`, read before it from the same input: the input is
// not in the order of the merge, and merging it would give an output out of order. Ties are in
// order whatever their strands or pair flags: the output stays in order with them, and other
// sorters need not break ties as this one does.
bool goes_back(const bam1* prev, const bam1* b)
{
    if (g_is_by_qname) return strnum_cmp(bam1_qname(prev), bam1_qname(b)) > 0;
    return bam_sort_coord_key(&prev->core) >> 1 > bam_sort_coord_key(&b->core) >> 1;
}

// What reading an input's next record gave: a record, the input's end, or a failure (after a
// message) when the input is cut short, damaged or out of order.
enum class input_step { record, ended, failed };

// Reads the input's next record (through its region iterator when it has one) into e->b. A
// failure stops the merge: a merge of what was read would pass off a part of the input as the
// whole.
input_step advance(merge_state& st, merge_entry* e)
{
    const int r = bam_iter_read(e->fp, e->iter, e->next);
    const char* fn = st.o.in[e->i];
    if (r < -1) {
        std::fprintf(stderr, "[bam_merge_core] '%s' is truncated or corrupt. Abort.\n", fn);
        return input_step::failed;
    }
    if (r < 0) return input_step::ended;
    if (e->started && goes_back(e->b, e->next)) {
        // Other sorters order names otherwise (plain byte order, say): the user needs to know
        // which order is meant and how to get it.
        if (g_is_by_qname)
            std::fprintf(stderr,
                         "[bam_merge_core] input file '%s' is not sorted by read name. Abort. Names are compared in "
                         "the order that 'alnkit sort -n' writes (digit runs as numbers); the file can be re-sorted "
                         "with it.\n",
                         fn);
        else
            std::fprintf(stderr, "[bam_merge_core] input file '%s' is not sorted by coordinate. Abort.\n", fn);
        return input_step::failed;
    }
    std::swap(e->b, e->next);
    e->started = true;
    e->pos = bam_sort_coord_key(&e->b->core);
    e->idx = st.idx++;
    return input_step::record;
}

// Reads every input's first record into the heap. False after a message when memory ran short
// or an input is cut short or damaged.
bool fill_heap(merge_state& st)
{
    st.heap.reserve(st.o.n_in);
    for (int k = 0; k < st.o.n_in; ++k) {
        merge_entry& e = st.in[k];
        e.b = bam_new1();
        e.next = bam_new1();
        if (!e.b || !e.next) {
            std::fprintf(stderr, "[bam_merge_core] out of memory\n");
            return false;
        }
        const input_step r = advance(st, &e);
        if (r == input_step::failed) return false;
        if (r == input_step::record) st.heap.push_back(&e);
    }
    std::make_heap(st.heap.begin(), st.heap.end(), merge_after);
    return true;
}

// Gives the top input's record its read group, with MERGE_RG. False after a message when memory
// ran short.
bool tag_read_group(merge_state& st, merge_entry* e)
{
    if (!(st.o.flag & MERGE_RG)) return true;
    uint8_t* s = bam_aux_get(e->b, "RG");
    if (s) bam_aux_del(e->b, s);
    const std::string& rg = st.rg[e->i];
    if (bam_aux_append(e->b, "RG", 'Z', (int)rg.size() + 1, reinterpret_cast<const uint8_t*>(rg.c_str())) < 0) {
        std::fprintf(stderr, "[bam_merge_core] out of memory\n");
        return false;
    }
    return true;
}

// Puts the input whose record was just written back into the heap with its next record, or
// drops it at its end. False after a message when the input is cut short, damaged or out of
// order.
bool refill(merge_state& st, merge_entry* e)
{
    const input_step r = advance(st, e);
    if (r == input_step::record) {
        std::push_heap(st.heap.begin(), st.heap.end(), merge_after);
        return true;
    }
    if (r == input_step::failed) return false;
    st.heap.pop_back();
    bam_free1(e->b);
    bam_free1(e->next);
    e->b = e->next = nullptr;
    return true;
}

// How a merge ended: every input used up; the output failed or memory ran short; an input was
// cut short, damaged or out of order (after a message).
enum class merge_outcome { done, output_failed, input_failed };

// Writes the records in merged order until every input is used up.
merge_outcome merge_loop(merge_state& st, bgzf_stream* fpout)
{
    std::vector<merge_entry*>& heap = st.heap;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), merge_after);
        merge_entry* e = heap.back();
        if (!tag_read_group(st, e)) return merge_outcome::output_failed;
        if (bam_write1(fpout, e->b) < 0) return merge_outcome::output_failed;
        if (!refill(st, e)) return merge_outcome::input_failed;
    }
    return merge_outcome::done;
}

// The merge itself; `exclusive` creates the output as the sort's temporary files are created.
int merge_files(const bam_merge_options& o, bool exclusive)
{
    merge_state st(o);
    if (o.headers && !read_header_file(st)) return -1;
    g_is_by_qname = o.by_qname;
    // Besides the inputs, the header file and, for a region, the inputs' indexes are read.
    std::vector<std::string> indexes;
    for (int k = 0; o.reg && k < o.n_in; ++k) indexes.push_back(bam_index_local_path(o.in[k]));
    std::vector<const char*> reads(o.in, o.in + o.n_in);
    reads.push_back(o.headers);
    for (const std::string& idx : indexes) reads.push_back(idx.empty() ? nullptr : idx.c_str());
    if (knet_output_is_input("bam_merge_core", o.out, (int)reads.size(), reads.data())) return -1;
    if (o.reg && bam_index_download_clash("bam_merge_core", o.out, o.n_in, o.in)) return -1;
    if (o.flag & MERGE_RG)
        for (int k = 0; k < o.n_in; ++k) st.rg.push_back(rg_name(o.in[k]));
    if (!open_inputs(st) || !reconcile_headers(st) || !set_region(st) || !fill_heap(st)) return -1;

    const std::string mode =
        o.flag & MERGE_UNCOMP ? std::string("w0") : o.flag & MERGE_LEVEL1 ? std::string("w1") : write_mode(o.level);
    bgzf_stream* fpout = open_output("bam_merge_core2", o.out, mode, exclusive);
    if (!fpout) return -1;
    bool ok = bam_header_write(fpout, st.hout) == 0;
    if (ok && !(o.flag & MERGE_UNCOMP) && o.n_threads > 1) bgzf_mt(fpout, o.n_threads, 256);
    const merge_outcome merged = ok ? merge_loop(st, fpout) : merge_outcome::output_failed;
    // An output cut short by a failed input must not read as complete: no end-of-file block.
    if (merged == merge_outcome::input_failed) {
        bgzf_close_without_eof(fpout);
        return -1;
    }
    if (merged != merge_outcome::done || bgzf_close(fpout) != 0) {
        if (merged != merge_outcome::done) bgzf_close_without_eof(fpout);
        knet_explain_write(o.out, errno);  // as either close left it
        std::fprintf(stderr, "[bam_merge_core] fail to write the output file '%s'.\n", o.out);
        return -1;
    }
    return 0;
}

}  // namespace

int bam_merge_run(const bam_merge_options* o) { return merge_files(*o, false); }

int bam_merge_core2(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                    const char* reg, int n_threads, int level)
{
    const bam_merge_options o{by_qname, out, headers, n, fn, flag, reg, n_threads, level};
    return bam_merge_run(&o);
}

int bam_merge_core(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                   const char* reg)
{
    return bam_merge_core2(by_qname, out, headers, n, fn, flag, reg, 0, -1);
}

// ---------------------------------------------------------------------------------------------
// Sorting

namespace {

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
// when n_threads > 1. *created tells whether the file came into being (and so is ours to remove).
int write_buffer(const char* name, const std::string& mode, size_t n, packed_rec* const* recs, const bam_header* h,
                 int n_threads, bool exclusive, bool* created)
{
    bgzf_stream* fp = open_output("bam_sort_core", name, mode, exclusive);
    if (created) *created = fp != nullptr;
    if (!fp) return -1;
    if (n_threads > 1) bgzf_mt(fp, n_threads, 256);
    bool ok = bam_header_write(fp, h) == 0;
    if (n_threads > 1) {
        // Sorted records lie all over memory, and walking them in one thread waits on memory
        // most of the time: the threads first gather a batch into contiguous buffers.
        const size_t batch = (size_t)1 << 16;
        std::vector<std::vector<uint8_t>> bufs(n_threads);
        for (size_t beg = 0; ok && beg < n; beg += batch) {
            const size_t end = std::min(n, beg + batch);
            std::vector<std::thread> threads;
            for (int t = 0; t < n_threads; ++t) {
                const size_t lo = beg + (end - beg) * t / n_threads, hi = beg + (end - beg) * (t + 1) / n_threads;
                start_or_run(threads, [&bufs, recs, t, lo, hi] {
                    std::vector<uint8_t>& out = bufs[t];
                    out.clear();
                    for (size_t k = lo; k < hi; ++k) {
                        const uint8_t* p = reinterpret_cast<const uint8_t*>(recs[k]);
                        out.insert(out.end(), p, p + recs[k]->packed_size());
                    }
                });
            }
            for (std::thread& th : threads) th.join();
            for (int t = 0; ok && t < n_threads; ++t) ok = write_packed(fp, bufs[t]);
        }
    } else {
        for (size_t k = 0; ok && k < n; ++k)
            ok = bam_write1_core(fp, &recs[k]->core, recs[k]->data_len, recs[k]->qname_bytes()) >= 0;
    }
    const int closed = bgzf_close(fp), err = closed != 0 ? errno : 0;
    if (closed != 0) ok = false;
    if (!ok) {
        knet_explain_write(name, err);
        std::fprintf(stderr, "[bam_sort_core] fail to write file '%s'.\n", name);
    }
    return ok ? 0 : -1;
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
    std::string name;
    const bam_header* h = nullptr;
    bool created = false;
    int ret = 0;
};

void worker(sort_job* j)
{
    sort_records(j->recs, j->n, 1);
    j->ret = write_buffer(j->name.c_str(), "w1", j->n, j->recs, j->h, 1, true, &j->created);
}

// Sorts one block of k records in threads and writes one temporary file per thread, numbered from
// n_files. Returns the new file count, or -1 when a file could not be written.
int sort_blocks(int n_files, size_t k, packed_rec** recs, const std::string& prefix, const bam_header* h, int n_threads,
                temp_files* temps)
{
    if (n_threads < 1 || k < 64 * (size_t)n_threads) n_threads = 1;
    std::vector<sort_job> jobs(n_threads);
    size_t pos = 0;
    for (int i = 0; i < n_threads; ++i) {
        sort_job& j = jobs[i];
        j.n = (k - pos) / (size_t)(n_threads - i);
        j.recs = recs + pos;
        pos += j.n;
        j.name = temp_name(prefix, n_files + i);
        j.h = h;
    }
    std::vector<std::thread> threads;
    threads.reserve((size_t)n_threads);
    for (int i = 1; i < n_threads; ++i) start_or_run(threads, [&jobs, i] { worker(&jobs[i]); });
    worker(&jobs[0]);
    for (std::thread& t : threads) t.join();
    bool ok = true;
    for (sort_job& j : jobs) {
        if (j.created) temps->names.push_back(j.name);
        if (j.ret != 0) ok = false;
    }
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
            o.flag = MERGE_LEVEL1;
            int r = merge_files(o, true);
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
// small pages costs a sort more than the sorting itself.
class record_arena {
public:
    record_arena() = default;
    record_arena(const record_arena&) = delete;
    record_arena& operator=(const record_arena&) = delete;
    ~record_arena() { release(); }

    // A copy of `b` in the arena; NULL when out of memory. Valid until reset or release.
    packed_rec* add(const bam1* b)
    {
        const size_t need = bam_packed_size(b->data_len);
        while (cur_ < chunks_.size() && chunks_[cur_].size - chunks_[cur_].used < need) ++cur_;
        if (cur_ == chunks_.size()) {
            chunk c;
            c.size = std::max(kChunk, (need + kChunk - 1) / kChunk * kChunk);
            void* p = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
            madvise(p, c.size, MADV_HUGEPAGE);
            c.p = static_cast<uint8_t*>(p);
            chunks_.push_back(c);
        }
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
    static constexpr size_t kChunk = (size_t)64 << 20;
    struct chunk {
        uint8_t* p = nullptr;
        size_t size = 0;
        size_t used = 0;
    };
    std::vector<chunk> chunks_;
    size_t cur_ = 0;
};

struct sort_input {
    bgzf_stream* fp = nullptr;
    bam_header* h = nullptr;
    bam1* b = nullptr;  // each record is read here, then copied into the arena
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

int bam_sort_run(const bam_sort_options* opts)
{
    const bam_sort_options& o = *opts;
    const int by_qname = o.by_qname;
    const char* fn = o.in;
    const char* prefix = o.prefix;
    g_is_by_qname = by_qname;
    const std::string out = o.to_stdout ? std::string("-") : o.full_path ? std::string(prefix) : std::string(prefix) + ".bam";
    if (knet_output_is_input("bam_sort_core", out.c_str(), 1, &fn)) return -1;
    sort_input in;
    in.fp = bgzf_open_std(fn, "r");
    if (!in.fp) {
        knet_explain_input(fn);
        std::fprintf(stderr, "[bam_sort_core] fail to open file %s\n", fn);
        return -1;
    }
    in.h = bam_header_read(in.fp);
    if (!in.h) {
        knet_explain_input(fn);  // a directory opens, and fails only here
        return -1;
    }
    if (change_SO(in.h, by_qname ? "queryname" : "coordinate") < 0) {
        std::fprintf(stderr, "[bam_sort_core] out of memory\n");
        return -1;
    }
    const int n_threads = std::min(std::max(o.n_threads, 1), bgzf_thread_limit());
    // The threads inflate and check the input's records while this one gathers them (a refusal
    // reads without them, or with threads that only inflate).
    in.ahead = bam_read_ahead_for(in.fp, n_threads);
    const size_t budget = o.max_mem > SIZE_MAX / (size_t)n_threads ? SIZE_MAX : o.max_mem * (size_t)n_threads;

    temp_files temps;
    int n_files = 0;
    slot_budget mem;
    in.recs.reserve(65536);
    if (!(in.b = bam_new1())) {
        std::fprintf(stderr, "[bam_sort_core] out of memory\n");
        return -1;
    }
    int r;
    for (;;) {
        const bam1* b = in.b;
        if (in.ahead)
            b = bam_read_ahead_next(in.ahead, &r);
        else if ((r = bam_read1(in.fp, in.b)) < 0)
            b = nullptr;
        if (!b) break;
        packed_rec* p = in.arena.add(b);
        if (!p) {
            std::fprintf(stderr, "[bam_sort_core] out of memory\n");
            return -1;
        }
        in.recs.push_back(p);
        if (mem.charge(in.recs.size() - 1, b->data_len) >= budget) {
            n_files = sort_blocks(n_files, in.recs.size(), in.recs.data(), prefix, in.h, n_threads, &temps);
            if (n_files < 0) return -1;
            mem.new_block();
            in.recs.clear();
            in.arena.reset();
        }
    }
    bam_read_ahead_stop(in.ahead);
    in.ahead = nullptr;
    // Sorting what was read would pass part of the input off as all of it.
    if (r != -1) {
        bam_name_damaged_input(fn);
        std::fprintf(stderr, "[bam_sort_core] truncated or corrupt input file. Abort.\n");
        return -1;
    }

    const size_t k = in.recs.size();
    if (n_files == 0) {
        sort_records(in.recs.data(), k, n_threads);
        return write_buffer(out.c_str(), write_mode(o.level), k, in.recs.data(), in.h, n_threads, false, nullptr);
    }
    if (k > 0) {
        n_files = sort_blocks(n_files, k, in.recs.data(), prefix, in.h, n_threads, &temps);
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
    return bam_merge_run(&m);
}

int bam_sort_core_ext(int is_by_qname, const char* fn, const char* prefix, size_t max_mem, int is_stdout,
                      int n_threads, int level, int full_path)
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
// Commands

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

int merge_usage()
{
    std::fputs("\n", stderr);
    std::fputs("Usage:   alnkit merge [-nr] [-h inh.sam] <out.bam> <in1.bam> <in2.bam> [...]\n\n", stderr);
    std::fputs("Options: -n       sort by read names\n", stderr);
    std::fputs("         -r       attach RG tag (inferred from file names)\n", stderr);
    std::fputs("         -u       uncompressed BAM output\n", stderr);
    std::fputs("         -f       overwrite the output BAM if exist\n", stderr);
    std::fputs("         -1       compress level 1\n", stderr);
    std::fputs("         -l INT   compression level, from 0 to 9 [-1]\n", stderr);
    std::fputs("         -@ INT   number of BAM compression threads [0]\n", stderr);
    std::fputs("         -R STR   merge file in the specified region STR [all]\n", stderr);
    std::fputs("         -h FILE  copy the header in FILE to <out.bam> [in1.bam]\n\n", stderr);
    std::fputs("Note: alnkit' merge does not reconstruct the @RG dictionary in the header. Users\n", stderr);
    std::fputs("      must provide the correct header with -h, or uses Picard which properly maintains\n", stderr);
    std::fputs("      the header dictionary in merging.\n\n", stderr);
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
                std::fprintf(stderr, "[bam_sort] invalid memory size '%s': a number of bytes with an optional K, M or G "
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

int bam_merge(int argc, char* argv[])
{
    bam_merge_options o;
    int c;
    while ((c = getopt(argc, argv, "h:nru1R:f@:l:")) >= 0) {
        switch (c) {
        case 'r': o.flag |= MERGE_RG; break;
        case 'f': o.flag |= MERGE_FORCE; break;
        case 'h': o.headers = optarg; break;
        case 'n': o.by_qname = 1; break;
        case '1': o.flag |= MERGE_LEVEL1; break;
        case 'u': o.flag |= MERGE_UNCOMP; break;
        case 'R': o.reg = optarg; break;
        case 'l':
            if (cmdopt_int("bam_merge", "-l", optarg, &o.level) != 0) return 1;
            break;
        case '@':
            if (bgzf_threads_option("bam_merge", optarg, &o.n_threads) != 0) return 1;
            break;
        case '?': return merge_usage();  // an unknown option or a missing argument, after getopt's line
        }
    }
    if (optind + 2 >= argc) return merge_usage();
    o.out = argv[optind];
    o.n_in = argc - optind - 1;
    o.in = argv + optind + 1;
    if (!(o.flag & MERGE_FORCE) && std::strcmp(o.out, "-") != 0) {
        int fd = open(o.out, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            std::fprintf(stderr, "[%s] File '%s' exists. Please apply '-f' to overwrite. Abort.\n", "bam_merge", o.out);
            return 1;
        }
    }
    return bam_merge_run(&o) < 0 ? 1 : 0;
}
