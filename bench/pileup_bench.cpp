// Pileup throughput: columns and aligned bases per second over a generated 30x BAM of a 5 Mb
// reference, next to plain record reading of the same file, and the cost of writing every
// column as a text pileup line on top. The BAM is generated once into $BENCH_DIR and reused.
#include "bam/bam_pileup.h"
#include "bam/pileup_text.h"
#include "bench_util.h"

#include <cstdlib>

namespace {

constexpr int kRefLen = 5000000;

struct counts {
    long records = 0, columns = 0, bases = 0;
    size_t text_bytes = 0;
};

// With `ref`, every column is also written as a text pileup line into one reused buffer.
void pileup(const std::string& path, const std::string* ref, counts* c)
{
    bgzf_stream* fp = bench_open_records(path);
    bam_plp* iter = bam_plp_init(bench_read_record, fp);
    kstring line{0, 0, nullptr};
    const int min_baseQ = 13;
    c->columns = c->bases = 0;
    c->text_bytes = 0;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        ++c->columns;
        c->bases += n;
        if (ref) {
            line.l = 0;
            pileup_text_append_line(&line, "chrB", pos, ref->c_str(), kRefLen, 1, &n, &pl, &min_baseQ, 0);
            c->text_bytes += line.l;
        }
    }
    std::free(line.s);
    bam_plp_destroy(iter);
    bgzf_close(fp);
}

}  // namespace

int main()
{
    const std::string path = bench_path("pileup_bench_5Mb_30x_v1.bam");
    const std::string ref = bench_random_bases(kRefLen, 11);
    bench_cached({path}, [&] {
        bench_write_coverage_bam(path, {"chrB", &ref, 100, 30, 5, 0, 0});
        return true;
    });
    counts c;
    const bench_timing read = bench_best_of(2, [&] { c.records = bench_read_records(path); });
    const bench_timing plp = bench_best_of(2, [&] { pileup(path, nullptr, &c); });
    const bench_timing text = bench_best_of(2, [&] { pileup(path, &ref, &c); });

    std::printf("%ld records, %ld columns, %ld aligned bases, %.0f MB of pileup lines\n", c.records, c.columns, c.bases,
                c.text_bytes / 1e6);
    // Rates per CPU second: steadier than wall time on a shared machine.
    const bench_table t(24, {{"wall s", 8, 2}, {"CPU s", 8, 2}, {"M/s", 8, 2}, {"M bases/s", 10, 1}});
    t.row("plain read, records", {read.wall, read.cpu, c.records / read.cpu / 1e6, NAN});
    t.row("pileup, columns", {plp.wall, plp.cpu, c.columns / plp.cpu / 1e6, c.bases / plp.cpu / 1e6});
    t.row("pileup+text, lines", {text.wall, text.cpu, c.columns / text.cpu / 1e6, NAN});
    bench_ratio("pileup / plain read", plp, read, "at most 2.5");
    return 0;
}
