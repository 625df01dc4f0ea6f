// The bedcov command run as a process: per-line sums of one and three generated inputs against
// sums made straight from their SAM text, the lines it refuses, and how bad input ends a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "cli/coverage_model.h"
#include "cli/mpileup_fixture.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

// Three indexed BAM inputs over one set of references, each kept with the SAM text it was made
// from. sams[i] and bams[i] belong together: the expected sums come from the text and the actual
// ones from the file. The seeds are fixed, so each test starts from the same data.
struct bedcov_data {
    scratch_dir dir;
    std::vector<mp_target> ref;
    std::vector<std::string> sams, bams;

    bedcov_data()
    {
        ref = mp_reference(9, {"chr1", "chr2", "chr3"}, 300, 500);
        for (int i = 0; i < 3; ++i) add(mp_reads_sam(ref, 700 + (uint64_t)i), {});
    }
    // The name is taken from the number of inputs so far, in0.bam, in1.bam and so on, so a later
    // call in a test does not overwrite an earlier input. The index is built at once because
    // bedcov refuses an input without one.
    std::string add(const std::string& sam, const std::set<long>& new_blocks)
    {
        const std::string path = dir.file("in" + std::to_string(bams.size()) + ".bam");
        write_bam(path, sam, {}, new_blocks);
        EXPECT_EQ(bam_index_build(path.c_str()), 0);
        sams.push_back(sam);
        bams.push_back(path);
        return path;
    }
};

