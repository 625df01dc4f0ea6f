// Every command run with an option it does not know, or with an option missing its argument: the
// run stops before it reads or writes anything, with getopt's line, the command's usage and
// status 1. The options a command does know still run as before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

// Runs the program's commands as separate processes on small inputs and checks how they take their
// options: unknown ones, ones without an argument, malformed values, and accepted values in
// several spellings. The tests build an option_files for themselves and mostly walk a table of
// argument lists against that one fixture, so a file wrongly left by one case also trips later
// cases that expect it absent. A refusal must give status 1, the expected stderr and, where
// stated, none of the files a normal run would leave, which is what exists() looks for. The tests
// of accepted forms instead run two equivalent command lines and compare what they print.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Compared byte for byte as the end of stderr, so the blank lines, tabs and final newline count as
// much as the words.
const char kRavlexUsage[] = "Usage:\n\n\t Corvane ravlex -conf <config file>\n\n\te.g. CNConfig.txt\n";

// A reference of one sequence with its index, an indexed coordinate-sorted BAM of two read
// pairs on it, the same BAM without an index, a BED file and a header: enough for every command
// to run to its end, so that only the refusal can keep it from writing.
struct option_files {
    // Must stay the first member: members are initialised in order of declaration, and the paths
    // below call dir.file() in their initialisers.
    scratch_dir dir;
    // These initialisers only form the paths; the constructor writes the files. The two bare files
    // never get an index from the fixture, so a test can tell from a new .fai or .bai beside them
    // that a command went further than it should.
    std::string ref = dir.file("ref.fa"), bare_ref = dir.file("bare.fa"), sam = dir.file("in.sam"),
                bam = dir.file("in.bam"), bare_bam = dir.file("bare.bam"), bed = dir.file("in.bed"),
                header = dir.file("header.sam"), config = dir.file("cn.conf");

    // Order matters in here: the reference text is built first because the reads are cut out of
    // it, and the BAM has to exist before index can run on it.
    option_files()
    {
        std::string bases;
        // A fixed sequence, the same on every run. For i = 0 to 5 the indices are 0, 7, 6, 6, 5,
        // 4, which gives AACCGT; the i / 3 term, an integer division, stretches the pattern so
        // that it repeats after 12 bases and not after 8.
        for (int i = 0; i < 200; ++i) bases += "ACGTTGCA"[(i * 7 + i / 3) % 8];
        // Two lines of 100 bases each. The .fai row written below depends on this layout, so the
        // two must change together.
        const std::string fasta = ">chr1\n" + bases.substr(0, 100) + "\n" + bases.substr(100) + "\n";
        write_file(ref, fasta);
        // The index row by hand: 200 bases in all, the first one at byte 6 because ">chr1\n" takes
        // six bytes, then 100 bases in 101 bytes per line, the newline being the extra one. Change
        // the name or the line length and these numbers are wrong.
        write_file(ref + ".fai", "chr1\t200\t6\t100\t101\n");
        // The same bases without a .fai, for the cases that watch whether a command builds one.
        write_file(bare_ref, fasta);
        const std::string head = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:200\n";
        // substr counts from 0 and SAM from 1, so offsets 10 and 60 are the positions 11 and 61 in
        // the records below. The reads therefore match the reference over their whole 20M.
        const std::string read = bases.substr(10, 20), mate = bases.substr(60, 20), qual(20, 'I');
        // FLAG 99 is 1+2+32+64, a first mate whose partner is on the reverse strand; 147 is
        // 1+2+16+128, the reverse-strand second mate. The template runs from 11 to 80, hence 70
        // and -70. The records stand in position order, as the header claims and indexing
        // requires. Later tests count on these flags, on mapping quality 60 and on there being
        // four records.
        const std::string text = head + "p1\t99\tchr1\t11\t60\t20M\t=\t61\t70\t" + read + "\t" + qual + "\n" +
                                 "p2\t99\tchr1\t11\t60\t20M\t=\t61\t70\t" + read + "\t" + qual + "\n" +
                                 "p1\t147\tchr1\t61\t60\t20M\t=\t11\t-70\t" + mate + "\t" + qual + "\n" +
                                 "p2\t147\tchr1\t61\t60\t20M\t=\t11\t-70\t" + mate + "\t" + qual + "\n";
        write_file(sam, text);
        sam_text_to_bam(text, bam);
        sam_text_to_bam(text, bare_bam);
        // EXPECT and not ASSERT, because googletest's fatal assertions cannot be used in a
        // constructor. A failure here marks the test as failed but lets it go on without the
        // index.
        EXPECT_EQ(cli_run({"index", bam}).status, 0);
        write_file(bed, "chr1\t0\t100\n");
        write_file(header, head);
        write_file(config, "[general]\nchrLenFile = none\n");
    }
};

}  // namespace

