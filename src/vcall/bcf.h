#ifndef VCALL_BCF_H
#define VCALL_BCF_H

// BCF: binary variant-call files. One BGZF stream holding a header (target names, sample names,
// VCF-style meta text) and then one record per call: six text fields and per-sample FORMAT
// values. Integers and floats are stored in host byte order.
//
// Stream layout (after decompression):
//   header: "BCF\4", int32 l_nm, name block, int32 l_smpl, sample block, int32 l_txt, text block
//           (each name followed by a NUL; the text ends in a NUL that l_txt counts)
//   record: int32 tid, int32 pos, float qual, int32 l_str, l_str bytes of text (ID, REF, ALT,
//           FILTER, INFO, FORMAT, each followed by a NUL), then for each FORMAT key in order
//           n_smpl x len bytes (sample 0 first).
//
// Ownership: headers and records and everything they point to are malloc'd (a caller that
// makes one uses calloc and may hand over a kstring's buffer as a block or as a record's text);
// bcf_hdr_destroy and bcf_destroy release them with free(). `ploidy` is the exception: it stays
// the caller's. Functions on distinct files, headers and records may run in different threads;
// one object is never safe to use from two threads at once.

#include <cstdint>

#include "bam/kstring.h"

struct bgzf_stream;

// The library ends the process only through bcf_exit (an exhausted error-model store, an
// impossible base code, samples missing from a BCF): it calls the handler set by
// bcf_set_exit_handler, which must not return (it may throw or jump), and otherwise, or when the
// handler returns, std::exit(status). bcf_set_exit_handler returns the previous handler; NULL
// restores the plain exit. Set it before any thread uses the library.
typedef void (*bcf_exit_handler)(int status);
bcf_exit_handler bcf_set_exit_handler(bcf_exit_handler handler);
[[noreturn]] void bcf_exit(int status);

// Two-letter FORMAT keys as bcf_str2int packs them.
enum : uint32_t {
    BCF_KEY_PL = 'P' << 8 | 'L',
    BCF_KEY_DP = 'D' << 8 | 'P',
    BCF_KEY_HQ = 'H' << 8 | 'Q',
    BCF_KEY_DV = 'D' << 8 | 'V',
    BCF_KEY_GQ = 'G' << 8 | 'Q',
    BCF_KEY_GT = 'G' << 8 | 'T',
    BCF_KEY_SP = 'S' << 8 | 'P',
    BCF_KEY_GL = 'G' << 8 | 'L',
    BCF_KEY_X1 = 'X' << 8 | '1',
    BCF_KEY_X2 = 'X' << 8 | '2',
};

// An open BCF file.
struct bcf_file {
    bgzf_stream* fp;  // NULL while parked
    int parked;       // 1 while parked: the file is open on `fd` alone (bcf_park)
    int fd;           // the parked file's descriptor
    char mode[8];     // the write mode the file was opened with, to take it up again
};

struct bcf_header {
    int32_t n_ref;   // number of target names (NULs in `name`)
    int32_t n_smpl;  // number of samples (NULs in `sname`)
    int32_t l_nm;    // length of `name`
    int32_t l_smpl;  // length of `sname`
    int32_t l_txt;   // length of `txt`, its final NUL included
    char* name;      // target names, each followed by a NUL, in target-id order
    char* sname;     // sample names, each followed by a NUL
    char* txt;       // meta text, lines ending in newline, then a NUL
    char** ns;       // n_ref pointers into `name` (bcf_hdr_sync)
    char** sns;      // n_smpl pointers into `sname` (bcf_hdr_sync)
};

// One FORMAT key of a record and its values.
struct bcf_format_field {
    uint32_t fmt;  // the packed key
    int32_t len;   // bytes per sample
    void* data;    // n_smpl x len bytes
};

struct bcf_record {
    int32_t tid;                         // target id
    int32_t pos;                         // 0-based position
    int32_t l_str;                       // used length of `str`, all six NULs included
    int32_t m_str;                       // capacity of `str`
    float qual;                          // call quality
    char* str;                           // ID, REF, ALT, FILTER, INFO, FORMAT, each followed by a NUL; `str` is the ID
    char *ref, *alt, *flt, *info, *fmt;  // the other five fields, pointers into `str` (bcf_sync)
    int32_t n_gi;                        // number of FORMAT keys
    int32_t m_gi;                        // capacity of `gi`
    bcf_format_field* gi;                // one slot per FORMAT key, in FORMAT order
    int32_t n_alleles;                   // 1 with an empty ALT, else 2 plus the commas in ALT
    int32_t n_smpl;                      // samples in every slot; set by whoever builds the record
    uint8_t* ploidy;                     // per-sample ploidy, or null for 2 everywhere; the caller's
};

