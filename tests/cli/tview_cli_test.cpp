// The tview command run as a process: its text screens (written by hand from the fixture's
// reads) with insertions and deletions at the window edges, with and without a reference; the
// read-group filter; the HTML page checked by Python's html.parser; the page width; the usage
// and the set-up failures with their statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands/tview_fixture.h"
#include "testutil/bam_files.h"
#include "testutil/cli_run.h"

namespace {

const char* const kUsage =
    "\n"
    "Usage: seqbox tview [options] <aln.bam> [ref.fasta]\n"
    "Options:\n"
    "   -d display      output as (H)tml or (C)urses or (T)ext \n"
    "   -p chr:pos      go directly to this position\n"
    "   -s STR          display only reads from this sample or group\n"
    "\n\n";

// The rows padded to the page width, each ending in a newline: the text output's form.
std::string screen(const std::vector<std::string>& rows, size_t width = 20)
{
    std::string s;
    for (const std::string& r : rows) s += r + std::string(width - r.size(), ' ') + "\n";
    return s;
}

cli_result tview(const std::vector<std::string>& args, const std::string& columns = "20")
{
    std::vector<std::string> a = {"tview"};
    a.insert(a.end(), args.begin(), args.end());
    return cli_run(a, "", "", {"COLUMNS=" + columns});
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(TviewCommand, TextScreens)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);

    // The insertion after position 17 is cut at the window's last column; the deletion-only
    // column 13 has no base, so its consensus is the tie of the two empty calls (G/T).
    cli_result r = tview({"-d", "T", "-p", "chr1:1", f.bam, f.fa});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, screen({"1         11", "AACCGGTTACGTACGTTT**", "...T.........K....", "...T....  ...****.**",
                             " ..T.....     ....AA", "  ,t,,,,,,,,"}));

    // A window that starts inside the deletion; the insertion's three columns push the rest right.
    r = tview({"-d", "T", "-p", "chr1:15", f.bam, f.fa});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, screen({"         21", "GTTT***GGCCAAGGTTCCA", "....   ....", "***.***....", "....AAA...."}));

    // Without a reference every reference character is N and no base becomes a dot.
    r = tview({"-d", "t", f.bam});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 6u) << r.out;
    EXPECT_EQ(got[0], "1         11        ");
    EXPECT_EQ(got[1], "NNNNNNNNNNNNNNNNNN**");
    EXPECT_EQ(got[2].substr(2, 2), "CT") << got[2];  // three reads agree on C, then on T
    EXPECT_EQ(got[2].find('.'), std::string::npos) << got[2];
    EXPECT_EQ(got[3], "AACTGGTT  GTA****T**");
    EXPECT_EQ(got[4], " ACTGGTTA     GTTTAA");
    EXPECT_EQ(got[5], "  ctggttacgt        ");
}

TEST(TviewCommand, ReadGroupFilterAndStartPosition)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    const std::string ref = tview_chr2().substr(999, 20);
    struct tcase {
        const char* samples;
        std::vector<std::string> rows;  // consensus and reads
    } cases[] = {
        {nullptr, {"........", "......", "......", "......", "  ,,,,,,"}},
        {"beta", {"........", "......", "  ,,,,,,"}},  // sample name: groups g2 and g3
        {"g1", {"......", "......"}},                  // group ID; the read without RG is never shown
        {"g3", {"  ......", "  ,,,,,,"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.samples ? c.samples : "all");
        std::vector<std::string> args = {"-d", "T", "-p", "chr2:1,000"};
        if (c.samples) args.insert(args.end(), {"-s", c.samples});
        args.insert(args.end(), {f.bam, f.fa});
        cli_result r = tview(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> rows = {" 1001", ref};
        rows.insert(rows.end(), c.rows.begin(), c.rows.end());
        EXPECT_EQ(r.out, screen(rows));
    }

    cli_result r = tview({"-d", "T", "-s", "nobody", f.bam, f.fa});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The sample or read group \"nobody\" not present.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    // A name the file lacks is an error naming it, never a page of another place.
    for (const char* d : {"T", "H"})
        for (const char* pos : {"chrX:100", "chr9", "chr1x:5"}) {
            SCOPED_TRACE(std::string(d) + " " + pos);
            r = tview({"-d", d, "-p", pos, f.bam, f.fa});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("[bam_tview] no reference sequence matches the region '" + std::string(pos) + "'\n"),
                      std::string::npos)
                << r.err;
        }
}

// A FASTA whose header line grew after indexing: the window's reference would be the bases 6
// places earlier (all on one line, so each byte reads as a base). It is an error whatever the
// file times say.
TEST(TviewCommand, MovedReferenceIsAnError)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    write_file(f.fa, ">chr1 grown\n" + kTviewChr1 + "\n>chr2\n" + tview_chr2() + "\n");
    for (long when : {1000000000L, 2000000000L}) {
        const struct timespec t[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (f.fa + ".fai").c_str(), t, 0), 0);
        for (const char* d : {"T", "H"}) {
            SCOPED_TRACE(std::string(d) + " " + std::to_string(when));
            cli_result r = tview({"-d", d, "-p", "chr2:1,000", f.bam, f.fa});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("[fai_fetch] fail to read the bases of chr2:1000-1019: the FASTA file does not match "
                                 "its index\n"),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST(TviewCommand, PageWidth)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    struct tcase {
        const char* columns;
        size_t width;
    } cases[] = {{"5", 80}, {"9", 80}, {"10", 10}, {"120", 120}, {"abc", 80}, {"2000000", 100000}, {nullptr, 80}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "unset");
        std::vector<std::string> env;
        if (c.columns) env.push_back(std::string("COLUMNS=") + c.columns);
        cli_result r = cli_run({"tview", "-d", "T", f.bam, f.fa}, "", "", env);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> got = lines(r.out);
        ASSERT_FALSE(got.empty());
        for (const std::string& l : got) EXPECT_EQ(l.size(), c.width);
        EXPECT_EQ(got[1].substr(0, 10), "AACCGGTTAC");
    }
}

