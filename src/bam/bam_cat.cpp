#include "bam/bam_cat.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bam/bam_import.h"
#include "bam/bam_sort.h"
#include "bam/knetfile.h"

namespace {

constexpr int kPiece = 0x10000;  // raw bytes copied per read
constexpr int kEofSize = 28;     // an end-of-file block is this long

bool raw_write(bgzf_stream* out, const uint8_t* p, size_t n)
{
    if (n == 0) return true;
    if (std::fwrite(p, 1, n, static_cast<FILE*>(out->file)) == n) return true;
    out->errcode |= BGZF_ERR_IO;
    return false;
}

bool same_targets(const bam_header* a, const bam_header* b)
{
    if (a->n_targets != b->n_targets) return false;
    for (int32_t k = 0; k < a->n_targets; ++k)
        if (a->target_len[k] != b->target_len[k] || std::strcmp(a->target_name[k], b->target_name[k]) != 0)
            return false;
    return true;
}

// Ends an output that must not look complete: a stream with an error bit gets no end-of-file
// block when it is closed.
void abandon(bgzf_stream* out)
{
    out->errcode |= BGZF_ERR_IO;
    bgzf_close(out);
}

}  // namespace

int bam_cat_copy_raw(bgzf_stream* in, bgzf_stream* out, uint8_t* held, int* n_held)
{
    remote_file* f = static_cast<remote_file*>(in->file);
    std::vector<uint8_t> buf(kPiece);
    int kept = 0;  // bytes of `held` in use; below kEofSize only while the input is that short
    for (;;) {
        int64_t n = knet_read(f, buf.data(), kPiece);
        if (n < 0) return -2;
        if (n == 0) break;
        // Everything but the last kEofSize bytes seen so far goes out.
        int64_t total = kept + n;
        int64_t emit = total > kEofSize ? total - kEofSize : 0;
        int64_t from_held = std::min<int64_t>(emit, kept);
        if (!raw_write(out, held, (size_t)from_held)) return -3;
        if (!raw_write(out, buf.data(), (size_t)(emit - from_held))) return -3;
        // Keep the last bytes: the rest of `held`, then the piece's tail.
        int64_t keep_held = kept - from_held, keep_buf = n - (emit - from_held);
        std::memmove(held, held + from_held, (size_t)keep_held);
        std::memcpy(held + keep_held, buf.data() + n - keep_buf, (size_t)keep_buf);
        kept = (int)(keep_held + keep_buf);
    }
    *n_held = kept;
    return 0;
}

bool bam_cat_is_eof_block(const uint8_t* held)
{
    uint32_t isize = (uint32_t)held[24] | (uint32_t)held[25] << 8 | (uint32_t)held[26] << 16 | (uint32_t)held[27] << 24;
    return held[0] == 0x1f && held[1] == 0x8b && isize == 0;
}

int bam_cat_copy_block_rest(bgzf_stream* in, bgzf_stream* out)
{
    if (in->block_offset >= in->block_length) return 0;
    int64_t n = in->block_length - in->block_offset;
    if (bgzf_write(out, in->uncompressed_block + in->block_offset, n) != n) return -1;
    if (bgzf_flush(out) != 0) return -1;
    in->block_offset = in->block_length;
    return out->errcode ? -1 : 0;
}

