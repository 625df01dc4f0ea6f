// Fuzz target for the text pileup reader: any bytes, split into lines, go through the column
// and read decoders with the optional columns chosen by the first byte. Every view handed out
// must lie inside its line and every decoder must stop, never read past the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bam/pileup_text.h"
#include "testutil/pileup_text_reader.h"

namespace {

void check_inside(std::string_view part, std::string_view whole)
{
    if (part.empty()) return;
    if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int flags = data[0] & 3;
    std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!all.empty()) {
        const size_t nl = all.find('\n');
        const std::string_view line = all.substr(0, nl == std::string_view::npos ? all.size() : nl + 1);
        all.remove_prefix(line.size());
        pileup_text_line l;
        if (pileup_text_parse(line, &l) < 0) continue;
        check_inside(l.name, line);
        check_inside(l.rest, line);
        pileup_text_input in;
        int inputs = 0;
        while (pileup_text_next_input(&l, flags, &in) == 1) {
            if (++inputs > (int)line.size()) std::abort();
            for (std::string_view v : {in.bases, in.quals, in.mapq, in.qpos}) check_inside(v, line);
            size_t off = 0, last = 0;
            pileup_text_read r;
            while (pileup_text_next_read(in.bases, &off, &r) == 1) {
                if (off <= last && off != 0) std::abort();
                if (off > in.bases.size()) std::abort();
                check_inside(r.indel_bases, in.bases);
                last = off;
            }
        }
    }
    return 0;
}
