// Pileup throughput: columns and aligned bases per second over a generated 30x BAM of a 5 Mb
// reference, next to plain record reading of the same file, and the cost of writing every
// column as a text pileup line on top. The BAM is generated once into $BENCH_DIR and reused.
#include "bam/bam.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"
#include "bam/pileup_text.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int kRefLen = 5000000, kReadLen = 100, kDepth = 30;

std::string random_reference()
{
    std::mt19937_64 rng(11);
    std::string ref((size_t)kRefLen, 'A');
    for (char& c : ref) c = "ACGT"[rng() & 3];
    return ref;
}

// One record: mostly 100M; one in ten has a soft clip, an insertion or a deletion.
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
    c.mapq = (uint8_t)(rng() % 61);
    c.l_qname = (uint8_t)l_qname;
    c.flag = (rng() & 1) ? BAM_FLAG_REVERSE : 0;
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
    // Sorted starts: uniform over the reference, drawn in order as gaps of a Poisson process.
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

bgzf_stream* open_records(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) return nullptr;
    bam_header_destroy(bam_header_read(fp));
    return fp;
}

int read_bam(void* data, bam1* b) { return bam_read1(static_cast<bgzf_stream*>(data), b); }

// Wall and CPU seconds of one phase; the CPU figure is steadier on a shared machine.
struct timing {
    double wall = 0, cpu = 0;
};

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs a phase twice and keeps the faster run, so a burst of load on the machine counts less.
template <class Phase>
timing best_of_two(Phase phase)
{
    timing best;
    for (int run = 0; run < 2; ++run) {
        const auto t0 = Clock::now();
        const double c0 = cpu_now();
        phase();
        const timing t{seconds_since(t0), cpu_now() - c0};
        if (run == 0 || t.cpu < best.cpu) best = t;
    }
    return best;
}

struct counts {
    long records = 0, columns = 0, bases = 0;
    size_t text_bytes = 0;
};

void plain_read(const std::string& path, counts* c)
{
    bgzf_stream* fp = open_records(path);
    bam1* b = bam_new1();
    c->records = 0;
    while (bam_read1(fp, b) >= 0) ++c->records;
    bam_free1(b);
    bgzf_close(fp);
}

// With `ref`, every column is also written as a text pileup line into one reused buffer.
void pileup(const std::string& path, const std::string* ref, counts* c)
{
    bgzf_stream* fp = open_records(path);
    bam_plp* iter = bam_plp_init(read_bam, fp);
    kstring line{0, 0, nullptr};
    const int min_baseQ = 13;
    c->columns = c->bases = 0;
    c->text_bytes = 0;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        ++c->columns;
        c->bases += n;
        if (ref) {
            line.l = 0;
            pileup_text_append_line(&line, "chrB", pos, ref->c_str(), kRefLen, 1, &n, &pl, &min_baseQ, 0);
            c->text_bytes += line.l;
        }
    }
    std::free(line.s);
    bam_plp_destroy(iter);
    bgzf_close(fp);
}

}  // namespace

int main()
{
    const char* dir = std::getenv("BENCH_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/pileup_bench_5Mb_30x_v1.bam";
    const std::string ref = random_reference();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        auto t0 = Clock::now();
        if (!write_bam(path, ref)) {
            std::fprintf(stderr, "pileup_bench: cannot write %s\n", path.c_str());
            std::remove(path.c_str());
            return 1;
        }
        std::printf("generated %s in %.1f s\n", path.c_str(), seconds_since(t0));
    }
    counts c;
    const timing t_read = best_of_two([&] { plain_read(path, &c); });
    std::printf("plain read:   %ld records in %.2f s wall, %.2f s CPU (%.2f M records/s)\n", c.records, t_read.wall,
                t_read.cpu, c.records / t_read.cpu / 1e6);
    const timing t_plp = best_of_two([&] { pileup(path, nullptr, &c); });
    std::printf("pileup:       %ld columns, %ld aligned bases in %.2f s wall, %.2f s CPU "
                "(%.2f M columns/s, %.1f M bases/s)\n",
                c.columns, c.bases, t_plp.wall, t_plp.cpu, c.columns / t_plp.cpu / 1e6, c.bases / t_plp.cpu / 1e6);
    std::printf("pileup / plain read: %.2f CPU, %.2f wall (target at most 2.5)\n", t_plp.cpu / t_read.cpu,
                t_plp.wall / t_read.wall);
    const timing t_text = best_of_two([&] { pileup(path, &ref, &c); });
    std::printf("pileup+text:  %.2f s wall, %.2f s CPU, %.0f MB of lines (%.2f M lines/s)\n", t_text.wall, t_text.cpu,
                c.text_bytes / 1e6, c.columns / t_text.cpu / 1e6);
    return 0;
}
