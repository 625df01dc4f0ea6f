// Sorting speed and memory: the sort command by coordinate and by name of a generated unsorted
// BAM file of 100-base reads, with -@ 1, 4 and 8 and -m 768M, next to the floor for any sort of
// the same file with the same threads: decompressing it and compressing it again. Peak memory is
// the child's maximum resident set size, the figure /usr/bin/time -v reports.
//
// Usage: bam_sort_bench [reads]   (default 10000000; scratch files in $BENCH_DIR or /tmp)
//        BAM_SORT_BENCH_THREADS="1 4 8" and BAM_SORT_BENCH_MEM=768M override the settings;
//        BENCH_KEEP=1 keeps the input (sort_bench_in.bam) for further runs.
#include "bam/bam_sort.h"
#include "bench_util.h"

#include <cstdlib>
#include <sstream>

int main(int argc, char** argv)
{
    const long n_reads = argc > 1 ? std::atol(argv[1]) : 10000000;
    const char* mem_env = std::getenv("BAM_SORT_BENCH_MEM");
    const std::string mem = mem_env && *mem_env ? mem_env : "768M";
    const char* thr_env = std::getenv("BAM_SORT_BENCH_THREADS");
    std::vector<int> thread_counts;
    std::istringstream thr(thr_env && *thr_env ? thr_env : "1 4 8");
    for (int t; thr >> t;) thread_counts.push_back(t);
    size_t m_bytes = 0;
    if (bam_sort_parse_mem(mem.c_str(), &m_bytes) != 0) bench_die("cannot read the memory size " + mem);

    const std::string in = bench_path("sort_bench_in.bam"), out = bench_path("sort_bench_out");
    const double t0 = bench_now();
    bench_scatter s;
    s.seed = 7;
    s.unplaced_every = 50;
    s.name_prefix = "SRR0626.";
    s.name_mod = 1000000007u;
    s.name_tail_mod = 97;
    s.tags = true;
    s.threads = 8;
    bench_write_scattered_pairs(in, n_reads, s);
    std::printf("input: %ld unsorted 100-base reads, generated in %.1f s\n", n_reads, bench_now() - t0);

    // The memory target: 1.3 x threads x -m + 200 MB.
    const bench_table t(10, {{"threads", 8, 0},
                             {"floor s", 10, 2},
                             {"sort s", 10, 2},
                             {"x floor", 8, 2},
                             {"peak MB", 10, 0},
                             {"x bound", 12, 2}});
    for (int threads : thread_counts) {
        const bench_timing floor = bench_time([&] { bench_copy_records(in, out + ".bam", "w", threads); });
        for (bool by_name : {false, true}) {
            std::vector<std::string> args = {"sort", "-@", std::to_string(threads), "-m", mem};
            if (by_name) args.push_back("-n");
            args.push_back(in);
            args.push_back(out);
            const bench_child r = bench_corvane(args);
            const double bound = 1.3 * threads * ((double)m_bytes / 1048576) + 200;
            t.row(by_name ? "name" : "coordinate",
                  {(double)threads, floor.wall, r.time.wall, r.time.wall / floor.wall, r.peak_mb, r.peak_mb / bound});
        }
    }
    bench_remove({in, out + ".bam"});
    return 0;
}
