/*
 * Exercises the SAM header code on two levels. The first tests parse text into a linked list of
 * lines and tags, then write, clone, query, tabulate and merge it, comparing results as text and
 * captured messages word for word. The later ones work on the raw text of a bam_header: they read,
 * set and drop @HD fields and add @SQ lines for targets, checking that the other bytes survive.
 * Those tests load the text first and, where needed, the targets, before the call under test.
 */
#include "bam/sam_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/sam_fixture.h"

namespace {

// Frees the parsed header when the scope ends, including when a failed ASSERT leaves the test
// early.
struct dict_owner {
    sam_header_dict* d;
    explicit dict_owner(const char* text) : d(sam_header_parse2(text)) {}
    ~dict_owner() { sam_header_free(d); }
};

// Copies the written text into a string, so the caller has nothing to free. A null header gives an
// empty string.
std::string text_of(const sam_header_dict* d)
{
    char* s = sam_header_write(d);
    std::string out = s;
    std::free(s);
    return out;
}

// The values are copied before the returned array is freed, so the result does not depend on it.
std::vector<std::string> list_of(const sam_header_dict* d, const char* type, const char* tag)
{
    int n = -1;
    const char** v = sam_header2list(d, type, tag, &n);
    std::vector<std::string> out(v, v + n);
    std::free(v);
    return out;
}

}  // namespace

TEST(sam_header, ParsesLinesTagsAndWholeTextLines)
{
    dict_owner h(
        "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@CO\tfree\ttext: kept\n@XY\tany thing\n"
        "@SQ\tSN:chr2\tLN:20\tSN:again\n@PG\tID:p\n");
    ASSERT_NE(h.d, nullptr);
    std::vector<std::string> lines;
    for (const sam_header_node* n = h.d; n; n = n->next) {
        // Types and keys are taken as exactly two characters, with an explicit length and no
        // reliance on a terminator.
        std::string l(n->data.type, 2);
        for (const sam_header_tag& t : n->data.tags) l += "|" + std::string(t.key, 2) + "=" + t.value;
        lines.push_back(l);
    }
    // @CO and the unknown @XY are not split into tags: the rest of the line, tabs included,
    // becomes one value under a key of two spaces.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"HD|VN=1.4|SO=coordinate", "SQ|SN=chr1|LN=1000", "CO|  =free\ttext: kept",
                                        "XY|  =any thing", "SQ|SN=chr2|LN=20|SN=again", "PG|ID=p"}));
    EXPECT_EQ(list_of(h.d, "SQ", "SN"), (std::vector<std::string>{"chr1", "chr2"}));  // the first SN of a line
    EXPECT_EQ(list_of(h.d, "RG", "ID"), std::vector<std::string>{});
    // From the head node, last leads to the final line, here @PG.
    EXPECT_EQ(h.d->last->data.type[0], 'P');
    // Written back in the same form (a line holding a repeated tag keeps both).
    EXPECT_EQ(text_of(h.d),
              "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@CO\tfree\ttext: kept\n@XY\tany thing\n"
              "@SQ\tSN:chr2\tLN:20\tSN:again\n@PG\tID:p\n");
    EXPECT_EQ(text_of(nullptr), "");

    // Carriage returns before the line breaks change nothing; nor does a missing final one.
    dict_owner crlf(
        "@HD\tVN:1.4\tSO:coordinate\r\n@SQ\tSN:chr1\tLN:1000\r\n@CO\tfree\ttext: kept\r\n@XY\tany thing\r\n"
        "@SQ\tSN:chr2\tLN:20\tSN:again\r\n@PG\tID:p");
    EXPECT_EQ(text_of(crlf.d), text_of(h.d));

    sam_header_dict* copy = sam_header_clone(h.d);
    EXPECT_EQ(text_of(copy), text_of(h.d));
    sam_header_free(copy);
    // h.d->next is the second line, @SQ chr1; it is cloned and printed alone to check the
    // functions for single lines.
    sam_header_line* line = sam_header_line_clone(&h.d->next->data);
    std::string printed = capture_stderr([&] { print_header_line(stderr, line); });
    EXPECT_EQ(printed, "@SQ\tSN:chr1\tLN:1000\n");
    sam_header_line_free(line);
}