// Options come first, then the BED file, then the inputs, whose order is also the order of the sum
// columns.
cli_result bedcov(const std::vector<std::string>& opts, const std::string& bed, const std::vector<std::string>& bams)
{
    std::vector<std::string> args{"bedcov"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(bed);
    args.insert(args.end(), bams.begin(), bams.end());
    return cli_run(args);
}

TEST(BedcovCommand, Usage)
{
    // A BED file alone is not enough: without at least one input the command prints its usage and
    // ends with 1, as it does without arguments.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"bedcov"}, {"bedcov", "x.bed"}}) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: alnkit bedcov <in.bed> <in1.bam> [...]\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(BedcovCommand, SumsMatchTheModel)
{
    bedcov_data d;
    struct line_case {
        std::string name;
        int beg, end;
        // It begins with its own tab, because it is joined directly to the end column both in the
        // BED file and in the expected output, where the sums follow it.
        std::string rest;  // text after the end, kept in the output
    };
    std::vector<line_case> lines = {
        {"chr1", 0, 10, ""},
        {"chr1", 0, 1000, "\tname\t0\t+"},  // past the reference end
        {"chr2", 137, 138, ""},
        {"chr3", 50, 50, ""},              // empty
        {"chr3", 200, 100, "\tinverted"},  // end before start
        {"chr2", 0, 2147483647, ""},
    };
    // The fixed seed gives the same lines in each run. Starts are 0 to 479 and lengths 1 to 120,
    // so ends go up to 599 and some lines may reach past their reference.
    std::mt19937_64 rng(3);
    for (int k = 0; k < 40; ++k) {
        const int beg = (int)(rng() % 480), len = 1 + (int)(rng() % 120);
        lines.push_back({"chr" + std::to_string(1 + rng() % 3), beg, beg + len, k % 5 == 0 ? "\tx" : ""});
    }
    std::string bed;
    for (size_t k = 0; k < lines.size(); ++k) {
        const line_case& l = lines[k];
        // Every fourth line, from the second on, ends in a carriage return and a line break. The
        // expected output has a plain line break throughout, so the carriage return must not end
        // up in the kept text or the last number.
        bed += l.name + "\t" + std::to_string(l.beg) + "\t" + std::to_string(l.end) + l.rest +
               (k % 4 == 1 ? "\r\n" : "\n");
    }
    write_file(d.dir.file("r.bed"), bed);
    write_file(d.dir.file("r.bed.gz"), gzip_bytes(bed));
    std::vector<cov_sam> parsed;
    for (const std::string& s : d.sams) parsed.push_back(cov_parse(s));
    for (int min_mq : {0, 25}) {
        for (size_t n_in : {1u, 3u}) {
            std::string want;
            // Guards against a test that proves nothing: if all sums were 0, a command that
            // counted no reads would match the model as well.
            bool some_nonzero = false;
            for (const line_case& l : lines) {
                want += l.name + "\t" + std::to_string(l.beg) + "\t" + std::to_string(l.end) + l.rest;
                for (size_t i = 0; i < n_in; ++i) {
                    // The empty and the inverted line go through the model like the others, so
                    // bedcov must print them with their sums and not report them as errors.
                    const int64_t s = bedcov_model(parsed[i], l.name, l.beg, l.end, min_mq);
                    some_nonzero = some_nonzero || s > 0;
                    want += "\t" + std::to_string(s);
                }
                want += "\n";
            }
            ASSERT_TRUE(some_nonzero);
            // The first n_in inputs, matching the parsed texts summed above, so column i of the
            // output belongs to the same reads on both sides.
            const std::vector<std::string> bams(d.bams.begin(), d.bams.begin() + (long)n_in);
            for (const std::string& file : {std::string("r.bed"), std::string("r.bed.gz")}) {
                SCOPED_TRACE(file + " -Q " + std::to_string(min_mq) + " on " + std::to_string(n_in) + " inputs");
                cli_result r = bedcov({"-Q", std::to_string(min_mq)}, d.dir.file(file), bams);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, want);
            }
        }
    }
}

// Inputs of one genome whose headers list the references in other orders, or not all of them, or
// one more: every input sums its reads by their reference's name, and a line is an error only
// when no input has its reference. Against the model, which goes by names, and against the same
// reads under the first input's header.
TEST(BedcovCommand, InputsListingTheReferencesOtherwiseSumByName)
{
    bedcov_data d;
    struct variant {
        std::string file, sam;
    };
    // All three carry the reads of the second input. In the first the references have other
    // numbers, in the second chr3 is gone with its number, and in the third there is a chr4 with
    // one read of its own.
    const std::vector<variant> variants = {
        {"reversed.bam", cov_reheaded(d.sams[1], {"chr3", "chr2", "chr1"})},
        {"nochr3.bam", cov_reheaded(d.sams[1], {"chr2", "chr1"})},
        {"chr4.bam", cov_sorted_with(d.sams[1], {"@SQ\tSN:chr4\tLN:500",
                                                 "x\t0\tchr4\t10\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII"})},
    };
    struct line_case {
        std::string name;
        int beg, end;
    };
    // chr4 is known to one variant only and chrZ to no input, so chrZ is an error in all runs and
    // chr4 in those without chr4.bam. chr3 is missing from nochr3.bam but known to the other
    // input, so its line is still printed.
    std::vector<line_case> lines = {{"chr4", 0, 100}, {"chrZ", 0, 10}, {"chr3", 0, 500}};
    std::mt19937_64 rng(5);
    for (int k = 0; k < 30; ++k) {
        const int beg = (int)(rng() % 480);
        lines.push_back({"chr" + std::to_string(1 + rng() % 3), beg, beg + 1 + (int)(rng() % 120)});
    }
    std::string bed;
    for (const line_case& l : lines) bed += l.name + "\t" + std::to_string(l.beg) + "\t" + std::to_string(l.end) + "\n";
    write_file(d.dir.file("r.bed"), bed);
    for (const variant& v : variants) {
        const std::string path = d.dir.file(v.file);
        write_bam(path, v.sam);
        ASSERT_EQ(bam_index_build(path.c_str()), 0);
        // Both orders are run because a lookup that used the first header alone would pass with
        // the fuller header in front and fail with it behind.
        for (bool first : {false, true}) {
            SCOPED_TRACE(v.file + (first ? " first" : " second"));
            const std::vector<std::string> bams =
                first ? std::vector<std::string>{path, d.bams[0]} : std::vector<std::string>{d.bams[0], path};
            const std::vector<cov_sam> in = first ? std::vector<cov_sam>{cov_parse(v.sam), cov_parse(d.sams[0])}
                                                  : std::vector<cov_sam>{cov_parse(d.sams[0]), cov_parse(v.sam)};
            std::string want, want_err;
            for (const line_case& l : lines) {
                const std::string text = l.name + "\t" + std::to_string(l.beg) + "\t" + std::to_string(l.end);
                bool known = false;
                for (const cov_sam& s : in)
                    known = known || std::find(s.targets.begin(), s.targets.end(), l.name) != s.targets.end();
                // A line that no input knows goes to the error output alone and leaves no trace in
                // the sums; the run goes on and still ends with 0.
                if (!known) {
                    want_err += "Errors in BED line '" + text + "'\n";
                    continue;
                }
                want += text;
                for (const cov_sam& s : in) want += "\t" + std::to_string(bedcov_model(s, l.name, l.beg, l.end, 0));
                want += "\n";
            }
            cli_result r = bedcov({}, d.dir.file("r.bed"), bams);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, want_err);
            EXPECT_EQ(r.out, want);
        }
    }
    // The same reads under the first input's header give the same lines.
    cli_result reversed = bedcov({}, d.dir.file("r.bed"), {d.bams[0], d.dir.file("reversed.bam")});
    cli_result same = bedcov({}, d.dir.file("r.bed"), {d.bams[0], d.bams[1]});
    EXPECT_EQ(reversed.out, same.out);
    // The chr4 read starts at position 10 and spans 10 bases, [9, 19) counted from 0, which lies
    // wholly inside the line. The first input has no chr4 and gives 0, so the columns are 0 and
    // 10.
    EXPECT_NE(bedcov({}, d.dir.file("r.bed"), {d.bams[0], d.dir.file("chr4.bam")}).out.find("chr4\t0\t100\t0\t10\n"),
              std::string::npos);

    // A reference of two lengths is refused before any line.
    const int len2 = (int)d.ref[1].bases.size();
    // Names and order stay the same and just the length of chr2 grows by 1, so the refusal can
    // come from the length alone. The message gives the inputs in command line order.
    write_bam(d.dir.file("long2.bam"), cov_reheaded(d.sams[1], {"chr1", "chr2", "chr3"}, {{"chr2", len2 + 1}}));
    ASSERT_EQ(bam_index_build(d.dir.file("long2.bam").c_str()), 0);
    cli_result r = bedcov({}, d.dir.file("r.bed"), {d.bams[0], d.dir.file("long2.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[main_bedcov] the reference sequence chr2 is " + std::to_string(len2) + " long in " + d.bams[0] +
                         " but " + std::to_string(len2 + 1) + " long in " + d.dir.file("long2.bam") + "\n");
}

// Ten reads covering [0, 10) give 100; a read reaching into a line counts only inside it.
TEST(BedcovCommand, SmallFixtureByHand)
{
    scratch_dir dir;
    std::string sam = "@SQ\tSN:chr1\tLN:100\n";
    for (int i = 0; i < 10; ++i)
        sam += "r" + std::to_string(i) + "\t0\tchr1\t1\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
    sam += "s\t0\tchr1\t6\t60\t2M3D5M\t*\t0\t0\tACGTACG\tIIIIIII\n";  // covers [5, 15)
    write_bam(dir.file("a.bam"), sam);
    ASSERT_EQ(bam_index_build(dir.file("a.bam").c_str()), 0);
    write_file(dir.file("r.bed"), "chr1\t0\t10\nchr1\t8\t12\textra\tfields\nchr1\t14\t20\n");
    cli_result r = bedcov({}, dir.file("r.bed"), {dir.file("a.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    // For [0, 10) the ten reads give 100 and s adds positions 5 to 9: 105. For [8, 12) they give
    // 10 x 2 and s adds 4, since the deleted positions 7 to 9 count as covered: 24. For [14, 20)
    // the last base of s, at 14, gives 1.
    EXPECT_EQ(r.out, "chr1\t0\t10\t105\nchr1\t8\t12\textra\tfields\t24\nchr1\t14\t20\t1\n");
}

TEST(BedcovCommand, MalformedLinesAreReportedAndSkipped)
{
    bedcov_data d;
    const std::vector<std::string> bad = {
        "chr1 0 10",                     // no tab
        "chrZ\t0\t10",                   // unknown reference
        "chr1\t0\t10x",                  // non-digit in the end
        "chr1\t0x\t10",                  // non-digit in the start
        "chr1\t\t10",                    // empty start
        "chr1\t5\t",                     // empty end
        "chr1\t5",                       // no end
        "chr1\t-5\t10",                  // sign
        "chr1\t2147483648\t2147483649",  // beyond 32 bits
        "chr1\t0\t99999999999",
    };
    // Good lines stand before and after the bad ones, which shows that a refused line neither ends
    // the run nor spoils the next.
    std::string bed = "chr1\t0\t10\n";
    for (const std::string& l : bad) bed += l + "\n";
    bed += "chr2\t5\t9";  // the last line without a line break
    write_file(d.dir.file("r.bed"), bed);
    const cov_sam s = cov_parse(d.sams[0]);
    cli_result r = bedcov({}, d.dir.file("r.bed"), {d.bams[0]});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "chr1\t0\t10\t" + std::to_string(bedcov_model(s, "chr1", 0, 10, 0)) + "\nchr2\t5\t9\t" +
                         std::to_string(bedcov_model(s, "chr2", 5, 9, 0)) + "\n");
    std::string want_err;
    // The message repeats the whole line as it was read, and the messages come in the order of the
    // lines.
    for (const std::string& l : bad) want_err += "Errors in BED line '" + l + "'\n";
    EXPECT_EQ(r.err, want_err);
}

TEST(BedcovCommand, BadInputs)
{
    bedcov_data d;
    write_file(d.dir.file("r.bed"), "chr1\t0\t100\nchr2\t0\t100\nchr3\t0\t100\n");
    // Written without the index step that add does, so the file is readable but has no index
    // beside it.
    write_bam(d.dir.file("noindex.bam"), d.sams[0]);

    // An input without index, or missing: status 2.
    for (const std::string& name : {d.dir.file("noindex.bam"), d.dir.file("missing.bam")}) {
        // The first input is good, so the empty output shows that inputs are checked before a line
        // is summed: one bad input refuses the whole run.
        cli_result r = bedcov({}, d.dir.file("r.bed"), {d.bams[0], name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string last = "ERROR: fail to open index BAM file '" + name + "'\n";
        ASSERT_GE(r.err.size(), last.size());
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);  // after the library's own line
    }
    cli_result nobed = bedcov({}, d.dir.file("missing.bed"), {d.bams[0]});
    // Only the file name is looked for, as the reason after it is worded by the system. The status
    // is 1 here, not the 2 of an index that can't be opened.
    EXPECT_EQ(nobed.status, 1);
    EXPECT_NE(nobed.err.find("missing.bed"), std::string::npos);

    // An input cut short: the lines before are printed, not the one being summed.
    std::set<long> blocks;
    for (long k = 5; k < 200; k += 5) blocks.insert(k);
    const std::string blocked = d.add(d.sams[1], blocks);
    const std::string bytes = read_file(blocked);
    write_file(d.dir.file("cut.bam"), bytes.substr(0, bytes.size() * 3 / 4));
    // The cut file gets the index of the whole one. The run thus gets past opening and fails while
    // reading, when the index leads to data in the missing last quarter.
    write_file(d.dir.file("cut.bam.bai"), read_file(blocked + ".bai"));
    cli_result full = bedcov({}, d.dir.file("r.bed"), {d.bams[0], blocked});
    ASSERT_EQ(full.status, 0);
    cli_result cut = bedcov({}, d.dir.file("r.bed"), {d.bams[0], d.dir.file("cut.bam")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut.bam is truncated or damaged"), std::string::npos) << cut.err;
    EXPECT_LT(cut.out.size(), full.out.size());
    // Together with the smaller size this makes the cut output a true beginning of the full one:
    // the sums printed before the damage are right, and no wrong sum follows them.
    EXPECT_EQ(full.out.compare(0, cut.out.size(), cut.out), 0);
}

}  // namespace
