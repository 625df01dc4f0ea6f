#ifndef BAM_BAM_MERGE_H
#define BAM_BAM_MERGE_H

// Merging sorted BAM files, and the merge command; with them the two record orders that merge
// and sort share, and the opening of a written BAM file that both do alike. The orders are here
// and not beside the sort because a merge is what holds files to an order, and the sort ends by
// merging its temporary files: the sort depends on the merge and never the other way round, so
// what both use sits on the lower side (this header does not include bam_sort.h).
//
// Coordinate order: the reference index as unsigned 32 bits (so the unplaced index -1 comes
// last), then (position + 1) * 2 as unsigned 32 bits, then the reverse strand bit. Name order:
// read names by strnum_cmp, then the flag bits 0xc0 (first before second of a pair). Both sort
// and merge keep records that compare equal in input order (by input number, then by reading
// order), so their output is fully determined by their input. Each run takes its order from its
// own options, so merges and sorts running at once in one process keep their own.

#include <cstdint>
#include <string>

#include "bam/bam.h"

// Natural comparison of read names: digit runs compare as numbers ("r2" < "r10"); with equal
// numbers the run with more leading zeros comes first ("r007" < "r7"); other bytes compare as
// unsigned values. Returns negative, 0 or positive. Thread-safe.
int strnum_cmp(const char* a, const char* b);

// The name order on a record's name and flag: strnum_cmp of the names, then the flag bits 0xc0
// as a number. Negative, 0 or positive. Thread-safe.
inline int bam_merge_name_order(const char* qa, uint16_t flag_a, const char* qb, uint16_t flag_b)
{
    int t = strnum_cmp(qa, qb);
    if (t != 0) return t;
    int fa = flag_a & 0xc0, fb = flag_b & 0xc0;
    return (fa > fb) - (fa < fb);
}

// The name order of sort and merge on whole records (bam_merge_name_order). Both names must be
// NUL-terminated, as bam_read1 ensures.
int bam_merge_name_cmp(const bam1* a, const bam1* b);

// The coordinate order value of a record: tid (unsigned) << 32 | (pos + 1) * 2 | reverse bit,
// all computed in unsigned arithmetic.
inline uint64_t bam_merge_coord_key(const bam1_core* c)
{
    return (uint64_t)(uint32_t)c->tid << 32 | (uint32_t)((uint32_t)c->pos + 1u) << 1 |
           (uint32_t)((c->flag & BAM_FLAG_REVERSE) != 0);
}

// The bgzf_open mode of a written BAM file: "w" and the level digit, none for a level below 0,
// 9 for one above 9.
std::string bam_merge_write_mode(int level);

// Opens a written BGZF stream ("-": standard output). With `exclusive` (the sort's temporary
// files, and merges into them) a named file is created by bgzf_open_exclusive. Returns NULL
// after a message naming `who`: "[who] fail to create the output file." (with the reason
// knet_explain_output gives), or when exclusive "[who] temporary file '<name>' already exists.
// Abort." or "<name>: <reason>" and "[who] fail to create file '<name>'."; NULL without a
// message, errno ENOMEM, when the stream's memory could not be had, for the caller's
// out-of-memory message.
bgzf_stream* bam_merge_open_output(const char* who, const char* name, const std::string& mode, bool exclusive);

// An output that a failed run takes back, so that nothing of it stands where a whole file is
// expected. Made right after `name` was opened for writing: when destroyed without keep(), it
// removes `name` if that is still the regular file it found there when made (by device and
// inode, and not through a symbolic link). Nothing is ever removed for "-", a device, a pipe or
// a file put in its place meanwhile. The name is the caller's and must outlive the object.
class bam_merge_removable_output {
public:
    explicit bam_merge_removable_output(const char* name);
    ~bam_merge_removable_output();
    bam_merge_removable_output(const bam_merge_removable_output&) = delete;
    bam_merge_removable_output& operator=(const bam_merge_removable_output&) = delete;
    // The run completed: the file stays.
    void keep() { name_ = nullptr; }

private:
    const char* name_ = nullptr;  // NULL: nothing to remove
    uint64_t dev_ = 0, ino_ = 0;
};

