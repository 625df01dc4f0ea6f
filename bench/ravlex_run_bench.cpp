// ravlex_run_bench [megabases] [coverage]: a whole copy-number run on a generated tumour/normal
// pair of BAM files (single 100-base reads with varied qualities and an NM tag, 30x by default,
// over two chromosomes of 25 Mb): read counting of both, GC content from the FASTA files, GC and
// control normalisation, segmentation, copy numbers and the output tables, in 10 kb windows.
// Printed next to the time of reading both BAMs once (records decoded into one reused record)
// and of segmenting the run's ratio profile; target: the run within 2x of that read time plus
// the segmentation time. The tumour carries a gain (3 copies) on chr1 and a loss (1 copy) on
// chr2; the lines of calls show what the run found. Scratch files go to $BENCH_DIR (default
// /tmp) and are removed (kept when $BENCH_KEEP is set).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bgzf.h"
#include "bam/sam.h"
#include "ravlex/Segmentation.h"
#include "ravlex/main_ravlex.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return (double)(next() >> 11) / 9007199254740992.0; }
    int poisson(double lambda)
    {
        const double limit = std::exp(-lambda);
        double prod = unit();
        int k = 0;
        while (prod > limit) {
            prod *= unit();
            k++;
        }
        return k;
    }
};

const int kChromosomes = 2;
const int kReadLength = 100;

struct genome {
    int length;                           // per chromosome
    std::vector<std::vector<double>> gc;  // per chromosome, per 20 kb block
};

double gc_bias(double gc)
{
    const double d = gc - 0.46;
    return 1 + 1.2 * d - 10 * d * d;
}

// Tumour copies at a position: a gain on chr1 from 20 % to 40 %, a loss on chr2 from 50 % to 65 %.
int copies(const genome& g, int chr, int pos, bool tumour)
{
    if (!tumour) return 2;
    if (chr == 0 && pos >= g.length / 5 && pos < g.length / 5 * 2) return 3;
    if (chr == 1 && pos >= g.length / 2 && pos < g.length / 20 * 13) return 1;
    return 2;
}

void write_reference(const std::string& dir, genome& g, rng& r)
{
    mkdir((dir + "/chrs").c_str(), 0777);
    std::ofstream len(dir + "/chr.len");
    std::string line;
    for (int c = 0; c < kChromosomes; c++) {
        const std::string name = "chr" + std::to_string(c + 1);
        len << name << "\t" << g.length << "\n";
        g.gc.emplace_back(g.length / 20000 + 1);
        for (double& v : g.gc.back()) v = 0.36 + 0.2 * r.unit();
        FILE* f = std::fopen((dir + "/chrs/" + name + ".fa").c_str(), "w");
        std::fprintf(f, ">%s\n", name.c_str());
        for (int at = 0; at < g.length; at += 60) {
            line.clear();
            for (int i = at; i < at + 60 && i < g.length; i++) {
                const double p = g.gc.back()[i / 20000], u = r.unit();
                line.push_back(u < p / 2 ? 'G' : u < p ? 'C' : u < p + (1 - p) / 2 ? 'A' : 'T');
            }
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), f);
        }
        std::fclose(f);
    }
}

long write_bam(const std::string& path, const genome& g, double coverage, bool tumour, rng& r)
{
    bam_header* h = bam_header_init();
    std::string text = "@HD\tVN:1.4\tSO:coordinate\n";
    h->n_targets = kChromosomes;
    h->target_name = static_cast<char**>(std::malloc(kChromosomes * sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(kChromosomes * sizeof(uint32_t)));
    for (int c = 0; c < kChromosomes; c++) {
        const std::string name = "chr" + std::to_string(c + 1);
        text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(g.length) + "\n";
        h->target_name[c] = strdup(name.c_str());
        h->target_len[c] = (uint32_t)g.length;
    }
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) {
        std::perror(path.c_str());
        std::exit(1);
    }
    bgzf_mt(fp, 4, 256);
    bam_header_write(fp, h);
    bam1* b = bam_new1();
    long n = 0;
    static const uint8_t codes[4] = {1, 2, 4, 8};
    for (int c = 0; c < kChromosomes; c++) {
        for (int pos = 0; pos + kReadLength <= g.length; pos++) {
            const double lambda =
                coverage / kReadLength * gc_bias(g.gc[c][pos / 20000]) * copies(g, c, pos, tumour) / 2;
            for (int k = r.poisson(lambda); k > 0; k--) {
                char name[32];
                const int nl = std::snprintf(name, sizeof name, "r%ld", n);
                bam1_core& core = b->core;
                core.tid = c;
                core.pos = pos;
                core.mtid = -1;
                core.mpos = -1;
                core.isize = 0;
                core.mapq = 60;
                core.flag = (uint16_t)(r.next() & 1 ? BAM_FLAG_REVERSE : 0);
                core.l_qname = (uint8_t)(nl + 1);
                core.n_cigar = 1;
                core.l_qseq = kReadLength;
                const int32_t data_len = core.l_qname + 4 + (kReadLength + 1) / 2 + kReadLength;
                bam_reserve1(b, data_len);
                std::memcpy(b->data, name, (size_t)nl + 1);
                bam_cigar_set(bam1_cigar(b), 0, bam_cigar_gen(kReadLength, 0));
                core.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)(pos + kReadLength));
                uint8_t* seq = bam1_seq(b);
                for (int i = 0; i < kReadLength; i += 2) {
                    const uint64_t x = r.next();
                    seq[i / 2] = (uint8_t)(codes[x & 3] << 4 | codes[(x >> 2) & 3]);
                }
                // Qualities that vary as real ones do (they decide how much the BAM reader inflates).
                uint8_t* qual = bam1_qual(b);
                for (int i = 0; i < kReadLength; i += 8) {
                    uint64_t x = r.next();
                    for (int j = i; j < i + 8 && j < kReadLength; j++, x >>= 8) qual[j] = (uint8_t)(2 + (x & 0xff) % 39);
                }
                b->data_len = data_len;
                const uint8_t nm = (uint8_t)(r.next() % 4);
                bam_aux_append(b, "NM", 'C', 1, &nm);
                bam_write1(fp, b);
                n++;
            }
        }
    }
    bam_free1(b);
    bam_header_destroy(h);
    if (bgzf_close(fp) != 0) {
        std::fprintf(stderr, "close failed\n");
        std::exit(1);
    }
    return n;
}

