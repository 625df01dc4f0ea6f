// What a copy-number run can find wrong before it counts reads, it refuses before it counts:
// SNPs with reads that are no pileups, an output folder it cannot write in, a GC profile of other
// windows with no sequences to compute one, and chromosome lengths that are not those of the
// BAM headers or of the FASTA files the GC step reads. Each refusal is one line, and nothing is
// left behind; the runs beside them, which differ in the one thing refused, go on. Also an XX run
// with chrY listed, which needs no FASTA file of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ravlex_fixture.h"

namespace {

const char kRemedy[] = ": chrLenFile, chrFiles and the reads must be of one reference\n";

// The bases of a one-sequence FASTA file.
std::string fasta_bases(const std::string& path)
{
    std::string bases;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '>') bases += line;
    return bases;
}

// A FASTA file of `bases` under the header `name`, in lines of 60.
std::string fasta_text(const std::string& name, const std::string& bases)
{
    std::string text = ">" + name + "\n";
    for (size_t i = 0; i < bases.size(); i += 60) text += bases.substr(i, 60) + "\n";
    return text;
}

// A pair of two chromosomes of 200 kb as BAM files and text pileups, with its FASTA files and
// SNPs; each run gets a fresh output folder, and the control's count cache beside its reads is
// removed before each run.
class RavlexBeforeCounting : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        generate_pair(dir_->path(), {"-c", "2", "-L", "200000", "-d", "8", "-f", "both"});
        for (const char* name : {"tumour", "normal"}) {
            const std::string sam = file(std::string(name) + ".sam");
            ASSERT_EQ(cli_run({"view", "-Sb", "-o", file(std::string(name) + ".bam"), sam}).status, 0);
            std::remove(sam.c_str());
        }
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

    // The BAM files counted, both samples normalised by GC content and then the sample by the
    // control.
    static config_values bam_run(const std::string& out)
    {
        return {{"general/chrLenFile", file("chr.len")},
                {"general/chrFiles", file("chrs")},
                {"general/window", "5000"},
                {"general/ploidy", "2"},
                {"general/sex", "XX"},
                {"general/outputDir", out},
                {"general/forceGCcontentNormalization", "1"},
                // within the GC content of the pair's windows
                {"general/minExpectedGC", "0.42"},
                {"general/maxExpectedGC", "0.5"},
                {"sample/mateFile", file("tumour.bam")},
                {"sample/inputFormat", "BAM"},
                {"sample/mateOrientation", "0"},
                {"control/mateFile", file("normal.bam")},
                {"control/inputFormat", "BAM"},
                {"control/mateOrientation", "0"}};
    }

    // A run of `changes` over bam_run in a fresh folder (`out`), with its configuration there.
    static cli_result run(const config_values& changes, std::string& out)
    {
        out = folder("run");
        for (const char* cache : {"normal.bam_ref.cpn", "normal.bam_ref.cpn.settings", "normal.pileup.gz_ref.cpn",
                                  "normal.pileup.gz_ref.cpn.settings"})
            std::remove(file(cache).c_str());
        return run_ravlex(out + "/c.conf", with(bam_run(out), changes));
    }

    // The two tables every run writes, as one text.
    static std::string tables(const std::string& prefix)
    {
        std::string text;
        for (const char* suffix : {"_ratio.txt", "_Aberrs"})
            text += std::string(suffix) + ":\n" +
                    (file_exists(prefix + suffix) ? read_file(prefix + suffix) : std::string("(none)\n"));
        return text;
    }

    static scratch_dir* dir_;
};

scratch_dir* RavlexBeforeCounting::dir_ = nullptr;

}  // namespace

