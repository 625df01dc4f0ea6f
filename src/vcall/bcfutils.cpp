#include "vcall/bcfutils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct str2id_dict {
    std::unordered_map<std::string_view, int> ids;
    std::vector<const char*> keys;  // keys[id]: the pointer stored for that identifier
};

str2id_dict* bcf_str2id_init() { return new str2id_dict; }

int bcf_str2id_add(str2id_dict* dict, const char* key)
{
    if (!dict || !key) return -1;
    auto ins = dict->ids.emplace(std::string_view(key), int(dict->keys.size()));
    if (ins.second) dict->keys.push_back(key);
    return ins.first->second;
}

int bcf_str2id(const str2id_dict* dict, const char* key)
{
    if (!dict || !key) return -1;
    auto it = dict->ids.find(std::string_view(key));
    return it == dict->ids.end() ? -1 : it->second;
}

void bcf_str2id_destroy(str2id_dict* dict) { delete dict; }

void bcf_str2id_thorough_destroy(str2id_dict* dict)
{
    if (!dict) return;
    for (const char* k : dict->keys) std::free(const_cast<char*>(k));
    delete dict;
}

// ---- records ----

namespace {

// The slot of a key, or null.
bcf_format_field* find_slot(const bcf_record* b, uint32_t key, int* index = nullptr)
{
    for (int i = 0; i < b->n_gi; ++i)
        if (b->gi[i].fmt == key) {
            if (index) *index = i;
            return &b->gi[i];
        }
    return nullptr;
}

int n_genotypes(int n) { return n * (n + 1) / 2; }

// Replaces ALT by a text no longer than it and closes the gap; the field pointers are stale
// until the caller syncs.
void set_alt(bcf_record* b, const std::string& alt)
{
    size_t old_len = std::strlen(b->alt);
    char* end = b->str + b->l_str;
    std::memcpy(b->alt, alt.data(), alt.size());
    char* from = b->alt + old_len;  // the old ALT's NUL
    std::memmove(b->alt + alt.size(), from, size_t(end - from));
    b->l_str -= int32_t(old_len - alt.size());
}

std::vector<std::string> alt_alleles(const bcf_record* b)
{
    std::vector<std::string> out;
    if (!*b->alt) return out;
    out.emplace_back();
    for (const char* p = b->alt; *p; ++p) {
        if (*p == ',')
            out.emplace_back();
        else
            out.back() += *p;
    }
    return out;
}

// Compacts each sample's `unit`-byte genotype values in place from the old n_alleles genotypes
// to those whose alleles are both kept (map >= 0), in their order.
void compact_genotypes(bcf_format_field* f, int n_smpl, int n, const std::vector<int>& map, int unit)
{
    if (!f || f->len == 0) return;
    const int g_old = n_genotypes(n);
    unsigned char* d = static_cast<unsigned char*>(f->data);
    size_t w = 0;
    for (int s = 0; s < n_smpl; ++s)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j <= k; ++j)
                if (map[j] >= 0 && map[k] >= 0) {
                    std::memmove(d + w, d + (size_t(s) * g_old + n_genotypes(k) + j) * unit, size_t(unit));
                    w += size_t(unit);
                }
}

}  // namespace

str2id_dict* bcf_build_refhash(const bcf_header* h)
{
    if (!h) return nullptr;
    str2id_dict* d = bcf_str2id_init();
    for (int i = 0; i < h->n_ref; ++i) bcf_str2id_add(d, h->ns[i]);
    return d;
}

