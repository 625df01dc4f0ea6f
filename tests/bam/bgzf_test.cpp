#include "bam/bgzf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bam/ordered_batches.h"
#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/held_pipe.h"
#include "testutil/loopback_server.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"

namespace {

// Payload that compresses like alignment data: repeated structure with random parts.
std::string make_payload(size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    static const char bases[] = "ACGT";
    while (s.size() < n) {
        s += "read";
        s += std::to_string(rng() % 100000);
        s += '\t';
        for (int i = 0; i < 40; ++i) s += bases[rng() % 4];
        s += '\t';
        for (int i = 0; i < 8; ++i) s += static_cast<char>(rng() & 0xff);
        s += '\n';
    }
    s.resize(n);
    return s;
}

// Decodes a file of concatenated gzip members with zlib, independently of the module under test.
std::string gunzip_all(const std::string& gz)
{
    std::string out;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::vector<char> buf(1 << 16);
    while (zs.avail_in > 0) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        int r = inflate(&zs, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - zs.avail_out);
        if (r == Z_STREAM_END) {
            inflateReset(&zs);
        } else if (r != Z_OK) {
            ADD_FAILURE() << "zlib cannot decode the file: " << r;
            break;
        }
    }
    inflateEnd(&zs);
    return out;
}

// Lengths of the blocks of a BGZF file, from their BSIZE fields.
std::vector<int> block_lengths(const std::string& file)
{
    std::vector<int> lens;
    size_t pos = 0;
    while (pos + 18 <= file.size()) {
        int len = (static_cast<uint8_t>(file[pos + 16]) | static_cast<uint8_t>(file[pos + 17]) << 8) + 1;
        lens.push_back(len);
        pos += static_cast<size_t>(len);
    }
    EXPECT_EQ(pos, file.size()) << "the blocks do not tile the file";
    return lens;
}

// Uncompressed sizes of the blocks (their ISIZE fields).
std::vector<uint32_t> block_isizes(const std::string& file)
{
    std::vector<uint32_t> sizes;
    size_t pos = 0;
    for (int len : block_lengths(file)) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + pos + len - 4;
        sizes.push_back(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        pos += static_cast<size_t>(len);
    }
    return sizes;
}

const std::string kEof(reinterpret_cast<const char*>(bgzf_eof_block), 28);

// Inflating threads given to every stream the reading tests open (0: none). The tests of
// reading run once without threads and again with them, and must see the very same results.
int g_read_threads = 0;

bgzf_stream* with_read_threads(bgzf_stream* fp)
{
    if (fp && g_read_threads > 0) {
        EXPECT_EQ(bgzf_read_threads(fp, g_read_threads), 0);
    }
    return fp;
}
bgzf_stream* open_read(const std::string& path) { return with_read_threads(bgzf_open(path.c_str(), "r")); }
bgzf_stream* dopen_read(int fd) { return with_read_threads(bgzf_dopen(fd, "r")); }

// Writes `data` in pieces of `piece` bytes with the given mode, returns the file's bytes.
std::string write_bgzf(const std::string& path, const std::string& data, const char* mode = "w", size_t piece = 1000,
                       int threads = 1, int sub_blks = 256)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), mode);
    EXPECT_NE(fp, nullptr);
    if (!fp) return std::string();
    if (threads > 1) {
        EXPECT_EQ(bgzf_mt(fp, threads, sub_blks), 0);
    }
    for (size_t i = 0; i < data.size(); i += piece) {
        size_t n = std::min(piece, data.size() - i);
        EXPECT_EQ(bgzf_write(fp, data.data() + i, static_cast<int64_t>(n)), static_cast<int64_t>(n));
    }
    EXPECT_EQ(bgzf_close(fp), 0);
    return read_file(path);
}

// Reads a whole stream in pieces of `piece` bytes.
std::string read_bgzf(bgzf_stream* fp, size_t piece = 777)
{
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        int64_t n = bgzf_read(fp, buf.data(), static_cast<int64_t>(piece));
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

std::string read_bgzf_file(const std::string& path)
{
    bgzf_stream* fp = open_read(path);
    EXPECT_NE(fp, nullptr);
    if (!fp) return std::string();
    std::string out = read_bgzf(fp);
    EXPECT_EQ(bgzf_close(fp), 0);
    return out;
}

// The reading tests, once without inflating threads and then with 1 and with 4.
class bgzf_reading : public testing::TestWithParam<int> {
protected:
    void SetUp() override { g_read_threads = GetParam(); }
    void TearDown() override { g_read_threads = 0; }
};

}  // namespace

THREAD_INSTANTIATE_TEST_SUITE_P(ReadThreads, bgzf_reading, testing::Values(0, 1, 4),
                                [](const testing::TestParamInfo<int>& p) {
                                    return std::to_string(p.param) + "_threads";
                                });

TEST_P(bgzf_reading, EmptyStreamClosesToExactlyTheEndOfFileBlock)
{
    scratch_dir dir;
    std::string file = write_bgzf(dir.file("empty.gz"), "");
    EXPECT_EQ(file, kEof);
    EXPECT_EQ(read_bgzf_file(dir.file("empty.gz")), "");
}

TEST_P(bgzf_reading, BlocksHoldAtMost65280BytesAndFlushWhenFull)
{
    scratch_dir dir;
    struct Case {
        size_t size;
        std::vector<uint32_t> isizes;  // of every block, the end-of-file block included
    } cases[] = {
        {1, {1, 0}},
        {65280, {65280, 0}},
        {65281, {65280, 1, 0}},
        {3 * 65280 + 5, {65280, 65280, 65280, 5, 0}},
    };
    for (const Case& c : cases) {
        std::string data = make_payload(c.size);
        std::string path = dir.file("b.gz");
        std::string file = write_bgzf(path, data, "w", 4096);
        EXPECT_EQ(block_isizes(file), c.isizes) << c.size;
        EXPECT_EQ(file.substr(file.size() - 28), kEof);
        EXPECT_EQ(gunzip_all(file), data) << c.size;
        EXPECT_EQ(read_bgzf_file(path), data) << c.size;
    }

    // a full block is written at once, before any flush or close
    bgzf_stream* fp = bgzf_open(dir.file("full.gz").c_str(), "w");
    std::string data = make_payload(65280);
    ASSERT_EQ(bgzf_write(fp, data.data(), 65280), 65280);
    EXPECT_EQ(fp->block_offset, 0);
    fflush(static_cast<FILE*>(fp->file));
    EXPECT_EQ(block_isizes(read_file(dir.file("full.gz"))), std::vector<uint32_t>{65280});
    EXPECT_EQ(bgzf_close(fp), 0);
}

