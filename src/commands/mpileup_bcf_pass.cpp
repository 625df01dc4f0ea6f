// A pass of the BCF mode: the models' calls at a column (bases, then indels, from the reads of
// each sample as the model processes them), the pass's walk over the pileup's columns, and the
// thread that reads the inputs ahead of the pileup. It stands apart from the run because it is
// what runs at every column, the mode's hot path, and it is the same whether one pass computes
// every model or each model has a pass of its own; the outputs it writes to are given, open.
#include "commands/mpileup_bcf_pass.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "bam/bam_aux.h"
#include "bam/bedidx.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/ordered_batches.h"
#include "vcall/bam2bcf_indel.h"
#include "vcall/bam_smpl.h"
#include "vcall/bcf.h"

void set_call_params(bcf_call_aux* bca, const mplp_conf& c)
{
    bca->min_frac = c.min_frac;
    bca->openQ = c.openQ;
    bca->extQ = c.extQ;
    bca->tandemQ = c.tandemQ;
    bca->min_support = c.min_support;
    bca->per_sample = (c.flag & MPLP_PER_SAMPLE) != 0;
}

namespace {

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
            write_site(m, S * j + sh.ctx->T + i, &m->site1, &m->results[(size_t)i], sets[(size_t)i].fmt_flag, si, ref);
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
            // whose shortage it reports as memory that ran out. The thread, with its stack of the
            // system's default size, and its batches are memory for threads: done without when
            // they do not fit what an address-space limit leaves for them.
            const size_t thread_bytes = (size_t(8) << 20) + run_.inputs.size() * (kDepth + 1) * kBatch * 1024;
            if (pool_memory_allowance() < thread_bytes) return false;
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
                    q.consumer->read_error = BAM_READ_NO_MEMORY;
                    return BAM_READ_NO_MEMORY;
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
        std::vector<batch*> ready;       // oldest first: at most kDepth, a vector that never grows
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
                const int r =
                    b->recs[(size_t)b->n] ? mplp_func(&q->producer, b->recs[(size_t)b->n]) : BAM_READ_NO_MEMORY;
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

// The state of one pass of run_column_pass.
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

    // Once for all passes of the run.
    void say_no_memory()
    {
        if (!ctl_.memory_said.exchange(true)) mplp_say_no_memory(who);
    }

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
            res_.memory_short = true;
            say_no_memory();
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
    // read itself). False when memory runs short or the reference cannot be had (the models
    // would call the column without it).
    bool make_copies(int tid)
    {
        for (int k = 0; k < n_; ++k) {
            mplp_input& in = run_.inputs[(size_t)k];
            if (n_plp_[(size_t)k] > 0 && in.ref_tid != tid) mplp_take_reference(&in, tid);
        }
        if (run_.ref_failure.load() != 0) return false;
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
        bool inputs_memory = false;
        res_.inputs_failed = mplp_inputs_failed(&run_, iter_, who, false, &inputs_memory);
        if (res_.inputs_failed && !ctl_.reported.exchange(true)) mplp_inputs_failed(&run_, iter_, who, true);
        if (inputs_memory) res_.memory_short = true;
        // A reference that memory cannot hold would give every column as unknown.
        if (run_.ref_failure.load() == FAI_ERR_MEMORY) res_.memory_short = true;
        if (got != 0) bam_mplp_reset(iter_);  // stopped early or failed: what is still buffered is dropped
        bam_mplp_destroy(iter_);
        iter_ = nullptr;
        // A block of an output that could not get its memory failed its write for that reason.
        if (res_.write_failed && res_.write_errno == ENOMEM) {
            res_.write_failed = false;
            res_.memory_short = true;
        }
        if (res_.memory_short) say_no_memory();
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

}  // namespace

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

pass_result run_column_pass(mplp_run& run, const std::vector<mplp_conf>& sets, int n, char** fn, bcf_run& sh,
                            std::vector<std::unique_ptr<mplp_model>>& models, const std::vector<int>& model_flags,
                            pass_control& ctl, bool reading_thread)
{
    return column_pass(run, sets, n, fn, sh, models, model_flags, ctl).run(reading_thread);
}
