// BAM index throughput: the index build timed next to a plain BGZF decompression of the same
// file in one run, then random 1 kb region queries (query plus reading every overlapping record).
// Usage: bam_index_bench [reads]   (default 2000000; the BAM is kept in $BENCH_DIR or /tmp and
// reused while its size matches)

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_index.h"
#include "bam/bgzf.h"

namespace {

const int kRefs = 24;
const uint32_t kRefLen = 5000000;
const int kReadLen = 100;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A coordinate-sorted BAM of `n` 100-base reads spread over 24 references of 5 Mb, with 3% of
// them unmapped at their mate's place and 1% unplaced at the end.
bool make_bam(const std::string& path, long n)
{
    bam_header* h = bam_header_init();
    h->n_targets = kRefs;
    h->target_name = static_cast<char**>(std::calloc(kRefs, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(kRefs, sizeof(uint32_t)));
    for (int i = 0; i < kRefs; ++i) {
        h->target_name[i] = strdup(("chr" + std::to_string(i + 1)).c_str());
        h->target_len[i] = kRefLen;
    }
    std::mt19937_64 rng(1);
    std::vector<uint64_t> keys((size_t)n);
    const long unplaced = n / 100;
    for (long k = 0; k < n - unplaced; ++k)
        keys[(size_t)k] = (uint64_t)(rng() % kRefs) << 32 | (uint64_t)(rng() % (kRefLen - kReadLen));
    for (long k = n - unplaced; k < n; ++k) keys[(size_t)k] = UINT64_MAX;
    std::sort(keys.begin(), keys.end());
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp || bam_header_write(fp, h) != 0) return false;
    bam1* b = bam_new1();
    bam_reserve1(b, 512);
    for (long k = 0; k < n; ++k) {
        bam1_core& c = b->core;
        const bool placed = keys[(size_t)k] != UINT64_MAX;
        const bool unmapped = !placed || rng() % 100 < 3;
        std::snprintf(reinterpret_cast<char*>(b->data), 32, "read%09ld", k);
        c.l_qname = (uint8_t)(std::strlen(reinterpret_cast<char*>(b->data)) + 1);
        c.tid = placed ? (int32_t)(keys[(size_t)k] >> 32) : -1;
        c.pos = placed ? (int32_t)(uint32_t)keys[(size_t)k] : -1;
        c.n_cigar = unmapped ? 0 : 1;
        c.flag = unmapped ? BAM_FLAG_UNMAPPED : 0;
        c.mapq = unmapped ? 0 : 60;
        c.l_qseq = kReadLen;
        c.mtid = -1;
        c.mpos = -1;
        c.isize = 0;
        uint8_t* p = b->data + c.l_qname;
        if (!unmapped) {
            bam_cigar_set(reinterpret_cast<uint32_t*>(p), 0, bam_cigar_gen(kReadLen, BAM_CIGAR_MATCH));
            p += 4;
        }
        for (int i = 0; i < kReadLen / 2; ++i) *p++ = (uint8_t)(rng() & 0xff);
        for (int i = 0; i < kReadLen; ++i) *p++ = (uint8_t)(2 + rng() % 40);
        b->data_len = (int32_t)(p - b->data);
        b->l_aux = 0;
        c.bin = (uint16_t)(placed ? bam_reg2bin((uint32_t)c.pos, (uint32_t)c.pos + (unmapped ? 1 : kReadLen)) : 4680);
        if (bam_write1(fp, b) < 0) return false;
    }
    bam_free1(b);
    bam_header_destroy(h);
    return bgzf_close(fp) == 0;
}

double time_decompress(const std::string& path, int64_t* bytes)
{
    double t = now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    static char buf[1 << 16];
    int64_t n, total = 0;
    while ((n = bgzf_read(fp, buf, sizeof buf)) > 0) total += n;
    bgzf_close(fp);
    *bytes = total;
    return now() - t;
}

double time_build(const std::string& path, bam_idx** out)
{
    double t = now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    bam_idx* idx = bam_index_core(fp);
    bgzf_close(fp);
    double dt = now() - t;
    if (out) *out = idx;
    else bam_index_destroy(idx);
    return dt;
}

}  // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
    const char* dir = std::getenv("BENCH_DIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/bam_index_bench_" + std::to_string(n) + ".bam";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        double t = now();
        if (!make_bam(path, n)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("made %s (%ld reads) in %.1f s\n", path.c_str(), n, now() - t);
        stat(path.c_str(), &st);
    }
    std::printf("BAM: %ld reads, %.1f MB compressed\n", n, st.st_size / 1e6);

    // Alternate the two passes and keep each one's best of three, so that both see the same
    // cache and machine load.
    double best_dec = 1e30, best_build = 1e30;
    int64_t bytes = 0;
    bam_idx* idx = nullptr;
    for (int round = 0; round < 3; ++round) {
        best_dec = std::min(best_dec, time_decompress(path, &bytes));
        bam_index_destroy(idx);
        best_build = std::min(best_build, time_build(path, &idx));
    }
    if (idx == nullptr) {
        std::fprintf(stderr, "index build failed\n");
        return 1;
    }
    std::printf("BGZF decompression: %.3f s (%.0f MB/s uncompressed)\n", best_dec, bytes / best_dec / 1e6);
    std::printf("index build:        %.3f s (%.0f k reads/s), %.1f%% of the decompression time above it\n", best_build,
                n / best_build / 1e3, 100.0 * (best_build - best_dec) / best_dec);

    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    bam_header_destroy(bam_header_read(fp));
    bam1* b = bam_new1();
    std::mt19937_64 rng(7);
    const int queries = 20000;
    long records = 0;
    double t = now();
    for (int q = 0; q < queries; ++q) {
        const int tid = (int)(rng() % kRefs);
        const int beg = (int)(rng() % (kRefLen - 1000));
        bam_iter* it = bam_iter_query(idx, tid, beg, beg + 1000);
        while (bam_iter_read(fp, it, b) >= 0) ++records;
        bam_iter_destroy(it);
    }
    double dt = now() - t;
    std::printf("1 kb region queries: %.0f queries/s (%.1f us each), %.1f records per region\n", queries / dt,
                dt / queries * 1e6, (double)records / queries);
    // The floor under a query: one seek to the region's first chunk and one record read.
    rng.seed(7);
    long chunks = 0;
    t = now();
    for (int q = 0; q < queries; ++q) {
        const int tid = (int)(rng() % kRefs);
        const int beg = (int)(rng() % (kRefLen - 1000));
        int cnt = 0;
        bam_chunk* c = get_chunk_coordinates(idx, tid, beg, beg + 1000, &cnt);
        if (cnt > 0 && bgzf_seek(fp, (int64_t)c[0].u, SEEK_SET) == 0) bam_read1(fp, b);
        chunks += cnt;
        bam_index_chunks_destroy(c);
    }
    dt = now() - t;
    std::printf("  of which one seek and one record: %.1f us; %.1f chunks per region\n", dt / queries * 1e6,
                (double)chunks / queries);

    bam_free1(b);
    bgzf_close(fp);
    bam_index_destroy(idx);
    return 0;
}
