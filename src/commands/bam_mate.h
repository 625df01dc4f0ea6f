#ifndef COMMANDS_BAM_MATE_H
#define COMMANDS_BAM_MATE_H

// The toolkit command fixmate: makes the mate fields of the two records of each pair in a BAM
// file grouped by read name agree with each other, and describes each pair on the same
// reference in a "CT" tag on its leftmost mate.

#include "bam/bam.h"
#include "bam/bgzf.h"
#include "bam/kstring.h"

// Results of bam_mating_core.
enum {
    BAM_MATE_OK = 0,
    BAM_MATE_ERR_HEADER = -1,       // the input's BAM header cannot be read (nothing was written)
    BAM_MATE_ERR_READ = -2,         // the input is cut short or holds a damaged record
    BAM_MATE_ERR_WRITE = -3,        // the output stream reported an error
    BAM_MATE_ERR_MEMORY = -4,       // memory ran short: the header, a record, the names kept, a block
    BAM_MATE_ERR_COORDINATE = -5,   // BAM_MATE_ERR_NOT_GROUPED in a file whose @HD says SO:coordinate
    BAM_MATE_ERR_NOT_GROUPED = -6,  // a paired record's name came back after other names
};

// Empties `str`. When both records lie on the same reference (index 0 or more), builds the
// template text in it (segment digit, strand letter and CIGAR of the leftmost mate, the gap from
// its reference end to the other mate's start, "T", then the other mate's three pieces) and
// appends it as the Z tag "CT" to the record with the smaller position (b1 on a tie), after
// removing every CT tag that record already held. Returns 0 (also when nothing is appended), or
// -1 when out of memory (the record may then have lost its old CT tag).
int bam_template_cigar(bam1* b1, bam1* b2, kstring* str);

// Reads a header and records from `in` and writes the header and the fixed records to `out`
// (neither is closed). Records without a reference and secondary alignments are passed through
// at once, or dropped when `remove_reads` is set; supplementary alignments are always passed
// through at once. A record whose alignment runs past the end of its reference is marked
// unmapped first. The other records (the primary ones) of one name are paired two by two; a
// record left without a partner gets its mate fields cleared. When the input ends early (or
// holds a record that does not fit its header) the records read before are still processed and
// written. Input that is not grouped by name is refused, judged by its records and not by its
// @HD line (which may be stale): a record whose name a paired record written without its mate
// had (among the last 65,536 such records) is refused when it comes, and what was written before
// it is then not the whole result; the code says whether the @HD line claimed SO:coordinate.
// Memory that runs short (BAM_MATE_ERR_MEMORY) stops the pass likewise. Returns a BAM_MATE_* code.
// Thread-safe for distinct streams.
int bam_mating_core(bgzf_stream* in, bgzf_stream* out, int remove_reads);

// "fixmate [-r] <in.nameSrt.bam> <out.nameSrt.bam>" ("-" for the standard streams). Returns 0;
// 1 after the usage (fewer than two paths), or after one message line: an output that is the
// input (one file by any name; nothing is opened), a file that cannot be opened, an input
// header that cannot be read, an input not grouped by read name, a truncated or damaged input
// (what was read before it is written and the output closed without its end-of-file block), or
// an output that cannot be written or closed; "[bam_mating] out of memory." when memory runs short
// anywhere (the output then lacks its end-of-file block). Not thread-safe: getopt
// is shared.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int bam_mating(int argc, char* argv[]);

#endif
