/*
 * Exercises the reader behind knet_open and knet_dopen on local files, a pipe, and HTTP and FTP
 * servers on the loopback address. Expected bytes come from seeded generators: a test writes them
 * to a scratch directory, keeps the same string in memory and compares reads with it. The remote
 * tests build a remote_fixture first, because the server arguments come from it, and http_proxy
 * has to be set or cleared before an HTTP open. Servers of one fixture write to the same log, and
 * counting text in it shows what the client sent and how often it connected. Messages are checked
 * by capturing standard error around the call.
 */
#include "bam/knetfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <random>
#include <string>
#include <utility>

#include "testutil/loopback_server.h"
#include "testutil/scratch_dir.h"

namespace {

// The same seed gives the same bytes on any platform, since the standard fixes the output sequence
// of mt19937. A failure at some offset can therefore be reproduced by running the test again.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Makes a single knet_read and does not loop, so callers that compare the result also require one
// call to deliver all n bytes unless the data ends first. The string is cut to what arrived:
// asking for 10 bytes one before the end gives a string of length 1, and a failed read gives an
// empty one.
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
    EXPECT_EQ(knet_can_seek_end(fp), 1);

    std::string head(1000, '\0');
    EXPECT_EQ(knet_read(fp, &head[0], 1000), 1000);
    EXPECT_EQ(head, data.substr(0, 1000));
    EXPECT_EQ(knet_tell(fp), 1000);

