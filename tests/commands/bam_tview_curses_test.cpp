// The interactive viewer driven through a pseudo-terminal by tests/tools/tview_pty.py: scrolling,
// the goto window (positions, regions, unknown names, Escape, the 40-character limit), the help
// window, display toggles, row scrolling, a terminal resize, a terminal too small for a window,
// and a terminal that gives no keys; every run must end with status 0 and the terminal back in
// echo and line mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands/tview_fixture.h"
#include "testutil/cli_run.h"

namespace {

std::string json_text(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

struct step {
    std::string send;
    std::map<int, std::string> rows;  // screen rows that must show exactly this (trailing blanks aside)
    int resize_rows = 0, resize_cols = 0;
};

std::string steps_json(const std::vector<step>& steps)
{
    std::string s;
    for (const step& st : steps) {
        s += "{\"send\": " + json_text(st.send) + ", \"rows\": {";
        bool first = true;
        for (const auto& [r, t] : st.rows) {
            s += (first ? "" : ", ") + json_text(std::to_string(r)) + ": " + json_text(t);
            first = false;
        }
        s += "}";
        if (st.resize_rows)
            s += ", \"resize\": [" + std::to_string(st.resize_rows) + ", " + std::to_string(st.resize_cols) + "]";
        s += "}\n";
    }
    return s;
}

cli_result drive(const tview_files& f, int rows, int cols, const std::vector<step>& steps, bool stdin_null = false,
                 const std::vector<std::string>& options = {})
{
    std::vector<std::string> args = {
        "python3", CORVANE_TEST_TOOLS "/tview_pty.py", "--rows", std::to_string(rows), "--cols", std::to_string(cols)};
    if (stdin_null) args.push_back("--stdin-null");
    args.insert(args.end(), {"--", CORVANE_BIN, "tview"});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {f.bam, f.fa});
    return cli_run_program("/usr/bin/env", args, steps_json(steps));
}

// The reference row of a window of `cols` columns at chr1 position `pos` without insertions.
std::string chr1_row(int pos, int cols)
{
    std::string s;
    for (int p = pos; p < pos + cols; ++p) s += p < (int)kTviewChr1.size() ? kTviewChr1[(size_t)p] : 'N';
    return s;
}

// Rows 0 and 1 of window 0 of chr1 on 40 columns: the insertion after position 17 takes 3 columns.
const std::string kRuler0 = "1         11           21";
const std::string kRef0 = "AACCGGTTACGTACGTTT***GGCCAAGGTTCCAGTCAGT";

TEST(TviewCurses, ScrollingAndQuit)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    const std::vector<step> steps = {
        {"", {{0, kRuler0}, {1, kRef0}, {3, "...T....  ...****.***...."}}},
        {"h", {{1, kRef0}}},  // position 0 stays 0
        {"l", {{0, "         11           21"}, {1, "ACCGGTTACGTACGTTT***GGCCAAGGTTCCAGTCAGTC"}}},
        {"L", {{0, "         31        41        51"}, {1, chr1_row(21, 40)}}},
        {"H", {{1, "ACCGGTTACGTACGTTT***GGCCAAGGTTCCAGTCAGTC"}}},
        {" ", {{0, "         51        61        71"}, {1, chr1_row(41, 40)}}},
        {"\x7f", {{1, "ACCGGTTACGTACGTTT***GGCCAAGGTTCCAGTCAGTC"}}},
        {"\x0c", {{0, "         1011      1021      1031"}, {1, std::string(40, 'N')}}},
        {"\x08", {{1, "ACCGGTTACGTACGTTT***GGCCAAGGTTCCAGTCAGTC"}}},
        {"\x1b[D", {{1, kRef0}}},  // left arrow
        {"\x1b[C\x1b[C", {{1, "CCGGTTACGTACGTTT***GGCCAAGGTTCCAGTCAGTCA"}}},
        {"\x1b[1;2D", {{1, kRef0}}},  // shifted left arrow: -20, then 0
        {"q", {}},
    };
    cli_result r = drive(f, 24, 40, steps);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TviewCurses, GotoWindow)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    const std::string chr2 = tview_chr2();
    auto goto_row = [](const std::string& text) {
        return "     | Goto: " + text + std::string(40 - text.size(), ' ') + " |";
    };
    const std::vector<step> steps = {
        {"", {{1, chr1_row(0, 18) + "***" + chr1_row(18, 59)}}},
        {"g", {{10, "     +" + std::string(48, '-') + "+"}, {11, goto_row("")}}},
        {"=100\r",
         {{0, " 101       111       121       131       141       151       161"}, {1, std::string(80, 'N')}}},
        {"gchr2:1,000\r",
         {{0, " 1001      1011      1021      1031      1041      1051      1061"}, {1, chr2.substr(999, 80)}}},
        // an unknown name keeps the window open; Escape closes it where the view was
        {"gnosuch\r", {{11, goto_row("nosuch")}}},
        {"\x1b", {{1, chr2.substr(999, 80)}, {11, ""}}},
        // '=1' is the first position; '/' opens the window too; backspace and ctrl-W edit
        {"/=1\r",
         {{0, "1         11        21        31        41        51        61        71"}, {1, chr2.substr(0, 80)}}},
        {"gabc\x7f", {{11, goto_row("ab")}}},
        {"\x17xy", {{11, goto_row("xy")}}},
        {"\x17" + std::string(45, 'z'), {{11, goto_row(std::string(40, 'z'))}}},
        {"\x1b", {{11, ""}}},
        {"g=0\r", {{1, chr2.substr(0, 80)}}},
        {"q", {}},
    };
    cli_result r = drive(f, 24, 80, steps);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TviewCurses, HelpTogglesAndRows)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    const std::string border = "     +" + std::string(38, '-') + "+";
    auto help_row = [](const std::string& text) { return "     | " + text + std::string(37 - text.size(), ' ') + "|"; };
    const std::vector<step> steps = {
        {"", {{3, "...T....  ...****.***...."}}},
        {"?",
         {{5, "  ,t," + border.substr(5)},
          {6, help_row("        -=-    Help    -=- ")},
          {8, help_row("?          This window")},
          {28, help_row("q          Exit")},
          {32, help_row("Yellow: 20-29   White: >=30")},
          {33, border}}},
        {"x", {{5, "  ,t,,,,,,,,"}, {33, ""}}},  // any key closes it
        {".", {{3, "AACTGGTT  GTA****T***GGCC"}, {5, "  ctggttacgt"}}},
        {".r", {{3, "F1        D1 **** ***"}, {4, " F2           I1"}, {5, "  r1"}}},
        {"ri", {{1, chr1_row(0, 80)}, {4, " ..T.....     ........"}}},
        {"i", {{1, chr1_row(0, 18) + "***" + chr1_row(18, 59)}}},
        {"k", {{3, " ..T.....     ....AAA...."}, {4, "  ,t,,,,,,,,"}, {5, ""}}},
        {"jj", {{3, "...T....  ...****.***...."}, {5, "  ,t,,,,,,,,"}}},  // the offset stays 0
        {"mbnczNCs", {{3, "...T....  ...****.***...."}}},                 // colour modes, views, skips
        {"JK"
         "\x1b[1;2C",
         {{0, "21        31        41        51        61        71        81        91"}}},  // J, K nothing;
                                                                                              // shift-right +20
        {"", {{0, "21        31        41        51        61        71"}, {1, chr1_row(20, 60)}}, 30, 60},
        {"q", {}},
    };
    cli_result r = drive(f, 40, 80, steps);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TviewCurses, SmallTerminalAndNoKeys)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    // The goto window's text line is row 11: on 8 rows a message instead, then the view again.
    const std::vector<step> steps = {
        {"", {{1, chr1_row(0, 18) + "***" + chr1_row(18, 9)}}},
        {"g", {{0, "Terminal too small for this wi"}}},
        {"x", {{0, "1         11"}}},
        {"q", {}},
    };
    cli_result r = drive(f, 8, 30, steps);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // No keys at all (input at its end): the loop ends instead of spinning.
    r = drive(f, 24, 40, {{"", {{1, kRef0}}}}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every -d letter but H and T draws this screen, and it opens a -p region naming no reference
// at the start rather than refusing it as the one-window displays do.
TEST(TviewCurses, OtherDisplayLettersAndAnUnknownRegion)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    for (const char* d : {"C", "x"}) {
        SCOPED_TRACE(d);
        cli_result r =
            drive(f, 24, 40, {{"", {{0, kRuler0}, {1, kRef0}}}, {"q", {}}}, false, {"-d", d, "-p", "chrX:5"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

}  // namespace
