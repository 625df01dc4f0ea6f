/*
 * Checks the BCF helpers on small in-memory headers and records: the string-to-id dictionary,
 * allele trimming, likelihood conversion, FORMAT reordering, and operations on samples. The usual
 * path is to build a record with the fixture, fill its FORMAT slots by position, call one
 * function, then read the slots and text back and destroy the record. Slot values carry their
 * origin (sample, genotype or old slot), so a misplaced value shows where it came from. Two tests
 * touch process-wide state: the shuffle test reseeds the drand48 generator, and the sample subset
 * test swaps the exit handler and puts it back.
 */
#include "vcall/bcfutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil/bcf_fixture.h"
#include "vcall/rand48.h"

TEST(str2id, IdentifiersInOrderOfFirstInsertion)
{
    str2id_dict* d = bcf_str2id_init();
    EXPECT_EQ(bcf_str2id(d, "a"), -1);
    // The repeated "a" and "b" must return their first ids, 0 and 1, without using up a number,
    // which is why "ab" gets 3 although it is the fifth insertion.
    struct Step {
        const char* key;
        int id;
    } steps[] = {{"a", 0}, {"b", 1}, {"a", 0}, {"", 2}, {"ab", 3}, {"b", 1}};
    for (const Step& s : steps) EXPECT_EQ(bcf_str2id_add(d, s.key), s.id) << s.key;
    for (const Step& s : steps) EXPECT_EQ(bcf_str2id(d, s.key), s.id) << s.key;
    EXPECT_EQ(bcf_str2id(d, "c"), -1);
    EXPECT_EQ(bcf_str2id(d, nullptr), -1);
    EXPECT_EQ(bcf_str2id_add(d, nullptr), -1);
    bcf_str2id_destroy(d);

    EXPECT_EQ(bcf_str2id(nullptr, "a"), -1);
    EXPECT_EQ(bcf_str2id_add(nullptr, "a"), -1);
    bcf_str2id_destroy(nullptr);
    bcf_str2id_thorough_destroy(nullptr);
}

TEST(str2id, KeepsTheFirstPointerAndThoroughDestroyFreesOnlyStoredKeys)
{
    // As with -G and a file holding "x y x": the second x stays the caller's to free.
    str2id_dict* d = bcf_str2id_init();
    char* words[] = {strdup("x"), strdup("y"), strdup("x")};
    std::vector<char*> rejected;
    for (char* w : words) {
        // The lookup has to come before the add. bcf_str2id_add returns the same id for a new key
        // and for one already held, so its result alone can't tell whether the dictionary kept
        // this pointer.
        int before = bcf_str2id(d, w);
        int id = bcf_str2id_add(d, w);
        if (before >= 0) rejected.push_back(w);
        EXPECT_EQ(id, std::string(w) == "x" ? 0 : 1);
    }
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0], words[2]);
    // The stored key is the first text: changing the rejected one changes nothing.
    rejected[0][0] = 'z';
    EXPECT_EQ(bcf_str2id(d, "x"), 0);
    EXPECT_EQ(bcf_str2id(d, "z"), -1);
    std::free(rejected[0]);
    bcf_str2id_thorough_destroy(d);  // frees words[0] and words[1]; the leak checker watches
}

namespace {

using Spec = bcf_fixture_spec;
using Bytes = std::vector<uint8_t>;

// PL values that name their genotype: 10 k + j for alleles j <= k, so a moved value tells
// where it came from.
Bytes named_pl(int n, int n_smpl)
{
    // Genotypes run by second allele k, then first allele j: (0,0) (0,1) (1,1) (0,2) and so on,
    // n(n+1)/2 values per sample. Sample s adds 100 s, so with n = 3 sample 1 holds 100, 110, 111,
    // 120, 121, 122. The result must stay below 256 to fit the byte, and below 255 where a test
    // uses 255 for an absent genotype.
    Bytes v;
    for (int s = 0; s < n_smpl; ++s)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j <= k; ++j) v.push_back(uint8_t(100 * s + 10 * k + j));
    return v;
}

