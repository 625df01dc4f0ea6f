/*
 * Checks the BCF reader and writer against a second, hand-built picture of the file layout, and
 * then the text side: VCF lines and edits of INFO. Records come from a spec, are filled with a
 * predictable byte pattern, written, and compared both as raw uncompressed bytes and as read back.
 * The pattern and the slot sizes are computed twice, once through the library's own slots and once
 * from the spec, so a wrong size shows up as differing content. Further tests cut, patch or
 * corrupt a good file and expect particular return codes. A record's text is six NUL-terminated
 * fields (ID, REF, ALT, FILTER, INFO, FORMAT), and much of the checking turns on that count.
 */
#include "vcall/bcf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bgzf.h"
#include "testutil/bam_files.h"
#include "testutil/bcf_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

// ---- an independent picture of the layout, built field by field ----

std::string i32(int32_t v)
{
    // Lowest byte first: 258 becomes 02 01 00 00. The shift is done on an unsigned value so that
    // negative numbers, used below for damaged lengths, give their plain two's complement bytes.
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[k] = char(uint32_t(v) >> (8 * k) & 0xff);  // the build host is little-endian
    return s;
}

std::string f32(float v)
{
    // Copies the bit pattern instead of converting the value, so 12.5 is stored as its IEEE bytes
    // and not as 12.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return i32(int32_t(u));
}

std::string names_block(const std::vector<std::string>& names)
{
    // Each name carries its own NUL, so {"a", "bb"} takes 5 bytes. No names give an empty block,
    // while one empty name gives a single NUL, which keeps the two cases apart.
    std::string s;
    for (const std::string& n : names) s += n + '\0';
    return s;
}

// Bytes per sample of the keys the writer knows, for n alleles.
int expected_len(const std::string& key, int n)
{
    // The number of unordered allele pairs: 1 for one allele, 3 for two, 6 for three, 10 for four.
    // PL spends one byte on each and GL a four-byte float, so GL with four alleles takes 40 bytes.
    int g = n * (n + 1) / 2;
    if (key == "PL") return g;
    if (key == "DP" || key == "HQ" || key == "DV") return 2;
    if (key == "GQ" || key == "GT") return 1;
    if (key == "SP") return 4;
    if (key == "GL") return 4 * g;
    if (key == "X1") return 64;
    if (key == "X2") return 200;
    return 0;
}

