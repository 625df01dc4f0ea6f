#ifndef COMMANDS_BAMSHUF_H
#define COMMANDS_BAMSHUF_H

// The toolkit command bamshuf: rewrites a BAM file so that the records of each read name stand
// together, in an order of names scattered by a hash, without a full sort. The records are first
// spread by the hash of their name over n temporary BAM files "<prefix>.NNNN.bam" (level 1,
// created exclusively with mode 0600); then each file in turn is read back, sorted in memory by
// (key, name, read-number bits) and appended to the output, so memory holds about 1/n of the
// input at a time. The output order depends only on the input and n. The output's header is the
// input's with its @HD line saying "SO:unsorted" and "GO:query" (a line added when it has none).
//
// Temporary files are removed on every exit path; messages go to standard error, prefixed
// "[bamshuf]". One run at a time per prefix; distinct runs share nothing.

#include <cstdint>
#include <vector>

#include "bam/bam.h"

// The 32-bit key of a read name: h = first byte, h = h * 31 + each next byte, then mixed by
// shifts, complements and adds so that the low bits vary with every byte. The empty name has
// key 0 (it is not mixed).
uint32_t bamshuf_key(const char* name);

// The output order: key, then read name (bytes), then the read-number bits (FLAG >> 6 & 3).
// True when a comes before b.
bool bamshuf_less(uint32_t key_a, const bam1* a, uint32_t key_b, const bam1* b);

struct bamshuf_options {
    const char* in = nullptr;      // input BAM, "-" for standard input
    const char* prefix = nullptr;  // output "<prefix>.bam" and the temporary files' prefix
    int n_files = 64;              // temporary files, at least 1
    int level = 1;                 // output compression level; outside 0-9 means 1
    int to_stdout = 0;             // the output goes to standard output instead
};

// Runs the shuffle. Returns 0; -1 after a message when n_files is below 1 or above what the
// process may open, a file cannot be opened, created or written, the output (standard output
// with to_stdout) would overwrite the input, the input is cut short or damaged, or a temporary
// file yields fewer records than were written to it; or memory ran out, wherever it did:
// "[bamshuf] out of memory.". After a failure the output (when it was begun) ends without its
// end-of-file block, so readers see it as incomplete, and no temporary file is left.
int bamshuf_run(const bamshuf_options* o);

// Reads a temporary file back by its descriptor (no symbolic link followed): the header, then
// exactly `count` records into (*pool)[0 .. count), which grows by new records as needed and is
// owned by the caller (bam_free1 each). Returns 0; -1 when the file cannot be opened or holds no
// BAM header; -2 when it ends before `count` records or holds a damaged record; -3 when memory
// ran out.
int bamshuf_read_back(const char* path, int64_t count, std::vector<bam1*>* pool);

// "bamshuf [-Ou] [-n nFiles] [-l level] <in.bam> <out.prefix>". Returns 0; 1 after the usage or a
// failure of bamshuf_run.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int main_bamshuf(int argc, char* argv[]);

#endif