// One allele sits in bits 3 to 5, the other in bits 0 to 2, and 0x40 marks phasing: gt(2, 1, true)
// is 0x10 | 0x01 | 0x40 = 0x51. Tests that need a missing genotype or in 0x80 themselves.
uint8_t gt(int a1, int a2, bool phased = false) { return uint8_t(a1 << 3 | a2 | (phased ? 0x40 : 0)); }

// Takes l_str bytes rather than stopping at a NUL, so that a comparison covers the whole text
// block with its separators and its length.
std::string text_of(const bcf_record* b) { return std::string(b->str, size_t(b->l_str)); }

}  // namespace

TEST(bcf_refhash, MapsTargetNamesToIds)
{
    bcf_header* h = bcf_fixture_header({"chr1", "chr2", "chrM", "chr2"}, {}, "");
    str2id_dict* d = bcf_build_refhash(h);
    EXPECT_EQ(bcf_str2id(d, "chr1"), 0);
    EXPECT_EQ(bcf_str2id(d, "chr2"), 1);  // the first of two equal names
    EXPECT_EQ(bcf_str2id(d, "chrM"), 2);
    EXPECT_EQ(bcf_str2id(d, "chr3"), -1);
    bcf_str2id_destroy(d);
    bcf_hdr_destroy(h);
    EXPECT_EQ(bcf_build_refhash(nullptr), nullptr);
}

TEST(bcf_alleles, FitAltKeepsTheMaskedAlleles)
{
    struct Case {
        std::string alt;
        // Bit i asks to keep allele i, counting the reference as 0: 0x4 keeps G out of "C,G". The
        // reference stays even though bit 0 is clear in these masks.
        int mask;
        std::string new_alt;
        std::vector<int> kept;  // old allele of each new allele
    } cases[] = {
        {"C,G", 0x4, "G", {0, 2}},
        {"C,G", 0x2, "C", {0, 1}},
        {"C,G", 0x0, "", {0}},
        {"C,G,T", 0xa, "C,T", {0, 1, 3}},
        {"C,G,T", 0xc, "G,T", {0, 2, 3}},
        {"C,G,T,A", 0xe, "C,G,T", {0, 1, 2, 3}},  // the fifth allele always goes
        {"C,G", 0xa, "C", {0, 1}},                // bit 3 names no allele here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alt + " " + std::to_string(c.mask));
        bcf_record* b = bcf_fixture_record({0, 0, 1, "id", "A", c.alt, "PASS", "DP=5", "GT:PL:GL:DP"}, 2);
        int n = b->n_alleles;
        bcf_fixture_set(b, 1, named_pl(n, 2));
        std::vector<float> gl;
        // GL holds the negated PL names as floats, so the same genotype selection can be checked
        // on four-byte elements as well as on single bytes.
        for (uint8_t v : named_pl(n, 2)) gl.push_back(-float(v));
        bcf_fixture_set(b, 2, bcf_fixture_bytes(gl));
        bcf_fixture_set(b, 3, {7, 0, 9, 0});
        // The index that the last kept allele has after trimming; kept[last] is its index before.
        // For "C,G" with mask 0x4 that is 1 after and 2 before.
        int last = int(c.kept.size()) - 1;
        // Both genotypes use only kept alleles, since a called genotype on a dropped allele makes
        // the function refuse. Sample 0 is phased and sample 1 has the missing bit, so the checks
        // below also show that renumbering leaves these flags alone.
        bcf_fixture_set(b, 0, {gt(c.kept[size_t(last)], 0, true), uint8_t(0x80 | gt(0, c.kept[size_t(last)]))});

        ASSERT_EQ(bcf_fit_alt(b, c.mask), 0);
        EXPECT_EQ(text_of(b), bcf_fixture_text({0, 0, 1, "id", "A", c.new_alt, "PASS", "DP=5", "GT:PL:GL:DP"}));
        int m = int(c.kept.size());
        EXPECT_EQ(b->n_alleles, m);
        Bytes pl, want_pl;
        pl = bcf_fixture_values(b, 1);
        // Rebuilds the expected PL from old allele numbers in the new genotype order. For "C,G"
        // with mask 0x4, sample 1 keeps 100, 120 and 122, which are the old genotypes (0,0), (0,2)
        // and (2,2).
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < m; ++k)
                for (int j = 0; j <= k; ++j)
                    want_pl.push_back(uint8_t(100 * s + 10 * c.kept[size_t(k)] + c.kept[size_t(j)]));
        EXPECT_EQ(pl, want_pl);
        std::vector<float> want_gl;
        for (uint8_t v : want_pl) want_gl.push_back(-float(v));
        EXPECT_EQ(bcf_fixture_values(b, 2), bcf_fixture_bytes(want_gl));
        EXPECT_EQ(bcf_fixture_values(b, 3), (Bytes{7, 0, 9, 0}));
        Bytes g = bcf_fixture_values(b, 0);
        EXPECT_EQ(g[0], gt(last, 0, true));
        EXPECT_EQ(g[1], 0x80 | gt(0, last));
        EXPECT_STREQ(b->info, "DP=5");
        bcf_destroy(b);
    }

    // Nothing to drop: bit 3 of the mask comes back and nothing changes.
    for (int mask : {0x6, 0xe, 0xf}) {
        bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C,G", "", "", "PL"}, 1);
        bcf_fixture_set(b, 0, named_pl(3, 1));
        EXPECT_EQ(bcf_fit_alt(b, mask), mask >> 3 & 1);
        EXPECT_STREQ(b->alt, "C,G");
        EXPECT_EQ(bcf_fixture_values(b, 0), named_pl(3, 1));
        bcf_destroy(b);
    }
    // A called genotype on a dropped allele: refused, record unchanged.
    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C,G", "", "", "GT:PL"}, 2);
    // Mask 0x4 drops allele 1, which sample 1 carries twice. Sample 0 would be fine on its own,
    // yet its values must stay untouched too: the refusal covers the whole record.
    bcf_fixture_set(b, 0, {gt(0, 0), gt(1, 1)});
    bcf_fixture_set(b, 1, named_pl(3, 2));
    std::string before = text_of(b);
    EXPECT_EQ(bcf_fit_alt(b, 0x4), -1);
    EXPECT_EQ(text_of(b), before);
    EXPECT_EQ(bcf_fixture_values(b, 1), named_pl(3, 2));
    EXPECT_EQ(bcf_fixture_values(b, 0), (Bytes{gt(0, 0), gt(1, 1)}));
    bcf_destroy(b);
}