// Expected usage texts are not copied into the table: a run of the bare command supplies them.
// Stderr must then open with the case's line, followed directly by that text.
TEST(UnknownOptions, EveryCommandStopsWithGetoptsLineAndItsUsage)
{
    // One fixture serves the whole table, so out.bam, out.0.bam and the like must still be absent
    // when the last case runs.
    option_files f;
    const std::string out = f.dir.file("out.bam"), prefix = f.dir.file("out");
    // The bad option stands before the operands in some cases and after them in others, as in
    // "depth in.bam -r". A command that began work on its first operand before reading all its
    // arguments would fail the latter.
    struct Case {
        std::vector<std::string> args;
        std::string line;                 // getopt's line (or the command's own) that opens stderr
        std::vector<std::string> unmade;  // files the run would have written
    } cases[] = {
        {{"view", "-C", f.bam}, "view: invalid option -- 'C'\n", {}},
        {{"view", "-b", "-o", out, f.bam, "-q"}, "view: option requires an argument -- 'q'\n", {out}},
        {{"alnkit", "view", "-Sb", "-Z", "-o", out, f.sam}, "view: invalid option -- 'Z'\n", {out}},
        {{"import", "-x", f.ref + ".fai", f.sam, out}, "import: invalid option -- 'x'\n", {out}},
        {{"import", f.ref + ".fai", f.sam, out, "-b"}, "import: invalid option -- 'b'\n", {out}},
        {{"bam2fq", "-x", f.bam}, "bam2fq: invalid option -- 'x'\n", {}},
        {{"rmdup", "-x", f.bam, out}, "rmdup: invalid option -- 'x'\n", {out}},
        {{"fixmate", "-x", f.bam, out}, "fixmate: invalid option -- 'x'\n", {out}},
        {{"flagstat", "-x", f.bam}, "flagstat: invalid option -- 'x'\n", {}},
        {{"targetcut", "-x", f.bam}, "targetcut: invalid option -- 'x'\n", {}},
        {{"targetcut", f.bam, "-Q"}, "targetcut: option requires an argument -- 'Q'\n", {}},
        {{"phase", "-x", "-b", prefix, f.bam}, "phase: invalid option -- 'x'\n", {prefix + ".0.bam"}},
        {{"phase", "-b", prefix, f.bam, "-k"}, "phase: option requires an argument -- 'k'\n", {prefix + ".0.bam"}},
        {{"depth", "-x", f.bam}, "depth: invalid option -- 'x'\n", {}},
        {{"depth", f.bam, "-r"}, "depth: option requires an argument -- 'r'\n", {}},
        {{"bedcov", "-x", f.bed, f.bam}, "bedcov: invalid option -- 'x'\n", {}},
        {{"bedcov", f.bed, f.bam, "-Q"}, "bedcov: option requires an argument -- 'Q'\n", {}},
        {{"depad", "-x", "-o", out, f.bam}, "depad: invalid option -- 'x'\n", {out}},
        {{"pad2unpad", f.bam, "-o"}, "pad2unpad: option requires an argument -- 'o'\n", {}},
        {{"bamshuf", "-x", f.bam, prefix}, "bamshuf: invalid option -- 'x'\n", {prefix + ".bam"}},
        {{"bamshuf", f.bam, prefix, "-n"}, "bamshuf: option requires an argument -- 'n'\n", {prefix + ".bam"}},
        {{"tview", "-x", "-d", "T", f.bam}, "tview: invalid option -- 'x'\n", {}},
        {{"tview", "-d", "T", f.bam, "-p"}, "tview: option requires an argument -- 'p'\n", {}},
        {{"mpileup", "-v", f.bam}, "mpileup: invalid option -- 'v'\n", {}},
        {{"mpileup", "--verbosity", f.bam}, "mpileup: unrecognized option '--verbosity'\n", {}},
        {{"mpileup", f.bam, "--rf"}, "mpileup: option '--rf' requires an argument\n", {}},
        // -f acts as it is read (it would index the reference): the later -v must stop it first.
        {{"mpileup", "-g", "-f", f.bare_ref, "-v", f.bam}, "mpileup: invalid option -- 'v'\n", {f.bare_ref + ".fai"}},
        {{"sort", "-x", f.bam, prefix}, "sort: invalid option -- 'x'\n", {prefix + ".bam"}},
        {{"sort", "-?", f.bam, prefix}, "sort: invalid option -- '?'\n", {prefix + ".bam"}},
        {{"sort", f.bam, prefix, "-m"}, "sort: option requires an argument -- 'm'\n", {prefix + ".bam"}},
        {{"merge", "-x", out, f.bam, f.bam}, "merge: invalid option -- 'x'\n", {out}},
        {{"merge", out, f.bam, f.bam, "-h"}, "merge: option requires an argument -- 'h'\n", {out}},
        {{"index", "-x", f.bare_bam}, "index: invalid option -- 'x'\n", {f.bare_bam + ".bai"}},
        {{"idxstats", "-x", f.bam}, "idxstats: invalid option -- 'x'\n", {}},
        {{"faidx", "-x", f.bare_ref}, "faidx: invalid option -- 'x'\n", {f.bare_ref + ".fai"}},
        {{"faidx", f.ref, "chr1", "-x"}, "faidx: invalid option -- 'x'\n", {}},
        {{"calmd", "-x", f.bam, f.ref}, "[bam_fillmd] unrecognized option '-x'\n", {}},
        {{"fillmd", f.bam, f.ref, "-C"}, "[bam_fillmd] option '-C' requires an argument\n", {}},
        {{"reheader", "-x", f.header, f.bam}, "reheader: invalid option -- 'x'\n", {}},
        {{"cat", "-x", "-o", out, f.bam, f.bam}, "cat: invalid option -- 'x'\n", {out}},
        {{"cat", f.bam, f.bam, "-o"}, "cat: option requires an argument -- 'o'\n", {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        // The usage is what the command prints when called bare; view and depad add their notes.
        const bool through_alnkit = c.args[0] == "alnkit";
        // For the arguments "alnkit view -Sb ..." the command's own name is at index 1, so the
        // bare run is plain "view"; otherwise it is at index 0.
        const cli_result bare = cli_run({c.args[through_alnkit ? 1 : 0]});
        // An empty usage would make the prefix comparison further down true for any stderr, so the
        // test stops here instead.
        ASSERT_FALSE(bare.err.empty()) << shown;

        const cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 1) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        // substr cuts at the end of the string, so a stderr shorter than the line gives a plain
        // mismatch and no exception.
        EXPECT_EQ(r.err.substr(0, c.line.size()), c.line) << shown;
        // substr throws when its start lies beyond the end of the string. The size check turns a
        // stderr that is too short into an empty rest, which then fails as an ordinary comparison.
        const std::string rest = r.err.size() > c.line.size() ? r.err.substr(c.line.size()) : std::string();
        // Only the start of the rest is compared, so a command may print more after its usage
        // without failing.
        EXPECT_EQ(rest.substr(0, bare.err.size()), bare.err) << shown;
        for (const std::string& path : c.unmade) EXPECT_FALSE(exists(path)) << shown << path;
    }
}

// Here the whole of stderr is compared, not just its start, so anything printed besides the error
// line and the usage fails the case. A request for help gives the usage alone, and still with
// status 1.
TEST(UnknownOptions, RavlexStopsBeforeItsBanner)
{
    option_files f;
    struct Case {
        std::vector<std::string> args;
        // What comes before the usage; empty for the help options.
        std::string err;
    } cases[] = {
        {{"ravlex", "-x", "-conf", f.config}, "ravlex: invalid option -- 'x'\n"},
        {{"ravlex", "-c", f.config}, "ravlex: invalid option -- 'c'\n"},  // no short form of -conf
        {{"ravlex", "-conf", f.config, "--verbose"}, "ravlex: unrecognized option '--verbose'\n"},
        {{"ravlex", "-config", f.config}, "ravlex: unrecognized option '-config'\n"},
        {{"ravlex", "-conf"}, "ravlex: option '-conf' requires an argument\n"},
        {{"ravlex", "--conf"}, "ravlex: option '--conf' requires an argument\n"},
        {{"ravlex", "-h"}, ""},
        {{"ravlex", "--help", "-conf", f.config}, ""},
        {{"ravlex"}, "\n\t Need  CNConfig.properties file\n\n"},
        {{"ravlex", f.config}, "\n\t Need  CNConfig.properties file\n\n"},
    };
    for (const Case& c : cases) {
        const cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err + kRavlexUsage) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
    }
}

