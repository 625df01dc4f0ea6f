/*
 * Turns a stream of coordinate-sorted reads into columns, giving for a reference position the
 * entries of the reads that span it. A push copies a read into the blank tail node of a linked
 * list, and bam_plp_next gives out a column once a later-starting read has been accepted or the
 * input has ended. On this rest a pull form that fetches its own reads, a push form that hands
 * columns to a callback, and a form that steps several inputs together by lowest position. Nodes
 * come from a pool owned by each iterator. A failure is kept in the iterator and stops later
 * pushes and columns.
 */
#include "bam/bam_pileup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/bgzf.h"
#include "bam/sam.h"

// The -1 marks a CIGAR walk that has not begun; resolve_cigar then starts it at the read's own
// position.
const bam_plp_cstate g_cstate_null = {-1, 0, 0, 0};

namespace {

// ---- node pool ----

bam_plp_node* pool_take(bam_plp_pool* mp)
{
    // A recycled node still carries the record buffer and walk state of its last read;
    // bam_plp_push overwrites them. Returns NULL when memory is short.
    bam_plp_node* p;
    if (mp->n > 0) {
        p = mp->buf[--mp->n];
    } else {
        p = static_cast<bam_plp_node*>(std::calloc(1, sizeof(bam_plp_node)));
        if (!p) return nullptr;
    }
    // Counts nodes handed out, including the dummy and the blank tail, so an iterator with no
    // reads stands at 2.
    ++mp->cnt;
    return p;
}

// Returning a node only fails when the free list cannot grow; the node is then released.
void pool_give(bam_plp_pool* mp, bam_plp_node* p)
{
    --mp->cnt;
    // Cleared so that a node reused as the tail ends the list, which the walk in bam_plp_destroy
    // relies on.
    p->next = nullptr;
    if (mp->n == mp->m) {
        // The free list holds 256 pointers at first, then doubles.
        int32_t m = mp->m ? mp->m * 2 : 256;
        auto* buf = static_cast<bam_plp_node**>(std::realloc(mp->buf, sizeof(bam_plp_node*) * (size_t)m));
        if (!buf) {
            std::free(p->b.data);
            bam_free_copies(&p->b);
            std::free(p);
            return;
        }
        mp->buf = buf;
        mp->m = m;
    }
    mp->buf[mp->n++] = p;
}

void node_release(bam_plp_node* p)
{
    // The record is a member of the node and not an allocation of its own, so its parts are freed
    // here one by one.
    std::free(p->b.data);
    bam_free_copies(&p->b);
    std::free(p);
}

void pool_destroy(bam_plp_pool* mp)
{
    if (!mp) return;
    // Only nodes on the free list are reached; those still handed out must be given back or
    // released by the caller first.
    for (int32_t i = 0; i < mp->n; ++i) node_release(mp->buf[i]);
    std::free(mp->buf);
    std::free(mp);
}

// bam_cigar_type is read as two bits: 2 for operations that advance on the reference, 1 for those
// that advance on the read.
inline bool consumes_ref(uint32_t op) { return (bam_cigar_type(op) & 2) != 0; }
inline bool consumes_query(uint32_t op) { return (bam_cigar_type(op) & 1) != 0; }

// What a record's CIGAR tells before it is accepted: a query longer than the stored sequence
// would send every reader of the entries past the bases, and a read that reaches the reference
// only through skips has no aligned base to pile up.
enum cigar_verdict { CIGAR_OK, CIGAR_TOO_LONG, CIGAR_ONLY_SKIPS };

cigar_verdict check_cigar(const bam1* b)
{
    const uint32_t* cigar = bam1_cigar(b);
    // 64 bits, since the lengths of many operations together may not fit in 32.
    int64_t qlen = 0;
    bool aligned = false, skips = false;
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k), op = bam_cigar_op(w), l = bam_cigar_oplen(w);
        if (op == BAM_CIGAR_BACK) continue;
        if (consumes_query(op)) qlen += l;
        // A deletion counts as aligned here; only N counts as a skip. So 5M100N5M is accepted,
        // while 5S20N is CIGAR_ONLY_SKIPS.
        if (l > 0 && consumes_ref(op)) (op == BAM_CIGAR_REF_SKIP ? skips : aligned) = true;
    }
    // With 10 stored bases, 8M4I needs 12 and is refused. A record that stores no sequence has
    // nothing to compare with and passes.
    if (b->core.l_qseq > 0 && qlen > b->core.l_qseq) return CIGAR_TOO_LONG;
    if (skips && !aligned) return CIGAR_ONLY_SKIPS;
    return CIGAR_OK;
}

