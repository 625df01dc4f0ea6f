#ifndef BAM_BAM_H
#define BAM_BAM_H

// Alignment records (bam1), headers (bam_header), the BAM binary format inside a BGZF stream,
// CIGAR helpers and the SAM text formatter.
//
// Ownership: a record owns its `data` and its two processed copies; a header owns its names,
// lengths, text and its three lazily built parts. A header's text and target list are changed
// only through bam_header_replace_text and bam_header_replace_targets, which also release the
// parts built from what they replace. Nothing in this module keeps a pointer to a caller's
// record.
// Functions on distinct records and headers may run in different threads; one record or header
// is never safe to change from two threads at once.

#include <array>
#include <cstdint>
#include <cstring>

#include "bam/kstring.h"
#include "bam/sam_header.h"

struct bgzf_stream;
struct bam_name_map;  // target name to index (bam_aux)

// FLAG bits.
enum : uint16_t {
    BAM_FLAG_PAIRED = 0x1,
    BAM_FLAG_PROPER_PAIR = 0x2,
    BAM_FLAG_UNMAPPED = 0x4,
    BAM_FLAG_MATE_UNMAPPED = 0x8,
    BAM_FLAG_REVERSE = 0x10,
    BAM_FLAG_MATE_REVERSE = 0x20,
    BAM_FLAG_READ1 = 0x40,
    BAM_FLAG_READ2 = 0x80,
    BAM_FLAG_SECONDARY = 0x100,
    BAM_FLAG_QCFAIL = 0x200,
    BAM_FLAG_DUP = 0x400,
    BAM_FLAG_SUPPLEMENTARY = 0x800,
};

// CIGAR operation codes; a CIGAR word is length << BAM_CIGAR_SHIFT | code.
enum : uint32_t {
    BAM_CIGAR_MATCH = 0,      // M
    BAM_CIGAR_INS = 1,        // I
    BAM_CIGAR_DEL = 2,        // D
    BAM_CIGAR_REF_SKIP = 3,   // N
    BAM_CIGAR_SOFT_CLIP = 4,  // S
    BAM_CIGAR_HARD_CLIP = 5,  // H
    BAM_CIGAR_PAD = 6,        // P
    BAM_CIGAR_EQUAL = 7,      // =
    BAM_CIGAR_DIFF = 8,       // X
    BAM_CIGAR_BACK = 9,       // B: moves the query position back by its length
    BAM_CIGAR_SHIFT = 4,
    BAM_CIGAR_MASK = 0xf,
    // Two bits per code, code k at bits 2k and 2k+1: bit 0 consumes the query, bit 1 the reference.
    BAM_CIGAR_TYPE = 0x3C1A7,
};

// The operation letters in code order.
extern const char bam_cigar_letters[];  // "MIDNSHP=XB"

inline uint32_t bam_cigar_op(uint32_t word) { return word & BAM_CIGAR_MASK; }
inline uint32_t bam_cigar_oplen(uint32_t word) { return word >> BAM_CIGAR_SHIFT; }
inline uint32_t bam_cigar_gen(uint32_t len, uint32_t op) { return len << BAM_CIGAR_SHIFT | op; }
// 1: consumes the query; 2: consumes the reference; 3: both; 0: neither (codes 10-15 included).
inline int bam_cigar_type(uint32_t op) { return op < 10 ? (int)(BAM_CIGAR_TYPE >> (2 * op) & 3) : 0; }

// The fixed part of a record. Its in-memory layout is the 32 bytes of the BAM record after
// block_size, but it is always converted field by field.
struct bam1_core {
    int32_t tid;       // reference index, -1 for none
    int32_t pos;       // 0-based leftmost position, -1 for none
    uint16_t bin;      // binning-scheme bin (see bam_reg2bin)
    uint8_t mapq;      // mapping quality
    uint8_t l_qname;   // read-name length including its NUL
    uint16_t flag;     // FLAG bits
    uint16_t n_cigar;  // number of CIGAR operations
    int32_t l_qseq;    // query length
    int32_t mtid;      // mate reference index, -1 for none
    int32_t mpos;      // mate 0-based position, -1 for none
    int32_t isize;     // insert size
};

