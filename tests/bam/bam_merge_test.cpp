// The natural name order, and that each merge and sort keeps its own order when several run at
// once in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bam/bam_merge.h"
#include "bam/bam_sort.h"
#include "testutil/bam_files.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"

namespace {

int sign(int x) { return (x > 0) - (x < 0); }

// The record lines of SAM text (the header lines dropped).
std::string records_of(const std::string& sam)
{
    std::string out;
    for (size_t at = 0; at < sam.size();) {
        size_t end = sam.find('\n', at);
        end = end == std::string::npos ? sam.size() : end + 1;
        if (sam[at] != '@') out.append(sam, at, end - at);
        at = end;
    }
    return out;
}

}  // namespace

TEST(StrnumCmp, NaturalOrderOfReadNames)
{
    struct pair_case {
        const char* a;
        const char* b;
        int expected;  // sign of strnum_cmp(a, b)
    };
    const pair_case cases[] = {
        {"r2", "r10", -1},
        {"r007", "r7", -1},  // equal numbers: more leading zeros first
        {"r00", "r0", -1},   // zero itself
        {"r1a", "r1b", -1},
        {"r01b", "r1a", -1},  // the zeros decide before the letters after the number
        {"read9", "read9", 0},
        {"a", "ab", -1},
        {"", "", 0},
        {"", "a", -1},
        {"x19y", "x19z", -1},
        {"x1", "xa", -1},  // a digit against a letter: byte values
        {"q:12:3", "q:12:20", -1},
        {"r99", "r123456789012345678901234567890", -1},  // longer than any machine number
        {"r123456789012345678901234567891", "r123456789012345678901234567890", 1},
        {"r\xe9", "r~", 1},  // bytes above 127 are unsigned
        {"9", "10", -1},
        {"a10b2", "a10b10", -1},
    };
    for (const pair_case& c : cases) {
        EXPECT_EQ(sign(strnum_cmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(strnum_cmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

// A by-name merge and a coordinate sort, each run over and over in its own thread at the same
// time, keep their own orders: an order shared by the process would have the merge refuse its
// inputs as out of order, or the sort write its records in name order.
THREAD_TEST(MergeOrder, ConcurrentRunsKeepTheirOwnOrder)
{
    scratch_dir dir;
    const std::string header = "@SQ\tSN:c1\tLN:5000\n";
    // r1 .. r60 in name order, scattered over the reference: the two orders differ throughout.
    std::vector<std::pair<int, std::string>> recs;
    std::string by_name, odd, even;
    for (int i = 1; i <= 60; ++i) {
        const int pos = 1 + (i * 877) % 4000;
        const std::string line =
            "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(pos) + "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
        recs.push_back({pos, line});
        by_name += line;
        (i % 2 ? odd : even) += line;
    }
    std::sort(recs.begin(), recs.end());
    std::string by_coordinate;
    for (const auto& r : recs) by_coordinate += r.second;
    sam_text_to_bam(header + odd, dir.file("odd.bam"));
    sam_text_to_bam(header + even, dir.file("even.bam"));
    sam_text_to_bam(header + by_name, dir.file("names.bam"));

    const int kRuns = 25;
    std::vector<int> merged(kRuns, -2), sorted(kRuns, -2);
    std::thread merging([&] {
        std::string in[] = {dir.file("odd.bam"), dir.file("even.bam")};
        char* names[] = {&in[0][0], &in[1][0]};
        for (int k = 0; k < kRuns; ++k) {
            const std::string out = dir.file("m" + std::to_string(k) + ".bam");
            bam_merge_options o;
            o.by_qname = 1;
            o.out = out.c_str();
            o.n_in = 2;
            o.in = names;
            merged[k] = bam_merge_run(&o);
        }
    });
    std::thread sorting([&] {
        const std::string in = dir.file("names.bam");
        for (int k = 0; k < kRuns; ++k) {
            const std::string prefix = dir.file("s" + std::to_string(k));
            bam_sort_options o;
            o.in = in.c_str();
            o.prefix = prefix.c_str();
            sorted[k] = bam_sort_run(&o);
        }
    });
    merging.join();
    sorting.join();
    for (int k = 0; k < kRuns; ++k) {
        ASSERT_EQ(merged[k], 0) << "merge " << k;
        ASSERT_EQ(sorted[k], 0) << "sort " << k;
        EXPECT_EQ(records_of(bam_to_sam_text(dir.file("m" + std::to_string(k) + ".bam"))), by_name) << "merge " << k;
        EXPECT_EQ(records_of(bam_to_sam_text(dir.file("s" + std::to_string(k) + ".bam"))), by_coordinate)
            << "sort " << k;
    }
}