// The length of the insertion that follows operation k, looking past padding, clips and empty
// operations up to the next operation on the reference.
int32_t insertion_after_pad(const uint32_t* cigar, int n, int k)
{
    // k is the first operation after the padding. For 5M2P3I1P2I4M the sum starts at 3I, passes
    // over 1P, adds 2I and stops at 4M, giving 5.
    int32_t sum = 0;
    for (int j = k; j < n; ++j) {
        const uint32_t w = bam_cigar_get(cigar, j), op = bam_cigar_op(w), l = bam_cigar_oplen(w);
        if (l == 0) continue;
        if (op == BAM_CIGAR_INS)
            sum += (int32_t)l;
        else if (consumes_ref(op))
            break;
    }
    return sum;
}

// Moves the walk of one read to column `pos` and fills its entry. The walk steps over every
// operation that ends before `pos` in one go, so empty operations never hold it back by a
// column, and a leading skip is reported as a skip rather than folded into the start.
// Returns false when the CIGAR runs out first, which the reference end rules out.
bool resolve_cigar(bam_plp_node* p, int32_t pos, bam_pileup_entry* e)
{
    // s->k is the current operation, s->x the reference position and s->y the read offset at which
    // it starts. For a read at 100 with 5M2D5M, column 105 steps over 5M (x = 105, y = 5) and
    // stops in 2D with op_end 107. The columns asked of one read must not go backwards, as the
    // walk only moves forward.
    const bam1* b = &p->b;
    const uint32_t* cigar = bam1_cigar(b);
    const int n = b->core.n_cigar;
    bam_plp_cstate* s = &p->s;
    uint32_t op;
    if (s->k >= 0 && (int64_t)pos < p->op_end) {
        op = p->op;  // still inside the operation of the last column: the common case
    } else {
        if (s->k < 0) {
            s->k = 0;
            s->x = b->core.pos;
            s->y = 0;
        }
        for (; s->k < n; ++s->k) {
            const uint32_t w = bam_cigar_get(cigar, s->k);
            op = bam_cigar_op(w);
            const int64_t l = bam_cigar_oplen(w);
            if (consumes_ref(op)) {
                // x never passes pos, so the difference is at least 0 and an operation of length 0
                // fails the test and is stepped over.
                if ((int64_t)pos - s->x < l) {
                    p->op = op;
                    p->op_end = s->x + l;
                    break;
                }
                if (consumes_query(op)) s->y += (int32_t)l;
                s->x += (int32_t)l;
            } else if (consumes_query(op)) {
                s->y += (int32_t)l;
            }
        }
        if (s->k >= n) return false;
    }

    int32_t indel = 0;
    // An indel is told only in the last column before it. In 5M2D5M at 100, column 104 gets indel
    // -2 and the other columns get 0.
    if (p->op_end == (int64_t)pos + 1) {
        int j = s->k + 1;
        while (j < n && bam_cigar_oplen(bam_cigar_get(cigar, j)) == 0) ++j;
        if (j < n) {
            const uint32_t w = bam_cigar_get(cigar, j);
            const uint32_t next = bam_cigar_op(w);
            if (next == BAM_CIGAR_INS) indel = (int32_t)bam_cigar_oplen(w);
            // A deletion is told only as far as the read goes: a read cut at the end of its
            // reference deletes no position beyond it.
            else if (next == BAM_CIGAR_DEL)
                indel = -(int32_t)std::min<int64_t>(bam_cigar_oplen(w), (int64_t)p->end - pos - 1);
            else if (next == BAM_CIGAR_PAD)
                indel = insertion_after_pad(cigar, n, j + 1);
        }
    }
    const bool aligned = consumes_query(op);
    // The entry points into the node, so it holds only until the node goes back to the pool, which
    // a later bam_plp_next may do.
    e->b = &p->b;
    // In a deletion or skip no base is aligned, so qpos is the offset of the next base of the
    // read.
    e->qpos = aligned ? s->y + (int32_t)(pos - s->x) : s->y;
    e->indel = indel;
    // The four flags share one word with `aux`: set them together, leaving `aux` alone.
    e->is_del = !aligned;
    e->is_head = pos == b->core.pos;
    // s->end is the last covered position, set by bam_plp_push after any cut at the reference's
    // end.
    e->is_tail = pos == s->end;
    e->is_refskip = op == BAM_CIGAR_REF_SKIP;
    return true;
}