double plain_read(const std::string& path)
{
    const auto t0 = clock_type::now();
    samfile* in = samopen(path.c_str(), "rb", nullptr);
    bam1* b = bam_new1();
    while (samread(in, b) >= 0) {
    }
    bam_free1(b);
    samclose(in);
    return seconds_since(t0);
}

// Runs f with standard output sent to /dev/null: the tool prints its progress there.
template <typename F> double quiet(F f)
{
    std::fflush(stdout);
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    const auto t0 = clock_type::now();
    f();
    const double t = seconds_since(t0);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    const long megabases = argc > 1 ? std::atol(argv[1]) : 50;
    const double coverage = argc > 2 ? std::atof(argv[2]) : 30;
    const char* base = std::getenv("BENCH_DIR");
    const std::string dir = std::string(base ? base : "/tmp") + "/ravlex_run_bench." + std::to_string(getpid());
    mkdir(dir.c_str(), 0777);
    mkdir((dir + "/out").c_str(), 0777);

    genome g;
    g.length = (int)(megabases * 1000000 / kChromosomes);
    rng r{5};
    const auto t0 = clock_type::now();
    write_reference(dir, g, r);
    const long tumourReads = write_bam(dir + "/tumour.bam", g, coverage, true, r);
    const long normalReads = write_bam(dir + "/normal.bam", g, coverage, false, r);
    std::printf("generated %ld Mb, %ld + %ld reads of %d bases (%.0fx) in %.1f s\n", megabases, tumourReads, normalReads,
                kReadLength, coverage, seconds_since(t0));

    const double read = plain_read(dir + "/tumour.bam") + plain_read(dir + "/normal.bam");

    std::ofstream(dir + "/config.txt") << "[general]\nchrLenFile = " << dir << "/chr.len\nchrFiles = " << dir
                                       << "/chrs\nwindow = 10000\nploidy = 2\nsex = XX\noutputDir = " << dir
                                       << "/out\nforceGCcontentNormalization = 1\n"
                                          "[sample]\nmateFile = "
                                       << dir << "/tumour.bam\ninputFormat = BAM\nmateOrientation = 0\n"
                                       << "[control]\nmateFile = " << dir
                                       << "/normal.bam\ninputFormat = BAM\nmateOrientation = 0\n";
    const std::string config = dir + "/config.txt";
    std::vector<char*> args = {const_cast<char*>("ravlex"), const_cast<char*>("-conf"), const_cast<char*>(config.c_str())};
    int status = 0;
    const double run = quiet([&] { status = main_ravlex(3, args.data()); });
    if (status != 0) {
        std::fprintf(stderr, "the run failed with status %d\n", status);
        return 1;
    }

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
    const double segmentation = quiet([&] {
        for (const auto& entry : ratios) {
            std::vector<int> breakpoints;
            calculateBreakpoints_general(0.8, (int)entry.second.size(), entry.second, breakpoints, 0, 2);
        }
    });

    std::ifstream aberrations(dir + "/out/tumour.bam_Aberrs");
    std::string calls;
    while (std::getline(aberrations, line)) calls += "  " + line + "\n";
    std::printf("calls (planted: chr1 %d-%d copy number 3, chr2 %d-%d copy number 1):\n%s", g.length / 5, g.length / 5 * 2,
                g.length / 2, g.length / 20 * 13, calls.c_str());
    std::printf("whole ravlex run (count both BAMs, GC from FASTA, GC + control normalisation, segmentation, calls, "
                "tables): %.2f s\n",
                run);
    std::printf("reading both BAMs once: %.2f s; segmentation: %.2f s; run / (read + segmentation) = %.2f (target: "
                "within 2)\n",
                read, segmentation, run / (read + segmentation));

    if (std::getenv("BENCH_KEEP")) return 0;  // leave the data for a closer look
    nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return 0;
}
