#ifndef CORVANE_TESTS_RAVLEX_SEGMENT_FIXTURE_H
#define CORVANE_TESTS_RAVLEX_SEGMENT_FIXTURE_H

// Profiles with planted ratio levels and allele frequencies, built through the profile's own
// operations, for the segment, copy-number, labelling and table tests.

#include <string>
#include <vector>

#include "ravlex/ChromSNP.h"
#include "ravlex/SNPposition.h"
#include "ravlex/analyzer_fixture.h"

// A run of `windows` windows at one ratio (-1: missing).
struct Stretch {
    int windows;
    float ratio;
};

inline std::vector<float> ratios_of(const std::vector<Stretch>& stretches)
{
    std::vector<float> r;
    for (const Stretch& s : stretches) r.insert(r.end(), s.windows, s.ratio);
    return r;
}

// Adds a chromosome of adjacent `window`-wide windows whose ratios are `ratios` (count / the
// control's count), a control count of 0 making a window missing.
inline CNAssignerChr& add_ratios(TestAnalyzer& a, const std::string& name, int window, const std::vector<float>& ratios)
{
    std::vector<float> counts;
    CNAssignerChr control(name);
    for (size_t i = 0; i < ratios.size(); i++) {
        counts.push_back(ratios[i] == -1 ? 0.0f : ratios[i] * 1000);
        control.addToReadCount(ratios[i] == -1 ? 0.0f : 1000.0f);
        control.addToCoordinates(static_cast<int>(i) * window);
    }
    control.setVectorLength(static_cast<int>(ratios.size()));
    CNAssignerChr& chr = a.addCounts(name, window, counts);
    chr.calculateRatio(control, 1.0f);
    return chr;
}

// A small deterministic wobble (within +-0.02) so that no stretch is perfectly flat.
inline std::vector<float> wobbled(std::vector<float> r)
{
    for (size_t i = 0; i < r.size(); i++)
        if (r[i] != -1) r[i] += 0.02f * static_cast<float>(static_cast<int>((i * 7919) % 9) - 4) / 4.0f;
    return r;
}

// One SNP per entry, at `position` (compared directly with window starts and ends), with allele
// frequency `value`; every SNP gets the status `status` (0.5: heterozygous).
struct PlantedSnp {
    int position;
    float value;
};

inline ChromSNP snp_list(const std::string& name, const std::vector<PlantedSnp>& planted, float status = 0.5f)
{
    ChromSNP list(name);
    for (const PlantedSnp& p : planted) {
        list.push_SNP(SNPposition(p.position, "A/G", "+", "A"));
        list.setValueAt(list.getSize() - 1, p.value);
        list.setStatusAt(list.getSize() - 1, status);
    }
    return list;
}

// A segment of 30 windows at ratio `ratio` whose windows hold SNPs at the frequencies `values`
// (cycled, six per window), in a sample with `contamination` normal cells, at ploidy 2.
inline CNAssignerChr& with_snps(TestAnalyzer& a, float ratio, const std::vector<float>& values, float contamination = 0)
{
    CNAssignerChr& chr = add_ratios(a, "1", 1000, std::vector<float>(30, ratio));
    std::vector<PlantedSnp> snps;
    for (int w = 0; w < 30; w++)
        for (int j = 0; j < 6; j++) snps.push_back({w * 1000 + 100 + 150 * j, values[(6 * w + j) % values.size()]});
    chr.setNormalContamination(contamination);
    chr.setPloidy(2);
    captured_stdout([&] { chr.addBAFinfo(snp_list("1", snps)); });
    return chr;
}

#endif