bool grow_entries(bam_plp* iter)
{
    // Doubles from 256 entries. The block may move, so pointers to earlier entries do not survive;
    // on failure the old array stays in place.
    const int32_t m = iter->max_plp ? iter->max_plp * 2 : 256;
    auto* plp = static_cast<bam_pileup_entry*>(std::realloc(iter->plp, sizeof(bam_pileup_entry) * (size_t)m));
    if (!plp) return false;
    // resolve_cigar does not write aux, so new entries must start at zero.
    std::memset(plp + iter->max_plp, 0, sizeof(bam_pileup_entry) * (size_t)(m - iter->max_plp));
    iter->plp = plp;
    iter->max_plp = m;
    return true;
}

// (tid, pos) strictly before the last accepted record's (tid, start).
inline bool before_last(const bam_plp* iter)
{
    // Such a column is complete, because sorted input can add no read to it. After a read starting
    // at 100, columns up to 99 may go out, but 100 must wait for further reads starting there.
    return iter->tid < iter->max_tid || (iter->tid == iter->max_tid && iter->pos < iter->max_pos);
}

}  // namespace

bam_plp* bam_plp_init(bam_plp_read_func func, void* data)
{
    auto* iter = static_cast<bam_plp*>(std::calloc(1, sizeof(bam_plp)));
    if (!iter) return nullptr;
    iter->mp = static_cast<bam_plp_pool*>(std::calloc(1, sizeof(bam_plp_pool)));
    if (iter->mp) {
        // One blank node serves as head and tail; head == tail means that no reads are buffered.
        iter->head = iter->tail = pool_take(iter->mp);
        iter->dummy = pool_take(iter->mp);
    }
    if (func) iter->b = bam_new1();
    if (!iter->mp || !iter->head || !iter->dummy || (func && !iter->b)) {
        if (iter->mp) {
            // The pool knows only nodes given back to it, so these two are released separately.
            if (iter->head) node_release(iter->head);
            if (iter->dummy) node_release(iter->dummy);
            pool_destroy(iter->mp);
        }
        bam_free1(iter->b);
        std::free(iter);
        return nullptr;
    }
    // Lower than any placed record, so the first one passes the order checks and no column is
    // ready before it.
    iter->max_tid = iter->max_pos = -1;
    iter->flag_mask = BAM_PLP_DEFAULT_MASK;
    iter->maxcnt = BAM_PLP_DEFAULT_MAXCNT;
    iter->func = func;
    iter->data = data;
    return iter;
}

void bam_plp_destroy(bam_plp* iter)
{
    if (!iter) return;
    // Whatever is still buffered is released too; the count only tells that the input was
    // not drained. A pileup that failed (an unsorted input, memory short) stops with its reads
    // by design and has said why: no leak to warn of.
    bam_plp_node* rest = iter->head != iter->tail ? iter->head->next : nullptr;
    // The rest of the list had to be picked up before this, since giving the head back clears its
    // next pointer.
    pool_give(iter->mp, iter->dummy);
    pool_give(iter->mp, iter->head);
    // With the dummy and the head returned, a drained iterator counts 0; anything above is what is
    // still in the list.
    if (iter->mp->cnt != 0 && !iter->error)
        std::fprintf(stderr, "[bam_plp_destroy] memory leak: %d. Continue anyway.\n", iter->mp->cnt);
    while (rest) {
        bam_plp_node* next = rest->next;
        node_release(rest);
        rest = next;
    }
    pool_destroy(iter->mp);
    bam_free1(iter->b);
    std::free(iter->plp);
    std::free(iter);
}