TEST(UnknownOptions, KnownOptionsStillRun)
{
    // -? of view only asks for the notes; targetcut's -o and mpileup's -1 and -2 take a value
    // that nothing uses. Each run matches the same run without them.
    option_files f;
    // The pairs with "--" show that the mark itself is dropped: what follows it is taken as the
    // same operands as without it.
    struct Case {
        std::vector<std::string> with, without;
    } cases[] = {
        {{"view", "-?", f.bam}, {"view", f.bam}},
        {{"targetcut", "-o", "x", f.bam}, {"targetcut", f.bam}},
        {{"mpileup", "-1", "3", "-2", "4", f.bam}, {"mpileup", f.bam}},
        {{"faidx", f.ref, "--", "chr1:1-10"}, {"faidx", f.ref, "chr1:1-10"}},
        {{"flagstat", "--", f.bam}, {"flagstat", f.bam}},
    };
    for (const Case& c : cases) {
        const cli_result with = cli_run(c.with), without = cli_run(c.without);
        EXPECT_EQ(with.status, 0) << c.with[0] << with.err;
        // Only the standard output has to agree; stderr is shown on failure but not compared.
        EXPECT_EQ(with.out, without.out) << c.with[0];
        // Two runs that both print nothing would agree too, so the output must also hold
        // something.
        EXPECT_FALSE(with.out.empty()) << c.with[0];
    }
}

