// SNP lists that cannot give allele frequencies, as a user makes them from a public VCF: a list
// without chromosome 1, of four columns, with blanks for tabs, a VCF as it stands, and one shifted
// by a base. Each is refused with a line that names it, never run into tables without allele
// frequencies with status 0; the pair's own list runs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/ravlex_fixture.h"

namespace {

// Runs the ravlex command on a small generated tumour and control pair with SNP lists spoiled in
// different ways, and compares status, printed text and files left behind with what a refusal
// should give. The fixture makes the pair once for the suite; helpers then build a configuration
// that varies in its output folder, SNP list and control copy. Lists that are wrong in themselves
// must be refused before any counting, while a shifted list can be caught only against the
// reference bases in the pileup. Both tests end with a run on a good list, so a refusal cannot
// pass merely because the setup is broken.
const char* const kLastOptionLine = "..Step:\t-1\n";
// Suffixes put after the tumour reads' file name in the output folder; the control's tables carry
// the tumour's name too.
const std::vector<std::string> kEveryTable = {"_ratio.txt",      "_Aberrs",           "_ASCN.txt",
                                              "_normal_BAF.txt", "_normal_ratio.txt", "_normal_Aberrs"};

// A pair of three chromosomes of 200 kb (text pileups and its SNP list); each run gets a fresh
// output folder and a fresh copy of the control's reads, whose cache is kept beside them.
class RavlexSnpList : public testing::Test {
protected:
    // Runs once for the suite, so the tests share one pair and must leave its files unchanged.
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        generate_pair(dir_->path(), {"-c", "3", "-L", "200000", "-d", "8", "-f", "pileup"});
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // The counter runs on across names and tests: folder("lists") and then folder("refused") in a
    // new process give lists1 and refused2. No two calls in a run share a folder, whatever names
    // they pass.
    static std::string folder(const std::string& what)
    {
        static int n = 0;
        const std::string path = file(what + std::to_string(++n));
        mkdir(path.c_str(), 0777);
        return path;
    }

    // The reads get a folder to themselves, so a cache from an earlier run cannot be picked up,
    // and a listing of that folder shows whether this run wrote one.
    static std::string control_copy()
    {
        const std::string path = folder("control") + "/normal.pileup.gz";
        write_file(path, read_file(file("normal.pileup.gz")));
        return path;
    }

    // The tumour's reads are the suite's shared file; just the control's are passed in, because a
    // run may write beside them.
    static config_values config(const std::string& out, const std::string& snps, const std::string& control)
    {
        return {{"general/chrLenFile", file("chr.len")},
                {"general/window", "5000"},
                {"general/ploidy", "2"},
                {"general/sex", "XX"},
                {"general/outputDir", out},
                {"general/chrFiles", file("chrs")},
                {"sample/mateFile", file("tumour.pileup.gz")},
                {"sample/inputFormat", "pileup"},
                {"sample/mateOrientation", "0"},
                {"control/mateFile", control},
                {"control/inputFormat", "pileup"},
                {"control/mateOrientation", "0"},
                {"BAF/SNPfile", snps},
                {"BAF/minimalCoveragePerPosition", "3"}};
    }

