// bam_bench [records]: throughput of the record layer on generated 100-base paired reads
// (2,000,000 records by default, coordinate-sorted, typical tags):
//   - BAM write, records/s, with 1 and with 8 compression threads;
//   - BGZF read of the same file (bytes only) and BAM read decoding into one reused record; the
//     decoder should cost little next to decompression (BAM read >= 80% of the BGZF rate);
//   - SAM format lines/s (into one reused buffer) and SAM parse lines/s (from a plain file).
// Scratch files go to $BENCH_DIR (default /tmp) and are removed at the end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_import.h"
#include "bam/bgzf.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint64_t)(hi - lo + 1)); }
};

bam_header* make_header()
{
    bam_header* h = bam_header_init();
    const char* text = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:248956422\n@SQ\tSN:chr2\tLN:242193529\n"
                       "@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA\n";
    h->text = strdup(text);
    h->l_text = (uint32_t)std::strlen(text);
    h->n_targets = 2;
    h->target_name = static_cast<char**>(std::malloc(2 * sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    h->target_name[0] = strdup("chr1");
    h->target_name[1] = strdup("chr2");
    h->target_len[0] = 248956422;
    h->target_len[1] = 242193529;
    return h;
}

template <typename T> void append_tag(bam1* b, const char* tag, char type, T v)
{
    bam_aux_append(b, tag, type, (int)sizeof v, reinterpret_cast<const uint8_t*>(&v));
}

// One mate of a pair: 100 bases, mostly 100M, some with an indel or soft clip.
bam1* make_read(rng& r, long index, int tid, int32_t pos, int32_t mpos, bool first)
{
    const int len = 100;
    bam1* b = bam_new1();
    char name[32];
    const int nl = std::snprintf(name, sizeof name, "HWI-ST%04d:%ld", (int)(index % 9000), index / 2);
    std::vector<uint32_t> cigar;
    switch (r.range(0, 19)) {
    case 0: cigar = {bam_cigar_gen(40, 0), bam_cigar_gen(2, 1), bam_cigar_gen(58, 0)}; break;
    case 1: cigar = {bam_cigar_gen(55, 0), bam_cigar_gen(3, 2), bam_cigar_gen(45, 0)}; break;
    case 2: cigar = {bam_cigar_gen(8, 4), bam_cigar_gen(92, 0)}; break;
    default: cigar = {bam_cigar_gen(100, 0)}; break;
    }
    bam1_core& c = b->core;
    c.tid = tid;
    c.pos = pos;
    c.mapq = (uint8_t)r.range(0, 60);
    c.l_qname = (uint8_t)(nl + 1);
    c.flag = (uint16_t)(BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR | (first ? BAM_FLAG_READ1 | BAM_FLAG_MATE_REVERSE : BAM_FLAG_READ2 | BAM_FLAG_REVERSE));
    c.n_cigar = (uint16_t)cigar.size();
    c.l_qseq = len;
    c.mtid = tid;
    c.mpos = mpos;
    c.isize = first ? mpos + len - pos : -(pos + len - mpos);
    const int32_t data_len = c.l_qname + 4 * c.n_cigar + (len + 1) / 2 + len;
    bam_reserve1(b, data_len + 64);
    std::memcpy(b->data, name, (size_t)nl + 1);
    for (size_t k = 0; k < cigar.size(); ++k) bam_cigar_set(bam1_cigar(b), (int)k, cigar[k]);
    c.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
    uint8_t* seq = bam1_seq(b);
    static const uint8_t codes[4] = {1, 2, 4, 8};
    for (int i = 0; i < len; i += 2) seq[i / 2] = (uint8_t)(codes[r.next() & 3] << 4 | codes[r.next() & 3]);
    uint8_t* q = bam1_qual(b);
    for (int i = 0; i < len; ++i) q[i] = (uint8_t)(i < 80 ? r.range(30, 40) : r.range(2, 40));
    b->data_len = data_len;
    append_tag<uint8_t>(b, "NM", 'C', (uint8_t)r.range(0, 4));
    append_tag<uint8_t>(b, "AS", 'C', (uint8_t)r.range(60, 100));
    append_tag<uint8_t>(b, "XS", 'C', (uint8_t)r.range(0, 60));
    bam_aux_append(b, "RG", 'Z', 4, reinterpret_cast<const uint8_t*>("rg1"));
    return b;
}

double write_bam(const std::string& path, const bam_header* h, const std::vector<bam1*>& recs, int threads)
{
    auto t0 = clock_type::now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (threads > 1) bgzf_mt(fp, threads, 256);
    bam_header_write(fp, h);
    for (const bam1* b : recs)
        if (bam_write1(fp, b) < 0) {
            std::fprintf(stderr, "write failed\n");
            std::exit(1);
        }
    if (bgzf_close(fp) != 0) {
        std::fprintf(stderr, "close failed\n");
        std::exit(1);
    }
    return seconds_since(t0);
}

double read_bgzf(const std::string& path, int64_t* bytes)
{
    std::vector<char> buf(1 << 20);
    auto t0 = clock_type::now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    int64_t n, total = 0;
    while ((n = bgzf_read(fp, buf.data(), (int64_t)buf.size())) > 0) total += n;
    bgzf_close(fp);
    *bytes = total;
    return seconds_since(t0);
}

double read_bam(const std::string& path, long* records)
{
    auto t0 = clock_type::now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    bam_header* h = bam_header_read(fp);
    bam1* b = bam_new1();
    long n = 0;
    while (bam_read1(fp, b) > 0) ++n;
    bam_free1(b);
    bam_header_destroy(h);
    bgzf_close(fp);
    *records = n;
    return seconds_since(t0);
}

template <typename F> double best_of(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        double t = f();
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const long n_records = argc > 1 ? std::atol(argv[1]) : 2000000;
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/tmp";
    const std::string bam_path = dir + "/bam_bench.bam", sam_path = dir + "/bam_bench.sam";

    bam_header* h = make_header();
    std::vector<bam1*> recs;
    recs.reserve((size_t)n_records);
    rng r{42};
    int32_t pos = 10000;
    for (long i = 0; (long)recs.size() < n_records; i += 2) {
        pos += r.range(0, 250);
        const int32_t mpos = pos + r.range(100, 400);
        recs.push_back(make_read(r, i, 0, pos, mpos, true));
        if ((long)recs.size() < n_records) recs.push_back(make_read(r, i + 1, 0, mpos, pos, false));
    }
    std::printf("records: %zu of 100 bases, paired\n", recs.size());

    const double w1 = best_of(2, [&] { return write_bam(bam_path, h, recs, 1); });
    const double w8 = best_of(2, [&] { return write_bam(bam_path, h, recs, 8); });
    std::printf("BAM write, 1 thread:   %10.0f records/s (%.2f s)\n", recs.size() / w1, w1);
    std::printf("BAM write, 8 threads:  %10.0f records/s (%.2f s)\n", recs.size() / w8, w8);

    int64_t bytes = 0;
    long got = 0;
    const double tz = best_of(3, [&] { return read_bgzf(bam_path, &bytes); });
    const double tb = best_of(3, [&] { return read_bam(bam_path, &got); });
    if (got != (long)recs.size()) {
        std::fprintf(stderr, "read %ld records, expected %zu\n", got, recs.size());
        return 1;
    }
    std::printf("BGZF read:             %10.1f MB/s uncompressed (%.2f s)\n", bytes / tz / 1e6, tz);
    std::printf("BAM read:              %10.0f records/s, %.1f MB/s (%.2f s), %.0f%% of the BGZF rate\n",
                got / tb, bytes / tb / 1e6, tb, 100.0 * tz / tb);

    kstring line{0, 0, nullptr};
    size_t chars = 0;
    const double tf = best_of(3, [&] {
        auto t0 = clock_type::now();
        chars = 0;
        for (const bam1* b : recs) {
            line.l = 0;
            bam_format1_append(h, b, 0, &line);
            chars += line.l;
        }
        return seconds_since(t0);
    });
    std::printf("SAM format:            %10.0f lines/s (%.2f s, %.1f MB of text)\n", recs.size() / tf, tf, chars / 1e6);

    FILE* out = std::fopen(sam_path.c_str(), "w");
    std::fwrite(h->text, 1, h->l_text, out);
    for (const bam1* b : recs) {
        line.l = 0;
        bam_format1_append(h, b, 0, &line);
        kappend_char('\n', &line);
        std::fwrite(line.s, 1, line.l, out);
    }
    std::fclose(out);
    std::free(line.s);
    long parsed = 0;
    const double tp = best_of(3, [&] {
        auto t0 = clock_type::now();
        sam_text_reader* fp = sam_open(sam_path.c_str());
        bam_header* sh = sam_header_read(fp);
        bam1* b = bam_new1();
        parsed = 0;
        while (sam_read1(fp, sh, b) > 0) ++parsed;
        bam_free1(b);
        bam_header_destroy(sh);
        sam_close(fp);
        return seconds_since(t0);
    });
    std::printf("SAM parse:             %10.0f lines/s (%.2f s, %ld lines)\n", parsed / tp, tp, parsed);

    for (bam1* b : recs) bam_free1(b);
    bam_header_destroy(h);
    unlink(bam_path.c_str());
    unlink(sam_path.c_str());
    return 0;
}
