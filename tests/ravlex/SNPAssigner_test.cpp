#include "ravlex/SNPAssigner.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

// Reads a SNP file written from `text`, keeping its progress lines out of the test output.
SNPAssigner readSNPs(const scratch_dir& dir, const std::string& text, std::string* out = nullptr)
{
    write_file(dir.file("snps.txt"), text);
    testing::internal::CaptureStdout();
    SNPAssigner snps(dir.file("snps.txt"));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return snps;
}

void assign(SNPAssigner& snps, const std::string& path, int minimalCoverage, const std::string& format = "pileup")
{
    testing::internal::CaptureStdout();
    snps.assignValues(path, format, minimalCoverage);
    testing::internal::GetCapturedStdout();
}

struct Snp {
    int position;
    char nucleotide;
    float value, status;
};

std::vector<Snp> listOf(const SNPAssigner& snps, const std::string& chromosome)
{
    std::vector<Snp> list;
    const int k = snps.findIndex(chromosome);
    if (k < 0) return list;
    const ChromSNP& chr = snps.SNP_atChr(k);
    for (int i = 0; i < chr.getSize(); i++)
        list.push_back({chr.getPositionAt(i), chr.getNucleotideAt(i), chr.getValueAt(i), chr.getStatusAt(i)});
    return list;
}

std::vector<int> positions(const SNPAssigner& snps, const std::string& chromosome)
{
    std::vector<int> at;
    for (const Snp& s : listOf(snps, chromosome)) at.push_back(s.position);
    return at;
}

// P(X >= k) for X binomial with n trials of probability p, summed term by term.
double atLeast(int k, int n, double p)
{
    if (k <= 0) return 1;
    long double sum = 0;
    for (int j = k; j <= n; j++)
        sum += std::exp(std::lgamma(n + 1.0L) - std::lgamma(j + 1.0L) - std::lgamma(n - j + 1.0L) +
                        j * std::log((long double)p) + (n - j) * std::log1p(-(long double)p));
    return static_cast<double>(sum);
}

// The heterozygosity status for alt alternative reads among depth reads.
float expectedStatus(int alt, int depth)
{
    if (atLeast(alt, depth, 0.01) >= 0.05) return 0;
    return atLeast(depth - alt, depth, 0.01) < 0.01 ? 0.5f : 0.0f;
}

std::string pileupLine(const std::string& chr, int pos, int depth, const std::string& bases)
{
    return chr + "\t" + std::to_string(pos) + "\tA\t" + std::to_string(depth) + "\t" + bases + "\t" +
           std::string(bases.size(), 'I') + "\n";
}

void writeGzip(const std::string& path, const std::string& text)
{
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

}  // namespace

TEST(SNPAssigner, AlternativeAllele)
{
    const struct {
        const char *alleles, *strand, *ref;
        char nucleotide;  // 0: the line is skipped
    } cases[] = {
        {"A/G", "+", "A", 'G'},   {"A/G", "-", "T", 'C'},  // T complemented is A, the first allele: G, complemented
        {"C/T", "+", "A", 'C'},                            // the first allele differs from the reference
        {"a/g", "+", "A", 'a'},                            // case-sensitive, and the file's case is kept
        {"AC/GT", "+", "A", 'G'}, {"A/G", "x", "A", 'G'},  // any strand but "-" is forward
        {"A/G", "+", "", 'A'},                             // no reference base: N matches neither allele
        {"G/A/T", "-", "C", 'T'}, {"A", "+", "A", 0},      // the second allele is needed and absent
        {"A/", "+", "A", 0},      {"A//G", "+", "A", 0},  {"", "+", "A", 0}, {"/G", "+", "A", 0}, {"A", "+", "C", 'A'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alleles) + " " + c.strand + " " + c.ref);
        EXPECT_EQ(SNPposition::alternativeAllele(c.alleles, c.strand, c.ref), c.nucleotide);
        const SNPposition snp(7, c.alleles, c.strand, c.ref);
        EXPECT_EQ(snp.getNucleotide(), c.nucleotide ? c.nucleotide : 'N');
        EXPECT_EQ(snp.getPosition(), 7);
        EXPECT_EQ(snp.getValue(), -1);
        EXPECT_EQ(snp.getStatus(), -1);
    }
}

