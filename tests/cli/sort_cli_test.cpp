// The sort command run as a process: orders checked by comparators of the test's own, the same
// output whatever the memory and thread settings, temporary files and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "bam/bgzf.h"
#include "cli/sort_fixture.h"
#include "testutil/bam_fixture.h"
#include "testutil/thread_test.h"

namespace {

struct sorted_run {
    cli_result r;
    std::string content;  // uncompressed output
    sam_doc doc;
};

sorted_run run_sort(const scratch_dir& dir, const std::string& in, std::vector<std::string> opts,
                    const std::string& name)
{
    std::vector<std::string> args = {"sort"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(in);
    args.push_back(dir.file(name));
    sorted_run s;
    s.r = cli_run(args);
    const bool full_name = std::find(opts.begin(), opts.end(), "-f") != opts.end();
    const std::string out = dir.file(full_name ? name : name + ".bam");
    if (s.r.status == 0) {
        s.content = bgzf_content(out);
        s.doc = parse_sam(bam_to_sam_text(out));
    }
    return s;
}

bool mentions_merge(const cli_result& r) { return r.err.find("[bam_sort_core] merging from ") != std::string::npos; }

}  // namespace

THREAD_TEST(SortCommand, OrderedPermutationWhateverMemoryAndThreads)
{
    scratch_dir dir;
    // 1600 records: -m 256K already needs temporaries, and -m 56K -@ 4 makes blocks large
    // enough to be cut into four slices.
    std::string sam = sam_with_ties({"-n", "800", "-p", "-L", "4000", "-t", "basic", "-s", "11"});
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam, in);
    const std::multiset<std::string> input_lines = line_set(parse_sam(sam).recs);

    struct config {
        std::vector<std::string> opts;
        bool temporaries;
    };
    const std::vector<config> configs = {
        {{"-m", "1G"}, false},
        {{"-m", "256K"}, true},
        {{"-m", "1G", "-@", "4"}, false},
        {{"-m", "56K", "-@", "4"}, true},
        {{"-m", "10K", "-@", "3"}, true},
        {{"-m", "56K", "-l", "0"}, true},
    };
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "by name" : "by coordinate");
        std::string reference;
        for (const config& c : configs) {
            std::vector<std::string> opts = c.opts;
            if (by_name) opts.push_back("-n");
            std::string trace;
            for (const std::string& o : opts) trace += o + " ";
            SCOPED_TRACE(trace);
            sorted_run s = run_sort(dir, in, opts, "out");
            ASSERT_EQ(s.r.status, 0) << s.r.err;
            EXPECT_EQ(mentions_merge(s.r), c.temporaries) << s.r.err;
            EXPECT_EQ(order_fault(s.doc.recs, by_name), "");
            EXPECT_TRUE(line_set(s.doc.recs) == input_lines);
            EXPECT_EQ(s.doc.header.substr(0, s.doc.header.find('\n')),
                      by_name ? "@HD\tVN:1.4\tSO:queryname" : "@HD\tVN:1.4\tSO:coordinate");
            if (reference.empty())
                reference = s.content;
            else
                EXPECT_TRUE(s.content == reference) << "output differs from that of the first setting";
            EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"in.bam", "out.bam"}));
        }
        // Sorting the sorted output again changes nothing, in one block or through temporaries.
        std::rename(dir.file("out.bam").c_str(), dir.file("sorted.bam").c_str());
        for (const char* mem : {"1G", "28K"}) {
            std::vector<std::string> opts = {"-m", mem};
            if (by_name) opts.push_back("-n");
            sorted_run again = run_sort(dir, dir.file("sorted.bam"), opts, "again");
            ASSERT_EQ(again.r.status, 0) << again.r.err;
            EXPECT_TRUE(again.content == reference) << mem;
        }
        std::remove(dir.file("sorted.bam").c_str());
        std::remove(dir.file("again.bam").c_str());
    }
}

