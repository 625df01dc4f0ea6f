// The copy-number tool end to end on a generated tumour/normal pair with planted events (a
// somatic gain, loss, homozygous deletion and loss of heterozygosity, and a germline gain): the
// aberration list must find each of them with its copy number, boundaries, genotype and label,
// and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/ravlex_fixture.h"

namespace {

const int kWindow = 5000;

struct Event {
    std::string chr;
    long start, end;  // 0-based start, exclusive end
    int copyNumber;
    std::string genotype, type;
};

// The planted events of truth.txt, named as the tables name chromosomes (without "chr").
std::vector<Event> planted(const std::string& dir)
{
    std::vector<Event> events;
    for (const std::vector<std::string>& f : table_rows(read_file(dir + "/truth.txt")))
        events.push_back({f[0].substr(3), std::stol(f[1]), std::stol(f[2]), std::stoi(f[3]), f[4], f[5]});
    return events;
}

// The rows of an aberration list (of `fields` fields each), with neighbours of one copy number
// and label joined: the list cuts a stretch wherever the genotype or its uncertainty changes.
// A joined event keeps its genotype when all its rows agree, else "mixed".
std::vector<Event> called(const std::string& path, size_t fields)
{
    std::vector<Event> events;
    for (const std::vector<std::string>& f : table_rows(read_file(path))) {
        EXPECT_EQ(f.size(), fields) << path;
        if (f.size() != fields) continue;
        Event e{
            f[0], std::stol(f[1]), std::stol(f[2]), std::stoi(f[3]), fields > 5 ? f[5] : "", fields > 7 ? f[7] : ""};
        Event* last = events.empty() ? nullptr : &events.back();
        if (last && last->chr == e.chr && last->end == e.start && last->copyNumber == e.copyNumber &&
            last->type == e.type) {
            last->end = e.end;
            if (last->genotype != e.genotype) last->genotype = "mixed";
            continue;
        }
        events.push_back(e);
    }
    return events;
}

std::string shown(const std::vector<Event>& events)
{
    std::string s;
    for (const Event& e : events)
        s += e.chr + ":" + std::to_string(e.start) + "-" + std::to_string(e.end) + " cn " +
             std::to_string(e.copyNumber) + " " + e.genotype + " " + e.type + "\n";
    return s;
}

class RavlexPair : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir();
        generate_pair(dir_->path(), {"-c", "3", "-L", "600000", "-d", "20", "-p", "0.7", "-f", "pileup"});
    }
    static void TearDownTestSuite() { delete dir_; }

    static config_values config(const std::string& out)
    {
        const std::string& d = dir_->path();
        return {{"general/chrLenFile", d + "/chr.len"},
                {"general/window", std::to_string(kWindow)},
                {"general/ploidy", "2"},
                {"general/sex", "XX"},
                {"general/outputDir", out},
                {"general/chrFiles", d + "/chrs"},
                {"general/contaminationAdjustment", "TRUE"},
                {"general/contamination", "0.3"},
                {"general/minExpectedGC", "0.38"},
                {"general/maxExpectedGC", "0.54"},
                {"sample/mateFile", d + "/tumour.pileup.gz"},
                {"sample/inputFormat", "pileup"},
                {"sample/mateOrientation", "0"},
                {"control/mateFile", d + "/normal.pileup.gz"},
                {"control/inputFormat", "pileup"},
                {"control/mateOrientation", "0"},
                {"BAF/SNPfile", d + "/snps.txt"},
                {"BAF/minimalCoveragePerPosition", "5"}};
    }

    static scratch_dir* dir_;
};

scratch_dir* RavlexPair::dir_ = nullptr;

