// The BCF mode's run: the inputs opened, the outputs planned and opened, the shared call state,
// then one pass over the inputs with every model, or with -T one pass per model side by side on
// threads, and the outputs closed as the passes ended. It stands apart from the passes and the
// outputs because it is the one place that arranges them: how many passes, on which threads,
// with which inputs and parameter sets.
#include "commands/mpileup_bcf.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bam/faidx.h"
#include "bam/kprobaln.h"
#include "bam/ordered_batches.h"
#include "commands/mpileup_bcf_outputs.h"
#include "commands/mpileup_bcf_pass.h"
#include "commands/mpileup_input.h"
#include "vcall/bam2bcf.h"
#include "vcall/bam2bcf_indel.h"
#include "vcall/bam_smpl.h"

namespace {

// One pass, the models one after the other at every column. True when it failed.
bool run_one_pass(mplp_run& run, std::vector<mplp_conf>& sets, int n, char** fn, const bcf_context& ctx,
                  const output_plan& plan, pass_control& ctl)
{
    bcf_run sh;
    sh.init(&ctx, &run, &sets, plan.M > 1);
    std::vector<int> js;
    for (int j = 0; j < plan.M; ++j) js.push_back(j);
    auto models = make_models(sh, js, plan.model_flags, sets);
    return run_column_pass(run, sets, n, fn, sh, models, plan.model_flags, ctl, false).any();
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
                p->res = run_column_pass(*p->run, p->sets, n, fn, p->sh, p->models, own_flags, ctl, true);
            } catch (const std::bad_alloc&) {
                // Past the pass's own checks: the other passes stop, and the run says why.
                p->res.memory_short = true;
                ctl.stop = true;
                memory_short = true;
            }
        });
        if (!ran) ordered_rethrow(team.first_error());  // each pass catches its own memory
        if (memory_short && !ctl.memory_said.exchange(true)) mplp_say_no_memory("mpileup");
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
        if (!call) throw std::bad_alloc();  // said where the run's out-of-memory line is written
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
    const bcf_context ctx{
        n_samples, plan.S,        plan.T, outputs.files.data(), plan.names.data(), outputs.headers.data(),
        call.call, platform_rg.rg};
    pass_control ctl;
    const bool bad = plan.threaded_passes ? run_threaded_passes(run, sets, n, fn, ctx, plan, ctl)
                                          : run_one_pass(run, sets, n, fn, ctx, plan, ctl);
    const bool close_failed = outputs.close(!bad);
    return bad || close_failed ? 1 : 0;
}
