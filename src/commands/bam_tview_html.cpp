/*
 * Draws one window of the viewer into a grid of cells in memory and then writes the grid to a
 * stream, as an HTML page or as text. The viewer's base code draws through the operations
 * installed by make_state: formatted text is broken into characters, and each goes through
 * html_mvaddch, which stores it with the attributes then in force. draw_and_write fixes the order:
 * clear, draw, write, flush. Rows are found by multiplying by cols, so the width must not change
 * between clearing the grid and writing it.
 */
#include "commands/bam_tview_html.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bam/knetfile.h"

namespace {

// Lies above the colour bits 0 to 9, so a cell can carry both and lowest_bit still finds the
// colour first.
constexpr int kUnderline = 1024;

// The cast holds because view is the first member of html_tview; tv must come from make_state.
html_tview* state(tview* tv) { return reinterpret_cast<html_tview*>(tv); }

// Page and screen widths a user may ask for through COLUMNS.
constexpr long kMinColumns = 10, kMaxColumns = 100000;

// Text that is no number parses as 0 and so gives 80, while "120x" gives 120 because strtol stops
// at the first character it cannot use.
int columns_from_environment()
{
    const char* s = std::getenv("COLUMNS");
    if (!s) return 80;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would be mistaken for
    // a new one.
    errno = 0;
    const long v = std::strtol(s, nullptr, 10);
    // On overflow strtol returns the largest or smallest long, so the sign tells a huge width from
    // a hugely negative one.
    if (errno == ERANGE) return v > 0 ? (int)kMaxColumns : 80;
    if (v < kMinColumns) return 80;
    return (int)std::min(v, kMaxColumns);
}

// Bytes of the files shown as they are when printable ASCII, else as a placeholder, so that
// neither a page nor a terminal receives control bytes.
int shown(int ch) { return ch >= 32 && ch < 127 ? ch : '?'; }

void put_html_char(FILE* out, int ch)
{
    switch (ch = shown(ch)) {
    case '&': std::fputs("&amp;", out); break;
    case '<': std::fputs("&lt;", out); break;
    case '>': std::fputs("&gt;", out); break;
    case '"': std::fputs("&quot;", out); break;
    case '\'': std::fputs("&#39;", out); break;
    default: std::fputc(ch, out);
    }
}

void put_html_text(FILE* out, const char* s)
{
    for (; *s; ++s) put_html_char(out, (unsigned char)*s);
}

// Index of the lowest set bit, or -1 for none. Underlined pair 3 is 1024 + 8 = 1032 and gives 3;
// underline alone gives 10, which is why write_text checks k < 10 before indexing its table.
int lowest_bit(int attrs)
{
    for (int k = 0; k < 31; ++k)
        if (attrs >> k & 1) return k;
    return -1;
}

const char* const kHtmlColour[10] = {"black", "blue", "green",  "yellow", "black",
                                     "green", "cyan", "yellow", "red",    "blue"};
// Indexed by colour pair, like kHtmlColour; a null entry means no colour code is sent and the
// terminal's own colour stays.
const char* const kAnsiColour[10] = {nullptr,   "\33[34m", "\33[32m", "\33[33m", nullptr,
                                     "\33[32m", "\33[36m", "\33[33m", "\33[31m", "\33[34m"};

// A tid outside the header gives an empty name, so the page title is then just ":" and the
// position.
const char* target_name(const tview* tv, int tid)
{
    return tid >= 0 && tid < tv->header->n_targets ? tv->header->target_name[tid] : "";
}

// pos counts from 0 and is printed from 1, so 0 appears as ":1".
void write_page(html_tview* st, int tid, int pos)
{
    FILE* out = st->out;
    const tview* tv = &st->view;
    const char* name = target_name(tv, tid);
    std::fputs("<html><head>", out);
    std::fputs("<title>", out);
    put_html_text(out, name);
    std::fprintf(out, ":%d</title>", pos + 1);
    std::fputs("<style type='text/css'>\n", out);
    std::fputs(".tviewbody { margin:5px; background-color:white;text-align:center;}\n", out);
    std::fputs(".tviewtitle {text-align:center;}\n", out);
    std::fputs(".tviewpre { margin:5px; background-color:white;}\n", out);
    for (int k = 0; k < 10; ++k)
        std::fprintf(out, ".tviewc%d {color:%s;}\n.tviewcu%d {color:%s;text-decoration:underline;}\n", k,
                     kHtmlColour[k], k, kHtmlColour[k]);
    std::fputs("</style>", out);
    std::fputs("</head><body>", out);
    std::fputs("<div class='tviewbody'><div class='tviewtitle'>", out);
    put_html_text(out, name);
    std::fprintf(out, ":%d</div>", pos + 1);
    std::fputs("<pre class='tviewpre'>", out);
    const int cols = tv->cols;
    const std::vector<html_cell>& grid = *st->grid;
    for (int y = 0; y < st->n_grid_rows; ++y) {
        // The cast makes the product size_t: at 100000 columns an int would overflow from row
        // 21475 on.
        const html_cell* row = grid.data() + (size_t)y * cols;
        for (int x = 0; x < cols; ++x) {
            const int a = row[x].attrs;
            // A span covers a run of cells with equal attributes: 0 0 8 8 gives two spans, the
            // second of class tviewc3. Testing x == 0 first keeps row[-1] from being read, as x ==
            // cols - 1 does for the cell past the end below.
            if (x == 0 || a != row[x - 1].attrs) {
                std::fputs("<span", out);
                if (a != 0) std::fprintf(out, " class='tviewc%s%d'", (a & kUnderline) ? "u" : "", lowest_bit(a));
                std::fputs(">", out);
            }
            put_html_char(out, row[x].ch);
            if (x == cols - 1 || a != row[x + 1].attrs) std::fputs("</span>", out);
        }
        if (y + 1 < st->n_grid_rows) std::fputs("<br/>", out);
    }
    std::fputs("</pre></div></body></html>", out);
}

void write_text(html_tview* st)
{
    FILE* out = st->out;
    const bool terminal = isatty(fileno(out));
    const int cols = st->view.cols;
    const std::vector<html_cell>& grid = *st->grid;
    for (int y = 0; y < st->n_grid_rows; ++y) {
        const html_cell* row = grid.data() + (size_t)y * cols;
        for (int x = 0; x < cols; ++x) {
            const int ch = shown(row[x].ch), a = row[x].attrs;
            // Files and pipes get the bare characters, with no escape codes among them.
            if (!terminal) {
                std::fputc(ch, out);
                continue;
            }
            const int k = lowest_bit(a);
            if (k >= 0 && k < 10 && kAnsiColour[k]) std::fputs(kAnsiColour[k], out);
            if (a & kUnderline) std::fputs("\33[4m", out);
            std::fputc(ch, out);
            // Attributes are reset after every cell, so none carries over to the next character or
            // the line break.
            std::fputs("\33[0m", out);
            if (a & kUnderline) std::fputs("\33[0m", out);
        }
        std::fputc('\n', out);
    }
}

// Draws the window and writes it; nothing is written for a window that could not be read.
int draw_and_write(tview* tv, int tid, int pos, bool html)
{
    html_tview* st = state(tv);
    tv->clear(tv);
    if (base_draw_aln(tv, tid, pos) < 0) return -1;
    if (html)
        write_page(st, tv->curr_tid, tv->first_pos);
    else
        write_text(st);
    // Output is buffered, so a failed write may show only at the flush; ferror also catches one
    // that happened earlier.
    if (std::fflush(st->out) != 0 || std::ferror(st->out)) {
        knet_explain_write("-", errno);
        std::fprintf(stderr, "[bam_tview] failed to write the %s output.\n", html ? "HTML" : "text");
        return -1;
    }
    return 0;
}

tview* make_state(const char* fn, const char* fn_fa, const char* samples)
{
    html_tview* st = static_cast<html_tview*>(std::calloc(1, sizeof(html_tview)));
    if (!st) {
        std::fprintf(stderr, "Calloc failed\n");
        return nullptr;
    }
    // calloc runs no constructors, so the vector is made apart and held by pointer.
    st->grid = new (std::nothrow) std::vector<html_cell>;
    if (!st->grid) {
        std::free(st);
        std::fprintf(stderr, "Calloc failed\n");
        return nullptr;
    }
    st->out = stdout;
    tview* tv = &st->view;
    base_tv_init(tv, fn, fn_fa, samples);
    tv_set_ops(tv, {html_destroy, html_mvprintw, html_mvaddch, html_attron, html_attroff, html_clear, html_colorpair,
                    html_drawaln, html_loop, html_underline});
    // Set after base_tv_init, so these values stand whatever it stored.
    tv->cols = columns_from_environment();
    tv->rows = 99999;
    return tv;
}

}  // namespace

