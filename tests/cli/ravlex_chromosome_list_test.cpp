// The chromosome list of a copy-number run as a user builds it from a reference: contigs the SNP
// list does not cover and a FASTA index given whole are refused before anything is counted, and
// a count cache serves only the chromosome list it was counted for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/ravlex_fixture.h"
#include "testutil/fasta_fixture.h"

namespace {

const char* const kLastOptionLine = "..Step:\t-1\n";

// A pair of three chromosomes of 200 kb (text pileups, SNPs); each run gets a fresh output
// folder and, unless told otherwise, a fresh copy of the control's reads, whose cache is kept
// beside them.
class RavlexChromosomeList : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        generate_pair(dir_->path(), {"-c", "3", "-L", "200000", "-d", "8", "-f", "pileup"});
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // A new folder under the pair's, named after `what` and a count.
    static std::string folder(const std::string& what)
    {
        static int n = 0;
        const std::string path = file(what + std::to_string(++n));
        mkdir(path.c_str(), 0777);
        return path;
    }

    // A copy of the control's reads in a folder of its own.
    static std::string control_copy()
    {
        const std::string path = folder("control") + "/normal.pileup.gz";
        write_file(path, read_file(file("normal.pileup.gz")));
        return path;
    }

    // Counts from the pileups; with SNPs the GC step normalises both samples.
    static config_values config(const std::string& out, const std::string& chrLenFile, const std::string& control,
                                bool snps)
    {
        config_values c = {{"general/chrLenFile", chrLenFile},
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
                           {"control/mateOrientation", "0"}};
        if (snps) {
            c["BAF/SNPfile"] = file("snps.txt");
            c["BAF/minimalCoveragePerPosition"] = "3";
        }
        return c;
    }

    static scratch_dir* dir_;
};

scratch_dir* RavlexChromosomeList::dir_ = nullptr;