TEST_P(bgzf_reading, OpenModesAndLevels)
{
    scratch_dir dir;
    std::string data = make_payload(200000);
    struct Case {
        const char* mode;
        int level;  // expected compress_level; -2: read stream; -3: NULL
    } cases[] = {
        {"w", -1}, {"w1", 1},  {"w9", 9}, {"wb5", 5}, {"wu", 0}, {"w9u", 0}, {"uw3", 0}, {"W", -1},
        {"r", -2}, {"rb", -2}, {"R", -2}, {"rw", -2}, {"a", -3}, {"", -3},   {"x1", -3},
    };
    // a file to read
    write_bgzf(dir.file("in.gz"), data);
    for (const Case& c : cases) {
        bool reading = c.level == -2;
        std::string path = reading ? dir.file("in.gz") : dir.file("out.gz");
        bgzf_stream* fp = bgzf_open(path.c_str(), c.mode);
        if (c.level == -2) with_read_threads(fp);
        if (c.level == -3) {
            EXPECT_EQ(fp, nullptr) << c.mode;
            continue;
        }
        ASSERT_NE(fp, nullptr) << c.mode;
        if (reading) {
            EXPECT_EQ(fp->is_write, 0u);
            EXPECT_EQ(read_bgzf(fp), data) << c.mode;
            EXPECT_EQ(bgzf_close(fp), 0);
            continue;
        }
        EXPECT_EQ(fp->is_write, 1u) << c.mode;
        EXPECT_EQ(fp->compress_level, c.level) << c.mode;
        EXPECT_EQ(bgzf_write(fp, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
        EXPECT_EQ(bgzf_close(fp), 0);
        std::string file = read_file(path);
        EXPECT_EQ(gunzip_all(file), data) << c.mode;
        EXPECT_EQ(read_bgzf_file(path), data) << c.mode;
        if (c.level == 0) {
            EXPECT_GT(file.size(), data.size()) << "level 0 stores blocks";
        }
        if (c.level == 9) {
            EXPECT_LT(file.size(), data.size() * 3 / 4) << "level 9 compresses";
        }
    }
    EXPECT_EQ(bgzf_open(dir.file("missing.gz").c_str(), "r"), nullptr);
    EXPECT_EQ(bgzf_open(dir.file("no/such/dir.gz").c_str(), "w"), nullptr);
}

TEST(bgzf, GzipAcceptsWhatTheWriterWrites)
{
    scratch_dir dir;
    std::string data = make_payload(300000);
    for (const char* mode : {"w", "wu", "w1"}) {
        write_bgzf(dir.file("g.gz"), data, mode);
        cli_result t = cli_run_program("/bin/gzip", {"-t", dir.file("g.gz")});
        EXPECT_EQ(t.status, 0) << mode << ": " << t.err;
        cli_result d = cli_run_program("/bin/gzip", {"-dc", dir.file("g.gz")});
        EXPECT_EQ(d.status, 0) << mode;
        EXPECT_TRUE(d.out == data) << mode;
    }
}

TEST_P(bgzf_reading, SeekToVirtualOffsetsAndTellAfterEachBlock)
{
    scratch_dir dir;
    std::string path = dir.file("s.gz");
    // blocks of uneven sizes, each ended by a flush; remember the virtual offset of every
    // block start and the data it holds
    std::vector<std::string> pieces = {make_payload(100, 1), make_payload(65280, 2), make_payload(7, 3),
                                       make_payload(40000, 4)};
    std::vector<int64_t> starts;
    bgzf_stream* w = bgzf_open(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    for (const std::string& p : pieces) {
        starts.push_back(bgzf_tell(w));
        EXPECT_EQ(starts.back() & 0xffff, 0);
        bgzf_write(w, p.data(), static_cast<int64_t>(p.size()));
        bgzf_flush(w);
    }
    int64_t end = bgzf_tell(w);
    EXPECT_EQ(bgzf_seek(w, 0, SEEK_SET), -1);
    EXPECT_TRUE(w->errcode & BGZF_ERR_MISUSE);
    ASSERT_EQ(bgzf_close(w), 0);

    bgzf_stream* fp = open_read(path);
    ASSERT_NE(fp, nullptr);
    // reading a block to its last byte leaves the position at the next block, offset 0
    for (size_t b = 0; b < pieces.size(); ++b) {
        std::string got(pieces[b].size(), '\0');
        ASSERT_EQ(bgzf_read(fp, &got[0], static_cast<int64_t>(got.size())), static_cast<int64_t>(got.size()));
        EXPECT_EQ(got, pieces[b]);
        EXPECT_EQ(bgzf_tell(fp), b + 1 < pieces.size() ? starts[b + 1] : end) << b;
    }
    // seek to (block << 16) | k and read from there, in a scrambled order
    struct Seek {
        size_t block;
        int k;
    } seeks[] = {{3, 39999}, {0, 0}, {1, 65279}, {2, 6}, {1, 12345}, {0, 99}, {3, 0}, {2, 7}};
    for (const Seek& s : seeks) {
        ASSERT_EQ(bgzf_seek(fp, starts[s.block] | s.k, SEEK_SET), 0) << s.block << "/" << s.k;
        EXPECT_EQ(bgzf_tell(fp), starts[s.block] | s.k);
        std::string expect = pieces[s.block].substr(static_cast<size_t>(s.k));
        if (s.block + 1 < pieces.size()) expect += pieces[s.block + 1].substr(0, 10);
        std::string got(expect.size(), '\0');
        ASSERT_EQ(bgzf_read(fp, &got[0], static_cast<int64_t>(got.size())), static_cast<int64_t>(got.size()));
        EXPECT_EQ(got, expect) << s.block << "/" << s.k;
    }
    // from the very end of a block, a read wanting more than a block takes whole blocks and
    // leaves the position where the copied data ends
    ASSERT_EQ(bgzf_seek(fp, starts[0] | 100, SEEK_SET), 0);
    std::string big(70000, '\0');
    ASSERT_EQ(bgzf_read(fp, &big[0], 70000), 70000);
    EXPECT_EQ(big, (pieces[1] + pieces[2] + pieces[3]).substr(0, 70000));
    EXPECT_EQ(bgzf_tell(fp), starts[3] | (70000 - 65280 - 7));
    // an in-block offset beyond the block's data, another whence
    EXPECT_EQ(bgzf_seek(fp, starts[2] | 8, SEEK_SET), -1);
    EXPECT_EQ(bgzf_seek(fp, starts[1], SEEK_CUR), -1);
    // the offset after the last data block is the end of the data; the end of the file is past it
    char one;
    ASSERT_EQ(bgzf_seek(fp, end, SEEK_SET), 0);
    EXPECT_EQ(bgzf_read(fp, &one, 1), 0);
    const int64_t file_end = (int64_t)read_file(path).size();
    for (int64_t beyond : {file_end << 16, (file_end + 1000) << 16}) {
        EXPECT_EQ(bgzf_seek(fp, beyond, SEEK_SET), -1);
        EXPECT_TRUE(fp->errcode & BGZF_ERR_TRUNCATED);
    }
    // reading past the data returns 0, and keeps doing so
    ASSERT_EQ(bgzf_seek(fp, starts[3] | 39990, SEEK_SET), 0);
    char buf[64];
    EXPECT_EQ(bgzf_read(fp, buf, sizeof buf), 10);
    EXPECT_EQ(bgzf_read(fp, buf, sizeof buf), 0);
    EXPECT_EQ(bgzf_read(fp, buf, sizeof buf), 0);
    EXPECT_EQ(bgzf_read(fp, buf, 0), 0);
    EXPECT_EQ(bgzf_close(fp), 0);
}

TEST_P(bgzf_reading, CheckEOF)
{
    scratch_dir dir;
    std::string path = dir.file("e.gz");
    std::string file = write_bgzf(path, make_payload(70000));
    bgzf_stream* fp = open_read(path);
    char head[10];
    ASSERT_EQ(bgzf_read(fp, head, 10), 10);
    EXPECT_EQ(bgzf_check_EOF(fp), 1);
    // the read position is kept
    char next[10];
    ASSERT_EQ(bgzf_read(fp, next, 10), 10);
    EXPECT_EQ(std::string(next, 10), make_payload(70000).substr(10, 10));
    bgzf_close(fp);

    struct Case {
        std::string bytes;
        int expect;
    } cases[] = {
        {file.substr(0, file.size() - 1), 0},
        {file.substr(0, file.size() - 28), 0},
        {kEof, 1},
        {kEof.substr(1), 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        write_file(path, c.bytes);
        fp = open_read(path);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(bgzf_check_EOF(fp), c.expect) << c.bytes.size();
        bgzf_close(fp);
    }

    // a pipe cannot seek relative to its end
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], kEof.data(), 28), 28);
    close(fds[1]);
    fp = dopen_read(fds[0]);
    EXPECT_EQ(bgzf_check_EOF(fp), 0);
    bgzf_close(fp);
}

TEST_P(bgzf_reading, DamagedBlocksAreErrorsNeverCrashes)
{
    scratch_dir dir;
    std::string data = make_payload(100000);
    std::string good = write_bgzf(dir.file("good.gz"), data);
    std::vector<int> lens = block_lengths(good);
    ASSERT_EQ(lens.size(), 3u);
    size_t b1 = static_cast<size_t>(lens[0]);  // start of the second block
    size_t b1_end = b1 + static_cast<size_t>(lens[1]);

    auto patched = [&](size_t pos, uint8_t value) {
        std::string s = good;
        s[pos] = static_cast<char>(value);
        return s;
    };
    std::string plain_gzip = good;
    plain_gzip[b1 + 12] = 'X';  // subfield 'X' 'C': gzip, but not BGZF
    const std::vector<uint32_t> isizes = block_isizes(good);
    const size_t before_b1 = isizes[0], before_b2 = isizes[0] + isizes[1];
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t bit;
        size_t good_bytes;  // the data before the damage, which reads whole
    } cases[] = {
        {"crc", patched(b1_end - 8, static_cast<uint8_t>(good[b1_end - 8] ^ 1)), BGZF_ERR_ZLIB, before_b1},
        {"isize", patched(b1_end - 4, static_cast<uint8_t>(good[b1_end - 4] ^ 1)), BGZF_ERR_ZLIB, before_b1},
        {"isize above 65536", patched(b1_end - 2, 2), BGZF_ERR_ZLIB, before_b1},
        {"deflate data", patched(b1 + 18, static_cast<uint8_t>(good[b1 + 18] ^ 0x40)), BGZF_ERR_ZLIB, before_b1},
        {"bsize below the smallest block", patched(b1 + 17, 0).replace(b1 + 16, 1, 1, '\x05'), BGZF_ERR_HEADER,
         before_b1},
        {"bsize zero", patched(b1 + 17, 0).replace(b1 + 16, 1, 1, '\0'), BGZF_ERR_HEADER, before_b1},
        {"bsize beyond the file", patched(b1 + 17, 0xff).replace(b1 + 16, 1, 1, '\xff'), BGZF_ERR_IO, before_b1},
        {"truncated block", good.substr(0, b1 + 1000), BGZF_ERR_IO, before_b1},
        {"truncated header", good.substr(0, b1 + 10), BGZF_ERR_HEADER, before_b1},
        {"magic", patched(b1, 0x1e), BGZF_ERR_HEADER, before_b1},
        {"not bgzf", plain_gzip, BGZF_ERR_HEADER, before_b1},
        {"cut at a block boundary", good.substr(0, b1_end), BGZF_ERR_TRUNCATED, before_b2},
        {"no end-of-file block", good.substr(0, good.size() - 28), BGZF_ERR_TRUNCATED, data.size()},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("bad.gz");
        write_file(path, c.bytes);
        // Damaged data (not a bad header or a cut) is said once, naming the file and the block.
        const std::string said = c.bit == BGZF_ERR_ZLIB ? "[bgzf_read] '" + path + "': damaged BGZF block at offset " +
                                                              std::to_string(b1) + ".\n"
                                                        : "";
        for (int whole = 0; whole < 2; ++whole) {
            testing::internal::CaptureStderr();
            bgzf_stream* fp = open_read(path);
            ASSERT_NE(fp, nullptr);
            std::vector<char> buf(data.size() + 10);
            if (whole) {
                // the first block is intact and reads; the damaged one fails the read
                EXPECT_EQ(bgzf_read(fp, buf.data(), 1000), 1000) << c.what;
                EXPECT_EQ(bgzf_read(fp, buf.data(), static_cast<int64_t>(buf.size())), -1) << c.what;
            } else {
                // everything before the damage reads, and the read that reaches it fails, with
                // nothing else noticed before
                const int64_t n = static_cast<int64_t>(c.good_bytes);
                ASSERT_EQ(bgzf_read(fp, buf.data(), n), n) << c.what;
                EXPECT_EQ(std::string(buf.data(), c.good_bytes), data.substr(0, c.good_bytes)) << c.what;
                EXPECT_EQ(fp->errcode, 0u) << c.what;
                EXPECT_EQ(bgzf_read(fp, buf.data(), 1), -1) << c.what;
            }
            EXPECT_EQ(fp->errcode, c.bit) << c.what << " errcode " << fp->errcode;
            bgzf_read(fp, buf.data(), 1);  // whatever a further read gives, the damage was said
            bgzf_close(fp);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), said) << c.what;
        }
    }
}

