#ifndef COMMANDS_BAM_TVIEW_H
#define COMMANDS_BAM_TVIEW_H

// The alignment viewer core behind the tview command: the viewer state, the window's records
// read through the BAM index and laid out in display rows by the level pileup, a consensus
// called per column with the genotype-likelihood call state, and the drawing of the ruler,
// reference, consensus and read rows through ten operations a front end supplies (curses in
// bam_tview_curses, HTML and text in bam_tview_html).
//
// Screen: row 0 ruler, row 1 reference, row 2 consensus, reads from row 3 down to rows - 1; a
// read at display level L (from 1) sits on row L + 2 - row_offset. Colour pairs 1-4 are quality
// classes (value / 10 + 1, at most 4), 5-9 the bases A C G T N; 8 also marks padding in the
// reference row.
//
// A front end allocates the state zeroed with its own fields behind it (the `tview` is the first
// member of its struct), runs base_tv_init, sets the operations and releases everything in its
// `destroy`. One state belongs to one thread.

#include <cstdint>
#include <map>
#include <string>

#include "bam/bam.h"

struct bam_idx;
struct bam_lplbuf;
struct bgzf_stream;
struct faidx;
struct bcf_call_aux;
struct bam_pileup_entry;

// Read groups to show: RG ID -> its sample name.
using tview_rg_filter = std::map<std::string, std::string>;

struct tview {
    int32_t rows;  // screen rows (24)
    int32_t cols;  // screen columns = reference positions per window (80)
    bam_idx* index;
    bam_lplbuf* pileup;  // calls tv_pl_func for each column
    bam_header* header;
    bgzf_stream* fp;
    int32_t curr_tid;
    int32_t first_pos;   // 0-based reference position of the first column
    faidx* ref_index;    // null without a reference
    bcf_call_aux* call;  // consensus call state, bcf_call_init(13, 0.83)
    int32_t col;         // next screen column to draw
    int32_t last_drawn;  // last reference position drawn
    int32_t row_offset;  // display rows hidden above the reads
    int32_t base_mode;   // 0 nucleotides, 1 colours of two-base-encoded reads
    // What read characters are coloured by: 0 mapping quality, 1 base quality, 2 nucleotide,
    // 3 colour, 4 colour quality; any other value, no colour.
    int32_t colour_mode;
    int32_t dots;  // bases equal to the reference drawn as '.' (forward) or ',' (reverse)
    int32_t ref_len;
    int32_t show_ins;            // expand insertions into extra columns
    int32_t skips_as_dels;       // reference skips (N) drawn as deletions
    int32_t show_names;          // read-name characters instead of bases
    char* ref_seq;               // reference bases of the window (malloc'd), or null
    tview_rg_filter* rg_filter;  // null: every read group is shown

    // Front-end operations; each takes the state first.
    void (*destroy)(tview* tv);                                       // releases the front end and the state
    void (*mvprintw)(tview* tv, int y, int x, const char* fmt, ...);  // formatted text from (y, x) on
    void (*mvaddch)(tview* tv, int y, int x, int ch);                 // one character, current attributes
    void (*attron)(tview* tv, int attrs);
    void (*attroff)(tview* tv, int attrs);
    void (*clear)(tview* tv);
    int (*colorpair)(tview* tv, int pair);  // the attribute of colour pair 1-9
    // Draws the window at (tid, pos); 0, or -1 when it could not be drawn in full (the front end
    // has printed why, or keeps it for after the screen is closed).
    int (*drawaln)(tview* tv, int tid, int pos);
    int (*loop)(tview* tv);  // runs the interaction (or nothing); 0
    int (*underline)(tview* tv);

    // Set once a window's records could not all be read (a damaged file, an unsorted one, or
    // memory): the screen of that window lacks reads.
    int32_t read_failed;
    // Set (with read_failed) once memory could not hold what a window needs: its reference (the
    // window would show every base as N), its records, their rows or a screen cell.
    int32_t memory_short;
    bam1* scratch;  // the record rewritten when reference skips are drawn as deletions
};

