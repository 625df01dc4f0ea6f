// fai_fetch_probe: fetches of the FASTA index made by a fresh process, for tests that cap its
// memory (in a test's own process, memory freed by earlier tests would serve the fetch).
//
// usage: fai_fetch_probe <in.fasta> <request>...
//   region:REG  fai_fetch of REG
//   seq:NAME    faidx_fetch_seq of the whole sequence NAME (*len starts at 7)
//   index:FILE  fai_read of FILE
// Prints one line per request: "<request>\t<len>\t<bases>" (bases of at most 60, "..." beyond,
// "NULL" for no string), or "<request>\t<names>" / "<request>\tNULL" for an index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/faidx.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fai_fetch_probe <in.fasta> <request>...\n");
        return 1;
    }
    faidx* fai = fai_load(argv[1]);
    if (!fai) return 1;
    for (int i = 2; i < argc; ++i) {
        const char* r = argv[i];
        if (std::strncmp(r, "index:", 6) == 0) {
            FILE* fp = std::fopen(r + 6, "r");
            faidx* read = fp ? fai_read(fp) : nullptr;
            if (fp) std::fclose(fp);
            if (read)
                std::printf("%s\t%d\n", r, faidx_fetch_nseq(read));
            else
                std::printf("%s\tNULL\n", r);
            fai_destroy(read);
            continue;
        }
        int64_t len = 7;
        char* s = nullptr;
        if (std::strncmp(r, "region:", 7) == 0)
            s = fai_fetch(fai, r + 7, &len);
        else if (std::strncmp(r, "seq:", 4) == 0)
            s = faidx_fetch_seq(fai, r + 4, 0, INT64_MAX, &len);
        else
            return 1;
        if (!s)
            std::printf("%s\t%lld\tNULL\n", r, (long long)len);
        else if (len <= 60)
            std::printf("%s\t%lld\t%s\n", r, (long long)len, s);
        else
            std::printf("%s\t%lld\t...\n", r, (long long)len);
        std::free(s);
    }
    fai_destroy(fai);
    return 0;
}
