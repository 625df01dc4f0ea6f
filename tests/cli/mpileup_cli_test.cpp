// The mpileup command run as a process: its usage, the parameter sets that command lines give
// (read back from --verbose), the text pileup against an independent pileup of the same SAM
// text, the read filters, reference lookup, and how bad input ends a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "bam/bam_md.h"
#include "bam/faidx.h"
#include "cli/mpileup_fixture.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"

namespace {

// The usage test compares this text with standard error for equality, not as a substring, so a
// change to a blank, a default in brackets or the wording of the command's help has to be made
// here as well.
const char* const kUsage =
    "\n"
    "Usage: alnkit mpileup [options] in1.bam [in2.bam [...]]\n\n"
    "Input options:\n\n"
    "       -6           assume the quality is in the Illumina-1.3+ encoding\n"
    "       -A           count anomalous read pairs\n"
    "       -B           disable BAQ computation\n"
    "       -b FILE      list of input BAM filenames, one per line [null]\n"
    "       -C INT       parameter for adjusting mapQ; 0 to disable [0]\n"
    "       -d INT       max per-BAM depth to avoid excessive memory usage [1073741824]\n"
    "       -E           extended BAQ for higher sensitivity but lower specificity\n"
    "       -f FILE      faidx indexed reference sequence file [null]\n"
    "       -G FILE      exclude read groups listed in FILE [null]\n"
    "       -l FILE      list of positions (chr pos) or regions (BED) [null]\n"
    "       -M INT       cap mapping quality at INT [60]\n"
    "       -r STR       region in which pileup is generated [null]\n"
    "       -R           ignore RG tags\n"
    "       -q INT       skip alignments with mapQ smaller than INT [0]\n"
    "       -Q INT       skip bases with baseQ/BAQ smaller than INT [13]\n"
    "       --rf INT     required flags: skip reads with mask bits unset []\n"
    "       --ff INT     filter flags: skip reads with mask bits set []\n"
    "       --I16        outputs the annotations for each bam file []\n"
    "\nOutput options:\n\n"
    "       -D           output per-sample DP in BCF (require -g/-u)\n"
    "       -g           generate BCF output (genotype likelihoods)\n"
    "       -O           output base positions on reads (disabled by -g/-u)\n"
    "       -s           output mapping quality (disabled by -g/-u)\n"
    "       -S           output per-sample strand bias P-value in BCF (require -g/-u)\n"
    "       -u           generate uncompress BCF output\n"
    "\nSNP/INDEL genotype likelihoods options (effective with `-g' or `-u'):\n\n"
    "       -e INT       Phred-scaled gap extension seq error probability [20]\n"
    "       -F FLOAT     minimum fraction of gapped reads for candidates [0.002]\n"
    "       -h INT       coefficient for homopolymer errors [100]\n"
    "       -I           do not perform indel calling\n"
    "       -L INT       max per-sample depth for INDEL calling [1073741824]\n"
    "       -m INT       minimum gapped reads for indel candidates [1]\n"
    "       -o INT       Phred-scaled gap open sequencing error probability [40]\n"
    "       -p           apply -m and -F per-sample to increase sensitivity\n"
    "       -P STR       comma separated list of platforms for indels [all]\n"
    "\n"
    "Notes: Assuming diploid individuals.\n\n";

// A reference, three inputs drawn from it (as SAM text and indexed BAM) and the FASTA.
struct mp_data {
    // The FASTA, the BAMs and whatever lists a test writes beside them get their paths from this
    // folder, so the stored names are usable only together with this object.
    scratch_dir dir;
    std::vector<mp_target> ref;
    // The two vectors grow in step: sams[i] is the text from which the file bams[i] was written.
    // The tests rely on this when they give the first n texts to the model and the first n files
    // to the command.
    std::vector<std::string> sams, bams;
    std::string fasta;

    // The seeds are fixed, 7 for the reference and 100 + i for input i, so a run repeats the same
    // data while the inputs differ from each other. With n_inputs 0 there is a reference and its
    // FASTA but no input, which suits tests that add hand-written records.
    explicit mp_data(int n_inputs = 3, const mp_gen_options& g = {})
    {
        ref = mp_reference(7, {"chr1", "chr2", "chr3"}, 250, 450);
        fasta = dir.file("ref.fa");
        write_file(fasta, mp_fasta(ref));
        for (int i = 0; i < n_inputs; ++i) add(mp_reads_sam(ref, 100 + (uint64_t)i, g));
    }
    // Adds an input from SAM text, as an indexed BAM.
    const std::string& add(const std::string& sam)
    {
        // The number is the count of inputs before this one is stored, so the first file is
        // in0.bam and the next in1.bam. Taking it after the push_back below would shift the names.
        const std::string path = dir.file("in" + std::to_string(bams.size()) + ".bam");
        write_bam(path, sam);
        // The index is needed by the runs with -r. The check is an EXPECT because the ASSERT forms
        // return without a value, which a function returning a reference cannot do.
        EXPECT_EQ(bam_index_build(path.c_str()), 0);
        sams.push_back(sam);
        bams.push_back(path);
        // The reference points into bams and may dangle after the next add, when the vector
        // reallocates. A caller that keeps a path across further calls must copy it into a
        // std::string.
        return bams.back();
    }
    // The paths of the first n inputs. n must not exceed bams.size(), since the end iterator is
    // computed without a check.
    std::vector<std::string> inputs(size_t n) const { return {bams.begin(), bams.begin() + (long)n}; }
};

// Options go before the inputs on the command line, in the order given. That order matters to the
// tests in which a later list option acts on sets made by an earlier one.
cli_result mpileup(const std::vector<std::string>& opts, const std::vector<std::string>& inputs)
{
    std::vector<std::string> args{"mpileup"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return cli_run(args);
}

// Empty arguments count as no arguments here: one or two of them after the command name must give
// the same usage text and status 1 as none, with nothing on standard output.
TEST(MpileupCommand, UsageWithoutArguments)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mpileup"}, {"mpileup", ""}, {"mpileup", "", ""}}) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
}

// The "Parameters:" lines of --verbose as name -> one value per set ("(common)" lines give one
// value for every set).
std::map<std::string, std::vector<std::string>> verbose_sets(const std::string& err, size_t* n_sets)
{
    std::map<std::string, std::vector<std::string>> m;
    // Without the heading the result is an empty map and *n_sets keeps the caller's value, so the
    // caller should initialise it; the test below starts it at 0 and then fails on the count.
    const size_t at = err.find("Parameters:\n");
    if (at == std::string::npos) return m;
    // 12 is the length of the heading with its colon and newline, so reading starts at the first
    // field line.
    std::istringstream in(err.substr(at + 12));
    std::string line;
    *n_sets = 0;
    std::vector<std::string> common;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, v;
        ls >> name;
        // The block has no end mark. A blank line, or a first word starting with a bracket as in
        // the message "[mpileup2] 2 samples in 2 input files", is taken as the first line after
        // it.
        if (name.empty() || name[0] == '[' || name[0] == '(' || name[0] == '<') break;
        std::vector<std::string> vals;
        while (ls >> v) vals.push_back(v);
        // A common line says nothing about the number of sets, so it leaves *n_sets alone and is
        // widened after the loop. For example "max_mq 60 (common)" is first stored as {"60"} and
        // becomes {"60", "60", "60"} when there are three sets.
        if (!vals.empty() && vals.back() == "(common)") {
            vals.pop_back();
            common.push_back(name);
        } else {
            *n_sets = vals.size();
        }
        m[name] = vals;
    }
    // If each field was common, no line told the count and 3 is assumed, the number that the short
    // lists in the cases below also lead to. A different count is noticed only when at least one
    // field is printed with separate values.
    if (*n_sets == 0) *n_sets = 3;
    for (const std::string& name : common) m[name].assign(*n_sets, m[name][0]);
    return m;
}

