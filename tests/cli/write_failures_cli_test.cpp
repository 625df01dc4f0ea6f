// A write that fails, in every command that writes: the output is named with the system's reason
// on the line before the command's own message ("standard output" for standard output), the
// status is 1, and no written file is left to pass for complete.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"

namespace {

// Built once at start-up and shared by the reads and both FASTA files, so the reads match the
// reference base for base. The index is taken modulo 10 into the ten letters: i = 0, 1, 2, 3 gives
// 0, 7, 4, 2, that is A, A, T, G. The i / 3 term shifts the pattern, so it repeats only after 30
// bases. The length of 400 has to agree with every LN:400, the list and the BED interval below.
const std::string kReference = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ACGTTGCAAG"[(i * 7 + i / 3) % 10];
    return s;
}();

// Twenty pairs on chr1, sorted by coordinate, their bases those of the reference.
std::string paired_sam()
{
    std::string s = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n";
    const std::string qual(30, 'I');
    std::vector<std::pair<int, std::string>> lines;
    for (int i = 0; i < 20; ++i) {
        // Starts run from 1 to 134 and mates from 101 to 234. The last mate ends at 234 + 29 =
        // 263, inside the 400 bases, so each substr below yields the full 30 bases that 30M and
        // the 30 qualities require.
        const int p1 = 1 + 7 * i, p2 = p1 + 100;
        const std::string name = "p" + std::to_string(i);
        // Flag 99 is 1 + 2 + 32 + 64: paired, proper pair, mate reversed, first of the pair. POS
        // is 1-based while substr counts from 0, hence p1 - 1. The insert size is 100 + 30 = 130,
        // from the first base of this read to the last of its mate.
        lines.push_back({p1, name + "\t99\tchr1\t" + std::to_string(p1) + "\t40\t30M\t=\t" + std::to_string(p2) +
                                 "\t130\t" + kReference.substr(p1 - 1, 30) + "\t" + qual + "\n"});
        // Flag 147 is 1 + 2 + 16 + 128: the reversed second mate. SAM stores SEQ in reference
        // direction even for reversed reads, so the substring goes in without complementing. The
        // insert size is negated for the rightmost mate.
        lines.push_back({p2, name + "\t147\tchr1\t" + std::to_string(p2) + "\t40\t30M\t=\t" + std::to_string(p1) +
                                 "\t-130\t" + kReference.substr(p2 - 1, 30) + "\t" + qual + "\n"});
    }
    // The loop emits mates next to each other, which breaks the SO:coordinate promise of the
    // header: p0's mate at 101 belongs between p14 at 99 and p15 at 106. After sorting, p0 at
    // position 1 is the first record, which the test relies on when it cuts off the header.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lines) s += l.second;
    return s;
}

