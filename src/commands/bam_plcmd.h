#ifndef COMMANDS_BAM_PLCMD_H
#define COMMANDS_BAM_PLCMD_H

// The mpileup command: the command line turned into one parameter set per input file, the
// reading of the inputs through the multi-file pileup with the read filters, and the text
// pileup mode. The pieces that both output modes share (sets, input states, the reference
// cache, the read callback, opening the inputs) are public here so that another mode can be
// built beside the text one.
//
// Not thread-safe as a command: getopt, standard output and the process-wide bam_no_B are
// shared. finish_read_processing may run in several threads on one input when the input has a
// lock (see there).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/kprobaln.h"

struct bam_iter;
struct bam_mplp;
struct bed_regions;
struct bgzf_stream;
struct faidx;
struct sample_table;
struct str2id_dict;

// Bits of mplp_conf::flag.
enum : int32_t {
    MPLP_BCF = 0x10,            // -g, -u: BCF output
    MPLP_NO_COMP = 0x20,        // -u: BCF written uncompressed
    MPLP_NO_ORPHAN = 0x40,      // skip paired reads that are not in a proper pair
    MPLP_REALN = 0x80,          // compute base alignment qualities
    MPLP_NO_INDEL = 0x400,      // -I
    MPLP_ILLUMINA13 = 0x1000,   // -6: qualities are stored with offset 64
    MPLP_IGNORE_RG = 0x2000,    // -R: one sample per input file
    MPLP_PRINT_POS = 0x4000,    // -O: text column of read positions
    MPLP_PRINT_MAPQ = 0x8000,   // -s: text column of mapping qualities
    MPLP_PER_SAMPLE = 0x10000,  // -p
    MPLP_BY_CHR = 0x20000,      // --bychr
    MPLP_ALL_BCFS = 0x40000,    // --allbcfs
    MPLP_EXT_BAQ = 0x80000,     // -E
    MPLP_MULTI_MODEL = 0x100000,  // --multimodel
    MPLP_THREADS = 0x200000,      // -T
};

// Bits of mplp_conf::fmt_flag: FORMAT fields of BCF records.
enum : int32_t {
    MPLP_FMT_DP = 1,     // -D
    MPLP_FMT_SP = 2,     // -S
    MPLP_FMT_DV = 4,     // -V
    MPLP_FMT_I16 = 8,    // --I16
    MPLP_FMT_PERB = 0x10,  // --perb
};

// What every parameter set shares, read once from the options: the reference, the position
// list, the excluded read groups (with their key texts), the region and the platforms, and the
// names of the files the run reads or writes. One owner, the command, which keeps it until every
// set is gone; the sets only point to it. fasta_name, out_prefix, allbcfs_prefix and the names
// of the files that -l, -G and -b read point into the argument vector.
struct mplp_shared {
    char* region = nullptr;      // -r
    char* platforms = nullptr;   // -P
    const char* fasta_name = nullptr;      // -f
    const char* out_prefix = nullptr;      // --bychr, --multimodel
    const char* allbcfs_prefix = nullptr;  // --allbcfs
    const char* bed_name = nullptr;        // -l: these three are read too, so no output may
    const char* excluded_rg_name = nullptr;  // -G  be written over them
    const char* list_name = nullptr;       // -b
    faidx* fai = nullptr;                  // -f
    bed_regions* bed = nullptr;            // -l
    str2id_dict* excluded_rg = nullptr;    // -G

    mplp_shared() = default;
    mplp_shared(const mplp_shared&) = delete;
    mplp_shared& operator=(const mplp_shared&) = delete;
    ~mplp_shared();
};

// One parameter set. Set i serves input file i (and sample i). Numeric options take a list of
// values, value i for set i and the last repeating; flag and fmt_flag are written into set 0 and
// copied into every set once parsing ends.
//
// Ownership: shared belongs to the command (see mplp_shared) and every set of a run points to the
// same one. baq_buffers belongs to its own set: it is a buffer slot that the first base alignment
// quality of the set's input fills, and a copy of a set starts with an empty slot
// (mplp_grow_sets). Release the sets with mplp_release_sets.
struct mplp_conf {
    int32_t max_mq = 60;         // -M: stored and printed only
    int32_t min_mq = 0;          // -q
    int32_t flag = MPLP_NO_ORPHAN | MPLP_REALN;
    int32_t min_baseQ = 13;      // -Q
    int32_t capQ_thres = 0;      // -C: above 10 enables the mapping-quality cap
    int32_t max_depth = 1 << 30;        // -d: read cap of the input's pileup
    int32_t max_indel_depth = 1 << 30;  // -L: per-sample depth from which indels are not called
    int32_t fmt_flag = 0;
    int32_t rflag_require = 0;   // --rf
    int32_t rflag_filter = 0;    // --ff
    int32_t openQ = 40;          // -o
    int32_t extQ = 20;           // -e
    int32_t tandemQ = 100;       // -h
    int32_t min_support = 1;     // -m
    int32_t n_errmod_bases = -1;  // --nerrb
    double min_frac = 0.002;     // -F
    const mplp_shared* shared = nullptr;         // the run's shared part; never null in a run
    probaln_mat_buffers* baq_buffers = nullptr;  // this set's own aligner matrices
};

