// ravlex_counting_bench [reads] [fasta megabases]: the copy-number tool's input stages.
//   - counting a generated BAM of 100-base paired reads (2,000,000 by default, two chromosomes
//     of 50 Mb) into 1 kb windows, single-end and as FR pairs, next to a plain read of the same
//     BAM in one run (records decoded into one reused record); target: counting within 2x of
//     the plain read;
//   - the GC-content and non-N profiles of a generated FASTA file (50 Mb by default, 60 bases per
//     line) in 1 kb windows.
// Scratch files go to $BENCH_DIR (default /tmp) and are removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bgzf.h"
#include "bam/sam.h"
#include "ravlex/CNAssigner.h"
#include "ravlex/GenomeAnalyzer.h"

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
    int range(int lo, int hi) { return lo + (int)(next() % (uint64_t)(hi - lo + 1)); }
};

const int kChrLength = 50000000;

bam_header* make_header()
{
    bam_header* h = bam_header_init();
    const std::string text = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kChrLength) +
                             "\n@SQ\tSN:chr2\tLN:" + std::to_string(kChrLength) + "\n";
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();
    h->n_targets = 2;
    h->target_name = static_cast<char**>(std::malloc(2 * sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    h->target_name[0] = strdup("chr1");
    h->target_name[1] = strdup("chr2");
    h->target_len[0] = h->target_len[1] = kChrLength;
    return h;
}

// One mate of a proper FR pair: 100M, random bases and qualities, NM and RG tags.
void make_read(rng& r, bam1* b, long index, int tid, int32_t pos, int32_t mpos, bool first)
{
    const int len = 100;
    char name[32];
    const int nl = std::snprintf(name, sizeof name, "HWI-ST%04d:%ld", (int)(index % 9000), index / 2);
    bam1_core& c = b->core;
    c.tid = c.mtid = tid;
    c.pos = pos;
    c.mpos = mpos;
    c.mapq = (uint8_t)r.range(0, 60);
    c.l_qname = (uint8_t)(nl + 1);
    c.flag = (uint16_t)(BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR |
                        (first ? BAM_FLAG_READ1 | BAM_FLAG_MATE_REVERSE : BAM_FLAG_READ2 | BAM_FLAG_REVERSE));
    c.n_cigar = 1;
    c.l_qseq = len;
    c.isize = first ? mpos + len - pos : -(pos + len - mpos);
    const int32_t data_len = c.l_qname + 4 + (len + 1) / 2 + len;
    bam_reserve1(b, data_len + 64);
    std::memcpy(b->data, name, (size_t)nl + 1);
    bam_cigar_set(bam1_cigar(b), 0, bam_cigar_gen(len, 0));
    c.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)(pos + len));
    uint8_t* seq = bam1_seq(b);
    static const uint8_t codes[4] = {1, 2, 4, 8};
    for (int i = 0; i < len; i += 2) seq[i / 2] = (uint8_t)(codes[r.next() & 3] << 4 | codes[r.next() & 3]);
    uint8_t* q = bam1_qual(b);
    for (int i = 0; i < len; ++i) q[i] = (uint8_t)r.range(2, 40);
    b->data_len = data_len;
    const uint8_t nm = (uint8_t)r.range(0, 4);
    bam_aux_append(b, "NM", 'C', 1, &nm);
    bam_aux_append(b, "RG", 'Z', 4, reinterpret_cast<const uint8_t*>("rg1"));
}