// Bad values get one line and no usage, unlike unknown options, so stderr is compared whole.
TEST(OptionValues, ANumberThatIsNoneStopsTheCommandBeforeItWrites)
{
    // Each value here would have been read by atoi or atof as some number: "abc" as 0, "9x" as 9.
    option_files f;
    // out is passed as a full file name, while prefix goes to the commands that add their own
    // ending, such as ".bam" or ".0.bam".
    const std::string out = f.dir.file("out.bam"), prefix = f.dir.file("out");
    // Some values are near misses. 2147483648 is one more than a 32-bit int holds; "0x" has a
    // prefix but no digits; "08" begins like an octal number, and 8 is no octal digit. For
    // targetcut -i even -2147483648 is refused, although it fits an int.
    struct Case {
        std::vector<std::string> args;
        // who is the name in the message's brackets, which need not be the command typed: view
        // reports as main_samview, and calmd and fillmd both as bam_fillmd.
        std::string who, option, value;
        std::vector<std::string> unmade;  // files the run would have written
    } cases[] = {
        {{"view", "-b", "-o", out, "-q", "abc", f.bam}, "main_samview", "-q", "abc", {out}},
        {{"view", "-b", "-o", out, "-q", "9x", f.bam}, "main_samview", "-q", "9x", {out}},
        {{"view", "-q", " 9", f.bam}, "main_samview", "-q", " 9", {}},
        {{"view", "-q", "2147483648", f.bam}, "main_samview", "-q", "2147483648", {}},
        {{"view", "-f", "0x", f.bam}, "main_samview", "-f", "0x", {}},
        {{"view", "-f", "08", f.bam}, "main_samview", "-f", "08", {}},
        {{"view", "-F", "4k", f.bam}, "main_samview", "-F", "4k", {}},
        {{"view", "-Q", "", f.bam}, "main_samview", "-Q", "", {}},
        {{"view", "-m", "1.5", f.bam}, "main_samview", "-m", "1.5", {}},
        {{"view", "-b", "-o", out, "-s", "abc", f.bam}, "main_samview", "-s", "abc", {out}},
        {{"view", "-s", "0.5x", f.bam}, "main_samview", "-s", "0.5x", {}},
        {{"view", "-s", "inf", f.bam}, "main_samview", "-s", "inf", {}},
        {{"view", "-s", "0x1p-2", f.bam}, "main_samview", "-s", "0x1p-2", {}},
        {{"view", "-s", "99999999999.5", f.bam}, "main_samview", "-s", "99999999999.5", {}},
        // After the seed, a decimal fraction or nothing: "e-1" would have been read as a fraction 0.
        {{"view", "-b", "-o", out, "-s", "5e-1", f.bam}, "main_samview", "-s", "5e-1", {out}},
        {{"view", "-s", "1e-1", f.bam}, "main_samview", "-s", "1e-1", {}},
        {{"view", "-s", "0.2E0", f.bam}, "main_samview", "-s", "0.2E0", {}},
        {{"depth", "-Q", "x", f.bam}, "main_depth", "-Q", "x", {}},
        {{"depth", "-q", "1e1", f.bam}, "main_depth", "-q", "1e1", {}},
        {{"depth", "-l", "9x", f.bam}, "main_depth", "-l", "9x", {}},
        {{"bedcov", "-Q", "twenty", f.bed, f.bam}, "main_bedcov", "-Q", "twenty", {}},
        {{"targetcut", "-Q", "x", f.bam}, "main_cut_target", "-Q", "x", {}},
        {{"targetcut", "-i", "-2147483648", f.bam}, "main_cut_target", "-i", "-2147483648", {}},
        {{"targetcut", "-0", "-", f.bam}, "main_cut_target", "-0", "-", {}},
        {{"targetcut", "-1", "+", f.bam}, "main_cut_target", "-1", "+", {}},
        {{"targetcut", "-2", "5 ", f.bam}, "main_cut_target", "-2", "5 ", {}},
        {{"phase", "-b", prefix, "-q", "x", f.bam}, "main_phase", "-q", "x", {prefix + ".0.bam"}},
        {{"phase", "-Q", "13.0", f.bam}, "main_phase", "-Q", "13.0", {}},
        {{"bamshuf", "-n", "x", f.bam, prefix}, "bamshuf", "-n", "x", {prefix + ".bam", prefix + ".0000.bam"}},
        {{"bamshuf", "-l", "x", f.bam, prefix}, "bamshuf", "-l", "x", {prefix + ".bam"}},
        {{"bamshuf", "-c", "1.0", f.bam, prefix}, "bamshuf", "-c", "1.0", {prefix + ".bam"}},
        {{"calmd", "-C", "x", f.bam, f.ref}, "bam_fillmd", "-C", "x", {}},
        {{"fillmd", "-n", "3a", f.bam, f.ref}, "bam_fillmd", "-n", "3a", {}},
        {{"sort", "-l", "x", f.bam, prefix}, "bam_sort", "-l", "x", {prefix + ".bam"}},
        {{"merge", "-l", "fast", out, f.bam, f.bam}, "bam_merge", "-l", "fast", {out}},
        {{"mpileup", "-Z", out, "-q", "20,x", f.bam}, "bam_mpileup", "-q", "20,x", {out}},
        // -f acts as it is read (it would index the reference): a later bad value stops it first.
        {{"mpileup", "-g", "-f", f.bare_ref, "-Q", "13x", f.bam}, "bam_mpileup", "-Q", "13x", {f.bare_ref + ".fai"}},
        {{"mpileup", "-C", "5,,y", f.bam}, "bam_mpileup", "-C", "5,,y", {}},
        // A list, as any value, has no blanks (nor other separators) around it.
        {{"mpileup", "-f", f.bare_ref, "-q", " 20", f.bam}, "bam_mpileup", "-q", " 20", {f.bare_ref + ".fai"}},
        {{"mpileup", "-q", "20 ", f.bam}, "bam_mpileup", "-q", "20 ", {}},
        {{"mpileup", "-Q", "13,", f.bam}, "bam_mpileup", "-Q", "13,", {}},
        {{"mpileup", "-F", "/0.1", f.bam}, "bam_mpileup", "-F", "/0.1", {}},
        {{"mpileup", "-d", "1e3", f.bam}, "bam_mpileup", "-d", "1e3", {}},
        {{"mpileup", "-L", "x", f.bam}, "bam_mpileup", "-L", "x", {}},
        {{"mpileup", "-M", "x", f.bam}, "bam_mpileup", "-M", "x", {}},
        {{"mpileup", "-e", "x", f.bam}, "bam_mpileup", "-e", "x", {}},
        {{"mpileup", "-h", "x", f.bam}, "bam_mpileup", "-h", "x", {}},
        {{"mpileup", "-m", "x", f.bam}, "bam_mpileup", "-m", "x", {}},
        {{"mpileup", "-o", "x", f.bam}, "bam_mpileup", "-o", "x", {}},
        {{"mpileup", "-F", "0.1/abc", f.bam}, "bam_mpileup", "-F", "0.1/abc", {}},
        {{"mpileup", "-F", "nan", f.bam}, "bam_mpileup", "-F", "nan", {}},
        {{"mpileup", "--rf", "0x", f.bam}, "bam_mpileup", "--rf", "0x", {}},
        {{"mpileup", "--ff", "4k", f.bam}, "bam_mpileup", "--ff", "4k", {}},
        {{"mpileup", "--nerrb", "x", f.bam}, "bam_mpileup", "--nerrb", "x", {}},
        {{"mpileup", "-1", "x", f.bam}, "bam_mpileup", "-1", "x", {}},
        {{"mpileup", "-2", "2,3", f.bam}, "bam_mpileup", "-2", "2,3", {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Quotes around the arguments keep an empty value or one with a blank at its end visible
        // in a failure message.
        for (const std::string& a : c.args) shown += "'" + a + "' ";
        const cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 1) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        // The value must come back exactly as given, blanks included: " 9" is reported with its
        // leading blank.
        EXPECT_EQ(r.err, "[" + c.who + "] invalid value '" + c.value + "' for option " + c.option + "\n") << shown;
        for (const std::string& path : c.unmade) EXPECT_FALSE(exists(path)) << shown << path;
    }
}

// A list option given no value is refused before -f indexes the reference, whichever comes first.
TEST(OptionValues, AnEmptyListIsRefusedBeforeAnyFileIsOpened)
{
    option_files f;
    // With three values for each of the seven options this makes 21 runs, all on one fixture.
    for (const char* opt : {"-q", "-Q", "-d", "-C", "-M", "-F", "--rf"}) {
        // Nothing, a blank, and separators with no number between them: none holds an entry. This
        // differs from "13," or " 20" in the test above, where a number is present but badly
        // placed and the message is the one for an invalid value.
        for (const char* value : {"", " ", ",/"}) {
            SCOPED_TRACE(std::string(opt) + " '" + value + "'");
            const cli_result r = cli_run({"mpileup", "-f", f.bare_ref, opt, value, f.bam});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("[bam_mpileup] option ") + opt + " needs at least one value\n");
            // bare_ref starts without an index, and -f comes first on this command line, so an
            // index file here would mean that -f was acted on before the list was checked.
            EXPECT_FALSE(exists(f.bare_ref + ".fai"));
        }
    }
}

