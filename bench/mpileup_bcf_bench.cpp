// mpileup BCF mode: genotype likelihoods (-g -f) on a generated 30x BAM of a 5 Mb diploid
// reference (a SNP per kilobase, an indel per ten kilobases, sequencing errors at the stated
// qualities), with base alignment qualities and with -B, next to the text mode on the same file;
// then three models (--multimodel) without and with -T on the first megabase (target: -T at
// least 2x faster in wall time). Columns per second for each. The BAM and FASTA are generated
// once into $BENCH_DIR and reused.
#include "bam/bam.h"
#include "bam/bgzf.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRefLen = 5000000, kReadLen = 100, kDepth = 30;

struct haplotype {
    std::string seq;
    std::vector<int> to_ref;    // reference position of each base, -1 for an inserted one
    std::vector<int> from_ref;  // first haplotype base at or after each reference position
};

// The reference and its two haplotypes: SNPs and 1-3 base indels, each on one haplotype or both.
void make_genome(std::string& ref, haplotype hap[2])
{
    std::mt19937_64 rng(11);
    ref.resize(kRefLen);
    for (char& c : ref) c = "ACGT"[rng() & 3];
    for (int h = 0; h < 2; ++h) {
        hap[h].seq.reserve(kRefLen + 1000);
        hap[h].from_ref.assign(kRefLen + 1, 0);
    }
    std::mt19937_64 var(12);
    std::vector<std::pair<int, int>> sites;  // position, kind: 0 SNP, +n insertion, -n deletion
    for (int p = 500; p < kRefLen - 500; p += 200 + (int)(var() % 1600)) {
        const int kind = var() % 10 == 0 ? ((var() & 1) ? 1 : -1) * (1 + (int)(var() % 3)) : 0;
        sites.push_back({p, kind});
    }
    for (int h = 0; h < 2; ++h) {
        std::mt19937_64 gt(13);
        haplotype& H = hap[h];
        int x = 0;
        for (auto [p, kind] : sites) {
            // The same draws for both haplotypes, whichever carries the variant.
            const int g = (int)(gt() % 3);  // 0: first haplotype, 1: second, 2: both
            const int shift = 1 + (int)(gt() % 3);
            std::string ins;
            for (int i = 0; i < kind; ++i) ins += "ACGT"[gt() & 3];
            const bool carries = g == 2 || g == h;
            for (; x <= p; ++x) {
                H.from_ref[(size_t)x] = (int)H.seq.size();
                H.seq += ref[(size_t)x];
                H.to_ref.push_back(x);
            }
            if (!carries) continue;
            if (kind == 0) {
                H.seq.back() = "ACGT"[(std::strchr("ACGT", ref[(size_t)p]) - "ACGT" + shift) % 4];
            } else if (kind > 0) {
                H.seq += ins;
                H.to_ref.insert(H.to_ref.end(), (size_t)kind, -1);
            } else {
                for (int i = 0; i < -kind; ++i) H.from_ref[(size_t)x + i] = (int)H.seq.size();
                x += -kind;
            }
        }
        for (; x < kRefLen; ++x) {
            H.from_ref[(size_t)x] = (int)H.seq.size();
            H.seq += ref[(size_t)x];
            H.to_ref.push_back(x);
        }
        H.from_ref[kRefLen] = (int)H.seq.size();
    }
}

// One read of `hap` from haplotype base b on, with its CIGAR from the haplotype's alignment.
bool fill_record(bam1* b, std::mt19937_64& rng, const haplotype& hap, int start, long serial)
{
    int e = start + kReadLen;
    if (e > (int)hap.seq.size()) return false;
    while (hap.to_ref[(size_t)start] < 0) ++start;
    while (hap.to_ref[(size_t)e - 1] < 0) --e;
    uint32_t cigar[16];
    int n_cigar = 0, last = -1;
    auto op = [&](uint32_t o, uint32_t n) {
        if (n_cigar && bam_cigar_op(cigar[n_cigar - 1]) == o)
            cigar[n_cigar - 1] += n << BAM_CIGAR_SHIFT;
        else if (n_cigar < 16)
            cigar[n_cigar++] = bam_cigar_gen(n, o);
    };
    for (int i = start; i < e; ++i) {
        const int r = hap.to_ref[(size_t)i];
        if (r < 0) {
            op(BAM_CIGAR_INS, 1);
            continue;
        }
        if (last >= 0 && r > last + 1) op(BAM_CIGAR_DEL, (uint32_t)(r - last - 1));
        op(BAM_CIGAR_MATCH, 1);
        last = r;
    }
    const int len = e - start;
    char name[32];
    const int l_qname = std::snprintf(name, sizeof name, "r%ld", serial) + 1;
    const int data_len = l_qname + 4 * n_cigar + (len + 1) / 2 + len;
    bam_reserve1(b, data_len);
    b->data_len = data_len;
    b->l_aux = 0;
    bam1_core& c = b->core;
    c.tid = 0;
    c.pos = hap.to_ref[(size_t)start];
    c.mapq = 60;
    c.l_qname = (uint8_t)l_qname;
    c.flag = (uint16_t)((rng() & 1) ? BAM_FLAG_REVERSE : 0);
    c.n_cigar = (uint16_t)n_cigar;
    c.l_qseq = len;
    c.mtid = -1;
    c.mpos = -1;
    c.isize = 0;
    std::memcpy(b->data, name, (size_t)l_qname);
    for (int k = 0; k < n_cigar; ++k) bam_cigar_set(bam1_cigar(b), k, cigar[k]);
    uint8_t* s = bam1_seq(b);
    uint8_t* q = bam1_qual(b);
    std::memset(s, 0, (size_t)(len + 1) / 2);
    for (int i = 0; i < len; ++i) {
        const int qual = 15 + (int)(rng() % 26);
        char base = hap.seq[(size_t)(start + i)];
        if ((double)(rng() >> 11) / 9007199254740992.0 < std::pow(10.0, -qual / 10.0)) base = "ACGT"[rng() & 3];
        s[i / 2] |= (uint8_t)(bam_nt16_table[(unsigned char)base] << ((~i & 1) << 2));
        q[i] = (uint8_t)qual;
    }
    c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
    return true;
}

