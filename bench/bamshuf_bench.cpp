// Grouping by name: the bamshuf command (its default 64 temporary files, and 16) on a generated
// BAM of paired 100-base reads in random order, next to sort -n of the same file (one thread,
// -m 768M) and to the floor of reading and writing it once. Peak memory is the child's maximum
// resident set size.
//
// Usage: bamshuf_bench [reads]   (default 2000000; scratch files in $BENCH_DIR or /tmp)
//        BAMSHUF_BENCH_KEEP=1 keeps the input (bamshuf_bench_in.bam) for further runs.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bgzf.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bamshuf_bench: %s\n", what);
    std::exit(1);
}

// Pairs on 24 references; the two mates of a pair lie far apart in the file, as in a coordinate
// sorted input.
void generate(const std::string& path, long n_reads)
{
    const int n_ref = 24;
    std::mt19937_64 rng(11);
    bam_header* h = bam_header_init();
    std::string text = "@HD\tVN:1.4\tSO:coordinate\n";
    h->n_targets = n_ref;
    h->target_name = static_cast<char**>(std::calloc(n_ref, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(n_ref, sizeof(uint32_t)));
    for (int k = 0; k < n_ref; ++k) {
        std::string name = "chr" + std::to_string(k + 1);
        h->target_name[k] = strdup(name.c_str());
        h->target_len[k] = 250000000u - 8000000u * (uint32_t)k;
        text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(h->target_len[k]) + "\n";
    }
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();

    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp || bgzf_mt(fp, 4, 256) != 0 || bam_header_write(fp, h) != 0) die("cannot write the input");
    const int len = 100;
    const char qual_alphabet[] = "??@@@AAABBBCCCCDDDDEEEEFFFFFGGGGGHHHHHIIIIIII###+05:";
    bam1* b = bam_new1();
    std::vector<uint8_t> data;
    const long n_pairs = (n_reads + 1) / 2;
    for (long i = 0; i < n_reads; ++i) {
        // Mate 2 of pair p comes n_pairs records after mate 1.
        const long tmpl = i < n_pairs ? i : i - n_pairs;
        const bool second = i >= n_pairs;
        const uint64_t r = rng();
        std::string name = "HWI-ST1234:8:1101:" + std::to_string((uint64_t)(tmpl * 2654435761u) % 1000003u) + ":" +
                           std::to_string(tmpl % 20011);
        bam1_core& c = b->core;
        c.tid = (int32_t)((r >> 8) % n_ref);
        c.pos = (int32_t)((r >> 20) % (h->target_len[c.tid] - 1000));
        c.mapq = 60;
        c.flag = (uint16_t)(BAM_FLAG_PAIRED | (second ? BAM_FLAG_READ2 : BAM_FLAG_READ1) | ((r >> 4) & 1 ? 0x10 : 0));
        c.n_cigar = 1;
        c.l_qseq = len;
        c.mtid = c.tid;
        c.mpos = c.pos;
        c.isize = 0;
        c.l_qname = (uint8_t)(name.size() + 1);
        c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)c.pos + len);
        data.assign(name.begin(), name.end());
        data.push_back(0);
        const uint32_t cig = bam_cigar_gen(len, BAM_CIGAR_MATCH);
        data.insert(data.end(), (const uint8_t*)&cig, (const uint8_t*)&cig + 4);
        for (int k = 0; k < len / 2; ++k) data.push_back((uint8_t)((1 << (rng() % 4)) << 4 | 1 << (rng() % 4)));
        for (int k = 0; k < len; ++k) data.push_back((uint8_t)(qual_alphabet[rng() % (sizeof qual_alphabet - 1)] - 33));
        if (bam_reserve1(b, (int32_t)data.size()) < 0) die("out of memory");
        std::memcpy(b->data, data.data(), data.size());
        b->data_len = (int32_t)data.size();
        b->l_aux = 0;
        if (bam_write1(fp, b) < 0) die("cannot write the input");
    }
    bam_free1(b);
    if (bgzf_close(fp) != 0) die("cannot write the input");
    bam_header_destroy(h);
}

// Reading every record and writing it once at level 1: what any regrouping must at least do.
double recompress(const std::string& in, const std::string& out)
{
    const double t0 = now();
    bgzf_stream* fi = bgzf_open(in.c_str(), "r");
    bam_header* h = fi ? bam_header_read(fi) : nullptr;
    bgzf_stream* fo = bgzf_open(out.c_str(), "w1");
    if (!h || !fo || bam_header_write(fo, h) != 0) die("cannot recompress");
    bam1* b = bam_new1();
    while (bam_read1(fi, b) >= 0)
        if (bam_write1(fo, b) < 0) die("cannot recompress");
    if (bgzf_close(fo) != 0) die("cannot recompress");
    bgzf_close(fi);
    bam_free1(b);
    bam_header_destroy(h);
    return now() - t0;
}

// Runs fn in a forked child, so that this process stays small: a spawned child's peak memory
// starts from its parent's size.
template <class Fn>
void in_child(Fn fn)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        fn();
        std::fflush(stdout);
        _exit(0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a helper process failed");
}

struct child_run {
    double seconds;
    double peak_mb;
};

child_run run_corvane(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(CORVANE_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double t0 = now();
    pid_t pid;
    if (posix_spawn(&pid, CORVANE_BIN, nullptr, nullptr, argv.data(), environ) != 0) die("cannot start Corvane");
    int st = 0;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) die("a command failed");
    return {now() - t0, ru.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv)
{
    const long n_reads = argc > 1 ? std::atol(argv[1]) : 2000000;
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    const std::string in = dir + "/bamshuf_bench_in.bam", out = dir + "/bamshuf_bench_out";
    const double t0 = now();
    in_child([&] { generate(in, n_reads); });
    std::printf("input: %ld 100-base reads in pairs, generated in %.1f s\n", n_reads, now() - t0);
    const double t1 = now();
    in_child([&] { recompress(in, out + ".bam"); });
    const double floor = now() - t1;
    std::printf("%-22s %10s %12s %8s %10s\n", "run", "seconds", "reads/s", "x floor", "peak MB");
    std::printf("%-22s %10.2f %12.0f %8.2f %10s\n", "read + write once", floor, n_reads / floor, 1.0, "-");
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"bamshuf (-n 64)", {"bamshuf", in, out}},
        {"bamshuf -n 16", {"bamshuf", "-n", "16", in, out}},
        {"sort -n (-m 768M)", {"sort", "-n", in, out}},
    };
    for (const auto& run : runs) {
        const child_run r = run_corvane(run.second);
        std::printf("%-22s %10.2f %12.0f %8.2f %10.0f\n", run.first.c_str(), r.seconds, n_reads / r.seconds,
                    r.seconds / floor, r.peak_mb);
        std::fflush(stdout);
    }
    if (!std::getenv("BAMSHUF_BENCH_KEEP")) std::remove(in.c_str());
    std::remove((out + ".bam").c_str());
    return 0;
}