TEST(bcf_alleles, ShrinkAltKeepsTheFirstAlleles)
{
    // n counts the reference, so n = 3 leaves A, C and G, and n = 1 leaves no alternate allele.
    for (int n : {1, 2, 3}) {
        bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C,G,T", "", "X=1", "PL:DP"}, 2);
        bcf_fixture_set(b, 0, named_pl(4, 2));
        ASSERT_EQ(bcf_shrink_alt(b, n), 0);
        const char* alts[] = {"", "", "C", "C,G"};
        EXPECT_STREQ(b->alt, alts[n]);
        EXPECT_STREQ(b->info, "X=1");
        EXPECT_EQ(b->n_alleles, n);
        // Genotypes of the first n alleles are a prefix of each sample's ten PL values. With n = 2
        // the prefix has 3 values, so sample 1's block moves from offset 10 to offset 3.
        EXPECT_EQ(bcf_fixture_values(b, 0), named_pl(n, 2));
        bcf_destroy(b);
    }
    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "PL"}, 1);
    // The record already has two alleles, so 2 is no shrink, and 0 would drop the reference; both
    // are refused and leave the ALT text as it was.
    EXPECT_EQ(bcf_shrink_alt(b, 2), -1);
    EXPECT_EQ(bcf_shrink_alt(b, 0), -1);
    EXPECT_STREQ(b->alt, "C");
    bcf_destroy(b);
}

