/*
 * Reads and edits the tagged fields stored at the tail of a record, resolves target names and
 * region strings through a lazily built map, and merges the target lists of several headers. The
 * field readers and editors rest on one size function, bam_aux_value_size, which steps from field
 * to field and halts the walk at a malformed one. Editors shift bytes in place and keep data_len
 * and l_aux in step, so field pointers taken earlier may be stale afterwards. The name map hangs
 * off the header and borrows its strings. Library lookup combines the RG field with a table cached
 * on the header.
 */
#include "bam/bam_aux.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bam/byte_order.h"

// The keys are views, not copies, so the map must be destroyed before the header's target names
// are freed or replaced. Views also allow a lookup by pointer and length without building a
// string.
struct bam_name_map {
    std::unordered_map<std::string_view, int32_t> map;
};

namespace {

uint8_t* aux_begin(const bam1* b) { return bam1_aux(b); }
uint8_t* aux_end(const bam1* b) { return b->data + b->data_len; }

// Finds the well-formed field whose type byte is at `s`; returns its value size or -1.
int64_t locate_field(const bam1* b, const uint8_t* s)
{
    const uint8_t* p = aux_begin(b);
    const uint8_t* end = aux_end(b);
    // Two tag bytes and a type byte are the least a field can take, so one or two stray bytes at
    // the end stop the walk instead of being read.
    while (end - p >= 3) {
        const int64_t n = bam_aux_value_size(p + 2, end);
        if (n < 0) return -1;
        // Only a type byte reached by walking from the first field matches. A pointer into the
        // middle of a value, into another record, or NULL ends in -1, which is what lets the
        // editors leave the record unchanged.
        if (p + 2 == s) return n;
        p += 3 + n;
    }
    return -1;
}

// Leading decimal digits of `s` from position `i`, clamped at INT32_MAX.
int parse_digits(const std::string& s, size_t i)
{
    int64_t v = 0;
    for (; i < s.size() && std::isdigit((unsigned char)s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        // Clamping at each digit keeps v * 10 + 9 far inside 64 bits however long the digit string
        // is.
        if (v > INT_MAX) v = INT_MAX;
    }
    return (int)v;
}

}  // namespace

int bam_aux_array_elem_size(uint8_t subtype)
{
    switch (subtype) {
    case 'c':
    case 'C':
    case 'A': return 1;
    case 's':
    case 'S': return 2;
    case 'i':
    case 'I':
    case 'f':
    case 'F': return 4;
    default: return 0;
    }
}

int64_t bam_aux_value_size(const uint8_t* type, const uint8_t* end)
{
    const uint8_t* v = type + 1;
    // The caller guarantees that the type byte lies before `end`, so this is zero or more.
    const int64_t avail = end - v;
    int64_t n = 0;
    switch (std::toupper(*type)) {
    case 'A':
    case 'C': n = 1; break;
    case 'S': n = 2; break;
    case 'I':
    case 'F': n = 4; break;
    case 'D': n = 8; break;
    case 'Z':
    case 'H': {
        const void* nul = avail > 0 ? std::memchr(v, 0, (size_t)avail) : nullptr;
        if (!nul) return -1;
        // The terminating NUL counts as part of the value: "AB" takes 3 bytes.
        n = static_cast<const uint8_t*>(nul) - v + 1;
        break;
    }
    case 'B': {
        if (avail < 5) return -1;
        const int esize = bam_aux_array_elem_size(v[0]);
        const int32_t count = host_load<int32_t>(v + 1);
        // An array of elements without size still holds `count` of nothing; a count beyond the
        // bytes left cannot be genuine and would make a reader loop over nothing for long.
        if (count < 0 || (esize == 0 && count > avail - 5)) return -1;
        // The 5 bytes are the subtype and the int32 count. Subtype 's' with count 3 gives 5 + 3 *
        // 2 = 11; the multiplication is done in 64 bits, so a huge count cannot wrap and pass the
        // bounds check below.
        n = 5 + (int64_t)count * esize;
        break;
    }
    default: n = 0; break;
    }
    return n <= avail ? n : -1;
}

uint8_t* bam_aux_get(const bam1* b, const char tag[2])
{
    uint8_t* p = aux_begin(b);
    uint8_t* end = aux_end(b);
    while (end - p >= 3) {
        // The size is checked before the tag, so a returned pointer has its whole value inside the
        // record. A malformed field also hides every field after it, even one with the wanted tag.
        const int64_t n = bam_aux_value_size(p + 2, end);
        if (n < 0) return nullptr;
        if (p[0] == (uint8_t)tag[0] && p[1] == (uint8_t)tag[1]) return p + 2;
        p += 3 + n;
    }
    return nullptr;
}

uint8_t* bam_aux_get_core(bam1* b, const char tag[2]) { return bam_aux_get(b, tag); }

int bam_aux_append(bam1* b, const char tag[2], char type, int len, const uint8_t* data)
{
    // The limit is rearranged as a subtraction so that the test itself cannot overflow; data_len +
    // 3 + len is computed only once it is known to fit.
    if (len < 0 || b->data_len > INT32_MAX - 3 - len) return -1;
    if (bam_reserve1(b, b->data_len + 3 + len) < 0) return -1;
    // Taken after the reserve, because growing the buffer may move the data.
    uint8_t* p = b->data + b->data_len;
    p[0] = (uint8_t)tag[0];
    p[1] = (uint8_t)tag[1];
    p[2] = (uint8_t)type;
    if (len) std::memcpy(p + 3, data, (size_t)len);
    b->data_len += 3 + len;
    b->l_aux += 3 + len;
    return 0;
}

int bam_aux_del(bam1* b, uint8_t* s)
{
    const int64_t n = locate_field(b, s);
    if (n < 0) return -1;
    uint8_t* field = s - 2;
    // The value starts at s + 1, so the next field starts n bytes later. An 'i' field has n = 4:
    // the gap from s - 2 to s + 5 is the 7 bytes taken off both lengths. After the move, `s`
    // addresses the type byte of the following field, if there is one.
    uint8_t* next = s + 1 + n;
    std::memmove(field, next, (size_t)(aux_end(b) - next));
    b->data_len -= (int32_t)(3 + n);
    b->l_aux -= (int32_t)(3 + n);
    return 0;
}

int bam_aux_drop_other(bam1* b, uint8_t* s)
{
    uint8_t* start = aux_begin(b);
    if (!s) {
        // With no field to keep, the record's data ends where its first field began.
        b->data_len = (int32_t)(start - b->data);
        b->l_aux = 0;
        return 0;
    }
    const int64_t n = locate_field(b, s);
    if (n < 0) return -1;
    // The kept field may overlap its destination, or already be there, hence memmove. The lengths
    // are set from its size rather than reduced, which drops whatever stood before and after it.
    std::memmove(start, s - 2, (size_t)(3 + n));
    b->l_aux = (int32_t)(3 + n);
    b->data_len = (int32_t)(start - b->data) + b->l_aux;
    return 0;
}

int32_t bam_aux2i(const uint8_t* s)
{
    if (!s) return 0;
    switch (*s) {
    case 'c': return host_load<int8_t>(s + 1);
    case 'C': return host_load<uint8_t>(s + 1);
    case 's': return host_load<int16_t>(s + 1);
    case 'S': return host_load<uint16_t>(s + 1);
    case 'i':
    case 'I': return host_load<int32_t>(s + 1);
    default: return 0;
    }
}

// These getters match the exact letter, whereas the size walk ignores case: an 'F' field is
// stepped over as 4 bytes but reads as 0 here.
float bam_aux2f(const uint8_t* s) { return *s == 'f' ? host_load<float>(s + 1) : 0.0f; }
double bam_aux2d(const uint8_t* s) { return *s == 'd' ? host_load<double>(s + 1) : 0.0; }
char bam_aux2A(const uint8_t* s) { return *s == 'A' ? (char)s[1] : 0; }
char* bam_aux2Z(const uint8_t* s)
{
    // The pointer aims into the record's own buffer, so it lasts only until the record's data is
    // moved or edited.
    return (*s == 'Z' || *s == 'H') ? reinterpret_cast<char*>(const_cast<uint8_t*>(s + 1)) : nullptr;
}

void bam_init_header_hash(bam_header* h)
{
    if (h->hash) return;
    h->hash = new bam_name_map;
    // A negative n_targets cast to size_t would ask for an enormous reservation, so it counts as
    // zero.
    h->hash->map.reserve((size_t)(h->n_targets > 0 ? h->n_targets : 0));
    for (int32_t i = 0; i < h->n_targets; ++i) h->hash->map[std::string_view(h->target_name[i])] = i;
}

void bam_destroy_header_hash(bam_header* h)
{
    delete h->hash;
    h->hash = nullptr;
}

int32_t bam_get_tid_n(bam_header* h, const char* name, size_t len)
{
    if (!h->hash) bam_init_header_hash(h);
    auto it = h->hash->map.find(std::string_view(name, len));
    return it == h->hash->map.end() ? -1 : it->second;
}

int32_t bam_get_tid(bam_header* h, const char* name) { return bam_get_tid_n(h, name, std::strlen(name)); }

int bam_parse_region(bam_header* h, const char* str, int* tid, int* beg, int* end)
{
    bam_init_header_hash(h);
    *tid = *beg = *end = -1;
    // Whitespace is dropped only in this copy. The fallback lookups below use `str` as given, so a
    // target name that contains spaces can still be found.
    std::string s;
    for (const char* p = str; *p; ++p)
        if (!std::isspace((unsigned char)*p)) s += *p;
    const size_t colon = s.rfind(':');
    // Without a colon this is at least s.size(), as stripping can only shorten the text, so the
    // whole-name branch is taken.
    size_t name_end = colon == std::string::npos ? std::strlen(str) : colon;
    int32_t t;
    if (name_end < s.size()) {
        // What follows the last colon is an interval only when it is digits, commas and at most
        // one '-'; otherwise the colon belongs to the name (as in HLA:01).
        int dashes = 0;
        bool interval = true;
        for (size_t i = name_end + 1; i < s.size(); ++i) {
            if (s[i] == '-')
                ++dashes;
            else if (!std::isdigit((unsigned char)s[i]) && s[i] != ',')
                interval = false;
        }
        if (!interval || dashes > 1) name_end = s.size();
        t = bam_get_tid_n(h, s.data(), name_end);
        // A suffix that looks like an interval can still belong to the name. For "HLA:01" with no
        // target "HLA", the full text is tried next and, if found, name_end moves to the end so
        // that no range is parsed. When both targets exist, "HLA" wins.
        if (t < 0) {
            t = bam_get_tid(h, str);
            if (t < 0) {
                if (bam_verbose >= 2)
                    std::fprintf(stderr, "[%s] fail to determine the sequence name.\n", "bam_parse_region");
                return -1;
            }
            name_end = s.size();
        }
    } else {
        t = bam_get_tid(h, str);
        if (t < 0) return -1;
    }
    *tid = t;
    if (name_end < s.size()) {
        std::string range;
        for (size_t i = name_end + 1; i < s.size(); ++i)
            if (s[i] != ',') range += s[i];
        *beg = parse_digits(range, 0);
        const size_t dash = range.find('-');
        // "chr1:1700-" is written for "from 1700 to the end", as "chr1:1700" is.
        *end = dash == std::string::npos || dash + 1 == range.size() ? 1 << 29 : parse_digits(range, dash + 1);
        // Turns a 1-based inclusive start into a 0-based one; the inclusive end already equals the
        // half-open end. "chr1:1,701-2,000" becomes beg 1700 and end 2000, while a start of 0
        // stays 0.
        if (*beg > 0) --*beg;
    } else {
        *beg = 0;
        *end = 1 << 29;
    }
    return *end < *beg ? -1 : 0;
}

int bam_get_library_table(bam_header* h)
{
    // A non-null table marks the work as done, so repeated calls cost one test.
    if (h->rg2lib) return 0;
    try {
        if (sam_header_build_dict(h) < 0) return -1;
        // Built even from a missing dictionary, so that a header that fails to parse is parsed
        // (and reported) once, not once per record.
        h->rg2lib = sam_header2tbl(h->dict, "RG", "ID", "LB");
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

const char* bam_get_library(bam_header* h, const bam1* b)
{
    // A table missing read groups would say that their records have no library.
    if (bam_get_library_table(h) < 0) throw std::bad_alloc();
    const uint8_t* rg = bam_aux_get(b, "RG");
    if (!rg) return nullptr;
    return rg[0] == 'Z' ? sam_tbl_get(h->rg2lib, bam_aux2Z(rg)) : nullptr;
}

// Names get joined indexes in order of first appearance. With inputs [A, B] and [B, C, A] the
// joined list is A, B, C; the second input's to_joined is {1, 2, 0}, its from_joined is {2, 0, 1},
// and both its `same` and `in_order` flags drop to 0.
int bam_join_targets(int n, bam_header* const* h, bam_target_join* j, int* clash_input, int32_t* clash_tid)
{
    try {
        std::vector<const char*> names;
        std::vector<uint32_t> lens;
        std::unordered_map<std::string_view, int32_t> at;
        j->to_joined.assign((size_t)n, {});
        j->origin.clear();
        j->same.assign((size_t)n, 1);
        j->in_order.assign((size_t)n, 1);
        for (int i = 0; i < n; ++i) {
            std::vector<int32_t>& map = j->to_joined[(size_t)i];
            map.resize((size_t)h[i]->n_targets);
            for (int32_t t = 0; t < h[i]->n_targets; ++t) {
                const char* name = h[i]->target_name[t];
                // The candidate index is used only if the name is new; otherwise emplace leaves
                // the map alone and yields the index given earlier.
                auto it = at.emplace(std::string_view(name), (int32_t)names.size());
                if (it.second) {
                    names.push_back(name);
                    lens.push_back(h[i]->target_len[t]);
                    j->origin.push_back(i);
                } else if (lens[(size_t)it.first->second] != h[i]->target_len[t]) {
                    *clash_input = i;
                    *clash_tid = t;
                    // On a clash the names joined so far are still stored, since
                    // bam_aux_join_inputs looks up the earlier length there. The emptied to_joined
                    // makes bam_aux_target_out_of_place answer -1 for this incomplete join.
                    j->to_joined.clear();
                    if (!j->joined && !(j->joined = bam_header_init())) return -1;
                    return bam_header_replace_targets(j->joined, (int32_t)names.size(), names.data(), lens.data()) < 0
                               ? -1
                               : -2;
                }
                map[(size_t)t] = it.first->second;
                if (map[(size_t)t] != t) j->same[(size_t)i] = 0;
                if (t > 0 && map[(size_t)t] < map[(size_t)t - 1]) j->in_order[(size_t)i] = 0;
            }
        }
        // Starts at -1 for targets an input lacks. If an input repeats a name, its later tid
        // overwrites the earlier one, matching the header's name map.
        j->from_joined.assign((size_t)n, std::vector<int32_t>(names.size(), -1));
        for (int i = 0; i < n; ++i)
            for (size_t t = 0; t < j->to_joined[(size_t)i].size(); ++t)
                j->from_joined[(size_t)i][(size_t)j->to_joined[(size_t)i][t]] = (int32_t)t;
        if (!j->joined && !(j->joined = bam_header_init())) return -1;
        return bam_header_replace_targets(j->joined, (int32_t)names.size(), names.data(), lens.data()) < 0 ? -1 : 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int bam_aux_join_inputs(const char* who, int n, bam_header* const* h, const char* const* names, bam_target_join* j)
{
    int clash_in = 0;
    int32_t clash_tid = 0;
    const int r = bam_join_targets(n, h, j, &clash_in, &clash_tid);
    if (r != -2) return r < 0 ? -1 : 0;
    const char* name = h[clash_in]->target_name[clash_tid];
    const int32_t earlier = bam_get_tid(j->joined, name);
    if (earlier < 0) return -1;  // the joined names' map could not be built
    std::fprintf(stderr, "[%s] the reference sequence %s is %u long in %s but %u long in %s\n", who, name,
                 j->joined->target_len[earlier], names[j->origin[(size_t)earlier]], h[clash_in]->target_len[clash_tid],
                 names[clash_in]);
    return -2;
}

int32_t bam_aux_target_out_of_place(const bam_target_join* j, int i)
{
    if (i < 0 || (size_t)i >= j->to_joined.size() || j->in_order[(size_t)i]) return -1;
    const std::vector<int32_t>& map = j->to_joined[(size_t)i];
    // An input's own targets get joined indexes after all the earlier inputs' ones, in its order,
    // so only the shared ones can be out of their order among themselves.
    int32_t last_shared = -1, first_own = -1, own_before_shared = -1;
    for (size_t t = 0; t < map.size(); ++t) {
        if (j->origin[(size_t)map[t]] == i) {
            if (first_own < 0) first_own = (int32_t)t;
            continue;
        }
        // Suppose an earlier input has [A, B]. Then [A, C, B] maps to {0, 2, 1}: A and B still
        // ascend, and tid 1 (C) is returned. [B, C, A] maps to {1, 2, 0}, where 0 after 1 shows
        // the shared targets out of order, giving -1.
        if (map[t] < last_shared) return -1;
        last_shared = map[t];
        if (first_own >= 0 && own_before_shared < 0) own_before_shared = first_own;
    }
    return own_before_shared;
}