// The tables a run writes under `prefix` (the output folder and the sample file's name), each
// "<suffix>:\n<bytes>", so that two runs compare as one text.
std::string tables(const std::string& prefix, bool snps)
{
    std::string text;
    std::vector<std::string> suffixes = {"_ratio.txt", "_Aberrs"};
    if (snps) suffixes.insert(suffixes.end(), {"_ASCN.txt", "_normal_BAF.txt", "_normal_ratio.txt", "_normal_Aberrs"});
    for (const std::string& s : suffixes)
        text += s + ":\n" + (file_exists(prefix + s) ? read_file(prefix + s) : std::string("(none)\n"));
    return text;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST_F(RavlexChromosomeList, ChromosomesWithoutSnpsAreNamedBeforeAnythingIsCounted)
{
    // Contigs of the length file that the SNP list does not hold, as in a list cut from a
    // reference's index: every one of them named in one line, before any count, cache or table
    // is written.
    const std::string chrLen = read_file(file("chr.len"));
    const size_t afterFirst = chrLen.find('\n') + 1;
    // The sequences of every chromosome, contigs and Y among them, as a reference split whole
    // gives them.
    const std::string chrs = folder("chrs");
    for (const char* name : {"chr1.fa", "chr2.fa", "chr3.fa"})
        write_file(chrs + "/" + name, read_file(file("chrs/") + name));
    for (const char* name : {"chrUn_a", "chrUn_b", "chrY", "chrM", "chr1_random", "Un_gl000211"}) {
        std::string fasta = std::string(">") + name + "\n";
        for (int i = 0; i < 3000; i++) fasta += std::string("ACGTTGCAAC") + (i % 6 == 5 ? "\n" : "");
        write_file(chrs + "/" + name + ".fa", fasta);
    }
    const struct {
        const char* what;
        std::string lengths;
        std::string named;  // what the message names, up to the file: the names as the file spells them
        const char* them;
    } cases[] = {
        {"one contig", chrLen + "chrUn_b\t30000\n", "chromosome chrUn_b", "it"},
        {"two contigs, one between the chromosomes",
         chrLen.substr(0, afterFirst) + "chrUn_a\t12000\n" + chrLen.substr(afterFirst) + "chrUn_b\t30000\n",
         "chromosomes chrUn_a, chrUn_b", "them"},
        {"a mitochondrion and contigs, one without \"chr\"",
         chrLen + "chrM\t16569\nchr1_random\t20000\nUn_gl000211\t25000\n", "chromosomes chrM, chr1_random, Un_gl000211",
         "them"},
    };
    std::string out, control;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lengths = folder("lengths") + "/chr.len";
        write_file(lengths, c.lengths);
        out = folder("refused");
        control = control_copy();
        const cli_result r =
            run_ravlex(out + "/c.conf", with(config(out, lengths, control, true), {{"general/chrFiles", chrs}}));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: the SNP file " + file("snps.txt") + " holds no SNP of " + c.named + ", which " +
                             lengths + " lists: allele frequencies need SNPs on every chromosome; leave " + c.them +
                             " out of chrLenFile\n");
        EXPECT_TRUE(ends_with(r.out, kLastOptionLine)) << r.out;
        EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"});
        EXPECT_EQ(folder_names(control.substr(0, control.rfind('/'))), std::vector<std::string>{"normal.pileup.gz"});
    }

    // Without a chrLenFile, the chromosomes of the count caches that stand: counts of the last
    // list made without SNPs, then read by a run with them.
    const std::string counted = folder("counted"), countedControl = control_copy();
    const std::string lengths = folder("lengths") + "/chr.len";
    write_file(lengths, cases[1].lengths);
    cli_result r = run_ravlex(counted + "/c.conf",
                              with(config(counted, lengths, countedControl, false), {{"general/chrFiles", chrs}}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_ravlex(counted + "/c.conf",
                   with(config(counted, "<drop>", countedControl, true), {{"general/chrFiles", chrs}}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: the SNP file " + file("snps.txt") +
                         " holds no SNP of chromosomes Un_a, Un_b, which the count files hold: allele frequencies "
                         "need SNPs on every chromosome; give a chrLenFile without them\n");

    // The same pair and folders without the contigs: the tables of a run that never saw them.
    r = run_ravlex(out + "/c.conf", config(out, file("chr.len"), control, true));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fresh = folder("fresh");
    r = run_ravlex(fresh + "/c.conf", config(fresh, file("chr.len"), control_copy(), true));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tables(out + "/tumour.pileup.gz", true), tables(fresh + "/tumour.pileup.gz", true));

    // A Y without SNPs in an XX run is dropped before the allele frequencies: no refusal.
    write_file(lengths, chrLen + "chrY\t10000\n");
    const std::string withY = folder("y");
    r = run_ravlex(withY + "/c.conf", with(config(withY, lengths, control_copy(), true), {{"general/chrFiles", chrs}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("..dropping  chrY \n"), std::string::npos);
}

TEST_F(RavlexChromosomeList, ACountCacheStandsOnlyForItsChromosomes)
{
    // One output folder and one control folder for a run after run with another chromosome list:
    // each finds the caches of the run before, says why it does not use them, and counts again,
    // giving byte for byte the tables of a run in fresh folders with its own list. The fit
    // against the control reads every chromosome of both, so counts of other chromosomes would
    // lose one of them or stop the run.
    const std::string chrLen = read_file(file("chr.len"));
    const std::string first = chrLen.substr(0, chrLen.find('\n') + 1);
    const std::string second = chrLen.substr(first.size(), chrLen.find('\n', first.size()) + 1 - first.size());
    const std::string third = chrLen.substr(first.size() + second.size());
    ASSERT_EQ(second, "chr2\t200000\n");
    const struct {
        const char* what;
        std::string lengths;
        std::string reason;  // "" when the caches stand, "-" for the first count
        std::string record;  // when not empty, the records' chromosomes line becomes this ("-": none)
    } cases[] = {
        {"the first list", chrLen, "-", ""},
        {"a chromosome dropped", first + second, "it holds chromosome 3, which chrLenFile does not list", ""},
        {"a length changed", first + "chr2\t150000\n", "it was counted for chromosome 2 of 200000 bases, not 150000",
         ""},
        {"a chromosome added", first + "chr2\t150000\n" + third, "it holds no chromosome 3, which chrLenFile lists",
         ""},
        {"the same list again", first + "chr2\t150000\n" + third, "", ""},
        {"the same names as written with chr", first + "2\t150000\n" + third, "", ""},
        {"another order", third + first + "chr2\t150000\n", "it was counted for its chromosomes in another order", ""},
        {"a record of an earlier version", third + first + "chr2\t150000\n",
         "its record does not say for which chromosomes it was counted (an earlier version wrote it)", "-"},
        {"a damaged record", third + first + "chr2\t150000\n", "its record of settings is damaged",
         "chromosomes\t3\t200000\t1\n"},
    };
    const std::string out = folder("out"), control = control_copy();
    const std::string prefix = out + "/tumour.pileup.gz";
    const std::string caches[] = {prefix + "_sample.cpn", control + "_ref.cpn"};
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string lengths = file("list" + std::to_string(k) + ".len");
        write_file(lengths, c.lengths);
        if (!c.record.empty())
            for (const std::string& cache : caches) {
                const std::string record = read_file(cache + ".settings");
                const size_t at = record.find("chromosomes\t");
                ASSERT_NE(at, std::string::npos);
                write_file(cache + ".settings", record.substr(0, at) + (c.record == "-" ? "" : c.record));
            }
        const cli_result r = run_ravlex(out + "/c.conf", config(out, lengths, control, false));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& cache : caches) {
            if (c.reason == "-") continue;
            if (c.reason.empty()) {
                EXPECT_NE(r.out.find("file " + cache + " read\n"), std::string::npos) << r.out;
            } else {
                EXPECT_NE(r.out.find("..not using the count file " + cache + ": " + c.reason + "\n"), std::string::npos)
                    << r.out;
            }
        }
        EXPECT_EQ(r.out.find("..reading ") == std::string::npos, c.reason.empty()) << r.out;
        if (c.reason.empty() || c.reason == "-") continue;
        const std::string fresh = folder("fresh");
        const cli_result f = run_ravlex(fresh + "/c.conf", config(fresh, lengths, control_copy(), false));
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(tables(prefix, false), tables(fresh + "/tumour.pileup.gz", false));
        EXPECT_EQ(read_file(caches[0]), read_file(fresh + "/tumour.pileup.gz_sample.cpn"));
    }

    // Without its reads, a cache without a record stands only for the chromosomes it holds;
    // otherwise the reads are needed, and the line saying why comes before the refusal.
    const std::string gone = file("gone.pileup.gz");
    write_file(gone + "_sample.cpn", read_file(caches[0]));
    const config_values sampleGone = {{"sample/mateFile", gone}};
    const std::string ordered = folder("lengths") + "/chr.len", dropped = folder("lengths") + "/chr.len";
    write_file(ordered, first + "chr2\t150000\n" + third);
    write_file(dropped, first + "chr2\t150000\n");
    std::string where = folder("gone");
    cli_result r = run_ravlex(where + "/c.conf", with(config(where, ordered, control, false), sampleGone));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("..reading " + gone), std::string::npos);
    where = folder("gone");
    r = run_ravlex(where + "/c.conf", with(config(where, dropped, control, false), sampleGone));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, gone + ": No such file or directory\nError: can not read reads from " + gone + "\n");
    EXPECT_TRUE(ends_with(r.out, kLastOptionLine + std::string("..not using the count file ") + gone +
                                     "_sample.cpn: it holds chromosome 3, which chrLenFile does not list\n"))
        << r.out;
}

