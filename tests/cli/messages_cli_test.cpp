// What a failure says is its cause, once: a remote input the server refuses is named with the
// HTTP status, an output that cannot be created with the system's reason on the line before the
// command's words, a missing FASTA once, an input without index by its name, standard input
// where a file must be named as such; and what is no failure (a remote FASTA whose size HTTP
// does not tell, the header lines of a BED file) says nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/fasta_fixture.h"
#include "testutil/loopback_server.h"
#include "testutil/scratch_dir.h"

namespace {

// Reads on three references, their bases those of `ref`, sorted by coordinate.
std::string sam_on(const std::vector<fasta_seq>& ref)
{
    // Reads of 30 bases start every 17, so neighbours share 13. A reference of 400 bases gets 22
    // reads, at 1, 18 and so on up to 358. They are written in reference and position order, which
    // the @HD line promises, and match the reference exactly.
    std::string s = "@HD\tVN:1.4\tSO:coordinate\n";
    for (const fasta_seq& r : ref) s += "@SQ\tSN:" + r.name + "\tLN:" + std::to_string(r.bases.size()) + "\n";
    const std::string qual(30, 'I');
    for (const fasta_seq& r : ref)
        for (int p = 1; p + 30 <= (int)r.bases.size(); p += 17)
            s += r.name + "_" + std::to_string(p) + "\t0\t" + r.name + "\t" + std::to_string(p) +
                 "\t40\t30M\t*\t0\t0\t" + r.bases.substr(p - 1, 30) + "\t" + qual + "\n";
    return s;
}

// One run of the command and what it must print. An unset out leaves standard output unchecked,
// unlike an empty string, which would demand that nothing was printed.
struct message_case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err;                                // the whole of standard error, or with onto_full its end
    std::optional<std::string> out = std::nullopt;  // standard output, where the case says what it must be
    bool onto_full = false;                         // standard output on /dev/full
};

}  // namespace

