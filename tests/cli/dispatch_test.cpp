// The program's entry and the toolkit dispatcher, run as a process: texts compared byte for byte.
#include <gtest/gtest.h>

#include "corvane_version.h"
#include "testutil/cli_run.h"

namespace {

// Compared with EXPECT_EQ against the whole of standard error, so the leading blank line and the
// uneven column spacing are part of the expectation. A change to the program's usage text has to
// be repeated here character for character.
const std::string kTopUsage =
    "\n"
    "Program: Corvane\n"
    "Usage:   Corvane   <commands> [options]\n\n"
    "Command: alnkit        alnkit commands e.g. mpileup view etc.\n"
    "         ravlex     copy number snp calculations\n";

// The first run of literals is wrapped in std::string because two plain literals cannot be joined
// with +; from there on each + appends to a string. The version comes from CORVANE_VERSION, so a
// version change needs no edit here as long as the tested program is built with the same value.
const std::string kToolkitUsage = std::string(
                                      "\n"
                                      "Program: alnkit (Tools for alignments in the SAM format)\n"
                                      "Version: ") +
                                  CORVANE_VERSION +
                                  "\n\n"
                                  "Usage:   alnkit <command> [options]\n\n"
                                  "Command: view        SAM<->BAM conversion\n"
                                  "         sort        sort alignment file\n"
                                  "         mpileup     multi-way pileup\n"
                                  "         depth       compute the depth\n"
                                  "         faidx       index/extract FASTA\n"
                                  "         tview       text alignment viewer\n"
                                  "         index       index alignment\n"
                                  "         idxstats    BAM index stats (r595 or later)\n"
                                  "         fixmate     fix mate information\n"
                                  "         flagstat    simple stats\n"
                                  "         calmd       recalculate MD/NM tags and '=' bases\n"
                                  "         merge       merge sorted alignments\n"
                                  "         rmdup       remove PCR duplicates\n"
                                  "         reheader    replace BAM header\n"
                                  "         cat         concatenate BAMs\n"
                                  "         bedcov      read depth per BED region\n"
                                  "         targetcut   cut fosmid regions (for fosmid pool only)\n"
                                  "         phase       phase heterozygotes\n"
                                  "         bamshuf     shuffle and group alignments by name\n"
                                  "\n";

}  // namespace

TEST(Dispatch, UsageAndRejectedWords)
{
    // No words at all gives the top usage, and alnkit alone gives the toolkit's. Matching is
    // case-sensitive ('View' fails), alnkit is not a command inside itself, and the message quotes
    // only the rejected word: for alnkit foo x it names foo, not x. The removed pileup gets the
    // same text at both levels.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kTopUsage},
        {{"alnkit"}, kToolkitUsage},
        {{"foo"}, "[main] unrecognized command 'foo'\n"},
        {{"alnkit", "foo", "x"}, "[main] unrecognized command 'foo'\n"},
        {{"View"}, "[main] unrecognized command 'View'\n"},
        {{"alnkit", "alnkit"}, "[main] unrecognized command 'alnkit'\n"},
        {{"pileup"}, "[main] The `pileup' command has been removed. Please use `mpileup' instead.\n"},
        {{"alnkit", "pileup"}, "[main] The `pileup' command has been removed. Please use `mpileup' instead.\n"},
    };
    for (const Case& c : cases) {
        cli_result r = cli_run(c.args);
        // The label joins all the words, since the first case has none and calling back() on its
        // empty vector would be undefined.
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(Dispatch, RavlexUsage)
{
    // The usage names the way the tool is called, on standard error, and the run fails.
    const std::string usage = "Usage:\n\n\t Corvane ravlex -conf <config file>\n\n\te.g. CNConfig.txt\n";
    // Asking for help fails like a mistake does, but prints the usage alone; the bare command puts
    // a notice before it. The last case shows that -config is not taken as a longer spelling of
    // -conf, and that the error names the option without its value x.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"ravlex"}, "\n\t Need  CNConfig.properties file\n\n" + usage},
        {{"ravlex", "-h"}, usage},
        {{"ravlex", "--help"}, usage},
        {{"ravlex", "-config", "x"}, "ravlex: unrecognized option '-config'\n" + usage},
    };
    for (const auto& c : cases) {
        cli_result r = cli_run(c.args);
        // The last word labels a failure, so the -config case shows up as 'x'. Every case here
        // holds at least the word ravlex, which back() relies on.
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
    }
}