void write_bam(const std::string& path, long reads)
{
    bam_header* h = make_header();
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) {
        std::perror(path.c_str());
        std::exit(1);
    }
    bgzf_mt(fp, 4, 256);
    bam_header_write(fp, h);
    rng r{7};
    bam1* b = bam_new1();
    const long perChromosome = (reads + 1) / 2;
    long written = 0;
    for (int tid = 0; tid < 2; tid++) {
        int32_t pos = 10000;
        const int gap = (int)(2LL * (kChrLength - 20000) / perChromosome);
        for (long i = 0; i < perChromosome && written < reads; i += 2) {
            pos += r.range(0, gap);
            const int32_t mpos = pos + r.range(100, 400);
            make_read(r, b, written, tid, pos, mpos, true);
            bam_write1(fp, b);
            if (++written < reads) {
                make_read(r, b, written, tid, mpos, pos, false);
                bam_write1(fp, b);
                ++written;
            }
        }
    }
    bam_free1(b);
    bam_header_destroy(h);
    if (bgzf_close(fp) != 0) {
        std::fprintf(stderr, "close failed\n");
        std::exit(1);
    }
}

double plain_read(const std::string& path, long* records)
{
    const auto t0 = clock_type::now();
    samfile* in = samopen(path.c_str(), "rb", nullptr);
    bam1* b = bam_new1();
    long n = 0;
    while (samread(in, b) >= 0) ++n;
    bam_free1(b);
    samclose(in);
    *records = n;
    return seconds_since(t0);
}

// Runs f with standard output sent to /dev/null: the counting prints its progress there.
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

template <typename F> double best_of(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t = f();
        if (t < best) best = t;
    }
    return best;
}

void write_fasta(const std::string& path, long bases)
{
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(">1 generated\n", f);
    rng r{11};
    std::string line;
    for (long at = 0; at < bases; at += 60) {
        line.clear();
        for (long i = at; i < at + 60 && i < bases; i++) {
            // Runs of N now and then, like assembly gaps.
            line.push_back((i / 100000) % 50 == 7 ? 'N' : "ACGTacgt"[r.next() & 7]);
        }
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    const long reads = argc > 1 ? std::atol(argv[1]) : 2000000;
    const long megabases = argc > 2 ? std::atol(argv[2]) : 50;
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    const std::string bam = dir + "/ravlex_counting_bench.bam", lengths = dir + "/ravlex_counting_bench.len";
    const std::string fastaDir = dir + "/ravlex_counting_bench_fa";

    write_bam(bam, reads);
    FILE* f = std::fopen(lengths.c_str(), "w");
    std::fprintf(f, "chr1\t%d\nchr2\t%d\n", kChrLength, kChrLength);
    std::fclose(f);

    long records = 0;
    const double tRead = best_of(3, [&] { return plain_read(bam, &records); });
    const double tSingle = best_of(3, [&] {
        return quiet([&] {
            GenomeAnalyzer a;
            a.getCN(bam, "BAM", "0", lengths, 1000, -1);
        });
    });
    const double tPairs = best_of(3, [&] {
        return quiet([&] {
            GenomeAnalyzer a;
            a.getCN(bam, "BAM", "FR", lengths, 1000, -1);
        });
    });
    std::printf("records: %ld of 100 bases, paired, on 2 x 50 Mb\n", records);
    std::printf("BAM plain read:            %10.0f reads/s (%.2f s)\n", records / tRead, tRead);
    std::printf("counting, single-end:      %10.0f reads/s (%.2f s)  %.2fx the plain read (target <= 2x)\n",
                records / tSingle, tSingle, tSingle / tRead);
    std::printf("counting, FR pairs:        %10.0f reads/s (%.2f s)  %.2fx the plain read (target <= 2x)\n",
                records / tPairs, tPairs, tPairs / tRead);

    mkdir(fastaDir.c_str(), 0755);
    write_fasta(fastaDir + "/1.fa", megabases * 1000000);
    const double tGC = best_of(3, [&] {
        CNAssignerChr chr(1000, (int)(megabases * 1000000), "1");
        const auto t0 = clock_type::now();
        chr.fillCGprofile(fastaDir);
        return seconds_since(t0);
    });
    std::printf("fillCGprofile, %ld Mb FASTA: %8.1f Mb/s (%.2f s)\n", megabases, megabases / tGC, tGC);

    std::remove(bam.c_str());
    std::remove(lengths.c_str());
    std::remove((fastaDir + "/1.fa").c_str());
    rmdir(fastaDir.c_str());
    return 0;
}