bool write_bam(const std::string& path, const haplotype hap[2])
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
    std::exponential_distribution<double> gap((double)n_reads / (kRefLen - 2 * kReadLen));
    bam1* b = bam_new1();
    double at = 0;
    for (long i = 0; ok && i < n_reads; ++i) {
        at += gap(rng);
        const int pos = std::min((int)at, kRefLen - 2 * kReadLen);
        const haplotype& H = hap[rng() & 1];
        // A start inside a deletion of this haplotype would start the read further on, out of order.
        const int start = H.from_ref[(size_t)pos];
        if (H.to_ref[(size_t)start] != pos) continue;
        if (fill_record(b, rng, H, start, i)) ok = bam_write1(fp, b) >= 0;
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

double cpu_children()
{
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec * 1e-6;
}

// Runs the executable with `args` in `cwd`, standard output and error to /dev/null.
bool run_corvane(const std::vector<std::string>& args, timing* t, const std::string& cwd = ".")
{
    const auto t0 = Clock::now();
    const double c0 = cpu_children();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(CORVANE_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BIN, argv.data());
        _exit(127);
    }
    int status;
    const bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    t->wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t->cpu = cpu_children() - c0;
    return ok;
}

void report(const char* what, const timing& t, long columns)
{
    std::printf("%-34s %7.2f s wall, %7.2f s CPU (%.0f columns/s wall)\n", what, t.wall, t.cpu, columns / t.wall);
}

}  // namespace

int main()
{
    const char* dir = std::getenv("BENCH_DIR");
    const std::string work = dir ? dir : "/tmp";
    const std::string base = work + "/mpileup_bcf_bench_5Mb_30x_v2";
    const std::string bam = base + ".bam", fasta = base + ".fa";
    struct stat st;
    if (stat(bam.c_str(), &st) != 0 || st.st_size == 0 || stat(fasta.c_str(), &st) != 0) {
        const auto t0 = Clock::now();
        std::string ref;
        haplotype hap[2];
        make_genome(ref, hap);
        if (!write_bam(bam, hap) || !write_fasta(fasta, ref)) {
            std::fprintf(stderr, "mpileup_bcf_bench: cannot write %s\n", base.c_str());
            std::remove(bam.c_str());
            std::remove(fasta.c_str());
            return 1;
        }
        std::remove((fasta + ".fai").c_str());
        std::printf("generated %s.{bam,fa} in %.1f s\n", base.c_str(),
                    std::chrono::duration<double>(Clock::now() - t0).count());
    }
    timing t;
    if (!run_corvane({"faidx", fasta}, &t) || !run_corvane({"index", bam}, &t)) {
        std::fprintf(stderr, "mpileup_bcf_bench: cannot index %s\n", base.c_str());
        return 1;
    }
    const long columns = kRefLen, first_mb = 1000000;
    auto must = [](bool ok) {
        if (!ok) {
            std::fprintf(stderr, "mpileup_bcf_bench: a run failed\n");
            std::exit(1);
        }
    };
    must(run_corvane({"mpileup", "-f", fasta, bam}, &t));
    report("text mode -f (BAQ)", t, columns);
    must(run_corvane({"mpileup", "-B", "-f", fasta, bam}, &t));
    report("text mode -B -f", t, columns);
    must(run_corvane({"mpileup", "-g", "-f", fasta, bam}, &t));
    report("-g -f (BAQ)", t, columns);
    must(run_corvane({"mpileup", "-g", "-B", "-f", fasta, bam}, &t));
    report("-g -B -f", t, columns);
    timing plain, threaded;
    const std::string region = "chrB:1-" + std::to_string(first_mb);
    must(run_corvane({"mpileup", "-g", "-f", fasta, "-r", region, "--multimodel=" + work + "/bcf_bench_M", bam}, &plain));
    report("--multimodel, first Mb", plain, first_mb);
    must(run_corvane({"mpileup", "-g", "-T", "-f", fasta, "-r", region, "--multimodel=" + work + "/bcf_bench_T", bam},
                     &threaded));
    report("--multimodel -T, first Mb", threaded, first_mb);
    std::printf("-T speed-up on 3 models: %.2fx wall (target at least 2)\n", plain.wall / threaded.wall);
    for (const char* p : {"bcf_bench_M", "bcf_bench_T"})
        for (const char* s : {"_", "B", "E"}) std::remove((work + "/" + p + s + ".bcf").c_str());
    return 0;
}