TEST(bcf_likelihoods, GlToPl)
{
    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "DP:GL"}, 2);
    // The last two values lie on either side of a rounding step: -0.05 becomes 0 and -0.06 becomes
    // 1.
    std::vector<float> gl = {-0.5f, -30.0f, 0.0f, 0.3f, -0.05f, -0.06f};
    bcf_fixture_set(b, 1, bcf_fixture_bytes(gl));
    ASSERT_EQ(bcf_gl2pl(b), 0);
    EXPECT_STREQ(b->fmt, "DP:PL");
    EXPECT_EQ(b->gi[1].fmt, BCF_KEY_PL);
    EXPECT_EQ(b->gi[1].len, 3);
    // -10 f + 0.499, truncated and clamped: 5.499, 300.499, 0.499, -2.501, 0.999, 1.099
    EXPECT_EQ(bcf_fixture_values(b, 1), (Bytes{5, 255, 0, 0, 0, 1}));
    EXPECT_EQ(bcf_gl2pl(b), -1) << "PL present now";
    bcf_destroy(b);
    // Refused are a record that has PL beside GL, one without GL, and one whose key merely
    // contains the letters GL. The format text must survive the refusal.
    for (const char* fmt : {"GL:PL", "DP", "XGLY"}) {
        bcf_record* r = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", fmt}, 1);
        EXPECT_EQ(bcf_gl2pl(r), -1) << fmt;
        EXPECT_STREQ(r->fmt, fmt);
        bcf_destroy(r);
    }
}

TEST(bcf_likelihoods, FixPlReordersToVcfOrder)
{
    // Values in the order by first allele: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2), named 10 k + j.
    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C,G", "", "", "PL"}, 2);
    bcf_fixture_set(b, 0, {0, 10, 20, 11, 21, 22, 100, 110, 120, 111, 121, 122});
    ASSERT_EQ(bcf_fix_pl(b), 0);
    // With three alleles the two orders differ only in the middle: 20 and 11 trade places, while
    // the other four values of a sample stay.
    EXPECT_EQ(bcf_fixture_values(b, 0), named_pl(3, 2));
    bcf_destroy(b);
    b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "DP"}, 1);
    // A record without PL counts as success here, unlike in bcf_gl2pl, which returns -1 when it
    // finds no GL.
    EXPECT_EQ(bcf_fix_pl(b), 0);
    bcf_destroy(b);
}

TEST(bcf_format, FixGtMovesGtFirst)
{
    struct Case {
        const char *fmt, *after;
        // GT moves to the front and the others keep their relative order: "PL:DP:GT" gives {2, 0,
        // 1}, where a plain swap of first and last would give {2, 1, 0}.
        std::vector<int> order;  // old slot of each new slot
    } cases[] = {
        {"PL:GT:DP", "GT:PL:DP", {1, 0, 2}}, {"PL:DP:GT", "GT:PL:DP", {2, 0, 1}}, {"GT:PL", "GT:PL", {0, 1}},
        {"PL:GTX", "PL:GTX", {0, 1}},        {"PL:DP", "PL:DP", {0, 1}},
    };
    for (const Case& c : cases) {
        bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", c.fmt}, 1);
        std::vector<Bytes> values;
        for (int i = 0; i < b->n_gi; ++i) {
            values.push_back(Bytes(size_t(b->gi[i].len), uint8_t(i + 1)));
            bcf_fixture_set(b, i, values.back());
        }
        EXPECT_EQ(bcf_fix_gt(b), 0);
        EXPECT_STREQ(b->fmt, c.after);
        ASSERT_EQ(bcf_sync(b), 0);  // slots and text agree
        for (size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(bcf_fixture_values(b, int(i)), values[size_t(c.order[i])]) << c.fmt << i;
        bcf_destroy(b);
    }
}

TEST(bcf_samples, CoveredAndAnnoMax)
{
    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "PL"}, 3);
    // A sample counts as covered once one of its PL values is nonzero; here the first has three
    // zeros, and the others have one nonzero value each.
    bcf_fixture_set(b, 0, {0, 0, 0, 0, 1, 0, 5, 0, 0});
    EXPECT_EQ(bcf_smpl_covered(b), 2);
    bcf_destroy(b);
    b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "DP"}, 3);
    EXPECT_EQ(bcf_smpl_covered(b), 0);
    EXPECT_EQ(bcf_anno_max(b), -1) << "no GT";
    bcf_destroy(b);

    // MXSP and MXGQ are maxima over samples that are not hom-ref. In the first case GQ 99 and SP
    // 50 of sample 0 are skipped, leaving 50 and 20. With c counted het samples, 4.343 ln c +
    // 0.499, truncated, comes off MXSP: for c = 3 that turns 40 into 35.
    struct Case {
        const char *fmt, *info;
        Bytes gt, gq;
        std::vector<int32_t> sp;
        const char* after;
    } cases[] = {
        // hom-ref (ignored), het counted, hom-alt, het with GQ <= 19 not counted: c = 1, no cut
        {"GT:GQ:SP",
         "DP=5",
         {gt(0, 0), gt(0, 1), gt(1, 1), gt(1, 0)},
         {99, 30, 50, 10},
         {50, 20, 10, 5},
         "DP=5;MXSP=20;MXGQ=50"},
        // three het samples without GQ: 4.343 ln 3 + 0.499 = 5.27, so 5 comes off
        {"GT:SP", "", {gt(0, 1), gt(1, 0, true), gt(0, 2)}, {}, {40, 12, 7}, "MXSP=35;MXGQ=0"},
        // the cut can only bring MXSP down to 0
        {"GT:SP", "", {gt(0, 1), gt(0, 1), gt(0, 1)}, {}, {3, 4, 2}, "MXSP=0;MXGQ=0"},
        // no SP key, a missing genotype counts as hom-ref
        {"GT:GQ", "X", {0x80, gt(2, 1)}, {60, 44}, {}, "X;MXSP=0;MXGQ=44"},
    };
    for (const Case& c : cases) {
        int n = int(c.gt.size());
        bcf_record* r = bcf_fixture_record({0, 0, 1, "", "A", "C,G", "", c.info, c.fmt}, n);
        bcf_fixture_set(r, 0, c.gt);
        // Slots are filled in the order of the format string, so a case with both keys must list
        // GQ before SP.
        int slot = 1;
        if (!c.gq.empty()) bcf_fixture_set(r, slot++, c.gq);
        if (!c.sp.empty()) bcf_fixture_set(r, slot++, bcf_fixture_bytes(c.sp));
        ASSERT_EQ(bcf_anno_max(r), 0);
        EXPECT_STREQ(r->info, c.after);
        EXPECT_STREQ(r->fmt, c.fmt);
        bcf_destroy(r);
    }
}

