// Fuzz target for the header dictionary: arbitrary text parsed, asked every kind of question,
// written back, cloned and merged with itself; the same text taken as targets through a record
// header and as a region string. Written text must parse again to the same text (unless a tag
// key is two blanks).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_import.h"
#include "bam/sam_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sam_header_dict* d = sam_header_parse2(text.c_str());
    int n = 0;
    std::free(sam_header2list(d, "SQ", "SN", &n));
    sam_tbl_destroy(sam_header2tbl(d, "RG", "ID", "LB"));
    const char* tags[] = {"ID", "SM", "LB", nullptr};
    std::free(sam_header2tbl_n(d, "RG", tags, &n));
    const char *k, *v;
    int found = 0;
    for (const sam_header_node* node = d; node;) {
        node = sam_header2key_val(node, "RG", "ID", "SM", &k, &v, &found);
        if (!found) break;
    }
    // A tag field that starts with two blanks on a tagged line has the key that marks whole-text
    // lines, which the writer leaves out; such a header is not expected to write back unchanged.
    bool blank_key = false;
    for (const sam_header_node* node = d; node; node = node->next) {
        const char* t = node->data.type;
        const bool tagged = (t[0] == 'H' && t[1] == 'D') || (t[0] == 'S' && t[1] == 'Q') ||
                            (t[0] == 'R' && t[1] == 'G') || (t[0] == 'P' && t[1] == 'G');
        for (const sam_header_tag& tag : node->data.tags) blank_key |= tagged && tag.key[0] == ' ' && tag.key[1] == ' ';
    }
    char* written = sam_header_write(d);
    if (d && !blank_key) {
        // What the dictionary writes is a header it reads back unchanged.
        sam_header_dict* again = sam_header_parse2(written);
        char* twice = sam_header_write(again);
        if (again && std::strcmp(written, twice) != 0) std::abort();
        std::free(twice);
        sam_header_free(again);
    }
    std::free(written);
    sam_header_dict* copy = sam_header_clone(d);
    const sam_header_dict* pair[] = {d, copy};
    sam_header_free(sam_header_merge(2, pair));
    sam_header_free(copy);
    sam_header_free(d);

    bam_header* h = bam_header_init();
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)std::strlen(h->text);
    sam_header_parse(h);
    int tid, beg, end;
    bam_parse_region(h, text.c_str(), &tid, &beg, &end);
    bam_header_destroy(h);
    return 0;
}
