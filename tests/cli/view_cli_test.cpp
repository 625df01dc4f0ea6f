// The view, import and bam2fq commands run as processes: usage and error texts with their
// statuses, output modes, round trips through standard input and output, and FASTQ output
// compared with a conversion written here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bam/bgzf.h"
#include "commands/sam_view_fixture.h"
#include "testutil/fasta_fixture.h"

namespace {

const char* const kViewUsage =
    "\n"
    "Usage:   alnkit view [options] <in.bam>|<in.sam> [region1 [...]]\n\n"
    "Options: -b       output BAM\n"
    "         -h       print header for the SAM output\n"
    "         -H       print header only (no alignments)\n"
    "         -S       input is SAM\n"
    "         -u       uncompressed BAM output (force -b)\n"
    "         -1       fast compression (force -b)\n"
    "         -x       output FLAG in HEX (alnkit-C specific)\n"
    "         -X       output FLAG in string (alnkit-C specific)\n"
    "         -c       print only the count of matching records\n"
    "         -B       collapse the backward CIGAR operation\n"
    "         -@ INT   number of BAM compression threads [0]\n"
    "         -L FILE  output alignments overlapping the input BED FILE [null]\n"
    "         -t FILE  list of reference names and lengths (force -S) [null]\n"
    "         -T FILE  reference sequence file (force -S) [null]\n"
    "         -o FILE  output file name [stdout]\n"
    "         -R FILE  list of read groups to be outputted [null]\n"
    "         -f INT   required flag, 0 for unset [0]\n"
    "         -F INT   filtering flag, 0 for unset [0]\n"
    "         -q INT   minimum mapping quality [0]\n"
    "         -l STR   only output reads in library STR [null]\n"
    "         -r STR   only output reads in read group STR [null]\n"
    "         -s FLOAT fraction of templates to subsample; integer part as seed [-1]\n"
    "         -?       longer help\n"
    "\n";

// The uncompressed contents of a BGZF file.
std::string bgzf_contents(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) return "<cannot open>";
    std::string s;
    char buf[65536];
    int64_t n;
    while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    bgzf_close(fp);
    return n < 0 ? "<read error>" : s;
}

