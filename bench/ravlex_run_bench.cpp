// ravlex_run_bench [megabases] [coverage]: a whole copy-number run on a generated tumour/normal
// pair of BAM files (single 100-base reads with varied qualities and an NM tag, 30x by default,
// over two chromosomes of 25 Mb, the planted events of tests/tools/cnv_sim.h in a pure tumour):
// read counting of both, GC content from the FASTA files, GC and control normalisation,
// segmentation, copy numbers and the output tables, in 10 kb windows. Printed next to the time of
// reading both BAMs once (records decoded into one reused record) and of segmenting the run's
// ratio profile; target: the run within 2x of that read time plus the segmentation time. The
// lines of calls show what the run found next to what was planted. Scratch files go to
// $BENCH_DIR (default /tmp) and are removed (kept when $BENCH_KEEP is set).
#include "bench_util.h"
#include "cnv_sim.h"
#include "ravlex/Segmentation.h"
#include "ravlex/main_ravlex.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

long write_bam(const std::string& path, const cnv_options& o, const std::vector<cnv_chromosome>& chrs, bool tumour)
{
    std::vector<std::pair<std::string, uint32_t>> refs;
    for (const cnv_chromosome& c : chrs) refs.push_back({c.name, (uint32_t)c.seq.size()});
    bench_bam_out out(path, refs, 4);
    sim_rng reads = cnv_sample_rng(o, tumour), quals{o.seed * 2 + 7};
    bench_read r;
    r.mapq = 60;
    r.cigar = {bam_cigar_gen((uint32_t)o.read_length, BAM_CIGAR_MATCH)};
    r.qual.resize((size_t)o.read_length);
    long n = 0;
    for (size_t c = 0; c < chrs.size(); c++)
        cnv_simulate(reads, o, chrs[c], tumour, [&](const cnv_read& rd) {
            r.name = (tumour ? "t" : "n") + std::to_string(n++);
            r.tid = (int32_t)c;
            r.pos = rd.start;
            r.flag = rd.reverse ? BAM_FLAG_REVERSE : 0;
            r.seq = rd.seq;
            // Qualities that vary as real ones do (they decide how much the BAM reader inflates).
            for (int i = 0; i < o.read_length; i += 8) {
                uint64_t x = quals.next();
                for (int j = i; j < i + 8 && j < o.read_length; j++, x >>= 8)
                    r.qual[(size_t)j] = (char)(2 + (x & 0xff) % 39);
            }
            r.aux.clear();
            bench_tag(r.aux, "NM", (uint8_t)(quals.next() % 4));
            out.write(r);
        });
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    const long megabases = argc > 1 ? std::atol(argv[1]) : 50;
    const double coverage = argc > 2 ? std::atof(argv[2]) : 30;
    const std::string dir = bench_path("ravlex_run_bench." + std::to_string(getpid()));
    mkdir(dir.c_str(), 0777);
    mkdir((dir + "/out").c_str(), 0777);

    cnv_options o;
    o.chromosomes = 2;
    o.length = (int)(megabases * 1000000 / o.chromosomes);
    o.coverage = coverage;
    o.purity = 1;
    o.seed = 5;
    const double t0 = bench_now();
    const std::vector<cnv_chromosome> chrs = cnv_make_genome(o);
    std::string failed;
    if (!cnv_write_reference(dir, chrs, &failed)) bench_die("cannot write " + failed);
    const long tumour_reads = write_bam(dir + "/tumour.bam", o, chrs, true);
    const long normal_reads = write_bam(dir + "/normal.bam", o, chrs, false);
    std::printf("generated %ld Mb, %ld + %ld reads of %d bases (%.0fx) in %.1f s\n", megabases, tumour_reads,
                normal_reads, o.read_length, coverage, bench_now() - t0);

    const bench_timing read = bench_time([&] {
        bench_read_records(dir + "/tumour.bam");
        bench_read_records(dir + "/normal.bam");
    });

    std::ofstream(dir + "/config.txt") << "[general]\nchrLenFile = " << dir << "/chr.len\nchrFiles = " << dir
                                       << "/chrs\nwindow = 10000\nploidy = 2\nsex = XX\noutputDir = " << dir
                                       << "/out\nforceGCcontentNormalization = 1\n"
                                          "[sample]\nmateFile = "
                                       << dir << "/tumour.bam\ninputFormat = BAM\nmateOrientation = 0\n"
                                       << "[control]\nmateFile = " << dir
                                       << "/normal.bam\ninputFormat = BAM\nmateOrientation = 0\n";
    const std::string config = dir + "/config.txt";
    std::vector<char*> args = {const_cast<char*>("ravlex"), const_cast<char*>("-conf"),
                               const_cast<char*>(config.c_str())};
    int status = 0;
    const bench_timing run = bench_time([&] {
        bench_silence quiet;  // the tool prints its progress
        status = main_ravlex(3, args.data());
    });
    if (status != 0) bench_die("the run failed with status " + std::to_string(status));

    // The run's ratio profile, segmented again on its own.
    std::map<std::string, std::vector<float>> ratios;
    std::ifstream table(dir + "/out/tumour.bam_ratio.txt");
    std::string line, chr, start, ratio;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::getline(fields, chr, '\t');
        std::getline(fields, start, '\t');
        std::getline(fields, ratio, '\t');
        ratios[chr].push_back(std::stof(ratio));
    }
    const bench_timing segmentation = bench_time([&] {
        bench_silence quiet;
        for (const auto& entry : ratios) {
            std::vector<int> breakpoints;
            calculateBreakpoints_general(0.8, (int)entry.second.size(), entry.second, breakpoints, 0, 2);
        }
    });

    std::printf("planted (chromosome, start, end, copy number, genotype, somatic or germline):\n");
    std::ifstream truth(dir + "/truth.txt");
    while (std::getline(truth, line)) std::printf("  %s\n", line.c_str());
    std::printf("calls:\n");
    std::ifstream aberrations(dir + "/out/tumour.bam_Aberrs");
    while (std::getline(aberrations, line)) std::printf("  %s\n", line.c_str());
    const bench_table t(52, {{"wall s", 8, 2}, {"CPU s", 8, 2}});
    t.row("whole ravlex run (counting to tables)", {run.wall, run.cpu});
    t.row("reading both BAMs once", {read.wall, read.cpu});
    t.row("segmentation of the ratio profile", {segmentation.wall, segmentation.cpu});
    std::printf("run / (read + segmentation) = %.2f wall (target: within 2)\n",
                run.wall / (read.wall + segmentation.wall));

    if (std::getenv("BENCH_KEEP")) return 0;  // leave the data for a closer look
    nftw(
        dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}
