#ifndef COMMANDS_MPILEUP_BCF_OUTPUTS_H
#define COMMANDS_MPILEUP_BCF_OUTPUTS_H

// The outputs of mpileup's BCF mode: the plan of what a run writes (its models, how many outputs
// each, their names), then the headers made and every output opened with its header written,
// and at the end closed. The run (mpileup_bcf) plans and opens them; its passes
// (mpileup_bcf_pass) write the records.
//
// Not thread-safe: one run owns its plan and outputs; passes in threads write to outputs of
// their own models only.

#include <string>
#include <vector>

#include "bam/kstring.h"
#include "commands/mpileup_options.h"

struct bcf_file;
struct bcf_header;
struct mplp_run;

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
    bool threaded_passes = false;    // -T, with several models and inputs that can be read twice
    const char* mode = "w";          // of every output: "wu" uncompressed
    std::vector<std::string> names;  // model j's output k at S x j + k; "-" for standard output
    long fd_limit = 0;               // the soft limit of open files (-1 for none)
};

// The whole plan of a run of n inputs (fn): false after the message when its outputs cannot be
// written (two would be one file, one would be a file the run reads, or there are too many for
// the open-file limit).
bool plan_outputs(const mplp_run& run, const mplp_conf& c0, int n, char** fn, output_plan* plan);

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
    bool open(const mplp_run& run, const mplp_shared& shared, const output_plan& plan);

    // Closes every output. Outputs of a failed run (not `complete`) get no end-of-file block, so
    // no reader takes them for whole files. True when closing a complete output failed (after
    // the message).
    bool close(bool complete);

    std::vector<bcf_file*> files;  // in the plan's order
    std::vector<const bcf_header*> headers;

private:
    static constexpr const char* who = "mpileup";

    // Two kinds of header: the all-sample one, shared by those outputs, and one per input with
    // its sample alone. Each is compressed once and copied into its files.
    bool make_kinds(const mplp_run& run, const mplp_shared& shared);

    bool open_files();

    std::vector<header_kind> kinds_;
    const output_plan* plan_ = nullptr;
    const mplp_shared* shared_ = nullptr;
};

#endif
