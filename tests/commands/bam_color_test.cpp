// Colour-space tag readers: colours, qualities and colour errors by strand and hard clip, and
// indexes that fall outside tags shorter (or longer) than the read.
#include "commands/bam_color.h"

#include <gtest/gtest.h>

#include <string>

#include "bam/bam_aux.h"
#include "bam/pileup_fixture.h"

namespace {

bam1_ptr colour_read(const std::string& seq, const std::string& cigar, int flag, const std::string& cs,
                     const std::string& cq = "")
{
    bam1_ptr b = make_read(read_spec("r", 0, 100, cigar, seq, "", flag));
    if (!cs.empty()) {
        EXPECT_EQ(bam_aux_append(b.get(), "CS", 'Z', (int)cs.size() + 1, reinterpret_cast<const uint8_t*>(cs.c_str())),
                  0);
    }
    if (!cq.empty()) {
        EXPECT_EQ(bam_aux_append(b.get(), "CQ", 'Z', (int)cq.size() + 1, reinterpret_cast<const uint8_t*>(cq.c_str())),
                  0);
    }
    return b;
}

TEST(ColourSpace, ColoursAndQualitiesByStrandAndClip)
{
    struct tcase {
        const char* what;
        int flag;
        const char* cigar;
        const char* cs;
        const char* cq;
        const char* want_cs;  // positions -1..4; '/' is a 0 result
        const char* want_cq;
    } cases[] = {
        {"forward", 0, "4M", "T0123", "ABCD", "/0123/", "/ABCD/"},
        {"reverse", 16, "4M", "T0123", "ABCD", "/3210/", "/DCBA/"},
        // the leading hard clip lowers every reverse index by its length
        {"reverse, 1H", 16, "1H4M", "T0123", "ABCD", "/210//", "/CBA//"},
        {"forward ignores the clip", 0, "1H4M", "T0123", "ABCD", "/0123/", "/ABCD/"},
        {"reverse with a trailing clip", 16, "4M2H", "T0123", "ABCD", "/3210/", "/DCBA/"},
        // tags shorter than the read: indexes past the text give 0
        {"short forward tags", 0, "4M", "T01", "AB", "/01///", "/AB///"},
        {"short reverse tags", 16, "4M", "T01", "AB", "/10///", "/BA///"},
        // a reverse read with more bases than colours reaches the primer: not a colour
        {"reverse, primer index", 16, "4M", "T012", "ABCD", "/210//", "/DCBA/"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        bam1_ptr b = colour_read("ACGT", c.cigar, c.flag, c.cs, c.cq);
        std::string got_cs, got_cq;
        for (int i = -1; i <= 4; ++i) {
            const int s = bam_aux_getCSi(b.get(), i), q = bam_aux_getCQi(b.get(), i);
            got_cs += s ? (char)s : '/';
            got_cq += q ? (char)q : '/';
        }
        EXPECT_EQ(got_cs, c.want_cs);
        EXPECT_EQ(got_cq, c.want_cq);
    }
}

TEST(ColourSpace, ColourErrors)
{
    // ntnt2cs over every pair against the XOR rule written out: A0 C1 G2 T3.
    const char* bases = "ACGTN";
    const char* want[5] = {"01234", "10324", "23014", "32104", "44444"};
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) EXPECT_EQ(bam_aux_ntnt2cs(bases[a], bases[b]), want[a][b]) << bases[a] << bases[b];
    EXPECT_EQ(bam_aux_ntnt2cs('g', 't'), '1');
    EXPECT_EQ(bam_aux_nt2int('n'), 4);

    struct tcase {
        const char* what;
        const char* seq;
        int flag;
        const char* cigar;
        const char* cs;
        const char* want;  // positions 0..n-1, '/' for 0
    } cases[] = {
        // primer T, then T->T 0, T->G 1, G->C 3: all agree
        {"forward, all agree", "TGC", 0, "3M", "T013", "---"},
        // first base G: T->G is colour 1, the observed 0 is an error
        {"forward, primer mismatch", "GGC", 0, "3M", "T003", "0--"},
        {"forward, inner mismatch", "TGC", 0, "3M", "T023", "-2-"},
        // reverse: sequencing runs from the last base; colour index 1 pairs the primer's
        // complement (T -> A) with the last base, then each base with the one after it
        // bases A C G: A (primer complement) -> G 2, G -> C 3, C -> A 1
        {"reverse, all agree", "ACG", 16, "3M", "T231", "---"},
        {"reverse, mismatch at the primer end", "ACG", 16, "3M", "T031", "--0"},
        // tag one colour short: the uncovered position gives 0, never a read past the text
        {"forward, short tag", "TGC", 0, "3M", "T01", "--/"},
        {"reverse, short tag", "ACG", 16, "3M", "T11", "--/"},
        {"bases with N", "TNC", 0, "3M", "T013", "-13"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        bam1_ptr b = colour_read(c.seq, c.cigar, c.flag, c.cs);
        std::string got;
        for (int i = 0; i < (int)std::string(c.seq).size(); ++i) {
            const int e = bam_aux_getCEi(b.get(), i);
            got += e ? (char)e : '/';
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(ColourSpace, MissingOrNonTextTags)
{
    bam1_ptr none = colour_read("ACGT", "4M", 0, "");
    EXPECT_EQ(bam_aux_getCSi(none.get(), 0), 0);
    EXPECT_EQ(bam_aux_getCQi(none.get(), 0), 0);
    EXPECT_EQ(bam_aux_getCEi(none.get(), 0), 0);

    bam1_ptr number = make_read(read_spec("r", 0, 0, "4M", "ACGT"));
    const uint8_t v = 7;
    ASSERT_EQ(bam_aux_append(number.get(), "CS", 'C', 1, &v), 0);
    EXPECT_EQ(bam_aux_getCSi(number.get(), 0), 0);
    EXPECT_EQ(bam_aux_getCEi(number.get(), 0), 0);

    // an empty CS text has no colours; a read without stored bases has no colour errors
    bam1_ptr empty = colour_read("ACGT", "4M", 0, "");
    ASSERT_EQ(bam_aux_append(empty.get(), "CS", 'Z', 1, reinterpret_cast<const uint8_t*>("")), 0);
    EXPECT_EQ(bam_aux_getCSi(empty.get(), 0), 0);
    EXPECT_EQ(bam_aux_getCEi(empty.get(), 0), 0);
    bam1_ptr noseq = colour_read("*", "4M", 0, "T0123");
    EXPECT_EQ(bam_aux_getCSi(noseq.get(), 1), '1');
    EXPECT_EQ(bam_aux_getCEi(noseq.get(), 1), 0);
}

}  // namespace