TEST(SNPAssigner, ReadsOneSortedListPerChromosome)
{
    scratch_dir dir;
    std::string out;
    const SNPAssigner snps = readSNPs(dir,
                                      "chr2\t300\tA/G\t+\tA\n"
                                      "chr2\t100\tC/T\t+\tC\n"
                                      "chr2\t100\tA/G\t+\tA\n"  // a second line for 100: the first stays
                                      "chr2\t200\tA/G\t-\tT\n"
                                      "\n"
                                      "chr2\t250\tA/G\t+\n"   // four fields
                                      "chr2\t260\tA\t+\tA\n"  // no alternative allele
                                      "chr1\t5000\tA/G\t+\tA\tdbSNP\n"
                                      "chrX\t10\tA/G\t+\tA\n"
                                      "chr1\t4000\tA/G\t+\tA\n"  // a second block of chromosome 1
                                      "chr2\t300\tA/T\t+\tA\n"
                                      "chrX\t10\tA/T\t+\tA\n",  // a new chromosome restarts the positions
                                      &out);
    EXPECT_EQ(out, "..Starting reading " + dir.file("snps.txt") + " to get SNP positions\n..read 6 SNP positions\n");
    // Chromosome 1 keeps the list made first, whatever order the file has.
    EXPECT_EQ(snps.findIndex("1"), 0);
    EXPECT_EQ(snps.findIndex("2"), 1);
    EXPECT_EQ(snps.findIndex("X"), 2);
    EXPECT_EQ(snps.findIndex("chr2"), -1);
    EXPECT_EQ(snps.getNumberOfChromosomes(), 3);
    EXPECT_EQ(positions(snps, "1"), (std::vector<int>{4000, 5000}));
    EXPECT_EQ(positions(snps, "2"), (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(positions(snps, "X"), (std::vector<int>{10}));
    const std::vector<Snp> two = listOf(snps, "2");
    EXPECT_EQ(two[0].nucleotide, 'T');
    EXPECT_EQ(two[1].nucleotide, 'C');
    EXPECT_EQ(two[2].nucleotide, 'G');
    EXPECT_EQ(listOf(snps, "X")[0].nucleotide, 'G');

    const SNPAssigner none = readSNPs(dir, "chr2\t1\tA/G\t+\tA\n");
    EXPECT_EQ(positions(none, "1"), std::vector<int>());  // made in advance, left empty
    EXPECT_EQ(positions(none, "2"), std::vector<int>{1});

    testing::internal::CaptureStdout();
    EXPECT_EXIT(SNPAssigner(dir.file("missing.txt")), testing::ExitedWithCode(255),
                "^Error: unable to open " + dir.file("missing.txt") + "\n$");
    testing::internal::GetCapturedStdout();
}

// The lists the reader makes: lines of five fields or more, a chromosome of lines without a
// usable SNP too, and "1" always, made in advance. A run checks its chromosomes against those
// the file has SNPs on (SNPAssigner::checkFile), which the first case shows apart.
TEST(SNPAssigner, TheReaderListsEveryNameOfFiveFieldsAndChromosome1)
{
    scratch_dir dir;
    const struct {
        const char* text;
        std::set<std::string> names;
    } cases[] = {
        {"chr2\t100\tA/G\t+\tA\n"
         "chrUn_a\t5\tA\t+\tA\n"           // no alternative allele: a list without SNPs
         "chrUn_b\t5\tA/G\t+\n"            // four fields
         "chrUn_c\t5\tA/G\t+\t\n"          // four fields and an empty piece after the last tab
         "chrUn_d\t5\tA/G\t+\tA\tdbSNP\n"  // six
         "\n"
         "X\t10\tA/G\t+\tA\r\n",
         {"1", "2", "Un_a", "Un_d", "X"}},
        {"", {"1"}},
    };
    for (const auto& c : cases) {
        const SNPAssigner snps = readSNPs(dir, c.text);
        std::set<std::string> lists;
        for (int i = 0; i < snps.getNumberOfChromosomes(); i++) lists.insert(snps.SNP_atChr(i).getChromosome());
        EXPECT_EQ(lists, c.names) << c.text;
    }
}

// Before a run: which chromosomes a SNP file has SNPs on, and the one line that refuses a file
// that would give no allele frequencies.
TEST(SNPAssigner, CheckFileFindsTheChromosomesWithSnpsOrTheLineThatIsNoSnp)
{
    scratch_dir dir;
    const std::string path = dir.file("snps.txt");
    const std::string refused = "Error: the SNP file " + path;
    const std::string noSnp = refused + " holds no SNP: line ";
    const std::string fields =
        ", where a line takes five parted by tabs (chromosome, position, ref/alt, strand, reference base): ";
    const std::string alleles = ": the alleles must be bases parted by \"/\" (ref/alt), not ";
    const std::string vcf = "; of a VCF take its REF and ALT: grep -v '^#' " + path +
                            " | awk -F'\\t' 'length($4) == 1 && length($5) == 1 { print $1 \"\\t\" $2 \"\\t\" $4 "
                            "\"/\" $5 \"\\t+\\t\" $4 }' > snps.txt";
    const std::string vcfHeader = "##fileformat=VCFv4.2\n##source=sim\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string longLine = "chr1 100 A/G + A " + std::string(200, 'x');
    const struct {
        const char* what;
        std::string text;
        std::set<std::string> held;  // when `error` is empty
        std::string error;
    } cases[] = {
        {"SNPs of several chromosomes; a short line among them is passed over",
         "chr2\t100\tA/G\t+\tA\n"
         "chrUn_b\t5\tA/G\t+\n"
         "\n"
         "chrUn_d\t5\tA/G\t+\tA\tdbSNP\n"
         "X\t10\ta/g\t+\tA\r\n"
         "chr2\t7\tG/A/T\t-\tC\n"
         "chr2\t8\tAC/N\t+\tA\n",
         {"2", "Un_d", "X"},
         ""},
        {"no line", "", {}, ""},
        {"empty lines only", "\n\r\n\n", {}, ""},
        {"four columns",
         "chr1\t317\tG/A\t+\nchr1\t631\tA/G\t+\n",
         {},
         noSnp + "1 has 4 fields" + fields + "chr1\t317\tG/A\t+\n"},
        {"blanks for tabs", "\nchr1 317 G/A + G\r\n", {}, noSnp + "2 has 1 field" + fields + "chr1 317 G/A + G\n"},
        {"a line shown is cut",
         longLine + "\n",
         {},
         noSnp + "1 has 1 field" + fields + longLine.substr(0, 100) + "...\n"},
        {"a VCF as it stands",
         vcfHeader + "chr1\t317\trs1\tG\tA\t.\tPASS\t.\n",
         {},
         refused + " line 3" + alleles + "ID: #CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + vcf + "\n"},
        {"a VCF's records without its header",
         "chr1\t317\trs1\tG\tA,T\t50\tPASS\tAF=0.2\n",
         {},
         refused + " line 1" + alleles + "rs1: chr1\t317\trs1\tG\tA,T\t50\tPASS\tAF=0.2" + vcf + "\n"},
        {"a VCF of no record",
         "##fileformat=VCFv4.2\n",
         {},
         noSnp + "1 has 1 field" + fields + "##fileformat=VCFv4.2" + vcf + "\n"},
        {"one allele",
         "chr1\t5\tA/G\t+\tA\nchr1\t9\tA\t+\tA\n",
         {},
         refused + " line 2" + alleles + "A: chr1\t9\tA\t+\tA\n"},
        {"an indel", "chr1\t9\t-/A\t+\tA\n", {}, refused + " line 1" + alleles + "-/A: chr1\t9\t-/A\t+\tA\n"},
        {"an empty allele", "chr1\t9\tA//G\t+\tA\n", {}, refused + " line 1" + alleles + "A//G: chr1\t9\tA//G\t+\tA\n"},
        {"a header line",
         "chrom\tpos\talleles\tstrand\tref\nchr1\t9\tA/G\t+\tA\n",
         {},
         refused + " line 1" + alleles + "alleles: chrom\tpos\talleles\tstrand\tref\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.text);
        std::set<std::string> held = {"stale"};
        std::string error = "stale";
        EXPECT_EQ(SNPAssigner::checkFile(path, held, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(held, c.held);
        }
    }

    // A compressed list, named as a VCF or not; a file that cannot be opened leaves the message
    // to the caller, which knows the system's reason.
    std::set<std::string> held;
    std::string error;
    for (const std::string name : {"snps.txt.gz", "common.vcf.gz"}) {
        writeGzip(dir.file(name), "chr1\t5\tA/G\t+\tA\n");
        EXPECT_FALSE(SNPAssigner::checkFile(dir.file(name), held, error));
        EXPECT_EQ(error,
                  "Error: the SNP file " + dir.file(name) + " is compressed with gzip; a SNP list is plain text" +
                      (name == "common.vcf.gz"
                           ? "; of a VCF take its REF and ALT: gzip -dc " + dir.file(name) +
                                 " | grep -v '^#' | awk -F'\\t' 'length($4) == 1 && length($5) == 1 { print $1 \"\\t\" "
                                 "$2 \"\\t\" $4 \"/\" $5 \"\\t+\\t\" $4 }' > snps.txt"
                           : "") +
                      "\n");
    }
    EXPECT_FALSE(SNPAssigner::checkFile(dir.file("missing.txt"), held, error));
    EXPECT_EQ(error, "");
}

// Random piles of known composition, against the counts and a binomial tail summed here.
TEST(SNPAssigner, FrequenciesOfKnownPiles)
{
    scratch_dir dir;
    std::mt19937 rng(21);
    const int n = 400;
    std::string snpText, pile;
    std::vector<std::pair<float, float>> expected;
    // Mapping-quality characters chosen to look like bases, indels, starts and ends.
    const std::string mapq = ".,GgTt+-^$*I";
    for (int i = 0; i < n; i++) {
        const int pos = 1000 + 10 * i;
        snpText += "chr3\t" + std::to_string(pos) + "\tA/G\t+\tA\n";
        const int ref = rng() % 30, alt = rng() % 30, other = rng() % 4;
        std::vector<std::string> reads;
        for (int j = 0; j < ref; j++) reads.push_back(rng() % 2 ? "." : ",");
        for (int j = 0; j < alt; j++) reads.push_back(rng() % 2 ? "G" : "g");
        for (int j = 0; j < other; j++) reads.push_back(rng() % 2 ? "T" : "*");
        std::shuffle(reads.begin(), reads.end(), rng);
        std::string bases;
        for (std::string& r : reads) {
            if (rng() % 4 == 0) bases += std::string("^") + mapq[rng() % mapq.size()];
            bases += r;
            if (rng() % 5 == 0) bases += "$";
        }
        // Some depths fall short of the listed reads: the alternative count is capped.
        int depth = ref + alt + other;
        if (i % 7 == 0) depth = std::max(ref, depth - 3 - static_cast<int>(rng() % 5));
        pile += pileupLine("chr3", pos, depth, bases);

        int a = alt;
        if (depth < 10 || ref + alt < 10 || ref + a == 0) {
            expected.push_back({-1, -1});
            continue;
        }
        if (ref + a > depth) a = depth - ref;
        if (ref + a == 0) {
            expected.push_back({-1, -1});
            continue;
        }
        expected.push_back({static_cast<float>(static_cast<double>(a) / (ref + a)), expectedStatus(a, depth)});
    }
    SNPAssigner snps = readSNPs(dir, snpText);
    write_file(dir.file("p.pileup"), pile);
    assign(snps, dir.file("p.pileup"), 10);
    const std::vector<Snp> got = listOf(snps, "3");
    ASSERT_EQ(got.size(), expected.size());
    int heterozygous = 0, determined = 0;
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(got[i].value, expected[i].first);
        EXPECT_EQ(got[i].status, expected[i].second);
        heterozygous += got[i].status == 0.5f;
        determined += got[i].status != -1;
    }
    // The draw covers both outcomes of the test and the undetermined ones.
    EXPECT_GT(heterozygous, 50);
    EXPECT_GT(determined - heterozygous, 20);
    EXPECT_GT(n - determined, 20);
}

TEST(SNPAssigner, PositionRules)
{
    const std::string twenty(20, '.');
    const struct {
        std::string bases;
        int depth, coverage;
        float value, status;  // status 1: the binomial rule's verdict for the counts
    } cases[] = {
        {std::string(15, '.') + std::string(15, 'G'), 30, 10, 0.5f, 0.5f},
        {std::string(29, ',') + "G", 30, 10, 1.0f / 30, 0},
        {"GGGGGggggg....." + std::string(10, ',') + "GGGGG", 30, 10, 0.5f, 0.5f},
        {std::string(15, '.') + "+2AG" + std::string(15, 'G'), 30, 10, -1, -1},  // any indel
        {std::string(15, '.') + "-1T" + std::string(15, 'G'), 30, 10, -1, -1},
        {std::string(15, '.') + std::string(15, 'G'), 9, 10, -1, -1},         // depth below the coverage
        {std::string(4, '.') + std::string(5, 'G') + "TTT", 12, 10, -1, -1},  // ref + alt below it
        {twenty + "GG", 10, 10, -1, -1},                                      // more reference marks than the depth
        {twenty + std::string(15, 'G'), 30, 10, 10.0f / 30, 1},               // more reads than the depth: alt capped
        {"TTT", 3, 0, -1, -1},                                                // nothing counted: no 0/0
        {"", 0, 0, -1, -1},
        {std::string(30, 'G'), 30, 10, 1, 0},  // homozygous alternative
        {std::string(30, ','), 30, 10, 0, 0},
        // A read start's mapping quality is not a base, nor an indel.
        {twenty + "^.G" + std::string(9, 'G'), 30, 10, 10.0f / 30, 1},
        {twenty + "^+." + std::string(9, 'G'), 30, 10, 9.0f / 30, 1},
        {twenty + "^G," + std::string(9, 'G') + "$", 30, 10, 9.0f / 30, 1},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bases + " depth " + std::to_string(c.depth));
        SNPAssigner snps = readSNPs(dir, "5\t100\tC/G\t+\tC\n");
        write_file(dir.file("p.pileup"), pileupLine("5", 100, c.depth, c.bases));
        assign(snps, dir.file("p.pileup"), c.coverage);
        const std::vector<Snp> got = listOf(snps, "5");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FLOAT_EQ(got[0].value, c.value);
        EXPECT_EQ(got[0].status,
                  c.status != 1 ? c.status : expectedStatus(static_cast<int>(std::lround(c.value * c.depth)), c.depth));
    }
    // Position -1 is no SNP's position, also on a chromosome that has none (chromosome 1 is
    // always listed) or whose SNPs are all passed.
    SNPAssigner snps = readSNPs(dir, "5\t100\tC/G\t+\tC\n");
    write_file(dir.file("p.pileup"), pileupLine("1", -1, 30, std::string(30, 'G')) + pileupLine("5", 200, 30, "GG") +
                                         pileupLine("5", -1, 30, std::string(30, 'G')));
    assign(snps, dir.file("p.pileup"), 10);
    ASSERT_EQ(listOf(snps, "5").size(), 1u);
    EXPECT_FLOAT_EQ(listOf(snps, "5")[0].value, -1);
}

TEST(SNPAssigner, SweepsThePileupOverTheSNPs)
{
    scratch_dir dir;
    const std::string het = std::string(10, '.') + std::string(10, 'G');
    const std::string snpText =
        "chr1\t100\tA/G\t+\tA\n"
        "chr1\t200\tA/G\t+\tA\n"  // no pileup line
        "chr1\t300\tA/G\t+\tA\n"
        "chr1\t400\tA/G\t+\tA\n"  // after the chromosome's last line
        "chr2\t50\tA/g\t+\tA\n"   // lower-case allele: both cases count
        "chr2\t60\tA/G\t+\tA\n"
        "chr2\t70\tA/G\t+\tA\n";
    std::string pile = "# a comment\n@ a header\n\n1\t100\tA\n";  // a short line
    pile += pileupLine("chr1", 100, 20, het);
    pile += pileupLine("chr1", 150, 20, std::string(20, 'G'));
    pile += pileupLine("chr1", 300, 20, std::string(15, '.') + std::string(5, 'G'));
    pile += pileupLine("chrM", 10, 20, het);  // a chromosome without SNPs
    pile += pileupLine("chr2", 70, 20, het);
    pile += pileupLine("chr2", 50, 20, std::string(10, ',') + std::string(10, 'G'));  // gone back
    pile += pileupLine("chr2", 60, 20, std::string(18, ',') + "gg");
    // A line longer than any fixed buffer.
    pile += pileupLine("chr3", 5, 6000, std::string(3000, '.') + std::string(3000, 'G'));
    const std::string snp3 = "chr3\t5\tA/G\t+\tA\n";

    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        SNPAssigner snps = readSNPs(dir, snpText + snp3);
        // The name does not decide: zlib recognises the compressed form by its bytes.
        const std::string path = dir.file(gzip ? "p.gz" : "p.txt");
        if (gzip)
            writeGzip(path, pile);
        else
            write_file(path, pile);
        testing::internal::CaptureStdout();
        snps.assignValues(path, "alnkit pileup", 10);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "..use \"pileup\" format of reads to calculate BAF profiles\n"
                  "..Starting reading " +
                      path + " to calculate BAF profiles\n");
        const std::vector<Snp> one = listOf(snps, "1");
        ASSERT_EQ(one.size(), 4u);
        EXPECT_EQ(one[0].value, 0.5f);
        EXPECT_EQ(one[0].status, 0.5f);
        EXPECT_EQ(one[1].value, -1);
        EXPECT_EQ(one[1].status, -1);
        EXPECT_EQ(one[2].value, 0.25f);
        EXPECT_EQ(one[2].status, 0.5f);
        EXPECT_EQ(one[3].value, -1);
        EXPECT_EQ(one[3].status, -1);
        const std::vector<Snp> two = listOf(snps, "2");
        ASSERT_EQ(two.size(), 3u);
        EXPECT_EQ(two[0].value, 0.5f);
        EXPECT_EQ(two[0].status, 0.5f);
        EXPECT_EQ(two[1].value, 0.1f);
        EXPECT_EQ(two[1].status, expectedStatus(2, 20));
        EXPECT_EQ(two[2].value, 0.5f);
        const std::vector<Snp> three = listOf(snps, "3");
        ASSERT_EQ(three.size(), 1u);
        EXPECT_EQ(three[0].value, 0.5f);
    }

    // A pileup that ends inside a compressed block is an error, not a shorter file.
    std::string packed;
    writeGzip(dir.file("whole.gz"), pile);
    packed = read_file(dir.file("whole.gz"));
    write_file(dir.file("cut.gz"), packed.substr(0, packed.size() / 2));
    SNPAssigner snps = readSNPs(dir, snpText);
    testing::internal::CaptureStdout();
    EXPECT_EXIT(snps.assignValues(dir.file("cut.gz"), "pileup", 10), testing::ExitedWithCode(255),
                "^Error: unable to read " + dir.file("cut.gz") + ": ");
    EXPECT_EXIT(snps.assignValues(dir.file("none.gz"), "pileup", 10), testing::ExitedWithCode(255),
                "^Error: unable to open " + dir.file("none.gz") + "\n$");
    EXPECT_EXIT(snps.assignValues(dir.file("p.txt"), "Pileup", 10), testing::ExitedWithCode(1),
                "^\nWrong data formal: Pileup\n$");
    testing::internal::GetCapturedStdout();
}

// Reads with planted alleles at three SNPs, piled up by the toolkit's own mpileup: the counts
// come back whatever the mapping-quality characters of the reads that start at a SNP.
TEST(SNPAssigner, CountsAllelesOfAToolkitPileup)
{
    scratch_dir dir;
    std::mt19937 rng(13);
    std::string ref;
    for (int i = 0; i < 400; i++) ref += "ACGT"[rng() % 4];
    ref[99] = 'A';
    ref[199] = 'C';
    ref[299] = 'A';
    write_file(dir.file("ref.fa"), ">chr1\n" + ref.substr(0, 200) + "\n" + ref.substr(200) + "\n");

    struct Read {
        int start;  // 1-based
        std::string line;
    };
    std::vector<Read> reads;
    int serial = 0;
    // One read of 50 bases over `snp`, with the alternative allele or not, starting at `start`
    // (random when 0); `cigar` other than 50M is written as given.
    const auto addRead = [&](int snp, bool alt, char altBase, int start, int mapq, const std::string& cigar = "50M") {
        if (start == 0) start = snp - static_cast<int>(rng() % 50);
        std::string seq = ref.substr(start - 1, 50);
        if (cigar != "50M") seq = ref.substr(start - 1, 20) + ref.substr(start - 1 + 22, 30);
        if (alt) seq[snp - start] = altBase;
        const int flag = rng() % 2 ? 16 : 0;
        reads.push_back({start, "r" + std::to_string(serial++) + "\t" + std::to_string(flag) + "\tchr1\t" +
                                    std::to_string(start) + "\t" + std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" +
                                    seq + "\t" + std::string(50, 'I') + "\n"});
    };
    // SNP 100 (A/G): 12 reference and 8 G reads; reads starting there have mapping qualities
    // that print as ".", "G", "+" and "-".
    for (int i = 0; i < 12; i++)
        addRead(100, false, 'G',
                i < 2   ? 100
                : i < 3 ? 100
                : i < 4 ? 100
                        : 0,
                i < 2   ? 13
                : i < 3 ? 10
                : i < 4 ? 12
                        : 60);
    for (int i = 0; i < 8; i++) addRead(100, true, 'G', i < 2 ? 100 : 0, i < 2 ? 38 : 60);
    // SNP 200 (C/T): 5 reference, 15 T.
    for (int i = 0; i < 5; i++) addRead(200, false, 'T', 0, 60);
    for (int i = 0; i < 15; i++) addRead(200, true, 'T', 0, 60);
    // SNP 300 (A/G): balanced, but one read has a deletion right after it.
    for (int i = 0; i < 10; i++) addRead(300, false, 'G', 0, 60);
    for (int i = 0; i < 10; i++) addRead(300, true, 'G', 0, 60);
    addRead(300, false, 'G', 281, 60, "20M2D30M");
    std::stable_sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return a.start < b.start; });
    std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n";
    for (const Read& r : reads) sam += r.line;
    write_file(dir.file("reads.sam"), sam);
    const cli_result bam = cli_run({"alnkit", "view", "-bS", "-o", dir.file("reads.bam"), dir.file("reads.sam")});
    ASSERT_EQ(bam.status, 0) << bam.err;
    const cli_result pileup = cli_run({"alnkit", "mpileup", "-B", "-f", dir.file("ref.fa"), dir.file("reads.bam")});
    ASSERT_EQ(pileup.status, 0) << pileup.err;
    ASSERT_NE(pileup.out.find("^."), std::string::npos);  // the traps are in the pileup
    ASSERT_NE(pileup.out.find("^G"), std::string::npos);
    ASSERT_NE(pileup.out.find("^+"), std::string::npos);
    write_file(dir.file("sample.pileup"), pileup.out);

    SNPAssigner snps = readSNPs(dir, "chr1\t100\tA/G\t+\tA\nchr1\t200\tC/T\t+\tC\nchr1\t300\tC/T\t-\tT\n");
    assign(snps, dir.file("sample.pileup"), 10);
    const std::vector<Snp> got = listOf(snps, "1");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FLOAT_EQ(got[0].value, 0.4f);
    EXPECT_EQ(got[0].status, expectedStatus(8, 20));
    EXPECT_FLOAT_EQ(got[1].value, 0.75f);
    EXPECT_EQ(got[1].status, expectedStatus(15, 20));
    EXPECT_EQ(got[2].value, -1);
    EXPECT_EQ(got[2].status, -1);
}

