// mpileup text mode against its floor: the command run on a generated 30x BAM of a 5 Mb
// reference with -f (base alignment qualities on, and off with -B), next to the plain pileup
// engine writing the same text lines in process. Columns per second for each; the target is
// mpileup -B within 1.5x of pileup + text line. The BAM and FASTA are generated once into
// $BENCH_DIR and reused.
#include "bam/bam.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"
#include "bam/pileup_text.h"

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

std::string random_reference()
{
    std::mt19937_64 rng(11);
    std::string ref((size_t)kRefLen, 'A');
    for (char& c : ref) c = "ACGT"[rng() & 3];
    return ref;
}

// One record: mostly 100M with a mismatch per hundred bases; one in ten has a soft clip, an
// insertion or a deletion, which is where base alignment qualities do their work.
void fill_record(bam1* b, std::mt19937_64& rng, const std::string& ref, int pos, long serial)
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
    c.flag = (uint16_t)(BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR | ((rng() & 1) ? BAM_FLAG_REVERSE : 0));
    c.n_cigar = (uint16_t)n_cigar;
    c.l_qseq = kReadLen;
    c.mtid = -1;
    c.mpos = -1;
    c.isize = 0;
    std::memcpy(b->data, name, (size_t)l_qname);
    for (int k = 0; k < n_cigar; ++k) bam_cigar_set(bam1_cigar(b), k, cigar[k]);
    uint8_t* s = bam1_seq(b);
    std::memset(s, 0, (kReadLen + 1) / 2);
    for (int i = 0; i < kReadLen; ++i) {
        const size_t at = std::min<size_t>((size_t)pos + (size_t)i, ref.size() - 1);
        const char base = rng() % 100 == 0 ? "ACGT"[rng() & 3] : ref[at];
        s[i / 2] |= (uint8_t)(bam_nt16_table[(unsigned char)base] << ((~i & 1) << 2));
    }
    uint8_t* q = bam1_qual(b);
    for (int i = 0; i < kReadLen; ++i) q[i] = (uint8_t)(2 + rng() % 40);
    c.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
}

bool write_bam(const std::string& path, const std::string& ref)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) return false;
    bgzf_mt(fp, 3, 64);
    bam_header* h = bam_header_init();
    h->n_targets = 1;
    h->target_name = static_cast<char**>(std::malloc(sizeof(char*)));
    h->target_name[0] = strdup("chrB");
    h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    h->target_len[0] = kRefLen;
    const char text[] = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chrB\tLN:5000000\n";
    h->l_text = sizeof text - 1;
    h->text = strdup(text);
    bool ok = bam_header_write(fp, h) == 0;
    bam_header_destroy(h);
    const long n_reads = (long)kRefLen * kDepth / kReadLen;
    std::mt19937_64 rng(5);
    std::exponential_distribution<double> gap((double)n_reads / (kRefLen - kReadLen));
    bam1* b = bam_new1();
    double at = 0;
    for (long i = 0; ok && i < n_reads; ++i) {
        at += gap(rng);
        const int pos = std::min((int)at, kRefLen - kReadLen - 5);
        fill_record(b, rng, ref, pos, i);
        ok = bam_write1(fp, b) >= 0;
    }
    bam_free1(b);
    return bgzf_close(fp) == 0 && ok;
}

