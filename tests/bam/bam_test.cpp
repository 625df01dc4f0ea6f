/*
 * Checks how BAM records and headers are built, edited, copied, read and written, against results
 * worked out by hand. Records come from two sources: built in memory through bam_new1 and
 * bam_reserve1, or assembled byte by byte with le32, compressed by write_bgzf and read back with
 * bam_read1, which lets a test feed the reader sizes and fields that no writer would produce.
 * Files live in a scratch directory of each test, and messages are caught from standard error and
 * compared word for word. The tests share no data, but those that swap bytes change the global
 * bam_is_be and have to put it back before they end.
 */
#include "bam/bam.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/bgzf.h"
#include "bam/sam_fixture.h"

namespace {

// Packs CIGAR text into operation words by gathering digits until a letter closes the operation:
// "10M5B" gives two words, of lengths 10 and 5. Empty text gives no words. Each letter must occur
// in bam_cigar_letters, because its place there becomes the operation code.
std::vector<uint32_t> parse_cigar(const std::string& text)
{
    std::vector<uint32_t> out;
    uint32_t len = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + (uint32_t)(c - '0');
        } else {
            out.push_back(bam_cigar_gen(len, (uint32_t)(std::strchr(bam_cigar_letters, c) - bam_cigar_letters)));
            len = 0;
        }
    }
    return out;
}

// The reverse of parse_cigar, read from the record itself, so that a test can compare the
// operations a function left behind as text.
std::string cigar_string(const bam1* b)
{
    std::string s;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        uint32_t w = bam_cigar_get(bam1_cigar(b), k);
        s += std::to_string(bam_cigar_oplen(w)) + bam_cigar_letters[bam_cigar_op(w)];
    }
    return s;
}

// A record built field by field: name, CIGAR, bases (letters), qualities (phred values, or
// empty for absent) and raw aux bytes.
bam1* make_record(const std::string& name, const std::string& cigar, const std::string& bases,
                  const std::vector<uint8_t>& quals, const std::string& aux = std::string())
{
    bam1* b = bam_new1();
    std::vector<uint32_t> ops = parse_cigar(cigar);
    b->core.tid = 0;
    b->core.pos = 100;
    b->core.mtid = -1;
    b->core.mpos = -1;
    // The stored name length counts the closing NUL and is held in one byte, so a name may have at
    // most 254 characters.
    b->core.l_qname = (uint8_t)(name.size() + 1);
    b->core.n_cigar = (uint16_t)ops.size();
    b->core.l_qseq = (int32_t)bases.size();
    // Name "r", 10M5B10M, 20 bases and 7 aux bytes need 2 + 12 + 10 + 20 + 7 = 51 bytes. An odd
    // number of bases rounds up to a whole byte.
    const int32_t len =
        b->core.l_qname + 4 * b->core.n_cigar + (b->core.l_qseq + 1) / 2 + b->core.l_qseq + (int32_t)aux.size();
    bam_reserve1(b, len);
    // The bases below are ORed in half a byte at a time, so the bytes must start at zero. This
    // also leaves the unused half zero when the number of bases is odd.
    std::memset(b->data, 0, (size_t)len);
    std::memcpy(b->data, name.c_str(), name.size() + 1);
    // The accessors for CIGAR, bases, qualities and aux data find their place from the lengths in
    // the core, so those have to be set before any of these parts is written.
    for (size_t k = 0; k < ops.size(); ++k) bam_cigar_set(bam1_cigar(b), (int)k, ops[k]);
    uint8_t* seq = bam1_seq(b);
    // Two bases share a byte, the even index in the high half: "AC" becomes 0x12.
    for (size_t i = 0; i < bases.size(); ++i)
        seq[i / 2] |= (uint8_t)(bam_nt16_table[(unsigned char)bases[i]] << ((i & 1) ? 0 : 4));
    uint8_t* q = bam1_qual(b);
    // 0xff marks absent qualities. A list that is not empty must have a value for every base,
    // since it is indexed by base.
    for (size_t i = 0; i < bases.size(); ++i) q[i] = quals.empty() ? 0xff : quals[i];
    std::memcpy(bam1_aux(b), aux.data(), aux.size());
    b->l_aux = (int32_t)aux.size();
    b->data_len = len;
    return b;
}

// Turns the packed half-bytes back into letters, the reverse of the packing in make_record.
std::string bases_of(const bam1* b)
{
    std::string s;
    for (int i = 0; i < b->core.l_qseq; ++i) s += bam_nt16_rev_table[bam1_seqi(bam1_seq(b), i)];
    return s;
}

// Decompresses a whole BGZF file held in memory. Such a file is a row of gzip members, and inflate
// stops at the end of each, so the stream is reset and carries on while input remains. On damaged
// input the loop ends and whatever was decoded so far is returned.
std::string gunzip(const std::string& bytes)
{
    std::string out;
    z_stream zs{};
    // 15 is the largest window, and adding 32 lets zlib recognise a gzip or zlib header by itself.
    inflateInit2(&zs, 15 + 32);
    zs.next_in = (Bytef*)bytes.data();
    zs.avail_in = (uInt)bytes.size();
    char buf[65536];
    int r;
    do {
        zs.next_out = (Bytef*)buf;
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (r == Z_STREAM_END && zs.avail_in) r = inflateReset(&zs);  // next gzip member
    } while (r == Z_OK);
    inflateEnd(&zs);
    return out;
}

// Builds the four bytes by shifting, lowest first, so the result does not depend on the host:
// le32(6) is 06 00 00 00. Negative fields are passed as their unsigned pattern, 0xffffffff for -1.
std::string le32(uint32_t v) { return std::string({(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}); }

// Writes raw uncompressed bytes as a BGZF file.
void write_bgzf(const std::string& path, const std::string& bytes, bool eof_block = true)
{
    // The bytes need not form valid BAM, which is how the tests below store cut and inconsistent
    // content in an intact container.
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    bgzf_write(fp, bytes.data(), (int64_t)bytes.size());
    bgzf_close(fp);
    if (!eof_block) {
        // Closing the stream appended the 28-byte end-of-file block; dropping exactly these bytes
        // leaves the data blocks whole.
        std::string all = read_file(path);
        write_file(path, all.substr(0, all.size() - 28));
    }
}

}  // namespace