TEST_P(bgzf_reading, EmptyBlocksAnywhereAreReadPast)
{
    // Writers may flush an empty block anywhere, and two whole streams joined meet at one: only
    // the end of the file ends the data, and it must come right after an empty block.
    scratch_dir dir;
    const std::string p0 = make_payload(65280, 5), p1 = make_payload(30000, 6), p2 = make_payload(1, 7),
                      p3 = make_payload(50000, 8);
    const std::string E = kEof, S = bgzf_block_of("", 0);  // the usual empty block, and a stored one
    ASSERT_GT(S.size(), E.size());
    auto B = [](const std::string& data) { return bgzf_block_of(data, 6); };
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::string data;
        bool truncated;
    } cases[] = {
        {"at the start", {E, B(p0), B(p1), E}, p0 + p1, false},
        {"between blocks, several in a row", {B(p0), E, B(p1), S, E, B(p2), E}, p0 + p1 + p2, false},
        {"before the end", {B(p0), B(p1), S, E, E}, p0 + p1, false},
        {"nothing but empty blocks", {E, S, E}, "", false},
        {"two streams joined", {B(p0), B(p1), E, B(p2), B(p3), E}, p0 + p1 + p2 + p3, false},
        {"ending in another empty block", {B(p1), E, B(p3), S}, p1 + p3, false},
        {"cut after a data block", {B(p0), E, B(p1)}, p0 + p1, true},
    };
    const std::string path = dir.file("empties.gz");
    for (const Case& c : cases) {
        std::string file;
        // for each data block: the data up to its end, the offset of the block after it and
        // whether that one is empty
        std::vector<int64_t> boundary_bytes, next_block;
        std::vector<bool> next_empty;
        int64_t data_so_far = 0;
        for (const std::string& b : c.blocks) {
            if (next_empty.size() < boundary_bytes.size()) next_empty.push_back(bgzf_block_is_empty(b));
            file += b;
            data_so_far += static_cast<int64_t>(block_isizes(b)[0]);
            if (!bgzf_block_is_empty(b)) {
                boundary_bytes.push_back(data_so_far);
                next_block.push_back(static_cast<int64_t>(file.size()));
            }
        }
        write_file(path, file);
        for (size_t piece : {(size_t)1, (size_t)777, (size_t)200000}) {
            bgzf_stream* fp = open_read(path);
            ASSERT_NE(fp, nullptr);
            std::string got;
            std::vector<char> buf(piece);
            int64_t n;
            while ((n = bgzf_read(fp, buf.data(), static_cast<int64_t>(piece))) > 0) got.append(buf.data(), (size_t)n);
            EXPECT_EQ(n, c.truncated ? -1 : 0) << c.what << " piece " << piece;
            // (the read that meets a cut fails as a whole, so a cut file gives a part of its data)
            EXPECT_TRUE(c.truncated ? c.data.compare(0, got.size(), got) == 0 && got.size() + piece >= c.data.size()
                                    : got == c.data)
                << c.what << " piece " << piece << ": " << got.size() << " of " << c.data.size();
            EXPECT_EQ(fp->errcode, c.truncated ? (uint32_t)BGZF_ERR_TRUNCATED : 0u) << c.what;
            if (!c.truncated) {
                EXPECT_EQ(bgzf_tell(fp), static_cast<int64_t>(file.size()) << 16) << c.what;
            }
            bgzf_close(fp);
        }
        if (c.truncated) continue;
        // Lines run on across empty blocks.
        bgzf_stream* fp = open_read(path);
        kstring line = {0, 0, nullptr};
        std::string lines;
        while (bgzf_getline(fp, '\n', &line) >= 0) lines += std::string(line.s, line.l) + "\n";
        std::free(line.s);
        bgzf_close(fp);
        EXPECT_TRUE(lines == (c.data.empty() || c.data.back() == '\n' ? c.data : c.data + "\n")) << c.what;
        // A read that ends a data block leaves the position at the next block, empty or not; a
        // seek there reads on from the data after it.
        for (size_t k = 0; k < boundary_bytes.size(); ++k) {
            fp = open_read(path);
            std::string head(static_cast<size_t>(boundary_bytes[k]), '\0');
            ASSERT_EQ(bgzf_read(fp, &head[0], boundary_bytes[k]), boundary_bytes[k]) << c.what;
            const int64_t at = bgzf_tell(fp);
            EXPECT_EQ(at, next_block[k] << 16) << c.what << " block " << k;
            bgzf_close(fp);
            fp = open_read(path);
            ASSERT_EQ(bgzf_seek(fp, at, SEEK_SET), 0) << c.what << " block " << k;
            EXPECT_EQ(bgzf_tell(fp), at);
            std::string rest = read_bgzf(fp);
            EXPECT_TRUE(rest == c.data.substr(static_cast<size_t>(boundary_bytes[k]))) << c.what << " block " << k;
            // an empty block has no byte 1
            if (k < next_empty.size() && next_empty[k]) {
                EXPECT_EQ(bgzf_seek(fp, at | 1, SEEK_SET), -1) << c.what << " block " << k;
            }
            bgzf_close(fp);
        }
    }
}

