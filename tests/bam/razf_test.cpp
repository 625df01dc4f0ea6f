// RAZF, gzip and plain files read and sought through one handle; the RAZF writer's layout
// checked with a raw inflater of its own.
#include "bam/razf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testutil/fasta_fixture.h"

namespace {

// The generator is seeded from the argument, so equal size and seed give the same text and a
// failing case can be repeated.
std::string payload(size_t n, uint64_t seed = 7)
{
    std::mt19937_64 rng(seed);
    return random_bases(rng, n);
}

// Reads n bytes, at most 8, with the most significant first: each step shifts the value up by 8
// bits and puts the next byte below it, so 00 01 00 02 gives 65538. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended over the bits already read.
uint64_t be(const std::string& s, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | (unsigned char)s[at + i];
    return v;
}

// The decoded index. entries[k] is the file offset where the compressed data of uncompressed byte
// (k + 1) * 32768 begins; data_end is both the end of the compressed stream and the offset of the
// index.
struct trailer {
    int64_t count = 0;
    std::vector<int64_t> entries;
    int64_t data_size = 0, data_end = 0;
};

// Works back from the end of the file: the last 16 bytes hold the data size and the data end, and
// the data end leads to the count, the bin bases and the cells. f must therefore be a complete
// RAZF file.
trailer parse_trailer(const std::string& f)
{
    trailer t;
    t.data_size = (int64_t)be(f, f.size() - 16, 8);
    t.data_end = (int64_t)be(f, f.size() - 8, 8);
    t.count = (int32_t)be(f, t.data_end, 4);
    // One 8-byte base serves 131072 entries, and there is at least one base: a count of 0 or 3
    // gives one bin, so the cells start 4 + 8 = 12 bytes after the data end.
    int64_t bins = (t.count >> 17) + 1;
    size_t cells = t.data_end + 4 + bins * 8;
    for (int64_t k = 0; k < t.count; ++k) {
        // An entry is stored as a 4-byte distance from the base of its bin, so the two are added
        // to get the file offset.
        t.entries.push_back((int64_t)be(f, t.data_end + 4 + (k >> 17) * 8, 8) + (int64_t)be(f, cells + k * 4, 4));
    }
    return t;
}

// Inflates raw deflate data of f from `at` on, at most n bytes of output.
std::string raw_inflate(const std::string& f, size_t at, size_t n)
{
    z_stream zs{};
    // Negative window bits select raw deflate, with no header or checksum expected, which is what
    // allows a start in the middle of the file.
    inflateInit2(&zs, -15);
    std::string out(n, '\0');
    zs.next_in = (Bytef*)f.data() + at;
    zs.avail_in = (uInt)(f.size() - at);
    zs.next_out = (Bytef*)out.data();
    zs.avail_out = (uInt)n;
    // The return code is not looked at: decoding stops when n bytes are out or the stream ends,
    // and the callers compare the bytes themselves.
    inflate(&zs, Z_SYNC_FLUSH);
    out.resize(n - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

// Reads to the end in pieces of 1 to 100000 bytes, so that requests begin and end at uneven places
// within blocks. The seed fixes the sequence of sizes.
std::string read_all(razf_file* rz, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::string out;
    std::vector<char> buf(100000);
    for (;;) {
        int want = 1 + (int)(rng() % buf.size());
        int n = razf_read(rz, buf.data(), want);
        out.append(buf.data(), n);
        // A short count ends the loop, whether the data ran out or decoding failed. When a read
        // ends exactly at the end of the data, one more follows and returns 0, which is short
        // because want is at least 1.
        if (n < want) break;
    }
    return out;
}

// Equal bytes, or where they first differ (the texts are too long to print).
testing::AssertionResult same(const std::string& got, const std::string& want)
{
    if (got == want) return testing::AssertionSuccess();
    // If one text is a prefix of the other, the index stops at the shorter length.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size() << ", first difference at "
                                       << i;
}

}  // namespace

TEST(Razf, WriterRoundTripAndLayout)
{
    scratch_dir dir;
    // The sizes lie around the block size of 32768: empty, one byte, one short of a block, exactly
    // one, one over, several with a remainder, and exactly three.
    for (size_t size : {0, 1, 32767, 32768, 32769, 100000, 3 * 32768, 300001}) {
        SCOPED_TRACE(size);
        std::string data = payload(size, size);
        std::string f = razf_bytes(data, size + 3);
        // The header: gzip with the 7-byte RAZF extra field.
        ASSERT_GE(f.size(), 19u);
        // Flag byte 0x04 says that an extra field follows the ten fixed header bytes.
        EXPECT_EQ(f.substr(0, 4), std::string("\x1f\x8b\x08\x04", 4));
        // The length 7 is little-endian, and the last two bytes, 0x80 0x00, are the block size
        // 32768 in big-endian order. The explicit count of 9 is needed because the literal
        // contains zero bytes.
        EXPECT_EQ(f.substr(10, 9), std::string("\x07\x00RAZF\x01\x80\x00", 9));
        // The trailer, read independently: one entry per full block, each a restart point.
        trailer t = parse_trailer(f);
        EXPECT_EQ(t.data_size, (int64_t)size);
        EXPECT_EQ(t.count, (int64_t)(size / 32768));
        for (int64_t k = 0; k < t.count; ++k) {
            // Block 0 needs no entry, so entry k belongs to block k + 1. For size 32768 the single
            // entry points at the end of the data, and both sides of the comparison are empty.
            size_t from = (k + 1) * 32768;
            EXPECT_TRUE(same(raw_inflate(f, t.entries[k], 1000), data.substr(from, 1000))) << "entry " << k;
        }
        // The whole file is ordinary gzip followed by the index.
        std::string gz = f.substr(0, t.data_end);
        // One byte more than the data, so that a stream decoding to too much shows up as a
        // different length, and an empty payload still has an output buffer.
        std::string back(size + 1, '\0');
        uLongf n = 0;
        z_stream zs{};
        // 15 + 16 asks zlib for the gzip wrapper, so the header, the checksum and the stored
        // length are verified as well.
        inflateInit2(&zs, 31);
        zs.next_in = (Bytef*)gz.data();
        zs.avail_in = (uInt)gz.size();
        zs.next_out = (Bytef*)back.data();
        zs.avail_out = (uInt)back.size();
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        n = zs.total_out;
        inflateEnd(&zs);
        EXPECT_TRUE(same(back.substr(0, n), data));

        std::string path = dir.file("x.rz");
        write_file(path, f);
        razf_file* rz = razf_open(path.c_str(), "r");
        ASSERT_NE(rz, nullptr);
        EXPECT_EQ(razf_source_kind(rz), RAZF_SRC_RAZF);
        // A trailer whose data end lies beyond the data size is not trusted (tiny files).
        int64_t u = 0, c = 0;
        // With 0 or 1 bases the 19 header bytes alone exceed the data size, so the reader is
        // expected to report no size, yet still to deliver the data below.
        bool trusted = t.data_end <= (int64_t)size;
        EXPECT_EQ(razf_get_data_size(rz, &u, &c), trusted ? 1 : 0);
        if (trusted) {
            EXPECT_EQ(u, (int64_t)size);
            EXPECT_EQ(c, t.data_end);
        }
        EXPECT_TRUE(same(read_all(rz, size), data));
        razf_close(rz);
    }
}

TEST(Razf, SeekRestartsAtTheHoldingBlock)
{
    scratch_dir dir;
    std::string data = payload(100000);
    std::string f = razf_bytes(data);
    trailer t = parse_trailer(f);
    // 100000 = 3 * 32768 + 1696: three full blocks, then a remainder beginning at 98304.
    ASSERT_EQ(t.count, 3);
    std::string path = dir.file("x.rz");
    write_file(path, f);
    razf_file* rz = razf_open(path.c_str(), "r");
    ASSERT_NE(rz, nullptr);
    EXPECT_EQ(razf_seek(rz, 70000, SEEK_SET), 70000);
    // A virtual offset is the file offset of a block shifted by 16 bits, with the position inside
    // the block below it. 70000 - 2 * 32768 = 4464, and block 2 is entries[1].
    EXPECT_EQ(razf_tell2(rz), t.entries[1] << 16 | 4464);
    char buf[40000];
    // Across a block boundary: contiguous.
    ASSERT_EQ(razf_read(rz, buf, 30000), 30000);
    EXPECT_TRUE(same(std::string(buf, 30000), data.substr(70000, 30000)));
    EXPECT_EQ(razf_tell2(rz), t.entries[2] << 16 | (100000 - 98304));
    // Virtual offsets lead back to the same bytes.
    EXPECT_EQ(razf_seek2(rz, (uint64_t)t.entries[0] << 16 | 5, SEEK_SET), t.entries[0]);
    ASSERT_EQ(razf_read(rz, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(32768 + 5, 10));
    EXPECT_EQ(razf_seek2(rz, 12345u << 16, SEEK_SET), -1);
    // Relative and end-relative moves; targets outside the data leave the position alone.
    EXPECT_EQ(razf_seek(rz, -10, SEEK_END), 99990);
    EXPECT_EQ(razf_seek(rz, -90, SEEK_CUR), 99900);
    // A refused target returns the current position, here 99900, so callers have to compare the
    // result with what they asked for. The next read gets the 100 bytes left and proves that
    // nothing moved.
    EXPECT_EQ(razf_seek(rz, 100001, SEEK_SET), 99900);
    EXPECT_EQ(razf_seek(rz, -1, SEEK_SET), 99900);
    EXPECT_EQ(razf_read(rz, buf, 1000), 100);
    EXPECT_EQ(std::string(buf, 100), data.substr(99900));
    razf_close(rz);
}

// Every kind of source gives the same bytes at random positions, moving back and forth.
TEST(Razf, RandomSeeksOnEveryKind)
{
    scratch_dir dir;
    std::string data = payload(250000, 11);
    std::string good = razf_bytes(data, 5);
    trailer t = parse_trailer(good);
    std::string bad_count = good;
    // The first byte at the data end is the top byte of the big-endian count.
    bad_count[t.data_end] = '\x7f';  // a count far beyond the file
    std::string bad_end = good;
    bad_end[good.size() - 8] = '\x40';  // a data end beyond the file
    std::string bad_order = good;
    // The 4-byte cells end right before the last 16 bytes, so this is the second byte of entry 0.
    // Setting it to 0x7f puts the entry at 127 * 65536 = 8323072 or more.
    bad_order[good.size() - 16 - 4 * t.count + 1] = '\x7f';  // an entry beyond the data end
    std::string wrong_block = good;
    // Byte 17 is the high byte of the block size, so 0x8000 becomes 0x4000, or 16384. The gzip
    // stream itself is unchanged and can still be read.
    wrong_block[17] = '\x40';  // another block size: read as gzip
    struct Case {
        const char* name;
        std::string bytes;
        int kind;
        // Selects razf_open2, whose handle is expected to seek to the same places and still know
        // the data size.
        bool open2;
        int has_size;
    } cases[] = {
        {"plain", data, RAZF_SRC_PLAIN, false, 1},
        {"gzip", gzip_bytes(data), RAZF_SRC_GZIP, false, 0},
        {"gzip members", gzip_bytes(data, 65536), RAZF_SRC_GZIP, false, 0},
        {"gzip tiny members", gzip_bytes(data, 1000), RAZF_SRC_GZIP, false, 0},
        {"razf", good, RAZF_SRC_RAZF, false, 1},
        {"razf without index", good, RAZF_SRC_RAZF, true, 1},
        {"razf bad count", bad_count, RAZF_SRC_RAZF, false, 0},
        {"razf bad data end", bad_end, RAZF_SRC_RAZF, false, 0},
        {"razf bad entry", bad_order, RAZF_SRC_RAZF, false, 0},
        {"razf other block size", wrong_block, RAZF_SRC_GZIP, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("f");
        write_file(path, c.bytes);
        // Only the open is captured. A damaged index is expected to pass silently, while a foreign
        // block size must be announced.
        testing::internal::CaptureStderr();
        razf_file* rz = c.open2 ? razf_open2(path.c_str(), "r") : razf_open(path.c_str(), "r");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(rz, nullptr);
        EXPECT_EQ(razf_source_kind(rz), c.kind);
        if (std::string(c.name) == "razf other block size") {
            EXPECT_NE(err.find("RZ_BLOCK_SIZE is not 32768"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        int64_t u, z;
        EXPECT_EQ(razf_get_data_size(rz, &u, &z), c.has_size);
        std::mt19937_64 rng(3);
        std::vector<char> buf(70000);
        for (int i = 0; i < 60; ++i) {
            // The modulus is size + 1, so a seek to the very end can occur too; want may be 0.
            int64_t at = (int64_t)(rng() % (data.size() + 1));
            int want = (int)(rng() % buf.size());
            ASSERT_EQ(razf_seek(rz, at, SEEK_SET), at) << "seek " << i;
            int n = razf_read(rz, buf.data(), want);
            // substr stops at the end of the data, so the expected length also checks reads that
            // must come up short.
            std::string expect = data.substr(at, want);
            ASSERT_TRUE(same(std::string(buf.data(), n), expect)) << "read " << i << " at " << at;
            EXPECT_EQ(razf_seek(rz, 0, SEEK_CUR), at + n);
        }
        EXPECT_EQ(razf_seek(rz, 0, SEEK_SET), 0);
        EXPECT_TRUE(same(read_all(rz, 1), data));
        razf_close(rz);
    }
}

TEST(Razf, DamagedDataEndsReadingWithAMessage)
{
    scratch_dir dir;
    std::string data = payload(100000, 2);
    std::string gz = gzip_bytes(data);
    std::string flipped = gz;
    // Inverts 60 bytes well behind the gzip header, so the file opens as usual and the damage is
    // met while reading.
    for (size_t i = 200; i < 260; ++i) flipped[i] = (char)~flipped[i];
    struct Case {
        const char* name;
        std::string bytes;
        bool exact_prefix;  // false: bytes decoded after the damage may be wrong before it is seen
    } cases[] = {
        {"gzip truncated", gz.substr(0, gz.size() / 2), true},
        {"gzip corrupt", flipped, false},
        {"razf truncated", razf_bytes(data).substr(0, 30000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("f");
        write_file(path, c.bytes);
        razf_file* rz = razf_open(path.c_str(), "r");
        ASSERT_NE(rz, nullptr);
        testing::internal::CaptureStderr();
        std::string got = read_all(rz, 4);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(got.size(), data.size());
        if (c.exact_prefix) {
            EXPECT_TRUE(same(got, data.substr(0, got.size())));
        }
        // rfind with position 0 tests for a prefix; the detail after it may differ from case to
        // case.
        EXPECT_EQ(err.rfind("[_razf_read] inflate error: ", 0), 0u) << err;
        razf_close(rz);
    }
}

TEST(Razf, OpenFailuresAndUnsupportedModes)
{
    scratch_dir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(razf_open(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(razf_dopen(0, "r"), nullptr);
    EXPECT_EQ(razf_dopen2(0, "w"), nullptr);
    // The directory does not exist, so opening for writing cannot create the file.
    EXPECT_EQ(razf_open(dir.file("nodir/x").c_str(), "w"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // All four failures share one capture, so each message is searched for instead of comparing
    // the whole text.
    EXPECT_NE(err.find("[_razf_open] fail to open " + dir.file("missing") + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[razf_dopen] implement me\n"), std::string::npos);
    EXPECT_NE(err.find("[razf_dopen2] implement me\n"), std::string::npos);
}
