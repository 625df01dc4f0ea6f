// ravlex_counting_bench [reads] [fasta megabases]: the copy-number tool's input stages.
//   - counting a generated BAM of 100-base paired reads (2,000,000 by default, two chromosomes
//     of 50 Mb) into 1 kb windows, single-end and as FR pairs, next to a plain read of the same
//     BAM in one run (records decoded into one reused record); target: counting within 2x of
//     the plain read;
//   - the GC-content and non-N profiles of a generated FASTA file (50 Mb by default, 60 bases per
//     line) in 1 kb windows.
// Scratch files go to $BENCH_DIR (default /tmp) and are removed at the end.
#include "bench_util.h"
#include "ravlex/CNAssigner.h"
#include "ravlex/GenomeAnalyzer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const int kChrLength = 50000000;

void write_bam(const std::string& path, long reads)
{
    bench_bam_out out(path, {{"chr1", kChrLength}, {"chr2", kChrLength}}, 4, "coordinate",
                      "@RG\tID:rg1\tSM:sample1\tLB:lib1\n");
    sim_rng r{7};
    bench_read rd;
    const long per_chromosome = (reads + 1) / 2;
    long written = 0;
    for (int tid = 0; tid < 2; tid++) {
        int32_t pos = 10000;
        const int gap = (int)(2LL * (kChrLength - 20000) / per_chromosome);
        for (long i = 0; i < per_chromosome && written < reads; i += 2) {
            pos += r.range(0, gap);
            const int32_t mpos = pos + r.range(100, 400);
            for (int mate = 0; mate < 2 && written < reads; ++mate, ++written) {
                bench_pair_mate(r, rd, written, tid, mate ? mpos : pos, mate ? pos : mpos, mate == 0);
                out.write(rd);
            }
        }
    }
}

// Random bases, upper and lower case, with a run of N now and then, like assembly gaps.
std::string gc_profile_bases(long bases)
{
    sim_rng r{11};
    std::string s((size_t)bases, 'N');
    for (long i = 0; i < bases; i++)
        if ((i / 100000) % 50 != 7) s[(size_t)i] = "ACGTacgt"[r.next() & 7];
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const long reads = argc > 1 ? std::atol(argv[1]) : 2000000;
    const long megabases = argc > 2 ? std::atol(argv[2]) : 50;
    const std::string bam = bench_path("ravlex_counting_bench.bam"), lengths = bench_path("ravlex_counting_bench.len");
    const std::string fasta_dir = bench_path("ravlex_counting_bench_fa");

    write_bam(bam, reads);
    FILE* f = std::fopen(lengths.c_str(), "w");
    if (!f) bench_die("cannot write " + lengths);
    std::fprintf(f, "chr1\t%d\nchr2\t%d\n", kChrLength, kChrLength);
    std::fclose(f);

    long records = 0;
    const bench_timing read = bench_best_of(3, [&] { records = bench_read_records(bam); });
    auto count = [&](const char* orientation) {
        return [&, orientation] {
            bench_silence quiet;  // the counting prints its progress
            GenomeAnalyzer a;
            a.getCN(bam, "BAM", orientation, lengths, 1000, -1);
        };
    };
    const bench_timing single = bench_best_of(3, count("0"));
    const bench_timing pairs = bench_best_of(3, count("FR"));

    mkdir(fasta_dir.c_str(), 0755);
    const std::string bases = gc_profile_bases(megabases * 1000000);
    if (!bench_write_fasta(fasta_dir + "/1.fa", {{"1 generated", &bases}})) bench_die("cannot write the FASTA file");
    const bench_timing gc = bench_best_of(3, [&] {
        CNAssignerChr chr(1000, (int)(megabases * 1000000), "1");
        chr.fillCGprofile(fasta_dir);
    });

    std::printf("records: %ld of 100 bases, paired, on 2 x 50 Mb\n", records);
    const double r = (double)records;
    bench_time_table(
        "reads/s",
        {{"BAM plain read", read, r}, {"counting, single-end", single, r}, {"counting, FR pairs", pairs, r}});
    bench_ratio("counting single-end / plain read", single, read, "at most 2");
    bench_ratio("counting FR pairs / plain read", pairs, read, "at most 2");
    std::printf("fillCGprofile, %ld Mb FASTA: %.1f Mb/s (%.2f s)\n", megabases, megabases / gc.wall, gc.wall);

    bench_remove({bam, lengths, fasta_dir + "/1.fa"});
    rmdir(fasta_dir.c_str());
    return 0;
}
