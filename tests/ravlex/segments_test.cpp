/*
 * Plants ratio levels and allele frequencies on small chromosomes and checks what the segmentation
 * steps make of them. Breakpoints cut a profile into segments, each segment gets a median and,
 * where SNPs are attached, a genotype, and both together give a level. Levels then become copy
 * numbers, and segments that differ from the normal copy number become aberrations, which are
 * finally labelled germline or somatic against a control's list. The steps depend on their order:
 * ploidy, contamination and allele frequencies must be set before the medians, and the medians
 * must exist before flanks, levels or copy numbers are asked for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ravlex/CNAssigner.h"
#include "ravlex/GenomeAnalyzer.h"
#include "ravlex/Segmentation.h"
#include "ravlex/Wrappers.h"
#include "ravlex/segment_fixture.h"

namespace {

// One chromosome whose segments are the planted stretches (cut after every stretch).
CNAssignerChr& planted(TestAnalyzer& a, const std::string& name, const std::vector<Stretch>& stretches,
                       int window = 1000)
{
    // The result refers to a profile held by the analyzer, so it must not be used after the
    // analyzer is gone.
    CNAssignerChr& chr = add_ratios(a, name, window, ratios_of(stretches));
    std::vector<int> cuts;
    // A breakpoint is the index of the last window of a segment. Starting at -1 makes stretches of
    // 3, 7 and 10 windows give the cuts 2 and 9. The last stretch gets no cut, since the end of
    // the chromosome closes it.
    int end = -1;
    for (size_t k = 0; k + 1 < stretches.size(); k++) {
        end += stretches[k].windows;
        cuts.push_back(end);
    }
    chr.setBreakPoints(cuts);
    return chr;
}

// Medians at ploidy 2 with the progress lines swallowed.
void medians(CNAssignerChr& chr, int minCNAlength, int ploidy = 2)
{
    // The profile's own ploidy is set first because calculateCopyNumberMedian prints a warning
    // when it differs from the argument.
    chr.setPloidy(ploidy);
    captured_stdout([&] { chr.calculateCopyNumberMedian(ploidy, minCNAlength); });
}

// The median profile must repeat every segment's median over its windows.
void expect_profile_follows_segments(const CNAssignerChr& chr)
{
    // w runs on from segment to segment and is never reset, so its final value shows that the
    // segment lengths add up to the whole profile, with no window left out or counted twice.
    int w = 0;
    for (int k = 0; k < static_cast<int>(chr.getMedianValues().size()); k++)
        for (int i = 0; i < chr.getFragmentLengthsAt(k); i++, w++)
            ASSERT_EQ(chr.getMedianProfileAtI(w), chr.getMedianValuesAt(k)) << "window " << w;
    EXPECT_EQ(w, chr.getLength());
}

}  // namespace

TEST(SegmentMedians, ShortStretchesJoinTheNextOneAndTheLastAlwaysCloses)
{
    // With a minimum length of 5, the first stretch of 3 windows is too short and joins the next:
    // three values of 1 and seven of 1.5 have the median 1.5. With 15, the first two stretches
    // together are still too short at 10 windows, so the whole chromosome becomes one segment.
    struct Case {
        int minCNAlength;
        std::vector<int> breakpoints, lengths, notNA;
        std::vector<float> medians;
    };
    // Ratios 1 over windows 0-2, 1.5 over 3-9, 0.5 over 10-19; cut after 2 and 9.
    const Case cases[] = {
        {1, {2, 9}, {3, 7, 10}, {3, 7, 10}, {1, 1.5f, 0.5f}},
        {5, {9}, {10, 10}, {10, 10}, {1.5f, 0.5f}},
        // 0.5 x 10, 1 x 3, 1.5 x 7: the middle pair is 0.5 and 1.
        {15, {}, {20}, {20}, {0.75f}},
    };
    for (const Case& c : cases) {
        TestAnalyzer a;
        CNAssignerChr& chr = planted(a, "1", {{3, 1}, {7, 1.5f}, {10, 0.5f}});
        medians(chr, c.minCNAlength);
        EXPECT_EQ(chr.getBreakPoints(), c.breakpoints) << c.minCNAlength;
        EXPECT_EQ(chr.getFragmentLengths(), c.lengths) << c.minCNAlength;
        EXPECT_EQ(chr.getFragmentLengths_notNA(), c.notNA) << c.minCNAlength;
        EXPECT_EQ(chr.getMedianValues(), c.medians) << c.minCNAlength;
        EXPECT_TRUE(chr.isMedianCalculated());
        expect_profile_follows_segments(chr);
    }

    // A segment needs at least sqrt(windows) values: 3 of 16 is too few, 4 is enough.
    for (int present : {3, 4}) {
        // All windows start as missing, and the values go to windows 0, 4, 8 and 12. The number of
        // present values is reported in both cases, even where it is too small and the median
        // stays -1.
        std::vector<float> r(16, -1);
        for (int i = 0; i < present; i++) r[i * 4] = 1.25f;
        TestAnalyzer a;
        CNAssignerChr& chr = add_ratios(a, "1", 1000, r);
        medians(chr, 1);
        EXPECT_EQ(chr.getMedianValues(), std::vector<float>{present == 3 ? -1.0f : 1.25f});
        EXPECT_EQ(chr.getFragmentLengths_notNA(), std::vector<int>{present});
    }

    // A ploidy other than the profile's own is adopted after a warning.
    TestAnalyzer a;
    // The first call passes a ploidy that the profile doesn't have yet. The second passes the same
    // one and must be silent, which shows that the first call stored it.
    CNAssignerChr& chr = planted(a, "1", {{20, 1}});
    std::string err;
    captured_stdout([&] { chr.calculateCopyNumberMedian(3, 1); }, &err);
    EXPECT_EQ(err, "..Warning:  ploidy is different from 3\n");
    err.clear();
    captured_stdout([&] { chr.calculateCopyNumberMedian(3, 1); }, &err);
    EXPECT_EQ(err, "");
}

TEST(SegmentMedians, LevelsOfMedians)
{
    struct Case {
        float median;
        int ploidy;
        float level;
    };
    // A level is the median times the ploidy, rounded to a whole number of copies and divided by
    // the ploidy again. At ploidy 3 a median of 1.16 gives 3.48, so 3 copies and level 1. At
    // ploidy 4, 0.2 gives 0.8, so 1 copy and level 0.25.
    const Case cases[] = {
        {0.74f, 2, 0.5f},  // 1.48 + 0.5 truncates to 1
        {0.76f, 2, 1},    {1.5f, 2, 1.5f}, {0, 2, 0},        {0.5f, 3, 2.0f / 3},
        {1.16f, 3, 1},    {2.4f, 1, 2},    {0.2f, 4, 0.25f},
    };
    for (const Case& c : cases) {
        TestAnalyzer a;
        CNAssignerChr& chr = planted(a, "1", {{20, c.median}});
        medians(chr, 1, c.ploidy);
        EXPECT_FLOAT_EQ(chr.getLevelAt(0, c.ploidy), c.level) << c.median << " at ploidy " << c.ploidy;
    }
    // A segment without median has level -1, and so has a segment that does not exist.
    TestAnalyzer a;
    CNAssignerChr& chr = planted(a, "1", {{20, -1}});
    medians(chr, 1);
    EXPECT_EQ(chr.getLevelAt(0, 2), -1);
    // There is one segment, so index 1 lies past the end and must give the value for "no level"
    // instead of reading beyond the list.
    EXPECT_EQ(chr.getLevelAt(1, 2), -1);
}

TEST(SegmentMedians, GenotypesOfSegments)
{
    // Level 2.48 lies between copy numbers 2 and 3, and the frequencies near 1/3 and 2/3 make it
    // AAB: a confident genotype of 3 copies lifts the level from 1 to 1.5.
    TestAnalyzer a;
    // Rounding alone would take 2.48 to 2 copies and level 1. The genotype AAB has three letters,
    // so the level becomes 3 / 2 = 1.5. The SNPs are attached inside with_snps, before the medians
    // are computed, because the genotype is found together with the median.
    CNAssignerChr& chr = with_snps(a, 1.24f, {0.33f, 0.67f, 0.35f, 0.64f});
    const std::string out = captured_stdout([&] { chr.calculateCopyNumberMedian(2, 1); });
    EXPECT_EQ(chr.getBAFsymbPerFrg(0), "AAB");
    EXPECT_LT(chr.getEstimatedBAFuncertaintyAtBin(0), 0.5f);
    EXPECT_EQ(chr.getLevelAt(0, 2), 1.5f);
    EXPECT_NE(out.find("..Refrence: BAF  is already there\n"), std::string::npos);
    EXPECT_NE(out.find("..Control: adding AAB to a fragment with median*ploidy=2.48\n"), std::string::npos);
    // The segment's genotype and uncertainty are copied to each of its windows, as its median is.
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(chr.getBAFsymbolAt(i), "AAB");
        ASSERT_EQ(chr.getEstimatedBAFuncertaintyAtI(i), chr.getEstimatedBAFuncertaintyAtBin(0));
    }

    // Balanced frequencies give AB, two copies: the level stays.
    TestAnalyzer b;
    // Same ratio as above with other frequencies, so any difference in the level comes from the
    // genotype.
    CNAssignerChr& balanced = with_snps(b, 1.24f, {0.5f, 0.48f, 0.53f});
    medians(balanced, 1);
    EXPECT_EQ(balanced.getBAFsymbPerFrg(0), "AB");
    EXPECT_EQ(balanced.getLevelAt(0, 2), 1.0f);

    // Without allele frequencies nothing is attached.
    TestAnalyzer c;
    CNAssignerChr& plain = planted(c, "1", {{30, 1.24f}});
    medians(plain, 1);
    EXPECT_EQ(plain.getBAFsymbPerFrgLength(), 0);
    EXPECT_EQ(plain.getLevelAt(0, 2), 1.0f);
}

TEST(SegmentMedians, EverySnpOfASegmentEntersItsGenotypeOnce)
{
    // Disjoint windows: equal frequency lists of neighbouring windows are different SNPs and all
    // count. Overlapping windows share SNPs: each enters once.
    for (bool overlapping : {false, true}) {
        // The expected numbers come from calling getBAFinfo directly on a list in which each SNP
        // stands once. If the profile left SNPs out or entered some twice, its estimates would
        // differ from that call.
        TestAnalyzer a, ref;
        std::vector<float> expected;
        CNAssignerChr* chr;
        std::vector<PlantedSnp> snps;
        if (!overlapping) {
            chr = &add_ratios(a, "1", 1000, std::vector<float>(12, 1.24f));
            // Each of the 12 windows holds the same pair of frequencies, 0.3 and 0.7. Dropping a
            // window because its list equals its neighbour's would leave 2 values instead of 24.
            for (int w = 0; w < 12; w++)
                for (float v : {0.3f, 0.7f}) {
                    snps.push_back({w * 1000 + (v < 0.5f ? 100 : 600), v});
                    expected.push_back(v);
                }
        } else {
            // Windows of 1000 every 500 share half their bases. Both profiles get the same reads,
            // and the normalizing factor 1 / 1.24 then lifts the ratio to 1.24, the same level as
            // in the disjoint case.
            chr = &a.add("1", 12000, 1000, 500);
            CNAssignerChr& control = ref.add("1", 12000, 1000, 500);
            for (int pos = 0; pos <= 12000; pos += 100) {
                chr->mappedPlusOneAtI(pos, 500);
                control.mappedPlusOneAtI(pos, 500);
            }
            chr->calculateRatio(control, 1 / 1.24f);
            for (int k = 0; k < 24; k++) {
                // Adding 0.001 k makes each frequency unique, so a SNP that is lost or entered
                // twice changes the list. The SNP at 750, for example, lies in the windows
                // starting at 0 and at 500 and must still enter once.
                const float v = k % 2 ? 0.66f + 0.001f * k : 0.32f + 0.001f * k;
                snps.push_back({250 + 500 * k, v});
                expected.push_back(v);
            }
        }
        chr->setNormalContamination(0);
        captured_stdout([&] { chr->addBAFinfo(snp_list("1", snps)); });
        medians(*chr, 1);

        // getBAFinfo takes the frequencies as one text joined by ";", such as "0.3;0.7". %g keeps
        // six significant digits, and the order is that of the SNP positions.
        std::string text;
        char number[32];
        for (float v : expected) {
            std::snprintf(number, sizeof number, "%g", v);
            text += (text.empty() ? "" : ";") + std::string(number);
        }
        float estimated, fitted, uncertainty;
        std::string genotype;
        captured_stdout(
            [&] { getBAFinfo(text, 2 * chr->getMedianValuesAt(0), estimated, fitted, genotype, uncertainty, 0); });
        // Floats are compared exactly, which works because both sides come from the same
        // calculation on the same text.
        EXPECT_EQ(chr->getBAFsymbolAt(0), genotype) << overlapping;
        EXPECT_EQ(chr->getEstimatedBAFuncertaintyAtI(0), uncertainty) << overlapping;
        EXPECT_EQ(chr->getBAFProfileAt(0), estimated) << overlapping;
        EXPECT_EQ(chr->getFittedBAFProfileAt(0), fitted) << overlapping;
    }
}

TEST(SegmentMedians, AlleleFrequencyBreakpointsMergeIntoTheRatioOnes)
{
    TestAnalyzer a;
    CNAssignerChr& chr = planted(a, "1", {{11, 1}, {20, 1.5f}, {19, 1}});
    chr.createBAF(0.5f);
    std::vector<float> baf(50, 0.5f);
    // The assignment inside the call gives the plain vector and the profile the same value.
    // Frequencies are 0.5 up to window 20, 0.9 from 21 to 34 and 0.7 from 35 on, so they change at
    // places other than the ratio cuts 10 and 30.
    for (int i = 21; i < 50; i++) chr.setBAFat(i, baf[i] = i < 35 ? 0.9f : 0.7f);

    // Segments the same frequencies outside the profile. The expected breakpoints are built from
    // this result, so the test checks the merging and doesn't depend on where exactly the
    // segmentation cuts.
    std::vector<int> alone;
    int expectedResult = 0;
    captured_stdout([&] { expectedResult = calculateBreakpoints_general(0.8, 50, baf, alone, 0, 2); });
    std::vector<int> expected = {10, 30};
    expected.insert(expected.end(), alone.begin(), alone.end());
    // unique removes just neighbouring duplicates, so the list has to be sorted first. A cut found
    // by both ratio and frequency must appear once, since a double one would make an empty
    // segment.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    int result = 0;
    captured_stdout([&] { result = chr.calculateBAFBreakpoints(0.8, 0, 2); });
    EXPECT_EQ(result, expectedResult);
    // If the segmentation had found nothing, the merged list would equal the ratio cuts and the
    // comparison below would prove nothing.
    EXPECT_FALSE(alone.empty());
    EXPECT_EQ(chr.getBreakPoints(), expected);

    // A flat profile gives the segmentation nothing: the breakpoints stay.
    TestAnalyzer b;
    CNAssignerChr& flat = planted(b, "1", {{11, 1}, {20, 1.5f}, {19, 1}});
    flat.createBAF(0.5f);
    captured_stdout([&] { result = flat.calculateBAFBreakpoints(0.8, 0, 2); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(flat.getBreakPoints(), (std::vector<int>{10, 30}));
}

TEST(SegmentMedians, FlanksNextToGapsAndAtTheEndsShareOneMedian)
{
    struct Case {
        const char* what;
        std::vector<Stretch> stretches;
        int flank;
        std::vector<float> medians;
    };
    // A flank of 3000 is three windows of 1000, and a run of exactly three still counts as short.
    // Neighbouring short runs pool their values: two windows at 1.5 and two at 0.5 have the median
    // 1, while two at 1.5 and three at 0.5 have 0.5. The segments aren't joined, so the list of
    // medians keeps its length and the pooled ones repeat the shared value.
    const Case cases[] = {
        {"short runs on both sides of a gap",
         {{20, 1}, {2, 1.5f}, {2, 0.5f}, {10, -1}, {2, 1.5f}, {3, 0.5f}, {20, 1}},
         3000,
         {1, 1, 1, -1, 0.5f, 0.5f, 1}},
        {"flank 0 changes nothing",
         {{20, 1}, {2, 1.5f}, {2, 0.5f}, {10, -1}, {2, 1.5f}, {3, 0.5f}, {20, 1}},
         0,
         {1, 1.5f, 0.5f, -1, 1.5f, 0.5f, 1}},
        {"a run of one next to a gap stays", {{20, 1}, {10, -1}, {2, 1.5f}, {20, 1}}, 3000, {1, -1, 1.5f, 1}},
        {"a gap shorter than 3 windows is no gap",
         {{20, 1}, {2, 1.5f}, {2, 0.5f}, {2, -1}, {20, 1}},
         3000,
         {1, 1.5f, 0.5f, -1, 1}},
        {"short first segments", {{2, 1.5f}, {2, 0.5f}, {20, 1}}, 3000, {1, 1, 1}},
        {"a short first segment alone", {{2, 1.5f}, {20, 1}}, 3000, {1.5f, 1}},
        {"short last segments", {{20, 1}, {2, 0.5f}, {2, 1.5f}}, 3000, {1, 1, 1}},
        {"a short last segment alone", {{20, 1}, {2, 1.5f}}, 3000, {1, 1.5f}},
    };
    for (const Case& c : cases) {
        TestAnalyzer a;
        CNAssignerChr& chr = planted(a, "1", c.stretches);
        medians(chr, 1);
        // Works on medians already computed. The 3 is the number of missing windows from which a
        // stretch counts as a gap, so the gap of 2 in the cases changes nothing around it.
        chr.recalcFlanks(c.flank, 3);
        EXPECT_EQ(chr.getMedianValues(), c.medians) << c.what;
        expect_profile_follows_segments(chr);
    }
}

namespace {

// Copy numbers of every chromosome at `ploidy` under `type`; returns what was printed.
std::string call_copy_numbers(TestAnalyzer& a, int ploidy, int type)
{
    // The ploidy goes in before the medians, and the medians before the copy numbers, as each step
    // uses the one before it. Chromosomes must be planted before this is called.
    a.setPloidy(ploidy);
    return captured_stdout([&] {
        a.calculateCopyNumberMedians(1);
        a.calculateCopyNumberProbs_and_genomeLength(type);
    });
}

// start and end are window indexes and both belong to the event, while the coordinates are bases.
// Windows 10 to 19 of 1000 bases give 10000 and 20000.
struct Called {
    std::string chr;
    int start, end, startCoord, endCoord, copyNumber;
    bool operator==(const Called& o) const
    {
        return chr == o.chr && start == o.start && end == o.end && startCoord == o.startCoord &&
               endCoord == o.endCoord && copyNumber == o.copyNumber;
    }
};

// Lets GoogleTest print a readable event when two lists differ; without it a failure would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Called& c)
{
    return os << c.chr << ":" << c.start << "-" << c.end << " [" << c.startCoord << "," << c.endCoord << ") cn "
              << c.copyNumber;
}

std::vector<Called> called(const GenomeAnalyzer& a)
{
    std::vector<Called> out;
    for (const Aberration& x : a.getCNVs())
        out.push_back({x.getChr(), x.getStart(), x.getEnd(), x.getStartCoord(), x.getEndCoord(), x.getCopyNumber()});
    return out;
}

std::vector<float> smoothed(const CNAssignerChr& chr)
{
    std::vector<float> v;
    for (int i = 0; i < chr.getSmoothedProfileLength(); i++) v.push_back(chr.getSmoothedProfileAtI(i));
    return v;
}

}  // namespace

TEST(CopyNumbers, SegmentsBecomeCopyNumbersAndAberrations)
{
    TestAnalyzer a;
    // At ploidy 2 the ratio 1.5 means 3 copies, and the stretches at 1 are normal and not listed.
    // The shares at the end of the output are parts of all windows: 20 of 30 with 2 copies and 10
    // of 30 with 3.
    CNAssignerChr& chr = planted(a, "1", {{10, 1}, {10, 1.5f}, {10, 1}});
    const std::string out = call_copy_numbers(a, 2, 2);
    EXPECT_EQ(called(a), (std::vector<Called>{{"1", 10, 19, 10000, 20000, 3}}));
    EXPECT_EQ(smoothed(chr), ratios_of({{10, 1}, {10, 1.5f}, {10, 1}}));
    EXPECT_TRUE(chr.isSmoothed());
    const std::string shares = "2\t0.666667\n3\t0.333333\n";
    // Guards the substr below: on a shorter output the unsigned subtraction would wrap round and
    // substr would throw.
    ASSERT_GE(out.size(), shares.size());
    EXPECT_EQ(out.substr(out.size() - shares.size()), shares);
    EXPECT_NE(out.find("copyNumberProbs_ contains:\nsize of Aberrations_ : 0\n"), std::string::npos);

    // A second call rebuilds the list and the smoothed profile instead of adding to them.
    captured_stdout([&] { a.calculateCopyNumberProbs_and_genomeLength(2); });
    EXPECT_EQ(called(a).size(), 1u);
    EXPECT_EQ(smoothed(chr).size(), 30u);

    // Neighbours of one copy number merge; shares count windows.
    TestAnalyzer b;
    // 1.5 and 1.6 give 3 and 3.2, both 3 copies, so the two segments make one event over windows 0
    // to 19. The shares are 70 / 90 and 20 / 90.
    planted(b, "1", {{10, 1.5f}, {10, 1.6f}, {70, 1}});
    const std::string out2 = call_copy_numbers(b, 2, 2);
    EXPECT_EQ(called(b), (std::vector<Called>{{"1", 0, 19, 0, 20000, 3}}));
    EXPECT_NE(out2.find("2\t0.777778\n3\t0.222222\n"), std::string::npos);
}

TEST(CopyNumbers, AnEventAtTheEndEndsWithTheChromosome)
{
    // 24,500 bases in windows of 1,000: the 25th window holds 24000-24499 only.
    TestAnalyzer a;
    CNAssignerChr& chr = planted(a, "1", {{10, 1}, {10, 1}, {5, 1.5f}});
    // The planted profile would end at 25000, the end of its last window. The real length is set
    // before the call, so that the event's end is cut back to it.
    chr.setChrLength(24500);
    call_copy_numbers(a, 2, 2);
    EXPECT_EQ(called(a), (std::vector<Called>{{"1", 20, 24, 20000, 24500, 3}}));
    // A length that is a multiple of the window ends where the last window does.
    TestAnalyzer b;
    planted(b, "1", {{10, 1}, {5, 0.5f}});
    call_copy_numbers(b, 2, 2);
    EXPECT_EQ(called(b), (std::vector<Called>{{"1", 10, 14, 10000, 15000, 1}}));
}

TEST(CopyNumbers, SegmentsWithoutLevelAreFilledAsTheTypeSays)
{
    struct Case {
        const char* what;
        int type;
        std::vector<Stretch> stretches;
        std::vector<float> smoothed;  // per stretch
    };
    // The middle or single missing stretch takes the level that its type prescribes, and stretches
    // with a level keep theirs. Under types 0 and 1 the longer neighbour gives the level and the
    // next one wins a tie. Under type 3 the previous length of 10 is held against half of the
    // next, 20 / 2 = 10, and as it isn't longer, the next one wins.
    const Case cases[] = {
        {"type 0: the longer next neighbour", 0, {{10, 1.5f}, {5, -1}, {20, 0.5f}}, {1.5f, 0.5f, 0.5f}},
        {"type 0: ties go to the next", 0, {{10, 1.5f}, {5, -1}, {10, 0.5f}}, {1.5f, 0.5f, 0.5f}},
        {"type 0: the longer previous one", 0, {{20, 1.5f}, {5, -1}, {10, 0.5f}}, {1.5f, 1.5f, 0.5f}},
        {"type 1: the same rule", 1, {{20, 1.5f}, {5, -1}, {10, 0.5f}}, {1.5f, 1.5f, 0.5f}},
        {"type 0: the only neighbour", 0, {{5, -1}, {10, 1.5f}}, {1.5f, 1.5f}},
        {"type 0: no neighbour gives the normal level", 0, {{20, -1}}, {1}},
        {"type 3: half the next length as the threshold", 3, {{10, 1.5f}, {5, -1}, {20, 0.5f}}, {1.5f, 0.5f, 0.5f}},
        {"type 2: next to a normal neighbour", 2, {{10, 1.5f}, {5, -1}, {20, 1}}, {1.5f, 1, 1}},
        {"type 2: otherwise the neighbour rule", 2, {{10, 1.5f}, {5, -1}, {20, 0.5f}}, {1.5f, 0.5f, 0.5f}},
        {"type 4: between two normal neighbours", 4, {{10, 1}, {5, -1}, {10, 1}}, {1, 1, 1}},
        {"type 4: otherwise left missing", 4, {{10, 1.5f}, {5, -1}, {10, 1}}, {1.5f, -1, 1}},
        {"another type: the normal level", 7, {{10, 1.5f}, {5, -1}, {10, 0.5f}}, {1.5f, 1, 0.5f}},
    };
    for (const Case& c : cases) {
        TestAnalyzer a;
        CNAssignerChr& chr = planted(a, "1", c.stretches);
        call_copy_numbers(a, 2, c.type);
        std::vector<Stretch> expected;
        // The cases give one level per stretch, and this spreads it over the stretch's windows,
        // since the smoothed profile has one value per window.
        for (size_t k = 0; k < c.stretches.size(); k++) expected.push_back({c.stretches[k].windows, c.smoothed[k]});
        EXPECT_EQ(smoothed(chr), ratios_of(expected)) << c.what;
    }

    // Type 4 leaves copy number -2 at ploidy 2: listed, but never written.
    TestAnalyzer a;
    // The missing segment keeps level -1, and -1 times ploidy 2 is the listed copy number -2.
    planted(a, "1", {{10, 1.5f}, {5, -1}, {10, 1}});
    call_copy_numbers(a, 2, 4);
    EXPECT_EQ(called(a), (std::vector<Called>{{"1", 0, 9, 0, 10000, 3}, {"1", 10, 14, 10000, 15000, -2}}));

    // At ploidy 1 such a segment has copy number -1, which is not "nothing open": the candidates
    // around it still close where they end.
    TestAnalyzer one;
    // A ratio of 2 at ploidy 1 means 2 copies, a gain on both sides of the gap. The two gains have
    // the same copy number but must stay two events, as the missing segment lies between them.
    CNAssignerChr& chr = planted(one, "1", {{10, 2}, {5, -1}, {10, 2}});
    call_copy_numbers(one, 1, 4);
    EXPECT_EQ(called(one), (std::vector<Called>{{"1", 0, 9, 0, 10000, 2}, {"1", 15, 24, 15000, 25000, 2}}));
    EXPECT_EQ(smoothed(chr), ratios_of({{10, 2}, {5, -1}, {10, 2}}));
}

TEST(CopyNumbers, NormalCopyNumberOfSexChromosomes)
{
    // XY at ploidy 2: one copy of X is normal, two are a gain, reported once.
    TestAnalyzer a;
    // The sex must be known before copy numbers are called, since it decides the normal copy
    // number of X.
    a.setSexText("XY");
    planted(a, "X", {{10, 0.5f}, {10, 1}});
    call_copy_numbers(a, 2, 2);
    EXPECT_EQ(called(a), (std::vector<Called>{{"X", 10, 19, 10000, 20000, 2}}));

    // At ploidy 3 the normal copy number of X is 1.5, so every X segment is reported.
    TestAnalyzer b;
    b.setSexText("XY");
    // The ratios 1/3 and 2/3 give 1 and 2 copies at ploidy 3. No whole number equals 1.5, so
    // neither segment can be normal.
    planted(b, "X", {{10, 1.0f / 3}, {10, 2.0f / 3}});
    call_copy_numbers(b, 3, 2);
    EXPECT_EQ(called(b), (std::vector<Called>{{"X", 0, 9, 0, 10000, 1}, {"X", 10, 19, 10000, 20000, 2}}));

    // XX: X is an autosome like any other.
    TestAnalyzer c;
    c.setSexText("XX");
    // The same ratios as in the first case give the opposite result: with two copies normal, the
    // segment with one copy is the event and the one with two is not.
    planted(c, "X", {{10, 0.5f}, {10, 1}});
    call_copy_numbers(c, 2, 2);
    EXPECT_EQ(called(c), (std::vector<Called>{{"X", 0, 9, 0, 10000, 1}}));
}

TEST(CopyNumbers, OverlappingWindowsReportBases)
{
    TestAnalyzer a, ref;
    // 40 windows start every 500 bases, the last at 19500, so its full width would reach past the
    // chromosome. Equal reads in both profiles and the factor 1 / 1.5 give ratio 1.5 throughout,
    // which is 3 copies everywhere and a share of 1.
    CNAssignerChr& chr = a.add("1", 19999, 1000, 500);
    CNAssignerChr& control = ref.add("1", 19999, 1000, 500);
    for (int pos = 0; pos < 20000; pos += 50) {
        chr.mappedPlusOneAtI(pos, 500);
        control.mappedPlusOneAtI(pos, 500);
    }
    chr.calculateRatio(control, 1 / 1.5f);
    const std::string out = call_copy_numbers(a, 2, 2);
    // The event ends with the chromosome's last base (0-based 19998), not with a whole window.
    EXPECT_EQ(called(a), (std::vector<Called>{{"1", 0, 39, 0, 19998, 3}}));
    EXPECT_NE(out.find("\n3\t1\n"), std::string::npos);
}

TEST(CopyNumbers, GenotypeMakesANormalCopyNumberAberrant)
{
    // Two copies either way; frequencies near 0.1 / 0.9 with a fifth of normal cells are AA
    // (loss of heterozygosity), near 0.5 AB (normal).
    for (bool loh : {true, false}) {
        TestAnalyzer a;
        if (loh)
            with_snps(a, 1, {0.1f, 0.9f, 0.12f, 0.88f}, 0.2f);
        else
            with_snps(a, 1, {0.5f, 0.47f, 0.52f}, 0.2f);
        // with_snps sets the contamination on the profile itself, and here the analyzer gets the
        // same value, so that both work with a fifth of normal cells.
        a.setNormalContamination(0.2f);
        call_copy_numbers(a, 2, 2);
        ASSERT_EQ(a.chr("1").getBAFsymbPerFrg(0), loh ? "AA" : "AB");
        // The analyzer's flag says allele frequencies are in.
        a.setBAFtrue();
        // Called again after the flag is set, because now the genotype takes part in the decision.
        // The list is rebuilt by this call, so its size counts the events of this run alone.
        captured_stdout([&] { a.calculateCopyNumberProbs_and_genomeLength(2); });
        EXPECT_EQ(called(a).size(), loh ? 1u : 0u) << loh;
        if (loh) {
            // rfind with position 0 can match at the start alone, so this tests that the line
            // begins with these fields. The copy number is 2 and reads "normal", and what makes
            // the segment an event is its genotype AA.
            EXPECT_EQ(a.getCNVs()[0].printAberration(2).rfind("1\t0\t30000\t2\tnormal\tAA\t", 0), 0u);
        }
    }
}

namespace {

class LabelledAnalyzer : public TestAnalyzer {
public:
    // Opens the protected list to the tests, which can then plant aberrations directly instead of
    // deriving them from a profile.
    std::vector<Aberration>& list() { return Aberrations_; }
};

struct Labelled {
    std::string type;
    float fraction;
};

std::vector<Labelled> labels_of(LabelledAnalyzer& a)
{
    // Reads the labels back from the printed line, so the fractions carry the precision of the
    // output, two decimals in the cases below.
    std::vector<Labelled> out;
    for (const Aberration& x : a.list()) {
        // The type and fraction are the last two fields of the printed line.
        const std::vector<std::string> f = split(x.printAberration(2), '\t');
        out.push_back({f[f.size() - 2], std::stof(f.back())});
    }
    return out;
}

}  // namespace

TEST(SomaticLabels, ControlAberrationsOfTheSameDirection)
{
    struct Case {
        const char* what;
        std::vector<Aberration> control;
        const char* type;
        float fraction;
    };
    const Aberration gain("1", 100, 199, 0, 0, 3);
    // The gain covers 100 windows, and the fraction is the part of them covered by control gains,
    // each widened by 3 windows on both sides. A control gain from 150 on covers 147 to 199, which
    // is 53 windows or 0.53. Those at 120-129 and 160-169 cover 16 windows each, together 0.32.
    // The direction counts and not the exact copy number, so 4 copies in the control match 3 here.
    // Chromosome names must be equal as a whole: "10" doesn't match "1".
    const Case cases[] = {
        {"covered by one widened control gain", {Aberration("1", 98, 205, 0, 0, 3)}, "germline", 1},
        {"covered in part", {Aberration("1", 150, 300, 0, 0, 4)}, "somatic", 0.53f},
        {"two partial covers",
         {Aberration("1", 120, 129, 0, 0, 3), Aberration("1", 160, 169, 0, 0, 3)},
         "somatic",
         0.32f},
        {"a control loss", {Aberration("1", 100, 199, 0, 0, 1)}, "somatic", 0},
        {"another chromosome", {Aberration("10", 100, 199, 0, 0, 3)}, "somatic", 0},
        {"no control aberration", {}, "somatic", 0},
        // Control aberrations that together cover it all are as good as one.
        {"covered by two pieces",
         {Aberration("1", 90, 150, 0, 0, 3), Aberration("1", 150, 210, 0, 0, 3)},
         "germline",
         1},
    };
    for (const Case& c : cases) {
        LabelledAnalyzer a;
        a.setPloidy(2);
        // The list is planted after the ploidy is set and before the labelling, which writes type
        // and fraction into the entries.
        a.list() = {gain};
        a.calculateSomaticCNVs(c.control, 2);
        const std::vector<Labelled> got = labels_of(a);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.type) << c.what;
        EXPECT_FLOAT_EQ(got[0].fraction, c.fraction) << c.what;
    }

    // X of an XY sample is judged against half the ploidies: one copy is normal in both.
    LabelledAnalyzer a;
    a.setPloidy(2);
    a.setSexText("XY");
    // On X, 2 copies are a gain over the normal 1, and the control's single copy there is no gain,
    // so the second entry is somatic. On chromosome 1 a single copy is a loss where the control
    // has the normal 2, so the third is somatic too.
    a.list() = {Aberration("X", 0, 9, 0, 0, 1), Aberration("X", 20, 29, 0, 0, 2), Aberration("1", 0, 9, 0, 0, 1)};
    a.calculateSomaticCNVs(
        {Aberration("X", 0, 9, 0, 0, 1), Aberration("X", 20, 29, 0, 0, 1), Aberration("1", 0, 9, 0, 0, 2)}, 2);
    const std::vector<Labelled> got = labels_of(a);
    EXPECT_EQ(got[0].type, "germline");
    EXPECT_EQ(got[1].type, "somatic");
    EXPECT_EQ(got[2].type, "somatic");
}
