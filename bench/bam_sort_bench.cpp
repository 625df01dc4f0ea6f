// Sorting speed and memory: the sort command by coordinate and by name of a generated unsorted
// BAM file of 100-base reads, with -@ 1, 4 and 8 and -m 768M, next to the floor for any sort of
// the same file with the same threads: decompressing it and compressing it again. Peak memory is
// the child's maximum resident set size, the figure /usr/bin/time -v reports.
//
// Usage: bam_sort_bench [reads]   (default 10000000; scratch files in $BENCH_DIR or /tmp)
//        BAM_SORT_BENCH_THREADS="1 4 8" and BAM_SORT_BENCH_MEM=768M override the settings;
//        BAM_SORT_BENCH_KEEP=1 keeps the input (sort_bench_in.bam) for further runs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_sort.h"
#include "bam/bgzf.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bam_sort_bench: %s\n", what);
    std::exit(1);
}

// Paired 100-base reads on 24 references in random order; 2% unplaced. Qualities come from a
// skewed alphabet so that they compress about as real ones do.
void generate(const std::string& path, long n_reads)
{
    const int n_ref = 24;
    std::mt19937_64 rng(7);
    bam_header* h = bam_header_init();
    std::string text = "@HD\tVN:1.4\tSO:unsorted\n";
    h->n_targets = n_ref;
    h->target_name = static_cast<char**>(std::calloc(n_ref, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(n_ref, sizeof(uint32_t)));
    for (int k = 0; k < n_ref; ++k) {
        std::string name = "chr" + std::to_string(k + 1);
        h->target_name[k] = strdup(name.c_str());
        h->target_len[k] = 250000000u - 8000000u * (uint32_t)k;
        text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(h->target_len[k]) + "\n";
    }
    text += "@RG\tID:rg1\tSM:s1\tLB:lib1\n";
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();

    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp || bgzf_mt(fp, 8, 256) != 0 || bam_header_write(fp, h) != 0) die("cannot write the input");
    const int len = 100;
    const char qual_alphabet[] = "??@@@AAABBBCCCCDDDDEEEEFFFFFGGGGGHHHHHIIIIIII###+05:";
    bam1* b = bam_new1();
    std::vector<uint8_t> data;
    for (long i = 0; i < n_reads; ++i) {
        const long tmpl = i / 2;
        const bool second = i & 1;
        uint64_t r = rng();
        std::string name = "SRR0626." + std::to_string((uint64_t)(tmpl * 2654435761u) % 1000000007u) + ":" +
                           std::to_string(tmpl % 97);
        bam1_core& c = b->core;
        const bool unplaced = r % 50 == 0;
        c.tid = unplaced ? -1 : (int32_t)((r >> 8) % n_ref);
        c.pos = unplaced ? -1 : (int32_t)((r >> 20) % (h->target_len[c.tid] - 1000));
        c.mapq = unplaced ? 0 : 60;
        c.flag = (uint16_t)(BAM_FLAG_PAIRED | (second ? BAM_FLAG_READ2 : BAM_FLAG_READ1) |
                            (unplaced ? BAM_FLAG_UNMAPPED | BAM_FLAG_MATE_UNMAPPED : 0) | ((r >> 4) & 1 ? 0x10 : 0));
        c.n_cigar = unplaced ? 0 : 1;
        c.l_qseq = len;
        c.mtid = c.tid;
        c.mpos = c.pos;
        c.isize = 0;
        c.l_qname = (uint8_t)(name.size() + 1);
        c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)c.pos + (unplaced ? 1 : len));
        data.assign(name.begin(), name.end());
        data.push_back(0);
        if (!unplaced) {
            uint32_t cig = bam_cigar_gen(len, BAM_CIGAR_MATCH);
            data.insert(data.end(), (uint8_t*)&cig, (uint8_t*)&cig + 4);
        }
        for (int k = 0; k < len / 2; ++k) data.push_back((uint8_t)((1 << (rng() % 4)) << 4 | 1 << (rng() % 4)));
        for (int k = 0; k < len; ++k) data.push_back((uint8_t)(qual_alphabet[rng() % (sizeof qual_alphabet - 1)] - 33));
        const uint8_t aux[] = {'N', 'M', 'C', (uint8_t)(rng() % 4), 'R', 'G', 'Z', 'r', 'g', '1', 0};
        data.insert(data.end(), aux, aux + sizeof aux);
        if (bam_reserve1(b, (int32_t)data.size()) < 0) die("out of memory");
        std::memcpy(b->data, data.data(), data.size());
        b->data_len = (int32_t)data.size();
        b->l_aux = (int32_t)sizeof aux;
        if (bam_write1(fp, b) < 0) die("cannot write the input");
    }
    bam_free1(b);
    if (bgzf_close(fp) != 0) die("cannot write the input");
    bam_header_destroy(h);
}