TEST(bam, CalendAndQueryLength)
{
    // The end grows with M, D, N, = and X, the query length with M, I, S, = and X. 5S10M2I3M2D4H
    // ends at 100 + 10 + 3 + 2 = 115 and has 5 + 10 + 2 + 3 = 20 bases. A B moves the end back but
    // takes nothing from the query length. In 4M3D2M6B5M the end is 109 before the B; six query
    // bases back lies 100, as the deletion is crossed too, and 5M then gives 105.
    struct {
        const char* cigar;
        int32_t end;  // with pos 100
        int32_t qlen;
    } cases[] = {
        {"", 100, 0},
        {"10M", 110, 10},
        {"10M5B10M", 115, 20},
        {"10M5B", 110, 10},    // a trailing B is ignored
        {"3M5B10M", 110, 13},  // steps back over more query than precedes it: restart at pos
        {"5S10M2I3M2D4H", 115, 20},
        {"4M3D2M6B5M", 105, 11},  // stepping back passes the deletion and two bases of the 4M
        {"2M100N3=1X1P1I", 206, 7},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> ops = parse_cigar(c.cigar);
        // The operations are passed separately, so a bare core with position and operation count
        // will do and no record has to be built.
        bam1_core core{};
        core.pos = 100;
        core.n_cigar = (uint16_t)ops.size();
        EXPECT_EQ(bam_calend(&core, ops.data()), c.end) << c.cigar;
        EXPECT_EQ(bam_cigar2qlen(&core, ops.data()), c.qlen) << c.cigar;
    }
}

TEST(bam, RemoveBFoldsTheOverlapIntoAConsensus)
{
    // Old positions 5-9 and 10-14 overlap; 15-19 move to 10-14.
    std::string bases = "AAAAACCGGTCCGGAGGGGG";
    // Bases 5 to 9 have the qualities 30, 10, 20, 20, 30 and bases 10 to 14, which fall on the
    // same positions, 20, 10, 20, 5, 40. The values outside the overlap all differ from their
    // neighbours, so a shift by one would show.
    std::vector<uint8_t> q = {1, 2, 3, 4, 5, 30, 10, 20, 20, 30, 20, 10, 20, 5, 40, 7, 8, 9, 10, 11};
    // The explicit length 7 keeps the NUL that ends the tag's text. The tag lies behind the bases
    // and qualities, so it has to move when these shrink.
    bam1* b = make_record("r", "10M5B10M", bases, q, std::string("XZZtag\0", 7));
    ASSERT_EQ(bam_remove_B(b), 0);
    EXPECT_EQ(cigar_string(b), "15M");
    ASSERT_EQ(b->core.l_qseq, 15);
    // 5: C vs C equal -> max(30,20); 6: C vs C -> max(10,10); 7: G vs G -> 20; 8: G vs G -> max(20,5);
    // 9: T(30) vs A(40): the higher wins, quality 10.
    EXPECT_EQ(bases_of(b), "AAAAACCGGAGGGGG");
    const uint8_t* nq = bam1_qual(b);
    std::vector<uint8_t> got(nq, nq + 15);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 30, 10, 20, 20, 10, 7, 8, 9, 10, 11}));
    const uint8_t* tag = bam_aux_get(b, "XZ");
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(bam_aux2Z(tag), "tag");
    // Name 2, one CIGAR word 4, 15 bases packed into 8, 15 qualities and 7 aux bytes: 36 in place
    // of the 51 before folding.
    EXPECT_EQ(b->data_len, 2 + 4 + 8 + 15 + 7);
    bam_free1(b);

    // Absent qualities stay absent.
    b = make_record("r", "10M5B10M", bases, {});
    // The quality of a consensus is computed from two values, and the marker 0xff must not be
    // taken for a real one.
    ASSERT_EQ(bam_remove_B(b), 0);
    EXPECT_EQ(bam1_qual(b)[0], 0xff);
    bam_free1(b);
}

TEST(bam, RemoveBRefusesOrIgnoresWithoutChangingTheRecord)
{
    // Refusal shows in two ways, the result -1 and the unmapped bit (4) set in the flag. A record
    // that was already unmapped, or that has no B, gives 0 and keeps its flag.
    struct {
        const char* cigar;
        int flag;
        int result;
        bool marked;
    } cases[] = {
        {"5B10M", 0, -1, true},     // B first
        {"3M5B10M", 0, -1, true},   // steps back further than the query so far
        {"10M5B10M", 4, 0, false},  // unmapped: left alone
        {"20M", 0, 0, false},       // nothing to do
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> ops = parse_cigar(c.cigar);
        bam1_core probe{};
        probe.n_cigar = (uint16_t)ops.size();
        // The number of bases is taken from the CIGAR, so that the record is consistent and the B
        // alone decides the result. It is 10 for 5B10M and 13 for 3M5B10M, so there is room for
        // the three letters put at the front.
        const int qlen = bam_cigar2qlen(&probe, ops.data());
        std::vector<uint8_t> q((size_t)qlen, 20);
        bam1* b = make_record("r", c.cigar, std::string((size_t)qlen, 'A').replace(0, 3, "CGT"), q);
        b->core.flag = (uint16_t)c.flag;
        // Taken before the call, because folding works in the record's own buffer: a refusal found
        // halfway must not leave part of the bases or qualities moved.
        std::vector<uint8_t> before(b->data, b->data + b->data_len);
        const bam1_core core_before = b->core;
        EXPECT_EQ(bam_remove_B(b), c.result) << c.cigar;
        // The flag is the one part of a refused record that may change, so it is checked by itself
        // and not together with the data.
        EXPECT_EQ((b->core.flag & 4) != 0, c.marked || c.flag == 4) << c.cigar;
        EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->data_len), before) << c.cigar;
        EXPECT_EQ(b->core.n_cigar, core_before.n_cigar);
        EXPECT_EQ(b->core.l_qseq, core_before.l_qseq);
        bam_free1(b);
    }
}