TEST_P(bgzf_reading, FlushTryFlushesOnlyWhenTheRecordWouldNotFit)
{
    scratch_dir dir;
    struct Case {
        int64_t size;
        int result;
        int offset_after;
    } cases[] = {
        {65270, -1, 10},
        {65271, 0, 0},
        {0, -1, 10},
        {100000, 0, 0},
    };
    for (const Case& c : cases) {
        bgzf_stream* fp = bgzf_open(dir.file("f.gz").c_str(), "w");
        ASSERT_EQ(bgzf_write(fp, "0123456789", 10), 10);
        EXPECT_EQ(bgzf_flush_try(fp, c.size), c.result) << c.size;
        EXPECT_EQ(fp->block_offset, c.offset_after) << c.size;
        EXPECT_EQ(bgzf_close(fp), 0);
        EXPECT_EQ(read_bgzf_file(dir.file("f.gz")), "0123456789");
    }
}

TEST_P(bgzf_reading, GetcGetlineAndIsBgzf)
{
    scratch_dir dir;
    // lines that straddle block boundaries, an empty line and a last line without delimiter
    std::string a(65270, 'a');
    std::string text = "first\n" + a + "\n\nbbbb\nlast";
    std::string path = dir.file("t.gz");
    write_bgzf(path, text, "w", 3);

    bgzf_stream* fp = open_read(path);
    kstring ks = {0, 0, nullptr};
    std::vector<std::string> expect = {"first", a, "", "bbbb", "last"};
    for (const std::string& e : expect) {
        ASSERT_EQ(bgzf_getline(fp, '\n', &ks), static_cast<int>(e.size()));
        EXPECT_EQ(std::string(ks.s, ks.l), e);
        EXPECT_EQ(ks.s[ks.l], '\0');
    }
    EXPECT_EQ(bgzf_getline(fp, '\n', &ks), -1);
    bgzf_close(fp);

    fp = open_read(path);
    std::string got;
    for (int c; (c = bgzf_getc(fp)) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, text);
    EXPECT_EQ(bgzf_getc(fp), -1);
    bgzf_close(fp);

    // an error is -2, not the end of the data
    std::string file = read_file(path);
    write_file(dir.file("bad.gz"), file.substr(0, 40));
    fp = open_read(dir.file("bad.gz"));
    EXPECT_EQ(bgzf_getc(fp), -2);
    bgzf_close(fp);
    fp = open_read(dir.file("bad.gz"));
    EXPECT_EQ(bgzf_getline(fp, '\n', &ks), -2);
    bgzf_close(fp);
    std::free(ks.s);

    write_file(dir.file("plain.gz"), std::string("\x1f\x8b\x08\x00\0\0\0\0\0\x03", 10) + std::string(20, '\0'));
    write_file(dir.file("short"), kEof.substr(0, 15));
    EXPECT_EQ(bgzf_is_bgzf(path.c_str()), 1);
    EXPECT_EQ(bgzf_is_bgzf(dir.file("plain.gz").c_str()), 0);
    EXPECT_EQ(bgzf_is_bgzf(dir.file("short").c_str()), 0);
    EXPECT_EQ(bgzf_is_bgzf(dir.file("missing").c_str()), 0);
}

