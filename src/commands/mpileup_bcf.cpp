#include "commands/mpileup_bcf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>

#include "bam/bam_aux.h"
#include "bam/bam_pileup.h"
#include "bam/bedidx.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/ordered_batches.h"
#include "bam/sam_header.h"
#include "commands/mpileup_input.h"
#include "corvane_version.h"
#include "vcall/bam2bcf.h"
#include "vcall/bam2bcf_indel.h"
#include "vcall/bam_smpl.h"
#include "vcall/bcf.h"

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
    const std::string* names = nullptr;  // their names, alike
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
    int write_out = -1, write_errno = 0;  // the output that could not be written first, and why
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
        bcf_write(ctx.outputs[(size_t)out], ctx.headers[(size_t)out], rec) < 0) {
        if (!m->write_failed) {
            m->write_out = out;
            m->write_errno = errno;
        }
        m->write_failed = true;
    }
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
    int write_out = -1, write_errno = 0;  // as in mplp_model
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
    explicit read_ahead(mplp_run& run) : run_(run) {}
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
    // False when the thread or its batches cannot be had: the pass then reads the inputs itself.
    bool start()
    {
        try {
            // Every batch a queue can hold at once, had now (and released by the destructor
            // however far this got): the reading thread then allocates nothing but the records,
            // whose shortage it reports as a read error.
            queues_.reserve(run_.inputs.size());
            for (mplp_input& in : run_.inputs) {
                queues_.push_back(std::make_unique<queue>());
                queue* q = queues_.back().get();
                q->owner = this;
                q->consumer = &in;
                q->producer = in;
                q->producer.lock = &cache_lock;
                q->ready.reserve(kDepth);
                q->all.reserve(kDepth + 1);
                q->free.reserve(kDepth + 1);
                for (int k = 0; k < kDepth + 1; ++k) {
                    auto b = std::make_unique<batch>();
                    b->recs.reserve(kBatch);
                    q->all.push_back(b.get());
                    q->free.push_back(b.release());
                }
            }
            thread_ = std::thread(&read_ahead::work, this);
        } catch (const std::exception&) {
            return false;
        }
        for (mplp_input& in : run_.inputs) in.lock = &cache_lock;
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
            q.ready.erase(q.ready.begin());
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
        std::vector<batch*> ready;  // oldest first: at most kDepth, a vector that never grows
        std::vector<batch*> free, all;
        batch* current = nullptr;
        bool ended = false;
    };

    void work()
    {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            // The input with the fewest batches waiting, so that all keep ahead of the pileup.
            // (Below kDepth waiting, one of its kDepth + 1 batches is free: the pileup holds one.)
            queue* q = nullptr;
            for (auto& c : queues_)
                if (!c->ended && (int)c->ready.size() < kDepth && !c->free.empty() &&
                    (!q || c->ready.size() < q->ready.size()))
                    q = c.get();
            if (stop_) return;
            if (!q) {
                producer_cv_.wait(g);
                continue;
            }
            batch* b = q->free.back();
            q->free.pop_back();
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

    mplp_run& run_;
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
            ra_.reset(new (std::nothrow) read_ahead(run_));
            if (ra_ && !ra_->start()) ra_.reset();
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

    // Output `out` could not be written, for the system's reason `err`: the first such output is
    // the one named.
    void written_badly(int out, int err)
    {
        if (!res_.write_failed) {
            res_.write_out = out;
            res_.write_errno = err;
        }
        res_.write_failed = true;
    }

    // The pileup has moved to target tid. False when an output cannot be parked.
    bool change_target(int tid)
    {
        for (const auto& m : models_)
            if (m->tid > tid) std::fprintf(stderr, "bcf %d: %d->%d chr index going back???\n", m->model, m->tid, tid);
        if (last_tid_ >= 0 && last_tid_ < tid) release_target(last_tid_);
        // The file of the target left behind gets no more records.
        if (by_chr() && last_tid_ >= 0)
            for (const auto& m : models_) {
                const int out = sh_.ctx->S * m->model + last_tid_;
                if (bcf_park(sh_.ctx->outputs[(size_t)out]) < 0) written_badly(out, errno);
            }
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
            if (n_plp_[(size_t)k] > 0 && in.ref_tid != tid) mplp_take_reference(&in, tid);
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
            if (m->write_failed) written_badly(m->write_out, m->write_errno);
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
        if (res_.write_failed) {
            if (res_.write_out >= 0)
                knet_explain_write(mplp_output_name(*sets_[0].shared, sh_.ctx->names[(size_t)res_.write_out].c_str()),
                                   res_.write_errno);
            std::fprintf(stderr, "[%s] error writing the output.\n", who);
        }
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
    const mplp_files_read reads(n, fn, shared);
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
        shared_ = &shared;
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
                knet_explain_write(mplp_output_name(*shared_, plan_->names[i].c_str()), errno);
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
                knet_explain_write(mplp_output_name(*shared_, name.c_str()), errno);
                std::fprintf(stderr, "[%s] fail to write the header of %s\n", who, name.c_str());
                return false;
            }
        }
        return true;
    }

    std::vector<header_kind> kinds_;
    const output_plan* plan_ = nullptr;
    const mplp_shared* shared_ = nullptr;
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

// The passes of every model, side by side in threads. True when one failed.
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
        // Each pass on a thread of the team or on this one, which takes passes too.
        fork_join team(plan.M);
        std::atomic<bool> memory_short{false};
        const bool ran = team.run(passes.size(), [&](size_t j) {
            model_pass* p = passes[j].get();
            try {
                const std::vector<int> own_flags = {p->models[0]->flag};
                p->res = column_pass(*p->run, p->sets, n, fn, p->sh, p->models, own_flags, ctl).run(true);
            } catch (const std::bad_alloc&) {
                // Past the pass's own checks: the other passes stop, and the run says why.
                p->res.memory_short = true;
                ctl.stop = true;
                memory_short = true;
            }
        });
        if (memory_short) std::fprintf(stderr, "[mpileup] out of memory\n");
        bad = bad || !ran;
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
    if (!mplp_open_run(sets, &n, fn, who, &run)) return 1;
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
    const bcf_context ctx{n_samples, plan.S,    plan.T,         outputs.files.data(), plan.names.data(),
                          outputs.headers.data(), call.call, platform_rg.rg};
    pass_control ctl;
    const bool bad = plan.threaded_passes ? run_threaded_passes(run, sets, n, fn, ctx, plan, ctl)
                                          : run_one_pass(run, sets, n, fn, ctx, plan, ctl);
    const bool close_failed = outputs.close(!bad);
    return bad || close_failed ? 1 : 0;
}