// Each planted event has one called event of its copy number whose ends lie within two windows
// of the planted ones; every called event is one of them.
void expect_found(const std::vector<Event>& truth, const std::vector<Event>& calls, bool genotypes)
{
    std::vector<bool> used(calls.size());
    for (const Event& t : truth) {
        bool found = false;
        for (size_t i = 0; i < calls.size(); i++) {
            const Event& c = calls[i];
            if (c.chr != t.chr || c.copyNumber != t.copyNumber || std::labs(c.start - t.start) > 2 * kWindow ||
                std::labs(c.end - t.end) > 2 * kWindow)
                continue;
            found = used[i] = true;
            if (genotypes) {
                // A germline event is diluted by no normal cells, so the contamination-corrected
                // genotype of the tumour need not hold for it; its label must.
                if (t.type == "somatic" && t.genotype != "-") {
                    EXPECT_EQ(c.genotype, t.genotype) << shown({t});
                }
                EXPECT_EQ(c.type, t.type) << shown({t});
            }
        }
        EXPECT_TRUE(found) << "not found: " << shown({t}) << "called:\n" << shown(calls);
    }
    for (size_t i = 0; i < calls.size(); i++) EXPECT_TRUE(used[i]) << "not planted: " << shown({calls[i]});
}

}  // namespace

TEST_F(RavlexPair, PlantedEventsWithGenotypesAndLabels)
{
    const std::string out = dir_->file("snp");
    ASSERT_EQ(system(("mkdir -p " + out).c_str()), 0);
    const cli_result r = run_ravlex(out + "/c.conf", config(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = out + "/tumour.pileup.gz";
    for (const char* suffix : {"_sample.cpn", "_ratio.txt", "_Aberrs", "_ASCN.txt", "_normal_BAF.txt",
                               "_normal_ratio.txt", "_normal_Aberrs"})
        EXPECT_TRUE(file_exists(prefix + suffix)) << suffix;
    EXPECT_TRUE(file_exists(out + "/GC_profile.cpn"));
    EXPECT_TRUE(file_exists(out + "/GC_profile.cnp"));
    EXPECT_TRUE(file_exists(dir_->file("normal.pileup.gz_ref.cpn")));

    const std::vector<Event> truth = planted(dir_->path());
    ASSERT_EQ(truth.size(), 5u);
    expect_found(truth, called(prefix + "_Aberrs", 9), true);

    // The normal sample carries the germline gain alone.
    std::vector<Event> germline;
    for (const Event& t : truth)
        if (t.type == "germline") germline.push_back(t);
    const std::vector<Event> normal = called(prefix + "_normal_Aberrs", 7);
    std::vector<Event> normalGains;
    for (Event e : normal) normalGains.push_back({e.chr, e.start, e.end, e.copyNumber, e.genotype, ""});
    expect_found(germline, normalGains, false);

    // The ratio table: a row per window with the allele-frequency columns.
    const std::vector<std::vector<std::string>> ratio = table_rows(read_file(prefix + "_ratio.txt"));
    ASSERT_EQ(ratio.size(), 1 + 3 * (600000 / kWindow));  // no window starts where a chromosome ends
    EXPECT_EQ(ratio[0].size(), 9u);
    for (size_t i = 1; i < ratio.size(); i++) ASSERT_EQ(ratio[i].size(), 9u) << i;
}

TEST_F(RavlexPair, CopyNumbersWithoutSnps)
{
    // Without the SNP file the loss of heterozygosity keeps two copies and is not an aberration;
    // the ratios are fitted against the control, so the germline gain cancels out, whichever
    // way breakPointType fills the windows without a ratio.
    std::vector<Event> expected;
    for (const Event& t : planted(dir_->path()))
        if (t.genotype != "AA" && t.type == "somatic")
            expected.push_back({t.chr, t.start, t.end, t.copyNumber, "", ""});
    for (const char* type : {"<drop>", "0", "4"}) {
        SCOPED_TRACE(type);
        const std::string out = dir_->file(type[0] == '<' ? "plain" : std::string("plain") + type);
        ASSERT_EQ(system(("mkdir -p " + out).c_str()), 0);
        const cli_result r = run_ravlex(
            out + "/c.conf", with(config(out), {{"BAF/SNPfile", "<drop>"}, {"general/breakPointType", type}}));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_found(expected, called(out + "/tumour.pileup.gz_Aberrs", 5), false);
        EXPECT_FALSE(file_exists(out + "/tumour.pileup.gz_ASCN.txt"));
    }
}