// All files, indexes and reference results are made first, since the table of cases copies their
// paths and output into its expectations; a single loop then runs the table.
TEST(Messages, SayTheCauseOnce)
{
    scratch_dir dir, served, work;
    // A fixed seed gives the same bases in every run.
    std::mt19937_64 rng(60);
    std::vector<fasta_seq> ref = {{"chr1", "", "", 60}, {"chr2", "", "", 60}, {"chr3", "", "", 60}};
    for (fasta_seq& r : ref) {
        r.bases = random_bases(rng, 400);
        // Any character is mapped to one of four letters by its code modulo 4; N, code 78, gives
        // index 2 and becomes G. The bases need not stay the same, as the FASTA and the reads are
        // both made from the result.
        for (char& c : r.bases) c = "ACGT"[(unsigned char)c % 4];  // no N: every read piles up
    }
    const std::string fa = dir.file("ref.fa"), fresh_fa = dir.file("fresh.fa"), nx_fa = dir.file("nx.fa");
    const std::string a = dir.file("a.bam"), c = dir.file("c.bam"), noidx = dir.file("noidx.bam");
    write_file(fa, fasta_text(ref, "\n", nullptr));
    // A copy under another name that is never indexed here, for the case in which the pileup has
    // to build the index itself.
    write_file(fresh_fa, read_file(fa));
    write_file(served.file("ref.fa"), read_file(fa));
    // Three files of equal content, of which noidx stays without an index; this is the one that
    // the messages about a missing index must name.
    for (const std::string& bam : {a, c, noidx}) sam_text_to_bam(sam_on(ref), bam);
    ASSERT_EQ(cli_run({"index", a}).status, 0);
    ASSERT_EQ(cli_run({"index", c}).status, 0);
    ASSERT_EQ(cli_run({"faidx", fa}).status, 0);
    write_file(served.file("ref.fa.fai"), read_file(fa + ".fai"));
    // This run on local files supplies the output and the messages expected of the same pileup on
    // a remote FASTA and on one whose index is built on the way.
    const cli_result local_pileup = cli_run({"mpileup", "-f", fa, a});
    ASSERT_EQ(local_pileup.status, 0) << local_pileup.err;

    // A folder no output can be made in: read-only, or, for root, who writes into any folder, a
    // file standing where the folder should be.
    const std::string blocked = dir.file("blocked");
    const bool root = geteuid() == 0;
    if (root)
        write_file(blocked, "");
    else
        ASSERT_EQ(mkdir(blocked.c_str(), 0555), 0);
    // The system's reason depends on how the folder was blocked: a plain file in its place gives
    // "Not a directory", a read-only folder "Permission denied".
    auto cannot = [&](const std::string& path) {
        return path + (root ? ": Not a directory\n" : ": Permission denied\n");
    };
    // With the prefix "pre" both bamshuf and sort fail on a first temporary file of this name, so
    // the two cases share it.
    const std::string shuf_temp = blocked + "/pre.0000.bam";

    loopback_server srv({"--root", served.path()});
    ASSERT_NE(srv.port(), 0);
    // Nothing of this name is put into the served folder, so the server answers 404. The second
    // string is the line that comes before the command's own message in each of the refused cases.
    const std::string none = srv.url("http", "/none.bam"),
                      refused = "[khttp_connect_file] fail to open file (HTTP code: 404).\n";
    // The region is 80 bases long and the output wraps at 60, which gives lines of 60 and 20
    // bases. The offsets are 0-based: base 101 is at 100.
    const std::string region_bases =
        ">chr1:101-180\n" + ref[0].bases.substr(100, 60) + "\n" + ref[0].bases.substr(160, 20) + "\n";

    // Both BED files hold the same two regions; the second adds track, browser, comment and blank
    // lines, which must change neither the output nor standard error.
    const std::string bed = dir.file("r.bed"), annotated = dir.file("annotated.bed");
    write_file(bed, "chr1\t10\t100\nchr2\t0\t400\n");
    write_file(annotated,
               "track name=reads description=\"x\"\nbrowser position chr1:1-400\n# two regions\n"
               "chr1\t10\t100\n\n  \t\nchr2\t0\t400\n\n");
    const cli_result plain_cov = cli_run({"bedcov", bed, a});
    ASSERT_EQ(plain_cov.status, 0) << plain_cov.err;

    const std::string full = "standard output: No space left on device\n[bam_sort_core] fail to write file '-'.\n";
    // The small -m makes sort write temporary blocks, which leads to the failing temporary file
    // and to the merging path. In the merge -R case the input without an index stands between two
    // that have one, so the message must pick out the right file.
    const std::vector<message_case> cases = {
        {"a remote input the server refuses: mpileup",
         {"mpileup", none},
         1,
         refused + "[mpileup2] failed to open " + none + ": HTTP 404 Not Found\n"},
        {"... depth", {"depth", none}, 1, refused + "[main_depth] fail to open " + none + ": HTTP 404 Not Found\n"},
        {"... phase", {"phase", none}, 1, refused + "[main_phase] fail to open " + none + ": HTTP 404 Not Found\n"},
        {"... targetcut",
         {"targetcut", none},
         1,
         refused + "[main_cut_target] fail to open " + none + ": HTTP 404 Not Found\n"},
        {"a local input that is not there",
         {"mpileup", dir.file("nx.bam")},
         1,
         "[mpileup2] failed to open " + dir.file("nx.bam") + ": No such file or directory\n"},

        {"a remote FASTA fetched whole", {"faidx", srv.url("http", "/ref.fa"), "chr1:101-180"}, 0, "", region_bases},
        {"a pileup on a remote FASTA",
         {"mpileup", "-f", srv.url("http", "/ref.fa"), a},
         0,
         local_pileup.err,
         local_pileup.out},

        {"an output in a blocked folder: mpileup -Z",
         {"mpileup", "-Z", blocked + "/o.txt", a},
         1,
         cannot(blocked + "/o.txt") + "[bam_mpileup] fail to open " + blocked + "/o.txt for writing.\n"},
        {"... bamshuf",
         {"bamshuf", a, blocked + "/pre"},
         1,
         cannot(shuf_temp) + "[bamshuf] fail to create file '" + shuf_temp + "'.\n"},
        {"... sort's temporary files",
         {"sort", "-m", "1K", a, blocked + "/pre"},
         1,
         cannot(shuf_temp) + "[bam_sort_core] fail to create file '" + shuf_temp + "'.\n"},
        {"... view",
         {"view", "-b", "-o", blocked + "/x.bam", a},
         1,
         cannot(blocked + "/x.bam") + "[main_samview] fail to open \"" + blocked + "/x.bam\" for writing.\n"},

        {"sort onto a full device, merging its blocks",
         {"sort", "-o", "-m", "1K", a, dir.file("s")},
         1,
         full,
         std::nullopt,
         true},
        {"sort onto a full device in one block", {"sort", "-o", a, dir.file("s")}, 1, full, std::nullopt, true},

        {"a FASTA that is not there",
         {"mpileup", "-f", nx_fa, a},
         1,
         nx_fa +
             ": No such file or directory\n[fai_load] fail to open FASTA index.\n(bam_mpileup) Error, terminating.\n"},
        {"the index of a FASTA that is not there",
         {"faidx", nx_fa},
         1,
         nx_fa + ": No such file or directory\n[fai_build] fail to open the FASTA file " + nx_fa + "\n"},
        {"a FASTA without its index",
         {"mpileup", "-f", fresh_fa, a},
         0,
         "[fai_load] build FASTA index.\n" + local_pileup.err,
         local_pileup.out},

        {"merge -R with an input without index",
         {"merge", "-R", "chr3:1-300", dir.file("o.bam"), a, noidx, c},
         1,
         "[bam_index_load] fail to load BAM index.\n[bam_merge_core] fail to load the index of " + noidx + "\n"},
        {"depth -r with an input without index",
         {"depth", "-r", "chr3", a, noidx},
         1,
         "[bam_index_load] fail to load BAM index.\n[main_depth] fail to load the index of " + noidx + "\n"},

        {"tview of standard input",
         {"tview", "-", fa},
         1,
         "standard input: cannot be viewed, as the viewer reads a BAM file through its index; name the file\n"
         "bam_open -. " +
             fa + "\n"},
        {"tview of a file that is not there",
         {"tview", dir.file("nx.bam"), fa},
         1,
         dir.file("nx.bam") + ": No such file or directory\nbam_open " + dir.file("nx.bam") + ". " + fa + "\n"},
        {"index of standard input",
         {"index", "-"},
         1,
         "standard input: cannot be indexed, as an index is found by its BAM file's name; name the file\n"
         "[bam_index_build2] fail to open the BAM file.\n"},
        {"index of a file that is not there",
         {"index", dir.file("nx.bam")},
         1,
         dir.file("nx.bam") + ": No such file or directory\n[bam_index_build2] fail to open the BAM file.\n"},

        {"bedcov over track, browser, comment and blank lines", {"bedcov", annotated, a}, 0, "", plain_cov.out},
    };
    for (const message_case& mc : cases) {
        SCOPED_TRACE(mc.what);
        // In sh -c the first argument after the script becomes $0, here the program, and the rest
        // become "$@", so no argument needs quoting. Writes to /dev/full fail for lack of space,
        // and exec makes the exit status the program's own.
        std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" > /dev/full", CORVANE_BIN};
        sh.insert(sh.end(), mc.args.begin(), mc.args.end());
        const cli_result r = mc.onto_full ? cli_run_program("/bin/sh", sh) : cli_run(mc.args, "", work.path());
        EXPECT_EQ(r.status, mc.status) << r.err;
        if (mc.onto_full) {
            // Keeps the subtraction below from wrapping around when the program printed less than
            // expected.
            ASSERT_GE(r.err.size(), mc.err.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - mc.err.size()), mc.err);
        } else {
            EXPECT_EQ(r.err, mc.err);
        }
        if (mc.out) {
            EXPECT_EQ(r.out, *mc.out);
        }
    }
    // A region of an unknown reference is still an error among regions that count.
    write_file(bed, "chrZ\t1\t5\nchr1\t10\t100\n");
    const cli_result r = cli_run({"bedcov", bed, a});
    // The unknown reference is reported and its line skipped, yet the run goes on to the next
    // region and ends with status 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Errors in BED line 'chrZ\t1\t5'\n");
    // The first line of the earlier result, newline included, is the one for chr1:10-100.
    EXPECT_EQ(r.out, plain_cov.out.substr(0, plain_cov.out.find('\n') + 1));
}
