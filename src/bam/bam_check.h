#ifndef BAM_BAM_CHECK_H
#define BAM_BAM_CHECK_H

// The checks a record passes before any reader hands it over (bam_read1, bam_read1_from,
// bam_check_held and the record checker, all declared in bam.h), and the pieces of the record
// layout they share. For the bam module's own files; callers use bam.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bam/bam.h"
#include "bam/byte_order.h"

// Why a record cannot be used (a fixed text, or one written into `why`), or NULL when it can.
// `front` holds its name and CIGAR, `aux` its l_aux bytes of auxiliary fields, both as in the
// file (little-endian). Every later step (name
// keys, name hashes, the text form, the index, the pileup's int positions) relies on these: a
// name with its one NUL at its end, references that exist, CIGAR codes that name an operation, a
// CIGAR that spans the bases it is given and ends within 32-bit positions, and fields that lie
// inside the record. *has_back, when given, is set when the CIGAR holds a B operation.
const char* bam_record_fault(const bam1_core& c, const uint8_t* front, const uint8_t* aux, int64_t l_aux,
                             int32_t n_targets, char* why, size_t why_size, bool* has_back = nullptr);

// The 32 bytes of a record's core fields after block_size.
inline void bam_decode_core(const uint8_t* buf, bam1_core* c)
{
    c->tid = (int32_t)le_load_u32(buf);
    c->pos = (int32_t)le_load_u32(buf + 4);
    const uint32_t bin_mq_nl = le_load_u32(buf + 8);
    const uint32_t flag_nc = le_load_u32(buf + 12);
    c->bin = (uint16_t)(bin_mq_nl >> 16);
    c->mapq = (uint8_t)(bin_mq_nl >> 8);
    c->l_qname = (uint8_t)bin_mq_nl;
    c->flag = (uint16_t)(flag_nc >> 16);
    c->n_cigar = (uint16_t)flag_nc;
    c->l_qseq = (int32_t)le_load_u32(buf + 16);
    c->mtid = (int32_t)le_load_u32(buf + 20);
    c->mpos = (int32_t)le_load_u32(buf + 24);
    c->isize = (int32_t)le_load_u32(buf + 28);
}

// The bytes of a record's name, CIGAR, bases and qualities, or -1 when its sizes disagree:
// block_size below 32, a negative query length, or more than the data holds.
inline int64_t bam_fixed_size(int32_t block_size, const bam1_core& c)
{
    if (block_size < 32 || c.l_qseq < 0) return -1;
    const int64_t fixed = (int64_t)c.l_qname + 4 * (int64_t)c.n_cigar + ((int64_t)c.l_qseq + 1) / 2 + c.l_qseq;
    return fixed > block_size - 32 ? -1 : fixed;
}

// A byte of a name or tag as a message shows it: printable as itself, else '?'. The range is
// the C locale's isprint, tested inline: every aux field's tag passes through here.
inline char bam_shown_byte(uint8_t c) { return c >= 0x20 && c < 0x7f ? (char)c : '?'; }

// A name (read or reference) as far as it can be shown: at most `len` bytes up to a NUL, bytes
// that are not printable replaced by '?'.
inline std::string bam_shown_name(const uint8_t* name, int len)
{
    std::string s;
    for (int k = 0; k < len && name[k]; ++k) s += bam_shown_byte(name[k]);
    return s;
}

// The reference end of `n` CIGAR words, each read by word(k). A B operation moves the query
// position back by its length, so the end is pulled back by the reference bases that those
// query bases spanned. 64-bit sums: 65535 operations of up to 2^28 bases each do not fit into
// 32 bits.
template <typename Word> int64_t bam_calend_walk(int64_t pos, int n, Word word)
{
    int64_t end = pos;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = word(k);
        const uint32_t op = bam_cigar_op(w);
        const int64_t len = bam_cigar_oplen(w);
        if (op != BAM_CIGAR_BACK) {
            if (bam_cigar_type(op) & 2) end += len;
            continue;
        }
        if (k == n - 1) break;  // a trailing B has nothing to step back into
        int64_t u = 0, v = 0;
        bool stopped = false;
        for (int l = k - 1; l >= 0; --l) {
            const uint32_t w2 = word(l);
            const int t = bam_cigar_type(bam_cigar_op(w2));
            const int64_t len2 = bam_cigar_oplen(w2);
            if (t & 1) {
                if (u + len2 >= len) {
                    if (t & 2) v += len - u;
                    stopped = true;
                    break;
                }
                u += len2;
            }
            if (t & 2) v += len2;
        }
        end = stopped ? end - v : pos;
    }
    return end;
}

#endif
