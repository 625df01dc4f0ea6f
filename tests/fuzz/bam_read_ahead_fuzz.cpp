// Fuzz target for reading records in threads: arbitrary bytes as the uncompressed content of a
// BAM file, cut into BGZF blocks of sizes the input chooses (full, small, a few bytes, empty
// blocks between), with or without the end-of-file block and maybe with a damaged block, read
// once with bam_read1 and once with bam_read_ahead. Both must give the same records, the same
// code at the end and the same error bits; any input must give them, never a crash, a hang or a
// read out of bounds. The first byte chooses: bit 0 the content follows a fixed valid header (so
// that the records are what varies), bits 1-2 the block sizes, bit 3 empty blocks, bit 4 no
// end-of-file block, bit 5 a damaged block, bits 6-7 the thread count.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_read_ahead.h"
#include "bam/bgzf.h"

namespace {

std::string le32(uint32_t v) { return std::string({(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}); }

const std::string& fixed_header()
{
    static const std::string h = std::string("BAM\1", 4) + le32(14) + "@RG\tID:g\tLB:x\n" + le32(2) + le32(3) +
                                 std::string("c1\0", 3) + le32(1000) + le32(3) + std::string("c2\0", 3) + le32(50);
    return h;
}

struct outcome {
    std::vector<std::string> recs;
    int code = 0;
    int errcode = 0;
    bool header = false;
};

constexpr size_t kMaxRecords = 5000;

// Reads the file at descriptor `fd` from its start, in threads when n_threads > 0.
outcome read_all(int fd, int n_threads)
{
    outcome o;
    lseek(fd, 0, SEEK_SET);
    bgzf_stream* fp = bgzf_dopen(dup(fd), "r");
    if (!fp) return o;
    bam_header* h = bam_header_read(fp);
    o.header = h != nullptr;
    if (h) {
        bam_read_ahead* ra = n_threads > 0 ? bam_read_ahead_start(fp, n_threads) : nullptr;
        if (n_threads > 0 && !ra) std::abort();
        bam1* own = bam_new1();
        for (;;) {
            const bam1* b = own;
            if (ra) {
                b = bam_read_ahead_next(ra, &o.code);
            } else if ((o.code = bam_read1(fp, own)) < 0) {
                b = nullptr;
            }
            if (!b) break;
            o.recs.push_back(std::string(reinterpret_cast<const char*>(&b->core), sizeof b->core) +
                             std::string(reinterpret_cast<const char*>(b->data), (size_t)b->data_len));
            if (o.recs.size() == kMaxRecords) {
                o.code = 1;
                break;
            }
        }
        bam_read_ahead_stop(ra);
        bam_free1(own);
        bam_header_destroy(h);
    }
    o.errcode = fp->errcode;
    bgzf_close(fp);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string content = (flags & 1) ? fixed_header() : std::string();
    content.append(reinterpret_cast<const char*>(data + 1), size - 1);
    uint32_t rng = 2166136261u;
    for (size_t i = 0; i < size; ++i) rng = (rng ^ data[i]) * 16777619u;
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };

    int fd = memfd_create("bam_read_ahead_fuzz", 0);
    if (fd < 0) return 0;
    bgzf_stream* w = bgzf_dopen(dup(fd), "wu");
    for (size_t at = 0; at < content.size();) {
        size_t n;
        switch ((flags >> 1) & 3) {
        case 0: n = BGZF_BLOCK_SIZE; break;
        case 1: n = 1 + next() % 700; break;
        case 2: n = 1 + next() % 8; break;
        default: n = next() % 2 ? 1 + next() % 8 : 1 + next() % 30000; break;
        }
        n = std::min(n, content.size() - at);
        bgzf_write(w, content.data() + at, (int64_t)n);
        bgzf_flush(w);
        at += n;
        if ((flags & 8) && next() % 3 == 0 && (at < content.size() || !(flags & 16)))
            bgzf_raw_write(w, bgzf_eof_block, sizeof bgzf_eof_block);
    }
    if (flags & 16)
        bgzf_close_without_eof(w);
    else
        bgzf_close(w);
    if (flags & 32) {
        // Flip a byte inside one block's data, which its CRC-32 then does not match.
        const off_t end = lseek(fd, 0, SEEK_END);
        std::vector<uint8_t> file((size_t)end);
        if (end > 0 && pread(fd, file.data(), file.size(), 0) == end) {
            std::vector<size_t> starts;
            for (size_t p = 0; p + 18 <= file.size(); p += (size_t)(file[p + 16] | file[p + 17] << 8) + 1)
                starts.push_back(p);
            if (!starts.empty()) {
                const size_t b = starts[next() % starts.size()];
                const size_t len = (size_t)(file[b + 16] | file[b + 17] << 8) + 1;
                if (len > 28 && b + len <= file.size()) {
                    const size_t at = b + 18 + next() % (len - 26);
                    file[at] ^= 0x20;
                    if (pwrite(fd, &file[at], 1, (off_t)at) != 1) std::abort();
                }
            }
        }
    }
    const outcome plain = read_all(fd, 0);
    const outcome threads = read_all(fd, 1 + (flags >> 6));
    if (plain.header != threads.header || plain.recs != threads.recs || plain.code != threads.code ||
        plain.errcode != threads.errcode)
        std::abort();
    close(fd);
    return 0;
}
