// The view command's record filters and sub-sampling, run in-process over generated SAM and BAM
// and judged against filters written here over the SAM text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "bam/bam_index.h"
#include "commands/sam_view_fixture.h"

namespace {

// Read group -> library, from the @RG lines.
std::map<std::string, std::string> libraries(const sam_text& t)
{
    std::map<std::string, std::string> lib;
    for (const std::string& h : t.header) {
        // The TAB is part of the comparison, so only lines whose type is exactly @RG get through.
        if (h.compare(0, 4, "@RG\t") != 0) continue;
        std::string id, lb;
        for (const std::string& f : split_tabs(h)) {
            if (f.compare(0, 3, "ID:") == 0) id = f.substr(3);
            if (f.compare(0, 3, "LB:") == 0) lb = f.substr(3);
        }
        // Storing after the whole line is read lets ID and LB come in either order.
        lib[id] = lb;
    }
    return lib;
}

// Starts from the first character, then multiplies by 31 and adds each next one, wrapping modulo
// 2^32: "ab" gives 97 * 31 + 98 = 3105. The casts through signed char sign-extend, so a byte of
// 0xFF adds 0xFFFFFFFF on every platform, whether or not plain char is signed. An empty name gives
// 0, because name[0] is then the terminator.
uint32_t hash_rule(const std::string& name)
{
    uint32_t h = (uint32_t)(int)(signed char)name[0];
    for (size_t i = 1; i < name.size(); ++i) h = 31 * h + (uint32_t)(int)(signed char)name[i];
    return h;
}

// MurmurHash3's 32-bit finaliser.
uint32_t fmix(uint32_t h)
{
    // Each step can be undone (a xor with its own shifted bits, a product with an odd constant
    // modulo 2^32), so two different hashes never mix to the same value.
    h = (h ^ (h >> 16)) * 0x85ebca6bu;
    h = (h ^ (h >> 13)) * 0xc2b2ae35u;
    return h ^ (h >> 16);
}

// Mixes the name hash, xors in the seed and mixes again, so that the seed changes which names fall
// below the limit. Dividing by 2^32 gives a value from 0 up to but not including 1. Only the name
// and seed enter, so mates share one verdict. A fraction of 0 would keep nothing here, while the
// command keeps everything then; that case is therefore not judged by this rule.
bool kept_by_rule(const std::string& name, uint32_t seed, double frac)
{
    return (double)fmix(fmix(hash_rule(name)) ^ seed) / 4294967296.0 < frac;
}

// Gives each test its own scratch directory with the same generated records as SAM, as indexed BAM
// and as parsed text. The text is what expectations are computed from; the two files are what the
// command reads.
struct view_fixture : ::testing::Test {
    scratch_dir dir;
    // These initialisers call dir.file, and members are initialised in order of declaration, so
    // dir has to stay declared first.
    std::string sam_path = dir.file("in.sam"), bam_path = dir.file("in.bam"), out = dir.file("out.sam");
    sam_text text;
    void SetUp() override
    {
        // Fixed arguments, so every test in the fixture sees the same 600 records.
        const std::string sam = view_fixture_sam(600, 11);
        write_file(sam_path, sam);
        text = split_sam(sam);
        // The BAM is made by the view command itself, and the index needs the finished file, hence
        // this order. A fatal failure in SetUp keeps the test body from running on missing input.
        ASSERT_EQ(run_view({"-S", "-b", "-o", bam_path, sam_path}).status, 0);
        ASSERT_EQ(bam_index_build(bam_path.c_str()), 0);
    }
    // The records the view command writes for `args`, from SAM and from BAM input (which must
    // agree).
    std::string kept(const std::vector<std::string>& args)
    {
        std::string results[2];
        for (int bam = 0; bam < 2; ++bam) {
            std::vector<std::string> a = args;
            // Only the SAM round gets -S. The options go before the input path, which is added
            // last.
            if (!bam) a.insert(a.begin(), "-S");
            a.insert(a.end(), {"-o", out, bam ? bam_path : sam_path});
            view_result r = run_view(a);
            EXPECT_EQ(r.status, 0) << r.err;
            // Both rounds write to the same path, so the first output has to be read before the
            // second run replaces it.
            results[bam] = read_file(out);
        }
        EXPECT_EQ(results[0], results[1]);
        return results[1];
    }
};

// 0-based start and the reference end as the library computes it: the lengths of M, D, N, = and
// X after the start.
int64_t start_of(const sam_rec& r) { return std::stoll(r.f[3]) - 1; }
// The end is exclusive: POS 101 with 10M2D20M starts at 100 and ends at 100 + 32 = 132. A CIGAR of
// "*" adds nothing, so such a record ends where it starts.
int64_t calend_of(const sam_rec& r) { return start_of(r) + cigar_ref_span(r.f[5]); }

struct interval {
    std::string ref;
    int64_t beg, end;  // 0-based, half-open
};

// Both ends are half-open, so a record ending exactly at beg does not overlap. A record without a
// CIGAR has length 0 here: at start 7000 it misses the interval 7000 to 7001, since 7000 > 7000 is
// false.
bool overlaps_any(const sam_rec& r, const std::vector<interval>& list)
{
    for (const interval& i : list)
        if (r.f[2] == i.ref && calend_of(r) > i.beg && start_of(r) < i.end) return true;
    return false;
}

// Runs each option set through the command and compares the output, line for line, with what a
// predicate over the SAM text keeps. The predicates restate the options' meaning without calling
// the command's code.
TEST_F(view_fixture, FiltersAgreeWithTheTextFilters)
{
    const auto lib = libraries(text);
    auto library_of = [&](const sam_rec& r) {
        bool has;
        std::string rg = r.tag("RG", &has);
        auto it = lib.find(rg);
        return has && it != lib.end() ? it->second : std::string("<none>");
    };
    auto rg_is = [](const sam_rec& r, std::set<std::string> ids) {
        bool has;
        std::string rg = r.tag("RG", &has);
        return !has || ids.count(rg) > 0;  // records without RG are not judged by read group
    };
    // Identifiers are separated by any mix of spaces, tabs and line breaks, and rg9 is listed
    // twice; the list must still act as the plain set of rg1 and rg9.
    write_file(dir.file("groups.txt"), "rg9\n  rg1\trg9\n");
    // A BED range, a single 1-based position, an end before its start (the position again).
    write_file(dir.file("regions.bed"), "chr1\t1000\t4000\nchr2\t7001\nchr3 9001 50\nchr3\t12000\t12500\textra\n");
    // The intervals the four BED lines must turn into. The lone 7001 becomes 7000 to 7001, "9001
    // 50" becomes 9000 to 9001, columns may be split by spaces, and the fourth column has no
    // effect.
    const std::vector<interval> bed = {
        {"chr1", 1000, 4000}, {"chr2", 7000, 7001}, {"chr3", 9000, 9001}, {"chr3", 12000, 12500}};
    // Records without a reference pass the BED filter; it only drops those placed outside the
    // listed ranges.
    auto in_bed = [&](const sam_rec& r) { return r.f[2] == "*" || overlaps_any(r, bed); };
    struct filter_case {
        std::vector<std::string> args;
        std::function<bool(const sam_rec&)> keep;
    };
    // -f wants all of its bits set and -F wants none of them. Flag values may be hexadecimal,
    // decimal or octal: "020" is 16, the 0x10 bit. With both -R and -r given, the expected set is
    // the -r group alone.
    const std::vector<filter_case> cases = {
        {{}, [](const sam_rec&) { return true; }},
        {{"-f", "0x40"}, [](const sam_rec& r) { return (r.flag() & 0x40) != 0; }},
        {{"-f", "3", "-F", "020"}, [](const sam_rec& r) { return (r.flag() & 3) == 3 && !(r.flag() & 0x10); }},
        {{"-F", "0x904"}, [](const sam_rec& r) { return !(r.flag() & 0x904); }},
        {{"-q", "30"}, [](const sam_rec& r) { return r.mapq() >= 30; }},
        {{"-q", "30", "-F", "4", "-f", "0x80"},
         [](const sam_rec& r) { return r.mapq() >= 30 && !(r.flag() & 4) && (r.flag() & 0x80); }},
        {{"-l", "lib2"}, [&](const sam_rec& r) { return library_of(r) == "lib2"; }},
        {{"-r", "rg2"}, [&](const sam_rec& r) { return rg_is(r, {"rg2"}); }},
        // A record with an RG tag is judged by it alone; one without by its library, which it lacks.
        {{"-r", "rg1", "-l", "lib2"},
         [&](const sam_rec& r) {
             // The call has to stay left of &&, because it sets has before has is read.
             bool has;
             return r.tag("RG", &has) == "rg1" && has;
         }},
        {{"-R", dir.file("groups.txt")},
         [&](const sam_rec& r) {
             return rg_is(r, {"rg1", "rg9"});
         }},
        {{"-R", dir.file("groups.txt"), "-r", "rg2"}, [&](const sam_rec& r) { return rg_is(r, {"rg2"}); }},
        {{"-m", "103"}, [](const sam_rec& r) { return cigar_qlen_with_clips(r.f[5]) >= 103; }},
        {{"-L", dir.file("regions.bed")}, in_bed},
        {{"-L", dir.file("regions.bed"), "-F", "4", "-s", "0.5"},
         [&](const sam_rec& r) { return in_bed(r) && !(r.flag() & 4) && kept_by_rule(r.name(), 0, 0.5); }},
        {{"-m", "103", "-q", "5"},
         [](const sam_rec& r) { return cigar_qlen_with_clips(r.f[5]) >= 103 && r.mapq() >= 5; }},
    };
    // Each case is checked twice: the records written from SAM and BAM, then the number printed by
    // -c.
    for (const filter_case& c : cases) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        const std::string expected = join_lines(text.recs, c.keep);
        EXPECT_EQ(kept(c.args), expected) << "view " << args;
        std::vector<std::string> count = c.args;
        // With -c the command prints only a number, which must equal the count of line breaks in
        // the expected text, one per record.
        count.insert(count.end(), {"-c", bam_path});
        EXPECT_EQ(run_view(count).out, std::to_string(std::count(expected.begin(), expected.end(), '\n')) + "\n")
            << "view -c " << args;
    }
    // The cases above must not be vacuous.
    EXPECT_NE(join_lines(text.recs, [&](const sam_rec& r) { return library_of(r) == "lib2"; }), "");
    EXPECT_NE(join_lines(text.recs, [](const sam_rec& r) { return cigar_qlen_with_clips(r.f[5]) > 100; }), "");
    // Every BED interval has to be hit by some record, or a wrongly parsed line could go
    // unnoticed.
    for (const interval& i : bed)
        EXPECT_NE(join_lines(text.recs, [&](const sam_rec& r) { return overlaps_any(r, {i}); }), "") << i.ref << i.beg;
}

