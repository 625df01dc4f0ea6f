// bam_md_bench [records]: calmd on a generated coordinate-sorted BAM of 100-base reads
// (2,000,000 by default) sampled from a generated 3-sequence reference with substitutions,
// small indels and clips, next to plain BAM read + write of the same file, in one run:
//   - read + write: every record read and written again as compressed BAM (one thread);
//   - calmd -b: MD and NM recomputed, compressed BAM out; target: within 1.5x of read + write;
//   - calmd -b -r: the same with base alignment quality; its cost per read is printed.
// calmd runs as the Corvane executable (standard output to a file). Scratch files go to
// $BENCH_DIR (default /tmp) and are removed at the end unless BENCH_KEEP is set.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include "bam/bam.h"
#include "bam/faidx.h"
#include "bam/sam.h"

namespace {

using clock_type = std::chrono::steady_clock;

void die(const char* what)
{
    std::fprintf(stderr, "bam_md_bench: %s\n", what);
    std::exit(1);
}

uint64_t mix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double child_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

double self_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

struct timing {
    double wall, cpu;
};

std::vector<std::string> make_reference(const std::string& path)
{
    const int64_t lens[3] = {12000000, 8000000, 5000000};
    std::vector<std::string> seqs;
    uint64_t s = 3;
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) die("cannot write the FASTA file");
    for (int r = 0; r < 3; ++r) {
        std::string bases((size_t)lens[r], 'A');
        for (char& c : bases) c = "ACGT"[mix(s) & 3];
        std::fprintf(fp, ">chr%d\n", r + 1);
        for (size_t i = 0; i < bases.size(); i += 60) {
            std::fwrite(bases.data() + i, 1, std::min<size_t>(60, bases.size() - i), fp);
            std::fputc('\n', fp);
        }
        seqs.push_back(std::move(bases));
    }
    if (std::fclose(fp) != 0) die("cannot write the FASTA file");
    if (fai_build(path.c_str()) != 0) die("cannot index the FASTA file");
    return seqs;
}

// Sets the record's fields; the CIGAR operations come as (length, op) pairs.
void fill_record(bam1* b, const char* name, int32_t tid, int32_t pos, uint16_t flag,
                 const std::vector<uint32_t>& cigar, const std::string& seq, const std::string& qual)
{
    bam1_core& c = b->core;
    c.tid = tid;
    c.pos = pos;
    c.mapq = 60;
    c.flag = flag;
    c.mtid = -1;
    c.mpos = -1;
    c.isize = 0;
    c.l_qname = (uint8_t)(std::strlen(name) + 1);
    c.n_cigar = (uint16_t)cigar.size();
    c.l_qseq = (int32_t)seq.size();
    const int len = c.l_qname + 4 * c.n_cigar + (c.l_qseq + 1) / 2 + c.l_qseq;
    if (bam_reserve1(b, len) != 0) die("out of memory");
    uint8_t* p = b->data;
    std::memcpy(p, name, c.l_qname);
    b->data_len = len;
    b->l_aux = 0;
    for (size_t k = 0; k < cigar.size(); ++k) bam_cigar_set(bam1_cigar(b), (int)k, cigar[k]);
    uint8_t* sq = bam1_seq(b);
    std::memset(sq, 0, (size_t)(c.l_qseq + 1) / 2);
    for (int i = 0; i < c.l_qseq; ++i) sq[i >> 1] |= (uint8_t)(bam_nt16_table[(uint8_t)seq[(size_t)i]] << ((~i & 1) << 2));
    std::memcpy(bam1_qual(b), qual.data(), qual.size());
    c.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
}