    // The order of the cases matters, because SEEK_CUR counts from where the previous read
    // stopped. The first case reads 20 bytes at 5000 and ends at 5020, so moving by 100 lands on
    // 5120. The third starts at 299990 of 300000 and can get just 10 of its 20 bytes.
    struct Case {
        int64_t offset;
        int whence;
        int64_t expect_pos;
    } cases[] = {
        {5000, SEEK_SET, 5000},
        {100, SEEK_CUR, 5120},
        {-10, SEEK_END, 299990},
        {0, SEEK_SET, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(knet_seek(fp, c.offset, c.whence), 0);
        EXPECT_EQ(knet_tell(fp), c.expect_pos);
        std::string got(20, '\0');
        int64_t n = knet_read(fp, &got[0], 20);
        int64_t want = std::min<int64_t>(20, static_cast<int64_t>(data.size()) - c.expect_pos);
        EXPECT_EQ(n, want);
        EXPECT_EQ(got.substr(0, static_cast<size_t>(want)),
                  data.substr(static_cast<size_t>(c.expect_pos), static_cast<size_t>(want)));
    }
    // random offsets, and a read past the end returns what there is, then 0
    std::mt19937 rng(3);
    // Offsets closer than 777 bytes to the end need no special case: substr shortens the expected
    // string just as the read is expected to stop early.
    for (int i = 0; i < 50; ++i) {
        int64_t off = rng() % data.size();
        EXPECT_EQ(read_at(fp, off, 777), data.substr(static_cast<size_t>(off), 777));
    }
    EXPECT_EQ(read_at(fp, 299999, 10), data.substr(299999));
    char c;
    EXPECT_EQ(knet_read(fp, &c, 1), 0);
    // small and large reads mixed with short backward and forward moves, which the read-ahead
    // serves without the file, and longer ones, which it cannot
    EXPECT_EQ(knet_seek(fp, 0, SEEK_SET), 0);
    int64_t pos = 0;
    // Moves are relative, so each step depends on the ones before it. The first three go 0 to 18,
    // 18 to 30018, then back 29000 to 1018 and on to 1023. The last goes back from 182222 to 82222
    // and asks for 300000 bytes, of which 217778 are left, so the walk finishes exactly at the end
    // of the file. Changing one step shifts all later positions.
    struct Step {
        int64_t move;  // SEEK_CUR before the read
        int64_t size;
    } steps[] = {{0, 18},     {0, 30000}, {-29000, 5},  {100, 70000}, {0, 1},
                 {-1, 65536}, {3, 65535}, {-60000, 18}, {40000, 7},   {-100000, 300000}};
    for (const Step& st : steps) {
        EXPECT_EQ(knet_seek(fp, st.move, SEEK_CUR), 0);
        pos += st.move;
        EXPECT_EQ(knet_tell(fp), pos);
        std::string got(static_cast<size_t>(st.size), '\0');
        int64_t n = knet_read(fp, &got[0], st.size);
        int64_t want = std::min<int64_t>(st.size, static_cast<int64_t>(data.size()) - pos);
        // Stops the test on a wrong count, because n is used next as a string length and added to
        // pos; a -1 would turn into a huge size_t and put every later expectation off.
        ASSERT_EQ(n, want) << pos;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing tens of thousands of binary
        // bytes; the offset is enough to find the place.
        EXPECT_TRUE(got.substr(0, static_cast<size_t>(n)) ==
                    data.substr(static_cast<size_t>(pos), static_cast<size_t>(n)))
            << pos;
        pos += n;
    }
    // a failed seek leaves the offset as it was
    int64_t before = knet_tell(fp);
    EXPECT_EQ(knet_seek(fp, -1, SEEK_SET), -1);
    EXPECT_EQ(knet_tell(fp), before);
    EXPECT_EQ(knet_close(fp), 0);
    // Closing a null handle has to be a harmless success, since the tests of failed opens pass
    // whatever knet_open returned straight to knet_close.
    EXPECT_EQ(knet_close(nullptr), 0);
}

// The whole of standard error is compared, so an empty message means that knet_open must print
// nothing at all. An empty mode is refused with the same text as "w", and an ftp URL with no slash
// after the host fails silently.
TEST(knetfile, OpenFailuresPrintTheirMessage)
{
    scratch_dir dir;
    write_file(dir.file("f"), "x");
    struct Case {
        std::string path;
        const char* mode;
        const char* message;
    } cases[] = {
        {dir.file("missing"), "r", ""},  // the caller names the file with its reason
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

// errno is cleared before each open so that a value left by the previous case cannot pass for the
// expected one. The path f/x gives ENOTDIR because f is a regular file used as a directory.
// Standard error is captured just to keep it out of the test output; its text is not compared
// here.
TEST(knetfile, OpenFailureLeavesErrnoAsTheOpenSetIt)
{
    scratch_dir dir;
    write_file(dir.file("f"), "x");
    // A directory opens, but is refused as what it is rather than read as a file.
    for (const auto& c : {std::make_pair(dir.file("missing"), ENOENT), std::make_pair(dir.file("f/x"), ENOTDIR),
                          std::make_pair(dir.path(), EISDIR)}) {
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(knet_open(c.first.c_str(), "r"), nullptr);
        EXPECT_EQ(errno, c.second) << c.first;
        testing::internal::GetCapturedStderr();
    }
}

// Sameness is about the file reached, not the spelling of the path or the contents. sym2 leads to
// f through two links and hard shares its inode, so both match, while copy holds equal bytes in a
// file of its own. A path that does not exist, a directory, a device and a URL all give 0, even
// when input and output are the same string.
TEST(knetfile, SameFileByAnyName)
{
    scratch_dir dir;
    const std::string f = dir.file("f");
    write_file(f, "data");
    write_file(dir.file("copy"), "data");
    ASSERT_EQ(symlink(f.c_str(), dir.file("sym").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("sym").c_str(), dir.file("sym2").c_str()), 0);
    ASSERT_EQ(link(f.c_str(), dir.file("hard").c_str()), 0);
    // The directory serves two cases: d/../f resolves only if d exists, and d itself is the input
    // that is not a regular file.
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
    struct {
        std::string in, out;
        int same;
    } cases[] = {
        {f, f, 1},
        {f, dir.path() + "/./f", 1},
        {f, dir.path() + "/d/../f", 1},
        {f, dir.file("sym"), 1},
        {dir.file("sym2"), f, 1},
        {f, dir.file("hard"), 1},
        {f, dir.file("copy"), 0},  // equal bytes, another file
        {f, dir.file("new"), 0},   // an output yet to be made
        {dir.file("missing"), f, 0},
        {dir.file("d"), dir.file("d"), 0},  // not a regular file
        {"/dev/null", "/dev/null", 0},
        {"http://host/f", f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(knet_same_file(c.in.c_str(), c.out.c_str()), c.same) << c.in << " " << c.out;

    // Over a command's list of files read: the first one the output names, options not given
    // (NULL) passed over.
    const std::string copy = dir.file("copy"), sym = dir.file("sym"), hard = dir.file("hard");
    // The results are compared as pointers, so the function must hand back the array's own entry
    // and not an equal string. For f the answer is reads[2]: the null is skipped, copy is another
    // file, and sym comes before hard. With a count of 2 the search ends before sym and finds
    // nothing.
    const char* const reads[] = {nullptr, copy.c_str(), sym.c_str(), hard.c_str()};
    EXPECT_EQ(knet_input_named_by(f.c_str(), 4, reads), reads[2]);
    EXPECT_EQ(knet_input_named_by(copy.c_str(), 4, reads), reads[1]);
    EXPECT_EQ(knet_input_named_by(dir.file("new").c_str(), 4, reads), nullptr);
    EXPECT_EQ(knet_input_named_by(f.c_str(), 2, reads), nullptr);
    EXPECT_EQ(knet_input_named_by(f.c_str(), 0, reads), nullptr);
}

// A descriptor that cannot seek must still read and report its offset. The ten bytes fit in the
// pipe's buffer, so writing them before anyone reads does not block.
TEST(knetfile, DescriptorHandleReadsAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello pipe", 10), 10);
    // With the write end closed, the final read sees the end of the data and returns 0; left open,
    // that read would wait forever.
    close(fds[1]);
    remote_file* fp = knet_dopen(fds[0], "ignored");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->kind, KNET_LOCAL);
    char buf[32];
    EXPECT_EQ(knet_read(fp, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "hello pipe");
    EXPECT_EQ(knet_tell(fp), 10);
    EXPECT_EQ(knet_can_seek_end(fp), 0);
    EXPECT_EQ(knet_seek(fp, 0, SEEK_END), -1) << "a pipe cannot seek";
    // The refused seek must leave the handle usable, so this read reports the end of the data and
    // not an error.
    EXPECT_EQ(knet_read(fp, buf, sizeof buf), 0);
    knet_close(fp);
}

// ---------------------------------------------------------------------------------------------
// Remote access against loopback servers started by the tests

namespace {

// Holds what the remote tests share: a directory www with data.bin, the same 200000 bytes in
// memory, and the path of one log. It has to outlive the servers started from args, because their
// root and log lie in its scratch directory.
struct remote_fixture {
    scratch_dir dir;
    std::string data = random_bytes(200000, 11);
    remote_fixture()
    {
        mkdir(dir.file("www").c_str(), 0755);
        write_file(dir.file("www/data.bin"), data);
    }
    // Puts the root and log options in front of the ones a test adds, so servers started one after
    // another from the same fixture serve the same file and add to the same log.
    std::vector<std::string> args(std::vector<std::string> extra) const
    {
        std::vector<std::string> a = {"--root", dir.file("www"), "--log", dir.file("log")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Counts every place where the text occurs, and gives 0 while the log does not exist yet.
    // Counts run over all servers the fixture has had, so a test either takes the difference from
    // an earlier count or expects the total.
    int log_count(const std::string& text) const
    {
        std::string log = access(dir.file("log").c_str(), R_OK) == 0 ? read_file(dir.file("log")) : "";
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
};

// Reads the whole handle from its current offset, in pieces; -1 when a read fails.
int64_t read_rest(remote_file* fp, std::string* out)
{
    std::string buf(10000, '\0');
    for (;;) {
        int64_t n = knet_read(fp, &buf[0], static_cast<int64_t>(buf.size()));
        // The pieces read before the failure stay in out, which lets a caller check how much
        // arrived before a transfer broke off.
        if (n < 0) return -1;
        // The result is the length of the whole string, including what it held before the call, so
        // it equals the bytes read only if the caller passes an empty string.
        if (n == 0) return static_cast<int64_t>(out->size());
        out->append(buf.data(), static_cast<size_t>(n));
    }
}

// Compares bytes at random offsets (forward and backward seeks) with the local copy.
void expect_random_reads(remote_file* fp, const std::string& data, int rounds)
{
    // The fixed seed gives the same offsets on every call, which the FTP test relies on when it
    // predicts the number of logins.
    std::mt19937 rng(17);
    for (int i = 0; i < rounds; ++i) {
        int64_t off = rng() % data.size();
        EXPECT_EQ(read_at(fp, off, 3000), data.substr(static_cast<size_t>(off), 3000)) << off;
        // Near the end the offset stops at the size of the data: a read of 3000 at 198000 of
        // 200000 would leave it at 200000, not 201000.
        EXPECT_EQ(knet_tell(fp), std::min<int64_t>(off + 3000, static_cast<int64_t>(data.size())));
    }
}

// Sets a variable for the length of a scope, or clears it when the value is null, and unsets it at
// the end whatever it held before. setenv copies the value, so a temporary string will do, but the
// name is kept as a pointer and must outlive the object; the tests pass literals.
class env_var {
public:
    env_var(const char* name, const char* value) : name_(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_var() { unsetenv(name_); }

private:
    const char* name_;
};

}  // namespace

// Runs the same checks against a server that honours Range and one that sends the whole file
// regardless. The caller must not notice the difference: in the second case the bytes before the
// wanted offset have to be dropped on the client's side.
TEST(knetfile_http, RangeRequestsAndServersThatIgnoreRange)
{
    remote_fixture fx;
    env_var no_proxy("http_proxy", nullptr);
    for (bool ignore : {false, true}) {
        loopback_server srv(fx.args(ignore ? std::vector<std::string>{"--ignore-range"} : std::vector<std::string>{}));
        ASSERT_NE(srv.port(), 0);
        remote_file* fp = knet_open(srv.url("http", "/data.bin").c_str(), "r");
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->kind, KNET_HTTP);
        std::string all;
        EXPECT_EQ(read_rest(fp, &all), static_cast<int64_t>(fx.data.size()));
        EXPECT_TRUE(all == fx.data);
        // bytes after a seek to 1000 are still right when the server sends the whole file
        EXPECT_EQ(read_at(fp, 1000, 500), fx.data.substr(1000, 500));
        expect_random_reads(fp, fx.data, 8);
        // a seek to the current offset does not reopen the transfer
        int requests = fx.log_count("GET ");
        EXPECT_EQ(knet_seek(fp, knet_tell(fp), SEEK_SET), 0);
        char c;
        EXPECT_EQ(knet_read(fp, &c, 1), 1);
        // The read in between matters: an unchanged count after the seek alone would not show
        // whether a new request had merely been put off until data was needed.
        EXPECT_EQ(fx.log_count("GET "), requests);
        // relative to the end is refused and the offset stays
        int64_t before = knet_tell(fp);
        EXPECT_EQ(knet_can_seek_end(fp), 0);  // which callers that can do without ask first
        testing::internal::CaptureStderr();
        EXPECT_EQ(knet_seek(fp, -28, SEEK_END), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[knet_seek] SEEK_END is not supported for HTTP. Offset is unchanged.\n");
        EXPECT_EQ(errno, ESPIPE);
        EXPECT_EQ(knet_tell(fp), before);
        // reading from the last byte, and past the end
        EXPECT_EQ(read_at(fp, 199999, 10), fx.data.substr(199999));
        // read_at also expects the seek to 250000 to succeed, although the file has 200000 bytes;
        // that nothing is there shows up in the read, as 0 bytes and not as an error.
        EXPECT_EQ(read_at(fp, 250000, 10), "");
        knet_close(fp);
        EXPECT_GE(fx.log_count("range=bytes=1000-"), 1);
        // The blank after the address marks the end of the logged host, so a value with the port
        // attached would not match.
        EXPECT_GE(fx.log_count("host=127.0.0.1 "), 1);
    }
}

TEST(knetfile_http, NotFoundAndUnsafeURLs)
{
    remote_fixture fx;
    env_var no_proxy("http_proxy", nullptr);
    loopback_server srv(fx.args({}));
    ASSERT_NE(srv.port(), 0);
    const char* unsafe = "[knet_open] the URL holds blanks or control characters; refused.\n";
    struct Case {
        std::string url;
        const char* message;
        const char* reason;  // knet_open_error's
    } cases[] = {
        {srv.url("http", "/missing.bin"), "[khttp_connect_file] fail to open file (HTTP code: 404).\n",
         "HTTP 404 Not Found"},
        {"http://127.0.0.1:1/data.bin", "connect: Connection refused\n", "Connection refused"},
        {srv.url("http", "/data bin"), unsafe, "the transfer could not be started"},
        {srv.url("http", "/data.bin HTTP/1.0\r\nX-Injected: 1\r\n"), unsafe, "the transfer could not be started"},
        {srv.url("ftp", "/a\r\nDELE b"), unsafe, "the transfer could not be started"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Whatever errno holds after the open is passed to knet_open_error, which must still name
        // the real reason. Setting it to EINPROGRESS beforehand shows that this value is not
        // reported as the cause.
        errno = EINPROGRESS;  // what a connect leaves behind, which is no reason
        remote_file* fp = knet_open(c.url.c_str(), "r");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.url;
        EXPECT_EQ(fp, nullptr) << c.url;
        EXPECT_STREQ(knet_open_error(c.url.c_str(), errno), c.reason) << c.url;
        knet_close(fp);
    }
    EXPECT_EQ(fx.log_count("X-Injected"), 0);
    // The single GET is the one for missing.bin. The refused URLs must be turned down before
    // anything is sent, and the refused connection goes to port 1, not to this server.
    EXPECT_EQ(fx.log_count("GET "), 1);
}

// Names under .invalid are reserved and never resolve, so these opens can succeed only if the
// client leaves the origin's name to the proxy. The address is accepted bare, with a scheme, and
// with a trailing slash.
TEST(knetfile_http, Proxy)
{
    remote_fixture fx;
    loopback_server proxy(fx.args({"--proxy"}));
    ASSERT_NE(proxy.port(), 0);
    std::string port = std::to_string(proxy.port());
    // the request goes to the proxy with the whole URL, naming the origin host
    for (std::string setting : {"127.0.0.1:" + port, "http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/"}) {
        env_var env("http_proxy", setting.c_str());
        remote_file* fp = knet_open("http://origin.invalid:8123/data.bin", "r");
        ASSERT_NE(fp, nullptr) << setting;
        std::string all;
        EXPECT_EQ(read_rest(fp, &all), static_cast<int64_t>(fx.data.size()));
        EXPECT_TRUE(all == fx.data);
        expect_random_reads(fp, fx.data, 3);
        knet_close(fp);
    }
    // One request from offset 0 is expected for each of the three settings. The log shows the port
    // in the URL but not in the host value.
    EXPECT_GE(fx.log_count("GET http://origin.invalid:8123/data.bin host=origin.invalid range=bytes=0-"), 3);
    // a proxy setting that would inject header lines is refused
    env_var bad("http_proxy", ("127.0.0.1:" + port + "\r\nX-Injected: 1").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(knet_open("http://origin.invalid/data.bin", "r"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[khttp_parse_url] http_proxy holds blanks or control characters; refused.\n");
}

TEST(knetfile_http, BodyCutShortIsAnError)
{
    remote_fixture fx;
    env_var no_proxy("http_proxy", nullptr);
    for (const char* mode : {"206", "200"}) {
        std::vector<std::string> extra = {"--truncate", "50000"};
        // The modes are named after the status the server answers with: 206 for a range reply, 200
        // for the whole file.
        if (std::string(mode) == "200") extra.push_back("--ignore-range");
        loopback_server srv(fx.args(extra));
        ASSERT_NE(srv.port(), 0);
        remote_file* fp = knet_open(srv.url("http", "/data.bin").c_str(), "r");
        ASSERT_NE(fp, nullptr);
        std::string got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_rest(fp, &got), -1) << mode;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[knet_read]"), std::string::npos);
        EXPECT_LT(got.size(), fx.data.size());
        // a whole-file reply cut before the offset cannot serve a seek there; a range reply
        // starts at the offset and has the bytes
        testing::internal::CaptureStderr();
        // The seek succeeds in both modes, and the difference shows at the first read. The
        // whole-file reply ends after 50000 bytes and never gets to 100000, so the read fails; the
        // range reply begins at 100000 and delivers its first byte.
        EXPECT_EQ(knet_seek(fp, 100000, SEEK_SET), 0);
        char c;
        EXPECT_EQ(knet_read(fp, &c, 1), std::string(mode) == "200" ? -1 : 1) << mode;
        testing::internal::GetCapturedStderr();
        knet_close(fp);
    }
}

// Both parts depend on the server's 7 seconds being longer than the client waits. If the client's
// time limit is raised to that or beyond, the delays here have to grow with it.
TEST(knetfile_http, RepliesSlowerThanTheTimeout)
{
    remote_fixture fx;
    env_var no_proxy("http_proxy", nullptr);
    // a header that comes too late fails the open
    {
        loopback_server srv(fx.args({"--delay", "7"}));
        ASSERT_NE(srv.port(), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(knet_open(srv.url("http", "/data.bin").c_str(), "r"), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("timeout"), std::string::npos);
    }
    // a body that stalls is an error, not the end of the data
    {
        loopback_server srv(fx.args({"--stall", "30000", "--stall-seconds", "7"}));
        ASSERT_NE(srv.port(), 0);
        remote_file* fp = knet_open(srv.url("http", "/data.bin").c_str(), "r");
        ASSERT_NE(fp, nullptr);
        std::string got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_rest(fp, &got), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("timeout"), std::string::npos);
        // Exactly the 30000 bytes sent before the stall must have been handed over; the timeout
        // may neither lose them nor add to them.
        EXPECT_EQ(got, fx.data.substr(0, 30000));
        knet_close(fp);
    }
}

TEST(knetfile_ftp, TransfersSeeksAndLoginsAgain)
{
    remote_fixture fx;
    struct Case {
        const char* what;
        std::vector<std::string> extra;
    } cases[] = {
        {"plain", {}},
        {"PASV names another address", {"--pasv-address", "10.255.255.1"}},
        {"REST refused", {"--no-rest"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.begin(), {"--protocol", "ftp"});
        loopback_server srv(fx.args(extra));
        ASSERT_NE(srv.port(), 0);
        // The log already holds the logins of the earlier cases, so the count is taken before the
        // open and subtracted at the end.
        int logins = fx.log_count("FTP PASS qzvw@");
        remote_file* fp = knet_open(srv.url("ftp", "/data.bin").c_str(), "r");
        ASSERT_NE(fp, nullptr) << c.what;
        EXPECT_EQ(fp->kind, KNET_FTP);
        EXPECT_EQ(fp->file_size, static_cast<int64_t>(fx.data.size()));
        EXPECT_STREQ(fp->response, "150 opening data connection");
        std::string all;
        EXPECT_EQ(read_rest(fp, &all), static_cast<int64_t>(fx.data.size())) << c.what;
        EXPECT_TRUE(all == fx.data) << c.what;
        expect_random_reads(fp, fx.data, 5);
        // relative to the end, through the size the server reported
        EXPECT_EQ(knet_can_seek_end(fp), 1);
        EXPECT_EQ(knet_seek(fp, -100, SEEK_END), 0);
        EXPECT_EQ(knet_tell(fp), 199900);
        // read_rest appends and returns the total length, so without the clear it would give
        // 200100 here and not 100.
        all.clear();
        EXPECT_EQ(read_rest(fp, &all), 100);
        EXPECT_EQ(all, fx.data.substr(199900));
        knet_close(fp);
        // every seek that moved logged in again: the open, 5 random reads and the tail
        EXPECT_EQ(fx.log_count("FTP PASS qzvw@") - logins, 7) << c.what;
    }
    // Three servers with seven logins each make 21.
    EXPECT_EQ(fx.log_count("FTP USER anonymous"), 21);
    EXPECT_GE(fx.log_count("FTP REST 0"), 3);
    EXPECT_GE(fx.log_count("FTP TYPE I"), 21);
}

TEST(knetfile_ftp, MissingFileAndCutTransfer)
{
    remote_fixture fx;
    {
        loopback_server srv(fx.args({"--protocol", "ftp"}));
        ASSERT_NE(srv.port(), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(knet_open(srv.url("ftp", "/missing.bin").c_str(), "r"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kftp_connect_file] 550 no such file\n");
    }
    {
        // An FTP transfer ends by closing the data connection, so a cut at 70000 looks like a
        // normal end. It can be told apart only by comparing with the size the server reported,
        // and the read must then fail.
        loopback_server srv(fx.args({"--protocol", "ftp", "--truncate", "70000"}));
        ASSERT_NE(srv.port(), 0);
        remote_file* fp = knet_open(srv.url("ftp", "/data.bin").c_str(), "r");
        ASSERT_NE(fp, nullptr);
        std::string got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_rest(fp, &got), -1);
        testing::internal::GetCapturedStderr();
        knet_close(fp);
    }
}

// Each case breaks the control connection at a different point of the open, and knet_open must
// return null every time. After a hang-up there is no reply text to quote, so nothing follows the
// prefix in the message.
TEST(knetfile_ftp, StalledOrDroppedControlConnectionFailsTheOpen)
{
    remote_fixture fx;
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        const char* message;  // expected in standard error
    } cases[] = {
        // the stall falls between the lines of the multi-line greeting and outlasts the test's
        // patience: the open must give up on its own time limit rather than wait for the server
        {"greeting stalls after its first line",
         {"--greeting-stall", "60"},
         "[kftp_connect] no greeting from the server.\n"},
        // commands written after the hang-up must fail, not end the program with SIGPIPE
        {"hang-up at the login", {"--hang-up-on", "USER"}, "[kftp_connect_file] \n"},
        {"hang-up at the size", {"--hang-up-on", "SIZE"}, "[kftp_connect_file] \n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.begin(), {"--protocol", "ftp"});
        loopback_server srv(fx.args(extra));
        ASSERT_NE(srv.port(), 0);
        testing::internal::CaptureStderr();
        remote_file* fp = knet_open(srv.url("ftp", "/data.bin").c_str(), "r");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fp, nullptr) << c.what;
        // The message is searched for within the output and not compared with all of it, so other
        // lines may surround it.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        knet_close(fp);
    }
}
