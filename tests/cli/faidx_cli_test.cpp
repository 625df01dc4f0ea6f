// The faidx command run as a process: usage, index building and region output in lines of 60.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "bam/faidx.h"

#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/loopback_server.h"

TEST(FaidxCommand, UsageBuildAndExtract)
{
    scratch_dir dir;
    std::mt19937_64 rng(9);
    std::string chr1 = random_bases(rng, 130), chr2 = random_bases(rng, 60);
    std::string fai;
    std::string fa = dir.file("ref.fa");
    write_file(fa, fasta_text({{"chr1", " desc", chr1, 50}, {"chr2", "", chr2, 50}}, "\n", &fai));

    cli_result r = cli_run({"faidx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: faidx <in.fasta> [<reg> [...]]\n");
    EXPECT_EQ(r.out, "");

    r = cli_run({"faidx", fa});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(fa + ".fai"), fai);

    r = cli_run({"alnkit", "faidx", fa, "chr1:1-130", "chr1:5-2", "chr2", "chr1:121-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ">chr1:1-130\n" + chr1.substr(0, 60) + "\n" + chr1.substr(60, 60) + "\n" + chr1.substr(120) +
                         "\n>chr1:5-2\n>chr2\n" + chr2 + "\n>chr1:121-\n" + chr1.substr(120) + "\n");
    EXPECT_EQ(r.err, "");
}

// A region whose name the FASTA file lacks is an error naming it, never an empty record: the
// regions around it are printed in full and the status is 1.
TEST(FaidxCommand, UnknownRegionNamesAreErrors)
{
    scratch_dir dir;
    std::mt19937_64 rng(41);
    const std::string chr1 = random_bases(rng, 90), hla = random_bases(rng, 20);
    const std::string fa = dir.file("ref.fa");
    write_file(fa, fasta_text({{"chr1", "", chr1, 60}, {"HLA:01", "", hla, 60}}, "\n", nullptr));
    const std::string chr1_5_7 = ">chr1:5-7\n" + chr1.substr(4, 3) + "\n";
    auto unknown = [](const std::string& reg) {
        return "[faidx_main] no reference sequence matches the region '" + reg + "'\n";
    };
    struct unknown_case {
        std::vector<std::string> regions;
        std::string out, err;
        int status;
    };
    const std::vector<unknown_case> cases = {
        {{"chrX"}, "", unknown("chrX"), 1},
        {{"chrX:1-10", "chr1:5-7"}, chr1_5_7, unknown("chrX:1-10"), 1},
        {{"chr1:5-7", "HLA:02", "chr1"},
         chr1_5_7 + ">chr1\n" + chr1.substr(0, 60) + "\n" + chr1.substr(60) + "\n",
         unknown("HLA:02"),
         1},
        {{"chrX", "chr1:5-7", "chr9:1"}, chr1_5_7, unknown("chrX") + unknown("chr9:1"), 1},
        // known names, one of them holding a colon: no error
        {{"HLA:01", "HLA:01:2-3"}, ">HLA:01\n" + hla + "\n>HLA:01:2-3\n" + hla.substr(1, 2) + "\n", "", 0},
    };
    ASSERT_EQ(cli_run({"faidx", fa}).status, 0);
    for (const unknown_case& c : cases) {
        SCOPED_TRACE(c.regions[0]);
        std::vector<std::string> args = {"faidx", fa};
        args.insert(args.end(), c.regions.begin(), c.regions.end());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(FaidxCommand, FailuresGiveStatusOne)
{
    scratch_dir dir;
    std::string bad = dir.file("bad.fa");
    write_file(bad, ">a\nACGT\nAC\nACGT\n");
    cli_result r = cli_run({"faidx", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[fai_build_core] different line length in sequence 'a'.\n");
    EXPECT_NE(access((bad + ".fai").c_str(), F_OK), 0);

    r = cli_run({"faidx", bad, "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "[fai_load] build FASTA index.\n[fai_build_core] different line length in sequence 'a'.\n"
              "[fai_load] fail to open FASTA index.\n");

    r = cli_run({"faidx", dir.file("missing.fa")});
    EXPECT_EQ(r.status, 1);

    // An index that cannot be written (its name is taken by a folder).
    std::string fa = dir.file("x.fa");
    write_file(fa, ">x\nAC\n");
    ASSERT_EQ(mkdir((fa + ".fai").c_str(), 0755), 0);
    r = cli_run({"faidx", fa});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fa + ".fai: Is a directory\n[fai_build] fail to write FASTA index " + fa + ".fai\n");

    // A damaged index is named, as the files of the other messages are; the same index mended
    // reads.
    const std::string d = dir.file("d.fa");
    write_file(d, ">d\nACGT\n");
    write_file(d + ".fai", "d\t4\t3\tx\t5\n");
    r = cli_run({"faidx", d, "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[fai_read] invalid line 1 in the FASTA index " + d + ".fai.\n");
    write_file(d + ".fai", "d\t4\t3\t4\t5\n");
    r = cli_run({"faidx", d, "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ">d\nACGT\n");
}

// A file that is not FASTA, given to faidx or as the reference of another command, is refused
// with a line naming it and status 1, and no index is written beside it; the same commands take
// a FASTA file of those reads' reference.
TEST(FaidxCommand, AFileThatIsNotFastaIsRefusedEverywhereItIsIndexed)
{
    scratch_dir dir;
    const std::string sam = dir.file("reads.sam"), bam = dir.file("reads.bam"), fa = dir.file("ref.fa");
    write_file(sam, "@SQ\tSN:a\tLN:8\nr\t0\ta\t1\t9\t4M\t*\t0\t0\tACGT\tIIII\n");
    cli_result r = cli_run({"view", "-S", "-b", "-o", bam, sam});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(cli_run({"index", bam}).status, 0);
    write_file(fa, ">a\nACGTACGT\n");
    struct use {
        const char* what;
        std::vector<std::string> args;  // "REF" stands for the reference given
    };
    const std::vector<use> uses = {
        {"faidx", {"faidx", "REF"}},
        {"faidx with a region", {"faidx", "REF", "a:1-4"}},
        {"mpileup -f", {"mpileup", "-f", "REF", bam}},
        {"calmd", {"calmd", bam, "REF"}},
        {"tview", {"tview", "-d", "T", bam, "REF"}},
        {"view -T", {"view", "-S", "-T", "REF", sam}},
    };
    for (const use& u : uses) {
        for (const std::string& ref : {sam, bam}) {
            SCOPED_TRACE(std::string(u.what) + " " + ref);
            std::vector<std::string> args = u.args;
            std::replace(args.begin(), args.end(), std::string("REF"), ref);
            r = cli_run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("[fai_build_core] " + ref +
                                 " is not a FASTA file: its first line does not start "
                                 "with '>'.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(std::filesystem::exists(ref + ".fai"));
        }
        SCOPED_TRACE(std::string(u.what) + " of a FASTA file");
        std::filesystem::remove(fa + ".fai");
        std::vector<std::string> args = u.args;
        std::replace(args.begin(), args.end(), std::string("REF"), fa);
        r = cli_run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(fa + ".fai"), "a\t8\t3\t8\t9\n");
    }

    // A last line longer than the lines before it would place its last bases wrongly.
    std::mt19937_64 rng(53);
    const std::string first = random_bases(rng, 60), last = random_bases(rng, 70);
    const std::string longer = dir.file("longer.fa");
    write_file(longer, ">a\n" + first + "\n" + last + "\n");
    r = cli_run({"faidx", longer});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[fai_build_core] different line length in sequence 'a'.\n");
    EXPECT_FALSE(std::filesystem::exists(longer + ".fai"));
    r = cli_run({"faidx", longer, "a:121-121"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Shorter by one base, the same lines index and fetch exactly.
    write_file(longer, ">a\n" + first + "\n" + last.substr(0, 59) + "\n");
    r = cli_run({"faidx", longer, "a:60-61", "a:119-119"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              ">a:60-61\n" + first.substr(59) + last.substr(0, 1) + "\n>a:119-119\n" + last.substr(58, 1) + "\n");
}

// Damaged or short FASTA files, and indexes that promise more than their file holds: every
// build or fetch that cannot be done in full fails with a message, leaves no index behind and
// prints no bases for the region it could not read.
TEST(FaidxCommand, DamagedFastaIsAnErrorNeverAShortResult)
{
    scratch_dir dir;
    std::mt19937_64 rng(15);
    const std::string a = random_bases(rng, 5000), b = random_bases(rng, 3000);
    std::string fai;
    const std::string text = fasta_text({{"a", "", a, 60}, {"b", "", b, 60}}, "\n", &fai);
    const std::string gz = gzip_bytes(text), rz = razf_bytes(text);

    struct build_case {
        const char* what;
        std::string bytes;
        const char* err_part;
    };
    const std::vector<build_case> builds = {
        {"gzip cut in its data", gz.substr(0, gz.size() / 2), "[fai_build_core] fail to read the FASTA file"},
        {"gzip cut near its start", gz.substr(0, 40), "[fai_build_core] fail to read the FASTA file"},
        {"gzip without its trailer", gz.substr(0, gz.size() - 5), "the gzip data ends without its trailer"},
        {"RAZF cut in its data", rz.substr(0, rz.size() / 3), "[fai_build_core] fail to read the FASTA file"},
    };
    for (const build_case& c : builds) {
        const std::string fa = dir.file("cut.fa");
        write_file(fa, c.bytes);
        std::filesystem::remove(fa + ".fai");
        cli_result r = cli_run({"faidx", fa});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(fa + ".fai")) << c.what;
        r = cli_run({"faidx", fa, "a:1-10"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // A folder is no FASTA file, nor an empty one, nor a damaged one: it is named as what it is.
    const std::string folder = dir.file("folder.fa");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    cli_result r = cli_run({"faidx", folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder + ": Is a directory\n[fai_build] fail to open the FASTA file " + folder + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("folder.fa.fai")));

    // Whole files with a true index, then cut: the bases the index promises are not there.
    struct fetch_case {
        const char* what;
        std::string bytes;  // the FASTA as it is when fetched
        std::string index;  // its ".fai"
    };
    const std::vector<fetch_case> fetches = {
        {"plain FASTA shorter than its index", text.substr(0, text.size() - 100), fai},
        {"gzip FASTA shorter than its index", gzip_bytes(text.substr(0, text.size() - 100)), fai},
        {"RAZF FASTA shorter than its index", razf_bytes(text.substr(0, text.size() - 100)), fai},
        {"plain length far beyond the file", text, "a\t5000\t3\t60\t61\nb\t140000000000000\t5090\t60\t61\n"},
        {"gzip length far beyond the file", gz, "a\t5000\t3\t60\t61\nb\t140000000000000\t5090\t60\t61\n"},
        {"offset beyond the file", text, "a\t5000\t3\t60\t61\nb\t3000\t900000\t60\t61\n"},
    };
    for (const fetch_case& c : fetches) {
        const std::string fa = dir.file("short.fa");
        write_file(fa, c.bytes);
        write_file(fa + ".fai", c.index);
        r = cli_run({"faidx", fa, "a:1-70", "b"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, ">a:1-70\n" + a.substr(0, 60) + "\n" + a.substr(60, 10) + "\n>b\n") << c.what;
        EXPECT_EQ(r.err,
                  "[fai_fetch] fail to read the bases of b: the FASTA file is damaged or shorter than its index\n")
            << c.what;
    }

    // A name given twice: a row for each sequence, both with the values of the later one (6
    // bases at offset 17: ">a\nACGT\n>b\nTT\n>a\n" holds 17 bytes), which a fetch gives; a
    // warning whenever such an index is made or read.
    const std::string twice = dir.file("twice.fa");
    const std::string warning = "[fai_insert_index] sequence name 'a' is repeated; its last sequence is used\n";
    write_file(twice, ">a\nACGT\n>b\nTT\n>a\nGGGGGG\n");
    r = cli_run({"faidx", twice});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(read_file(twice + ".fai"), "a\t6\t17\t6\t7\nb\t2\t11\t2\t3\na\t6\t17\t6\t7\n");
    r = cli_run({"faidx", twice, "a", "a:2-3", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ">a\nGGGGGG\n>a:2-3\nGG\n>b\nTT\n");
    EXPECT_EQ(r.err, warning);
}

// An index left from another version of its FASTA file: a fetch that meets a byte the index
// does not place there (header text, a line break where a base should be, a base where a line
// ends) fails with status 1 and prints no bases for that region; an index older than its file
// is warned of, and still serves where it fits.
TEST(FaidxCommand, StaleIndexIsAnErrorOfTheFetchNeverOtherBases)
{
    scratch_dir dir;
    std::mt19937_64 rng(29);
    const std::string a = random_bases(rng, 500), b = random_bases(rng, 300), c = random_bases(rng, 100);
    std::string fai;
    const std::string old_text = fasta_text({{"a", "", a, 60}, {"b", "", b, 60}, {"c", "", c, 60}}, "\n", &fai);
    // The three sequences as they are now, in lines `width` wide.
    auto now = [&](const std::string& a_now, const char* a_desc, int width, const char* eol) {
        return fasta_text({{"a", a_desc, a_now, width}, {"b", "", b, width}, {"c", "", c, width}}, eol, nullptr);
    };
    struct stale_case {
        const char* what;
        std::string now;  // the FASTA as it is now, beside the index of old_text
        bool a_fits;      // whether a:1-70 still reads as it did (else it fails, and b is not reached)
    };
    const std::vector<stale_case> cases = {
        {"a header that grew", now(a, " assembly 2", 60, "\n"), false},
        // the first 70 bases still lie where the index looks for them
        {"longer lines", now(a, "", 70, "\n"), true},
        {"shorter lines", now(a, "", 50, "\n"), false},
        {"carriage returns added", now(a, "", 60, "\r\n"), false},
        {"a sequence that grew", now(a + a.substr(0, 10), "", 60, "\n"), true},
        // b's lines now begin where the index has them, but its end meets the header of c
        {"a sequence that shrank by a line", now(a.substr(0, 440), "", 60, "\n"), true},
    };
    const std::string fa = dir.file("ref.fa");
    for (const stale_case& k : cases) {
        write_file(fa, k.now);
        write_file(fa + ".fai", fai);
        cli_result r = cli_run({"faidx", fa, "a:1-70", "b"});
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_EQ(r.out, k.a_fits ? ">a:1-70\n" + a.substr(0, 60) + "\n" + a.substr(60, 10) + "\n>b\n" : ">a:1-70\n")
            << k.what;
        const std::string region = k.a_fits ? "b" : "a:1-70";
        EXPECT_NE(r.err.find("[fai_fetch] fail to read the bases of " + region +
                             ": the FASTA file does not match its index\n"),
                  std::string::npos)
            << k.what << ": " << r.err;
    }

    // A true index older than its file: a warning, and the bases.
    write_file(fa, old_text);
    write_file(fa + ".fai", fai);
    const struct timespec older[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (fa + ".fai").c_str(), older, 0), 0);
    cli_result r = cli_run({"faidx", fa, "b:299-300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ">b:299-300\n" + b.substr(298, 2) + "\n");
    EXPECT_EQ(r.err, "[fai_load] the index file " + fa + ".fai is older than the data file " + fa + ".\n");
    // Built afresh it is not older.
    ASSERT_EQ(cli_run({"faidx", fa}).status, 0);
    r = cli_run({"faidx", fa, "b:299-300"});
    EXPECT_EQ(r.err, "");
}

// A sequence that no longer begins right after its own header line (a header grew, a sequence
// before it grew, a header renamed) is the index-mismatch error even for a region inside one
// line, where every byte read would pass for a base; plain, gzip and RAZF files alike, and
// whether the index is older than the FASTA (a warning) or newer, as after a copy that kept
// the times. The same edits with a fresh index fetch the planted bases, as do headers followed
// by empty lines or long descriptions.
TEST(FaidxCommand, MovedSequenceIsAnErrorWhateverTheFileTimes)
{
    scratch_dir dir;
    std::mt19937_64 rng(43);
    const std::string a = random_bases(rng, 3000), b = random_bases(rng, 500);
    std::string fai;
    fasta_text({{"a", "", a, 60}, {"b", " desc", b, 60}}, "\n", &fai);
    const std::string a_2950_3000 = ">a:2950-3000\n" + a.substr(2949, 51) + "\n";
    const std::string b_10_50 = ">b:10-50\n" + b.substr(9, 41) + "\n";
    struct moved_case {
        const char* what;
        std::string now;  // the FASTA text as it is now, beside the index of the old one
        bool a_moved, b_moved;
        std::string b_name;  // the second sequence's name in `now`
    };
    const std::vector<moved_case> cases = {
        {"a's header grew by 5", fasta_text({{"a", " 1234", a, 60}, {"b", " desc", b, 60}}, "\n", nullptr), true, true,
         "b"},
        {"b's header grew by 5", fasta_text({{"a", "", a, 60}, {"b", " desc 1234", b, 60}}, "\n", nullptr), false, true,
         "b"},
        {"a grew by 5 bases", fasta_text({{"a", "", a + "ACGTA", 60}, {"b", " desc", b, 60}}, "\n", nullptr), false,
         true, "b"},
        {"b renamed", fasta_text({{"a", "", a, 60}, {"c", " desc", b, 60}}, "\n", nullptr), false, true, "c"},
    };
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    const std::string fa = dir.file("ref.fa");
    for (const moved_case& c : cases) {
        for (const char* kind : {"plain", "gzip", "RAZF"}) {
            const std::string bytes = *kind == 'p' ? c.now : *kind == 'g' ? gzip_bytes(c.now) : razf_bytes(c.now);
            for (bool index_older : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + ", " + kind + (index_older ? ", index older" : ", index newer"));
                write_file(fa, bytes);
                write_file(fa + ".fai", fai);
                ASSERT_EQ(utimensat(AT_FDCWD, (fa + ".fai").c_str(), index_older ? long_ago : later, 0), 0);
                for (int k = 0; k < 2; ++k) {
                    const bool moved = k == 0 ? c.a_moved : c.b_moved;
                    const std::string reg = k == 0 ? "a:2950-3000" : "b:10-50";
                    const std::string good = k == 0 ? a_2950_3000 : b_10_50;
                    cli_result r = cli_run({"faidx", fa, reg});
                    EXPECT_EQ(r.status, moved ? 1 : 0) << reg << ": " << r.err;
                    EXPECT_EQ(r.out, moved ? ">" + reg + "\n" : good) << reg;
                    const bool says = r.err.find("[fai_fetch] fail to read the bases of " + reg +
                                                 ": the FASTA file does not match its index\n") != std::string::npos;
                    EXPECT_EQ(says, moved) << reg << ": " << r.err;
                    EXPECT_EQ(r.err.find("is older than the data file") != std::string::npos, index_older) << r.err;
                }
            }
        }
        // Indexed afresh, the edited file gives the planted bases again.
        write_file(fa, c.now);
        ASSERT_EQ(cli_run({"faidx", fa}).status, 0);
        const std::string b_reg = c.b_name + ":10-50";
        cli_result r = cli_run({"faidx", fa, "a:2950-3000", b_reg});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, a_2950_3000 + ">" + b_reg + "\n" + b.substr(9, 41) + "\n") << c.what;
    }

    // Headers followed by empty lines (LF and CR LF), a description longer than a first look
    // back, a header at the very start: all in place.
    const std::string desc(5000, 'd');
    const std::string text = ">a " + desc + "\n\n\r\n" + fasta_text({{"x", "", a, 60}}, "\n", nullptr).substr(3) +
                             ">b\t" + desc + "\r\n\n" + b + "\n";
    for (const std::string& bytes : {text, razf_bytes(text)}) {
        write_file(fa, bytes);
        std::filesystem::remove(fa + ".fai");
        cli_result r = cli_run({"faidx", fa, "a:2950-3000", "b:10-50", "a:1-3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, a_2950_3000 + b_10_50 + ">a:1-3\n" + a.substr(0, 3) + "\n");
    }
}

// Empty lines before the first header are passed over, and an empty file has an empty index.
TEST(FaidxCommand, EmptyLinesBeforeTheFirstHeaderAndAnEmptyFile)
{
    scratch_dir dir;
    const std::string fa = dir.file("lead.fa"), empty = dir.file("empty.fa");
    write_file(fa, "\n\n>a\nACGT\n>b\nAC\n");
    write_file(empty, "");
    cli_result r = cli_run({"faidx", fa});
    EXPECT_EQ(r.status, 0) << r.err;
    // a starts after the two empty lines and ">a\n" (byte 5), b after "ACGT\n>b\n" (byte 13)
    EXPECT_EQ(read_file(fa + ".fai"), "a\t4\t5\t4\t5\nb\t2\t13\t2\t3\n");
    r = cli_run({"faidx", fa, "b", "a:2-3"});
    EXPECT_EQ(r.out, ">b\nAC\n>a:2-3\nCG\n");
    r = cli_run({"faidx", empty});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(empty + ".fai"), "");
}

// A FASTA and its index served over HTTP: the index is downloaded into the working folder once,
// reused afterwards, and a transfer cut short leaves nothing behind.
TEST(FaidxCommand, RemoteFastaAndIndexOverHttp)
{
    scratch_dir served, work;
    std::mt19937_64 rng(17);
    std::string chr1 = random_bases(rng, 100000), chr2 = random_bases(rng, 70);
    std::string text = fasta_text({{"chr1", "", chr1, 60}, {"chr2", "", chr2, 60}}, "\n", nullptr);
    write_file(served.file("ref.fa"), text);
    write_file(served.file("ref.rz.fa"), razf_bytes(text));
    ASSERT_EQ(fai_build(served.file("ref.fa").c_str()), 0);
    ASSERT_EQ(fai_build(served.file("ref.rz.fa").c_str()), 0);
    std::string log = served.file("requests.log");
    loopback_server srv({"--root", served.path(), "--log", log});
    ASSERT_NE(srv.port(), 0);

    auto lines = [](const std::string& s) {
        std::string out;
        for (size_t at = 0; at < s.size(); at += 60) out += s.substr(at, 60) + "\n";
        return out;
    };
    std::string want = ">chr1:90001-90100\n" + lines(chr1.substr(90000, 100)) + ">chr1:3-4\n" + chr1.substr(2, 2) +
                       "\n>chr2\n" + lines(chr2);
    for (const char* name : {"ref.fa", "ref.rz.fa"}) {
        SCOPED_TRACE(name);
        std::string url = srv.url("http", std::string("/") + name);
        cli_result r = cli_run({"faidx", url, "chr1:90001-90100", "chr1:3-4", "chr2"}, "", work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");  // a size HTTP does not tell is no fault to warn of
        EXPECT_EQ(read_file(work.file(std::string(name) + ".fai")), read_file(served.file(std::string(name) + ".fai")));
    }
    // The second run takes the local copy.
    cli_result r = cli_run({"faidx", srv.url("http", "/ref.fa"), "chr2"}, "", work.path());
    EXPECT_EQ(r.status, 0);
    std::string requests = read_file(log);
    size_t first = requests.find("GET /ref.fa.fai");
    EXPECT_NE(first, std::string::npos) << requests;
    EXPECT_EQ(requests.find("GET /ref.fa.fai", first + 1), std::string::npos) << requests;

    // A missing index and one cut short: status 1, and the working folder stays empty.
    scratch_dir empty;
    r = cli_run({"faidx", srv.url("http", "/absent.fa"), "chr2"}, "", empty.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[fai_load] failed to open remote FASTA index " + srv.url("http", "/absent.fa.fai")),
              std::string::npos)
        << r.err;
    std::string many;
    for (int i = 0; i < 2000; ++i) many += ">s" + std::to_string(i) + "\nACGT\n";
    write_file(served.file("many.fa"), many);
    ASSERT_EQ(fai_build(served.file("many.fa").c_str()), 0);
    loopback_server cut({"--root", served.path(), "--truncate", "5000"});
    r = cli_run({"faidx", cut.url("http", "/many.fa"), "s1"}, "", empty.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[download_from_remote] fail to download remote file"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}
