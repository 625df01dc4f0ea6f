// bcf_view: prints a BCF file as VCF text through the library's own reader and formatter.
//
// usage: bcf_view [-n INT] [-H] FILE|-
//   -n INT    at most INT records [all]
//   -H        records only, no header lines
//
// Exit status 0, or 1 when the file cannot be opened or is damaged (after a message).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "vcall/bcf.h"

int main(int argc, char** argv)
{
    long max_records = -1;
    bool header = true;
    int c;
    while ((c = getopt(argc, argv, "n:H")) >= 0) {
        if (c == 'n')
            max_records = std::atol(optarg);
        else if (c == 'H')
            header = false;
        else
            return 1;
    }
    if (optind + 1 != argc) {
        std::fprintf(stderr, "usage: bcf_view [-n INT] [-H] FILE|-\n");
        return 1;
    }
    bcf_file* fp = bcf_open(argv[optind], "r");
    bcf_header* h = fp ? bcf_hdr_read(fp) : nullptr;
    if (!h) {
        std::fprintf(stderr, "bcf_view: cannot read the header of %s\n", argv[optind]);
        bcf_close(fp);
        return 1;
    }
    if (header) {
        std::fputs(h->txt, stdout);
        std::fputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT", stdout);
        for (int i = 0; i < h->n_smpl; ++i) std::printf("\t%s", h->sns[i]);
        std::fputc('\n', stdout);
    }
    auto* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    int ret = 0, r;
    for (long n = 0; (max_records < 0 || n < max_records) && (r = bcf_read(fp, h, b)) != -1; ++n) {
        if (r < 0) {
            std::fprintf(stderr, "bcf_view: %s is damaged (%d)\n", argv[optind], r);
            ret = 1;
            break;
        }
        char* line = bcf_fmt(h, b);
        if (!line) {
            ret = 1;
            break;
        }
        std::puts(line);
        std::free(line);
    }
    bcf_destroy(b);
    bcf_hdr_destroy(h);
    bcf_close(fp);
    return ret;
}