// An alignment record. `data` holds, in order: the NUL-terminated read name (l_qname bytes), the
// CIGAR (n_cigar 32-bit words), the bases ((l_qseq + 1) / 2 bytes, 4-bit codes, first base in the
// high half), the qualities (l_qseq bytes without offset; a first byte of 255 means absent) and
// the auxiliary fields (l_aux bytes). Numbers inside `data` are in host order.
//
// baq_copy / ext_baq_copy: NULL or owned deep copies of this record whose qualities were
// replaced by (extended) base alignment qualities. Every destroy, copy into, or reuse of a record
// releases them (bam_free_copies); records made or filled by this library start with both NULL.
struct bam1 {
    bam1_core core;
    int32_t l_aux;
    int32_t data_len;
    int32_t m_data;
    uint8_t* data;
    bam1* baq_copy;
    bam1* ext_baq_copy;
};

// Field access. The CIGAR words follow the name and are usually not 4-byte aligned: read and
// write them with bam_cigar_get / bam_cigar_set, never by dereferencing the pointer.
inline char* bam1_qname(const bam1* b) { return reinterpret_cast<char*>(b->data); }
inline uint32_t* bam1_cigar(const bam1* b) { return reinterpret_cast<uint32_t*>(b->data + b->core.l_qname); }
inline uint8_t* bam1_seq(const bam1* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam1_qual(const bam1* b) { return bam1_seq(b) + ((b->core.l_qseq + 1) >> 1); }
inline uint8_t* bam1_aux(const bam1* b) { return bam1_qual(b) + b->core.l_qseq; }
inline int bam1_seqi(const uint8_t* seq, int i) { return seq[i >> 1] >> ((~i & 1) << 2) & 0xf; }
// Sets base i of the packed bases `seq` to the 4-bit `code`, keeping the other half of its byte.
inline void bam1_seq_seti(uint8_t* seq, int64_t i, int code)
{
    uint8_t& byte = seq[i >> 1];
    byte = (uint8_t)(i & 1 ? (byte & 0xf0) | code : (byte & 0x0f) | code << 4);
}
inline int bam1_strand(const bam1* b) { return (b->core.flag & BAM_FLAG_REVERSE) != 0; }
inline uint32_t bam_cigar_get(const uint32_t* cigar, int k)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(cigar) + 4 * (size_t)k, 4);
    return w;
}
inline void bam_cigar_set(uint32_t* cigar, int k, uint32_t w)
{
    std::memcpy(reinterpret_cast<unsigned char*>(cigar) + 4 * (size_t)k, &w, 4);
}

// Bin of the 0-based half-open interval [beg, end) in the binning scheme of the BAM index; both
// values are taken as unsigned 32-bit, so beg -1 with end 0 gives 4680.
inline int bam_reg2bin(uint32_t beg, uint32_t end)
{
    --end;
    if (beg >> 14 == end >> 14) return (int)(4681 + (beg >> 14)) & 0xffff;
    if (beg >> 17 == end >> 17) return (int)(585 + (beg >> 17));
    if (beg >> 20 == end >> 20) return (int)(73 + (beg >> 20));
    if (beg >> 23 == end >> 23) return (int)(9 + (beg >> 23));
    if (beg >> 26 == end >> 26) return (int)(1 + (beg >> 26));
    return 0;
}

// The header of an alignment file. `dict`, `hash` and `rg2lib` are built when first needed and
// released with the header. `text` is NUL-terminated; it is NULL only in a header fresh from
// bam_header_init (the readers and bam_header_dup always give one, empty when l_text is 0).
struct bam_header {
    int32_t n_targets;
    char** target_name;     // n_targets owned NUL-terminated names
    uint32_t* target_len;   // n_targets lengths
    sam_header_dict* dict;  // parsed header text (sam_header_parse2)
    bam_name_map* hash;     // target name to index (bam_init_header_hash)
    sam_tbl* rg2lib;        // read group ID to LB (bam_get_library)
    uint32_t l_text;        // length of text
    uint32_t m_text;        // capacity of text while the SAM reader builds it
    char* text;
};

// Process-wide settings. bam_verbose (2): library messages print when it is at least their
// level. bam_no_B (0): when set, both record readers fold B operations (bam_remove_B).
// bam_is_be: 1 on a big-endian host, set when the program starts.
extern int bam_verbose;
extern int bam_no_B;
extern int bam_is_be;

// The library ends the process only through bam_exit (a malformed SAM record, memory exhausted
// while reading SAM): it calls the handler set by bam_set_exit_handler, which must not return
// (it may throw or jump), and otherwise, or when the handler returns, std::exit(status). Tests
// install a handler to watch such an end without losing their process. bam_set_exit_handler
// returns the previous handler; NULL restores the plain exit. Set it before any thread uses the
// library.
typedef void (*bam_exit_handler)(int status);
bam_exit_handler bam_set_exit_handler(bam_exit_handler handler);
[[noreturn]] void bam_exit(int status);