int bam_cat(int nfn, char* const* fn, const bam_header* h, const char* outbam)
{
    for (int i = 0; i < nfn; ++i)
        if (bam_sort_same_file(fn[i], outbam)) {
            std::fprintf(stderr, "[%s] ERROR: the output '%s' is the input '%s'.\n", "bam_cat", outbam, fn[i]);
            return 1;
        }
    bgzf_stream* out = nullptr;
    if (std::strcmp(outbam, "-") == 0) {
        int fd = dup(STDOUT_FILENO);
        if (fd >= 0 && !(out = bgzf_dopen(fd, "w"))) close(fd);
    } else {
        out = bgzf_open(outbam, "w");
    }
    if (!out) {
        std::fprintf(stderr, "[%s] ERROR: fail to open output file '%s'.\n", "bam_cat", outbam);
        return 1;
    }
    bool write_ok = !h || bam_header_write(out, h) == 0;
    uint8_t held[kEofSize];
    bam_header* first = nullptr;
    int ret = 0;
    for (int i = 0; write_ok && i < nfn; ++i) {
        bgzf_stream* in = std::strcmp(fn[i], "-") == 0 ? bgzf_dopen(STDIN_FILENO, "r") : bgzf_open(fn[i], "r");
        if (!in) {
            std::fprintf(stderr, "[%s] ERROR: fail to open file '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
            break;
        }
        bam_header* old = bam_header_read(in);
        if (!old) {
            std::fprintf(stderr, "[%s] ERROR: fail to read the header of '%s'.\n", "bam_cat", fn[i]);
            bgzf_close(in);
            ret = -1;
            break;
        }
        // Records carry reference indexes: an input whose list differs would have its records
        // silently pointed at other references.
        if (first && !same_targets(first, old)) {
            std::fprintf(stderr, "[%s] ERROR: the references of '%s' differ from those of '%s'.\n", "bam_cat", fn[i],
                         fn[0]);
            ret = 1;
        } else if (h && old->n_targets != h->n_targets) {
            std::fprintf(stderr, "[%s] ERROR: '%s' has %d references but the header has %d.\n", "bam_cat", fn[i],
                         old->n_targets, h->n_targets);
            ret = 1;
        }
        if (ret != 0) {
            bam_header_destroy(old);
            bgzf_close(in);
            break;
        }
        if (!first) {
            first = old;
            if (!h) write_ok = bam_header_write(out, old) == 0;
        } else {
            bam_header_destroy(old);
        }
        if (write_ok) write_ok = bam_cat_copy_block_rest(in, out) == 0 && bgzf_flush(out) == 0;
        int n_held = 0;
        int r = write_ok ? bam_cat_copy_raw(in, out, held, &n_held) : 0;
        if (r == 0 && n_held < kEofSize) r = -1;
        if (r == -1) {
            std::fprintf(stderr, "[%s] ERROR: truncated file?: '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
        } else if (r == -2) {
            std::fprintf(stderr, "[%s] ERROR: fail to read file '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
        } else if (r == -3) {
            write_ok = false;
        } else if (write_ok) {
            if (!bam_cat_is_eof_block(held)) {
                std::fprintf(stderr, "[%s] WARNING: Unexpected block structure in file '%s'.", "bam_cat", fn[i]);
                std::fprintf(stderr, " Possible output corruption.\n");
                write_ok = raw_write(out, held, kEofSize);
            }
        }
        bgzf_close(in);
        if (ret != 0) break;
    }
    bam_header_destroy(first);
    if (!write_ok) {
        std::fprintf(stderr, "[%s] ERROR: fail to write the output file '%s'.\n", "bam_cat", outbam);
        abandon(out);
        return 1;
    }
    if (ret != 0) {
        abandon(out);
        return ret;
    }
    if (bgzf_close(out) != 0) {
        std::fprintf(stderr, "[%s] ERROR: fail to write the output file '%s'.\n", "bam_cat", outbam);
        return 1;
    }
    return 0;
}

int main_cat(int argc, char* argv[])
{
    bam_header* h = nullptr;
    const char* outfn = "-";
    int c, ret;
    while ((c = getopt(argc, argv, "h:o:")) >= 0) {
        switch (c) {
        case 'h': {
            sam_text_reader* r = sam_open(optarg);
            if (!r) {
                std::fprintf(stderr, "[%s] ERROR: fail to read the header from '%s'.\n", "main_cat", optarg);
                bam_header_destroy(h);
                return 1;
            }
            bam_header_destroy(h);
            h = sam_header_read(r);
            sam_close(r);
            break;
        }
        case 'o': outfn = optarg; break;
        }
    }
    if (argc - optind < 2) {
        std::fprintf(stderr, "Usage: alnkit cat [-h header.sam] [-o out.bam] <in1.bam> <in2.bam> [...]\n");
        bam_header_destroy(h);
        return 1;
    }
    ret = bam_cat(argc - optind, argv + optind, h, outfn);
    bam_header_destroy(h);
    return ret;
}
