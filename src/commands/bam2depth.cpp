#include "commands/bam2depth.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_index.h"
#include "bam/bam_pileup.h"
#include "bam/bedidx.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "commands/mpileup_options.h"

namespace {

const char* const who = "main_depth";

// One input of the pileup. Its records are read under the joined reference list: a record's
// reference becomes its index there, so that inputs listing the references in other orders meet
// at the same columns.
struct depth_input {
    const char* name = nullptr;
    bgzf_stream* fp = nullptr;
    bam_iter* iter = nullptr;  // NULL: the whole file (or, walking, no reference begun yet)
    int min_mapq = 0;
    int min_len = 0;
    const int32_t* to_joined = nullptr;  // own reference index to the joined one; NULL: the same
    bool none = false;                   // the region's reference is not in this input
    // Walking: an input whose file order is not the joined order is read reference by
    // reference through its index, in the joined order.
    bam_idx* idx = nullptr;
    std::vector<int32_t> walk;  // its own reference indexes, in the joined order
    size_t walk_at = 0;
    int read_error = 0;          // the reader's code below -1 that ended this input
    const bool* stop = nullptr;  // when set, the reader ends the input at once
};

// The input's next record in the joined order: through the region's iterator, the file from
// start to end, or the index reference by reference.
int next_record(depth_input* in, bam1* b)
{
    if (in->none) return -1;
    if (!in->idx) return in->iter ? bam_iter_read(in->fp, in->iter, b) : bam_read1(in->fp, b);
    for (;;) {
        if (in->iter) {
            const int ret = bam_iter_read(in->fp, in->iter, b);
            if (ret != -1) return ret;
            bam_iter_destroy(in->iter);
            in->iter = nullptr;
        }
        if (in->walk_at == in->walk.size()) return -1;
        in->iter = bam_iter_query(in->idx, in->walk[in->walk_at++], 0, INT32_MAX);
        if (!in->iter) return -2;
    }
}

// The pileup's read callback: hides reads that fail -Q or -l by marking them unmapped, which
// the pileup's flag mask then drops.
int read_bam(void* data, bam1* b)
{
    auto* in = static_cast<depth_input*>(data);
    if (*in->stop) return -1;
    const int ret = next_record(in, b);
    if (ret < 0) {
        if (ret < -1) in->read_error = ret;
        return ret;
    }
    bam1_core& c = b->core;
    if (!(c.flag & BAM_FLAG_UNMAPPED)) {
        if (c.mapq < in->min_mapq || (in->min_len > 0 && bam_cigar2qlen(&c, bam1_cigar(b)) < in->min_len))
            c.flag |= BAM_FLAG_UNMAPPED;
    }
    if (in->to_joined && c.tid >= 0) c.tid = in->to_joined[c.tid];  // the reader keeps tid below its count
    return ret;
}

// The run's line for memory that ran out. Returns 1, the status.
int no_memory()
{
    std::fprintf(stderr, "[%s] out of memory\n", who);
    return 1;
}

int usage()
{
    std::fputs("\n", stderr);
    std::fputs("Usage: alnkit depth [options] in1.bam [in2.bam [...]]\n", stderr);
    std::fputs("Options:\n", stderr);
    std::fputs("   -b <bed>            list of positions or regions\n", stderr);
    std::fputs("   -f <list>           list of input BAM filenames, one per line [null]\n", stderr);
    std::fputs("   -l <int>            minQLen\n", stderr);
    std::fputs("   -q <int>            base quality threshold\n", stderr);
    std::fputs("   -Q <int>            mapping quality threshold\n", stderr);
    std::fputs("   -r <chr:from-to>    region\n", stderr);
    std::fputs("\n", stderr);
    return 1;
}

struct depth_options {
    const char* region = nullptr;
    const char* bed_file = nullptr;
    const char* list_file = nullptr;
    int min_baseQ = 0, min_mapq = 0, min_len = 0;
};

// Everything a run holds, released on every way out.
struct depth_run {
    std::vector<depth_input> inputs;
    std::vector<bam_header*> headers;  // every input's
    bam_target_join refs;              // the references of all inputs; columns are named from it
    bed_regions* bed = nullptr;
    char** list = nullptr;
    int n_list = 0;
    bam_mplp* mplp = nullptr;

