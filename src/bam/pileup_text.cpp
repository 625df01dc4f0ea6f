#include "bam/pileup_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for `extra` more characters and the NUL, so a group can be written with plain
// stores; the capacity rule is the one of the kstring appenders.
char* reserve(kstring* s, size_t extra)
{
    const size_t need = s->l + extra + 1;
    if (need > s->m) {
        size_t m = 1;
        while (m <= need) m <<= 1;
        char* p = static_cast<char*>(std::realloc(s->s, m));
        if (!p) return nullptr;
        s->s = p;
        s->m = m;
    }
    return s->s + s->l;
}

inline char phred_char(int q) { return (char)(q + 33 > 126 ? 126 : q + 33); }

inline char strand_case(int c, bool reverse)
{
    return (char)(reverse ? std::tolower((unsigned char)c) : std::toupper((unsigned char)c));
}

// The same for a letter of the base-code table, which is upper case ("=" has the case bit set).
inline char code_letter(int code, bool reverse)
{
    const char c = bam_nt16_rev_table[code];
    return reverse ? (char)(c | 0x20) : c;
}

// Base code and quality at a query offset; offsets past the stored bases (a deletion after the
// last base, a record without bases) read as N with quality 0.
inline int base_at(const bam1* b, int32_t q)
{
    return q >= 0 && q < b->core.l_qseq ? bam1_seqi(bam1_seq(b), q) : 15;
}
inline int qual_at(const bam1* b, int32_t q)
{
    return q >= 0 && q < b->core.l_qseq ? bam1_qual(b)[q] : 0;
}

inline char ref_at(const char* ref, int32_t ref_len, int64_t pos)
{
    return ref && pos >= 0 && pos < ref_len ? ref[pos] : 'N';
}

char* put_int(char* p, int64_t v)
{
    char tmp[24];
    int n = 0;
    uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    do {
        tmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *p++ = '-';
    while (n) *p++ = tmp[--n];
    return p;
}

char* put_read(char* p, const bam_pileup_entry& e, int32_t pos, const char* ref, int32_t ref_len)
{
    const bam1* b = e.b;
    const bool rev = bam1_strand(b);
    if (e.is_head) {
        *p++ = '^';
        *p++ = phred_char(b->core.mapq);
    }
    if (e.is_del) {
        *p++ = e.is_refskip ? (rev ? '<' : '>') : '*';
    } else {
        const int c = base_at(b, e.qpos);
        const bool match = c == 0 || (ref && bam_nt16_table[(unsigned char)ref_at(ref, ref_len, pos)] == c);
        *p++ = match ? (rev ? ',' : '.') : code_letter(c, rev);
    }
    if (e.indel > 0) {
        *p++ = '+';
        p = put_int(p, e.indel);
        // A deletion or skip entry's offset is already that of the next query base, the first
        // inserted one; an aligned base's insertion starts after it.
        const int32_t first = e.is_del ? e.qpos : e.qpos + 1;
        for (int32_t i = 0; i < e.indel; ++i) *p++ = code_letter(base_at(b, first + i), rev);
    } else if (e.indel < 0) {
        *p++ = '-';
        p = put_int(p, -(int64_t)e.indel);
        for (int64_t i = 1; i <= -(int64_t)e.indel; ++i) *p++ = strand_case(ref_at(ref, ref_len, pos + i), rev);
    }
    if (e.is_tail) *p++ = '$';
    return p;
}

}  // namespace

int pileup_text_append_site(kstring* s, const char* name, int32_t pos, const char* ref, int32_t ref_len)
{
    const size_t l_name = std::strlen(name);
    char* p = reserve(s, l_name + 16);
    if (!p) return -1;
    std::memcpy(p, name, l_name);
    p += l_name;
    *p++ = '\t';
    p = put_int(p, (int64_t)pos + 1);
    *p++ = '\t';
    *p++ = ref_at(ref, ref_len, pos);
    *p = 0;
    s->l = (size_t)(p - s->s);
    return 0;
}

int pileup_text_append_input(kstring* s, int n, const bam_pileup_entry* pl, int32_t pos, const char* ref,
                             int32_t ref_len, int min_baseQ, int flags)
{
    if (n <= 0) {
        char* p = reserve(s, 12);
        if (!p) return -1;
        const char* cols = "\t0\t*\t*\t*\t*";
        const size_t len = 6 + ((flags & PILEUP_TEXT_MAPQ) ? 2 : 0) + ((flags & PILEUP_TEXT_QPOS) ? 2 : 0);
        std::memcpy(p, cols, len);
        p += len;
        *p = 0;
        s->l = (size_t)(p - s->s);
        return 0;
    }
    // One pass over the records: the bases, qualities and mapping qualities go to separate
    // stretches of the reserved space and are moved together behind the depth afterwards, which
    // is known only at the end. The bound needs nothing but the entries themselves.
    size_t bases_bound = (size_t)n * 5;
    for (int i = 0; i < n; ++i)
        if (pl[i].indel) bases_bound += 12 + (size_t)std::llabs(pl[i].indel);
    const size_t head = 16, n_sz = (size_t)n;
    char* out = reserve(s, head + bases_bound + 2 * n_sz + 4 + ((flags & PILEUP_TEXT_QPOS) ? 13 * n_sz : 0));
    if (!out) return -1;
    char* bases = out + head;
    char* quals = bases + bases_bound;
    char* mapqs = quals + n_sz;
    char *pb = bases, *pq = quals;
    for (int i = 0; i < n; ++i) {
        const bam_pileup_entry& e = pl[i];
        const int q = qual_at(e.b, e.qpos);
        mapqs[i] = phred_char(e.b->core.mapq);
        if (q < min_baseQ) continue;
        pb = put_read(pb, e, pos, ref, ref_len);
        *pq++ = phred_char(q);
    }
    const int depth = (int)(pq - quals);
    char* p = out;
    *p++ = '\t';
    p = put_int(p, depth);
    *p++ = '\t';
    std::memmove(p, bases, (size_t)(pb - bases));
    p += pb - bases;
    *p++ = '\t';
    std::memmove(p, quals, (size_t)depth);
    p += depth;
    if (flags & PILEUP_TEXT_MAPQ) {
        *p++ = '\t';
        std::memmove(p, mapqs, n_sz);
        p += n;
    }
    if (flags & PILEUP_TEXT_QPOS) {
        *p++ = '\t';
        for (int i = 0; i < n; ++i) {
            if (i) *p++ = ',';
            p = put_int(p, (int64_t)pl[i].qpos + 1);
        }
    }
    *p = 0;
    s->l = (size_t)(p - s->s);
    return 0;
}

