#ifndef COMMANDS_PADDING_H
#define COMMANDS_PADDING_H

// The toolkit commands depad and pad2unpad: alignments against a padded reference (one whose
// sequence carries pads, '*' or '-', in the columns where some read has an insertion, as
// assemblers write them) rewritten against the unpadded reference. Every read's CIGAR is rebuilt
// column by column (a base over a pad becomes an insertion, a gap over a pad a P operation that
// disappears between matches and deletions), its position and its mate's position become
// unpadded positions, and the bin follows the new position and CIGAR.
//
// The padded reference of a sequence comes from the input itself (a record named like the
// reference at position 0, placed before that reference's reads) or from a FASTA file of padded
// sequences, which also gives the unpadded lengths for the output header.
//
// Padded text: one byte per padded column, 0 for a gap (a pad of the reference, a deletion of a
// read) and otherwise BAM_PAD_BASE | the base's 4-bit code (bam_nt16_table). The flag keeps a
// '=' base, whose code is 0, apart from a gap.
//
// Messages go to standard error, prefixed "[depad]". Nothing here keeps global state; a run
// belongs to one thread (getopt is shared by the command entry).

#include <cstdint>
#include <string>

#include "bam/bam.h"
#include "bam/faidx.h"
#include "bam/sam.h"

enum : uint8_t { BAM_PAD_BASE = 0x10 };

// The failures below -1 of the functions here, said by the command in its own words:
// DEPAD_ERR_WRITE, the output could not be written; DEPAD_ERR_MEMORY, memory ran short.
enum { DEPAD_ERR_WRITE = -2, DEPAD_ERR_MEMORY = -3 };

// The padded text of the record: M, = and X give their bases (code 15 where the record has no
// bases), D gives gaps, soft and hard clips give nothing. Returns 0, or -1 after
// "[depad] ERROR: Didn't expect CIGAR op %c in read %s\n" for an I, N, P or B operation, or a
// clip that is not at an end of the CIGAR (S may stand inside an outer H).
int unpad_seq(const bam1* b, std::string* padded);

// The padded text of sequence `name` from the FASTA ('*' and '-' are gaps). Returns 0, or -1
// after a message: the sequence's length (0 for a name the FASTA lacks, -1 for one it cannot
// read) differs from `padded_len`, or it holds '=' (no base); DEPAD_ERR_MEMORY, with nothing
// printed, when memory cannot hold the sequence.
int load_unpadded_ref(faidx* fai, const char* name, int64_t padded_len, std::string* padded);

// The number of bases that are not pads in FASTA sequence `name`, or -1 after a message under
// the same conditions as load_unpadded_ref, or DEPAD_ERR_MEMORY (nothing printed) when memory
// runs short.
int64_t get_unpadded_len(faidx* fai, const char* name, int64_t padded_len);

// Replaces the record's CIGAR by the `n` operations at `cigar`, moving the data behind it and
// growing the buffer (power-of-two rule); the core fields other than n_cigar stay. Returns 0, or
// -1 (record unchanged) when n does not fit n_cigar or memory is short.
int replace_cigar(bam1* b, int64_t n, const uint32_t* cigar);

// A new copy of `h` (release with bam_header_destroy) whose reference lengths are the unpadded
// lengths of the FASTA and whose text lacks its "@SQ\t" lines (the others are kept as they
// stand, a last line without its line break too). A length the FASTA cannot give stays as it was
// after "[depad] ERROR getting unpadded length of '%s', padded length %i\n". NULL when out of
// memory.
bam_header* fix_header(const bam_header* h, faidx* fai);

// Converts every record of `in` (its header's lengths are the padded ones) and writes it to
// `out`; `fai` may be NULL. Returns 0 at the end of the input; 1 after "[depad] truncated
// file.\n" (or the SAM reader's message for a malformed line) when the input is cut short or
// damaged; -1 after a message at the first record that cannot be converted; DEPAD_ERR_WRITE (no
// message) when a record cannot be written to `out`, whose close then fails with errno at the
// reason; DEPAD_ERR_MEMORY (no message) when memory runs short. The records before the failing
// one have been written.
int bam_pad2unpad(samfile* in, samfile* out, faidx* fai);

// "depad" / "pad2unpad" [-sSu1] [-T ref.fa] [-o out] <in.bam>. Returns 0; 1 after the usage (also
// for -? and unknown options), after an output that is the input, the FASTA or its .fai (one
// file by any name; checked once a missing .fai is built, before the input or the output is
// opened), a file that cannot be opened, a damaged input or any failed
// conversion or write (each after its message), and after "[depad] ERROR: out of memory\n"
// when memory runs short anywhere (a BAM output then lacks its end-of-file block).
int main_pad2unpad(int argc, char* argv[]);

#endif
