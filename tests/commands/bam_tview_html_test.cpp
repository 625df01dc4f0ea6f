// The HTML and text front ends: a page with markup characters and control bytes in the target
// and read names checked by Python's html.parser, ANSI codes only on a terminal, and a failed
// write reported.
#include "commands/bam_tview_html.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/tview_fixture.h"
#include "testutil/cli_run.h"

namespace {

struct view_guard {
    tview* tv;
    ~view_guard() { tv->destroy(tv); }
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// What the front end writes for one drawn window, into a scratch file.
std::string drawn(tview* tv, const std::string& path, int tid, int pos)
{
    html_tview* st = reinterpret_cast<html_tview*>(tv);
    st->out = std::fopen(path.c_str(), "w+");
    EXPECT_EQ(tv->drawaln(tv, tid, pos), 0);
    std::fclose(st->out);
    st->out = stdout;
    return read_file(path);
}

TEST(TviewHtml, MarkupAndControlBytesAreEscaped)
{
    scratch_dir dir;
    // read names may hold every markup character; a control byte is planted in the second
    const std::string name = "a<&>\"'";
    std::string sam = "@SQ\tSN:c<&>\"'1\tLN:40\n";
    sam += tview_read(name, 0, "c<&>\"'1", 0, 60, "8M", kTviewChr1.substr(0, 8));
    sam += tview_read("bb", 0, "c<&>\"'1", 0, 60, "8M", kTviewChr1.substr(0, 8));
    const tview_files f = write_tview_files(dir, sam, ">c<&>\"'1\n" + kTviewChr1 + "\n", [](long n, bam1* b) {
        if (n == 1) bam1_qname(b)[1] = '\x01';
    });
    view_guard g{html_tv_init(f.bam.c_str(), f.fa.c_str(), nullptr)};
    g.tv->cols = 12;
    g.tv->show_names = 1;
    const std::string page = drawn(g.tv, dir.file("page.html"), 0, 0);
    EXPECT_NE(page.find("<title>c&lt;&amp;&gt;&quot;&#39;1:1</title>"), std::string::npos) << page;
    EXPECT_EQ(page.find('\x01'), std::string::npos);

    cli_result check =
        cli_run_program("/usr/bin/env", {"python3", CORVANE_TEST_TOOLS "/html_check.py", dir.file("page.html")});
    ASSERT_EQ(check.status, 0) << check.out << check.err << page;
    const std::vector<std::string> got = lines(check.out);
    ASSERT_GE(got.size(), 7u) << check.out;
    EXPECT_EQ(got[0], "title\tc<&>\"'1:1");
    EXPECT_EQ(got[1], "heading\tc<&>\"'1:1");
    EXPECT_EQ(got[5], "row\t3\tA<&>\"'      ");  // the name, upper-cased for the forward strand
    EXPECT_EQ(got[6], "row\t4\tB?          ");
}

TEST(TviewHtml, TextCarriesAnsiCodesOnlyOnATerminal)
{
    scratch_dir dir;
    std::string sam = "@SQ\tSN:chr1\tLN:40\n";
    sam += tview_read("lo", 0, "chr1", 0, 5, "3M", "AAC");    // pair 1
    sam += tview_read("op", 17, "chr1", 0, 60, "3M", "AAC");  // pair 4, underlined
    const tview_files f = write_tview_files(dir, sam, ">chr1\n" + kTviewChr1 + "\n");
    view_guard g{text_tv_init(f.bam.c_str(), f.fa.c_str(), nullptr)};
    g.tv->cols = 4;

    // four columns leave no room for a ruler number
    EXPECT_EQ(drawn(g.tv, dir.file("out.txt"), 0, 0), "    \nAACC\n... \n... \n,,, \n");

    // a pseudo-terminal as the output
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    html_tview* st = reinterpret_cast<html_tview*>(g.tv);
    st->out = fdopen(slave, "w");
    ASSERT_EQ(g.tv->drawaln(g.tv, 0, 0), 0);
    std::fclose(st->out);
    st->out = stdout;
    // everything was written before this read: stop once nothing more is waiting
    std::string raw;
    char buf[4096];
    pollfd pfd{master, POLLIN, 0};
    while (poll(&pfd, 1, 200) > 0) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, (size_t)n);
    }
    close(master);
    const std::string plain = "\33[0m";
    const std::string c1 = "\33[34m", u = "\33[4m";
    std::vector<std::string> want = {
        " " + plain + " " + plain + " " + plain + " " + plain,
        "A" + plain + "A" + plain + "C" + plain + "C" + plain,
        // consensus: pair 4 has no code, the underline has its own and a second reset
        u + "." + plain + plain + u + "." + plain + plain + u + "." + plain + plain + " " + plain,
        c1 + "." + plain + c1 + "." + plain + c1 + "." + plain + " " + plain,
        u + "," + plain + plain + u + "," + plain + plain + u + "," + plain + plain + " " + plain,
    };
    std::string expected;
    for (const std::string& l : want) expected += l + "\r\n";  // the terminal's line discipline adds "\r"
    EXPECT_EQ(raw, expected);
}

TEST(TviewHtml, FailedWriteIsReported)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    for (bool html : {true, false}) {
        view_guard g{html ? html_tv_init(f.bam.c_str(), f.fa.c_str(), nullptr)
                          : text_tv_init(f.bam.c_str(), f.fa.c_str(), nullptr)};
        html_tview* st = reinterpret_cast<html_tview*>(g.tv);
        st->out = std::fopen("/dev/full", "w");
        ASSERT_NE(st->out, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(g.tv->drawaln(g.tv, 0, 0), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        // The command's output is standard output, which this stream stands in for.
        EXPECT_EQ(err, std::string("standard output: No space left on device\n") +
                           (html ? "[bam_tview] failed to write the HTML output.\n"
                                 : "[bam_tview] failed to write the text output.\n"));
        std::fclose(st->out);
        st->out = stdout;
    }
}

}  // namespace
