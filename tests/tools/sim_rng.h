// sim_rng: the random stream of the generators in this folder and of the benchmarks. SplitMix64:
// small, portable and fully determined by its seed, so the same options and seed give the same
// files on every machine. Uses nothing but the C++ library.
#pragma once

#include <cmath>
#include <cstdint>

struct sim_rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    int64_t range(int64_t lo, int64_t hi) { return lo + (int64_t)(next() % (uint64_t)(hi - lo + 1)); }
    // Uniform in [0, 1), 53 bits.
    double unit() { return (double)(next() >> 11) / 9007199254740992.0; }
    bool chance(double p) { return unit() < p; }
    // Knuth's product of uniforms: fine for the small means of read starts per base.
    int poisson(double lambda)
    {
        const double limit = std::exp(-lambda);
        double prod = unit();
        int k = 0;
        while (prod > limit) {
            prod *= unit();
            k++;
        }
        return k;
    }
};