// Regions read through the index: each region in turn, a record once per region it overlaps.
TEST_F(view_fixture, RegionsAgreeWithTheTextFilter)
{
    // The iterator's overlap test: records without a CIGAR cover one base.
    auto in_region = [](const sam_rec& r, const interval& i) {
        // This differs from calend_of on purpose: a record at start 2999 without a CIGAR ends at
        // 3000 here and so lies in chr2:3000-3000, while under the BED rule it would have no
        // length.
        const int64_t end = r.f[5] == "*" ? start_of(r) + 1 : calend_of(r);
        return r.f[2] == i.ref && end > i.beg && start_of(r) < i.end;
    };
    // Stands for an open end: 536,870,912 lies far beyond the coordinates used here.
    const int64_t all = 1 << 29;
    // Region text is 1-based with both ends included, the expected intervals 0-based and
    // half-open, so only the start shifts: "chr2:1,000-5,000" becomes 999 to 5000, its commas
    // ignored. A region whose end is before its start, chr1:3000-2000, yields no records and no
    // error, so it has no interval here. An empty keep means no further filter.
    const struct {
        std::vector<std::string> opts, regions;
        std::vector<interval> expect;
        std::function<bool(const sam_rec&)> keep;
    } cases[] = {
        {{}, {"chr1"}, {{"chr1", 0, all}}, {}},
        {{}, {"chr2:1,000-5,000"}, {{"chr2", 999, 5000}}, {}},
        {{}, {"chr3:8000"}, {{"chr3", 7999, all}}, {}},
        // An empty end is the end of the reference, as no end is.
        {{}, {"chr3:8000-"}, {{"chr3", 7999, all}}, {}},
        {{}, {"chr1:1,700-", "chr2:1-"}, {{"chr1", 1699, all}, {"chr2", 0, all}}, {}},
        {{},
         {"chr1:100-4000", "chr1:2000-9000", "chr2:3000-3000"},
         {{"chr1", 99, 4000}, {"chr1", 1999, 9000}, {"chr2", 2999, 3000}},
         {}},
        {{}, {"chr1:3000-2000", "chr2:5000-6000"}, {{"chr2", 4999, 6000}}, {}},
        {{"-q", "20", "-F", "0x10"},
         {"chr2", "chr1:5000-8000"},
         {{"chr2", 0, all}, {"chr1", 4999, 8000}},
         [](const sam_rec& r) { return r.mapq() >= 20 && !(r.flag() & 0x10); }},
    };
    for (const auto& c : cases) {
        std::string expected;
        // Appending region by region fixes both order and repeats: a chr1 record at 3000 lies in
        // 100-4000 and in 2000-9000, so it is expected twice.
        for (const interval& i : c.expect)
            expected +=
                join_lines(text.recs, [&](const sam_rec& r) { return in_region(r, i) && (!c.keep || c.keep(r)); });
        std::vector<std::string> args = c.opts;
        args.insert(args.end(), {"-o", out, bam_path});
        args.insert(args.end(), c.regions.begin(), c.regions.end());
        view_result r = run_view(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Nothing may be reported, not even for the region whose end precedes its start.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(out), expected) << c.regions[0];
        EXPECT_NE(expected, "") << c.regions[0];
        // Counting follows the same rule as writing: a record in two regions counts twice.
        args = c.opts;
        args.insert(args.end(), {"-c", bam_path});
        args.insert(args.end(), c.regions.begin(), c.regions.end());
        EXPECT_EQ(run_view(args).out, std::to_string(std::count(expected.begin(), expected.end(), '\n')) + "\n");
    }

    // A region naming no reference is an error naming it: the other regions are still output
    // (and counted) in full, and the status is 1.
    const std::string chr3_part = join_lines(text.recs, [&](const sam_rec& x) {
        // The 0-based form of chr3:9000-9100, the one valid region in each case below.
        return in_region(x, {"chr3", 8999, 9100});
    });
    ASSERT_NE(chr3_part, "");
    auto unknown = [](const char* reg) {
        return std::string("[main_samview] no reference sequence matches the region '") + reg + "'\n";
    };
    // The bad region comes first, last, and on both sides of the good one, so an error must
    // neither stop later regions nor discard earlier output. "chr" and "chr33" check that a name
    // has to match in full, not as a prefix or an extension of a real one. Only the form with a
    // range draws the extra line from bam_parse_region.
    const struct {
        std::vector<std::string> regions;
        std::string err;
    } unknown_cases[] = {
        {{"chrZ", "chr3:9000-9100"}, unknown("chrZ")},
        {{"chr3:9000-9100", "chrZ:1-100"},
         "[bam_parse_region] fail to determine the sequence name.\n" + unknown("chrZ:1-100")},
        {{"chr", "chr3:9000-9100", "chr33"}, unknown("chr") + unknown("chr33")},
    };
    for (const auto& c : unknown_cases) {
        SCOPED_TRACE(c.regions[0]);
        std::vector<std::string> args = {"-o", out, bam_path};
        args.insert(args.end(), c.regions.begin(), c.regions.end());
        view_result r = run_view(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(out), chr3_part);
        // The same regions with -c: the count still covers the valid region although the status is
        // 1.
        args = {"-c", bam_path};
        args.insert(args.end(), c.regions.begin(), c.regions.end());
        r = run_view(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::to_string(std::count(chr3_part.begin(), chr3_part.end(), '\n')) + "\n");
    }
    view_result r;

    // Regions need an index.
    write_file(dir.file("copy.bam"), read_file(bam_path));
    // The copy has the same bytes but no index beside it, so only the lookup of the index can make
    // this run fail.
    r = run_view({"-c", dir.file("copy.bam"), "chr1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "[bam_index_load] fail to load BAM index.\n"
              "[main_samview] random alignment retrieval only works for indexed BAM files.\n");
    // A failed run must not print a count, not even 0.
    EXPECT_EQ(r.out, "");
}

// Checks the exact subset against kept_by_rule, not only its size, so a change to the hash, the
// mixing or the seeding shows up as a difference here.
TEST_F(view_fixture, SubsamplingFollowsTheNameHash)
{
    // Seed 0 is used as it is; another integer part seeds the C library's generator, whose first
    // value becomes the seed.
    auto seed_of = [](unsigned integer_part) {
        // Seeding the same C library in the same process yields the number the command gets, so no
        // library-specific value has to be written down.
        if (integer_part == 0) return 0u;
        std::srand(integer_part);
        return (uint32_t)std::rand();
    };
    // The argument packs two values: "7.4" is seed part 7 with fraction 0.4, and "0.05" is seed
    // part 0 with fraction 0.05.
    const struct {
        std::string arg;
        unsigned integer_part;
        double frac;
    } cases[] = {{"0.4", 0, 0.4}, {"7.4", 7, 0.4}, {"0.05", 0, 0.05}, {"123.9", 123, 0.9}};
    for (const auto& c : cases) {
        const uint32_t seed = seed_of(c.integer_part);
        const std::string got = kept({"-s", c.arg});
        EXPECT_EQ(got, join_lines(text.recs, [&](const sam_rec& r) { return kept_by_rule(r.name(), seed, c.frac); }))
            << "-s " << c.arg;
        // Both mates or neither.
        std::map<std::string, int> in, out;
        // The counts are compared per name: a template that appears in the output must have as
        // many records there as in the input. Names dropped entirely are absent from the local out
        // and need no check.
        for (const sam_rec& r : text.recs) ++in[r.name()];
        for (const sam_rec& r : split_sam(got).recs) ++out[r.name()];
        for (const auto& kv : out) EXPECT_EQ(kv.second, in[kv.first]) << kv.first;
    }
    // The integer part changes the choice; a fraction of 0 keeps everything.
    EXPECT_NE(kept({"-s", "0.4"}), kept({"-s", "7.4"}));
    EXPECT_EQ(kept({"-s", "3"}), join_lines(text.recs, [](const sam_rec&) { return true; }));
}

// Every name ends in its own number i, so all 100,000 differ while sharing long stretches, and the
// sampled share can be read straight from the -c count.
TEST(ViewSubsampling, KeptFractionOfManyNames)
{
    scratch_dir dir;
    std::string sam = "@HD\tVN:1.4\n";
    for (int i = 0; i < 100000; ++i)
        sam += "HWI-D00" + std::to_string(i % 7) + ":8:" + std::to_string(i / 7 % 1000) + ":" + std::to_string(i) +
               "\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\n";
    write_file(dir.file("names.sam"), sam);
    for (const char* frac : {"0.1", "0.5", "42.75"}) {
        view_result r = run_view({"-S", "-c", "-s", frac, dir.file("names.sam")});
        ASSERT_EQ(r.status, 0) << r.err;
        // Drops the seed part: 42.75 gives 0.75, so about 75,000 records are expected, and the
        // tolerance of 0.02 allows 2,000 either way.
        const double want = std::atof(frac) - (int)std::atof(frac);
        EXPECT_NEAR(std::atof(r.out.c_str()) / 100000, want, 0.02) << frac;
    }
}

// Names that differ only in their last characters (numbered reads, simulator and instrument
// names) must be kept at the asked fraction as well as random ones, for any seed, and a template
// is kept whole. 40,000 templates of two records each; 3% of the fraction is 3.4 standard
// deviations of a fair draw at 0.25 and 7 at 0.5.
TEST(ViewSubsampling, FractionHoldsForEveryNamingScheme)
{
    const int n_templates = 40000;
    // A fixed seed gives the same random names on every run, so a failure can be repeated.
    std::mt19937 rng(20240607);
    std::set<std::string> random_names;
    // There is no '@' among the characters, since a line starting with one would be read as a
    // header line.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
    // The set drops repeats, so the loop runs until there are 40,000 different names, each 8 to 24
    // characters long.
    while ((int)random_names.size() < n_templates) {
        std::string s(8 + rng() % 17, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        random_names.insert(s);
    }
    // Pads with zeros on the left: 42 at width 5 becomes "00042". The min keeps the subtraction
    // from going below zero for a number wider than the field, which is then left as it is.
    auto padded = [](int v, int width) {
        std::string s = std::to_string(v);
        return std::string(width - std::min<int>(width, (int)s.size()), '0') + s;
    };
    const struct {
        const char* scheme;
        std::function<std::string(int)> name;
    } schemes[] = {
        {"numbered", [&](int i) { return "r" + padded(i, 5); }},
        {"simulator", [](int i) { return "h1_chrA-" + std::to_string(30000 + i); }},
        {"instrument",
         [](int i) {
             // The first two varying numbers repeat after 32,000 names, but the third then
             // differs, as 7 * 32000 leaves 4033 modulo 19997. That keeps all 40,000 names
             // distinct.
             return "HWI-ST1234:3:" + std::to_string(1101 + i % 16) + ":" + std::to_string(1000 + i / 16 % 2000) + ":" +
                    std::to_string(2000 + i * 7 % 19997);
         }},
        {"random", [it = random_names.begin()](int) mutable { return *it++; }},
    };
    scratch_dir dir;
    for (const auto& sc : schemes) {
        std::string sam = "@HD\tVN:1.4\n";
        std::set<std::string> names;
        for (int i = 0; i < n_templates; ++i) {
            // Call this exactly once per template: the random scheme ignores i and moves an
            // iterator one name on, so further calls would run past the end of the set.
            const std::string n = sc.name(i);
            names.insert(n);
            // Flags 77 and 141 are 1 + 4 + 8 plus 64 or 128: an unmapped pair, first mate and then
            // second.
            sam += n + "\t77\t*\t0\t0\t*\t*\t0\t0\tA\tI\n" + n + "\t141\t*\t0\t0\t*\t*\t0\t0\tC\tI\n";
        }
        ASSERT_EQ((int)names.size(), n_templates) << sc.scheme;
        write_file(dir.file("in.sam"), sam);
        std::map<std::string, std::string> subsets;
        for (const char* arg : {"0.25", "0.5", "17.25", "17.5"}) {
            view_result r = run_view({"-S", "-o", dir.file("out.sam"), "-s", arg, dir.file("in.sam")});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string got = read_file(dir.file("out.sam"));
            subsets[arg] = got;
            const sam_text t = split_sam(got);
            // Mates together: a first-of-pair record is directly followed by its own mate.
            ASSERT_EQ(t.recs.size() % 2, 0u) << sc.scheme << " -s " << arg;
            // Walks the output in pairs. The fatal check for an even count above is what keeps i +
            // 1 inside the vector.
            for (size_t i = 0; i < t.recs.size(); i += 2) {
                ASSERT_EQ(t.recs[i].flag(), 77) << sc.scheme << " -s " << arg;
                ASSERT_EQ(t.recs[i + 1].flag(), 141) << sc.scheme << " -s " << arg;
                ASSERT_EQ(t.recs[i].name(), t.recs[i + 1].name()) << sc.scheme << " -s " << arg;
            }
            const double frac = std::atof(arg) - (int)std::atof(arg);
            // Counts templates, not records. At 0.25 about 10,000 are expected, and 0.03 * 0.25 =
            // 0.0075 allows 300 either way.
            const double kept = (double)(t.recs.size() / 2) / n_templates;
            EXPECT_NEAR(kept, frac, 0.03 * frac) << sc.scheme << " -s " << arg;
        }
        // The same value draws the same subset; another seed another one.
        view_result again = run_view({"-S", "-o", dir.file("again.sam"), "-s", "17.5", dir.file("in.sam")});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_file(dir.file("again.sam")), subsets["17.5"]) << sc.scheme;
        // The fractions are equal in each comparison, so only the seed part can make the subsets
        // differ.
        EXPECT_NE(subsets["0.5"], subsets["17.5"]) << sc.scheme;
        EXPECT_NE(subsets["0.25"], subsets["17.25"]) << sc.scheme;
    }
}

// Qualities are multiplied by the -Q value and capped at 93, the highest that SAM text can show
// ('~'), while a missing QUAL stays "*".
TEST(ViewQualityScale, ScalesCapsAndKeepsMissingQualities)
{
    scratch_dir dir;
    const std::string head = "@SQ\tSN:c1\tLN:1000\n";
    write_file(dir.file("q.sam"), head +
                                      "a\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\t+5?S\n"  // 10 20 30 50
                                      "b\t0\tc1\t5\t9\t4M\t*\t0\t0\tACGT\t*\n"
                                      "c\t0\tc1\t9\t9\t2M\t*\t0\t0\tAC\t!~\n");  // 0 93
    // With scale 2 the values 10 20 30 50 become 20 40 60 and 100, the last capped to 93: "5I]~".
    // With scale 4 the 93 of record c becomes 372, which would wrap to 116 in a byte, so the cap
    // has to be applied to the wider product.
    const struct {
        const char* scale;
        std::string out;
    } cases[] = {
        {"2",
         "a\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\t5I]~\nb\t0\tc1\t5\t9\t4M\t*\t0\t0\tACGT\t*\nc\t0\tc1\t9\t9\t2M\t*"
         "\t0\t0\tAC\t!~\n"},
        {"1",
         "a\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\t+5?S\nb\t0\tc1\t5\t9\t4M\t*\t0\t0\tACGT\t*\nc\t0\tc1\t9\t9\t2M\t*"
         "\t0\t0\tAC\t!~\n"},
        {"4",
         "a\t0\tc1\t1\t9\t4M\t*\t0\t0\tACGT\tIq~~\nb\t0\tc1\t5\t9\t4M\t*\t0\t0\tACGT\t*\nc\t0\tc1\t9\t9\t2M\t*"
         "\t0\t0\tAC\t!~\n"},
    };
    for (const auto& c : cases) {
        view_result r = run_view({"-S", "-Q", c.scale, "-o", dir.file("out.sam"), dir.file("q.sam")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("out.sam")), c.out) << "-Q " << c.scale;
    }
}

// -R keeps the listed @RG lines and every other line up to the first line shorter than three
// characters; an @RG line without ID goes.
TEST(ViewReadGroupList, FiltersTheHeader)
{
    scratch_dir dir;
    // The header is built by hand so that its odd lines, the empty one and the @RG without ID,
    // reach the BAM file as they are.
    bam_header* h = bam_header_init();
    const std::string text =
        "@HD\tVN:1.4\n@SQ\tSN:c1\tLN:100\n@RG\tID:a\tSM:x\n@RG\tID:b\tSM:x\n@RG\tSM:noid\n"
        "@RG\tSM:y\tID:c\n@CO\tID:b is only a comment\n\n@CO\tafter the empty line\n";
    // The strings and arrays come from strdup and malloc and are handed to the header, which
    // bam_header_destroy releases as a whole; nothing is freed separately.
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();
    h->n_targets = 1;
    h->target_name = static_cast<char**>(std::malloc(sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    h->target_name[0] = strdup("c1");
    h->target_len[0] = 100;
    samfile* fp = samopen(dir.file("h.bam").c_str(), "wb", h);
    ASSERT_NE(fp, nullptr);
    // The file has to be closed before the command reads it, so that all buffered output is on
    // disk.
    ASSERT_EQ(samclose(fp), 0);
    bam_header_destroy(h);

    // The list names c before a, yet the header lines must keep their own order.
    write_file(dir.file("ids"), "c a\n");
    view_result r = run_view({"-H", "-R", dir.file("ids"), "-o", dir.file("out.sam"), dir.file("h.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The comment mentioning ID:b stays because only @RG lines are matched against the list, and
    // group c is found although its ID is not the first field.
    EXPECT_EQ(read_file(dir.file("out.sam")),
              "@HD\tVN:1.4\n@SQ\tSN:c1\tLN:100\n@RG\tID:a\tSM:x\n@RG\tSM:y\tID:c\n@CO\tID:b is only a comment\n");

    // The BAM output carries the filtered text too.
    r = run_view({"-b", "-H", "-R", dir.file("ids"), "-o", dir.file("out.bam"), dir.file("h.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reads the filtered BAM back without -R, so the lines missing from this output must already
    // be missing from the file.
    r = run_view({"-H", "-o", dir.file("out2.sam"), dir.file("out.bam")});
    EXPECT_EQ(read_file(dir.file("out2.sam")), read_file(dir.file("out.sam")));
}

TEST(ViewFoldBackward, OptionLastsForItsRunOnly)
{
    // -B sets the process-wide switch of the record readers; a later run in the same process,
    // and every later reader, must not fold.
    scratch_dir dir;
    // In 4M2B2M the B steps back two reference bases, so the last two bases, GT, cover positions 3
    // and 4 again. Folding merges them with the GT already there and leaves 4M.
    write_file(dir.file("in.sam"), "@SQ\tSN:c1\tLN:100\nr\t0\tc1\t1\t30\t4M2B2M\t*\t0\t0\tACGTGT\t*\n");
    // The switch has to be off at the start, or the later checks could not tell a leftover from
    // this test's own runs.
    ASSERT_EQ(bam_no_B, 0);
    view_result r = run_view({"-S", "-B", "-o", dir.file("folded.sam"), dir.file("in.sam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir.file("folded.sam")).find("\t4M\t"), std::string::npos);
    EXPECT_EQ(bam_no_B, 0);
    r = run_view({"-S", "-o", dir.file("plain.sam"), dir.file("in.sam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir.file("plain.sam")).find("\t4M2B2M\t"), std::string::npos);
    // Also when the run ends early.
    r = run_view({"-S", "-B", "-L", dir.file("missing.bed"), dir.file("in.sam")});
    // The missing BED file ends the run with an error after -B was given, so the switch must be
    // restored on that path too.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bam_no_B, 0);
}

// Covers two ways to fail: a path that does not exist, and a directory, which is there but cannot
// be read as a file.
TEST(ViewReadGroupList, UnreadableListsAreErrors)
{
    scratch_dir dir;
    write_file(dir.file("in.sam"), "@SQ\tSN:c1\tLN:100\n");
    // Each named with the system's reason first.
    const struct {
        std::string list, reason;
    } lists[] = {{dir.file("missing.txt"), "No such file or directory"}, {dir.path(), "Is a directory"}};
    for (const auto& l : lists) {
        const std::string& list = l.list;
        view_result r = run_view({"-S", "-R", list, "-o", dir.file("out.sam"), dir.file("in.sam")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  list + ": " + l.reason + "\n[main_samview] fail to read the read group file \"" + list + "\".\n");
        // -L gets an output path of its own, so the checks at the end cover each option
        // separately.
        r = run_view({"-S", "-L", list, "-o", dir.file("out2.sam"), dir.file("in.sam")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, list + ": " + l.reason + "\n[main_samview] fail to read the BED file \"" + list + "\".\n");
    }
    // Nothing was written.
    EXPECT_FALSE(std::ifstream(dir.file("out.sam")).good());
    EXPECT_FALSE(std::ifstream(dir.file("out2.sam")).good());
}

}  // namespace