// Base codes: letter (either case) to 4-bit code; '0'-'3' give 1, 2, 4, 8; others (N too) 15.
extern const std::array<uint8_t, 256> bam_nt16_table;
// Code to letter: "=ACMGRSVTWYHKDBN".
extern const char bam_nt16_rev_table[];
// Code to 0-3 for A, C, G, T; 4 for any other code.
extern const uint8_t bam_nt16_nt4_table[16];
// FLAG letters, letter k for bit k: "pPuUrR12sfd"; and the inverse, byte to bit value (0 for a
// byte that is no flag letter).
extern const char bam_flag2char_table[];
extern const std::array<uint16_t, 256> bam_char2flag_table;

// ---- records ----

// A new zeroed record, or NULL when out of memory. Release with bam_free1.
bam1* bam_new1();
// Releases the data, each processed copy (recursively) and the record. NULL is allowed.
void bam_free1(bam1* b);
// Releases the record's processed copies and leaves both slots NULL; the record keeps its data.
void bam_free_copies(bam1* b);
// Makes `dst` a copy of `src`: dst's data grows (power-of-two rule) and receives src's bytes,
// dst's processed copies are released and its slots left NULL. Returns dst, or NULL when the
// buffer cannot grow (dst is then unchanged apart from its released copies).
bam1* bam_copy1(bam1* dst, const bam1* src);
// A new deep copy of `src` with data capacity the smallest power of two at or above its used
// length and both copy slots NULL; NULL when out of memory. Release with bam_free1.
bam1* get_bam1_copy(const bam1* src);
// Grows b->data so that it holds at least `need` bytes: m_data becomes the smallest power of two
// at or above need. Returns 0, or -1 (record unchanged) when need is negative or memory is short.
int bam_reserve1(bam1* b, int32_t need);

// Reference end: one past the last reference base covered (pos for an alignment that covers
// none). B operations step back over the operations before them; see the BAM notes in bam.cpp.
int32_t bam_calend(const bam1_core* core, const uint32_t* cigar);
// The same end before it is limited to 32 bits: above 2^31-1 for an alignment that no record
// may hold (bam_read1 and the SAM reader refuse it).
int64_t bam_calend64(const bam1_core* core, const uint32_t* cigar);
// Query length implied by the CIGAR (operations that consume the query, B excluded).
int32_t bam_cigar2qlen(const bam1_core* core, const uint32_t* cigar);
// Folds every B operation into its neighbours, merging the overlapping bases into one consensus.
// Returns 0 when done or when there is nothing to do (no B, or the record is unmapped). Returns -1
// when a B cannot be removed (first operation, or stepping back further than the query so far):
// the record is then marked unmapped (flag 0x4) and is otherwise unchanged.
int bam_remove_B(bam1* b);
// 1 when the record is usable: tid and mtid >= -1 and, with a header, below n_targets; data_len
// at least l_qname; the read name's first NUL is its last byte (l_qname 0 is invalid). Else 0.
int bam_validate1(const bam_header* h, const bam1* b);

// ---- headers ----

// A new zeroed header (release with bam_header_destroy), or NULL when out of memory.
bam_header* bam_header_init();
// Releases the header and everything it owns. NULL is allowed.
void bam_header_destroy(bam_header* h);

// A new header holding copies of the target names, lengths and text (dict, hash and rg2lib
// NULL); NULL when out of memory. Release with bam_header_destroy.
bam_header* bam_header_dup(const bam_header* h);

// Replaces the header text by a copy of the `len` bytes at `text` (they need not end in a NUL;
// the copy does, and m_text becomes its allocated size). The parsed dictionary and read-group
// table describe the old text and are released with it; they are rebuilt from the new text when
// next needed. Targets and the name map stay. `text` may point into the header's own text.
// Returns 0, or -1 when out of memory or len does not fit 32 bits (the header is unchanged).
int bam_header_replace_text(bam_header* h, const char* text, size_t len);
// Replaces the target list by copies of the `n` names and lengths. The name map, whose keys are
// the old names, is released and rebuilt by the next lookup; the text and its parsed parts stay.
// `names` and `lens` may be the header's own arrays. Returns 0, or -1 when n is negative or
// memory is short (the header is unchanged).
int bam_header_replace_targets(bam_header* h, int32_t n, const char* const* names, const uint32_t* lens);

// How many leading targets of a and b have equal names (at most the smaller count); lengths
// are not compared.
int32_t bam_header_common_targets(const bam_header* a, const bam_header* b);
// True when a and b list the same targets in the same order: equal counts, names and lengths.
bool bam_header_same_targets(const bam_header* a, const bam_header* b);