TEST(bam, Validate)
{
    bam1* b = make_record("read", "4M", "ACGT", {1, 2, 3, 4});
    bam_header* h = bam_header_init();
    // With two targets, the reference indexes 0 and 1 exist, and -1 stands for none.
    h->n_targets = 2;
    EXPECT_EQ(bam_validate1(h, b), 1);
    EXPECT_EQ(bam_validate1(nullptr, b), 1);
    // 2 is the first index past the end. Without a header there is no upper bound to test against,
    // so the same record passes there, while -2 below is refused even then.
    b->core.mtid = 2;
    EXPECT_EQ(bam_validate1(h, b), 0);
    EXPECT_EQ(bam_validate1(nullptr, b), 1);
    b->core.mtid = -2;
    EXPECT_EQ(bam_validate1(nullptr, b), 0);
    b->core.mtid = -1;
    b->data[2] = 0;  // l_qname 5 with the NUL at its third byte
    EXPECT_EQ(bam_validate1(h, b), 0);
    // Each fault is undone before the next is set, so that every refusal has a single cause.
    b->data[2] = 'a';
    b->core.l_qname = 0;
    EXPECT_EQ(bam_validate1(h, b), 0);
    bam_free1(b);
    bam_header_destroy(h);
}

TEST(bam, CopiesReleaseTheDestinationsProcessedCopies)
{
    bam1* src = make_record("source", "3M", "ACG", {5, 6, 7}, std::string("XI") + "C" + std::string(1, (char)9));
    bam1* dst = make_record("d", "1M", "A", {1});
    // The destination owns copies two levels deep when it is overwritten. They belong to its old
    // content, so bam_copy1 has to release them and clear both pointers.
    dst->baq_copy = get_bam1_copy(dst);
    dst->ext_baq_copy = get_bam1_copy(dst);
    dst->ext_baq_copy->baq_copy = get_bam1_copy(dst);  // nested copies are released as well
    // The source has a copy of its own, which must not turn up in the destination: a shared
    // pointer would be released twice once both records are freed.
    src->baq_copy = get_bam1_copy(src);
    ASSERT_EQ(bam_copy1(dst, src), dst);
    EXPECT_EQ(dst->baq_copy, nullptr);
    EXPECT_EQ(dst->ext_baq_copy, nullptr);
    EXPECT_EQ(dst->data_len, src->data_len);
    EXPECT_EQ(std::memcmp(dst->data, src->data, (size_t)src->data_len), 0);
    EXPECT_EQ(std::memcmp(&dst->core, &src->core, sizeof src->core), 0);
    EXPECT_NE(dst->data, src->data);

    // A single copy is likewise taken without the processed copies of its source, and its buffer
    // is sized anew from data_len.
    bam1* c = get_bam1_copy(src);
    EXPECT_EQ(c->m_data, 32);  // smallest power of two at or above data_len (7 + 4 + 2 + 3 + 4 = 20)
    EXPECT_EQ(c->baq_copy, nullptr);
    EXPECT_EQ(c->ext_baq_copy, nullptr);
    bam_free1(c);
    bam_free1(src);
    bam_free1(dst);
    bam_free1(nullptr);
}

TEST(bam, HeaderEditsDropWhatWasBuiltFromTheOldParts)
{
    // The dictionary, the read-group table and the name map are built from the old text and
    // names; after an edit, lookups must answer from the new ones.
    bam_header* h = bam_header_init();
    const char* names[] = {"chr1", "chr2"};
    const uint32_t lens[] = {100, 200};
    ASSERT_EQ(bam_header_replace_targets(h, 2, names, lens), 0);
    const std::string text1 = "@RG\tID:g\tLB:old\n";
    ASSERT_EQ(bam_header_replace_text(h, text1.data(), text1.size()), 0);
    bam1* b = make_record("r", "1M", "A", {30}, std::string("RGZg") + '\0');
    // This lookup and the next make the header build its tables from the old parts. Without them
    // the checks after the edits would pass even if an edit left old tables in place.
    ASSERT_STREQ(bam_get_library(h, b), "old");
    ASSERT_EQ(bam_get_tid(h, "chr2"), 1);

    const std::string text2 = "@RG\tID:g\tLB:new\n@CO\tx";  // no final line break, no NUL
    ASSERT_EQ(bam_header_replace_text(h, text2.data(), text2.size()), 0);
    // The text is taken by its length and a NUL is added behind it that l_text does not count, so
    // it can be used as a C string as well.
    EXPECT_EQ(std::string(h->text, h->l_text), text2);
    EXPECT_EQ(h->text[h->l_text], '\0');
    EXPECT_STREQ(bam_get_library(h, b), "new");

    // The header's own arrays and text as the source of their own replacement.
    ASSERT_EQ(bam_header_replace_targets(h, 1, h->target_name + 1, h->target_len + 1), 0);
    ASSERT_EQ(h->n_targets, 1);
    EXPECT_STREQ(h->target_name[0], "chr2");
    EXPECT_EQ(h->target_len[0], 200u);
    EXPECT_EQ(bam_get_tid(h, "chr2"), 0);
    EXPECT_EQ(bam_get_tid(h, "chr1"), -1);
    // The same for the text: offset 4 skips "@RG" and the tab, and four bytes from there are
    // "ID:g".
    ASSERT_EQ(bam_header_replace_text(h, h->text + 4, 4), 0);
    EXPECT_STREQ(h->text, "ID:g");
    // A negative count is refused before anything is released, so the single target stays.
    EXPECT_EQ(bam_header_replace_targets(h, -1, nullptr, nullptr), -1);
    EXPECT_EQ(h->n_targets, 1);

    bam_free1(b);
    bam_header_destroy(h);
}