TEST(SortCommand, NaturalNamesPairsAndUnplacedReads)
{
    scratch_dir dir;
    const std::string hdr = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:1000\n";
    auto rec = [](const std::string& name, int flag, const std::string& ref, int pos) {
        return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t" +
               (ref == "*" ? "0\t*" : "30\t4M") + "\t*\t0\t0\tACGT\tIIII\n";
    };
    std::string sam = hdr + rec("r7", 0, "chr2", 5) + rec("r10", 0x84, "*", 0) + rec("r2", 0x80, "chr1", 9) +
                      rec("r007", 0, "chr1", 9) + rec("r2", 0x40, "chr1", 9) + rec("r1b", 0x10, "chr1", 1) +
                      rec("r1a", 0, "chr1", 1) + rec("r10", 0x44, "*", 0);
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam, in);
    auto order = [](const sam_doc& d) {
        std::string s;
        for (const sam_line& r : d.recs) s += r.qname + "/" + std::to_string(r.flag) + " ";
        return s;
    };
    sorted_run n = run_sort(dir, in, {"-n"}, "byname");
    ASSERT_EQ(n.r.status, 0) << n.r.err;
    EXPECT_EQ(order(n.doc), "r1a/0 r1b/16 r2/64 r2/128 r007/0 r7/0 r10/68 r10/132 ");
    EXPECT_EQ(n.doc.header, "@HD\tVN:1.4\tSO:queryname\n" + hdr);
    sorted_run c = run_sort(dir, in, {}, "bycoord");
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_EQ(order(c.doc), "r1a/0 r1b/16 r2/128 r007/0 r2/64 r7/0 r10/132 r10/68 ");
}

// bamshuf's output is grouped by name: a sort by coordinate breaks that grouping and the header
// no longer claims it; a sort by name keeps it. In one block and through temporary files alike.
TEST(SortCommand, SortOfGroupedOutputClaimsOnlyTheGroupingItKeeps)
{
    scratch_dir dir;
    sam_text_to_bam(sam_with_ties({"-n", "300", "-p", "-L", "3000", "-t", "basic", "-s", "17"}), dir.file("in.bam"));
    cli_result shuf = cli_run({"bamshuf", dir.file("in.bam"), dir.file("shuf")});
    ASSERT_EQ(shuf.status, 0) << shuf.err;
    const std::string shuffled = dir.file("shuf.bam");
    const std::string head = parse_sam(bam_to_sam_text(shuffled)).header;
    ASSERT_EQ(head.substr(0, head.find('\n')), "@HD\tVN:1.4\tSO:unsorted\tGO:query");
    struct hd_case {
        std::vector<std::string> opts;
        std::string hd;
    };
    const std::vector<hd_case> cases = {
        {{}, "@HD\tVN:1.4\tSO:coordinate"},
        {{"-m", "20K"}, "@HD\tVN:1.4\tSO:coordinate"},
        {{"-n"}, "@HD\tVN:1.4\tSO:queryname\tGO:query"},
        {{"-n", "-m", "20K"}, "@HD\tVN:1.4\tSO:queryname\tGO:query"},
    };
    for (const hd_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.opts));
        sorted_run s = run_sort(dir, shuffled, c.opts, "out");
        ASSERT_EQ(s.r.status, 0) << s.r.err;
        EXPECT_EQ(s.doc.header.substr(0, s.doc.header.find('\n')), c.hd);
        EXPECT_EQ(s.doc.header.substr(s.doc.header.find('\n')), head.substr(head.find('\n')));
    }
}

