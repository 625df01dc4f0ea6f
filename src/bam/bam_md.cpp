#include "bam/bam_md.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/cmdopt.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/sam.h"

namespace {

// A reference position that lies outside the sequence: before it, at or past its length, or
// at a NUL that ends the text early.
inline bool past_ref(const char* ref, int64_t ref_len, int64_t x) { return x < 0 || x >= ref_len || ref[x] == 0; }

inline bool is_aligned_op(uint32_t op)
{
    return op == BAM_CIGAR_MATCH || op == BAM_CIGAR_EQUAL || op == BAM_CIGAR_DIFF;
}

// Calls f(op, len, x, y) for each operation of b's CIGAR, x and y the reference and query
// positions where it starts, until f returns false; then false. *y_end gets the query bases
// the operations consumed.
template <typename F> bool for_each_op(const bam1* b, int64_t* y_end, F f)
{
    const uint32_t* cigar = bam1_cigar(b);
    int64_t x = b->core.pos, y = 0;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(bam_cigar_get(cigar, k));
        const int64_t l = bam_cigar_oplen(bam_cigar_get(cigar, k));
        if (!f(op, l, x, y)) return false;
        if (is_aligned_op(op))
            x += l, y += l;
        else if (op == BAM_CIGAR_INS || op == BAM_CIGAR_SOFT_CLIP)
            y += l;
        else if (op == BAM_CIGAR_DEL)
            x += l;
    }
    *y_end = y;
    return true;
}

// The highest quality whose difference to BAQ 0 still fits a tag character: 64 + 191 = 255.
const int kMaxBaqQuality = 191;

// Band and window of the realignment, from the aligned part of the read.
struct baq_window {
    int64_t xb = -1, xe = 0, yb = -1, ye = 0;  // aligned reference and query ranges, ends exclusive
    int64_t bw = 0, start = 0, end = 0;
};

// Walks the CIGAR for the aligned ranges. False for an N or B operation, no aligned operation,
// or a CIGAR that consumes more query bases than the record has.
bool find_window(const bam1* b, baq_window* w)
{
    const bam1_core& c = b->core;
    int64_t y = 0;
    const bool walked = for_each_op(b, &y, [w](uint32_t op, int64_t l, int64_t x, int64_t qy) {
        if (is_aligned_op(op)) {
            if (w->yb < 0) w->xb = x, w->yb = qy;
            w->xe = x + l, w->ye = qy + l;
        }
        return op != BAM_CIGAR_REF_SKIP && op != BAM_CIGAR_BACK;
    });
    if (!walked || w->yb < 0 || y > c.l_qseq) return false;
    w->bw = 7;
    const int64_t gap = std::llabs((w->xe - w->xb) - (w->ye - w->yb));
    if (gap > 7) w->bw = gap + 3;
    const int64_t lq = c.l_qseq;
    w->start = std::max<int64_t>(0, w->xb - w->yb - w->bw / 2);
    w->end = w->xe + (lq - w->ye) + w->bw / 2;
    if (w->end - w->start - lq > w->bw) {
        w->start += (w->end - w->start - lq - w->bw) / 2;
        w->end -= (w->end - w->start - lq - w->bw) / 2;
    }
    return true;
}

// The tag text behind a Z field when it holds one character per base; else NULL.
char* baq_text(uint8_t* tag, int32_t l_qseq)
{
    char* s = bam_aux2Z(tag);
    if (s == nullptr || (int64_t)std::strlen(s) != l_qseq) return nullptr;
    return s;
}

// Case-blind equality of two MD texts.
bool same_md(const char* a, const char* b)
{
    const size_t n = std::strlen(a);
    if (n != std::strlen(b)) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
    return true;
}

}  // namespace