std::vector<std::string> split(const std::string& s, char sep)
{
    // Starts with one empty piece, so an empty text yields one empty key and "PL::DP:" yields four
    // pieces, two of them empty. An empty FORMAT field is expected to give one slot in the same
    // way.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// ---- building the library's objects ----

using RecordSpec = bcf_fixture_spec;

char* dup_block(const std::string& s)
{
    // The bytes are copied without adding a terminator, since blocks bring their own NULs or leave
    // one out on purpose. The memory comes from malloc because the objects it is put into work
    // with malloc and free.
    if (s.empty()) return nullptr;
    char* p = static_cast<char*>(std::malloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return p;
}

bcf_header* make_header(const std::vector<std::string>& targets, const std::vector<std::string>& samples,
                        const std::string& text)
{
    return bcf_fixture_header(targets, samples, text);
}

std::string record_text(const RecordSpec& r) { return bcf_fixture_text(r); }

// A synced record whose every value byte is a function of its slot, sample and offset.
bcf_record* make_record(const RecordSpec& spec, int n_smpl)
{
    bcf_record* b = bcf_fixture_record(spec, n_smpl);
    // The loop trusts the slot sizes the library set, whereas expected_values takes them from
    // expected_len. The byte formula must stay the same in both. Slot 1 at offset 2 holds 37 + 22
    // + 5 = 64, and larger sums wrap modulo 256.
    for (int i = 0; i < b->n_gi; ++i)
        for (int k = 0; k < b->gi[i].len * n_smpl; ++k)
            static_cast<unsigned char*>(b->gi[i].data)[k] = static_cast<unsigned char>(i * 37 + k * 11 + 5);
    return b;
}

std::string expected_values(const RecordSpec& spec, int n_smpl)
{
    // REF plus one allele for each comma-separated ALT: "A,C" has one comma and gives 3. An empty
    // ALT must be handled apart, as the comma count alone would make it 2.
    int n = spec.alt.empty() ? 1 : 2 + int(std::count(spec.alt.begin(), spec.alt.end(), ','));
    std::string s;
    std::vector<std::string> keys = split(spec.fmt, ':');
    for (size_t i = 0; i < keys.size(); ++i)
        for (int k = 0; k < expected_len(keys[i], n) * n_smpl; ++k) s += char(int(i) * 37 + k * 11 + 5);
    return s;
}

std::string write_file_of(const std::string& path, const bcf_header* h, const std::vector<bcf_record*>& recs,
                          const char* mode = "w")
{
    bcf_file* bp = bcf_open(path.c_str(), mode);
    EXPECT_NE(bp, nullptr);
    // The 16 bytes are the four of the magic and three 4-byte lengths, for names, samples and
    // text.
    EXPECT_EQ(bcf_hdr_write(bp, h), 16 + h->l_nm + h->l_smpl + h->l_txt);
    for (bcf_record* b : recs) EXPECT_GT(bcf_write(bp, h, b), 0);
    EXPECT_EQ(bcf_close(bp), 0);
    // Read after closing, because buffered blocks and the end-of-file block reach the disk no
    // later than that. These are the compressed bytes, not the content.
    return read_file(path);
}

// The uncompressed bytes `content` as a BGZF file.
void write_bgzf(const std::string& path, const std::string& content)
{
    // The caller's bytes are wrapped as they are, so damaged BCF content still sits in a valid
    // BGZF file and the error has to be noticed by the BCF reader.
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(bgzf_write(fp, content.data(), int64_t(content.size())), int64_t(content.size()));
    ASSERT_EQ(bgzf_close(fp), 0);
}

// The fields are target, position, quality, ID, REF, ALT, FILTER, INFO and FORMAT. Targets go up
// to 1, so a header for these records needs two names. The order is deliberately not sorted by
// position, and neighbours differ in slot count and sizes, which matters when one record object is
// reused for reading them.
const std::vector<RecordSpec> kRecords = {
    {0, 99, 12.5f, "", "A", "C", "", "DP=5", "PL:DP:DV:SP:X1:X2"},
    {1, 0, 0.0f, "rs1", "G", "", "PASS", "", "PL:GT:GQ"},  // empty ALT: one allele
    {0, 5, 3.0f, "", "T", "A,C", "", "INDEL", "GL:HQ:PL"},
    {1, 2000000, -1.0f, "x", "ACG", "A,C,T", "q10", "A=1;B=2", "PL:ZZ:PLX"},  // unknown keys: no values
    {0, 7, 99.0f, "", "C", "G", "", "", ""},  // empty FORMAT: one empty key with no values
};

}  // namespace

TEST(bcf_file, WrittenContentIsTheLayoutAndReadsBack)
{
    scratch_dir dir;
    struct HeaderCase {
        std::vector<std::string> targets, samples;
        std::string text;
    } headers[] = {
        {{"chr1", "chr2"}, {}, ""},
        {{"chr1", "chr2"}, {"s1"}, "##fileformat=VCFv4.1\n"},
        {{"chr1", "chr2", "chrM"}, {"a", "bb", "c"}, "##x=1\n##y=2\n"},
        {{"chr1", "chr2"}, {"", "s2"}, "##%s%n\n"},  // printf directives are only text
    };
    for (const HeaderCase& hc : headers) {
        SCOPED_TRACE(hc.samples.size());
        bcf_header* h = make_header(hc.targets, hc.samples, hc.text);
        int ns = int(hc.samples.size());
        std::vector<bcf_record*> recs;
        for (const RecordSpec& r : kRecords) recs.push_back(make_record(r, ns));
        for (const char* mode : {"w", "wu"}) {
            std::string path = dir.file("t.bcf");
            std::string file = write_file_of(path, h, recs, mode);

            // The explicit length of 4 fixes the magic's size. The text length counts the closing
            // NUL, so an empty header text still has length 1.
            std::string header_bytes = std::string("BCF\4", 4) + i32(int32_t(names_block(hc.targets).size())) +
                                       names_block(hc.targets) + i32(int32_t(names_block(hc.samples).size())) +
                                       names_block(hc.samples) + i32(int32_t(hc.text.size() + 1)) + hc.text + '\0';
            std::string want = header_bytes;
            for (const RecordSpec& r : kRecords) {
                std::string text = record_text(r);
                want +=
                    i32(r.tid) + i32(r.pos) + f32(r.qual) + i32(int32_t(text.size())) + text + expected_values(r, ns);
            }
            // The comparison is on uncompressed content, so the same expected bytes hold for both
            // write modes.
            EXPECT_EQ(bgzf_content(path), want);
            // the header fills a block of its own
            std::vector<std::string> blocks = bgzf_raw_blocks(file);
            // At least the header block, one block of records and the end-of-file block.
            ASSERT_GE(blocks.size(), 3u);
            const std::string& b0 = blocks[0];
            // A BGZF block ends with the uncompressed size of its data in four bytes. If that
            // equals the header's length, no record byte shares the block.
            EXPECT_EQ(i32(int32_t(header_bytes.size())), b0.substr(b0.size() - 4));

            bcf_file* bp = bcf_open(path.c_str(), "r");
            ASSERT_NE(bp, nullptr);
            bcf_header* h2 = bcf_hdr_read(bp);
            ASSERT_NE(h2, nullptr);
            ASSERT_EQ(h2->n_ref, int(hc.targets.size()));
            for (size_t i = 0; i < hc.targets.size(); ++i) EXPECT_STREQ(h2->ns[i], hc.targets[i].c_str());
            ASSERT_EQ(h2->n_smpl, ns);
            for (int i = 0; i < ns; ++i) EXPECT_STREQ(h2->sns[i], hc.samples[i].c_str());
            EXPECT_EQ(std::string(h2->txt, h2->l_txt), hc.text + '\0');
            // One zeroed record takes all reads in turn, so buffers and slots left by the record
            // before must not leak into the next.
            bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
            for (size_t k = 0; k < recs.size(); ++k) {
                const bcf_record* w = recs[k];
                ASSERT_GT(bcf_read(bp, h2, b), 0) << k;
                EXPECT_EQ(b->tid, w->tid);
                EXPECT_EQ(b->pos, w->pos);
                EXPECT_EQ(b->qual, w->qual);
                ASSERT_EQ(std::string(b->str, b->l_str), std::string(w->str, w->l_str));
                EXPECT_EQ(b->m_str & (b->m_str - 1), 0) << "capacity is a power of two";
                EXPECT_STREQ(b->alt, w->alt);
                EXPECT_STREQ(b->fmt, w->fmt);
                EXPECT_EQ(b->n_alleles, w->n_alleles);
                EXPECT_EQ(b->n_smpl, ns);
                ASSERT_EQ(b->n_gi, w->n_gi);
                for (int i = 0; i < b->n_gi; ++i) {
                    ASSERT_EQ(b->gi[i].fmt, w->gi[i].fmt);
                    // Slot 1 shows why reuse matters: it holds HQ with 2 bytes per sample in the
                    // third record and the unknown key ZZ in the fourth. bcf_sync keeps an unknown
                    // key's old size, yet here the size has to come back as 0.
                    ASSERT_EQ(b->gi[i].len, w->gi[i].len);
                    size_t bytes = size_t(b->gi[i].len) * size_t(ns);
                    // Without samples or with an unknown key there are no bytes to compare, and
                    // memcmp needs valid pointers even for a length of 0.
                    if (bytes) {
                        EXPECT_EQ(std::memcmp(b->gi[i].data, w->gi[i].data, bytes), 0);
                    }
                }
            }
            // The end of the file is -1, and asking again must give the same answer and not an
            // error.
            EXPECT_EQ(bcf_read(bp, h2, b), -1);
            EXPECT_EQ(bcf_read(bp, h2, b), -1);
            bcf_destroy(b);
            bcf_hdr_destroy(h2);
            EXPECT_EQ(bcf_close(bp), 0);
        }
        for (bcf_record* r : recs) bcf_destroy(r);
        bcf_hdr_destroy(h);
    }
}

TEST(bcf_file, ParkedFilesAndHeaderImagesWriteWhatTheFileWouldHold)
{
    // One header copied as an image, records written around parking and taking up again: the
    // same content as the file written straight through.
    scratch_dir dir;
    bcf_header* h = make_header({"chr1", "chr2", "chrM"}, {"a", "bb"}, "##x=1\n");
    std::vector<bcf_record*> recs;
    for (const RecordSpec& r : kRecords) recs.push_back(make_record(r, 2));
    for (const char* mode : {"w", "wu"}) {
        const std::string straight = dir.file("s.bcf"), parked = dir.file("p.bcf");
        write_file_of(straight, h, recs, mode);
        kstring image{};
        // The image is made for one mode and used with files opened in that same mode, hence a new
        // one in each round.
        ASSERT_EQ(bcf_hdr_image(h, mode, &image), 0);
        bcf_file* bp = bcf_open(parked.c_str(), mode);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bcf_hdr_write_image(bp, &image), (int64_t)image.l);
        EXPECT_EQ(bcf_park(bp), 0);
        EXPECT_EQ(bcf_park(bp), 0);  // parking twice is parking once
        for (size_t k = 0; k < recs.size(); ++k) {
            EXPECT_GT(bcf_write(bp, h, recs[k]), 0);
            // Parks after records 0, 2 and 4, so some writes meet a parked file and have to take
            // it up again while others find it open.
            if (k % 2 == 0) {
                EXPECT_EQ(bcf_park(bp), 0);
            }
        }
        EXPECT_EQ(bcf_park(bp), 0);
        EXPECT_EQ(bcf_close(bp), 0);  // takes the file up again for its end-of-file block
        EXPECT_EQ(bgzf_content(parked), bgzf_content(straight)) << mode;
        // The end-of-file marker is a fixed empty block of 28 bytes. Comparing uncompressed
        // content cannot show it, so the raw tail is checked.
        EXPECT_EQ(read_file(parked).substr(read_file(parked).size() - 28),
                  std::string(reinterpret_cast<const char*>(bgzf_eof_block), 28));

        // A parked file closed as incomplete keeps what it holds and has no end-of-file block.
        bp = bcf_open(parked.c_str(), mode);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bcf_hdr_write_image(bp, &image), (int64_t)image.l);
        EXPECT_GT(bcf_write(bp, h, recs[0]), 0);
        EXPECT_EQ(bcf_park(bp), 0);
        EXPECT_EQ(bcf_close_without_eof(bp), 0);
        const std::string cut = read_file(parked);
        EXPECT_NE(cut.substr(cut.size() - 28), std::string(reinterpret_cast<const char*>(bgzf_eof_block), 28));
        std::free(image.s);
    }
    // Refusals: nothing to park in a read file or none; a failed park closes the file.
    bcf_file* rd = bcf_open(dir.file("s.bcf").c_str(), "r");
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(bcf_park(rd), -1);
    EXPECT_EQ(bcf_close(rd), 0);
    EXPECT_EQ(bcf_park(nullptr), -1);
    // Writes to /dev/full fail with a full-disk error. The device does not exist on all systems,
    // so this part is skipped where it can't be written.
    if (access("/dev/full", W_OK) == 0) {
        bcf_file* full = bcf_open("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        // A record here takes 16 bytes of fixed fields, 29 of text and 2 x 275 of values, 595 in
        // all, so 3000 of them far exceed a 64 KiB block. Results are ignored because the point at
        // which a write first fails depends on buffering.
        for (int i = 0; i < 3000; ++i) bcf_write(full, h, recs[0]);
        EXPECT_EQ(bcf_park(full), -1);
        EXPECT_EQ(bcf_write(full, h, recs[0]), -1);
        // The handle must still be given to bcf_close after a failed park, and the earlier failure
        // is reported once more.
        EXPECT_EQ(bcf_close(full), -1);
    }
    for (bcf_record* r : recs) bcf_destroy(r);
    bcf_hdr_destroy(h);
}

