// The README's examples as a user runs them: every ```sh block of README.md runs as one bash
// script (stopping at the first failing command, pipes included) in a folder that
// tests/tools/example_data.sh fills as the demo does, with the executable under test first on
// the PATH. A README whose commands no longer run as printed fails here.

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

}  // namespace
