// Fuzz target for the BGZF reader: arbitrary bytes as a BGZF file, read through every reading
// path (bulk reads, getc, getline, seeks to virtual offsets, the end-of-file check). Any input
// must give data or an error result, never a crash, a hang or a read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bam/bgzf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("bgzf_fuzz", 0);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    bgzf_stream* fp = bgzf_dopen(fd, "r");
    if (!fp) {
        close(fd);
        return 0;
    }
    // the last input byte picks the reading style; the 8 before it give a virtual offset
    unsigned style = size ? data[size - 1] % 3 : 0;
    int64_t voffset = 0;
    if (size >= 9) std::memcpy(&voffset, data + size - 9, 8);

    static char buf[70000];
    kstring line = {0, 0, nullptr};
    for (int guard = 0; guard < 100000; ++guard) {
        int r;
        if (style == 0)
            r = static_cast<int>(bgzf_read(fp, buf, 1 + guard % 70000));
        else if (style == 1)
            r = bgzf_getc(fp) >= 0 ? 1 : 0;
        else
            r = bgzf_getline(fp, '\n', &line) >= 0 ? 1 : 0;
        if (r <= 0) break;
    }
    bgzf_check_EOF(fp);
    const int64_t offsets[] = {voffset, voffset & int64_t(0xffffffffff), 0};
    for (int64_t off : offsets) {
        if (bgzf_seek(fp, off, SEEK_SET) == 0) {
            bgzf_read(fp, buf, sizeof buf);
            (void)bgzf_tell(fp);
        }
    }
    std::free(line.s);
    bgzf_close(fp);
    return 0;
}
