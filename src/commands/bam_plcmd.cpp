#include "commands/bam_plcmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "bam/bam_aux.h"
#include "bam/bam_index.h"
#include "bam/bam_pileup.h"
#include "bam/bedidx.h"
#include "bam/bam_md.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/pileup_text.h"
#include "bam/sam_header.h"
#include "corvane_version.h"
#include "vcall/bam2bcf.h"
#include "vcall/bam2bcf_indel.h"
#include "vcall/bam_smpl.h"
#include "vcall/bcf.h"
#include "vcall/bcfutils.h"

// ---- parameter sets ----

int mplp_grow_sets(std::vector<mplp_conf>& sets, size_t n)
{
    if (sets.empty()) sets.emplace_back();
    while (sets.size() < n) {
        sets.push_back(sets.back());
        sets.back().baq_buffers = nullptr;  // every set aligns in matrices of its own
    }
    return 0;
}

mplp_shared::~mplp_shared()
{
    bcf_str2id_thorough_destroy(excluded_rg);
    std::free(region);
    std::free(platforms);
    fai_destroy(fai);
    bed_destroy(bed);
}

void mplp_release_sets(std::vector<mplp_conf>& sets)
{
    for (mplp_conf& set : sets) destroy_probaln_mat_buffers(set.baq_buffers);
    sets.clear();
}

namespace {

// The values of a list option, in order, each read by `convert` (0, or -1 for a value that is
// not a number). Returns false at the first value that is not a number.
template <class T, class Convert>
bool list_values(const char* text, Convert convert, std::vector<T>* v)
{
    std::string token;
    for (const char* p = text;; ++p) {
        if (*p == 0 || *p == ' ' || *p == ',' || *p == '/') {
            if (!token.empty()) {
                T x{};
                if (convert(token.c_str(), &x) != 0) return false;
                v->push_back(x);
            }
            token.clear();
            if (*p == 0) break;
        } else {
            token += *p;
        }
    }
    return true;
}

template <class T>
int set_list_option(T mplp_conf::*field, const std::vector<T>& v, std::vector<mplp_conf>& sets)
{
    if (v.empty()) return -1;
    mplp_grow_sets(sets, v.size());
    for (size_t j = 0; j < sets.size(); ++j) sets[j].*field = v[std::min(j, v.size() - 1)];
    return 0;
}

bool int_values(const char* text, bool base0, std::vector<int32_t>* v)
{
    return list_values<int32_t>(text, base0 ? cmdopt_parse_c_int : cmdopt_parse_int, v);
}

bool float_values(const char* text, std::vector<double>* v) { return list_values<double>(text, cmdopt_parse_double, v); }

}  // namespace

int set_int_option(int32_t mplp_conf::*field, const char* text, std::vector<mplp_conf>& sets, bool base0)
{
    std::vector<int32_t> v;
    if (!int_values(text, base0, &v)) return -2;
    return set_list_option(field, v, sets);
}

int set_float_option(double mplp_conf::*field, const char* text, std::vector<mplp_conf>& sets)
{
    std::vector<double> v;
    if (!float_values(text, &v)) return -2;
    return set_list_option(field, v, sets);
}

namespace {

// One field of every set: "%8s\t<value>\t(common)\n" when all sets agree, else "%14s" and
// "\t<value>" per set; `value` is the field's printf conversion.
template <class T>
void print_conf_member(const std::vector<mplp_conf>& sets, T mplp_conf::*field, const char* name, const char* value,
                       FILE* fp)
{
    bool common = true;
    for (const mplp_conf& c : sets) common = common && c.*field == sets[0].*field;
    if (common) {
        std::fprintf(fp, "%8s\t", name);
        std::fprintf(fp, value, sets[0].*field);
        std::fputs("\t(common)\n", fp);
        return;
    }
    std::fprintf(fp, "%14s", name);
    for (const mplp_conf& c : sets) {
        std::fputc('\t', fp);
        std::fprintf(fp, value, c.*field);
    }
    std::fputc('\n', fp);
}

}  // namespace

void print_mplp_int_conf_member(const std::vector<mplp_conf>& sets, int32_t mplp_conf::*field, const char* name,
                                FILE* fp)
{
    print_conf_member(sets, field, name, "%d", fp);
}

void print_mplp_float_conf_member(const std::vector<mplp_conf>& sets, double mplp_conf::*field, const char* name,
                                  FILE* fp)
{
    print_conf_member(sets, field, name, "%lf", fp);
}

void print_mplp_conf(const std::vector<mplp_conf>& sets, FILE* fp)
{
    static const struct {
        int32_t mplp_conf::*field;
        const char* name;
    } ints[] = {
        {&mplp_conf::max_mq, "max_mq"},
        {&mplp_conf::min_mq, "min_mq"},
        {&mplp_conf::flag, "flag"},
        {&mplp_conf::min_baseQ, "min_baseQ"},
        {&mplp_conf::capQ_thres, "capQ_thres"},
        {&mplp_conf::max_depth, "max_depth"},
        {&mplp_conf::max_indel_depth, "max_indel_depth"},
        {&mplp_conf::fmt_flag, "fmt_flag"},
        {&mplp_conf::rflag_require, "rflag_require"},
        {&mplp_conf::rflag_filter, "rflag_filter"},
        {&mplp_conf::openQ, "openQ"},
        {&mplp_conf::extQ, "extQ"},
        {&mplp_conf::tandemQ, "tandemQ"},
        {&mplp_conf::min_support, "min_support"},
        {&mplp_conf::n_errmod_bases, "n_errmod_bases"},
    };
    std::fputs("Parameters:\n", fp);
    for (const auto& m : ints) print_mplp_int_conf_member(sets, m.field, m.name, fp);
    print_mplp_float_conf_member(sets, &mplp_conf::min_frac, "min_frac", fp);
}

// ---- input lists ----

int read_file_list(const char* path, int* n, char*** names)
{
    *n = 0;
    *names = nullptr;
    FILE* fp = std::fopen(path, "r");
    if (!fp) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<char*> list;
    auto fail = [&]() {
        for (char* s : list) std::free(s);
        std::fclose(fp);
        return 1;
    };
    // Whole lines, however long: a cut line would name a file that may not be the one meant.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, fp)) >= 0) {
        while (len > 0 && std::isspace((unsigned char)line[len - 1])) --len;
        if (len == 0) continue;
        line[len] = 0;
        struct stat st;
        if (stat(line, &st) != 0) {
            bool printable = true;
            for (ssize_t i = 0; i < len; ++i) printable = printable && std::isprint((unsigned char)line[i]);
            if (!printable)
                std::fprintf(stderr, "Does the file \"%s\" really contain a list of files and do all exist?\n", path);
            else
                std::fprintf(stderr, "The file list \"%s\" appears broken, could not locate: %s\n", path, line);
            std::free(line);
            return fail();
        }
        char* copy = strdup(line);
        if (!copy) {
            std::free(line);
            return fail();
        }
        list.push_back(copy);
    }
    std::free(line);
    if (std::ferror(fp)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return fail();
    }
    std::fclose(fp);
    if (list.empty()) {
        std::fprintf(stderr, "No files read from %s\n", path);
        return 1;
    }
    auto* arr = static_cast<char**>(std::malloc(sizeof(char*) * list.size()));
    if (!arr) {
        for (char* s : list) std::free(s);
        return 1;
    }
    std::copy(list.begin(), list.end(), arr);
    *n = (int)list.size();
    *names = arr;
    return 0;
}

// ---- reading the inputs ----

bool ref_cache_fetch(ref_cache_entry* e, faidx* fai, const char* name)
{
    std::free(e->seq);
    e->seq = nullptr;
    e->len = 0;
    e->refs = 0;
    int64_t len = 0;
    char* seq = faidx_fetch_seq(fai, name, 0, 2147483647, &len);
    if (!seq && len < 0) return false;
    if (!seq) {
        // References often name chromosomes "chr..." where the alignments say "Chr..." or "CHR...".
        std::string lower(name);
        for (size_t i = 0; i < 3 && i < lower.size(); ++i) lower[i] = (char)std::tolower((unsigned char)lower[i]);
        if (lower != name) seq = faidx_fetch_seq(fai, lower.c_str(), 0, 2147483647, &len);
    }
    if (!seq) return len >= 0;
    e->seq = seq;
    e->len = (int32_t)std::min<int64_t>(len, INT32_MAX);
    return true;
}

namespace {

// The input's reference for target tid, taking the cache entry when the input moves to it.
void take_reference(mplp_input* ma, int32_t tid)
{
    faidx* fai = ma->fai;
    if (!fai) {
        ma->ref_tid = tid;
        ma->ref_seq = nullptr;
        ma->ref_len = 0;
        return;
    }
    std::unique_lock<std::mutex> guard;
    if (ma->lock) {
        guard = std::unique_lock<std::mutex>(*ma->lock);
        if (ma->ref_tid == tid) return;  // another model thread of this input got there first
    }
    ref_cache_entry& e = ma->ref_cache[tid];
    if (e.refs <= 0 && !ref_cache_fetch(&e, fai, ma->header->target_name[tid]) && ma->ref_failed)
        ma->ref_failed->store(true);
    ++e.refs;
    ma->ref_tid = tid;
    ma->ref_seq = e.seq;
    ma->ref_len = e.len;
}

}  // namespace

int finish_read_processing(mplp_input* ma, bam1* b, int flag, probaln_mat_buffers** baq_slot)
{
    if (b->core.tid != ma->ref_tid) take_reference(ma, b->core.tid);
    const char* ref = ma->ref_seq;
    if (ref && (flag & MPLP_REALN)) {
        // Records the aligner cannot take (skips, no qualities, ...) keep their qualities.
        bam_prob_realn_core(b, ref, ma->ref_len,
                            (flag & MPLP_EXT_BAQ) ? BAM_BAQ_APPLY | BAM_BAQ_EXTENDED : BAM_BAQ_APPLY, baq_slot);
    }
    if (ref && ma->conf->capQ_thres > 10) {
        const int c = bam_cap_mapQ(b, ref, ma->ref_len, ma->conf->capQ_thres);
        if (c < 0) return 1;
        if (c < b->core.mapq) b->core.mapq = (uint8_t)c;
        return 0;
    }
    if (b->core.mapq < ma->conf->min_mq) return 1;
    if ((flag & MPLP_NO_ORPHAN) && (b->core.flag & BAM_FLAG_PAIRED) && !(b->core.flag & BAM_FLAG_PROPER_PAIR))
        return 1;
    return 0;
}