TEST(sam_header, MalformedLinesFailWithTheirMessage)
{
    // message is the complete standard error, so an empty one demands silence. The number in the
    // "multiple tabs" messages is the count of tabs found where one belongs: 2, 3, or 0 for a bare
    // @HD. A repeated tag is reported, yet the header still parses.
    struct {
        const char* text;
        bool parses;
        const char* message;
    } cases[] = {
        {"@HD VN:1.4 SO:coordinate\n", false,
         "[sam_header_line_parse] expected '@XY', got [@HD VN:1.4 SO:coordinate]\nHint: The header tags must be "
         "tab-separated.\n"},
        {"@SQ\t\tSN:c\tLN:1\n", false, "[sam_header_line_parse] multiple tabs on line [@SQ\t\tSN:c\tLN:1] (2)\n"},
        {"@SQ\tSN:c\t\t\tLN:1\n", false, "[sam_header_line_parse] multiple tabs on line [@SQ\tSN:c\t\t\tLN:1] (3)\n"},
        {"@HD\n", false, "[sam_header_line_parse] multiple tabs on line [@HD] (0)\n"},
        {"@CO\n", true, ""},  // an empty comment, as "@CO\t" is
        {"@HD\tVN:1\nSQ\tSN:c\n", false, "[sam_header_line_parse] expected '@', got [SQ\tSN:c]\n"},
        {"@HD\tVN:1\n\n@SQ\tSN:c\tLN:1\n", false, "[sam_header_line_parse] expected '@', got []\n"},
        {"@HD\tVN:1\r@SQ\tSN:c\tLN:1\n", false, "[sam_header_line_parse] expected '@', got [\r]\n"},
        {"@H\n", false,
         "[sam_header_line_parse] expected '@XY', got [@H]\nHint: The header tags must be tab-separated.\n"},
        {"@SQ\tSN:c\tL\n", false, "[sam_header_line_parse] tag without value on line [@SQ\tSN:c\tL]\n"},
        {"@RG\tID:a\tID:b\n", true, "The tag 'ID' present (at least) twice on line [@RG\tID:a\tID:b]\n"},
        {"@HD\tVN:1\t\t\n", true, ""},  // tabs at the end of a line are ignored
        {"@HD\t\n", true, ""},          // type and tab only: a line without tags
        {"", false, ""},
    };
    for (const auto& c : cases) {
        sam_header_dict* d = nullptr;
        std::string err = capture_stderr([&] { d = sam_header_parse2(c.text); });
        EXPECT_EQ(d != nullptr, c.parses) << testing::PrintToString(c.text);
        EXPECT_EQ(err, c.message) << testing::PrintToString(c.text);
        // Also runs after a failed parse, when d is null.
        sam_header_free(d);
        // The result tells a malformed line from a text with nothing in it.
        int r = 0;
        err = capture_stderr([&] { r = sam_header_parse_dict(c.text, &d); });
        // The condition groups as (parses or empty text) ? 0 : -1. Empty text thus returns 0
        // together with a null dictionary, whereas sam_header_parse2 gives null for both and
        // cannot tell them apart.
        EXPECT_EQ(r, c.parses || !*c.text ? 0 : -1) << testing::PrintToString(c.text);
        EXPECT_EQ(d != nullptr, c.parses);
        sam_header_free(d);
    }
    EXPECT_EQ(sam_header_parse2(nullptr), nullptr);
}

