// The index and idxstats commands run as processes: usage, texts, statuses and the files left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/loopback_server.h"
#include "testutil/scratch_dir.h"

namespace {

// c1: two mapped reads and an unmapped one placed at its mate; c2: nothing; c3: one mapped
// read; then two unplaced reads.
const char kSam[] =
    "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:2000\n@SQ\tSN:c3\tLN:3000\n"
    "a\t73\tc1\t10\t9\t5M\t=\t10\t0\tAAAAA\t*\n"
    "a\t133\tc1\t10\t0\t*\t=\t10\t0\tAAAAA\t*\n"
    "b\t0\tc1\t20\t9\t5M\t*\t0\t0\tAAAAA\t*\n"
    "c\t16\tc3\t5\t9\t5M\t*\t0\t0\tAAAAA\t*\n"
    "d\t4\t*\t0\t0\t*\t*\t0\t0\tAAAAA\t*\n"
    "e\t4\t*\t0\t0\t*\t*\t0\t0\tAAAAA\t*\n";
// Each row is a reference's name, its length, its mapped reads and its unmapped reads. For c1 that
// is 2 mapped (the first a and b) and 1 unmapped (the second a, flag 133); d and e have no
// reference and are counted in the last column of the * row.
const char kStats[] = "c1\t1000\t2\t1\nc2\t2000\t0\t0\nc3\t3000\t1\t0\n*\t0\t0\t2\n";

}  // namespace

// Both commands are taken through their normal use in order: no arguments, the default index name,
// then a name of the caller's choice. The steps share one BAM file, so each depends on the index
// the step before it left.
TEST(IndexCommand, UsageIndexAndIdxstats)
{
    scratch_dir dir;
    const std::string bam = dir.file("x.bam");
    write_bam(bam, kSam);
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    // With no file name each command fails with status 1 and puts its usage on standard error, so
    // a pipeline reading standard output gets nothing.
    for (const usage_case& u : std::vector<usage_case>{{{"index"}, "Usage: alnkit index <in.bam> [out.index]\n"},
                                                       {{"idxstats"}, "Usage: alnkit idxstats <in.bam>\n"}}) {
        cli_result r = cli_run(u.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, u.err);
        EXPECT_EQ(r.out, "");
    }

    // With no output name the index goes to x.bam.bai, which the idxstats call below has to find.
    // A run that succeeds prints nothing on either stream.
    cli_result r = cli_run({"index", bam});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // The call is made here with a leading alnkit word and further down without it; both must
    // print kStats.
    r = cli_run({"alnkit", "idxstats", bam});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStats);
    EXPECT_EQ(r.err, "");

    // An index under another name, found as x.bai.
    std::filesystem::remove(bam + ".bai");
    // x.bam.bai had to be removed first: had it stayed, idxstats could read that one and the test
    // would pass without x.bai ever being looked for.
    r = cli_run({"index", bam, dir.file("x.bai")});
    EXPECT_EQ(r.status, 0);
    // The output argument replaces the default name; it does not add a second index beside it.
    EXPECT_FALSE(std::filesystem::exists(bam + ".bai"));
    r = cli_run({"idxstats", bam});
    EXPECT_EQ(r.out, kStats);
}