int mplp_func(void* data, bam1* b)
{
    auto* ma = static_cast<mplp_input*>(data);
    const mplp_conf* conf = ma->conf;
    const mplp_shared* shared = conf->shared;
    for (;;) {
        const int ret = ma->iter ? bam_iter_read(ma->fp, ma->iter, b) : bam_read1(ma->fp, b);
        if (ret < 0) {
            if (ret < -1) ma->read_error = ret;
            return ret;
        }
        const bam1_core& c = b->core;
        if (c.pos < 0 || c.tid < 0 || (c.flag & BAM_FLAG_UNMAPPED)) continue;
        // Every later step names the target through the shared header.
        if (!bam_validate1(ma->header, b)) {
            ma->read_error = -5;
            return -5;
        }
        if (conf->rflag_require && !(conf->rflag_require & c.flag)) continue;
        if (conf->rflag_filter & c.flag) continue;
        if (shared->bed &&
            !bed_overlap(shared->bed, ma->header->target_name[c.tid], c.pos, bam_calend(&b->core, bam1_cigar(b))))
            continue;
        if (shared->excluded_rg) {
            const uint8_t* rg = bam_aux_get(b, "RG");
            const char* v = rg ? bam_aux2Z(rg) : nullptr;
            if (v && bcf_str2id(shared->excluded_rg, v) >= 0) continue;
        }
        if (conf->flag & MPLP_ILLUMINA13) {
            uint8_t* q = bam1_qual(b);
            for (int32_t i = 0; i < c.l_qseq; ++i) q[i] = q[i] > 31 ? (uint8_t)(q[i] - 31) : 0;
        }
        if (conf->flag & MPLP_MULTI_MODEL) return ret;
        if (finish_read_processing(ma, b, conf->flag, &ma->conf->baq_buffers) == 0) return ret;
    }
}

mplp_run::~mplp_run()
{
    for (ref_cache_entry& e : ref_cache) std::free(e.seq);
    bam_smpl_destroy(samples);
    for (mplp_input& in : inputs) {
        bam_iter_destroy(in.iter);
        if (in.fp) bgzf_close(in.fp);
    }
    bam_header_destroy(header);
}

namespace {

// How the target dictionary of a later input relates to the shared one: the same, one a
// prefix of the other, or different.
enum dict_relation { DICT_SAME, DICT_PREFIX, DICT_DIFFERENT };

dict_relation compare_dicts(const bam_header* a, const bam_header* b)
{
    if (bam_header_common_targets(a, b) < std::min(a->n_targets, b->n_targets)) return DICT_DIFFERENT;
    return a->n_targets == b->n_targets ? DICT_SAME : DICT_PREFIX;
}

}  // namespace

int mplp_open_inputs(mplp_run* run, std::vector<mplp_conf>& sets, int n, char* const* fn, const char* who)
{
    run->samples = bam_smpl_init();
    run->inputs.resize((size_t)n);
    const mplp_conf& conf0 = sets[0];
    const mplp_shared& shared = *conf0.shared;
    for (int i = 0; i < n; ++i) {
        mplp_input& in = run->inputs[(size_t)i];
        in.conf = &sets[(size_t)i];
        in.fai = shared.fai;
        in.name = fn[i];
        in.fp = bgzf_open_std(fn[i], "r");
        if (!in.fp) {
            std::fprintf(stderr, "[%s] failed to open %s: %s\n", who, fn[i], std::strerror(errno));
            return 1;
        }
        bam_header* h = bam_header_read(in.fp);
        if (!h) {
            knet_explain_input(fn[i]);
            std::fprintf(stderr, "[%s] fail to read the header of %s\n", who, fn[i]);
            return 1;
        }
        bam_smpl_add(run->samples, fn[i], (conf0.flag & MPLP_IGNORE_RG) ? nullptr : h->text);
        run->header_texts.emplace_back(h->text ? h->text : "");
        if (shared.region) {
            bam_idx* idx = bam_index_load_for(fn[i], h->n_targets);
            if (!idx) {
                std::fprintf(stderr, "[%s] fail to load index for %s\n", who, fn[i]);
                bam_header_destroy(h);
                return 1;
            }
            int tid, beg, end;
            if (bam_parse_region(h, shared.region, &tid, &beg, &end) < 0) {
                std::fprintf(stderr, "[%s] malformatted region or wrong seqname for %s\n", who, fn[i]);
                bam_index_destroy(idx);
                bam_header_destroy(h);
                return 1;
            }
            in.iter = bam_iter_query(idx, tid, beg, end);
            bam_index_destroy(idx);
            if (i == 0) {
                run->has_region = true;
                run->beg = beg;
                run->end = end;
            }
        }
        if (i == 0) {
            run->header = h;
            continue;
        }
        // Records of every input are named through one header, so the dictionaries must agree.
        // Where one is a prefix of the other the longer one serves all inputs.
        switch (compare_dicts(run->header, h)) {
        case DICT_SAME:
            bam_header_destroy(h);
            break;
        case DICT_PREFIX:
            std::fprintf(stderr,
                         "[%s] warning: %s has %d reference sequences and %s has %d; the shared ones agree\n", who,
                         fn[0], run->header->n_targets, fn[i], h->n_targets);
            if (h->n_targets > run->header->n_targets) std::swap(run->header, h);
            bam_header_destroy(h);
            break;
        case DICT_DIFFERENT:
            std::fprintf(stderr, "[%s] the reference sequences of %s differ from those of %s\n", who, fn[i], fn[0]);
            bam_header_destroy(h);
            return 1;
        }
    }
    if (run->header) run->ref_cache.resize((size_t)run->header->n_targets);
    for (mplp_input& in : run->inputs) {
        in.header = run->header;
        in.ref_cache = run->ref_cache.data();
        in.ref_failed = &run->ref_failed;
    }
    return 0;
}

bool mplp_inputs_failed(const mplp_run* run, const bam_mplp* iter, const char* who, bool report)
{
    bool failed = run->ref_failed.load();
    for (size_t i = 0; i < run->inputs.size(); ++i) {
        const mplp_input& in = run->inputs[i];
        const bool pileup_failed = iter && bam_mplp_ith_failed(iter, (int)i);
        if (!in.read_error && !pileup_failed) continue;
        failed = true;
        if (!report) continue;
        if (in.read_error)
            std::fprintf(stderr, "[%s] %s is truncated or damaged; the pileup stops there\n", who, in.name);
        else
            std::fprintf(stderr, "[%s] the pileup of %s failed; it stops there\n", who, in.name);
    }
    return failed;
}

// The start both modes share: the inputs named, less trailing empty names ("[<who>] no input
// file" when none is left), one set for each, all opened. False after the message.
static bool open_run(std::vector<mplp_conf>& sets, int* n, char** fn, const char* who, mplp_run* run)
{
    while (*n > 0 && fn[*n - 1][0] == 0) --*n;
    if (*n == 0) {
        std::fprintf(stderr, "[%s] no input file\n", who);
        return false;
    }
    mplp_grow_sets(sets, (size_t)*n);
    return mplp_open_inputs(run, sets, *n, fn, who) == 0;
}

// ---- text mode ----

int mpileup2(std::vector<mplp_conf>& sets, int n, char** fn)
{
    static const char* const who = "mpileup2";
    mplp_run run;
    if (!open_run(sets, &n, fn, who, &run)) return 1;
    const int n_samples = run.samples->n;
    std::fprintf(stderr, "[%s] %d samples in %d input files\n", who, n_samples, n);

    std::vector<void*> data((size_t)n);
    for (int i = 0; i < n; ++i) data[(size_t)i] = &run.inputs[(size_t)i];
    bam_mplp* iter = bam_mplp_init(n, mplp_func, data.data());
    if (!iter) {
        std::fprintf(stderr, "[%s] out of memory\n", who);
        return 1;
    }
    bam_mplp_set_reflen(iter, run.header);
    std::vector<int> min_baseQ((size_t)n);
    for (int i = 0; i < n; ++i) {
        const mplp_conf& c = sets[(size_t)i];
        min_baseQ[(size_t)i] = c.min_baseQ;
        int64_t d = c.max_depth;
        const int64_t ds = d * std::max(n_samples, 1);
        if (ds > 1048576) std::fprintf(stderr, "(%s) Max depth is above 1M. Potential memory hog!\n", who);
        if (ds < 8000) {
            d = 8000 / std::max(n_samples, 1);
            std::fprintf(stderr, "<%s> Set max per-file depth to %d\n", who, (int)d);
        }
        bam_mplp_set_ith_maxcnt(iter, i, (int)d);
    }

    const mplp_conf& conf0 = sets[0];
    const mplp_shared& shared = *conf0.shared;
    const int text_flags = ((conf0.flag & MPLP_PRINT_MAPQ) ? PILEUP_TEXT_MAPQ : 0) |
                           ((conf0.flag & MPLP_PRINT_POS) ? PILEUP_TEXT_QPOS : 0);
    std::vector<int> n_plp((size_t)n);
    std::vector<bam_pileup_entry*> plp((size_t)n);
    kstring out{};
    bool write_failed = false, memory_short = false;
    auto flush = [&]() {
        if (out.l && std::fwrite(out.s, 1, out.l, stdout) != out.l) write_failed = true;
        out.l = 0;
    };
    int tid, pos, last_tid = -1, got = 0;
    const ref_cache_entry* ref = nullptr;
    while (!write_failed && (got = bam_mplp_auto(iter, &tid, &pos, n_plp.data(), plp.data())) > 0) {
        // A column that a failing input took part in may lack its reads: stop before it.
        if (mplp_inputs_failed(&run, iter, who, false)) break;
        if (run.has_region && (pos < run.beg || pos >= run.end)) continue;
        const char* name = run.header->target_name[tid];
        if (shared.bed && tid >= 0 && !bed_overlap(shared.bed, name, pos, pos + 1)) continue;
        if (tid != last_tid) {
            // The text mode keeps every sequence to the end, so one take per target suffices.
            ref_cache_entry& e = run.ref_cache[(size_t)tid];
            if (shared.fai && e.refs <= 0 && !ref_cache_fetch(&e, shared.fai, name)) {
                run.ref_failed = true;
                break;
            }
            if (shared.fai) ++e.refs;
            ref = &e;
            last_tid = tid;
        }
        if (pileup_text_append_line(&out, name, pos, ref->seq, ref->len, n, n_plp.data(), plp.data(),
                                    min_baseQ.data(), text_flags) < 0) {
            memory_short = true;
            break;
        }
        if (out.l >= 1 << 16) flush();
    }
    flush();
    std::free(out.s);
    const bool failed = mplp_inputs_failed(&run, iter, who, true);
    if (got > 0) bam_mplp_reset(iter);  // stopped early: what is still buffered is dropped
    bam_mplp_destroy(iter);
    if (memory_short) std::fprintf(stderr, "[%s] out of memory\n", who);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed = true;
    if (write_failed) std::fprintf(stderr, "[%s] error writing the output: %s\n", who, std::strerror(errno));
    return failed || write_failed || memory_short ? 1 : 0;
}