THREAD_TEST(SortCommand, BlocksAreCutIntoOneSlicePerThread)
{
    // The budget is the memory per thread times the threads, so -@ t with -m x reads the same
    // blocks as -@ 1 with -m t*x; every block then gives t temporary files, or one when it holds
    // fewer than 64 records per thread.
    scratch_dir dir;
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam_with_ties({"-n", "800", "-p", "-L", "4000", "-t", "basic", "-s", "11"}), in);
    auto files = [&](const std::string& mem, const std::string& threads) {
        cli_result r = cli_run({"sort", "-m", mem, "-@", threads, in, dir.file("out")});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = r.err.find("merging from ");
        return at == std::string::npos ? 0 : std::atoi(r.err.c_str() + at + 13);
    };
    struct split_case {
        const char* mem;         // with -@ 4
        const char* mem_single;  // the same budget with -@ 1
        int per_block;
    };
    for (const split_case& c : {split_case{"56K", "224K", 4}, split_case{"10K", "40K", 1}}) {
        SCOPED_TRACE(c.mem);
        int blocks = files(c.mem_single, "1");
        EXPECT_GT(blocks, 1);
        EXPECT_EQ(files(c.mem, "4"), blocks * c.per_block);
    }
}

TEST(SortCommand, BlocksAreChargedTheBufferTheirSlotKeeps)
{
    // Each record is charged the capacity of the reused buffer of its slot plus 88 bytes: a slot
    // grows to the smallest power of two holding its record and keeps that size from block to
    // block unless a record needs less than a quarter of it. Long records first, then records
    // of 40% of their size: the later blocks are charged the long records' capacity.
    scratch_dir dir;
    std::string sam = "@SQ\tSN:chr1\tLN:100000\n";
    std::vector<int> data_len;
    std::mt19937 rng(7);
    for (int i = 0; i < 600; ++i) {
        const int len = i < 300 ? 250 : 130;
        const std::string name = "r" + std::to_string(1000 + i);
        sam += name + "\t0\tchr1\t" + std::to_string(1 + rng() % 90000) + "\t30\t" + std::to_string(len) +
               "M\t*\t0\t0\t" + std::string((size_t)len, 'A') + "\t*\n";
        data_len.push_back((int)name.size() + 1 + 4 + (len + 1) / 2 + len);
    }
    const std::string in = dir.file("in.bam");
    sam_text_to_bam(sam, in);
    auto pow2 = [](int n) {
        int c = 1;
        while (c < n) c <<= 1;
        return c;
    };
    // The number of blocks for a budget, with slots that keep (true) or always refit (false)
    // their buffers.
    auto blocks = [&](size_t budget, bool keep) {
        std::vector<int> cap;
        size_t mem = 0, in_block = 0;
        int n = 0;
        for (int len : data_len) {
            if (in_block == cap.size()) cap.push_back(0);
            int& c = cap[in_block++];
            if (!keep || len > c || len * 4 < c) c = pow2(len);
            mem += (size_t)c + 88;
            if (mem >= budget) ++n, mem = 0, in_block = 0;
        }
        return n + (in_block > 0 ? 1 : 0);
    };
    const size_t budget = 60 * 1024;
    ASSERT_NE(blocks(budget, true), blocks(budget, false));  // the case tells the two rules apart
    sorted_run s = run_sort(dir, in, {"-m", "60K"}, "out");
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_EQ(s.r.err, "[bam_sort_core] merging from " + std::to_string(blocks(budget, true)) + " files...\n");
    EXPECT_EQ(s.doc.recs.size(), 600u);
}