TEST(bcf_samples, ShuffleMovesEverySlotAlike)
{
    const int n = 7;
    auto make = [&] {
        bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "PL:DP"}, n);
        Bytes pl, dp;
        for (int s = 0; s < n; ++s) {
            pl.insert(pl.end(), {uint8_t(s), uint8_t(s), uint8_t(s)});
            dp.insert(dp.end(), {uint8_t(s + 50), 0});
        }
        bcf_fixture_set(b, 0, pl);
        bcf_fixture_set(b, 1, dp);
        return b;
    };
    bcf_record* b = make();
    ASSERT_EQ(bcf_shuffle(b, 11), 0);
    Bytes pl = bcf_fixture_values(b, 0), dp = bcf_fixture_values(b, 1);
    std::set<int> seen;
    bool moved = false;
    for (int p = 0; p < n; ++p) {
        int s = pl[size_t(3 * p)];
        EXPECT_EQ(pl[size_t(3 * p + 1)], s);
        EXPECT_EQ(dp[size_t(2 * p)], s + 50) << "both slots carry sample " << s << " to position " << p;
        seen.insert(s);
        moved |= s != p;
    }
    // Seven distinct samples in seven positions prove a permutation: nothing was lost or copied
    // twice.
    EXPECT_EQ(seen.size(), size_t(n));
    EXPECT_TRUE(moved);
    // the same seed gives the same order
    bcf_record* c = make();
    ASSERT_EQ(bcf_shuffle(c, 11), 0);
    EXPECT_EQ(bcf_fixture_values(c, 0), pl);
    bcf_destroy(c);
    bcf_destroy(b);

    // The draws are the C library's: with a seed, and with 0 going on from the caller's own.
    auto drawn = [&] {
        // Repeats the expected shuffle: from the top down, entry i - 1 is swapped with one of
        // entries 0 to i - 1, as drand48 stays below 1. perm[k] is then the position that sample k
        // moves to, not the sample found at position k.
        std::vector<int> perm(n);
        for (int i = 0; i < n; ++i) perm[size_t(i)] = i;
        for (int i = n; i > 1; --i) std::swap(perm[size_t(i - 1)], perm[size_t(int(i * drand48()))]);
        Bytes want(size_t(3 * n));
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < 3; ++j) want[size_t(3 * perm[size_t(k)] + j)] = uint8_t(k);
        return want;
    };
    for (long seed : {11L, 0L}) {
        srand48(seed ? seed : 123);
        if (!seed) drand48();
        const Bytes want = drawn();
        // The generator is set again because drawn() has used it up to some point. For seed 11 it
        // starts from an unrelated 999, so only a reseed inside bcf_shuffle can give the expected
        // order. For seed 0 it returns to the state one draw after 123, and bcf_shuffle must go on
        // from there without reseeding.
        srand48(seed ? 999 : 123);
        if (!seed) drand48();
        bcf_record* d = make();
        ASSERT_EQ(bcf_shuffle(d, int(seed)), 0);
        EXPECT_EQ(bcf_fixture_values(d, 0), want) << "seed " << seed;
        bcf_destroy(d);
    }
}

