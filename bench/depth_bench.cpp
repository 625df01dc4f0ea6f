// depth and bedcov against their floor: the commands run on a generated 30x BAM of a 5 Mb
// reference, next to the plain pileup engine reading the same file in process (every column
// visited, its entries walked). Columns per second for each; the target is depth within 1.3x of
// the pileup engine. bedcov sums 1 kb regions tiling the reference, and as many again placed at
// random. The BAM, its index and the BED file are generated once into $BENCH_DIR and reused.
#include "bam/bam.h"
#include "bam/bam_index.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRefLen = 5000000, kReadLen = 100, kDepth = 30;

// One record: 100M mostly; one in ten has a soft clip, an insertion or a deletion.
void fill_record(bam1* b, std::mt19937_64& rng, int pos, long serial)
{
    uint32_t cigar[4];
    int n_cigar = 0;
    switch (rng() % 30) {
    case 0:
        cigar[n_cigar++] = bam_cigar_gen(5, BAM_CIGAR_SOFT_CLIP);
        cigar[n_cigar++] = bam_cigar_gen(kReadLen - 5, BAM_CIGAR_MATCH);
        break;
    case 1:
        cigar[n_cigar++] = bam_cigar_gen(50, BAM_CIGAR_MATCH);
        cigar[n_cigar++] = bam_cigar_gen(2, BAM_CIGAR_INS);
        cigar[n_cigar++] = bam_cigar_gen(kReadLen - 52, BAM_CIGAR_MATCH);
        break;
    case 2:
        cigar[n_cigar++] = bam_cigar_gen(40, BAM_CIGAR_MATCH);
        cigar[n_cigar++] = bam_cigar_gen(3, BAM_CIGAR_DEL);
        cigar[n_cigar++] = bam_cigar_gen(kReadLen - 40, BAM_CIGAR_MATCH);
        break;
    default:
        cigar[n_cigar++] = bam_cigar_gen(kReadLen, BAM_CIGAR_MATCH);
    }
    char name[32];
    const int l_qname = std::snprintf(name, sizeof name, "r%ld", serial) + 1;
    const int data_len = l_qname + 4 * n_cigar + (kReadLen + 1) / 2 + kReadLen;
    bam_reserve1(b, data_len);
    b->data_len = data_len;
    b->l_aux = 0;
    bam1_core& c = b->core;
    c.tid = 0;
    c.pos = pos;
    c.mapq = (uint8_t)(20 + rng() % 41);
    c.l_qname = (uint8_t)l_qname;
    c.flag = (uint16_t)((rng() & 1) ? BAM_FLAG_REVERSE : 0);
    c.n_cigar = (uint16_t)n_cigar;
    c.l_qseq = kReadLen;
    c.mtid = -1;
    c.mpos = -1;
    c.isize = 0;
    std::memcpy(b->data, name, (size_t)l_qname);
    for (int k = 0; k < n_cigar; ++k) bam_cigar_set(bam1_cigar(b), k, cigar[k]);
    uint8_t* s = bam1_seq(b);
    for (int i = 0; i < (kReadLen + 1) / 2; ++i) s[i] = (uint8_t)(bam_nt16_table[(unsigned char)"ACGT"[rng() & 3]] << 4 | 1);
    uint8_t* q = bam1_qual(b);
    for (int i = 0; i < kReadLen; ++i) q[i] = (uint8_t)(2 + rng() % 40);
    c.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
}

bool write_bam(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) return false;
    bgzf_mt(fp, 3, 64);
    bam_header* h = bam_header_init();
    h->n_targets = 1;
    h->target_name = static_cast<char**>(std::malloc(sizeof(char*)));
    h->target_name[0] = strdup("chrD");
    h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    h->target_len[0] = kRefLen;
    const char text[] = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chrD\tLN:5000000\n";
    h->l_text = sizeof text - 1;
    h->text = strdup(text);
    bool ok = bam_header_write(fp, h) == 0;
    bam_header_destroy(h);
    const long n_reads = (long)kRefLen * kDepth / kReadLen;
    std::mt19937_64 rng(17);
    std::exponential_distribution<double> gap((double)n_reads / (kRefLen - kReadLen));
    bam1* b = bam_new1();
    double at = 0;
    for (long i = 0; ok && i < n_reads; ++i) {
        at += gap(rng);
        fill_record(b, rng, std::min((int)at, kRefLen - kReadLen - 5), i);
        ok = bam_write1(fp, b) >= 0;
    }
    bam_free1(b);
    return bgzf_close(fp) == 0 && ok && bam_index_build(path.c_str()) == 0;
}