// Each case states just the fields it changes, and the rest are checked against the defaults
// table, so an option that disturbs an unrelated field fails too.
TEST(MpileupCommand, VerbosePrintsTheSetsOfTheCommandLine)
{
    mp_data d(1);
    const std::string rgfile = d.dir.file("rg.txt");
    write_file(rgfile, "rg1\n");
    const struct {
        std::vector<std::string> opts;
        // The number of sets is 3 unless a list has more values: "20,30" gives 20, 30, 30, while
        // "1,2,3,4" gives four sets and lengthens the other fields to four as well.
        size_t n_sets;
        std::map<std::string, std::vector<std::string>> expect;  // fields that differ from the defaults
        // An empty string means that standard error is not searched for a message in this case.
        std::string message;                                     // expected on standard error
    } cases[] = {
        {{}, 3, {}, ""},
        {{"-q", "20"}, 3, {{"min_mq", {"20", "20", "20"}}}, ""},
        {{"-q", "20,30"}, 3, {{"min_mq", {"20", "30", "30"}}}, ""},
        // One argument with a blank inside; sets 3 and 4 start as copies of set 2, so -Q given
        // later still reaches them.
        {{"-Q", "7,8,9", "-q", "1/2 3,4,5", "-Q", "10,20"},
         5,
         {{"min_mq", {"1", "2", "3", "4", "5"}}, {"min_baseQ", {"10", "20", "20", "20", "20"}}},
         ""},
        {{"-e", "5", "-q", "1,2,3,4", "-o", "9,8"},
         4,
         {{"min_mq", {"1", "2", "3", "4"}}, {"extQ", {"5", "5", "5", "5"}}, {"openQ", {"9", "8", "8", "8"}}},
         ""},
        {{"-F", "0.5,0.25", "-M", "30", "-C", "50", "-h", "7", "-m", "2", "--nerrb", "17"},
         3,
         {{"min_frac", {"0.500000", "0.250000", "0.250000"}},
          {"max_mq", {"30", "30", "30"}},
          {"capQ_thres", {"50", "50", "50"}},
          {"tandemQ", {"7", "7", "7"}},
          {"min_support", {"2", "2", "2"}},
          {"n_errmod_bases", {"17", "17", "17"}}},
         ""},
        // Flag values are decimal, hexadecimal or octal.
        {{"--rf", "0x10,3", "--ff", "010"},
         3,
         {{"rflag_require", {"16", "3", "3"}}, {"rflag_filter", {"8", "8", "8"}}},
         ""},
        // -d and -L are lists like the other numbers; -1 and -2 are accepted and ignored.
        {{"-d", "50,60", "-L", "20", "-1", "3", "-2", "4"},
         3,
         {{"max_depth", {"50", "60", "60"}}, {"max_indel_depth", {"20", "20", "20"}}},
         ""},
        // Single-valued switches land in the flag of every set; -A is applied after -a.
        {{"-B"}, 3, {{"flag", {"64", "64", "64"}}}, ""},
        {{"-B", "-A", "-a"}, 3, {{"flag", {"128", "128", "128"}}}, ""},
        {{"-q", "1,2,3,4", "-6", "-R", "-s", "-O", "-E", "-I", "-p", "-T"},
         4,
         {{"min_mq", {"1", "2", "3", "4"}}, {"flag", {"2749632", "2749632", "2749632", "2749632"}}},
         ""},
        {{"-D", "-S", "-V", "--I16", "--perb"}, 3, {{"fmt_flag", {"31", "31", "31"}}}, ""},
        {{"--multimodel", "P", "-B"},
         3,
         {{"flag", {"1048768", "1048768", "1048768"}}},
         "both multimodels and -B specified, will generate all models anyway.\n"},
        {{"--bychr", "--allbcfs", "A"}, 3, {{"flag", {"393408", "393408", "393408"}}}, ""},
        {{"-G", rgfile, "-P", "ILLUMINA"}, 3, {}, ""},
    };
    // The values are kept as printed text, so the fraction needs its six decimals. The table has
    // to name each field that --verbose prints, because the number of parsed fields is compared
    // with its size.
    const std::map<std::string, std::string> defaults = {
        {"max_mq", "60"},
        {"min_mq", "0"},
        {"flag", "192"},
        {"min_baseQ", "13"},
        {"capQ_thres", "0"},
        {"max_depth", "1073741824"},
        {"max_indel_depth", "1073741824"},
        {"fmt_flag", "0"},
        {"rflag_require", "0"},
        {"rflag_filter", "0"},
        {"openQ", "40"},
        {"extQ", "20"},
        {"tandemQ", "100"},
        {"min_support", "1"},
        {"n_errmod_bases", "-1"},
        {"min_frac", "0.002000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> opts{"--verbose"};
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        // One input is enough, since the sets come from the options: the case with five sets also
        // runs on a single file.
        cli_result r = mpileup(opts, d.inputs(1));
        std::string what;
        for (const std::string& o : c.opts) what += o + " ";
        ASSERT_EQ(r.status, 0) << what << r.err;
        size_t n = 0;
        auto got = verbose_sets(r.err, &n);
        EXPECT_EQ(n, c.n_sets) << what;
        // The lookups below insert an empty entry for a missing name, so the size has to be
        // compared before them. It also catches a printed field that the table does not know.
        EXPECT_EQ(got.size(), defaults.size()) << what << r.err;
        // The wanted values are the case's own list or the default repeated n_sets times. For "-q
        // 20,30" that is min_mq {20, 30, 30} from the case, and max_mq {60, 60, 60} from the
        // table.
        for (const auto& def : defaults) {
            auto it = c.expect.find(def.first);
            const std::vector<std::string> want =
                it != c.expect.end() ? it->second : std::vector<std::string>(c.n_sets, def.second);
            EXPECT_EQ(got[def.first], want) << what << def.first;
        }
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << what;
        }
    }

    // The command line comes first, an argument holding a blank in quotes.
    cli_result r = mpileup({"--verbose", "-q", "1 2"}, d.inputs(1));
    // rfind with start position 0 can match nowhere but at the beginning, which makes this a
    // prefix test: nothing may be printed before the command line. The blank before the newline
    // belongs to the expected form.
    EXPECT_EQ(r.err.rfind("mpileup --verbose -q \"1 2\" " + d.bams[0] + " \nParameters:\n", 0), 0u) << r.err;
    // Each field line has its fixed form.
    EXPECT_NE(r.err.find("\n        min_mq\t1\t2\t2\n"), std::string::npos) << r.err;
    // The blanks before the name are part of the check, which the parser above cannot see because
    // it skips leading white space.
    EXPECT_NE(r.err.find("\n  max_mq\t60\t(common)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nmin_frac\t0.002000\t(common)\n"), std::string::npos) << r.err;
}

