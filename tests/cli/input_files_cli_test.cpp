// How commands treat the files they read: an output that names an input, by any spelling or
// link, is refused before anything is written; an input that cannot be opened is reported with
// the system's reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

// The length of 400 matches the FASTA sequence and the reference list written below, so all the
// side files describe the same reference.
const char* const header = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n";

// Twenty reads of 30 bases start at 1, 11, 21 and so on to 191, so the last one ends at 220,
// inside the reference. They are in coordinate order, which indexing the BAM file requires.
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

// Both names appear as the command was given them or derived them, not resolved, so a test can
// tell which spelling was reported.
std::string refusal(const std::string& who, const std::string& out, const std::string& in)
{
    return "[" + who + "] the output '" + out + "' is the input '" + in + "'. Abort.\n";
}

// The files besides the alignment input that commands read, made once for the tables below.
struct side_files {
    // Members are initialised in the order they are declared: dir has to come first because the
    // others call it, and in and fa must come before bai and fai, which are built from them.
    scratch_dir dir;
    std::string in = dir.file("in.bam"), sam = dir.file("in.sam"), fa = dir.file("ref.fa"), fai = fa + ".fai",
                bai = in + ".bai", list = dir.file("ref.list"), bed = dir.file("r.bed"), rg = dir.file("rg.txt"),
                bams = dir.file("bams.txt"), header_sam = dir.file("h.sam"), hard = dir.file("hard.bam");

    // The files are written before the commands that index them run. A failure aborts the process,
    // because the fatal assertions of GoogleTest return from the function and cannot be used in a
    // constructor.
    side_files()
    {
        sam_text_to_bam(small_sam(), in);
        write_file(sam, small_sam());
        write_file(fa, ">chr1\n" + std::string(400, 'A') + "\n");
        write_file(list, "chr1\t400\n");
        write_file(bed, "chr1\t0\t400\n");
        write_file(rg, "grp1\n");
        write_file(bams, in + "\n");
        write_file(header_sam, header);
        // These two runs create the files that fai and bai name: ref.fa.fai and in.bam.bai.
        if (cli_run({"faidx", fa}).status != 0 || cli_run({"index", in}).status != 0) std::abort();
        // A hard link is a second name for the same file, with no link to follow in the path.
        // Comparing resolved paths would miss it; the identity of the file itself has to be
        // compared.
        if (link(in.c_str(), hard.c_str()) != 0) std::abort();
    }
};

// What opening the SAM input says before a refusal.
const std::string sam_opened = "[samopen] SAM header is present: 1 sequences.\n";

// The command run with its standard output appended to `target`, as `>> target` in a shell.
cli_result run_appending(const std::vector<std::string>& args, const std::string& target)
{
    // The first argument after the script becomes $0, the program, and the rest become "$@", so no
    // argument is split or expanded. The target comes through the environment for the same reason.
    // With exec the status is that of the command, and ">>" leaves the target's content in place
    // where ">" would empty it before the command starts.
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >> \"$OUT\"", CORVANE_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    return cli_run_program("/bin/sh", sh, std::string(), std::string(), {"OUT=" + target});
}

}  // namespace

