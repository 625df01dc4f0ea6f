// The copy-number tool under address-space limits, as a cluster scheduler sets one from a job's
// memory request: at every limit a run either writes the tables of the run without a limit or
// ends with status 1 and a line saying that memory ran out, never a damaged input, an unknown
// exception or a fault, and leaves none of its tables behind; a higher limit never fails where a
// lower one passes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/ravlex_fixture.h"
#include "testutil/bam_files.h"

namespace {

// Limits in KB, from one that leaves the tool little more than itself to ones with room to spare.
const std::vector<int> kLimits = {12288, 12544, 12800, 13056, 13312, 13568, 13824, 14336, 16384, 24576, 65536};

const std::vector<std::string> kEveryTable = {"_ratio.txt",      "_Aberrs",           "_ASCN.txt",
                                              "_normal_BAF.txt", "_normal_ratio.txt", "_normal_Aberrs"};

}  // namespace

TEST(RavlexMemoryLimits, EveryRunWritesTheTablesOrSaysItRanOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than these limits leave";
#else
    const auto lines_of = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    scratch_dir dir;
    generate_pair(dir.path(), {"-c", "3", "-L", "200000", "-d", "8", "-f", "both"});
    for (const char* sample : {"tumour", "normal"})
        sam_text_to_bam(read_file(dir.file(std::string(sample) + ".sam")), dir.file(std::string(sample) + ".bam"));
    const config_values common = {{"general/chrLenFile", dir.file("chr.len")},
                                  {"general/window", "5000"},
                                  {"general/ploidy", "2"},
                                  {"general/sex", "XX"},
                                  {"general/chrFiles", dir.file("chrs")},
                                  {"sample/mateOrientation", "0"},
                                  {"control/mateOrientation", "0"}};
    const struct {
        const char* what;
        const char* reads;  // the suffix of both samples' files
        config_values changes;
    } modes[] = {
        {
            "pileups and SNPs",
            ".pileup.gz",
            {{"sample/inputFormat", "pileup"},
             {"control/inputFormat", "pileup"},
             {"BAF/SNPfile", dir.file("snps.txt")},
             {"BAF/minimalCoveragePerPosition", "3"}},
        },
        {"BAM reads, GC content",
         ".bam",
         {{"sample/inputFormat", "BAM"}, {"control/inputFormat", "BAM"}, {"general/forceGCcontentNormalization", "1"}}},
    };
    for (const auto& mode : modes) {
        const std::string sample = dir.file(std::string("tumour") + mode.reads);
        // Each run in folders of its own, with its own copy of the control's reads: no count
        // cache of an earlier run spares it the counting.
        int runs = 0;
        const auto run = [&](int limit_kb, std::string& out) {
            out = dir.file("run" + std::to_string(++runs));
            mkdir(out.c_str(), 0777);
            mkdir((out + "/control").c_str(), 0777);
            const std::string control = out + "/control/normal" + mode.reads;
            write_file(control, read_file(dir.file(std::string("normal") + mode.reads)));
            config_values c = with(common, mode.changes);
            c = with(c, {{"general/outputDir", out}, {"sample/mateFile", sample}, {"control/mateFile", control}});
            write_file(out + "/c.conf", config_text(c));
            const std::string cap = limit_kb > 0 ? "ulimit -v " + std::to_string(limit_kb) + " && " : "";
            return std::make_pair(cli_run_program("/bin/sh", {"-c", cap + "exec \"$0\" ravlex -conf \"$1\"",
                                                              CORVANE_BIN, out + "/c.conf"}),
                                  control);
        };
        std::string unlimited;
        const auto want = run(0, unlimited);
        ASSERT_EQ(want.first.status, 0) << mode.what << ": " << want.first.err;
        const std::vector<std::string> want_lines = lines_of(want.first.err);
        std::vector<bool> passed;
        for (int limit : kLimits) {
            std::string out;
            const auto got = run(limit, out);
            const cli_result& r = got.first;
            const std::string what = std::string(mode.what) + " under " + std::to_string(limit) + " KB";
            const std::set<std::string> memory = {"Error: out of memory",
                                                  "Error: unable to read " + sample + ": out of memory",
                                                  "Error: unable to read " + got.second + ": out of memory"};
            passed.push_back(r.status == 0);
            if (r.status == 0) {
                for (const std::string& table : kEveryTable) {
                    const std::string path = "/tumour" + std::string(mode.reads) + table;
                    ASSERT_EQ(file_exists(out + path), file_exists(unlimited + path)) << what << ": " << table;
                    if (file_exists(out + path)) {
                        EXPECT_EQ(read_file(out + path), read_file(unlimited + path)) << what << ": " << table;
                    }
                }
                EXPECT_EQ(r.err, want.first.err) << what;
            } else {
                EXPECT_EQ(r.status, 1) << what << ": " << r.err;
                bool said = false;
                for (const std::string& line : lines_of(r.err)) {
                    said = said || memory.count(line) > 0;
                    EXPECT_TRUE(memory.count(line) ||
                                std::find(want_lines.begin(), want_lines.end(), line) != want_lines.end())
                        << what << ": " << line;
                }
                EXPECT_TRUE(said) << what << ": " << r.err;
                for (const std::string& table : kEveryTable)
                    EXPECT_FALSE(file_exists(out + "/tumour" + mode.reads + table)) << what << ": " << table;
            }
            // No table's temporary file is left.
            for (const std::string& name : folder_names(out))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << what << ": " << name;
        }
        // Passing is monotone in the limit, and the largest has room to spare.
        const auto first = std::find(passed.begin(), passed.end(), true);
        ASSERT_NE(first, passed.end()) << mode.what << " passes under no limit of the table";
        for (auto p = first; p != passed.end(); ++p)
            EXPECT_TRUE(*p) << mode.what << " fails under " << kLimits[(size_t)(p - passed.begin())]
                            << " KB but passes under " << kLimits[(size_t)(first - passed.begin())] << " KB";
    }
#endif
}