// The argument is made of separators alone. Blank, comma and slash all divide values, as in "1/2
// 3,4,5" above, so no number is left and the option must be refused rather than keep its default.
TEST(MpileupCommand, ListOptionsWithoutValuesAreRefused)
{
    mp_data d(1);
    for (const char* opt : {"-q", "-Q", "-C", "--rf", "-F"}) {
        cli_result r = mpileup({opt, " ,/"}, d.inputs(1));
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_NE(r.err.find("needs at least one value"), std::string::npos) << opt << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The expected text comes from the model, which reads the SAM text, while the command reads the
// BAM written from the same text. The cases with -f also give -B, because base alignment quality
// would otherwise lower some qualities; those without a reference are expected to match without
// it.
TEST(MpileupCommand, TextModeMatchesAnIndependentPileup)
{
    mp_data d(3);
    const std::string bed = d.dir.file("regions.bed"), pos = d.dir.file("positions.txt");
    write_file(bed, "chr1\t20\t90\nchr3\t0\t30\nchr3\t200\t260\n");
    // Positions in this list count from 1, while the BED file above counts from 0 with an
    // exclusive end. Each form needs its own conversion in the model options below.
    write_file(pos, "chr2 15\nchr2 100\nchr2 101\nchr1 300\n");
    // The options are taken by value, so region, cols and the others stay without a reference. The
    // copy holds a pointer to d.ref, which must outlive its use.
    auto with_ref = [&](mp_model_options o) {
        o.ref = &d.ref;
        return o;
    };
    mp_model_options region;
    region.has_region = true;
    region.region_name = "chr2";
    // The region chr2:100-200 is 1-based with both ends included; as a half-open range from 0 it
    // is 99 to 200.
    region.region_beg = 99;
    region.region_end = 200;
    mp_model_options cols;
    cols.print_mapq = cols.print_pos = true;
    mp_model_options in_bed;
    in_bed.has_bed = true;
    in_bed.bed = {{"chr1", {{20, 90}}}, {"chr3", {{0, 30}, {200, 260}}}};
    mp_model_options at_pos;
    at_pos.has_bed = true;
    // Position 15 becomes [14, 15) and 300 becomes [299, 300). The neighbours 100 and 101 are
    // written as one interval [99, 101).
    at_pos.bed = {{"chr2", {{14, 15}, {99, 101}}}, {"chr1", {{299, 300}}}};
    mp_model_options lists;
    lists.min_mq = {0, 30, 10};
    // Two values for three inputs: the case also covers a list shorter than the number of inputs.
    // The verbose test shows the command repeating the last value, as "-Q 10,20" gives 10, 20, 20.
    lists.min_baseQ = {20, 0};
    const struct {
        const char* what;
        std::vector<std::string> opts;
        size_t n_inputs;
        mp_model_options model;
    } cases[] = {
        {"one input, reference", {"-B", "-f", d.fasta}, 1, with_ref({})},
        {"one input, no reference", {}, 1, {}},
        {"three inputs, -s and -O", {"-B", "-f", d.fasta, "-s", "-O"}, 3, with_ref(cols)},
        {"three inputs, region", {"-B", "-f", d.fasta, "-r", "chr2:100-200"}, 3, with_ref(region)},
        {"three inputs, BED regions", {"-B", "-f", d.fasta, "-l", bed, "-s"}, 3, with_ref([&] {
             mp_model_options o = in_bed;
             o.print_mapq = true;
             return o;
         }())},
        {"positions list, no reference",
         {"-l", pos, "-O"},
         2,
         [&] {
             mp_model_options o = at_pos;
             o.print_pos = true;
             return o;
         }()},
        {"per-input lists", {"-B", "-f", d.fasta, "-q", "0,30,10", "-Q", "20,0"}, 3, with_ref(lists)},
    };
    for (const auto& c : cases) {
        cli_result r = mpileup(c.opts, d.inputs(c.n_inputs));
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        // The model gets as many texts as the command gets files, as each further input would add
        // columns to the lines.
        const std::vector<std::string> sams(d.sams.begin(), d.sams.begin() + (long)c.n_inputs);
        const std::string want = mp_model_pileup(sams, c.model);
        // Two empty outputs would compare equal, so a region or list that misses the reads must
        // not pass as agreement.
        EXPECT_FALSE(want.empty()) << c.what;
        EXPECT_EQ(r.out, want) << c.what;
    }
}

// Each option is tested twice over: the output must equal the model's with the same setting, and
// must differ from the unfiltered output. Without the second check, data on which a filter has no
// effect would prove nothing.
TEST(MpileupCommand, EachReadFilterChangesTheOutputAsTheIndependentPileupDoes)
{
    mp_data d(2);
    const std::string rgfile = d.dir.file("rg.txt");
    // Blanks around a name, an empty line and a group that need not occur in the data are put in
    // on purpose. The model is given the bare names rg2 and none, so the command has to trim the
    // first and skip the empty line to agree.
    write_file(rgfile, "  rg2 \n\nnone\n");
    const struct {
        const char* what;
        std::vector<std::string> opts;
        // Applies to the model the setting that opts gives to the command; the two must be kept
        // equal by hand, as with 0x12 in both for --rf.
        std::function<void(mp_model_options&)> set;
    } cases[] = {
        {"-q", {"-q", "40"}, [](mp_model_options& o) { o.min_mq = {40}; }},
        {"-Q", {"-Q", "30"}, [](mp_model_options& o) { o.min_baseQ = {30}; }},
        {"--rf", {"--rf", "0x12"}, [](mp_model_options& o) { o.rf = {0x12}; }},
        {"--ff", {"--ff", "16"}, [](mp_model_options& o) { o.ff = {16}; }},
        {"-A", {"-A"}, [](mp_model_options& o) { o.anomalous = true; }},
        {"-G",
         {"-G", rgfile},
         [](mp_model_options& o) {
             o.excluded_rg = {"rg2", "none"};
         }},
        {"-6", {"-6"}, [](mp_model_options& o) { o.illumina13 = true; }},
    };
    mp_model_options base;
    base.ref = &d.ref;
    const std::string plain = mp_model_pileup(d.sams, base);
    for (const auto& c : cases) {
        std::vector<std::string> opts{"-B", "-f", d.fasta};
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        cli_result r = mpileup(opts, d.bams);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        // A fresh copy for each case keeps the settings from adding up from one case to the next.
        mp_model_options o = base;
        c.set(o);
        EXPECT_EQ(r.out, mp_model_pileup(d.sams, o)) << c.what;
        EXPECT_NE(r.out, plain) << c.what;
    }
}

// Small SAM inputs written by hand.
std::string sam_with(const std::vector<std::pair<std::string, int>>& targets, const std::string& records)
{
    std::string s;
    // The order of the targets here becomes their order in the header, and coordinate order
    // follows it. Records passed in must be sorted by that order and not by name.
    for (const auto& t : targets) s += "@SQ\tSN:" + t.first + "\tLN:" + std::to_string(t.second) + "\n";
    return s + records;
}

// Read a has mapping quality 60 and no flags; read b is paired but not proper, with mapping
// quality 0. The expected lines therefore show both the quality conversion and whether b was
// counted.
TEST(MpileupCommand, QualityConversionAndTheProperPairFilter)
{
    mp_data d(0);
    // Stored qualities 40 and 20 ("I" and "5") become 9 and 0 under -6.
    d.add(sam_with({{"chr1", 100}},
                   "a\t0\tchr1\t1\t60\t2M\t*\t0\t0\tAC\tI5\n"
                   "b\t1\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII\n"));
    // -Q 0 keeps the converted bases in the output: with the default minimum of 13, qualities 9
    // and 0 would both be skipped.
    cli_result r = mpileup({"-6", "-Q", "0"}, d.bams);
    // The conversion subtracts 31 and stops at 0: 40 becomes 9, printed as * (33 + 9), and 20
    // would be negative and prints as ! for 0. The ] after ^ is mapping quality 60 (33 + 60).
    // Depth 1 shows that b was left out.
    EXPECT_EQ(r.out, "chr1\t1\tN\t1\t^]A\t*\nchr1\t2\tN\t1\tC$\t!\n") << r.err;
    // -A keeps the pair that is not proper.
    r = mpileup({"-A", "-Q", "0"}, d.bams);
    // Now both reads count: ^! marks the start of b with mapping quality 0, and the qualities are
    // printed as stored because -6 is not given.
    EXPECT_EQ(r.out, "chr1\t1\tN\t2\t^]A^!A\tII\nchr1\t2\tN\t2\tC$C$\t5I\n") << r.err;
}

TEST(MpileupCommand, ReferenceNamesFallBackToLowerCasePrefix)
{
    scratch_dir dir;
    const std::string fa = dir.file("ref.fa");
    // Chr7 and chr7 have different bases so that the output tells which was fetched: the G read
    // prints as a match against GGGG and would be a mismatch against CCCC.
    write_file(fa, ">chr1\nACGTACGT\n>CHRx\nTTTT\n>Chr7\nGGGG\n>chr7\nCCCC\n");
    const std::string bam = dir.file("in.bam");
    // Each read carries the base of the sequence that could be taken for its target. A T read on
    // chrX would print as a match if CHRx were used, so the T and N in the expected lines show
    // that no reference was found.
    write_bam(bam, sam_with({{"Chr1", 8}, {"chrX", 4}, {"CHRX", 4}, {"Chr7", 4}},
                            "a\t0\tChr1\t1\t60\t2M\t*\t0\t0\tAC\tII\n"
                            "b\t0\tchrX\t1\t60\t1M\t*\t0\t0\tT\tI\n"
                            "c\t0\tCHRX\t1\t60\t1M\t*\t0\t0\tT\tI\n"
                            "d\t0\tChr7\t1\t60\t1M\t*\t0\t0\tG\tI\n"));
    cli_result r = cli_run({"mpileup", "-B", "-f", fa, bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Chr1\t1\tA\t1\t^].\tI\n"  // Chr1 is fetched as chr1
              "Chr1\t2\tC\t1\t.$\tI\n"
              "chrX\t1\tN\t1\t^]T$\tI\n"    // chrX has no lower-cased form in the FASTA (CHRx is not chrX)
              "CHRX\t1\tN\t1\t^]T$\tI\n"    // CHRX is fetched as chrX, which the FASTA lacks
              "Chr7\t1\tG\t1\t^].$\tI\n");  // the exact name wins over the lower-cased one
}

TEST(MpileupCommand, InputsAndOutputs)
{
    mp_data d(2);
    mp_model_options o;
    o.ref = &d.ref;
    const std::string want = mp_model_pileup(d.sams, o);

    // -b reads the inputs from a list (the names on the command line are then ignored), -Z
    // writes the output to a file.
    const std::string list = d.dir.file("list.txt"), out = d.dir.file("out.txt");
    // The trailing blanks after the first name and the empty lines must be ignored, or the command
    // would look for files that do not exist.
    write_file(list, d.bams[0] + "  \n\n" + d.bams[1] + "\n\n");
    // ignored.bam is never created, so the run could not succeed if the command line names were
    // opened in addition to the list.
    cli_result r = cli_run({"mpileup", "-B", "-f", d.fasta, "-b", list, "-Z", out, "ignored.bam"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(out), want);
    EXPECT_NE(r.err.find("[mpileup2] 2 samples in 2 input files\n"), std::string::npos) << r.err;
    // The warning is expected here without any -d because the default depth, 1073741824, is itself
    // above the limit.
    EXPECT_NE(r.err.find("(mpileup2) Max depth is above 1M. Potential memory hog!\n"), std::string::npos);

    // Standard input.
    r = cli_run({"mpileup", "-B", "-f", d.fasta, "-"}, read_file(d.bams[0]));
    ASSERT_EQ(r.status, 0) << r.err;
    // A single input arrives through the pipe, so the expectation is made afresh from the first
    // text; want covers both inputs.
    EXPECT_EQ(r.out, mp_model_pileup({d.sams[0]}, o));

    const std::string empty = d.dir.file("empty.txt"), broken = d.dir.file("broken.txt"),
                      binary = d.dir.file("binary.txt");
    // Lines of white space hold no name, so this list is not empty as a file but still gives no
    // input.
    write_file(empty, "\n  \n");
    // The first name is good and the second is missing. The expected message names the missing
    // file, unlike the list below, whose single entry is no usable name and leads to the question
    // whether the file is a list.
    write_file(broken, d.bams[0] + "\n" + d.dir.file("missing.bam") + "\n");
    write_file(binary, std::string("\x1f\x8b\x08\x04", 4) + "\n");
    // Each args is the whole command line, including the command name, because some cases have no
    // input or fail before an input is opened. The message may stand anywhere in standard error.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } failures[] = {
        {"no input", {"mpileup", "-B"}, "[mpileup2] no input file\n"},
        {"empty list", {"mpileup", "-b", empty}, "No files read from " + empty + "\n"},
        {"list naming a missing file",
         {"mpileup", "-b", broken},
         "The file list \"" + broken + "\" appears broken, could not locate: " + d.dir.file("missing.bam") + "\n"},
        {"list that is no list",
         {"mpileup", "-b", binary},
         "Does the file \"" + binary + "\" really contain a list of files and do all exist?\n"},
        {"unreadable list",
         {"mpileup", "-b", d.dir.file("nolist")},
         d.dir.file("nolist") + ": No such file or directory\n"},
        {"-Z in a missing folder", {"mpileup", "-Z", d.dir.file("no/out"), d.bams[0]}, "fail to open"},
        {"unloadable FASTA", {"mpileup", "-f", d.dir.file("no.fa"), d.bams[0]}, "(bam_mpileup) Error, terminating.\n"},
        {"unreadable position list",
         {"mpileup", "-l", d.dir.file("no.bed"), d.bams[0]},
         "fail to read the position list"},
        {"unopenable input",
         {"mpileup", d.dir.file("none.bam")},
         "[mpileup2] failed to open " + d.dir.file("none.bam")},
        {"input that is not BAM", {"mpileup", list}, "[mpileup2] fail to read the header of " + list + "\n"},
    };
    for (const auto& f : failures) {
        r = cli_run(f.args);
        EXPECT_EQ(r.status, 1) << f.what;
        EXPECT_NE(r.err.find(f.message), std::string::npos) << f.what << "\n" << r.err;
        // These failures must come before any pileup line is written, so a caller never gets
        // partial output from them.
        EXPECT_EQ(r.out, "") << f.what;
    }

    // -G with a file that cannot be opened goes on without exclusions.
    r = mpileup({"-B", "-f", d.fasta, "-G", d.dir.file("no-rg")}, d.bams);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("(bam_mpileup) Fail to open file " + d.dir.file("no-rg") + ". Continue anyway.\n"),
              std::string::npos);
    // The output is that of a run without -G: a list that cannot be read excludes nothing and does
    // not stop the run.
    EXPECT_EQ(r.out, want);
}

TEST(MpileupCommand, BadInputEndsTheRunWithStatusOne)
{
    mp_gen_options many;
    // The many reads make the file long enough for its first two thirds to hold readable columns,
    // which the check for non-empty output below needs.
    many.n_reads = 3000;
    mp_data d(1, many);
    const std::string full = mpileup({"-B"}, d.bams).out;

    // Cut inside the data: the lines before the damage are written, then status 1.
    const std::string bytes = read_file(d.bams[0]);
    const std::string cut = d.dir.file("cut.bam");
    // BAM data is compressed in separate blocks, so those before the cut still decode and the
    // damage shows up only after some reads have been piled up.
    write_file(cut, bytes.substr(0, bytes.size() * 2 / 3));
    cli_result r = mpileup({"-B"}, {cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup2] " + cut + " is truncated or damaged"), std::string::npos) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_LT(r.out.size(), full.size());
    // Together with the two checks above, this makes the output a proper prefix of the full one:
    // the lines written before the stop are right, and none is added or altered.
    EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0);

    // Out of coordinate order.
    const std::string unsorted = d.dir.file("unsorted.bam");
    // Position 50 comes before position 10 on the same target, the smallest input that breaks
    // coordinate order.
    write_bam(unsorted, sam_with({{"chr1", 100}},
                                 "a\t0\tchr1\t50\t60\t2M\t*\t0\t0\tAC\tII\n"
                                 "b\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII\n"));
    r = mpileup({}, {unsorted});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not sorted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[mpileup2] the pileup of " + unsorted + " failed"), std::string::npos) << r.err;
    // The pileup stops with reads in hand: its cause is the order, said once per input, and
    // nothing leaked. An input cut short, beside it, ends its reads as its pileup drains.
    const struct {
        std::vector<std::string> args, inputs;
        // The start of the line tells the mode: the text pileup reports as [mpileup2], the run
        // with -g as [mpileup].
        std::string last;  // the last line of standard error
    } stops[] = {
        {{}, {unsorted}, "[mpileup2] the pileup of " + unsorted + " failed; it stops there\n"},
        {{"-g"}, {unsorted}, "[mpileup] the pileup of " + unsorted + " failed; it stops there\n"},
        {{}, {unsorted, unsorted}, "[mpileup2] the pileup of " + unsorted + " failed; it stops there\n"},
        {{"-B"}, {cut}, "[mpileup2] " + cut + " is truncated or damaged; the pileup stops there\n"},
    };
    for (const auto& x : stops) {
        SCOPED_TRACE(::testing::PrintToString(x.args) + ::testing::PrintToString(x.inputs));
        r = mpileup(x.args, x.inputs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("memory leak"), std::string::npos) << r.err;
        // Stops the case before the subtraction below, which would wrap around for a shorter text
        // and make substr throw.
        ASSERT_GE(r.err.size(), x.last.size());
        // The comparison is with the very end of standard error, so a further message after the
        // stop fails the case even if the expected line is present.
        EXPECT_EQ(r.err.substr(r.err.size() - x.last.size()), x.last);
    }

    // A region needs an index, and a known name.
    const std::string plain = d.dir.file("noindex.bam");
    // Written directly and not through add, which would build the index whose absence is tested
    // here.
    write_bam(plain, d.sams[0]);
    r = mpileup({"-r", "chr1"}, {plain});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup2] fail to load index for " + plain + "\n"), std::string::npos) << r.err;
    // These inputs are indexed and their targets are chr1 to chr3, so the unknown name chr9 is
    // what fails.
    r = mpileup({"-r", "chr9:1-10"}, d.bams);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup2] malformatted region or wrong seqname for " + d.bams[0] + "\n"), std::string::npos)
        << r.err;

    // Standard output that cannot be written.
    FILE* full_dev = std::fopen("/dev/full", "w");
    // /dev/full accepts being opened but fails writes for lack of space. It does not exist on
    // every system, and where it cannot be opened this part is left out.
    if (full_dev) {
        std::fclose(full_dev);
        r = mpileup({"-B", "-Z", "/dev/full"}, d.bams);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("error writing the output"), std::string::npos) << r.err;
    }
}

