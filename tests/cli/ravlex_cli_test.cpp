// The copy-number tool's driver run as a process: each configuration check with its message and
// status, the defaults it prints, the output prefix and directory, the count caches, the GC
// profile files and a failed table write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/ravlex_fixture.h"

namespace {

const char* const kBanner = "Ostrel : calling aberrations  and copy number \n";

// A small pair (two chromosomes of 200 kb, 5 kb windows) whose counts are cached by a first
// run, so that every later run starts from the caches.
class RavlexDriver : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        generate_pair(dir_->path(), {"-c", "2", "-L", "200000", "-d", "8", "-f", "pileup"});
        const cli_result r = run_ravlex(dir_->file("first.conf"), base(dir_->path()));
        first_ = new cli_result(r);
    }
    static void TearDownTestSuite()
    {
        delete first_;
        delete dir_;
    }

    // Counts from the pileups, ratios from the control fit, outputs into `out`.
    static config_values base(const std::string& out)
    {
        const std::string& d = dir_->path();
        return {{"general/chrLenFile", d + "/chr.len"}, {"general/window", "5000"}, {"general/ploidy", "2"},
                {"general/sex", "XX"},                {"general/outputDir", out},  {"sample/mateFile", d + "/tumour.pileup.gz"},
                {"sample/inputFormat", "pileup"},     {"sample/mateOrientation", "0"},
                {"control/mateFile", d + "/normal.pileup.gz"}, {"control/inputFormat", "pileup"},
                {"control/mateOrientation", "0"}};
    }

    // A run in a fresh output folder of its own.
    cli_result run(const config_values& changes, std::string* out = nullptr)
    {
        static int n = 0;
        const std::string folder = dir_->file("run" + std::to_string(++n));
        mkdir(folder.c_str(), 0777);
        if (out) *out = folder;
        return run_ravlex(folder + "/c.conf", with(base(folder), changes));
    }

    static scratch_dir* dir_;
    static cli_result* first_;
};

scratch_dir* RavlexDriver::dir_ = nullptr;
cli_result* RavlexDriver::first_ = nullptr;

}  // namespace

TEST_F(RavlexDriver, FirstRunCountsAndCaches)
{
    ASSERT_EQ(first_->status, 0) << first_->err;
    EXPECT_EQ(first_->out.rfind(kBanner, 0), 0u);
    // The defaults of the keys it was not given, in the order they are read.
    const std::string head = std::string(kBanner) + "..Using 1 process(es)\n..Minimum Aberration length in window units 1\n"
                             "..flanking  set to 0\n..Sample file:\t" + dir_->file("tumour.pileup.gz") +
                             "\n..Sample input format:\tpileup\n"
                             "..Reference sample file with pre-calculated copy numbers:\t" + dir_->file("normal.pileup.gz") +
                             "\n..Input format for the Refrence sample file:\tpileup\n..Step:\t-1\n";
    EXPECT_EQ(first_->out.substr(0, head.size()), head);
    EXPECT_NE(first_->out.find("..reading " + dir_->file("normal.pileup.gz")), std::string::npos);
    EXPECT_NE(first_->out.find("..Window size:\t5000\n"), std::string::npos);
    // The sample's cache goes to the output prefix, the control's beside the control file.
    EXPECT_TRUE(file_exists(dir_->file("tumour.pileup.gz_sample.cpn")));
    EXPECT_TRUE(file_exists(dir_->file("normal.pileup.gz_ref.cpn")));
    EXPECT_TRUE(file_exists(dir_->file("tumour.pileup.gz_ratio.txt")));
    EXPECT_TRUE(file_exists(dir_->file("tumour.pileup.gz_Aberrs")));
    // Without SNPs no allele-frequency table and no control tables.
    EXPECT_FALSE(file_exists(dir_->file("tumour.pileup.gz_ASCN.txt")));
    EXPECT_FALSE(file_exists(dir_->file("tumour.pileup.gz_normal_ratio.txt")));
    EXPECT_NE(first_->out.find(".. not using GC-content nor mappability to normalize Read Count\n"), std::string::npos);

    // A second run with the same configuration counts nothing: both caches are found.
    const cli_result again = run({});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("..reading "), std::string::npos);
}

