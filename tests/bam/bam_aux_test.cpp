#include "bam/bam_aux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/sam_fixture.h"

namespace {

template <typename T> std::string raw(T v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// A record named "r" with no CIGAR, bases or qualities, and the given fields.
bam1* with_fields(const std::vector<std::pair<std::string, std::string>>& fields)
{
    bam1* b = bam_new1();
    b->core.l_qname = 2;
    bam_reserve1(b, 2);
    std::memcpy(b->data, "r", 2);
    b->data_len = 2;
    for (const auto& f : fields)
        bam_aux_append(b, f.first.c_str(), f.first[2], (int)f.second.size(),
                       reinterpret_cast<const uint8_t*>(f.second.data()));
    return b;
}

bam_header* header_of(const std::vector<std::string>& names, const char* text = "")
{
    bam_header* h = bam_header_init();
    h->n_targets = (int32_t)names.size();
    h->target_name = static_cast<char**>(std::malloc(sizeof(char*) * (names.size() + 1)));
    h->target_len = static_cast<uint32_t*>(std::calloc(names.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < names.size(); ++i) h->target_name[i] = strdup(names[i].c_str());
    h->text = strdup(text);
    h->l_text = (uint32_t)std::strlen(text);
    return h;
}

}  // namespace

TEST(bam_aux, GetWalksEveryValueSize)
{
    // bam_aux_append takes the type byte separately; the third character of each name is it.
    bam1* b = with_fields({{"XAA", "q"},
                           {"XdD", std::string(raw<double>(2.5))},
                           {"XDd", raw<double>(-4.25)},
                           {"XFf", raw<float>(0.5f)},
                           {"XBB", std::string("s") + raw<int32_t>(2) + raw<int16_t>(-3) + raw<int16_t>(9)},
                           {"XZZ", std::string("text\0", 5)},
                           {"XHH", std::string("AB\0", 3)},
                           {"XIi", raw<int32_t>(-70000)},
                           {"XUI", raw<uint32_t>(4000000000u)},
                           {"XsS", raw<uint16_t>(65535)},
                           {"XIc", raw<int8_t>(-5)}});  // a second XI: the first one is found
    EXPECT_EQ(bam_aux2A(bam_aux_get(b, "XA")), 'q');
    EXPECT_EQ(bam_aux2d(bam_aux_get(b, "XD")), -4.25);
    EXPECT_EQ(bam_aux2d(bam_aux_get(b, "Xd")), 0.0);  // stored type 'D' is not a d field
    EXPECT_EQ(bam_aux2f(bam_aux_get(b, "XF")), 0.5f);
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b, "XZ")), "text");
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b, "XH")), "AB");
    EXPECT_EQ(bam_aux2i(bam_aux_get(b, "XI")), -70000);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b, "XU")), (int32_t)4000000000u);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b, "Xs")), 65535);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b, "XZ")), 0);
    EXPECT_EQ(bam_aux2i(nullptr), 0);
    EXPECT_EQ(bam_aux2Z(bam_aux_get(b, "XI")), nullptr);
    EXPECT_EQ(bam_aux2A(bam_aux_get(b, "XZ")), 0);
    EXPECT_EQ(bam_aux2f(bam_aux_get(b, "XD")), 0.0f);
    EXPECT_EQ(bam_aux_get(b, "xi"), nullptr);  // tags are case-sensitive
    EXPECT_EQ(bam_aux_get_core(b, "XB"), bam_aux_get(b, "XB"));
    const uint8_t* arr = bam_aux_get(b, "XB");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], 'B');
    EXPECT_EQ(arr[1], 's');
    bam_free1(b);

    bam1* none = with_fields({});
    EXPECT_EQ(bam_aux_get(none, "XA"), nullptr);
    bam_free1(none);
}