int bcf_fit_alt(bcf_record* b, int mask)
{
    const int n = b->n_alleles;
    std::vector<int> map(size_t(std::max(n, 1)), -1);
    map[0] = 0;
    int next = 1;
    for (int i = 1; i < n; ++i)
        if (i <= 3 && (mask >> i & 1)) map[size_t(i)] = next++;
    if (next >= n) return mask >> 3 & 1;

    bcf_format_field* gt = find_slot(b, BCF_KEY_GT);
    uint8_t* gtd = gt ? static_cast<uint8_t*>(gt->data) : nullptr;
    if (gt && gt->len >= 1) {
        for (int s = 0; s < b->n_smpl; ++s) {
            uint8_t g = gtd[size_t(s) * size_t(gt->len)];
            if (g & 0x80) continue;
            int a1 = g >> 3 & 7, a2 = g & 7;
            if (a1 >= n || a2 >= n || map[size_t(a1)] < 0 || map[size_t(a2)] < 0) return -1;
        }
    }
    compact_genotypes(find_slot(b, BCF_KEY_PL), b->n_smpl, n, map, 1);
    compact_genotypes(find_slot(b, BCF_KEY_GL), b->n_smpl, n, map, 4);
    if (gt && gt->len >= 1) {
        for (int s = 0; s < b->n_smpl; ++s) {
            uint8_t& g = gtd[size_t(s) * size_t(gt->len)];
            int a1 = g >> 3 & 7, a2 = g & 7;
            int m1 = a1 < n ? map[size_t(a1)] : -1, m2 = a2 < n ? map[size_t(a2)] : -1;
            g = uint8_t((g & 0xc0) | (m1 < 0 ? 0 : m1) << 3 | (m2 < 0 ? 0 : m2));
        }
    }
    std::vector<std::string> alts = alt_alleles(b);
    std::string alt;
    for (int i = 1; i < n; ++i)
        if (map[size_t(i)] >= 0) alt += (alt.empty() ? "" : ",") + alts[size_t(i - 1)];
    set_alt(b, alt);
    b->n_alleles = next;
    return bcf_sync(b);
}

int bcf_shrink_alt(bcf_record* b, int n)
{
    if (n < 1 || n >= b->n_alleles) return -1;
    std::vector<int> map(size_t(b->n_alleles), -1);
    for (int i = 0; i < n; ++i) map[size_t(i)] = i;
    compact_genotypes(find_slot(b, BCF_KEY_PL), b->n_smpl, b->n_alleles, map, 1);
    compact_genotypes(find_slot(b, BCF_KEY_GL), b->n_smpl, b->n_alleles, map, 4);
    std::string alt = b->alt;
    size_t cut = 0;
    for (int commas = 0; cut < alt.size(); ++cut)
        if (alt[cut] == ',' && ++commas == n - 1) break;
    set_alt(b, n == 1 ? std::string() : alt.substr(0, cut));
    b->n_alleles = n;
    return bcf_sync(b) == 0 ? 0 : -1;
}

int bcf_gl2pl(bcf_record* b)
{
    if (std::strstr(b->fmt, "PL") || !std::strstr(b->fmt, "GL")) return -1;
    int idx;
    bcf_format_field* f = find_slot(b, BCF_KEY_GL, &idx);
    if (!f) return -1;
    char* t = b->fmt;
    for (int k = 0; k < idx; ++k) t = std::strchr(t, ':') + 1;
    t[0] = 'P';
    const int g = f->len / 4;
    unsigned char* d = static_cast<unsigned char*>(f->data);
    for (size_t i = 0; i < size_t(g) * size_t(b->n_smpl); ++i) {
        float v;
        std::memcpy(&v, d + 4 * i, 4);
        double x = -10.0 * v + 0.499;
        d[i] = !(x >= 1) ? 0 : x >= 255 ? 255 : static_cast<unsigned char>(int(x));
    }
    f->fmt = BCF_KEY_PL;
    f->len = g;
    return 0;
}

int bcf_fix_gt(bcf_record* b)
{
    int idx;
    if (!find_slot(b, BCF_KEY_GT, &idx) || idx == 0) return 0;
    std::vector<std::string> keys(1);
    for (const char* p = b->fmt; *p; ++p) {
        if (*p == ':')
            keys.emplace_back();
        else
            keys.back() += *p;
    }
    std::string fmt = "GT";
    for (size_t k = 0; k < keys.size(); ++k)
        if (int(k) != idx) fmt += ":" + keys[k];
    std::memcpy(b->fmt, fmt.data(), fmt.size());
    bcf_format_field moved = b->gi[idx];
    std::memmove(b->gi + 1, b->gi, sizeof(bcf_format_field) * size_t(idx));
    b->gi[0] = moved;
    return 0;
}

int bcf_fix_pl(bcf_record* b)
{
    bcf_format_field* f = find_slot(b, BCF_KEY_PL);
    if (!f) return 0;
    const int n = b->n_alleles, g = n_genotypes(n);
    if (f->len < g) return 0;
    std::vector<uint8_t> tmp(static_cast<size_t>(g));
    for (int s = 0; s < b->n_smpl; ++s) {
        uint8_t* d = static_cast<uint8_t*>(f->data) + size_t(s) * size_t(f->len);
        int from = 0;
        for (int j = 0; j < n; ++j)
            for (int k = j; k < n; ++k) tmp[size_t(n_genotypes(k) + j)] = d[from++];
        std::memcpy(d, tmp.data(), size_t(g));
    }
    return 0;
}

