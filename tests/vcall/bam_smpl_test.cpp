/*
 * Checks how a sample table turns the @RG lines of several inputs' headers into sample ids. A list
 * of cases drives the first test: each case adds its inputs in order to a fresh table, compares
 * the resulting name list, then queries the table by input and read group and by input alone. An
 * id is an index into that name list, so the order of the inputs decides the expected numbers. The
 * second test walks one header with the line helpers and needs no table.
 */
#include "vcall/bam_smpl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Input {
    const char* name;
    const char* header;  // null: none given
};

struct Lookup {
    const char* input;
    // With a null key, an input with one usable @RG line expects that line's sample, while one
    // with several expects -1, even where they all name the same sample.
    const char* rg;  // null: the input's own key
    int id;
};

struct Case {
    const char* what;
    std::vector<Input> inputs;
    // In the order the names first turn up. Where inputs share a name, 1.bam brings x and z as 0
    // and 1, 2.bam's x reuses 0, and 3.bam, given without a header, adds its own name as 2.
    std::vector<std::string> samples;
    std::vector<Lookup> lookups;
    // An input that was never added also expects -1, such as c.bam in the first case.
    std::vector<std::pair<const char*, int>> holders;  // input -> its one sample, -1 for several
};

}  // namespace

TEST(bam_smpl, SampleTables)
{
    const Case cases[] = {
        {"two inputs without read groups",
         {{"a.bam", "@HD\tVN:1.0\n@SQ\tSN:c\tLN:9\n"}, {"b.bam", ""}},
         {"a.bam", "b.bam"},
         {{"a.bam", nullptr, 0}, {"b.bam", nullptr, 1}, {"a.bam", "x", -1}},
         {{"a.bam", 0}, {"b.bam", 1}, {"c.bam", -1}}},
        {"two read groups in one input",
         {{"in.bam", "@SQ\tSN:c\tLN:9\n@RG\tID:a\tSM:x\tPL:P\n@RG\tID:b\tSM:y\n"}},
         {"x", "y"},
         {{"in.bam", "a", 0}, {"in.bam", "b", 1}, {"in.bam", nullptr, -1}, {"in.bam", "c", -1}},
         {{"in.bam", -1}}},
        {"one sample over two read groups",
         {{"1.bam", "@RG\tID:l1\tSM:x\n@RG\tID:l2\tSM:x\n"}, {"2.bam", "@RG\tID:l1\tSM:y\n@RG\tID:l2\tSM:y\n"}},
         {"x", "y"},
         {{"1.bam", "l1", 0}, {"1.bam", "l2", 0}, {"2.bam", "l2", 1}, {"1.bam", nullptr, -1}},
         {{"1.bam", 0}, {"2.bam", 1}}},
        {"a single read group also takes reads without RG",
         {{"in.bam", "@RG\tID:a\tSM:x"}},
         {"x"},
         {{"in.bam", "a", 0}, {"in.bam", nullptr, 0}},
         {{"in.bam", 0}}},
        {"inputs sharing a sample name",
         {{"1.bam", "@RG\tID:r1\tSM:x\n@RG\tID:r2\tSM:z\n"}, {"2.bam", "@RG\tSM:x\tID:r1\n"}, {"3.bam", nullptr}},
         {"x", "z", "3.bam"},
         {{"1.bam", "r1", 0}, {"1.bam", "r2", 1}, {"2.bam", "r1", 0}, {"2.bam", nullptr, 0}, {"3.bam", nullptr, 2}},
         {{"1.bam", -1}, {"2.bam", 0}, {"3.bam", 2}}},
        {"a duplicate ID keeps its first sample",
         {{"in.bam", "@RG\tID:a\tSM:x\n@RG\tID:a\tSM:y\n"}},
         {"x"},
         {{"in.bam", "a", 0}, {"in.bam", nullptr, -1}},
         {{"in.bam", 0}}},
        {"an input given twice adds nothing",
         {{"in.bam", "@RG\tID:a\tSM:x\n@RG\tID:b\tSM:y\n"}, {"in.bam", "@RG\tID:a\tSM:x\n@RG\tID:b\tSM:y\n"}},
         {"x", "y"},
         {{"in.bam", "a", 0}, {"in.bam", "b", 1}, {"in.bam", nullptr, -1}},
         {{"in.bam", -1}}},
        {"ignored headers (-R) name samples after the inputs",
         {{"1.bam", nullptr}, {"2.bam", nullptr}},
         {"1.bam", "2.bam"},
         {{"1.bam", nullptr, 0}, {"2.bam", nullptr, 1}, {"1.bam", "a", -1}},
         {{"1.bam", 0}, {"2.bam", 1}}},
        {"tags are taken from the read group's own line only",
         {{"in.bam", "@RG\tID:a\tPL:P\n@RG\tID:b\tSM:y\n"}},
         {"y"},
         {{"in.bam", "b", 0}, {"in.bam", "a", -1}, {"in.bam", nullptr, 0}},
         {{"in.bam", 0}}},
        {"an @RG line without ID or SM is no read group",
         {{"in.bam", "@RG\tID:a\n@CO\t@RG\tID:c\tSM:w\n"}},
         {"in.bam"},
         {{"in.bam", nullptr, 0}, {"in.bam", "a", -1}, {"in.bam", "c", -1}},
         {{"in.bam", 0}}},
        {"values end at a tab, a newline or the end of the text",
         {{"p/in.bam", "@RG\tID:a b\tSM:s 1\tLB:l\n@RG\tSM:s 2\tID:z"}},
         {"s 1", "s 2"},
         {{"p/in.bam", "a b", 0}, {"p/in.bam", "z", 1}},
         {{"p/in.bam", -1}, {"p/in", -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sample_table* sm = bam_smpl_init();
        for (const Input& in : c.inputs) {
            // The copy lets the check after the call show that the header text was left unchanged.
            // A null header is passed on as null, not as an empty text.
            std::string copy = in.header ? in.header : "";
            EXPECT_EQ(bam_smpl_add(sm, in.name, in.header ? copy.c_str() : nullptr), 0);
            if (in.header) {
                EXPECT_EQ(copy, in.header);
            }
        }
        // Stops the test on a mismatch, because the loop below indexes c.samples up to sm->n.
        ASSERT_EQ(sm->n, int(c.samples.size()));
        EXPECT_GE(sm->m, sm->n);
        for (int i = 0; i < sm->n; ++i) EXPECT_EQ(sm->names[i], c.samples[i]);
        // One buffer serves all lookups of a case. It belongs to the caller, who frees it once
        // after the last lookup.
        kstring scratch{0, 0, nullptr};
        for (const Lookup& l : c.lookups) {
            EXPECT_EQ(bam_smpl_rg2smid(sm, l.input, l.rg, &scratch), l.id)
                << l.input << " " << (l.rg ? l.rg : "(none)");
        }
        std::free(scratch.s);
        for (const auto& h : c.holders) EXPECT_EQ(bam_smpl_input_sample(sm, h.first), h.second) << h.first;
        bam_smpl_destroy(sm);
    }
    bam_smpl_destroy(nullptr);
}

TEST(bam_smpl, ReadGroupLineHelpers)
{
    // The @CO line holds @RG away from the line's start and must be skipped. The last line has no
    // ID and an empty PL.
    const char* text = "@HD\tVN:1.0\n@RG\tID:a\tPL:ILLUMINA\n@CO\tx @RG\n@RG\tPL:\n";
    std::vector<std::pair<std::string, bool>> seen;  // (ID, has PL) of each @RG line
    for (const char* p = bam_smpl_next_rg(text); p;) {
        size_t len;
        const char* id = bam_smpl_rg_tag(p, "ID", &len);
        // Copied before the next call, which writes to the same len.
        std::string idv = id ? std::string(id, len) : "-";
        // An empty value is still a found tag: the pointer is not null and the length is 0. The
        // last line therefore gives "-=", not "-".
        const char* pl = bam_smpl_rg_tag(p, "PL", &len);
        seen.emplace_back(idv + (pl ? "=" + std::string(pl, len) : ""), pl != nullptr);
        // Searching again from p would find the same line, so the walk goes on behind its newline
        // and ends where there is none.
        const char* nl = std::strchr(p, '\n');
        p = nl ? bam_smpl_next_rg(nl + 1) : nullptr;
    }
    std::vector<std::pair<std::string, bool>> want = {{"a=ILLUMINA", true}, {"-=", true}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(bam_smpl_next_rg(""), nullptr);
    EXPECT_EQ(bam_smpl_next_rg("@HD\n @RG\tID:a\n"), nullptr);
}