int bam_plp_push(bam_plp* iter, const bam1* b)
{
    // Returns 0 both for a read taken and for one passed over, -1 for a failure. Records dropped
    // by the filters below are not held to the sort order, and do not move the last accepted
    // position.
    if (iter->error) return -1;
    if (!b) {
        iter->is_eof = 1;
        return 0;
    }
    if (b->core.tid < 0) return 0;
    if (b->core.flag & iter->flag_mask) return 0;
    int64_t ref_end = INT32_MAX;
    if (iter->ref_len) {
        // Positions past the end of a reference do not exist: a read there has no column.
        if (b->core.tid >= iter->n_ref) return 0;
        // Kept as an exclusive limit within 32 bits; the read's end is cut to it below.
        ref_end = std::min<int64_t>(iter->ref_len[b->core.tid], INT32_MAX);
        if (b->core.pos >= ref_end) return 0;
    }
    // The depth cap acts only on reads that start at the column now waiting. The count includes
    // the dummy and the blank tail, so with maxcnt 100 a read is dropped once 99 are buffered (101
    // > 100).
    if (iter->tid == b->core.tid && iter->pos == b->core.pos && iter->mp->cnt > iter->maxcnt) return 0;
    switch (check_cigar(b)) {
    case CIGAR_OK: break;
    case CIGAR_TOO_LONG:
        std::fprintf(stderr, "[bam_plp_push] skipped read '%s': its CIGAR is longer than its sequence\n",
                     bam1_qname(b));
        return 0;
    case CIGAR_ONLY_SKIPS:
        std::fprintf(stderr, "[bam_plp_push] skipped read '%s': it covers the reference only with skips (N)\n",
                     bam1_qname(b));
        return 0;
    }

    if (b->core.tid < iter->max_tid) {
        std::fprintf(stderr, "[bam_pileup_core] the input is not sorted (chromosomes out of order)\n");
        iter->error = 1;
        return -1;
    }
    if (b->core.tid == iter->max_tid && b->core.pos < iter->max_pos) {
        std::fprintf(stderr, "[bam_pileup_core] the input is not sorted (reads out of order)\n");
        iter->error = 1;
        return -1;
    }
    bam_plp_node* t = iter->tail;
    // The blank tail is filled in place; it becomes part of the list only when a new tail is
    // linked behind it.
    if (!bam_copy1(&t->b, b)) {
        iter->error = BAM_PLP_NO_MEMORY;
        return -1;
    }
    t->beg = b->core.pos;
    // Exclusive end. A read at 95 with 10M on a reference of length 100 gets 100 instead of 105,
    // so it yields no column past the reference.
    t->end = (int32_t)std::min<int64_t>(bam_calend(&b->core, bam1_cigar(b)), ref_end);
    t->s = g_cstate_null;
    t->s.end = t->end - 1;
    iter->max_tid = b->core.tid;
    iter->max_pos = b->core.pos;
    // A read that ends by the waiting column is not linked: its node remains the tail and the next
    // push overwrites it. The last accepted position has moved all the same, so earlier columns
    // can go out.
    if (t->end > iter->pos || b->core.tid > iter->tid) {
        bam_plp_node* fresh = pool_take(iter->mp);
        if (!fresh) {
            iter->error = BAM_PLP_NO_MEMORY;
            return -1;
        }
        t->next = fresh;
        iter->tail = fresh;
    }
    return 0;
}