// ---- BCF mode ----

namespace {

// File-name suffix of model j's outputs.
const char* const file_suffixes[16] = {"_", "B", "E", "d", "e", "f", "g", "h",
                                       "i", "j", "k", "l", "m", "n", "o", "p"};

// The entries of one sample at one column, each with the input it came from.
struct sample_list {
    std::vector<bam_pileup_entry> entries;
    std::vector<int> inputs;
    void clear()
    {
        entries.clear();
        inputs.clear();
    }
    int n() const { return (int)entries.size(); }
    bam_pileup_entry* data() { return entries.data(); }
};

// What every pass of a run reads and never changes: the samples, the outputs with their headers,
// the call state and the platforms' read groups.
struct bcf_context {
    int n_samples = 0;
    int S = 0, T = 0;                    // outputs per model: T all-sample ones, then one per input
    bcf_file* const* outputs = nullptr;  // of every model, model j's at S x j
    const bcf_header* const* headers = nullptr;
    const bcf_call_aux* call = nullptr;  // the shared call state
    const bcf_rghash* platform_rg = nullptr;
};

// What the models of one pass over the inputs read during a column.
struct bcf_run {
    const bcf_context* ctx = nullptr;
    mplp_run* run = nullptr;
    std::vector<mplp_conf>* sets = nullptr;
    bool copies = false;  // several models in this pass: each works on processed copies
    std::vector<sample_list> shared_lists;

    void init(const bcf_context* c, mplp_run* r, std::vector<mplp_conf>* s, bool several_models)
    {
        ctx = c;
        run = r;
        sets = s;
        copies = several_models;
        shared_lists.resize((size_t)c->n_samples);
    }
};

// The context of one model.
struct mplp_model {
    bcf_run* shared = nullptr;
    int tid = -1, pos = 0, target_out = 0, model = 0, flag = 0, depth = 0, max_indel_depth = 0;
    std::vector<bcf_call_sample_result> results;  // one per sample
    std::vector<sample_list> model_lists;         // with several models: this model's entries
    bcf_call_site site{};   // all-sample site; its PL buffer is kept from column to column
    bcf_call_site site1{};  // one-sample site
    bcf_call_aux* s = nullptr;               // this column's copy of the shared state
    bcf_call_aux* sample_states = nullptr;   // one per sample
    probaln_mat_buffers* baq_buffers = nullptr;
    bool write_failed = false;
    bool memory_short = false;

    mplp_model() = default;
    mplp_model(const mplp_model&) = delete;
    mplp_model& operator=(const mplp_model&) = delete;
    ~mplp_model()
    {
        std::free(site.pl);
        std::free(site1.pl);
        if (s) bcf_call_destroy_keep_errmod(s, 1);
        if (sample_states) bcf_call_destroy_keep_errmod(sample_states, (int)results.size());
        destroy_probaln_mat_buffers(baq_buffers);
    }
};

void set_call_params(bcf_call_aux* bca, const mplp_conf& c)
{
    bca->min_frac = c.min_frac;
    bca->openQ = c.openQ;
    bca->extQ = c.extQ;
    bca->tandemQ = c.tandemQ;
    bca->min_support = c.min_support;
    bca->per_sample = (c.flag & MPLP_PER_SAMPLE) != 0;
}

// The record a model works on: the read itself, or its (extended) BAQ copy.
bam1* model_record(bam1* b, int flag)
{
    if (!(flag & MPLP_REALN)) return b;
    return (flag & MPLP_EXT_BAQ) ? b->ext_baq_copy : b->baq_copy;
}

// Builds the site's record and writes it to output `out`.
void write_site(mplp_model* m, int out, const bcf_call_site* site, const bcf_call_sample_result* calls, int fmt_flag,
                const bcf_call_aux* bca, const char* ref)
{
    const bcf_context& ctx = *m->shared->ctx;
    auto* rec = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    if (!rec || bcf_call2bcf(m->tid, m->pos, site, rec, calls, fmt_flag, bca, ref) < 0 ||
        bcf_write(ctx.outputs[(size_t)out], ctx.headers[(size_t)out], rec) < 0)
        m->write_failed = true;
    bcf_destroy(rec);
}

// With several models in the pass, model m filters and processes its own copies of the column's
// reads (made before the models ran).
void make_model_lists(mplp_model* m)
{
    bcf_run& sh = *m->shared;
    for (int i = 0; i < sh.ctx->n_samples; ++i) {
        const sample_list& in = sh.shared_lists[(size_t)i];
        sample_list& out = m->model_lists[(size_t)i];
        out.clear();
        for (size_t k = 0; k < in.entries.size(); ++k) {
            bam_pileup_entry e = in.entries[k];
            bam1* b = model_record(e.b, m->flag);
            mplp_input* ma = &sh.run->inputs[(size_t)in.inputs[k]];
            if (!b || finish_read_processing(ma, b, m->flag, &m->baq_buffers) != 0) continue;
            e.b = b;
            out.entries.push_back(e);
            out.inputs.push_back(in.inputs[k]);
        }
    }
}

// The reference base of the model's column, coded as the caller takes it; N, after a message,
// where the reference is missing or unknown there.
int column_ref_base(const mplp_model* m, const char* ref, int ref_len)
{
    if (ref && m->pos < ref_len && ref[m->pos] != 'N') return bam_nt16_table[(unsigned char)ref[m->pos]];
    const bcf_run& sh = *m->shared;
    std::fprintf(stderr, "unknown ref at %s:%d (bcf #%d)\n", sh.run->header->target_name[m->tid], m->pos,
                 sh.ctx->S * m->model + m->target_out);
    return bam_nt16_table[(unsigned char)'N'];
}

// The base records of the column: with --allbcfs one per sample first, then the all-sample one.
void call_bases(mplp_model* m, std::vector<sample_list>& lists, int ref_base, const char* ref)
{
    const bcf_run& sh = *m->shared;
    const std::vector<mplp_conf>& sets = *sh.sets;
    const int n = sh.ctx->n_samples, S = sh.ctx->S, j = m->model;
    const bool all_bcfs = (m->flag & MPLP_ALL_BCFS) != 0;
    for (int i = 0; i < n; ++i) {
        bcf_call_aux* si = get_temp_bca(&m->sample_states[i], m->s);
        set_call_params(si, sets[(size_t)i]);
        sample_list& li = lists[(size_t)i];
        bcf_call_glfgen(li.n(), li.data(), ref_base, si, &m->results[(size_t)i]);
        add_to_bca(m->s, si);
        if (all_bcfs) {
            bcf_call_combine(1, &m->results[(size_t)i], si, ref_base, &m->site1);
            write_site(m, S * j + sh.ctx->T + i, &m->site1, &m->results[(size_t)i], sets[(size_t)i].fmt_flag, si,
                       ref);
        }
    }
    bcf_call_combine(n, m->results.data(), m->s, ref_base, &m->site);
    write_site(m, S * j + m->target_out, &m->site, m->results.data(), sets[0].fmt_flag, nullptr, nullptr);
}

// The indel records of the column: with --allbcfs one per sample below its depth limit first,
// then the all-sample one below the column's limit.
void call_indels(mplp_model* m, std::vector<sample_list>& lists, const char* ref, int ref_len)
{
    const bcf_run& sh = *m->shared;
    const int fmt_flag = (*sh.sets)[0].fmt_flag;
    const int n = sh.ctx->n_samples, S = sh.ctx->S, j = m->model;
    if (m->flag & MPLP_ALL_BCFS) {
        for (int i = 0; i < n; ++i) {
            sample_list& li = lists[(size_t)i];
            if (li.n() >= m->max_indel_depth) continue;
            bcf_call_aux* si = &m->sample_states[i];
            bam_pileup_entry* pl = li.data();
            const int cnt = li.n();
            const int prepared =
                bcf_call_gap_prep(1, &cnt, &pl, m->pos, si, ref, ref_len, sh.ctx->platform_rg, &m->baq_buffers);
            if (prepared == -2) m->memory_short = true;
            if (prepared < 0) continue;
            bcf_call_glfgen(cnt, pl, -1, si, &m->results[(size_t)i]);
            if (bcf_call_combine(1, &m->results[(size_t)i], si, -1, &m->site1) < 0) continue;
            write_site(m, S * j + sh.ctx->T + i, &m->site1, &m->results[(size_t)i], fmt_flag, si, ref);
        }
    }
    // The limit is per sample: the column's depth is measured against it times the samples.
    if (m->depth >= (int64_t)m->max_indel_depth * std::max(n, 1)) return;
    std::vector<int> counts((size_t)n);
    std::vector<bam_pileup_entry*> pls((size_t)n);
    for (int i = 0; i < n; ++i) {
        counts[(size_t)i] = lists[(size_t)i].n();
        pls[(size_t)i] = lists[(size_t)i].data();
    }
    bcf_call_aux* s = m->s;
    const int prepared =
        bcf_call_gap_prep(n, counts.data(), pls.data(), m->pos, s, ref, ref_len, sh.ctx->platform_rg, &m->baq_buffers);
    if (prepared == -2) m->memory_short = true;
    if (prepared < 0) return;
    for (int i = 0; i < n; ++i) bcf_call_glfgen(counts[(size_t)i], pls[(size_t)i], -1, s, &m->results[(size_t)i]);
    if (bcf_call_combine(n, m->results.data(), s, -1, &m->site) >= 0)
        write_site(m, S * j + m->target_out, &m->site, m->results.data(), fmt_flag, s, ref);
}

// The records of one model at its column.
void compute_model(mplp_model* m)
{
    bcf_run& sh = *m->shared;
    m->s = get_temp_bca(m->s, sh.ctx->call);
    set_call_params(m->s, (*sh.sets)[0]);
    std::vector<sample_list>* lists = &sh.shared_lists;
    if (sh.copies) {
        make_model_lists(m);
        lists = &m->model_lists;
    }
    const ref_cache_entry& rc = sh.run->ref_cache[(size_t)m->tid];
    const char* ref = rc.seq;
    const int ref_len = ref ? rc.len : 0;
    call_bases(m, *lists, column_ref_base(m, ref, ref_len), ref);
    if (!(m->flag & MPLP_NO_INDEL)) call_indels(m, *lists, ref, ref_len);
}

// A target name as part of a file name: no directory separators, no control characters.
std::string file_name_part(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (c == '/' || (unsigned char)c < 0x20 || c == 0x7f) c = '_';
    return s;
}

}  // namespace

