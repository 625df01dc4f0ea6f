// The README's examples as a user runs them: every ```sh block of README.md runs as one bash
// script (stopping at the first failing command, pipes included) in a folder that
// tests/tools/example_data.sh fills as the demo does, with the executable under test first on
// the PATH. A README whose commands no longer run as printed fails here. Also: scripts/demo,
// which makes that folder, never deletes files it did not make.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

struct sh_block {
    int line;  // of the opening fence, 1-based
    std::string text;
};

std::vector<sh_block> sh_blocks(const std::string& markdown)
{
    std::vector<sh_block> blocks;
    std::istringstream in(markdown);
    std::string line;
    bool inside = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!inside && line == "```sh") {
            blocks.push_back({n, ""});
            inside = true;
        } else if (inside && line.rfind("```", 0) == 0) {
            inside = false;
        } else if (inside) {
            blocks.back().text += line + "\n";
        }
    }
    return blocks;
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A table a run should have written; empty when it did not, so that the comparison says so.
std::string table(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One copy-number event as "chr1:300000-550000 3 AAB somatic": 0-based start, exclusive end,
// copy number, then the genotype ("-" for none) and the label where the table has them.
using event = std::string;

// The events gen_cnv_pair planted (pair/truth.txt: chromosome, start, end, copy number,
// genotype, somatic or germline); without allele frequencies a run sees only the somatic ones
// whose copy number is not the ploidy's, and neither genotypes nor labels.
std::vector<event> planted(const std::string& truth, bool with_snps, int ploidy = 2)
{
    std::vector<event> events;
    std::istringstream in(truth);
    std::string chr, genotype, type;
    long start, end;
    int copies;
    while (in >> chr >> start >> end >> copies >> genotype >> type) {
        if (!with_snps && (type != "somatic" || copies == ploidy)) continue;
        std::string e = chr + ":" + std::to_string(start) + "-" + std::to_string(end) + " " + std::to_string(copies);
        if (with_snps) e += " " + genotype + " " + type;
        events.push_back(e);
    }
    return events;
}

// The events of an aberration table (no header; chromosome without "chr", start, end, copy
// number, gain/loss/normal, and with allele frequencies genotype, uncertainty, somatic or
// germline and the control's share). One event may span several lines, segments that differ
// only in their uncertainty: a line that starts where the last one ended, with the same copy
// number, genotype and label, is joined to it.
std::vector<event> called(const std::string& table)
{
    struct line {
        std::string chr, genotype, type;
        long start, end;
        int copies;
    };
    std::vector<line> lines;
    std::istringstream in(table);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        line l;
        std::string status, uncertainty;
        f >> l.chr >> l.start >> l.end >> l.copies >> status >> l.genotype >> uncertainty >> l.type;
        if (l.genotype == "-1") l.genotype = "-";
        if (!lines.empty() && lines.back().chr == l.chr && lines.back().end == l.start &&
            lines.back().copies == l.copies && lines.back().genotype == l.genotype && lines.back().type == l.type)
            lines.back().end = l.end;
        else
            lines.push_back(l);
    }
    std::vector<event> events;
    for (const line& l : lines) {
        std::string e = "chr" + l.chr + ":" + std::to_string(l.start) + "-" + std::to_string(l.end) + " " +
                        std::to_string(l.copies);
        if (!l.genotype.empty()) e += " " + l.genotype + " " + l.type;
        events.push_back(e);
    }
    return events;
}