bool write_bed(const std::string& path, long* n_regions)
{
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) return false;
    std::mt19937_64 rng(23);
    *n_regions = 0;
    for (int beg = 0; beg < kRefLen; beg += 1000, ++*n_regions) std::fprintf(fp, "chrD\t%d\t%d\n", beg, beg + 1000);
    for (int k = 0; k < kRefLen / 1000; ++k, ++*n_regions) {
        const int beg = (int)(rng() % (kRefLen - 1000));
        std::fprintf(fp, "chrD\t%d\t%d\n", beg, beg + 1000);
    }
    return std::fclose(fp) == 0;
}

struct timing {
    double wall = 0, cpu = 0;
};

double cpu_self()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

double cpu_children()
{
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec * 1e-6;
}

// Best of three runs by CPU time, so that a burst of load on the machine counts less.
template <class Phase>
timing best_of_three(Phase phase)
{
    timing best;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        const double c0 = cpu_self() + cpu_children();
        const bool ok = phase();
        const timing t{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_self() + cpu_children() - c0};
        if (!ok) {
            std::fprintf(stderr, "depth_bench: a run failed\n");
            std::exit(1);
        }
        if (run == 0 || t.cpu < best.cpu) best = t;
    }
    return best;
}

int read_bam(void* data, bam1* b) { return bam_read1(static_cast<bgzf_stream*>(data), b); }

// The single-input pileup engine over the whole file; counts columns and walks every entry.
bool pileup_only(const std::string& path, long* columns, long* bases)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) return false;
    bam_header_destroy(bam_header_read(fp));
    bam_plp* iter = bam_plp_init(read_bam, fp);
    *columns = *bases = 0;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        ++*columns;
        for (int i = 0; i < n; ++i) *bases += !pl[i].is_del;
    }
    bam_plp_destroy(iter);
    bgzf_close(fp);
    return true;
}

// Runs the executable with `args`, standard output and error to /dev/null.
bool run_corvane(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(CORVANE_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BIN, argv.data());
        _exit(127);
    }
    int status;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main()
{
    const char* dir = std::getenv("BENCH_DIR");
    const std::string base = std::string(dir ? dir : "/tmp") + "/depth_bench_5Mb_30x_v1";
    const std::string bam = base + ".bam", bed = base + ".bed";
    long n_regions = 0;
    struct stat st;
    if (stat(bam.c_str(), &st) != 0 || st.st_size == 0 || stat((bam + ".bai").c_str(), &st) != 0) {
        const auto t0 = Clock::now();
        if (!write_bam(bam)) {
            std::fprintf(stderr, "depth_bench: cannot write %s\n", bam.c_str());
            std::remove(bam.c_str());
            return 1;
        }
        std::printf("generated %s in %.1f s\n", bam.c_str(), std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (!write_bed(bed, &n_regions)) {
        std::fprintf(stderr, "depth_bench: cannot write %s\n", bed.c_str());
        return 1;
    }
    long columns = 0, bases = 0;
    const timing t_plp = best_of_three([&] { return pileup_only(bam, &columns, &bases); });
    std::printf("pileup engine:   %ld columns, %ld bases in %.2f s wall, %.2f s CPU (%.2f M columns/s)\n", columns,
                bases, t_plp.wall, t_plp.cpu, columns / t_plp.cpu / 1e6);
    const timing t_depth = best_of_three([&] { return run_corvane({"depth", bam}); });
    std::printf("depth:           %.2f s wall, %.2f s CPU (%.2f M columns/s)\n", t_depth.wall, t_depth.cpu,
                columns / t_depth.cpu / 1e6);
    const timing t_depth_q = best_of_three([&] { return run_corvane({"depth", "-q", "13", "-Q", "30", bam}); });
    std::printf("depth -q13 -Q30: %.2f s wall, %.2f s CPU (%.2f M columns/s)\n", t_depth_q.wall, t_depth_q.cpu,
                columns / t_depth_q.cpu / 1e6);
    std::printf("depth / pileup engine: %.2f CPU, %.2f wall (target at most 1.3)\n", t_depth.cpu / t_plp.cpu,
                t_depth.wall / t_plp.wall);
    const timing t_bedcov = best_of_three([&] { return run_corvane({"bedcov", bed, bam}); });
    std::printf("bedcov:          %ld regions of 1 kb in %.2f s wall, %.2f s CPU (%.2f M region columns/s; "
                "%.2fx the pileup engine's time for %.1fx its columns)\n",
                n_regions, t_bedcov.wall, t_bedcov.cpu, n_regions * 1000.0 / t_bedcov.cpu / 1e6,
                t_bedcov.cpu / t_plp.cpu, n_regions * 1000.0 / columns);
    return 0;
}