// The contig lines of the BCF headers: one per @SQ line of h's text, in header order, with the
// tags SN, LN, UR and M5 that are present. Parsed once for all outputs, however many. False when
// memory runs short.
static bool contig_lines(const bam_header* h, std::string* out)
{
    out->clear();
    if (!h->text || !h->l_text) return true;
    sam_header_dict* dict = sam_header_parse2(h->text);
    const char* tags[] = {"SN", "LN", "UR", "M5", nullptr};
    int n_rows = 0;
    const char** tbl = dict ? sam_header2tbl_n(dict, "SQ", tags, &n_rows) : nullptr;
    bool ok = true;
    try {
        for (int r = 0; r < n_rows; ++r) {
            const char* const* row = tbl + 4 * r;
            if (!row[0]) continue;
            *out += "##contig=<ID=";
            *out += row[0];
            if (row[1]) *out += std::string(",length=") + row[1];
            if (row[2]) *out += std::string(",URL=") + row[2];
            if (row[3]) *out += std::string(",md5=") + row[3];
            *out += ">\n";
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::free(tbl);
    sam_header_free(dict);
    return ok;
}

// Builds and syncs the header of an output: the targets of `h`, the samples, the version line,
// the reference line (with -f) and the contig lines. Returns the header, or null when memory
// runs short.
static bcf_header* init_bcf_file(const bam_header* h, int n_smpl, const char* const* smpl, const char* fasta,
                                 const std::string& contigs)
{
    kstring names{}, samples{}, txt{};
    bool ok = true;
    const char nul = 0;
    for (int32_t i = 0; i < h->n_targets; ++i)
        ok = ok && kappend_text(h->target_name[i], &names) >= 0 && kappend_bytes(&nul, 1, &names) >= 0;
    for (int i = 0; i < n_smpl; ++i)
        ok = ok && kappend_text(smpl[i], &samples) >= 0 && kappend_bytes(&nul, 1, &samples) >= 0;
    ok = ok && ksprintf(&txt, "##alnkitVersion=%s (build date: %s)\n", CORVANE_VERSION, CORVANE_BUILD_DATE) >= 0;
    if (fasta) ok = ok && ksprintf(&txt, "##reference=file://%s\n", fasta) >= 0;
    ok = ok && kappend_bytes(contigs.data(), contigs.size(), &txt) >= 0 && kappend_bytes(&nul, 1, &txt) >= 0;
    auto* bh = static_cast<bcf_header*>(std::calloc(1, sizeof(bcf_header)));
    if (!ok || !bh) {
        std::free(names.s);
        std::free(samples.s);
        std::free(txt.s);
        std::free(bh);
        return nullptr;
    }
    bh->name = names.s;
    bh->l_nm = (int32_t)names.l;
    bh->sname = samples.s;
    bh->l_smpl = (int32_t)samples.l;
    bh->txt = txt.s;
    bh->l_txt = (int32_t)txt.l;
    if (bcf_hdr_sync(bh) < 0) {
        bcf_hdr_destroy(bh);
        return nullptr;
    }
    return bh;
}

namespace {

// Shared by passes that run side by side.
struct pass_control {
    std::atomic<bool> stop{false};      // a pass failed: the others end too
    std::atomic<bool> reported{false};  // a failure of the inputs has been reported once
};

struct pass_result {
    bool failed = false;  // a read of no known sample
    bool memory_short = false;
    bool write_failed = false;
    bool inputs_failed = false;
    bool stopped = false;  // ended because another pass failed
    bool any() const { return failed || memory_short || write_failed || inputs_failed || stopped; }
};

// Reads the inputs of one pass in a thread of its own, ahead of the pileup: every record goes
// through the read callback (filters, base alignment qualities, the mapping-quality cap) there,
// in batches, and the pileup takes the processed records from the batches. The reading thread
// works on copies of the inputs' states; the pileup's states only receive the end codes, so
// the two threads share nothing but the batch queues and, under `cache_lock`, the reference
// cache. Not built on ordered_batches: one thread serves every input, taking the one with the
// fewest batches waiting, because the inputs' reads share state (their settings' alignment
// buffers) that one thread at a time may use, where a ring per input would have the pileup's
// thread read one input while the reading thread reads another.
class read_ahead {
public:
    explicit read_ahead(mplp_run& run)
    {
        for (size_t i = 0; i < run.inputs.size(); ++i) {
            auto q = std::make_unique<queue>();
            q->owner = this;
            q->consumer = &run.inputs[i];
            run.inputs[i].lock = &cache_lock;
            q->producer = run.inputs[i];
            queues_.push_back(std::move(q));
        }
    }
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;
    ~read_ahead()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        producer_cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (auto& q : queues_) {
            q->consumer->lock = nullptr;
            for (batch* b : q->all) {
                for (bam1* r : b->recs) bam_free1(r);
                delete b;
            }
        }
    }
    // False when no thread can be had: the pass then reads the inputs itself.
    bool start()
    {
        try {
            thread_ = std::thread(&read_ahead::work, this);
        } catch (const std::system_error&) {
            for (auto& q : queues_) q->consumer->lock = nullptr;
            return false;
        }
        return true;
    }
    void* data(size_t i) { return queues_[i].get(); }

    // The pileup's read callback.
    static int read(void* data, bam1* b)
    {
        queue& q = *static_cast<queue*>(data);
        read_ahead& ra = *q.owner;
        for (;;) {
            batch* cur = q.current;
            if (cur && cur->next < cur->n) {
                if (!bam_copy1(b, cur->recs[(size_t)cur->next++])) {
                    q.consumer->read_error = -2;
                    return -2;
                }
                return 1;
            }
            if (cur && cur->end) {
                if (cur->end < -1) q.consumer->read_error = cur->end;
                return cur->end;
            }
            std::unique_lock<std::mutex> g(ra.mu_);
            if (cur) q.free.push_back(cur);
            ra.consumer_cv_.wait(g, [&] { return !q.ready.empty(); });
            q.current = q.ready.front();
            q.ready.pop_front();
            g.unlock();
            ra.producer_cv_.notify_one();
        }
    }

    std::mutex cache_lock;

private:
    static constexpr int kBatch = 256, kDepth = 4;
    struct batch {
        std::vector<bam1*> recs;
        int n = 0, next = 0;
        int end = 0;  // the reader's negative code after the last record, 0 while more follow
    };
    struct queue {
        read_ahead* owner = nullptr;
        mplp_input* consumer = nullptr;  // the pileup's state of the input
        mplp_input producer;             // the reading thread's copy
        std::deque<batch*> ready;
        std::vector<batch*> free, all;
        batch* current = nullptr;
        bool ended = false;
    };

    void work()
    {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            // The input with the fewest batches waiting, so that all keep ahead of the pileup.
            queue* q = nullptr;
            for (auto& c : queues_)
                if (!c->ended && (int)c->ready.size() < kDepth && (!q || c->ready.size() < q->ready.size()))
                    q = c.get();
            if (stop_) return;
            if (!q) {
                producer_cv_.wait(g);
                continue;
            }
            batch* b;
            if (!q->free.empty()) {
                b = q->free.back();
                q->free.pop_back();
            } else {
                b = new batch;
                q->all.push_back(b);
            }
            g.unlock();
            b->n = b->next = b->end = 0;
            while (b->n < kBatch) {
                if ((size_t)b->n == b->recs.size()) b->recs.push_back(bam_new1());
                const int r = b->recs[(size_t)b->n] ? mplp_func(&q->producer, b->recs[(size_t)b->n]) : -2;
                if (r < 0) {
                    b->end = r;
                    break;
                }
                ++b->n;
            }
            g.lock();
            q->ready.push_back(b);
            if (b->end) q->ended = true;
            consumer_cv_.notify_all();
        }
    }

    std::vector<std::unique_ptr<queue>> queues_;
    std::mutex mu_;
    std::condition_variable producer_cv_, consumer_cv_;
    bool stop_ = false;
    std::thread thread_;
};

// One pass over the inputs of `run`, computing every model of `models` at every column that
// passes the filters. `sets` are the pass's parameter sets (the ones `run` was opened with);
// `model_flags` the flags of the models whose processed copies of the reads the pass makes.
class column_pass {
  public:
    column_pass(mplp_run& run, const std::vector<mplp_conf>& sets, int n, char** fn, bcf_run& sh,
                std::vector<std::unique_ptr<mplp_model>>& models, const std::vector<int>& model_flags,
                pass_control& ctl)
        : run_(run), sets_(sets), n_(n), fn_(fn), sh_(sh), models_(models), model_flags_(model_flags), ctl_(ctl),
          n_plp_((size_t)n), plp_((size_t)n)
    {
    }
    column_pass(const column_pass&) = delete;
    column_pass& operator=(const column_pass&) = delete;
    ~column_pass()
    {
        bam_mplp_destroy(iter_);
        std::free(scratch_.s);
    }

    // The whole pass; with `reading_thread` the inputs are read in a thread of their own.
    pass_result run(bool reading_thread)
    {
        if (!start(reading_thread)) return res_;
        const mplp_shared& shared = *sets_[0].shared;
        int tid, pos, got;
        while ((got = bam_mplp_auto(iter_, &tid, &pos, n_plp_.data(), plp_.data())) > 0) {
            if (ctl_.stop.load(std::memory_order_relaxed)) {
                res_.stopped = true;
                break;
            }
            if (mplp_inputs_failed(&run_, iter_, who, false)) break;
            if (run_.has_region && (pos < run_.beg || pos >= run_.end)) continue;
            if (shared.bed && tid >= 0 && !bed_overlap(shared.bed, run_.header->target_name[tid], pos, pos + 1))
                continue;
            if (!group_by_sample()) break;
            if (tid != last_tid_ && !change_target(tid)) break;
            if (sh_.copies && !make_copies(tid)) break;
            if (!compute_models(tid, pos)) break;
        }
        finish(got);
        return res_;
    }

  private:
    static constexpr const char* who = "mpileup";

    bool by_chr() const { return (sets_[0].flag & MPLP_BY_CHR) != 0; }

    // The reading thread when asked for and available, and the pileup. False, after the
    // message, when memory runs short.
    bool start(bool reading_thread)
    {
        // The sample of every read of an input whose reads all belong to one sample, else -1.
        fixed_sample_.resize((size_t)n_);
        for (int i = 0; i < n_; ++i)
            fixed_sample_[(size_t)i] = bam_smpl_rg2smid(run_.samples, fn_[i], nullptr, &scratch_);
        if (reading_thread) {
            ra_ = std::make_unique<read_ahead>(run_);
            if (!ra_->start()) ra_.reset();
        }
        std::vector<void*> data((size_t)n_);
        for (int i = 0; i < n_; ++i) data[(size_t)i] = ra_ ? ra_->data((size_t)i) : &run_.inputs[(size_t)i];
        iter_ = bam_mplp_init(n_, ra_ ? read_ahead::read : mplp_func, data.data());
        if (!iter_) {
            std::fprintf(stderr, "[%s] out of memory\n", who);
            res_.memory_short = true;
            ctl_.stop = true;
            return false;
        }
        for (int i = 0; i < n_; ++i) bam_mplp_set_ith_maxcnt(iter_, i, sets_[(size_t)i].max_depth);
        bam_mplp_set_reflen(iter_, run_.header);
        return true;
    }

    // The column's entries by sample. False, after the message (once for all passes), at a read
    // of no known sample.
    bool group_by_sample()
    {
        const bool ignore_rg = (sets_[0].flag & MPLP_IGNORE_RG) != 0;
        const int n_samples = sh_.ctx->n_samples;
        for (sample_list& l : sh_.shared_lists) l.clear();
        for (int k = 0; k < n_; ++k) {
            for (int i = 0; i < n_plp_[(size_t)k]; ++i) {
                const bam_pileup_entry& e = plp_[(size_t)k][i];
                int id = fixed_sample_[(size_t)k];
                const char* rg = nullptr;
                if (id < 0) {
                    const uint8_t* tag = ignore_rg ? nullptr : bam_aux_get(e.b, "RG");
                    rg = tag ? bam_aux2Z(tag) : nullptr;
                    if (rg) id = bam_smpl_rg2smid(run_.samples, fn_[k], rg, &scratch_);
                    if (id < 0) id = bam_smpl_rg2smid(run_.samples, fn_[k], nullptr, &scratch_);
                }
                if (id < 0 || id >= n_samples) {
                    if (!ctl_.reported.exchange(true))
                        std::fprintf(stderr,
                                     "[%s] Read group %s used in file %s but absent from the header or an alignment "
                                     "missing read group.\n",
                                     "group_smpl", rg ? rg : "", fn_[k]);
                    res_.failed = true;
                    return false;
                }
                sh_.shared_lists[(size_t)id].entries.push_back(e);
                sh_.shared_lists[(size_t)id].inputs.push_back(k);
            }
        }
        return true;
    }

    // Gives back every input's take of a target the pileup has left.
    void release_target(int t)
    {
        std::unique_lock<std::mutex> guard;
        if (ra_) guard = std::unique_lock<std::mutex>(ra_->cache_lock);
        ref_cache_entry& e = run_.ref_cache[(size_t)t];
        for (int i = 0; i < n_; ++i) {
            if (--e.refs <= 0) {
                std::free(e.seq);
                e.seq = nullptr;
                e.len = 0;
            }
        }
    }

    // The pileup has moved to target tid. False when an output cannot be parked.
    bool change_target(int tid)
    {
        for (const auto& m : models_)
            if (m->tid > tid) std::fprintf(stderr, "bcf %d: %d->%d chr index going back???\n", m->model, m->tid, tid);
        if (last_tid_ >= 0 && last_tid_ < tid) release_target(last_tid_);
        // The file of the target left behind gets no more records.
        if (by_chr() && last_tid_ >= 0)
            for (const auto& m : models_)
                if (bcf_park(sh_.ctx->outputs[(size_t)(sh_.ctx->S * m->model + last_tid_)]) < 0)
                    res_.write_failed = true;
        last_tid_ = tid;
        return !res_.write_failed;
    }

    // Everything the models share is made before any of them runs: the reference of the target,
    // and every processed copy, made from the read as it was read (the model without BAQ caps the
    // read itself). False when memory runs short.
    bool make_copies(int tid)
    {
        for (int k = 0; k < n_; ++k) {
            mplp_input& in = run_.inputs[(size_t)k];
            if (n_plp_[(size_t)k] > 0 && in.ref_tid != tid) take_reference(&in, tid);
        }
        for (sample_list& l : sh_.shared_lists) {
            for (bam_pileup_entry& e : l.entries) {
                for (int f : model_flags_) {
                    if (!(f & MPLP_REALN)) continue;
                    bam1** slot = (f & MPLP_EXT_BAQ) ? &e.b->ext_baq_copy : &e.b->baq_copy;
                    if (!*slot && !(*slot = get_bam1_copy(e.b))) res_.memory_short = true;
                }
            }
        }
        return !res_.memory_short;
    }

    // Every model at the column. False when an output cannot be written or memory runs short.
    bool compute_models(int tid, int pos)
    {
        int depth = 0;
        for (int k = 0; k < n_; ++k) depth += n_plp_[(size_t)k];
        for (auto& m : models_) {
            m->tid = tid;
            m->pos = pos;
            m->target_out = by_chr() ? tid : 0;
            m->depth = depth;
            compute_model(m.get());
            res_.write_failed = res_.write_failed || m->write_failed;
            res_.memory_short = res_.memory_short || m->memory_short;
        }
        return !res_.write_failed && !res_.memory_short;
    }

    // The end of the pass, however it came: what failed is reported, once for all passes.
    void finish(int got)
    {
        res_.inputs_failed = mplp_inputs_failed(&run_, iter_, who, false);
        if (res_.inputs_failed && !ctl_.reported.exchange(true)) mplp_inputs_failed(&run_, iter_, who, true);
        if (got > 0) bam_mplp_reset(iter_);  // stopped early: what is still buffered is dropped
        bam_mplp_destroy(iter_);
        iter_ = nullptr;
        if (res_.memory_short) std::fprintf(stderr, "[%s] out of memory\n", who);
        if (res_.write_failed) std::fprintf(stderr, "[%s] error writing the output: %s\n", who, std::strerror(errno));
        if (res_.any()) ctl_.stop = true;
    }

    mplp_run& run_;
    const std::vector<mplp_conf>& sets_;
    const int n_;
    char** const fn_;
    bcf_run& sh_;
    std::vector<std::unique_ptr<mplp_model>>& models_;
    const std::vector<int>& model_flags_;
    pass_control& ctl_;
    pass_result res_;
    kstring scratch_{};
    std::vector<int> fixed_sample_;
    std::unique_ptr<read_ahead> ra_;
    bam_mplp* iter_ = nullptr;
    std::vector<int> n_plp_;
    std::vector<bam_pileup_entry*> plp_;
    int last_tid_ = -1;
};

// The contexts of the models `js` for one pass.
std::vector<std::unique_ptr<mplp_model>> make_models(bcf_run& sh, const std::vector<int>& js,
                                                     const std::vector<int>& model_flags,
                                                     const std::vector<mplp_conf>& sets)
{
    const int n_samples = sh.ctx->n_samples;
    std::vector<std::unique_ptr<mplp_model>> models;
    for (int j : js) {
        models.push_back(std::make_unique<mplp_model>());
        mplp_model& m = *models.back();
        m.shared = &sh;
        m.model = j;
        m.flag = model_flags[(size_t)j];
        m.max_indel_depth = sets[std::min<size_t>((size_t)j, sets.size() - 1)].max_indel_depth;
        m.results.resize((size_t)n_samples);
        if (sh.copies) m.model_lists.resize((size_t)n_samples);
        m.sample_states = static_cast<bcf_call_aux*>(std::calloc((size_t)std::max(n_samples, 1), sizeof(bcf_call_aux)));
    }
    return models;
}

// Whether every input can be read more than once at the same time (regular files).
bool inputs_rereadable(int n, char** fn)
{
    for (int i = 0; i < n; ++i) {
        struct stat st;
        if (std::strcmp(fn[i], "-") == 0 || stat(fn[i], &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
    return true;
}

// Whether `more` descriptors can be opened besides those open now, under the soft limit of open
// files, which *limit receives (-1 for none).
bool descriptors_available(size_t more, long* limit)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        *limit = -1;
        return true;
    }
    *limit = (long)rl.rlim_cur;
    size_t open_now = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++open_now;
        closedir(d);
        if (open_now) --open_now;  // the listing's own
    } else {
        const long top = std::min<long>(*limit, 1 << 16);
        for (long fd = 0; fd < top; ++fd)
            if (fcntl((int)fd, F_GETFD) != -1) ++open_now;
    }
    return open_now + more <= (size_t)rl.rlim_cur;
}

// Every file a run reads, so that no output is written over one: the inputs, their indexes when a
// region is read, the reference and its .fai (built by -f if it was missing), and the files of
// -l, -G and -b.
class files_read {
  public:
    files_read(int n, char* const* fn, const mplp_shared& sh) : inputs_(fn, fn + n), region_(sh.region != nullptr)
    {
        if (sh.region)
            for (int i = 0; i < n; ++i) derived_.push_back(bam_index_local_path(fn[i]));
        if (sh.fasta_name) derived_.push_back(fai_index_path(sh.fasta_name));
        names_.assign(fn, fn + n);
        for (const char* side : {sh.fasta_name, sh.bed_name, sh.excluded_rg_name, sh.list_name})
            names_.push_back(side);
        for (const std::string& d : derived_) names_.push_back(d.empty() ? nullptr : d.c_str());
    }
    files_read(const files_read&) = delete;
    files_read& operator=(const files_read&) = delete;

    // 0, or 1 after the refusal when writing the output `out` would destroy a file read here or
    // meet the index a region query downloads for a remote input.
    int refuse(const char* who, const char* out) const
    {
        if (knet_output_is_input(who, out, (int)names_.size(), names_.data())) return 1;
        for (const char* in : inputs_)
            if (region_ && bam_index_download_clash(in, out)) {
                knet_print_output_is_input(who, out, in);
                return 1;
            }
        return 0;
    }

  private:
    std::vector<const char*> inputs_;
    bool region_;
    std::vector<std::string> derived_;  // filled before names_ points into it
    std::vector<const char*> names_;
};

// What a BCF run writes, settled before any file is made so that a refusal leaves nothing behind.
struct output_plan {
    // The flags of every model: the run's own, then with --multimodel the run's with base
    // alignment qualities toggled and, unless -E, with extended ones.
    std::vector<int> model_flags;
    int M = 1;  // models
    int T = 1;  // all-sample outputs per model: one, or one per target with --bychr
    int A = 0;  // one-sample outputs per model with --allbcfs: one per input
    int S = 1;  // outputs per model, T + A
    bool by_chr = false, multi = false;
    bool threaded_passes = false;  // -T, with several models and inputs that can be read twice
    const char* mode = "w";        // of every output: "wu" uncompressed
    std::vector<std::string> names;  // model j's output k at S x j + k; "-" for standard output
    long fd_limit = 0;               // the soft limit of open files (-1 for none)
};

void report_too_many_files(const char* who, long fd_limit)
{
    std::fprintf(stderr, "[%s] too many output files for the open-file limit (%ld); raise it with ulimit -n\n", who,
                 fd_limit);
}

// The models and the numbers of outputs of a run of n inputs.
void plan_models(const mplp_run& run, const mplp_conf& c0, int n, char** fn, output_plan* plan)
{
    plan->multi = (c0.flag & MPLP_MULTI_MODEL) != 0;
    plan->by_chr = (c0.flag & MPLP_BY_CHR) != 0;
    plan->model_flags = {c0.flag};
    if (plan->multi) {
        plan->model_flags.push_back(c0.flag ^ MPLP_REALN);
        if (!(c0.flag & MPLP_EXT_BAQ)) plan->model_flags.push_back(c0.flag | MPLP_REALN | MPLP_EXT_BAQ);
    }
    plan->M = (int)plan->model_flags.size();
    plan->T = plan->by_chr ? run.header->n_targets : 1;
    plan->A = (c0.flag & MPLP_ALL_BCFS) ? n : 0;
    plan->S = plan->T + plan->A;
    plan->mode = (c0.flag & MPLP_NO_COMP) ? "wu" : "w";
    plan->threaded_passes = (c0.flag & MPLP_THREADS) && plan->M >= 2 && inputs_rereadable(n, fn);
}

// The names of every output: false, after the message, when two would be one file or one would
// be a file the run reads.
bool name_outputs(const mplp_run& run, const mplp_shared& shared, int n, char** fn, output_plan* plan)
{
    static const char* const who = "mpileup";
    const files_read reads(n, fn, shared);
    const std::string out_prefix = shared.out_prefix ? shared.out_prefix : "";
    const std::string allbcfs_prefix = shared.allbcfs_prefix ? shared.allbcfs_prefix : "";
    plan->names.reserve((size_t)plan->S * (size_t)plan->M);
    std::unordered_set<std::string> taken;
    for (int j = 0; j < plan->M; ++j) {
        for (int k = 0; k < plan->S; ++k) {
            std::string name;
            if (k >= plan->T)
                name = allbcfs_prefix + (char)(48 + k - plan->T) + file_suffixes[j] + ".bcf";
            else if (!plan->by_chr && !plan->multi)
                name = "-";
            else
                name = out_prefix + (plan->by_chr ? file_name_part(run.header->target_name[k]) : "") +
                       file_suffixes[j] + ".bcf";
            if (!taken.insert(name).second) {
                std::fprintf(stderr, "[%s] two outputs would be written to %s\n", who, name.c_str());
                return false;
            }
            if (reads.refuse(who, name.c_str())) return false;
            plan->names.push_back(std::move(name));
        }
    }
    return true;
}

// The whole plan of a run: false after the message when its outputs cannot be written.
bool plan_outputs(const mplp_run& run, const mplp_conf& c0, int n, char** fn, output_plan* plan)
{
    plan_models(run, c0, n, fn, plan);
    if (!name_outputs(run, *c0.shared, n, fn, plan)) return false;
    const size_t n_files = (size_t)std::count_if(plan->names.begin(), plan->names.end(),
                                                 [](const std::string& s) { return s != "-"; });
    // Every output stays open to the end. Besides them: with -T the later passes open the inputs
    // and the FASTA again, and an output being parked holds a second descriptor for a moment.
    const size_t M = (size_t)plan->M;
    const size_t more_fds = n_files + (plan->threaded_passes ? (M - 1) * (size_t)(n + 2) : 0) + M + 16;
    if (descriptors_available(more_fds, &plan->fd_limit)) return true;
    report_too_many_files("mpileup", plan->fd_limit);
    return false;
}

// A header of the outputs, and its compressed image written into each of its files.
struct header_kind {
    bcf_header* h = nullptr;
    kstring image{};
};

// The outputs of a run, open, each with its header written. Every output stays open to the end.
class bcf_outputs {
  public:
    bcf_outputs() = default;
    bcf_outputs(const bcf_outputs&) = delete;
    bcf_outputs& operator=(const bcf_outputs&) = delete;
    ~bcf_outputs() { close(false); }

    // Makes the headers and opens every output of the plan. False after the message; the files
    // it made are then removed.
    bool open(const mplp_run& run, const mplp_shared& shared, const output_plan& plan)
    {
        plan_ = &plan;
        if (!make_kinds(run, shared)) return false;
        const bool opened = open_files();
        for (header_kind& hk : kinds_) {
            std::free(hk.image.s);
            hk.image = kstring{};
        }
        if (opened) return true;
        const size_t made = files.size();
        close(false);
        for (size_t i = 0; i < made; ++i)
            if (plan.names[i] != "-") unlink(plan.names[i].c_str());
        return false;
    }

    // Closes every output. Outputs of a failed run (not `complete`) get no end-of-file block, so
    // no reader takes them for whole files. True when closing a complete output failed (after
    // the message).
    bool close(bool complete)
    {
        bool close_failed = false;
        for (size_t i = 0; i < files.size(); ++i) {
            const int r = complete ? bcf_close(files[i]) : bcf_close_without_eof(files[i]);
            if (r < 0 && complete) {
                std::fprintf(stderr, "[%s] error writing %s\n", who, plan_->names[i].c_str());
                close_failed = true;
            }
        }
        files.clear();
        headers.clear();
        for (header_kind& hk : kinds_) {
            bcf_hdr_destroy(hk.h);
            std::free(hk.image.s);
        }
        kinds_.clear();
        return close_failed;
    }

    std::vector<bcf_file*> files;  // in the plan's order
    std::vector<const bcf_header*> headers;

  private:
    static constexpr const char* who = "mpileup";

    // Two kinds of header: the all-sample one, shared by those outputs, and one per input with
    // its sample alone. Each is compressed once and copied into its files.
    bool make_kinds(const mplp_run& run, const mplp_shared& shared)
    {
        std::string contigs;
        if (!contig_lines(run.header, &contigs)) {
            std::fprintf(stderr, "[%s] out of memory\n", who);
            return false;
        }
        kinds_.resize((size_t)(1 + plan_->A));
        for (int k = 0; k <= plan_->A; ++k) {
            const char* one = k > 0 ? run.samples->names[k - 1] : nullptr;
            header_kind& hk = kinds_[(size_t)k];
            hk.h = k == 0 ? init_bcf_file(run.header, run.samples->n, run.samples->names, shared.fasta_name, contigs)
                          : init_bcf_file(run.header, 1, &one, shared.fasta_name, contigs);
            if (!hk.h || bcf_hdr_image(hk.h, plan_->mode, &hk.image) < 0) {
                std::fprintf(stderr, "[%s] out of memory\n", who);
                close(false);
                return false;
            }
        }
        return true;
    }

    bool open_files()
    {
        const output_plan& plan = *plan_;
        files.reserve(plan.names.size());
        headers.reserve(plan.names.size());
        for (size_t o = 0; o < plan.names.size(); ++o) {
            const int k = (int)(o % (size_t)plan.S);
            const std::string& name = plan.names[o];
            bcf_file* fp = bcf_open(name.c_str(), plan.mode);
            if (!fp) {
                if (errno == EMFILE || errno == ENFILE)
                    report_too_many_files(who, plan.fd_limit);
                else
                    std::fprintf(stderr, "[%s] fail to open %s for writing: %s\n", who, name.c_str(),
                                 std::strerror(errno));
                return false;
            }
            files.push_back(fp);
            const header_kind& hk = kinds_[(size_t)(k < plan.T ? 0 : 1 + k - plan.T)];
            headers.push_back(hk.h);
            // One file per target holds records only while the pileup is on its target: it waits
            // without buffers until then.
            if (bcf_hdr_write_image(fp, &hk.image) < 0 || (plan.by_chr && k < plan.T && bcf_park(fp) < 0)) {
                std::fprintf(stderr, "[%s] fail to write the header of %s\n", who, name.c_str());
                return false;
            }
        }
        return true;
    }

    std::vector<header_kind> kinds_;
    const output_plan* plan_ = nullptr;
};

// One pass, the models one after the other at every column. True when it failed.
bool run_one_pass(mplp_run& run, std::vector<mplp_conf>& sets, int n, char** fn, const bcf_context& ctx,
                  const output_plan& plan, pass_control& ctl)
{
    bcf_run sh;
    sh.init(&ctx, &run, &sets, plan.M > 1);
    std::vector<int> js;
    for (int j = 0; j < plan.M; ++j) js.push_back(j);
    auto models = make_models(sh, js, plan.model_flags, sets);
    return column_pass(run, sets, n, fn, sh, models, plan.model_flags, ctl).run(false).any();
}

// -T: one pass per model, side by side, each reading the inputs itself with its own parameter
// sets, FASTA handle, reference cache and BAQ matrices, so that the passes share nothing they
// write. Each pass reads as the run without threads does (the reads unfiltered by the model's
// filters) and its model works on its own copies of them, so it meets every column, also those
// where its filters leave no read, and computes what the model computes beside the others.
struct model_pass {
    std::vector<mplp_conf> sets;
    std::unique_ptr<mplp_run> own_run;
    mplp_run* run = nullptr;
    faidx* own_fai = nullptr;
    bcf_run sh;
    std::vector<std::unique_ptr<mplp_model>> models;
    pass_result res;

    model_pass() = default;
    model_pass(const model_pass&) = delete;
    model_pass& operator=(const model_pass&) = delete;
    ~model_pass()
    {
        models.clear();
        own_run.reset();
        for (mplp_conf& c : sets) destroy_probaln_mat_buffers(c.baq_buffers);
        fai_destroy(own_fai);
    }
};

// The pass of model j: the first reads the run's own inputs, every other opens them again.
// Null after the message when they cannot be opened.
std::unique_ptr<model_pass> make_model_pass(mplp_run& run, const std::vector<mplp_conf>& sets, int n, char** fn,
                                            const bcf_context& ctx, const output_plan& plan, int j)
{
    static const char* const who = "mpileup";
    const mplp_shared& shared = *sets[0].shared;
    auto p = std::make_unique<model_pass>();
    p->sets = sets;
    if (j > 0 && shared.fai) {
        p->own_fai = fai_load(shared.fasta_name);
        if (!p->own_fai) {
            std::fprintf(stderr, "[%s] fail to load the FASTA index of %s\n", who, shared.fasta_name);
            return nullptr;
        }
    }
    for (mplp_conf& c : p->sets) c.baq_buffers = nullptr;
    if (j == 0) {
        p->run = &run;
        for (int i = 0; i < n; ++i) run.inputs[(size_t)i].conf = &p->sets[(size_t)i];
    } else {
        p->own_run = std::make_unique<mplp_run>();
        p->run = p->own_run.get();
        if (mplp_open_inputs(p->run, p->sets, n, fn, who) != 0) return nullptr;
        for (mplp_input& in : p->run->inputs) in.fai = p->own_fai;
    }
    p->sh.init(&ctx, p->run, &p->sets, true);
    p->models = make_models(p->sh, {j}, plan.model_flags, p->sets);
    return p;
}

// The passes of every model, in threads but the last. True when one failed.
bool run_threaded_passes(mplp_run& run, std::vector<mplp_conf>& sets, int n, char** fn, const bcf_context& ctx,
                         const output_plan& plan, pass_control& ctl)
{
    std::vector<std::unique_ptr<model_pass>> passes;
    bool bad = false;
    for (int j = 0; j < plan.M && !bad; ++j) {
        passes.push_back(make_model_pass(run, sets, n, fn, ctx, plan, j));
        bad = !passes.back();
    }
    if (!bad) {
        auto work = [&](model_pass* p) {
            const std::vector<int> own_flags = {p->models[0]->flag};
            p->res = column_pass(*p->run, p->sets, n, fn, p->sh, p->models, own_flags, ctl).run(true);
        };
        std::vector<std::thread> threads;
        std::vector<model_pass*> inline_passes;
        for (int j = 0; j + 1 < plan.M; ++j) {
            try {
                threads.emplace_back(work, passes[(size_t)j].get());
            } catch (const std::system_error&) {
                inline_passes.push_back(passes[(size_t)j].get());  // no thread to be had: run it here
            }
        }
        work(passes.back().get());
        for (model_pass* p : inline_passes) work(p);
        for (std::thread& t : threads) t.join();
        for (const auto& p : passes) bad = bad || p->res.any();
    }
    for (int i = 0; i < n; ++i) run.inputs[(size_t)i].conf = &sets[(size_t)i];
    return bad;
}

// --allbcfs writes one file per input holding that input's sample: the inputs must be the
// samples. An input's sample may be named by several read groups; samples are numbered in input
// order, so input i then holds sample i. False after the message.
bool all_bcfs_usable(const mplp_run& run, int n, char** fn)
{
    static const char* const who = "mpileup";
    const int n_samples = run.samples->n;
    bool one_to_one = n_samples == n;
    for (int i = 0; i < n && one_to_one; ++i) one_to_one = bam_smpl_input_sample(run.samples, fn[i]) == i;
    if (!one_to_one) {
        std::fprintf(stderr, "[%s] --allbcfs needs one sample per input file (%d samples in %d files); try -R\n", who,
                     n_samples, n);
        return false;
    }
    if (n > 79) {
        std::fprintf(stderr, "[%s] --allbcfs names the files of at most 79 inputs (%d given)\n", who, n);
        return false;
    }
    return true;
}

// The read groups of the platforms -P names (every read group without -P), released with it.
struct platform_groups {
    bcf_rghash* rg = nullptr;
    platform_groups(const mplp_run& run, const char* platforms)
    {
        for (const std::string& text : run.header_texts) rg = bcf_call_add_rg(rg, text.c_str(), platforms);
    }
    platform_groups(const platform_groups&) = delete;
    platform_groups& operator=(const platform_groups&) = delete;
    ~platform_groups() { bcf_call_del_rghash(rg); }
};

// The shared call state of a run, released with it.
struct call_state {
    bcf_call_aux* call;
    call_state(const mplp_conf& c0, bcf_rghash* platform_rg)
        : call(bcf_call_init_w_sz(c0.min_baseQ, c0.n_errmod_bases, -1))
    {
        call->rghash = platform_rg;
        set_call_params(call, c0);
    }
    call_state(const call_state&) = delete;
    call_state& operator=(const call_state&) = delete;
    ~call_state() { bcf_call_destroy(call); }
};

}  // namespace