// Coordinate-sorted reads over the three sequences: one substitution in 50 bases, one read in
// 20 with an indel of 1-3 bases, one in 10 with a soft clip; no MD or NM tags.
void write_bam(const std::string& path, const std::vector<std::string>& seqs, long n)
{
    bam_header* h = bam_header_init();
    std::string text = "@HD\tVN:1.4\tSO:coordinate\n";
    h->n_targets = 3;
    h->target_name = static_cast<char**>(std::calloc(3, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(3, sizeof(uint32_t)));
    for (int r = 0; r < 3; ++r) {
        h->target_name[r] = strdup(("chr" + std::to_string(r + 1)).c_str());
        h->target_len[r] = (uint32_t)seqs[(size_t)r].size();
        text += "@SQ\tSN:chr" + std::to_string(r + 1) + "\tLN:" + std::to_string(seqs[(size_t)r].size()) + "\n";
    }
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();
    samfile* out = samopen(path.c_str(), "wb", h);
    bam_header_destroy(h);
    if (!out) die("cannot write the BAM file");
    bam1* b = bam_new1();
    uint64_t s = 11;
    int64_t total = 0;
    for (const std::string& q : seqs) total += (int64_t)q.size();
    long done = 0;
    char name[32];
    for (int r = 0; r < 3; ++r) {
        const std::string& ref = seqs[(size_t)r];
        const long here = r < 2 ? (long)((double)n * (double)ref.size() / (double)total) : n - done;
        const double step = (double)(ref.size() - 200) / (double)here;
        for (long i = 0; i < here; ++i, ++done) {
            const int32_t pos = (int32_t)(i * step) + (int32_t)(mix(s) % 3);
            std::string seq, qual;
            std::vector<uint32_t> cigar;
            int32_t x = pos;
            const unsigned kind = (unsigned)(mix(s) % 20);
            int clip = kind < 2 ? 1 + (int)(mix(s) % 8) : 0;
            if (clip) {
                cigar.push_back(bam_cigar_gen((uint32_t)clip, BAM_CIGAR_SOFT_CLIP));
                for (int k = 0; k < clip; ++k) seq += "ACGT"[mix(s) & 3];
            }
            const int first = kind == 2 || kind == 3 ? 30 + (int)(mix(s) % 40) : 100 - clip;
            auto copy = [&](int len) {
                for (int k = 0; k < len; ++k, ++x) {
                    char c = ref[(size_t)x];
                    if (mix(s) % 50 == 0) c = "ACGT"[mix(s) & 3];
                    seq += c;
                }
                cigar.push_back(bam_cigar_gen((uint32_t)len, BAM_CIGAR_MATCH));
            };
            copy(first);
            if (kind == 2) {  // deletion
                const int d = 1 + (int)(mix(s) % 3);
                x += d;
                cigar.push_back(bam_cigar_gen((uint32_t)d, BAM_CIGAR_DEL));
                copy(100 - first);
            } else if (kind == 3) {  // insertion
                const int d = 1 + (int)(mix(s) % 3);
                for (int k = 0; k < d; ++k) seq += "ACGT"[mix(s) & 3];
                cigar.push_back(bam_cigar_gen((uint32_t)d, BAM_CIGAR_INS));
                copy(100 - first - d);
            }
            for (size_t k = 0; k < seq.size(); ++k) qual += (char)(k < 80 ? 30 + mix(s) % 11 : 2 + mix(s) % 39);
            std::snprintf(name, sizeof name, "read%ld", done);
            fill_record(b, name, r, pos, (mix(s) & 1) ? BAM_FLAG_REVERSE : 0, cigar, seq, qual);
            if (samwrite(out, b) < 0) die("BAM write failed");
        }
    }
    bam_free1(b);
    if (samclose(out) != 0) die("BAM close failed");
}

timing read_write(const std::string& in_path, const std::string& out_path, long* n)
{
    const double c0 = self_cpu_seconds();
    const auto t0 = clock_type::now();
    samfile* in = samopen(in_path.c_str(), "rb", nullptr);
    if (!in || !in->header) die("cannot read the BAM file");
    samfile* out = samopen(out_path.c_str(), "wb", in->header);
    if (!out) die("cannot write the copy");
    bam1* b = bam_new1();
    int r;
    *n = 0;
    while ((r = samread(in, b)) >= 0) {
        if (samwrite(out, b) < 0) die("write failed");
        ++*n;
    }
    if (r != -1) die("read failed");
    bam_free1(b);
    samclose(in);
    if (samclose(out) != 0) die("close failed");
    return {std::chrono::duration<double>(clock_type::now() - t0).count(), self_cpu_seconds() - c0};
}

timing run_calmd(const std::string& opts, const std::string& in, const std::string& ref, const std::string& out)
{
    const std::string cmd = std::string("'") + CORVANE_BIN + "' calmd " + opts + " '" + in + "' '" + ref + "' > '" +
                            out + "'";
    const double c0 = child_cpu_seconds();
    const auto t0 = clock_type::now();
    const int st = std::system(cmd.c_str());
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) die("calmd failed");
    return {wall, child_cpu_seconds() - c0};
}

}  // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    const std::string fa = dir + "/bam_md_bench.fa", bam = dir + "/bam_md_bench.bam", copy = dir + "/bam_md_bench.copy.bam",
                      md = dir + "/bam_md_bench.md.bam", baq = dir + "/bam_md_bench.baq.bam";
    const std::vector<std::string> seqs = make_reference(fa);
    write_bam(bam, seqs, n);
    std::printf("records: %ld coordinate-sorted 100-base reads on 25 Mb of reference\n", n);

    long count = 0;
    timing rw = read_write(bam, copy, &count);
    const timing rw2 = read_write(bam, copy, &count);
    if (rw2.wall < rw.wall) rw = rw2;
    timing plain = run_calmd("-b", bam, fa, md);
    const timing plain2 = run_calmd("-b", bam, fa, md);
    if (plain2.wall < plain.wall) plain = plain2;
    const timing with_baq = run_calmd("-b -r", bam, fa, baq);

    auto line = [&](const char* what, const timing& t) {
        std::printf("%-26s %7.2f s wall %7.2f s cpu  %10.0f records/s\n", what, t.wall, t.cpu, (double)count / t.wall);
    };
    line("BAM read + write", rw);
    line("calmd -b (MD/NM)", plain);
    line("calmd -b -r (BAQ)", with_baq);
    std::printf("calmd / read + write: %.2fx wall, %.2fx cpu (target: within 1.5x)\n", plain.wall / rw.wall,
                plain.cpu / rw.cpu);
    std::printf("BAQ cost per read: %.2f us (cpu, over calmd without BAQ)\n",
                (with_baq.cpu - plain.cpu) / (double)count * 1e6);
    if (!std::getenv("BENCH_KEEP"))  // kept for profiling the command on the same data
        for (const std::string& p : {fa, fa + ".fai", bam, copy, md, baq}) std::remove(p.c_str());
    return 0;
}