TEST(bam, HeadersWithTheSameTargets)
{
    struct Dict {
        std::vector<const char*> names;
        std::vector<uint32_t> lens;
    };
    const Dict base{{"chr1", "chr2", "chrM"}, {1000, 2000, 16569}};
    const struct {
        // The common count is the number of leading targets whose names agree, whatever their
        // lengths, and it stops at the first difference: chrX in second place gives 1 although
        // chrM agrees again. Headers are the same only if count, names and lengths all agree.
        const char* what;
        Dict other;
        int32_t common;
        bool same;
    } cases[] = {
        {"equal", base, 3, true},
        {"a length differs", {{"chr1", "chr2", "chrM"}, {1000, 2001, 16569}}, 3, false},
        {"a name differs", {{"chr1", "chrX", "chrM"}, {1000, 2000, 16569}}, 1, false},
        {"a prefix", {{"chr1", "chr2"}, {1000, 2000}}, 2, false},
        {"longer", {{"chr1", "chr2", "chrM", "chrUn"}, {1000, 2000, 16569, 5}}, 3, false},
        {"another order", {{"chr2", "chr1", "chrM"}, {2000, 1000, 16569}}, 0, false},
        {"a name that only starts alike", {{"chr1", "chr2", "chrM2"}, {1000, 2000, 16569}}, 2, false},
        {"no targets", {{}, {}}, 0, false},
    };
    // Uses EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to
    // return the header.
    auto make = [](const Dict& d) {
        bam_header* h = bam_header_init();
        EXPECT_EQ(bam_header_replace_targets(h, (int32_t)d.names.size(), d.names.data(), d.lens.data()), 0);
        return h;
    };
    bam_header* a = make(base);
    for (const auto& c : cases) {
        bam_header* b = make(c.other);
        // Both orders of the arguments are tried, because the shorter dictionary may stand on
        // either side and must limit the comparison.
        EXPECT_EQ(bam_header_common_targets(a, b), c.common) << c.what;
        EXPECT_EQ(bam_header_common_targets(b, a), c.common) << c.what;
        EXPECT_EQ(bam_header_same_targets(a, b), c.same) << c.what;
        EXPECT_EQ(bam_header_same_targets(b, a), c.same) << c.what;
        bam_header_destroy(b);
    }
    // Two headers without targets are the same although they have 0 targets in common, so a common
    // count of 0 alone does not mean that they differ.
    bam_header* none1 = make({{}, {}});
    bam_header* none2 = make({{}, {}});
    EXPECT_TRUE(bam_header_same_targets(none1, none2));
    bam_header_destroy(none1);
    bam_header_destroy(none2);
    bam_header_destroy(a);
}