int mpileup(std::vector<mplp_conf>& sets, int n, char** fn)
{
    static const char* const who = "mpileup";
    mplp_run run;
    if (!open_run(sets, &n, fn, who, &run)) return 1;
    const int n_samples = run.samples->n;
    // Sample i takes its indel parameters from set i.
    if ((size_t)n_samples > sets.size()) {
        mplp_grow_sets(sets, (size_t)n_samples);
        for (int i = 0; i < n; ++i) run.inputs[(size_t)i].conf = &sets[(size_t)i];
    }
    const mplp_conf& c0 = sets[0];
    const platform_groups platform_rg(run, c0.shared->platforms);
    std::fprintf(stderr, "[%s] %d samples in %d input files\n", who, n_samples, n);
    if ((c0.flag & MPLP_ALL_BCFS) && !all_bcfs_usable(run, n, fn)) return 1;

    output_plan plan;
    if (!plan_outputs(run, c0, n, fn, &plan)) return 1;
    bcf_outputs outputs;
    if (!outputs.open(run, *c0.shared, plan)) return 1;

    const call_state call(c0, platform_rg.rg);
    const bcf_context ctx{n_samples, plan.S, plan.T, outputs.files.data(), outputs.headers.data(), call.call,
                          platform_rg.rg};
    pass_control ctl;
    const bool bad = plan.threaded_passes ? run_threaded_passes(run, sets, n, fn, ctx, plan, ctl)
                                          : run_one_pass(run, sets, n, fn, ctx, plan, ctl);
    const bool close_failed = outputs.close(!bad);
    return bad || close_failed ? 1 : 0;
}