TEST_F(RavlexDriver, ConfigurationChecks)
{
    struct Case {
        const char* what;
        config_values changes;
        int status;
        std::string err;  // a part of standard error
        std::string out;  // a part of standard output
    };
    const Case cases[] = {
        {"no sex", {{"general/sex", "<drop>"}}, 1, "Error: \"sex\" can be either XX or XY\n", ""},
        {"sex xy is XY", {{"general/sex", "xy"}}, 0, "", ".. normalization -> done\n"},
        {"negative threshold", {{"general/breakPointThreshold", "-0.1"}}, 1,
         "\n\n\t Ooopsy daisy: negative thresholds !! \n\n\n\tI  breakpoint threshold  (default values = 0.8) \n", ""},
        {"degree 11", {{"general/degree", "11"}}, 1, "polynomial degree should be < 10\n", ""},
        {"degree 0", {{"general/degree", "0"}}, 1, "polynomial degree should be < 10\n", ""},
        {"four processes", {{"general/numberOfProcesses", "4"}}, 0, "", "..can not run 4 processes\t..Using only 1\n"},
        {"contamination 30 %", {{"general/contaminationAdjustment", "TRUE"}, {"general/contamination", "30"}}, 0, "",
         "..mosaic percentage set to:\t30%\n"},
        {"contamination 0.3", {{"general/contaminationAdjustment", "true"}, {"general/contamination", "0.3"}}, 0, "",
         "..Recalculating copy number profiles using known value of mosaicism :\n..30%\n"},
        {"contamination without the switch", {{"general/contamination", "30"}}, 1,
         "..set mosaicAdjustment=TRUE if you want to use \"mosaic=...\"\n", ""},
        {"contamination over 100", {{"general/contaminationAdjustment", "1"}, {"general/contamination", "150"}}, 1,
         "..mosaic percentage should not be greater than 100%\n", ""},
        {"negative contamination", {{"general/contamination", "-5"}}, 1, "..mosaic  percentage  should be a positive\n", ""},
        {"the switch without contamination", {{"general/contaminationAdjustment", "TRUE"}}, 1,
         "..set mosaicAdjustment=FALSE if you don't want to use \"mosaic=...\" \n", ""},
        {"ploidy 0", {{"general/ploidy", "0"}}, 1, "Error: \"ploidy\" must be at least 1\n", ""},
        {"breakPointType 5", {{"general/breakPointType", "5"}}, 1, "Error: \"breakPointType\" can be 0, 1, 2, 3 or 4\n", ""},
        {"no ploidy", {{"general/ploidy", "<drop>"}}, 255, "need to know the genome ploidy.. ", ""},
        {"empty sample name", {{"sample/mateFile", ""}}, 255, "Sample name not found..\n", ""},
        {"no control section", {{"control/mateFile", "<drop>"}, {"control/inputFormat", "<drop>"}, {"control/mateOrientation", "<drop>"}},
         1, "Unknown exception...\n", ""},
        {"empty control name", {{"control/mateFile", ""}}, 255, "Control name not found..\n", ""},
        {"GC without a profile or sequences", {{"general/forceGCcontentNormalization", "1"}}, 1,
         ".. needs \"chrFiles\" to calculate GC..Please provide the Folder with fasta sequences - chrFiles!!!", ""},
        {"a cache of another window", {{"general/window", "1000"}}, 0,
         "_sample.cpn holds windows of 5000 bases, not the 1000 of \"window\"\n", ""},
    };
    for (const Case& c : cases) {
        const cli_result r = run(c.changes);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what;
        EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << c.what;
    }

    // The sample counted anew without a chromosome-length file.
    const std::string elsewhere = dir_->file("copy.pileup.gz");
    write_file(elsewhere, read_file(dir_->file("tumour.pileup.gz")));
    cli_result r = run({{"sample/mateFile", elsewhere}, {"general/chrLenFile", ""}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "need a file with chr lengths\n");
    r = run({{"sample/mateFile", elsewhere}, {"general/chrLenFile", ""}, {"general/window", "<drop>"}});
    EXPECT_EQ(r.err, "Warning: no \"window\" is given; every window is 1 base long\nneed a file with chr lengths\n");

    // A missing configuration file.
    r = cli_run({"ravlex", "-conf", dir_->file("none.conf")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "\n\tDid  not find configuration file ..  " + dir_->file("none.conf") + "\n\n");
    EXPECT_EQ(r.out, kBanner);
}

TEST_F(RavlexDriver, OutputPrefixAndFolder)
{
    // The caches of one sample under other names: in a folder, and with backslashes in the name.
    const std::string& d = dir_->path();
    mkdir(dir_->file("data").c_str(), 0777);
    mkdir(dir_->file("out").c_str(), 0777);
    mkdir(dir_->file("res").c_str(), 0777);
    const std::string cache = read_file(dir_->file("tumour.pileup.gz_sample.cpn"));
    write_file(dir_->file("data/s1.bam_sample.cpn"), cache);
    write_file(dir_->file("C:\\data\\s1.bam_sample.cpn"), cache);

    struct Case {
        std::string outputDir, sample, ratioTable;
    };
    const Case cases[] = {
        {"out", "data/s1.bam", "out/s1.bam_ratio.txt"},
        {"out/", "data/s1.bam", "out/s1.bam_ratio.txt"},
        {"", "C:\\data\\s1.bam", "s1.bam_ratio.txt"},
        {"res", "C:\\data\\s1.bam", "res\\s1.bam_ratio.txt"},
    };
    for (const Case& c : cases) {
        config_values v = with(base(c.outputDir), {{"sample/mateFile", c.sample}});
        const cli_result r = run_ravlex(dir_->file("prefix.conf"), v, d);
        ASSERT_EQ(r.status, 0) << c.sample << "\n" << r.err;
        EXPECT_TRUE(file_exists(dir_->file(c.ratioTable))) << c.ratioTable;
        std::remove(dir_->file(c.ratioTable).c_str());
    }
}

TEST_F(RavlexDriver, GCProfiles)
{
    // A profile of another step is recomputed from the sequences: both GC files are written.
    const std::string wrong = dir_->file("gc_wrong.cnp");
    write_file(wrong, "1\t0\t0.4\t1\n1\t1000\t0.5\t1\n");
    std::string out;
    const config_values gc = {{"general/forceGCcontentNormalization", "1"}, {"general/minExpectedGC", "0.42"},
                              {"general/maxExpectedGC", "0.5"}};
    cli_result r = run(with(gc, {{"general/GCcontentProfile", wrong}, {"general/chrFiles", dir_->file("chrs")}}), &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Error: incorrect window size in the GC-content.Calculate from sequence first \n"), std::string::npos);
    EXPECT_TRUE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_TRUE(file_exists(out + "/GC_profile.cnp"));
    EXPECT_NE(r.out.find("..Set ploidy for the reference  equal to 2\n"), std::string::npos);

    // The profile just written is used as it is: only GC_profile.cnp is written again.
    const std::string profile = out + "/GC_profile.cnp";
    r = run(with(gc, {{"general/GCcontentProfile", profile}}), &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_TRUE(file_exists(out + "/GC_profile.cnp"));
    const std::vector<std::vector<std::string>> rows = table_rows(read_file(out + "/GC_profile.cnp"));
    ASSERT_EQ(rows.size(), 2u * 41);
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][1], "5000");
}

TEST_F(RavlexDriver, ATableThatCannotBeWrittenFailsTheRun)
{
    const cli_result r = run({{"general/outputDir", dir_->file("no/such/folder")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: unable to write " + dir_->file("no/such/folder/tumour.pileup.gz_ratio.txt")), std::string::npos)
        << r.err;
}

TEST_F(RavlexDriver, CaptureRegions)
{
    // Capture mode skips the GC step whatever forceGC says; with SNPs the control, which gets no
    // ratios of its own there, is taken as normal where it has reads and is segmented as such.
    const std::string bed = dir_->file("capture.bed");
    write_file(bed, "chr1\t10000\t150000\nchr2\t20000\t180000\n");
    std::string out;
    const cli_result r = run({{"target/captureRegions", bed}, {"general/forceGCcontentNormalization", "1"},
                              {"BAF/SNPfile", dir_->file("snps.txt")}},
                             &out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(".. regions from " + bed + "\n"), std::string::npos);
    EXPECT_EQ(r.out.find("..using GC-content to normalize the profile"), std::string::npos);
    EXPECT_NE(r.out.find("..ploidy for the reference sample  2\n"), std::string::npos);
    const std::vector<std::vector<std::string>> normal = table_rows(read_file(out + "/tumour.pileup.gz_normal_ratio.txt"));
    ASSERT_EQ(normal.size(), 1u + 2 * 41);
    // Window 5 of chr1 (25 kb) lies inside the regions: ratio 1, median 1, two copies.
    EXPECT_EQ(normal[6][0], "1");
    EXPECT_EQ(normal[6][2], "1");
    EXPECT_EQ(normal[6][3], "1");
    EXPECT_EQ(normal[6][4], "2");
    EXPECT_TRUE(file_exists(out + "/tumour.pileup.gz_ASCN.txt"));
}