// ---- files ----

// Opens `path` with a BGZF mode: "w" compressed, "wu" uncompressed blocks, "r" reading. "-" is
// standard output for a mode holding 'w', else standard input; the standard descriptor itself is
// left open by bcf_close. Returns a new file (released by bcf_close), or null when the stream
// cannot be opened.
bcf_file* bcf_open(const char* path, const char* mode);

// Closes the file (a written one ends with the BGZF end-of-file block) and frees the handle.
// Returns 0 for a null file; else the stream's close result: 0, or -1 when anything written
// failed, now or earlier, so a caller can tell a complete file from an incomplete one.
int bcf_close(bcf_file* bp);

// Closes a written file that is left incomplete: pending data is written but no end-of-file
// block, so a reader sees the file as cut. Frees the handle. Returns 0, or -1 when writing
// failed; 0 for a null file.
int bcf_close_without_eof(bcf_file* bp);

// Parks a written file that waits long between writes (one of many outputs open at once):
// what is pending is written, the stream and its buffers are released and only the file's
// descriptor is kept. The next bcf_hdr_write, bcf_write or bcf_close takes the file up again
// where it stopped; bcf_close_without_eof closes it as it stands. Returns 0 (also for a file
// already parked); -1 for a null or read file, or when writing what was pending failed: the file
// is then closed, later writes fail and closing it returns -1.
int bcf_park(bcf_file* bp);

// ---- headers ----

// Writes the header and flushes, so the first record starts a new BGZF block. Returns
// 16 + l_nm + l_smpl + l_txt, or -1 when either argument is null, a length is negative, a block
// of nonzero length is null, or the stream reports an error.
int bcf_hdr_write(bcf_file* bp, const bcf_header* h);

// The bytes bcf_hdr_write puts into a file opened with `mode`, compressed once into `image`
// (emptied first), for writing the same header into many files with bcf_hdr_write_image.
// Returns 0, or -1 for a header bcf_hdr_write refuses, a mode that does not write, or memory.
int bcf_hdr_image(const bcf_header* h, const char* mode, kstring* image);

// Writes a header image made by bcf_hdr_image with the file's mode into a file nothing has been
// written to; the file then holds what bcf_hdr_write would have put there. Returns the image's
// length, or -1 for a null argument or a failed write.
int64_t bcf_hdr_write_image(bcf_file* bp, const kstring* image);

// Reads a header and syncs it. Returns a new header (bcf_hdr_destroy releases it), or null for a
// null file, a wrong magic, a negative length, a block cut short or damaged, or a name or sample
// block whose last byte is not a NUL. A header text that does not end in a NUL is refused too;
// an empty one (l_txt 0) gives `txt` "".
bcf_header* bcf_hdr_read(bcf_file* bp);

// Rebuilds n_ref/ns from the name block and n_smpl/sns from the sample block: one name at the
// block's start and one after every NUL but the last byte's (0 names and null for an empty
// block). Returns 0; -1 for a null header, a negative length, or a nonempty block that is null
// or does not end in a NUL (the names would run off its end), leaving ns and sns null.
int bcf_hdr_sync(bcf_header* h);

// Frees the blocks, ns, sns and the header. Null is ignored.
void bcf_hdr_destroy(bcf_header* h);

// ---- records ----

// The packed key of the first (up to) four characters of s[0..len): first character highest.
uint32_t bcf_str2int(const char* s, int len);

// Splits `str` into its fields and sizes the FORMAT slots. The text must hold exactly six
// NUL-terminated fields: exactly five NULs before its last byte, which must be a NUL. Sets the
// field pointers, n_alleles, n_gi (1 plus the colons of FORMAT; `gi` grows to a power of two,
// new slots zeroed), each slot's key and its len by key:
//   PL n(n+1)/2, DP HQ DV 2, GQ GT 1, SP 4, GL 4n(n+1)/2, X1 64, X2 200 (n = n_alleles);
//   any other key keeps the len its slot had (0 in a new record);
// and resizes each slot's data to len x n_smpl bytes, keeping its contents up to the new size.
// Returns 0. Returns -1 after a message on standard error when the field count is wrong
// ("[bcf_sync] incorrect number of fields (%d != 5) at %d:%d\n", the count stopping at 6), when
// the text does not end in a NUL, when n_smpl is negative or a slot would exceed 2^31 - 1 bytes;
// -1 without a message when memory runs out.
int bcf_sync(bcf_record* b);