tview* html_tv_init(const char* fn, const char* fn_fa, const char* samples) { return make_state(fn, fn_fa, samples); }

// Shares every operation with the HTML form except drawaln, which decides the format written.
tview* text_tv_init(const char* fn, const char* fn_fa, const char* samples)
{
    tview* tv = make_state(fn, fn_fa, samples);
    if (tv) tv->drawaln = text_drawaln;
    return tv;
}

const tview_front_end html_front_end = {'H', html_tv_init, true};
const tview_front_end text_front_end = {'T', text_tv_init, true};

// view lies inside st, so base_tv_destroy must run before st is freed. The stream is left open.
void html_destroy(tview* tv)
{
    html_tview* st = state(tv);
    delete st->grid;
    st->grid = nullptr;
    base_tv_destroy(tv);
    std::free(st);
}

void html_mvprintw(tview* tv, int y, int x, const char* fmt, ...)
{
    // A buffer that cannot be had throws: the window that draws it fails for want of memory.
    std::string buf((size_t)tv->cols + 2, '\0');
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(&buf[0], buf.size(), fmt, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the full length even when it cut the text, so n may exceed the buffer.
        // With 80 columns the buffer holds 81 characters and the terminating null.
        const int shown_n = std::min(n, tv->cols + 1);
        for (int i = 0; i < shown_n; ++i) tv->mvaddch(tv, y, x + i, (unsigned char)buf[(size_t)i]);
    }
}

