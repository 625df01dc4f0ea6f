#include "commands/bam_color.h"

#include <cstring>

#include "bam/bam_aux.h"

namespace {

struct tag_text {
    const char* s = nullptr;
    int len = 0;
};

tag_text text_tag(const bam1* b, const char tag[2])
{
    tag_text t;
    const uint8_t* p = bam_aux_get(b, tag);
    if (!p) return t;
    t.s = bam_aux2Z(p);
    if (t.s) t.len = (int)std::strlen(t.s);
    return t;
}

// The tag index of read position i; `forward_shift` is 1 for CS (its primer comes first).
// A negative position has no index (-1).
long tag_index(const bam1* b, int i, int len, int forward_shift)
{
    if (i < 0) return -1;
    if (!bam1_strand(b)) return (long)i + forward_shift;
    long j = (long)len - 1 - i;
    if (b->core.n_cigar > 0) {
        const uint32_t first = bam_cigar_get(bam1_cigar(b), 0);
        if (bam_cigar_op(first) == BAM_CIGAR_HARD_CLIP) j -= (long)bam_cigar_oplen(first);
    }
    return j;
}

// The character at tag index j, or 0 outside [lowest, len): a CS colour never sits at index 0,
// which holds the primer.
int char_at(const tag_text& t, long j, long lowest) { return j >= lowest && j < t.len ? (unsigned char)t.s[j] : 0; }

// The stored base at read position k as a letter, or 0 outside the read.
char base_at(const bam1* b, long k)
{
    if (k < 0 || k >= b->core.l_qseq) return 0;
    return bam_nt16_rev_table[bam1_seqi(bam1_seq(b), (int)k)];
}

}  // namespace

int bam_aux_nt2int(char a)
{
    switch (a) {
    case 'A':
    case 'a': return 0;
    case 'C':
    case 'c': return 1;
    case 'G':
    case 'g': return 2;
    case 'T':
    case 't': return 3;
    default: return 4;
    }
}

char bam_aux_ntnt2cs(char a, char b)
{
    const int x = bam_aux_nt2int(a), y = bam_aux_nt2int(b);
    if (x == 4 || y == 4) return '4';
    return "0123"[x ^ y];
}

int bam_aux_getCSi(const bam1* b, int i)
{
    const tag_text cs = text_tag(b, "CS");
    if (!cs.s) return 0;
    return char_at(cs, tag_index(b, i, cs.len, 1), 1);
}

int bam_aux_getCQi(const bam1* b, int i)
{
    const tag_text cq = text_tag(b, "CQ");
    if (!cq.s) return 0;
    return char_at(cq, tag_index(b, i, cq.len, 0), 0);
}

int bam_aux_getCEi(const bam1* b, int i)
{
    const tag_text cs = text_tag(b, "CS");
    if (!cs.s) return 0;
    const long j = tag_index(b, i, cs.len, 1);
    const int observed = char_at(cs, j, 1);
    if (observed == 0) return 0;
    char prev;
    if (!bam1_strand(b))
        prev = i == 0 ? cs.s[0] : base_at(b, (long)i - 1);
    else
        prev = j == 1 ? "TGCAN"[bam_aux_nt2int(cs.s[0])] : base_at(b, (long)i + 1);
    const char cur = base_at(b, i);
    if (prev == 0 || cur == 0) return 0;
    return bam_aux_ntnt2cs(prev, cur) == observed ? '-' : observed;
}