TEST(sam_header, TablesRowsAndKeyValuePairs)
{
    // The @RG lines differ in what they lack: b has no SM, the orphan has no ID, z has no LB, and
    // ID a occurs twice. The @SQ line between them must be passed over.
    dict_owner h(
        "@RG\tID:a\tSM:s1\tLB:l1\n@SQ\tSN:c\tLN:5\n@RG\tID:b\tLB:l2\n@RG\tID:a\tSM:s3\tLB:l3\n@RG\tSM:orphan\n"
        "@RG\tID:z\tSM:last\n");
    ASSERT_NE(h.d, nullptr);
    sam_tbl* tbl = nullptr;
    std::string err = capture_stderr([&] { tbl = sam_header2tbl(h.d, "RG", "ID", "LB"); });
    EXPECT_EQ(err, "[sam_header_lookup_table] They key a not unique.\n");
    EXPECT_STREQ(sam_tbl_get(tbl, "a"), "l3");  // the later line's value
    EXPECT_STREQ(sam_tbl_get(tbl, "b"), "l2");
    EXPECT_EQ(sam_tbl_get(tbl, "z"), nullptr);
    // Only a and b count: z has no LB to store, the orphan has no ID to store it under, and the
    // second a replaces the first.
    EXPECT_EQ(sam_tbl_size(tbl), 2);
    EXPECT_EQ(sam_tbl_size(nullptr), 0);
    sam_tbl_destroy(tbl);
    sam_tbl* empty = sam_header2tbl(nullptr, "RG", "ID", "LB");
    EXPECT_EQ(sam_tbl_size(empty), 0);
    sam_tbl_destroy(empty);

    // The null pointer ends the list of tags.
    const char* tags[] = {"ID", "SM", nullptr};
    int rows = -1;
    // The table is one flat array, row after row with one cell per tag: the SM of row i is t[i * 2
    // + 1]. Unlike the lookup table above, it keeps lines with missing tags, as null cells, and
    // repeated IDs.
    const char** t = sam_header2tbl_n(h.d, "RG", tags, &rows);
    ASSERT_EQ(rows, 5);
    std::vector<std::string> cells;
    for (int i = 0; i < rows * 2; ++i) cells.push_back(t[i] ? t[i] : "-");
    EXPECT_EQ(cells, (std::vector<std::string>{"a", "s1", "b", "-", "a", "s3", "-", "orphan", "z", "last"}));
    std::free(t);
    EXPECT_EQ(sam_header2tbl_n(nullptr, "RG", tags, &rows), nullptr);
    // rows still held 5 from the call before, so this shows that a null header sets it to 0.
    EXPECT_EQ(rows, 0);

    // Every pair once, the one on the last line included; the returned node follows the line.
    std::vector<std::string> pairs;
    const sam_header_node* node = h.d;
    while (node) {
        const char *k = nullptr, *v = nullptr;
        int found = 0;
        const sam_header_node* next = sam_header2key_val(node, "RG", "ID", "SM", &k, &v, &found);
        // found has to be tested apart from next: a match on the last line returns a null node
        // with found set, and its pair must still be recorded.
        if (!found) break;
        pairs.push_back(std::string(k) + "=" + v);
        if (next) {
            // The returned node has to differ from the one passed in, or the loop would meet the
            // same line again.
            EXPECT_NE(next, node);
        }
        node = next;
    }
    // Lines lacking either tag are skipped: b has no SM and the orphan no ID.
    EXPECT_EQ(pairs, (std::vector<std::string>{"a=s1", "a=s3", "z=last"}));
    const char *k, *v;
    // Starts at 1 so that the 0 expected below must come from the call.
    int found = 1;
    EXPECT_EQ(sam_header2key_val(nullptr, "RG", "ID", "SM", &k, &v, &found), nullptr);
    EXPECT_EQ(found, 0);
}

TEST(sam_header, Merge)
{
    // The two headers overlap on purpose: b repeats the @SQ c1 and @CO lines, extends @HD and @RG
    // by one tag each, and brings lines that a lacks.
    dict_owner a("@HD\tVN:1.4\n@SQ\tSN:c1\tLN:10\n@RG\tID:g\tSM:s\n@CO\tone\n");
    dict_owner b(
        "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:c1\tLN:10\n@SQ\tSN:c2\tLN:20\n@RG\tID:g\tSM:s\tLB:l\n@CO\tone\n"
        "@CO\ttwo\n@ZZ\tunknown\n");
    const sam_header_dict* both[] = {a.d, b.d};
    sam_header_dict* m = nullptr;
    std::string err = capture_stderr([&] { m = sam_header_merge(2, both); });
    EXPECT_EQ(err, "[sam_header_compare_lines] Unknown type [ZZ]\n");
    // Lines keep the order of the first header and gain the tags only the second has, such as SO
    // and LB. Lines found only in the second follow at the end, and the @ZZ line is left out after
    // its message.
    EXPECT_EQ(text_of(m),
              "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:c1\tLN:10\n@RG\tID:g\tSM:s\tLB:l\n@CO\tone\n"
              "@SQ\tSN:c2\tLN:20\n@CO\ttwo\n");
    sam_header_free(m);
    EXPECT_EQ(text_of(a.d), "@HD\tVN:1.4\n@SQ\tSN:c1\tLN:10\n@RG\tID:g\tSM:s\n@CO\tone\n");  // inputs unchanged

    // Same sequence name, but length 11 against 10: such lines cannot be combined, so the merge
    // returns null after printing both.
    dict_owner c("@SQ\tSN:c1\tLN:11\n");
    const sam_header_dict* clash[] = {a.d, c.d};
    err = capture_stderr([&] { m = sam_header_merge(2, clash); });
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(err, "@SQ\tSN:c1\tLN:10\n@SQ\tSN:c1\tLN:11\nConflicting lines, cannot merge the headers.\n");
    // Merging a single header is refused with null.
    EXPECT_EQ(sam_header_merge(1, both), nullptr);
}