bam_pileup_entry* bam_plp_next(bam_plp* iter, int* _tid, int* _pos, int* _n_plp)
{
    // NULL with a count of 0 means that more input is needed or that all is drained; a count of -1
    // means failure.
    if (iter->error) {
        *_n_plp = -1;
        return nullptr;
    }
    *_n_plp = 0;
    while (iter->is_eof || before_last(iter)) {
        if (iter->is_eof && iter->head == iter->tail) return nullptr;
        int n = 0;
        // With the dummy in front of the head, removing the first read works like removing any
        // other; q trails p as the last node kept.
        bam_plp_node* q = iter->dummy;
        q->next = iter->head;
        for (bam_plp_node* p = iter->head; p != iter->tail; p = q->next) {
            // The read ends before this column, so no later column needs it and its node can be
            // reused.
            if (p->b.core.tid < iter->tid || (p->b.core.tid == iter->tid && p->end <= iter->pos)) {
                q->next = p->next;
                pool_give(iter->mp, p);
                continue;
            }
            if (p->b.core.tid == iter->tid && p->beg <= iter->pos) {
                if (n == iter->max_plp && !grow_entries(iter)) {
                    // Nodes already given back in this pass must leave the list first, or the head
                    // could point at one of them.
                    iter->head = iter->dummy->next;
                    iter->error = BAM_PLP_NO_MEMORY;
                    *_n_plp = -1;
                    return nullptr;
                }
                // A read whose walk finds no operation here takes no entry; its slot is used by
                // the next read.
                if (resolve_cigar(p, iter->pos, &iter->plp[n])) ++n;
            }
            q = p;
        }
        iter->head = iter->dummy->next;
        *_tid = iter->tid;
        *_pos = iter->pos;
        *_n_plp = n;
        if (iter->head != iter->tail && iter->head->b.core.tid < iter->tid) {
            std::fprintf(stderr, "[%s] unsorted input. Pileup aborts.\n", "bam_plp_next");
            iter->error = 1;
            *_n_plp = -1;
            return nullptr;
        }
        // The next column is chosen now, so the iterator stands one step ahead of the column it
        // returns. If the first buffered read lies further on, the gap is jumped: from column 200
        // to a read at 5000 in one step.
        if (iter->head != iter->tail && iter->tid < iter->head->b.core.tid) {
            iter->tid = iter->head->b.core.tid;
            iter->pos = iter->head->beg;
        } else if (iter->head != iter->tail && iter->pos < iter->head->beg) {
            iter->pos = iter->head->beg;
        } else if (iter->pos == INT32_MAX) {
            // The column after the last legal position of a reference: no read covers it (an
            // alignment ends by 2^31-1), and the reads still to come lie on later references.
            ++iter->tid;
            iter->pos = 0;
        } else {
            ++iter->pos;
        }
        // Columns without reads are not given out. The array belongs to the iterator and is filled
        // anew by the next call.
        if (n) return iter->plp;
        *_n_plp = 0;
    }
    return nullptr;
}

bam_pileup_entry* bam_plp_auto(bam_plp* iter, int* _tid, int* _pos, int* _n_plp)
{
    if (!iter->func || iter->error) {
        *_n_plp = -1;
        return nullptr;
    }
    // Columns already complete go first; one accepted read can complete many, and new input is
    // fetched only when none is left.
    bam_pileup_entry* plp = bam_plp_next(iter, _tid, _pos, _n_plp);
    if (plp || *_n_plp < 0 || iter->is_eof) return plp;
    for (;;) {
        // Any negative result ends the input. Later calls then return the remaining columns
        // through the first bam_plp_next above.
        if (iter->func(iter->data, iter->b) < 0) {
            bam_plp_push(iter, nullptr);
            return bam_plp_next(iter, _tid, _pos, _n_plp);
        }
        // iter->b is refilled for each read, which works because the push keeps a copy.
        if (bam_plp_push(iter, iter->b) < 0) {
            *_n_plp = -1;
            return nullptr;
        }
        plp = bam_plp_next(iter, _tid, _pos, _n_plp);
        if (plp || *_n_plp < 0) return plp;
    }
}

void bam_plp_reset(bam_plp* iter)
{
    // Returns the buffered reads to the pool and goes back to the first column. The mask, the
    // depth cap and the reference lengths stay; moving the input source back is up to the caller.
    iter->max_tid = iter->max_pos = -1;
    iter->tid = iter->pos = 0;
    iter->is_eof = 0;
    for (bam_plp_node* p = iter->head; p != iter->tail;) {
        bam_plp_node* next = p->next;
        pool_give(iter->mp, p);
        p = next;
    }
    iter->head = iter->tail;
}

void bam_plp_set_mask(bam_plp* iter, int mask)
{
    // A negative mask restores the default. Unmapped reads are dropped whatever the mask, even
    // with 0.
    iter->flag_mask = mask < 0 ? BAM_PLP_DEFAULT_MASK : (mask | BAM_FLAG_UNMAPPED);
}

void bam_plp_set_maxcnt(bam_plp* iter, int maxcnt) { iter->maxcnt = maxcnt; }

void bam_plp_set_reflen(bam_plp* iter, const bam_header* h)
{
    // The length array is borrowed, so the header must outlive its use here. NULL lifts the
    // limits.
    iter->ref_len = h ? h->target_len : nullptr;
    iter->n_ref = h ? h->n_targets : 0;
}

// ---- push wrapper ----