TEST(bcf_file, SlotSizesFollowTheKeyTable)
{
    // The sizes in lens are bytes per sample, one for each key in fmt including empty keys.
    struct Case {
        std::string alt, fmt;
        int n_alleles;
        std::vector<int> lens;
    } cases[] = {
        {"A", "PL:DP", 2, {3, 2}},
        {"A,T", "PL", 3, {6}},
        {"", "PL", 1, {1}},
        {"A", "PL:DP:DV:SP:X1:X2", 2, {3, 2, 2, 4, 64, 200}},
        {"A,C,G", "GL:GQ:GT:HQ", 4, {40, 1, 1, 2}},
        {"A", "PLX:P:pl:PL", 2, {0, 0, 0, 3}},  // only exact two-letter keys match
        {"A", "", 2, {0}},
        {"A", "PL::DP:", 2, {3, 0, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        bcf_record* b = make_record({0, 0, 0, "", "G", c.alt, "", "", c.fmt}, 2);
        EXPECT_EQ(b->n_alleles, c.n_alleles);
        ASSERT_EQ(b->n_gi, int(c.lens.size()));
        EXPECT_GE(b->m_gi, b->n_gi);
        // A power of two has a single bit set, so clearing its lowest bit leaves 0.
        EXPECT_EQ(b->m_gi & (b->m_gi - 1), 0);
        for (size_t i = 0; i < c.lens.size(); ++i) EXPECT_EQ(b->gi[i].len, c.lens[i]) << i;
        bcf_destroy(b);
    }
    // A key the table does not know keeps the size its slot had, values and all.
    bcf_record* b = make_record({0, 0, 0, "", "G", "A", "", "", "PL:ZZ"}, 2);
    // Sets up a slot of 3 bytes for each of two samples by hand, 6 in total. realloc also serves a
    // slot that has no buffer yet, since it then acts like malloc.
    b->gi[1].len = 3;
    b->gi[1].data = std::realloc(b->gi[1].data, 6);
    std::memcpy(b->gi[1].data, "abcdef", 6);
    ASSERT_EQ(bcf_sync(b), 0);
    EXPECT_EQ(b->gi[1].len, 3);
    EXPECT_EQ(std::memcmp(b->gi[1].data, "abcdef", 6), 0);
    bcf_destroy(b);
}

TEST(bcf_file, SyncRefusesTextsWithoutSixFields)
{
    // The message counts fields from 0, so a good text reaches 5: five fields report 4 and seven
    // report 6. Ten empty fields also report 6. The explicit lengths are needed because the texts
    // contain NULs.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {std::string("a\0b\0c\0d\0e\0", 10), "[bcf_sync] incorrect number of fields (4 != 5) at 3:7\n"},
        {std::string("a\0b\0c\0d\0e\0f\0g\0", 14), "[bcf_sync] incorrect number of fields (6 != 5) at 3:7\n"},
        {std::string("\0\0\0\0\0\0\0\0\0\0", 10), "[bcf_sync] incorrect number of fields (6 != 5) at 3:7\n"},
        {std::string("", 0), "[bcf_sync] incorrect number of fields (0 != 5) at 3:7\n"},
        {std::string("a\0b\0c\0d\0e\0fx", 12), "[bcf_sync] the record text does not end in a NUL at 3:7\n"},
    };
    for (const Case& c : cases) {
        bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
        // Target and position are set so that the message can be checked for naming them, as
        // stored and without adding 1.
        b->tid = 3;
        b->pos = 7;
        b->l_str = b->m_str = int32_t(c.text.size());
        // The extra byte keeps the request above 0 for the empty text. It is not part of l_str.
        b->str = static_cast<char*>(std::malloc(c.text.size() + 1));
        std::memcpy(b->str, c.text.data(), c.text.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(bcf_sync(b), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A refused text must not leave field pointers behind.
        EXPECT_EQ(b->ref, nullptr);
        bcf_destroy(b);
    }
    // Values too large for one slot are refused before anything is allocated.
    bcf_record* b = make_record({0, 0, 0, "", "G", "A", "", "", "PL"}, 1);
    // The product is 20,000,000,000 bytes, beyond a 32-bit int, so the size has to be judged in a
    // wider type before it is used.
    b->n_smpl = 100000000;  // 100 M samples x 200 bytes of X2
    std::string fmt_x2 = std::string("\0G\0A\0\0\0X2\0", 10);
    std::free(b->str);
    // The sample count and text are changed behind the record's back, so its slots still describe
    // the old FORMAT until bcf_sync looks at the new one.
    b->str = dup_block(fmt_x2);
    b->l_str = b->m_str = int32_t(fmt_x2.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(bcf_sync(b), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[bcf_sync] FORMAT values too large at 0:0\n");
    bcf_destroy(b);
}

TEST(bcf_file, HeaderSyncTakesNamesFromTheBlocks)
{
    bcf_header* h = static_cast<bcf_header*>(std::calloc(1, sizeof(bcf_header)));
    // Three names, the middle one empty: each NUL ends a name, so two in a row do not end the
    // block.
    std::string nm("chr1\0\0x\0", 8);
    h->name = dup_block(nm);
    h->l_nm = 8;
    ASSERT_EQ(bcf_hdr_sync(h), 0);
    ASSERT_EQ(h->n_ref, 3);
    EXPECT_STREQ(h->ns[0], "chr1");
    EXPECT_STREQ(h->ns[1], "");
    EXPECT_STREQ(h->ns[2], "x");
    EXPECT_EQ(h->n_smpl, 0);
    EXPECT_EQ(h->sns, nullptr);
    // A block whose last name runs off its end is refused.
    h->sname = dup_block("ab");
    h->l_smpl = 2;
    EXPECT_EQ(bcf_hdr_sync(h), -1);
    // The target names were good and had been set by the first call, yet a bad sample block clears
    // both arrays, so no half-synced header remains.
    EXPECT_EQ(h->ns, nullptr);
    EXPECT_EQ(h->sns, nullptr);
    EXPECT_EQ(bcf_hdr_sync(nullptr), -1);
    bcf_hdr_destroy(h);
    bcf_hdr_destroy(nullptr);
}

TEST(bcf_file, DamagedFilesAreErrors)
{
    scratch_dir dir;
    std::string path = dir.file("d.bcf");
    bcf_header* h = make_header({"chr1", "chr2"}, {"s1", "s2"}, "##a=b\n");
    std::vector<bcf_record*> recs = {make_record(kRecords[0], 2), make_record(kRecords[2], 2)};
    write_file_of(path, h, recs);
    const std::string good = bgzf_content(path);
    const size_t hdr_len = size_t(16 + h->l_nm + h->l_smpl + h->l_txt);
    // The 16 bytes in front of the text are target, position, quality and text length, four bytes
    // each.
    const size_t rec1_len = 16 + size_t(recs[0]->l_str) + expected_values(kRecords[0], 2).size();
    ASSERT_LT(hdr_len + rec1_len, good.size());

    // Reads the whole file: 0 when every record came back, the failing code otherwise (-100 for
    // a header that was refused).
    auto read_all = [&](const std::string& content, int* n_read) {
        // Each call overwrites the same file. The codes seen here are -1 for a clean end, turned
        // into 0 below, -2 for a text that bcf_sync refuses, and -3 for lengths or data that
        // cannot be read.
        write_bgzf(path, content);
        bcf_file* bp = bcf_open(path.c_str(), "r");
        EXPECT_NE(bp, nullptr);
        bcf_header* h2 = bcf_hdr_read(bp);
        int ret = -100;
        *n_read = 0;
        if (h2) {
            bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
            while ((ret = bcf_read(bp, h2, b)) > 0) ++*n_read;
            if (ret == -1) ret = 0;
            // Holds after a clean end as well as after an error. The empty text is what makes the
            // write below fail.
            EXPECT_EQ(b->l_str, 0);
            EXPECT_EQ(bcf_write(bp, h2, b), -1);  // a failed record cannot be written
            bcf_destroy(b);
            bcf_hdr_destroy(h2);
        }
        bcf_close(bp);
        return ret;
    };

    int n;
    ASSERT_EQ(read_all(good, &n), 0);
    EXPECT_EQ(n, 2);
    // Every cut: inside the header no header, at a record's start a clean end, elsewhere -3.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        int r = read_all(good.substr(0, cut), &n);
        // A cut exactly at hdr_len leaves a complete header and no records, which is a valid file.
        // The same holds right after the first record, so these two offsets must not count as
        // damage.
        if (cut < hdr_len)
            EXPECT_EQ(r, -100) << cut;
        else if (cut == hdr_len || cut == hdr_len + rec1_len)
            EXPECT_EQ(r, 0) << cut;
        else
            EXPECT_EQ(r, -3) << cut;
    }

    // Overwrites as many bytes as it is given, so the content keeps its length and the offsets
    // computed below stay valid.
    auto patched = [&](size_t at, const std::string& bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Each length follows the block before it. With "chr1" and "chr2" the names take 10 bytes, so
    // the sample length is at 18. The samples take 6 bytes, so the text length is at 28.
    const size_t l_nm_at = 4, l_smpl_at = 8 + size_t(h->l_nm), l_txt_at = l_smpl_at + 4 + size_t(h->l_smpl);
    const size_t rec = hdr_len;
    // Within a record the text length is at offset 12 and the text at 16. Record 1's text starts
    // with an empty ID and "A", so a NUL at text offset 1 adds a seventh field. In record 2, a
    // comma at text offset 3 turns "A,C" into ",,C", four alleles: the values then need 2 x 52
    // bytes where the file has 2 x 32.
    struct Case {
        const char* what;
        std::string content;
        int want;
    } cases[] = {
        {"magic", patched(3, std::string(1, '\3')), -100},
        {"negative l_nm", patched(l_nm_at, i32(-1)), -100},
        {"l_nm beyond the file", patched(l_nm_at, i32(1 << 30)), -100},
        {"l_nm cutting a name", patched(l_nm_at, i32(h->l_nm - 1)), -100},
        {"negative l_smpl", patched(l_smpl_at, i32(-5)), -100},
        {"l_smpl cutting a name", patched(l_smpl_at, i32(h->l_smpl - 2)), -100},
        {"l_txt beyond the file", patched(l_txt_at, i32(0x7fffffff)), -100},
        {"text without its NUL", patched(hdr_len - 1, "\n"), -100},
        {"negative l_str", patched(rec + 12, i32(-1)), -3},
        {"l_str beyond the file", patched(rec + 12, i32(0x7ffffff0)), -3},
        {"l_str one short", patched(rec + 12, i32(recs[0]->l_str - 1)), -2},
        {"l_str of 0", patched(rec + 12, i32(0)), -2},
        {"seventh field", patched(rec + 16 + 1, std::string(1, '\0')), -2},
        {"ALT grown to more alleles than the values", patched(rec + rec1_len + 16 + 3, ","), -3},
    };
    for (const Case& c : cases) EXPECT_EQ(read_all(c.content, &n), c.want) << c.what;

    // Damage to the compressed bytes themselves.
    std::string file = write_file_of(path, h, recs);
    std::vector<std::string> blocks = bgzf_raw_blocks(file);
    std::string broken = blocks[0] + blocks[1];
    // A BGZF block starts with an 18-byte header, so offset 30 lies in its compressed data. The
    // header block before it is untouched, and reading the BCF header still has to work.
    broken[blocks[0].size() + 30] ^= 0x55;  // inside the deflate data of the first record block
    for (size_t i = 2; i < blocks.size(); ++i) broken += blocks[i];
    write_file(path, broken);
    bcf_file* bp = bcf_open(path.c_str(), "r");
    bcf_header* h2 = bcf_hdr_read(bp);
    ASSERT_NE(h2, nullptr);
    bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    EXPECT_EQ(bcf_read(bp, h2, b), -3);
    bcf_destroy(b);
    bcf_hdr_destroy(h2);
    bcf_close(bp);

    for (bcf_record* r : recs) bcf_destroy(r);
    bcf_hdr_destroy(h);
}

TEST(bcf_file, FailuresAreReported)
{
    scratch_dir dir;
    EXPECT_EQ(bcf_open(dir.file("no/such/dir/x.bcf").c_str(), "w"), nullptr);
    EXPECT_EQ(bcf_open(dir.file("absent.bcf").c_str(), "r"), nullptr);
    // Closing no file counts as success, while destroying no record is reported as -1. Callers
    // that check these codes have to know the difference.
    EXPECT_EQ(bcf_close(nullptr), 0);
    EXPECT_EQ(bcf_destroy(nullptr), -1);

    bcf_header* h = make_header({"chr1"}, {"s1", "s2"}, "");
    bcf_record* one = make_record(kRecords[0], 1);
    bcf_file* bp = bcf_open(dir.file("x.bcf").c_str(), "w");
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bcf_hdr_write(nullptr, h), -1);
    EXPECT_EQ(bcf_hdr_write(bp, nullptr), -1);
    EXPECT_EQ(bcf_write(bp, h, nullptr), -1);
    EXPECT_EQ(bcf_write(bp, h, one), -1) << "one sample's values for a header of two";
    EXPECT_EQ(bcf_hdr_read(nullptr), nullptr);
    // The refused calls above must leave the file usable, so closing still succeeds.
    EXPECT_EQ(bcf_close(bp), 0);

    // A device that takes no bytes: the failure surfaces at the latest when the file closes.
    if (access("/dev/full", W_OK) == 0) {
        bcf_record* two = make_record(kRecords[0], 2);
        bcf_file* full = bcf_open("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        // The results are ignored because so little data may still sit in a buffer. Closing has to
        // write it out, and there the error can no longer stay hidden.
        bcf_hdr_write(full, h);
        bcf_write(full, h, two);
        EXPECT_EQ(bcf_close(full), -1);
        bcf_destroy(two);
    }
    bcf_destroy(one);
    bcf_hdr_destroy(h);
}

TEST(bcf_file, DashReadsStandardInput)
{
    scratch_dir dir;
    std::string path = dir.file("in.bcf");
    bcf_header* h = make_header({"chr1", "chr2"}, {"s"}, "##t\n");
    bcf_record* r = make_record(kRecords[1], 1);
    write_file_of(path, h, {r});
    // Keeps the real standard input so it can be put back. dup2 below replaces descriptor 0 for
    // the whole process, which would otherwise affect tests that run later.
    int saved = dup(STDIN_FILENO);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, STDIN_FILENO);
    close(fd);
    bcf_file* bp = bcf_open("-", "r");
    ASSERT_NE(bp, nullptr);
    bcf_header* h2 = bcf_hdr_read(bp);
    ASSERT_NE(h2, nullptr);
    bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    EXPECT_GT(bcf_read(bp, h2, b), 0);
    // The text starts with the ID field, whose NUL ends the C string here.
    EXPECT_STREQ(b->str, "rs1");
    EXPECT_EQ(bcf_read(bp, h2, b), -1);
    EXPECT_EQ(bcf_close(bp), 0);
    // fcntl gives -1 for a closed descriptor, so this shows that closing the BCF file did not
    // close descriptor 0.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1) << "standard input stays open";
    dup2(saved, STDIN_FILENO);
    close(saved);
    bcf_destroy(b);
    bcf_destroy(r);
    bcf_hdr_destroy(h2);
    bcf_hdr_destroy(h);
}

namespace {

void set_values(bcf_record* b, int slot, const std::vector<uint8_t>& bytes) { bcf_fixture_set(b, slot, bytes); }

template <typename T> std::vector<uint8_t> bytes_of(const std::vector<T>& v) { return bcf_fixture_bytes(v); }

std::string fmt_line(const bcf_header* h, const bcf_record* b)
{
    // The returned line belongs to the caller and is freed here. A null is reported but turned
    // into an empty line, so the comparison can still run.
    char* s = bcf_fmt(h, b);
    EXPECT_NE(s, nullptr);
    std::string line = s ? s : "";
    std::free(s);
    return line;
}

}  // namespace

TEST(bcf_vcf, RecordsAsVcfLines)
{
    bcf_header* h1 = make_header({"chr1", "chr2"}, {"s1"}, "");
    bcf_header* h2 = make_header({"chr1", "chr2"}, {"s1", "s2"}, "");
    // One sample has 16 X1 values in 64 bytes. The 100 X2 values are for two samples, 50 each in
    // 200 bytes.
    std::vector<int32_t> x1(16), x2(100);
    for (int i = 0; i < 16; ++i) x1[i] = i - 3;
    for (int i = 0; i < 100; ++i) x2[i] = i * 1000;
    // The expected text is built apart from the binary values. X2 is split at 50 because each
    // sample prints its own half in its own column.
    std::string x1_text, x2a, x2b;
    for (int i = 0; i < 16; ++i) x1_text += (i ? "," : "") + std::to_string(i - 3);
    for (int i = 0; i < 50; ++i) x2a += (i ? "," : "") + std::to_string(i * 1000);
    for (int i = 50; i < 100; ++i) x2b += (i > 50 ? "," : "") + std::to_string(i * 1000);
    uint8_t ploidy1[] = {1, 1}, mixed[] = {2, 1};

    // Positions are printed plus 1, so the largest one needs more than 32 signed bits. Quality
    // keeps three significant digits: 1234.5 prints as 1.23e+03. An empty ID, ALT, FILTER or INFO
    // becomes a dot, but an empty FORMAT drops the sample columns altogether.
    struct Case {
        const char* what;
        const bcf_header* h;
        RecordSpec spec;
        // Raw bytes for all samples of a slot. An empty entry keeps the pattern from make_record.
        // A GT byte of 0x41 prints 0|1 and 0x0a prints 1/2. At ploidy 1 the allele in bits 3 to 5
        // is printed, so 0x10 gives 2.
        std::vector<std::vector<uint8_t>> values;  // per slot
        // One entry per sample, and null means two for all. At ploidy 1 with three alleles, PL
        // keeps values 0, 2 and 5 of its six, the places of the genotypes 0/0, 1/1 and 2/2.
        const uint8_t* ploidy;
        std::string line;
    } cases[] = {
        {"the plain biallelic site",
         h1,
         {0, 99, 12.5f, "", "A", "C", "", "DP=5", "PL"},
         {{0, 3, 30}},
         nullptr,
         "chr1\t100\t.\tA\tC\t12.5\t.\tDP=5\tPL\t0,3,30"},
        {"every field given, no FORMAT",
         h2,
         {1, 0, 1234.5f, "rs7", "G", "T,A", "q10", "X;Y=2", ""},
         {{}},
         nullptr,
         "chr2\t1\trs7\tG\tT,A\t1.23e+03\tq10\tX;Y=2"},
        {"no header: the target id",
         nullptr,
         {1, 4, 0.0f, "", "G", "", "", "", ""},
         {},
         nullptr,
         "1\t5\t.\tG\t.\t0\t.\t."},
        {"a target beyond the header",
         h1,
         {7, 4, 99.0f, "", "G", "", "", "", ""},
         {},
         nullptr,
         "7\t5\t.\tG\t.\t99\t.\t."},
        {"GT forms at ploidy 2",
         h2,
         {0, 0, 1, "", "A", "C,G", "", "", "GT:GQ"},
         {{0x41, 0x80}, {20, 255}},
         nullptr,
         "chr1\t1\t.\tA\tC,G\t1\t.\t.\tGT:GQ\t0|1:20\t./.:255"},
        {"GT at ploidy 1 and 2",
         h2,
         {0, 0, 1, "", "A", "C,G", "", "", "GT"},
         {{0x0a, 0x10}},
         mixed,
         "chr1\t1\t.\tA\tC,G\t1\t.\t.\tGT\t1/2\t2"},
        {"GT missing at ploidy 1",
         h2,
         {0, 0, 1, "", "A", "C", "", "", "GT"},
         {{0x08, 0x80}},
         ploidy1,
         "chr1\t1\t.\tA\tC\t1\t.\t.\tGT\t1\t."},
        {"PL at ploidy 1: the homozygous genotypes",
         h2,
         {0, 0, 1, "", "A", "C,G", "", "", "PL"},
         {{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 255}},
         ploidy1,
         "chr1\t1\t.\tA\tC,G\t1\t.\t.\tPL\t0,2,5\t10,12,255"},
        {"16-bit, 32-bit and float values",
         h2,
         {0, 0, 1, "", "A", "C", "", "", "DP:DV:SP:GL"},
         {bytes_of<uint16_t>({65535, 0}), bytes_of<uint16_t>({7, 300}), bytes_of<int32_t>({-4, 2147483647}),
          bytes_of<float>({-0.5f, 1.234f, 0.0f, -30.0f, 0.006f, -1e-9f})},
         nullptr,
         "chr1\t1\t.\tA\tC\t1\t.\t.\tDP:DV:SP:GL\t65535:7:-4:-0.50,1.23,0.00\t0:300:2147483647:-30.00,0.01,-0.00"},
        {"X1, X2 and keys without a text form",
         h2,
         {0, 0, 1, "", "A", "C", "", "", "X1:X2:HQ:ZZ"},
         {{}, {}, {1, 2, 3, 4}, {}},
         nullptr,
         ""},
        {"the largest position a record holds",
         h1,
         {0, 2147483647, 1, "", "G", "", "", "", ""},
         {},
         nullptr,
         "chr1\t2147483648\t.\tG\t.\t1\t.\t."},
    };
    // X1 for two samples: the second sample repeats the first's values
    cases[9].values[0] = bytes_of(std::vector<int32_t>([&] {
        // Index 9 is the X1 and X2 case, so a case added before it shifts this number here and
        // below. Its values are filled in late because they have to cover both samples, 2 x 64
        // bytes.
        std::vector<int32_t> v = x1;
        v.insert(v.end(), x1.begin(), x1.end());
        return v;
    }()));
    cases[9].values[1] = bytes_of(x2);
    cases[9].line =
        "chr1\t1\t.\tA\tC\t1\t.\t.\tX1:X2:HQ:ZZ\t" + x1_text + ":" + x2a + ":.:.\t" + x1_text + ":" + x2b + ":.:.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bcf_record* b = make_record(c.spec, c.h ? c.h->n_smpl : 0);
        for (size_t i = 0; i < c.values.size(); ++i)
            if (!c.values[i].empty()) set_values(b, int(i), c.values[i]);
        // The array stays the caller's. Here it lives on the test's stack and is still set when
        // bcf_destroy runs, so a record must not free it.
        b->ploidy = const_cast<uint8_t*>(c.ploidy);
        EXPECT_EQ(fmt_line(c.h, b), c.line);
        kstring s = {0, 0, nullptr};
        // Puts old text into the buffer first, because bcf_fmt_core has to start the line afresh
        // and not append to it.
        kappend_text("old text", &s);
        ASSERT_EQ(bcf_fmt_core(c.h, b, &s), 0);
        EXPECT_EQ(std::string(s.s, s.l), c.line) << "the line replaces the old text";
        std::free(s.s);
        bcf_destroy(b);
    }
    // A record holding fewer samples than the header cannot be formatted.
    bcf_record* b = make_record({0, 0, 1, "", "A", "C", "", "", "PL"}, 1);
    // The header lists two samples, so formatting would have to read values the record does not
    // hold.
    EXPECT_EQ(bcf_fmt(h2, b), nullptr);
    bcf_destroy(b);
    bcf_hdr_destroy(h1);
    bcf_hdr_destroy(h2);
}

TEST(bcf_edit, RemoveTag)
{
    struct Case {
        const char* text;
        const char* key;
        char sep;
        const char* after;
        // The drop in text length, separators included. Removing the sole field leaves a dot, so
        // "DP=5" loses 3 and not 4. A text that was empty to begin with stays empty.
        int removed;
    } cases[] = {
        {"DP=5;MQ=20", "DP", ';', "MQ=20", 5},
        {"DP=5", "DP", ';', ".", 3},
        {"MQ=20;DP=5", "DP", ';', "MQ=20", 5},
        {"A;DP=5;B", "DP", ';', "A;B", 5},
        {"DP=5;A;DP=6", "DP", ';', "A", 10},
        {"INDEL;DP=5", "INDEL", ';', "DP=5", 6},
        {"DPX=5;XDP=1;DP", "DP", ';', "DPX=5;XDP=1", 3},  // only whole keys
        {"MQ=20", "DP", ';', "MQ=20", 0},
        {"", "DP", ';', "", 0},
        {"a:GT:b", "GT", ':', "a:b", 3},
    };
    for (const Case& c : cases) {
        // The edit happens in place, so a writable copy is needed. The string object keeps its old
        // size afterwards, which is why the result is compared as a C string.
        std::string buf = c.text;
        EXPECT_EQ(remove_tag(&buf[0], c.key, c.sep), c.removed) << c.text;
        EXPECT_STREQ(buf.c_str(), c.after) << c.text;
    }
}

TEST(bcf_edit, InfoEditsKeepTheOtherFieldsAndValues)
{
    // rm_info on a record's text in a kstring
    std::string text = record_text({0, 0, 0, "id", "A", "C", "PASS", "DP=5;MQ=20", "PL"});
    kstring s = {0, 0, nullptr};
    // Appended by length, since the text holds NULs between its fields.
    kappend_bytes(text.data(), text.size(), &s);
    rm_info(&s, "DP");
    EXPECT_EQ(std::string(s.s, s.l), record_text({0, 0, 0, "id", "A", "C", "PASS", "MQ=20", "PL"}));
    rm_info(&s, "MQ");
    // Removing the last INFO field leaves a dot, so the text keeps its six fields and FORMAT stays
    // the sixth.
    EXPECT_EQ(std::string(s.s, s.l), record_text({0, 0, 0, "id", "A", "C", "PASS", ".", "PL"}));
    std::free(s.s);

    // bcf_append_info: the buffer grows (and moves) without touching FORMAT or its values
    bcf_record* b = make_record({3, 8, 1, "id", "A", "C", "", "DP=5", "PL:DP"}, 2);
    set_values(b, 0, {1, 2, 3, 4, 5, 6});
    std::string more(300, 'x');
    // The text is added as given, so the caller supplies the leading semicolon.
    ASSERT_EQ(bcf_append_info(b, ";MX=1", 5), 0);
    ASSERT_EQ(bcf_append_info(b, more.data(), int(more.size())), 0);
    EXPECT_EQ(std::string(b->str, b->l_str), record_text({0, 0, 0, "id", "A", "C", "", "DP=5;MX=1" + more, "PL:DP"}));
    // The text now takes 324 bytes: 8 before INFO, 310 for INFO with its NUL, and 6 for FORMAT.
    // The next power of two is 512.
    EXPECT_EQ(b->m_str, 512);
    EXPECT_STREQ(b->info, ("DP=5;MX=1" + more).c_str());
    // FORMAT lies behind INFO in the same buffer, so it moves with every growth and its pointer
    // has to be set anew.
    EXPECT_STREQ(b->fmt, "PL:DP");
    EXPECT_EQ(std::memcmp(b->gi[0].data, "\1\2\3\4\5\6", 6), 0);
    // A NUL inside the new text would split INFO into two fields, so it is refused. Adding nothing
    // is a success.
    EXPECT_EQ(bcf_append_info(b, "a\0b", 3), -1);
    EXPECT_EQ(bcf_append_info(b, "", 0), 0);
    EXPECT_STREQ(b->fmt, "PL:DP");

    // bcf_cpy into a record with a smaller buffer and a stale slot
    bcf_record* r = make_record({0, 0, 0, "", "G", "", "", "", "ZZ:PL"}, 1);
    // A false size in the first slot: the copy must end with the source's 3 bytes per sample, not
    // with this 9.
    r->gi[0].len = 9;
    ASSERT_EQ(bcf_cpy(r, b), 0);
    EXPECT_EQ(std::string(r->str, r->l_str), std::string(b->str, b->l_str));
    // The copy has to own its text and slots, as both records are destroyed below.
    EXPECT_NE(r->str, b->str);
    EXPECT_EQ(r->m_str, b->m_str);
    EXPECT_EQ(r->tid, 3);
    EXPECT_EQ(r->pos, 8);
    EXPECT_EQ(r->n_smpl, 2);
    ASSERT_EQ(r->n_gi, 2);
    EXPECT_NE(r->gi, b->gi);
    EXPECT_EQ(r->gi[0].len, 3);
    EXPECT_EQ(std::memcmp(r->gi[0].data, "\1\2\3\4\5\6", 6), 0);
    EXPECT_EQ(r->gi[1].len, 2);
    // DP takes 2 bytes for each of the two samples.
    EXPECT_EQ(std::memcmp(r->gi[1].data, b->gi[1].data, 4), 0);
    bcf_destroy(r);
    bcf_destroy(b);
}

TEST(bcf_edit, IsIndel)
{
    struct Case {
        // "C,G,T" is longer than REF as a whole but holds single bases, so the commas have to be
        // taken into account. In "C,GT" and "CG,T" one longer allele is enough, wherever it
        // stands. An empty ALT is no indel.
        const char *ref, *alt;
        int indel;
    } cases[] = {{"A", "C", 0},  {"A", "", 0},     {"A", "C,G,T", 0}, {"AC", "A", 1},
                 {"A", "AT", 1}, {"A", "C,GT", 1}, {"A", "CG,T", 1},  {"A", "X", 0}};
    for (const Case& c : cases) {
        bcf_record* b = make_record({0, 0, 0, "", c.ref, c.alt, "", "", ""}, 0);
        EXPECT_EQ(bcf_is_indel(b), c.indel) << c.ref << " " << c.alt;
        bcf_destroy(b);
    }
}