TEST(sam_header, SortOrderOfTheHdLine)
{
    const struct {
        // A std::string rather than a C string, because one case ends in NUL bytes that belong to
        // the text.
        std::string text;
        std::string so;
    } cases[] = {
        {"@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:c\tLN:9\n", "coordinate"},
        {"@HD\tSO:queryname\tVN:1.4\n", "queryname"},
        {"@HD\tVN:1.4\tSO:coordinate\r\n", "coordinate"},
        {"@HD\tVN:1.4\tSO:coordinate", "coordinate"},
        {std::string("@HD\tVN:1.4\tSO:unsorted\0\0", 25), "unsorted"},
        {"@HD\tVN:1.4\n@CO\tSO:coordinate\n", ""},              // not on the @HD line
        {"@SQ\tSN:c\tLN:9\n@HD\tVN:1.4\tSO:coordinate\n", ""},  // @HD only as the first line
        {"@HD\tVN:1.4\tGO:query\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        bam_header* h = bam_header_init();
        ASSERT_NE(h, nullptr);
        // The size is passed along with the pointer, so NUL bytes within the text reach the header
        // too.
        ASSERT_EQ(bam_header_replace_text(h, c.text.data(), c.text.size()), 0);
        EXPECT_EQ(sam_header_sort_order(h), c.so) << c.text;
        bam_header_destroy(h);
    }
}

// What the @HD line is, the field setter, reader and dropper agree: a field set is read back,
// setting it again changes nothing, and dropping it leaves none; however odd the text's start.
TEST(sam_header, HdLineIsOneLineForEveryField)
{
    // The starts include no text at all, an @HD without fields, a longer word beginning with @HD,
    // an @HD that is not the first line, and an SO that already has another value.
    const std::vector<std::string> texts = {
        "",
        "@SQ\tSN:c\tLN:9\n",
        "@CO\tx\n@HD\tSO:y\n",
        "@HD",
        "@HD\n@SQ\tSN:c\tLN:9\n",
        "@HDX\tVN:1\n",
        "@HD\tVN:1.4\r\n@SQ\tSN:c\tLN:9\r\n",
        "@HD\tVN:1.4",
        "@HD\tVN:1.4\tSO:a\tGO:query\n",
        std::string("@HD\tVN:1.4\0\0", 12),
        std::string("@HD\tVN:1\0\n@CO\tx\n", 16),  // no reader sees past the NUL
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        bam_header* h = bam_header_init();
        ASSERT_EQ(bam_header_replace_text(h, text.data(), text.size()), 0);
        // The setter has to leave an @HD line where the readers look for it, whatever the text
        // began with.
        ASSERT_EQ(sam_header_set_hd_field(h, "SO", "coordinate"), 0);
        EXPECT_EQ(sam_header_sort_order(h), "coordinate");
        EXPECT_EQ(sam_header_hd_field(h, "SO"), "coordinate");
        // Taken by l_text, not up to the first NUL, so the comparison after the second set covers
        // the whole text.
        const std::string set(h->text, h->l_text);
        ASSERT_EQ(sam_header_set_hd_field(h, "SO", "coordinate"), 0);
        EXPECT_EQ(std::string(h->text, h->l_text), set);
        // Returns 1 when a field was removed; the second drop below finds none and returns 0.
        EXPECT_EQ(sam_header_drop_hd_field(h, "SO"), 1);
        EXPECT_EQ(sam_header_sort_order(h), "");
        EXPECT_EQ(sam_header_drop_hd_field(h, "SO"), 0);
        bam_header_destroy(h);
    }
}

// Every target gets an @SQ line: after the last one, else after @HD, else first; in the line
// break of the text's @SQ lines; every other byte kept.
TEST(sam_header, AddSqLinesForTargetsTheTextLacks)
{
    struct sq_case {
        std::string before;
        std::vector<std::string> targets;  // each of length 10 + its position
        std::string after;
        // The expected return value: the number of lines added, 0 when the text already names each
        // target.
        int added;
    };
    // The lengths match the digit in the name: 10, 11 and 12 for c1, c2 and c3.
    const std::string c1 = "@SQ\tSN:c1\tLN:10\n", c2 = "@SQ\tSN:c2\tLN:11\n", c3 = "@SQ\tSN:c3\tLN:12\n";
    const std::vector<sq_case> cases = {
        {"@HD\tVN:1.4\n" + c1 + c2 + "@RG\tID:g\n",
         {"c1", "c2", "c3"},
         "@HD\tVN:1.4\n" + c1 + c2 + c3 + "@RG\tID:g\n",
         1},
        {c1 + c2 + c3, {"c1", "c2", "c3"}, c1 + c2 + c3, 0},
        {"@HD\tVN:1.4\n@RG\tID:g\n", {"c1", "c2"}, "@HD\tVN:1.4\n" + c1 + c2 + "@RG\tID:g\n", 2},
        {"@CO\tx\n", {"c1"}, c1 + "@CO\tx\n", 1},
        {"", {"c1", "c2"}, c1 + c2, 2},
        {"@HD\tVN:1.4", {"c1"}, "@HD\tVN:1.4\n" + c1, 1},
        {"@SQ\tSN:c2\tLN:11\r\n@CO\tx\r\n",
         {"c1", "c2", "c3"},
         "@SQ\tSN:c2\tLN:11\r\n@SQ\tSN:c1\tLN:10\r\n@SQ\tSN:c3\tLN:12\r\n@CO\tx\r\n",
         2},
        {"@SQ\tLN:10\tSN:c1", {"c1", "c2"}, "@SQ\tLN:10\tSN:c1\n" + c2, 1},
        {"@SQ\tSN:c10\tLN:5\n", {"c1"}, "@SQ\tSN:c10\tLN:5\n" + c1, 1},  // a name is whole, not a prefix
        {std::string("@SQ\tSN:c1\tLN:10\n\0\0", 18), {"c1", "c2"}, c1 + c2 + std::string("\0\0", 2), 1},
    };
    for (const sq_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before));
        bam_header* h = bam_header_init();
        ASSERT_EQ(bam_header_replace_text(h, c.before.data(), c.before.size()), 0);
        // Holds pointers into the strings of c.targets, which outlive the calls below.
        std::vector<const char*> names;
        std::vector<uint32_t> lens;
        for (size_t t = 0; t < c.targets.size(); ++t) {
            names.push_back(c.targets[t].c_str());
            // Derived from the second character of the name: c3 gives 10 + ('3' - '1') = 12. Names
            // in the cases must therefore be a letter followed by a digit from 1 up.
            lens.push_back(10 + (uint32_t)(c.targets[t][1] - '1'));
        }
        ASSERT_EQ(bam_header_replace_targets(h, (int32_t)names.size(), names.data(), lens.data()), 0);
        EXPECT_EQ(sam_header_add_sq_lines(h), c.added);
        // Compares all l_text bytes. In the case with trailing NULs the new line has to go before
        // them, where it is still part of the visible text.
        EXPECT_EQ(std::string(h->text, h->l_text), c.after);
        bam_header_destroy(h);
    }
}