TEST(SortCommand, MemorySizeNotations)
{
    scratch_dir dir;
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam_with_ties({"-n", "400", "-t", "basic", "-s", "5"}), in);
    std::string expected;
    // Decimal digits only: a leading 0 is no octal prefix.
    for (const char* m : {"8K", "8k", "8192", "08K", "008192"}) {
        sorted_run s = run_sort(dir, in, {"-m", m}, "out");
        ASSERT_EQ(s.r.status, 0) << s.r.err;
        std::string merging = s.r.err.substr(s.r.err.find("[bam_sort_core] merging from "));
        if (expected.empty()) expected = merging;
        EXPECT_EQ(merging, expected) << m;
    }
    EXPECT_NE(expected, "[bam_sort_core] merging from 1 files...\n");
    for (const char* m : {"1G", "1073741824", "1g"}) {
        sorted_run s = run_sort(dir, in, {"-m", m}, "out");
        ASSERT_EQ(s.r.status, 0);
        EXPECT_EQ(s.r.err, "") << m;
    }
    // Sizes that do not parse or do not fit are refused, not taken as some other size.
    for (const char* m : {"abc", "", "16E", "8KB", "-5", "1x", "99999999999999999999", "17179869184G", "0x", "0x2000",
                          "0x10", " 8K", "8K ", "8 K", "+8K", "\t8192"}) {
        cli_result r = cli_run({"sort", "-m", m, in, dir.file("refused")});
        EXPECT_EQ(r.status, 1) << m;
        EXPECT_EQ(r.err, std::string("[bam_sort] invalid memory size '") + m +
                             "': a number of bytes with an optional K, M or G is expected.\n");
    }
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"in.bam", "out.bam"}));
}

TEST(SortCommand, TemporaryFilesAreCreatedExclusivelyAndRemoved)
{
    scratch_dir dir;
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam_with_ties({"-n", "500", "-t", "basic", "-s", "3"}), in);

    // With -f the output is exactly the given name; the temporaries are named after it.
    sorted_run s = run_sort(dir, in, {"-f", "-m", "20K"}, "exact.bam");
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_TRUE(mentions_merge(s.r));
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"exact.bam", "in.bam"}));

    // A name planted where a temporary file goes stops the sort; the planted file and the file
    // a planted link points to are left as they were, and the sort's own temporaries are gone.
    write_file(dir.file("victim"), "keep me");
    struct plant {
        std::string name;
        bool link;
    };
    for (const plant& p : {plant{"out.0000.bam", true}, plant{"out.0002.bam", false}}) {
        SCOPED_TRACE(p.name);
        if (p.link)
            ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file(p.name).c_str()), 0);
        else
            write_file(dir.file(p.name), "planted");
        cli_result r = cli_run({"sort", "-m", "20K", in, dir.file("out")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("temporary file '" + dir.file(p.name) + "' already exists"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir.file("victim")), "keep me");
        if (!p.link) {
            EXPECT_EQ(read_file(dir.file(p.name)), "planted");
        }
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"exact.bam", "in.bam", p.name, "victim"}));
        std::remove(dir.file(p.name).c_str());
    }
    struct stat st;
    s = run_sort(dir, in, {"-m", "20K"}, "out");
    ASSERT_EQ(s.r.status, 0);
    ASSERT_EQ(stat(dir.file("out.bam").c_str(), &st), 0);
}

namespace {

// A sort of standard input started as a child whose input, output and end the test controls.
struct sort_child {
    pid_t pid = -1;
    int in_fd = -1;   // the child's standard input
    int out_fd = -1;  // the read end of its standard output

    sort_child(const std::vector<std::string>& args, const std::string& err_file, bool ignore_sigpipe)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
            // The test process ignores SIGPIPE, and an ignored signal stays ignored across exec.
            signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
            std::vector<char*> argv = {const_cast<char*>(CORVANE_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(CORVANE_BIN, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_fd = in[1];
        out_fd = out[0];
    }
    ~sort_child()
    {
        if (in_fd >= 0) close(in_fd);
        if (out_fd >= 0) close(out_fd);
        if (pid > 0) wait_status();
    }
    bool feed(const std::string& bytes) const
    {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t k = write(in_fd, bytes.data() + at, bytes.size() - at);
            if (k <= 0) return false;
            at += (size_t)k;
        }
        return true;
    }
    // The raw wait status; the child is reaped once.
    int wait_status()
    {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return st;
    }
};

std::vector<std::string> temporaries(const scratch_dir& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& n : dir_names(dir.path()))
        if (n.compare(0, prefix.size() + 1, prefix + ".") == 0 && n.size() == prefix.size() + 9) out.push_back(n);
    return out;
}

}  // namespace