int bam_prob_realn_core(bam1* b, const char* ref, int64_t ref_len, int flag, probaln_mat_buffers** slot)
{
    const bam1_core& c = b->core;
    if ((c.flag & BAM_FLAG_UNMAPPED) || c.l_qseq <= 0) return -1;
    if (bam1_qual(b)[0] == 0xff) return -1;
    const bool apply = flag & BAM_BAQ_APPLY, extended = flag & BAM_BAQ_EXTENDED, redo = flag & BAM_BAQ_REDO;
    const int32_t lq = c.l_qseq;

    // An earlier BAQ held in the tags is converted rather than computed again. Nothing is
    // deleted before it is certain that the record will be changed.
    uint8_t* bq = bam_aux_get(b, "BQ");
    uint8_t* zq = bam_aux_get(b, "ZQ");
    const bool drop_bq = redo && bq;
    const bool keep_bq = bq && !redo;
    if (keep_bq || zq) {
        uint8_t* kept = keep_bq ? bq : zq;
        if ((apply && !keep_bq) || (!apply && keep_bq)) return -3;
        char* s = baq_text(kept, lq);
        if (s == nullptr) return -1;
        uint8_t* qual = bam1_qual(b);
        if (keep_bq) {
            for (int32_t i = 0; i < lq; ++i) {
                const int bc = (uint8_t)s[i];
                qual[i] = (uint8_t)(qual[i] + 64 < bc ? 0 : qual[i] - bc + 64);
            }
        } else {
            for (int32_t i = 0; i < lq; ++i) qual[i] = (uint8_t)(qual[i] + (uint8_t)s[i] - 64);
        }
        kept[-2] = keep_bq ? 'Z' : 'B';
        // The tag that is not kept goes last: deleting it moves the kept one.
        if (keep_bq && zq) bam_aux_del(b, zq);
        if (drop_bq) bam_aux_del(b, bq);
        return 0;
    }

    baq_window w;
    if (!find_window(b, &w)) return -1;
    if (w.start >= ref_len || w.bw > INT32_MAX / 8) return -1;
    const uint8_t* qual = bam1_qual(b);
    for (int32_t i = 0; i < lq; ++i)
        if (qual[i] > kMaxBaqQuality) return -1;

    std::vector<uint8_t> win;
    const int64_t end = std::min(w.end, ref_len);
    win.reserve((size_t)std::max<int64_t>(0, end - w.start));
    for (int64_t x = w.start; x < end && ref[x] != 0; ++x)
        win.push_back(bam_nt16_nt4_table[bam_nt16_table[(uint8_t)ref[x]]]);
    if (win.empty() || win.size() > INT32_MAX) return -1;
    std::vector<uint8_t> query((size_t)lq), pq((size_t)lq);
    std::vector<int> state((size_t)lq);
    const uint8_t* seq = bam1_seq(b);
    for (int32_t i = 0; i < lq; ++i) query[(size_t)i] = bam_nt16_nt4_table[bam1_seqi(seq, i)];

    kpa_par par = kpa_par_def;
    par.band_width = (int32_t)w.bw;
    if (kpa_glocal(win.data(), (int)win.size(), query.data(), lq, qual, &par, state.data(), pq.data(), slot) ==
        KPA_NOT_DONE)
        return -1;

    // The BQ text: 64 (no change) outside aligned operations.
    std::vector<uint8_t> text((size_t)lq + 1, 64);
    text[(size_t)lq] = 0;
    std::vector<int> bv;
    int64_t y_end = 0;
    for_each_op(b, &y_end, [&](uint32_t op, int64_t l, int64_t x, int64_t y) {
        if (is_aligned_op(op)) {
            // Base i of the operation is aligned as the CIGAR says when its best cell is a
            // match at the window offset of reference base x + i.
            auto as_cigar = [&](int64_t i) {
                const int st = state[(size_t)(y + i)];
                return st >= 0 && (st & 3) == 0 && (int64_t)(st >> 2) == x - w.start + i;
            };
            if (!extended) {
                for (int64_t i = 0; i < l; ++i) {
                    const int qv = qual[y + i];
                    const int bb = as_cigar(i) ? std::min(qv, (int)pq[(size_t)(y + i)]) : 0;
                    text[(size_t)(y + i)] = (uint8_t)(qv - bb + 64);
                }
            } else {
                // Each base keeps the smaller of the largest BAQ up to it and the largest from it
                // on, within the operation: a dip between two sure bases is filled.
                bv.assign((size_t)l, 0);
                for (int64_t i = 0; i < l; ++i) bv[(size_t)i] = as_cigar(i) ? pq[(size_t)(y + i)] : 0;
                std::vector<int> left((size_t)l), right((size_t)l);
                for (int64_t i = 0; i < l; ++i) left[(size_t)i] = std::max(i ? left[(size_t)i - 1] : 0, bv[(size_t)i]);
                for (int64_t i = l - 1; i >= 0; --i)
                    right[(size_t)i] = std::max(i + 1 < l ? right[(size_t)i + 1] : 0, bv[(size_t)i]);
                for (int64_t i = 0; i < l; ++i) {
                    const int bb = std::min(left[(size_t)i], right[(size_t)i]);
                    const int qv = qual[y + i];
                    text[(size_t)(y + i)] = (uint8_t)(64 + (bb < qv ? qv - bb : 0));
                }
            }
        }
        return true;
    });

    // Appending may move the data: the old BQ is found again by its offset, and deleted only
    // once the new tag is in, so that a failed append leaves the record as it was.
    const ptrdiff_t old_bq = drop_bq ? bq - b->data : -1;
    if (bam_aux_append(b, apply ? "ZQ" : "BQ", 'Z', lq + 1, text.data()) < 0) return -1;
    if (old_bq >= 0) bam_aux_del(b, b->data + old_bq);
    if (apply) {
        uint8_t* qv = bam1_qual(b);
        for (int32_t i = 0; i < lq; ++i) qv[i] = (uint8_t)(qv[i] - (text[(size_t)i] - 64));
    }
    return 0;
}

