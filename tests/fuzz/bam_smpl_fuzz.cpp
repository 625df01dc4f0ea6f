// Header texts of any shape go into the sample table; every read-group ID found must then map
// to a sample, and every sample id must be in range.
#include "vcall/bam_smpl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two inputs share the table: the text before the first NUL is the first header, the rest
    // the second, so that samples shared between inputs are exercised too.
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string h1 = all.substr(0, cut), h2 = cut == std::string::npos ? std::string() : all.substr(cut + 1);
    sample_table* sm = bam_smpl_init();
    bam_smpl_add(sm, "one.bam", h1.c_str());
    bam_smpl_add(sm, "two.bam", h2.c_str());
    kstring scratch{0, 0, nullptr};
    for (const auto& [fn, h] : {std::pair<const char*, std::string*>{"one.bam", &h1}, {"two.bam", &h2}}) {
        int own = bam_smpl_rg2smid(sm, fn, nullptr, &scratch);
        if (own >= sm->n) std::abort();
        for (const char* p = bam_smpl_next_rg(h->c_str()); p;) {
            size_t id_len, sm_len;
            const char* id = bam_smpl_rg_tag(p, "ID", &id_len);
            if (id && bam_smpl_rg_tag(p, "SM", &sm_len)) {
                std::string rg(id, id_len);
                int sid = bam_smpl_rg2smid(sm, fn, rg.c_str(), &scratch);
                if (sid < 0 || sid >= sm->n) std::abort();
            }
            const char* nl = std::strchr(p, '\n');
            p = nl ? bam_smpl_next_rg(nl + 1) : nullptr;
        }
    }
    std::free(scratch.s);
    bam_smpl_destroy(sm);
    return 0;
}
