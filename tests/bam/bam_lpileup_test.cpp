#include "bam/bam_lpileup.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "bam/pileup_fixture.h"

namespace {

struct levels {
    std::map<std::string, int> row;  // read name -> its row
    bool consistent = true;          // every read kept its row over all its columns
    std::vector<int> highest;        // highest row per column
};

int record_levels(uint32_t, uint32_t, int n, const bam_pileup_entry* pl, void* data)
{
    auto* out = static_cast<levels*>(data);
    int top = 0;
    for (int i = 0; i < n; ++i) {
        auto [it, fresh] = out->row.emplace(bam1_qname(pl[i].b), pl[i].level);
        if (!fresh && it->second != pl[i].level) out->consistent = false;
        top = std::max(top, pl[i].level);
    }
    out->highest.push_back(top);
    return 0;
}

// A read covering columns [first, last].
read_spec span(const std::string& name, int first, int last)
{
    return {name, 0, first, std::to_string(last - first + 1) + "M"};
}

levels run(const std::vector<read_spec>& reads)
{
    levels out;
    bam_lplbuf* tv = bam_lplbuf_init(record_levels, &out);
    for (const read_spec& r : reads) EXPECT_EQ(bam_lplbuf_push(make_read(r).get(), tv), 0);
    EXPECT_EQ(bam_lplbuf_push(nullptr, tv), 0);
    bam_lplbuf_destroy(tv);
    EXPECT_TRUE(out.consistent);
    return out;
}

TEST(LevelPileup, RowAssignment)
{
    const struct {
        const char* what;
        std::vector<read_spec> reads;
        std::map<std::string, int> rows;
    } cases[] = {
        {"overlapping reads stack up",
         {span("a", 1, 20), span("b", 2, 20), span("c", 3, 20)},
         {{"a", 1}, {"b", 2}, {"c", 3}}},
        // b's row 2 is freed at column 10 and ready again two columns later.
        {"a freed row waits two columns",
         {span("a", 1, 30), span("b", 1, 10), span("c", 11, 30), span("d", 12, 30)},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 2}}},
        {"the lowest ready row is taken first",
         {span("a", 1, 40), span("b", 1, 5), span("c", 1, 6), span("d", 1, 40), span("e", 10, 40), span("f", 11, 40)},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 2}, {"f", 3}}},
        // When the column's highest row drops to 2, the free rows 3 and 4 are forgotten: new reads
        // take 3, 4 and 5 as new rows, where kept free rows would hand out row 3 twice.
        {"rows above the highest row are dropped",
         {span("a", 1, 30), span("b", 1, 30), span("c", 1, 5), span("d", 1, 8), span("e", 20, 30), span("f", 20, 30),
          span("g", 20, 30)},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 3}, {"f", 4}, {"g", 5}}},
        // A read of one column gives its row back like any finished read.
        {"a single-column read frees its row",
         {span("a", 1, 30), span("b", 3, 3), span("c", 4, 30), span("d", 5, 30)},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.reads).row, c.rows) << c.what;
}

TEST(LevelPileup, ResetStartsANewWindow)
{
    levels out;
    bam_lplbuf* tv = bam_lplbuf_init(record_levels, &out);
    for (const read_spec& r : {span("a", 100, 120), span("b", 101, 120), span("c", 102, 120)})
        EXPECT_EQ(bam_lplbuf_push(make_read(r).get(), tv), 0);
    EXPECT_EQ(bam_lplbuf_push(nullptr, tv), 0);
    EXPECT_EQ(out.row["c"], 3);
    bam_lplbuf_reset(tv);
    out.row.clear();
    for (const read_spec& r : {span("x", 50, 60), span("y", 55, 60)})
        EXPECT_EQ(bam_lplbuf_push(make_read(r).get(), tv), 0);
    EXPECT_EQ(bam_lplbuf_push(nullptr, tv), 0);
    EXPECT_EQ(out.row, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
    // Unsorted input is refused like in the plain pileup.
    bam_lplbuf_reset(tv);
    EXPECT_EQ(bam_lplbuf_push(make_read(span("p", 10, 12)).get(), tv), 0);
    EXPECT_EQ(bam_lplbuf_error(tv), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_lplbuf_push(make_read(span("q", 5, 12)).get(), tv), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not sorted"), std::string::npos);
    EXPECT_EQ(bam_lplbuf_error(tv), 1);
    testing::internal::CaptureStderr();
    bam_lplbuf_destroy(tv);
    testing::internal::GetCapturedStderr();
}

TEST(LevelPileup, ManyReadsKeepTheirRowsAndStayCompact)
{
    // Staggered reads of 10 columns, one starting at every column: at most 10 overlap, so rows
    // never exceed 12 (10 in use plus the two-column wait).
    std::vector<read_spec> reads;
    for (int i = 0; i < 500; ++i) reads.push_back(span("r" + std::to_string(i), i, i + 9));
    const levels out = run(reads);
    EXPECT_EQ(out.row.size(), 500u);
    int top = 0;
    for (int h : out.highest) top = std::max(top, h);
    EXPECT_LE(top, 12);
}

int no_memory_for_columns(uint32_t, uint32_t, int, const bam_pileup_entry*, void*) { throw std::bad_alloc(); }

TEST(LevelPileup, MemoryThatRunsOutInAColumnFailsThePushesUntilTheNextWindow)
{
    bam_lplbuf* tv = bam_lplbuf_init(no_memory_for_columns, nullptr);
    EXPECT_EQ(bam_lplbuf_push(make_read(span("a", 1, 3)).get(), tv), 0);
    // b lies past a's columns, which are finished and handed on: the callback throws there.
    EXPECT_EQ(bam_lplbuf_push(make_read(span("b", 10, 12)).get(), tv), -1);
    EXPECT_EQ(bam_lplbuf_error(tv), BAM_PLP_NO_MEMORY);
    EXPECT_EQ(bam_lplbuf_push(make_read(span("c", 20, 22)).get(), tv), -1);
    // Memory is not the input's fault: a new window starts clean.
    bam_lplbuf_reset(tv);
    EXPECT_EQ(bam_lplbuf_error(tv), 0);
    EXPECT_EQ(bam_lplbuf_push(make_read(span("d", 30, 32)).get(), tv), 0);
    testing::internal::CaptureStderr();
    bam_lplbuf_reset(tv);
    bam_lplbuf_destroy(tv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