int bam_prob_realn(bam1* b, const char* ref, int64_t ref_len)
{
    return bam_prob_realn_core(b, ref, ref_len, BAM_BAQ_APPLY, nullptr);
}

int bam_cap_mapQ(const bam1* b, const char* ref, int64_t ref_len, int thres)
{
    if (thres < 0) thres = 40;
    const bam1_core& c = b->core;
    const uint8_t* seq = bam1_seq(b);
    const uint8_t* qual = bam1_qual(b);
    const uint32_t* cigar = bam1_cigar(b);
    int64_t mm = 0, len = 0;
    double mm_sum = 0, clip_sum = 0;
    int64_t x = c.pos, y = 0;
    for (int k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(bam_cigar_get(cigar, k));
        const int64_t l = bam_cigar_oplen(bam_cigar_get(cigar, k));
        if (is_aligned_op(op)) {
            int64_t j = 0;
            for (; j < l; ++j) {
                const int64_t z = y + j;
                if (past_ref(ref, ref_len, x + j) || z >= c.l_qseq) break;
                const int c1 = bam1_seqi(seq, (int)z), c2 = bam_nt16_table[(uint8_t)ref[x + j]];
                if (c1 != 15 && c2 != 15 && qual[z] >= 13) {
                    ++len;
                    if (c1 != 0 && c1 != c2) {
                        ++mm;
                        mm_sum += qual[z] > 33 ? 33 : qual[z];
                    }
                }
            }
            if (j < l) break;
            x += l, y += l, len += l;
        } else if (op == BAM_CIGAR_SOFT_CLIP) {
            for (int64_t j = 0; j < l && y + j < c.l_qseq; ++j) clip_sum += qual[y + j];
            y += l;
        } else if (op == BAM_CIGAR_HARD_CLIP) {
            clip_sum += 13.0 * l;
        } else if (op == BAM_CIGAR_DEL || op == BAM_CIGAR_REF_SKIP) {
            x += l;
        } else if (op == BAM_CIGAR_INS) {
            y += l;
        }
    }
    double prod = 1;
    for (int64_t i = 1; i <= mm; ++i) prod *= (double)len / (double)i;
    double log_c = std::log(prod);
    if (std::isinf(prod)) {  // a long read with many mismatches: the same product as a sum of logarithms
        log_c = 0;
        for (int64_t i = 1; i <= mm; ++i) log_c += std::log((double)len / (double)i);
    }
    const double t = mm_sum - 4.343 * log_c + clip_sum / 5.0;
    if (t > thres) return -1;
    if (thres == 0) return 0;
    const double tt = t > 0 ? t : 0;
    return (int)(std::sqrt((thres - tt) / thres) * thres + 0.499);
}