TEST(bam, HeaderDupCopiesEverythingAndSharesNothing)
{
    bam_header* h = bam_header_init();
    h->n_targets = 1;
    // The parts are allocated one by one with malloc and strdup, because the header owns them and
    // bam_header_destroy gives them back.
    h->target_name = static_cast<char**>(std::malloc(sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    h->target_name[0] = strdup("chr1");
    h->target_len[0] = 77;
    h->text = strdup("@SQ\tSN:chr1\tLN:77\n@RG\tID:a\tLB:l\n");
    h->l_text = (uint32_t)std::strlen(h->text);
    // The name map and the parsed text are filled in the original, so that the null pointers
    // expected in the copy show that they were left out and not just absent from the start.
    bam_init_header_hash(h);
    h->dict = sam_header_parse2(h->text);
    bam_header* d = bam_header_dup(h);
    bam_header_destroy(h);  // the copy must not depend on anything of the original
    ASSERT_EQ(d->n_targets, 1);
    EXPECT_STREQ(d->target_name[0], "chr1");
    EXPECT_EQ(d->target_len[0], 77u);
    EXPECT_EQ(std::string(d->text), "@SQ\tSN:chr1\tLN:77\n@RG\tID:a\tLB:l\n");
    EXPECT_EQ(d->dict, nullptr);
    EXPECT_EQ(d->hash, nullptr);
    EXPECT_EQ(d->rg2lib, nullptr);
    // The copy starts without a name map, so this lookup works only if the map is built when it is
    // first needed.
    EXPECT_EQ(bam_get_tid(d, "chr1"), 0);
    bam_header_destroy(d);
}

TEST(bam, HeaderOnlyFileIsExactlyItsBytesInOneBlock)
{
    scratch_dir dir;
    bam_header* h = bam_header_init();
    h->text = strdup("@CO\tx\n");
    h->l_text = 6;
    bgzf_stream* fp = bgzf_open(dir.file("h.bam").c_str(), "w");
    ASSERT_EQ(bam_header_write(fp, h), 0);
    ASSERT_EQ(bgzf_close(fp), 0);
    const std::string file = read_file(dir.file("h.bam"));
    ASSERT_GT(file.size(), 28u);
    EXPECT_EQ(file.substr(file.size() - 28), std::string(reinterpret_cast<const char*>(bgzf_eof_block), 28));
    // Bytes 16 and 17 of a BGZF block hold its total size less one, low byte first. Adding 1 and
    // the 28 bytes of the end-of-file block must therefore give the whole file.
    const unsigned bsize = (unsigned char)file[16] | (unsigned char)file[17] << 8;
    EXPECT_EQ(bsize + 1 + 28, file.size());  // one data block, then the end-of-file block
    // Magic, text length 6, the text and a target count of 0: nothing is added to the text, not
    // even a NUL.
    EXPECT_EQ(gunzip(file), std::string("BAM\1", 4) + le32(6) + "@CO\tx\n" + le32(0));

    fp = bgzf_open(dir.file("h.bam").c_str(), "r");
    bam_header* back = bam_header_read(fp);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->n_targets, 0);
    EXPECT_EQ(std::string(back->text, back->l_text), "@CO\tx\n");
    bam1* b = bam_new1();
    EXPECT_EQ(bam_read1(fp, b), -1);
    // Asking again after the end gives the end again, not an error.
    EXPECT_EQ(bam_read1(fp, b), -1);
    bam_free1(b);
    bam_header_destroy(back);
    bgzf_close(fp);
    bam_header_destroy(h);
}

TEST(bam, RecordCodesForCutAndInconsistentRecords)
{
    scratch_dir dir;
    const std::string header =
        std::string("BAM\1", 4) + le32(0) + le32(1) + le32(2) + std::string("c\0", 2) + le32(1000);
    // name "r", CIGAR 2M, 2 bases, 2 qualities: 2 + 4 + 1 + 2 = 9 data bytes.
    auto core = [](uint32_t block_size, uint8_t l_qname, uint16_t n_cigar, int32_t l_qseq) {
        return le32(block_size) + le32(0) + le32(10) + le32(4681u << 16 | 30u << 8 | l_qname) + le32(n_cigar) +
               le32((uint32_t)l_qseq) + le32(0xffffffffu) + le32(0xffffffffu) + le32(0);
    };
    const std::string data =
        std::string("r\0", 2) + le32(2u << 4) + std::string("\x12", 1) + std::string("\x1e\x1e", 2);
    const std::string good = core(32 + 9, 2, 1, 2) + data;
    // The code tells where reading stopped: -1 at a clean end, -2 inside the size word, -3 inside
    // the fixed part, -4 inside the data or when sizes contradict each other. A good record gives
    // the bytes it took, 4 + 32 + 9 = 45.
    struct {
        std::string body;
        int code;
    } cases[] = {
        {"", -1},
        {good, 4 + 32 + 9},
        {good.substr(0, 3), -2},
        {good.substr(0, 4 + 20), -3},
        {good.substr(0, good.size() - 1), -4},
        {core(31, 2, 1, 2) + data, -4},           // block_size below 32
        {core(32 + 9, 2, 3, 2) + data, -4},       // CIGAR longer than the data
        {core(32 + 9, 2, 1, -5) + data, -4},      // negative query length
        {core(32 + 9, 200, 1, 2) + data, -4},     // name longer than the data
        {core(0x7fffff00u, 2, 1, 2) + data, -4},  // forged size, far beyond the file
    };
    // One record serves all cases, so a failed read must leave it fit for the next one, and its
    // buffer shows at the end the largest allocation that any case caused.
    bam1* b = bam_new1();
    for (const auto& c : cases) {
        write_bgzf(dir.file("r.bam"), header + c.body);
        bgzf_stream* fp = bgzf_open(dir.file("r.bam").c_str(), "r");
        bam_header* h = bam_header_read(fp);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(bam_read1(fp, b), c.code) << testing::PrintToString(c.body);
        if (c.code > 0) {
            EXPECT_EQ(b->core.bin, 4681);
            EXPECT_EQ(b->core.mapq, 30);
            EXPECT_EQ(b->core.pos, 10);
            EXPECT_EQ(b->l_aux, 0);
            EXPECT_EQ(bam_read1(fp, b), -1);
        }
        bam_header_destroy(h);
        bgzf_close(fp);
    }
    // The forged size claims nearly 2 GiB, while the buffer stays below 4 MiB. The reader may let
    // it grow only as data really arrives.
    EXPECT_LT(b->m_data, 1 << 22);  // the forged size did not get its allocation
    bam_free1(b);
}

TEST(bam, UnusableRecordsGiveFiveWithAMessageNamingThem)
{
    scratch_dir dir;
    // Two references, so indexes 0 and 1 exist.
    const std::string header = std::string("BAM\1", 4) + le32(0) + le32(2) + le32(2) + std::string("c\0", 2) +
                               le32(1000) + le32(2) + std::string("d\0", 2) + le32(1000);
    // name (l_qname bytes), the CIGAR (one operation of 2 unless given), 2 bases, 2 qualities and
    // the auxiliary bytes.
    auto record = [](const std::string& name, uint8_t l_qname, int32_t tid, int32_t mtid, uint32_t cigar_op,
                     const std::string& aux = "", std::vector<uint32_t> cigar = {}, uint32_t pos = 10,
                     uint32_t mpos = 0xffffffffu) {
        // The usual record has 4 + 32 + 2 + 4 + 3 = 45 bytes. Each operation beyond the first adds
        // 4, so three of them give 53, written as 4 + 32 + 17 in the table.
        if (cigar.empty()) cigar = {2u << 4 | cigar_op};
        std::string data = name;
        for (uint32_t w : cigar) data += le32(w);
        // The three bytes are two packed bases and two qualities. They stay the same whatever the
        // CIGAR says, which is how a CIGAR of 80M comes to disagree with the 2 bases.
        data += std::string("\x12\x1e\x1e", 3) + aux;
        return le32(32 + (uint32_t)data.size()) + le32((uint32_t)tid) + le32(pos) +
               le32(4681u << 16 | 30u << 8 | l_qname) + le32((uint32_t)cigar.size()) + le32(2) + le32((uint32_t)mtid) +
               le32(mpos) + le32(0) + data;
    };
    const std::string r("r\0", 2);
    const std::string nul(1, '\0');
    // One field of every type a record may carry.
    const std::string every_type = "XaAq" + std::string("XcC\x05XssAB") + "XiI" + le32(7) + "Xff" + le32(0x3f800000) +
                                   "Xdd" + le32(0) + le32(0x3ff00000) + "XZZab" + nul + "XHH0A" + nul + "XBBc" +
                                   le32(2) + "\x01\x02" + "XbBf" + le32(0);
    const uint32_t M = 0, B = 9;
    // Accepted records come with an empty message, refused ones with -5 and the exact text. The
    // alignment end is tested on both sides of its limit: 2M at 0x7ffffffd ends at 2147483647 and
    // passes, one position further it ends at 2147483648 and is refused. 1M1B1M at that further
    // position goes one on, one back and one on, and so passes again.
    struct {
        std::string rec;
        int code;
        const char* message;
    } cases[] = {
        {record(r, 2, 1, 1, 0), 4 + 32 + 9, ""},
        {record(r, 2, -1, -1, 0, "", {1u << 4 | M, 1u << 4 | B, 1u << 4 | M}), 4 + 32 + 17, ""},  // B is an operation
        {record(r, 2, 0, -1, 0, every_type), 4 + 32 + 9 + (int)every_type.size(), ""},
        {record(r, 2, 0, -1, 0, "", {}, 0x7ffffffd), 4 + 32 + 9, ""},    // ends at 2^31-1
        {record(r, 2, -1, -1, 0, "", {}, 0xffffffffu), 4 + 32 + 9, ""},  // -1: no position
        {record(r, 2, 0, 0, 0, "", {}, 10, 0x7ffffffeu), 4 + 32 + 9, ""},
        // B steps back, so this one ends there too
        {record(r, 2, 0, -1, 0, "", {1u << 4 | M, 1u << 4 | B, 1u << 4 | M}, 0x7ffffffe), 4 + 32 + 17, ""},
        {record("rx", 2, 0, -1, 0), -5, "[bam_read1] invalid record 'rx': read name without its final NUL.\n"},
        {record(std::string("\0r", 2), 2, 0, -1, 0), -5,
         "[bam_read1] invalid record '': read name without its final NUL.\n"},
        {record("", 0, 0, -1, 0), -5, "[bam_read1] invalid record '': empty read name.\n"},
        {record("\x01x", 2, 0, -1, 0), -5, "[bam_read1] invalid record '?x': read name without its final NUL.\n"},
        {record(r, 2, 2, -1, 0), -5, "[bam_read1] invalid record 'r': reference index 2 outside -1..1.\n"},
        {record(r, 2, -2, -1, 0), -5, "[bam_read1] invalid record 'r': reference index -2 outside -1..1.\n"},
        {record(r, 2, 0, 7, 0), -5, "[bam_read1] invalid record 'r': mate reference index 7 outside -1..1.\n"},
        // no SAM text can hold a position below -1 (POS and PNEXT start at 0)
        {record(r, 2, 0, -1, 0, "", {}, 0xfffffffeu), -5, "[bam_read1] invalid record 'r': position -2 below -1.\n"},
        {record(r, 2, -1, -1, 0, "", {}, 0x80000000u), -5,
         "[bam_read1] invalid record 'r': position -2147483648 below -1.\n"},
        {record(r, 2, 0, 0, 0, "", {}, 10, 0xfffffff0u), -5,
         "[bam_read1] invalid record 'r': mate position -16 below -1.\n"},
        {record(r, 2, 0, -1, 10), -5, "[bam_read1] invalid record 'r': CIGAR operation code 10.\n"},
        {record(r, 2, 0, -1, 15), -5, "[bam_read1] invalid record 'r': CIGAR operation code 15.\n"},
        {record(r, 2, 0, -1, 0, "", {80u << 4 | M}), -5,
         "[bam_read1] invalid record 'r': CIGAR and sequence length are inconsistent (80 from the CIGAR, 2 bases).\n"},
        {record(r, 2, 0, -1, 0, "", {1u << 4 | M, 1u << 4 | B}), -5,
         "[bam_read1] invalid record 'r': CIGAR and sequence length are inconsistent (1 from the CIGAR, 2 bases).\n"},
        {record(r, 2, 0, -1, 0, "", {}, 0x7ffffffe), -5,
         "[bam_read1] invalid record 'r': alignment end 2147483648 beyond 2147483647.\n"},
        {record(r, 2, 0, -1, 0, "XQq\x01"), -5,
         "[bam_read1] invalid record 'r': aux field XQ of the unknown type 'q'.\n"},
        {record(r, 2, 0, -1, 0, "XQ\x01\x01"), -5,
         "[bam_read1] invalid record 'r': aux field XQ of the unknown type 0x01.\n"},
        {record(r, 2, 0, -1, 0, "XZZabc"), -5, "[bam_read1] invalid record 'r': aux field XZ: text without its NUL.\n"},
        {record(r, 2, 0, -1, 0, "XHH0A"), -5, "[bam_read1] invalid record 'r': aux field XH: text without its NUL.\n"},
        {record(r, 2, 0, -1, 0, "XBBc" + le32(5) + "\x01"), -5,
         "[bam_read1] invalid record 'r': aux field XB: array of 5 elements runs past the record.\n"},
        {record(r, 2, 0, -1, 0, "XBBi" + le32(1) + "\x01\x02\x03"), -5,
         "[bam_read1] invalid record 'r': aux field XB: array of 1 elements runs past the record.\n"},
        {record(r, 2, 0, -1, 0, "XBBc" + le32(0xffffffffu)), -5,
         "[bam_read1] invalid record 'r': aux field XB: array of -1 elements runs past the record.\n"},
        {record(r, 2, 0, -1, 0, "XBBd" + le32(0)), -5,
         "[bam_read1] invalid record 'r': aux field XB: array of the unknown subtype 'd'.\n"},
        {record(r, 2, 0, -1, 0, "XBBc\x01"), -5,
         "[bam_read1] invalid record 'r': aux field XB: value cut short at the end of the record.\n"},
        {record(r, 2, 0, -1, 0, "XIi\x01\x00"), -5,
         "[bam_read1] invalid record 'r': aux field XI: value cut short at the end of the record.\n"},
        {record(r, 2, 0, -1, 0, "XAAqXI"), -5, "[bam_read1] invalid record 'r': aux data ends inside a field.\n"},
    };
    bam1* b = bam_new1();
    for (const auto& c : cases) {
        // A good record comes first, so each case also shows that the reader handles an intact
        // record ahead of the bad one and that the message belongs to the second read.
        write_bgzf(dir.file("r.bam"), header + record(r, 2, 0, 0, 0) + c.rec);
        bgzf_stream* fp = bgzf_open(dir.file("r.bam").c_str(), "r");
        bam_header* h = bam_header_read(fp);
        ASSERT_NE(h, nullptr);
        EXPECT_GT(bam_read1(fp, b), 0);
        int got = 0;
        EXPECT_EQ(capture_stderr([&] { got = bam_read1(fp, b); }), c.message);
        EXPECT_EQ(got, c.code) << c.message;
        if (got > 0) {
            // What the reader lets through must also satisfy bam_validate1; the two checks may not
            // drift apart.
            EXPECT_EQ(bam_validate1(h, b), 1);
        }
        bam_header_destroy(h);
        bgzf_close(fp);
    }
    bam_free1(b);
}

TEST(bam, NamesAndTextsOfEveryLengthAreCheckedToTheirLastByte)
{
    // The NUL that ends a name or a text is looked for a word at a time: every length, every
    // place of a stray NUL and a text that ends the record are checked alike.
    scratch_dir dir;
    const std::string header =
        std::string("BAM\1", 4) + le32(0) + le32(1) + le32(2) + std::string("c\0", 2) + le32(1000);
    auto record = [](const std::string& name, const std::string& aux) {
        // The name length in the core is the size of the string given, so the name has to include
        // its NUL, or lack it on purpose.
        const std::string data = name + le32(2u << 4) + std::string("\x12\x1e\x1e", 3) + aux;
        return le32(32 + (uint32_t)data.size()) + le32(0) + le32(10) +
               le32(4681u << 16 | 30u << 8 | (uint32_t)name.size()) + le32(1) + le32(2) + le32(0xffffffffu) +
               le32(0xffffffffu) + le32(0) + data;
    };
    // Writes, opens and reads a file with a single record, and replaces the text in err on every
    // call, so the searches below see the message of the latest read.
    auto read_one = [&](const std::string& rec, std::string* err) {
        write_bgzf(dir.file("n.bam"), header + rec);
        bgzf_stream* fp = bgzf_open(dir.file("n.bam").c_str(), "r");
        bam_header* h = bam_header_read(fp);
        bam1* b = bam_new1();
        int got = 0;
        *err = capture_stderr([&] { got = bam_read1(fp, b); });
        bam_free1(b);
        bam_header_destroy(h);
        bgzf_close(fp);
        return got;
    };
    std::string err;
    const std::string nul(1, '\0');
    // Lengths 1 to 24 pass through every remainder for words of 4 or 8 bytes. Length 1 is a name
    // made of the NUL alone, which is accepted, unlike a name length of 0.
    for (size_t len = 1; len <= 24; ++len) {
        const std::string name = std::string(len - 1, 'q') + nul;
        EXPECT_GT(read_one(record(name, ""), &err), 0) << len;
        std::string unended = name;
        unended.back() = 'q';
        EXPECT_EQ(read_one(record(unended, ""), &err), -5) << len;
        // Stops before the last byte, where the NUL belongs. At length 1 there is no such place
        // and the loop does not run.
        for (size_t k = 0; k + 1 < len; ++k) {
            std::string stray = name;
            stray[k] = '\0';
            EXPECT_EQ(read_one(record(stray, ""), &err), -5) << len << " " << k;
            EXPECT_NE(err.find("read name without its final NUL"), std::string::npos) << len << " " << k;
        }
        const std::string text(len - 1, 't');
        // Here the NUL is the last byte of the record; in the next call another field follows it,
        // so the search must stop at the first NUL and go on from there.
        EXPECT_GT(read_one(record("r" + nul, "XZZ" + text + nul), &err), 0) << len;
        EXPECT_GT(read_one(record("r" + nul, "XZZ" + text + nul + "XAAq"), &err), 0) << len;
        // Without a NUL the search reaches the end of the record and must stop there. The field in
        // front moves the text by four bytes, which changes where it begins within a word.
        EXPECT_EQ(read_one(record("r" + nul, "XAAqXZZ" + text), &err), -5) << len;
        EXPECT_NE(err.find("aux field XZ: text without its NUL"), std::string::npos) << len;
    }
}

TEST(bam, BadHeadersGiveNullWithAMessage)
{
    scratch_dir dir;
    const std::string magic("BAM\1", 4);
    // Counts and lengths are refused when negative, when larger than the data that follows, when a
    // name has length 0 or lacks its NUL, and when the last length is missing. 0xfffffffb is -5 as
    // a signed number, as the message shows.
    struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"BAMX", "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n"},
        {"", "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n"},
        {magic + le32(0xffffffffu), "[bam_header_read] truncated or corrupted BAM header.\n"},  // negative l_text
        {magic + le32(0x7fffffffu) + "@HD", "[bam_header_read] truncated or corrupted BAM header.\n"},
        {magic + le32(0) + le32(0x80000000u), "[bam_header_read] truncated or corrupted BAM header.\n"},
        {magic + le32(0) + le32(0x7fffffffu) + le32(2) + std::string("c\0", 2) + le32(5),
         "[bam_header_read] truncated or corrupted BAM header.\n"},
        {magic + le32(0) + le32(1) + le32(2) + "cc" + le32(5),
         "[bam_header_read] truncated or corrupted BAM header.\n"},
        {magic + le32(0) + le32(1) + le32(0) + le32(5), "[bam_header_read] truncated or corrupted BAM header.\n"},
        {magic + le32(0) + le32(1) + le32(3) + std::string("c\0", 2),
         "[bam_header_read] truncated or corrupted BAM header.\n"},
        // as the @SQ lines of SAM text are refused
        {magic + le32(0) + le32(1) + le32(2) + std::string("c\0", 2) + le32(0xfffffffbu),
         "[bam_header_read] invalid BAM header: reference 'c' has the negative length -5.\n"},
        {magic + le32(0) + le32(3) + le32(2) + std::string("c\0", 2) + le32(5) + le32(2) + std::string("d\0", 2) +
             le32(5) + le32(2) + std::string("c\0", 2) + le32(6),
         "[bam_header_read] invalid BAM header: reference 'c' is given twice.\n"},
    };
    for (const auto& c : cases) {
        write_bgzf(dir.file("h.bam"), c.bytes);
        bgzf_stream* fp = bgzf_open(dir.file("h.bam").c_str(), "r");
        bam_header* h = nullptr;
        std::string err = capture_stderr([&] { h = bam_header_read(fp); });
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, c.message) << testing::PrintToString(c.bytes);
        bam_header_destroy(h);
        bgzf_close(fp);
    }
    // A missing end-of-file block is not looked for at the header, through a file or a pipe
    // alike, but found where the data ends.
    write_bgzf(dir.file("h.bam"), magic + le32(0) + le32(0), false);
    for (bool pipe : {false, true}) {
        bgzf_stream* fp = nullptr;
        if (pipe) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            const std::string bytes = read_file(dir.file("h.bam"));
            // The few bytes fit into the pipe at once, so nobody has to read while they are
            // written. Closing the write end afterwards lets the reader see the end of the data.
            ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
            close(fds[1]);
            fp = bgzf_dopen(fds[0], "r");
        } else {
            fp = bgzf_open(dir.file("h.bam").c_str(), "r");
        }
        bam_header* h = nullptr;
        EXPECT_EQ(capture_stderr([&] { h = bam_header_read(fp); }), "");
        ASSERT_NE(h, nullptr);
        bam1* b = bam_new1();
        // The data ends at a record boundary, yet the result is -2 and not -1: without the
        // end-of-file block the reader cannot tell a complete file from one cut between blocks.
        EXPECT_EQ(bam_read1(fp, b), -2);
        EXPECT_TRUE(fp->errcode & BGZF_ERR_TRUNCATED);
        bam_free1(b);
        bam_header_destroy(h);
        bgzf_close(fp);
    }
}

