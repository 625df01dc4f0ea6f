#include "commands/bam_tview_curses.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam_aux.h"

// After the viewer's own declarations: curses defines macros named like some of its operations.
#include <curses.h>

namespace {

struct curses_tview {
    tview view;
    WINDOW* goto_win;  // 3 x 50 at (10, 5); null while the terminal is too small for it
    WINDOW* help_win;  // 29 x 40 at (5, 5); likewise
};

curses_tview* state(tview* tv) { return reinterpret_cast<curses_tview*>(tv); }

constexpr int kEscape = 27;
constexpr size_t kGotoMax = 40;

void curses_destroy(tview* tv)
{
    curses_tview* st = state(tv);
    if (st->goto_win) delwin(st->goto_win);
    if (st->help_win) delwin(st->help_win);
    endwin();
    base_tv_destroy(tv);
    std::free(st);
}

// Text drawn from (y, x) on, never past the end of the row: curses would wrap it onto the next.
void curses_mvprintw(tview* tv, int y, int x, const char* fmt, ...)
{
    // A buffer that cannot be had throws: the window that draws it fails for want of memory.
    std::string buf((size_t)std::max(tv->cols, 0) + 2, '\0');
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(&buf[0], buf.size(), fmt, ap);
    va_end(ap);
    const int room = tv->cols - x;
    if (room > 0) mvwprintw(stdscr, y, x, "%.*s", room, buf.c_str());
}

// Bytes from the files that curses would draw as several cells (control and 8-bit bytes) are
// drawn as a placeholder.
void curses_mvaddch(tview*, int y, int x, int ch)
{
    if (wmove(stdscr, y, x) == OK) waddch(stdscr, (chtype)(ch >= 32 && ch < 127 ? ch : '?'));
}

void curses_attron(tview*, int attrs) { wattr_on(stdscr, (attr_t)attrs, nullptr); }

void curses_attroff(tview*, int attrs) { wattr_off(stdscr, (attr_t)attrs, nullptr); }

void curses_clear(tview*) { wclear(stdscr); }

int curses_colorpair(tview*, int pair) { return (int)COLOR_PAIR(pair); }

int curses_underline(tview*) { return (int)A_UNDERLINE; }

int curses_drawaln(tview* tv, int tid, int pos) { return base_draw_aln(tv, tid, pos); }

void draw_border(WINDOW* w) { wborder(w, '|', '|', '-', '-', '+', '+', '+', '+'); }

// The window, made again when it was missing (the terminal may have grown since). A window is
// usable while its top border and first line are on the screen (curses makes windows that lie
// off the screen and draws nothing of them); otherwise a one-line message and a key press.
WINDOW* ensure_window(tview* tv, WINDOW** w, int rows, int cols, int y, int x)
{
    const bool fits = y + 1 < getmaxy(stdscr) && x < getmaxx(stdscr);
    if (fits && !*w) *w = newwin(rows, cols, y, x);
    if (fits && *w) return *w;
    char msg[96];
    std::snprintf(msg, sizeof msg, "Terminal too small for this window (%d x %d needed); press a key", y + 2, x + cols);
    if (tv->cols > 0) mvwprintw(stdscr, 0, 0, "%.*s", tv->cols, msg);
    wrefresh(stdscr);
    wgetch(stdscr);
    return nullptr;
}

void help_window(tview* tv)
{
    curses_tview* st = state(tv);
    WINDOW* w = ensure_window(tv, &st->help_win, 29, 40, 5, 5);
    if (!w) return;
    static const struct {
        int row;
        const char* text;
    } lines[] = {
        {1, "        -=-    Help    -=- "},          {3, "?          This window"},
        {4, "Arrows     Small scroll movement"},     {5, "h,j,k,l    Small scroll movement"},
        {6, "H,J,K,L    Large scroll movement"},     {7, "ctrl-H     Scroll 1k left"},
        {8, "ctrl-L     Scroll 1k right"},           {9, "space      Scroll one screen"},
        {10, "backspace  Scroll back one screen"},   {11, "g          Go to specific location"},
        {12, "m          Color for mapping qual"},   {13, "n          Color for nucleotide"},
        {14, "b          Color for base quality"},   {15, "c          Color for cs color"},
        {16, "z          Color for cs qual"},        {17, ".          Toggle on/off dot view"},
        {18, "s          Toggle on/off ref skip"},   {19, "r          Toggle on/off rd name"},
        {20, "N          Turn on nt view"},          {21, "C          Turn on cs view"},
        {22, "i          Toggle on/off ins"},        {23, "q          Exit"},
        {25, "Underline:      Secondary or orphan"}, {26, "Blue:    0-9    Green: 10-19"},
        {27, "Yellow: 20-29   White: >=30"},
    };
    wclear(w);
    draw_border(w);
    for (const auto& l : lines) mvwprintw(w, l.row, 2, "%s", l.text);
    wrefresh(w);
    wgetch(w);
}

// The goto window: reads a location and stores it in *tid, *pos. Returns when it closes: on a
// location that was understood, on Escape, or when the terminal gives no more keys.
void goto_window(tview* tv, int* tid, int64_t* pos)
{
    curses_tview* st = state(tv);
    WINDOW* w = ensure_window(tv, &st->goto_win, 3, 50, 10, 5);
    if (!w) return;
    keypad(w, TRUE);
    std::string text;
    wclear(w);
    draw_border(w);
    mvwprintw(w, 1, 2, "Goto: ");
    wrefresh(w);
    for (;;) {
        const int c = wgetch(w);
        if (c == ERR || c == kEscape) return;
        if (c == 10 || c == 13 || c == KEY_ENTER) {
            if (!text.empty() && text[0] == '=') {
                // any position below 1 is the first one
                const long long v = std::strtoll(text.c_str() + 1, nullptr, 10);
                *pos = std::max(0LL, v - 1);
                return;
            }
            int t, beg, end;
            // the region parser's messages would land in the middle of the screen
            const int verbose = bam_verbose;
            bam_verbose = 0;
            bam_parse_region(tv->header, text.c_str(), &t, &beg, &end);
            bam_verbose = verbose;
            if (t >= 0) {
                *tid = t;
                *pos = beg;
                return;
            }
        } else if (c == 8 || c == 127 || c == KEY_BACKSPACE) {
            if (!text.empty()) text.pop_back();
        } else if (c == 23) {
            text.clear();
        } else if (c > ' ' && c < 127) {
            if (text.size() < kGotoMax) text += (char)c;
        }
        mvwprintw(w, 1, 8, "%40s", "");
        mvwprintw(w, 1, 8, "%s", text.c_str());
        wrefresh(w);
    }
}

int curses_loop(tview* tv)
{
    int tid = tv->curr_tid;
    int64_t pos = tv->first_pos;
    for (;;) {
        const int c = wgetch(stdscr);
        // ERR: the terminal is gone (or gives no keys); leaving beats spinning
        if (c == ERR || c == 'q' || c == kEscape) break;
        switch (c) {
        case 'h':
        case KEY_LEFT: pos -= 1; break;
        case 'l':
        case KEY_RIGHT: pos += 1; break;
        case 'H':
        case KEY_SLEFT: pos -= 20; break;
        case 'L':
        case KEY_SRIGHT: pos += 20; break;
        case 8: pos -= 1000; break;
        case 12: pos += 1000; break;
        case ' ': pos += tv->cols; break;
        case 127:
        case KEY_BACKSPACE: pos -= tv->cols; break;
        case 'j':
        case KEY_UP: --tv->row_offset; break;
        case 'k':
        case KEY_DOWN: ++tv->row_offset; break;
        case 'm': tv->colour_mode = 0; break;
        case 'b': tv->colour_mode = 1; break;
        case 'n': tv->colour_mode = 2; break;
        case 'c': tv->colour_mode = 3; break;
        case 'z': tv->colour_mode = 4; break;
        case '.': tv->dots = !tv->dots; break;
        case 's': tv->skips_as_dels = !tv->skips_as_dels; break;
        case 'r': tv->show_names = !tv->show_names; break;
        case 'i': tv->show_ins = !tv->show_ins; break;
        case 'N': tv->base_mode = 0; break;
        case 'C': tv->base_mode = 1; break;
        case 'g':
        case '/': goto_window(tv, &tid, &pos); break;
        case '?': help_window(tv); break;
        case KEY_RESIZE:
            tv->rows = getmaxy(stdscr);
            tv->cols = getmaxx(stdscr);
            break;
        default: continue;  // no action, no redraw
        }
        pos = std::max<int64_t>(0, std::min<int64_t>(pos, (int64_t)INT32_MAX - tv->cols - 1));
        if (tv->row_offset < 0) tv->row_offset = 0;
        tv->drawaln(tv, tid, (int)pos);
    }
    return 0;
}

}  // namespace

