#ifndef BAM_FAIDX_H
#define BAM_FAIDX_H

// Random access to the bases of a FASTA file (plain, gzip or RAZF; local or ftp:// / http://)
// through its text index, the FASTA name followed by ".fai": one line per sequence,
// "name\tlength\toffset\tbases per line\tbytes per line\n". Base p of a sequence lies at
// offset + (p / bases per line) * bytes per line + p % bases per line.
//
// An index serves one thread at a time (fetches move its reader); distinct indexes are
// independent. Messages go to standard error with the reporting function in square brackets.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct razf_file;

struct faidx_entry {
    int64_t line_bytes;  // bytes per sequence line, line break included
    int64_t line_bases;  // bases per sequence line
    int64_t seq_len;     // bases in the sequence
    uint64_t offset;     // uncompressed file offset of the first base
};

struct faidx {
    razf_file* reader;  // the FASTA file; NULL for an index that was built or read alone
    int32_t n;          // number of names
    int32_t m;          // capacity of `name`
    char** name;        // names in index order, duplicates included; owned by the index
    // Name to entry; a repeated name holds the values of its last sequence (fai_insert_index).
    std::unordered_map<std::string, faidx_entry> hash;
    // Offsets of the sequences found right after their own header lines by an earlier fetch.
    std::unordered_set<uint64_t> placed;
};

// Builds an index by reading the FASTA from its current position (which must be the start).
// Only empty lines may come before the first header line. Every line of a sequence must have the
// bytes and bases of its first line, except the last, which may have fewer bases but not more;
// empty lines may follow a sequence's lines. Returns a new index without a reader, or NULL after
// one of the "[fai_build_core]" messages (a file whose first line that is not empty does not
// start with '>', named by `fn` when it is given: "<fn> is not a FASTA file: ..."; a header at the
// end of the file; a line of another length in mid-sequence or a longer last line; an empty line
// inside a sequence; a file that cannot be read to its end: cut or damaged compressed data, a
// directory, a read error; or "[fai_build_core] out of memory."). A file that is empty or holds
// only empty lines gives an empty index.
// A repeated sequence name gets a row per sequence, each with its last sequence's values
// (fai_insert_index). Free it with fai_destroy.
faidx* fai_build_core(razf_file* rz, const char* fn = nullptr);

// Appends `name` (copied) to the index and sets its entry. A name already in the index is
// appended again and its entry takes the new values, so that its rows and its fetches all give
// the later sequence, after "[fai_insert_index] sequence name '%s' is repeated; its last
// sequence is used\n". Returns 0, or -1 when memory runs short (the index is left as it was).
int fai_insert_index(faidx* fai, const char* name, int64_t len, int64_t line_bytes, int64_t line_bases,
                     uint64_t offset);

// Writes the ".fai" lines in index order. Returns 0, or -1 when writing to `fp` failed.
int fai_save(const faidx* fai, FILE* fp);

// Reads ".fai" lines from `fp` (lines of any length), the index file `fn` (NULL: not named).
// Returns a new index without a reader, or NULL after "[fai_read] invalid line <n> in the FASTA
// index <fn>." when a line does not hold a name and four valid numbers (a negative value, a value
// of 2^48 or more, fewer bytes than bases per line, or no bases per line for a non-empty
// sequence), when `fp` cannot be read to its end ("[fai_read] fail to read the FASTA index
// <fn>."), or when memory runs short ("[fai_read] out of memory."): never an index that lacks
// the lines it could not take. Without `fn` the messages end at "index.". Blank lines are
// skipped.
faidx* fai_read(FILE* fp, const char* fn = nullptr);

// Builds the index of the FASTA file `fn` and writes it to "<fn>.fai". Returns 0, or -1 after
// "[fai_build] the output '<fn>.fai' is the input '<fn>'. Abort." (a link to the FASTA: nothing
// is opened), "[fai_build] fail to open the FASTA file ..." (after "<fn>: <reason>" for a local
// file that does not open), a build message, "[fai_build]
// fail to write FASTA index ..." (no index file is left behind when the build or the write
// fails) or "[fai_build] out of memory.".
int fai_build(const char* fn);

// "<fn>.fai" as a new string (the caller frees it) when that index is readable or could be built
// (building prints "[samfaipath] build FASTA index..." when bam_verbose >= 3); also when `fn`
// itself is unreadable ("[samfaipath] fail to read file ..."). NULL for NULL, or after
// "[samfaipath] fail to build FASTA index." or "[samfaipath] out of memory.".
char* samfaipath(const char* fn);

// Gives the local copy of the remote index `url`, named after the URL's last path component in
// the working directory: an existing file of that name is used as it is; otherwise the URL is
// downloaded into a temporary file made exclusively beside it, checked to be a complete and
// valid ".fai", and renamed into place. Returns the copy opened for reading (the caller
// fcloses it), or NULL after a "[download_from_remote]" message; a failed download leaves no
// file behind. A last component that is empty, "." or ".." is refused.
FILE* download_and_open(const char* url);

