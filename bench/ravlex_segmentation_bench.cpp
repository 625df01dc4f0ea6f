// Segmentation time for one chromosome profile of 250,000 and of 25,000 windows. Both reach the
// full candidate budget, so the cut search (cubic in the candidates) dominates either way.
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.h"
#include "ravlex/Segmentation.h"

namespace {

// A noisy step profile with a few missing stretches, like a normalised ratio profile.
std::vector<float> profile(int windows, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 0.15f);
    std::uniform_int_distribution<int> width(windows / 40, windows / 8);
    const float levels[] = {1, 1.5f, 0.5f, 1, 2, 1, 0.75f};
    std::vector<float> v;
    for (int k = 0; static_cast<int>(v.size()) < windows; k++) {
        const int w = width(rng);
        for (int i = 0; i < w && static_cast<int>(v.size()) < windows; i++) v.push_back(levels[k % 7] + noise(rng));
    }
    for (int gap = 0; gap < 10; gap++) {
        const int at = static_cast<int>(rng() % (windows - 200));
        for (int i = at; i < at + 100; i++) v[i] = -1;
    }
    return v;
}

}  // namespace

int main()
{
    std::printf("%10s %10s %12s %10s\n", "windows", "not_NA", "breakpoints", "seconds");
    for (int windows : {250000, 25000}) {
        const std::vector<float> v = profile(windows, 17);
        double best = 1e30;
        int result = 0;
        size_t found = 0;
        for (int rep = 0; rep < 3; rep++) {
            std::vector<int> breakpoints;
            const bench_timing t = bench_time([&] {
                bench_silence quiet;  // the segmentation reports its progress
                result = calculateBreakpoints_general(0.8, windows, v, breakpoints, 0, 2);
            });
            best = std::min(best, t.wall);
            found = breakpoints.size();
        }
        std::printf("%10d %10d %12zu %10.3f\n", windows, result, found, best);
    }
    return 0;
}