TEST(bam_aux, DeleteAndDropOther)
{
    bam1* b = with_fields({{"AAZ", std::string("one\0", 4)}, {"BBi", raw<int32_t>(7)}, {"CCA", "c"}});
    const int32_t len0 = b->data_len;
    ASSERT_EQ(b->l_aux, 7 + 7 + 4);
    EXPECT_EQ(bam_aux_del(b, bam_aux_get(b, "BB")), 0);
    EXPECT_EQ(b->data_len, len0 - 7);
    EXPECT_EQ(bam_aux_get(b, "BB"), nullptr);
    EXPECT_EQ(bam_aux2A(bam_aux_get(b, "CC")), 'c');
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b, "AA")), "one");
    uint8_t stray = 'Z';
    EXPECT_EQ(bam_aux_del(b, &stray), -1);  // not a field of this record
    EXPECT_EQ(bam_aux_del(b, b->data + 1), -1);

    EXPECT_EQ(bam_aux_drop_other(b, bam_aux_get(b, "CC")), 0);
    EXPECT_EQ(b->l_aux, 4);
    EXPECT_EQ(b->data_len, 2 + 4);
    EXPECT_EQ(bam_aux2A(bam_aux_get(b, "CC")), 'c');
    EXPECT_EQ(bam_aux_get(b, "AA"), nullptr);

    EXPECT_EQ(bam_aux_del(b, bam_aux_get(b, "CC")), 0);  // the only field
    EXPECT_EQ(b->l_aux, 0);
    EXPECT_EQ(b->data_len, 2);
    bam_free1(b);

    b = with_fields({{"AAZ", std::string("one\0", 4)}, {"BBi", raw<int32_t>(7)}});
    EXPECT_EQ(bam_aux_drop_other(b, nullptr), 0);
    EXPECT_EQ(b->l_aux, 0);
    EXPECT_EQ(b->data_len, 2);
    bam_free1(b);
}

TEST(bam_aux, ParseRegion)
{
    bam_header* h = header_of({"chr1", "chr2", "HLA", "HLA:01", "x y", "dup", "dup", "c:1-2"});
    const int big = 1 << 29;
    struct {
        const char* text;
        int ret, tid, beg, end;
    } cases[] = {
        {"chr2", 0, 1, 0, big},
        {"chr2:100", 0, 1, 99, big},
        {"chr2:0-10", 0, 1, 0, 10},
        {"chr2:1,000-2,000", 0, 1, 999, 2000},
        {"chr2:200-100", -1, 1, 199, 100},
        {"chr2:-100", 0, 1, 0, 100},  // no start: from the first base
        {"chr2:", 0, 1, 0, big},
        {"chr2:100-", 0, 1, 99, big},  // an empty end: to the end, as no end
        {"chr2:1,000-", 0, 1, 999, big},
        {"chr2:-", 0, 1, 0, big},
        {"chr2:99999999999-99999999999", 0, 1, 2147483646, 2147483647},  // clamped
        {" chr2 : 5 - 9 ", 0, 1, 4, 9},                                  // white space is ignored when there is a colon
        {"chr1 ", -1, -1, -1, -1},  // without a colon the text is looked up as written
        {"HLA:01", 0, 2, 0, big},   // HLA is a target: :01 is an interval
        {"HLA:01:5-6", 0, 3, 4, 6},
        {"c:1-2", 0, 7, 0, big},         // c is no target: the whole text is the name
        {"chr2:1-2-3", -1, -1, -1, -1},  // two '-': the whole text is a name
        {"chr2:+5", -1, -1, -1, -1},
        {"nochr", -1, -1, -1, -1},
        {"nochr:1-5", -1, -1, -1, -1},
        {"dup", 0, 6, 0, big},  // a repeated name maps to its later index
    };
    for (const auto& c : cases) {
        int tid = 99, beg = 99, end = 99;
        std::string err =
            capture_stderr([&] { EXPECT_EQ(bam_parse_region(h, c.text, &tid, &beg, &end), c.ret) << c.text; });
        EXPECT_EQ(tid, c.tid) << c.text;
        EXPECT_EQ(beg, c.beg) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        const bool named_fail = c.tid < 0 && std::strchr(c.text, ':');
        EXPECT_EQ(err, named_fail ? "[bam_parse_region] fail to determine the sequence name.\n" : "") << c.text;
    }
    EXPECT_EQ(bam_get_tid(h, "dup"), 6);
    EXPECT_EQ(bam_get_tid(h, "chrX"), -1);
    bam_header_destroy(h);

    // bam_get_tid builds the map when it is missing; an empty header has no names.
    h = header_of({"a"});
    EXPECT_EQ(h->hash, nullptr);
    EXPECT_EQ(bam_get_tid(h, "a"), 0);
    bam_header_destroy(h);
    h = header_of({});
    int tid, beg, end;
    EXPECT_EQ(bam_parse_region(h, "a", &tid, &beg, &end), -1);
    bam_header_destroy(h);
}