TEST(SortCommand, ASortEndedBySignalOrClosedPipeLeavesNoTemporaryFile)
{
    // Whole sorted parts with their end-of-file blocks would each pass for a complete result.
    scratch_dir dir;
    const std::string in = dir.file("in.bam");
    sam_text_to_bam(sam_with_ties({"-n", "800", "-p", "-L", "4000", "-t", "basic", "-s", "5"}), in);
    const std::string bam = read_file(in);

    // Stopped while it waits for more input, with parts already written.
    struct stop_case {
        std::vector<std::string> args;
        int sig;
    };
    const std::vector<stop_case> stops = {
        {{"sort", "-m", "10K", "-", dir.file("stopped")}, SIGTERM},
        {{"sort", "-m", "10K", "-", dir.file("stopped")}, SIGINT},
        {{"bamshuf", "-n", "3", "-", dir.file("stopped")}, SIGTERM},
    };
    for (const stop_case& sc : stops) {
        const int sig = sc.sig;
        SCOPED_TRACE(sc.args[0] + " " + std::to_string(sig));
        sort_child c(sc.args, dir.file("err"), false);
        ASSERT_GT(c.pid, 0);
        ASSERT_TRUE(c.feed(bam.substr(0, bam.size() * 3 / 4)));
        // Waiting for a state, not measuring time: the parts appear as the blocks fill.
        for (int i = 0; i < 3000 && temporaries(dir, "stopped").size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(temporaries(dir, "stopped").size(), 2u) << read_file(dir.file("err"));
        ASSERT_EQ(kill(c.pid, sig), 0);
        const int st = c.wait_status();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
        EXPECT_EQ(temporaries(dir, "stopped"), std::vector<std::string>{});
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"err", "in.bam"}));
    }

    // Writing to a pipe no one reads: killed by SIGPIPE, or, with SIGPIPE ignored, a failed write.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored);
        sort_child c({"sort", "-o", "-m", "10K", "-", dir.file("piped")}, dir.file("err"), ignored);
        ASSERT_GT(c.pid, 0);
        close(c.out_fd);
        c.out_fd = -1;
        ASSERT_TRUE(c.feed(bam));
        close(c.in_fd);
        c.in_fd = -1;
        const int st = c.wait_status();
        const std::string err = read_file(dir.file("err"));
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
            // In the sort's own words, though the merge of its blocks met the failure.
            const std::string tail = "standard output: Broken pipe\n[bam_sort_core] fail to write file '-'.\n";
            EXPECT_EQ(err.substr(err.size() - std::min(err.size(), tail.size())), tail) << err;
        } else {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << st;
        }
        EXPECT_NE(err.find("[bam_sort_core] merging from "), std::string::npos);
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"err", "in.bam"}));
    }
}

