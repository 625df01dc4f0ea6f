#ifndef COMMANDS_MPILEUP_OPTIONS_H
#define COMMANDS_MPILEUP_OPTIONS_H

// The mpileup command's options: the parameter sets, one per input file, and the part they all
// share; the command line read into them; the usage; the list of input names that -b reads.
//
// Not thread-safe: getopt's state belongs to the process.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bam/kprobaln.h"

struct bed_regions;
struct faidx;
struct str2id_dict;

// Bits of mplp_conf::flag.
enum : int32_t {
    MPLP_BCF = 0x10,              // -g, -u: BCF output
    MPLP_NO_COMP = 0x20,          // -u: BCF written uncompressed
    MPLP_NO_ORPHAN = 0x40,        // skip paired reads that are not in a proper pair
    MPLP_REALN = 0x80,            // compute base alignment qualities
    MPLP_NO_INDEL = 0x400,        // -I
    MPLP_ILLUMINA13 = 0x1000,     // -6: qualities are stored with offset 64
    MPLP_IGNORE_RG = 0x2000,      // -R: one sample per input file
    MPLP_PRINT_POS = 0x4000,      // -O: text column of read positions
    MPLP_PRINT_MAPQ = 0x8000,     // -s: text column of mapping qualities
    MPLP_PER_SAMPLE = 0x10000,    // -p
    MPLP_BY_CHR = 0x20000,        // --bychr
    MPLP_ALL_BCFS = 0x40000,      // --allbcfs
    MPLP_EXT_BAQ = 0x80000,       // -E
    MPLP_MULTI_MODEL = 0x100000,  // --multimodel
    MPLP_THREADS = 0x200000,      // -T
};

// Bits of mplp_conf::fmt_flag: FORMAT fields of BCF records.
enum : int32_t {
    MPLP_FMT_DP = 1,       // -D
    MPLP_FMT_SP = 2,       // -S
    MPLP_FMT_DV = 4,       // -V
    MPLP_FMT_I16 = 8,      // --I16
    MPLP_FMT_PERB = 0x10,  // --perb
};

// What every parameter set shares, read once from the options: the reference, the position
// list, the excluded read groups (with their key texts), the region and the platforms, and the
// names of the files the run reads or writes. One owner, the command, which keeps it until every
// set is gone; the sets only point to it. fasta_name, out_prefix, allbcfs_prefix and the names
// of the files that -l, -G and -b read point into the argument vector.
struct mplp_shared {
    char* region = nullptr;                  // -r
    char* platforms = nullptr;               // -P
    const char* fasta_name = nullptr;        // -f
    const char* out_prefix = nullptr;        // --bychr, --multimodel
    const char* allbcfs_prefix = nullptr;    // --allbcfs
    const char* bed_name = nullptr;          // -l: these three are read too, so no output may
    const char* excluded_rg_name = nullptr;  // -G  be written over them
    const char* list_name = nullptr;         // -b
    const char* stdout_file = nullptr;       // -Z, once standard output has been reopened onto it
    faidx* fai = nullptr;                    // -f
    bed_regions* bed = nullptr;              // -l
    str2id_dict* excluded_rg = nullptr;      // -G

    mplp_shared() = default;
    mplp_shared(const mplp_shared&) = delete;
    mplp_shared& operator=(const mplp_shared&) = delete;
    ~mplp_shared();
};

// The name by which messages give the output `name` of a run: "-" is the file of -Z when standard
// output was reopened onto it; any other name is itself.
const char* mplp_output_name(const mplp_shared& sh, const char* name);

// One parameter set. Set i serves input file i (and sample i). Numeric options take a list of
// values, value i for set i and the last repeating; flag and fmt_flag are written into set 0 and
// copied into every set once parsing ends.
//
// Ownership: shared belongs to the command (see mplp_shared) and every set of a run points to the
// same one. baq_buffers belongs to its own set: it is a buffer slot that the first base alignment
// quality of the set's input fills, and a copy of a set starts with an empty slot
// (mplp_grow_sets). Release the sets with mplp_release_sets.
struct mplp_conf {
    int32_t max_mq = 60;  // -M: stored and printed only
    int32_t min_mq = 0;   // -q
    int32_t flag = MPLP_NO_ORPHAN | MPLP_REALN;
    int32_t min_baseQ = 13;             // -Q
    int32_t capQ_thres = 0;             // -C: above 10 enables the mapping-quality cap
    int32_t max_depth = 1 << 30;        // -d: read cap of the input's pileup
    int32_t max_indel_depth = 1 << 30;  // -L: per-sample depth from which indels are not called
    int32_t fmt_flag = 0;
    int32_t rflag_require = 0;                   // --rf
    int32_t rflag_filter = 0;                    // --ff
    int32_t openQ = 40;                          // -o
    int32_t extQ = 20;                           // -e
    int32_t tandemQ = 100;                       // -h
    int32_t min_support = 1;                     // -m
    int32_t n_errmod_bases = -1;                 // --nerrb
    double min_frac = 0.002;                     // -F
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
// Returns 0, -1 when the text holds no value (it is empty or separators alone), or -2 when a
// value is not a number or a separator comes before the first value or after the last, as in
// " 20" or "20," (nothing changes in either case).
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
// What the options give besides the sets.
struct mpileup_args {
    const char* file_list = nullptr;  // -b
    const char* out_file = nullptr;   // -Z: standard output goes there once the inputs are known
    bool verbose = false, anomalous = false;
};

// Checks every option before any takes effect (-f may write the reference's index). Returns 0,
// or 1 after getopt's line and the usage (an unknown option or one missing its argument) or
// after "[<who>] invalid value '<value>' for option <o>" (a numeric option's value that is not a
// number of its kind, or a list with a separator at either end) or "[<who>] option <o> needs at
// least one value" (a list that is empty or separators alone). Resets getopt.
int mplp_check_options(int argc, char* argv[], const char* who);

// Reads every option (all checked by mplp_check_options) into the sets, the shared part and
// `args`, acting on those that act as they are read: -f loads the FASTA index (building it when
// missing), -G reads the read groups (a file that cannot be opened is warned of and excludes
// none), -l reads the position list. Returns 0, or 1 after the message of one that fails.
// Resets getopt; optind is then the first operand.
int mplp_read_options(int argc, char* argv[], std::vector<mplp_conf>& sets, mplp_shared* shared, mpileup_args* args,
                      const char* who);

// Prints the usage, with the defaults of `c`, on standard error. Returns 1.
int mplp_usage(const mplp_conf& c);

#endif
