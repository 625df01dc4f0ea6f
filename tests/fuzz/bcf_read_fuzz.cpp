// Fuzz target for the BCF reader: arbitrary bytes as the uncompressed content of a BCF file
// (packed into BGZF blocks first), read as a header and then records, each record formatted as
// VCF text, copied, and put through the record utilities. When the first byte is odd the input is taken as records
// behind a fixed valid header with two samples, so that the record decoder sees most inputs. Any input must give
// records or a result code, never a crash, a read out of bounds or an allocation beyond what the input holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bam/bgzf.h"
#include "vcall/bcf.h"
#include "vcall/bcfutils.h"

namespace {

std::string le32(uint32_t v) { return std::string({(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}); }

const std::string& fixed_header()
{
    static const std::string h = std::string("BCF\4", 4) + le32(5) + std::string("c1\0c\0", 5) + le32(5) +
                                 std::string("s1\0s\0", 5) + le32(7) + std::string("##x=1\n\0", 7);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("bcf_read_fuzz", 0);
    if (fd < 0) return 0;
    bgzf_stream* w = bgzf_dopen(dup(fd), "wu");
    if (size && (data[0] & 1)) bgzf_write(w, fixed_header().data(), (int64_t)fixed_header().size());
    if (size > 1) bgzf_write(w, data + 1, (int64_t)size - 1);
    bgzf_close(w);
    lseek(fd, 0, SEEK_SET);
    bcf_file bf{};
    bf.fp = bgzf_dopen(fd, "r");
    if (!bf.fp) {
        close(fd);
        return 0;
    }
    bcf_header* h = bcf_hdr_read(&bf);
    if (h) {
        bcf_record* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
        bcf_record* c = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
        kstring s = {0, 0, nullptr};
        for (int guard = 0; guard < 10000 && bcf_read(&bf, h, b) > 0; ++guard) {
            bcf_fmt_core(h, b, &s);
            bcf_is_indel(b);
            std::vector<uint8_t> gl(10 * size_t(b->n_smpl) + 10);
            bcf_gl10(b, gl.data());
            bcf_gl10_indel(b, gl.data());
            bcf_smpl_covered(b);
            if (bcf_cpy(c, b) != 0) continue;
            bcf_fmt_core(h, c, &s);
            const unsigned step = unsigned(b->pos) % 6;
            if (step == 0)
                bcf_fit_alt(c, int(unsigned(b->tid) & 15));
            else if (step == 1)
                bcf_shrink_alt(c, int(unsigned(b->tid) % 5));
            else if (step == 2)
                bcf_gl2pl(c);
            else if (step == 3)
                bcf_fix_gt(c);
            else if (step == 4)
                bcf_fix_pl(c);
            else
                bcf_anno_max(c);
            if (c->n_smpl > 1) {
                int pick[2] = {c->n_smpl - 1, 0};
                bcf_subsam(2, pick, c);
            }
            bcf_fmt_core(nullptr, c, &s);
        }
        std::free(s.s);
        bcf_destroy(c);
        bcf_destroy(b);
        bcf_hdr_destroy(h);
    }
    bgzf_close(bf.fp);
    return 0;
}
