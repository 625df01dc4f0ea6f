#include "bam/bam_reheader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bam/bam_import.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"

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
    // The records are checked on the way (every block inflated), so that a damaged input is not
    // passed off as good under its new header.
    bam_record_checker* checker = bam_record_checker_new(h->n_targets);
    int copied = checker ? 0 : -3;
    bool ok = copied == 0 && bam_header_write(out, h) == 0;
    if (ok) copied = bgzf_copy_block_rest(in, out, bam_record_checker_data, checker);
    if (copied == -1) ok = false;
    if (ok && copied == 0 && bgzf_flush(out) != 0) ok = false;
    // The input must end with its own end-of-file block, so that an input cut at a block
    // boundary is found here rather than passed off as whole by the block the close adds; that
    // block itself, like any other empty block, is left out, so the output has only one.
    if (ok && copied == 0) copied = bgzf_copy_raw(in, out, bam_record_checker_data, checker);
    if (ok && copied == 0 && bam_record_checker_end(checker) != 0) copied = -6;
    if (copied == -6) std::fprintf(stderr, "[bam_reheader] corrupt input: %s.\n", bam_record_checker_error(checker));
    if (copied != 0) ok = false;
    bam_record_checker_free(checker);
    // A failed copy must not end with an end-of-file block, which would make it look whole.
    const int closed = ok ? bgzf_close(out) : bgzf_close_without_eof(out);
    if (copied == -2 || copied == -4 || copied == -5 || copied == -6) return -2;
    if (ok && closed == 0) return 0;
    // The close of a stream that could not be written leaves errno at the reason.
    if (closed == 0) errno = 0;
    return -1;
}

namespace {

int reheader_usage()
{
    std::fprintf(stderr, "Usage: alnkit reheader <in.header.sam> <in.bam>\n");
    return 1;
}

}  // namespace

int main_reheader(int argc, char* argv[])
{
    if (cmdopt_operands(&argc, &argv) != 0) return reheader_usage();  // no options, operands from argv[1] on
    if (argc != 3) return reheader_usage();
    // Standard output appended to either input would change what is being read.
    const char* const reads[] = {argv[1], argv[2]};
    if (knet_output_is_input("main_reheader", "-", 2, reads)) return 1;
    sam_text_reader* r = sam_open(argv[1]);
    if (!r) {
        knet_explain_input(argv[1]);
        std::fprintf(stderr, "[%s] fail to read the header from %s.\n", "main_reheader", argv[1]);
        return 1;
    }
    bam_header* h = sam_header_read(r);
    sam_close(r);
    if (!h) {
        knet_explain_input(argv[1]);
        std::fprintf(stderr, "[%s] fail to read the header from %s.\n", "main_reheader", argv[1]);
        return 1;
    }
    bgzf_stream* in = bgzf_open_std(argv[2], "r");
    if (!in) {
        knet_explain_input(argv[2]);
        std::fprintf(stderr, "[%s] fail to open file %s.\n", "main_reheader", argv[2]);
        bam_header_destroy(h);
        return 1;
    }
    int fd = dup(STDOUT_FILENO);
    int ret = fd < 0 ? -1 : bam_reheader(in, h, fd);
    const int err = errno;
    bgzf_close(in);
    bam_header_destroy(h);
    if (ret == -2)
        std::fprintf(stderr, "[%s] fail to read the BAM file %s.\n", "main_reheader", argv[2]);
    else if (ret == -3)
        std::fprintf(stderr, "[%s] the header in %s has another number of references than %s.\n", "main_reheader",
                     argv[1], argv[2]);
    else if (ret != 0) {
        knet_explain_write("-", err);
        std::fprintf(stderr, "[%s] fail to write the reheadered %s.\n", "main_reheader", argv[2]);
    }
    return ret == 0 ? 0 : 1;
}
