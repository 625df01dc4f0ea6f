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

#include "bam/bam_index.h"
#include "bench_util.h"

namespace {

const int kRefs = 24;
const uint32_t kRefLen = 5000000;
const int kReadLen = 100;

// A coordinate-sorted BAM of `n` 100-base reads spread over 24 references of 5 Mb, with 3% of
// them unmapped at their mate's place and 1% unplaced at the end; bases are random 4-bit codes.
bool make_bam(const std::string& path, long n)
{
    std::vector<std::pair<std::string, uint32_t>> refs;
    for (int i = 0; i < kRefs; ++i) refs.push_back({"chr" + std::to_string(i + 1), kRefLen});
    std::mt19937_64 rng(1);
    std::vector<uint64_t> keys((size_t)n);
    const long unplaced = n / 100;
    for (long k = 0; k < n - unplaced; ++k)
        keys[(size_t)k] = (uint64_t)(rng() % kRefs) << 32 | (uint64_t)(rng() % (kRefLen - kReadLen));
    for (long k = n - unplaced; k < n; ++k) keys[(size_t)k] = UINT64_MAX;
    std::sort(keys.begin(), keys.end());
    bench_bam_out out(path, refs, 0);
    bench_read r;
    r.seq.resize(kReadLen);
    r.qual.resize(kReadLen);
    char name[32];
    for (long k = 0; k < n; ++k) {
        const bool placed = keys[(size_t)k] != UINT64_MAX;
        const bool unmapped = !placed || rng() % 100 < 3;
        std::snprintf(name, sizeof name, "read%09ld", k);
        r.name = name;
        r.tid = placed ? (int32_t)(keys[(size_t)k] >> 32) : -1;
        r.pos = placed ? (int32_t)(uint32_t)keys[(size_t)k] : -1;
        r.cigar.assign(unmapped ? 0 : 1, bam_cigar_gen(kReadLen, BAM_CIGAR_MATCH));
        r.flag = unmapped ? BAM_FLAG_UNMAPPED : 0;
        r.mapq = unmapped ? 0 : 60;
        for (int i = 0; i < kReadLen; i += 2) {
            const unsigned byte = (unsigned)(rng() & 0xff);
            r.seq[(size_t)i] = "=ACMGRSVTWYHKDBN"[byte >> 4];
            r.seq[(size_t)i + 1] = "=ACMGRSVTWYHKDBN"[byte & 15];
        }
        for (char& q : r.qual) q = (char)(2 + rng() % 40);
        out.write(r);
    }
    return true;
}

double time_decompress(const std::string& path, int64_t* bytes)
{
    const double t = bench_now();
    *bytes = bench_inflate(path);
    return bench_now() - t;
}

double time_build(const std::string& path, bam_idx** out)
{
    double t = bench_now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    bam_idx* idx = bam_index_core(fp);
    bgzf_close(fp);
    double dt = bench_now() - t;
    if (out)
        *out = idx;
    else
        bam_index_destroy(idx);
    return dt;
}

}  // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
    const std::string path = bench_path("bam_index_bench_" + std::to_string(n) + ".bam");
    bench_cached({path}, [&] { return make_bam(path, n); });
    struct stat st;
    stat(path.c_str(), &st);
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
    double t = bench_now();
    for (int q = 0; q < queries; ++q) {
        const int tid = (int)(rng() % kRefs);
        const int beg = (int)(rng() % (kRefLen - 1000));
        bam_iter* it = bam_iter_query(idx, tid, beg, beg + 1000);
        while (bam_iter_read(fp, it, b) >= 0) ++records;
        bam_iter_destroy(it);
    }
    double dt = bench_now() - t;
    std::printf("1 kb region queries: %.0f queries/s (%.1f us each), %.1f records per region\n", queries / dt,
                dt / queries * 1e6, (double)records / queries);
    // The floor under a query: one seek to the region's first chunk and one record read.
    rng.seed(7);
    long chunks = 0;
    t = bench_now();
    for (int q = 0; q < queries; ++q) {
        const int tid = (int)(rng() % kRefs);
        const int beg = (int)(rng() % (kRefLen - 1000));
        int cnt = 0;
        bam_chunk* c = get_chunk_coordinates(idx, tid, beg, beg + 1000, &cnt);
        if (cnt > 0 && bgzf_seek(fp, (int64_t)c[0].u, SEEK_SET) == 0) bam_read1(fp, b);
        chunks += cnt;
        bam_index_chunks_destroy(c);
    }
    dt = bench_now() - t;
    std::printf("  of which one seek and one record: %.1f us; %.1f chunks per region\n", dt / queries * 1e6,
                (double)chunks / queries);

    bam_free1(b);
    bgzf_close(fp);
    bam_index_destroy(idx);
    return 0;
}
