// SAM text formatting of records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"

namespace {

// Builds one record by appending at data_len, so the calls must follow the layout of the data
// block: name from the constructor, then bases with qualities, then aux fields. It owns b and must
// not be copied, since two copies would free the same record.
struct record {
    bam1* b = bam_new1();
    record(const char* name, int32_t tid, int32_t pos, int32_t mtid, int32_t mpos)
    {
        b->core.tid = tid;
        b->core.pos = pos;
        b->core.mtid = mtid;
        b->core.mpos = mpos;
        // The stored length counts the closing NUL, so "u" gives 2.
        b->core.l_qname = (uint8_t)(std::strlen(name) + 1);
        bam_reserve1(b, b->core.l_qname);
        std::memcpy(b->data, name, b->core.l_qname);
        b->data_len = b->core.l_qname;
    }
    ~record() { bam_free1(b); }
    // Packs two bases per byte, the first in the high four bits, followed by one quality byte per
    // base. "ACG" takes 2 + 3 = 5 bytes, and the low half of its second base byte stays 0.
    void bases(const char* seq, bool with_qual)
    {
        const int32_t n = (int32_t)std::strlen(seq);
        b->core.l_qseq = n;
        bam_reserve1(b, b->data_len + (n + 1) / 2 + n);
        // Taken after the reserve, which may move the data block.
        uint8_t* s = b->data + b->data_len;
        // The loop below ORs half bytes in, so the bytes must start at zero.
        std::memset(s, 0, (size_t)(n + 1) / 2);
        for (int32_t i = 0; i < n; ++i)
            s[i / 2] |= (uint8_t)(bam_nt16_table[(unsigned char)seq[i]] << ((i & 1) ? 0 : 4));
        uint8_t* q = s + (n + 1) / 2;
        // Printed qualities are offset by 33: the first, 10, shows as '+' (43) and the sixteenth,
        // 25, as ':' (58). A fill of 0xff stands for absent qualities and prints as a single '*'.
        for (int32_t i = 0; i < n; ++i) q[i] = with_qual ? (uint8_t)(i + 10) : 0xff;
        b->data_len += (n + 1) / 2 + n;
    }
    void aux(const char* tag, char type, const std::string& value)
    {
        bam_aux_append(b, tag, type, (int)value.size(), reinterpret_cast<const uint8_t*>(value.data()));
    }
    // Style 0 prints the FLAG in decimal, 1 in hexadecimal, 2 as letters. A null result becomes
    // "<null>", so a failed format shows up as a text mismatch instead of a crash.
    std::string line(const bam_header* h, int style = 0)
    {
        char* s = bam_format1_core(h, b, style);
        std::string out = s ? s : "<null>";
        std::free(s);
        return out;
    }
};

template <typename T> std::string raw(T v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// The caller releases the header with bam_header_destroy, so the arrays and names are allocated on
// the C heap.
bam_header* two_targets()
{
    bam_header* h = bam_header_init();
    h->n_targets = 2;
    h->target_name = static_cast<char**>(std::malloc(2 * sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(2, sizeof(uint32_t)));
    h->target_name[0] = strdup("chrA");
    h->target_name[1] = strdup("chrB");
    return h;
}

}  // namespace

TEST(bam_format, ColumnsOfPlacedAndUnplacedRecords)
{
    bam_header* h = two_targets();
    {
        // Stored positions are 0-based and printed plus one, so -1 comes out as 0, while a
        // reference index of -1 prints as '*'.
        record r("u", -1, -1, -1, -1);
        r.b->core.flag = 4;
        EXPECT_EQ(r.line(h), "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    }
    {
        record r("m", 0, 99, 0, 199);
        r.b->core.mapq = 255;
        // The lowest 32-bit value, written as a subtraction because 2147483648 does not fit in an
        // int.
        r.b->core.isize = -2147483647 - 1;
        // Sixteen different symbols, one for each 4-bit base code.
        r.bases("ACGTN=MRSVWYHKDB", true);
        EXPECT_EQ(r.line(h), "m\t0\tchrA\t100\t255\t*\t=\t200\t-2147483648\tACGTN=MRSVWYHKDB\t+,-./0123456789:");
        // While the mate shared reference 0 its column was '='; on another reference the name is
        // printed.
        r.b->core.mtid = 1;
        r.b->core.isize = 17;
        EXPECT_EQ(r.line(h), "m\t0\tchrA\t100\t255\t*\tchrB\t200\t17\tACGTN=MRSVWYHKDB\t+,-./0123456789:");
        // Without a header, and for indexes beyond it, references print as numbers.
        EXPECT_EQ(r.line(nullptr), "m\t0\t0\t100\t255\t*\t1\t200\t17\tACGTN=MRSVWYHKDB\t+,-./0123456789:");
        r.b->core.tid = 7;
        EXPECT_EQ(r.line(h), "m\t0\t7\t100\t255\t*\tchrB\t200\t17\tACGTN=MRSVWYHKDB\t+,-./0123456789:");
    }
    {
        record r("q", 1, 0, -1, -1);
        r.bases("ACG", false);
        EXPECT_EQ(r.line(h), "q\t0\tchrB\t1\t0\t*\t*\t0\t0\tACG\t*");
    }
    bam_header_destroy(h);
}

TEST(bam_format, FlagStylesAndCigar)
{
    record r("f", -1, -1, -1, -1);
    // The letters for 0x53 = 1 + 2 + 0x10 + 0x40 are p, P, r and 1. Bits 0x40 and 0x80 have digits
    // as letters, so alone they would read as the decimal numbers 1, 2 or 12; one true letter
    // beside them, as in "p12" or "1s", removes the doubt. Bit 0x800 has no letter and would be
    // lost.
    struct {
        uint16_t flag;
        const char* dec;
        const char* hex;
        const char* letters;
    } cases[] = {
        {0x53, "83", "0x53", "pPr1"},
        {0x7ff, "2047", "0x7ff", "pPuUrR12sfd"},
        {0, "0", "0x0", ""},
        // Letters that would not read back as the FLAG give way to the decimal number.
        {0x800, "2048", "0x800", "2048"},
        {0x853, "2131", "0x853", "2131"},
        {0xffff, "65535", "0xffff", "65535"},
        {0x40, "64", "0x40", "64"},
        {0x80, "128", "0x80", "128"},
        {0xc0, "192", "0xc0", "192"},
        {0xc1, "193", "0xc1", "p12"},
        {0x140, "320", "0x140", "1s"},
    };
    for (const auto& c : cases) {
        r.b->core.flag = c.flag;
        EXPECT_EQ(r.line(nullptr, 0), std::string("f\t") + c.dec + "\t*\t0\t0\t*\t*\t0\t0\t*\t*");
        EXPECT_EQ(r.line(nullptr, 1), std::string("f\t") + c.hex + "\t*\t0\t0\t*\t*\t0\t0\t*\t*");
        EXPECT_EQ(r.line(nullptr, 2), std::string("f\t") + c.letters + "\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    }
    record c("c", -1, -1, -1, -1);
    // An operation keeps its length in the upper 28 bits, so 268435455 = 2^28 - 1 is the longest
    // one. Code 12 has no letter and prints as '?'.
    const uint32_t ops[] = {bam_cigar_gen(5, BAM_CIGAR_SOFT_CLIP), bam_cigar_gen(268435455, BAM_CIGAR_MATCH),
                            bam_cigar_gen(1, BAM_CIGAR_BACK), bam_cigar_gen(3, BAM_CIGAR_EQUAL), bam_cigar_gen(2, 12)};
    bam_reserve1(c.b, c.b->data_len + (int)sizeof ops);
    // The operations directly follow the name, at offset 2, which is not aligned for uint32_t;
    // hence a byte copy.
    std::memcpy(c.b->data + c.b->data_len, ops, sizeof ops);
    c.b->data_len += (int)sizeof ops;
    c.b->core.n_cigar = 5;
    EXPECT_EQ(c.line(nullptr), "c\t0\t*\t0\t0\t5S268435455M1B3=2?\t*\t0\t0\t*\t*");
}

TEST(bam_format, AuxValuesByType)
{
    record r("a", -1, -1, -1, -1);
    // The integer fields sit at the limits of their types, which exposes a wrong sign or width;
    // whatever the stored type, the text says 'i'.
    r.aux("XA", 'A', "z");
    r.aux("Xc", 'c', raw<int8_t>(-128));
    r.aux("XC", 'C', raw<uint8_t>(255));
    r.aux("Xs", 's', raw<int16_t>(-32768));
    r.aux("XS", 'S', raw<uint16_t>(65535));
    r.aux("Xi", 'i', raw<int32_t>(INT32_MIN));
    r.aux("XI", 'I', raw<uint32_t>(4294967295u));
    r.aux("Xf", 'f', raw<float>(-0.375f));
    r.aux("Xd", 'd', raw<double>(1.5));
    // The explicit length keeps the closing NUL in the value, which the field needs as its end
    // mark.
    r.aux("XZ", 'Z', std::string("a b\0", 4));
    r.aux("XH", 'H', std::string("0aFF\0", 5));
    // An array value is a subtype letter, a 32-bit count, then the elements.
    r.aux("BS", 'B', std::string("S") + raw<int32_t>(2) + raw<uint16_t>(1) + raw<uint16_t>(65535));
    r.aux("Bc", 'B', std::string("c") + raw<int32_t>(1) + raw<int8_t>(-1));
    r.aux("BI", 'B', std::string("I") + raw<int32_t>(1) + raw<uint32_t>(4294967295u));
    r.aux("Bf", 'B', std::string("f") + raw<int32_t>(2) + raw<float>(0.5f) + raw<float>(1e10f));
    r.aux("Bx", 'B', std::string("x") + raw<int32_t>(3));  // unknown subtype: only its commas
    r.aux("Q?", 'q', "");                                  // unknown type: tag and colon only
    r.aux("XE", 'Z', std::string("\0", 1));
    EXPECT_EQ(r.line(nullptr),
              "a\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXA:A:z\tXc:i:-128\tXC:i:255\tXs:i:-32768\tXS:i:65535\t"
              "Xi:i:-2147483648\tXI:i:4294967295\tXf:f:-0.375\tXd:d:1.5\tXZ:Z:a b\tXH:H:0aFF\tBS:B:S,1,65535\t"
              "Bc:B:c,-1\tBI:B:I,4294967295\tBf:B:f,0.5,1e+10\tBx:B:x,,,\tQ?:\tXE:Z:");
}

// Checks that a bad last field ends the line without spoiling what came before it: the final case
// still prints XC.
TEST(bam_format, MalformedRecordsStayInBounds)
{
    // Each record ends in a field that runs past the data; the walk stops before printing it.
    struct {
        // The whole aux block, copied in raw so that its sizes can be wrong. The array of three
        // 'S' elements, for example, needs 6 bytes and has 2.
        std::string tail;
        const char* expect_tail;
    } cases[] = {
        {std::string("XZZabc", 6), ""},                                  // text without its NUL
        {std::string("XBBS") + raw<int32_t>(3) + raw<uint16_t>(1), ""},  // array longer than the data
        {std::string("XBBS") + raw<int32_t>(-1), ""},                    // negative count
        {std::string("XIi") + std::string("\1\0", 2), ""},               // value cut short
        {std::string("XY"), ""},                                         // tag without a type
        {std::string("XCC") + std::string("\7", 1) + std::string("XZZab", 5), "\tXC:i:7"},
    };
    for (const auto& c : cases) {
        record r("", -1, -1, -1, -1);
        r.b->core.l_qname = 0;  // no name at all
        r.b->data_len = 0;
        bam_reserve1(r.b, (int)c.tail.size());
        std::memcpy(r.b->data, c.tail.data(), c.tail.size());
        // With no name, bases or qualities, the aux block is the entire data, so both lengths are
        // equal.
        r.b->data_len = r.b->l_aux = (int32_t)c.tail.size();
        EXPECT_EQ(r.line(nullptr), std::string("\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*") + c.expect_tail)
            << testing::PrintToString(c.tail);
        // Lookup must refuse an XZ whose text has no NUL, even though its tag is present.
        EXPECT_EQ(bam_aux_get(r.b, "XZ"), nullptr);
    }
}

TEST(bam_format, FormatterAndTagLookupWalkTheSameFields)
{
    // Fields that have a size but no text form. The formatter prints their tag and colon, the
    // lookup skips them by the same size, and both see the field after them, "YY".
    struct {
        const char* what;
        std::string field;
        const char* text;
    } cases[] = {
        {"array of subtype A", std::string("XAB") + "A" + raw<int32_t>(2) + "ab", "\tXA:B:A,,"},
        {"array of subtype F", std::string("XFB") + "F" + raw<int32_t>(1) + raw<float>(2.0f), "\tXF:B:F,"},
        {"upper-case F", std::string("XFF") + raw<float>(2.0f), "\tXF:"},
        {"upper-case D", std::string("XDD") + raw<double>(2.0), "\tXD:"},
        {"lower-case z", std::string("Xzz", 3) + std::string("ab\0", 3), "\tXz:"},
        {"lower-case a", std::string("Xaa") + "q", "\tXa:"},
        {"unknown type", std::string("Xqq"), "\tXq:"},
    };
    for (const auto& c : cases) {
        record r("r", -1, -1, -1, -1);
        // YY takes 4 bytes: two for the tag, one for the type, one for the value 5. It is found
        // only if the field before it was skipped by its exact size.
        const std::string tail = c.field + "YYC" + std::string("\5", 1);
        bam_reserve1(r.b, r.b->data_len + (int)tail.size());
        std::memcpy(r.b->data + r.b->data_len, tail.data(), tail.size());
        r.b->data_len += (int32_t)tail.size();
        r.b->l_aux = (int32_t)tail.size();
        EXPECT_EQ(r.line(nullptr), std::string("r\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*") + c.text + "\tYY:i:5") << c.what;
        const uint8_t* yy = bam_aux_get(r.b, "YY");
        ASSERT_NE(yy, nullptr) << c.what;
        // Lookup returns a pointer to the type byte, which with the one value byte makes the last
        // 2 bytes of the data.
        EXPECT_EQ(yy - r.b->data, r.b->data_len - 2) << c.what;
        EXPECT_EQ(bam_aux2i(yy), 5);
        EXPECT_EQ(bam_aux_del(r.b, bam_aux_get(r.b, "YY")), 0) << c.what;
        // What remains is the 2-byte name and the field under test, so deletion removed exactly
        // the 4 bytes of YY.
        EXPECT_EQ(r.b->data_len, 2 + (int32_t)c.field.size()) << c.what;
    }
    // An array of elements without size and a count beyond the bytes left ends every walk.
    record r("r", -1, -1, -1, -1);
    // The count is checked even though such elements take no space: 2^30 exceeds the 4 bytes of YY
    // that follow. The count of 3 in AuxValuesByType had 7 bytes after it and passed.
    r.aux("Bx", 'B', std::string("x") + raw<int32_t>(1 << 30));
    r.aux("YY", 'C', std::string("\5", 1));
    EXPECT_EQ(r.line(nullptr), "r\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    EXPECT_EQ(bam_aux_get(r.b, "YY"), nullptr);
}

TEST(bam_format, AppendReusesTheCallersBuffer)
{
    record r("name", -1, -1, -1, -1);
    // An empty string with no buffer yet; the appends allocate it and the test frees it at the
    // end.
    kstring ks{0, 0, nullptr};
    ASSERT_EQ(kappend_text("prefix:", &ks), 7);
    ASSERT_EQ(bam_format1_append(nullptr, r.b, 0, &ks), 0);
    EXPECT_EQ(std::string(ks.s), "prefix:name\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*");
    // The length covers the prefix and the record but not the closing NUL.
    EXPECT_EQ(ks.l, std::strlen(ks.s));
    std::free(ks.s);
}