TEST(bcf_samples, SubsetsOfSamples)
{
    bcf_header* h = bcf_fixture_header({"chr1"}, {"a", "b", "c"}, "##t\n");
    // The request changes the order and names "c" twice. The new header follows the request, and
    // list receives the old index of each requested name.
    char* names[] = {const_cast<char*>("c"), const_cast<char*>("a"), const_cast<char*>("c")};
    int list[3] = {-1, -1, -1};
    bcf_header* h2 = bcf_hdr_subsam(h, 3, names, list);
    ASSERT_NE(h2, nullptr);
    // Names lie back to back, each with its own NUL, so the comparison passes an explicit length;
    // a plain C string would end after the first name.
    EXPECT_EQ(std::string(h2->sname, size_t(h2->l_smpl)), std::string("c\0a\0c\0", 6));
    ASSERT_EQ(h2->n_smpl, 3);
    EXPECT_STREQ(h2->sns[1], "a");
    EXPECT_EQ(std::vector<int>(list, list + 3), (std::vector<int>{2, 0, 2}));
    EXPECT_EQ(std::string(h2->name, size_t(h2->l_nm)), std::string("chr1\0", 5));
    EXPECT_EQ(std::string(h2->txt, size_t(h2->l_txt)), std::string("##t\n\0", 5));
    bcf_hdr_destroy(h2);

    char* unknown[] = {const_cast<char*>("a"), const_cast<char*>("x"), const_cast<char*>("y")};
    EXPECT_EXIT(bcf_hdr_subsam(h, 3, unknown, list), testing::ExitedWithCode(1),
                "^<bcf_hdr_subsam> 2 samples in the list but not in BCF\\.$");
    // The same end reaches a handler of the test's own instead of ending the process.
    struct ended {
        int status;
    };
    // Throwing from the handler is what gets control out of bcf_hdr_subsam without ending the
    // process. The previous handler is kept so that it can be restored for later tests.
    const bcf_exit_handler before = bcf_set_exit_handler([](int status) { throw ended{status}; });
    int status = 0;
    testing::internal::CaptureStderr();
    try {
        bcf_hdr_subsam(h, 3, unknown, list);
    } catch (const ended& e) {
        status = e.status;
    }
    testing::internal::GetCapturedStderr();
    bcf_set_exit_handler(before);
    EXPECT_EQ(status, 1);
    bcf_hdr_destroy(h);

    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "A", "C", "", "", "PL:DP"}, 3);
    bcf_fixture_set(b, 0, {0, 1, 2, 10, 11, 12, 20, 21, 22});
    bcf_fixture_set(b, 1, {5, 0, 6, 0, 7, 0});
    // Sample 2 goes to position 0 and sample 0 to position 1. Copying in place from front to back
    // would overwrite sample 0 before it is read.
    int pick[] = {2, 0};
    ASSERT_EQ(bcf_subsam(2, pick, b), 0);
    EXPECT_EQ(b->n_smpl, 2);
    EXPECT_EQ(bcf_fixture_values(b, 0), (Bytes{20, 21, 22, 0, 1, 2}));
    EXPECT_EQ(bcf_fixture_values(b, 1), (Bytes{7, 0, 5, 0}));
    // Index 2 was valid before the first subset, but the record has only two samples now.
    int bad[] = {0, 2};
    EXPECT_EQ(bcf_subsam(2, bad, b), -1) << "index beyond the record's samples";
    EXPECT_EQ(b->n_smpl, 2);
    bcf_destroy(b);
}