TEST(SortCommand, FailuresReturnOneAndLeaveNoTemporaries)
{
    scratch_dir dir;
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam_with_ties({"-n", "500", "-t", "basic", "-s", "4"}), in);
    const std::string before = read_file(in);

    cli_result r = cli_run({"sort", "-m", "20K", in, dir.file("missing/out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fail to create file '" + dir.file("missing/out.0000.bam") + "'"), std::string::npos) << r.err;

    r = cli_run({"sort", in, dir.file("missing/out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fail to create the output file"), std::string::npos) << r.err;

    // A full device: in one block, and after the temporaries when the final merge fails.
    for (const char* mem : {"1G", "20K"}) {
        r = cli_run_program("/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", CORVANE_BIN, "sort", "-o", "-m", mem,
                                        in, dir.file("out")});
        EXPECT_EQ(r.status, 1) << mem;
        EXPECT_NE(r.err.find("fail to write"), std::string::npos) << r.err;
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"in.bam"}) << mem;
    }

    r = cli_run({"sort", "-f", in, in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[bam_sort_core] the output '" + in + "' is the input '" + in + "'. Abort.\n");
    EXPECT_TRUE(read_file(in) == before);

    r = cli_run({"sort", dir.file("none.bam"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_sort_core] fail to open file " + dir.file("none.bam")), std::string::npos);

    write_file(dir.file("text.bam"), "not a BAM file\n");
    r = cli_run({"sort", dir.file("text.bam"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"in.bam", "text.bam"}));

    r = cli_run({"sort", in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\nUsage:   alnkit sort [options] <in.bam> <out.prefix>\n\n"
              "Options: -n        sort by read name\n"
              "         -f        use <out.prefix> as full file name instead of prefix\n"
              "         -o        final output to stdout\n"
              "         -l INT    compression level, from 0 to 9 [-1]\n"
              "         -@ INT    number of sorting and compression threads [1]\n"
              "         -m INT    max memory per thread; suffix K/M/G recognized [768M]\n\n");
}

TEST(SortCommand, TruncatedInputIsAnErrorAndLeavesNothing)
{
    scratch_dir dir;
    std::string sam = sam_with_ties({"-n", "300", "-t", "basic", "-s", "8"});
    sam_text_to_bam(sam, dir.file("whole.bam"));
    // Cut the uncompressed content inside a record and compress it again; and the whole file
    // without its end-of-file block.
    std::string content = bgzf_content(dir.file("whole.bam"));
    std::string cut = content.substr(0, content.size() - 37);
    {
        bgzf_stream* fp = bgzf_open(dir.file("cut.bam").c_str(), "w");
        ASSERT_EQ(bgzf_write(fp, cut.data(), (int64_t)cut.size()), (int64_t)cut.size());
        ASSERT_EQ(bgzf_close(fp), 0);
    }
    const std::string whole = read_file(dir.file("whole.bam"));
    write_file(dir.file("noeof.bam"), whole.substr(0, whole.size() - 28));
    for (const char* input : {"cut.bam", "noeof.bam"})
        for (const char* mem : {"1G", "30K"}) {
            cli_result r = cli_run({"sort", "-m", mem, dir.file(input), dir.file("out")});
            EXPECT_EQ(r.status, 1) << input << " " << mem;
            EXPECT_NE(r.err.find("[bam_sort_core] truncated or corrupt input file. Abort.\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"cut.bam", "noeof.bam", "whole.bam"}))
                << input << " " << mem;
        }
}

TEST(SortCommand, ManyTemporaryFilesUnderALowDescriptorLimit)
{
    scratch_dir dir;
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam_with_ties({"-n", "1500", "-p", "-L", "3000", "-t", "basic", "-s", "9"}), in);
    for (bool by_name : {false, true}) {
        std::vector<std::string> opts = {"-m", "1G"};
        if (by_name) opts.push_back("-n");
        sorted_run ref = run_sort(dir, in, opts, "ref");
        ASSERT_EQ(ref.r.status, 0);
        // 24 descriptors leave a merge eight files at a time; the sort makes far more.
        std::vector<std::string> args = {"-c", "ulimit -n 24 && exec \"$0\" \"$@\"", CORVANE_BIN, "sort", "-m", "10K"};
        if (by_name) args.push_back("-n");
        args.push_back(in);
        args.push_back(dir.file("out"));
        cli_result r = cli_run_program("/bin/sh", args);
        ASSERT_EQ(r.status, 0) << r.err;
        int files = std::atoi(r.err.substr(r.err.find("merging from ") + 13).c_str());
        EXPECT_GT(files, 64);
        EXPECT_TRUE(bgzf_content(dir.file("out.bam")) == ref.content);
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"in.bam", "out.bam", "ref.bam"}));
    }
}

TEST(SortCommand, AwkwardNamesInNaturalOrder)
{
    // Names made of digit runs with and without leading zeros, zero runs and separators, some
    // with a long shared beginning: every way two names can differ, in one and in many blocks.
    scratch_dir dir;
    std::mt19937 rng(17);
    const std::string pieces[] = {"0", "00", "7", "007", "10", "9", "a", "b", ".", ":", "_", "Z", "123456789012345678"};
    std::string sam = "@SQ\tSN:chr1\tLN:1000\n";
    for (int i = 0; i < 3000; ++i) {
        std::string name = i % 2 ? "HWI-ST1234:8:1101:" : "";
        int n = 1 + (int)(rng() % 6);
        for (int k = 0; k < n; ++k) name += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        int flag = (int)(rng() % 3) * 0x40;
        sam += name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(1 + rng() % 900) +
               "\t30\t4M\t*\t0\t0\tACGT\tIIII\tZI:i:" + std::to_string(i) + "\n";
    }
    std::string in = dir.file("in.bam");
    sam_text_to_bam(sam, in);
    for (const std::vector<std::string>& opts :
         std::vector<std::vector<std::string>>{{"-n"}, {"-n", "-@", "4"}, {"-n", "-m", "30K", "-@", "3"}}) {
        sorted_run s = run_sort(dir, in, opts, "out");
        ASSERT_EQ(s.r.status, 0) << s.r.err;
        EXPECT_EQ(s.doc.recs.size(), 3000u);
        EXPECT_EQ(order_fault(s.doc.recs, true), "") << opts.size();
    }
}

// An output that cannot be written whole is not left behind, in one block and through temporary
// files, with and without threads: the file limit lets the temporary files be written and cuts
// the output short.
TEST(SortCommand, AnOutputThatCannotBeWrittenWholeIsRemoved)
{
    scratch_dir dir;
    const std::string in = dir.file("in.bam");
    sam_text_to_bam(generated_sam({"-n", "40000", "-t", "basic", "-s", "5"}), in);
    for (const std::vector<std::string>& opts :
         std::vector<std::vector<std::string>>{{}, {"-@", "4"}, {"-m", "256K"}, {"-@", "4", "-m", "256K"}}) {
        SCOPED_TRACE(::testing::PrintToString(opts));
        // 1 MB: the output needs five.
        std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 2048 && exec \"$0\" \"$@\"", CORVANE_BIN,
                                         "sort"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {in, dir.file("out")});
        const cli_result r = cli_run_program("/bin/sh", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("[bam_sort_core] fail to write file '" + dir.file("out.bam") + "'.\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"in.bam"});
    }
}

// Under an address-space limit that lets a threaded sort hold its input as one block but not
// write it, the sort says it ran out of memory and leaves nothing that reads as a whole BAM file:
// no output file, and on standard output no end-of-file block. The limits are found by search,
// as they move with the build: below the lowest that passes, standard output shows where the
// write had begun (the header is out) and where the run failed before it.
THREAD_TEST(SortCommand, AThreadedSortOutOfMemoryInItsOneBlockWriteLeavesNothingWhole)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than these limits leave";
#else
    scratch_dir dir;
    const std::string in = dir.file("in.bam"), out = dir.file("srt.bam");
    sam_text_to_bam(generated_sam({"-n", "40000", "-t", "basic", "-s", "5"}), in);
    const std::vector<std::string> named = {"sort", "-@", "8", "-m", "4M", in, dir.file("srt")};
    std::vector<std::string> piped = named;
    piped.insert(piped.begin() + 1, "-o");
    auto capped = [&](int kb, const std::vector<std::string>& cmd) {
        std::vector<std::string> sh = {"-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\"", CORVANE_BIN};
        sh.insert(sh.end(), cmd.begin(), cmd.end());
        return cli_run_program("/bin/sh", sh);
    };
    const cli_result want = cli_run(piped);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(want.err, "");  // one block: no "merging from" line
    ASSERT_TRUE(ends_with_eof_block(want.out));

    int lo = 8 * 1024, hi = 1024 * 1024;  // KB: nothing fits; room to spare
    ASSERT_EQ(capped(hi, piped).status, 0);
    while (hi - lo > 512) {
        const int mid = (lo + hi) / 2;
        (capped(mid, piped).status == 0 ? hi : lo) = mid;
    }
    int write_failures = 0, named_failures = 0;
    for (int kb = hi - 512; kb > lo - 128 * 1024 && kb > 8 * 1024; kb -= 1024) {
        const std::string what = "under " + std::to_string(kb) + " KB";
        const cli_result p = capped(kb, piped);
        if (p.status == 0) {
            EXPECT_TRUE(p.out == want.out) << what;
            continue;
        }
        EXPECT_EQ(p.status, 1) << what;
        EXPECT_EQ(p.err, "[bam_sort_core] out of memory\n") << what;
        EXPECT_FALSE(ends_with_eof_block(p.out)) << what;
        if (p.out.empty()) break;  // failed before its output: lower limits fail earlier still
        ++write_failures;
        const cli_result n = capped(kb, named);
        if (n.status == 0) {
            EXPECT_TRUE(read_file(out) == want.out) << what;
            std::remove(out.c_str());
            continue;
        }
        ++named_failures;
        EXPECT_EQ(n.status, 1) << what;
        EXPECT_EQ(n.err, "[bam_sort_core] out of memory\n") << what;
        EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"in.bam"}) << what;
    }
    EXPECT_GT(write_failures, 0) << "no limit below " << hi << " KB failed in the write";
    EXPECT_GT(named_failures, 0);
#endif
}