// ---- the command ----

namespace {

int mplp_usage(const mplp_conf& c)
{
    FILE* fp = stderr;
    std::fputs("\n", fp);
    std::fputs("Usage: alnkit mpileup [options] in1.bam [in2.bam [...]]\n\n", fp);
    std::fputs("Input options:\n\n", fp);
    std::fputs("       -6           assume the quality is in the Illumina-1.3+ encoding\n", fp);
    std::fputs("       -A           count anomalous read pairs\n", fp);
    std::fputs("       -B           disable BAQ computation\n", fp);
    std::fputs("       -b FILE      list of input BAM filenames, one per line [null]\n", fp);
    std::fputs("       -C INT       parameter for adjusting mapQ; 0 to disable [0]\n", fp);
    std::fprintf(fp, "       -d INT       max per-BAM depth to avoid excessive memory usage [%d]\n", c.max_depth);
    std::fputs("       -E           extended BAQ for higher sensitivity but lower specificity\n", fp);
    std::fputs("       -f FILE      faidx indexed reference sequence file [null]\n", fp);
    std::fputs("       -G FILE      exclude read groups listed in FILE [null]\n", fp);
    std::fputs("       -l FILE      list of positions (chr pos) or regions (BED) [null]\n", fp);
    std::fprintf(fp, "       -M INT       cap mapping quality at INT [%d]\n", c.max_mq);
    std::fputs("       -r STR       region in which pileup is generated [null]\n", fp);
    std::fputs("       -R           ignore RG tags\n", fp);
    std::fprintf(fp, "       -q INT       skip alignments with mapQ smaller than INT [%d]\n", c.min_mq);
    std::fprintf(fp, "       -Q INT       skip bases with baseQ/BAQ smaller than INT [%d]\n", c.min_baseQ);
    std::fputs("       --rf INT     required flags: skip reads with mask bits unset []\n", fp);
    std::fputs("       --ff INT     filter flags: skip reads with mask bits set []\n", fp);
    std::fputs("       --I16        outputs the annotations for each bam file []\n", fp);
    std::fputs("\nOutput options:\n\n", fp);
    std::fputs("       -D           output per-sample DP in BCF (require -g/-u)\n", fp);
    std::fputs("       -g           generate BCF output (genotype likelihoods)\n", fp);
    std::fputs("       -O           output base positions on reads (disabled by -g/-u)\n", fp);
    std::fputs("       -s           output mapping quality (disabled by -g/-u)\n", fp);
    std::fputs("       -S           output per-sample strand bias P-value in BCF (require -g/-u)\n", fp);
    std::fputs("       -u           generate uncompress BCF output\n", fp);
    std::fputs("\nSNP/INDEL genotype likelihoods options (effective with `-g' or `-u'):\n\n", fp);
    std::fprintf(fp, "       -e INT       Phred-scaled gap extension seq error probability [%d]\n", c.extQ);
    std::fprintf(fp, "       -F FLOAT     minimum fraction of gapped reads for candidates [%g]\n", c.min_frac);
    std::fprintf(fp, "       -h INT       coefficient for homopolymer errors [%d]\n", c.tandemQ);
    std::fputs("       -I           do not perform indel calling\n", fp);
    std::fprintf(fp, "       -L INT       max per-sample depth for INDEL calling [%d]\n", c.max_indel_depth);
    std::fprintf(fp, "       -m INT       minimum gapped reads for indel candidates [%d]\n", c.min_support);
    std::fprintf(fp, "       -o INT       Phred-scaled gap open sequencing error probability [%d]\n", c.openQ);
    std::fputs("       -p           apply -m and -F per-sample to increase sensitivity\n", fp);
    std::fputs("       -P STR       comma separated list of platforms for indels [all]\n", fp);
    std::fputs("\n", fp);
    std::fputs("Notes: Assuming diploid individuals.\n\n", fp);
    return 1;
}

// Adds every white-space separated word of `path` (words longer than 1023 characters count as
// several) to the dictionary. False when the file cannot be opened.
bool read_excluded_rg(const char* path, str2id_dict* dict)
{
    FILE* fp = std::fopen(path, "r");
    if (!fp) return false;
    std::string w;
    auto add = [&]() {
        if (w.empty()) return;
        if (bcf_str2id(dict, w.c_str()) < 0) {
            char* key = strdup(w.c_str());
            if (key) bcf_str2id_add(dict, key);
        }
        w.clear();
    };
    int c;
    while ((c = std::getc(fp)) != EOF) {
        if (std::isspace(c)) {
            add();
        } else {
            w += (char)c;
            if (w.size() == 1023) add();
        }
    }
    add();
    std::fclose(fp);
    return true;
}

// The sets and the part they share, released when the command ends (the sets first).
struct sets_holder {
    mplp_shared shared;
    std::vector<mplp_conf> sets;
    sets_holder() : sets(3)
    {
        for (mplp_conf& c : sets) c.shared = &shared;
    }
    ~sets_holder() { mplp_release_sets(sets); }
};

enum { OPT_RF = 1, OPT_FF, OPT_I16, OPT_NERRB, OPT_BYCHR, OPT_PERB, OPT_ALLBCFS, OPT_MULTIMODEL, OPT_VERBOSE };

const struct option long_options[] = {
    {"rf", required_argument, nullptr, OPT_RF},
    {"ff", required_argument, nullptr, OPT_FF},
    {"I16", no_argument, nullptr, OPT_I16},
    {"nerrb", required_argument, nullptr, OPT_NERRB},
    {"bychr", optional_argument, nullptr, OPT_BYCHR},
    {"perb", no_argument, nullptr, OPT_PERB},
    {"allbcfs", required_argument, nullptr, OPT_ALLBCFS},
    {"multimodel", required_argument, nullptr, OPT_MULTIMODEL},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {nullptr, 0, nullptr, 0},
};

// An option that takes numbers: a list of them into a field of the sets, or (-1, -2) one
// integer that nothing reads.
struct numeric_option {
    int c;  // as getopt_long returns it
    const char* name;
    char kind;  // 'i' decimal integers, 'f' C notation (flag masks), 'd' floats, '1' one integer
    int32_t mplp_conf::*int_field;
    double mplp_conf::*float_field;
};

const numeric_option numeric_options[] = {
    {'C', "-C", 'i', &mplp_conf::capQ_thres, nullptr},
    {'d', "-d", 'i', &mplp_conf::max_depth, nullptr},
    {'L', "-L", 'i', &mplp_conf::max_indel_depth, nullptr},
    {'e', "-e", 'i', &mplp_conf::extQ, nullptr},
    {'F', "-F", 'd', nullptr, &mplp_conf::min_frac},
    {'h', "-h", 'i', &mplp_conf::tandemQ, nullptr},
    {'M', "-M", 'i', &mplp_conf::max_mq, nullptr},
    {'m', "-m", 'i', &mplp_conf::min_support, nullptr},
    {'o', "-o", 'i', &mplp_conf::openQ, nullptr},
    {'Q', "-Q", 'i', &mplp_conf::min_baseQ, nullptr},
    {'q', "-q", 'i', &mplp_conf::min_mq, nullptr},
    {OPT_NERRB, "--nerrb", 'i', &mplp_conf::n_errmod_bases, nullptr},
    {OPT_RF, "--rf", 'f', &mplp_conf::rflag_require, nullptr},
    {OPT_FF, "--ff", 'f', &mplp_conf::rflag_filter, nullptr},
    {'1', "-1", '1', nullptr, nullptr},
    {'2', "-2", '1', nullptr, nullptr},
};

const numeric_option* find_numeric_option(int c)
{
    for (const numeric_option& o : numeric_options)
        if (o.c == c) return &o;
    return nullptr;
}

// The name of the numeric option c (as getopt_long returns it) when its value holds a value
// that is not a number of the option's kind; null for a good value or another option.
const char* mplp_number_refused(int c, const char* value)
{
    const numeric_option* o = find_numeric_option(c);
    if (!o) return nullptr;
    std::vector<int32_t> ints;
    std::vector<double> floats;
    int one;
    const bool ok = o->kind == 'd'   ? float_values(value, &floats)
                    : o->kind == '1' ? cmdopt_parse_int(value, &one) == 0
                                     : int_values(value, o->kind == 'f', &ints);
    return ok ? nullptr : o->name;
}

// Writes the values of a list option into the sets: 0, or 1 after the message.
int set_numeric_option(const numeric_option& o, const char* value, std::vector<mplp_conf>& sets, const char* who)
{
    if (o.kind == '1') return 0;
    const int ret = o.float_field ? set_float_option(o.float_field, value, sets)
                                  : set_int_option(o.int_field, value, sets, o.kind == 'f');
    if (ret == -2) {  // not reached: the first pass has refused such values
        cmdopt_refuse(who, o.name, value);
        return 1;
    }
    if (ret < 0) {
        std::fprintf(stderr, "[%s] option %s needs at least one value\n", who, o.name);
        return 1;
    }
    return 0;
}

const char* const short_options = "Agf:r:l:M:q:Q:uaRC:BDSd:L:b:P:po:e:h:Im:F:EG:6OsZ:V1:2:T";

// What the options give besides the sets.
struct mpileup_args {
    const char* file_list = nullptr;  // -b
    const char* out_file = nullptr;   // -Z: standard output goes there once the inputs are known
    bool verbose = false, anomalous = false;
};

// Reads every option (all known to be usable) into the sets, the shared part and `args`, acting
// on those that act as they are read (-f, -G, -l). 0, or 1 after the message of one that fails.
int read_options(int argc, char* argv[], std::vector<mplp_conf>& sets, mplp_shared* shared, mpileup_args* args,
                 const char* who)
{
    mplp_shared& sh = *shared;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) >= 0) {
        if (const numeric_option* o = find_numeric_option(c)) {
            if (set_numeric_option(*o, optarg, sets, who) != 0) return 1;
            continue;
        }
        mplp_conf& c0 = sets[0];
        switch (c) {
        case 'A': args->anomalous = true; break;
        case 'a': c0.flag |= MPLP_NO_ORPHAN | MPLP_REALN; break;
        case 'B': c0.flag &= ~MPLP_REALN; break;
        case 'b': args->file_list = sh.list_name = optarg; break;
        case 'D': c0.fmt_flag |= MPLP_FMT_DP; break;
        case 'E': c0.flag |= MPLP_EXT_BAQ; break;
        case 'f':
            fai_destroy(sh.fai);
            sh.fai = fai_load(optarg);
            if (!sh.fai) {
                std::fprintf(stderr, "(%s) Error, terminating.\n", who);
                return 1;
            }
            sh.fasta_name = optarg;
            break;
        case 'G':
            sh.excluded_rg_name = optarg;
            bcf_str2id_thorough_destroy(sh.excluded_rg);
            sh.excluded_rg = bcf_str2id_init();
            if (!read_excluded_rg(optarg, sh.excluded_rg)) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "(%s) Fail to open file %s. Continue anyway.\n", who, optarg);
            }
            break;
        case 'g': c0.flag |= MPLP_BCF; break;
        case 'I': c0.flag |= MPLP_NO_INDEL; break;
        case 'l':
            sh.bed_name = optarg;
            bed_destroy(sh.bed);
            sh.bed = bed_read(optarg);
            if (!sh.bed) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "[%s] fail to read the position list %s\n", who, optarg);
                return 1;
            }
            break;
        case 'O': c0.flag |= MPLP_PRINT_POS; break;
        case 'P':
            std::free(sh.platforms);
            sh.platforms = strdup(optarg);
            break;
        case 'p': c0.flag |= MPLP_PER_SAMPLE; break;
        case 'R': c0.flag |= MPLP_IGNORE_RG; break;
        case 'r':
            std::free(sh.region);
            sh.region = strdup(optarg);
            break;
        case 'S': c0.fmt_flag |= MPLP_FMT_SP; break;
        case 's': c0.flag |= MPLP_PRINT_MAPQ; break;
        case 'T': c0.flag |= MPLP_THREADS; break;
        case 'u': c0.flag |= MPLP_BCF | MPLP_NO_COMP; break;
        case 'V': c0.fmt_flag |= MPLP_FMT_DV; break;
        case '6': c0.flag |= MPLP_ILLUMINA13; break;
        case 'Z': args->out_file = optarg; break;
        case OPT_I16: c0.fmt_flag |= MPLP_FMT_I16; break;
        case OPT_PERB: c0.fmt_flag |= MPLP_FMT_PERB; break;
        case OPT_BYCHR:
            c0.flag |= MPLP_BY_CHR;
            sh.out_prefix = optarg ? optarg : "";
            break;
        case OPT_ALLBCFS:
            c0.flag |= MPLP_ALL_BCFS;
            sh.allbcfs_prefix = optarg;
            break;
        case OPT_MULTIMODEL:
            c0.flag |= MPLP_MULTI_MODEL;
            sh.out_prefix = optarg;
            break;
        case OPT_VERBOSE: args->verbose = true; break;
        default: break;
        }
    }
    return 0;
}

}  // namespace