// ---- BAM binary input and output (BGZF streams) ----

// Reads the BAM header. Returns a new header, or NULL with a message on standard error: not BAM,
// a header cut short or inconsistent (negative sizes, a name without its final NUL), or a
// reference list that the @SQ check of SAM text would refuse too ("[bam_header_read] invalid BAM
// header: reference '%s' has the negative length %d.\n", "... is given twice.\n"). A stream
// without its end-of-file block is not looked for here but found where the data ends: the
// record read there fails as truncated (-2). When memory runs short it returns NULL without a
// message, with BGZF_ERR_MEMORY in the stream's error bits, for the caller to say.
bam_header* bam_header_read(bgzf_stream* fp);
// Writes magic, text and targets and flushes, so that the first record starts a new block.
// Returns 0, or -1 when the stream reports an error (errno: its write_errno, as bgzf.h says).
int bam_header_write(bgzf_stream* fp, const bam_header* h);
// What every reader of records returns (bam_read1, bam_read1_from, bam_iter_read, samread and
// the readers in threads) when a record could not be read for want of memory: for the record's
// buffer, or for what the stream needed to read its blocks (the stream then has BGZF_ERR_MEMORY).
// The input is not at fault, and nothing is printed: the command says that memory ran out.
enum { BAM_READ_NO_MEMORY = -8 };

// Reads the next record into `b`, reusing and growing its buffer and releasing its processed
// copies. Returns 4 + block_size on success; -1 at a clean end of file (no byte of a new record);
// -2, -3, -4 when the file ends (or fails) inside the record's size, core or data;
// BAM_READ_NO_MEMORY when memory ran short (the record's or the stream's). A record
// whose sizes disagree (block_size below 32, name/CIGAR/bases/qualities longer than the data, a
// negative query length) returns -4. A record that cannot be used returns -5 after
// "[bam_read1] invalid record '<name>': <why>.\n" on standard error: an empty read name or one
// whose first NUL is not its last byte, a reference or mate reference index outside -1 ..
// n_targets - 1 of the header that bam_header_read took from this stream (only below -1 when no
// header was read), a position or mate position below -1, a CIGAR operation code above 9, a
// CIGAR whose query length differs from l_qseq when the record has bases, an alignment end
// (bam_calend64) beyond 2^31-1, or auxiliary data that does not walk to its end: a type other
// than A c C s S i I f d Z H B, a Z or H text without its NUL, a B array of a subtype other than
// c C s S i I f or whose count runs past the record (a count of 0 is an empty array), a value or
// field cut short by the record's end. With bam_no_B set, B operations are folded.
// A record that fails and begins with the BAM magic (two BAM files joined end to end) also
// prints "[bam_read1] a second BAM header was found where a record was expected in '<path>' at
// offset <n>.\n" first, <n> being the file offset of the BGZF block it starts in.
int bam_read1(bgzf_stream* fp, bam1* b);
// Names the input that bam_read1 (or a reader over it) found cut short or damaged, on the line
// before the command's own message: "<path>: the file is truncated or damaged\n" on standard
// error ("-" shows as "standard input"). A NULL path (a stream made from a descriptor) prints
// nothing.
void bam_name_damaged_input(const char* path);

// Where bam_read1_from takes a record's bytes. `read` behaves as bgzf_read: it copies up to n
// bytes into dst and returns how many (fewer only at the end of the data, 0 there), or -1 when
// reading failed (having set and reported the failure as the stream would).
struct bam_byte_source {
    virtual int64_t read(void* dst, int64_t n) = 0;
    // For the message on a second header: the file's name (NULL: not known) and the file offset
    // of the BGZF block that holds the byte read last (-1: not known).
    virtual const char* source_name() const { return nullptr; }
    virtual int64_t source_block() const { return -1; }
    // After a failed read: true when it failed for want of memory (BGZF_ERR_MEMORY).
    virtual bool source_out_of_memory() const { return false; }

protected:
    ~bam_byte_source() = default;
};
// bam_read1 over the bytes of `src`, for a header of `n_targets` references (-1: none read): the
// same reads, checks, messages and results.
int bam_read1_from(bam_byte_source* src, int32_t n_targets, bam1* b);
// Decodes and checks the record whose block_size starts at `rec`, with `avail` bytes held from
// there on, as bam_read1 would read it, without copying or changing it: b's core, l_aux and
// data_len are set, b->data points at the record's data inside `rec` and b->m_data is data_len
// (b must neither grow nor free it). Returns 4 + block_size when bam_read1 would take the
// record, with *needs_finish 1 when the record must still pass bam_finish_held to be what
// bam_read1 hands over (a big-endian host, or B operations to fold under bam_no_B), else 0;
// returns 0 when the record is not held whole or bam_read1 would refuse it, with nothing
// printed (bam_read1_from then says why). The data stays as in the file until bam_finish_held.
// Touches no shared state, so threads may check records side by side.
int64_t bam_check_held(uint8_t* rec, int64_t avail, int32_t n_targets, bam1* b, int* needs_finish);
// Makes a record taken by bam_check_held, in place, what bam_read1 hands over: host byte order,
// B operations folded under bam_no_B (so its core, data_len and l_aux may change).
void bam_finish_held(bam1* b);
// Writes one record; a record that would not fit into the current block starts a new one.
// Returns 4 + 32 + data_len, or -1 when the stream reports an error (errno: its write_errno, as
// bgzf.h says). The bin is written as it is.
int bam_write1_core(bgzf_stream* fp, const bam1_core* c, int data_len, const uint8_t* data);
int bam_write1(bgzf_stream* fp, const bam1* b);