int bam_fillmd1_core(bam1* b, const char* ref, int64_t ref_len, int flag, int max_nm)
{
    bam1_core& c = b->core;
    uint8_t* seq = bam1_seq(b);
    uint8_t* qual = bam1_qual(b);
    const uint32_t* cigar = bam1_cigar(b);

    // A CIGAR that walks past the record's bases, or steps back over them, has no MD.
    bool computable = true;
    {
        int64_t qlen = 0;
        for (int k = 0; k < c.n_cigar; ++k) {
            const uint32_t op = bam_cigar_op(bam_cigar_get(cigar, k));
            if (op == BAM_CIGAR_BACK) computable = false;
            if (bam_cigar_type(op) & 1) qlen += bam_cigar_oplen(bam_cigar_get(cigar, k));
        }
        if (qlen > c.l_qseq) computable = false;
        if (c.l_qseq <= 0) computable = false;
    }

    auto is_match = [&](int64_t z, int64_t x) {
        const int c1 = bam1_seqi(seq, (int)z), c2 = bam_nt16_table[(uint8_t)ref[x]];
        return (c1 == c2 && c1 != 15 && c2 != 15) || c1 == 0;
    };

    kstring md = {0, 0, nullptr};
    int32_t nm = 0;
    if (computable) {
        // MD: runs of matching bases, each mismatch as its reference letter, each deletion as
        // "^" and the deleted letters. Everything stops where the reference text ends.
        int64_t u = 0;
        bool ok = true;
        int64_t x = c.pos, y = 0;
        for (int k = 0; k < c.n_cigar; ++k) {
            const uint32_t op = bam_cigar_op(bam_cigar_get(cigar, k));
            const int64_t l = bam_cigar_oplen(bam_cigar_get(cigar, k));
            int64_t j = 0;
            if (is_aligned_op(op)) {
                for (; j < l && !past_ref(ref, ref_len, x + j); ++j) {
                    if (is_match(y + j, x + j)) {
                        if (flag & BAM_FILLMD_EQUAL) bam1_seq_seti(seq, y + j, 0);
                        ++u;
                    } else {
                        ok = kputw((int32_t)u, &md) >= 0 && kappend_char(ref[x + j], &md) >= 0 && ok;
                        u = 0;
                        ++nm;
                    }
                }
                x += l, y += l;
            } else if (op == BAM_CIGAR_DEL) {
                ok = kputw((int32_t)u, &md) >= 0 && kappend_char('^', &md) >= 0 && ok;
                for (; j < l && !past_ref(ref, ref_len, x + j); ++j) ok = kappend_char(ref[x + j], &md) >= 0 && ok;
                u = 0;
                x += l;
                if (j == l) nm += (int32_t)l;
            } else if (op == BAM_CIGAR_INS) {
                nm += (int32_t)l;
                y += l, j = l;
            } else if (op == BAM_CIGAR_SOFT_CLIP) {
                y += l, j = l;
            } else if (op == BAM_CIGAR_REF_SKIP) {
                x += l, j = l;
            } else {
                j = l;
            }
            if (j < l) break;
        }
        ok = kputw((int32_t)u, &md) >= 0 && ok;
        if (!ok) {
            std::free(md.s);
            return -1;
        }

        // Masking: a read with too many differences keeps only them.
        if (max_nm > 0 && nm >= max_nm) {
            const bool has_qual = qual[0] != 0xff;
            x = c.pos, y = 0;
            for (int k = 0; k < c.n_cigar; ++k) {
                const uint32_t op = bam_cigar_op(bam_cigar_get(cigar, k));
                const int64_t l = bam_cigar_oplen(bam_cigar_get(cigar, k));
                if (is_aligned_op(op)) {
                    int64_t j = 0;
                    for (; j < l && !past_ref(ref, ref_len, x + j); ++j) {
                        if (!is_match(y + j, x + j)) continue;
                        bam1_seq_seti(seq, y + j, 15);
                        if (has_qual) qual[y + j] = 0;
                    }
                    if (j < l) break;
                    x += l, y += l;
                } else if (op == BAM_CIGAR_DEL || op == BAM_CIGAR_REF_SKIP) {
                    x += l;
                } else if (op == BAM_CIGAR_INS || op == BAM_CIGAR_SOFT_CLIP) {
                    y += l;
                }
            }
        }
    }

    int ret = 0;
    const bool unmapped = c.flag & BAM_FLAG_UNMAPPED;
    if ((flag & BAM_FILLMD_NM) && unmapped) {
        std::free(md.s);
        return 0;
    }
    if ((flag & BAM_FILLMD_NM) && computable) {
        uint8_t* old = bam_aux_get(b, "NM");
        if (old == nullptr) {
            if (bam_aux_append(b, "NM", 'i', 4, reinterpret_cast<uint8_t*>(&nm)) < 0) ret = -1;
        } else if (*old == 0 || !std::strchr("cCsSiI", *old) || bam_aux2i(old) != nm) {
            std::fprintf(stderr, "[bam_fillmd1] different NM for read '%s': %d -> %d\n", bam1_qname(b), bam_aux2i(old),
                         nm);
            bam_aux_del(b, old);
            if (bam_aux_append(b, "NM", 'i', 4, reinterpret_cast<uint8_t*>(&nm)) < 0) ret = -1;
        }
    }
    if ((flag & BAM_FILLMD_MD) && unmapped) {
        std::free(md.s);
        return ret;
    }
    if ((flag & BAM_FILLMD_MD) && computable) {
        uint8_t* old = bam_aux_get(b, "MD");
        const char* old_text = old ? bam_aux2Z(old) : nullptr;
        if (old == nullptr) {
            if (bam_aux_append(b, "MD", 'Z', (int)md.l + 1, reinterpret_cast<uint8_t*>(md.s)) < 0) ret = -1;
        } else if (old_text == nullptr || !same_md(old_text, md.s)) {
            std::fprintf(stderr, "[bam_fillmd1] different MD for read '%s': '%s' -> '%s'\n", bam1_qname(b),
                         old_text ? old_text : "", md.s);
            bam_aux_del(b, old);
            if (bam_aux_append(b, "MD", 'Z', (int)md.l + 1, reinterpret_cast<uint8_t*>(md.s)) < 0) ret = -1;
        }
    }
    std::free(md.s);

    if (flag & BAM_FILLMD_DROP_TAGS) bam_aux_drop_other(b, bam_aux_get(b, "RG"));
    if (flag & BAM_FILLMD_BIN_QUAL) {
        uint8_t* qv = bam1_qual(b);
        if (c.l_qseq > 0 && qv[0] != 0xff)
            for (int32_t i = 0; i < c.l_qseq; ++i) {
                const int binned = qv[i] / 10 * 10 + 7;
                if (qv[i] >= 3 && binned <= 254) qv[i] = (uint8_t)binned;
            }
    }
    return ret;
}