// A reference the FASTA cannot give as its index says (here an index left from an earlier
// version of the file) ends every mode with status 1 after the fetch's message, before any
// column of that reference is written.
THREAD_TEST(MpileupCommand, AReferenceThatCannotBeReadEndsEveryModeWithStatusOne)
{
    mp_data d(1);
    // The order is essential: the index has to describe the original file, so it is built before
    // the FASTA is overwritten below.
    ASSERT_EQ(fai_build(d.fasta.c_str()), 0);
    std::string changed = mp_fasta(d.ref);
    // The text goes in at the end of the first header line, after the name. chr1 is still found in
    // the index, but its bases now start 11 bytes later than the offset recorded there.
    changed.insert(changed.find('\n'), " assembly 2");
    write_file(d.fasta, changed);
    const std::vector<std::vector<std::string>> modes = {
        {"-B"},
        {},
        {"-g"},
        {"-u", "-B"},
        {"-g", "-I", "--bychr=" + d.dir.file("P")},
        {"-g", "--multimodel=" + d.dir.file("M")},
        {"-g", "-T", "--multimodel=" + d.dir.file("T")},
        {"-g", "-R", "--allbcfs=" + d.dir.file("A")},
    };
    // Each mode is copied because -f is appended to it. After that even the mode without options
    // has two elements, which is how it is recognised below and why m[0] can be read.
    for (std::vector<std::string> m : modes) {
        m.insert(m.end(), {"-f", d.fasta});
        const cli_result r = mpileup(m, d.bams);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(m);
        EXPECT_NE(r.err.find("[fai_fetch] fail to read the bases of chr1: the FASTA file does not match its index\n"),
                  std::string::npos)
            << testing::PrintToString(m) << "\n"
            << r.err;
        // The first test matches the mode {"-B"} and not {"-u", "-B"}, whose first element is -u.
        // For the modes writing BCF, standard output is not checked here.
        if (m[0] == "-B" || m.size() == 2) {
            EXPECT_EQ(r.out, "");  // the text modes
        }
    }
}