// The command with its standard output on /dev/full.
cli_result run_onto_full(const std::vector<std::string>& args)
{
    // After -c and its script, sh takes the next argument as $0 and the rest as "$@", so the
    // program must come directly before args. The quotes keep each argument whole, and exec
    // replaces the shell, so the status is the command's own.
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" > /dev/full", CORVANE_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    return cli_run_program("/bin/sh", sh);
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Searching on from at + 1 also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// Prepares small valid inputs, then runs the table one command at a time and compares status and
// the end of stderr. Set-up steps use ASSERT, since a missing input would make the later cases
// fail for another reason than the full device.
THREAD_TEST(WriteFailures, EveryCommandNamesTheOutputAndTheReason)
{
    scratch_dir dir;
    const std::string in = dir.file("in.bam"), other = dir.file("other.bam"), by_name = dir.file("name.bam"),
                      fa = dir.file("ref.fa"), sam = dir.file("in.sam"), list = dir.file("ref.list"),
                      header = dir.file("h.sam"), bed = dir.file("r.bed"), fresh_fa = dir.file("fresh.fa");
    sam_text_to_bam(paired_sam(), in);
    sam_text_to_bam(paired_sam(), other);
    write_file(sam, paired_sam().substr(paired_sam().find("p0\t")));  // records only: import adds the list
    write_file(fa, ">chr1\n" + kReference + "\n");
    // Same content as ref.fa but deliberately not indexed here, so that the faidx case has an
    // index to write.
    write_file(fresh_fa, ">chr1\n" + kReference + "\n");
    write_file(list, "chr1\t400\n");
    write_file(header, "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n");
    write_file(bed, "chr1\t0\t400\n");
    ASSERT_EQ(cli_run({"index", in}).status, 0);
    ASSERT_EQ(cli_run({"faidx", fa}).status, 0);
    // The sort takes a prefix and adds .bam, which produces the by_name file. The fixmate cases
    // need it because they want mates grouped by name, not by coordinate.
    ASSERT_EQ(cli_run({"sort", "-n", in, dir.file("name")}).status, 0);
    // Outputs named after a prefix or an input are links to the full device.
    const std::vector<std::string> linked = {dir.file("shuf.bam"), fresh_fa + ".fai", dir.file("ph.0.bam"),
                                             dir.file("ph.1.bam"), dir.file("ph.chimera.bam")};
    // These names are derived by the commands, so /dev/full cannot be passed directly. The error
    // is expected to name the link, not its target. As exists() follows links, the last check on
    // the .fai passes only once the link itself is gone.
    for (const std::string& l : linked) ASSERT_EQ(symlink("/dev/full", l.c_str()), 0);

    const std::string full = "/dev/full: No space left on device\n", out = "standard output: No space left on device\n";
    auto named = [](const std::string& path) { return path + ": No space left on device\n"; };
    struct write_case {
        std::vector<std::string> args;
        bool onto_stdout;  // standard output is /dev/full; else an output named in args is
        std::string tail;  // how stderr ends: the named lines, then the command's message
    };
    // Where the output is given as "-", the reason line says "standard output" while the command's
    // own message may still say '-'. With phase -b three files fail, so three reason lines come in
    // the order 0, 1, chimera before a single closing message.
    const std::vector<write_case> cases = {
        {{"view", "-o", "/dev/full", in}, false, full + "[main_samview] error writing output file.\n"},
        {{"view", "-@", "3", "-o", "/dev/full", in}, false, full + "[main_samview] error writing output file.\n"},
        {{"view", "-b", "-o", "/dev/full", in}, false, full + "[main_samview] error writing output file.\n"},
        {{"view", "-b", "-@", "3", "-o", "/dev/full", in}, false, full + "[main_samview] error writing output file.\n"},
        {{"view", "-h", in}, true, out + "[main_samview] error writing output file.\n"},
        {{"view", "-c", in}, true, out + "[main_samview] error writing output file.\n"},
        {{"import", list, sam, "/dev/full"}, false, full + "[main_samview] error writing output file.\n"},
        {{"bam2fq", in}, true, out + "[main_bam2fq] error writing output file.\n"},
        {{"calmd", in, fa}, true, out + "[bam_fillmd] error writing output file.\n"},
        {{"calmd", "-b", in, fa}, true, out + "[bam_fillmd] error writing output file.\n"},
        {{"reheader", header, in}, true, out + "[main_reheader] fail to write the reheadered " + in + ".\n"},
        {{"faidx", fa, "chr1"}, true, out + "[faidx_main] fail to write the output\n"},
        {{"faidx", fresh_fa},
         false,
         named(fresh_fa + ".fai") + "[fai_build] fail to write FASTA index " + fresh_fa + ".fai\n"},
        {{"flagstat", in}, true, out + "[bam_flagstat] fail to write the report.\n"},
        {{"idxstats", in}, true, out + "[bam_idxstats] fail to write the output.\n"},
        {{"index", in, "/dev/full"}, false, full + "[bam_index_build2] fail to write the index file.\n"},
        {{"sort", "-f", in, "/dev/full"}, false, full + "[bam_sort_core] fail to write file '/dev/full'.\n"},
        {{"sort", "-o", in, dir.file("s")}, true, out + "[bam_sort_core] fail to write file '-'.\n"},
        {{"merge", "-f", "/dev/full", in, other},
         false,
         full + "[bam_merge_core] fail to write the output file '/dev/full'.\n"},
        {{"merge", "-", in, other}, true, out + "[bam_merge_core] fail to write the output file '-'.\n"},
        {{"rmdup", in, "/dev/full"}, false, full + "[bam_rmdup] fail to write file /dev/full.\n"},
        {{"rmdup", "-s", in, "/dev/full"}, false, full + "[bam_rmdup] fail to write file /dev/full.\n"},
        {{"fixmate", by_name, "/dev/full"}, false, full + "[bam_mating] fail to write file /dev/full.\n"},
        {{"fixmate", by_name, "-"}, true, out + "[bam_mating] fail to write file -.\n"},
        {{"cat", "-o", "/dev/full", in, other},
         false,
         full + "[bam_cat] ERROR: fail to write the output file '/dev/full'.\n"},
        {{"cat", in, other}, true, out + "[bam_cat] ERROR: fail to write the output file '-'.\n"},
        {{"bamshuf", in, dir.file("shuf")},
         false,
         named(dir.file("shuf.bam")) + "[bamshuf] fail to write '" + dir.file("shuf.bam") + "'.\n"},
        {{"bamshuf", "-O", in, dir.file("shuf2")}, true, out + "[bamshuf] fail to write 'standard output'.\n"},
        {{"tview", "-d", "T", "-p", "chr1:10", in, fa}, true, out + "[bam_tview] failed to write the text output.\n"},
        {{"tview", "-d", "H", "-p", "chr1:10", in, fa}, true, out + "[bam_tview] failed to write the HTML output.\n"},
        {{"depth", in}, true, out + "[main_depth] error writing the output.\n"},
        {{"bedcov", bed, in}, true, out + "[main_bedcov] error writing the output.\n"},
        {{"targetcut", in}, true, out + "[main_cut_target] error writing the output.\n"},
        {{"phase", in}, true, out + "[main_phase] error writing the output.\n"},
        {{"phase", "-b", dir.file("ph"), in},
         false,
         named(dir.file("ph.0.bam")) + named(dir.file("ph.1.bam")) + named(dir.file("ph.chimera.bam")) +
             "[main_phase] error writing the output.\n"},
        {{"mpileup", in}, true, out + "[mpileup2] error writing the output.\n"},
        {{"mpileup", "-g", "-f", fa, in}, true, out + "[mpileup] error writing -\n"},
        {{"mpileup", "-Z", "/dev/full", in}, false, full + "[mpileup2] error writing the output.\n"},
        {{"mpileup", "-g", "-f", fa, "-Z", "/dev/full", in}, false, full + "[mpileup] error writing -\n"},
        {{"depad", "-T", fa, in}, true, out + "[depad] failed to write \"standard output\".\n"},
        {{"depad", "-T", fa, "-o", "/dev/full", in}, false, full + "[depad] failed to write \"/dev/full\".\n"},
    };
    for (const write_case& c : cases) {
        const cli_result r = c.onto_stdout ? run_onto_full(c.args) : cli_run(c.args);
        // The joined arguments label each failure, as the table rows have no names.
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(r.status, 1) << what;
        // Guards the subtraction below: with stderr shorter than the tail the unsigned difference
        // would wrap and substr would throw. Only the end is compared, so other output ahead of it
        // is tolerated.
        ASSERT_GE(r.err.size(), c.tail.size()) << what << "\n" << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << what << "\n" << r.err;
        // The reason is given once for each output.
        EXPECT_EQ(count_of(r.err, "No space left on device"), count_of(c.tail, "No space left on device")) << what;
    }
    // An index or .fai that could not be written is not left behind.
    EXPECT_FALSE(std::filesystem::exists(fresh_fa + ".fai"));
}