// ---- checking records without keeping them ----

// Follows the records of BAM data as it streams by (the uncompressed bytes after the header, fed
// in pieces of any size) and applies every check of bam_read1 to each, so that it accepts
// exactly the records bam_read1 accepts. Only a record's name, CIGAR and auxiliary fields are
// held, never its bases and qualities. For copies that do not decode records (cat, reheader).
struct bam_record_checker;
// A new checker for data whose header has `n_targets` references; NULL when out of memory.
bam_record_checker* bam_record_checker_new(int32_t n_targets);
void bam_record_checker_free(bam_record_checker* c);
// Takes the next piece. Returns 0, or -1 once a record failed (every later call fails too).
int bam_record_checker_feed(bam_record_checker* c, const uint8_t* data, size_t length);
// 0 when the data fed so far ends at a record boundary with every record valid, else -1.
int bam_record_checker_end(bam_record_checker* c);
// Why the checker failed ("invalid record 'r7': reference index 9 outside -1..2", ...), or "".
const char* bam_record_checker_error(const bam_record_checker* c);
// bam_record_checker_feed in the form of bgzf_data_check (`checker` is the checker).
int bam_record_checker_data(const uint8_t* data, size_t length, void* checker);

// ---- records packed one after another ----

// Batches of records handed between threads, and the blocks a sort holds, keep each record
// packed: this head, then its data_len bytes of data, the next record starting at a multiple of
// 8 bytes from the buffer's start, so that one buffer holds thousands and nothing is allocated
// per record.
struct bam_packed_head {
    bam1_core core;
    int32_t l_aux;
    int32_t data_len;
};
// The bytes one packed record takes: its head, its data and the padding to the next.
inline size_t bam_packed_size(int32_t data_len)
{
    return (sizeof(bam_packed_head) + (size_t)data_len + 7) & ~(size_t)7;
}
// Appends a packed copy of `b` to `buf` (the padding zeroed). Returns 1, or 0 when the buffer
// cannot grow.
int bam_pack1(const bam1* b, kstring* buf);
// Makes `view` the record packed at offset *at of `buf` and moves *at past it. The view's data
// lies in the buffer: it is valid while the buffer is, and must neither grow nor be freed; the
// view's processed copies are left as they are.
void bam_unpack1(const kstring* buf, size_t* at, bam1* view);

// ---- SAM text ----

// The record as one SAM line without a line break, in flag style 0 (decimal), 1 (hexadecimal
// "0x%x") or 2 (flag letters: an empty column for 0; decimal for a FLAG with a bit of 0x800 and
// up, which have no letter, or whose letters would be digits alone, "1", "2" or "12", so that
// every FLAG reads back as itself). Names come from the header; without one (NULL) reference indexes
// print in decimal, as do indexes beyond the header's targets. Returns a new malloc'd string (the
// caller frees it), or NULL when out of memory.
char* bam_format1_core(const bam_header* h, const bam1* b, int flag_style);
// The same, appended to `out` (which keeps its text so far) instead of a new string: the form for
// loops, which reuse one buffer. Returns 0, or -1 when out of memory.
int bam_format1_append(const bam_header* h, const bam1* b, int flag_style, kstring* out);
// Style 0 line.
char* bam_format1(const bam_header* h, const bam1* b);
// Prints the style 0 line and a line break on standard output.
void bam_view1(const bam_header* h, const bam1* b);

#endif
