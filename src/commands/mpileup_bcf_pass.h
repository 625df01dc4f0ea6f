#ifndef COMMANDS_MPILEUP_BCF_PASS_H
#define COMMANDS_MPILEUP_BCF_PASS_H

// One pass of mpileup's BCF mode over the inputs: at every column that passes the filters, the
// reads grouped by sample and every model of the pass computed and written. What a pass reads
// (the run's context), what each model keeps from column to column, and what passes that run
// side by side share. The run (mpileup_bcf) makes one pass, or one per model with -T; the
// outputs a pass writes were opened by mpileup_bcf_outputs.
//
// Not thread-safe on one pass: a pass and its models belong to one thread. Passes may run side
// by side when they share nothing but a pass_control and the context, each with its own run of
// the inputs, sets and models (a model writes its own outputs only); a pass may read its inputs
// in a thread of its own (run_column_pass).

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bam/bam_pileup.h"
#include "bam/kprobaln.h"
#include "commands/mpileup_input.h"
#include "commands/mpileup_options.h"
#include "vcall/bam2bcf.h"

struct bcf_file;
struct bcf_header;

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
    bcf_call_site site{};                         // all-sample site; its PL buffer is kept from column to column
    bcf_call_site site1{};                        // one-sample site
    bcf_call_aux* s = nullptr;                    // this column's copy of the shared state
    bcf_call_aux* sample_states = nullptr;        // one per sample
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

// Shared by passes that run side by side.
struct pass_control {
    std::atomic<bool> stop{false};         // a pass failed: the others end too
    std::atomic<bool> reported{false};     // a failure of the inputs has been reported once
    std::atomic<bool> memory_said{false};  // "out of memory" has been said once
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

// Copies set c's calling parameters (-F, -o, -e, -h, -m, -p) into bca.
void set_call_params(bcf_call_aux* bca, const mplp_conf& c);

// The contexts of the models `js` for one pass.
std::vector<std::unique_ptr<mplp_model>> make_models(bcf_run& sh, const std::vector<int>& js,
                                                     const std::vector<int>& model_flags,
                                                     const std::vector<mplp_conf>& sets);

// One pass over the inputs of `run`, computing every model of `models` at every column that
// passes the filters and writing its records to the context's outputs. `sets` are the pass's
// parameter sets (the ones `run` was opened with); `model_flags` the flags of the models whose
// processed copies of the reads the pass makes; with `reading_thread` the inputs are read in a
// thread of their own (the pass reads them itself when that thread cannot be had). Whatever
// failed has been reported when it returns, a failure of the inputs once for all passes of
// `ctl`; a failed pass sets ctl.stop, and a pass that finds it set ends as stopped.
pass_result run_column_pass(mplp_run& run, const std::vector<mplp_conf>& sets, int n, char** fn, bcf_run& sh,
                            std::vector<std::unique_ptr<mplp_model>>& models, const std::vector<int>& model_flags,
                            pass_control& ctl, bool reading_thread);

#endif