TEST(bcf_likelihoods, TenGenotypeVectors)
{
    // genotypes AA AC AG AT CC CG CT GG GT TT
    struct Case {
        std::string ref, alt;
        // For "G" with "T,A" the alleles are G = 0, T = 1, A = 2, so AT is genotype (1,2) with
        // value 21, and genotypes with C get 255 because no allele covers them. An X allele covers
        // the bases not named: with "A" and "C,X", AG and AT both read (0,2), value 20.
        Bytes want;  // for PL values named 10 k + j
    } cases[] = {
        {"A", "C", {0, 10, 255, 255, 11, 255, 255, 255, 255, 255}},
        {"A", "C,X", {0, 10, 20, 20, 11, 21, 21, 22, 22, 22}},
        {"G", "T,A", {22, 255, 20, 21, 255, 255, 255, 0, 10, 11}},
        {"C", "X", {11, 10, 11, 11, 0, 10, 10, 11, 11, 11}},
        {"T", "A,C,G", {11, 21, 31, 10, 22, 32, 20, 33, 30, 0}},
    };
    for (const Case& c : cases) {
        bcf_record* b = bcf_fixture_record({0, 0, 1, "", c.ref, c.alt, "", "", "DP:PL"}, 2);
        Bytes pl = named_pl(b->n_alleles, 2);
        bcf_fixture_set(b, 1, pl);
        uint8_t out[20];
        ASSERT_EQ(bcf_gl10(b, out), 0) << c.ref << " " << c.alt;
        EXPECT_EQ(Bytes(out, out + 10), c.want) << c.ref << " " << c.alt;
        Bytes second = c.want;
        // Sample 1's values are 100 higher, but 255 marks a genotype the record can't express and
        // stays the same for both samples.
        for (uint8_t& v : second)
            if (v != 255) v = uint8_t(v + 100);
        EXPECT_EQ(Bytes(out + 10, out + 20), second);
        bcf_destroy(b);
    }
    // In turn: a reference longer than one base, a reference that is no base, no alternate, a
    // longer alternate, five alleles, no PL, and an empty entry after the comma.
    struct Refused {
        const char *ref, *alt, *fmt;
    } refused[] = {{"AC", "A", "PL"},      {"N", "A", "PL"}, {"A", "", "PL"},  {"A", "CG", "PL"},
                   {"A", "C,G,T,X", "PL"}, {"A", "C", "DP"}, {"A", "C,", "PL"}};
    for (const Refused& r : refused) {
        bcf_record* b = bcf_fixture_record({0, 0, 1, "", r.ref, r.alt, "", "", r.fmt}, 1);
        uint8_t out[10];
        EXPECT_EQ(bcf_gl10(b, out), -1) << r.ref << " " << r.alt << " " << r.fmt;
        bcf_destroy(b);
    }

    // indels: genotypes (0,0) (0,1) (0,2) (0,3) (1,1) (1,2) (1,3) (2,2) (2,3) (3,3)
    bcf_record* b = bcf_fixture_record({0, 0, 1, "", "AC", "A", "", "", "PL"}, 1);
    bcf_fixture_set(b, 0, named_pl(2, 1));
    uint8_t out[10];
    ASSERT_EQ(bcf_gl10_indel(b, out), 0);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0, 10, 255, 255, 11, 255, 255, 255, 255, 255}));
    bcf_destroy(b);
    b = bcf_fixture_record({0, 0, 1, "", "AC", "A,ACC,ACCC", "", "", "PL"}, 1);
    bcf_fixture_set(b, 0, named_pl(4, 1));
    ASSERT_EQ(bcf_gl10_indel(b, out), 0);
    // The output runs by first allele while PL runs by second, so the 30 of genotype (0,3) moves
    // from PL index 6 to output index 3.
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0, 10, 20, 30, 11, 21, 31, 22, 32, 33}));
    bcf_destroy(b);
    b = bcf_fixture_record({0, 0, 1, "", "AC", "", "", "", "PL"}, 1);
    EXPECT_EQ(bcf_gl10_indel(b, out), -1);
    bcf_destroy(b);
}
