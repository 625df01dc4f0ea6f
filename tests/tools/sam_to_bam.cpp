// sam_to_bam: converts SAM text to BAM through the library's file facade, for example data and
// benchmarks until the toolkit has a conversion command.
//
// usage: sam_to_bam <in.sam|-> <out.bam>
#include <cstdio>

#include "bam/sam.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sam_to_bam <in.sam|-> <out.bam>\n");
        return 1;
    }
    bam_verbose = 1;  // no "[samopen] SAM header is present" note in example runs
    samfile* in = samopen(argv[1], "r", nullptr);
    if (!in || !in->header) {
        std::fprintf(stderr, "sam_to_bam: cannot read %s\n", argv[1]);
        samclose(in);
        return 1;
    }
    samfile* out = samopen(argv[2], "wb", in->header);
    if (!out) {
        std::fprintf(stderr, "sam_to_bam: cannot write %s\n", argv[2]);
        samclose(in);
        return 1;
    }
    bam1* b = bam_new1();
    int r;
    bool ok = true;
    while ((r = samread(in, b)) >= 0)
        if (samwrite(out, b) < 0) {
            ok = false;
            break;
        }
    if (r < -1) ok = false;
    bam_free1(b);
    samclose(in);
    if (samclose(out) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "sam_to_bam: conversion of %s failed\n", argv[1]);
    return ok ? 0 : 1;
}