TEST(TviewCommand, HtmlPage)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    cli_result r = tview({"-d", "Html", "-p", "chr1:1", f.bam, f.fa});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 42, "<html><head><title>chr1:1</title><style ty"), 0) << r.out.substr(0, 60);
    EXPECT_EQ(r.out.substr(r.out.size() - 26), "</pre></div></body></html>");
    write_file(dir.file("page.html"), r.out);
    cli_result check =
        cli_run_program("/usr/bin/env", {"python3", CORVANE_TEST_TOOLS "/html_check.py", dir.file("page.html")});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    std::vector<std::string> want = {"title\tchr1:1", "heading\tchr1:1"};
    const std::string rows = screen({"1         11", "AACCGGTTACGTACGTTT**", "...T.........K....",
                                     "...T....  ...****.**", " ..T.....     ....AA", "  ,t,,,,,,,,"});
    int k = 0;
    for (const std::string& row : lines(rows)) want.push_back("row\t" + std::to_string(k++) + "\t" + row);
    std::vector<std::string> got = lines(check.out);
    ASSERT_GE(got.size(), want.size()) << check.out;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)want.size()), want) << check.out;
    // Row 0 (the ruler) has no attributes: one span. Row 5: blank, r1 in pair 4 (mapping
    // quality 60), blank.
    std::vector<std::string> row0, row5;
    for (const std::string& l : got) {
        if (l.compare(0, 7, "span\t0\t") == 0) row0.push_back(l.substr(7));
        if (l.compare(0, 7, "span\t5\t") == 0) row5.push_back(l.substr(7));
    }
    EXPECT_EQ(row0, std::vector<std::string>({"-\t1         11        "}));
    EXPECT_EQ(row5, std::vector<std::string>({"-\t  ", "tviewc4\t,t,,,,,,,,", "-\t        "}));
}

TEST(TviewCommand, UsageAndFailures)
{
    scratch_dir dir;
    const tview_files f = write_standard_tview_files(dir);
    // No BAM file ends the process with -1; an unknown option or one missing its argument is
    // refused with status 1, like every command's.
    const struct {
        std::vector<std::string> args;
        int status;
    } usage_cases[] = {{{}, 255}, {{"-d", "T"}, 255}, {{"-x", f.bam}, 1}, {{"-d"}, 1}};
    for (const auto& [args, status] : usage_cases) {
        cli_result r = tview(args);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(
            r.err.substr(r.err.size() >= std::string(kUsage).size() ? r.err.size() - std::string(kUsage).size() : 0),
            kUsage);
        EXPECT_EQ(r.out, "");
    }

    cli_result r = tview({"-d", "T", dir.file("missing.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bam_open " + dir.file("missing.bam") + ". (no reference)\n"), std::string::npos) << r.err;

    write_file(dir.file("text.bam"), "not a BAM file at all\n");
    r = tview({"-d", "T", dir.file("text.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot read '" + dir.file("text.bam") + "'.\n"), std::string::npos) << r.err;

    write_bam(dir.file("noindex.bam"), "@SQ\tSN:chr1\tLN:40\n" + tview_read("x", 0, "chr1", 0, 60, "4M", "AACC"));
    r = tview({"-d", "T", dir.file("noindex.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot read index for '" + dir.file("noindex.bam") + "'.\n"), std::string::npos) << r.err;

    // A BAM cut inside the block of the window's later reads: a message and status 1, and no
    // screen that would pass for the whole window.
    std::string sam = "@SQ\tSN:chr1\tLN:40\n";
    for (int k = 0; k < 20; ++k)
        sam += tview_read("c" + std::to_string(k), 0, "chr1", k, 60, "4M", kTviewChr1.substr((size_t)k, 4));
    const std::string cut = dir.file("cut.bam");
    write_bam(cut, sam, {}, {0, 10});
    ASSERT_EQ(bam_index_build(cut.c_str()), 0);
    const std::string bytes = read_file(cut);
    const std::vector<std::string> blocks = bgzf_raw_blocks(bytes);
    ASSERT_EQ(blocks.size(), 4u);  // header, two blocks of reads, end of file
    write_file(cut, bytes.substr(0, blocks[0].size() + blocks[1].size() + blocks[2].size() / 2));
    for (const char* d : {"T", "H"}) {
        r = tview({"-d", d, cut});
        EXPECT_EQ(r.status, 1) << d;
        EXPECT_NE(r.err.find("[bam_tview] the reads or the reference of a window could not all be read.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }

    r = tview({"-d", "T", f.bam, dir.file("missing.fa")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot read reference '" + dir.file("missing.fa") + "'.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
