// bam_rmdup_bench [records]: rmdup, fixmate and flagstat on a generated file of 100-base paired
// reads (2,000,000 records by default, two libraries, about 5% duplicate pairs), next to a plain
// BAM read and a read + write of the same file (default compression, one thread), in one run:
//   - flagstat against the read; target: within 1.2x;
//   - rmdup (pairs) and rmdup -s against read + write of the coordinate-sorted file; fixmate
//     against read + write of the name-grouped file; target: within 1.5x.
// Scratch files go to $BENCH_DIR (default /tmp) and are removed at the end. Each step is timed
// as the best of two runs; CPU time is printed beside wall time, since on a shared machine a
// single-threaded step may get less than a core.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bgzf.h"
#include "commands/bam_mate.h"
#include "commands/bam_rmdup.h"
#include "commands/bam_stat.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct timing {
    double wall;
    double cpu;
};

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

template <typename F> timing best_of(int runs, F f)
{
    timing best{1e30, 1e30};
    for (int i = 0; i < runs; ++i) {
        const double c0 = cpu_seconds();
        const auto t0 = clock_type::now();
        f();
        const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        const double cpu = cpu_seconds() - c0;
        if (wall < best.wall) best.wall = wall;
        if (cpu < best.cpu) best.cpu = cpu;
    }
    return best;
}

void die(const char* what)
{
    std::fprintf(stderr, "bam_rmdup_bench: %s\n", what);
    std::exit(1);
}

uint64_t mix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct read_spec {
    int32_t tid, pos, mpos, isize;
    uint32_t pair;  // pair number: the name, and the seed of bases and qualities
    uint16_t flag;
    uint8_t lib;
};

const char* const header_text = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:248956422\n@SQ\tSN:chr2\tLN:242193529\n"
                                "@RG\tID:rg1\tSM:s1\tLB:lib1\n@RG\tID:rg2\tSM:s1\tLB:lib2\n";

// Pairs in name order; about one pair in twenty copies the start and insert size of the pair
// before it (same library), with other qualities.
std::vector<read_spec> make_specs(long n_pairs)
{
    std::vector<read_spec> v;
    v.reserve((size_t)n_pairs * 2);
    uint64_t s = 11;
    int32_t pos[2] = {10000, 10000};
    read_spec last{};
    for (long i = 0; i < n_pairs; ++i) {
        read_spec l{};
        const bool dup = i > 0 && mix(s) % 20 == 0;
        if (dup) {
            l = last;
        } else {
            l.tid = (int32_t)(mix(s) & 1);
            pos[l.tid] += (int32_t)(mix(s) % 240);
            l.pos = pos[l.tid];
            l.isize = 200 + (int32_t)(mix(s) % 200);
            l.lib = (uint8_t)(mix(s) & 1);
        }
        l.pair = (uint32_t)i;
        const bool rev = mix(s) & 1;
        l.flag = (uint16_t)(1 | 2 | 64 | (rev ? 16 : 32));
        l.mpos = l.pos + l.isize - 100;
        read_spec r = l;
        r.flag = (uint16_t)(1 | 2 | 128 | (rev ? 32 : 16));
        r.pos = l.mpos;
        r.mpos = l.pos;
        r.isize = -l.isize;
        v.push_back(l);
        v.push_back(r);
        last = l;
    }
    return v;
}

void fill_record(bam1* b, const read_spec& r)
{
    char name[32];
    const int l_name = std::snprintf(name, sizeof name, "HWI-ST1234:8:%u", r.pair) + 1;
    const char* rg = r.lib ? "rg2" : "rg1";
    const int l_aux = 3 + 4 + 3 + 1;  // RG Z "rgN" and its NUL, NM C and one byte
    const int data_len = l_name + 4 + 50 + 100 + l_aux;
    if (bam_reserve1(b, data_len) < 0) die("out of memory");
    b->core = bam1_core{r.tid, r.pos, (uint16_t)bam_reg2bin((uint32_t)r.pos, (uint32_t)r.pos + 100), 60,
                        (uint8_t)l_name, r.flag, 1, 100, r.tid, r.mpos, r.isize};
    std::memcpy(b->data, name, (size_t)l_name);
    bam_cigar_set(bam1_cigar(b), 0, bam_cigar_gen(100, BAM_CIGAR_MATCH));
    uint64_t s = r.pair * 2 + (r.flag & 128 ? 1 : 0) + (uint64_t)r.pos * 7919;
    uint8_t* seq = bam1_seq(b);
    for (int k = 0; k < 50; ++k) seq[k] = (uint8_t)((1 << (mix(s) & 3)) << 4 | (1 << (mix(s) & 3)));
    uint8_t* qual = bam1_qual(b);
    for (int k = 0; k < 100; ++k) qual[k] = (uint8_t)(k < 80 ? 30 + mix(s) % 11 : 2 + mix(s) % 39);
    uint8_t* aux = bam1_aux(b);
    std::memcpy(aux, "RGZ", 3);
    std::memcpy(aux + 3, rg, 4);
    std::memcpy(aux + 7, "NMC", 3);
    aux[10] = (uint8_t)(mix(s) % 5);
    b->data_len = data_len;
    b->l_aux = l_aux;
}

