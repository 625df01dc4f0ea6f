// Fuzz target for the index loader: arbitrary bytes as a ".bai" file. A file that loads must
// answer region queries and save to bytes that load back to the same index; anything else must
// be refused with a message, never a crash, a hang or an allocation the file cannot back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam_index.h"

namespace {

std::string saved(const bam_idx* idx)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&buf, &size);
    if (!fp) return std::string();
    bam_index_save(idx, fp);
    std::fclose(fp);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

bam_idx* load(const uint8_t* data, size_t size)
{
    FILE* fp = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    if (!fp) return nullptr;
    bam_idx* idx = bam_index_load_core(fp);
    std::fclose(fp);
    return idx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bam_idx* idx = load(data, size);
    if (!idx) return 0;
    static const int kRegions[][2] = {
        {0, 1}, {0, 1 << 14}, {16000, 17000}, {1 << 20, (1 << 20) + 1000}, {0, 1 << 29}, {(1 << 29) - 5, 0x7fffffff},
        {5, 5}};
    for (int tid = -1; tid <= idx->n && tid < 64; ++tid) {
        for (const auto& r : kRegions) {
            int n = 0;
            bam_chunk* c = get_chunk_coordinates(idx, tid, r[0], r[1], &n);
            for (int k = 1; k < n; ++k)
                if (c[k - 1].v > c[k].u) std::abort();  // chunks must not overlap
            bam_index_chunks_destroy(c);
            bam_iter_destroy(bam_iter_query(idx, tid, r[0], r[1]));
        }
    }
    // A loaded index saves to a canonical form that loads back unchanged.
    const std::string once = saved(idx);
    bam_index_destroy(idx);
    bam_idx* again = load(reinterpret_cast<const uint8_t*>(once.data()), once.size());
    if (!again) std::abort();
    if (saved(again) != once) std::abort();
    bam_index_destroy(again);
    return 0;
}