// Each row is one failing run with the message it must give and, where it matters, the index that
// must not exist afterwards. The last row needs x.bam to have no index, so no row may index that
// file successfully.
TEST(IndexCommand, FailuresGiveStatusOneAndNoIndex)
{
    scratch_dir dir;
    const std::string bam = dir.file("x.bam");
    write_bam(bam, kSam);
    const std::string unsorted = dir.file("u.bam");
    // r1 starts at 50 and r2 at 10 on the same reference. The expected message has them
    // zero-based, hence 49 > 9, while its chromosome number counts from one.
    write_bam(unsorted,
              "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t50\t9\t5M\t*\t0\t0\t*\t*\nr2\t0\tc1\t10\t9\t5M\t*\t0\t0\t*\t*\n");
    // A directory in the place of the output makes its creation fail for every user, root
    // included, which a file without write permission would not.
    ASSERT_EQ(mkdir(dir.file("taken.bai").c_str(), 0755), 0);
    const std::string sam = dir.file("x.sam");
    write_file(sam, kSam);
    struct fail_case {
        std::vector<std::string> args;
        // This text is looked for anywhere in standard error, so other lines may surround it. An
        // empty not_created means that no file is checked for that row.
        std::string err_part;
        std::string not_created;
    };
    const std::vector<fail_case> table = {
        {{"index", dir.file("missing.bam")}, "[bam_index_build2] fail to open the BAM file.\n", ""},
        {{"index", unsorted},
         "[bam_index_core] the alignment is not sorted (r2): 49 > 9 in 1-th chr\n"
         "[bam_index_build2] fail to index the BAM file.\n",
         unsorted + ".bai"},
        {{"index", bam, dir.file("taken.bai")}, "[bam_index_build2] fail to create the index file.\n", ""},
        // Every message on a line of its own.
        {{"index", sam},
         "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n[bam_index_core] Invalid BAM header.\n"
         "[bam_index_build2] fail to index the BAM file.\n",
         sam + ".bai"},
        {{"index", dir.path()}, dir.path() + ": Is a directory\n[bam_index_build2] fail to open the BAM file.\n", ""},
        {{"idxstats", dir.file("missing.bam")}, "[bam_idxstats] fail to open BAM.\n", ""},
        {{"idxstats", bam}, "[bam_index_load] fail to load BAM index.\n[bam_idxstats] fail to load the index.\n", ""},
    };
    for (const fail_case& fc : table) {
        cli_result r = cli_run(fc.args);
        EXPECT_EQ(r.status, 1) << fc.args[1];
        EXPECT_NE(r.err.find(fc.err_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        if (!fc.not_created.empty()) {
            // An index left by a failed run would be found by name later and used as if it were
            // complete.
            EXPECT_FALSE(std::filesystem::exists(fc.not_created));
        }
    }
}

// Standard input by any of its names has no file name for its index to be found by: a BAM file
// piped there is refused, and nothing is written beside the name (for /dev/stdin, into /dev).
TEST(IndexCommand, StandardInputByAnyOfItsNamesIsRefused)
{
    // Ten runs must be refused, five names each with and without an output name; then two names
    // that look similar but lead to regular files must be indexed.
    scratch_dir dir;
    const std::string bam = dir.file("x.bam"), to_stdin = dir.file("in.bam"), to_bam = dir.file("y.bam");
    write_bam(bam, kSam);
    // The bytes piped in are a valid BAM file, so a refusal can only come from the name and not
    // from the content.
    const std::string bytes = read_file(bam);
    ASSERT_EQ(symlink("/dev/stdin", to_stdin.c_str()), 0);
    ASSERT_EQ(symlink(bam.c_str(), to_bam.c_str()), 0);
    const std::string refused =
        "standard input: cannot be indexed, as an index is found by its BAM file's name; name the file\n"
        "[bam_index_build2] fail to open the BAM file.\n";
    for (const std::string& name : {std::string("-"), std::string("/dev/stdin"), std::string("/dev/fd/0"),
                                    std::string("/proc/self/fd/0"), to_stdin}) {
        for (const std::string& out : {std::string(), dir.file("o.bai")}) {
            std::vector<std::string> args = {"index", name};
            if (!out.empty()) args.push_back(out);
            const cli_result r = cli_run(args, bytes, dir.path());
            EXPECT_EQ(r.status, 1) << name << " " << out;
            EXPECT_EQ(r.err, refused) << name << " " << out;
            // This is the index a run would have left: the output given, or else the input's name
            // with .bai added. For "-" that is a relative name, so it is looked for in the scratch
            // directory the command ran in.
            const std::string bai = !out.empty() ? out : name == "-" ? dir.file("-.bai") : name + ".bai";
            EXPECT_FALSE(std::filesystem::exists(bai)) << bai;
        }
    }
    // A file named "-", and a link to a BAM file, are files of those names.
    ASSERT_EQ(cli_run({"index", bam}).status, 0);
    // Now that the working directory holds a file called "-", the same argument that was refused
    // above must be read as that file.
    write_file(dir.file("-"), bytes);
    for (const std::string& name : {std::string("-"), to_bam}) {
        const cli_result r = cli_run({"index", name}, bytes, dir.path());
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        // The content is the same under all three names, so the indexes must match byte for byte.
        // For the link, the index stands beside the link's own name, y.bam.bai.
        EXPECT_EQ(read_file(name == "-" ? dir.file("-.bai") : name + ".bai"), read_file(bam + ".bai")) << name;
    }
}

TEST(IndexCommand, AnIndexOfAnotherFileIsRefusedAndAnOlderOneWarned)
{
    scratch_dir dir;
    const std::string three = dir.file("three.bam"), one = dir.file("one.bam");
    write_bam(three, kSam);
    write_bam(one, "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t50\t9\t5M\t*\t0\t0\t*\t*\n");
    ASSERT_EQ(cli_run({"index", three}).status, 0);
    ASSERT_EQ(cli_run({"index", one}).status, 0);
    // Each file given the other's index: more references than the header, and fewer.
    const std::string three_bai = read_file(three + ".bai"), one_bai = read_file(one + ".bai");
    // Both indexes were read into memory before either is overwritten, so the swap loses neither;
    // three_bai is needed again below.
    write_file(one + ".bai", three_bai);
    write_file(three + ".bai", one_bai);
    struct wrong_case {
        std::string bam;
        int n_index, n_header;
    };
    // For one.bam the index now has 3 references against 1 in the header; for three.bam it is 1
    // against 3. Both directions are tried, as a check for only too few or too many would miss one
    // of them.
    for (const wrong_case& w : {wrong_case{one, 3, 1}, wrong_case{three, 1, 3}}) {
        const std::string refused = "[bam_index_load] the index of " + w.bam + " has " + std::to_string(w.n_index) +
                                    " references but its header has " + std::to_string(w.n_header) + ".\n";
        for (const std::vector<std::string>& args : {std::vector<std::string>{"idxstats", w.bam},
                                                     {"view", w.bam, "c1"},
                                                     {"merge", "-f", "-R", "c1", dir.file("out.bam"), w.bam, w.bam}}) {
            cli_result r = cli_run(args);
            EXPECT_EQ(r.status, 1) << args[0];
            // Only the start is compared, since a command may add a line of its own after the
            // refusal.
            EXPECT_EQ(r.err.compare(0, refused.size(), refused), 0) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));

    // An index older than its BAM file is used, with a warning.
    write_file(three + ".bai", three_bai);
    // Both the access and the modification time become one billion seconds after the epoch, in
    // 2001, well before the BAM file written a moment ago.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (three + ".bai").c_str(), times, 0), 0);
    cli_result r = cli_run({"idxstats", three});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStats);
    EXPECT_EQ(r.err, "[bam_index_load] the index file " + three + ".bai is older than the data file " + three + ".\n");
    // Indexing again gives the index a current time, so the query below must run without the
    // warning.
    ASSERT_EQ(cli_run({"index", three}).status, 0);
    r = cli_run({"view", "-c", three, "c1"});
    EXPECT_EQ(r.err, "");
    // The count is 3 and not 2 because the unmapped read placed at its mate's position is part of
    // the region too.
    EXPECT_EQ(r.out, "3\n");
}

TEST(IndexCommand, IdxstatsOfARemoteBam)
{
    scratch_dir served, work;
    write_bam(served.file("x.bam"), kSam);
    ASSERT_EQ(cli_run({"index", served.file("x.bam")}).status, 0);
    loopback_server srv({"--root", served.path()});
    ASSERT_NE(srv.port(), 0);
    // The command runs in work while the server reads from served, so an index found in work can
    // only have been downloaded.
    cli_result r = cli_run({"idxstats", srv.url("http", "/x.bam")}, "", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kStats);
    EXPECT_NE(r.err.find("[bam_index_load] attempting to download the remote index file.\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(work.file("x.bam.bai")));
}

TEST(IndexCommand, AnOutputThatWouldPairWithARemoteInputsIndexIsRefused)
{
    // A region query of a remote BAM downloads its index into the working directory under the
    // URL's last component; an output of that name (or of the index's) would then be read with
    // the remote file's index.
    scratch_dir served, work;
    write_bam(served.file("x.bam"), kSam);
    ASSERT_EQ(cli_run({"index", served.file("x.bam")}).status, 0);
    loopback_server srv({"--root", served.path()});
    ASSERT_NE(srv.port(), 0);
    const std::string url = srv.url("http", "/x.bam");
    struct clash_case {
        std::vector<std::string> args;
        std::string who, out;
    };
    // The rows spell the clashing name in relative, absolute and "./" form, and cover x.bai
    // besides x.bam.bai, because an index is found under either name.
    const std::vector<clash_case> cases = {
        {{"view", "-b", "-o", "x.bam", url, "c1"}, "main_samview", "x.bam"},
        {{"view", "-b", "-o", work.file("x.bam"), url, "c1"}, "main_samview", work.file("x.bam")},
        {{"view", "-o", "./x.bam.bai", url, "c1"}, "main_samview", "./x.bam.bai"},
        {{"view", "-o", "x.bai", url, "c1"}, "main_samview", "x.bai"},
        {{"merge", "-R", "c1", "x.bam", url, url}, "bam_merge_core", "x.bam"},
        {{"mpileup", "-r", "c1", "-Z", "x.bam", url}, "bam_mpileup", "x.bam"},
    };
    for (const clash_case& c : cases) {
        cli_result r = cli_run(c.args, "", work.path());
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.out;
        const std::string want = "[" + c.who + "] the output '" + c.out + "' is the input '" + url + "'. Abort.\n";
        // Only the end of standard error is compared, as other lines may come first. The size test
        // must stay in front: for a shorter text the unsigned subtraction would wrap and compare
        // would throw.
        EXPECT_TRUE(r.err.size() >= want.size() && r.err.compare(r.err.size() - want.size(), want.size(), want) == 0)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(work.file("x.bam"))) << c.out;
    }
    // Without a region no index is fetched, and another name is no clash.
    cli_result r = cli_run({"view", "-b", "-o", "x.bam", url}, "", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work.file("x.bam.bai")));
    // With -c the count still goes to standard output although -o names a file.
    r = cli_run({"view", "-c", "-o", "y.bam", url, "c1"}, "", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");
}
