/*
 * Feeds small alignment texts, BAM files and pileups to the read counting and checks which windows
 * of each chromosome receive reads. Single lines go straight to processRead, while whole files go
 * through getCN, which takes a chromosome-length file, then the reads, then a window and step or a
 * coefficient of variation. Expected counts are worked out in the tests themselves, from positions
 * and window bounds, and compared with the profiles through a map that leaves out zero windows.
 * Inputs that can't be used must end the process with code 255 and a message on standard error, so
 * those cases run as death tests. Input files are written into a scratch directory that each test
 * makes for itself.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ravlex/Wrappers.h"
#include "ravlex/analyzer_fixture.h"
#include "testutil/bam_files.h"
#include "testutil/bam_fixture.h"
#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

// Indexes and values of the windows whose count is not 0.
std::map<int, float> counted(const CNAssignerChr& chr)
{
    // Zero windows are left out, so an expected map names just the hit windows and an unexpected
    // hit anywhere makes the maps differ. An expected map must therefore never hold an entry of 0,
    // as it could not match.
    std::map<int, float> at;
    const std::vector<float> v = chr.getValues();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != 0) at[static_cast<int>(i)] = v[i];
    return at;
}

std::vector<std::string> fields_of(const std::string& line)
{
    // Empty fields in the middle are kept, so "a\t\tb" gives three fields and later indexes don't
    // shift. An empty field after a final tab is lost, since getline finds nothing left to read:
    // "a\t" gives one field.
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string piece;
    while (std::getline(in, piece, '\t')) f.push_back(piece);
    return f;
}

// A chromosome-length file for the @SQ lines of a SAM text (name and length per line).
std::string chromosome_lengths(const std::string& sam)
{
    // The fields are searched by their tag and not by place, so the order of SN and LN in the
    // header doesn't matter. "@SQ\tSN:chr1\tLN:1000" becomes "chr1\t1000", the two-field form that
    // the length file reader takes.
    std::string out;
    std::stringstream in(sam);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "@SQ") != 0) continue;
        std::string name, length;
        for (const std::string& f : fields_of(line)) {
            if (f.compare(0, 3, "SN:") == 0) name = f.substr(3);
            if (f.compare(0, 3, "LN:") == 0) length = f.substr(3);
        }
        out += name + "\t" + length + "\n";
    }
    return out;
}

}  // namespace

TEST(ReadCounting, LinesOfEveryFormatCountWhereTheirRulesSay)
{
    // Stands between the position and the mate's chromosome in the paired SAM rows: mapping
    // quality and CIGAR, the same in each. What follows it in a row is the mate's chromosome, the
    // mate's position and the insert size.
    const std::string mate = "\t60\t10M\t";
    // Each row is one input line with the number of reads it must return and the windows it must
    // raise. A window index is the position divided by 100, rounded down: 150 falls in window 1,
    // 420 in window 4 and 999 in window 9. An empty map with 0 reads means that the line is passed
    // over without ending the run.
    const struct {
        const char* format;
        const char* orientation;
        std::string line;
        int reads;
        std::map<int, float> windows;  // of chromosome 1, window 100
    } cases[] = {
        {"SAM", "0", "r\t0\tchr1\t150\t60\t10M\t*\t0\t0\tACGT\tIIII\n", 1, {{1, 1}}},
        {"sam", "0", "r\t4\tchr1\t1\t0\t*\t*\t0\t0\tA\tI\n", 1, {{0, 1}}},  // the flag is not looked at
        {"SAM", "0", "@SQ\tSN:chr1\tLN:1000\n", 0, {}},
        {"SAM", "0", "r\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\n", 0, {}},
        {"SAM", "0", "r\t0\tchr7\t150\t60\t10M\t*\t0\t0\tA\tI\n", 0, {}},
        {"SAM", "0", "r\t0\tchr1\n", 0, {}},
        {"SAM", "0", "r\t0\tchr1\t-150\t60\t10M\t*\t0\t0\tA\tI\n", 0, {}},     // damaged position
        {"SAM", "0", "r\t0\tchr1\t\t160\t10M\t*\t0\t0\tA\tI\n", 1, {{0, 1}}},  // empty POS reads as 0
        {"SAM", "0", "", 0, {}},
        // A proper FR pair: both records count at the leftmost position.
        {"SAM", "FR", "r\t99\tchr1\t100" + mate + "=\t300\t210\tA\tI\n", 1, {{1, 1}}},
        {"SAM", "FR", "r\t147\tchr1\t300" + mate + "=\t100\t-210\tA\tI\n", 1, {{1, 1}}},
        {"SAM", "RF", "r\t99\tchr1\t100" + mate + "=\t300\t210\tA\tI\n", 0, {}},
        {"SAM", "RF", "r\t83\tchr1\t300" + mate + "=\t100\t-210\tA\tI\n", 0, {}},
        {"SAM", "RF", "r\t163\tchr1\t300" + mate + "=\t100\t-210\tA\tI\n", 1, {{1, 1}}},
        {"SAM", "RF", "r\t83\tchr1\t100" + mate + "=\t300\t210\tA\tI\n", 1, {{1, 1}}},
        {"SAM", "FR", "r\t99\tchr1\t100" + mate + "=\t100\t0\tA\tI\n", 0, {}},     // mates at one position
        {"SAM", "FR", "r\t99\tchr1\t100" + mate + "chrX\t300\t0\tA\tI\n", 0, {}},  // other chromosome
        {"SAM", "FR", "r\t99\tchr1\t100" + mate + "chr1\t300\t0\tA\tI\n", 1, {{1, 1}}},
        {"SAM", "FR", "r\t97\tchr1\t100" + mate + "*\t300\t0\tA\tI\n", 0, {}},
        {"SAM", "FR", "r\t99\tchr1\t100\t60\n", 0, {}},
        // eland-style: positions in fields 7 and 9, strands 8 and 10, chromosomes 11 and 12, insert 13.
        {"eland", "FR", "a\tb\tc\td\te\tf\tg\t420\tF\t700\tR\tchr1\tchr1\t280\n", 1, {{4, 1}}},
        {"Eland", "FR", "a\tb\tc\td\te\tf\tg\t700\tR\t420\tF\tchr1\tchr1\t-280\n", 1, {{4, 1}}},
        {"eland", "FR", "a\tb\tc\td\te\tf\tg\t700\tR\t420\tF\tchr1\tchr1\t280\n", 0, {}},
        {"eland", "FR", "a\tb\tc\td\te\tf\tg\t420\tF\t700\tR\tchr1\tchrX\t280\n", 0, {}},
        {"eland", "FR", "a\tb\tc\td\te\tf\tg\t420\tF\t700\tR\tchr1\n", 0, {}},
        // bowtie-style: strand, chromosome, position in fields 1 to 3.
        {"bowtie", "0", "name\t+\tchr1\t250\tACGT\n", 1, {{2, 1}}},
        {"Bowtie", "0", "name\t-\t1\t999\tACGT\n", 1, {{9, 1}}},
        {"bowtie", "0", "name\t+\tchr1\t250\n", 0, {}},
        // pileup: every "^" of the bases column is a read start.
        {"pileup", "0", "chr1\t420\tA\t4\t^I.^I,..\tIIII\n", 2, {{4, 2}}},
        {"alnkit pileup", "FR", "1\t420\tA\t4\t^~^~^~\tIII\n", 3, {{4, 3}}},
        {"pileup", "0", "chr1\t420\tA\t4\t....\tIIII\n", 0, {}},
        {"pileup", "0", "#chr1\t420\tA\t4\t^I\tI\n", 0, {}},
        {"pileup", "0", "chr2\t420\tA\t4\t^I\tI\n", 0, {}},
    };
    for (const auto& c : cases) {
        // A new analyzer for each row, because counts add up in the profiles and one row's reads
        // would show in the next. Chromosome X is there to show that a read, or a mate on chrX,
        // raises nothing outside chromosome 1.
        TestAnalyzer a;
        a.add("1", 999, 100);
        a.add("X", 999, 100);
        // Starts at a value that no row expects, so a result that was never assigned can't pass
        // for a row of 0 reads.
        int reads = -1;
        captured_stdout([&] { reads = a.processRead(c.format, c.orientation, c.line); });
        EXPECT_EQ(reads, c.reads) << c.format << " " << c.orientation << " " << c.line;
        EXPECT_EQ(counted(a.chr("1")), c.windows) << c.line;
        EXPECT_TRUE(counted(a.chr("X")).empty()) << c.line;
    }
}

TEST(ReadCounting, FormatsWithoutARuleEndTheRun)
{
    // One analyzer serves all three checks, since a death test runs its statement in a child
    // process and leaves this object as it was. The line itself is a good bowtie line; what is
    // refused is the pairing of format and orientation: eland without mates, bowtie with mates,
    // and a format name that has no rule.
    TestAnalyzer a;
    a.add("1", 999, 100);
    const std::string line = "n\t+\tchr1\t250\tACGT\n";
    EXPECT_EXIT(a.processRead("eland", "0", line), testing::ExitedWithCode(255),
                "^Format of the input file \\( eland \\)was not recognized..\n$");
    EXPECT_EXIT(a.processRead("bowtie", "FR", line), testing::ExitedWithCode(255), "was not recognized");
    EXPECT_EXIT(a.processRead("bed", "0", line), testing::ExitedWithCode(255), "\\( bed \\)was not recognized");
}

TEST(ReadCounting, ChromosomeLengthFile)
{
    scratch_dir dir;
    // Mixes both accepted layouts, name and length or id, name and length. The comment line and
    // the empty line are skipped, the "chr" prefix is taken off the names, and chrM with length 0
    // disappears, which leaves four chromosomes in file order.
    write_file(dir.file("len.txt"),
               "# lengths\n1\tchr1\t249250621\nchrX\t1000\r\n\nchrM\t0\n22\tchr22\t5\nchr7\t 300\t\n");
    std::vector<std::string> names;
    std::vector<int> lengths;
    std::string err;
    const std::string out =
        captured_stdout([&] { readGenomeBuildInfoFile(dir.file("len.txt"), names, lengths); }, &err);
    // A line end of CR LF, blanks around a length and a trailing tab are no fault; a length of
    // 0 drops its line.
    EXPECT_EQ(names, (std::vector<std::string>{"1", "X", "22", "7"}));
    // Names and lengths are parallel lists, so a dropped line must be missing from both; otherwise
    // the lengths after chrM would move to the wrong chromosome.
    EXPECT_EQ(lengths, (std::vector<int>{249250621, 1000, 5, 300}));
    EXPECT_EQ(sum(lengths), 249251926);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "..File " + dir.file("len.txt") + " was read\n");
    // The expression is anchored at both ends, so it fixes the whole of standard error: first the
    // system's reason for the failed open, then the reader's own line.
    EXPECT_EXIT(
        readGenomeBuildInfoFile(dir.file("none"), names, lengths), testing::ExitedWithCode(255),
        "^" + dir.file("none") + ": No such file or directory\nError: unable to open " + dir.file("none") + "\n$");
}

// Every line must give a chromosome its name and length: a line that does not would drop the
// chromosome without a word, and a name given twice would make a second profile that gets no
// reads and reads as a loss of the whole chromosome. Blanks do not part the fields.
TEST(ReadCounting, ChromosomeLengthLinesThatGiveNoChromosomeAreRefused)
{
    scratch_dir dir;
    const std::string file = dir.file("len.txt");
    // Added to the message just where a line lacks a name, a tab or a length. Lines whose fields
    // are in place but hold a bad value get the one-line message alone.
    const std::string reminder = "incorrect file with chromosomes " + file +
                                 "\nUse tab-delimited format:\n1\tchr1\t249250621\nor\nchr1\t249250621\n";
    const struct {
        const char* text;
        std::string err;
    } cases[] = {
        {"chr1\t1000\nchr2\tabc\n", "line 2: the length of chr2 must be a whole number from 0 to 2147483647: abc\n"},
        {"chr1\t1000\nchr2\t-5\n", "line 2: the length of chr2 must be a whole number from 0 to 2147483647: -5\n"},
        {"chr1\t1000\nchr2\t2.5\n", "line 2: the length of chr2 must be a whole number from 0 to 2147483647: 2.5\n"},
        {"chr1\t1000\nchr2\t \n", "line 2: the length of chr2 must be a whole number from 0 to 2147483647:  \n"},
        {"chr1\t1000\nchr2\t3000000000\n",
         "line 2: the length of chr2 must be a whole number from 0 to 2147483647: 3000000000\n"},
        {"1\tchr1\t1000\n2\tchr2\tx\n", "line 2: the length of chr2 must be a whole number from 0 to 2147483647: x\n"},
        {"# name length\nchr1 1000\n",
         "line 2: a line must give a chromosome's name, a tab and its length: chr1 1000\n" + reminder},
        {"chr1\t1000\nchr2\n", "line 2: a line must give a chromosome's name, a tab and its length: chr2\n" + reminder},
        {"chr1\t1000\nchr2\t\n",
         "line 2: a line must give a chromosome's name, a tab and its length: chr2\t\n" + reminder},
        {"chr1\t1000\n\t500\n", "line 2: no chromosome name: \t500\n"},
        {"chr1\t1000\nchr\t500\n", "line 2: no chromosome name: chr\t500\n"},
        {"chr1\t1000\nchr2\t500\nchr1\t1000\n", "line 3: chromosome 1 is listed again (first at line 1)\n"},
        // A FASTA index read as "id name length" would name its chromosomes by their lengths.
        {"chr1\t1000\t6\t60\t61\nchr2\t500\t1030\t60\t61\n",
         "line 1: 5 fields, where a line takes 2 (name, length) or 3 (id, name, length); of a FASTA index (.fai) take "
         "the first two: cut -f 1,2 " +
             file + "\n"},
        {"1\tchr1\t1000\nchr2\t500\textra\tmore\n",
         "line 2: 4 fields, where a line takes 2 (name, length) or 3 (id, name, length); of a FASTA index (.fai) take "
         "the first two: cut -f 1,2 " +
             file + "\n"},
        {"chr2\t500\n# again, without chr\n2\t500\n", "line 3: chromosome 2 is listed again (first at line 1)\n"},
    };
    // Writes the text over the same file each time, which keeps the path in the messages constant,
    // and returns what was printed to standard error. The lists are new for each call, so nothing
    // read from an earlier text can count as a repeated name.
    const auto refusal = [&](const std::string& text) {
        write_file(file, text);
        std::vector<std::string> names;
        std::vector<int> lengths;
        std::string err;
        // Set to true beforehand, so the check below passes just when the reader itself returned
        // false.
        bool read = true;
        const std::string out = captured_stdout([&] { read = readChromosomeLengths(file, names, lengths); }, &err);
        EXPECT_FALSE(read) << text;
        EXPECT_EQ(out, "") << text;
        return err;
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), "Error: " + file + " " + c.err) << c.text;
    // A file whose lines are all passed over is refused as well. "chrM\t0" is a well-formed line,
    // but its length of 0 drops it, which leaves no chromosome to count on.
    for (const char* text : {"", "# nothing but comments\n\n", "chrM\t0\n"})
        EXPECT_EQ(refusal(text), "Error: " + file + " lists no chromosome\n") << text;
    // The run ends there.
    write_file(file, cases[0].text);
    // readChromosomeLengths reports a refusal by returning false, and readGenomeBuildInfoFile
    // turns the same refusal into the end of the process.
    std::vector<std::string> names;
    std::vector<int> lengths;
    EXPECT_EXIT(readGenomeBuildInfoFile(file, names, lengths), testing::ExitedWithCode(255),
                "line 2: the length of chr2");
}

TEST(ReadCounting, StepMustLieInsideTheWindow)
{
    scratch_dir dir;
    write_file(dir.file("len.txt"), "chr1\t200000\n");
    write_file(dir.file("r.sam.gz"), gzip_bytes("r\t0\tchr1\t120000\t60\t10M\t*\t0\t0\tA\tI\n"));
    TestAnalyzer a;
    // A step of -1 stands for "same as the window", giving adjacent windows of 50000. The one read
    // at 120000 then falls in window 2, which covers 100000 to 149999.
    captured_stdout([&] { a.getCN(dir.file("r.sam.gz"), "SAM", "0", dir.file("len.txt"), 50000, -1); });
    EXPECT_EQ(a.step(), 50000);
    EXPECT_EQ(a.window(), 50000);
    EXPECT_EQ(counted(a.chr("1")), (std::map<int, float>{{2, 1}}));
    EXPECT_EQ(a.totalPairs(), 1);
    EXPECT_EQ(a.genomeLength(), 200000);
    // 60000 is wider than the window and would leave bases between windows uncovered, and 0 would
    // never advance. -2 shows that -1 is a special value and that other negative steps aren't
    // taken for it.
    for (int step : {60000, 0, -2}) {
        TestAnalyzer b;
        EXPECT_EXIT(b.getCN(dir.file("r.sam.gz"), "SAM", "0", dir.file("len.txt"), 50000, step),
                    testing::ExitedWithCode(255), "^step  should be a integer 0<step <= window \n$");
    }
}

// Reads of a compressed SAM text land in every window that covers them, each line whole however
// long it is; the first profile of a name listed twice gets the reads.
TEST(ReadCounting, CompressedTextWithOverlappingWindows)
{
    scratch_dir dir;
    write_file(dir.file("len.txt"), "chr1\t1000\nchr2\t500\n");
    std::string sam = "@HD\tVN:1.4\n";
    // Makes each read line more than 5000 characters long. A reader that cut lines at a fixed
    // buffer size would see the rest of a line as another line, and the count of 12 lines checked
    // below would be wrong.
    const std::string longRead(5000, 'A');
    // Chosen at the window edges. 49 lies in window 0 alone, 50 in windows 0 and 1, and 999 in
    // windows 18 and 19. 1000 lies in window 19 alone, and 1001 and 1600 lie beyond the chromosome
    // and raise no window.
    const int positions[] = {1, 49, 50, 99, 120, 555, 999, 1000, 1001, 1600};
    std::map<int, float> expected;
    for (int pos : positions) {
        sam += "r\t0\tchr1\t" + std::to_string(pos) + "\t60\t5000M\t*\t0\t0\t" + longRead + "\t*\n";
        // Windows of 100 every 50 over 1000 bases: window j holds [50 j, 50 j + 99], cut at 999;
        // 20 windows, the last of which also holds 1000, the last base written 1-based.
        for (int j = 0; j < 20; j++)
            if (50 * j <= pos && pos <= std::min(50 * j + 99, j == 19 ? 1000 : 999)) expected[j]++;
    }
    // The last line must count although nothing ends it, and it goes to the second chromosome so
    // that its loss would show in a profile of its own.
    sam += "r\t0\tchr2\t10\t60\t5000M\t*\t0\t0\t" + longRead + "\t*";  // no final line end
    write_file(dir.file("reads.sam.gz"), gzip_bytes(sam, 7000));
    TestAnalyzer a;
    const std::string out =
        captured_stdout([&] { a.getCN(dir.file("reads.sam.gz"), "SAM", "0", dir.file("len.txt"), 100, 50); });
    ASSERT_EQ(a.profiles().size(), 2u);
    EXPECT_EQ(counted(a.profiles()[0]), expected);
    EXPECT_EQ(counted(a.profiles()[1]), (std::map<int, float>{{0, 1}}));
    // The two reads beyond the last base are reported by position but don't stop the run.
    EXPECT_NE(out.find("Reaching EOF for chr 1, position 1600\n"), std::string::npos);
    EXPECT_NE(out.find("Reaching EOF for chr 1, position 1001\n"), std::string::npos);
    // 12 lines are the header, ten reads on chr1 and one on chr2. 11 reads count as used, since
    // the two beyond the end of chr1 are included although they raised no window.
    EXPECT_NE(out.find("\n12 lines read..\n11 reads used to compute copy number \n"), std::string::npos) << out;
    EXPECT_EQ(a.totalPairs(), 11);
}

TEST(ReadCounting, UnreadableOrUnusableInputsEndTheRun)
{
    scratch_dir dir;
    write_file(dir.file("len.txt"), "chr1\t1000\n");
    const std::string sam = "@SQ\tSN:chr1\tLN:1000\nr\t0\tchr1\t100\t60\t1M\t*\t0\t0\tA\tI\n";
    write_file(dir.file("reads.sam"), sam);
    const std::string gz = gzip_bytes(sam);
    // The last 8 bytes of gzip data are its checksum and length, so taking off 12 also cuts into
    // the compressed text. The reader must notice this and not accept the lines that still unpack.
    write_file(dir.file("cut.sam.gz"), gz.substr(0, gz.size() - 12));
    // Good gzip data with a header and no read. It opens and unpacks without fault but yields 0
    // reads, and this ends the run with the same message as a file that can't be read.
    write_file(dir.file("none.sam.gz"), gzip_bytes("@SQ\tSN:chr1\tLN:1000\n"));
    const std::string cantRead = "can not read reads from ";
    // The messages are regular expressions searched for in standard error, so brackets are
    // escaped. Those with "^" and "$" fix the whole output; the others allow more text around the
    // part that matters.
    const struct {
        std::string reads, format, message;
    } cases[] = {
        // Plain text is not read: it counts nothing.
        {"reads.sam", "SAM",
         "^\nError: " + cantRead + dir.file("reads.sam") + "\n\nCheck : inputFormat and matesOrientation\n$"},
        {"none.sam.gz", "SAM", "^\nError: " + cantRead + dir.file("none.sam.gz") + "\n"},
        {"missing.sam.gz", "SAM", cantRead},
        {"cut.sam.gz", "SAM", "^Error: truncated or damaged gzip data in " + dir.file("cut.sam.gz") + "\n$"},
        {"missing.bam", "BAM",
         "^" + dir.file("missing.bam") + ": No such file or directory\n\\[main_samview\\] fail to open \"" +
             dir.file("missing.bam") + "\" for reading.\n\nError: " + cantRead},
        {"reads.sam", "bam", "\\[main_samview\\] fail to read the header from \"" + dir.file("reads.sam") + "\".\n"},
    };
    for (const auto& c : cases) {
        TestAnalyzer a;
        EXPECT_EXIT(a.getCN(dir.file(c.reads), c.format, "0", dir.file("len.txt"), 100, -1),
                    testing::ExitedWithCode(255), c.message)
            << c.reads;
    }
}

// The BAM path formats each record as its SAM line: the counts equal those of the same records
// read as text, and, single-end, an independent count of the text's positions.
TEST(ReadCounting, BamCountsEqualTheSameRecordsAsText)
{
    scratch_dir dir;
    const std::string sam = generated_sam({"-p", "-r", "3", "-L", "40000", "-n", "3000", "-s", "7", "-t", "basic"});
    write_file(dir.file("len.txt"), chromosome_lengths(sam));
    sam_text_to_bam(sam, dir.file("reads.bam"));
    write_file(dir.file("reads.sam.gz"), gzip_bytes(sam));

    // Keyed by chromosome and then by window, and filled from the SAM text without any of the
    // counting code, so an error shared by the BAM and text paths would still show.
    std::map<std::string, std::map<int, float>> independent;
    std::stringstream in(sam);
    std::string line;
    while (std::getline(in, line)) {
        if (line[0] == '@') continue;
        const std::vector<std::string> f = fields_of(line);
        // Records without a chromosome belong to no profile.
        if (f[2] == "*") continue;
        // substr(3) takes off "chr", as the profiles carry their names without it. The 1-based
        // position is divided by the window as it stands, so position 1000 goes to window 1 and
        // not to window 0.
        independent[f[2].substr(3)][std::stoi(f[3]) / 1000]++;
    }

    for (const char* orientation : {"0", "FR"}) {
        TestAnalyzer fromBam, fromText;
        captured_stdout([&] {
            // The BAM file is given the format "sam" on purpose: it must be read as BAM all the
            // same and give the counts of the text.
            fromBam.getCN(dir.file("reads.bam"), "sam", orientation, dir.file("len.txt"), 1000, -1);
            fromText.getCN(dir.file("reads.sam.gz"), "SAM", orientation, dir.file("len.txt"), 1000, -1);
        });
        ASSERT_EQ(fromBam.profiles().size(), 3u);
        // Without a lower bound the comparisons that follow would also hold if both paths had
        // counted nothing.
        EXPECT_GT(fromBam.totalPairs(), 1000);
        EXPECT_EQ(fromBam.totalPairs(), fromText.totalPairs()) << orientation;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(fromBam.profiles()[i].getValues(), fromText.profiles()[i].getValues()) << orientation;
            // The independent count takes in each placed record, which is the single-end rule.
            // Under "FR" just proper pairs count, so there the two paths are compared with each
            // other alone.
            if (std::string(orientation) == "0") {
                EXPECT_EQ(counted(fromBam.profiles()[i]), independent[fromBam.profiles()[i].getChromosome()]);
            }
        }
    }
    // Nothing of the counting writes to or closes the process's standard output.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST(ReadCounting, TruncatedBamIsNoCompleteCount)
{
    scratch_dir dir;
    const std::string sam = generated_sam({"-r", "1", "-L", "40000", "-n", "4000", "-t", "none"});
    write_file(dir.file("len.txt"), chromosome_lengths(sam));
    sam_text_to_bam(sam, dir.file("reads.bam"));
    const std::string bam = read_file(dir.file("reads.bam"));
    // The first half still holds the header and may hold many whole records, so counting can
    // begin. The run must end nonetheless, because a partial count would look like a real one with
    // fewer reads.
    write_file(dir.file("cut.bam"), bam.substr(0, bam.size() / 2));
    TestAnalyzer a;
    EXPECT_EXIT(a.getCN(dir.file("cut.bam"), "BAM", "0", dir.file("len.txt"), 1000, -1), testing::ExitedWithCode(255),
                "\\[main_samview\\] truncated file.\n$");
}

// A text pileup is counted whether it is compressed or not, as the SNP step reads its pileups;
// other plain text still counts nothing (UnreadableOrUnusableInputsEndTheRun).
TEST(ReadCounting, PileupsPlainOrCompressed)
{
    scratch_dir dir;
    write_file(dir.file("len.txt"), "chr1\t1000\n");
    std::string pileup = "#comment\n";
    std::map<int, float> expected;
    int64_t starts = 0;
    // Positions run from 1 to 1000 in steps of 37, which makes 28 lines; with the comment line
    // that is the 29 lines expected in the output.
    for (int pos = 1; pos <= 1000; pos += 37) {
        // Goes through 1, 2, 3, 0 as the position grows, so some lines hold no read start.
        // Position 38 has k = 2 and the bases "^I.^I..", whose last dot is a base without a start.
        // Where k is 0 no expected entry may be made: position 1000 would add a window 10 with
        // count 0, which counted() never returns.
        const int k = pos % 4;
        std::string bases;
        for (int i = 0; i < k; i++) bases += "^I.";
        pileup += "chr1\t" + std::to_string(pos) + "\tA\t" + std::to_string(k) + "\t" + bases + ".\tIIII\n";
        // Adjacent windows of 100: window j holds [100 j, 100 j + 99].
        if (k) expected[pos / 100] += k;
        starts += k;
    }
    write_file(dir.file("p.txt"), pileup);
    write_file(dir.file("p.txt.gz"), gzip_bytes(pileup));
    for (const char* file : {"p.txt", "p.txt.gz"}) {
        for (const char* format : {"pileup", "alnkit pileup"}) {
            TestAnalyzer a;
            const std::string out =
                captured_stdout([&] { a.getCN(dir.file(file), format, "0", dir.file("len.txt"), 100, -1); });
            EXPECT_EQ(counted(a.chr("1")), expected) << file << " " << format;
            EXPECT_EQ(a.totalPairs(), starts) << file << " " << format;
            EXPECT_NE(out.find("\n29 lines read..\n"), std::string::npos) << out;
        }
    }
}

TEST(ReadCounting, LineAndReadStartCounts)
{
    scratch_dir dir;
    const std::string sam = generated_sam({"-r", "1", "-L", "20000", "-n", "300", "-t", "none"});
    sam_text_to_bam(sam, dir.file("reads.bam"));
    // Four lines: a short one, a long one, an empty one and a last one without a line end. All of
    // them count, compressed or not.
    const std::string text = "a\n" + std::string(3000, 'b') + "\n\nc";
    write_file(dir.file("plain.txt"), text);
    write_file(dir.file("lines.txt.gz"), gzip_bytes(text));
    // Holds three read starts, two at position 5 and one at position 6. The header lines, the
    // short line, the empty line and the line without "^" must add nothing and must not stop the
    // count.
    const std::string pileup = "@x\n#y\n1\t5\tA\t2\t^I^I\tII\n1\t6\tA\t2\t.^I\tII\nshort\t1\n\n1\t7\tA\t1\t.\tI\n";
    write_file(dir.file("p.txt"), pileup);
    write_file(dir.file("p.txt.gz"), gzip_bytes(pileup));

    EXPECT_EQ(getLineNumber(dir.file("plain.txt")), 4);
    EXPECT_EQ(getLineNumber(dir.file("lines.txt.gz")), 4);
    EXPECT_EQ(getLineNumber(dir.file("none.txt")), 0);
    // The notice about alnkit is printed even when the BAM file can be read, so the test checks
    // both the text and the number of records.
    int64_t records = 0;
    EXPECT_EQ(captured_stdout([&] { records = getLineNumber(dir.file("reads.bam")); }),
              "..alnkit should be installed to be able to read BAM files\n");
    EXPECT_EQ(records, 300);
    EXPECT_EQ(getReadNumberFromPileup(dir.file("p.txt")), 3);
    EXPECT_EQ(getReadNumberFromPileup(dir.file("p.txt.gz")), 3);
}

TEST(ReadCounting, WindowFromTheCoefficientOfVariation)
{
    scratch_dir dir;
    write_file(dir.file("len.txt"), "chr1\t10000\nchr2\t30000\n");
    std::string pileup;
    // One read start every 100 bases, all on chr1. chr2 has no reads but still adds its 30000
    // bases to the genome size from which the window is computed.
    for (int i = 0; i < 100; i++) pileup += "chr1\t" + std::to_string(i * 100 + 1) + "\tA\t1\t^I.\tI\n";
    write_file(dir.file("p.txt.gz"), gzip_bytes(pileup));
    TestAnalyzer a;
    const std::string out =
        captured_stdout([&] { a.getCN(dir.file("p.txt.gz"), "pileup", "0", dir.file("len.txt"), 0.5f); });
    // 1 / 0.5^2 = 4 reads per window: 100 reads over 40000 bases give windows of 1600.
    EXPECT_EQ(a.window(), 1600);
    // No step is given on this path, so it must follow the computed window.
    EXPECT_EQ(a.step(), 1600);
    EXPECT_NE(out.find("\t total size of genome :\t40000\n\t read :\t100\n\t coefficientOfVariation:\t0.5\n"
                       "\t  window size:\t1600\n"),
              std::string::npos)
        << out;
    // Window 0 covers 0 to 1599 and holds the starts at 1, 101 and so on up to 1501, which are 16;
    // the next one, at 1601, belongs to window 1.
    EXPECT_EQ(a.chr("1").getValueAt(0), 16);
}