int bcf_smpl_covered(const bcf_record* b)
{
    const bcf_format_field* f = find_slot(b, BCF_KEY_PL);
    if (!f) return 0;
    int n = 0;
    for (int s = 0; s < b->n_smpl; ++s) {
        const uint8_t* d = static_cast<const uint8_t*>(f->data) + size_t(s) * size_t(f->len);
        n += std::any_of(d, d + f->len, [](uint8_t v) { return v != 0; });
    }
    return n;
}

int bcf_anno_max(bcf_record* b)
{
    const bcf_format_field* gt = find_slot(b, BCF_KEY_GT);
    if (!gt || gt->len < 1 || (b->n_smpl > 0 && !gt->data)) return -1;
    const bcf_format_field* sp = find_slot(b, BCF_KEY_SP);
    const bcf_format_field* gq = find_slot(b, BCF_KEY_GQ);
    int max_sp = 0, max_gq = 0, c = 0;
    for (int s = 0; s < b->n_smpl; ++s) {
        uint8_t g = static_cast<const uint8_t*>(gt->data)[size_t(s) * size_t(gt->len)];
        if ((g & 0x3f) == 0) continue;
        int q = gq ? static_cast<const uint8_t*>(gq->data)[size_t(s) * size_t(gq->len)] : 0;
        if (sp) {
            int32_t v;
            std::memcpy(&v, static_cast<const uint8_t*>(sp->data) + size_t(s) * size_t(sp->len), 4);
            max_sp = std::max(max_sp, int(v));
        }
        max_gq = std::max(max_gq, q);
        bool het_ref = ((g >> 3 & 7) == 0) != ((g & 7) == 0);
        if (het_ref && (!gq || q > 19)) ++c;
    }
    if (c > 0) max_sp -= int(4.343 * std::log(double(c)) + 0.499);
    if (max_sp < 0) max_sp = 0;
    char text[64];
    int l = std::snprintf(text, sizeof text, "%sMXSP=%d;MXGQ=%d", *b->info ? ";" : "", max_sp, max_gq);
    return bcf_append_info(b, text, l);
}

int bcf_shuffle(bcf_record* b, int seed)
{
    const int n = b->n_smpl;
    // The C library's generator, so that a seed of 0 continues whatever sequence the caller has
    // seeded there.
    if (seed > 0) ::srand48(seed);
    std::vector<int> perm(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) perm[size_t(i)] = i;
    for (int i = n; i > 1; --i) std::swap(perm[size_t(i - 1)], perm[size_t(int(i * ::drand48()))]);
    std::vector<uint8_t> tmp;
    for (int i = 0; i < b->n_gi; ++i) {
        bcf_format_field* f = &b->gi[i];
        size_t len = size_t(f->len);
        if (len == 0) continue;
        uint8_t* d = static_cast<uint8_t*>(f->data);
        tmp.assign(d, d + len * size_t(n));
        for (int k = 0; k < n; ++k) std::memcpy(d + size_t(perm[size_t(k)]) * len, tmp.data() + size_t(k) * len, len);
    }
    return 0;
}

bcf_header* bcf_hdr_subsam(const bcf_header* h0, int n, char* const* samples, int* list)
{
    std::unordered_map<std::string_view, int> index;
    for (int i = 0; i < h0->n_smpl; ++i) index.emplace(h0->sns[i], i);
    std::string block;
    int kept = 0, missing = 0;
    for (int i = 0; i < n; ++i) {
        auto it = index.find(samples[i]);
        if (it == index.end()) {
            ++missing;
            continue;
        }
        block += samples[i];
        block += '\0';
        list[kept++] = it->second;
    }
    if (missing) {
        std::fprintf(stderr, "<%s> %d samples in the list but not in BCF.", "bcf_hdr_subsam", missing);
        bcf_exit(1);
    }
    bcf_header* h = static_cast<bcf_header*>(std::calloc(1, sizeof(bcf_header)));
    if (!h) return nullptr;
    auto copy = [](const char* p, int32_t l) -> char* {
        if (l <= 0) return nullptr;
        char* q = static_cast<char*>(std::malloc(size_t(l)));
        if (q) std::memcpy(q, p, size_t(l));
        return q;
    };
    h->l_nm = h0->l_nm;
    h->name = copy(h0->name, h0->l_nm);
    h->l_txt = h0->l_txt;
    h->txt = copy(h0->txt, h0->l_txt);
    h->l_smpl = int32_t(block.size());
    h->sname = copy(block.data(), h->l_smpl);
    if ((h->l_nm > 0 && !h->name) || (h->l_txt > 0 && !h->txt) || (h->l_smpl > 0 && !h->sname) ||
        bcf_hdr_sync(h) != 0) {
        bcf_hdr_destroy(h);
        return nullptr;
    }
    return h;
}

