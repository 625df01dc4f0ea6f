// FASTA index throughput: index build, a whole 50 Mb sequence fetched, and 100,000 random
// 100-base regions, on a plain and a RAZF copy of the same reference; `cat` of the file and the
// faidx command printing the whole sequence are timed in the same run for comparison.
// Usage: faidx_bench [megabases]   (default 50; scratch files in $BENCH_DIR or /tmp)

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bam/faidx.h"
#include "bam/razf.h"
#include "bench_util.h"

namespace {

// Generates a FASTA reference, stores it as plain text and as RAZF, and puts both copies through
// the same index build, whole fetch and random fetches. The shell commands and the faidx command
// give times to set beside them. Scratch files must exist before any timing starts and are deleted
// at the end together with their indexes.
double run_shell(const std::string& cmd)
{
    double t = bench_now();
    // A failed command is only reported; its elapsed time is still returned.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return bench_now() - t;
}

std::string make_fasta(size_t bases)
{
    std::mt19937_64 rng(1);
    static const char letters[] = "ACGTACGTACGTACGTNacgt";
    std::string s = ">chr1 benchmark sequence\n";
    s.reserve(bases + bases / 60 + 1000);
    for (size_t i = 0; i < bases; ++i) {
        // The array's size includes its terminating NUL, so one is taken off: the draw is over 21
        // letters, of which one is N and four are lower case.
        s += letters[rng() % (sizeof letters - 1)];
        if (i % 60 == 59) s += '\n';
    }
    s += "\n>chr2\nACGTACGTAC\n";
    return s;
}

void bench_copy(const char* label, const std::string& path, int64_t bases)
{
    // Drops an index left beside the file, so that the one loaded below comes from the timed
    // build.
    std::remove((path + ".fai").c_str());
    double t = bench_now();
    if (fai_build(path.c_str()) != 0) return;
    double build = bench_now() - t;
    faidx* fai = fai_load(path.c_str());
    if (fai == nullptr) return;
    t = bench_now();
    int64_t len = 0;
    char* s = fai_fetch(fai, "chr1", &len);
    double whole = bench_now() - t;
    std::free(s);
    if (len != bases) std::fprintf(stderr, "whole fetch gave %lld bases\n", (long long)len);
    std::mt19937_64 rng(2);
    const int regions = 100000;
    int64_t total = 0;
    t = bench_now();
    for (int i = 0; i < regions; ++i) {
        // Offsets are 0-based while region strings are 1-based and inclusive: offset 0 becomes
        // chr1:1-100. Stopping 100 short of the end keeps each region whole, which needs a
        // sequence longer than 100 bases.
        int64_t beg = (int64_t)(rng() % (uint64_t)(bases - 100));
        std::string reg = "chr1:" + std::to_string(beg + 1) + "-" + std::to_string(beg + 100);
        char* r = fai_fetch(fai, reg.c_str(), &len);
        total += len;
        std::free(r);
    }
    double random = bench_now() - t;
    fai_destroy(fai);
    // Each region should give 100 bases, so the expected sum is 10,000,000; a mismatch is reported
    // but the timings are still printed.
    if (total != (int64_t)regions * 100) std::fprintf(stderr, "random fetches gave %lld bases\n", (long long)total);
    std::printf("%-6s build %.3f s (%.0f MB/s)  whole fetch %.3f s (%.0f MB/s)  100k regions %.3f s (%.0f /s)\n", label,
                build, bases / build / 1e6, whole, bases / whole / 1e6, random, regions / random);
}

}  // namespace

int main(int argc, char** argv)
{
    int64_t bases = (argc > 1 ? std::atoll(argv[1]) : 50) * 1000000LL;
    // The process id keeps the scratch files of simultaneous runs apart.
    std::string base = bench_path("faidx_bench_" + std::to_string(getpid()));
    std::string plain = base + ".fa", rz = base + ".rz.fa";
    std::string text = make_fasta((size_t)bases);
    FILE* fp = std::fopen(plain.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
    razf_file* w = razf_open(rz.c_str(), "w");
    // Pieces of 1 MiB keep the length within the int passed to the writer; the last piece is the
    // remainder.
    for (size_t at = 0; at < text.size(); at += 1 << 20) {
        razf_write(w, text.data() + at, (int)std::min<size_t>(1 << 20, text.size() - at));
    }
    razf_close(w);
    std::printf("reference: %lld bases in 60-base lines, %.1f MB plain\n", (long long)bases, text.size() / 1e6);

    run_shell("cat '" + plain + "' > /dev/null");  // warm the page cache
    double cat = run_shell("cat '" + plain + "' > /dev/null");
    // Reading from standard input avoids gzip's check of the file suffix, and the closing "true"
    // makes the shell succeed whatever status gzip returns.
    double zcat = run_shell("gzip -dcq < '" + rz + "' > /dev/null; true");
    std::printf("cat    %.3f s (%.0f MB/s)   gzip -dc of the RAZF copy %.3f s\n", cat, text.size() / cat / 1e6, zcat);
    bench_copy("plain", plain, bases);
    bench_copy("razf", rz, bases);
    double cmd = bench_corvane({"faidx", plain, "chr1"}).time.wall;
    std::printf("Corvane faidx <plain> chr1 > /dev/null: %.3f s\n", cmd);
    for (const std::string& f : {plain, rz}) {
        std::remove(f.c_str());
        std::remove((f + ".fai").c_str());
    }
    return 0;
}