TEST(bam, TruncationAtEveryByteEndsCleanlyOrWithACode)
{
    scratch_dir dir;
    write_file(dir.file("in.sam"), gen_sam({"-n", "12", "-p", "-s", "5", "-l", "20", "-r", "1"}));
    // Level 0 keeps block boundaries predictable; several records share each block.
    ASSERT_EQ(copy_records(dir.file("in.sam"), "r", dir.file("full.bam"), "wbu"), 12);
    const std::string full = read_file(dir.file("full.bam"));
    std::vector<std::string> originals;
    {
        bgzf_stream* fp = bgzf_open(dir.file("full.bam").c_str(), "r");
        bam_header* h = bam_header_read(fp);
        bam1* b = bam_new1();
        while (bam_read1(fp, b) > 0) originals.emplace_back(reinterpret_cast<char*>(b->data), (size_t)b->data_len);
        bam_free1(b);
        bam_header_destroy(h);
        bgzf_close(fp);
    }
    ASSERT_EQ(originals.size(), 12u);
    bam1* b = bam_new1();
    // Covers every proper prefix of the file, from no bytes at all to one byte short of the
    // end-of-file block.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        write_file(dir.file("cut.bam"), full.substr(0, cut));
        // The messages differ from cut to cut and are not compared, just kept off the terminal. An
        // ASSERT that fails in here leaves the lambda and not the test, so the remaining cuts
        // still run.
        capture_stderr([&] {
            bgzf_stream* fp = bgzf_open(dir.file("cut.bam").c_str(), "r");
            ASSERT_NE(fp, nullptr);
            bam_header* h = bam_header_read(fp);
            // A cut inside the header gives no header, which is a proper outcome; the record
            // checks then do not apply.
            if (h) {
                size_t n = 0;
                int r;
                while ((r = bam_read1(fp, b)) > 0) {
                    // Records ahead of the cut must come out unchanged and in order. The bound is
                    // checked first because n indexes the originals.
                    ASSERT_LT(n, originals.size());
                    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), (size_t)b->data_len), originals[n]) << cut;
                    ++n;
                }
                // Allows the end and the codes for cut data, but not -5: a cut must not yield a
                // whole record with altered content that fails the later checks.
                EXPECT_GE(r, -4);
                bam_header_destroy(h);
            }
            bgzf_close(fp);
        });
    }
    bam_free1(b);
}

