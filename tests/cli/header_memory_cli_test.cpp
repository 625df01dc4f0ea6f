// A header whose lines cannot all be parsed under an address-space limit: a 6,000,000-byte @CO
// line (legal SAM) before the @RG and @SQ lines. The parse is whole or not at all, so a command
// that asks the header's dictionary either gives the answer of a run with its memory or says it
// ran out of memory with status 1: never an answer from the lines before the long one (a library
// filter that selects nothing, a header file without its references).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

// Limits in KB: 1 MB apart from one where the program barely starts to past the few MB that the
// long line's parse needs on top of the header's text, then ones with room to spare.
std::vector<int> limits()
{
    std::vector<int> out;
    for (int mb = 14; mb <= 40; ++mb) out.push_back(mb * 1024);
    for (int mb : {48, 64}) out.push_back(mb * 1024);
    return out;
}

cli_result run_limited(int kb, const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> sh = {"-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\"", CORVANE_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    return cli_run_program("/bin/sh", sh, "", cwd);
}

// A header text of a long comment first; then the references and read groups g0..g3, where g1
// and g3 are library l1. `first` lines go before the comment.
std::string long_comment_header(const std::string& first)
{
    return "@HD\tVN:1.4\tSO:coordinate\n" + first + "@CO\t" + std::string(6000000, 'x') +
           "\n@SQ\tSN:c2\tLN:100000\n@RG\tID:g0\tLB:l0\n@RG\tID:g1\tLB:l1\n@RG\tID:g2\tLB:l0\n@RG\tID:g3\tLB:l1\n";
}

// 20,000 records, read group g(i mod 4): half of them in library l1.
std::string records(const std::string& ref)
{
    std::string sam;
    for (int i = 0; i < 20000; ++i)
        sam += "r" + std::to_string(i) + "\t0\t" + ref + "\t" + std::to_string(1 + 4 * i) + "\t60\t10M\t*\t0\t0\t" +
               "ACGTACGTAC\tIIIIIIIIII\tRG:Z:g" + std::to_string(i % 4) + "\n";
    return sam;
}

struct capped_case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> out_of_memory;  // the lines that may end a run out of memory (their starts)
    std::string want_out;                    // standard output of a run with its memory
};

// The last line of a text, without its line break.
std::string last_line(const std::string& text)
{
    const std::string t = !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

}  // namespace

TEST(HeaderMemory, AHeaderParsedInPartIsNeverTakenForTheWhole)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than these limits leave";
#else
    scratch_dir dir;
    const std::string sam = long_comment_header("@SQ\tSN:c1\tLN:100000\n") + records("c1");
    write_file(dir.file("x.sam"), sam);
    sam_text_to_bam(sam, dir.file("x.bam"));
    sam_text_to_bam(sam, dir.file("y.bam"));
    // A header file for merge whose references all follow the long comment.
    write_file(dir.file("h.sam"), "@HD\tVN:1.4\tSO:coordinate\n@CO\t" + std::string(6000000, 'x') +
                                      "\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n");
    write_file(dir.file("ids.txt"), "g1 g3\n");
    const std::string view_line = "[main_samview] out of memory.";
    // The SAM reader stops the process with its own line when the header text itself cannot grow.
    const std::string text_line = "realloc failed to alloc ";
    const std::vector<capped_case> cases = {
        {"view -c -l l1", {"view", "-c", "-l", "l1", "x.bam"}, {view_line}, "10000\n"},
        {"view -S -c -l l1", {"view", "-S", "-c", "-l", "l1", "x.sam"}, {view_line, text_line}, "10000\n"},
        {"view -S -c", {"view", "-S", "-c", "x.sam"}, {view_line, text_line}, "20000\n"},
        {"view -c -R", {"view", "-c", "-R", "ids.txt", "x.bam"}, {view_line}, "10000\n"},
        {"merge -h",
         {"merge", "-f", "-h", "h.sam", "m.bam", "x.bam", "y.bam"},
         {"[bam_merge_core] out of memory", text_line},
         ""},
    };
    for (const capped_case& c : cases) {
        const cli_result want = cli_run_program(CORVANE_BIN, c.args, "", dir.path());
        ASSERT_EQ(want.status, 0) << c.what << ": " << want.err;
        ASSERT_EQ(want.out, c.want_out) << c.what;
        const std::string want_merged = c.what == "merge -h" ? bgzf_content(dir.file("m.bam")) : "";
        int failed = 0, passed = 0;
        for (int kb : limits()) {
            const std::string what = c.what + " under " + std::to_string(kb) + " KB";
            std::remove(dir.file("m.bam").c_str());
            const cli_result got = run_limited(kb, c.args, dir.path());
            if (got.status == 0) {
                ++passed;
                EXPECT_EQ(got.out, want.out) << what;
                EXPECT_EQ(got.err, want.err) << what;
                if (!want_merged.empty()) {
                    EXPECT_TRUE(bgzf_content(dir.file("m.bam")) == want_merged) << what;
                }
                continue;
            }
            ++failed;
            EXPECT_EQ(got.status, 1) << what << ": " << got.err;
            EXPECT_EQ(got.out, "") << what;  // never a count
            // The header may have been read (and said) before memory ran out.
            const std::string last = last_line(got.err);
            bool said = false;
            for (const std::string& line : c.out_of_memory)
                said = said || last == line || (line.back() == ' ' && last.compare(0, line.size(), line) == 0);
            EXPECT_TRUE(said) << what << ": " << got.err;
            EXPECT_EQ(got.err.find("[nextline]"), std::string::npos) << what;
        }
        EXPECT_GT(failed, 0) << c.what << " passes under every limit";
        EXPECT_GT(passed, 0) << c.what << " passes under no limit";
    }
#endif
}
