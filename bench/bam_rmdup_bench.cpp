// bam_rmdup_bench [records]: rmdup, fixmate and flagstat on a generated file of 100-base paired
// reads (2,000,000 records by default, two libraries, about 5% duplicate pairs), next to a plain
// BAM read and a read + write of the same file (default compression, one thread), in one run:
//   - flagstat against the read; target: within 1.2x;
//   - rmdup (pairs) and rmdup -S against read + write of the coordinate-sorted file; fixmate
//     against read + write of the name-grouped file; target: within 1.5x.
// Scratch files go to $BENCH_DIR (default /tmp) and are removed at the end. Each step is timed
// as the best of two runs; CPU time is printed beside wall time, since on a shared machine a
// single-threaded step may get less than a core.
#include "bench_util.h"
#include "commands/bam_mate.h"
#include "commands/bam_rmdup.h"
#include "commands/bam_stat.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct read_spec {
    int32_t tid, pos, mpos, isize;
    uint32_t pair;  // pair number: the name, and the seed of bases and qualities
    uint16_t flag;
    uint8_t lib;
};

// Pairs in name order; about one pair in twenty copies the start and insert size of the pair
// before it (same library), with other qualities.
std::vector<read_spec> make_specs(long n_pairs)
{
    std::vector<read_spec> v;
    v.reserve((size_t)n_pairs * 2);
    sim_rng rng{11};
    int32_t pos[2] = {10000, 10000};
    read_spec last{};
    for (long i = 0; i < n_pairs; ++i) {
        read_spec l{};
        const bool dup = i > 0 && rng.next() % 20 == 0;
        if (dup) {
            l = last;
        } else {
            l.tid = (int32_t)(rng.next() & 1);
            pos[l.tid] += (int32_t)(rng.next() % 240);
            l.pos = pos[l.tid];
            l.isize = 200 + (int32_t)(rng.next() % 200);
            l.lib = (uint8_t)(rng.next() & 1);
        }
        l.pair = (uint32_t)i;
        const bool rev = rng.next() & 1;
        l.flag = (uint16_t)(1 | 2 | 64 | (rev ? 16 : 32));
        l.mpos = l.pos + l.isize - 100;
        read_spec r = l;
        r.flag = (uint16_t)(1 | 2 | 128 | (rev ? 32 : 16));
        r.pos = l.mpos;
        r.mpos = l.pos;
        r.isize = -l.isize;
        v.push_back(l);
        v.push_back(r);
        last = l;
    }
    return v;
}

void write_bam(const std::string& path, const std::vector<read_spec>& specs, const std::vector<uint32_t>& order,
               const char* sort_order)
{
    bench_bam_out out(path, {{"chr1", 248956422u}, {"chr2", 242193529u}}, 3, sort_order,
                      "@RG\tID:rg1\tSM:s1\tLB:lib1\n@RG\tID:rg2\tSM:s1\tLB:lib2\n");
    bench_read rd;
    rd.mapq = 60;
    rd.cigar = {bam_cigar_gen(100, BAM_CIGAR_MATCH)};
    rd.seq.resize(100);
    rd.qual.resize(100);
    for (uint32_t i : order) {
        const read_spec& r = specs[i];
        rd.name = "HWI-ST1234:8:" + std::to_string(r.pair);
        rd.tid = rd.mtid = r.tid;
        rd.pos = r.pos;
        rd.mpos = r.mpos;
        rd.isize = r.isize;
        rd.flag = r.flag;
        // Bases and qualities from the read's own seed: the same in both files.
        sim_rng bases{r.pair * 2 + (r.flag & 128 ? 1 : 0) + (uint64_t)r.pos * 7919};
        for (int k = 0; k < 100; k += 2) {
            rd.seq[(size_t)k] = "ACGT"[bases.next() & 3];
            rd.seq[(size_t)k + 1] = "ACGT"[bases.next() & 3];
        }
        for (int k = 0; k < 100; ++k)
            rd.qual[(size_t)k] = (char)(k < 80 ? 30 + bases.next() % 11 : 2 + bases.next() % 39);
        rd.aux.clear();
        bench_tag(rd.aux, "RG", r.lib ? "rg2" : "rg1");
        bench_tag(rd.aux, "NM", (uint8_t)(bases.next() % 5));
        out.write(rd);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const long n_records = argc > 1 ? std::atol(argv[1]) : 2000000;
    const std::string sorted = bench_path("rmdup_bench.srt.bam"), byname = bench_path("rmdup_bench.name.bam"),
                      copy = bench_path("rmdup_bench.copy.bam"), out = bench_path("rmdup_bench.out.bam");

    const std::vector<read_spec> specs = make_specs(n_records / 2);
    std::vector<uint32_t> order(specs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    write_bam(byname, specs, order, "queryname");
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return specs[a].tid != specs[b].tid ? specs[a].tid < specs[b].tid : specs[a].pos < specs[b].pos;
    });
    write_bam(sorted, specs, order, "coordinate");
    std::printf("records: %zu paired 100-base reads\n", specs.size());

    long n = 0;
    auto run = [](int (*entry)(int, char**), const std::vector<std::string>& args) {
        return [=] { return bench_entry(entry, args) == 0; };
    };
    const bench_timing rd = bench_best_of(2, [&] { n = bench_read_records(sorted); });
    const bench_timing rw = bench_best_of(2, [&] { bench_copy_records(sorted, copy); });
    const bench_timing rw_name = bench_best_of(2, [&] { bench_copy_records(byname, copy); });
    const bench_timing fs = bench_best_of(2, run(bam_flagstat, {"flagstat", sorted}));
    const bench_timing pe = bench_best_of(2, run(bam_rmdup, {"rmdup", sorted, out}));
    const long kept_pe = bench_read_records(out);
    const bench_timing se = bench_best_of(2, run(bam_rmdup, {"rmdup", "-S", sorted, out}));
    const long kept_se = bench_read_records(out);
    const bench_timing fm = bench_best_of(2, run(bam_mating, {"fixmate", byname, out}));

    const double r = (double)n;
    bench_time_table("records/s", {{"BAM read", rd, r},
                                   {"BAM read + write (sorted)", rw, r},
                                   {"BAM read + write (by name)", rw_name, r},
                                   {"flagstat", fs, r},
                                   {"rmdup", pe, r},
                                   {"rmdup -S", se, r},
                                   {"fixmate", fm, r}});
    std::printf("rmdup kept %ld of %ld records, rmdup -S %ld\n", kept_pe, n, kept_se);
    bench_ratio("flagstat / read", fs, rd, "at most 1.2");
    bench_ratio("rmdup / (read + write)", pe, rw, "at most 1.5");
    bench_ratio("rmdup -S / (read + write)", se, rw, "at most 1.5");
    bench_ratio("fixmate / (read + write)", fm, rw_name, "at most 1.5");
    bench_remove({sorted, byname, copy, out});
    return 0;
}