int pileup_text_append_line(kstring* s, const char* name, int32_t pos, const char* ref, int32_t ref_len,
                            int n_inputs, const int* n_plp, const bam_pileup_entry* const* plp,
                            const int* min_baseQ, int flags)
{
    if (pileup_text_append_site(s, name, pos, ref, ref_len) < 0) return -1;
    for (int i = 0; i < n_inputs; ++i)
        if (pileup_text_append_input(s, n_plp[i], plp[i], pos, ref, ref_len, min_baseQ[i], flags) < 0) return -1;
    return kappend_char('\n', s) < 0 ? -1 : 0;
}

// ---- reader ----

namespace {

bool parse_decimal(std::string_view text, int64_t max, int64_t* out)
{
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int pileup_text_parse(std::string_view line, pileup_text_line* out)
{
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return -1;
    const size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return -1;
    const size_t t3 = line.find('\t', t2 + 1);
    const std::string_view name = line.substr(0, t1), pos = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string_view ref = line.substr(t2 + 1, t3 == std::string_view::npos ? std::string_view::npos : t3 - t2 - 1);
    int64_t p;
    if (name.empty() || !parse_decimal(pos, INT64_MAX / 10, &p) || ref.size() != 1) return -1;
    out->name = name;
    out->pos = p;
    out->ref = ref[0];
    out->rest = t3 == std::string_view::npos ? std::string_view() : line.substr(t3);
    return 0;
}

int pileup_text_next_input(pileup_text_line* line, int flags, pileup_text_input* in)
{
    std::string_view text = line->rest;
    if (text.empty()) return 0;
    const int wanted = 3 + ((flags & PILEUP_TEXT_MAPQ) ? 1 : 0) + ((flags & PILEUP_TEXT_QPOS) ? 1 : 0);
    std::string_view cols[5];
    for (int i = 0; i < wanted; ++i) {
        if (text.empty() || text[0] != '\t') return -1;
        text.remove_prefix(1);
        const size_t t = text.find('\t');
        cols[i] = text.substr(0, t);
        text.remove_prefix(t == std::string_view::npos ? text.size() : t);
    }
    int64_t depth;
    if (!parse_decimal(cols[0], INT32_MAX, &depth)) return -1;
    in->depth = (int32_t)depth;
    in->bases = cols[1];
    in->quals = cols[2];
    int k = 3;
    in->mapq = (flags & PILEUP_TEXT_MAPQ) ? cols[k++] : std::string_view();
    in->qpos = (flags & PILEUP_TEXT_QPOS) ? cols[k++] : std::string_view();
    line->rest = text;
    return 1;
}

int pileup_text_next_read(std::string_view bases, size_t* offset, pileup_text_read* r)
{
    size_t i = *offset;
    if (i >= bases.size()) return 0;
    r->is_head = 0;
    r->mapq = -1;
    r->indel = 0;
    r->indel_bases = std::string_view();
    r->is_tail = 0;
    if (bases[i] == '^') {
        if (i + 1 >= bases.size()) return -1;
        r->is_head = 1;
        r->mapq = (unsigned char)bases[i + 1] - 33;
        i += 2;
    }
    if (i >= bases.size()) return -1;
    const char c = bases[i++];
    if (!(std::isalpha((unsigned char)c) || (c && std::strchr(".,*<>=", c)))) return -1;
    r->base = c;
    if (i < bases.size() && (bases[i] == '+' || bases[i] == '-')) {
        const bool del = bases[i] == '-';
        size_t j = ++i;
        while (j < bases.size() && bases[j] >= '0' && bases[j] <= '9') ++j;
        int64_t len;
        if (!parse_decimal(bases.substr(i, j - i), INT32_MAX, &len) || bases.size() - j < (size_t)len) return -1;
        r->indel = del ? -(int32_t)len : (int32_t)len;
        r->indel_bases = bases.substr(j, (size_t)len);
        i = j + (size_t)len;
    }
    if (i < bases.size() && bases[i] == '$') {
        r->is_tail = 1;
        ++i;
    }
    *offset = i;
    return 1;
}