int bcf_subsam(int n_smpl, const int* list, bcf_record* b)
{
    if (n_smpl < 0) return -1;
    for (int k = 0; k < n_smpl; ++k)
        if (list[k] < 0 || list[k] >= b->n_smpl) return -1;
    std::vector<void*> fresh(size_t(b->n_gi), nullptr);
    for (int i = 0; i < b->n_gi; ++i) {
        size_t len = size_t(b->gi[i].len);
        if (len == 0 || n_smpl == 0) continue;
        fresh[size_t(i)] = std::malloc(len * size_t(n_smpl));
        if (!fresh[size_t(i)]) {
            for (void* p : fresh) std::free(p);
            return -1;
        }
        for (int k = 0; k < n_smpl; ++k)
            std::memcpy(static_cast<uint8_t*>(fresh[size_t(i)]) + size_t(k) * len,
                        static_cast<const uint8_t*>(b->gi[i].data) + size_t(list[k]) * len, len);
    }
    for (int i = 0; i < b->n_gi; ++i) {
        if (!fresh[size_t(i)]) continue;
        std::free(b->gi[i].data);
        b->gi[i].data = fresh[size_t(i)];
    }
    b->n_smpl = n_smpl;
    return 0;
}

namespace {

int base_index(char c)
{
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

}  // namespace

int bcf_gl10(const bcf_record* b, uint8_t* gl)
{
    const bcf_format_field* pl = find_slot(b, BCF_KEY_PL);
    if (!pl || b->n_alleles > 4 || !*b->alt || std::strlen(b->ref) != 1 || base_index(b->ref[0]) < 0) return -1;
    const size_t alt_len = std::strlen(b->alt);
    for (size_t i = 0; i < alt_len; ++i)
        if ((i % 2 == 1) != (b->alt[i] == ',') || (i % 2 == 0 && b->alt[i] == ',')) return -1;
    if (alt_len % 2 == 0) return -1;  // a trailing comma: an empty allele
    int allele_of[4] = {-1, -1, -1, -1};
    int x_allele = -1;
    allele_of[base_index(b->ref[0])] = 0;
    for (int i = 1; i < b->n_alleles; ++i) {
        char c = b->alt[2 * (i - 1)];
        if (c == 'X') {
            if (x_allele < 0) x_allele = i;
        } else if (base_index(c) >= 0 && allele_of[base_index(c)] < 0) {
            allele_of[base_index(c)] = i;
        }
    }
    for (int& a : allele_of)
        if (a < 0) a = x_allele;
    for (int s = 0; s < b->n_smpl; ++s) {
        const uint8_t* d = static_cast<const uint8_t*>(pl->data) + size_t(s) * size_t(pl->len);
        int g = 0;
        for (int x = 0; x < 4; ++x)
            for (int y = x; y < 4; ++y, ++g) {
                int i = allele_of[x], j = allele_of[y];
                if (i > j) std::swap(i, j);
                gl[size_t(s) * 10 + size_t(g)] = i < 0 ? 255 : d[n_genotypes(j) + i];
            }
    }
    return 0;
}

int bcf_gl10_indel(const bcf_record* b, uint8_t* gl)
{
    const bcf_format_field* pl = find_slot(b, BCF_KEY_PL);
    if (!pl || !*b->alt) return -1;
    for (int s = 0; s < b->n_smpl; ++s) {
        const uint8_t* d = static_cast<const uint8_t*>(pl->data) + size_t(s) * size_t(pl->len);
        int g = 0;
        for (int j = 0; j < 4; ++j)
            for (int k = j; k < 4; ++k, ++g)
                gl[size_t(s) * 10 + size_t(g)] = k < b->n_alleles ? d[n_genotypes(k) + j] : 255;
    }
    return 0;
}
