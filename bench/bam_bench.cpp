// bam_bench [records]: throughput of the record layer on generated 100-base paired reads
// (2,000,000 records by default, coordinate-sorted, typical tags):
//   - BAM write, records/s, with 1 and with 8 compression threads;
//   - BGZF read of the same file (bytes only) and BAM read decoding into one reused record; the
//     decoder should cost little next to decompression (BAM read >= 80% of the BGZF rate);
//   - SAM format lines/s (into one reused buffer) and SAM parse lines/s (from a plain file).
// Scratch files go to $BENCH_DIR (default /tmp) and are removed at the end.
#include "bam/bam_import.h"
#include "bench_util.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    const long n_records = argc > 1 ? std::atol(argv[1]) : 2000000;
    const std::string bam_path = bench_path("bam_bench.bam"), sam_path = bench_path("bam_bench.sam");

    bam_header* h = bench_header({{"chr1", 248956422u}, {"chr2", 242193529u}}, "coordinate",
                                 "@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA\n");
    std::vector<bam1*> recs;
    recs.reserve((size_t)n_records);
    sim_rng r{42};
    bench_read rd;
    int32_t pos = 10000;
    for (long i = 0; (long)recs.size() < n_records; i += 2) {
        pos += r.range(0, 250);
        const int32_t mpos = pos + r.range(100, 400);
        for (int mate = 0; mate < 2 && (long)recs.size() < n_records; ++mate) {
            bench_pair_mate(r, rd, i + mate, 0, mate ? mpos : pos, mate ? pos : mpos, mate == 0);
            recs.push_back(bam_new1());
            bench_set_read(recs.back(), rd);
        }
    }
    std::printf("records: %zu of 100 bases, paired\n", recs.size());

    auto write = [&](int threads) {
        return [&, threads] {
            bench_bam_out out(bam_path, h, threads);
            for (const bam1* b : recs) out.write(b);
        };
    };
    const bench_timing w1 = bench_best_of(2, write(1));
    const bench_timing w8 = bench_best_of(2, write(8));
    int64_t bytes = 0;
    long got = 0;
    const bench_timing tz = bench_best_of(3, [&] { bytes = bench_inflate(bam_path); });
    const bench_timing tb = bench_best_of(3, [&] { got = bench_read_records(bam_path); });
    if (got != (long)recs.size())
        bench_die("read " + std::to_string(got) + " records, wrote " + std::to_string(recs.size()));

    kstring line{0, 0, nullptr};
    size_t chars = 0;
    const bench_timing tf = bench_best_of(3, [&] {
        chars = 0;
        for (const bam1* b : recs) {
            line.l = 0;
            bam_format1_append(h, b, 0, &line);
            chars += line.l;
        }
    });
    FILE* out = std::fopen(sam_path.c_str(), "w");
    if (!out) bench_die("cannot write " + sam_path);
    std::fwrite(h->text, 1, h->l_text, out);
    for (const bam1* b : recs) {
        line.l = 0;
        bam_format1_append(h, b, 0, &line);
        kappend_char('\n', &line);
        std::fwrite(line.s, 1, line.l, out);
    }
    if (std::fclose(out) != 0) bench_die("cannot write " + sam_path);
    std::free(line.s);
    long parsed = 0;
    const bench_timing tp = bench_best_of(3, [&] {
        sam_text_reader* fp = sam_open(sam_path.c_str());
        bam_header* sh = sam_header_read(fp);
        bam1* b = bam_new1();
        parsed = 0;
        while (sam_read1(fp, sh, b) > 0) ++parsed;
        bam_free1(b);
        bam_header_destroy(sh);
        sam_close(fp);
    });

    std::printf("%.1f MB of BAM data, %.1f MB of SAM text\n", bytes / 1e6, chars / 1e6);
    const bench_table t(22, {{"wall s", 8, 2}, {"CPU s", 8, 2}, {"records/s", 12, 0}, {"MB/s", 10, 1}});
    auto row = [&](const char* what, const bench_timing& x, long n, double mb) {
        t.row(what, {x.wall, x.cpu, n / x.wall, mb / x.wall});
    };
    row("BAM write, 1 thread", w1, (long)recs.size(), bytes / 1e6);
    row("BAM write, 8 threads", w8, (long)recs.size(), bytes / 1e6);
    row("BGZF read", tz, got, bytes / 1e6);
    row("BAM read", tb, got, bytes / 1e6);
    row("SAM format", tf, (long)recs.size(), chars / 1e6);
    row("SAM parse", tp, parsed, chars / 1e6);
    std::printf("BAM read reaches %.0f%% of the BGZF rate (target at least 80%%)\n", 100.0 * tz.wall / tb.wall);

    for (bam1* b : recs) bam_free1(b);
    bam_header_destroy(h);
    std::remove(bam_path.c_str());
    std::remove(sam_path.c_str());
    return 0;
}
