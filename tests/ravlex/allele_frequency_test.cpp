/*
 * Checks how SNP allele frequencies become one value and one text per window of a chromosome.
 * Planted SNPs go through addBAFinfo, and the results are compared with hand-worked values or with
 * a plain scan of every window. Ratios have to be set before the sweep, since a window without one
 * gets the value -1, though its text is still filled. The last test starts from an SNP list and a
 * pileup file and runs an analyzer that holds several chromosomes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ravlex/CNAssigner.h"
#include "ravlex/ChromSNP.h"
#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/SNPAssigner.h"
#include "ravlex/Wrappers.h"
#include "testutil/scratch_dir.h"

namespace {

// A status of 0 marks an SNP as not heterozygous and a value of -1 as having no frequency; either
// one keeps it out of a window's text.
struct PlantedSnp {
    int position;
    float value, status;
};

ChromSNP snpList(const std::string& name, const std::vector<PlantedSnp>& planted)
{
    ChromSNP list(name);
    for (const PlantedSnp& p : planted) {
        list.push_SNP(SNPposition(p.position, "A/G", "+", "A"));
        list.setValueAt(list.getSize() - 1, p.value);
        list.setStatusAt(list.getSize() - 1, p.status);
    }
    return list;
}

// Gives every window ratio 1 except those listed, which get -1.
void setRatios(CNAssignerChr& chr, const std::vector<int>& missing = {})
{
    // One fraction is appended per window, in window order, and setAllNormal then turns a fraction
    // of 0 into a missing ratio.
    for (int i = 0; i < chr.getLength(); i++)
        chr.addToNonNpercent(std::find(missing.begin(), missing.end(), i) == missing.end() ? 1.0f : 0.0f);
    chr.setAllNormal();
}

// A window's final value from its SNPs, scanned plainly: the frequency nearest 0.5 over all its
// SNPs (the first on ties), then -1 without a ratio or for 0, kept for -1 and 1, else 0.5 plus
// the median distance of the informative frequencies from 0.5.
float expectedBAF(const std::vector<float>& all, const std::vector<float>& informative, bool hasRatio)
{
    // The starting -1 and a planted -1 both stand for no frequency yet, so a real one replaces
    // them. 0 and 1 are equally far from 0.5 and the comparison is strict, so whichever comes
    // first decides between the results -1 and 1.
    float nearest = -1;
    for (float v : all)
        if (nearest == -1 || std::fabs(v - 0.5) < std::fabs(nearest - 0.5)) nearest = v;
    if ((!hasRatio && nearest != -1) || nearest == 0) return -1;
    if (nearest == -1 || nearest == 1) return nearest;
    // Reached when some frequency lies between 0 and 1 but no SNP of the window is informative.
    if (informative.empty()) return -1;
    std::vector<double> d;
    for (float v : informative) d.push_back(std::fabs(v - 0.5));
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    const double median = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
    return static_cast<float>(median + 0.5);
}

std::string sweep(CNAssignerChr& chr, const ChromSNP& snps)
{
    testing::internal::CaptureStdout();
    chr.addBAFinfo(snps);
    return testing::internal::GetCapturedStdout();
}

std::string floatText(float v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

}  // namespace

TEST(AlleleFrequency, WindowTextsListTheInformativeSNPs)
{
    const ChromSNP snps = snpList("1", {{500, 0.4f, 0.5f}, {700, 0.55f, 0.5f}, {1500, 0.2f, 0}});
    CNAssignerChr chr(1000, 1999, "1");
    setRatios(chr);
    EXPECT_EQ(sweep(chr, snps), "..Total  SNPs: 3\n");
    ASSERT_EQ(chr.getLength(), 2);
    EXPECT_EQ(chr.getBAFvaluesAt(0), "0.4;0.55");
    EXPECT_EQ(chr.getBAFvaluesAt(1), "");
    EXPECT_FLOAT_EQ(chr.getBAFat(0), 0.575f);  // 0.5 + the median of 0.1 and 0.05
    EXPECT_EQ(chr.getBAFat(1), -1);            // its one SNP is not heterozygous
    // Without a ratio, or without a ratio profile at all, a window has no value.
    CNAssignerChr missing(1000, 1999, "1");
    setRatios(missing, {0});
    sweep(missing, snps);
    EXPECT_EQ(missing.getBAFvaluesAt(0), "0.4;0.55");
    EXPECT_EQ(missing.getBAFat(0), -1);
    CNAssignerChr unnormalised(1000, 1999, "1");
    sweep(unnormalised, snps);
    EXPECT_EQ(unnormalised.getBAFat(0), -1);

    CNAssignerChr empty(1000, 5000, "2");
    EXPECT_EQ(sweep(empty, ChromSNP("2")), "..Total  SNPs: 0\n");
    for (int i = 0; i < empty.getLength(); i++) {
        EXPECT_EQ(empty.getBAFat(i), -1);
        EXPECT_EQ(empty.getBAFvaluesAt(i), "");
    }

    // With a step of 500, windows 1 and 2 cover 500 to 1499 and 1000 to 1999, so the SNP at 1200
    // belongs to both; the sweep must not use it up in the first.
    CNAssignerChr overlapping(1000, 3000, "3", 500);
    sweep(overlapping, snpList("3", {{1200, 0.45f, 0.5f}}));
    EXPECT_EQ(overlapping.getBAFvaluesAt(0), "");
    EXPECT_EQ(overlapping.getBAFvaluesAt(1), "0.45");
    EXPECT_EQ(overlapping.getBAFvaluesAt(2), "0.45");
    EXPECT_EQ(overlapping.getBAFvaluesAt(3), "");

    // SNPs past the last window are simply not in any window.
    CNAssignerChr shortChr(100, 250, "4");
    sweep(shortChr, snpList("4", {{50, 0.5f, 0.5f}, {5000, 0.5f, 0.5f}, {9000, 0.3f, 0.5f}}));
    EXPECT_EQ(shortChr.getBAFvaluesAt(0), "0.5");
    EXPECT_EQ(shortChr.getBAFvaluesAt(2), "");
}

// The sweep against a plain scan of every window, over random SNPs and window layouts.
TEST(AlleleFrequency, SweepFindsEverySNPOfEveryWindow)
{
    std::mt19937 rng(7);
    const struct {
        // Steps below the window size make overlaps, whether or not they divide it evenly, and
        // steps above it leave gaps whose SNPs belong to no window.
        int window, step;
    } layouts[] = {{1000, 1000}, {1000, 500}, {1000, 250}, {100, 100},
                   {600, 200},   {1000, 300}, {700, 1000}, {1000, 1500}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.window) + "/" + std::to_string(layout.step));
        const int length = 40000;
        CNAssignerChr chr(layout.window, length, "7", layout.step);
        std::vector<PlantedSnp> planted;
        std::vector<int> at;
        // Positions run up to 2000 past the chromosome's length, so that some SNPs can lie beyond
        // the last window.
        for (int i = 0; i < 300; i++) at.push_back(static_cast<int>(rng() % (length + 2000)));
        // Dense clusters too, several SNPs to a window.
        for (int c = 0; c < 10; c++) {
            const int base = static_cast<int>(rng() % length);
            for (int j = 0; j < 12; j++) at.push_back(base + static_cast<int>(rng() % 150));
        }
        // unique drops only neighbouring repeats, so the sort comes first. The sweep then gets
        // ascending positions with one SNP at each.
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        // 0.5 stands twice to be drawn half the time. A status of -1 still counts as informative
        // when the SNP has a frequency.
        const float statuses[] = {0.5f, 0.5f, 0, -1};
        for (int p : at) {
            // About one in six has no frequency; the rest are k / 999 with k from 0 to 999, which
            // makes exact 0 and 1 possible.
            const float v = rng() % 6 == 0 ? -1.0f : static_cast<float>(rng() % 1000) / 999;
            planted.push_back({p, v, statuses[rng() % 4]});
        }
        std::vector<int> noRatio;
        for (int i = 0; i < chr.getLength(); i++)
            if (rng() % 10 == 0) noRatio.push_back(i);
        setRatios(chr, noRatio);
        sweep(chr, snpList("7", planted));

        for (int i = 0; i < chr.getLength(); i++) {
            const int start = chr.getCoordinateAtBin(i);
            int end = chr.getEndAtBin(i);
            // The chromosome's last base, written 1-based as its length, is the last window's.
            if (i + 1 == chr.getLength() && end == length - 1) end = length;
            std::string text;
            std::vector<float> all, informative;
            for (const PlantedSnp& p : planted) {
                if (p.position < start || p.position > end) continue;
                // Collected before the status test: the frequency nearest 0.5 is sought among all
                // SNPs of the window, while the text and the median use the informative ones.
                all.push_back(p.value);
                if (p.status == 0 || p.value == -1) continue;
                informative.push_back(p.value);
                if (!text.empty()) text += ';';
                text += floatText(p.value);
            }
            ASSERT_EQ(chr.getBAFvaluesAt(i), text) << "window " << i;
            const bool hasRatio = std::find(noRatio.begin(), noRatio.end(), i) == noRatio.end();
            // The texts carry six digits, the brute force the values themselves.
            ASSERT_NEAR(chr.getBAFat(i), expectedBAF(all, informative, hasRatio), 1e-5) << "window " << i;
        }
    }
}

// A chromosome of 40 windows: heterozygous SNPs around 0.5 in the first half, a stretch of
// lost heterozygosity (frequencies 0 and 1, not heterozygous) in the second, one window whose
// only SNPs read 1 and one whose only SNPs read 0.
TEST(AlleleFrequency, HeterozygousAndLOHWindows)
{
    std::mt19937 rng(9);
    // The standard fixes the generator's numbers but not the distribution's, so the checks below
    // use bounds rather than exact values.
    std::normal_distribution<float> noise(0, 0.04f);
    std::vector<PlantedSnp> planted;
    for (int w = 0; w < 40; w++) {
        for (int j = 0; j < 6; j++) {
            // Offsets run from 50 to 50 + 5 * 150 = 800, so the six SNPs stay inside their window.
            const int pos = w * 1000 + 50 + j * 150;
            if (w < 20) {
                // Clamping keeps the noise away from 0 and 1, which the window value treats as
                // special.
                planted.push_back({pos, std::min(0.95f, std::max(0.05f, 0.5f + noise(rng))), 0.5f});
            } else if (w == 38) {
                planted.push_back({pos, 1, 0});
            } else if (w == 39) {
                planted.push_back({pos, 0, 0});
            } else {
                planted.push_back({pos, rng() % 2 ? 1.0f : 0.0f, 0});
            }
        }
    }
    CNAssignerChr chr(1000, 39999, "6");
    setRatios(chr);
    sweep(chr, snpList("6", planted));
    ASSERT_EQ(chr.getLength(), 40);
    for (int w = 0; w < 20; w++) {
        SCOPED_TRACE(w);
        EXPECT_EQ(split(chr.getBAFvaluesAt(w), ';').size(), 6u);
        // The value is 0.5 plus a distance, so it cannot fall below 0.5 whichever side the
        // frequencies lie on.
        EXPECT_GE(chr.getBAFat(w), 0.5f);
        EXPECT_LT(chr.getBAFat(w), 0.6f);  // a median deviation of 0.04 noise
    }
    for (int w = 20; w < 38; w++) {
        EXPECT_EQ(chr.getBAFvaluesAt(w), "") << w;
        // Frequencies 0 and 1 tie, so the window's first SNP decides: 1 gives 1 and 0 gives -1.
        const float b = chr.getBAFat(w);
        EXPECT_TRUE(b == -1 || b == 1) << w << ": " << b;
    }
    EXPECT_EQ(chr.getBAFat(38), 1);
    EXPECT_EQ(chr.getBAFat(39), -1);
}

namespace {

// Fills the inherited members directly, without counting reads. The map holds indexes into the
// profile vector, so a name is entered before its profile is appended, while the vector's size is
// still the index the profile will get.
class Analyzer : public GenomeAnalyzer {
public:
    explicit Analyzer(const std::vector<std::string>& names)
    {
        windowSize_ = 1000;
        step_ = 1000;
        for (const std::string& name : names) {
            chromosomesInd_.emplace(name, static_cast<int>(chrCopyNumber_.size()));
            chrCopyNumber_.push_back(CNAssignerChr(1000, 10000, name));
        }
    }
    const CNAssignerChr& profile(const std::string& name) const { return chrCopyNumber_.at(chromosomesInd_.at(name)); }
};

// Passes an SNP list and a pileup through files, and returns the list with its frequencies
// assigned. The progress output is captured and dropped.
SNPAssigner assigned(const scratch_dir& dir, const std::string& snpText, const std::string& pileup)
{
    write_file(dir.file("snps.txt"), snpText);
    write_file(dir.file("p.pileup"), pileup);
    testing::internal::CaptureStdout();
    SNPAssigner snps(dir.file("snps.txt"));
    snps.assignValues(dir.file("p.pileup"), "pileup", 10);
    testing::internal::GetCapturedStdout();
    return snps;
}

}  // namespace

TEST(AlleleFrequency, EveryChromosomeOfTheAnalyzer)
{
    scratch_dir dir;
    // Of 20 reads at 7100, 8 show the alternative base, giving 0.4; at 7300 it is 15 of 20, or
    // 0.75, and lower case counts alike. Dots stand for the reference base. chr5 has an SNP but no
    // profile in the analyzer, which is accepted.
    const SNPAssigner snps = assigned(dir,
                                      "chr2\t2500\tA/G\t+\tA\n"
                                      "chr10\t7100\tC/T\t+\tC\n"
                                      "chr10\t7300\tC/T\t+\tC\n"
                                      "chr5\t100\tC/T\t+\tC\n",
                                      "chr10\t7100\tC\t20\t" + std::string(12, '.') + std::string(8, 'T') +
                                          "\tI\n"
                                          "chr10\t7300\tC\t20\t" +
                                          std::string(5, '.') + std::string(15, 't') + "\tI\n");

    Analyzer a({"2", "10"});
    testing::internal::CaptureStdout();
    a.addBAFinfo(snps);
    // The chromosomes come in the text order of their names, "10" before "2", not in the order
    // they were added.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "..Calculate BAF per window for chr10\n..Total  SNPs: 2\n"
              "..Calculate BAF per window for chr2\n..Total  SNPs: 1\n");
    EXPECT_TRUE(a.ifHasBAF());
    // Window 7 covers 7000 to 7999 and so holds both SNPs. The test sets no ratios, so it compares
    // texts and not values.
    EXPECT_EQ(a.profile("10").getBAFvaluesAt(7), "0.4;0.75");
    EXPECT_EQ(a.profile("2").getBAFvaluesAt(2), "");  // no pileup line: undetermined
    for (int i = 0; i < a.profile("10").getLength(); i++)
        if (i != 7) {
            EXPECT_EQ(a.profile("10").getBAFvaluesAt(i), "") << i;
        }

    // Every chromosome of the analyzer needs a SNP list; "1" always has one, if empty.
    Analyzer lacking({"1", "3"});
    testing::internal::CaptureStdout();
    EXPECT_EXIT(lacking.addBAFinfo(snps), testing::ExitedWithCode(255),
                "^An error occurred in GenomeCopyNumber::addBAFinfo: could not find an SNP index for 3\n$");
    testing::internal::GetCapturedStdout();
}