TEST_F(RavlexChromosomeList, AFastaIndexAsChromosomeLengthsIsRefusedBeforeCounting)
{
    // The index's five columns would be read as id, name and length: the chromosomes would be
    // named by their lengths. Its first two columns are the list.
    const std::string fai = file("ref.fa.fai");
    ASSERT_EQ(cli_run({"faidx", file("ref.fa")}).status, 0);
    const std::string out = folder("fai"), control = control_copy();
    for (bool snps : {false, true}) {
        const cli_result r = run_ravlex(out + "/c.conf", config(out, fai, control, snps));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: " + fai +
                             " line 1: 5 fields, where a line takes 2 (name, length) or 3 (id, name, length); of a "
                             "FASTA index (.fai) take the first two: cut -f 1,2 " +
                             fai + "\n");
        EXPECT_TRUE(ends_with(r.out, kLastOptionLine)) << r.out;
        EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"});
        EXPECT_EQ(folder_names(control.substr(0, control.rfind('/'))), std::vector<std::string>{"normal.pileup.gz"});
    }
    std::istringstream lines(read_file(fai));
    std::string cut;
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        cut += line.substr(0, line.find('\t', tab + 1)) + "\n";
    }
    EXPECT_EQ(cut, read_file(file("chr.len")));
}

TEST_F(RavlexChromosomeList, WhatASuccessfulRunPrintsOnStandardError)
{
    // The pair with a chrM of 16,569 bases at the normal copy number in both samples (8 reads
    // over every base, a read starting every 12 bases, a heterozygous SNP every 500): four
    // windows, too few to segment. The run ends with status 0, the chromosome taken whole at
    // its median, nothing called there; what it prints on standard error is the GC fit looking
    // wider where no window of this pair's GC content lies near 0.35, the chromosomes it could
    // not segment, and mixtures left without values.
    const int length = 16569;
    std::string seq;
    for (int i = 0; i < length; i++) seq += "ACGTTGCAAGCT"[(i * 7 + i / 13) % 12];
    const std::string chrs = folder("chrs");
    for (const char* name : {"chr1.fa", "chr2.fa", "chr3.fa"})
        write_file(chrs + "/" + name, read_file(file("chrs/") + name));
    std::string fasta = ">chrM\n";
    for (int i = 0; i < length; i += 60) fasta += seq.substr(i, 60) + "\n";
    write_file(chrs + "/chrM.fa", fasta);
    std::string pileup, snps;
    for (int pos = 1; pos <= length; pos++) {
        const char ref = seq[pos - 1];
        const char alt = ref == 'G' ? 'A' : 'G';
        std::string bases = pos % 12 == 0 ? "^]." : ".";
        if (pos % 500 == 0) {
            bases += std::string(3, '.') + std::string(4, alt);
            snps += "chrM\t" + std::to_string(pos) + "\t" + ref + "/" + alt + "\t+\t" + ref + "\n";
        } else {
            bases += std::string(7, ',');
        }
        pileup += "chrM\t" + std::to_string(pos) + "\t" + ref + "\t8\t" + bases + "\tIIIIIIII\n";
    }
    const std::string data = folder("withM");
    for (const char* name : {"tumour.pileup.gz", "normal.pileup.gz"})
        write_file(data + "/" + name, read_file(file(name)) + gzip_bytes(pileup));
    write_file(data + "/snps.txt", read_file(file("snps.txt")) + snps);
    write_file(data + "/chr.len", read_file(file("chr.len")) + "chrM\t" + std::to_string(length) + "\n");
    const std::string out = folder("out");
    const cli_result r =
        run_ravlex(out + "/c.conf", with(config(out, data + "/chr.len", data + "/normal.pileup.gz", true),
                                         {{"general/chrFiles", chrs},
                                          {"sample/mateFile", data + "/tumour.pileup.gz"},
                                          {"BAF/SNPfile", data + "/snps.txt"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Ostrel : calling aberrations  and copy number \n", 0), 0u);
    EXPECT_EQ(
        r.err,
        "Error: no reads in windows with the GC-content 0.35 with interval 0.01, trying 0.04\n"  // the sample's fit
        "Error: no reads in windows with the GC-content 0.35 with interval 0.01, trying 0.04\n"  // the control's
        "..failed to find aberrations  on chrM\n"                                                // the sample's ratios
        "..failed to find aberrations  on chrM\n"                                                // the control's
        "..failed to call aberration  on chM\n"  // the sample's allele frequencies
        "No enough values to fit the data.. !!!\n"
        "..failed to call aberration  on chM\n"  // the control's
        "No enough values to fit the data.. !!!\n");
    const std::vector<std::vector<std::string>> ratio = table_rows(read_file(out + "/tumour.pileup.gz_ratio.txt"));
    int rowsOfM = 0;
    for (const std::vector<std::string>& row : ratio)
        if (row[0] == "M") {
            rowsOfM++;
            EXPECT_EQ(row[4], "2");
        }
    EXPECT_EQ(rowsOfM, 4);
    for (const std::vector<std::string>& row : table_rows(read_file(out + "/tumour.pileup.gz_Aberrs")))
        EXPECT_NE(row[0], "M");
}