// Reads every record and writes it again with the same threads: what any sort must at least do.
double recompress(const std::string& in, const std::string& out, int threads)
{
    double t0 = now();
    bgzf_stream* fi = bgzf_open(in.c_str(), "r");
    bam_header* h = fi ? bam_header_read(fi) : nullptr;
    bgzf_stream* fo = bgzf_open(out.c_str(), "w");
    if (!h || !fo) die("cannot recompress");
    if (threads > 1) bgzf_mt(fo, threads, 256);
    bam_header_write(fo, h);
    bam1* b = bam_new1();
    while (bam_read1(fi, b) >= 0)
        if (bam_write1(fo, b) < 0) die("cannot recompress");
    if (bgzf_close(fo) != 0) die("cannot recompress");
    bgzf_close(fi);
    bam_free1(b);
    bam_header_destroy(h);
    return now() - t0;
}

struct child_run {
    double seconds;
    double peak_mb;
};

child_run run_corvane(const std::vector<std::string>& args)
{
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(CORVANE_BIN));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BIN, argv.data());
        _exit(127);
    }
    int st = 0;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) die("the sort failed");
    return {now() - t0, ru.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv)
{
    const long n_reads = argc > 1 ? std::atol(argv[1]) : 10000000;
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    const char* mem_env = std::getenv("BAM_SORT_BENCH_MEM");
    const std::string mem = mem_env && *mem_env ? mem_env : "768M";
    const char* thr_env = std::getenv("BAM_SORT_BENCH_THREADS");
    std::vector<int> thread_counts;
    std::istringstream thr(thr_env && *thr_env ? thr_env : "1 4 8");
    for (int t; thr >> t;) thread_counts.push_back(t);

    const std::string in = dir + "/sort_bench_in.bam", out = dir + "/sort_bench_out";
    double t0 = now();
    generate(in, n_reads);
    std::printf("input: %ld unsorted 100-base reads, generated in %.1f s\n", n_reads, now() - t0);
    std::printf("%-10s %8s %10s %10s %8s %10s %12s\n", "order", "threads", "floor s", "sort s", "x floor", "peak MB",
                "x bound");
    for (int threads : thread_counts) {
        double floor = recompress(in, out + ".bam", threads);
        for (bool by_name : {false, true}) {
            std::vector<std::string> args = {"sort", "-@", std::to_string(threads), "-m", mem};
            if (by_name) args.push_back("-n");
            args.push_back(in);
            args.push_back(out);
            child_run r = run_corvane(args);
            // The memory target: 1.3 x threads x -m + 200 MB.
            size_t m_bytes = 0;
            bam_sort_parse_mem(mem.c_str(), &m_bytes);
            const double m_mb = (double)m_bytes / 1048576;
            double bound = 1.3 * threads * m_mb + 200;
            std::printf("%-10s %8d %10.2f %10.2f %8.2f %10.0f %12.2f\n", by_name ? "name" : "coordinate", threads,
                        floor, r.seconds, r.seconds / floor, r.peak_mb, r.peak_mb / bound);
            std::fflush(stdout);
        }
    }
    if (!std::getenv("BAM_SORT_BENCH_KEEP")) {
        std::remove(in.c_str());
        std::remove((out + ".bam").c_str());
    }
    return 0;
}
