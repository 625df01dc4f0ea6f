/*
 * Concatenates alignment files into one output that has a single header, either supplied by the
 * caller or taken from the first input. The command entry parses options, loads the optional
 * header and passes the inputs to bam_cat, which handles them one after another: read the header,
 * compare the references, then copy the blocks through a record checker. Two states steer the
 * loop: write_ok for the output and ret for the inputs, and a failure in either ends it. The
 * output is closed normally only when both are good.
 */
#include "bam/bam_cat.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bam/bam_import.h"
#include "bam/knetfile.h"

int bam_cat(int nfn, char* const* fn, const bam_header* h, const char* outbam)
{
    // Must come before the output is opened, since opening for writing would destroy an input of
    // the same name.
    if (knet_output_is_input("bam_cat", outbam, nfn, fn)) return 1;
    bgzf_stream* out = bgzf_open_std(outbam, "w");
    if (!out) {
        knet_explain_output(outbam);
        std::fprintf(stderr, "[%s] ERROR: fail to open output file '%s'.\n", "bam_cat", outbam);
        return 1;
    }
    // A supplied header is written at once; otherwise writing waits until the first input's header
    // has been read and checked.
    bool write_ok = !h || bam_header_write(out, h) == 0;
    bam_header* first = nullptr;
    int ret = 0;
    for (int i = 0; write_ok && i < nfn; ++i) {
        bgzf_stream* in = bgzf_open_std(fn[i], "r");
        if (!in) {
            knet_explain_input(fn[i]);
            std::fprintf(stderr, "[%s] ERROR: fail to open file '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
            break;
        }
        bam_header* old = bam_header_read(in);
        if (!old) {
            knet_explain_input(fn[i]);
            std::fprintf(stderr, "[%s] ERROR: fail to read the header of '%s'.\n", "bam_cat", fn[i]);
            bgzf_close(in);
            ret = -1;
            break;
        }
        // Records carry reference indexes: an input whose list differs would have its records
        // silently pointed at other references.
        if (first && !bam_header_same_targets(first, old)) {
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
            // Ownership passes to `first`, which stays alive as the reference for later
            // comparisons and is freed after the loop. Headers of later inputs are freed at once.
            first = old;
            if (!h) write_ok = bam_header_write(out, old) == 0;
        } else {
            bam_header_destroy(old);
        }
        // Blocks are copied without decoding the records, but every block is inflated and its
        // records checked on the way, and every input must end with its end-of-file block: a
        // damaged input would otherwise pass into the output as good.
        bam_record_checker* checker = bam_record_checker_new(first->n_targets);
        int r = checker ? 0 : -3;
        if (r == 0 && write_ok) {
            r = bgzf_copy_block_rest(in, out, bam_record_checker_data, checker);
            // Reading the header can stop in the middle of a block, so the rest of that block is
            // copied first. It has to be flushed before the raw copy, or buffered bytes would land
            // behind the blocks that follow them.
            if (r == 0 && bgzf_flush(out) != 0) r = -3;
            if (r == -1) r = -3;
        }
        if (r == 0 && write_ok) r = bgzf_copy_raw(in, out, bam_record_checker_data, checker);
        // Run only after all data has passed through, to catch what shows up only at the end of
        // the input.
        if (r == 0 && bam_record_checker_end(checker) != 0) r = -6;
        // If the first header could not be written, both copies were skipped, so any verdict on
        // the input is replaced by the output failure.
        if (!write_ok) r = -3;
        if (r == -6) {
            std::fprintf(stderr, "[%s] ERROR: corrupt file '%s': %s.\n", "bam_cat", fn[i],
                         bam_record_checker_error(checker));
            ret = -1;
        } else if (r == -5) {
            std::fprintf(stderr, "[%s] ERROR: truncated file?: '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
        } else if (r == -4) {
            std::fprintf(stderr, "[%s] ERROR: Unexpected block structure in file '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
        } else if (r == -2) {
            std::fprintf(stderr, "[%s] ERROR: fail to read file '%s'.\n", "bam_cat", fn[i]);
            ret = -1;
        } else if (r == -3) {
            // No message here: clearing write_ok ends the loop, and the failure is reported once,
            // after it.
            write_ok = false;
        }
        // Freed only now because the corrupt-file message above takes its text from the checker.
        bam_record_checker_free(checker);
        bgzf_close(in);
        if (ret != 0) break;
    }
    // Still null when the first input failed before its header was accepted.
    bam_header_destroy(first);
    if (!write_ok) {
        // The close of an output that could not be written fails too, saying why.
        const int err = bgzf_close_without_eof(out) != 0 ? errno : 0;
        knet_explain_write(outbam, err);
        std::fprintf(stderr, "[%s] ERROR: fail to write the output file '%s'.\n", "bam_cat", outbam);
        return 1;
    }
    if (ret != 0) {
        // The input error has already been printed. Leaving out the end-of-file block keeps the
        // partial output from looking complete.
        bgzf_close_without_eof(out);
        return ret;
    }
    // Closing can still write buffered data, so a failure here counts as a failed write.
    if (bgzf_close(out) != 0) {
        knet_explain_write(outbam, errno);
        std::fprintf(stderr, "[%s] ERROR: fail to write the output file '%s'.\n", "bam_cat", outbam);
        return 1;
    }
    return 0;
}

namespace {

int cat_usage()
{
    std::fprintf(stderr, "Usage: alnkit cat [-h header.sam] [-o out.bam] <in1.bam> <in2.bam> [...]\n");
    return 1;
}

}  // namespace

int main_cat(int argc, char* argv[])
{
    bam_header* h = nullptr;
    const char* outfn = "-";
    const char* header_fn = nullptr;
    int c, ret;
    while ((c = getopt(argc, argv, "h:o:")) >= 0) {
        switch (c) {
        case 'h': {
            header_fn = optarg;
            sam_text_reader* r = sam_open(optarg);
            if (!r) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "[%s] ERROR: fail to read the header from '%s'.\n", "main_cat", optarg);
                bam_header_destroy(h);
                return 1;
            }
            // A repeated -h replaces the earlier header, which is released first.
            bam_header_destroy(h);
            h = sam_header_read(r);
            sam_close(r);
            if (!h) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "[%s] ERROR: fail to read the header from '%s'.\n", "main_cat", optarg);
                return 1;
            }
            break;
        }
        case 'o': outfn = optarg; break;
        case '?':  // an unknown option or a missing argument, after getopt's line
            bam_header_destroy(h);
            return cat_usage();
        }
    }
    // The command demands two inputs, although bam_cat itself would accept one.
    if (argc - optind < 2) {
        bam_header_destroy(h);
        return cat_usage();
    }
    // bam_cat checks the inputs; the header file is read too.
    if (header_fn && knet_output_is_input("bam_cat", outfn, 1, &header_fn)) {
        bam_header_destroy(h);
        return 1;
    }
    // The header stays owned by this function: bam_cat takes it as const and frees only the
    // headers it reads itself.
    ret = bam_cat(argc - optind, argv + optind, h, outfn);
    bam_header_destroy(h);
    return ret;
}
