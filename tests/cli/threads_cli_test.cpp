// Thread counts of sort, merge and view: any -@ gives the output of one thread, however many
// threads are asked for and however few can be had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/sort_fixture.h"
#include "testutil/thread_counts.h"
#include "testutil/thread_test.h"

namespace {

struct threaded_inputs {
    scratch_dir dir;
    std::string in, sorted_a, sorted_b;
    threaded_inputs()
    {
        in = dir.file("in.bam");
        sam_text_to_bam(
            with_reference_length(sam_with_ties({"-n", "1500", "-p", "-L", "4000", "-t", "basic", "-s", "23"}), 100000),
            in);
        sorted_a = dir.file("a.bam");
        sorted_b = dir.file("b.bam");
        // Merged together: one length per reference.
        sam_text_to_bam(
            with_reference_length(generated_sam_text({"-S", "-n", "700", "-t", "basic", "-s", "24"}), 100000),
            sorted_a);
        sam_text_to_bam(
            with_reference_length(generated_sam_text({"-S", "-n", "700", "-t", "basic", "-s", "25"}), 100000),
            sorted_b);
    }
    static std::string generated_sam_text(const std::vector<std::string>& args)
    {
        cli_result r = cli_run_program(std::string(CORVANE_TOOLS_BIN) + "/gen_sam", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// The runs compared: each with one thread (the reference) and with `threads`.
std::vector<std::vector<std::string>> runs(const threaded_inputs& t, const std::string& threads, const std::string& tag)
{
    const std::string out = t.dir.file(tag);
    return {
        {"sort", "-m", "40K", "-@", threads, t.in, out + "_s"},
        {"sort", "-n", "-m", "40K", "-@", threads, t.in, out + "_n"},
        {"merge", "-f", "-@", threads, out + "_m.bam", t.sorted_a, t.sorted_b},
        {"view", "-b", "-@", threads, "-o", out + "_v.bam", t.in},
    };
}

std::vector<std::string> outputs(const threaded_inputs& t, const std::string& tag)
{
    const std::string out = t.dir.file(tag);
    return {out + "_s.bam", out + "_n.bam", out + "_m.bam", out + "_v.bam"};
}

}  // namespace

THREAD_TEST(Threads, AnyCountGivesTheOutputOfOneThread)
{
    threaded_inputs t;
    for (const std::vector<std::string>& args : runs(t, "1", "one")) ASSERT_EQ(cli_run(args).status, 0) << args[0];
    const std::vector<std::string> want = outputs(t, "one");
    // Far more threads than processors: taken at a bound, with a queue of bounded size.
    for (const std::vector<std::string>& args : runs(t, "1000", "many")) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    const std::vector<std::string> got = outputs(t, "many");
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(bam_to_sam_text(got[k]), bam_to_sam_text(want[k])) << got[k];
}

THREAD_TEST(Threads, ThreadsThatCannotBeStartedDoNotEndTheRun)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
    threaded_inputs t;
    for (const std::vector<std::string>& args : runs(t, "1", "one")) ASSERT_EQ(cli_run(args).status, 0) << args[0];
    // Default thread stacks of 1 GiB in 3 GiB of address space: only a few threads of that
    // size could start; the threads that take their own smaller stacks start, and any that
    // could not would be done without.
    for (const std::vector<std::string>& args : runs(t, "6", "few")) {
        std::vector<std::string> sh = {"-c", "ulimit -s 1000000 && ulimit -v 3000000 && exec \"$0\" \"$@\"",
                                       CORVANE_BIN};
        sh.insert(sh.end(), args.begin(), args.end());
        cli_result r = cli_run_program("/bin/sh", sh);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    const std::vector<std::string> want = outputs(t, "one"), got = outputs(t, "few");
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(bam_to_sam_text(got[k]), bam_to_sam_text(want[k])) << got[k];
#endif
}

THREAD_TEST(Threads, UnderAnAddressSpaceCapWithRoomToSpareThreadsTakeOnlyWhatTheRunCanSpare)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than these caps leave";
#else
    // As cluster schedulers cap a job's address space: thread stacks, codecs and batches take only
    // part of what the cap leaves and share one allocator arena, so a run that passes without
    // threads (in 20 MB here) passes with them at twice that and more, with the same output.
    scratch_dir dir;
    const std::string in = dir.file("in.bam");
    sam_text_to_bam(threaded_inputs::generated_sam_text({"-S", "-p", "-n", "40000", "-s", "41"}), in);
    for (const char* form : {"", "-b"}) {
        std::vector<std::string> args = {"view", "-@", "0", in};
        if (*form) args.insert(args.begin() + 1, form);
        const cli_result want = cli_run_program(CORVANE_BIN, args);
        ASSERT_EQ(want.status, 0) << want.err;
        for (const char* threads : {"4", "8", "16"}) {
            args[args.size() - 2] = threads;
            for (const char* cap : {"40960", "49152", "61440", "81920", "204800"}) {
                std::vector<std::string> sh = {"-c", std::string("ulimit -v ") + cap + " && exec \"$0\" \"$@\"",
                                               CORVANE_BIN};
                sh.insert(sh.end(), args.begin(), args.end());
                const cli_result got = cli_run_program("/bin/sh", sh);
                const std::string what = std::string("view -@ ") + threads + " " + form + " under " + cap + " KB";
                EXPECT_EQ(got.status, 0) << what << ": " << got.err;
                EXPECT_TRUE(got.out == want.out) << what;
                EXPECT_EQ(got.err, want.err) << what;
            }
        }
    }
#endif
}

THREAD_TEST(Threads, EveryCountReadsAsNoThreadsDoAlsoThroughSeeksAndRegions)
{
    // Inputs of many blocks, indexed, so that region queries seek back and forth: with any
    // thread count every output is byte for byte that of a run without threads.
    scratch_dir dir;
    const std::string in = dir.file("in.bam"), a = dir.file("a.bam"), b = dir.file("b.bam");
    // Merged together: one length per reference.
    auto generated = [](const std::vector<std::string>& args) {
        return with_reference_length(threaded_inputs::generated_sam_text(args), 60000);
    };
    sam_text_to_bam(generated({"-S", "-p", "-n", "12000", "-L", "60000", "-s", "31"}), in);
    sam_text_to_bam(generated({"-S", "-n", "5000", "-L", "60000", "-t", "basic", "-s", "32"}), a);
    sam_text_to_bam(generated({"-S", "-n", "5000", "-L", "60000", "-t", "basic", "-s", "33"}), b);
    for (const std::string& f : {in, a, b}) ASSERT_EQ(cli_run({"index", f}).status, 0);
    ASSERT_GT(bgzf_raw_blocks(read_file(in)).size(), 20u);

    struct run {
        std::vector<std::string> args;  // "-@ N" goes after the command word
        std::string out_file;           // compared besides standard output, when not empty
        bool same_err = true;           // a sort's memory is per thread: other counts, other temporaries
    };
    const std::vector<run> runs = {
        {{"view", in}, ""},
        {{"view", "-c", in}, ""},
        {{"view", "-h", "-q", "20", in, "chr2:2000-9000", "chr1", "chr2:100-300", "chr3:50000", "chr1:40000-40100"},
         ""},
        {{"view", "-c", in, "chr3", "chr1:10000-30000"}, ""},
        {{"view", "-b", "-o", dir.file("v.bam"), in}, dir.file("v.bam")},
        {{"view", "-X", "-o", dir.file("v.sam"), in}, dir.file("v.sam")},
        {{"view", "-x", "-h", "-q", "30", "-F", "16", in}, ""},
        {{"sort", "-m", "300K", in, dir.file("s")}, dir.file("s.bam"), false},
        {{"sort", "-n", "-o", in, dir.file("sn")}, ""},
        {{"merge", "-f", dir.file("m.bam"), a, b, in}, dir.file("m.bam")},
        {{"merge", "-f", "-R", "chr2:1000-30000", dir.file("mr.bam"), a, b}, dir.file("mr.bam")},
    };
    std::vector<cli_result> want;
    std::vector<std::string> want_files;
    for (const run& r : runs) {
        std::vector<std::string> args = r.args;
        args.insert(args.begin() + 1, {"-@", "0"});
        want.push_back(cli_run(args));
        ASSERT_EQ(want.back().status, 0) << args[0] << ": " << want.back().err;
        want_files.push_back(r.out_file.empty() ? "" : read_file(r.out_file));
    }
    ASSERT_GT(want[2].out.size(), 1000u) << "the regions hold records";
    for (const char* threads : thread_counts({"1", "2", "3", "5", "8", "16"}, {"2", "8"})) {
        for (size_t k = 0; k < runs.size(); ++k) {
            std::vector<std::string> args = runs[k].args;
            args.insert(args.begin() + 1, {"-@", threads});
            const cli_result got = cli_run(args);
            std::string what = std::string("-@ ") + threads + " " + args[0] + " run " + std::to_string(k);
            EXPECT_EQ(got.status, 0) << what << ": " << got.err;
            if (runs[k].same_err) {
                EXPECT_EQ(got.err, want[k].err) << what;
            }
            EXPECT_TRUE(got.out == want[k].out) << what;
            if (!runs[k].out_file.empty()) {
                EXPECT_TRUE(read_file(runs[k].out_file) == want_files[k]) << what;
            }
        }
    }
}

THREAD_TEST(Threads, CountIsAWholeDecimalNumberOrTheRunIsRefused)
{
    threaded_inputs t;
    // Read alike by the three commands: decimal digits only, so a leading zero is no octal
    // prefix. Anything else ends the run before its output exists.
    const struct {
        const char* value;
        bool ok;
    } values[] = {{"0", true},    {"08", true}, {"010", true},  {"-1", false}, {"x", false},
                  {"1.5", false}, {"", false},  {"0x4", false}, {"3 ", false}};
    for (const auto& v : values) {
        const std::string out = t.dir.file(std::string("o") + (v.ok ? "ok" : "bad"));
        struct command {
            std::vector<std::string> args;
            std::string out_file, prefix;
        };
        const std::vector<command> commands = {
            {{"view", "-b", "-@", v.value, "-o", out + "_v.bam", t.in}, out + "_v.bam", "[main_samview] "},
            {{"sort", "-@", v.value, t.in, out + "_s"}, out + "_s.bam", "[bam_sort] "},
            {{"merge", "-f", "-@", v.value, out + "_m.bam", t.sorted_a, t.sorted_b}, out + "_m.bam", "[bam_merge] "},
        };
        for (const command& c : commands) {
            std::remove(c.out_file.c_str());
            const cli_result r = cli_run(c.args);
            const std::string what = c.args[0] + " -@ '" + v.value + "'";
            if (v.ok) {
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_EQ(access(c.out_file.c_str(), F_OK), 0) << what;
                continue;
            }
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, c.prefix + "invalid number of threads '" + v.value +
                                 "': a whole number of 0 or more is expected.\n")
                << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_NE(access(c.out_file.c_str(), F_OK), 0) << what << ": no output is made";
        }
    }
}

THREAD_TEST(Threads, RegionsOfAPipeWithAnIndexBesideItReadAsWithoutThreads)
{
    // A pipe cannot seek: regions in the order of the file are read from it as from the file,
    // each reference starting where the one before ended or in the block where it ended.
    scratch_dir dir;
    const std::string in = dir.file("in.bam");
    sam_text_to_bam(threaded_inputs::generated_sam_text({"-S", "-p", "-n", "12000", "-L", "60000", "-s", "35"}), in);
    ASSERT_EQ(cli_run({"index", in}).status, 0);
    write_file(dir.file("-.bai"), read_file(in + ".bai"));
    const std::string bam = read_file(in);
    const std::vector<std::vector<std::string>> queries = {
        {"chr1", "chr2"},
        {"chr1:1-60000", "chr2", "chr3"},
    };
    for (const std::vector<std::string>& regions : queries) {
        for (const bool count : {false, true}) {
            std::vector<std::string> args = {"view", "-@", "0"};
            if (count) args.push_back("-c");
            args.push_back(in);
            args.insert(args.end(), regions.begin(), regions.end());
            const cli_result want = cli_run(args);
            ASSERT_EQ(want.status, 0) << want.err;
            ASSERT_GT(want.out.size(), 2u);
            args[count ? 4 : 3] = "-";
            for (const char* threads : thread_counts({"0", "2", "4", "8", "16"}, {"0", "4"})) {
                args[2] = threads;
                const cli_result got = cli_run(args, bam, dir.path());
                const std::string what = std::string("-@ ") + threads + " " + regions[0] + (count ? " -c" : "");
                EXPECT_EQ(got.status, 0) << what << ": " << got.err;
                EXPECT_TRUE(got.out == want.out) << what;
            }
        }
    }
}

namespace {

// The records of `sam` that overlap name:[beg, end) (0-based, half-open), counted from the text:
// a record covers the reference bases of its CIGAR's M, D, N, = and X operations, one base
// without a CIGAR.
long long overlapping(const sam_text& sam, const std::string& name, long long beg, long long end)
{
    long long n = 0;
    for (const sam_rec& r : sam.recs) {
        if (r.f[2] != name) continue;
        const long long pos = std::stoll(r.f[3]) - 1;
        long long span = 0, len = 0;
        for (char c : r.f[5]) {
            if (c >= '0' && c <= '9') {
                len = len * 10 + (c - '0');
                continue;
            }
            if (std::string("MDN=X").find(c) != std::string::npos) span += len;
            len = 0;
        }
        if (r.f[5] == "*") span = 1;
        n += pos < end && pos + span > beg;
    }
    return n;
}

}  // namespace

THREAD_TEST(Threads, RegionsOfAPipeSkipForwardAndRefuseToGoBackAtEveryThreadCount)
{
    // A pipe is read on to each region's first block, with or without threads; a region before
    // what was read is refused as such, not as a damaged file.
    scratch_dir dir;
    const std::string text =
        threaded_inputs::generated_sam_text({"-S", "-p", "-r", "4", "-n", "20000", "-L", "600000", "-s", "41"});
    const sam_text sam = split_sam(text);
    const std::string in = dir.file("in.bam");
    sam_text_to_bam(text, in);
    ASSERT_EQ(cli_run({"index", in}).status, 0);
    write_file(dir.file("-.bai"), read_file(in + ".bai"));
    const std::string bam = read_file(in);
    const long long whole = 1LL << 29;
    const long long chr1 = overlapping(sam, "chr1", 0, whole), chr2 = overlapping(sam, "chr2", 0, whole),
                    chr3 = overlapping(sam, "chr3", 0, whole), chr4 = overlapping(sam, "chr4", 0, whole);
    ASSERT_GT(std::min({chr1, chr2, chr3, chr4}), 1000);
    const struct {
        std::vector<std::string> regions;
        long long count;
        std::string refused;  // the region a pipe cannot go back to
    } queries[] = {
        {{"chr2"}, chr2, ""},
        {{"chr1", "chr2:1000-500000", "chr4"}, chr1 + overlapping(sam, "chr2", 999, 500000) + chr4, ""},
        {{"chr1:1-30000", "chr1:200000-250000", "chr3"},
         overlapping(sam, "chr1", 0, 30000) + overlapping(sam, "chr1", 199999, 250000) + chr3,
         ""},
        {{"chr3", "chr1"}, chr3 + chr1, "chr1"},
    };
    for (const auto& q : queries) {
        std::vector<std::string> args = {"view", "-@", "0", "-c", in};
        args.insert(args.end(), q.regions.begin(), q.regions.end());
        const cli_result file = cli_run(args);
        EXPECT_EQ(file.status, 0) << q.regions[0] << ": " << file.err;
        EXPECT_EQ(file.out, std::to_string(q.count) + "\n") << q.regions[0];
        args[4] = "-";
        for (const char* threads : thread_counts({"0", "1", "2", "3", "8"}, {"0", "3"})) {
            args[2] = threads;
            const cli_result got = cli_run(args, bam, dir.path());
            const std::string what = std::string("-@ ") + threads + " " + q.regions[0] + " ...";
            if (q.refused.empty()) {
                EXPECT_EQ(got.status, 0) << what << ": " << got.err;
                EXPECT_EQ(got.out, std::to_string(q.count) + "\n") << what;
                EXPECT_EQ(got.err, "") << what;
            } else {
                EXPECT_EQ(got.status, 1) << what;
                EXPECT_EQ(got.out, "") << what;
                EXPECT_EQ(got.err, "[main_samview] retrieval of region \"" + q.refused +
                                       "\" failed: standard input cannot seek back to it\n")
                    << what;
            }
        }
    }
}

THREAD_TEST(Threads, MergeOfManyInputsGivesTheOutputOfOneThread)
{
    // So many inputs that each reads ahead a block or two of its own; records interleave across
    // all of them, so every input goes through its blocks while the others are read.
    scratch_dir dir;
    std::vector<std::string> inputs;
    for (int k = 0; k < 40; ++k) {
        inputs.push_back(dir.file("in" + std::to_string(k) + ".bam"));
        sam_text_to_bam(
            with_reference_length(threaded_inputs::generated_sam_text({"-S", "-n", "1500", "-L", "60000", "-t", "basic",
                                                                       "-s", std::to_string(100 + k)}),
                                  60000),
            inputs.back());
    }
    ASSERT_GT(bgzf_raw_blocks(read_file(inputs[0])).size(), 3u);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-u"}}) {
        std::string want;
        for (const char* threads : thread_counts({"0", "2", "8", "64"}, {"0", "8"})) {
            std::vector<std::string> args = {"merge", "-f", "-@", threads};
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(dir.file("m.bam"));
            args.insert(args.end(), inputs.begin(), inputs.end());
            const cli_result r = cli_run(args);
            ASSERT_EQ(r.status, 0) << threads << ": " << r.err;
            const std::string got = read_file(dir.file("m.bam"));
            if (want.empty()) {
                want = got;
                EXPECT_EQ(parse_sam(bam_to_sam_text(dir.file("m.bam"))).recs.size(), 40u * 1500u);
            }
            EXPECT_TRUE(got == want) << "-@ " << threads << (extra.empty() ? "" : " -u");
        }
    }
}