// Cells left or right of the window or above it are dropped; one below the last row adds rows. Row
// 5 on an empty grid of 80 columns makes 480 cells, with rows 0 to 4 blank.
void html_mvaddch(tview* tv, int y, int x, int ch)
{
    html_tview* st = state(tv);
    if (x < 0 || x >= tv->cols || y < 0) return;
    std::vector<html_cell>& grid = *st->grid;
    if (y >= st->n_grid_rows) {
        grid.resize((size_t)(y + 1) * tv->cols, html_cell{' ', 0});
        st->n_grid_rows = y + 1;
    }
    grid[(size_t)y * tv->cols + x] = html_cell{ch, st->attrs};
}

void html_attron(tview* tv, int attrs) { state(tv)->attrs |= attrs; }

void html_attroff(tview* tv, int attrs) { state(tv)->attrs &= ~attrs; }

void html_clear(tview* tv)
{
    html_tview* st = state(tv);
    st->grid->clear();
    st->n_grid_rows = 0;
    st->attrs = 0;
}

// One bit per pair, so pair 3 is 8; a pair outside 0 to 9 gives no attribute.
int html_colorpair(tview*, int pair) { return pair >= 0 && pair <= 9 ? 1 << pair : 0; }

int html_underline(tview*) { return kUnderline; }

int html_drawaln(tview* tv, int tid, int pos) { return draw_and_write(tv, tid, pos, true); }

int text_drawaln(tview* tv, int tid, int pos) { return draw_and_write(tv, tid, pos, false); }

// There are no keys to wait for.
int html_loop(tview*) { return 0; }