bool write_fasta(const std::string& path, const std::string& ref)
{
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) return false;
    std::fputs(">chrB\n", fp);
    for (size_t i = 0; i < ref.size(); i += 60) {
        std::fwrite(ref.data() + i, 1, std::min<size_t>(60, ref.size() - i), fp);
        std::fputc('\n', fp);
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

// Best of two runs by CPU time, so that a burst of load on the machine counts less.
template <class Phase>
timing best_of_two(Phase phase)
{
    timing best;
    for (int run = 0; run < 2; ++run) {
        const auto t0 = Clock::now();
        const double c0 = cpu_self() + cpu_children();
        const bool ok = phase();
        const timing t{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_self() + cpu_children() - c0};
        if (!ok) {
            std::fprintf(stderr, "mpileup_bench: a run failed\n");
            std::exit(1);
        }
        if (run == 0 || t.cpu < best.cpu) best = t;
    }
    return best;
}

int read_bam(void* data, bam1* b) { return bam_read1(static_cast<bgzf_stream*>(data), b); }

// The pileup engine with every column written as a text line to /dev/null, as the command's
// output would be. Counts the columns.
bool pileup_text(const std::string& path, const std::string& ref, long* columns)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) return false;
    bam_header_destroy(bam_header_read(fp));
    FILE* out = std::fopen("/dev/null", "w");
    bam_plp* iter = bam_plp_init(read_bam, fp);
    kstring line{0, 0, nullptr};
    const int min_baseQ = 13;
    *columns = 0;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        ++*columns;
        pileup_text_append_line(&line, "chrB", pos, ref.c_str(), kRefLen, 1, &n, &pl, &min_baseQ, 0);
        if (line.l >= 1 << 16) {
            std::fwrite(line.s, 1, line.l, out);
            line.l = 0;
        }
    }
    std::fwrite(line.s, 1, line.l, out);
    std::free(line.s);
    bam_plp_destroy(iter);
    bgzf_close(fp);
    std::fclose(out);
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
    const std::string base = std::string(dir ? dir : "/tmp") + "/mpileup_bench_5Mb_30x_v1";
    const std::string bam = base + ".bam", fasta = base + ".fa";
    const std::string ref = random_reference();
    struct stat st;
    if (stat(bam.c_str(), &st) != 0 || st.st_size == 0 || stat(fasta.c_str(), &st) != 0) {
        const auto t0 = Clock::now();
        if (!write_bam(bam, ref) || !write_fasta(fasta, ref)) {
            std::fprintf(stderr, "mpileup_bench: cannot write %s\n", base.c_str());
            std::remove(bam.c_str());
            std::remove(fasta.c_str());
            return 1;
        }
        std::remove((fasta + ".fai").c_str());
        std::printf("generated %s.{bam,fa} in %.1f s\n", base.c_str(),
                    std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // The first command run builds the FASTA index outside the timings.
    if (!run_corvane({"faidx", fasta})) {
        std::fprintf(stderr, "mpileup_bench: cannot index %s\n", fasta.c_str());
        return 1;
    }
    long columns = 0;
    const timing t_plp = best_of_two([&] { return pileup_text(bam, ref, &columns); });
    std::printf("pileup+text:     %ld columns in %.2f s wall, %.2f s CPU (%.2f M columns/s)\n", columns, t_plp.wall,
                t_plp.cpu, columns / t_plp.cpu / 1e6);
    const timing t_nobaq = best_of_two([&] { return run_corvane({"mpileup", "-B", "-f", fasta, bam}); });
    std::printf("mpileup -B -f:   %.2f s wall, %.2f s CPU (%.2f M columns/s)\n", t_nobaq.wall, t_nobaq.cpu,
                columns / t_nobaq.cpu / 1e6);
    std::printf("mpileup -B / pileup+text: %.2f CPU, %.2f wall (target at most 1.5)\n", t_nobaq.cpu / t_plp.cpu,
                t_nobaq.wall / t_plp.wall);
    const timing t_baq = best_of_two([&] { return run_corvane({"mpileup", "-f", fasta, bam}); });
    std::printf("mpileup -f (BAQ): %.2f s wall, %.2f s CPU (%.2f M columns/s)\n", t_baq.wall, t_baq.cpu,
                columns / t_baq.cpu / 1e6);
    std::printf("BAQ cost: %.2f s CPU, %.2fx the run without it\n", t_baq.cpu - t_nobaq.cpu, t_baq.cpu / t_nobaq.cpu);
    return 0;
}
