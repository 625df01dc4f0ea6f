#include "bam/bam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/bam_aux.h"
#include "bam/byte_order.h"
#include "bam/kstring.h"

// ---- SAM text ----

namespace {

// Appends to a kstring whose room was mostly reserved up front; every step still checks.
struct line_writer {
    kstring* ks;
    bool ok;

    bool room(size_t n)
    {
        if (ks->l + n + 1 <= ks->m) return true;
        if (kreserve(n, ks) < 0) return ok = false;
        return true;
    }
    void put(char c)
    {
        if (room(1)) ks->s[ks->l++] = c;
    }
    void put(const void* p, size_t n)
    {
        if (n && room(n)) {
            std::memcpy(ks->s + ks->l, p, n);
            ks->l += n;
        }
    }
    void put_u64(uint64_t v)
    {
        char buf[24];
        int n = 0;
        do {
            buf[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        if (!room((size_t)n)) return;
        for (int i = 0; i < n; ++i) ks->s[ks->l + i] = buf[n - 1 - i];
        ks->l += (size_t)n;
    }
    void put_i64(int64_t v)
    {
        if (v < 0) {
            put('-');
            put_u64(0 - (uint64_t)v);
        } else {
            put_u64((uint64_t)v);
        }
    }
    void put_g(double v)
    {
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, "%g", v);
        if (n > 0) put(buf, (size_t)n);
    }
    void put_target(const bam_header* h, int32_t tid)
    {
        if (h && tid < h->n_targets)
            put(h->target_name[tid], std::strlen(h->target_name[tid]));
        else
            put_i64(tid);
    }
    // A reference and its 1-based position, the two columns the record and its mate each have,
    // each ended by a tab: '*' for no reference, '=' where it is `same`, the record's own.
    void put_place(const bam_header* h, int32_t tid, int32_t pos, int32_t same)
    {
        if (tid < 0)
            put('*');
        else if (tid == same)
            put('=');
        else
            put_target(h, tid);
        put('\t');
        put_i64((int64_t)pos + 1);
        put('\t');
    }
};

void put_array_elem(line_writer& w, uint8_t subtype, const uint8_t* p)
{
    switch (subtype) {
    case 'c': w.put_i64(host_load<int8_t>(p)); break;
    case 'C': w.put_u64(host_load<uint8_t>(p)); break;
    case 's': w.put_i64(host_load<int16_t>(p)); break;
    case 'S': w.put_u64(host_load<uint16_t>(p)); break;
    case 'i': w.put_i64(host_load<int32_t>(p)); break;
    case 'I': w.put_u64(host_load<uint32_t>(p)); break;
    case 'f': w.put_g(host_load<float>(p)); break;
    default: break;  // a subtype without a text form prints only its commas
    }
}

// Prints the auxiliary fields in stored order, walking them as bam_aux_value_size does; the walk
// stops at a field whose value would run past the data. A type without a text form prints its
// tag and colon only.
void put_aux(line_writer& w, const uint8_t* s, const uint8_t* end)
{
    while (end - s >= 3) {
        const uint8_t tag0 = s[0], tag1 = s[1], type = s[2];
        const int64_t need = bam_aux_value_size(s + 2, end);
        if (need < 0) return;
        s += 3;
        w.put('\t');
        w.put((char)tag0);
        w.put((char)tag1);
        w.put(':');
        switch (type) {
        case 'A':
            w.put("A:", 2);
            w.put((char)*s);
            break;
        case 'c':
            w.put("i:", 2);
            w.put_i64(host_load<int8_t>(s));
            break;
        case 'C':
            w.put("i:", 2);
            w.put_u64(*s);
            break;
        case 's':
            w.put("i:", 2);
            w.put_i64(host_load<int16_t>(s));
            break;
        case 'S':
            w.put("i:", 2);
            w.put_u64(host_load<uint16_t>(s));
            break;
        case 'i':
            w.put("i:", 2);
            w.put_i64(host_load<int32_t>(s));
            break;
        case 'I':
            w.put("i:", 2);
            w.put_u64(host_load<uint32_t>(s));
            break;
        case 'f':
            w.put("f:", 2);
            w.put_g(host_load<float>(s));
            break;
        case 'd':
            w.put("d:", 2);
            w.put_g(host_load<double>(s));
            break;
        case 'Z':
        case 'H':
            w.put((char)type);
            w.put(':');
            w.put(s, (size_t)need - 1);
            break;
        case 'B': {
            w.put("B:", 2);
            w.put((char)s[0]);
            const int32_t count = host_load<int32_t>(s + 1);
            const int esize = bam_aux_array_elem_size(s[0]);
            const uint8_t* e = s + 5;
            for (int32_t k = 0; k < count; ++k, e += esize) {
                w.put(',');
                put_array_elem(w, s[0], e);
            }
            break;
        }
        default: break;
        }
        s += need;
    }
}

}  // namespace

int bam_format1_append(const bam_header* h, const bam1* b, int flag_style, kstring* out)
{
    const bam1_core& c = b->core;
    line_writer w{out, true};
    w.room((size_t)c.l_qname + 11u * c.n_cigar + 2u * (size_t)(c.l_qseq > 0 ? c.l_qseq : 0) +
           3u * (size_t)(b->l_aux > 0 ? b->l_aux : 0) + 128);

    if (c.l_qname > 0) w.put(b->data, strnlen(reinterpret_cast<const char*>(b->data), c.l_qname - 1u));
    w.put('\t');
    if (flag_style == 1) {
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "0x%x\t", c.flag);
        w.put(buf, (size_t)n);
    } else if (flag_style == 2) {
        // The letters must read back as this FLAG: bits 11 and up have no letter, and the letters
        // of 0x40 and 0x80 are digits ("1", "2", "12" read as numbers), so those go in decimal.
        const unsigned lettered = c.flag & 0x7ffu;
        if (c.flag >> 11 || (lettered != 0 && (lettered & ~0xc0u) == 0)) {
            w.put_u64(c.flag);
        } else {
            for (int k = 0; k < 11; ++k)
                if (c.flag >> k & 1) w.put(bam_flag2char_table[k]);
        }
        w.put('\t');
    } else {
        w.put_u64(c.flag);
        w.put('\t');
    }
    w.put_place(h, c.tid, c.pos, -1);
    w.put_u64(c.mapq);
    w.put('\t');
    if (c.n_cigar == 0) {
        w.put('*');
    } else {
        const uint32_t* cigar = bam1_cigar(b);
        for (int k = 0; k < c.n_cigar; ++k) {
            const uint32_t word = bam_cigar_get(cigar, k);
            w.put_u64(bam_cigar_oplen(word));
            // Codes 10-15 have no letter; '?' makes the line fail to parse rather than change meaning.
            w.put(bam_cigar_op(word) < 10 ? bam_cigar_letters[bam_cigar_op(word)] : '?');
        }
    }
    w.put('\t');
    w.put_place(h, c.mtid, c.mpos, c.tid);
    w.put_i64(c.isize);
    w.put('\t');
    if (c.l_qseq <= 0) {
        w.put("*\t*", 3);
    } else {
        const uint8_t* seq = bam1_seq(b);
        const uint8_t* qual = bam1_qual(b);
        const size_t n = (size_t)c.l_qseq;
        if (w.room(2 * n + 1)) {
            char* o = out->s + out->l;
            for (size_t i = 0; i < n; ++i) o[i] = bam_nt16_rev_table[bam1_seqi(seq, (int)i)];
            o[n] = '\t';
            if (qual[0] == 0xff) {
                o[n + 1] = '*';
                out->l += n + 2;
            } else {
                for (size_t i = 0; i < n; ++i) o[n + 1 + i] = (char)(qual[i] + 33);
                out->l += 2 * n + 1;
            }
        }
    }
    put_aux(w, bam1_aux(b), b->data + b->data_len);
    if (w.room(0)) out->s[out->l] = '\0';
    return w.ok ? 0 : -1;
}

char* bam_format1_core(const bam_header* h, const bam1* b, int flag_style)
{
    kstring ks{0, 0, nullptr};
    if (bam_format1_append(h, b, flag_style, &ks) < 0) {
        std::free(ks.s);
        return nullptr;
    }
    return ks.s;
}

char* bam_format1(const bam_header* h, const bam1* b) { return bam_format1_core(h, b, 0); }

void bam_view1(const bam_header* h, const bam1* b)
{
    char* s = bam_format1_core(h, b, 0);
    if (s) std::puts(s);
    std::free(s);
}
