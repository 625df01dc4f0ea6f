// The depth command run as a process: per-position counts of one and three generated inputs
// against a count made straight from their SAM text, with every filter, region and position
// list, and how bad input ends a run.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "cli/coverage_model.h"
#include "cli/mpileup_fixture.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

const char* const kUsage =
    "\n"
    "Usage: alnkit depth [options] in1.bam [in2.bam [...]]\n"
    "Options:\n"
    "   -b <bed>            list of positions or regions\n"
    "   -f <list>           list of input BAM filenames, one per line [null]\n"
    "   -l <int>            minQLen\n"
    "   -q <int>            base quality threshold\n"
    "   -Q <int>            mapping quality threshold\n"
    "   -r <chr:from-to>    region\n"
    "\n";

std::string random_seq(std::mt19937_64& rng, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// Reads the random generator does not make: overlapping mates, a read without qualities, a
// read without bases, a read whose CIGAR covers no reference.
std::vector<std::string> odd_reads(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const std::string q30(30, '?'), q20(20, '5');
    return {
        "pairA\t99\tchr1\t51\t60\t30M\t=\t61\t40\t" + random_seq(rng, 30) + "\t" + q30,
        "pairA\t147\tchr1\t61\t60\t10M2D20M\t=\t51\t-40\t" + random_seq(rng, 30) + "\t" + q30,
        "noqual\t0\tchr2\t31\t50\t20M\t*\t0\t0\t" + random_seq(rng, 20) + "\t*",
        "noseq\t0\tchr2\t41\t50\t10M5N10M\t*\t0\t0\t*\t*",
        "allins\t0\tchr3\t21\t50\t5S15I\t*\t0\t0\t" + random_seq(rng, 20) + "\t" + q20,
    };
}

// A reference and three inputs drawn from it, as SAM text and as indexed BAM files.
struct depth_data {
    scratch_dir dir;
    std::vector<mp_target> ref;
    std::vector<std::string> sams, bams;

    depth_data()
    {
        ref = mp_reference(7, {"chr1", "chr2", "chr3"}, 250, 450);
        for (int i = 0; i < 3; ++i) {
            std::string sam = mp_reads_sam(ref, 300 + (uint64_t)i);
            if (i == 0) sam = cov_sorted_with(sam, odd_reads(5));
            add(sam);
        }
    }
    std::string add(const std::string& sam, const std::set<long>& new_blocks = {})
    {
        const std::string path = dir.file("in" + std::to_string(bams.size()) + ".bam");
        write_bam(path, sam, {}, new_blocks);
        EXPECT_EQ(bam_index_build(path.c_str()), 0);
        sams.push_back(sam);
        bams.push_back(path);
        return path;
    }
};

cli_result depth(const std::vector<std::string>& opts, const std::vector<std::string>& inputs)
{
    std::vector<std::string> args{"depth"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return cli_run(args);
}

TEST(DepthCommand, Usage)
{
    cli_result r = cli_run({"depth"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
}

// A hand-made case the model must agree with too: mates overlapping, a deletion, a skip, and a
// base below -q. Positions 101-104: read a only; 105-106: both, b deleted at 106; 107-109: b
// with a skip at 108.
TEST(DepthCommand, SmallFixtureByHand)
{
    scratch_dir dir;
    const std::string sam =
        "@SQ\tSN:c\tLN:1000\n"
        "a\t99\tc\t101\t60\t6M\t=\t105\t9\tACGTAC\tIIII#I\n"
        "a\t147\tc\t105\t60\t1M1D1M1N1M\t=\t101\t-9\tAAA\tIII\n";
    write_bam(dir.file("s.bam"), sam);
    cli_result r = depth({"-q", "10"}, {dir.file("s.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "c\t101\t1\nc\t102\t1\nc\t103\t1\nc\t104\t1\nc\t105\t1\nc\t106\t1\n"
              "c\t107\t1\nc\t108\t0\nc\t109\t1\n");
    EXPECT_EQ(depth_model({sam},
                          [] {
                              depth_model_options o;
                              o.min_bq = 10;
                              return o;
                          }()),
              r.out);
}

// Without -r every reference is covered to its length, also past position 2^30 (1,073,741,824):
// reads planted just before, across and far past it, and on a short reference after the long
// one. The header alone makes the long reference; the file stays small.
TEST(DepthCommand, ReferenceLongerThan2To30IsCoveredToItsEnd)
{
    scratch_dir dir;
    struct planted {
        const char* ref;
        long pos;  // 1-based
        int len;   // bases, all matches
    };
    const planted reads[] = {
        {"long", 100, 2},        {"long", 1073741822, 4},   // 1-based 1073741822-1073741825: across 2^30
        {"long", 1073741824, 3}, {"long", 1999999990, 10},  // up to the reference's last base
        {"short", 5, 2},
    };
    std::string sam = "@SQ\tSN:long\tLN:1999999999\n@SQ\tSN:short\tLN:50\n";
    for (const planted& p : reads)
        sam += std::string("r\t0\t") + p.ref + "\t" + std::to_string(p.pos) + "\t60\t" + std::to_string(p.len) +
               "M\t*\t0\t0\t" + std::string((size_t)p.len, 'A') + "\t" + std::string((size_t)p.len, 'I') + "\n";
    write_bam(dir.file("long.bam"), sam);
    // The count of planted reads over each position, in file order.
    std::map<std::pair<int, long>, int> want;
    for (const planted& p : reads)
        for (long x = p.pos; x < p.pos + p.len; ++x) ++want[{std::string(p.ref) == "long" ? 0 : 1, x}];
    std::string expect;
    for (const auto& kv : want)
        expect += std::string(kv.first.first == 0 ? "long" : "short") + "\t" + std::to_string(kv.first.second) + "\t" +
                  std::to_string(kv.second) + "\n";
    cli_result r = depth({}, {dir.file("long.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expect);
    EXPECT_NE(expect.find("long\t1073741825\t2\n"), std::string::npos);
}

TEST(DepthCommand, CountsMatchTheModel)
{
    depth_data d;
    struct option_case {
        std::vector<std::string> args;
        int bq, mq, len;
    };
    const std::vector<option_case> cases = {
        {{}, 0, 0, 0},
        {{"-q", "20"}, 20, 0, 0},
        {{"-Q", "30"}, 0, 30, 0},
        {{"-l", "30"}, 0, 0, 30},
        {{"-q", "13", "-Q", "1", "-l", "20"}, 13, 1, 20},
    };
    for (size_t n_in : {1u, 3u}) {
        for (const option_case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.args) + " on " + std::to_string(n_in) + " inputs");
            const std::vector<std::string> bams(d.bams.begin(), d.bams.begin() + (long)n_in);
            const std::vector<std::string> sams(d.sams.begin(), d.sams.begin() + (long)n_in);
            depth_model_options o;
            o.min_bq = c.bq;
            o.min_mq = c.mq;
            o.min_len = c.len;
            const std::string want = depth_model(sams, o);
            ASSERT_FALSE(want.empty());
            cli_result r = depth(c.args, bams);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want);
        }
    }
}

TEST(DepthCommand, RegionsAndPositionLists)
{
    depth_data d;
    struct region_case {
        std::string region, name;
        int beg, end;  // 0-based, half-open
    };
    for (const region_case& c : std::vector<region_case>{{"chr2:101-200", "chr2", 100, 200},
                                                         {"chr1", "chr1", 0, 1 << 29},
                                                         {"chr3:300", "chr3", 299, 1 << 29},
                                                         {"chr3:300-", "chr3", 299, 1 << 29},
                                                         {"chr2:1,01-", "chr2", 100, 1 << 29}}) {
        SCOPED_TRACE(c.region);
        depth_model_options o;
        o.min_bq = 13;
        o.has_region = true;
        o.region_name = c.name;
        o.region_beg = c.beg;
        o.region_end = c.end;
        cli_result r = depth({"-q", "13", "-r", c.region}, d.bams);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, depth_model(d.sams, o));
    }
    // An interval that ends before it starts holds nothing.
    cli_result inverted = depth({"-r", "chr1:200-100"}, d.bams);
    EXPECT_EQ(inverted.status, 0);
    EXPECT_EQ(inverted.out, "");

    // BED intervals and single 1-based positions, mixed in one file; a name no input has.
    write_file(d.dir.file("list.bed"), "chr1\t10\t60\nchr2\t150\nchr3\t0\t5\nchr3\t200\t230\nchrZ\t1\t100\n");
    depth_model_options o;
    o.has_bed = true;
    o.bed = {{"chr1", {{10, 60}}}, {"chr2", {{149, 150}}}, {"chr3", {{0, 5}, {200, 230}}}};
    cli_result r = depth({"-b", d.dir.file("list.bed")}, d.bams);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string want = depth_model(d.sams, o);
    EXPECT_NE(want.find("chr2\t150\t"), std::string::npos);
    EXPECT_EQ(r.out, want);

    // -b and -r together; the inputs named by a list file (-f) instead of the command line.
    write_file(d.dir.file("inputs.txt"), d.bams[0] + "\n" + d.bams[1] + "\n" + d.bams[2] + "\n");
    o.has_region = true;
    o.region_name = "chr1";
    o.region_beg = 30;
    o.region_end = 1 << 29;
    cli_result both = depth({"-b", d.dir.file("list.bed"), "-r", "chr1:31", "-f", d.dir.file("inputs.txt")}, {});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out, depth_model(d.sams, o));
}

// Piles far above the 8,000 reads a pileup takes by default: 100,000 counted reads starting at
// one position in the first file (with duplicates, secondary alignments and low mapping
// qualities among them), 30,000 over ten starts in the second. Every read counts, whatever the
// filters, the region or the position list; the model caps nothing.
TEST(DepthCommand, PilesAboveTheDefaultCapCountEveryRead)
{
    scratch_dir dir;
    const std::string head = "@SQ\tSN:c\tLN:2000\n";
    std::mt19937_64 rng(46);
    auto read = [&](const std::string& name, int flag, int pos, int mapq) {
        std::string q(30, 'I');
        for (char& ch : q) ch = (char)(33 + rng() % 41);
        return name + "\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
               "\t12M3D18M\t*\t0\t0\t" + random_seq(rng, 30) + "\t" + q + "\n";
    };
    std::string a = head, b = head;
    int counted_at_101 = 0;
    for (int i = 0; i < 101000; ++i) {
        const int flag = i % 1000 == 7 ? 1024 : i % 1000 == 8 ? 256 : 0;
        const int mapq = i % 50 == 3 ? 10 : 60;
        if (!(flag & 0x704)) ++counted_at_101;
        a += read("a" + std::to_string(i), flag, 101, mapq);
    }
    for (int pos = 102; pos < 140; pos += 3) a += read("t" + std::to_string(pos), 0, pos, 60);
    for (int i = 0; i < 30000; ++i) b += read("b" + std::to_string(i), 0, 95 + i / 3000, i % 7 == 0 ? 5 : 60);
    ASSERT_GE(counted_at_101, 100000);
    const std::string fa = dir.file("a.bam"), fb = dir.file("b.bam");
    write_bam(fa, a);
    write_bam(fb, b);
    ASSERT_EQ(bam_index_build(fa.c_str()), 0);
    ASSERT_EQ(bam_index_build(fb.c_str()), 0);
    write_file(dir.file("list.bed"), "c\t100\t105\nc\t120\n");

    struct pile_case {
        std::vector<std::string> args;
        bool two_files;
        depth_model_options model;
    };
    depth_model_options region, bed, filters;
    region.has_region = true;
    region.region_name = "c";
    region.region_beg = 109;
    region.region_end = 125;
    bed.has_bed = true;
    bed.bed = {{"c", {{100, 105}, {119, 120}}}};
    filters.min_bq = 25;
    filters.min_mq = 20;
    const std::vector<pile_case> cases = {
        {{}, false, {}},
        {{}, true, {}},
        {{"-q", "25", "-Q", "20"}, true, filters},
        {{"-r", "c:110-125"}, true, region},
        {{"-b", dir.file("list.bed")}, true, bed},
    };
    for (const pile_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.two_files ? " on two files" : " on one file"));
        std::vector<std::string> sams{a}, bams{fa};
        if (c.two_files) sams.push_back(b), bams.push_back(fb);
        cli_result r = depth(c.args, bams);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, depth_model(sams, c.model));
    }
    // The pile's first position, counted here without the model: every read not masked.
    cli_result one = depth({}, {fa});
    EXPECT_EQ(one.out.substr(0, one.out.find('\n') + 1), "c\t101\t" + std::to_string(counted_at_101) + "\n");
}

TEST(DepthCommand, BadInputEndsWithStatusOne)
{
    depth_data d;
    struct failure_case {
        std::vector<std::string> args;
        std::string message;
    };
    write_bam(d.dir.file("noindex.bam"), d.sams[0]);
    const std::vector<failure_case> cases = {
        {{"-r", "chrX:1-100", d.bams[0]}, "no reference sequence matches the region 'chrX:1-100'"},
        {{"-b", d.dir.file("missing.bed"), d.bams[0]}, "fail to read the position list"},
        {{"-f", d.dir.file("missing.txt")}, ""},
        {{d.bams[0], d.dir.file("missing.bam")}, "fail to open"},
        {{"-r", "chr1", d.dir.file("noindex.bam")}, "fail to load the index"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        cli_result r = cli_run([&] {
            std::vector<std::string> a{"depth"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A cut input and one out of order stop the run: what was written is a prefix of the full
// output, never a line with missing reads.
TEST(DepthCommand, CutOrUnsortedInputStopsWithAPrefix)
{
    depth_data d;
    std::set<long> blocks;
    for (long k = 10; k < 200; k += 10) blocks.insert(k);
    const std::string blocked = d.add(d.sams[1], blocks);
    const std::string full = depth_model({d.sams[0], d.sams[1]}, {});
    const std::string bytes = read_file(blocked);
    write_file(d.dir.file("cut.bam"), bytes.substr(0, bytes.size() / 2));
    cli_result cut = depth({}, {d.bams[0], d.dir.file("cut.bam")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut.bam is truncated or damaged"), std::string::npos) << cut.err;
    EXPECT_LT(cut.out.size(), full.size());
    EXPECT_EQ(full.compare(0, cut.out.size(), cut.out), 0);

    // The records in reverse order: the pileup of that input fails.
    std::string bad;
    std::vector<std::string> recs;
    {
        std::istringstream in(d.sams[2]);
        std::string line;
        while (std::getline(in, line)) {
            if (line[0] == '@')
                bad += line + "\n";
            else
                recs.push_back(line);
        }
    }
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) bad += *it + "\n";
    write_bam(d.dir.file("unsorted.bam"), bad);
    cli_result u = depth({}, {d.dir.file("unsorted.bam")});
    EXPECT_EQ(u.status, 1);
    // The order is the cause, and all it says: the reads the pileup held when it stopped are no leak.
    EXPECT_EQ(u.err, "[bam_pileup_core] the input is not sorted (reads out of order)\n[main_depth] the pileup of " +
                         d.dir.file("unsorted.bam") + " failed; the output stops there\n");
}

// Inputs of one genome whose headers list the references in other orders, or not all of them, or
// one more: every input counts its reads by their reference's name. Against the model, which goes
// by names, and against the same reads under the first input's header.
TEST(DepthCommand, InputsListingTheReferencesOtherwiseCountByName)
{
    depth_data d;
    struct variant {
        std::string file, sam;
        bool indexed;
    };
    const std::vector<variant> variants = {
        {"reversed.bam", cov_reheaded(d.sams[1], {"chr3", "chr2", "chr1"}), true},  // read through its index
        {"nochr3.bam", cov_reheaded(d.sams[1], {"chr2", "chr1"}), true},
        {"nochr2.bam", cov_reheaded(d.sams[1], {"chr1", "chr3"}), false},  // in order: read from start to end
        {"chr4.bam",
         cov_sorted_with(d.sams[1],
                         {"@SQ\tSN:chr4\tLN:500", "x\t0\tchr4\t10\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII"}),
         false},
    };
    write_file(d.dir.file("list.bed"), "chr1\t10\t60\nchr2\t150\nchr3\t0\t300\nchr4\t0\t15\n");
    depth_model_options q13, region, bed;
    q13.min_bq = 13;
    region.has_region = true;
    region.region_name = "chr2";
    region.region_beg = 100;
    region.region_end = 200;
    bed.has_bed = true;
    bed.bed = {{"chr1", {{10, 60}}}, {"chr2", {{149, 150}}}, {"chr3", {{0, 300}}}, {"chr4", {{0, 15}}}};
    struct option_case {
        std::vector<std::string> args;
        depth_model_options model;
    };
    const std::vector<option_case> options = {
        {{}, {}}, {{"-q", "13"}, q13}, {{"-r", "chr2:101-200"}, region}, {{"-b", d.dir.file("list.bed")}, bed}};
    for (const variant& v : variants) {
        const std::string path = d.dir.file(v.file);
        write_bam(path, v.sam);
        if (v.indexed) {
            ASSERT_EQ(bam_index_build(path.c_str()), 0);
        }
        for (bool first : {false, true}) {
            const std::vector<std::string> bams =
                first ? std::vector<std::string>{path, d.bams[0]} : std::vector<std::string>{d.bams[0], path};
            const std::vector<std::string> sams =
                first ? std::vector<std::string>{v.sam, d.sams[0]} : std::vector<std::string>{d.sams[0], v.sam};
            for (const option_case& c : options) {
                if (!v.indexed && !c.args.empty() && c.args[0] == "-r") continue;
                SCOPED_TRACE(v.file + (first ? " first " : " second ") + ::testing::PrintToString(c.args));
                const std::string want = depth_model(sams, c.model);
                ASSERT_FALSE(want.empty());
                cli_result r = depth(c.args, bams);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, want);
            }
        }
    }
    // The same reads under the first input's header give the same lines.
    cli_result reversed = depth({}, {d.bams[0], d.dir.file("reversed.bam")});
    cli_result same = depth({}, {d.bams[0], d.bams[1]});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(reversed.out, same.out);
    EXPECT_NE(depth({}, {d.bams[0], d.dir.file("chr4.bam")}).out.find("chr4\t10\t0\t1\n"), std::string::npos);

    // Refused before any output: a reference of two lengths; another order without an index to
    // read it in, either because the shared references come in another order or because a
    // reference of the file's own comes before a shared one (chr2 before chr3, where the first
    // file lists only chr1 and chr3); a region the first input does not name.
    write_bam(d.dir.file("long2.bam"),
              cov_reheaded(d.sams[1], {"chr1", "chr2", "chr3"}, {{"chr2", (int)d.ref[1].bases.size() + 1}}));
    write_bam(d.dir.file("noindex.bam"), variants[0].sam);
    write_bam(d.dir.file("all3.bam"), d.sams[2]);
    const std::string nochr2 = d.dir.file("nochr2.bam"), all3 = d.dir.file("all3.bam");
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<refusal> refusals = {
        {{d.bams[0], d.dir.file("long2.bam")},
         "[main_depth] the reference sequence chr2 is " + std::to_string(d.ref[1].bases.size()) + " long in " +
             d.bams[0] + " but " + std::to_string(d.ref[1].bases.size() + 1) + " long in " + d.dir.file("long2.bam") +
             "\n"},
        {{d.bams[0], d.dir.file("noindex.bam")},
         "[main_depth] fail to load the index of " + d.dir.file("noindex.bam") +
             ": it lists the references in another order than " + d.bams[0] +
             ", and is read in that order through its index\n"},
        {{nochr2, all3},
         "[main_depth] fail to load the index of " + all3 + ": its reference chr2, which " + nochr2 +
             " lacks, comes after the references of " + nochr2 + " in the output, so " + all3 +
             " is read in that order through its index\n"},
        {{nochr2, nochr2, all3},
         "[main_depth] fail to load the index of " + all3 +
             ": its reference chr2, which the files before it lack, comes after their references in the output, "
             "so " +
             all3 + " is read in that order through its index\n"},
        // The shared chr3 before chr1 (its own chr2 between them): the shared ones are out of order.
        {{nochr2, d.dir.file("noindex.bam")},
         "[main_depth] fail to load the index of " + d.dir.file("noindex.bam") +
             ": it lists the references in another order than " + nochr2 +
             ", and is read in that order through its index\n"},
        {{"-r", "chr3", d.dir.file("nochr3.bam"), d.bams[0]},
         "[main_depth] no reference sequence matches the region 'chr3'\n"},
    };
    for (const refusal& x : refusals) {
        SCOPED_TRACE(::testing::PrintToString(x.args));
        cli_result r = depth({}, x.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), x.err.size());
        EXPECT_EQ(r.err.substr(r.err.size() - x.err.size()), x.err);  // after the index loader's own line
    }
}

}  // namespace