TEST(MpileupCommand, TargetDictionariesMustAgree)
{
    mp_data d(0);
    // The path is copied into a string because the add calls that follow may move the stored ones.
    const std::string a = d.add(sam_with({{"chr1", 100}, {"chr2", 100}}, "a\t0\tchr2\t5\t60\t2M\t*\t0\t0\tAC\tII\n"));
    // The second target has the same place and length as in the first input and differs in name
    // alone, so comparing counts or lengths would not reveal the conflict.
    const std::string b = d.add(sam_with({{"chr1", 100}, {"chrX", 100}}, "b\t0\tchrX\t5\t60\t2M\t*\t0\t0\tAC\tII\n"));
    const std::string c =
        d.add(sam_with({{"chr1", 100}, {"chr2", 100}, {"chr3", 100}}, "c\t0\tchr3\t5\t60\t2M\t*\t0\t0\tGT\tII\n"));
    cli_result r = mpileup({}, {a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup2] the reference sequences of " + b + " differ from those of " + a + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    // One dictionary a prefix of the other: a warning, and the longer one names the records.
    r = mpileup({"-Q", "0"}, {a, c});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos);
    // The reads do not overlap, so each line shows one input with depth 0 and stars in its place.
    // The name chr3 exists in the longer dictionary alone, although that file comes second.
    EXPECT_EQ(r.out,
              "chr2\t5\tN\t1\t^]A\tI\t0\t*\t*\n"
              "chr2\t6\tN\t1\tC$\tI\t0\t*\t*\n"
              "chr3\t5\tN\t0\t*\t*\t1\t^]G\tI\n"
              "chr3\t6\tN\t0\t*\t*\t1\tT$\tI\n");
}

