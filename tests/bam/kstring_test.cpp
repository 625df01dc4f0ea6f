/*
 * Checks the growable string and the text helpers around it: appending, number and format output,
 * tokenizing, splitting in place and substring search. Growth is pinned to exact capacities,
 * because callers of the append functions share one rule for when the buffer doubles. The
 * tokenizer tests drive a kstrtok_state through successive calls, where the first passes the text
 * and later ones pass null to go on. Search results are compared with std::search on random
 * strings. Buffers the functions allocate are released here with free.
 */
#include "bam/kstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Frees the buffer at the end of the scope, so an object must not be copied. s starts as null;
// append something before calling text().
struct Owned {
    kstring ks{0, 0, nullptr};
    ~Owned() { std::free(ks.s); }
    std::string text() const { return std::string(ks.s, ks.l); }
};

}  // namespace

TEST(kstring, GrowthRuleKeepsOneByteBehindTheNul)
{
    // Each step appends n bytes; the capacity after it is the smallest power of two above l+n+1
    // whenever l+n+1 >= m.
    struct Step {
        // With l = 6 and m = 8, one more byte gives 6 + 1 + 1 = 8, which is not below m, so the
        // capacity becomes 16 although text and NUL would just fit in 8.
        size_t n;
        size_t len, cap;
    } steps[] = {{5, 5, 8}, {1, 6, 8}, {1, 7, 16}, {8, 15, 32}, {0, 15, 32}, {17, 32, 64}, {31, 63, 128}, {1, 64, 128}};
    Owned o;
    std::string expect;
    char c = 'a';
    for (const Step& s : steps) {
        std::string piece(s.n, c++);
        // Single bytes take the other append function, which holds both to the same rule. Each
        // piece has its own letter, so a misplaced one shows in the text.
        if (s.n == 1) {
            kappend_char(piece[0], &o.ks);
        } else {
            kappend_bytes(piece.data(), piece.size(), &o.ks);
        }
        expect += piece;
        EXPECT_EQ(o.ks.l, s.len);
        EXPECT_EQ(o.ks.m, s.cap) << "after appending " << s.n << " to reach " << s.len;
        EXPECT_EQ(o.ks.s[o.ks.l], '\0');
    }
    EXPECT_EQ(o.text(), expect);
    kappend_text("xyz", &o.ks);
    EXPECT_EQ(o.text(), expect + "xyz");
    // Reserving grows by the same rule and leaves the text as it is.
    EXPECT_EQ(kreserve(100, &o.ks), 0);
    // 67 bytes are held, and 67 + 100 + 1 = 168 is past 128, so the next power of two is 256.
    EXPECT_EQ(o.ks.m, 256u);
    EXPECT_EQ(o.text(), expect + "xyz");
}

TEST(kstring, KputwPrintsEveryValue)
{
    // INT_MIN has no positive counterpart in 32 bits, so a plain negation before taking digits
    // would overflow. The bracket put in first shows that the number is appended, not written over
    // the start.
    const std::vector<int32_t> values = {0, 1, -1, 9, 10, -10, 123456789, INT_MAX, INT_MIN, INT_MIN + 1};
    for (int32_t v : values) {
        Owned o;
        kappend_char('[', &o.ks);
        kputw(v, &o.ks);
        EXPECT_EQ(o.text(), "[" + std::to_string(v)) << v;
        EXPECT_LT(o.ks.l, o.ks.m);
    }
    Owned o;
    kputw(INT_MIN, &o.ks);
    EXPECT_EQ(o.ks.l, 11u);
}

TEST(kstring, KsprintfGrowsFromTheFreeSpace)
{
    Owned o;
    EXPECT_EQ(ksprintf(&o.ks, "%s%d", "abcd", 42), 6);
    EXPECT_EQ(o.ks.l, 6u);
    EXPECT_EQ(o.ks.m, 8u);
    EXPECT_EQ(ksprintf(&o.ks, "%c%c", 'x', 'y'), 2);  // 2 + 1 > 8 - 6
    EXPECT_EQ(o.ks.m, 16u);
    EXPECT_EQ(o.text(), "abcd42xy");
    EXPECT_EQ(ksprintf(&o.ks, "%s", ""), 0);
    std::string big(1000, 'q');
    EXPECT_EQ(ksprintf(&o.ks, "%s|%s", big.c_str(), big.c_str()), 2001);  // second pass needs its own va_list
    EXPECT_EQ(o.text(), "abcd42xy" + big + "|" + big);
    // 8 + 2001 = 2009 characters and the NUL fit in 2048. The return value above counts what that
    // call wrote, not the whole length.
    EXPECT_EQ(o.ks.m, 2048u);
}

namespace {

// Collects the tokens of a text; token_end points one past the token's last character. finished
// has to be set together with the last token, not one call later.
std::vector<std::string> tokens(const char* text, const char* seps)
{
    std::vector<std::string> out;
    kstrtok_state st;
    for (const char* p = kstrtok(text, seps, &st); p; p = kstrtok(nullptr, nullptr, &st)) {
        out.emplace_back(p, st.token_end);
        EXPECT_EQ(st.finished, *st.token_end == '\0');
    }
    EXPECT_EQ(kstrtok(nullptr, nullptr, &st), nullptr);  // stays finished
    return out;
}

}  // namespace