// Each run gets an output that is one of its inputs and must end with status 1, name both files
// and leave the input's bytes alone. The runs at the end show that ordinary outputs beside the
// same inputs still work.
TEST(InputFiles, AnOutputThatNamesAnInputIsRefusedAndTheInputKept)
{
    side_files sf;
    const scratch_dir& dir = sf.dir;
    const std::string &in = sf.in, &fa = sf.fa;
    // Together with hard.bam and the "/./" spelling this gives three ways to name in.bam that a
    // plain comparison of strings would not catch.
    ASSERT_EQ(symlink(in.c_str(), dir.file("link.bam").c_str()), 0);
    const std::string other_spelling = dir.path() + "/./in.bam";
    // Inputs whose names a command derives its outputs from.
    const std::string p0 = dir.file("p.0.bam"), bcf = dir.file("mm_.bcf"), bed_bcf = dir.file("bed_.bcf");
    // The names are chosen to meet the derived ones: phase with -b p writes p.0.bam, and mpileup
    // with --multimodel mm writes mm_.bcf. The second holds BAM data in spite of its ending, since
    // it is passed as the alignment input.
    sam_text_to_bam(small_sam(), p0);
    sam_text_to_bam(small_sam(), bcf);
    write_file(bed_bcf, "chr1\t0\t400\n");
    // Index files that are links to the file they would index.
    const std::string linked = dir.file("linked.bam"), linked_fa = dir.file("linked.fa");
    // The caller names no output for these files. The default name, linked.bam.bai or
    // linked.fa.fai, leads through the link back to the data, so writing the index would destroy
    // it.
    sam_text_to_bam(small_sam(), linked);
    write_file(linked_fa, read_file(fa));
    ASSERT_EQ(symlink(linked.c_str(), (linked + ".bai").c_str()), 0);
    ASSERT_EQ(symlink(linked_fa.c_str(), (linked_fa + ".fai").c_str()), 0);

    struct refusal_case {
        std::vector<std::string> args;
        std::string err;
        // This is the path read back after the run. Where the output is another name of the same
        // file, either path would show the damage.
        std::string kept;       // the input that must come through unchanged
        bool whole_err = true;  // else err is one line among others
    };
    // The first rows aim the output at the main input. The -S rows of view and the import row
    // expect the line of the opened SAM header first, so there the refusal comes after the input
    // is opened. The two --multimodel rows look for the refusal among other lines.
    const std::vector<refusal_case> cases = {
        {{"index", in, in}, refusal("bam_index_build2", in, in), in},
        {{"index", in, dir.file("link.bam")}, refusal("bam_index_build2", dir.file("link.bam"), in), in},
        {{"index", linked}, refusal("bam_index_build2", linked + ".bai", linked), linked},
        {{"rmdup", in, sf.hard}, refusal("bam_rmdup", sf.hard, in), in},
        {{"rmdup", "-s", in, other_spelling}, refusal("bam_rmdup", other_spelling, in), in},
        {{"fixmate", in, dir.file("link.bam")}, refusal("bam_mating", dir.file("link.bam"), in), in},
        {{"fixmate", "-r", dir.file("link.bam"), in}, refusal("bam_mating", in, dir.file("link.bam")), in},
        {{"phase", "-b", dir.file("p"), p0}, refusal("main_phase", p0, p0), p0},
        {{"depad", "-o", in, in}, refusal("depad", in, in), in},
        {{"depad", "-T", fa, "-o", fa, in}, refusal("depad", fa, fa), fa},
        {{"mpileup", "-Z", sf.hard, in}, refusal("bam_mpileup", sf.hard, in), in},
        {{"mpileup", "-f", fa, "-Z", fa, in}, refusal("bam_mpileup", fa, fa), fa},
        {{"mpileup", "-g", "--multimodel", dir.file("mm"), bcf}, refusal("mpileup", bcf, bcf), bcf, false},
        {{"faidx", linked_fa}, refusal("fai_build", linked_fa + ".fai", linked_fa), linked_fa},
        // Files read besides the alignment input: references and their indexes, lists, BED and
        // header files, the index a region query opens.
        {{"view", "-S", "-T", fa, "-o", fa, sf.sam}, sam_opened + refusal("main_samview", fa, fa), fa},
        {{"view", "-S", "-T", fa, "-o", sf.fai, sf.sam}, sam_opened + refusal("main_samview", sf.fai, sf.fai), sf.fai},
        {{"view", "-S", "-t", sf.list, "-o", sf.list, sf.sam},
         sam_opened + refusal("main_samview", sf.list, sf.list),
         sf.list},
        {{"view", "-L", sf.bed, "-o", sf.bed, in}, refusal("main_samview", sf.bed, sf.bed), sf.bed},
        {{"view", "-R", sf.rg, "-o", sf.rg, in}, refusal("main_samview", sf.rg, sf.rg), sf.rg},
        {{"view", "-b", "-o", sf.bai, in, "chr1"}, refusal("main_samview", sf.bai, sf.bai), sf.bai},
        {{"import", sf.list, sf.sam, sf.list}, sam_opened + refusal("main_samview", sf.list, sf.list), sf.list},
        {{"mpileup", "-f", fa, "-Z", sf.fai, in}, refusal("bam_mpileup", sf.fai, sf.fai), sf.fai},
        {{"mpileup", "-b", sf.bams, "-Z", sf.bams}, refusal("bam_mpileup", sf.bams, sf.bams), sf.bams},
        {{"mpileup", "-l", sf.bed, "-Z", sf.bed, in}, refusal("bam_mpileup", sf.bed, sf.bed), sf.bed},
        {{"mpileup", "-G", sf.rg, "-Z", sf.rg, in}, refusal("bam_mpileup", sf.rg, sf.rg), sf.rg},
        {{"mpileup", "-r", "chr1", "-Z", sf.bai, in}, refusal("bam_mpileup", sf.bai, sf.bai), sf.bai},
        {{"mpileup", "-g", "--multimodel", dir.file("bed"), "-l", bed_bcf, in},
         refusal("mpileup", bed_bcf, bed_bcf),
         bed_bcf,
         false},
        {{"merge", "-f", "-h", sf.header_sam, sf.header_sam, in, sf.hard},
         refusal("bam_merge_core", sf.header_sam, sf.header_sam),
         sf.header_sam},
        {{"merge", "-f", "-R", "chr1", sf.bai, in, sf.hard}, refusal("bam_merge_core", sf.bai, sf.bai), sf.bai},
        {{"cat", "-h", sf.header_sam, "-o", sf.header_sam, in, sf.hard},
         refusal("bam_cat", sf.header_sam, sf.header_sam),
         sf.header_sam},
        {{"depad", "-T", fa, "-o", sf.fai, in}, refusal("depad", sf.fai, sf.fai), sf.fai},
    };
    for (const refusal_case& c : cases) {
        // The content is taken again for every row, so damage done in one row is not reported for
        // the later ones that use the same file.
        const std::string before = read_file(c.kept);
        cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        if (c.whole_err)
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Comparing inside EXPECT_TRUE keeps the bytes of a binary file out of the failure
        // message, which EXPECT_EQ would print.
        EXPECT_TRUE(read_file(c.kept) == before) << c.kept;
    }
    // Outputs that are other files go through.
    cli_result r = cli_run({"rmdup", "-s", in, dir.file("out.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    // in.bai is a free name here: the index made by side_files is in.bam.bai, so this output
    // touches no file that is read.
    r = cli_run({"index", in, dir.file("in.bai")});
    EXPECT_EQ(r.status, 0) << r.err;
    // This run reads a BED file, the BAM file and its index at once, and its output is none of
    // them.
    r = cli_run({"view", "-b", "-L", sf.bed, "-o", dir.file("region.bam"), in, "chr1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The BED line covers 0 to 400 and the region is all of chr1, so the 20 reads and the header
    // must come back exactly as written.
    EXPECT_EQ(bam_to_sam_text(dir.file("region.bam")), small_sam());
}

TEST(InputFiles, AnIndexBuiltForTheRunIsNotTakenForItsOutput)
{
    // The output names the .fai that does not exist yet: the run builds it to read the FASTA,
    // and must then refuse to write over it, leaving the index it built.
    side_files sf;
    // side_files has already indexed ref.fa, so a FASTA of another name is needed whose index does
    // not exist when the run starts.
    const std::string fresh = sf.dir.file("fresh.fa"), fresh_fai = fresh + ".fai";
    const std::vector<std::vector<std::string>> runs = {
        {"view", "-S", "-T", fresh, "-o", fresh_fai, sf.sam},
        {"depad", "-T", fresh, "-o", fresh_fai, sf.in},
    };
    // Each run leaves fresh.fa.fai behind, so the index is deleted before the next one; otherwise
    // the second command would find it ready and the case would not arise. On the first pass there
    // is nothing to delete and the result of the removal is ignored.
    for (const auto& args : runs) {
        write_file(fresh, ">chr1\n" + std::string(400, 'A') + "\n");
        std::remove(fresh_fai.c_str());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        // The refusal is only looked for, not compared with the whole text, because other lines
        // may come with it, and its prefix differs between the two commands.
        EXPECT_NE(r.err.find("the output '" + fresh_fai + "' is the input '" + fresh_fai + "'"), std::string::npos)
            << r.err;
        // One sequence of 400 bases in one line that starts after ">chr1\n".
        EXPECT_EQ(read_file(fresh_fai), "chr1\t400\t6\t400\t401\n") << args[0];
    }
}

// The shell opens the target before the command starts, so the command sees no file name, only an
// open descriptor. The match has to be made on the file behind standard output, and the message
// calls it "-".
TEST(InputFiles, StandardOutputAppendedToAFileTheCommandReadsIsRefused)
{
    side_files sf;
    const std::string &in = sf.in, &fa = sf.fa, &fai = sf.fai, &bai = sf.bai;
    // In these rows the output is always reported as "-", even where the command line has no such
    // argument.
    auto dash = [](const std::string& who, const std::string& read) { return refusal(who, "-", read); };
    struct append_case {
        std::vector<std::string> args;
        // The target is the main input in some rows and in others a file read beside it, such as
        // an index, a BED file or a header. The error names that file.
        std::string target;  // the file standard output is appended to
        std::string err;
        bool whole_err = true;
    };
    // The view row with both -c and -o is here because a count goes to standard output even when
    // -o names a file, so the check cannot rest on -o alone. Commands that take "-" as their
    // output, such as merge, fixmate and rmdup, are given it explicitly.
    const std::vector<append_case> cases = {
        {{"view", in}, in, dash("main_samview", in)},
        {{"view", "-c", in}, in, dash("main_samview", in)},
        {{"view", "-c", "-o", sf.dir.file("ignored"), in}, in, dash("main_samview", in)},
        {{"view", "-S", "-T", fa, sf.sam}, fai, sam_opened + dash("main_samview", fai)},
        {{"view", in, "chr1"}, bai, dash("main_samview", bai)},
        {{"bam2fq", in}, in, dash("main_bam2fq", in)},
        {{"mpileup", in}, in, dash("bam_mpileup", in)},
        {{"mpileup", "-f", fa, in}, fai, dash("bam_mpileup", fai)},
        {{"mpileup", "-l", sf.bed, in}, sf.bed, dash("bam_mpileup", sf.bed)},
        {{"mpileup", "-r", "chr1", in}, bai, dash("bam_mpileup", bai)},
        {{"mpileup", "-g", in}, in, refusal("mpileup", "-", in), false},
        {{"mpileup", "-g", "-G", sf.rg, in}, sf.rg, refusal("mpileup", "-", sf.rg), false},
        {{"calmd", in, fa}, in, dash("bam_fillmd", in)},
        {{"calmd", "-b", in, fa}, in, dash("bam_fillmd", in)},
        {{"calmd", in, fa}, fa, dash("bam_fillmd", fa)},
        {{"fillmd", in, fa}, fai, dash("bam_fillmd", fai)},
        {{"bamshuf", "-O", in, sf.dir.file("shuf")}, in, dash("bamshuf", in)},
        {{"depth", in}, in, dash("main_depth", in)},
        {{"depth", "-f", sf.bams}, sf.bams, dash("main_depth", sf.bams)},
        {{"depth", "-b", sf.bed, in}, sf.bed, dash("main_depth", sf.bed)},
        {{"depth", "-r", "chr1", in}, bai, dash("main_depth", bai)},
        {{"phase", in}, in, dash("main_phase", in)},
        {{"targetcut", in}, in, dash("main_cut_target", in)},
        {{"targetcut", "-f", fa, in}, fai, dash("main_cut_target", fai)},
        {{"flagstat", in}, in, dash("bam_flagstat", in)},
        {{"reheader", sf.header_sam, in}, in, dash("main_reheader", in)},
        {{"reheader", sf.header_sam, in}, sf.header_sam, dash("main_reheader", sf.header_sam)},
        {{"idxstats", in}, in, dash("bam_idxstats", in)},
        {{"idxstats", in}, bai, dash("bam_idxstats", bai)},
        {{"faidx", fa, "chr1"}, fa, dash("faidx_main", fa)},
        {{"faidx", fa, "chr1"}, fai, dash("faidx_main", fai)},
        {{"bedcov", sf.bed, in}, sf.bed, dash("main_bedcov", sf.bed)},
        {{"bedcov", sf.bed, in}, bai, dash("main_bedcov", bai)},
        {{"tview", "-d", "T", in, fa}, in, dash("bam_tview", in)},
        {{"tview", "-d", "H", in, fa}, fai, dash("bam_tview", fai)},
        {{"cat", in, sf.hard}, in, dash("bam_cat", in)},
        {{"cat", "-h", sf.header_sam, in, sf.hard}, sf.header_sam, dash("bam_cat", sf.header_sam)},
        {{"merge", "-", in, sf.hard}, in, dash("bam_merge_core", in)},
        {{"merge", "-h", sf.header_sam, "-", in, sf.hard}, sf.header_sam, dash("bam_merge_core", sf.header_sam)},
        {{"sort", "-o", in, sf.dir.file("sorted")}, in, dash("bam_sort_core", in)},
        {{"fixmate", in, "-"}, in, dash("bam_mating", in)},
        {{"rmdup", "-s", in, "-"}, in, dash("bam_rmdup", in)},
        {{"depad", in}, in, dash("depad", in)},
        {{"depad", "-T", fa, in}, fai, dash("depad", fai)},
    };
    for (const append_case& c : cases) {
        // Because the shell appends, the content read here is still there when the command starts,
        // and a single byte of output would make the target longer.
        const std::string before = read_file(c.target);
        cli_result r = run_appending(c.args, c.target);
        // The target is part of the message because the same arguments occur in more than one row,
        // as with calmd, reheader and idxstats.
        EXPECT_EQ(r.status, 1) << c.args[0] << " >> " << c.target << ": " << r.err;
        if (c.whole_err)
            EXPECT_EQ(r.err, c.err) << c.args[0];
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Status and message alone could not show that the refusal came before the first write;
        // the unchanged content does.
        EXPECT_TRUE(read_file(c.target) == before) << c.args[0] << " >> " << c.target;
    }
    // Appended to a file the command does not read, the output arrives whole.
    const std::string report = sf.dir.file("report.txt");
    // The line already in the file shows that output is added after it and does not replace it.
    write_file(report, "kept\n");
    // A region counts from one and includes both ends, so 1-5 gives five bases. The FASTA is read
    // here but is not the target, so nothing is refused.
    cli_result r = run_appending({"faidx", fa, "chr1:1-5"}, report);
    EXPECT_EQ(r.status, 0) << r.err;
    // The second command adds to the same file, so the final text is in the order of the runs.
    r = run_appending({"idxstats", in}, report);
    EXPECT_EQ(r.status, 0) << r.err;
    // 20 mapped reads on chr1 of length 400, no unmapped, no unplaced.
    EXPECT_EQ(read_file(report), "kept\n>chr1:1-5\nAAAAA\nchr1\t400\t20\t0\n*\t0\t0\t0\n");
}

TEST(InputFiles, AnInputThatCannotBeOpenedIsReportedWithItsReasonOnce)
{
    side_files sf;
    // An ordinary file is needed so that plain/in.bam has a file where a directory should be; the
    // system then answers "Not a directory" and not that the path is missing.
    write_file(sf.dir.file("plain"), "x");
    // Three reasons, so that the message is known to carry the one that happened.
    const struct {
        std::string path;
        std::string reason;
    } inputs[] = {
        {sf.dir.file("missing.bam"), "No such file or directory"},
        {sf.dir.file("plain/in.bam"), "Not a directory"},
        {sf.dir.path(), "Is a directory"},
    };
    // sort and bamshuf take this as a prefix, while merge, rmdup and fixmate get it with .bam
    // added.
    const std::string out = sf.dir.file("out");
    for (const auto& in : inputs) {
        const std::string& p = in.path;
        // The shared form is path, colon, reason and line break. Commands that give the reason
        // themselves have it after their own prefix; for the others it is a line of its own in
        // front.
        const std::string named = p + ": " + in.reason + "\n";
        // The table is built anew for each input because the path is part of the arguments and of
        // nearly every message. Twenty commands and three inputs make sixty runs.
        const struct {
            std::vector<std::string> args;
            std::string err;
            // Scripts may test the exact status, so the two that differ are held as they are: 255
            // for cat and 2 for bedcov.
            int status;
        } commands[] = {
            // commands that give the reason inside their own line
            {{"mpileup", p}, "[mpileup2] failed to open " + named, 1},
            {{"depth", p}, "[main_depth] fail to open " + named, 1},
            {{"phase", p}, "[main_phase] fail to open " + named, 1},
            {{"targetcut", p}, "[main_cut_target] fail to open " + named, 1},
            // the others: the named reason, then their own line
            {{"view", p}, named + "[main_samview] fail to open \"" + p + "\" for reading.\n", 1},
            {{"bam2fq", p}, named + "[main_bam2fq] fail to open \"" + p + "\" for reading.\n", 1},
            {{"calmd", p, sf.fa}, named + "[bam_fillmd] fail to open \"" + p + "\" for reading.\n", 1},
            {{"sort", p, out}, named + "[bam_sort_core] fail to open file " + p + "\n", 1},
            {{"merge", out + ".bam", p, sf.in}, named + "[bam_merge_core] fail to open file " + p + "\n", 1},
            {{"flagstat", p}, named + "[bam_flagstat] fail to open file " + p + ".\n", 1},
            {{"index", p}, named + "[bam_index_build2] fail to open the BAM file.\n", 1},
            {{"idxstats", p}, named + "[bam_idxstats] fail to open BAM.\n", 1},
            {{"rmdup", p, out + ".bam"}, named + "[bam_rmdup] fail to read/write input files\n", 1},
            {{"fixmate", p, out + ".bam"}, named + "[bam_mating] fail to open file " + p + ".\n", 1},
            {{"cat", p, sf.in}, named + "[bam_cat] ERROR: fail to open file '" + p + "'.\n", 255},
            {{"reheader", sf.header_sam, p}, named + "[main_reheader] fail to open file " + p + ".\n", 1},
            {{"bamshuf", p, out}, named + "[bamshuf] fail to open file '" + p + "'.\n", 1},
            {{"depad", p}, named + "[depad] failed to open \"" + p + "\" for reading.\n", 1},
            {{"tview", "-d", "T", p, sf.fa}, named + "bam_open " + p + ". " + sf.fa + "\n", 1},
            {{"bedcov", sf.bed, p}, named + "ERROR: fail to open index BAM file '" + p + "'\n", 2},
        };
        for (const auto& c : commands) {
            cli_result r = cli_run(c.args);
            EXPECT_EQ(r.status, c.status) << c.args[0] << " " << p;
            // The whole of standard error is compared, so a reason printed a second time, or
            // another line beside it, fails the test.
            EXPECT_EQ(r.err, c.err) << c.args[0];
        }
    }
}

// Unlike the test above, this one covers outputs and side files as well as inputs, and looks only
// for the reason followed directly by the start of the command's message.
TEST(InputFiles, AFileThatCannotBeOpenedOrCreatedIsNamedWithTheSystemsReason)
{
    // The line "<path>: <reason>" comes right before the command's own message.
    side_files sf;
    const std::string& in = sf.in;
    // nodir lies in a directory that does not exist, so even creating it fails with "No such file
    // or directory". folder does exist, but opening it as a file gives "Is a directory".
    const std::string nodir = sf.dir.file("nodir/x.bam"), missing = sf.dir.file("missing"), folder = sf.dir.path();
    const std::string enoent = "No such file or directory", eisdir = "Is a directory";
    // SAM text without @SQ lines takes its references from the -t list.
    const std::string nohead = sf.dir.file("nohead.sam");
    // The single read is unmapped (flag 4) and names no reference, so the missing reference list
    // is the only thing wrong with this input.
    write_file(nohead, "r\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\n");
    struct reason_case {
        std::vector<std::string> args;
        std::string path, reason, message;  // message: the start of the command's own line
        // Only the mpileup row with -G sets this to false: the unreadable file is reported there,
        // and the run still ends with status 0.
        bool fails = true;                  // else the command goes on without the file
    };
    // The sort rows show that path is the file the command tried to open, which need not be the
    // argument: for the output prefix nodir/x it is nodir/x.bam. Where a message is empty or cut
    // short, the rest of the command's line is left open.
    const std::vector<reason_case> cases = {
        // outputs
        {{"view", "-b", "-o", nodir, in}, nodir, enoent, "[main_samview] fail to open \"" + nodir + "\" for writing."},
        {{"sort", in, sf.dir.file("nodir/x")}, nodir, enoent, "[bam_sort_core] fail to create the output file."},
        {{"merge", nodir, in, sf.hard}, nodir, enoent, "[bam_merge_core2] fail to create the output file."},
        {{"rmdup", in, nodir}, nodir, enoent, "[bam_rmdup] fail to read/write input files"},
        {{"rmdup", in, folder}, folder, eisdir, "[bam_rmdup] fail to read/write input files"},
        {{"index", in, nodir}, nodir, enoent, "[bam_index_build2] fail to create the index file."},
        {{"fixmate", in, nodir}, nodir, enoent, "[bam_mating] fail to open file " + nodir + " for writing."},
        {{"cat", "-o", nodir, in, sf.hard}, nodir, enoent, "[bam_cat] ERROR: fail to open output file"},
        {{"depad", "-o", nodir, in}, nodir, enoent, "[depad] failed to open \"" + nodir + "\" for writing."},
        // side inputs and inputs
        {{"view", "-S", missing}, missing, enoent, "[main_samview] fail to open \"" + missing + "\" for reading."},
        // The reference list of SAM text is what failed, not the SAM file.
        {{"view", "-S", "-t", missing, nohead},
         missing,
         enoent,
         "[main_samview] fail to read the reference list \"" + missing + "\".\n"},
        {{"view", "-S", "-T", missing, nohead},
         missing,
         enoent,
         "[main_samview] fail to read the reference \"" + missing + "\".\n"},
        {{"view", "-S", "-t", folder, nohead},
         folder,
         eisdir,
         "[main_samview] fail to read the reference list \"" + folder + "\".\n"},
        {{"view", "-L", missing, in}, missing, enoent, "[main_samview] fail to read the BED file"},
        {{"view", "-R", missing, in}, missing, enoent, "[main_samview] fail to read the read group file"},
        {{"view", folder}, folder, eisdir, "[main_samview] fail to "},
        {{"reheader", missing, in}, missing, enoent, "[main_reheader] fail to read the header from"},
        {{"cat", "-h", missing, in, sf.hard}, missing, enoent, "[main_cat] ERROR: fail to read the header from"},
        {{"phase", "-l", missing, in}, missing, enoent, "[main_phase] fail to read the position list"},
        {{"depth", "-b", missing, in}, missing, enoent, "[main_depth] fail to read the position list"},
        {{"bedcov", missing, in}, missing, enoent, "[main_bedcov] fail to open the BED file"},
        {{"mpileup", "-l", missing, in}, missing, enoent, "[bam_mpileup] fail to read the position list"},
        {{"mpileup", "-G", missing, in}, missing, enoent, "(bam_mpileup) Fail to open file", false},
        {{"import", missing, nohead, sf.dir.file("o.bam")},
         missing,
         enoent,
         "[main_samview] fail to read the reference list"},
        {{"flagstat", folder}, folder, eisdir, "[bam_flagstat] fail to "},
        {{"sort", folder, sf.dir.file("s")}, folder, eisdir, ""},
        {{"index", folder}, folder, eisdir, "[bam_index_build2]"},
    };
    for (const reason_case& c : cases) {
        cli_result r = cli_run(c.args);
        // Any status but 0 counts as a failure here; the exact values are held by the test above
        // for inputs that cannot be opened.
        EXPECT_EQ(r.status != 0, c.fails) << c.args[0];
        // Joining the two lines into one text to look for checks their order and that nothing
        // stands between them, which two separate searches would not.
        const std::string want = c.path + ": " + c.reason + "\n" + c.message;
        EXPECT_NE(r.err.find(want), std::string::npos) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    }
}
