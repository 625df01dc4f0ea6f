// Merging sorted BAM files, and the merge command; with them the two record orders and their
// comparators. The orders live here rather than beside the sort because a merge is what holds
// its inputs to an order (it refuses one that goes back), and a sort ends by merging its
// temporary files: the sort depends on the merge, never the other way round, so what both use
// sits on the lower side. Each merge carries its order in its own options, so two runs in one
// process cannot change each other's.
#include "bam/bam_merge.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/bam_import.h"
#include "bam/bam_index.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "bam/sam_header.h"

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

int bam_merge_name_cmp(const bam1* a, const bam1* b)
{
    return bam_merge_name_order(bam1_qname(a), a->core.flag, bam1_qname(b), b->core.flag);
}

// ---------------------------------------------------------------------------------------------
// Files

std::string bam_merge_write_mode(int level)
{
    std::string mode = "w";
    if (level >= 0) mode += (char)('0' + std::min(level, 9));
    return mode;
}

bgzf_stream* bam_merge_open_output(const char* who, const char* name, const std::string& mode, bool exclusive)
{
    if (!exclusive || std::strcmp(name, "-") == 0) {
        bgzf_stream* fp = bgzf_open_std(name, mode.c_str());
        if (!fp && errno == ENOMEM) return nullptr;
        knet_explain_output(name);
        if (!fp) std::fprintf(stderr, "[%s] fail to create the output file.\n", who);
        return fp;
    }
    bgzf_stream* fp = bgzf_open_exclusive(name, mode.c_str());  // tracked: removed however the process ends
    if (!fp && errno != ENOMEM) {
        if (errno == EEXIST)
            std::fprintf(stderr, "[%s] temporary file '%s' already exists. Abort.\n", who, name);
        else {
            knet_explain_write(name, errno);
            std::fprintf(stderr, "[%s] fail to create file '%s'.\n", who, name);
        }
    }
    return fp;
}

bam_merge_removable_output::bam_merge_removable_output(const char* name)
{
    struct stat st;
    if (std::strcmp(name, "-") == 0 || lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) return;
    name_ = name;
    dev_ = (uint64_t)st.st_dev;
    ino_ = (uint64_t)st.st_ino;
}

