// Fuzz target for the pileup engines and the text line writer: bytes become a stream of records
// with arbitrary CIGARs (empty and backward operations, skips only, queries longer than the
// bases, no bases), partly out of order, with or without the bound of the references' lengths.
// Every column must hold offsets inside each read's bases and, when bounded, lie inside its
// reference; the level pileup must never give two reads of a column the same row, and every text
// line must read back with as many reads as its depth.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_lpileup.h"
#include "bam/bam_pileup.h"
#include "bam/pileup_text.h"
#include "testutil/pileup_text_reader.h"

namespace {

struct byte_reader {
    const uint8_t* p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t next()
    {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

// Builds the next record; false when the bytes ran out.
bool next_record(byte_reader& in, bam1* b, int32_t* pos)
{
    if (in.n < 4) return false;
    const uint8_t b0 = in.next(), b1 = in.next(), b2 = in.next();
    *pos += (b0 & 0x40) ? -(int32_t)b1 : (int32_t)b1;
    if (*pos < 0) *pos = 0;
    uint32_t cigar[8];
    const int n_cigar = b2 % 8;
    int qlen = 0;
    for (int k = 0; k < n_cigar; ++k) {
        const uint32_t op = in.next() % 10, len = in.next() % 16;
        cigar[k] = bam_cigar_gen(len, op);
        if (bam_cigar_type(op) & 1) qlen += (int)len;
    }
    const uint8_t b3 = in.next();
    const int l_qseq = std::max(0, (b3 & 3) == 0 ? qlen : (b3 & 3) == 1 ? 0 : (b3 & 3) == 2 ? qlen - 1 : qlen + 3);
    const int data_len = 3 + 4 * n_cigar + (l_qseq + 1) / 2 + l_qseq;
    if (bam_reserve1(b, data_len) < 0) return false;
    b->data_len = data_len;
    b->l_aux = 0;
    bam1_core& c = b->core;
    c.tid = (b0 & 3) == 3 ? -1 : b0 & 3;
    c.pos = *pos;
    c.mapq = b3 >> 2;
    c.l_qname = 3;
    c.flag = (uint16_t)(((b0 & 0x10) ? BAM_FLAG_REVERSE : 0) | ((b0 & 0x20) ? BAM_FLAG_DUP : 0));
    c.n_cigar = (uint16_t)n_cigar;
    c.l_qseq = l_qseq;
    c.mtid = c.mpos = -1;
    std::memcpy(b->data, "rd", 3);
    for (int k = 0; k < n_cigar; ++k) bam_cigar_set(bam1_cigar(b), k, cigar[k]);
    uint8_t* s = bam1_seq(b);
    for (int i = 0; i < (l_qseq + 1) / 2; ++i) s[i] = (uint8_t)(0x12 * (i % 15 + 1));
    uint8_t* q = bam1_qual(b);
    for (int i = 0; i < l_qseq; ++i) q[i] = (uint8_t)(i * 7 % 50);
    return true;
}

struct state {
    int min_baseQ = 0, flags = 0;
    const bam_header* bound = nullptr;  // the lengths the pileups are bounded by, or none
    const char* ref = "ACGTNacgtnACGTNACGTN";
    kstring line{0, 0, nullptr};
};

void check_bound(const state* st, uint32_t tid, uint32_t pos)
{
    if (st->bound && (tid >= (uint32_t)st->bound->n_targets || pos >= st->bound->target_len[tid])) std::abort();
}

int on_column(uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data)
{
    auto* st = static_cast<state*>(data);
    check_bound(st, tid, pos);
    for (int i = 0; i < n; ++i) {
        const bam_pileup_entry& e = pl[i];
        const int l_qseq = e.b->core.l_qseq;
        if (e.qpos < 0) std::abort();
        if (l_qseq > 0 && (e.qpos > l_qseq || (!e.is_del && e.qpos >= l_qseq))) std::abort();
    }
    st->line.l = 0;
    if (pileup_text_append_line(&st->line, "c", (int32_t)pos, st->ref, 20, 1, &n, &pl, &st->min_baseQ, st->flags) < 0)
        return 0;
    pileup_text_line l;
    if (pileup_text_parse(std::string_view(st->line.s, st->line.l), &l) < 0) std::abort();
    pileup_text_input in;
    if (pileup_text_next_input(&l, st->flags, &in) != 1) std::abort();
    size_t off = 0;
    int reads = 0;
    pileup_text_read r;
    int ret;
    while (in.depth > 0 && (ret = pileup_text_next_read(in.bases, &off, &r)) == 1) ++reads;
    if (in.depth > 0 && (ret != 0 || reads != in.depth)) std::abort();
    return 0;
}

int on_levels(uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data)
{
    check_bound(static_cast<const state*>(data), tid, pos);
    std::set<int> rows;
    for (int i = 0; i < n; ++i)
        if (pl[i].level < 1 || !rows.insert(pl[i].level).second) std::abort();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    byte_reader in{data, size};
    state st;
    const uint8_t mode = in.next();
    st.flags = mode & 3;
    st.min_baseQ = (mode >> 2) % 40;
    // References of 40, 25 and 60 bases when the top bit says so; reads there start up to a few
    // hundred bases in, so many run past an end.
    bam_header* h = bam_header_init();
    h->n_targets = 3;
    h->target_name = static_cast<char**>(std::calloc(3, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(3, sizeof(uint32_t)));
    const uint32_t lens[3] = {40, 25, 60};
    for (int i = 0; i < 3; ++i) {
        h->target_name[i] = static_cast<char*>(std::calloc(2, 1));
        h->target_name[i][0] = (char)('a' + i);
        h->target_len[i] = lens[i];
    }
    if (mode & 0x80) st.bound = h;
    bam_plbuf* buf = bam_plbuf_init(on_column, &st);
    bam_lplbuf* tv = bam_lplbuf_init(on_levels, &st);
    bam_plbuf_set_reflen(buf, st.bound);
    bam_lplbuf_set_reflen(tv, st.bound);
    bam1* b = bam_new1();
    int32_t pos = 0;
    bool failed = false;
    while (!failed && next_record(in, b, &pos)) {
        failed = bam_plbuf_push(b, buf) < 0;
        bam_lplbuf_push(b, tv);
    }
    bam_plbuf_push(nullptr, buf);
    bam_lplbuf_push(nullptr, tv);
    bam_free1(b);
    // Undrained reads after an error are reported on destroy; that message is expected here.
    bam_plbuf_destroy(buf);
    bam_lplbuf_destroy(tv);
    bam_header_destroy(h);
    std::free(st.line.s);
    return 0;
}