TEST(ReadmeExamples, EveryShellBlockRunsOnTheDemoData)
{
    const std::string readme = read_file(std::string(CORVANE_TEST_TOOLS) + "/../../README.md");
    const std::vector<sh_block> blocks = sh_blocks(readme);
    // The worked pipeline alone has more than this; fewer means the blocks lost their fences.
    ASSERT_GE(blocks.size(), 8u);

    scratch_dir dir;
    // The demo's own pair: the copy-number recipes are held to its planted events.
    const cli_result data = cli_run_program("/bin/bash", {std::string(CORVANE_TEST_TOOLS) + "/example_data.sh", dir.path(),
                                                          CORVANE_BIN, CORVANE_TOOLS_BIN});
    ASSERT_EQ(data.status, 0) << data.err;

    const char* path = std::getenv("PATH");
    const std::string env_path = "PATH=" + dir_of(CORVANE_BIN) + ":" + (path ? path : "/usr/bin:/bin");
    for (const sh_block& b : blocks) {
        const cli_result r =
            cli_run_program("/bin/bash", {"-e", "-o", "pipefail", "-c", b.text}, std::string(), dir.path(), {env_path});
        EXPECT_EQ(r.status, 0) << "README.md line " << b.line << ":\n" << b.text << "standard error:\n" << r.err;
    }
    const std::string truth = table(dir.file("pair/truth.txt"));
    ASSERT_FALSE(planted(truth, false).empty());
    // With allele frequencies: all five events, each with its genotype and label.
    EXPECT_EQ(called(table(dir.file("cnv/tumour.pileup.gz_Aberrs"))), planted(truth, true));
    // From the BAM files alone: the tumour's changes of copy number against the normal.
    EXPECT_EQ(called(table(dir.file("cnv-bam/tumour.bam_Aberrs"))), planted(truth, false));
    // The ratio table's starts are 1-based: every window whose start lies in a planted event
    // carries the event's copy number, and the windows before and after it do not.
    std::istringstream ratios(table(dir.file("cnv-bam/tumour.bam_ratio.txt")));
    std::string header;
    std::getline(ratios, header);
    EXPECT_EQ(header, "Chromosome\tStart\tRatio\tMedianRatio\tCopyNumber");
    std::vector<std::string> rows;
    for (std::string row; std::getline(ratios, row);) rows.push_back(row);
    const long window = 10000;  // the recipe's
    std::istringstream events(truth);
    std::string chr, genotype, type;
    long from, to;
    int copies;
    while (events >> chr >> from >> to >> copies >> genotype >> type) {
        if (type != "somatic" || copies == 2) continue;
        int windows = 0, matching = 0, neighbours_matching = 0;
        for (const std::string& r : rows) {
            std::istringstream f(r);
            std::string name;
            long start;
            float ratio, median, cn;
            f >> name >> start >> ratio >> median >> cn;
            if ("chr" + name != chr) continue;
            if (start - 1 >= from && start - 1 < to) {
                windows++;
                matching += cn == copies;
            } else if (start - 1 == from - window || start - 1 == to) {
                neighbours_matching += cn == copies;
            }
        }
        EXPECT_EQ(windows, (to - from) / window) << chr << ":" << from << "-" << to;
        EXPECT_EQ(matching, windows) << chr << ":" << from << "-" << to;
        EXPECT_EQ(neighbours_matching, 0) << chr << ":" << from << "-" << to;
    }
}

// scripts/demo replaces example/ only when everything in it is the demo's own; otherwise it stops
// with status 1 and a message naming the folder, before it installs, builds or deletes
// anything. The demo runs in a copy of the tree whose scripts/setup only leaves a mark and
// exits 3, so a run that gets past the check ends there, right after it.
TEST(Demo, KeepsAnExampleFolderItDidNotMake)
{
    struct file {
        std::string path, bytes;  // below the copy's top; bytes "/" for a folder
    };
    const std::string list = "example/.corvane-demo";
    const std::string own = "# made by scripts/demo\nreads.sam\npair\npair/tumour.bam\n";
    const struct {
        const char* what;
        std::vector<file> files;
        int status;             // 1: refused; 3: past the check
        const char* named;      // what the refusal names besides the folder
    } cases[] = {
        {"no example folder yet", {}, 3, ""},
        {"the demo's folder as it left it",
         {{"example/reads.sam", "@HD\n"}, {"example/pair/tumour.bam", "BAM"}, {list, own}}, 3, ""},
        {"a folder the demo did not make", {{"example/notes.txt", "mine\n"}}, 1, "was not made by the demo"},
        {"the demo's folder with a user's file added",
         {{"example/reads.sam", "@HD\n"}, {"example/pair/tumour.bam", "BAM"}, {"example/pair/my.bam", "mine"}, {list, own}},
         1, "pair/my.bam"},
        {"the demo's folder with a user's folder added",
         {{"example/reads.sam", "@HD\n"}, {"example/pair/tumour.bam", "BAM"}, {"example/runs/", "/"}, {list, own}},
         1, "runs"},
        {"a file named example", {{"example", "mine\n"}}, 1, "was not made by the demo"},
    };
    const std::string demo = read_file(std::string(CORVANE_TEST_TOOLS) + "/../../scripts/demo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        ASSERT_EQ(mkdir(dir.file("scripts").c_str(), 0777), 0);
        write_file(dir.file("scripts/demo"), demo);
        write_file(dir.file("scripts/setup"), "touch setup-ran\nexit 3\n");
        for (const file& f : c.files) {
            if (f.bytes == "/") {
                ASSERT_EQ(mkdir(dir.file(f.path).c_str(), 0777), 0);
                continue;
            }
            const size_t slash = f.path.rfind('/');
            if (slash != std::string::npos) mkdir(dir.file(f.path.substr(0, slash)).c_str(), 0777);
            write_file(dir.file(f.path), f.bytes);
        }
        const cli_result r = cli_run_program("/bin/bash", {dir.file("scripts/demo")});
        EXPECT_EQ(r.status, c.status) << r.err;
        struct stat st;
        EXPECT_EQ(stat(dir.file("setup-ran").c_str(), &st) == 0, c.status == 3);
        if (c.status == 1) {
            EXPECT_NE(r.err.find(dir.file("example")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        }
        // Nothing was deleted or changed, whether the demo refused or got past the check.
        for (const file& f : c.files) {
            if (f.bytes == "/")
                EXPECT_EQ(stat(dir.file(f.path).c_str(), &st), 0) << f.path;
            else
                EXPECT_EQ(read_file(dir.file(f.path)), f.bytes) << f.path;
        }
    }
}

}  // namespace