TEST(sam_header, HdFieldReadAndDropped)
{
    struct hd_case {
        // before and after are whole header texts; value is what the field reads as, empty when
        // the @HD line does not have it.
        std::string before, tag, value, after;
    };
    const std::vector<hd_case> cases = {
        {"@HD\tVN:1.4\tSO:unsorted\tGO:query\n@SQ\tSN:c\tLN:9\n", "GO", "query",
         "@HD\tVN:1.4\tSO:unsorted\n@SQ\tSN:c\tLN:9\n"},
        {"@HD\tGO:query\tVN:1.4\r\n", "GO", "query", "@HD\tVN:1.4\r\n"},
        {"@HD\tVN:1.4\tGO:reference", "GO", "reference", "@HD\tVN:1.4"},
        {"@HD\tVN:1.4\n@CO\tGO:query\n", "GO", "", "@HD\tVN:1.4\n@CO\tGO:query\n"},
        {"@CO\tx\n", "GO", "", "@CO\tx\n"},
    };
    for (const hd_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before));
        bam_header* h = bam_header_init();
        ASSERT_EQ(bam_header_replace_text(h, c.before.data(), c.before.size()), 0);
        EXPECT_EQ(sam_header_hd_field(h, c.tag.c_str()), c.value);
        // An empty expected value means there is nothing to drop, so the return is 0 and the text
        // must stay as it was.
        EXPECT_EQ(sam_header_drop_hd_field(h, c.tag.c_str()), c.value.empty() ? 0 : 1);
        // One tab goes with the field, whether it stood first, last or at the end of a text
        // without a line break; a carriage return stays in place.
        EXPECT_EQ(std::string(h->text, h->l_text), c.after);
        bam_header_destroy(h);
    }
}