// Writes the record with h->n_smpl samples per slot. Returns the bytes written
// (16 + l_str + the slots' bytes), or -1 for a null argument, a record holding fewer samples than
// the header, a text of length 0 or less, or when the stream reports an error (errno then holds
// its reason, as bgzf.h says).
int bcf_write(bcf_file* bp, const bcf_header* h, const bcf_record* b);

// Reads the next record into `b`, reusing its buffers (`str` grows to a power of two), sets its
// n_smpl from the header, syncs it and reads its value blocks. Buffers grow as bytes arrive, so
// a damaged length costs no more memory than the file holds. Returns 16 + l_str + the slots'
// bytes; -1 at a clean end (no byte of a new record) or for a null argument; -2 when the text has
// the wrong number of fields or is not NUL-terminated (bcf_sync's message); -3 when the file ends
// or is damaged inside the record, l_str is negative, or memory runs out. After a failure the
// record has l_str 0 and n_gi 0, stays valid for bcf_destroy and reuse, and cannot be written.
int bcf_read(bcf_file* bp, const bcf_header* h, bcf_record* b);

// Frees `str`, the data of every slot up to m_gi, `gi` and the record (not `ploidy`). Returns 0,
// or -1 for null.
int bcf_destroy(bcf_record* b);

// ---- VCF text and record editing ----

// Formats the record as one VCF line without a newline, replacing the text of `s`: CHROM (the
// header's name of tid, or tid in decimal when the header is null or has no such target), POS
// (pos + 1), ID, REF, ALT (each "." when empty), QUAL ("%.3g"), FILTER, INFO ("." when empty),
// and when FORMAT is not empty FORMAT and one column per sample of the header, the sample's
// values joined by ':':
//   PL   comma-separated; at ploidy 1 only the homozygous genotypes' values
//   DP, DV, GQ, SP   decimal (unsigned 16-bit, unsigned 16-bit, byte, signed 32-bit)
//   GT   "./." (ploidy 1: "."), or the alleles' digits joined by '|' when phased, else '/'
//   GL   "%.2f", comma-separated;  X1, X2   16 or 50 integers, comma-separated
//   any other key "."
// A sample's ploidy is its `ploidy` byte, 2 without one. Returns 0; -1 when the record holds
// fewer samples than the header or memory runs out (`s` then holds an incomplete line).
int bcf_fmt_core(const bcf_header* h, const bcf_record* b, kstring* s);

// The same line as a new malloc'd string (the caller frees it), or null on failure.
char* bcf_fmt(const bcf_header* h, const bcf_record* b);

// Appends l bytes of `text` to the INFO field, moving FORMAT behind it; `str` grows to a power
// of two when needed and the field pointers follow. Returns 0; -1 when the text holds a NUL
// (it would split a field), l is negative or memory runs out (record unchanged).
int bcf_append_info(bcf_record* b, const char* text, int l);

// Removes from the NUL-terminated `str` every item of the key (a key that starts the text or
// follows `sep`, followed by '=', `sep` or the end), its value up to the next `sep`, and one
// adjacent separator. Returns the number of characters removed. When nothing is left the text
// becomes "." and the result is its old length minus 1.
int remove_tag(char* str, const char* key, char sep);

// Removes the key from the INFO field (the fifth of the six NUL-terminated fields in `s`) with
// separator ';' and closes the gap, so s->l shrinks by the count removed. Does not re-sync a
// record. A text without six fields is left alone.
void rm_info(kstring* s, const char* key);

// Makes `r` a copy of `b`: every field of `b`, while `r` keeps its own text buffer (grown to b's
// capacity when smaller), slot array and capacities; then syncs `r` and copies each slot's
// values. `ploidy` is copied as a pointer. Returns 0, or -1 when `r` cannot be synced or memory
// runs out.
int bcf_cpy(bcf_record* r, const bcf_record* b);

// 1 when REF or any ALT allele is longer than one character, else 0.
int bcf_is_indel(const bcf_record* b);

#endif
