// Fuzz target for the BAM decoder: arbitrary bytes as the uncompressed content of a BAM file
// (packed into BGZF blocks first), read as a header and then records, each record validated,
// formatted as SAM, searched for tags and folded, and ordered as sort and merge order them: the
// sort's name key of each record must order it against the one before exactly as the merge's
// name comparison does. When the first byte is odd the input is taken as records behind a fixed
// valid header, so that the record decoder sees most inputs; the records are then also fed to
// the checker of raw copies, which must accept them exactly when the reader does. Any input must
// give records or a result code, never a crash or a read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_merge.h"
#include "bam/bam_sort.h"
#include "bam/bgzf.h"

namespace {

std::string le32(uint32_t v) { return std::string({(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}); }

int sign(int v) { return (v > 0) - (v < 0); }

// Byte order of two keys, a key that is the other's start coming first.
int key_order(const uint8_t* a, size_t la, const uint8_t* b, size_t lb)
{
    int t = std::memcmp(a, b, la < lb ? la : lb);
    return t != 0 ? sign(t) : (la > lb) - (la < lb);
}

const std::string& fixed_header()
{
    static const std::string h = std::string("BAM\1", 4) + le32(14) + "@RG\tID:g\tLB:x\n" + le32(2) + le32(3) +
                                 std::string("c1\0", 3) + le32(1000) + le32(3) + std::string("c2\0", 3) + le32(50);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("bam_read_fuzz", 0);
    if (fd < 0) return 0;
    bgzf_stream* w = bgzf_dopen(dup(fd), "wu");
    if (size && (data[0] & 1)) bgzf_write(w, fixed_header().data(), (int64_t)fixed_header().size());
    if (size > 1) bgzf_write(w, data + 1, (int64_t)size - 1);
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
        bam1* prev = bam_new1();
        uint8_t key[BAM_SORT_NAME_KEY_MAX], prev_key[BAM_SORT_NAME_KEY_MAX];
        size_t prev_len = 0;
        int guard = 0, r = 0;
        for (; guard < 10000 && (r = bam_read1(fp, b)) > 0; ++guard) {
            // Whatever the reader hands out is fit for every later step.
            if (!bam_validate1(h, b)) std::abort();
            const size_t len = bam_sort_name_key(b, key);
            if (len > BAM_SORT_NAME_KEY_MAX) std::abort();
            if (guard > 0) {
                if (key_order(prev_key, prev_len, key, len) != sign(strnum_cmp(bam1_qname(prev), bam1_qname(b))))
                    std::abort();
                bam_merge_name_cmp(prev, b);
                (void)(bam_merge_coord_key(&prev->core) < bam_merge_coord_key(&b->core));
            }
            std::memcpy(prev_key, key, len);
            prev_len = len;
            bam_copy1(prev, b);
            const int valid = bam_validate1(h, b);
            char* line = bam_format1_core(valid ? h : nullptr, b, guard % 3);
            std::free(line);
            bam_get_library(h, b);
            if (uint8_t* s = bam_aux_get(b, "XA")) {
                bam_aux2i(s);
                bam_aux_del(b, s);
            }
            bam_calend(&b->core, bam1_cigar(b));
            bam1* copy = get_bam1_copy(b);
            if (copy) bam_remove_B(copy);
            bam_free1(copy);
        }
        // The checker of copies that do not decode records accepts exactly the records the
        // reader accepts, whatever pieces the data comes in.
        if (guard < 10000 && (data[0] & 1) && size > 1) {
            bam_record_checker* c = bam_record_checker_new(h->n_targets);
            size_t at = 1, step = 1 + (data[0] >> 1);
            int fed = 0;
            while (at < size && fed == 0) {
                const size_t n = std::min(step, size - at);
                fed = bam_record_checker_feed(c, data + at, n);
                at += n;
                step = step * 3 % 97 + 1;
            }
            const bool checker_ok = fed == 0 && bam_record_checker_end(c) == 0;
            if (checker_ok != (r == -1)) std::abort();
            bam_record_checker_free(c);
        }
        bam_free1(b);
        bam_free1(prev);
        bam_header_destroy(h);
    }
    bgzf_close(fp);
    return 0;
}