bam_merge_removable_output::~bam_merge_removable_output()
{
    struct stat st;
    if (name_ && lstat(name_, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_dev == dev_ &&
        (uint64_t)st.st_ino == ino_)
        unlink(name_);
}

// ---------------------------------------------------------------------------------------------
// Merging

namespace {

// The merge's one message for memory that ran out, wherever it did (the caller's, when it gave
// one). Returns false, for the step that failed.
bool no_memory(const bam_merge_options& o)
{
    std::fputs(o.no_memory ? o.no_memory : "[bam_merge_core] out of memory\n", stderr);
    return false;
}

// One input of a merge with its current record.
struct merge_entry {
    int32_t i = 0;         // input number
    uint64_t pos = 0;      // coordinate order value of b
    uint64_t idx = 0;      // running number of b over all inputs
    bam1* b = nullptr;     // the current record; NULL once the input is used up
    bam1* next = nullptr;  // where the record after b is read, to be checked against b
    bool started = false;  // b has been read
    bgzf_stream* fp = nullptr;
    bam_iter* iter = nullptr;  // NULL: the input is read from start to end
    int32_t n_targets = 0;     // references of the input's own header, which its index must have
};

// True when x comes after y in the merge's order (std heap functions keep the largest on top, so
// this puts the smallest entry there). Ties go by input number, then by reading order, so the
// merge is stable.
struct merge_after {
    bool by_qname;
    bool operator()(const merge_entry* x, const merge_entry* y) const
    {
        if (by_qname) {
            int t = bam_merge_name_cmp(x->b, y->b);
            if (t != 0) return t > 0;
        } else if (x->pos != y->pos) {
            return x->pos > y->pos;
        }
        if (x->i != y->i) return x->i > y->i;
        return x->idx > y->idx;
    }
};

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
    const merge_after after;  // the order of this merge, its own so that runs at once keep theirs
    std::vector<merge_entry> in;
    std::vector<std::string> rg;  // with MERGE_RG: the read-group name of each input
    bam_header* hout = nullptr;
    bam_header* hheaders = nullptr;
    std::vector<merge_entry*> heap;  // inputs with a current record, smallest on top
    uint64_t idx = 0;                // running number of the next record read
    explicit merge_state(const bam_merge_options& opts) : o(opts), after{opts.by_qname != 0} {}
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
    const bool memory_short = !st.hheaders && sam_header_read_no_memory(r);
    sam_close(r);
    if (memory_short) return no_memory(st.o);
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

// The input that gave the output its reference `tid`: the first whose own list reaches it.
const char* target_origin(const merge_state& st, int32_t tid)
{
    for (const merge_entry& e : st.in)
        if (e.n_targets > tid) return st.o.in[e.i];
    return st.o.in[0];
}

// The refusal of one reference name given two lengths, naming both and the files that give them.
void report_length_clash(const char* name, uint32_t len_a, const char* file_a, uint32_t len_b, const char* file_b)
{
    std::fprintf(stderr, "[bam_merge_core] the reference sequence %s is %u long in %s but %u long in %s\n", name, len_a,
                 file_a, len_b, file_b);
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
            if (errno == ENOMEM) return no_memory(st.o);
            knet_explain_input(fn);
            std::fprintf(stderr, "[bam_merge_core] fail to open file %s\n", fn);
            return false;
        }
        bam_header* h = bam_header_read(e.fp);
        if (!h) {
            if (bgzf_errcode(e.fp) & BGZF_ERR_MEMORY) return no_memory(st.o);
            knet_explain_input(fn);
            std::fprintf(stderr, "[bam_merge_core] fail to read the header of file %s\n", fn);
            return false;
        }
        e.n_targets = h->n_targets;
        if (k == 0) {
            st.hout = h;
            continue;
        }
        for (int32_t j = 0; j < h->n_targets && j < st.hout->n_targets; ++j) {
            if (std::strcmp(st.hout->target_name[j], h->target_name[j]) != 0) {
                std::fprintf(stderr, "[bam_merge_core] different target sequence name: '%s' != '%s' in file '%s'\n",
                             st.hout->target_name[j], h->target_name[j], fn);
                bam_header_destroy(h);
                return false;
            }
            // Kept at one length, the reads of the other would lie past their reference's end
            // or be told of a sequence they are not on.
            if (st.hout->target_len[j] != h->target_len[j]) {
                report_length_clash(st.hout->target_name[j], st.hout->target_len[j], target_origin(st, j),
                                    h->target_len[j], fn);
                bam_header_destroy(h);
                return false;
            }
        }
        int ok = h->n_targets > st.hout->n_targets
                     ? bam_header_replace_targets(st.hout, h->n_targets, h->target_name, h->target_len)
                     : 0;
        bam_header_destroy(h);
        if (ok < 0) return no_memory(st.o);
    }
    read_inputs_ahead(st);
    return true;
}

// A header says what its records are: when the output's reference list is longer than the
// first input's, or its text comes from the -h file, every reference that no @SQ line of the
// text names gets one. A merge of inputs with the first input's references keeps its text as
// it is. False after a message.
bool describe_targets(merge_state& st)
{
    if (!st.o.headers && st.hout->n_targets <= st.in[0].n_targets) return true;
    return sam_header_add_sq_lines(st.hout) < 0 ? no_memory(st.o) : true;
}

