// Fuzz target for the SAM text reader: arbitrary bytes as a SAM file (header lines, then one
// record per line), read with the non-fatal reader, each record formatted back and folded.
// Malformed records must come back as -7 with a message, never as a crash, a hang or a read
// out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bam/bam.h"
#include "bam/bam_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("sam_parse_fuzz", 0);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    sam_text_reader* fp = sam_open(path.c_str());
    close(fd);  // the reader has its own descriptor
    if (!fp) return 0;
    bam_header* h = sam_header_read(fp);
    if (!h) {  // malformed @SQ lines: refused with a message
        sam_close(fp);
        return 0;
    }
    bam1* b = bam_new1();
    for (int guard = 0; guard < 10000; ++guard) {
        int r = sam_read1_try(fp, h, b);
        if (r == -7) continue;
        if (r < 0) break;
        char* line = bam_format1_core(h, b, guard % 3);
        std::free(line);
        bam_remove_B(b);
    }
    bam_free1(b);
    bam_header_destroy(h);
    sam_close(fp);
    return 0;
}