TEST(bam_aux, LibraryThroughTheReadGroup)
{
    bam_header* h = header_of({"c"}, "@RG\tID:g1\tLB:libA\n@RG\tID:g2\tSM:s\n@RG\tID:g3\tLB:libC\n");
    struct {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* lib;
    } cases[] = {
        {{{"RGZ", std::string("g1\0", 3)}}, "libA"},
        {{{"RGZ", std::string("g3\0", 3)}}, "libC"},   // the last read group is not lost
        {{{"RGZ", std::string("g2\0", 3)}}, nullptr},  // no LB
        {{{"RGZ", std::string("zz\0", 3)}}, nullptr},
        {{{"RGi", raw<int32_t>(1)}}, nullptr},  // not text
        {{{"RGH", std::string("AB\0", 3)}}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        bam1* b = with_fields(c.fields);
        const char* lib = bam_get_library(h, b);
        if (c.lib)
            EXPECT_STREQ(lib, c.lib);
        else
            EXPECT_EQ(lib, nullptr);
        bam_free1(b);
    }
    EXPECT_NE(h->dict, nullptr);
    EXPECT_NE(h->rg2lib, nullptr);
    bam_header_destroy(h);

    // A header that does not parse is reported once and gives no library.
    h = header_of({"c"}, "@RG ID:g1 LB:x\n");
    bam1* b = with_fields({{"RGZ", std::string("g1\0", 3)}});
    std::string err = capture_stderr([&] {
        EXPECT_EQ(bam_get_library(h, b), nullptr);
        EXPECT_EQ(bam_get_library(h, b), nullptr);
    });
    EXPECT_EQ(
        err,
        "[sam_header_line_parse] expected '@XY', got [@RG ID:g1 LB:x]\nHint: The header tags must be tab-separated.\n");
    bam_free1(b);
    bam_header_destroy(h);
}

// The joined list: the first header's order, then what later ones add; each input's map both
// ways, whether it needs one, and whether its own order is the joined one.
TEST(bam_aux, JoinTargetsByName)
{
    struct join_case {
        std::vector<std::vector<std::string>> lists;
        std::vector<std::string> joined;
        std::vector<std::vector<int32_t>> to_joined;
        std::vector<int> same, in_order;
    };
    const std::vector<join_case> cases = {
        {{{"a", "b", "c"}, {"a", "b", "c"}}, {"a", "b", "c"}, {{0, 1, 2}, {0, 1, 2}}, {1, 1}, {1, 1}},
        {{{"a", "b", "c"}, {"a", "b"}}, {"a", "b", "c"}, {{0, 1, 2}, {0, 1}}, {1, 1}, {1, 1}},
        {{{"a", "b", "c"}, {"c", "a", "b"}}, {"a", "b", "c"}, {{0, 1, 2}, {2, 0, 1}}, {1, 0}, {1, 0}},
        {{{"a", "b", "c"}, {"a", "c"}}, {"a", "b", "c"}, {{0, 1, 2}, {0, 2}}, {1, 0}, {1, 1}},
        {{{"b", "a"}, {"a", "x", "b"}, {"y", "x"}},
         {"b", "a", "x", "y"},
         {{0, 1}, {1, 2, 0}, {3, 2}},
         {1, 0, 0},
         {1, 0, 0}},
    };
    for (const join_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lists));
        std::vector<bam_header*> hs;
        for (const auto& l : c.lists) {
            hs.push_back(header_of(l));
            for (size_t t = 0; t < l.size(); ++t) hs.back()->target_len[t] = 100 + (uint32_t)(l[t][0] - 'a');
        }
        bam_target_join j;
        int ci = -1;
        int32_t ct = -1;
        ASSERT_EQ(bam_join_targets((int)hs.size(), hs.data(), &j, &ci, &ct), 0);
        std::vector<std::string> names(j.joined->target_name, j.joined->target_name + j.joined->n_targets);
        EXPECT_EQ(names, c.joined);
        EXPECT_EQ(j.to_joined, c.to_joined);
        EXPECT_EQ(std::vector<int>(j.same.begin(), j.same.end()), c.same);
        EXPECT_EQ(std::vector<int>(j.in_order.begin(), j.in_order.end()), c.in_order);
        for (size_t i = 0; i < hs.size(); ++i)
            for (size_t t = 0; t < c.to_joined[i].size(); ++t) {
                EXPECT_EQ(j.from_joined[i][(size_t)c.to_joined[i][t]], (int32_t)t);
                EXPECT_EQ(j.joined->target_len[c.to_joined[i][t]], hs[i]->target_len[t]);
            }
        for (bam_header* h : hs) bam_header_destroy(h);
    }

    // A name of two lengths: the later header and its target, the earlier length and its input.
    std::vector<bam_header*> hs = {header_of({"a", "b"}), header_of({"c"}), header_of({"b", "c"})};
    hs[0]->target_len[1] = 50;
    hs[2]->target_len[0] = 50;
    hs[2]->target_len[1] = 7;
    bam_target_join j;
    int ci = -1;
    int32_t ct = -1;
    EXPECT_EQ(bam_join_targets(3, hs.data(), &j, &ci, &ct), -2);
    EXPECT_EQ(ci, 2);
    EXPECT_EQ(ct, 1);
    const int32_t at = bam_get_tid(j.joined, "c");
    ASSERT_GE(at, 0);
    EXPECT_EQ(j.joined->target_len[at], 0u);
    EXPECT_EQ(j.origin[(size_t)at], 1);
    for (bam_header* h : hs) bam_header_destroy(h);
}