// sort -m and phase -k/-D refuse, with their own lines, the forms every other number refuses.
TEST(OptionValues, SizesAndPhaseLengthsHaveTheOneForm)
{
    option_files f;
    const std::string prefix = f.dir.file("out");
    // Hexadecimal, a stray letter, blanks on either side, and a plus sign. The sign is refused for
    // a memory size although phase -k takes one further down.
    for (const char* m : {"0x10", "010x", " 1K", "1K ", "+1K"}) {
        const cli_result r = cli_run({"sort", "-m", m, f.bam, prefix});
        EXPECT_EQ(r.status, 1) << m;
        EXPECT_EQ(r.err, std::string("[bam_sort] invalid memory size '") + m +
                             "': a number of bytes with an optional K, M or G is expected.\n");
        // Every run uses the same prefix, so a sort that went ahead would also fail the values
        // after it.
        EXPECT_FALSE(exists(prefix + ".bam")) << m;
    }
    // The same five spellings go to -k and then to -D, whose messages differ because their ranges
    // do: 1 to 30 for -k, anything positive for -D.
    for (const char* v : {" 5", "5 ", "\t5", "5x", "0x5"}) {
        cli_result r = cli_run({"phase", "-k", v, f.bam});
        EXPECT_EQ(r.status, 1) << v;
        EXPECT_EQ(r.err, std::string("[main_phase] -k needs a number from 1 to 30, not '") + v + "'\n");
        r = cli_run({"phase", "-D", v, f.bam});
        EXPECT_EQ(r.status, 1) << v;
        EXPECT_EQ(r.err, std::string("[main_phase] -D needs a positive number, not '") + v + "'\n");
    }
    // The forms taken, as elsewhere: a sign, leading zeros.
    const cli_result plain = cli_run({"phase", "-k", "13", "-D", "256", f.bam});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // A leading zero does not mean octal here: +013 stands for 13, not 11, and 0256 for 256, not
    // 174. The flag options of view differ, as 0100 means 64 there.
    const cli_result written = cli_run({"phase", "-k", "+013", "-D", "0256", f.bam});
    EXPECT_EQ(written.status, 0) << written.err;
    // The numbers are equal, so the phase output has to be the same to the byte.
    EXPECT_EQ(written.out, plain.out);
}

