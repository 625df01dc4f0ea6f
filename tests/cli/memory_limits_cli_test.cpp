// Runs under an address-space limit, as cluster schedulers set one from a job's memory request:
// at every limit a run either passes with the output of the run without a limit, or fails with
// status 1 and its command's out-of-memory message, leaving nothing that looks complete and no
// temporary file. Memory that runs out is never told as a damaged input, a write error, an
// unknown exception or an abort; a run with threads passes where the run without them passes
// with room to spare; and a higher limit never fails where a lower one passes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/mpileup_bcf_fixture.h"
#include "testutil/bam_files.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/sam_text.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"

namespace {

// Address-space limits in MB, from one where only the program itself fits to ones where the
// allocator's 64 MB arenas of threads would have taken what the records need.
const std::vector<int> kLimits = {12, 16, 24, 32, 48, 64, 96, 128, 160, 200};

cli_result run_limited(int limit_mb, const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> sh = {"-c", "ulimit -v " + std::to_string(limit_mb * 1024) + " && exec \"$0\" \"$@\"",
                                   CORVANE_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    return cli_run_program("/bin/sh", sh, "", cwd);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Records of 65,534 CIGAR operations each, larger than the chunks that the threads read.
std::string long_cigar_sam(int n_records)
{
    std::string cigar, seq, qual;
    for (int i = 0; i < 32767; ++i) cigar += "1M1D";
    for (int i = 0; i < 32767; ++i) seq += "ACGT"[(i * 7 + i / 5) % 4];
    qual.assign(seq.size(), 'I');
    std::string sam = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000000\n";
    for (int i = 0; i < n_records; ++i)
        sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(1 + 100 * i) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t" + qual + "\n";
    return sam;
}

// A genome of many short contigs, a read on each: its index, held in memory, takes more than its
// records do.
std::string many_references_sam(int n_refs)
{
    std::string sam = "@HD\tVN:1.4\tSO:coordinate\n";
    for (int i = 0; i < n_refs; ++i) sam += "@SQ\tSN:c" + std::to_string(i) + "\tLN:100000\n";
    for (int i = 0; i < n_refs; ++i)
        sam += "r" + std::to_string(i) + "\t0\tc" + std::to_string(i) + "\t" + std::to_string(1 + i % 1000) +
               "\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
    return sam;
}

// A command's run: its arguments, the files it writes (compared as standard output is), the
// out-of-memory messages it may end with, the run without threads it is held to (-1: none), and
// whether it draws on a terminal (the interactive viewer).
struct limited_run {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
    std::vector<std::string> memory_lines;
    int without_threads = -1;
    bool on_terminal = false;
};

// The run under `limit_mb` MB (0: no limit). A run on a terminal gets a pseudo-terminal that
// gives no keys, so the viewer draws its first window and ends; its output is the screen.
cli_result run_capped(const limited_run& r, int limit_mb, const std::string& cwd)
{
    if (r.on_terminal) {
        std::vector<std::string> args = {
            "python3",      CORVANE_TEST_TOOLS "/tview_pty.py", "--rows", "24", "--cols", "80", "--stdin-null",
            "--pass-status"};
        if (limit_mb) args.insert(args.end(), {"--limit-kb", std::to_string(limit_mb * 1024)});
        args.insert(args.end(), {"--", CORVANE_BIN});
        args.insert(args.end(), r.args.begin(), r.args.end());
        return cli_run_program("/usr/bin/env", args, "", cwd);
    }
    return limit_mb ? run_limited(limit_mb, r.args, cwd) : cli_run_program(CORVANE_BIN, r.args, "", cwd);
}

}  // namespace

THREAD_TEST(MemoryLimits, EveryRunPassesAsWithoutALimitOrSaysItRanOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than these limits leave";
#else
    scratch_dir dir;
    const std::string big = dir.file("big.bam"), unsorted = dir.file("unsorted.bam");
    sam_text_to_bam(long_cigar_sam(12), big);
    // Twice the sort's budget of 4 x 5 MB: its threads write temporary files.
    sam_text_to_bam(generated_sam({"-n", "100000", "-t", "basic", "-s", "5"}), unsorted);
    std::vector<std::string> parts;
    for (int i = 0; i < 20; ++i) {
        parts.push_back(dir.file("part" + std::to_string(i) + ".bam"));
        // Merged together: one length per reference.
        sam_text_to_bam(with_reference_length(
                            generated_sam({"-S", "-n", "500", "-t", "basic", "-s", std::to_string(60 + i)}), 100000),
                        parts.back());
    }
    dip_options o;
    o.ref_len = 4000;
    o.n_samples = 2;
    const dip_data d = dip_generate(o);
    const std::string fasta = dir.file("ref.fa"), reads0 = dir.file("s0.bam"), reads1 = dir.file("s1.bam");
    write_file(fasta, dip_fasta(d));
    ASSERT_EQ(cli_run({"faidx", fasta}).status, 0);
    sam_text_to_bam(dip_sam(d, 2, 0), reads0);
    sam_text_to_bam(dip_sam(d, 2, 1), reads1);
    // Pairs sorted by coordinate and grouped by name, for duplicate removal and mate fixing; the
    // viewer reads the diploid reads through their index.
    const std::string pairs = dir.file("pairs.bam"), by_name = dir.file("by_name");
    sam_text_to_bam(generated_sam({"-S", "-p", "-n", "20000", "-t", "basic", "-s", "7"}), pairs);
    ASSERT_EQ(cli_run({"sort", "-n", pairs, by_name}).status, 0);
    ASSERT_EQ(cli_run({"index", reads0}).status, 0);

    const std::string view = "[main_samview] out of memory.", sort = "[bam_sort_core] out of memory",
                      merge = "[bam_merge_core] out of memory", pileup = "[mpileup] out of memory";
    const std::string sorted = dir.file("sorted"), merged = dir.file("merged.bam"), models = dir.file("M");
    std::vector<std::string> all_parts = {"merge", "-f", merged};
    all_parts.insert(all_parts.end(), parts.begin(), parts.end());
    std::vector<std::string> all_parts_threaded = all_parts;
    all_parts_threaded.insert(all_parts_threaded.begin() + 1, {"-@", "4"});
    const std::vector<std::string> model_files = {models + "B.bcf", models + "E.bcf", models + "_.bcf"};
    // Region reads, index builds and whole reads of the other commands: the index of many
    // contigs, records too long for a small limit, and a reference for the long records.
    const std::string many = dir.file("many.bam"), idx = dir.file("idx.bai"), contig = dir.file("c.bed");
    const std::string long_bed = dir.file("l.bed"), long_ref = dir.file("long.fa");
    sam_text_to_bam(many_references_sam(20000), many);
    ASSERT_EQ(cli_run({"index", many}).status, 0);
    ASSERT_EQ(cli_run({"index", big}).status, 0);
    write_file(contig, "c5\t0\t100\n");
    write_file(long_bed, "chr1\t0\t1000\n");
    std::mt19937_64 rng(64);
    write_file(long_ref, fasta_text({{"chr1", "", random_bases(rng, 70000), 60}}, "\n", nullptr));
    ASSERT_EQ(cli_run({"faidx", long_ref}).status, 0);
    std::vector<std::string> calmd_lines = {"[bam_fillmd] out of memory.", "[fai_load] out of memory.",
                                            "[fai_read] out of memory."};
    for (int i = 0; i < 12; ++i)
        calmd_lines.push_back("[bam_fillmd] out of memory at read 'r" + std::to_string(i) + "'.");
    const std::string depth = "[main_depth] out of memory", bedcov = "[main_bedcov] out of memory";
    const std::string dedup = dir.file("dedup.bam"), fixed = dir.file("fixed.bam"), haps = dir.file("haps");
    const std::string rmdup = "[bam_rmdup] out of memory.", phase = "[main_phase] out of memory",
                      cut = "[main_cut_target] out of memory", tview = "[bam_tview] out of memory.";
    // The FASTA index says it ran out before the command does.
    const std::vector<std::string> with_fasta = {"[fai_load] out of memory.", "[fai_read] out of memory."};
    auto plus = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const std::vector<limited_run> runs = {
        {"view", {"view", big}, {}, {view}},
        {"view -@ 8", {"view", "-@", "8", big}, {}, {view}, 0},
        {"view -b", {"view", "-b", big}, {}, {view}},
        {"view -b -@ 8", {"view", "-b", "-@", "8", big}, {}, {view}, 2},
        // The final merge of a sort says it in the sort's words, as the sort does everywhere.
        {"sort -@ 4 -m 5M", {"sort", "-@", "4", "-m", "5M", unsorted, sorted}, {sorted + ".bam"}, {sort}},
        {"merge", all_parts, {merged}, {merge}},
        {"merge -@ 4", all_parts_threaded, {merged}, {merge}, 5},
        {"mpileup", {"mpileup", "-f", fasta, reads0, reads1}, {}, {"[mpileup2] out of memory"}},
        {"mpileup -g", {"mpileup", "-g", "-f", fasta, reads0, reads1}, {}, {pileup}},
        {"mpileup -g --multimodel -T",
         {"mpileup", "-g", "--multimodel", models, "-T", "-f", fasta, reads0, reads1},
         model_files,
         {pileup}},
        {"view of a region", {"view", many, "c5:1-1000"}, {}, {view}},
        {"view of a region of long records", {"view", big, "chr1:1-1000"}, {}, {view}},
        {"index", {"index", many, idx}, {idx}, {"[bam_index_build2] out of memory."}},
        {"idxstats", {"idxstats", many}, {}, {"[bam_idxstats] out of memory."}},
        {"depth -r", {"depth", "-r", "c5:1-100", many}, {}, {depth}},
        {"depth -r of long records", {"depth", "-r", "chr1:1-1000", big}, {}, {depth}},
        {"bedcov", {"bedcov", contig, many}, {}, {bedcov}},
        {"bedcov of long records", {"bedcov", long_bed, big}, {}, {bedcov}},
        {"flagstat", {"flagstat", big}, {}, {"[bam_flagstat] out of memory."}},
        {"bam2fq", {"bam2fq", big}, {}, {"[main_bam2fq] out of memory."}},
        {"calmd", {"calmd", big, long_ref}, {}, calmd_lines},
        {"calmd -e -b", {"calmd", "-e", "-b", big, long_ref}, {}, calmd_lines},
        {"bamshuf", {"bamshuf", unsorted, sorted}, {sorted + ".bam"}, {"[bamshuf] out of memory."}},
        {"rmdup", {"rmdup", pairs, dedup}, {dedup}, {rmdup}},
        {"rmdup -S", {"rmdup", "-S", pairs, dedup}, {dedup}, {rmdup}},
        {"rmdup -s", {"rmdup", "-s", pairs, dedup}, {dedup}, {rmdup}},
        {"fixmate", {"fixmate", by_name + ".bam", fixed}, {fixed}, {"[bam_mating] out of memory."}},
        {"phase", {"phase", reads0}, {}, {phase}},
        {"phase -b", {"phase", "-b", haps, reads0}, {haps + ".0.bam", haps + ".1.bam", haps + ".chimera.bam"}, {phase}},
        {"targetcut", {"targetcut", reads0}, {}, {cut}},
        {"targetcut -f", {"targetcut", "-f", fasta, reads0}, {}, plus({cut}, with_fasta)},
        {"tview -d H", {"tview", "-d", "H", "-p", "chr1:200", reads0, fasta}, {}, plus({tview}, with_fasta)},
        {"tview -d T", {"tview", "-d", "T", "-p", "chr1:200", reads0, fasta}, {}, plus({tview}, with_fasta)},
        {"tview on a terminal", {"tview", reads0, fasta}, {}, plus({tview}, with_fasta), -1, true},
    };

    std::vector<std::vector<bool>> passed(runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
        const limited_run& r = runs[k];
        const cli_result want = run_capped(r, 0, dir.path());
        ASSERT_EQ(want.status, 0) << r.name << ": " << want.err;
        std::vector<std::string> want_files;
        for (const std::string& f : r.outputs) want_files.push_back(read_file(f));
        const std::vector<std::string> want_lines = lines_of(want.err);
        const std::set<std::string> before = names_in(dir.path());
        for (int limit : kLimits) {
            for (const std::string& f : r.outputs) std::remove(f.c_str());
            const cli_result got = run_capped(r, limit, dir.path());
            const std::string what = r.name + " under " + std::to_string(limit) + " MB";
            passed[k].push_back(got.status == 0);
            if (got.status == 0) {
                EXPECT_TRUE(got.out == want.out) << what;
                EXPECT_EQ(got.err, want.err) << what;
                for (size_t i = 0; i < r.outputs.size(); ++i)
                    EXPECT_TRUE(read_file(r.outputs[i]) == want_files[i]) << what << ": " << r.outputs[i];
            } else {
                EXPECT_EQ(got.status, 1) << what << ": " << got.err;
                // The lines of a run that has its memory, and the out-of-memory message: nothing
                // about a damaged input, a failed write or an exception.
                bool said = false;
                for (const std::string& line : lines_of(got.err)) {
                    const bool memory =
                        std::find(r.memory_lines.begin(), r.memory_lines.end(), line) != r.memory_lines.end();
                    said = said || memory;
                    EXPECT_TRUE(memory || std::find(want_lines.begin(), want_lines.end(), line) != want_lines.end())
                        << what << ": " << line;
                }
                EXPECT_TRUE(said) << what << ": " << got.err;
                // A BGZF output (BAM, BCF) cut short lacks its end-of-file block.
                if (!r.outputs.empty() || std::find(r.args.begin(), r.args.end(), "-b") != r.args.end() ||
                    std::find(r.args.begin(), r.args.end(), "-g") != r.args.end()) {
                    EXPECT_FALSE(ends_with_eof_block(got.out)) << what;
                }
                for (const std::string& f : r.outputs) {
                    // An index is written whole or not at all.
                    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".bai") == 0) {
                        EXPECT_FALSE(names_in(dir.path()).count(f.substr(dir.path().size() + 1))) << what << ": " << f;
                    }
                    if (names_in(dir.path()).count(f.substr(dir.path().size() + 1))) {
                        EXPECT_FALSE(ends_with_eof_block(read_file(f))) << what << ": " << f;
                    }
                }
            }
            // Nothing but the outputs is left: no temporary file of a sort.
            std::set<std::string> after = names_in(dir.path());
            for (const std::string& f : r.outputs) after.erase(f.substr(dir.path().size() + 1));
            std::set<std::string> left;
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                                std::inserter(left, left.begin()));
            EXPECT_TRUE(left.empty()) << what << ": " << *left.begin();
        }
    }
    for (size_t k = 0; k < runs.size(); ++k) {
        // Passing is monotone in the limit.
        const auto first = std::find(passed[k].begin(), passed[k].end(), true);
        ASSERT_NE(first, passed[k].end()) << runs[k].name << " passes under no limit of the table";
        for (auto p = first; p != passed[k].end(); ++p)
            EXPECT_TRUE(*p) << runs[k].name << " fails under " << kLimits[(size_t)(p - passed[k].begin())]
                            << " MB but passes under " << kLimits[(size_t)(first - passed[k].begin())] << " MB";
        // With threads, the run passes under twice the smallest limit the run without them needs.
        const int alone = runs[k].without_threads;
        if (alone < 0) continue;
        const size_t needs =
            (size_t)(std::find(passed[alone].begin(), passed[alone].end(), true) - passed[alone].begin());
        for (size_t i = 0; i < kLimits.size(); ++i)
            if (needs < kLimits.size() && kLimits[i] >= 2 * kLimits[needs]) {
                EXPECT_TRUE(passed[k][i]) << runs[k].name << " fails under " << kLimits[i] << " MB where "
                                          << runs[alone].name << " passes under " << kLimits[needs] << " MB";
            }
    }
#endif
}
