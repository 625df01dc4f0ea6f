// How commands treat the files they read: an output that names an input, by any spelling or
// link, is refused before anything is written; an input that cannot be opened is reported with
// the system's reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

const char* const header = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n";

std::string small_sam()
{
    std::string s = header;
    const std::string seq(30, 'A'), qual(30, 'I');
    for (int i = 0; i < 20; ++i) {
        const std::string name = "r" + std::to_string(i), pos = std::to_string(1 + 10 * i);
        s += name + "\t0\tchr1\t" + pos + "\t40\t30M\t*\t0\t0\t" + seq + "\t" + qual + "\n";
    }
    return s;
}

std::string refusal(const std::string& who, const std::string& out, const std::string& in)
{
    return "[" + who + "] the output '" + out + "' is the input '" + in + "'. Abort.\n";
}

}  // namespace

TEST(InputFiles, AnOutputThatNamesAnInputIsRefusedAndTheInputKept)
{
    scratch_dir dir;
    const std::string in = dir.file("in.bam"), fa = dir.file("ref.fa");
    sam_text_to_bam(small_sam(), in);
    write_file(fa, ">chr1\n" + std::string(400, 'A') + "\n");
    ASSERT_EQ(cli_run({"faidx", fa}).status, 0);
    ASSERT_EQ(symlink(in.c_str(), dir.file("link.bam").c_str()), 0);
    ASSERT_EQ(link(in.c_str(), dir.file("hard.bam").c_str()), 0);
    const std::string other_spelling = dir.path() + "/./in.bam";
    // Inputs whose names a command derives its outputs from.
    const std::string p0 = dir.file("p.0.bam"), bcf = dir.file("mm_.bcf");
    sam_text_to_bam(small_sam(), p0);
    sam_text_to_bam(small_sam(), bcf);
    // Index files that are links to the file they would index.
    const std::string linked = dir.file("linked.bam"), linked_fa = dir.file("linked.fa");
    sam_text_to_bam(small_sam(), linked);
    write_file(linked_fa, read_file(fa));
    ASSERT_EQ(symlink(linked.c_str(), (linked + ".bai").c_str()), 0);
    ASSERT_EQ(symlink(linked_fa.c_str(), (linked_fa + ".fai").c_str()), 0);

    struct refusal_case {
        std::vector<std::string> args;
        std::string err;
        std::string kept;  // the input that must come through unchanged
    };
    const std::vector<refusal_case> cases = {
        {{"index", in, in}, refusal("bam_index_build2", in, in), in},
        {{"index", in, dir.file("link.bam")}, refusal("bam_index_build2", dir.file("link.bam"), in), in},
        {{"index", linked}, refusal("bam_index_build2", linked + ".bai", linked), linked},
        {{"rmdup", in, dir.file("hard.bam")}, refusal("bam_rmdup", dir.file("hard.bam"), in), in},
        {{"rmdup", "-s", in, other_spelling}, refusal("bam_rmdup", other_spelling, in), in},
        {{"fixmate", in, dir.file("link.bam")}, refusal("bam_mating", dir.file("link.bam"), in), in},
        {{"fixmate", "-r", dir.file("link.bam"), in}, refusal("bam_mating", in, dir.file("link.bam")), in},
        {{"phase", "-b", dir.file("p"), p0}, refusal("main_phase", p0, p0), p0},
        {{"depad", "-o", in, in}, "[depad] the output \"" + in + "\" is the input \"" + in + "\". Abort.\n", in},
        {{"depad", "-T", fa, "-o", fa, in}, "[depad] the output \"" + fa + "\" is the input \"" + fa + "\". Abort.\n", fa},
        {{"mpileup", "-Z", dir.file("hard.bam"), in}, refusal("bam_mpileup", dir.file("hard.bam"), in), in},
        {{"mpileup", "-f", fa, "-Z", fa, in}, refusal("bam_mpileup", fa, fa), fa},
        {{"mpileup", "-g", "--multimodel", dir.file("mm"), bcf}, "", bcf},
        {{"faidx", linked_fa}, refusal("fai_build", linked_fa + ".fai", linked_fa), linked_fa},
    };
    for (const refusal_case& c : cases) {
        const std::string before = read_file(c.kept);
        cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        if (c.err.empty())
            EXPECT_NE(r.err.find(refusal("mpileup", bcf, bcf)), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(c.kept) == before) << c.kept;
    }
    // Outputs that are other files go through.
    cli_result r = cli_run({"rmdup", "-s", in, dir.file("out.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = cli_run({"index", in, dir.file("in.bai")});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(InputFiles, AnInputThatCannotBeOpenedIsReportedWithItsReason)
{
    scratch_dir dir;
    write_file(dir.file("plain"), "x");
    // Two reasons, so that the message is known to carry the one that happened.
    const struct {
        std::string path;
        std::string reason;
    } inputs[] = {
        {dir.file("missing.bam"), "No such file or directory"},
        {dir.file("plain/in.bam"), "Not a directory"},
    };
    for (const auto& in : inputs) {
        const struct {
            std::vector<std::string> args;
            std::string who;
        } commands[] = {
            {{"mpileup", in.path}, "[mpileup2] failed to open "},
            {{"depth", in.path}, "[main_depth] fail to open "},
            {{"phase", in.path}, "[main_phase] fail to open "},
            {{"targetcut", in.path}, "[main_cut_target] fail to open "},
        };
        for (const auto& c : commands) {
            cli_result r = cli_run(c.args);
            EXPECT_EQ(r.status, 1) << c.args[0];
            EXPECT_EQ(r.err, "open: " + in.reason + "\n" + c.who + in.path + ": " + in.reason + "\n");
        }
    }
}