// A front end's operations, in the order of the members above; tv_set_ops sets them at once.
struct tview_ops {
    void (*destroy)(tview* tv);
    void (*mvprintw)(tview* tv, int y, int x, const char* fmt, ...);
    void (*mvaddch)(tview* tv, int y, int x, int ch);
    void (*attron)(tview* tv, int attrs);
    void (*attroff)(tview* tv, int attrs);
    void (*clear)(tview* tv);
    int (*colorpair)(tview* tv, int pair);
    int (*drawaln)(tview* tv, int tid, int pos);
    int (*loop)(tview* tv);
    int (*underline)(tview* tv);
};
inline void tv_set_ops(tview* tv, const tview_ops& ops)
{
    tv->destroy = ops.destroy;
    tv->mvprintw = ops.mvprintw;
    tv->mvaddch = ops.mvaddch;
    tv->attron = ops.attron;
    tv->attroff = ops.attroff;
    tv->clear = ops.clear;
    tv->colorpair = ops.colorpair;
    tv->drawaln = ops.drawaln;
    tv->loop = ops.loop;
    tv->underline = ops.underline;
}

// A front end as the command chooses it. Each front end's module defines its own as a constant
// (no code runs to make it); the command's entry hands them to bam_tview_run, so the viewer
// names none of them.
struct tview_front_end {
    // The upper-case first letter of -d's word that picks it; 0 picks it for every letter no
    // other front end takes, and when -d is not given.
    int letter;
    // A new state drawing through this front end, or null after a message.
    tview* (*init)(const char* fn, const char* fn_fa, const char* samples);
    // Draws one window and ends: a -p region naming no reference is then refused, where an
    // interactive screen opens at the start and lets the user go on.
    bool one_window;
};

// The tview command: "tview [-d display] [-p chr:pos] [-s sample] <aln.bam> [ref.fasta]".
// Returns 0, or 1 when a window could not be read or written in full (after a message:
// "[bam_tview] out of memory." when memory could not hold what a window needs, its reference
// included), after that message when memory runs short anywhere else (the screen given back
// first), or when
// the HTML or text display is asked for a -p region naming no reference of the file ("[bam_tview]
// no reference sequence matches the region '<region>'", nothing written), or after getopt's line
// and the usage for an unknown option or one missing its argument. No BAM file prints the usage
// and ends the process with status -1, as does a front end that cannot be created ("cannot
// create view"; one that memory cannot hold, with errno ENOMEM, gives "[bam_tview] out of
// memory." and status 1); set-up failures of base_tv_init end it with status 1.
// Standard output that is the BAM file, its index, the FASTA or its .fai is refused with
// "[bam_tview] the output '-' is the input '<file>'. Abort." and status 1 before anything opens.
// The front end is the one of the `n_fronts` in `fronts` that -d's letter picks; none counts as a
// front end that cannot be created.
int bam_tview_run(int argc, char* argv[], const tview_front_end* const* fronts, int n_fronts);

// Fills the state: opens the BAM, reads its header and index, makes the level pileup and the call
// state (whose error model prints its table line), loads the FASTA index when `fn_fa` is not
// null, and with `samples` keeps only the read groups whose ID or SM equals it. Returns 0. On a
// failure prints one of "bam_open %s. %s\n" (after the BAM's name with the system's reason,
// knet_explain_input), "Cannot read '%s'.\n", "Cannot read index for
// '%s'.\n", "Cannot read reference '%s'.\n" or "The sample or read group \"%s\" not present.\n"
// on standard error and ends the process with status 1; so does "[bam_tview] out of memory." when
// memory cannot hold the BAM's stream, header or index, the FASTA index, the pileup, the call
// state with its model or the header's read groups. Throws std::bad_alloc when the read-group
// filter cannot be held.
int base_tv_init(tview* tv, const char* fn, const char* fn_fa, const char* samples);
// Releases the pileup, the call state with its model, the index, the FASTA index, the window's
// reference, the filter and the header, then closes the BAM and returns that close's result. The
// state itself stays (the front end frees it).
int base_tv_destroy(tview* tv);
// Draws the window of `cols` positions from (tid, pos) through the operations: clears, fetches the
// reference and the overlapping records, draws every column. Returns 0, or -1 (read_failed set)
// when the records could not all be read, memory_short too when that was for want of memory (a
// std::bad_alloc of the region's chunks or a screen cell included); what was read is drawn.
int base_draw_aln(tview* tv, int tid, int pos);

// The region callback (bam_fetch_func): drops reads outside the read-group filter, turns N
// operations into D when skips_as_dels is on (in a copy), pushes the read into the level pileup.
// Returns 0.
int tv_fetch_func(const bam1* b, void* data);
// The level pileup's column callback (bam_pileup_func): draws one reference position with its
// insertion columns. Returns 0.
int tv_pl_func(uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data);

// Prints the message (or, with a null format, a newline and the usage) on standard error and
// ends the process with status -1.
[[noreturn]] void error(const char* format, ...);

#endif
