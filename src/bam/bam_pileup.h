#ifndef BAM_BAM_PILEUP_H
#define BAM_BAM_PILEUP_H

// Pileup engines: coordinate-sorted records in, one column per covered reference position out.
//
// bam_plp is the single-input engine. Feed it by pulling (bam_plp_auto calls a read callback
// until a column is ready) or by pushing (bam_plp_push, then bam_plp_next until it returns
// NULL). bam_plbuf wraps a pushed bam_plp and hands every finished column to a callback.
// bam_mplp runs one bam_plp per input and returns the inputs' columns position by position.
//
// Ownership: the engine copies every record it keeps into a node of its own, so callers may
// reuse their record right after a push. A column's entry array and the records its entries
// point to belong to the engine and stay valid until the next call on the same iterator. A
// node's processed copies (baq_copy, ext_baq_copy) may be filled by callers through the entry's
// `b`; the engine releases them when the node takes another record or is destroyed.
//
// Threads: an iterator belongs to one thread; distinct iterators share nothing.

#include <cstdint>

#include "bam/bam.h"

struct bgzf_stream;
struct samfile;

// One read at one column. `qpos` is below the read's l_qseq for an aligned base; for a deletion
// or skip after the read's last base it equals l_qseq. Reads without stored bases (l_qseq 0) are
// piled up too, so readers of bases and qualities check qpos against l_qseq.
struct bam_pileup_entry {
    bam1* b;                  // the engine's copy of the read
    int32_t qpos;             // query offset of the base here; for a deletion or skip, of the next base
    int32_t indel;            // n: insertion of n bases after this position; -n: deletion of n (only as
                              // far as the read reaches in a bounded pileup); else 0
    int32_t level;            // display row; written by the level pileup only
    uint32_t is_del : 1;      // the position lies in a deletion or a reference skip
    uint32_t is_head : 1;     // the position is the read's start
    uint32_t is_tail : 1;     // the position is the read's last covered reference position
    uint32_t is_refskip : 1;  // the position lies in a reference skip (N)
    uint32_t aux : 28;        // free for callers, who may write it (and `level`) in the entries
                              // handed to them; the engine never reads or writes it
};

// Fills `b` with the next input record. A negative result ends the input.
typedef int (*bam_plp_read_func)(void* data, bam1* b);
// Receives one finished column from the push wrappers; its result is ignored.
typedef int (*bam_pileup_func)(uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data);

// CIGAR walk state of one buffered read.
struct bam_plp_cstate {
    int32_t k;    // current operation, -1 before the read's first column
    int32_t x;    // reference position where operation k starts
    int32_t y;    // query offset where operation k starts
    int32_t end;  // last reference position covered (reference end - 1)
};
extern const bam_plp_cstate g_cstate_null;  // k -1, x 0, y 0, end 0

struct bam_plp_node {
    bam1 b;       // the node's own copy of the read
    int32_t beg;  // read start
    int32_t end;  // exclusive reference end (bam_calend)
    bam_plp_cstate s;
    bam_plp_node* next;
    // Operation s.k and its exclusive reference end, so that a column inside the same
    // operation as the last one reads no CIGAR; valid while s.k >= 0.
    uint32_t op;
    int64_t op_end;
};

// Recycles nodes: a node is taken from the free list before one is allocated.
struct bam_plp_pool {
    int32_t cnt;  // nodes handed out and not returned
    int32_t n;    // free nodes held
    int32_t m;    // capacity of buf (256 on first growth, then doubling)
    bam_plp_node** buf;
};

// The single-input iterator. The fields are the engine's state: callers use the functions.
// The pool's in-use count is 2 after creation (the sentinel and the empty tail) plus one per
// buffered read, and that count is what the read cap is compared with.
struct bam_plp {
    bam_plp_pool* mp;
    bam_plp_node* head;        // buffered reads in push order
    bam_plp_node* tail;        // always an empty node that receives the next record
    bam_plp_node* dummy;       // sentinel used while unlinking
    int32_t tid, pos;          // the column to produce next
    int32_t max_tid, max_pos;  // reference and start of the last accepted record
    int32_t is_eof;
    int32_t flag_mask;  // records sharing a bit with it are ignored
    int32_t max_plp;    // capacity of plp
    bam_pileup_entry* plp;
    int32_t error;   // 0, 1 after unsorted input, BAM_PLP_NO_MEMORY; every later call fails
    int32_t maxcnt;  // read cap
    bam1* b;         // read buffer handed to func (only with a callback)
    bam_plp_read_func func;
    void* data;
    // Reference lengths that bound the reads (bam_plp_set_reflen); NULL: unbounded.
    const uint32_t* ref_len;
    int32_t n_ref;
};

// The error of an iterator whose memory ran out (an unsorted input gives 1, with its message).
enum { BAM_PLP_NO_MEMORY = 2 };

// Why an iterator failed: 0 while it has not, 1 after an unsorted input, BAM_PLP_NO_MEMORY.
inline int bam_plp_error(const bam_plp* iter) { return iter->error; }

// Default flag mask: unmapped, secondary, QC failure, duplicate.
enum { BAM_PLP_DEFAULT_MASK = 0x704, BAM_PLP_DEFAULT_MAXCNT = 8000 };

// A new iterator with mask 0x704 and cap 8000, pulling through `func` (NULL: push only) with
// `data`. Returns NULL when out of memory. Release with bam_plp_destroy.
bam_plp* bam_plp_init(bam_plp_read_func func, void* data);