    ~depth_run()
    {
        bam_mplp_destroy(mplp);
        for (depth_input& in : inputs) {
            bam_iter_destroy(in.iter);
            bam_index_destroy(in.idx);
            if (in.fp) bgzf_close(in.fp);
        }
        for (bam_header* h : headers) bam_header_destroy(h);
        bed_destroy(bed);
        for (int i = 0; i < n_list; ++i) std::free(list[i]);
        std::free(list);
    }
};

// Joins the inputs' reference lists. Returns 0, or 1 after a message when a name has two
// lengths or memory is short.
int join_references(depth_run& run, char* const* names)
{
    const int r = bam_aux_join_inputs(who, (int)run.headers.size(), run.headers.data(), names, &run.refs);
    if (r == -1) no_memory();
    if (r < 0) return 1;
    for (size_t i = 0; i < run.inputs.size(); ++i)
        if (!run.refs.same[i]) run.inputs[i].to_joined = run.refs.to_joined[i].data();
    return 0;
}

// Why input i, which must be read through its index in the joined order, could not be: the
// index is missing, and the input lists a reference of its own before one an earlier input names
// (the output gives the earlier inputs' references first), or lists the shared ones in another
// order.
void say_order_needs_index(const depth_run& run, int i)
{
    const char* name = run.inputs[(size_t)i].name;
    const char* first = run.inputs[0].name;
    const int32_t own = bam_aux_target_out_of_place(&run.refs, i);
    if (own < 0) {
        std::fprintf(stderr,
                     "[%s] fail to load the index of %s: it lists the references in another order than %s, and is "
                     "read in that order through its index\n",
                     who, name, first);
    } else if (i == 1) {
        std::fprintf(stderr,
                     "[%s] fail to load the index of %s: its reference %s, which %s lacks, comes after the references "
                     "of %s in the output, so %s is read in that order through its index\n",
                     who, name, run.headers[(size_t)i]->target_name[own], first, first, name);
    } else {
        std::fprintf(stderr,
                     "[%s] fail to load the index of %s: its reference %s, which the files before it lack, comes "
                     "after their references in the output, so %s is read in that order through its index\n",
                     who, name, run.headers[(size_t)i]->target_name[own], name);
    }
}

// Opens every input, reads its header and, with a region, makes its iterator; an input whose
// file order is not the joined order is read through its index. Returns 0, 1 after a message,
// or 2 when the region is inverted and nothing is to be read.
int open_inputs(depth_run& run, const depth_options& o, int n, char* const* names, int* beg, int* end)
{
    int tid = -1;
    run.inputs.resize((size_t)n);
    for (int i = 0; i < n; ++i) {
        depth_input& in = run.inputs[(size_t)i];
        in.name = names[i];
        in.min_mapq = o.min_mapq;
        in.min_len = o.min_len;
        in.fp = bgzf_open_std(names[i], "r");
        if (!in.fp && errno == ENOMEM) return no_memory();
        if (!in.fp) {
            std::fprintf(stderr, "[%s] fail to open %s: %s\n", who, names[i], knet_open_error(names[i], errno));
            return 1;
        }
        bam_header* h = bam_header_read(in.fp);
        if (!h && (bgzf_errcode(in.fp) & BGZF_ERR_MEMORY)) return no_memory();
        if (!h) {
            knet_explain_input(names[i]);
            std::fprintf(stderr, "[%s] fail to read the header of %s\n", who, names[i]);
            return 1;
        }
        run.headers.push_back(h);
        // The region is read against the first input's names, as a single input's would be.
        if (i == 0 && o.region) {
            const int r = bam_parse_region(h, o.region, &tid, beg, end);
            if (tid < 0) {
                std::fprintf(stderr, "[%s] no reference sequence matches the region '%s'\n", who, o.region);
                return 1;
            }
            if (r < 0) return 2;
        }
    }
    if (join_references(run, names) != 0) return 1;
    std::vector<std::string> walk_indexes;  // read only for walking, so checked only now
    for (int i = 0; !o.region && i < n; ++i)
        if (!run.refs.in_order[(size_t)i]) walk_indexes.push_back(bam_index_local_path(names[i]));
    std::vector<const char*> reads;
    for (const std::string& idx : walk_indexes) reads.push_back(idx.empty() ? nullptr : idx.c_str());
    if (knet_output_is_input(who, "-", (int)reads.size(), reads.data())) return 1;
    for (int i = 0; i < n; ++i) {
        depth_input& in = run.inputs[(size_t)i];
        const int32_t own = tid >= 0 ? run.refs.from_joined[(size_t)i][(size_t)tid] : -1;
        if (tid >= 0 && own < 0) {
            in.none = true;
            continue;
        }
        if (tid < 0 && run.refs.in_order[(size_t)i]) continue;
        int err = BAM_INDEX_ERR_FILE;
        bam_idx* idx = bam_index_load_for(names[i], run.headers[(size_t)i]->n_targets, &err);
        if (!idx) {
            if (err == BAM_INDEX_ERR_MEMORY)
                no_memory();
            else if (tid >= 0)
                std::fprintf(stderr, "[%s] fail to load the index of %s\n", who, names[i]);
            else
                say_order_needs_index(run, i);
            return 1;
        }
        if (tid >= 0) {
            in.iter = bam_iter_query(idx, own, *beg, *end);
            bam_index_destroy(idx);
            continue;
        }
        in.idx = idx;
        for (int32_t j = 0; j < run.refs.joined->n_targets; ++j) {
            const int32_t t = run.refs.from_joined[(size_t)i][(size_t)j];
            if (t >= 0) in.walk.push_back(t);
        }
    }
    return 0;
}

// With `report` false: true when an input failed in a way that may leave the columns from
// here on without some of its reads. With `report` true: prints the first failure and returns
// true when there was one.
bool report_failure(depth_run& run, bool report)
{
    for (size_t i = 0; i < run.inputs.size(); ++i) {
        const depth_input& in = run.inputs[i];
        const int pileup_failed = run.mplp ? bam_mplp_ith_failed(run.mplp, (int)i) : 0;
        if (!in.read_error && !pileup_failed) continue;
        if (!report) return true;
        if (in.read_error == BAM_READ_NO_MEMORY || pileup_failed == BAM_PLP_NO_MEMORY) {
            no_memory();
            bam_mplp_reset(run.mplp);  // what it holds was not lost but left for want of memory
        } else if (in.read_error)
            std::fprintf(stderr, "[%s] %s is truncated or damaged; the output stops there\n", who, in.name);
        else
            std::fprintf(stderr, "[%s] the pileup of %s failed; the output stops there\n", who, in.name);
        return true;
    }
    return false;
}

// Appends a tab and a non-negative count in decimal. Returns 0, or -1 when out of memory.
inline int append_count(kstring* out, int v)
{
    char buf[16];
    int n = 16;
    do {
        buf[--n] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    buf[--n] = '\t';
    return kappend_bytes(buf + n, (size_t)(16 - n), out) < 0 ? -1 : 0;
}

// main_depth but for memory that a container could not get, which ends the run where it is.
int depth(int argc, char* argv[])
{
    depth_options o;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "r:b:q:Q:l:f:")) >= 0) {
        switch (c) {
        case 'l':
            if (cmdopt_int(who, "-l", optarg, &o.min_len) != 0) return 1;
            break;
        case 'r': o.region = optarg; break;
        case 'b': o.bed_file = optarg; break;
        case 'q':
            if (cmdopt_int(who, "-q", optarg, &o.min_baseQ) != 0) return 1;
            break;
        case 'Q':
            if (cmdopt_int(who, "-Q", optarg, &o.min_mapq) != 0) return 1;
            break;
        case 'f': o.list_file = optarg; break;
        case '?': return usage();  // an unknown option or a missing argument, after getopt's line
        default: break;
        }
    }
    if (optind == argc && !o.list_file) return usage();

    depth_run run;
    int n = argc - optind;
    char* const* names = argv + optind;
    if (o.list_file) {
        if (read_file_list(o.list_file, &run.n_list, &run.list) != 0) return 1;
        n = run.n_list;
        names = run.list;
    }
    // The output is standard output: appended to a file read here, it would change what is read.
    std::vector<std::string> indexes;
    for (int i = 0; o.region && i < n; ++i) indexes.push_back(bam_index_local_path(names[i]));
    std::vector<const char*> reads(names, names + n);
    reads.push_back(o.list_file);
    reads.push_back(o.bed_file);
    for (const std::string& idx : indexes) reads.push_back(idx.empty() ? nullptr : idx.c_str());
    if (knet_output_is_input(who, "-", (int)reads.size(), reads.data())) return 1;
    if (o.bed_file) {
        run.bed = bed_read(o.bed_file);
        if (!run.bed) {
            knet_explain_input(o.bed_file);
            std::fprintf(stderr, "[%s] fail to read the position list %s\n", who, o.bed_file);
            return 1;
        }
    }
    // Without a region every reference is covered to its length, however long.
    int beg = 0, end = INT32_MAX;
    const int opened = open_inputs(run, o, n, names, &beg, &end);
    if (opened == 1) return 1;
    if (opened == 2) return 0;  // an interval ending before it starts holds no position

    bool stop = false;
    std::vector<void*> data((size_t)n);
    for (int i = 0; i < n; ++i) {
        run.inputs[(size_t)i].stop = &stop;
        data[(size_t)i] = &run.inputs[(size_t)i];
    }
    run.mplp = bam_mplp_init(n, read_bam, data.data());
    if (!run.mplp) {
        no_memory();
        return 1;
    }
    // depth's output is the count, so no input is capped: the pileup then holds every read
    // over the current column, and its memory grows with that depth only.
    bam_mplp_set_maxcnt(run.mplp, INT32_MAX);
    const bam_header* refs = run.refs.joined;
    bam_mplp_set_reflen(run.mplp, refs);
    std::vector<size_t> name_len((size_t)refs->n_targets);
    for (int32_t t = 0; t < refs->n_targets; ++t) name_len[(size_t)t] = std::strlen(refs->target_name[t]);

    std::vector<int> n_plp((size_t)n);
    std::vector<bam_pileup_entry*> plp((size_t)n);
    kstring out{};
    bool write_failed = false;
    auto flush = [&]() {
        if (out.l && std::fwrite(out.s, 1, out.l, stdout) != out.l) write_failed = true;
        out.l = 0;
    };
    const int min_baseQ = o.min_baseQ;
    int tid, pos, got = 0;
    while (!write_failed && (got = bam_mplp_auto(run.mplp, &tid, &pos, n_plp.data(), plp.data())) > 0) {
        // A column that a failing input took part in may lack its reads: stop before it.
        if (report_failure(run, false)) break;
        if (pos < beg || pos >= end) continue;
        const char* name = refs->target_name[tid];
        if (run.bed && !bed_overlap(run.bed, name, pos, pos + 1)) continue;
        bool ok = kappend_bytes(name, name_len[(size_t)tid], &out) >= 0 && append_count(&out, pos + 1) == 0;
        for (int i = 0; i < n; ++i) {
            const bam_pileup_entry* p = plp[(size_t)i];
            int m = 0;
            for (int j = 0; j < n_plp[(size_t)i]; ++j) {
                if (p[j].is_del || p[j].is_refskip) continue;
                if (min_baseQ > 0) {
                    const bam1* b = p[j].b;
                    if (p[j].qpos >= b->core.l_qseq || bam1_qual(b)[p[j].qpos] < min_baseQ) continue;
                }
                ++m;
            }
            ok = ok && append_count(&out, m) == 0;
        }
        if (!ok || kappend_char('\n', &out) < 0) {
            no_memory();
            std::free(out.s);
            return 1;
        }
        if (out.l >= 1 << 16) flush();
    }
    flush();
    std::free(out.s);
    if (got > 0) {
        // Stopped early: every input ends where it is, and the pileup hands back what it holds.
        stop = true;
        while (bam_mplp_auto(run.mplp, &tid, &pos, n_plp.data(), plp.data()) > 0) {
        }
    }
    const bool failed = report_failure(run, true);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed = true;
    if (write_failed) {
        knet_explain_write("-", errno);
        std::fprintf(stderr, "[%s] error writing the output.\n", who);
    }
    return failed || write_failed ? 1 : 0;
}

}  // namespace

int main_depth(int argc, char* argv[])
{
    try {
        return depth(argc, argv);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}