TEST(MpileupCommand, TargetMissingFromTheFastaHasNoReference)
{
    mp_data d(1);
    const std::string fa = d.dir.file("part.fa");
    // The middle sequence, chr2, is left out. The model gets the same shortened reference, so both
    // sides have to treat chr2 as having none.
    std::vector<mp_target> part = {d.ref[0], d.ref[2]};
    write_file(fa, mp_fasta(part));
    cli_result r = mpileup({"-B", "-f", fa}, d.bams);
    ASSERT_EQ(r.status, 0) << r.err;
    mp_model_options o;
    o.ref = &part;
    EXPECT_EQ(r.out, mp_model_pileup(d.sams, o));
    // Agreement would also hold if both sides dropped chr2, so its lines are looked for; the
    // newline in front ties the match to the start of a line.
    EXPECT_NE(r.out.find("\nchr2\t"), std::string::npos);
}

}  // namespace

namespace {

// A 300-base reference, reads matching it exactly (quality 20, which the aligner does not
// doubt), and reads with a deletion or insertion after reference position 150 (1-based),
// some of them ending right after it, where the alignment is uncertain.
struct baq_fixture {
    scratch_dir dir;
    std::string ref, fasta, sam, bam;

    baq_fixture()
    {
        std::mt19937_64 rng(3);
        for (int i = 0; i < 300; ++i) ref += "ACGT"[rng() % 4];
        fasta = dir.file("ref.fa");
        write_file(fasta, mp_fasta({{"chr1", ref}}));
        // A record before it is turned into SAM: pos counts from 0 and gets its 1 when the line is
        // written.
        struct rec {
            int pos;
            std::string name, cigar, seq;
            int flag;
        };
        std::vector<rec> recs;
        for (int i = 0, p = 0; p < 260; ++i, p += 10)
            recs.push_back({p, "p" + std::to_string(i), "40M", ref.substr((size_t)p, 40), i % 2 ? 16 : 0});
        // The three rounds shift the start while keeping the indel in place: starts 110, 111 and
        // 112 with 40, 39 and 38 leading bases all end just before offset 150.
        for (int k = 0; k < 3; ++k) {
            const int p = 110 + k, l = 150 - p;
            const std::string lead = ref.substr((size_t)p, (size_t)l), k_ = std::to_string(k);
            // 2D skips offsets 150 and 151, so the sequence goes on at 152. The read below is the
            // same with a single base after the gap, which leaves the aligner little support for
            // the deletion.
            recs.push_back({p, "d" + k_, std::to_string(l) + "M2D30M", lead + ref.substr(152, 30), 0});
            recs.push_back({p, "e" + k_, std::to_string(l) + "M2D1M", lead + ref.substr(152, 1), 0});
            // The insertion consumes no reference, so the two bases after GT are taken from offset
            // 150, where the leading part ended.
            recs.push_back({p, "i" + k_, std::to_string(l) + "M2I2M", lead + "GT" + ref.substr(150, 2), 16});
            // Here the gap is near the start of the read and moves with it: for k = 0, two bases
            // at 150 and 151, offset 152 deleted, then 30 bases from 153.
            recs.push_back({150 + k, "f" + k_, "2M1D30M",
                            ref.substr((size_t)(150 + k), 2) + ref.substr((size_t)(153 + k), 30), 16});
        }
        // The reads were made in groups and not by position, while the pileup refuses unsorted
        // input. The stable sort keeps reads with equal starts in the order they were added.
        std::stable_sort(recs.begin(), recs.end(), [](const rec& a, const rec& b) { return a.pos < b.pos; });
        sam = "@SQ\tSN:chr1\tLN:300\n";
        for (const rec& r : recs)
            sam += r.name + "\t" + std::to_string(r.flag) + "\tchr1\t" + std::to_string(r.pos + 1) + "\t60\t" +
                   r.cigar + "\t*\t0\t0\t" + r.seq + "\t" + std::string(r.seq.size(), '5') + "\n";
        bam = dir.file("in.bam");
        write_bam(bam, sam);
    }
};

std::vector<std::vector<std::string>> split_lines(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line, f;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        // Splitting at tabs keeps an empty field between two tabs but drops one at the end of the
        // line, so a missing last column shows as a shorter row.
        std::istringstream ls(line);
        while (std::getline(ls, f, '\t')) row.push_back(f);
        rows.push_back(row);
    }
    return rows;
}