// Merge flags.
enum {
    MERGE_RG = 1,         // replace every record's RG tag by one named after its input file
    MERGE_UNCOMP = 2,     // uncompressed output
    MERGE_LEVEL1 = 4,     // compression level 1
    MERGE_FORCE = 8,      // overwrite an existing output (tested by the command only)
    MERGE_TEMPFILE = 16,  // create the output as the sort's temporary files (bam_merge_open_output's exclusive)
    MERGE_TAKEBACK = 32,  // a failed merge removes the output it created (bam_merge_removable_output)
};

// What to merge and how. The texts are the caller's and must outlive the call.
struct bam_merge_options {
    int by_qname = 0;               // the inputs are in name order (else coordinate order)
    const char* out = nullptr;      // output file, "-" for standard output
    const char* headers = nullptr;  // NULL, or a SAM file whose header text replaces the output's
    int n_in = 0;                   // number of inputs
    char* const* in = nullptr;      // the n_in input BAM files
    int flag = 0;                   // MERGE_* bits
    const char* reg = nullptr;      // NULL, or a region: only records overlapping it are merged
    int n_threads = 0;              // above 1: compressing threads of the output
    int level = -1;                 // compression level: -1 the default, 0-9 (above 9: 9)
    // The line that tells an output that cannot be written, with one %s for its name; NULL for
    // "[bam_merge_core] fail to write the output file '%s'.\n". A sort that ends by merging
    // passes its own, so that its output fails in the same words however many blocks it had.
    const char* write_failure = nullptr;
    // The line that tells memory that ran out; NULL for "[bam_merge_core] out of memory\n". A
    // sort that ends by merging passes its own, as for write_failure.
    const char* no_memory = nullptr;
};

// Merges the inputs (each sorted in the selected order) into the output. The @SQ lines of a
// `headers` file must match the inputs' targets unless a region is given; with a region the
// records are read through each input's index.
//    0  merged;
// Otherwise -1, after a message on standard error:
//   -1  a file that cannot be opened;
//   -1  targets or a region that do not fit;
//   -1  an output that is a file the merge reads (knet_same_file): an input, the headers file, with
//       a region an input's index, and for a remote input the names bam_index_download_clash gives;
//   -1  an input cut short or damaged: "'%s' is truncated or corrupt. Abort.";
//   -1  an input that goes back in the order, a record whose reference and position, or whose read
//       name by strnum_cmp, comes before the one read before it from that input (ties are in
//       order): "input file '%s' is not sorted by coordinate. Abort." or "... by read name. Abort.
//       Names are compared in the order that 'alnkit sort -n' writes (digit runs as numbers); the
//       file can be re-sorted with it.";
//   -1  an output that cannot be written completely;
//   -1  memory that ran out, wherever it did: no_memory's line ("[bam_merge_core] out of memory").
//   -1  a reference of one name and two lengths, in two inputs or in an input and the `headers`
//       file: "[bam_merge_core] the reference sequence <name> is <length> long in <file> but
//       <length> long in <file>", before anything is written.
// An output left incomplete gets no end-of-file block, so it never reads as whole; with
// MERGE_TAKEBACK it is removed.
int bam_merge_run(const bam_merge_options* o);
// bam_merge_run with the options given one by one.
int bam_merge_core2(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                    const char* reg, int n_threads, int level);
// bam_merge_core2 without threads and with the default level.
int bam_merge_core(int by_qname, const char* out, const char* headers, int n, char* const* fn, int flag,
                   const char* reg);

// The merge command (options "h:nru1R:f@:l:"):
//   0  merged;
//   1  fewer than two inputs: the usage;
//   1  an unknown option or one missing its argument: getopt's line, the usage;
//   1  a failure: its message.
int bam_merge(int argc, char* argv[]);

#endif