TEST(kstring, KstrtokEdgeInputs)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* seps;
        V expect;
    } cases[] = {
        {"a:b", ":", {"a", "b"}},
        {"a:", ":", {"a", ""}},
        {"", ":", {""}},
        {"a::b", ":", {"a", "", "b"}},
        {":a", ":", {"", "a"}},
        {"a:b;c", ":;", {"a", "b", "c"}},
        {"a\xc8"
         "b\xff"
         "c",
         "\xc8\xff",
         {"a", "b", "c"}},  // high bytes are plain byte values
        {"a\xc8"
         "b",
         ":;",
         {"a\xc8"
          "b"}},
        {"x y\tz", " \t", {"x", "y", "z"}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(c.text, c.seps), c.expect) << c.text;
}

TEST(kstring, KstrtokNewSeparatorsAfterTheEndReadNothing)
{
    kstrtok_state st;
    const char* text = "a";
    ASSERT_NE(kstrtok(text, ":", &st), nullptr);
    EXPECT_EQ(kstrtok(nullptr, ";", &st), nullptr);
    const char* other = "p;q";
    // Passing a text restarts a finished state. The tokens point into that text itself, so it must
    // outlive them.
    EXPECT_EQ(kstrtok(other, ";", &st), other);
    EXPECT_EQ(kstrtok(nullptr, nullptr, &st), other + 2);
}

TEST(kstring, KstrtokSeparatorChangeMidText)
{
    kstrtok_state st;
    const char* text = "a:b;c:d";
    const char* t = kstrtok(text, ":", &st);
    EXPECT_EQ(std::string(t, st.token_end), "a");
    t = kstrtok(nullptr, ";", &st);
    EXPECT_EQ(std::string(t, st.token_end), "b");
    // Null separators keep the set from the previous call, here ';', so the ':' in the last token
    // no longer splits.
    t = kstrtok(nullptr, nullptr, &st);
    EXPECT_EQ(std::string(t, st.token_end), "c:d");
}

TEST(kstring, KsplitCore)
{
    struct Case {
        const char* text;
        int delimiter;
        std::vector<int> offsets;
        std::vector<std::string> fields;
    } cases[] = {
        {"  ab\tcd", 0, {2, 5}, {"ab", "cd"}},
        {"", 0, {}, {}},
        {"one", 0, {0}, {"one"}},
        {"a b c d e", 0, {0, 2, 4, 6, 8}, {"a", "b", "c", "d", "e"}},
        {",a,,b,", ',', {1, 4}, {"a", "b"}},
        {"x\x01 y", 0, {3}, {"y"}},  // a field must end in a printing character
    };
    for (const Case& c : cases) {
        // The split writes NULs into its input, so it works on a copy. Runs of delimiters make no
        // empty fields: ",a,,b," gives two. Delimiter 0 splits at blanks and tabs.
        std::string buf = c.text;
        int cap = 0;
        int* off = nullptr;
        int n = ksplit_core(&buf[0], c.delimiter, &cap, &off);
        ASSERT_EQ(n, static_cast<int>(c.offsets.size())) << c.text;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(off[i], c.offsets[static_cast<size_t>(i)]);
            EXPECT_EQ(std::string(buf.c_str() + off[i]), c.fields[static_cast<size_t>(i)]);
        }
        EXPECT_GE(cap, n);
        std::free(off);
    }
}

TEST(kstring, BoyerMooreAgreesWithStdSearch)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // One to four letters and short patterns make hits, overlaps and near misses frequent. The
        // text may be empty or shorter than the pattern.
        int alphabet = 1 + static_cast<int>(rng() % 4);
        std::string hay(rng() % 200, 'a'), pat(1 + rng() % 8, 'a');
        for (char& ch : hay) ch = static_cast<char>('a' + rng() % static_cast<unsigned>(alphabet));
        for (char& ch : pat) ch = static_cast<char>('a' + rng() % static_cast<unsigned>(alphabet));
        auto it = std::search(hay.begin(), hay.end(), pat.begin(), pat.end());
        const char* expect = it == hay.end() ? nullptr : hay.data() + (it - hay.begin());
        EXPECT_EQ(kmemmem(hay.data(), static_cast<int>(hay.size()), pat.data(), static_cast<int>(pat.size()), nullptr),
                  expect);
        int* tables = nullptr;  // built once, then reused
        EXPECT_EQ(kstrstr(hay.c_str(), pat.c_str(), &tables), expect);
        // The tables are required only when the pattern can fit at all. The caller owns them, and
        // they belong to this one pattern.
        if (hay.size() >= pat.size()) {
            ASSERT_NE(tables, nullptr);
        }
        EXPECT_EQ(kstrstr(hay.c_str(), pat.c_str(), &tables), expect);
        std::free(tables);
    }
    const char* text = "abcdef";
    EXPECT_EQ(kstrnstr(text, "def", 5, nullptr), nullptr);  // only the first n bytes are searched
    // The match ends exactly at the fifth byte, the last one that may be read as text.
    EXPECT_EQ(kstrnstr(text, "cde", 5, nullptr), text + 2);
}