TEST(MpileupCommand, BaseAlignmentQualityLowersQualitiesAroundIndelsOnly)
{
    baq_fixture x;
    // -Q 0 keeps bases whose quality is lowered. With the default minimum they could vanish from
    // one of the two outputs, and depths and columns could no longer be compared one to one.
    cli_result off = mpileup({"-Q", "0", "-B", "-f", x.fasta}, {x.bam});
    cli_result on = mpileup({"-Q", "0", "-f", x.fasta}, {x.bam});
    ASSERT_EQ(off.status, 0) << off.err;
    ASSERT_EQ(on.status, 0) << on.err;
    const auto a = split_lines(off.out), b = split_lines(on.out);
    ASSERT_EQ(a.size(), b.size());
    int changed = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), 6u);
        // The first five fields are name, position, reference base, depth and bases; adjusting
        // qualities must leave them alone, so only the sixth may differ.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(a[i][(size_t)k], b[i][(size_t)k]) << a[i][1];
        if (a[i][5] == b[i][5]) continue;
        ++changed;
        const int pos = std::stoi(a[i][1]);
        // The columns are 1-based and the two-base deletion covers 151 and 152, so the window
        // reaches a few bases to either side of the planted indels.
        EXPECT_TRUE(pos >= 145 && pos <= 160) << "quality changed far from the indels at " << pos;
        ASSERT_EQ(a[i][5].size(), b[i][5].size());
        // Qualities are printed as 33 plus the value, so comparing the characters compares the
        // qualities: they may fall but never rise.
        for (size_t k = 0; k < a[i][5].size(); ++k) EXPECT_LE(b[i][5][k], a[i][5][k]) << pos;
    }
    // Without a changed column the loop above would pass with the adjustment having done nothing.
    EXPECT_GT(changed, 0);

    // The command applies what the library computes for each read, plain or extended, against
    // the read's own reference: the same as piling up reads the library has already changed.
    // On these reads the two forms differ, so each is seen to be the one asked for.
    mp_data d(1);
    std::string outputs[2];
    const int modes[2] = {BAM_BAQ_APPLY, BAM_BAQ_APPLY | BAM_BAQ_EXTENDED};
    for (int m = 0; m < 2; ++m) {
        const std::string done = d.dir.file("done" + std::to_string(m) + ".bam");
        // The callback changes each record before it is written, so done holds adjusted qualities.
        // It is then run with -B, since otherwise the command would adjust them a second time.
        write_bam(done, d.sams[0], [&](long, bam1* r) {
            // A record without a target has no reference to be aligned to, and a tid of -1 would
            // index outside d.ref.
            if (r->core.tid < 0 || (r->core.flag & BAM_FLAG_UNMAPPED)) return;
            const std::string& t = d.ref[(size_t)r->core.tid].bases;
            bam_prob_realn_core(r, t.c_str(), (int64_t)t.size(), modes[m], nullptr);
        });
        std::vector<std::string> opts{"-Q", "0", "-f", d.fasta};
        if (m == 1) opts.push_back("-E");
        outputs[m] = mpileup(opts, d.inputs(1)).out;
        EXPECT_EQ(outputs[m], mpileup({"-Q", "0", "-B", "-f", d.fasta}, {done}).out) << (m ? "-E" : "BAQ");
    }
    EXPECT_NE(outputs[0], outputs[1]);
}