    static scratch_dir* dir_;
};

// A pointer, so that the folder is made when the suite starts and not during static
// initialisation.
scratch_dir* RavlexSnpList::dir_ = nullptr;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that does not open gives empty text, and gzread's 0 at the end or negative value on an
// error ends the loop. The caller notices a short text by its count of compared positions.
std::string gunzip(const std::string& path)
{
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return std::string();
    std::string text;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    gzclose(in);
    return text;
}

bool ends_with(const std::string& text, const std::string& end)
{
    // The size is compared first: with a text shorter than the ending, the unsigned subtraction
    // would wrap round.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST_F(RavlexSnpList, AListThatGivesNoAlleleFrequenciesIsRefusedBeforeCounting)
{
    const std::vector<std::string> snps = lines_of(read_file(file("snps.txt")));
    // The expected messages below quote the first line and its chromosome, so the list has to
    // begin with chr1.
    ASSERT_GT(snps.size(), 100u);
    ASSERT_EQ(snps[0].rfind("chr1\t", 0), 0u);
    // Builds a list from the good one: keep picks the lines, change rewrites each line kept. The
    // parameters are auto because every lambda has a type of its own.
    const auto made = [&](auto keep, auto change) {
        std::string text;
        for (const std::string& line : snps)
            if (keep(line)) text += change(line) + "\n";
        return text;
    };
    const auto all = [](const std::string&) { return true; };
    const auto same = [](const std::string& line) { return line; };
    const auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
        return f;
    };
    // Two ## lines come first, which makes the #CHROM line number 3, the line the expected refusal
    // names.
    std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (size_t i = 0; i < snps.size(); i++) {
        const std::vector<std::string> f = fields(snps[i]);
        // Alleles such as A/G are split into REF A and ALT G. The awk command in the refusal joins
        // them again and takes REF as the reference base.
        vcf += f[0] + "\t" + f[1] + "\trs" + std::to_string(i + 1) + "\t" + f[2].substr(0, 1) + "\t" + f[2].substr(2) +
               "\t.\tPASS\t.\n";
    }
    const std::string lists = folder("lists");
    const std::string chrLen = file("chr.len");
    const std::string noSnp =
        ", where a line takes five parted by tabs (chromosome, position, ref/alt, strand, reference base): ";
    const std::string withoutChromosome =
        ", which " + chrLen + " lists: allele frequencies need SNPs on every chromosome; leave it out of chrLenFile\n";
    const std::vector<std::string> first = fields(snps[0]);
    // The order matters: the conversion after the loop takes its command from cases[4], the VCF.
    // The filters match "chr1" with its tab, so that a name like chr10 would not be dropped with
    // it.
    const struct {
        const char* what;
        std::string name, text;
        std::string error;  // after "Error: the SNP file <list>"
    } cases[] = {
        {"chromosome 1 without SNPs", "no1.txt",
         made([](const std::string& line) { return line.rfind("chr1\t", 0) != 0; }, same),
         " holds no SNP of chromosome chr1" + withoutChromosome},
        {"chromosome 2 without SNPs", "no2.txt",
         made([](const std::string& line) { return line.rfind("chr2\t", 0) != 0; }, same),
         " holds no SNP of chromosome chr2" + withoutChromosome},
        {"four columns", "four.txt",
         made(all, [](const std::string& line) { return line.substr(0, line.rfind('\t')); }),
         " holds no SNP: line 1 has 4 fields" + noSnp + snps[0].substr(0, snps[0].rfind('\t')) + "\n"},
        {"blanks for tabs", "blanks.txt",
         made(all,
              [](std::string line) {
                  // The line is a copy, so the good list stays as it is for the expected text.
                  // With no tab left, the whole line counts as 1 field.
                  for (char& c : line)
                      if (c == '\t') c = ' ';
                  return line;
              }),
         " holds no SNP: line 1 has 1 field" + noSnp + first[0] + " " + first[1] + " " + first[2] + " " + first[3] +
             " " + first[4] + "\n"},
        {"a VCF as it stands", "common.vcf", vcf,
         " line 3: the alleles must be bases parted by \"/\" (ref/alt), not ID: "
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO; of a VCF take its REF and ALT: grep -v '^#' " +
             lists +
             "/common.vcf | awk -F'\\t' 'length($4) == 1 && length($5) == 1 { print $1 \"\\t\" $2 \"\\t\" $4 "
             "\"/\" $5 \"\\t+\\t\" $4 }' > snps.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = lists + "/" + c.name;
        write_file(list, c.text);
        const std::string out = folder("refused"), control = control_copy();
        const cli_result r = run_ravlex(out + "/c.conf", config(out, list, control));
        EXPECT_EQ(r.status, 255);
        // The whole of standard error is compared, so an additional warning fails as well.
        EXPECT_EQ(r.err, "Error: the SNP file " + list + c.error);
        // Nothing may be printed after the options, which shows that the run stopped before its
        // work began.
        EXPECT_TRUE(ends_with(r.out, kLastOptionLine)) << r.out;
        EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"});
        // No cache beside the reads: the control was not counted.
        EXPECT_EQ(folder_names(control.substr(0, control.rfind('/'))), std::vector<std::string>{"normal.pileup.gz"});
    }

    // The conversion the VCF's refusal gives, run as printed where it says, makes the pair's own
    // list, and that list runs.
    const std::string refusal = cases[4].error;
    // Cuts from "grep -v" up to the closing line break. In "ab grep -v x" plus a line break, 13
    // characters with the match at 3, the length is 13 - 1 - 3 = 9.
    const std::string command = refusal.substr(refusal.find("grep -v"), refusal.size() - 1 - refusal.find("grep -v"));
    // Runs inside the lists folder, since the command writes to a relative snps.txt.
    const cli_result converted = cli_run_program("/bin/sh", {"-c", command}, "", lists);
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(read_file(lists + "/snps.txt"), read_file(file("snps.txt")));
    const std::string out = folder("converted");
    const cli_result r = run_ravlex(out + "/c.conf", config(out, lists + "/snps.txt", control_copy()));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& table : kEveryTable) EXPECT_TRUE(file_exists(out + "/tumour.pileup.gz" + table)) << table;
}

TEST_F(RavlexSnpList, AListShiftedByOneBaseStopsTheRunOnceThePileupIsRead)
{
    // Positions taken from a BED file's 0-based starts: each SNP one base before its site. The
    // SNPs that the tumour's pileup reaches, and the reference bases it gives there, counted here.
    std::map<std::pair<std::string, long>, char> reference;
    // Keyed by chromosome and 1-based position; rows whose reference field is not a single
    // character are passed over.
    for (const std::vector<std::string>& f : table_rows(gunzip(file("tumour.pileup.gz"))))
        if (f.size() >= 3 && f[2].size() == 1) reference[{f[0], std::stol(f[1])}] = f[2][0];
    std::string shifted;
    long compared = 0, agreed = 0;
    for (const std::vector<std::string>& f : table_rows(read_file(file("snps.txt")))) {
        // A SNP at 1000 is written at 999 but keeps its alleles and reference base, which belong
        // to 1000.
        const long pos = std::stol(f[1]) - 1;
        shifted += f[0] + "\t" + std::to_string(pos) + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\n";
        const auto at = reference.find({f[0], pos});
        // Positions without a pileup row, or with a base other than A, C, G or T there, do not
        // count, as the message speaks of positions where both give a base.
        if (at == reference.end() || std::string("ACGT").find(at->second) == std::string::npos) continue;
        compared++;
        agreed += at->second == f[4][0];
    }
    ASSERT_GT(compared, 1000);
    // A neighbouring base can be the same by chance, so the shifted list must disagree at more
    // than half. With 1200 compared and 300 agreed, 600 < 1200 holds and the message would say 900
    // of the 1200.
    ASSERT_LT(2 * agreed, compared);
    const std::string list = folder("lists") + "/shifted.txt";
    write_file(list, shifted);
    const std::string out = folder("shifted"), control = control_copy();
    cli_result r = run_ravlex(out + "/c.conf", config(out, list, control));
    EXPECT_EQ(r.status, 255);
    // Just the end is compared, because the run has read the pileup by now and may have printed
    // other lines first.
    EXPECT_TRUE(ends_with(r.err, "Error: the SNP file " + list + " gives another reference base than the pileup " +
                                     file("tumour.pileup.gz") + " at " + std::to_string(compared - agreed) +
                                     " of the " + std::to_string(compared) +
                                     " SNP positions where both give one: the list is shifted (a SNP list's "
                                     "positions are 1-based, a BED file's starts 0-based) or of another assembly "
                                     "than the reads\n"))
        << r.err;
    for (const std::string& table : kEveryTable) EXPECT_FALSE(file_exists(out + "/tumour.pileup.gz" + table)) << table;

    // The pair's own list, in the same folders: the tables, with the planted loss of
    // heterozygosity called on allele frequencies that the shifted list could not give.
    r = run_ravlex(out + "/c.conf", config(out, file("snps.txt"), control));
    ASSERT_EQ(r.status, 0) << r.err;
    // The control folder is the one the refused run used, so whatever that run left there must not
    // make this one see windows without reads.
    EXPECT_EQ(r.err.find("You have 0 windows with reads"), std::string::npos) << r.err;
    for (const std::string& table : kEveryTable) EXPECT_TRUE(file_exists(out + "/tumour.pileup.gz" + table)) << table;
    std::vector<std::string> loh;
    for (const std::vector<std::string>& f : table_rows(read_file(file("truth.txt"))))
        if (f[4] == "AA") loh = f;
    // Stops here when nothing was planted, since the search below indexes this row.
    ASSERT_FALSE(loh.empty());
    bool found = false;
    // The table names chromosomes without "chr", so it is put back for the comparison. A line
    // counts when it lies wholly inside the planted event: for 100000-150000, a call of
    // 105000-150000 does and one of 95000-150000 does not.
    for (const std::vector<std::string>& e : table_rows(read_file(out + "/tumour.pileup.gz_Aberrs")))
        found = found || (e.size() > 5 && "chr" + e[0] == loh[0] && e[5] == "AA" &&
                          std::stol(e[1]) >= std::stol(loh[1]) && std::stol(e[2]) <= std::stol(loh[2]));
    EXPECT_TRUE(found) << read_file(out + "/tumour.pileup.gz_Aberrs");
}