// Loads the index of `fn` (a local path, or an ftp:// or http:// URL) and opens the FASTA.
// A missing local index is built first ("[fai_load] build FASTA index."), unless the FASTA file
// itself cannot be opened ("<fn>: <reason>" then "[fai_load] fail to open FASTA index."); a remote one is
// downloaded into the working directory, or reused from there. A local index last changed
// before its FASTA file gives "[fai_load] the index file %s is older than the data file %s.\n"
// and is loaded all the same (a fetch then finds where it no longer fits). Returns the index, or
// NULL after
// "[fai_load] fail to open FASTA index.", "[fai_load] failed to open remote FASTA index ...",
// a "[fai_read]" message, "[fai_load] fail to open FASTA file." or, when memory runs short,
// "[fai_load] out of memory.". Free it with fai_destroy.
faidx* fai_load(const char* fn);

// The name of the index file fai_load reads for `fn`: "<fn>.fai" for a local FASTA, the last path
// component of "<fn>.fai" (in the working directory) for a remote one, whether or not it exists.
std::string fai_index_path(const char* fn);

// What a fetch that found its sequence but could not give its bases leaves in *len (fai_fetch,
// faidx_fetch_seq): the caller must not take such a NULL for a sequence the file lacks.
enum {
    FAI_ERR_READ = -1,    // the file cannot give the bases (the fetch has printed why)
    FAI_ERR_MEMORY = -2,  // memory for them cannot be had (nothing printed: the caller says it)
};

// Fetches a region "name", "name:beg" or "name:beg-end" (1-based, inclusive; commas allowed in
// numbers; white space ignored). When the text after the last ':' is not an interval, or the name
// before it is unknown, the whole text names a sequence (so "HLA:01" finds a sequence of that
// name). "name:100-" reads from base 100 to the end, as "name:100" does. beg and end are limited
// to the sequence, a negative beg to 0; an end before beg gives an empty result. Returns a new
// NUL-terminated string of the bases that the caller frees with free(), with their count in
// *len. Failures give NULL:
// - an unknown name: *len 0 (printing "[fai_fetch] Warning - Reference ... not found in FASTA
//   file, returning empty sequence" when the text has no ':');
// - FAI_ERR_READ, after "[fai_fetch] fail to read the bases of ...": a file that cannot give all
//   the bases its index promises (damaged, or shorter than the index says): never a short
//   sequence. So does a file that does not match its index (a stale ".fai", whatever the file
//   times say): a line break or a '>' where the index places a base, or a sequence that no
//   longer starts on the line after its own header line, as when a header before it grew
//   ("...: the FASTA file does not match its index");
// - FAI_ERR_MEMORY, printing nothing: the bases' buffer (or the fetch's own bookkeeping) cannot
//   be allocated. A whole chromosome under a job's memory limit ends here, never as an unknown
//   name.
// The header line is looked at on the first fetch of each sequence only. No buffer larger than
// the data is allocated.
char* fai_fetch(faidx* fai, const char* reg, int64_t* len);

// Bases beg..end (0-based, inclusive) of sequence `name`, limited to the sequence (end < beg
// reads as beg = end). Returns a new string the caller frees with free(), count in *len (an
// empty string for a sequence without bases); NULL for an unknown name (*len untouched); NULL
// with *len FAI_ERR_READ (after the message) or FAI_ERR_MEMORY (nothing printed), as fai_fetch.
char* faidx_fetch_seq(faidx* fai, const char* name, int64_t beg, int64_t end, int64_t* len);

// The number of names in the index (repeated names counted each time).
int faidx_fetch_nseq(const faidx* fai);

// Frees the names, the map and the index and closes its reader. NULL is allowed.
void fai_destroy(faidx* fai);

// The faidx command: "faidx <in.fasta>" builds the index (status 0, or 1 when it could not be
// built or written); "faidx <in.fasta> <reg>..." prints each region as ">reg" and its bases in
// lines of 60. A region whose name the file lacks prints nothing but "[faidx_main] no reference
// sequence matches the region '<reg>'"; the other regions are printed and the status is 1.
// Status 1 with the usage when no file is given; status 1 when loading fails, or when a region
// cannot be read in full (the fetch's message) or memory cannot hold its bases ("[faidx_main]
// out of memory"): the output then ends after that region's ">reg" line, before its bases, and
// no later region is read. With regions, standard output
// appended to the FASTA or its .fai is refused before anything is read: "[faidx_main] the
// output '-' is the input '<file>'. Abort.", status 1.
// An option (it takes none): getopt's line, the usage, status 1.
int faidx_main(int argc, char* argv[]);

#endif
