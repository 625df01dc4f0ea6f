// fork_join_bench: what a fork_join loop costs beyond its calls, and how long one slow call holds
// it up.
//   - per item: a loop of 1,000,000 calls that each do next to nothing, on teams of width 1, 4
//     and 8; the cost of an item is the loop's wall time over its items (target at widths 4 and
//     8: under 100 ns, where width 1 is the floor);
//   - per run: 20,000 loops of `width` items (as sort's slices run), in microseconds a loop
//     (target: under 30 us at widths 4 and 8, so that a loop of calls of a millisecond or more,
//     as sort's slices and merges are, loses under 3% to it);
//   - one slow item: 100 items of 10 ms after one of 1,000 ms, on a team of width 4 (the calls
//     sleep, so the machine's load does not count). No order of hand-out ends sooner than the
//     slow item, and the 100 others take 250 ms on four threads: the bound is 1,000 ms (target:
//     within 1.05x of it).
// Usage: fork_join_bench [slow ms]   (default 1000; the short items are a hundredth of it)
// Each figure is the best of three runs.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bam/ordered_batches.h"
#include "bench_util.h"

int main(int argc, char** argv)
{
    const int slow_ms = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (slow_ms < 100) bench_die("the slow item takes at least 100 ms");

    const size_t n_items = 1000000;
    const int n_runs = 20000;
    std::vector<uint64_t> out(n_items);
    const bench_table t(10, {{"width", 6, 0}, {"ns/item", 10, 1}, {"us/run", 10, 2}, {"cores", 8, 2}});
    for (int width : {1, 4, 8}) {
        fork_join team(width);
        team.run(2, [](size_t) {});  // starts the team's threads
        const bench_timing items =
            bench_best_of(3, [&] { return team.run(n_items, [&](size_t i) { out[i] = i * 0x9E3779B97F4A7C15ull; }); });
        const bench_timing runs = bench_best_of(3, [&] {
            bool ok = true;
            for (int r = 0; r < n_runs; ++r)
                ok = team.run((size_t)width, [&](size_t i) { out[i] += (uint64_t)r; }) && ok;
            return ok;
        });
        t.row("loop", {(double)width, 1e9 * items.wall / (double)n_items, 1e6 * runs.wall / n_runs, items.cores()});
    }

    fork_join team(4);
    const std::chrono::milliseconds slow(slow_ms), quick(slow_ms / 100);
    const bench_timing s = bench_best_of(
        3, [&] { return team.run(101, [&](size_t i) { std::this_thread::sleep_for(i == 0 ? slow : quick); }); });
    std::printf("one slow item of %d ms, 100 of %d ms, width 4: %.0f ms, %.3f x the bound (target 1.05)\n", slow_ms,
                slow_ms / 100, 1e3 * s.wall, s.wall / (slow_ms / 1e3));
    return 0;
}
