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

TEST(ReadmeExamples, EveryShellBlockRunsOnTheDemoData)
{
    const std::string readme = read_file(std::string(CORVANE_TEST_TOOLS) + "/../../README.md");
    const std::vector<sh_block> blocks = sh_blocks(readme);
    // The worked pipeline alone has more than this; fewer means the blocks lost their fences.
    ASSERT_GE(blocks.size(), 8u);

    scratch_dir dir;
    // A smaller pair than the demo's keeps the copy-number run to a second or two.
    const cli_result data = cli_run_program("/bin/bash", {std::string(CORVANE_TEST_TOOLS) + "/example_data.sh", dir.path(),
                                                          CORVANE_BIN, CORVANE_TOOLS_BIN, "200000"});
    ASSERT_EQ(data.status, 0) << data.err;

    const char* path = std::getenv("PATH");
    const std::string env_path = "PATH=" + dir_of(CORVANE_BIN) + ":" + (path ? path : "/usr/bin:/bin");
    for (const sh_block& b : blocks) {
        const cli_result r =
            cli_run_program("/bin/bash", {"-e", "-o", "pipefail", "-c", b.text}, std::string(), dir.path(), {env_path});
        EXPECT_EQ(r.status, 0) << "README.md line " << b.line << ":\n" << b.text << "standard error:\n" << r.err;
    }
    // The copy-number run wrote its aberrations (the pair has planted events).
    std::ifstream aberrations(dir.file("cnv/tumour.pileup.gz_Aberrs"));
    std::string first;
    EXPECT_TRUE(std::getline(aberrations, first) && !first.empty());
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