TEST_P(bgzf_reading, DescriptorsAndPipes)
{
    scratch_dir dir;
    std::string data = make_payload(150000);
    // write through a descriptor, read back through a pipe as from standard input
    int fd = open(dir.file("d.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bgzf_stream* w = bgzf_dopen(fd, "w2");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->compress_level, 2);
    EXPECT_EQ(bgzf_write(w, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    EXPECT_EQ(bgzf_close(w), 0);
    std::string file = read_file(dir.file("d.gz"));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        size_t off = 0;
        while (off < file.size()) {
            ssize_t n = write(fds[1], file.data() + off, std::min<size_t>(3000, file.size() - off));
            if (n <= 0) _exit(1);
            off += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    bgzf_stream* r = dopen_read(fds[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(read_bgzf(r, 5000), data);
    EXPECT_EQ(bgzf_close(r), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bgzf_dopen(0, "a"), nullptr);
}

namespace {

// A pipe whose writer, a child process, puts `bytes` into it 10000 at a time, so that a reader
// holds at most what it asked for and the pipe's own room. The reader closes `fd`; by then the
// writer is of no more use and is stopped and reaped on destruction.
struct fed_pipe {
    int fd = -1;
    pid_t pid = -1;
    explicit fed_pipe(const std::string& bytes)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (size_t off = 0; off < bytes.size();) {
                ssize_t n = write(fds[1], bytes.data() + off, std::min<size_t>(10000, bytes.size() - off));
                if (n <= 0) _exit(1);
                off += static_cast<size_t>(n);
            }
            _exit(0);
        }
        close(fds[1]);
        fd = fds[0];
    }
    ~fed_pipe()
    {
        int status = 0;
        if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, &status, 0);
    }
};

}  // namespace

TEST_P(bgzf_reading, PipeSeeksForwardByReadingOnAndBackOnlyIntoTheBlockItHolds)
{
    // Stored blocks of 65280 bytes, far more of them than a read-ahead holds: a seek forward on
    // a pipe reads on to its target, from the blocks read ahead or from the pipe, and one back
    // lands only in the block loaded last, whatever a read-ahead may still have.
    scratch_dir dir;
    const size_t kBlock = 65280;
    const std::string data = make_payload(40 * kBlock + 300, 4);
    const std::string file = write_bgzf(dir.file("p.gz"), data, "wu", kBlock);
    std::vector<int64_t> start = {0};
    for (int len : block_lengths(file)) start.push_back(start.back() + len);
    ASSERT_EQ(start.size(), 43u);  // 41 blocks of data, the end-of-file block, the file's end

    fed_pipe in(file);
    bgzf_stream* r = dopen_read(in.fd);
    ASSERT_NE(r, nullptr);
    std::string got(2 * kBlock + 100, '\0');
    ASSERT_EQ(bgzf_read(r, &got[0], (int64_t)got.size()), (int64_t)got.size());
    EXPECT_EQ(got, data.substr(0, got.size()));
    const struct {
        size_t block;
        int64_t in_block;
        int64_t read;  // bytes read after the seek; -1: the block is read to its end
    } seeks[] = {
        {2, 7, 200},      // back into the block loaded last ...
        {2, 0, 200},      // ... to its start
        {3, 5, 200},      // the next block, where reading goes on
        {5, 0, 200},      // over a block
        {30, 123, -1},    // far past what any read-ahead holds, the block read to its end ...
        {30, 1000, 200},  // ... and back into it
        {31, 0, 0},       // then on: a block start, from which nothing is read
        {40, 299, 1},     // into the last, short block of data
    };
    for (const auto& s : seeks) {
        const std::string what = "block " + std::to_string(s.block) + " + " + std::to_string(s.in_block);
        ASSERT_EQ(bgzf_seek(r, start[s.block] << 16 | s.in_block, SEEK_SET), 0) << what;
        EXPECT_EQ(bgzf_tell(r), start[s.block] << 16 | s.in_block) << what;
        const size_t from = s.block * kBlock + static_cast<size_t>(s.in_block);
        const int64_t n = s.read >= 0 ? s.read : (int64_t)(kBlock - static_cast<size_t>(s.in_block));
        std::string part(static_cast<size_t>(n), '\0');
        ASSERT_EQ(bgzf_read(r, &part[0], n), n) << what;
        EXPECT_EQ(part, data.substr(from, static_cast<size_t>(n))) << what;
    }
    // Behind the block it holds: refused as such, for every thread count alike.
    EXPECT_EQ(bgzf_seek(r, start[39] << 16, SEEK_SET), -1);
    EXPECT_EQ(r->errcode, BGZF_ERR_SEEK_BACK);
    EXPECT_EQ(bgzf_close(r), 0);

    // A single seek on a fresh pipe ends as the same seek on the file does: where the file
    // cannot seek, reading on to an offset is the seek.
    const int64_t end = (int64_t)file.size();
    for (const int64_t to : {start[3] << 16 | 9, start[0] << 16, start[41] << 16, (start[3] + 1) << 16,
                             start[3] << 16 | 65281, end << 16, (end + 1000) << 16}) {
        const std::string what = "offset " + std::to_string(to >> 16) + " + " + std::to_string(to & 0xffff);
        bgzf_stream* plain = bgzf_open(dir.file("p.gz").c_str(), "r");
        fed_pipe again(file);
        bgzf_stream* piped = dopen_read(again.fd);
        ASSERT_TRUE(plain && piped) << what;
        const int want = bgzf_seek(plain, to, SEEK_SET);
        EXPECT_EQ(bgzf_seek(piped, to, SEEK_SET), want) << what;
        EXPECT_EQ(piped->errcode, plain->errcode) << what;
        if (want == 0) {
            EXPECT_EQ(bgzf_tell(piped), to) << what;
            EXPECT_EQ(read_bgzf(piped), read_bgzf(plain)) << what;
        }
        bgzf_close(plain);
        bgzf_close(piped);
    }
}

TEST(bgzf, DetachedStreamGoesOnWhereItStopped)
{
    scratch_dir dir;
    const std::string a = make_payload(100000, 2), b = make_payload(70000, 3);
    for (const char* mode : {"w", "wu", "w1"}) {
        // Data, detach, take the descriptor up again, more data: one whole stream, as if written
        // at once with a flush in between; the detached file alone has no end-of-file block.
        const std::string path = dir.file(std::string("d") + mode);
        bgzf_stream* fp = bgzf_open(path.c_str(), mode);
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(bgzf_write(fp, a.data(), (int64_t)a.size()), (int64_t)a.size());
        const int fd = bgzf_detach(fp);
        ASSERT_GE(fd, 0) << mode;
        const std::string halfway = read_file(path);
        EXPECT_EQ(gunzip_all(halfway), a);
        EXPECT_NE(halfway.substr(halfway.size() - 28), kEof);
        fp = bgzf_dopen(fd, mode);
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(bgzf_write(fp, b.data(), (int64_t)b.size()), (int64_t)b.size());
        ASSERT_EQ(bgzf_close(fp), 0);
        EXPECT_EQ(read_bgzf_file(path), a + b) << mode;
        EXPECT_EQ(read_file(path).substr(read_file(path).size() - 28), kEof);

        // The blocks compressed apart are those the stream writes for the same data.
        kstring image{};
        ASSERT_EQ(bgzf_compress_blocks(mode, a.data(), a.size(), &image), 0);
        EXPECT_EQ(std::string(image.s, image.l), halfway) << mode;
        std::free(image.s);
    }
    kstring none{};
    EXPECT_EQ(bgzf_compress_blocks("w", "", 0, &none), 0);
    EXPECT_EQ(none.l, 0u);
    EXPECT_EQ(bgzf_compress_blocks("r", "x", 1, &none), -1);
    std::free(none.s);
    // Nothing to detach from a read stream or a failed one; both are closed all the same.
    write_bgzf(dir.file("r.gz"), a);
    EXPECT_EQ(bgzf_detach(bgzf_open(dir.file("r.gz").c_str(), "r")), -1);
    if (access("/dev/full", W_OK) == 0) {
        bgzf_stream* full = bgzf_open("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        bgzf_write(full, a.data(), (int64_t)a.size());
        EXPECT_EQ(bgzf_detach(full), -1);
    }
    EXPECT_EQ(bgzf_detach(nullptr), -1);
}

TEST(bgzf, FailedWriteIsReportedAtClose)
{
    // /dev/full accepts the open and fails every write
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string data = make_payload(200000);
    for (const char* mode : {"w", "wu"}) {
        bgzf_stream* fp = bgzf_open("/dev/full", mode);
        ASSERT_NE(fp, nullptr);
        bgzf_write(fp, data.data(), static_cast<int64_t>(data.size()));
        EXPECT_EQ(bgzf_close(fp), -1) << mode;
    }
    bgzf_stream* fp = bgzf_open("/dev/full", "w");
    EXPECT_EQ(bgzf_close(fp), -1) << "even the end-of-file block alone";
    EXPECT_EQ(bgzf_close(nullptr), -1);
}

TEST_P(bgzf_reading, ManySizesRoundTrip)
{
    scratch_dir dir;
    std::string data = make_payload(400000, 9);
    for (size_t piece : {1u, 333u, 65280u, 65281u, 400000u}) {
        std::string path = dir.file("m.gz");
        write_bgzf(path, data, "w", piece);
        bgzf_stream* fp = open_read(path);
        EXPECT_EQ(read_bgzf(fp, piece), data) << piece;
        bgzf_close(fp);
    }
}

namespace {

// Writes the same sequence of pieces, flushes and record-sized flush_try calls with a given
// thread count; returns the file.
std::string write_pattern(const std::string& path, const std::string& data, int threads, int sub_blks, const char* mode)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), mode);
    EXPECT_NE(fp, nullptr);
    if (threads > 1) {
        EXPECT_EQ(bgzf_mt(fp, threads, sub_blks), 0);
    }
    std::mt19937 rng(5);
    size_t i = 0;
    while (i < data.size()) {
        size_t n = std::min<size_t>(1 + rng() % 3000, data.size() - i);
        switch (rng() % 50) {
        case 0: EXPECT_EQ(bgzf_flush(fp), 0); break;
        case 1: bgzf_flush_try(fp, static_cast<int64_t>(n)); break;
        default: break;
        }
        EXPECT_EQ(bgzf_write(fp, data.data() + i, static_cast<int64_t>(n)), static_cast<int64_t>(n));
        i += n;
    }
    EXPECT_EQ(fp->errcode, 0u);
    EXPECT_EQ(bgzf_close(fp), 0);
    return read_file(path);
}

}  // namespace

THREAD_TEST(bgzf_mt, OutputIsByteIdenticalForEveryThreadCount)
{
    scratch_dir dir;
    // more blocks than the queues below hold, so several passes run
    std::string data = make_payload(3000000, 11);
    for (const char* mode : {"w", "w1", "wu"}) {
        std::string single = write_pattern(dir.file("1.gz"), data, 1, 0, mode);
        ASSERT_GT(block_lengths(single).size(), 40u);
        EXPECT_EQ(gunzip_all(single), data);
        struct Case {
            int threads;
            int sub_blks;
        } cases[] = {{2, 1}, {2, 256}, {3, 2}, {8, 1}, {8, 3}};
        for (const Case& c : cases) {
            std::string threaded = write_pattern(dir.file("n.gz"), data, c.threads, c.sub_blks, mode);
            EXPECT_TRUE(threaded == single) << mode << " threads " << c.threads << " x " << c.sub_blks;
            EXPECT_EQ(threaded.substr(threaded.size() - 28), kEof);
        }
    }
}

THREAD_TEST(bgzf_mt, BlocksReachTheFileWhileLaterOnesAreFilled)
{
    scratch_dir dir;
    std::string path = dir.file("q.gz");
    std::string block = make_payload(BGZF_BLOCK_SIZE, 4);
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    ASSERT_EQ(bgzf_mt(fp, 2, 2), 0);  // room for 4 blocks
    FILE* f = static_cast<FILE*>(fp->file);
    auto blocks_on_disk = [&] {
        std::fflush(f);
        return block_lengths(read_file(path)).size();
    };
    // However fast the threads are, the stream never holds more than its room: each block
    // beyond it pushes the oldest out to the file, with no flush asked for.
    for (size_t k = 1; k <= 10; ++k) {
        ASSERT_EQ(bgzf_write(fp, block.data(), BGZF_BLOCK_SIZE), BGZF_BLOCK_SIZE);
        EXPECT_GE(blocks_on_disk() + 4, k) << k;
        EXPECT_LE(blocks_on_disk(), k);
    }
    EXPECT_EQ(bgzf_flush_try(fp, 100), -1) << "the current block is empty: nothing to do";
    // a record that does not fit hands the current block over
    ASSERT_EQ(bgzf_write(fp, "abc", 3), 3);
    EXPECT_EQ(bgzf_flush_try(fp, BGZF_BLOCK_SIZE), -1);
    EXPECT_EQ(fp->block_offset, 0);
    // an explicit flush writes every block handed over; a second one has nothing to write
    EXPECT_EQ(bgzf_flush(fp), 0);
    EXPECT_EQ(blocks_on_disk(), 11u);
    const size_t after = read_file(path).size();
    EXPECT_EQ(fp->block_address, (int64_t)after);
    EXPECT_EQ(bgzf_flush(fp), 0);
    EXPECT_EQ(read_file(path).size(), after);
    EXPECT_EQ(bgzf_close(fp), 0);
    std::string expect;
    for (int k = 0; k < 10; ++k) expect += block;
    EXPECT_EQ(gunzip_all(read_file(path)), expect + "abc");
    EXPECT_EQ(block_isizes(read_file(path)).back(), 0u);
}

THREAD_TEST(bgzf_mt, HeldBlocksAreBoundedWhateverTheThreadCount)
{
    // 64 threads of 256 blocks each could hold a gigabyte; a stream holds a few blocks a
    // thread, and pool_thread_limit() bounds the threads beside the stream's own.
    scratch_dir dir;
    std::string path = dir.file("bound.gz");
    std::string block = make_payload(BGZF_BLOCK_SIZE, 5);
    kstring one{};
    ASSERT_EQ(bgzf_compress_blocks("wu", block.data(), block.size(), &one), 0);
    const size_t block_length = one.l;
    std::free(one.s);
    bgzf_stream* fp = bgzf_open(path.c_str(), "wu");
    ASSERT_EQ(bgzf_mt(fp, 64, 256), 0);
    const size_t room = (size_t)(std::min(63, pool_thread_limit()) + 1) * BGZF_MT_BLOCKS_PER_THREAD;
    FILE* f = static_cast<FILE*>(fp->file);
    struct stat st;
    for (size_t k = 1; k <= room + 40; ++k) {
        ASSERT_EQ(bgzf_write(fp, block.data(), BGZF_BLOCK_SIZE), BGZF_BLOCK_SIZE);
        if (k % 20 != 0) continue;
        std::fflush(f);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_GE((size_t)st.st_size / block_length + room, k) << k;
    }
    EXPECT_EQ(bgzf_close(fp), 0);
    EXPECT_EQ(block_isizes(read_file(path)).size(), room + 41);
    EXPECT_GE(pool_thread_limit(), 4);
}

THREAD_TEST(bgzf_mt, RefusesReadStreamsSecondCallsAndOneThread)
{
    scratch_dir dir;
    std::string path = dir.file("r.gz");
    write_bgzf(path, "abc");
    bgzf_stream* r = bgzf_open(path.c_str(), "r");
    EXPECT_EQ(bgzf_mt(r, 4, 256), -1);
    EXPECT_EQ(r->mt, nullptr);
    bgzf_close(r);

    bgzf_stream* w = bgzf_open(path.c_str(), "w");
    EXPECT_EQ(bgzf_mt(w, 1, 256), -1);
    EXPECT_EQ(bgzf_mt(w, 0, 256), -1);
    EXPECT_EQ(bgzf_mt(w, 4, 0), -1);
    EXPECT_EQ(w->mt, nullptr);
    EXPECT_EQ(bgzf_mt(w, 3, 4), 0);
    EXPECT_EQ(bgzf_mt(w, 3, 4), -1);
    EXPECT_EQ(bgzf_close(w), 0);
    EXPECT_EQ(read_file(path), kEof);
    EXPECT_EQ(bgzf_mt(nullptr, 2, 2), -1);
}

THREAD_TEST(bgzf_mt, FailedWritesMakeFlushAndCloseFail)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string data = make_payload(600000);
    bgzf_stream* fp = bgzf_open("/dev/full", "w");
    ASSERT_EQ(bgzf_mt(fp, 4, 1), 0);
    // the room of 4 blocks fills, and the oldest block's write fails inside the write, which
    // stops short
    EXPECT_LT(bgzf_write(fp, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(fp->errcode & BGZF_ERR_IO);
    EXPECT_EQ(bgzf_close(fp), -1);

    // With room for every block, the write meets the failure or the flush does, as far as the
    // threads got; one of them reports it, and so does the close.
    fp = bgzf_open("/dev/full", "w");
    ASSERT_EQ(bgzf_mt(fp, 3, 256), 0);
    const int64_t accepted = bgzf_write(fp, data.data(), static_cast<int64_t>(data.size()));
    const int flushed = bgzf_flush(fp);
    EXPECT_TRUE(accepted < static_cast<int64_t>(data.size()) || flushed == -1) << accepted << " " << flushed;
    EXPECT_TRUE(fp->errcode & BGZF_ERR_IO);
    EXPECT_EQ(bgzf_close(fp), -1);

    fp = bgzf_open("/dev/full", "w");
    ASSERT_EQ(bgzf_mt(fp, 2, 256), 0);
    bgzf_write(fp, data.data(), 1000);
    EXPECT_EQ(bgzf_close(fp), -1) << "the failure shows at close when no flush was asked for";
}

TEST_P(bgzf_reading, ReadsOverHttpAndFtpAsLocally)
{
    scratch_dir dir;
    mkdir(dir.file("www").c_str(), 0755);
    std::string data = make_payload(500000, 21);
    std::string local = dir.file("www/r.bam");
    bgzf_stream* w = bgzf_open(local.c_str(), "w");
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < data.size(); i += 10000) {
        offsets.push_back(bgzf_tell(w));
        bgzf_write(w, data.data() + i, 10000);
    }
    ASSERT_EQ(bgzf_close(w), 0);
    unsetenv("http_proxy");

    for (const char* protocol : {"http", "ftp"}) {
        loopback_server srv({"--root", dir.file("www"), "--protocol", protocol});
        ASSERT_NE(srv.port(), 0);
        std::string url = srv.url(protocol, "/r.bam");
        bgzf_stream* fp = open_read(url);
        ASSERT_NE(fp, nullptr) << protocol;
        testing::internal::CaptureStderr();
        EXPECT_EQ(bgzf_check_EOF(fp), std::string(protocol) == "ftp" ? 1 : 0) << protocol;
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(read_bgzf(fp, 4096) == data) << protocol;
        // the virtual offsets taken while writing lead to the same bytes remotely
        for (size_t k : {37u, 3u, 49u, 0u, 20u}) {
            ASSERT_EQ(bgzf_seek(fp, offsets[k], SEEK_SET), 0) << protocol << " " << k;
            std::string got(10000, '\0');
            ASSERT_EQ(bgzf_read(fp, &got[0], 10000), 10000);
            EXPECT_EQ(got, data.substr(k * 10000, 10000)) << protocol << " " << k;
        }
        EXPECT_EQ(bgzf_close(fp), 0);
        EXPECT_EQ(bgzf_is_bgzf(url.c_str()), 1);
    }
}

THREAD_TEST(bgzf, ThreadCountsAreWholeDecimalNumbers)
{
    const struct {
        const char* text;
        int want;  // -1: refused
    } cases[] = {
        {"0", 0},
        {"8", 8},
        {"08", 8},
        {"010", 10},
        {"0x10", -1},
        {"", -1},
        {"-1", -1},
        {"+2", -1},
        {"x", -1},
        {"1.5", -1},
        {" 8", -1},
        {"8 ", -1},
        {"4k", -1},
        {"2147483647", 2147483647},
        {"99999999999999999999", 2147483647},
    };
    for (const auto& c : cases) {
        int n = -7;
        EXPECT_EQ(bgzf_parse_threads(c.text, &n), c.want < 0 ? -1 : 0) << "'" << c.text << "'";
        EXPECT_EQ(n, c.want < 0 ? -7 : c.want) << "'" << c.text << "'";
    }
    int n = -7;
    EXPECT_EQ(bgzf_parse_threads(nullptr, &n), -1);
    EXPECT_EQ(n, -7);
}

THREAD_TEST(bgzf_read_threads, RefusalsAndThreadCounts)
{
    scratch_dir dir;
    const std::string path = dir.file("r.gz");
    write_bgzf(path, make_payload(1000));
    bgzf_stream* w = bgzf_open(dir.file("w.gz").c_str(), "w");
    EXPECT_EQ(bgzf_read_threads(w, 2), -1);
    EXPECT_EQ(w->ra, nullptr);
    EXPECT_EQ(bgzf_close(w), 0);
    EXPECT_EQ(bgzf_read_threads(nullptr, 2), -1);

    bgzf_stream* r = bgzf_open(path.c_str(), "r");
    EXPECT_EQ(bgzf_read_threads(r, 0), -1);
    EXPECT_EQ(bgzf_read_threads(r, -3), -1);
    EXPECT_EQ(r->ra, nullptr);
    EXPECT_EQ(bgzf_read_threads(r, 100000), 0) << "taken at the bound";
    EXPECT_EQ(bgzf_read_threads(r, 2), -1) << "a second call";
    EXPECT_EQ(read_bgzf(r), make_payload(1000));
    EXPECT_EQ(bgzf_close(r), 0);

    EXPECT_EQ(bgzf_pool_create(0), nullptr);
    bgzf_pool* pool = bgzf_pool_create(100000);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(bgzf_pool_threads(pool), pool_thread_limit());
    r = bgzf_open(path.c_str(), "r");
    EXPECT_EQ(bgzf_read_pool(r, nullptr, 4), -1);
    EXPECT_EQ(bgzf_read_pool(r, pool, 0), -1);
    EXPECT_EQ(bgzf_read_pool(r, pool, 1), 0);
    EXPECT_EQ(bgzf_read_pool(r, pool, 1), -1);
    bgzf_pool_destroy(pool);  // the stream keeps it going
    EXPECT_EQ(read_bgzf(r), make_payload(1000));
    EXPECT_EQ(bgzf_close(r), 0);
    bgzf_pool_destroy(nullptr);
}

namespace {

// Two whole streams one after the other (so an end-of-file block sits in the middle), in blocks
// of uneven sizes; returns the data of both.
std::string write_two_streams(const scratch_dir& dir, const std::string& path)
{
    std::string all, file;
    for (unsigned part = 0; part < 2; ++part) {
        const std::string data = make_payload(part == 0 ? 700000 : 300000, 30 + part);
        const std::string p = dir.file("part.gz");
        bgzf_stream* w = bgzf_open(p.c_str(), "w");
        std::mt19937 rng(part);
        for (size_t i = 0; i < data.size();) {
            size_t n = std::min<size_t>(1 + rng() % 90000, data.size() - i);
            bgzf_write(w, data.data() + i, static_cast<int64_t>(n));
            if (rng() % 3 == 0) bgzf_flush(w);
            i += n;
        }
        EXPECT_EQ(bgzf_close(w), 0);
        file += read_file(p);
        all += data;
    }
    write_file(path, file);
    return all;
}

}  // namespace

THREAD_TEST(bgzf_read_threads, EveryReadSeekAndTellAsWithoutThreads)
{
    scratch_dir dir;
    const std::string path = dir.file("two.gz");
    write_two_streams(dir, path);
    const int64_t file_end = static_cast<int64_t>(read_file(path).size());
    for (int threads : {1, 2, 5}) {
        bgzf_stream* plain = bgzf_open(path.c_str(), "r");
        bgzf_stream* ahead = bgzf_open(path.c_str(), "r");
        ASSERT_EQ(bgzf_read_threads(ahead, threads), 0);
        std::vector<int64_t> offsets = {0};
        std::mt19937 rng(threads);
        kstring a = {0, 0, nullptr}, b = {0, 0, nullptr};
        std::vector<char> x(200000), y(200000);
        for (int op = 0; op < 3000; ++op) {
            const unsigned kind = rng() % 20;
            std::string what = "op " + std::to_string(op) + " kind " + std::to_string(kind);
            if (kind < 10) {
                static const int64_t sizes[] = {0, 1, 7, 100, 4000, 65280, 65536, 70000, 200000};
                const int64_t n = sizes[rng() % 9];
                const int64_t ra = bgzf_read(plain, x.data(), n), rb = bgzf_read(ahead, y.data(), n);
                ASSERT_EQ(ra, rb) << what;
                if (ra > 0) {
                    ASSERT_TRUE(std::memcmp(x.data(), y.data(), static_cast<size_t>(ra)) == 0) << what;
                }
            } else if (kind < 12) {
                ASSERT_EQ(bgzf_getc(plain), bgzf_getc(ahead)) << what;
            } else if (kind < 14) {
                ASSERT_EQ(bgzf_getline(plain, '\n', &a), bgzf_getline(ahead, '\n', &b)) << what;
                ASSERT_EQ(std::string(a.s ? a.s : "", a.l), std::string(b.s ? b.s : "", b.l)) << what;
            } else if (kind < 19) {
                // a place read before, or one that is not there: beyond a block's data, the file
                int64_t to = offsets[rng() % offsets.size()];
                if (kind == 18) to = rng() % 2 ? (to | 0xffff) : (file_end + static_cast<int64_t>(rng() % 3)) << 16;
                ASSERT_EQ(bgzf_seek(plain, to, SEEK_SET), bgzf_seek(ahead, to, SEEK_SET)) << what;
            } else {
                ASSERT_EQ(bgzf_check_EOF(plain), bgzf_check_EOF(ahead)) << what;
            }
            ASSERT_EQ(bgzf_tell(plain), bgzf_tell(ahead)) << what;
            ASSERT_EQ(plain->errcode, ahead->errcode) << what;
            if (plain->errcode) {
                // no read has a defined place after a failure: start again from a good one
                bgzf_close(plain);
                bgzf_close(ahead);
                plain = bgzf_open(path.c_str(), "r");
                ahead = bgzf_open(path.c_str(), "r");
                ASSERT_EQ(bgzf_read_threads(ahead, threads), 0);
            } else if (offsets.size() < 200) {
                offsets.push_back(bgzf_tell(plain));
            }
        }
        std::free(a.s);
        std::free(b.s);
        EXPECT_EQ(bgzf_close(plain), 0);
        EXPECT_EQ(bgzf_close(ahead), 0);
    }
}

THREAD_TEST(bgzf_read_threads, NothingPastAnEmptyBlockIsReadBeforeItIsAskedFor)
{
    // The writer of a pipe keeps it open after the end-of-file block: a reader that read on
    // ahead would wait for bytes that are not there yet before handing out the data it has. A
    // read that asks for more does wait: for the writer's next stream, or for it to close.
    scratch_dir dir;
    const std::string data(100000, 'x'), more(5000, 'y');
    const std::string file = write_bgzf(dir.file("p.gz"), data), next = write_bgzf(dir.file("q.gz"), more);
    ASSERT_LT(file.size() + next.size(), 4096u) << "must fit into the pipe at once";
    for (int threads : {0, 3}) {
        held_pipe in(file, next);
        bgzf_stream* fp = bgzf_dopen(in.read_fd(), "r");
        if (threads) {
            EXPECT_EQ(bgzf_read_threads(fp, threads), 0);
        }
        std::string got(data.size(), '\0');
        EXPECT_EQ(bgzf_read(fp, &got[0], static_cast<int64_t>(got.size())), static_cast<int64_t>(got.size()));
        EXPECT_TRUE(got == data) << threads;
        in.finish();
        EXPECT_FALSE(in.gave_up()) << threads << ": the read waited for the writer";
        std::string rest(more.size() + 10, '\0');
        EXPECT_EQ(bgzf_read(fp, &rest[0], static_cast<int64_t>(rest.size())), static_cast<int64_t>(more.size()))
            << threads << ": the stream after the end-of-file block is data";
        EXPECT_TRUE(rest.substr(0, more.size()) == more) << threads;
        char c;
        EXPECT_EQ(bgzf_read(fp, &c, 1), 0) << threads;
        EXPECT_TRUE(in.join()) << threads;
        EXPECT_EQ(bgzf_close(fp), 0);
    }
}

THREAD_TEST(bgzf_read_threads, StreamsShareOnePoolFromSeveralThreads)
{
    scratch_dir dir;
    std::vector<std::string> paths, datas;
    for (int k = 0; k < 6; ++k) {
        paths.push_back(dir.file("s" + std::to_string(k) + ".gz"));
        datas.push_back(make_payload(200000 + 50000 * k, 40 + k));
        write_bgzf(paths.back(), datas.back(), "w", 5000);
    }
    bgzf_pool* pool = bgzf_pool_create(3);
    ASSERT_NE(pool, nullptr);
    std::vector<bgzf_stream*> fps;
    for (const std::string& p : paths) {
        fps.push_back(bgzf_open(p.c_str(), "r"));
        ASSERT_EQ(bgzf_read_pool(fps.back(), pool, 1 + (int)fps.size() % 3), 0);
    }
    bgzf_pool_destroy(pool);
    std::vector<std::string> got(fps.size());
    std::vector<std::thread> readers;
    for (size_t k = 0; k < fps.size(); ++k)
        readers.emplace_back([&, k] {
            // twice, with a seek back to the start between
            got[k] = read_bgzf(fps[k], 1000 + 3000 * k);
            if (bgzf_seek(fps[k], 0, SEEK_SET) == 0) got[k] += read_bgzf(fps[k], 65536);
        });
    for (std::thread& t : readers) t.join();
    for (size_t k = 0; k < fps.size(); ++k) {
        EXPECT_TRUE(got[k] == datas[k] + datas[k]) << k;
        EXPECT_EQ(bgzf_close(fps[k]), 0);
    }
}
