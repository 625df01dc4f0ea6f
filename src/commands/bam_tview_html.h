#ifndef COMMANDS_BAM_TVIEW_HTML_H
#define COMMANDS_BAM_TVIEW_HTML_H

// The non-interactive front ends of the viewer: the screen is drawn into a grid of characters
// with attributes and written once, as an HTML page (one CSS class per colour, underlined
// variants) or as text that carries ANSI colour and underline codes only when the output is a
// terminal. Both draw one window and end; every read row is drawn (rows = 99999).
//
// Width: COLUMNS when set (below 10 it is 80, above 100000 it is 100000), else 80.
//
// Every character of the page comes from the grid or the header: '&', '<', '>', '"' and '\'' are
// written as entities, and bytes that are not printable ASCII (read names, tags and reference
// bases come from the files) are written as '?' in both forms.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "commands/bam_tview.h"

// One screen cell: a character and its attributes (bit k, 1 <= k <= 9, colour pair k; bit 10
// underline; colour pair 0 sets bit 0).
struct html_cell {
    int32_t ch;
    int32_t attrs;
};

struct html_tview {
    tview view;
    int32_t n_grid_rows;
    std::vector<html_cell>* grid;  // n_grid_rows x cols cells, row by row (owned)
    FILE* out;                     // standard output unless a caller sets another stream
    int32_t attrs;                 // applied to every character drawn
};

// A new state with the html_ operations, or null after "Calloc failed\n" (errno ENOMEM). The
// drawing operations throw std::bad_alloc when a cell or a line cannot be had. base_tv_init's
// failures end the process (see there).
tview* html_tv_init(const char* fn, const char* fn_fa, const char* samples);
// html_tv_init, writing text instead of HTML.
tview* text_tv_init(const char* fn, const char* fn_fa, const char* samples);
// The front ends of html_tv_init (-d H) and text_tv_init (-d T).
extern const tview_front_end html_front_end;
extern const tview_front_end text_front_end;

// The operations. html_drawaln / text_drawaln clear, draw the window and write it to `out`;
// they return 0, or -1 after a message when the window could not be read in full (nothing is
// written) or writing failed.
void html_destroy(tview* tv);
void html_mvprintw(tview* tv, int y, int x, const char* fmt, ...);
void html_mvaddch(tview* tv, int y, int x, int ch);
void html_attron(tview* tv, int attrs);
void html_attroff(tview* tv, int attrs);
void html_clear(tview* tv);
int html_colorpair(tview* tv, int pair);
int html_underline(tview* tv);
int html_drawaln(tview* tv, int tid, int pos);
int text_drawaln(tview* tv, int tid, int pos);
int html_loop(tview* tv);

#endif
