#include "bam/bam_reheader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bam/bam_import.h"

int bam_reheader(bgzf_stream* in, const bam_header* h, int fd)
{
    if (in->is_write) {
        close(fd);
        return -1;
    }
    bam_header* old = bam_header_read(in);
    if (!old) {
        close(fd);
        return -2;
    }
    // Records keep their reference indexes: a list of another length would point them elsewhere.
    const bool fits = old->n_targets == h->n_targets;
    bam_header_destroy(old);
    if (!fits) {
        close(fd);
        return -3;
    }
    bgzf_stream* out = bgzf_dopen(fd, "w");
    if (!out) {
        close(fd);
        return -1;
    }
    bool ok = bam_header_write(out, h) == 0 && bgzf_copy_block_rest(in, out) == 0 && bgzf_flush(out) == 0;
    // The input's own end-of-file block is left out: closing the output adds one, and a second
    // empty block would end the data early for a reader of a later concatenation.
    // The copy must end with the input's own end-of-file block, so an input cut at a block
    // boundary is found here rather than passed off as whole by the block the close adds.
    uint8_t held[28];
    int n_held = 0;
    const int copied = ok ? bgzf_copy_raw(in, out, held, &n_held) : 0;
    if (copied != 0) ok = false;
    // A failed copy must not end with an end-of-file block, which would make it look whole.
    const int closed = ok ? bgzf_close(out) : bgzf_close_without_eof(out);
    if (copied == -2 || copied == -4 || copied == -5) return -2;
    return ok && closed == 0 ? 0 : -1;
}

int main_reheader(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "Usage: alnkit reheader <in.header.sam> <in.bam>\n");
        return 1;
    }
    sam_text_reader* r = sam_open(argv[1]);
    if (!r) {
        std::fprintf(stderr, "[%s] fail to read the header from %s.\n", "main_reheader", argv[1]);
        return 1;
    }
    bam_header* h = sam_header_read(r);
    sam_close(r);
    if (!h) {
        std::fprintf(stderr, "[%s] fail to read the header from %s.\n", "main_reheader", argv[1]);
        return 1;
    }
    bgzf_stream* in = bgzf_open_std(argv[2], "r");
    if (!in) {
        std::fprintf(stderr, "[%s] fail to open file %s.\n", "main_reheader", argv[2]);
        bam_header_destroy(h);
        return 1;
    }
    int fd = dup(STDOUT_FILENO);
    int ret = fd < 0 ? -1 : bam_reheader(in, h, fd);
    bgzf_close(in);
    bam_header_destroy(h);
    if (ret == -2)
        std::fprintf(stderr, "[%s] fail to read the BAM file %s.\n", "main_reheader", argv[2]);
    else if (ret == -3)
        std::fprintf(stderr, "[%s] the header in %s has another number of references than %s.\n", "main_reheader",
                     argv[1], argv[2]);
    else if (ret != 0)
        std::fprintf(stderr, "[%s] fail to write the reheadered %s.\n", "main_reheader", argv[2]);
    return ret == 0 ? 0 : 1;
}