TEST(OptionValues, NumbersInTheirFormsKeepTheirMeaning)
{
    // Each run matches a run whose values are written in another form of the same numbers.
    option_files f;
    // Both command lines of a pair must mean the same. For -f, 0x40 and 0100 are both 64; a list
    // such as 0,61 may be split by a comma, a slash or a blank and is given with two input files.
    struct Case {
        std::vector<std::string> with, same;
    } cases[] = {
        {{"view", "-q", "060", f.bam}, {"view", "-q", "60", f.bam}},
        {{"view", "-q", "-1", f.bam}, {"view", f.bam}},
        {{"view", "-q", "+61", f.bam}, {"view", "-q", "61", f.bam}},
        {{"view", "-f", "0x40", f.bam}, {"view", "-f", "64", f.bam}},
        {{"view", "-f", "0100", f.bam}, {"view", "-f", "64", f.bam}},
        {{"view", "-F", "0X10", f.bam}, {"view", "-F", "16", f.bam}},
        {{"view", "-s", "3.25", f.bam}, {"view", "-s", "+3.2500", f.bam}},
        {{"view", "-s", "0.5", f.bam}, {"view", "-s", ".5", f.bam}},
        {{"view", "-s", "3", f.bam}, {"view", f.bam}},  // seed 3, fraction 0: no subsampling
        {{"depth", "-Q", "-5", "-q", "-5", f.bam}, {"depth", f.bam}},
        {{"targetcut", "-i", "-5", "-0", "+0", f.bam}, {"targetcut", "-i", "-05", "-0", "0", f.bam}},
        {{"mpileup", "-q", "0,61", f.bam, f.bam}, {"mpileup", "-q", "0/61", f.bam, f.bam}},
        {{"mpileup", "-q", "0, 61", f.bam, f.bam}, {"mpileup", "-q", "0 61", f.bam, f.bam}},
        {{"mpileup", "--ff", "0x400", f.bam}, {"mpileup", "--ff", "1024", f.bam}},
        {{"mpileup", "-F", "2e-3", "-g", "-f", f.ref, f.bam}, {"mpileup", "-F", "0.002", "-g", "-f", f.ref, f.bam}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.with) shown += "'" + a + "' ";
        const cli_result with = cli_run(c.with), same = cli_run(c.same);
        EXPECT_EQ(with.status, 0) << shown << with.err;
        // Equal output alone would also come from an option that is ignored, which is why the
        // counts after this loop check that the values have an effect.
        EXPECT_EQ(with.out, same.out) << shown;
        // Stderr is compared as well, so one spelling may not cause a message that the other does
        // not.
        EXPECT_EQ(with.err, same.err) << shown;
    }
    // The values do act: a mapping quality above every read's keeps none, 0x40 keeps the first
    // mates (FLAG 99), 0xC0 no read, 0X10 drops the reverse-strand second mates (FLAG 147).
    EXPECT_EQ(cli_run({"view", "-c", "-q", "+61", f.bam}).out, "0\n");
    // The four records have mapping quality 60, so a limit of 60 keeps them: the limit itself
    // passes, while 61 above drops them.
    EXPECT_EQ(cli_run({"view", "-c", "-q", "060", f.bam}).out, "4\n");
    EXPECT_EQ(cli_run({"view", "-c", "-f", "0x40", f.bam}).out, "2\n");
    // 0xC0 is 64+128, and -f asks for both bits at once. FLAG 99 has only the 64 and 147 only the
    // 128, so nothing is left.
    EXPECT_EQ(cli_run({"view", "-c", "-f", "0xC0", f.bam}).out, "0\n");
    // 0x20 is 32, which is part of 99 (1+2+32+64) but not of 147 (1+2+16+128).
    EXPECT_EQ(cli_run({"view", "-c", "-f", "0x20", f.bam}).out, "2\n");
    EXPECT_EQ(cli_run({"view", "-c", "-F", "0X10", f.bam}).out, "2\n");
    // 1K of memory per block: the sort cuts the four records into blocks, as -m 1024 does.
    const std::string a = f.dir.file("k"), b = f.dir.file("n");
    const cli_result k = cli_run({"sort", "-m", "1K", f.bam, a}), n = cli_run({"sort", "-m", "1024", f.bam, b});
    EXPECT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.err, n.err);
    // The files are compared as SAM text, that is by header and records, and not by their
    // compressed bytes.
    EXPECT_EQ(bam_to_sam_text(a + ".bam"), bam_to_sam_text(b + ".bam"));
}