// Checks the -h file's @SQ lines against the inputs' targets (a mismatch is fatal only without
// a region) and gives the output header its text. False after a message.
bool reconcile_headers(merge_state& st)
{
    if (!st.o.headers) return true;
    const bam_header* hh = st.hheaders;
    if (hh->n_targets > 0) {
        if (hh->n_targets != st.hout->n_targets) {
            std::fprintf(stderr,
                         "[bam_merge_core] number of @SQ headers in '%s' differs from number of target sequences\n",
                         st.o.headers);
            if (!st.o.reg) return false;
        }
        for (int32_t j = 0; j < hh->n_targets && j < st.hout->n_targets; ++j) {
            if (std::strcmp(hh->target_name[j], st.hout->target_name[j]) != 0) {
                std::fprintf(stderr, "[bam_merge_core] @SQ header '%s' in '%s' differs from target sequence\n",
                             hh->target_name[j], st.o.headers);
                if (!st.o.reg) return false;
            } else if (hh->target_len[j] != st.hout->target_len[j]) {
                // The text would give one length and the records' list another: with a region too.
                report_length_clash(hh->target_name[j], st.hout->target_len[j], target_origin(st, j), hh->target_len[j],
                                    st.o.headers);
                return false;
            }
        }
    }
    if (bam_header_replace_text(st.hout, hh->text, hh->l_text) < 0) return no_memory(st.o);
    return true;
}

// With a region, gives every input an iterator over it from its index. False after a message.
bool set_region(merge_state& st)
{
    if (!st.o.reg) return true;
    int tid, beg, end;
    if (bam_parse_region(st.hout, st.o.reg, &tid, &beg, &end) < 0) {
        std::fprintf(stderr, "[%s] Malformated region string or undefined reference name\n", "bam_merge_core2");
        return false;
    }
    for (int k = 0; k < st.o.n_in; ++k) {
        int err = BAM_INDEX_ERR_FILE;
        bam_idx* idx = bam_index_load_for(st.o.in[k], st.in[k].n_targets, &err);
        if (!idx && err == BAM_INDEX_ERR_MEMORY) return no_memory(st.o);
        if (!idx) {
            // The loader's message names no file, and among many inputs the user must learn which.
            std::fprintf(stderr, "[bam_merge_core] fail to load the index of %s\n", st.o.in[k]);
            return false;
        }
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
bool goes_back(const bam1* prev, const bam1* b, bool by_qname)
{
    if (by_qname) return strnum_cmp(bam1_qname(prev), bam1_qname(b)) > 0;
    return bam_merge_coord_key(&prev->core) >> 1 > bam_merge_coord_key(&b->core) >> 1;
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
    if (r == BAM_READ_NO_MEMORY) {
        no_memory(st.o);
        return input_step::failed;
    }
    if (r < -1) {
        std::fprintf(stderr, "[bam_merge_core] '%s' is truncated or corrupt. Abort.\n", fn);
        return input_step::failed;
    }
    if (r < 0) return input_step::ended;
    if (e->started && goes_back(e->b, e->next, st.after.by_qname)) {
        // Other sorters order names otherwise (plain byte order, say): the user needs to know
        // which order is meant and how to get it.
        if (st.after.by_qname)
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
    e->pos = bam_merge_coord_key(&e->b->core);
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
        if (!e.b || !e.next) return no_memory(st.o);
        const input_step r = advance(st, &e);
        if (r == input_step::failed) return false;
        if (r == input_step::record) st.heap.push_back(&e);
    }
    std::make_heap(st.heap.begin(), st.heap.end(), st.after);
    return true;
}

// Gives the top input's record its read group, with MERGE_RG. False when memory ran short.
bool tag_read_group(merge_state& st, merge_entry* e)
{
    if (!(st.o.flag & MERGE_RG)) return true;
    uint8_t* s = bam_aux_get(e->b, "RG");
    if (s) bam_aux_del(e->b, s);
    const std::string& rg = st.rg[e->i];
    return bam_aux_append(e->b, "RG", 'Z', (int)rg.size() + 1, reinterpret_cast<const uint8_t*>(rg.c_str())) >= 0;
}

// Says that the output could not be written, for the reason `err` (ENOMEM: memory ran short).
// Returns -1, the merge's result.
int output_failed(const bam_merge_options& o, int err)
{
    if (err == ENOMEM) {
        no_memory(o);
        return -1;
    }
    knet_explain_write(o.out, err);
    std::fprintf(stderr, o.write_failure ? o.write_failure : "[bam_merge_core] fail to write the output file '%s'.\n",
                 o.out);
    return -1;
}

// Puts the input whose record was just written back into the heap with its next record, or
// drops it at its end. False after a message when the input is cut short, damaged or out of
// order.
bool refill(merge_state& st, merge_entry* e)
{
    const input_step r = advance(st, e);
    if (r == input_step::record) {
        std::push_heap(st.heap.begin(), st.heap.end(), st.after);
        return true;
    }
    if (r == input_step::failed) return false;
    st.heap.pop_back();
    bam_free1(e->b);
    bam_free1(e->next);
    e->b = e->next = nullptr;
    return true;
}

// How a merge ended: every input used up; the output failed (bgzf_write_errno says why); memory
// ran short; an input was cut short, damaged or out of order (after a message).
enum class merge_outcome { done, output_failed, no_memory, input_failed };

// Writes the records in merged order until every input is used up.
merge_outcome merge_loop(merge_state& st, bgzf_stream* fpout)
{
    std::vector<merge_entry*>& heap = st.heap;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), st.after);
        merge_entry* e = heap.back();
        if (!tag_read_group(st, e)) return merge_outcome::no_memory;
        if (bam_write1(fpout, e->b) < 0) return merge_outcome::output_failed;
        if (!refill(st, e)) return merge_outcome::input_failed;
    }
    return merge_outcome::done;
}