// An input out of the joined order either lists the shared names in another order (nothing of
// its own to blame) or puts a name of its own before a shared one: that name is the one out of
// place. Every name here has the same length.
TEST(bam_aux, TargetOutOfPlace)
{
    const struct {
        std::vector<std::vector<std::string>> lists;
        std::vector<int32_t> out_of_place;  // per input, its own tid or -1
    } cases[] = {
        {{{"c1", "c3"}, {"c1", "c2", "c3"}}, {-1, 1}},
        {{{"c1", "c3"}, {"c2", "c1", "c3"}}, {-1, 0}},
        {{{"c1", "c3"}, {"c1", "c3", "c2"}}, {-1, -1}},        // in the joined order
        {{{"c1", "c3"}, {"c3", "c2", "c1"}}, {-1, -1}},        // the shared ones reversed
        {{{"c1", "c3"}, {"c2", "c3", "c4", "c1"}}, {-1, -1}},  // both: the shared order decides
        // A name the second input brought is shared for the third, which puts its own y first.
        {{{"c1", "c3"}, {"c1", "c3", "x"}, {"c1", "y", "c3", "x"}}, {-1, -1, 1}},
        {{{"c1", "c3"}, {"c1", "c3", "x"}, {"x", "c1"}}, {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lists));
        std::vector<bam_header*> hs;
        for (const auto& l : c.lists) hs.push_back(header_of(l));
        const std::vector<const char*> files(hs.size(), "f.bam");
        bam_target_join j;
        ASSERT_EQ(bam_aux_join_inputs("t", (int)hs.size(), hs.data(), files.data(), &j), 0);
        std::vector<int32_t> got;
        for (size_t i = 0; i < hs.size(); ++i) got.push_back(bam_aux_target_out_of_place(&j, (int)i));
        EXPECT_EQ(got, c.out_of_place);
        for (bam_header* h : hs) bam_header_destroy(h);
    }
}
