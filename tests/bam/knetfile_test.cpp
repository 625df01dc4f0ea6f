#include "bam/knetfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "testutil/scratch_dir.h"

namespace {

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string read_at(remote_file* fp, int64_t offset, int64_t n)
{
    EXPECT_EQ(knet_seek(fp, offset, SEEK_SET), 0);
    std::string buf(static_cast<size_t>(n), '\0');
    int64_t got = knet_read(fp, &buf[0], n);
    EXPECT_GE(got, 0);
    buf.resize(static_cast<size_t>(got < 0 ? 0 : got));
    return buf;
}

}  // namespace

TEST(knetfile, LocalFileReadSeekTell)
{
    scratch_dir dir;
    std::string data = random_bytes(300000, 7);
    write_file(dir.file("f"), data);
    remote_file* fp = knet_open(dir.file("f").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->kind, KNET_LOCAL);
    EXPECT_EQ(fp->control_fd, -1);

    std::string head(1000, '\0');
    EXPECT_EQ(knet_read(fp, &head[0], 1000), 1000);
    EXPECT_EQ(head, data.substr(0, 1000));
    EXPECT_EQ(knet_tell(fp), 1000);

    struct Case {
        int64_t offset;
        int whence;
        int64_t expect_pos;
    } cases[] = {
        {5000, SEEK_SET, 5000}, {100, SEEK_CUR, 5120}, {-10, SEEK_END, 299990}, {0, SEEK_SET, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(knet_seek(fp, c.offset, c.whence), 0);
        EXPECT_EQ(knet_tell(fp), c.expect_pos);
        std::string got(20, '\0');
        int64_t n = knet_read(fp, &got[0], 20);
        int64_t want = std::min<int64_t>(20, static_cast<int64_t>(data.size()) - c.expect_pos);
        EXPECT_EQ(n, want);
        EXPECT_EQ(got.substr(0, static_cast<size_t>(want)), data.substr(static_cast<size_t>(c.expect_pos), static_cast<size_t>(want)));
    }
    // random offsets, and a read past the end returns what there is, then 0
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        int64_t off = rng() % data.size();
        EXPECT_EQ(read_at(fp, off, 777), data.substr(static_cast<size_t>(off), 777));
    }
    EXPECT_EQ(read_at(fp, 299999, 10), data.substr(299999));
    char c;
    EXPECT_EQ(knet_read(fp, &c, 1), 0);
    // a failed seek leaves the offset as it was
    int64_t before = knet_tell(fp);
    EXPECT_EQ(knet_seek(fp, -1, SEEK_SET), -1);
    EXPECT_EQ(knet_tell(fp), before);
    EXPECT_EQ(knet_close(fp), 0);
    EXPECT_EQ(knet_close(nullptr), 0);
}

TEST(knetfile, OpenFailuresPrintTheirMessage)
{
    scratch_dir dir;
    write_file(dir.file("f"), "x");
    struct Case {
        std::string path;
        const char* mode;
        const char* message;
    } cases[] = {
        {dir.file("missing"), "r", "open: No such file or directory\n"},
        {dir.file("f"), "w", "[kftp_open] only mode \"r\" is supported.\n"},
        {dir.file("f"), "", "[kftp_open] only mode \"r\" is supported.\n"},
        {"ftp://host-without-path", "r", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        remote_file* fp = knet_open(c.path.c_str(), c.mode);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fp, nullptr) << c.path;
        EXPECT_EQ(err, c.message) << c.path;
        knet_close(fp);
    }
}

TEST(knetfile, DescriptorHandleReadsAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello pipe", 10), 10);
    close(fds[1]);
    remote_file* fp = knet_dopen(fds[0], "ignored");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->kind, KNET_LOCAL);
    char buf[32];
    EXPECT_EQ(knet_read(fp, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "hello pipe");
    EXPECT_EQ(knet_tell(fp), 10);
    EXPECT_EQ(knet_seek(fp, 0, SEEK_END), -1) << "a pipe cannot seek";
    EXPECT_EQ(knet_read(fp, buf, sizeof buf), 0);
    knet_close(fp);
}
