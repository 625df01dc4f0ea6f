#ifndef COMMANDS_MPILEUP_INPUT_H
#define COMMANDS_MPILEUP_INPUT_H

// The reading of mpileup's inputs through the multi-file pileup with the read filters, which
// both output modes (mpileup_text, mpileup_bcf) build on: the input states, the reference cache,
// the read callback, opening the inputs, and the files a run reads that no output may be written
// over. A module of its own so that the entry (bam_plcmd) and both modes stand above it: the
// entry calls the modes, and the modes read their inputs here, never through the entry's file.
//
// Not thread-safe as a whole: the inputs' streams and the cache belong to one run.
// finish_read_processing may run in several threads on one input when the input has a lock (see
// there).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/kprobaln.h"
#include "commands/mpileup_options.h"

struct bam_iter;
struct bam_mplp;
struct bgzf_stream;
struct faidx;
struct sample_table;

// The fetched sequence of one target, shared by all inputs. refs counts the takes of the entry
// that were not given back; an entry with refs above 0 was fetched (seq NULL: the FASTA lacks
// the target).
struct ref_cache_entry {
    char* seq = nullptr;  // malloc'd, NUL-terminated
    int32_t len = 0;
    int32_t refs = 0;
};

// The state of one input: the callback data of the multi-file pileup.
struct mplp_input {
    bgzf_stream* fp = nullptr;
    bam_iter* iter = nullptr;                 // region iterator, or NULL to read the whole file
    bam_header* header = nullptr;             // the shared header every input's target ids are read through
    int32_t ref_tid = -1;                     // target of ref_seq
    char* ref_seq = nullptr;                  // points into ref_cache
    int32_t ref_len = 0;                      // its length
    ref_cache_entry* ref_cache = nullptr;     // one entry per target of header
    mplp_conf* conf = nullptr;                // the input's parameter set
    faidx* fai = nullptr;                     // the FASTA its references come from (the run's, or a -T pass's own)
    std::mutex* lock = nullptr;               // guards ref_tid, ref_seq and the cache when models run in threads
    const char* name = nullptr;               // the input's file name, for messages
    int read_error = 0;                       // the reader's code (below -1) that ended the input early, or 0
    std::atomic<int>* ref_failure = nullptr;  // the run's mark of a reference that cannot be read
};

// The read callback of the pileup: fills b with the next record of the input that passes the
// filters (position and target set, not unmapped, --rf/--ff, -l, -G, then -6 and, unless
// several models run, finish_read_processing). Returns the reader's non-negative result, or its
// negative one at the end or on an error. A read error, or a record whose target ids lie
// outside the shared header, also sets read_error (-5 for such a record).
int mplp_func(void* data, bam1* b);

// Looks up the reference of b's target (fetching it into the cache when the set has a FASTA
// index), then, with that reference, applies base alignment qualities (flag bit MPLP_REALN,
// extended with MPLP_EXT_BAQ) and the mapping-quality cap (capQ_thres above 10): a read the cap
// finds too poor is skipped, any other capped read is kept without the -q and proper-pair
// filters, which apply otherwise. `flag` is a set's or a model's flag bits; `baq_slot` the
// set's or the model's BAQ buffer slot (kprobaln.h). Returns 0 to keep the record, 1 to skip it.
int finish_read_processing(mplp_input* ma, bam1* b, int flag, probaln_mat_buffers** baq_slot);

// Fetches the whole sequence of target `tid` into its cache entry: under its exact name, else
// under the name with its first three characters lower-cased. Returns 0 with seq set, or with
// seq NULL when the index has neither name. Leaves seq NULL and returns the fetch's code when
// the sequence is there but cannot be had: FAI_ERR_READ (faidx.h) when the FASTA file cannot
// give the bases (damaged, or not matching its index; the fetch has said why), FAI_ERR_MEMORY
// when memory cannot hold them (nothing printed: the mode says it in its own words). Sets refs
// to 0; the caller counts its take.
int ref_cache_fetch(ref_cache_entry* e, faidx* fai, const char* name);

// Everything the modes open for a run; the destructor closes and frees it all.
struct mplp_run {
    std::vector<mplp_input> inputs;
    std::vector<ref_cache_entry> ref_cache;
    bam_header* header = nullptr;  // the shared header
    sample_table* samples = nullptr;
    std::vector<std::string> header_texts;  // each input's own header text, in input order
    int32_t beg = 0, end = 0;               // with a region: its columns [beg, end)
    bool has_region = false;
    // 0, or the code (ref_cache_fetch) of the first reference fetch that failed; every input
    // points here.
    std::atomic<int> ref_failure{0};

    mplp_run() = default;
    mplp_run(const mplp_run&) = delete;
    mplp_run& operator=(const mplp_run&) = delete;
    ~mplp_run();
};

// Opens the n inputs ("-": standard input) with their headers, adds them to the sample table,
// makes the region iterators and the reference cache, and checks that the inputs' target
// dictionaries agree. Sets must hold at least n sets, which point to the shared part; every input
// fetches its references through the shared FASTA. Messages carry `who` in square brackets.
// Returns 0, or 1 after a message (the run is then partly filled and is freed as usual).
int mplp_open_inputs(mplp_run* run, std::vector<mplp_conf>& sets, int n, char* const* fn, const char* who);

// Whether any input ended early through a read error or a failed pileup, or a reference could
// not be read (the output must stop there too). With `report`, prints one message per failed
// input whose memory did not run out (a fetch that failed has printed its own, or left memory to
// the mode: see ref_failure). Inputs whose memory ran out set *memory_short, when given, for the
// mode to say once.
bool mplp_inputs_failed(const mplp_run* run, const bam_mplp* iter, const char* who, bool report,
                        bool* memory_short = nullptr);
// The start both modes share: the inputs named, less trailing empty names ("[<who>] no input
// file" when none is left, *n is then 0), one set for each, all opened (mplp_open_inputs).
// False after the message.
bool mplp_open_run(std::vector<mplp_conf>& sets, int* n, char** fn, const char* who, mplp_run* run);

// The command's one line for memory that ran out, "[<who>] out of memory\n" on standard error
// (<who> the mode's name: "mpileup2" for the text mode, "mpileup" for BCF). Every step of the
// command that meets a shortage says it here, once a run: where several passes or outputs may
// meet it, they say it once between them.
void mplp_say_no_memory(const char* who);

// Makes input ma's reference the one of target tid, taking its cache entry (fetched when no
// input holds it); under the input's lock when it has one. Without a FASTA the input has no
// reference; a fetch that fails leaves none and marks the run's ref_failure.
void mplp_take_reference(mplp_input* ma, int32_t tid);

// Every file a run reads, so that no output is written over one: the inputs, their indexes when
// a region is read, the reference and its .fai (built by -f if it was missing), and the files of
// -l, -G and -b.
class mplp_files_read {
public:
    mplp_files_read(int n, char* const* fn, const mplp_shared& sh);
    mplp_files_read(const mplp_files_read&) = delete;
    mplp_files_read& operator=(const mplp_files_read&) = delete;

    // 0, or 1 after the refusal when writing the output `out` would destroy a file read here or
    // meet the index a region query downloads for a remote input.
    int refuse(const char* who, const char* out) const;

private:
    std::vector<const char*> inputs_;
    bool region_;
    std::vector<std::string> derived_;  // filled before names_ points into it
    std::vector<const char*> names_;
};

#endif
