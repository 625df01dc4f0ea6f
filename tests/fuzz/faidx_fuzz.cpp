// Fuzz target for the FASTA index: arbitrary bytes as a FASTA file (plain, gzip or RAZF, as the
// reader finds it) are indexed and every sequence is fetched back; the same bytes are also read
// as a ".fai" file. Any input must give an index or a refusal, never a crash or a read out of
// bounds, and a fetch never returns more bases than the index holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bam/faidx.h"
#include "bam/razf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("faidx_fuzz", 0);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    razf_file* rz = razf_open(path.c_str(), "r");
    faidx* fai = rz ? fai_build_core(rz) : nullptr;
    razf_close(rz);
    if (fai) {
        fai->reader = razf_open(path.c_str(), "r");
        // A region may resolve to another sequence ("x:1" is part of "x" when both exist), so
        // fai_fetch is bounded by the longest sequence and faidx_fetch_seq by its own.
        int64_t longest = 0;
        for (const auto& kv : fai->hash) longest = std::max(longest, kv.second.seq_len);
        for (int32_t i = 0; i < fai->n && i < 50 && fai->reader; ++i) {
            const faidx_entry& e = fai->hash.at(fai->name[i]);
            std::string regs[] = {fai->name[i], std::string(fai->name[i]) + ":2-5", std::string(fai->name[i]) + ":-3"};
            for (const std::string& reg : regs) {
                int64_t len = 0;
                char* s = fai_fetch(fai, reg.c_str(), &len);
                if (s && len > longest) std::abort();
                std::free(s);
            }
            int64_t len = 0;
            char* s = faidx_fetch_seq(fai, fai->name[i], 0, INT64_MAX, &len);
            if (s && len > e.seq_len) std::abort();
            std::free(s);
        }
        fai_destroy(fai);
    }

    std::FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (fp) {
        fai_destroy(fai_read(fp));
        std::fclose(fp);
    }
    close(fd);
    return 0;
}