// The cap of a read of M operations only, from the rule: len counts the unambiguous bases of
// quality 13 or more and then every aligned base once more; each such mismatch weighs its
// quality up to 33.
int expected_cap(const std::string& ref, int pos, const std::string& seq, int qual, int T)
{
    // With 50 bases of quality 40 and T = 50, len is 50 + 50 = 100. No mismatch gives t = 0 and
    // cap 50. Two give sum 66 and c = 100 * 50 = 5000, so t is about 29.0 and the cap 32. Four
    // give t of about 65.8, above T, and the result is -1: the read is dropped.
    double len = 0, sum = 0;
    int mm = 0;
    for (size_t j = 0; j < seq.size(); ++j) {
        if (qual < 13) continue;
        ++len;
        if (seq[j] != ref[(size_t)pos + j]) ++mm, sum += std::min(qual, 33);
    }
    len += (double)seq.size();
    double c = 1;
    // c is len to the power mm divided by mm factorial, about the number of ways to place the
    // mismatches. The factor 4.343 is 10 / ln 10 and brings its natural logarithm to the Phred
    // scale of sum.
    for (int i = 1; i <= mm; ++i) c *= len / i;
    const double t = sum - 4.343 * std::log(c);
    if (t > T) return -1;
    // A negative t counts as 0, so the cap never exceeds T. Adding 0.499 before the cut to an
    // integer rounds to the nearest value.
    return (int)(std::sqrt((T - std::max(t, 0.0)) / T) * T + 0.499);
}

TEST(MpileupCommand, MappingQualityCap)
{
    baq_fixture x;
    // Reads of 50 bases, quality 40, with 0 to 4 mismatches; and a pair that is not proper
    // with mapping quality 0, which only the cap branch lets through.
    std::string sam = "@SQ\tSN:chr1\tLN:300\n";
    std::vector<int> want;
    for (int mm = 0; mm <= 4; ++mm) {
        std::string seq = x.ref.substr(100, 50);
        // The changed offsets are 5, 16, 27 and 38, and the new base always differs from the old
        // one. The column looked at below, position 110, is offset 9 of these reads and so shows a
        // base that was not changed.
        for (int k = 0; k < mm; ++k) seq[(size_t)(5 + 11 * k)] = seq[(size_t)(5 + 11 * k)] == 'A' ? 'C' : 'A';
        sam +=
            "m" + std::to_string(mm) + "\t0\tchr1\t101\t60\t50M\t*\t0\t0\t" + seq + "\t" + std::string(50, 'I') + "\n";
        want.push_back(expected_cap(x.ref, 100, seq, 40, 50));
    }
    sam += "orphan\t1\tchr1\t101\t0\t50M\t*\t0\t0\t" + x.ref.substr(100, 50) + "\t" + std::string(50, 'I') + "\n";
    const std::string bam = x.dir.file("cap.bam");
    write_bam(bam, sam);
    ASSERT_EQ(bam_index_build(bam.c_str()), 0);
    // These three checks guard the fixture itself: an exact read keeps the full cap, two
    // mismatches lower the quality below its original 60, and four drop the read.
    ASSERT_EQ(want[0], 50);
    ASSERT_LT(want[2], 60);
    ASSERT_EQ(want[4], -1);  // the fixture holds a read that the cap drops

    // The region is one position wide, so the output is a single line whose seventh field, added
    // by -s, has one character per read in the order of the file.
    cli_result r = mpileup({"-B", "-C", "50", "-s", "-f", x.fasta, "-r", "chr1:110-110"}, {bam});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string mapqs;
    for (int c : want)
        if (c >= 0) mapqs += (char)(33 + std::min(c, 60));
    mapqs += (char)(33 + 50);  // the orphan: no mismatch, cap 50 above its 0, kept at 0
    // Replaces the character just appended by quality 0. With caps 50, 43, 32 and 13 and the fifth
    // read dropped, the expected field is "SLA.!".
    mapqs.back() = '!';
    const auto rows = split_lines(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0][6], mapqs);

    // Values up to 10 and a missing reference leave the mapping qualities alone, and the
    // orphan is then skipped by the pair filter.
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"-B", "-C", "10", "-s", "-f", x.fasta}, {"-B", "-C", "50", "-s"}}) {
        std::vector<std::string> o = opts;
        o.insert(o.end(), {"-r", "chr1:110-110"});
        r = mpileup(o, {bam});
        const auto plain = split_lines(r.out);
        ASSERT_EQ(plain.size(), 1u) << r.out;
        // Five reads at mapping quality 60, printed as ] (33 + 60). The one with four mismatches
        // is back, as no cap drops it, and a sixth character would mean that the orphan was let
        // through.
        EXPECT_EQ(plain[0][6], std::string(5, ']'));
    }
}

}  // namespace