// Offers one record; NULL marks the end of the input. Returns 0 when the record was taken or
// ignored (no reference, a masked flag bit, the cap, no reference covered, a malformed CIGAR),
// and -1 on input out of coordinate order (with a message), when out of memory, or after any
// earlier error; the iterator then stays in error. The record stays the caller's.
int bam_plp_push(bam_plp* iter, const bam1* b);

// The entries of the next ready column, in push order, with its reference, position and entry
// count in *tid, *pos, *n_plp. NULL with *n_plp 0 when more input is needed or the input is
// exhausted; NULL with *n_plp -1 after an error.
bam_pileup_entry* bam_plp_next(bam_plp* iter, int* tid, int* pos, int* n_plp);

// Like bam_plp_next, reading records through the callback as needed. NULL with *n_plp 0 at
// the end of the input; NULL with *n_plp -1 on an error or for an iterator without callback.
// A negative callback result (a truncated input too) ends the input.
bam_pileup_entry* bam_plp_auto(bam_plp* iter, int* tid, int* pos, int* n_plp);

// Forgets the buffered reads and positions so that another region can be fed. An error stays.
void bam_plp_reset(bam_plp* iter);

// Bounds the pileup by the reference lengths of `h`: no column at or beyond the length of its
// reference is produced. A read that runs past the end stops there, its last column there being
// its tail; a read that starts at or beyond the end, or lies on a reference `h` does not hold, is
// ignored. The lengths are read from `h` as pushes come, so `h` must outlive the iterator's use;
// NULL lifts the bound. Without it every read is piled up as far as its CIGAR reaches, which a
// damaged or hostile CIGAR can make billions of columns.
void bam_plp_set_reflen(bam_plp* iter, const bam_header* h);

// mask < 0: the default 0x704; otherwise mask with the unmapped bit 0x4 added.
void bam_plp_set_mask(bam_plp* iter, int mask);
void bam_plp_set_maxcnt(bam_plp* iter, int maxcnt);

// Releases the iterator and every record it holds. Prints "[bam_plp_destroy] memory leak: %d.
// Continue anyway.\n" when reads are still buffered (they are released all the same), unless
// the pileup failed (unsorted input, memory short): it then stops with its reads, and its
// failure has been told. NULL is allowed.
void bam_plp_destroy(bam_plp* iter);

// ---- push wrapper ----

struct bam_plbuf {
    bam_plp* iter;  // without read callback
    bam_pileup_func func;
    void* data;
};

// A wrapper calling `func` with `data` for every column; NULL when out of memory.
bam_plbuf* bam_plbuf_init(bam_pileup_func func, void* data);
void bam_plbuf_set_mask(bam_plbuf* buf, int mask);
// bam_plp_set_reflen of its iterator.
void bam_plbuf_set_reflen(bam_plbuf* buf, const bam_header* h);
// Pushes the record (NULL ends the input) and hands every column that became ready to the
// callback. Returns 0, or -1 when the push failed or the iterator is in error.
int bam_plbuf_push(const bam1* b, bam_plbuf* buf);
void bam_plbuf_reset(bam_plbuf* buf);
void bam_plbuf_destroy(bam_plbuf* buf);

// Piles up every record of a BAM stream (positioned after its header) through a temporary
// wrapper with `mask` and ends the input. Returns 0; -1 when the stream is truncated, the
// input is unsorted or memory is short (the columns so far have been handed over). Without the
// header at hand the reads are not bounded by their references' lengths.
int bam_pileup_file(bgzf_stream* fp, int mask, bam_pileup_func func, void* data);
// The same for every record of a file opened for reading with samopen, bounded by the lengths
// of the file's header.
int sampileup(samfile* fp, int mask, bam_pileup_func func, void* data);

// ---- multi-input pileup ----

struct bam_mplp {
    int32_t n;
    uint64_t min;   // position code of the last call; all ones before the first and at the end
    uint64_t* pos;  // per input: tid << 32 | pos of its current column, all ones for none
    bam_plp** iter;
    int32_t* n_plp;
    bam_pileup_entry** plp;
};

// n iterators, each with mask 0x704 and cap 8000, pulling through `func` with data[i]. Returns
// NULL when out of memory or n is negative. Release with bam_mplp_destroy.
bam_mplp* bam_mplp_init(int n, bam_plp_read_func func, void** data);
// Sets the read cap of every input, or of input i only (an i out of range is ignored).
void bam_mplp_set_maxcnt(bam_mplp* iter, int maxcnt);
void bam_mplp_set_ith_maxcnt(bam_mplp* iter, int i, int maxcnt);
// bam_plp_set_reflen of every input with the same header.
void bam_mplp_set_reflen(bam_mplp* iter, const bam_header* h);
// The next position held by any input: its reference and position in *tid, *pos, and for every
// input i n_plp[i] and plp[i], its entries there or 0 and NULL. Returns the number of inputs
// with a column there, 0 once every input has ended. An input whose pileup fails (unsorted
// input) counts as ended from then on. Entry arrays stay valid until the next call.
int bam_mplp_auto(bam_mplp* iter, int* tid, int* pos, int* n_plp, bam_pileup_entry** plp);
// When the pileup of input i failed and the input was ended early because of it: 1 for an
// unsorted input (after its message), BAM_PLP_NO_MEMORY when memory ran short; 0 otherwise, also
// for an i out of range.
int bam_mplp_ith_failed(const bam_mplp* iter, int i);
// bam_plp_reset of every input, and the next call starts afresh at every input: for another
// region, or to drop what is buffered when a caller stops before the end (bam_mplp_destroy then
// has nothing to warn about). Errors stay.
void bam_mplp_reset(bam_mplp* iter);
void bam_mplp_destroy(bam_mplp* iter);

#endif
