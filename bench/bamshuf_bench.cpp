// Grouping by name: the bamshuf command (its default 64 temporary files, and 16) on a generated
// BAM of paired 100-base reads in random order, next to sort -n of the same file (one thread,
// -m 768M) and to the floor of reading and writing it once. Peak memory is the child's maximum
// resident set size.
//
// Usage: bamshuf_bench [reads]   (default 2000000; scratch files in $BENCH_DIR or /tmp)
//        BENCH_KEEP=1 keeps the input (bamshuf_bench_in.bam) for further runs.
#include "bench_util.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    const long n_reads = argc > 1 ? std::atol(argv[1]) : 2000000;
    const std::string in = bench_path("bamshuf_bench_in.bam"), out = bench_path("bamshuf_bench_out");
    const double t0 = bench_now();
    // The two mates of a pair lie far apart in the file, as in a coordinate-sorted input. Made in
    // a child, so that this process stays small for the peak memory of the runs.
    bench_in_child([&] {
        bench_scatter s;
        s.seed = 11;
        s.order = "coordinate";
        s.mates_apart = true;
        s.name_prefix = "HWI-ST1234:8:1101:";
        s.name_mod = 1000003u;
        s.name_tail_mod = 20011;
        bench_write_scattered_pairs(in, n_reads, s);
    });
    std::printf("input: %ld 100-base reads in pairs, generated in %.1f s\n", n_reads, bench_now() - t0);
    const double t1 = bench_now();
    bench_in_child([&] { bench_copy_records(in, out + ".bam", "w1"); });
    const double floor = bench_now() - t1;

    const bench_table t(22, {{"seconds", 10, 2}, {"reads/s", 12, 0}, {"x floor", 8, 2}, {"peak MB", 10, 0}});
    t.row("read + write once", {floor, n_reads / floor, 1.0, NAN});
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"bamshuf (-n 64)", {"bamshuf", in, out}},
        {"bamshuf -n 16", {"bamshuf", "-n", "16", in, out}},
        {"sort -n (-m 768M)", {"sort", "-n", in, out}},
    };
    for (const auto& run : runs) {
        const bench_child r = bench_corvane(run.second);
        t.row(run.first, {r.time.wall, n_reads / r.time.wall, r.time.wall / floor, r.peak_mb});
    }
    bench_remove({in});
    std::remove((out + ".bam").c_str());
    return 0;
}