// A sub-sort claims an order within the sort order it names: the sort and the shuffle drop one
// that names another order than the one they write, and keep one of theirs.
TEST(SortCommand, SubSortOfAnotherOrderIsDropped)
{
    scratch_dir dir;
    struct ss_case {
        std::string hd;
        std::vector<std::string> cmd;  // sort options, or bamshuf
        std::string want;
    };
    const std::string q = "@HD\tVN:1.4\tSO:queryname\tSS:queryname:natural";
    const std::string c = "@HD\tVN:1.4\tSO:coordinate\tSS:coordinate:queryname";
    const std::vector<ss_case> cases = {
        {q, {"sort"}, "@HD\tVN:1.4\tSO:coordinate"},
        {q, {"sort", "-m", "20K"}, "@HD\tVN:1.4\tSO:coordinate"},
        {q, {"sort", "-n"}, q},
        {q, {"bamshuf"}, "@HD\tVN:1.4\tSO:unsorted\tGO:query"},
        {c, {"sort", "-m", "20K"}, c},
        {c, {"sort", "-n"}, "@HD\tVN:1.4\tSO:queryname"},
        {"@HD\tVN:1.4\tSS:coordinate:x\tSO:unsorted\tGO:query",
         {"sort"},
         "@HD\tVN:1.4\tSS:coordinate:x\tSO:coordinate"},
        {"@HD\tVN:1.4\tSS:unsorted:x", {"bamshuf"}, "@HD\tVN:1.4\tSS:unsorted:x\tSO:unsorted\tGO:query"},
    };
    std::string body = sam_with_ties({"-n", "300", "-p", "-L", "3000", "-t", "basic", "-s", "19"});
    body = body.substr(body.find('\n') + 1);  // past the generator's @HD line
    for (const ss_case& x : cases) {
        SCOPED_TRACE(x.hd + " " + ::testing::PrintToString(x.cmd));
        sam_text_to_bam(x.hd + "\n" + body, dir.file("in.bam"));
        std::vector<std::string> args = x.cmd;
        args.insert(args.end(), {dir.file("in.bam"), dir.file("out")});
        const cli_result r = cli_run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string head = parse_sam(bam_to_sam_text(dir.file("out.bam"))).header;
        EXPECT_EQ(head.substr(0, head.find('\n')), x.want);
    }
}