TEST(bam, ByteSwappingIsSymmetric)
{
    // On a little-endian host, pretending to be big-endian swaps every number of the data on
    // read and swaps it back on write: the file written must equal the file read.
    scratch_dir dir;
    write_file(dir.file("in.sam"), gen_sam({"-n", "50", "-s", "8"}));
    ASSERT_EQ(copy_records(dir.file("in.sam"), "r", dir.file("a.bam"), "wb"), 50);
    bgzf_stream* in = bgzf_open(dir.file("a.bam").c_str(), "r");
    bam_header* h = bam_header_read(in);
    bgzf_stream* out = bgzf_open(dir.file("b.bam").c_str(), "w");
    // The header is read and written before the switch, so just the records pass through the
    // swapping.
    bam_header_write(out, h);
    // bam_is_be is global to the process, so it is saved here and restored after the last record,
    // or later tests would read and write swapped numbers.
    const int saved = bam_is_be;
    bam_is_be = !saved;
    bam1* b = bam_new1();
    while (bam_read1(in, b) > 0) bam_write1(out, b);
    bam_is_be = saved;
    bam_free1(b);
    bam_header_destroy(h);
    bgzf_close(in);
    bgzf_close(out);
    // The uncompressed contents are compared, since the two files may divide the same bytes into
    // blocks differently.
    EXPECT_TRUE(gunzip(read_file(dir.file("a.bam"))) == gunzip(read_file(dir.file("b.bam"))));
}