// The reference bases that the SNP file and the pileup both give, at the SNPs the pileup
// reaches: a list of the reads' positions agrees at each, one shifted by a base at few.
TEST(SNPAssigner, ReferenceMatchCountsTheSnpsWhereBothGiveABase)
{
    scratch_dir dir;
    const std::string het = std::string(10, '.') + std::string(10, 'G');
    // chr1 ACGTACGTAC from position 1.
    const std::string reference = "ACGTACGTAC";
    const auto line = [&](int pos, char ref) {
        return "chr1\t" + std::to_string(pos) + "\t" + std::string(1, ref) + "\t20\t" + het + "\t" +
               std::string(20, 'I') + "\n";
    };
    std::string pile;
    for (int pos = 1; pos <= 10; pos++) pile += line(pos, pos == 9 ? 'N' : pos == 10 ? 'c' : reference[pos - 1]);
    write_file(dir.file("p.pileup"), pile);
    const struct {
        const char* what;
        std::string snps;
        long compared, agreed;
    } cases[] = {
        {"the reads' positions",
         "chr1\t1\tA/G\t+\tA\n"
         "chr1\t3\tG/A\t+\tg\n"   // either case
         "chr1\t4\tA/C\t-\tA\n"   // the reverse strand's A is the forward T
         "chr1\t6\tC/T\t+\tN\n"   // no base in the file
         "chr1\t9\tA/G\t+\tA\n"   // none in the pileup
         "chr1\t10\tC/T\t+\tC\n"  // a lower-case reference column
         "chr1\t20\tA/G\t+\tA\n"  // no pileup line
         "chr2\t1\tA/G\t+\tA\n",  // nor a chromosome
         4, 4},
        {"shifted by one",
         "chr1\t1\tC/T\t+\tC\n"
         "chr1\t2\tG/A\t+\tG\n"
         "chr1\t3\tT/C\t+\tT\n"
         "chr1\t4\tA/G\t+\tA\n"
         "chr1\t5\tC/T\t+\tC\n",
         5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SNPAssigner snps = readSNPs(dir, c.snps);
        assign(snps, dir.file("p.pileup"), 10);
        EXPECT_EQ(snps.referenceMatch().compared, c.compared);
        EXPECT_EQ(snps.referenceMatch().agreed, c.agreed);
        // A second pileup counts anew.
        assign(snps, dir.file("p.pileup"), 10);
        EXPECT_EQ(snps.referenceMatch().compared, c.compared);
    }
}