THREAD_TEST(Threads, ThreadsCostMemoryOnlyAsTheDataNeedsIt)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory would be counted";
#else
    // The compressing threads' queue and the reading threads' ring are touched as blocks fill
    // them: a one-record output costs a few megabytes, however many threads, and reading a file
    // of many blocks no more than its ring.
    scratch_dir dir;
    const std::string one = dir.file("one.bam"), many = dir.file("many.bam");
    sam_text_to_bam(threaded_inputs::generated_sam_text({"-S", "-n", "1", "-s", "36"}), one);
    sam_text_to_bam(threaded_inputs::generated_sam_text({"-S", "-p", "-n", "30000", "-L", "200000", "-s", "37"}), many);
    ASSERT_GT(bgzf_raw_blocks(read_file(many)).size(), 40u);
    const std::string peak_file = dir.file("peak");
    auto peak_kib = [&](const std::vector<std::string>& args) {
        std::vector<std::string> run = {peak_file, CORVANE_BIN};
        run.insert(run.end(), args.begin(), args.end());
        const cli_result r = cli_run_program(std::string(CORVANE_TOOLS_BIN) + "/peak_rss", run);
        EXPECT_EQ(r.status, 0) << r.err;
        return std::stol(read_file(peak_file));
    };
    for (const char* threads : {"8", "32"}) {
        EXPECT_LT(peak_kib({"view", "-b", "-@", threads, "-o", dir.file("o.bam"), one}), 16000000 / 1024)
            << "view -b -@ " << threads << " of one record";
        EXPECT_LT(peak_kib({"view", "-c", "-@", threads, many}), 64 * 1024) << "view -c -@ " << threads;
    }
#endif
}