// The merge itself.
int merge_files(const bam_merge_options& o)
{
    merge_state st(o);
    if (o.headers && !read_header_file(st)) return -1;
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
    if (!open_inputs(st) || !reconcile_headers(st) || !describe_targets(st) || !set_region(st) || !fill_heap(st))
        return -1;

    const std::string mode = o.flag & MERGE_UNCOMP   ? std::string("w0")
                             : o.flag & MERGE_LEVEL1 ? std::string("w1")
                                                     : bam_merge_write_mode(o.level);
    bgzf_stream* fpout = bam_merge_open_output("bam_merge_core2", o.out, mode, (o.flag & MERGE_TEMPFILE) != 0);
    if (!fpout) {
        if (errno == ENOMEM) no_memory(o);
        return -1;
    }
    // Made before anything is written, so that it is the last to go as the stack unwinds.
    bam_merge_removable_output made(o.flag & MERGE_TAKEBACK ? o.out : "-");
    // Should memory run out where no result says so, the output does not look complete.
    std::unique_ptr<bgzf_stream, int (*)(bgzf_stream*)> unwinding(fpout, bgzf_close_without_eof);
    bool ok = bam_header_write(fpout, st.hout) == 0;
    if (ok && !(o.flag & MERGE_UNCOMP) && o.n_threads > 1) bgzf_mt(fpout, o.n_threads, BGZF_MT_SUB_BLOCKS);
    const merge_outcome merged = ok ? merge_loop(st, fpout) : merge_outcome::output_failed;
    unwinding.release();
    if (merged == merge_outcome::done) {
        if (bgzf_close(fpout) != 0) return output_failed(o, errno);  // the close's reason
        made.keep();
        return 0;
    }
    // An output cut short must not read as complete: no end-of-file block.
    const int write_errno = bgzf_write_errno(fpout);
    bgzf_close_without_eof(fpout);
    switch (merged) {
    case merge_outcome::no_memory: no_memory(o); return -1;
    case merge_outcome::output_failed: return output_failed(o, write_errno);
    default: return -1;  // the input's message is out
    }
}

}  // namespace

int bam_merge_run(const bam_merge_options* o)
{
    // Memory that runs out where no result says so (a container that cannot grow) ends the merge
    // here, its inputs and output closed as the stack unwinds.
    try {
        return merge_files(*o);
    } catch (const std::bad_alloc&) {
        no_memory(*o);
        return -1;
    }
}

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
// The command

namespace {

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
