// Every command that reads a whole reference sequence, run under address-space caps as a
// cluster job's memory request sets them: a sequence that memory cannot hold stops the run with
// the command's out-of-memory message and status 1; it is never taken for a sequence the FASTA
// lacks (pileups of N, BCF records without the reference, records without MD and NM).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

constexpr int kLen1 = 24000000, kLen2 = 5000;  // chr1 alone is more than the low caps leave

struct big_reference {
    scratch_dir dir;
    std::string fa, bam, chr1;
    big_reference()
    {
        std::mt19937_64 rng(59);
        std::string block(1 << 20, 'A');
        for (char& c : block) c = "ACGT"[rng() % 4];
        chr1.reserve(kLen1 + block.size());
        while (chr1.size() < (size_t)kLen1) chr1 += block;
        chr1.resize(kLen1);
        const std::string chr2 = block.substr(77, kLen2);
        std::string fai;
        fa = dir.file("ref.fa");
        write_file(fa, fasta_text({{"chr1", "", chr1, 60}, {"chr2", "", chr2, 60}}, "\n", &fai));
        write_file(fa + ".fai", fai);
        // Reads over chr1:1,000,000 (one in five with a mismatch), then over chr2.
        std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kLen1) +
                          "\n@SQ\tSN:chr2\tLN:" + std::to_string(kLen2) + "\n";
        auto add = [&](const std::string& name, const char* target, const std::string& ref, int pos, bool mismatch) {
            std::string seq = ref.substr((size_t)pos - 1, 50);
            if (mismatch) seq[10] = seq[10] == 'A' ? 'C' : 'A';
            sam += name + "\t0\t" + target + "\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" + seq + "\t" +
                   std::string(50, 'I') + "\n";
        };
        for (int i = 0; i < 200; ++i) add("r" + std::to_string(i), "chr1", chr1, 999950 + 3 * i, i % 5 == 0);
        for (int i = 0; i < 50; ++i) add("s" + std::to_string(i), "chr2", chr2, 100 + 10 * i, i % 5 == 0);
        bam = dir.file("x.bam");
        sam_text_to_bam(sam, bam);
        EXPECT_EQ(cli_run({"index", bam}).status, 0);
    }
};

struct capped_command {
    const char* what;
    std::vector<std::string> args;
    std::string out_of_memory;       // the command's message
    std::vector<std::string> files;  // what it writes in its working folder besides standard output
    std::vector<int> caps;           // KB; the first leaves no room for chr1
};

// What a run wrote: standard output and its files, BGZF ones as they decompress.
std::vector<std::string> written(const scratch_dir& dir, const std::string& folder, const std::string& out,
                                 const std::vector<std::string>& files)
{
    auto content = [&](const std::string& path, const std::string& bytes) {
        return bytes.compare(0, 2, "\x1f\x8b") == 0 ? bgzf_content(path) : bytes;
    };
    const std::string out_path = dir.file(folder + ".out");
    write_file(out_path, out);
    std::vector<std::string> got = {content(out_path, out)};
    for (const std::string& f : files) {
        const std::string path = dir.file(folder) + "/" + f;
        got.push_back(content(path, read_file(path)));
    }
    return got;
}

}  // namespace

TEST(ReferenceMemory, UnderACapTheRunSaysOutOfMemoryOrGivesTheOutputOfARunWithItsMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than these caps leave";
#else
    big_reference ref;
    const std::string region = "chr1:1000000-1000500";
    const std::vector<capped_command> commands = {
        {"mpileup",
         {"mpileup", "-f", ref.fa, "-r", region, ref.bam},
         "[mpileup2] out of memory\n",
         {},
         {20000, 25000, 30000, 35000, 200000}},
        {"mpileup -g",
         {"mpileup", "-g", "-f", ref.fa, "-r", region, ref.bam},
         "[mpileup] out of memory\n",
         {},
         {40000, 56000, 200000}},
        {"mpileup -g -T",
         {"mpileup", "-g", "--multimodel", "P", "-T", "-f", ref.fa, "-r", region, ref.bam},
         "[mpileup] out of memory\n",
         {"PB.bcf", "PE.bcf", "P_.bcf"},
         {40000, 100000, 1000000}},
        {"calmd", {"calmd", ref.bam, ref.fa}, "[bam_fillmd] out of memory at read 'r0'.\n", {}, {25000, 30000, 100000}},
        {"targetcut", {"targetcut", "-f", ref.fa, ref.bam}, "[main_cut_target] out of memory\n", {}, {30000, 100000}},
        {"faidx", {"faidx", ref.fa, "chr2:1-10", "chr1"}, "[faidx_main] out of memory\n", {}, {20000, 100000}},
    };
    int folders = 0;
    for (const capped_command& c : commands) {
        const std::string want_folder = "run" + std::to_string(folders++);
        ASSERT_EQ(mkdir(ref.dir.file(want_folder).c_str(), 0755), 0);
        const cli_result want = cli_run(c.args, "", ref.dir.file(want_folder));
        ASSERT_EQ(want.status, 0) << c.what << ": " << want.err;
        const std::vector<std::string> want_written = written(ref.dir, want_folder, want.out, c.files);
        for (int cap : c.caps) {
            const std::string what = std::string(c.what) + " under " + std::to_string(cap) + " KB";
            const std::string folder = "run" + std::to_string(folders++);
            ASSERT_EQ(mkdir(ref.dir.file(folder).c_str(), 0755), 0);
            std::vector<std::string> sh = {"-c", "ulimit -v " + std::to_string(cap) + " && exec \"$0\" \"$@\"",
                                           CORVANE_BIN};
            sh.insert(sh.end(), c.args.begin(), c.args.end());
            const cli_result got = cli_run_program("/bin/sh", sh, "", ref.dir.file(folder));
            if (cap == c.caps[0]) {
                EXPECT_EQ(got.status, 1) << what << ": " << got.err;
            }
            if (got.status == 0) {
                EXPECT_TRUE(written(ref.dir, folder, got.out, c.files) == want_written) << what;
                EXPECT_EQ(got.err, want.err) << what;
                continue;
            }
            EXPECT_EQ(got.status, 1) << what << ": " << got.err;
            EXPECT_NE(got.err.find(c.out_of_memory), std::string::npos) << what << ": " << got.err;
            for (const char* wrong : {"unknown ref", "fail to find sequence", "Unknown exception"}) {
                EXPECT_EQ(got.err.find(wrong), std::string::npos) << what << ": " << got.err;
            }
        }
    }
#endif
}