int bam_mpileup(int argc, char* argv[])
{
    static const char* const who = "bam_mpileup";
    sets_holder holder;
    std::vector<mplp_conf>& sets = holder.sets;
    while (argc > 1 && argv[argc - 1][0] == 0) --argc;
    // getopt reorders argv; --verbose prints the command line as it was given.
    const std::vector<std::string> given(argv, argv + argc);
    // Some options act as they are read (-f may write the reference's index), so every option is
    // checked first: an unknown one or one missing its argument stops the command before anything.
    optind = 0;  // a full getopt reset, so that one process may run several commands
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) >= 0) {
        if (c == '?') return mplp_usage(mplp_conf());  // after getopt's line
        if (const char* name = mplp_number_refused(c, optarg)) {
            cmdopt_refuse(who, name, optarg);
            return 1;
        }
    }
    mpileup_args args;
    if (read_options(argc, argv, sets, &holder.shared, &args, who) != 0) return 1;
    mplp_conf& c0 = sets[0];
    if ((c0.flag & MPLP_MULTI_MODEL) && !(c0.flag & MPLP_REALN)) {
        std::fputs("both multimodels and -B specified, will generate all models anyway.\n", stderr);
        c0.flag |= MPLP_REALN;
    }
    if (args.anomalous) c0.flag &= ~MPLP_NO_ORPHAN;
    for (size_t i = 1; i < sets.size(); ++i) {
        sets[i].flag = c0.flag;
        sets[i].fmt_flag = c0.fmt_flag;
    }
    if (argc == 1) return mplp_usage(c0);
    if (args.verbose) {
        for (const std::string& a : given) {
            if (a.find(' ') != std::string::npos)
                std::fprintf(stderr, "\"%s\" ", a.c_str());
            else
                std::fprintf(stderr, "%s ", a.c_str());
        }
        std::fputc('\n', stderr);
        print_mplp_conf(sets, stderr);
    }
    bam_no_B = 1;

    int n = argc - optind;
    char** names = argv + optind;
    char** listed = nullptr;
    if (args.file_list) {
        if (read_file_list(args.file_list, &n, &listed) != 0) return 1;
        names = listed;
    }
    int ret = 1;
    // The text mode writes standard output, and so does the BCF mode unless its outputs are files
    // (it checks those names itself).
    const char* out = args.out_file ? args.out_file : (c0.flag & MPLP_BCF) ? nullptr : "-";
    const files_read reads(n, names, holder.shared);
    const bool refused = out && reads.refuse(who, out);
    if (!refused && args.out_file && !std::freopen(args.out_file, "wb", stdout))
        std::fprintf(stderr, "[%s] fail to open %s for writing: %s\n", who, args.out_file, std::strerror(errno));
    else if (!refused)
        ret = (c0.flag & MPLP_BCF) ? mpileup(sets, n, names) : mpileup2(sets, n, names);
    for (int i = 0; listed && i < n; ++i) std::free(listed[i]);
    std::free(listed);
    return ret;
}
