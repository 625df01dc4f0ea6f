// Fuzz target for the per-record corrections that need a reference: the input's first byte
// holds the BAQ flags (bits 0-2) and the MD flags (bits 3-7), the second the masking threshold,
// and the rest is the uncompressed content of BAM records behind a fixed header with two
// references (1000 and 50 bases; the second given 10 bases short, as a FASTA shorter than its
// header). Each record the reader hands out gets base alignment quality, the mapping-quality
// cap and MD/NM, twice over so that the tag conversions run too. Any record must be handled
// without a crash or a read outside the record or the reference.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam.h"
#include "bam/bam_md.h"
#include "bam/bgzf.h"

namespace {

std::string le32(uint32_t v) { return std::string({(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}); }

const std::string& fixed_header()
{
    static const std::string h = std::string("BAM\1", 4) + le32(0) + le32(2) + le32(3) + std::string("c1\0", 3) +
                                 le32(1000) + le32(3) + std::string("c2\0", 3) + le32(50);
    return h;
}

// Reference texts in buffers of exactly their length: a read past the end is seen.
struct refs {
    char* seq[2];
    int64_t len[2] = {1000, 40};
    refs()
    {
        uint64_t s = 5;
        for (int r = 0; r < 2; ++r) {
            seq[r] = static_cast<char*>(std::malloc((size_t)len[r]));
            for (int64_t i = 0; i < len[r]; ++i) {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                seq[r][i] = "ACGTNacgt"[(s >> 33) % 9];
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static refs ref;
    static probaln_mat_buffers* slot = nullptr;
    if (size < 2) return 0;
    const int baq_flag = data[0] & 7, md_flag = data[0] >> 3, max_nm = data[1] & 7;
    int fd = memfd_create("bam_md_fuzz", 0);
    if (fd < 0) return 0;
    bgzf_stream* w = bgzf_dopen(dup(fd), "wu");
    bgzf_write(w, fixed_header().data(), (int64_t)fixed_header().size());
    bgzf_write(w, data + 2, (int64_t)size - 2);
    bgzf_close(w);
    lseek(fd, 0, SEEK_SET);
    bgzf_stream* fp = bgzf_dopen(fd, "r");
    if (!fp) {
        close(fd);
        return 0;
    }
    bam_header* h = bam_header_read(fp);
    if (h) {
        bam1* b = bam_new1();
        for (int guard = 0; guard < 200 && bam_read1(fp, b) > 0; ++guard) {
            const int t = b->core.tid;
            if (t < 0) continue;
            const char* seq = ref.seq[t];
            const int64_t len = ref.len[t];
            for (int pass = 0; pass < 2; ++pass) {
                const int r = bam_prob_realn_core(b, seq, len, baq_flag ^ pass, &slot);
                if (r != 0 && r != -1 && r != -3) std::abort();
                const int q = bam_cap_mapQ(b, seq, len, (int)b->core.mapq - 20);
                if (q < -1) std::abort();
                bam_fillmd1_core(b, seq, len, md_flag, max_nm);
            }
        }
        bam_free1(b);
        bam_header_destroy(h);
    }
    bgzf_close(fp);
    return 0;
}
