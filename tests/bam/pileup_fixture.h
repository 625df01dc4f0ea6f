#ifndef CORVANE_TESTS_BAM_PILEUP_FIXTURE_H
#define CORVANE_TESTS_BAM_PILEUP_FIXTURE_H

// Records built from a few fields, a read callback over a vector of them, and pileup columns
// copied out of the engine, for the pileup, level pileup and text pileup tests.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_pileup.h"

struct bam1_deleter {
    void operator()(bam1* b) const { bam_free1(b); }
};
using bam1_ptr = std::unique_ptr<bam1, bam1_deleter>;

struct read_spec {
    std::string name;
    int tid = 0;
    int pos = 0;
    std::string cigar = "10M";  // "*" for none
    std::string seq;            // empty: as many A as the CIGAR's query length; "*" for none
    std::string qual;           // empty: quality 30 for every base; "*" for absent (255)
    int flag = 0;
    int mapq = 60;

    read_spec() = default;
    read_spec(std::string name_, int tid_, int pos_, std::string cigar_ = "10M", std::string seq_ = "",
              std::string qual_ = "", int flag_ = 0, int mapq_ = 60)
        : name(std::move(name_)), tid(tid_), pos(pos_), cigar(std::move(cigar_)), seq(std::move(seq_)),
          qual(std::move(qual_)), flag(flag_), mapq(mapq_)
    {
    }
};

// A record from `r`, laid out as the BAM readers do.
inline bam1_ptr make_read(const read_spec& r)
{
    std::vector<uint32_t> cigar;
    int qlen = 0;
    if (r.cigar != "*") {
        const char* p = r.cigar.c_str();
        while (*p) {
            char* end;
            const long len = std::strtol(p, &end, 10);
            const uint32_t op = (uint32_t)(std::strchr(bam_cigar_letters, *end) - bam_cigar_letters);
            cigar.push_back(bam_cigar_gen((uint32_t)len, op));
            if (bam_cigar_type(op) & 1) qlen += (int)len;
            p = end + 1;
        }
    }
    std::string seq = r.seq.empty() ? std::string((size_t)qlen, 'A') : r.seq == "*" ? std::string() : r.seq;
    const int l_qseq = (int)seq.size();
    bam1_ptr b(bam_new1());
    bam1_core& c = b->core;
    c.tid = r.tid;
    c.pos = r.pos;
    c.mapq = (uint8_t)r.mapq;
    c.l_qname = (uint8_t)(r.name.size() + 1);
    c.flag = (uint16_t)r.flag;
    c.n_cigar = (uint16_t)cigar.size();
    c.l_qseq = l_qseq;
    c.mtid = -1;
    c.mpos = -1;
    const int data_len = c.l_qname + 4 * c.n_cigar + (l_qseq + 1) / 2 + l_qseq;
    bam_reserve1(b.get(), data_len);
    b->data_len = data_len;
    std::memset(b->data, 0, (size_t)data_len);
    std::memcpy(b->data, r.name.c_str(), r.name.size() + 1);
    for (size_t k = 0; k < cigar.size(); ++k) bam_cigar_set(bam1_cigar(b.get()), (int)k, cigar[k]);
    uint8_t* s = bam1_seq(b.get());
    for (int i = 0; i < l_qseq; ++i)
        s[i / 2] |= (uint8_t)(bam_nt16_table[(unsigned char)seq[(size_t)i]] << ((~i & 1) << 2));
    uint8_t* q = bam1_qual(b.get());
    for (int i = 0; i < l_qseq; ++i)
        q[i] = r.qual == "*" ? 255 : r.qual.empty() ? 30 : (uint8_t)(r.qual[(size_t)i] - 33);
    c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)bam_calend(&c, bam1_cigar(b.get())));
    return b;
}

// A read callback handing out copies of the records one by one.
struct vector_source {
    std::vector<bam1_ptr> reads;
    size_t next = 0;
    void add(const read_spec& r) { reads.push_back(make_read(r)); }
    static int read(void* data, bam1* b)
    {
        auto* src = static_cast<vector_source*>(data);
        if (src->next == src->reads.size()) return -1;
        bam_copy1(b, src->reads[src->next++].get());
        return 1;
    }
};

// One entry copied out of a column: what the entry says about its read.
struct entry_copy {
    std::string name;
    int qpos, indel;
    bool is_del, is_head, is_tail, is_refskip;
    int level;
    bool operator==(const entry_copy& o) const
    {
        return name == o.name && qpos == o.qpos && indel == o.indel && is_del == o.is_del && is_head == o.is_head &&
               is_tail == o.is_tail && is_refskip == o.is_refskip;
    }
};

struct column_copy {
    int tid, pos;
    std::vector<entry_copy> entries;
};

inline column_copy copy_column(int tid, int pos, int n, const bam_pileup_entry* pl)
{
    column_copy col{tid, pos, {}};
    for (int i = 0; i < n; ++i) {
        const bam_pileup_entry& e = pl[i];
        col.entries.push_back({bam1_qname(e.b), e.qpos, e.indel, e.is_del != 0, e.is_head != 0, e.is_tail != 0,
                               e.is_refskip != 0, e.level});
    }
    return col;
}

// Every column of a pulling iterator until its end; *status receives the last count (0 at a
// clean end, -1 after an error).
inline std::vector<column_copy> drain(bam_plp* iter, int* status = nullptr)
{
    std::vector<column_copy> cols;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) cols.push_back(copy_column(tid, pos, n, pl));
    if (status) *status = n;
    return cols;
}

#endif