int bam_fillmd1(bam1* b, const char* ref, int64_t ref_len, int flag)
{
    return bam_fillmd1_core(b, ref, ref_len, flag, 0);
}

namespace {

// Standard output could not be written, for the system's reason `err`.
void report_write_failure(int err)
{
    knet_explain_write("-", err);
    std::fprintf(stderr, "[bam_fillmd] error writing output file.\n");
}

// The run's line for memory that ran out where no read is at fault. Returns 1, the status.
int report_no_memory()
{
    std::fprintf(stderr, "[bam_fillmd] out of memory.\n");
    return 1;
}

// Everything one run holds, released on every way out; an output still open here was cut short.
struct fillmd_run {
    samfile* in = nullptr;
    faidx* fai = nullptr;
    samfile* out = nullptr;
    bam1* b = nullptr;
    char* ref = nullptr;
    probaln_mat_buffers* slot = nullptr;
    ~fillmd_run()
    {
        destroy_probaln_mat_buffers(slot);
        std::free(ref);
        bam_free1(b);
        samclose_incomplete(out);
        fai_destroy(fai);
        samclose(in);
    }
};

// bam_fillmd_run but for memory that a container could not get, which ends the run where it is.
int fillmd(const char* fn_in, const char* fn_ref, const bam_fillmd_opts* o)
{
    // The output is standard output: appended to a file read here, it would change what is read.
    const std::string fai_name = fai_index_path(fn_ref);
    const char* const reads[] = {fn_in, fn_ref, fai_name.c_str()};
    if (knet_output_is_input("bam_fillmd", "-", 3, reads)) return 1;
    fillmd_run run;
    run.in = samopen(fn_in, o->sam_input ? "r" : "rb", nullptr);
    if (run.in == nullptr) {
        if (errno == ENOMEM) return report_no_memory();
        knet_explain_input(fn_in);
        std::fprintf(stderr, "[bam_fillmd] fail to open \"%s\" for reading.\n", fn_in);
        return 1;
    }
    bam_header* header = run.in->header;
    if (header == nullptr) return 1;  // the reader has said why
    if (o->sam_input && header->n_targets == 0) {
        std::fprintf(stderr, "[bam_fillmd] input SAM does not have header. Abort!\n");
        return 1;
    }
    // A run without its reference would pass the input off as corrected: it stops here, after
    // the loader's own message.
    run.fai = fai_load(fn_ref);
    if (run.fai == nullptr) return 1;
    run.out = samopen("-", o->out_mode, header);
    if (run.out == nullptr && errno == ENOMEM) return report_no_memory();
    if (run.out == nullptr) {
        std::fprintf(stderr, "[bam_fillmd] fail to open standard output for writing.\n");
        return 1;
    }
    run.b = bam_new1();
    if (run.b == nullptr) return report_no_memory();

    bam1* b = run.b;
    int ret = 0, r;
    bool damaged_ref = false;
    int32_t tid = -2;
    int64_t ref_len = 0;
    while ((r = samread_try(run.in, b)) >= 0) {
        const int32_t t = b->core.tid;
        if (t >= 0 && t < header->n_targets && t != tid) {
            std::free(run.ref);
            ref_len = 0;
            run.ref = faidx_fetch_seq(run.fai, header->target_name[t], 0, INT64_MAX, &ref_len);
            // Memory for the sequence is no missing sequence: its records would go out
            // uncorrected as if the FASTA lacked it.
            if (run.ref == nullptr && ref_len == FAI_ERR_MEMORY) {
                std::fprintf(stderr, "[bam_fillmd] out of memory at read '%s'.\n", bam1_qname(b));
                ret = 1;
                break;
            }
            if (run.ref == nullptr)
                std::fprintf(stderr, "[bam_fillmd] fail to find sequence '%s' in the reference.\n",
                             header->target_name[t]);
            // A sequence the FASTA holds but cannot give (the fetch has said why) leaves its
            // records unchanged like a missing one, but the run is not a success.
            if (run.ref == nullptr && ref_len < 0) damaged_ref = true;
            tid = t;
        }
        if (run.ref != nullptr && t >= 0 && t < header->n_targets) {
            if (o->realign) bam_prob_realn_core(b, run.ref, ref_len, o->baq_flag, &run.slot);
            if (o->cap_mapq > 10) {
                const int q = bam_cap_mapQ(b, run.ref, ref_len, o->cap_mapq);
                if (q < b->core.mapq) b->core.mapq = (uint8_t)(q < 0 ? 0 : q);
            }
            if (bam_fillmd1_core(b, run.ref, ref_len, o->fillmd_flag, o->max_nm) < 0) {
                std::fprintf(stderr, "[bam_fillmd] out of memory at read '%s'.\n", bam1_qname(b));
                ret = 1;
            }
        }
        const int written = samwrite(run.out, b);
        if (written == -2) {
            ret = report_no_memory();
        } else if (written < 0) {
            report_write_failure(errno);
            ret = 1;
        }
        if (ret != 0) break;
    }
    if (ret == 0 && r == -7) {
        std::fputs(samerror(run.in), stderr);
        ret = 1;
    } else if (ret == 0 && r == BAM_READ_NO_MEMORY) {
        ret = report_no_memory();
    } else if (ret == 0 && r < -1) {
        bam_name_damaged_input(fn_in);
        std::fprintf(stderr, "[bam_fillmd] truncated input file.\n");
        ret = 1;
    }
    if (damaged_ref) ret = 1;
    // Output that a failure cut short (or left uncorrected) must not read as complete.
    samfile* out = run.out;
    run.out = nullptr;
    const int closed = ret == 0 ? samclose(out) : samclose_incomplete(out);
    if (closed < 0 && ret == 0) {
        if (closed == -2)
            report_no_memory();
        else
            report_write_failure(errno);
        ret = 1;
    }
    return ret;
}

}  // namespace