bam_plbuf* bam_plbuf_init(bam_pileup_func func, void* data)
{
    auto* buf = static_cast<bam_plbuf*>(std::calloc(1, sizeof(bam_plbuf)));
    if (!buf) return nullptr;
    // No read function: this iterator is fed only by pushes, and bam_plp_auto would fail on it.
    buf->iter = bam_plp_init(nullptr, nullptr);
    if (!buf->iter) {
        std::free(buf);
        return nullptr;
    }
    buf->func = func;
    buf->data = data;
    return buf;
}

void bam_plbuf_set_mask(bam_plbuf* buf, int mask) { bam_plp_set_mask(buf->iter, mask); }

void bam_plbuf_set_reflen(bam_plbuf* buf, const bam_header* h) { bam_plp_set_reflen(buf->iter, h); }

int bam_plbuf_push(const bam1* b, bam_plbuf* buf)
{
    // One push may complete many columns, and the callback runs for each of them before this
    // returns. A NULL record ends the input and flushes the rest.
    int ret = bam_plp_push(buf->iter, b);
    if (ret < 0) return ret;
    int tid, pos, n_plp;
    const bam_pileup_entry* plp;
    while ((plp = bam_plp_next(buf->iter, &tid, &pos, &n_plp)) != nullptr)
        buf->func((uint32_t)tid, (uint32_t)pos, n_plp, plp, buf->data);
    // The count left by the last bam_plp_next tells why the loop ended: 0 when no column is ready,
    // -1 on failure.
    return n_plp < 0 ? -1 : 0;
}

void bam_plbuf_reset(bam_plbuf* buf) { bam_plp_reset(buf->iter); }

void bam_plbuf_destroy(bam_plbuf* buf)
{
    if (!buf) return;
    bam_plp_destroy(buf->iter);
    std::free(buf);
}

namespace {

// Pushes every record `read` gives through a temporary wrapper with `mask`, then ends the input.
template <class Read> int pileup_all(Read read, const bam_header* h, int mask, bam_pileup_func func, void* data)
{
    // read returns 0 or more for a record, -1 at the end of the input and less than -1 for a
    // failure.
    bam_plbuf* buf = bam_plbuf_init(func, data);
    bam1* b = bam_new1();
    int ret = buf && b ? 0 : -1;
    if (ret == 0) {
        bam_plbuf_set_mask(buf, mask);
        bam_plbuf_set_reflen(buf, h);
        int r;
        while ((r = read(b)) >= 0) {
            if (bam_plbuf_push(b, buf) < 0) {
                ret = -1;
                break;
            }
        }
        if (r < -1) ret = -1;
        // Also runs after a failed read, so the columns of reads already taken still reach the
        // callback, while the result stays -1.
        if (bam_plbuf_push(nullptr, buf) < 0) ret = -1;
    }
    bam_free1(b);
    bam_plbuf_destroy(buf);
    return ret;
}

}  // namespace

int bam_pileup_file(bgzf_stream* fp, int mask, bam_pileup_func func, void* data)
{
    // Without a header there are no reference lengths, so reads are not cut at a reference's end.
    return pileup_all([fp](bam1* b) { return bam_read1(fp, b); }, nullptr, mask, func, data);
}

int sampileup(samfile* fp, int mask, bam_pileup_func func, void* data)
{
    return pileup_all([fp](bam1* b) { return samread(fp, b); }, fp->header, mask, func, data);
}

// ---- multi-input pileup ----

bam_mplp* bam_mplp_init(int n, bam_plp_read_func func, void** data)
{
    if (n < 0) return nullptr;
    auto* iter = static_cast<bam_mplp*>(std::calloc(1, sizeof(bam_mplp)));
    if (!iter) return nullptr;
    // At least one element, so that zero inputs cannot give a NULL from calloc that looks like
    // lack of memory.
    const size_t m = n > 0 ? (size_t)n : 1;
    iter->pos = static_cast<uint64_t*>(std::calloc(m, sizeof(uint64_t)));
    iter->iter = static_cast<bam_plp**>(std::calloc(m, sizeof(bam_plp*)));
    iter->n_plp = static_cast<int32_t*>(std::calloc(m, sizeof(int32_t)));
    iter->plp = static_cast<bam_pileup_entry**>(std::calloc(m, sizeof(bam_pileup_entry*)));
    bool ok = iter->pos && iter->iter && iter->n_plp && iter->plp;
    // Stays 0 when an array is missing, so bam_mplp_destroy does not walk absent iterators.
    iter->n = ok ? n : 0;
    iter->min = UINT64_MAX;
    for (int i = 0; ok && i < n; ++i) {
        // Equal to iter->min, which makes the first bam_mplp_auto advance every input.
        iter->pos[i] = UINT64_MAX;
        iter->iter[i] = bam_plp_init(func, data[i]);
        ok = iter->iter[i] != nullptr;
    }
    if (!ok) {
        bam_mplp_destroy(iter);
        return nullptr;
    }
    return iter;
}

