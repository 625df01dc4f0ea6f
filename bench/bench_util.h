// bench_util: what the benchmarks share, so that each one is its measurements alone: scratch
// paths, generated references and reads, timing, runs of the executable with their peak memory,
// and the table the figures are printed in. Unless its comment says otherwise, a function here
// that fails ends the program with a message and status 1 (a benchmark has no use for a
// half-made input); none is thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bam/bam.h"
#include "bam/bgzf.h"
#include "sim_rng.h"

// ---- scratch files and failure

// $BENCH_DIR, or /tmp when it is unset or empty.
std::string bench_dir();
// bench_dir() + "/" + name.
std::string bench_path(const std::string& name);
// Prints "<program>: <message>" to standard error and exits with status 1.
[[noreturn]] void bench_die(const std::string& message);
// True when `path` exists and is not empty.
bool bench_exists(const std::string& path);
// Data kept between runs: unless every one of `paths` exists and is not empty, runs `make`
// (which writes them all and returns false on failure) and prints how long it took. After a
// failed `make` the paths are removed and the program ends.
void bench_cached(const std::vector<std::string>& paths, const std::function<bool()>& make);
// Removes `paths`, unless $BENCH_KEEP is set (to look at the data or profile on it again).
void bench_remove(const std::vector<std::string>& paths);

// ---- generated references and reads

// `n` bases drawn uniformly from ACGT by a std::mt19937_64 seeded with `seed`.
std::string bench_random_bases(size_t n, uint64_t seed);
// Writes a FASTA file of the named sequences, 60 bases a line (a name may carry a description
// after a blank). Returns false when the file cannot be written.
bool bench_write_fasta(const std::string& path, const std::vector<std::pair<std::string, const std::string*>>& seqs);

// The fields of one generated alignment.
struct bench_read {
    std::string name;
    int32_t tid = -1, pos = -1, mtid = -1, mpos = -1, isize = 0;
    uint16_t flag = 0;
    uint8_t mapq = 0;
    std::vector<uint32_t> cigar;  // bam_cigar_gen values
    std::string seq;              // bases as letters (IUPAC codes), one per base
    std::string qual;             // Phred values, not shifted by 33; as long as seq
    std::string aux;              // tags in their binary form (bench_tag)
};
// Writes `r` into `b`, with the bin of its alignment. Reuses b's buffer.
void bench_set_read(bam1* b, const bench_read& r);
// Appends a tag with a one-byte integer ('C') or a text ('Z') value to `aux`.
void bench_tag(std::string& aux, const char tag[2], uint8_t value);
void bench_tag(std::string& aux, const char tag[2], const char* text);
// Sets `cigar` to read_len M, or for `kind` 0 a 5-base soft clip, 1 a 2-base insertion after 50
// bases, 2 a 3-base deletion after 40 bases (the few shapes that make the pileup work).
void bench_cigar(std::vector<uint32_t>& cigar, unsigned kind, int read_len);

// A header of the given references (name, length), with "@HD\tVN:1.4\tSO:<order>", their @SQ
// lines and then `extra` (whole lines) as its text. The caller destroys it.
bam_header* bench_header(const std::vector<std::pair<std::string, uint32_t>>& refs,
                         const std::string& order = "coordinate", const std::string& extra = "");

// A BAM file being written. Closed (completed with its end-of-file block) by close() or at the
// latest by the destructor.
class bench_bam_out {
public:
    // Writes `h` to `path` opened in BGZF `mode`, with `threads` compression threads (0 or 1: none).
    bench_bam_out(const std::string& path, const bam_header* h, int threads = 0, const char* mode = "w");
    // The same with the header bench_header(refs, order, extra).
    bench_bam_out(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& refs, int threads,
                  const std::string& order = "coordinate", const std::string& extra = "");
    ~bench_bam_out();
    bench_bam_out(const bench_bam_out&) = delete;
    bench_bam_out& operator=(const bench_bam_out&) = delete;
    void write(const bench_read& r);
    void write(const bam1* b);
    void close();

private:
    bgzf_stream* fp_ = nullptr;
    bam1* b_ = nullptr;
};

// A coordinate-sorted BAM of single reads over one reference, with `depth`-fold coverage: read
// starts uniform (drawn in order as the gaps of a Poisson process), one read in ten with a soft
// clip, an insertion or a deletion (bench_cigar), qualities 2-41, and mapping qualities from
// `mapq_min` to 60. Bases come from `ref` with one in a hundred replaced by a random one.
struct bench_coverage {
    std::string ref_name;
    const std::string* ref = nullptr;
    int read_len = 100, depth = 30;
    uint64_t seed = 5;
    int mapq_min = 0;
    uint16_t flag = 0;  // set on every read, besides a random BAM_FLAG_REVERSE
};
void bench_write_coverage_bam(const std::string& path, const bench_coverage& c);

// Paired 100-base reads spread at random over 24 references of 250 down to 66 Mb (an unsorted
// input for sort and its kin): qualities from a skewed alphabet so that they compress about as
// real ones do, random strands, one read in `unplaced_every` unplaced (0: none).
struct bench_scatter {
    uint64_t seed = 7;
    std::string order = "unsorted";  // the header's sort order
    long unplaced_every = 0;
    bool mates_apart = false;  // mate 2 of every pair comes after all the first mates
    std::string name_prefix;   // read names: prefix, a hash of the pair's number modulo name_mod,
    uint64_t name_mod = 1000003, name_tail_mod = 97;  // ':', the number modulo name_tail_mod
    bool tags = false;                                // NM and an RG of the header's one read group
    int threads = 4;
};
void bench_write_scattered_pairs(const std::string& path, long n_reads, const bench_scatter& s);

