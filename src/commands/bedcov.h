#ifndef COMMANDS_BEDCOV_H
#define COMMANDS_BEDCOV_H

// The toolkit command bedcov: per BED line, the sum of the per-base read depth of every indexed
// BAM input over the line's region.

#include <cstddef>
#include <cstdint>

struct bam_header;

// One BED line parsed against a header: reference index, 0-based start and exclusive end.
struct bedcov_region {
    int32_t tid;
    int32_t beg;
    int32_t end;
};

// Parses the `len` bytes of `line` (no line break): the name up to the first tab must be a
// reference of `h`; then a field of digits ending at a tab (the start) and a field of digits
// ending at a tab or the line's end (the end), each at least one digit and at most INT32_MAX.
// Whatever follows the third field is kept as it stands and not read. Returns 0 and fills *r,
// or -1 when the line does not have that form. Builds the header's name map when needed.
int bedcov_parse_line(bam_header* h, const char* line, size_t len, bedcov_region* r);

// "bedcov [-Q minMQ] <in.bed> <in1.bam> [...]". Reads the BED file (plain or gzip) line by line
// and prints each line that parses, followed by "\t" and, for every input, the sum over the
// line's positions of the reads piled up there (deletions and skips included; reads of mapping
// quality below -Q left out). A line that does not parse prints "Errors in BED line '%s'\n" on
// standard error and is skipped, but for blank lines, "#" comments and "track" and "browser"
// lines, which are skipped without a word; a line whose end is not above its start prints 0 for
// every input without reading. Every input is read under its own reference names: a line's name is
// looked up among the references of all inputs (a name none has is an error of the line), and
// an input that lacks it sums 0.
//
// Returns 0. Returns 1 after the usage (fewer than two arguments), after "[main_bedcov] the
// output '-' is the input '<file>'. Abort." when standard output is the BED file, an input or an
// input's index (nothing is opened then), after a message for a BED
// file that cannot be opened or read, after "[main_bedcov] the reference sequence <name> is <len>
// long in <file> but <len> long in <file>" for a reference two inputs give different lengths
// (nothing is written), and when an input is cut short or damaged, memory runs out
// ("[main_bedcov] out of memory", the index's included) or standard
// output cannot be written (the lines before are written; the line being summed is not).
// Returns 2 after "ERROR: fail to open index BAM file '%s'\n" for an input that cannot be
// opened, whose header cannot be read or whose index cannot be loaded.
// An unknown option or one missing its argument: getopt's line, the usage, status 1.
int main_bedcov(int argc, char* argv[]);

#endif
