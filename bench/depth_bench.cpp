// depth and bedcov against their floor: the commands run on a generated 30x BAM of a 5 Mb
// reference, next to the plain pileup engine reading the same file in process (every column
// visited, its entries walked). Columns per second for each; the target is depth within 1.3x of
// the pileup engine. bedcov sums 1 kb regions tiling the reference, and as many again placed at
// random. The BAM, its index and the BED file are generated once into $BENCH_DIR and reused.
#include "bam/bam_index.h"
#include "bam/bam_pileup.h"
#include "bench_util.h"

#include <random>

namespace {

constexpr int kRefLen = 5000000;

bool write_bed(const std::string& path, long* n_regions)
{
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) return false;
    std::mt19937_64 rng(23);
    *n_regions = 0;
    for (int beg = 0; beg < kRefLen; beg += 1000, ++*n_regions) std::fprintf(fp, "chrD\t%d\t%d\n", beg, beg + 1000);
    for (int k = 0; k < kRefLen / 1000; ++k, ++*n_regions) {
        const int beg = (int)(rng() % (kRefLen - 1000));
        std::fprintf(fp, "chrD\t%d\t%d\n", beg, beg + 1000);
    }
    return std::fclose(fp) == 0;
}

// The single-input pileup engine over the whole file; counts columns and walks every entry.
void pileup_only(const std::string& path, long* columns, long* bases)
{
    bgzf_stream* fp = bench_open_records(path);
    bam_plp* iter = bam_plp_init(bench_read_record, fp);
    *columns = *bases = 0;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        ++*columns;
        for (int i = 0; i < n; ++i) *bases += !pl[i].is_del;
    }
    bam_plp_destroy(iter);
    bgzf_close(fp);
}

}  // namespace

int main()
{
    const std::string base = bench_path("depth_bench_5Mb_30x_v2");
    const std::string bam = base + ".bam", bed = base + ".bed";
    bench_cached({bam, bam + ".bai"}, [&] {
        const std::string ref = bench_random_bases(kRefLen, 13);
        bench_write_coverage_bam(bam, {"chrD", &ref, 100, 30, 17, 20, 0});
        return bam_index_build(bam.c_str()) == 0;
    });
    long n_regions = 0;
    if (!write_bed(bed, &n_regions)) bench_die("cannot write " + bed);

    long columns = 0, bases = 0;
    const bench_timing plp = bench_best_of(3, [&] { pileup_only(bam, &columns, &bases); });
    const bench_timing depth = bench_best_of(3, [&] { bench_corvane({"depth", bam}); });
    const bench_timing depth_q = bench_best_of(3, [&] { bench_corvane({"depth", "-q", "13", "-Q", "30", bam}); });
    const bench_timing bedcov = bench_best_of(3, [&] { bench_corvane({"bedcov", bed, bam}); });

    std::printf("%ld columns, %ld bases; %ld bedcov regions of 1 kb\n", columns, bases, n_regions);
    // bedcov's columns are those of its regions, which overlap.
    bench_time_table("columns/s", {{"pileup engine", plp, (double)columns},
                                   {"depth", depth, (double)columns},
                                   {"depth -q13 -Q30", depth_q, (double)columns},
                                   {"bedcov", bedcov, n_regions * 1000.0}});
    bench_ratio("depth / pileup engine", depth, plp, "at most 1.3");
    bench_ratio("bedcov / pileup engine", bedcov, plp, "none set; it reads each region's reads again");
    return 0;
}
