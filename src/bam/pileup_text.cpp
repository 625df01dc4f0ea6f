#include "bam/pileup_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for `extra` more characters and the NUL, so a group can be written with plain
// stores.
char* reserve(kstring* s, size_t extra) { return kreserve(extra, s) < 0 ? nullptr : s->s + s->l; }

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
inline int base_at(const bam1* b, int32_t q) { return q >= 0 && q < b->core.l_qseq ? bam1_seqi(bam1_seq(b), q) : 15; }
inline int qual_at(const bam1* b, int32_t q) { return q >= 0 && q < b->core.l_qseq ? bam1_qual(b)[q] : 0; }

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

int pileup_text_append_line(kstring* s, const char* name, int32_t pos, const char* ref, int32_t ref_len, int n_inputs,
                            const int* n_plp, const bam_pileup_entry* const* plp, const int* min_baseQ, int flags)
{
    if (pileup_text_append_site(s, name, pos, ref, ref_len) < 0) return -1;
    for (int i = 0; i < n_inputs; ++i)
        if (pileup_text_append_input(s, n_plp[i], plp[i], pos, ref, ref_len, min_baseQ[i], flags) < 0) return -1;
    return kappend_char('\n', s) < 0 ? -1 : 0;
}