TEST(bam, ByteSwapConvertsEveryFieldTheTagWalkSees)
{
    // Written as a big-endian host would: every number of every field is reversed in the file,
    // fields of unusual types included, and the walk keeps its place up to the last field.
    const std::string aux = std::string("XAB") + "A" + std::string("\2\0\0\0", 4) + "ab" + std::string("XFF") +
                            std::string("\1\2\3\4", 4) + std::string("XSB") + "S" + std::string("\2\0\0\0", 4) +
                            std::string("\1\2\3\4", 4) + std::string("XDD") + std::string("\1\2\3\4\5\6\7\10", 8) +
                            std::string("YYi") + std::string("\1\2\3\4", 4);
    // Array counts and elements are swapped separately: the one-byte elements "ab" stay, the
    // two-byte elements 1 2 3 4 become 2 1 4 3. The plain i field comes last on purpose, for a
    // wrong step over any field before it would leave it unswapped.
    bam1* b = make_record("r", "1M", "A", {30}, aux);
    scratch_dir dir;
    bgzf_stream* out = bgzf_open(dir.file("be.bam").c_str(), "w");
    const int saved = bam_is_be;
    bam_is_be = 1;
    ASSERT_GT(bam_write1(out, b), 0);
    bam_is_be = saved;
    bgzf_close(out);
    // The writer has to leave the caller's record in host order, whether it swaps a copy or swaps
    // back after writing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bam1_aux(b)), (size_t)b->l_aux), aux);  // record unchanged
    std::string content = gunzip(read_file(dir.file("be.bam")));
    const std::string expected = std::string("XAB") + "A" + std::string("\0\0\0\2", 4) + "ab" + std::string("XFF") +
                                 std::string("\4\3\2\1", 4) + std::string("XSB") + "S" + std::string("\0\0\0\2", 4) +
                                 std::string("\2\1\4\3", 4) + std::string("XDD") + std::string("\10\7\6\5\4\3\2\1", 8) +
                                 std::string("YYi") + std::string("\4\3\2\1", 4);
    ASSERT_GE(content.size(), expected.size());
    // No header was written and aux data ends a record, so the last bytes of the content are
    // exactly these fields.
    EXPECT_EQ(content.substr(content.size() - expected.size()), expected);
    bam_free1(b);
}