TEST(OptionValues, ImportPassesItsOperandsAfterADoubleDash)
{
    // A SAM file whose name starts with '-' reaches view as a file, not as options.
    option_files f;
    // The file has no header lines, so the sequence name and length in the result can only come
    // from the .fai operand.
    write_file(f.dir.file("-r.sam"), "a\t0\tchr1\t10\t30\t4M\t*\t0\t0\tACGT\tIIII\n");
    // The run takes place in the scratch directory so that the operand can be the bare name
    // "-r.sam"; with a directory in front, it would no longer start with a dash and would test
    // nothing.
    const cli_result r = cli_run({"import", "--", f.ref + ".fai", "-r.sam", "o.bam"}, "", f.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[sam_header_read2] 1 sequences loaded.\n");
    // The @SQ line carries chr1 and 200 from the .fai row, and the record comes back unchanged.
    EXPECT_EQ(cli_run({"view", "-h", f.dir.file("o.bam")}).out,
              "@SQ\tSN:chr1\tLN:200\na\t0\tchr1\t10\t30\t4M\t*\t0\t0\tACGT\tIIII\n");
    // Without "--" the name is an option import does not take.
    const cli_result u = cli_run({"import", f.ref + ".fai", "-r.sam", "u.bam"}, "", f.dir.path());
    // The dashed name comes after an operand here and is still read as options, so the complaint
    // is about its first letter, r.
    EXPECT_EQ(u.status, 1);
    const std::string line = "import: invalid option -- 'r'\n";
    // Only the start is compared, since the usage follows this line.
    EXPECT_EQ(u.err.substr(0, line.size()), line);
    EXPECT_FALSE(exists(f.dir.file("u.bam")));
}