// Paired 100-base reads as an aligner writes them, sorted by coordinate: templates at
// `depth`-fold coverage over four references of a random genome sized to the read count, bases
// copied from it with a few mismatches, names of an Illumina run (instrument, run, flowcell,
// lane, tile, x, y), qualities binned as current instruments write them, mates 200 to 500 bases
// apart, mapping qualities mostly 60, one read in thirty soft-clipped, and the tags NM, MD, MC,
// AS, XS and RG an aligner adds. Records then compress to about 57 bytes each, as those of a
// coordinate-sorted BAM of bwa-aligned 2x100 reads do.
struct bench_aligned {
    uint64_t seed = 11;
    int depth = 30;
    int threads = 8;  // compression threads of the writer
};
void bench_write_aligned_pairs(const std::string& path, long n_reads, const bench_aligned& a);

// One mate of a proper FR pair of 100 bases (both reads of a template share `index / 2` in their
// name): mostly 100M, one in twenty with a 2-base insertion, one with a 3-base deletion and one
// with an 8-base soft clip; random bases, qualities 30-40 over the first 80 bases and 2-40 after,
// and tags NM, AS, XS and RG:Z:rg1.
void bench_pair_mate(sim_rng& r, bench_read& rd, long index, int tid, int32_t pos, int32_t mpos, bool first);

// ---- reading

// Opens a BAM file and reads past its header.
bgzf_stream* bench_open_records(const std::string& path);
// bam_plp_init's reader over a stream from bench_open_records.
int bench_read_record(void* fp, bam1* b);
// Every record of a BAM file read into one reused record; returns their number.
long bench_read_records(const std::string& path);
// Every record read and written once into `out` (BGZF mode, for example "w" or "w1"), with
// `threads` compression threads; returns their number.
long bench_copy_records(const std::string& in, const std::string& out, const char* mode = "w", int threads = 0);
// The whole uncompressed content of a BGZF file read through one 1 MiB buffer; returns its size.
int64_t bench_inflate(const std::string& path);

// ---- timing

// Seconds on a steady clock.
double bench_now();
// CPU seconds of this process (all its threads) and of its children waited for.
double bench_cpu_seconds();

struct bench_timing {
    double wall = 0, cpu = 0;
    // The cores the step kept busy on average.
    double cores() const { return wall > 0 ? cpu / wall : 0; }
};

// One run of f(); f may return bool, false being a failure that ends the program.
template <class F> bench_timing bench_time(F&& f)
{
    const double c0 = bench_cpu_seconds(), t0 = bench_now();
    if constexpr (std::is_same_v<decltype(f()), bool>) {
        if (!f()) bench_die("a run failed");
    } else {
        f();
    }
    return {bench_now() - t0, bench_cpu_seconds() - c0};
}

// The least wall and the least CPU time of `runs` runs of f(), so that a burst of load on a
// shared machine counts less.
template <class F> bench_timing bench_best_of(int runs, F&& f)
{
    bench_timing best{1e30, 1e30};
    for (int i = 0; i < runs; ++i) {
        const bench_timing t = bench_time(f);
        if (t.wall < best.wall) best.wall = t.wall;
        if (t.cpu < best.cpu) best.cpu = t.cpu;
    }
    return best;
}

// ---- runs

// Standard output (and with `also_stderr` standard error) sent to /dev/null while it lives:
// the library's progress lines would drown the figures.
class bench_silence {
public:
    explicit bench_silence(bool also_stderr = false);
    ~bench_silence();
    bench_silence(const bench_silence&) = delete;
    bench_silence& operator=(const bench_silence&) = delete;

private:
    int saved_out_, saved_err_;
};

// A command entry (main_samview, bam_rmdup, ...) called in this process with `args` (args[0]
// the command's name), its output and messages silenced. Returns its status.
int bench_entry(int (*entry)(int, char**), std::vector<std::string> args);

struct bench_child {
    bench_timing time;
    double peak_mb = 0;  // maximum resident set size
};
// Runs the Corvane executable with `args` and waits for it, its standard output into the file
// `out` (empty: /dev/null, and standard error too); the program ends unless it exits with
// status 0. The peak memory starts from the size of this process at the call (the kernel
// keeps the larger across exec), so a benchmark that reports memory keeps itself small and makes
// large data in bench_in_child.
// With `address_limit` (bytes, 0: none) the child runs under that address-space limit
// (RLIMIT_AS), as under a cluster job's memory request.
bench_child bench_corvane(const std::vector<std::string>& args, const std::string& out = "", size_t address_limit = 0);
// The same for any executable (an earlier build of Corvane to compare with, say).
bench_child bench_program(const std::string& program, const std::vector<std::string>& args, const std::string& out = "",
                          size_t address_limit = 0);
// Runs fn in a forked child and waits for it; the program ends when the child fails.
void bench_in_child(const std::function<void()>& fn);

// ---- figures

// A table of figures: a label column, then columns of numbers each with its heading, width and
// decimals. The heading line is printed at construction; a NaN value prints as "-".
struct bench_column {
    const char* heading;
    int width;
    int decimals;
};
class bench_table {
public:
    bench_table(int label_width, std::vector<bench_column> columns);
    void row(const std::string& label, const std::vector<double>& values) const;

private:
    int label_width_;
    std::vector<bench_column> columns_;
};
// The table most benchmarks print: per step its wall and CPU seconds and its rate, `count` items
// per wall second, in a column headed `unit` (for example "records/s").
struct bench_step {
    std::string label;
    bench_timing time;
    double count;
};
void bench_time_table(const char* unit, const std::vector<bench_step>& steps);
// "<what>: <wall ratio> wall, <CPU ratio> CPU (target <target>)", of `t` against `floor`.
void bench_ratio(const char* what, const bench_timing& t, const bench_timing& floor, const char* target);