void bam_mplp_set_maxcnt(bam_mplp* iter, int maxcnt)
{
    for (int i = 0; i < iter->n; ++i) bam_plp_set_maxcnt(iter->iter[i], maxcnt);
}

void bam_mplp_set_ith_maxcnt(bam_mplp* iter, int i, int maxcnt)
{
    if (i >= 0 && i < iter->n) bam_plp_set_maxcnt(iter->iter[i], maxcnt);
}

void bam_mplp_set_reflen(bam_mplp* iter, const bam_header* h)
{
    for (int i = 0; i < iter->n; ++i) bam_plp_set_reflen(iter->iter[i], h);
}

// 0 for no failure or an index out of range, otherwise the iterator's error: 1 for unsorted input
// or BAM_PLP_NO_MEMORY. It tells a failed input from an ended one, as bam_mplp_auto treats both
// alike.
int bam_mplp_ith_failed(const bam_mplp* iter, int i) { return i >= 0 && i < iter->n ? iter->iter[i]->error : 0; }

void bam_mplp_reset(bam_mplp* iter)
{
    for (int i = 0; i < iter->n; ++i) {
        // Puts every input back in the state bam_mplp_init left it in, so the next bam_mplp_auto
        // advances them all.
        bam_plp_reset(iter->iter[i]);
        iter->pos[i] = UINT64_MAX;
        iter->plp[i] = nullptr;
        iter->n_plp[i] = 0;
    }
    iter->min = UINT64_MAX;
}

void bam_mplp_destroy(bam_mplp* iter)
{
    if (!iter) return;
    for (int i = 0; iter->iter && i < iter->n; ++i) bam_plp_destroy(iter->iter[i]);
    std::free(iter->pos);
    std::free(iter->iter);
    std::free(iter->n_plp);
    std::free(iter->plp);
    std::free(iter);
}

int bam_mplp_auto(bam_mplp* iter, int* _tid, int* _pos, int* n_plp, bam_pileup_entry** plp)
{
    // Returns how many inputs have reads in the column, 0 when none has more. With inputs at 100,
    // 100 and 103 the result is 2 at position 100; the next call advances only the first two, as
    // the third still holds its column.
    uint64_t new_min = UINT64_MAX;
    for (int i = 0; i < iter->n; ++i) {
        if (iter->pos[i] == iter->min) {
            int tid, pos;
            iter->plp[i] = bam_plp_auto(iter->iter[i], &tid, &pos, &iter->n_plp[i]);
            // Reference in the high half and position in the low, so plain comparison gives
            // coordinate order: tid 1, pos 5 is 4294967301. An input without a column gets the
            // maximum and no longer takes part.
            iter->pos[i] = iter->plp[i] ? (uint64_t)(uint32_t)tid << 32 | (uint32_t)pos : UINT64_MAX;
        }
        if (iter->plp[i] && iter->pos[i] < new_min) new_min = iter->pos[i];
    }
    iter->min = new_min;
    if (new_min == UINT64_MAX) return 0;
    *_tid = (int)(new_min >> 32);
    *_pos = (int)(uint32_t)new_min;
    int ret = 0;
    for (int i = 0; i < iter->n; ++i) {
        if (iter->pos[i] == new_min) {
            n_plp[i] = iter->n_plp[i];
            plp[i] = iter->plp[i];
            ++ret;
        } else {
            // The caller's slots are cleared for inputs without this column, even those holding a
            // later one, so nothing from an earlier call remains.
            n_plp[i] = 0;
            plp[i] = nullptr;
        }
    }
    return ret;
}