TEST_F(RavlexBeforeCounting, WhatCannotServeIsRefusedBeforeAnythingIsCounted)
{
    // Chromosome lengths of another assembly than the reads': 50 kb short of the BAM headers'
    // chr1, 10 kb past their chr2. Sequences of other lengths than chrLenFile's: chr1 cut to
    // 150 kb, chr2 10 kb longer.
    write_file(file("short.len"), "chr1\t150000\nchr2\t200000\n");
    write_file(file("long.len"), "chr1\t200000\nchr2\t210000\n");
    const std::string shortFasta = folder("short_fasta"), longFasta = folder("long_fasta");
    const std::string chr1 = fasta_bases(file("chrs/chr1.fa")), chr2 = fasta_bases(file("chrs/chr2.fa"));
    ASSERT_EQ(chr1.size(), 200000u);
    ASSERT_EQ(chr2.size(), 200000u);
    write_file(shortFasta + "/chr1.fa", fasta_text("chr1", chr1.substr(0, 150000)));
    write_file(shortFasta + "/chr2.fa", read_file(file("chrs/chr2.fa")));
    write_file(longFasta + "/chr1.fa", read_file(file("chrs/chr1.fa")));
    write_file(longFasta + "/chr2.fa", fasta_text("chr2", chr2 + chr2.substr(0, 10000)));
    // A GC profile of windows every 10 kb for a run of 5 kb windows.
    write_file(file("gc10k.cnp"), "chr1\t0\t0.45\t1\nchr1\t10000\t0.5\t1\n");
    const std::string notThere = file("no_such_folder");
    write_file(file("not_bam.bam"), "r1\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    write_file(file("a_file"), "x\n");

    const std::string snpRefusal =
        " is BAM, and with the SNP file " + file("snps.txt") +
        " the reads must be a text pileup: set inputFormat = pileup and mateFile to the pileup of the reads "
        "(Corvane mpileup -B -f <reference FASTA> ";
    const struct {
        const char* what;
        config_values changes;
        int status;
        std::string err;
    } cases[] = {
        {"SNPs with BAM reads",
         {{"BAF/SNPfile", file("snps.txt")}},
         1,
         "Error: \"inputFormat\" of [sample]" + snpRefusal + file("tumour.bam") + " | gzip > " + file("tumour") +
             ".pileup.gz)\n"},
        {"SNPs with the control's reads as BAM",
         {{"BAF/SNPfile", file("snps.txt")},
          {"sample/mateFile", file("tumour.pileup.gz")},
          {"sample/inputFormat", "pileup"}},
         1,
         "Error: \"inputFormat\" of [control]" + snpRefusal + file("normal.bam") + " | gzip > " + file("normal") +
             ".pileup.gz)\n"},
        {"an outputDir that is not there",
         {{"general/outputDir", notThere}},
         1,
         "Error: the folder of the tables (outputDir) " + notThere + "/: No such file or directory\n"},
        {"an outputDir that is a file",
         {{"general/outputDir", file("a_file")}},
         1,
         "Error: the folder of the tables (outputDir) " + file("a_file") + "/: Not a directory\n"},
        {"a GC profile of other windows and no chrFiles",
         {{"general/GCcontentProfile", file("gc10k.cnp")}, {"general/chrFiles", "<drop>"}},
         1,
         "Error: the GC-content profile " + file("gc10k.cnp") +
             " (GCcontentProfile) has windows every 10000 bases, where this run's are every 5000: \"chrFiles\" is "
             "needed to compute one of the run's windows\n"},
        {"a chromosome shorter than the reads'",
         {{"general/chrLenFile", file("short.len")}},
         255,
         "Error: chromosome chr1 is 150000 bases long in " + file("short.len") + " and 200000 in the header of " +
             file("tumour.bam") + kRemedy},
        {"a chromosome longer than the reads'",
         {{"general/chrLenFile", file("long.len")}},
         255,
         "Error: chromosome chr2 is 210000 bases long in " + file("long.len") + " and 200000 in the header of " +
             file("tumour.bam") + kRemedy},
        {"a control named .bam that is no BAM file: what its counting would say, before the sample is counted",
         {{"control/mateFile", file("not_bam.bam")}},
         255,
         "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n[main_samview] fail to read the "
         "header from \"" +
             file("not_bam.bam") + "\".\n\nError: can not read reads from " + file("not_bam.bam") +
             "\n\nCheck : inputFormat and matesOrientation\n"},
        {"a shorter sequence",
         {{"general/chrFiles", shortFasta}},
         255,
         "Error: chromosome 1 is 200000 bases long in " + file("chr.len") + " and 150000 in " + shortFasta +
             "/chr1.fa" + kRemedy},
        {"a longer sequence",
         {{"general/chrFiles", longFasta}},
         255,
         "Error: chromosome 2 is 200000 bases long in " + file("chr.len") + " and 210000 in " + longFasta + "/chr2.fa" +
             kRemedy},
        {"a longer sequence, read since the GC profile is of other windows",
         {{"general/chrFiles", longFasta}, {"general/GCcontentProfile", file("gc10k.cnp")}},
         255,
         "Error: chromosome 2 is 200000 bases long in " + file("chr.len") + " and 210000 in " + longFasta + "/chr2.fa" +
             kRemedy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> pair = folder_names(dir_->path());
        std::string out;
        const cli_result r = run(c.changes, out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("..reading"), std::string::npos) << r.out;
        // Nothing is written: no table, GC profile or count file in the output folder, no count
        // file beside the control's reads.
        EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"});
        std::vector<std::string> now = folder_names(dir_->path());
        now.erase(std::remove(now.begin(), now.end(), out.substr(out.rfind('/') + 1)), now.end());
        EXPECT_EQ(now, pair);
    }
    if (geteuid() != 0) {
        // A folder the run may not write in (root may write anywhere).
        const std::string locked = folder("locked");
        chmod(locked.c_str(), 0555);
        std::string out;
        const cli_result r = run({{"general/outputDir", locked}}, out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: the folder of the tables (outputDir) " + locked + "/: Permission denied\n");
        EXPECT_EQ(folder_names(locked), std::vector<std::string>());
    }
}

TEST_F(RavlexBeforeCounting, RunsBesideTheRefusalsGoOn)
{
    std::string out;
    cli_result r = run({}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string bamTables = tables(out + "/tumour.bam");
    ASSERT_GT(table_rows(read_file(out + "/tumour.bam_ratio.txt")).size(), 80u);
    const std::string profile = out + "/GC_profile.cnp";

    // Names are compared without "chr", as the reads are counted into chromosomes.
    write_file(file("plain.len"), "1\t200000\n2\t200000\n");
    r = run({{"general/chrLenFile", file("plain.len")}}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tables(out + "/tumour.bam"), bamTables);

    // A GC profile of other windows, with chrFiles: the line that says so, and the profile
    // computed anew from the sequences, as in a run without one.
    write_file(file("gc10k.cnp"), "chr1\t0\t0.45\t1\nchr1\t10000\t0.5\t1\n");
    r = run({{"general/GCcontentProfile", file("gc10k.cnp")}}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Error: incorrect window size in the GC-content.Calculate from sequence first \n");
    EXPECT_TRUE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_EQ(tables(out + "/tumour.bam"), bamTables);
    // A profile of the run's windows needs no sequences, whatever their lengths.
    r = run({{"general/GCcontentProfile", profile}, {"general/chrFiles", "<drop>"}}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_EQ(tables(out + "/tumour.bam"), bamTables);

    // Sequences of another length than chrLenFile's where no GC step reads them.
    const std::string shortFasta = folder("short_fasta");
    write_file(shortFasta + "/chr1.fa", fasta_text("chr1", fasta_bases(file("chrs/chr1.fa")).substr(0, 150000)));
    write_file(shortFasta + "/chr2.fa", read_file(file("chrs/chr2.fa")));
    r = run({{"general/forceGCcontentNormalization", "<drop>"}}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string controlFit = tables(out + "/tumour.bam");
    r = run({{"general/forceGCcontentNormalization", "<drop>"}, {"general/chrFiles", shortFasta}}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tables(out + "/tumour.bam"), controlFit);

    // SNPs with both samples' reads as pileups.
    r = run({{"BAF/SNPfile", file("snps.txt")},
             {"BAF/minimalCoveragePerPosition", "3"},
             {"general/forceGCcontentNormalization", "<drop>"},
             {"sample/mateFile", file("tumour.pileup.gz")},
             {"sample/inputFormat", "pileup"},
             {"control/mateFile", file("normal.pileup.gz")},
             {"control/inputFormat", "pileup"}},
            out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(table_rows(read_file(out + "/tumour.pileup.gz_ASCN.txt")).size(), 100u);
}

TEST_F(RavlexBeforeCounting, AnXXRunNeedsNoSequenceOfChrY)
{
    // chrY listed (the reads have none), sex XX and no chrY.fa in chrFiles: chrY is dropped
    // before its sequence is looked for, and the tables are those of the run without chrY.
    write_file(file("with_y.len"), read_file(file("chr.len")) + "chrY\t50000\n");
    std::string out;
    cli_result r = run({}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string withoutY = tables(out + "/tumour.bam");
    const std::string profile = read_file(out + "/GC_profile.cnp");

    r = run({{"general/chrLenFile", file("with_y.len")}}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("..Will not consider chrY..\n"), std::string::npos);
    EXPECT_EQ(tables(out + "/tumour.bam"), withoutY);
    EXPECT_EQ(read_file(out + "/GC_profile.cnp"), profile);

    // XY keeps chrY, and its sequence is needed.
    r = run({{"general/chrLenFile", file("with_y.len")}, {"general/sex", "XY"}}, out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: no readable FASTA file of chromosome Y in chrFiles: " + file("chrs") +
                         "/Y, Y.fa, Y.fasta, chrY.fa or chrY.fasta: No such file or directory\n");
    EXPECT_EQ(folder_names(out), std::vector<std::string>{"c.conf"});
}