int bam_fillmd_run(const char* fn_in, const char* fn_ref, const bam_fillmd_opts* o)
{
    try {
        return fillmd(fn_in, fn_ref, o);
    } catch (const std::bad_alloc&) {
        return report_no_memory();
    }
}

namespace {

int fillmd_usage()
{
    std::fputs("\n", stderr);
    std::fputs("Usage:   alnkit fillmd [-eubrS] <aln.bam> <ref.fasta>\n\n", stderr);
    std::fputs("Options: -e       change identical bases to '='\n", stderr);
    std::fputs("         -u       uncompressed BAM output (for piping)\n", stderr);
    std::fputs("         -b       compressed BAM output\n", stderr);
    std::fputs("         -S       the input is SAM with header\n", stderr);
    std::fputs("         -A       modify the quality string\n", stderr);
    std::fputs("         -r       compute the BQ tag (without -A) or cap baseQ by BAQ (with -A)\n", stderr);
    std::fputs("         -E       extended BAQ for better sensitivity but lower specificity\n\n", stderr);
    return 1;
}

}  // namespace

int bam_fillmd(int argc, char* argv[])
{
    bam_fillmd_opts o;
    bool bam_out = false, uncompressed = false;
    int c;
    optind = 0;  // a full getopt reset, so that one process may run several commands
    // The leading ':' keeps getopt quiet and tells a missing argument (':') from an unknown
    // option ('?'); the one message for either is ours.
    while ((c = getopt(argc, argv, ":EqreuNhbSC:n:Ad")) >= 0) {
        switch (c) {
        case 'r': o.realign = true; break;
        case 'e': o.fillmd_flag |= BAM_FILLMD_EQUAL; break;
        case 'd': o.fillmd_flag |= BAM_FILLMD_DROP_TAGS; break;
        case 'q': o.fillmd_flag |= BAM_FILLMD_BIN_QUAL; break;
        case 'N': o.fillmd_flag &= ~(BAM_FILLMD_NM | BAM_FILLMD_MD); break;
        case 'h': break;
        case 'b': bam_out = true; break;
        case 'u': uncompressed = bam_out = true; break;
        case 'S': o.sam_input = true; break;
        case 'C':
            if (cmdopt_int("bam_fillmd", "-C", optarg, &o.cap_mapq) != 0) return 1;
            break;
        case 'n':
            if (cmdopt_int("bam_fillmd", "-n", optarg, &o.max_nm) != 0) return 1;
            break;
        case 'A': o.baq_flag |= BAM_BAQ_APPLY; break;
        case 'E': o.baq_flag |= BAM_BAQ_EXTENDED; break;
        case ':':
            std::fprintf(stderr, "[bam_fillmd] option '-%c' requires an argument\n", optopt);
            return fillmd_usage();
        default: std::fprintf(stderr, "[bam_fillmd] unrecognized option '-%c'\n", optopt); return fillmd_usage();
        }
    }
    o.out_mode = uncompressed ? "wbu" : bam_out ? "wb" : "wh";
    if (optind + 1 >= argc) return fillmd_usage();
    return bam_fillmd_run(argv[optind], argv[optind + 1], &o);
}
