// mpileup BCF mode: genotype likelihoods (-g -f) on a generated 30x BAM of a 5 Mb diploid
// reference (a SNP per kilobase, an indel per ten kilobases, sequencing errors at the stated
// qualities), with base alignment qualities and with -B, next to the text mode on the same file;
// then three models (--multimodel) without and with -T on the first megabase (target: -T at
// least 2x faster in wall time). Columns per second for each. The BAM and FASTA are generated
// once into $BENCH_DIR and reused.
#include "bench_util.h"

#include <cmath>
#include <cstring>
#include <random>

namespace {

constexpr int kRefLen = 5000000, kReadLen = 100, kDepth = 30;

struct haplotype {
    std::string seq;
    std::vector<int> to_ref;    // reference position of each base, -1 for an inserted one
    std::vector<int> from_ref;  // first haplotype base at or after each reference position
};

// The reference and its two haplotypes: SNPs and 1-3 base indels, each on one haplotype or both.
void make_genome(std::string& ref, haplotype hap[2])
{
    ref = bench_random_bases(kRefLen, 11);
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

// One read of `hap` from haplotype base `start` on, with its CIGAR from the haplotype's alignment.
bool make_read(bench_read& r, std::mt19937_64& rng, const haplotype& hap, int start, long serial)
{
    int e = start + kReadLen;
    if (e > (int)hap.seq.size()) return false;
    while (hap.to_ref[(size_t)start] < 0) ++start;
    while (hap.to_ref[(size_t)e - 1] < 0) --e;
    r.cigar.clear();
    auto op = [&](uint32_t o, uint32_t n) {
        if (!r.cigar.empty() && bam_cigar_op(r.cigar.back()) == o)
            r.cigar.back() += n << BAM_CIGAR_SHIFT;
        else
            r.cigar.push_back(bam_cigar_gen(n, o));
    };
    int last = -1;
    for (int i = start; i < e; ++i) {
        const int x = hap.to_ref[(size_t)i];
        if (x < 0) {
            op(BAM_CIGAR_INS, 1);
            continue;
        }
        if (last >= 0 && x > last + 1) op(BAM_CIGAR_DEL, (uint32_t)(x - last - 1));
        op(BAM_CIGAR_MATCH, 1);
        last = x;
    }
    const int len = e - start;
    r.name = "r" + std::to_string(serial);
    r.tid = 0;
    r.pos = hap.to_ref[(size_t)start];
    r.mapq = 60;
    r.flag = (rng() & 1) ? BAM_FLAG_REVERSE : 0;
    r.seq.resize((size_t)len);
    r.qual.resize((size_t)len);
    for (int i = 0; i < len; ++i) {
        const int qual = 15 + (int)(rng() % 26);
        char base = hap.seq[(size_t)(start + i)];
        if ((double)(rng() >> 11) / 9007199254740992.0 < std::pow(10.0, -qual / 10.0)) base = "ACGT"[rng() & 3];
        r.seq[(size_t)i] = base;
        r.qual[(size_t)i] = (char)qual;
    }
    return true;
}

void write_bam(const std::string& path, const haplotype hap[2])
{
    bench_bam_out out(path, {{"chrB", kRefLen}}, 3);
    const long n_reads = (long)kRefLen * kDepth / kReadLen;
    std::mt19937_64 rng(5);
    std::exponential_distribution<double> gap((double)n_reads / (kRefLen - 2 * kReadLen));
    bench_read r;
    double at = 0;
    for (long i = 0; i < n_reads; ++i) {
        at += gap(rng);
        const int pos = std::min((int)at, kRefLen - 2 * kReadLen);
        const haplotype& H = hap[rng() & 1];
        // A start inside a deletion of this haplotype would start the read further on, out of order.
        const int start = H.from_ref[(size_t)pos];
        if (H.to_ref[(size_t)start] != pos) continue;
        if (make_read(r, rng, H, start, i)) out.write(r);
    }
}

}  // namespace

int main()
{
    const std::string work = bench_dir();
    const std::string base = bench_path("mpileup_bcf_bench_5Mb_30x_v2");
    const std::string bam = base + ".bam", fasta = base + ".fa";
    bench_cached({bam, fasta}, [&] {
        std::string ref;
        haplotype hap[2];
        make_genome(ref, hap);
        std::remove((fasta + ".fai").c_str());
        write_bam(bam, hap);
        return bench_write_fasta(fasta, {{"chrB", &ref}});
    });
    bench_corvane({"faidx", fasta});
    bench_corvane({"index", bam});

    const long columns = kRefLen, first_mb = 1000000;
    const std::string region = "chrB:1-" + std::to_string(first_mb);
    // Each row as soon as its run ends: the whole takes minutes.
    const bench_table t(28, {{"wall s", 8, 2}, {"CPU s", 8, 2}, {"columns/s", 14, 0}});
    auto run = [&](const char* label, const std::vector<std::string>& args, long n) {
        const bench_timing time = bench_corvane(args).time;
        t.row(label, {time.wall, time.cpu, n / time.wall});
        return time;
    };
    run("text mode -f (BAQ)", {"mpileup", "-f", fasta, bam}, columns);
    run("text mode -B -f", {"mpileup", "-B", "-f", fasta, bam}, columns);
    run("-g -f (BAQ)", {"mpileup", "-g", "-f", fasta, bam}, columns);
    run("-g -B -f", {"mpileup", "-g", "-B", "-f", fasta, bam}, columns);
    const bench_timing plain =
        run("--multimodel, first Mb",
            {"mpileup", "-g", "-f", fasta, "-r", region, "--multimodel=" + work + "/bcf_bench_M", bam}, first_mb);
    const bench_timing threaded =
        run("--multimodel -T, first Mb",
            {"mpileup", "-g", "-T", "-f", fasta, "-r", region, "--multimodel=" + work + "/bcf_bench_T", bam}, first_mb);
    std::printf("-T speed-up on 3 models: %.2fx wall (target at least 2)\n", plain.wall / threaded.wall);
    for (const char* p : {"bcf_bench_M", "bcf_bench_T"})
        for (const char* s : {"_", "B", "E"}) std::remove((work + "/" + p + s + ".bcf").c_str());
    return 0;
}