// Grows `sets` to at least n sets, each new one a copy of the last with an empty BAQ slot.
// Returns 0.
int mplp_grow_sets(std::vector<mplp_conf>& sets, size_t n);

// Releases every set's BAQ buffers and empties the array; the shared part is left to its owner.
// Safe on an empty array.
void mplp_release_sets(std::vector<mplp_conf>& sets);

// Parses one list-valued option: `text` split at blanks, commas and slashes (runs of them count
// as one), each value read whole (decimal integers, or integers in C notation when `base0` is
// set, or decimal floats: cmdopt_parse_int, cmdopt_parse_c_int, cmdopt_parse_double). With k
// values the array grows to k sets when it holds fewer; set j then receives value min(j, k - 1).
// Returns 0, -1 when the text holds no value, or -2 when a value is not a number (nothing
// changes in either case).
int set_int_option(int32_t mplp_conf::*field, const char* text, std::vector<mplp_conf>& sets, bool base0 = false);
int set_float_option(double mplp_conf::*field, const char* text, std::vector<mplp_conf>& sets);

// "Parameters:\n" and one line per numeric field, each either "%8s\t%d\t(common)\n" when all
// sets agree or "%14s" followed by "\t%d" per set.
void print_mplp_conf(const std::vector<mplp_conf>& sets, FILE* fp);
void print_mplp_int_conf_member(const std::vector<mplp_conf>& sets, int32_t mplp_conf::*field, const char* name,
                                FILE* fp);
void print_mplp_float_conf_member(const std::vector<mplp_conf>& sets, double mplp_conf::*field, const char* name,
                                  FILE* fp);

// Reads a list of file names, one per line; trailing white space is stripped and lines that
// become empty are skipped. Every name must exist (stat). Returns 0 with *n >= 1 and *names a
// new malloc'd array of malloc'd names in file order (free each, then the array); 1 after a
// message on standard error when the list cannot be opened, names a missing file or names none.
// *n and *names are 0 and NULL on entry and after a failure.
int read_file_list(const char* path, int* n, char*** names);

// ---- reading the inputs ----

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
    bam_iter* iter = nullptr;      // region iterator, or NULL to read the whole file
    bam_header* header = nullptr;  // the shared header every input's target ids are read through
    int32_t ref_tid = -1;          // target of ref_seq
    char* ref_seq = nullptr;       // points into ref_cache
    int32_t ref_len = 0;           // its length
    ref_cache_entry* ref_cache = nullptr;  // one entry per target of header
    mplp_conf* conf = nullptr;     // the input's parameter set
    faidx* fai = nullptr;          // the FASTA its references come from (the run's, or a -T pass's own)
    std::mutex* lock = nullptr;    // guards ref_tid, ref_seq and the cache when models run in threads
    const char* name = nullptr;    // the input's file name, for messages
    int read_error = 0;            // the reader's code (below -1) that ended the input early, or 0
    std::atomic<bool>* ref_failed = nullptr;  // the run's mark of a reference that cannot be read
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
// under the name with its first three characters lower-cased. Leaves seq NULL when the index
// has neither, and also when the FASTA file cannot give the bases (damaged, or not matching its
// index): then it returns false after the fetch's message, else true. Sets refs to 0; the caller
// counts its take.
bool ref_cache_fetch(ref_cache_entry* e, faidx* fai, const char* name);

// Everything the modes open for a run; the destructor closes and frees it all.
struct mplp_run {
    std::vector<mplp_input> inputs;
    std::vector<ref_cache_entry> ref_cache;
    bam_header* header = nullptr;  // the shared header
    sample_table* samples = nullptr;
    std::vector<std::string> header_texts;  // each input's own header text, in input order
    int32_t beg = 0, end = 0;      // with a region: its columns [beg, end)
    bool has_region = false;
    std::atomic<bool> ref_failed{false};  // a reference fetch failed (every input points here)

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
// input (the failed fetch has printed its own).
bool mplp_inputs_failed(const mplp_run* run, const bam_mplp* iter, const char* who, bool report);

// The text pileup mode: one line per covered position on standard output. Returns 0, or 1 after
// a message (an input that cannot be opened or read, a failed write).
int mpileup2(std::vector<mplp_conf>& sets, int n, char** fn);

// The BCF mode (-g, -u): genotype likelihoods of every sample at every column, one record per
// column, model and output (several BAQ models with --multimodel, in threads with -T; one file
// per target with --bychr, per input with --allbcfs). Returns 0, or 1 after a message (an input
// or output that cannot be opened, read or written, an output that is a file the run reads, a
// read of no known sample, memory).
int mpileup(std::vector<mplp_conf>& sets, int n, char** fn);

// "mpileup [options] in1.bam [in2.bam [...]]". Returns 0, or 1 after the usage or a message.
// No output (the -Z file, standard output in text mode, every BCF file) may be a file the run
// reads: an input, with -r its index (for a remote input also the names bam_index_download_clash
// gives), the -f FASTA or its .fai, the -l, -G or -b file; such a run
// stops with "[bam_mpileup] the output '<out>' is the input '<file>'. Abort." (or "[mpileup]"
// for a BCF file name) before anything is written.
// An unknown option or one missing its argument: getopt's line, the usage, status 1, before
// any option takes effect.
int bam_mpileup(int argc, char* argv[]);

#endif
