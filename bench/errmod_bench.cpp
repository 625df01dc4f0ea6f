// Error-model throughput: errmod_cal calls per second at several depths, and the cost of making
// the model. Every call gets a fresh copy of a prepared column, as a pileup would hand it over.
#include "bench_util.h"
#include "vcall/errmod.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Columns of mostly one allele with some errors, qualities 2-41, both strands.
std::vector<std::vector<uint16_t>> make_columns(int depth, int m, int count, std::mt19937& rng)
{
    std::uniform_int_distribution<int> pct(0, 99), qual(2, 41), strand(0, 1), other(1, m - 1);
    std::vector<std::vector<uint16_t>> cols(count, std::vector<uint16_t>(depth));
    for (auto& col : cols) {
        bool het = pct(rng) < 20;
        for (auto& b : col) {
            int r = pct(rng);
            int allele = r < 5 ? other(rng) : (het && r < 50) ? 1 : 0;
            b = uint16_t(allele | strand(rng) << 4 | qual(rng) << 5);
        }
    }
    return cols;
}

}  // namespace

int main()
{
    double t0 = bench_now();
    errmod* em = errmod_init(0.17f);
    std::printf("errmod_init (256 bases): %.3f s\n", bench_now() - t0);

    std::mt19937 rng(1);
    rand48_state st{};
    const int depths[] = {10, 100, 250, 1000, 10000};
    for (int m : {5, 4}) {
        for (int depth : depths) {
            auto cols = make_columns(depth, m, 64, rng);
            std::vector<uint16_t> work(depth);
            float q[25];
            double sink = 0;
            long calls = 0;
            t0 = bench_now();
            double elapsed = 0;
            while (elapsed < 1.0) {
                for (int i = 0; i < 256; ++i, ++calls) {
                    const auto& col = cols[calls % cols.size()];
                    std::memcpy(work.data(), col.data(), depth * sizeof(uint16_t));
                    errmod_cal_w_rnd_state(em, depth, m, work.data(), q, &st);
                    sink += q[1];
                }
                elapsed = bench_now() - t0;
            }
            std::printf("errmod_cal m=%d depth %5d: %10.0f calls/s  (%.2f us/call)%s\n", m, depth, calls / elapsed,
                        1e6 * elapsed / calls, sink < 0 ? "!" : "");
        }
    }
    errmod_destroy(em);
    return 0;
}