// Writes `sam` as in.sam and, converted by the view command, in.bam into `dir`.
void write_inputs(const scratch_dir& dir, const std::string& sam)
{
    write_file(dir.file("in.sam"), sam);
    cli_result r = cli_run({"view", "-Sb", "-o", dir.file("in.bam"), dir.file("in.sam")});
    ASSERT_EQ(r.status, 0) << r.err;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(ViewCommand, UsageTexts)
{
    cli_result r = cli_run({"view"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kViewUsage);
    EXPECT_EQ(r.out, "");

    // -?, an unknown option and a missing option argument all ask for the notes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"view", "-?"}, {"alnkit", "view", "-Z"}, {"view", "-b", "-q"}}) {
        r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        const size_t at = r.err.find(kViewUsage);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string notes = r.err.substr(at + std::strlen(kViewUsage));
        EXPECT_EQ(notes.compare(0, 13, "Notes:\n\n  1. "), 0) << notes;
        for (const char* p : {"\n  2. SAM->BAM conversion: `alnkit view -bT ref.fa in.sam.gz'.\n\n",
                              "\n  3. BAM->SAM conversion: `alnkit view in.bam'.\n\n", "\n  4. ", "\n  5. ", "\n  6. ",
                              "p=0x1 (paired)", "d=0x400 (duplicate)", "`chr2:1,000'"})
            EXPECT_NE(notes.find(p), std::string::npos) << p;
        ASSERT_GE(notes.size(), 2u);
        EXPECT_EQ(notes.substr(notes.size() - 3), ".\n\n");
        // Paragraphs start with "  N. "; their other lines are indented by five blanks.
        size_t b = std::strlen("Notes:\n\n");
        while (b < notes.size()) {
            const size_t e = notes.find('\n', b);
            const std::string line = notes.substr(b, e - b);
            b = e + 1;
            if (line.empty()) continue;
            const bool starts = line.size() > 5 && line.compare(0, 2, "  ") == 0 &&
                                std::isdigit((unsigned char)line[2]) && line.compare(3, 2, ". ") == 0;
            const bool continues = line.compare(0, 5, "     ") == 0 && line[5] != ' ';
            EXPECT_TRUE(starts || continues) << line;
        }
    }

    r = cli_run({"import", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: seqbox import <in.ref_list> <in.sam> <out.bam>\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"bam2fq"}, {"bam2fq", "-n"}}) {
        r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: alnkit bam2fq <in.bam>\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(ViewCommand, OpenFailuresAndBadInput)
{
    scratch_dir dir;
    const std::string sam = view_fixture_sam(40, 5);
    write_inputs(dir, sam);

    const std::string full = "/dev/full: No space left on device\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // A line names the file and the system's reason before the command's own message.
        {{"view", dir.file("missing.bam")},
         dir.file("missing.bam") + ": No such file or directory\n[main_samview] fail to open \"" +
             dir.file("missing.bam") + "\" for reading.\n"},
        {{"view", "-S", dir.file("missing.sam")},
         dir.file("missing.sam") + ": No such file or directory\n[main_samview] fail to open \"" +
             dir.file("missing.sam") + "\" for reading.\n"},
        {{"view", "-o", dir.file("no/such/dir.sam"), dir.file("in.bam")},
         dir.file("no/such/dir.sam") + ": No such file or directory\n[main_samview] fail to open \"" +
             dir.file("no/such/dir.sam") + "\" for writing.\n"},
        {{"view", "-S", dir.file("in.sam"), "chr1"},
         "[samopen] SAM header is present: 3 sequences.\n"
         "[main_samview] random alignment retrieval only works for indexed BAM files.\n"},
        {{"view", "-o", "/dev/full", dir.file("in.bam")}, full + "[main_samview] error writing output file.\n"},
        {{"view", "-b", "-o", "/dev/full", dir.file("in.bam")}, full + "[main_samview] error writing output file.\n"},
        {{"view", "-b", "-@", "2", "-o", "/dev/full", dir.file("in.bam")},
         full + "[main_samview] error writing output file.\n"},
        // An output that is the input would be destroyed before it is read.
        {{"view", "-b", "-o", dir.file("in.bam"), dir.file("in.bam")},
         "[main_samview] the output '" + dir.file("in.bam") + "' is the input '" + dir.file("in.bam") + "'. Abort.\n"},
        {{"view", "-S", "-o", dir.file("in.sam"), dir.file("in.sam")},
         "[samopen] SAM header is present: 3 sequences.\n[main_samview] the output '" + dir.file("in.sam") +
             "' is the input '" + dir.file("in.sam") + "'. Abort.\n"},
        {{"view", "-L", dir.file("cut.bed.gz"), dir.file("in.bam")},
         "[main_samview] fail to read the BED file \"" + dir.file("cut.bed.gz") + "\".\n"},
    };
    const std::string bed_gz = gzip_bytes("chr1\t0\t100\nchr2\t0\t100\nchr3\t0\t100\n");
    write_file(dir.file("cut.bed.gz"), bed_gz.substr(0, bed_gz.size() - 6));
    const std::string in_bam = read_file(dir.file("in.bam")), in_sam = read_file(dir.file("in.sam"));
    for (const auto& c : cases) {
        cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(read_file(dir.file("in.bam")) == in_bam);
    EXPECT_TRUE(read_file(dir.file("in.sam")) == in_sam);

    // SAM text read as BAM: the BAM reader says why, then view.
    cli_result r = cli_run({"view", dir.file("in.sam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[main_samview] fail to read the header from \"" + dir.file("in.sam") + "\".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// A comment line of no text, as some writers leave it, is a comment like any other: the @SQ
// lines after it still give the references, also once view has written them out.
TEST(ViewCommand, AnEmptyCommentLineKeepsTheReferences)
{
    scratch_dir dir;
    const std::string rec = "r\t0\tchr1\t5\t9\t2M\t*\t0\t0\tAC\tII\n";
    write_file(dir.file("in.sam"), "@CO\n@SQ\tSN:chr1\tLN:100\n" + rec);
    write_file(dir.file("bare.sam"), "@CO\n" + rec);
    write_file(dir.file("ref.list"), "chr1\t100\n");
    cli_result r = cli_run({"view", "-S", dir.file("in.sam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[samopen] SAM header is present: 1 sequences.\n");
    EXPECT_EQ(r.out, rec);
    r = cli_run({"view", "-S", "-h", "-t", dir.file("ref.list"), dir.file("bare.sam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "@CO\n@SQ\tSN:chr1\tLN:100\n" + rec);
    r = cli_run({"view", "-S", "-"}, r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[samopen] SAM header is present: 1 sequences.\n");
    EXPECT_EQ(r.out, rec);
}

// A BAM file cut short: the records before the cut are written, then the message and status 1.
TEST(ViewCommand, TruncatedInputKeepsWhatWasRead)
{
    scratch_dir dir;
    const std::string sam = view_fixture_sam(3000, 8);
    write_inputs(dir, sam);
    const std::string bam = read_file(dir.file("in.bam"));
    write_file(dir.file("cut.bam"), bam.substr(0, bam.size() / 2));
    const std::string records = join_lines(split_sam(sam).recs, [](const sam_rec&) { return true; });

    cli_result r = cli_run({"view", dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              dir.file("cut.bam") + ": the file is truncated or damaged\n[main_samview] truncated input file.\n");
    EXPECT_GT(r.out.size(), records.size() / 4);
    EXPECT_EQ(records.compare(0, r.out.size(), r.out), 0);
    EXPECT_EQ(r.out.back(), '\n');

    // The same through the reading thread that compressing threads bring.
    r = cli_run({"view", "-b", "-@", "3", "-o", dir.file("part.bam"), dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              dir.file("cut.bam") + ": the file is truncated or damaged\n[main_samview] truncated input file.\n");
    // What was written holds the records before the cut and reads as cut short itself.
    cli_result part = cli_run({"view", dir.file("part.bam")});
    EXPECT_EQ(part.status, 1);
    EXPECT_EQ(part.err,
              dir.file("part.bam") + ": the file is truncated or damaged\n[main_samview] truncated input file.\n");
    EXPECT_EQ(part.out, cli_run({"view", dir.file("cut.bam")}).out);

    r = cli_run({"view", "-c", dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    // Through the index of the whole file: reading regions never comes to the file's end, so
    // its end is looked at before the first record, and the file is refused as cut short.
    ASSERT_EQ(cli_run({"index", dir.file("in.bam")}).status, 0);
    write_file(dir.file("cut.bam.bai"), read_file(dir.file("in.bam.bai")));
    r = cli_run({"view", dir.file("cut.bam"), "chr1", "chr2", "chr3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, dir.file("cut.bam") +
                         ": the file is truncated or damaged\n[main_samview] retrieval of region "
                         "\"chr1\" failed due to truncated file or corrupt BAM index file\n");
    // Cut in the middle but ending as a whole file does: the regions before the cut are written
    // in full, the one holding the cut up to it, and the regions after it are not tried.
    write_file(dir.file("mid.bam"), bam.substr(0, bam.size() / 2) + bam.substr(bam.size() - 28));
    write_file(dir.file("mid.bam.bai"), read_file(dir.file("in.bam.bai")));
    r = cli_run({"view", dir.file("mid.bam"), "chr1", "chr2", "chr3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_GT(r.out.size(), records.size() / 4);
    EXPECT_EQ(records.compare(0, r.out.size(), r.out), 0);
    const sam_text all = split_sam(sam);
    const size_t n_out = (size_t)std::count(r.out.begin(), r.out.end(), '\n');
    ASSERT_LT(n_out, all.recs.size());
    EXPECT_EQ(r.err, dir.file("mid.bam") + ": the file is truncated or damaged\n[main_samview] retrieval of region \"" +
                         all.recs[n_out].f[2] + "\" failed due to truncated file or corrupt BAM index file\n");

    // bam2fq writes its entries up to the cut as well.
    r = cli_run({"bam2fq", dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir.file("cut.bam") + ": the file is truncated or damaged\n[main_bam2fq] truncated input file.\n");
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') % 4, 0);

    // A malformed record ends the run with the SAM reader's message, threads or not, and the
    // BAM output holds the records before it, without passing for complete.
    const size_t line3 = sam.find('\n', sam.find("\nr") + 1);
    std::string bad = sam.substr(0, line3 + 1) + "bad\tx\n" + sam.substr(line3 + 1);
    write_file(dir.file("bad.sam"), bad);
    std::string errs[2];
    for (int t = 0; t < 2; ++t) {
        r = cli_run({"view", "-S", "-b", "-@", t ? "4" : "0", "-o", dir.file("bad.bam"), dir.file("bad.sam")});
        EXPECT_EQ(r.status, 1);
        errs[t] = r.err;
        cli_result before = cli_run({"view", dir.file("bad.bam")});
        EXPECT_EQ(before.status, 1) << before.err;
        EXPECT_EQ(before.out, records.substr(0, records.find('\n') + 1));
    }
    // The message gives the file and the line in it, header lines counted.
    const std::string bad_line = std::to_string(std::count(bad.begin(), bad.begin() + (long)line3 + 1, '\n') + 1);
    EXPECT_NE(errs[0].find("Parse error at line " + bad_line + " of '" + dir.file("bad.sam") + "': too few fields\n"),
              std::string::npos)
        << errs[0];
    EXPECT_EQ(errs[1], errs[0]);
    r = cli_run({"view", "-S", "-"}, bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Parse error at line " + bad_line + " of standard input: too few fields\n"), std::string::npos)
        << r.err;
    // A file cut inside the qualities of a record reads as a malformed last record: the ones
    // before it are written all the same.
    const sam_text parts = split_sam(sam);
    const size_t k = parts.recs.size() / 2;
    const std::string before_k =
        join_lines({parts.recs.begin(), parts.recs.begin() + (long)k}, [](const sam_rec&) { return true; });
    size_t qual_at = sam.find(parts.recs[k].line);
    for (int i = 0; i < 10; ++i) qual_at += parts.recs[k].f[(size_t)i].size() + 1;
    write_file(dir.file("cutq.sam"), sam.substr(0, qual_at + 20));
    for (const char* threads : {"0", "4"}) {
        r = cli_run({"view", "-S", "-b", "-@", threads, "-o", dir.file("cutq.bam"), dir.file("cutq.sam")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Parse error at line "), std::string::npos) << r.err;
        EXPECT_EQ(cli_run({"view", dir.file("cutq.bam")}).out, before_k) << "-@ " << threads;
    }

    // A SAM file cut inside a record.
    write_file(dir.file("cut.sam"), sam.substr(0, sam.size() / 2 + 3));
    r = cli_run({"view", "-S", dir.file("cut.sam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[main_samview] truncated input file.\n"), std::string::npos) << r.err;
    EXPECT_EQ(records.compare(0, r.out.size(), r.out), 0);
}

TEST(ViewCommand, OutputModes)
{
    scratch_dir dir;
    const std::string sam = view_fixture_sam(60, 4);
    const sam_text text = split_sam(sam);
    std::string header;
    for (const std::string& h : text.header) header += h + "\n";
    const std::string records = join_lines(text.recs, [](const sam_rec&) { return true; });
    write_inputs(dir, sam);
    const std::string bam = bgzf_contents(dir.file("in.bam"));
    ASSERT_EQ(bam.compare(0, 4, "BAM\1"), 0);

    // Options that force BAM output, whatever the flag style; each gives the same BAM data.
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"-1"}, {"-u"}, {"-x", "-b"}, {"-X", "-1"}, {"-b", "-@", "3"}, {"-u", "-1"}}) {
        std::vector<std::string> args = {"view"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {"-o", dir.file("out.bam"), dir.file("in.bam")});
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(bgzf_contents(dir.file("out.bam")), bam) << opts[0];
    }
    // -u writes stored blocks: bigger than the default level.
    ASSERT_EQ(cli_run({"view", "-u", "-o", dir.file("u.bam"), dir.file("in.bam")}).status, 0);
    EXPECT_GT(read_file(dir.file("u.bam")).size(), read_file(dir.file("in.bam")).size());

    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"view", "-S", dir.file("in.sam")}, records},
        {{"view", "-h", dir.file("in.bam")}, header + records},
        {{"view", "-H", dir.file("in.bam")}, header},
        {{"view", "-H", "-h", "-S", dir.file("in.sam")}, header},
        {{"view", "-c", "-H", dir.file("in.bam")}, "0\n"},
        {{"view", "-c", dir.file("in.bam")}, std::to_string(text.recs.size()) + "\n"},
        {{"view", "-c", "-o", dir.file("never.sam"), dir.file("in.bam")}, std::to_string(text.recs.size()) + "\n"},
        // Compressing threads have nothing to compress when counting or writing SAM.
        {{"view", "-c", "-@", "4", dir.file("in.bam")}, std::to_string(text.recs.size()) + "\n"},
        {{"view", "-c", "-@", "2", "-S", "-b", dir.file("in.sam")}, std::to_string(text.recs.size()) + "\n"},
        {{"view", "-@", "4", dir.file("in.bam")}, records},
    };
    for (const auto& c : cases) {
        cli_result r = cli_run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
    EXPECT_FALSE(exists(dir.file("never.sam")));

    // Flag styles: hexadecimal and letters, the rest of each line unchanged.
    cli_result hex = cli_run({"view", "-x", dir.file("in.bam")});
    cli_result str = cli_run({"view", "-X", dir.file("in.bam")});
    const sam_text h = split_sam(hex.out), s = split_sam(str.out);
    ASSERT_EQ(h.recs.size(), text.recs.size());
    ASSERT_EQ(s.recs.size(), text.recs.size());
    for (size_t i = 0; i < text.recs.size(); ++i) {
        char want[16];
        std::snprintf(want, sizeof want, "0x%x", text.recs[i].flag());
        EXPECT_EQ(h.recs[i].f[1], want);
        std::string letters;
        for (int bit = 0; bit < 11; ++bit)
            if (text.recs[i].flag() >> bit & 1) letters += "pPuUrR12sfd"[bit];
        const bool reads_back = text.recs[i].flag() < 0x800 && letters.find_first_not_of("12") != std::string::npos;
        EXPECT_EQ(s.recs[i].f[1], reads_back || letters.empty() ? letters : text.recs[i].f[1]);
        std::vector<std::string> rest = s.recs[i].f;
        rest[1] = text.recs[i].f[1];
        EXPECT_EQ(rest, text.recs[i].f);
    }
}

// Flags written with -X read back as the same flags, for all 4,096 values of the twelve low bits,
// from SAM and from BAM: as letters where letters read back (0 as an empty column), as the
// decimal number for the 2,048 flags with 0x800, which has no letter, and the three whose letters
// are digits alone ("1", "2", "12" would read as those numbers).
TEST(ViewCommand, LetterFlagsReadBack)
{
    scratch_dir dir;
    auto record = [](int name, int flag) {
        return "f" + std::to_string(name) + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(1 + name) +
               "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
    };
    std::string sam = "@SQ\tSN:chr1\tLN:5000\n";
    for (int flag = 0; flag < 0x1000; ++flag) sam += record(flag, flag);
    write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(cli_run({"view", "-S", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")}).status, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"view", "-S", "-h", "-X", dir.file("in.sam")},
                                                 std::vector<std::string>{"view", "-h", "-X", dir.file("in.bam")}}) {
        SCOPED_TRACE(args.back());
        cli_result letters = cli_run(args);
        ASSERT_EQ(letters.status, 0) << letters.err;
        const sam_text lettered = split_sam(letters.out);
        ASSERT_EQ(lettered.recs.size(), 0x1000u);
        int decimal = 0;
        for (int flag = 0; flag < 0x1000; ++flag) {
            const std::string& col = lettered.recs[flag].f[1];
            if (col == std::to_string(flag) && flag != 0) {
                ++decimal;
                continue;
            }
            ASSERT_EQ(col.find_first_not_of("pPuUrR12sfd"), std::string::npos) << flag << ": " << col;
        }
        EXPECT_EQ(decimal, 2048 + 3);
        EXPECT_EQ(lettered.recs[0].f[1], "");
        EXPECT_EQ(lettered.recs[0x7ff].f[1], "pPuUrR12sfd");
        EXPECT_EQ(lettered.recs[0xc1].f[1], "p12");
        cli_result back = cli_run({"view", "-S", "-h", "-"}, letters.out);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, sam);
    }
}

// SAM -> BAM -> SAM gives the text back; BAM -> SAM -> BAM the same BAM data; with and without
// compression threads, through standard input and output.
TEST(ViewCommand, RoundTrips)
{
    scratch_dir dir;
    const std::string sam = gen_sam({"-p", "-n", "2000", "-s", "21", "-B"});
    write_file(dir.file("in.sam"), sam);
    for (const char* threads : {"0", "1", "4"}) {
        cli_result to_bam = cli_run({"view", "-S", "-b", "-@", threads, "-"}, sam);
        ASSERT_EQ(to_bam.status, 0) << to_bam.err;
        write_file(dir.file("mid.bam"), to_bam.out);
        cli_result back = cli_run({"view", "-h", "-"}, to_bam.out);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, sam) << "-@ " << threads;

        cli_result again = cli_run({"view", "-S", "-b", "-@", threads, "-o", dir.file("again.bam"), "-"}, back.out);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(bgzf_contents(dir.file("again.bam")), bgzf_contents(dir.file("mid.bam")));
        // Threads change nothing in the file.
        if (std::string(threads) == "0") write_file(dir.file("one.bam"), to_bam.out);
        EXPECT_EQ(to_bam.out, read_file(dir.file("one.bam"))) << "-@ " << threads;
    }

    // -B folds the backward operations that the generator put into some CIGARs; the records stay
    // the same in number and order.
    const sam_text plain = split_sam(sam);
    ASSERT_GT(std::count_if(plain.recs.begin(), plain.recs.end(),
                            [](const sam_rec& r) { return r.f[5].find('B') != std::string::npos; }),
              10);
    cli_result folded = cli_run({"view", "-B", dir.file("one.bam")});
    ASSERT_EQ(folded.status, 0) << folded.err;
    const sam_text f = split_sam(folded.out);
    ASSERT_EQ(f.recs.size(), plain.recs.size());
    for (size_t i = 0; i < f.recs.size(); ++i) {
        EXPECT_EQ(f.recs[i].f[5].find('B'), std::string::npos) << f.recs[i].line;
        EXPECT_EQ(f.recs[i].name(), plain.recs[i].name());
    }
}

// Forms that other writers give and the format allows: arrays of no element and header text
// padded with NULs read, print as SAM that reads back, and keep their BAM bytes.
TEST(ViewCommand, EmptyArraysAndNulPaddedHeaderTextRoundTrip)
{
    scratch_dir dir;
    const std::string header = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n";
    const std::string records =
        "a\t0\tchr1\t10\t30\t4M\t*\t0\t0\tACGT\tIIII\tXH:B:c\tXB:B:f\n"
        "b\t0\tchr1\t20\t30\t4M\t*\t0\t0\tACGT\tIIII\tXS:B:S,1,65535\tXH:B:i\tXZ:Z:z\n";
    const std::string sam = header + records;
    write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(cli_run({"view", "-S", "-b", "-o", dir.file("a.bam"), dir.file("in.sam")}).status, 0);
    // Each empty array is its subtype and a count of 0, the next field right behind it.
    const std::string zero(4, '\0');
    const std::string content = bgzf_contents(dir.file("a.bam"));
    EXPECT_NE(content.find("XHBc" + zero + "XBBf" + zero), std::string::npos);
    EXPECT_NE(content.find("XHBi" + zero + "XZZz"), std::string::npos);
    cli_result back = cli_run({"view", "-h", dir.file("a.bam")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, sam);
    ASSERT_EQ(cli_run({"view", "-S", "-b", "-o", dir.file("b.bam"), "-"}, back.out).status, 0);
    EXPECT_EQ(bgzf_contents(dir.file("b.bam")), content);

    // The same BAM with its header text padded by NULs (l_text counting them).
    const size_t l_text = header.size();
    ASSERT_EQ(content.compare(8, l_text, header), 0);
    const std::string pad(11, '\0');
    std::string padded = content.substr(0, 4);
    const uint32_t l_padded = (uint32_t)(l_text + pad.size());
    for (int k = 0; k < 4; ++k) padded += (char)(l_padded >> (8 * k) & 0xff);
    padded += header + pad + content.substr(8 + l_text);
    bgzf_stream* out = bgzf_open(dir.file("padded.bam").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(bgzf_write(out, padded.data(), (int64_t)padded.size()), (int64_t)padded.size());
    ASSERT_EQ(bgzf_close(out), 0);

    const struct {
        const char* opt;
        std::string out;
    } cases[] = {{"-h", sam}, {"-H", header}};
    for (const auto& c : cases) {
        cli_result r = cli_run({"view", c.opt, dir.file("padded.bam")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.opt;
    }
    back = cli_run({"view", "-h", dir.file("padded.bam")});
    cli_result again = cli_run({"view", "-S", "-b", "-o", dir.file("c.bam"), "-"}, back.out);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(bgzf_contents(dir.file("c.bam")), content);
    // BAM output keeps the header as it was read, padding and all.
    ASSERT_EQ(cli_run({"view", "-b", "-o", dir.file("copy.bam"), dir.file("padded.bam")}).status, 0);
    EXPECT_EQ(bgzf_contents(dir.file("copy.bam")), padded);
}

TEST(ImportCommand, ListAndHeaderlessSam)
{
    scratch_dir dir;
    write_file(dir.file("ref.list"), "c1\t1000\nc2 500 extra\n");
    write_file(dir.file("in.sam"), "a\t0\tc2\t10\t30\t4M\t*\t0\t0\tACGT\tIIII\nb\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n");
    cli_result r = cli_run({"import", dir.file("ref.list"), dir.file("in.sam"), dir.file("out.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[sam_header_read2] 2 sequences loaded.\n");
    r = cli_run({"view", "-h", dir.file("out.bam")});
    EXPECT_EQ(r.out,
              "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\n"
              "a\t0\tc2\t10\t30\t4M\t*\t0\t0\tACGT\tIIII\nb\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n");

    // view -T takes the targets from the FASTA's index, built when missing.
    std::mt19937_64 rng(3);
    write_file(
        dir.file("ref.fa"),
        fasta_text({{"c1", "", random_bases(rng, 1000), 60}, {"c2", "", random_bases(rng, 500), 60}}, "\n", nullptr));
    r = cli_run({"view", "-b", "-T", dir.file("ref.fa"), "-o", dir.file("t.bam"), dir.file("in.sam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(dir.file("ref.fa.fai")));
    EXPECT_EQ(bgzf_contents(dir.file("t.bam")), bgzf_contents(dir.file("out.bam")));

    r = cli_run({"import", dir.file("missing.list"), dir.file("in.sam"), dir.file("x.bam")});
    EXPECT_EQ(r.status, 1);
    // The list is what failed, and its line says so before the command's message.
    EXPECT_EQ(r.err, dir.file("missing.list") +
                         ": No such file or directory\n[main_samview] fail to read the reference list \"" +
                         dir.file("missing.list") + "\".\n");
}

// FASTQ written independently from the SAM text: the read as sequenced, so reverse-strand
// records are reverse-complemented and their qualities reversed.
std::string fastq_of(const sam_text& t, bool suffix)
{
    const std::string from = "=ACMGRSVTWYHKDBN", to = "=TGKCYSBAWRDMHVN";
    std::string out;
    for (const sam_rec& r : t.recs) {
        std::string seq = r.f[9] == "*" ? "" : r.f[9];
        std::string qual = r.f[10] == "*" ? std::string(seq.size(), ' ') : r.f[10];
        if (r.flag() & 0x10) {
            std::reverse(seq.begin(), seq.end());
            std::reverse(qual.begin(), qual.end());
            for (char& c : seq) c = to[from.find((char)std::toupper(c))];
        }
        std::string name = r.name();
        const int mates = r.flag() & 0xc0;
        if (suffix && mates == 0x40) name += "/1";
        if (suffix && mates == 0x80) name += "/2";
        out += "@" + name + "\n" + seq + "\n+\n" + qual + "\n";
    }
    return out;
}

TEST(Bam2fqCommand, MatchesAnIndependentConversion)
{
    scratch_dir dir;
    std::string sam = gen_sam({"-p", "-n", "400", "-s", "9"});
    // Hand-made cases: the reverse-strand example, a record flagged both first and second, an
    // unmapped read without qualities.
    sam +=
        "x1\t16\tchr1\t100\t30\t5M\t*\t0\t0\tACGTS\t+5?IS\n"
        "x2\t193\tchr1\t100\t30\t3M\t*\t0\t0\tGGA\tIII\n"
        "x3\t4\t*\t0\t0\t*\t*\t0\t0\tNNAC\t*\n";
    write_inputs(dir, sam);
    const sam_text text = split_sam(sam);
    ASSERT_GT(std::count_if(text.recs.begin(), text.recs.end(), [](const sam_rec& r) { return r.flag() & 0x10; }), 50);

    cli_result r = cli_run({"bam2fq", dir.file("in.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fastq_of(text, true));
    EXPECT_NE(r.out.find("@x1\nSACGT\n+\nSI?5+\n@x2\nGGA\n+\nIII\n@x3\nNNAC\n+\n    \n"), std::string::npos);

    r = cli_run({"bam2fq", "-n", "-"}, read_file(dir.file("in.bam")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fastq_of(text, false));

    r = cli_run({"bam2fq", dir.file("missing.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir.file("missing.bam") + ": No such file or directory\n[main_bam2fq] fail to open \"" +
                         dir.file("missing.bam") + "\" for reading.\n");
    r = cli_run({"bam2fq", dir.file("in.sam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

}  // namespace