tview* curses_tv_init(const char* fn, const char* fn_fa, const char* samples)
{
    curses_tview* st = static_cast<curses_tview*>(std::calloc(1, sizeof(curses_tview)));
    if (!st) {
        std::fprintf(stderr, "Calloc failed\n");
        return nullptr;
    }
    tview* tv = &st->view;
    base_tv_init(tv, fn, fn_fa, samples);
    tv_set_ops(tv, {curses_destroy, curses_mvprintw, curses_mvaddch, curses_attron, curses_attroff, curses_clear,
                    curses_colorpair, curses_drawaln, curses_loop, curses_underline});
    // initscr, except that screens memory cannot hold are told as such: initscr would end the
    // process calling the terminal unknown.
    const char* term = std::getenv("TERM");
    if (!term || !*term) term = "unknown";
    errno = 0;
    if (!newterm(term, stdout, stdin)) {
        const int err = errno;
        base_tv_destroy(tv);
        std::free(st);
        if (err != ENOMEM) {
            std::fprintf(stderr, "Error opening terminal: %s.\n", term);
            std::exit(1);
        }
        errno = ENOMEM;
        return nullptr;
    }
    keypad(stdscr, TRUE);
    wclear(stdscr);
    noecho();
    cbreak();
    tv->rows = getmaxy(stdscr);
    tv->cols = getmaxx(stdscr);
    // a terminal too small for a window gets a message when the window is asked for
    st->goto_win = newwin(3, 50, 10, 5);
    st->help_win = newwin(29, 40, 5, 5);
    start_color();
    init_pair(1, COLOR_BLUE, COLOR_BLACK);
    init_pair(2, COLOR_GREEN, COLOR_BLACK);
    init_pair(3, COLOR_YELLOW, COLOR_BLACK);
    init_pair(4, COLOR_WHITE, COLOR_BLACK);
    init_pair(5, COLOR_GREEN, COLOR_BLACK);
    init_pair(6, COLOR_CYAN, COLOR_BLACK);
    init_pair(7, COLOR_YELLOW, COLOR_BLACK);
    init_pair(8, COLOR_RED, COLOR_BLACK);
    init_pair(9, COLOR_BLUE, COLOR_BLACK);
    return tv;
}

const tview_front_end curses_front_end = {0, curses_tv_init, false};