void write_bam(const std::string& path, const std::vector<read_spec>& specs, const std::vector<uint32_t>& order)
{
    bam_header* h = bam_header_init();
    const char* names[2] = {"chr1", "chr2"};
    const uint32_t lens[2] = {248956422u, 242193529u};
    if (!h || bam_header_replace_targets(h, 2, names, lens) < 0 ||
        bam_header_replace_text(h, header_text, std::strlen(header_text)) < 0)
        die("cannot build the header");
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) die("cannot write the BAM file");
    bgzf_mt(fp, 3, 64);
    if (bam_header_write(fp, h) < 0) die("cannot write the BAM file");
    bam1* b = bam_new1();
    for (uint32_t i : order) {
        fill_record(b, specs[i]);
        if (bam_write1(fp, b) < 0) die("cannot write the BAM file");
    }
    if (bgzf_close(fp) != 0) die("cannot write the BAM file");
    bam_free1(b);
    bam_header_destroy(h);
}

long read_all(const std::string& path, const char* copy_to)
{
    bgzf_stream* in = bgzf_open(path.c_str(), "r");
    bam_header* h = in ? bam_header_read(in) : nullptr;
    if (!h) die("cannot read the BAM file");
    bgzf_stream* out = nullptr;
    if (copy_to) {
        out = bgzf_open(copy_to, "w");
        if (!out || bam_header_write(out, h) < 0) die("cannot write the copy");
    }
    bam1* b = bam_new1();
    long n = 0;
    int r;
    while ((r = bam_read1(in, b)) >= 0) {
        ++n;
        if (out && bam_write1(out, b) < 0) die("cannot write the copy");
    }
    if (r != -1) die("BAM read failed");
    if (out && bgzf_close(out) != 0) die("cannot write the copy");
    bam_free1(b);
    bam_header_destroy(h);
    bgzf_close(in);
    return n;
}

// Runs a command entry with standard output and error sent to /dev/null.
int run_quiet(int (*entry)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const int null_fd = open("/dev/null", O_WRONLY);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    const int r = entry((int)args.size(), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(null_fd);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const long n_records = argc > 1 ? std::atol(argv[1]) : 2000000;
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    const std::string sorted = dir + "/rmdup_bench.srt.bam", byname = dir + "/rmdup_bench.name.bam",
                      copy = dir + "/rmdup_bench.copy.bam", out = dir + "/rmdup_bench.out.bam";

    const std::vector<read_spec> specs = make_specs(n_records / 2);
    std::vector<uint32_t> order(specs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    write_bam(byname, specs, order);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return specs[a].tid != specs[b].tid ? specs[a].tid < specs[b].tid : specs[a].pos < specs[b].pos;
    });
    write_bam(sorted, specs, order);
    std::printf("records: %zu paired 100-base reads\n", specs.size());

    long n = 0;
    const timing rd = best_of(2, [&] { n = read_all(sorted, nullptr); });
    const timing rw = best_of(2, [&] { read_all(sorted, copy.c_str()); });
    const timing rw_name = best_of(2, [&] { read_all(byname, copy.c_str()); });
    const timing fs = best_of(2, [&] {
        if (run_quiet(bam_flagstat, {"flagstat", sorted}) != 0) die("flagstat failed");
    });
    const timing pe = best_of(2, [&] {
        if (run_quiet(bam_rmdup, {"rmdup", sorted, out}) != 0) die("rmdup failed");
    });
    const long kept_pe = read_all(out, nullptr);
    const timing se = best_of(2, [&] {
        if (run_quiet(bam_rmdup, {"rmdup", "-S", sorted, out}) != 0) die("rmdup -S failed");
    });
    const long kept_se = read_all(out, nullptr);
    const timing fm = best_of(2, [&] {
        if (run_quiet(bam_mating, {"fixmate", byname, out}) != 0) die("fixmate failed");
    });

    std::printf("%-36s %8s %8s %12s\n", "step", "seconds", "CPU s", "records/s");
    auto row = [&](const char* what, const timing& t) {
        std::printf("%-36s %8.2f %8.2f %12.0f\n", what, t.wall, t.cpu, (double)n / t.wall);
    };
    row("BAM read", rd);
    row("BAM read + write (sorted)", rw);
    row("BAM read + write (by name)", rw_name);
    row("flagstat", fs);
    row("rmdup", pe);
    row("rmdup -S", se);
    row("fixmate", fm);
    std::printf("rmdup kept %ld of %ld records, rmdup -S %ld\n", kept_pe, n, kept_se);
    std::printf("flagstat / read:                %.2f wall, %.2f CPU (target <= 1.2)\n", fs.wall / rd.wall,
                fs.cpu / rd.cpu);
    std::printf("rmdup / (read + write):         %.2f wall, %.2f CPU (target <= 1.5)\n", pe.wall / rw.wall,
                pe.cpu / rw.cpu);
    std::printf("rmdup -S / (read + write):      %.2f wall, %.2f CPU (target <= 1.5)\n", se.wall / rw.wall,
                se.cpu / rw.cpu);
    std::printf("fixmate / (read + write):       %.2f wall, %.2f CPU (target <= 1.5)\n", fm.wall / rw_name.wall,
                fm.cpu / rw_name.cpu);
    if (!std::getenv("BENCH_KEEP"))
        for (const std::string& p : {sorted, byname, copy, out}) std::remove(p.c_str());
    return 0;
}
