/*
 * Reads, writes, edits and prints binary variant records and their headers over a block-compressed
 * stream. A record keeps six NUL-terminated strings in one text buffer and its per-sample values
 * in one slot per FORMAT key. bcf_sync derives the field pointers, allele count and slot sizes
 * from that text, so reading and copying a record run it before filling in the values. Numbers go
 * to the stream as they lie in memory. The write functions first take up a file that bcf_park set
 * aside, and a reader's buffers grow with the bytes that arrive.
 */
#include "vcall/bcf.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bam/bgzf.h"
#include "bam/exit_hook.h"

namespace {
exit_hook g_exit;
}

bcf_exit_handler bcf_set_exit_handler(bcf_exit_handler handler) { return g_exit.set(handler); }

void bcf_exit(int status) { g_exit.leave(status); }

namespace {

const char kMagic[4] = {'B', 'C', 'F', '\4'};

// A damaged length field must not make us allocate more than the file holds, so buffers for
// blocks read from a file start at this size and double only as bytes actually arrive.
constexpr size_t kFirstChunk = 1 << 16;

// Gives the smallest power of two not below x: 5 gives 8, and both 0 and 1 give 1.
size_t next_pow2(size_t x)
{
    size_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

// Reads exactly n bytes into *buf (capacity *cap), growing the buffer as they arrive. Returns
// false when the stream ends or fails first, or when memory runs out; *buf stays valid.
bool read_grow(bgzf_stream* fp, void** buf, size_t* cap, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (*cap <= done) {
            // Growth is capped at n: from an empty buffer, 100000 bytes arrive as 65536 and then
            // 34464. A buffer already large enough is filled without reallocation.
            size_t nc = std::min(n, std::max(*cap * 2, kFirstChunk));
            void* p = std::realloc(*buf, nc);
            if (!p) return false;
            *buf = p;
            *cap = nc;
        }
        size_t chunk = std::min(n, *cap) - done;
        if (bgzf_read(fp, static_cast<char*>(*buf) + done, int64_t(chunk)) != int64_t(chunk)) return false;
        done += chunk;
    }
    return true;
}

bool read_i32(bgzf_stream* fp, int32_t* v) { return bgzf_read(fp, v, 4) == 4; }

bool write_all(bgzf_stream* fp, const void* p, int64_t n) { return n == 0 || bgzf_write(fp, p, n) == n; }

// Reads one length-prefixed block of a header. Empty blocks stay null. With `nul_end` a nonempty
// block must end in a NUL.
bool read_block(bgzf_stream* fp, int32_t* len, char** block, bool nul_end)
{
    if (!read_i32(fp, len) || *len < 0) return false;
    if (*len == 0) return true;
    size_t cap = 0;
    void* p = nullptr;
    if (!read_grow(fp, &p, &cap, size_t(*len))) {
        std::free(p);
        return false;
    }
    *block = static_cast<char*>(p);
    // The block is handed over before this test, so when the NUL is missing the header already
    // owns it and bcf_hdr_destroy frees it.
    return !nul_end || (*block)[*len - 1] == '\0';
}

// Pointers to the names of a block: its start and the byte after every NUL but the last one.
int names_of(const char* block, int32_t len, int32_t* n, char*** names)
{
    std::free(*names);
    *names = nullptr;
    *n = 0;
    if (len < 0) return -1;
    if (len == 0) return 0;
    if (!block || block[len - 1] != '\0') return -1;
    int32_t count = 0;
    // The block "a\0bc\0" of 5 bytes holds two NULs and yields names at offsets 0 and 2. The names
    // point into the block, so the array must be rebuilt whenever the block is replaced.
    for (int32_t i = 0; i < len; ++i) count += block[i] == '\0';
    char** v = static_cast<char**>(std::malloc(sizeof(char*) * size_t(count)));
    if (!v) return -1;
    int32_t k = 0;
    v[k++] = const_cast<char*>(block);
    for (int32_t i = 0; i < len - 1; ++i)
        if (block[i] == '\0') v[k++] = const_cast<char*>(block) + i + 1;
    *names = v;
    *n = count;
    return 0;
}

}  // namespace

// ---- files ----

bcf_file* bcf_open(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    bgzf_stream* fp = bgzf_open_std(path, mode);
    if (!fp) return nullptr;
    bcf_file* bp = static_cast<bcf_file*>(std::calloc(1, sizeof(bcf_file)));
    if (!bp) {
        bgzf_close(fp);
        return nullptr;
    }
    bp->fp = fp;
    bp->fd = -1;
    // Copying at most one byte less than the array holds keeps the calloc'ed last byte as the NUL.
    // unpark needs this mode text to reopen the descriptor.
    std::strncpy(bp->mode, mode, sizeof bp->mode - 1);
    return bp;
}

namespace {

// The failure of a write to `fp`, with errno at the reason its file could not be written (0 when
// it was not the system's).
int write_failure(const bgzf_stream* fp)
{
    errno = bgzf_write_errno(fp);
    return -1;
}

// Takes a parked file up again. False when no stream can be had (the file stays parked).
bool unpark(bcf_file* bp)
{
    if (!bp->parked) return true;
    // The descriptor passes to the new stream. The fields change only after that worked, so a
    // failed attempt can be repeated, or the descriptor closed directly.
    bgzf_stream* fp = bgzf_dopen(bp->fd, bp->mode);
    if (!fp) return false;
    bp->fp = fp;
    bp->parked = 0;
    bp->fd = -1;
    return true;
}

}  // namespace

int bcf_park(bcf_file* bp)
{
    // Only a file open for writing can be parked, because bcf_read and bcf_hdr_read do not take a
    // parked file up again. Parking twice counts as success.
    if (!bp || (!bp->parked && (!bp->fp || !bgzf_is_write(bp->fp)))) return -1;
    if (bp->parked) return 0;
    // The stream pointer is dropped whether or not the detach worked. After a failure the file has
    // neither stream nor descriptor, and later writes return -1 at their test of fp.
    const int fd = bgzf_detach(bp->fp);
    bp->fp = nullptr;
    if (fd < 0) return -1;
    bp->fd = fd;
    bp->parked = 1;
    return 0;
}

int bcf_close(bcf_file* bp)
{
    if (!bp) return 0;
    int ret;
    // A parked file is taken up again so that bgzf_close can finish it properly. If no stream can
    // be had, the bare descriptor is closed and -1 tells the caller that the ending is missing.
    if (bp->parked && !unpark(bp)) {
        close(bp->fd);
        ret = -1;
    } else {
        ret = bgzf_close(bp->fp);
    }
    std::free(bp);
    return ret;
}

int bcf_close_without_eof(bcf_file* bp)
{
    if (!bp) return 0;
    // No end marker is wanted here, so a parked file needs no stream and its descriptor can be
    // closed directly.
    const int ret = bp->parked ? close(bp->fd) : bgzf_close_without_eof(bp->fp);
    std::free(bp);
    return ret;
}

// ---- headers ----

namespace {

// Whether the header's three parts are there as long as it says they are.
bool hdr_writable(const bcf_header* h)
{
    return h->l_nm >= 0 && h->l_smpl >= 0 && h->l_txt >= 0 && (!h->l_nm || h->name) && (!h->l_smpl || h->sname) &&
           (!h->l_txt || h->txt);
}

}  // namespace

int bcf_hdr_write(bcf_file* bp, const bcf_header* h)
{
    if (!bp || !h || !unpark(bp) || !bp->fp) return -1;
    if (!hdr_writable(h)) return -1;
    bgzf_stream* fp = bp->fp;
    // Four magic bytes come first, then three blocks, each behind its 4-byte length. The fixed
    // part is thus 4 + 3 * 4 = 16 bytes, the constant in the return value.
    bool ok = write_all(fp, kMagic, 4) && write_all(fp, &h->l_nm, 4) && write_all(fp, h->name, h->l_nm) &&
              write_all(fp, &h->l_smpl, 4) && write_all(fp, h->sname, h->l_smpl) && write_all(fp, &h->l_txt, 4) &&
              write_all(fp, h->txt, h->l_txt);
    // the first record starts a block of its own
    if (bgzf_flush(fp) != 0) ok = false;
    if (!ok || bgzf_errcode(fp)) return write_failure(fp);
    return 16 + h->l_nm + h->l_smpl + h->l_txt;
}

int bcf_hdr_image(const bcf_header* h, const char* mode, kstring* image)
{
    if (!h || !image) return -1;
    if (!hdr_writable(h)) return -1;
    kstring raw{};
    // The order of parts must match bcf_hdr_write and bcf_hdr_read, since the image stands in for
    // a header written the usual way.
    const bool ok = kappend_bytes(kMagic, 4, &raw) >= 0 && kappend_bytes(&h->l_nm, 4, &raw) >= 0 &&
                    kappend_bytes(h->name, (size_t)h->l_nm, &raw) >= 0 && kappend_bytes(&h->l_smpl, 4, &raw) >= 0 &&
                    kappend_bytes(h->sname, (size_t)h->l_smpl, &raw) >= 0 && kappend_bytes(&h->l_txt, 4, &raw) >= 0 &&
                    kappend_bytes(h->txt, (size_t)h->l_txt, &raw) >= 0;
    image->l = 0;
    const int ret = ok && bgzf_compress_blocks(mode, raw.s, raw.l, image) == 0 ? 0 : -1;
    std::free(raw.s);
    return ret;
}

int64_t bcf_hdr_write_image(bcf_file* bp, const kstring* image)
{
    if (!bp || !image || !unpark(bp) || !bp->fp) return -1;
    // The image already consists of compressed blocks, so it bypasses the stream's compression.
    // The result therefore counts compressed bytes, whereas bcf_hdr_write counts uncompressed
    // ones.
    if (bgzf_raw_write(bp->fp, image->s, image->l) < 0) return -1;
    return (int64_t)image->l;
}

bcf_header* bcf_hdr_read(bcf_file* bp)
{
    if (!bp || !bp->fp) return nullptr;
    char magic[4];
    if (bgzf_read(bp->fp, magic, 4) != 4 || std::memcmp(magic, kMagic, 4) != 0) return nullptr;
    bcf_header* h = static_cast<bcf_header*>(std::calloc(1, sizeof(bcf_header)));
    if (!h) return nullptr;
    bool ok = read_block(bp->fp, &h->l_nm, &h->name, true) && read_block(bp->fp, &h->l_smpl, &h->sname, true) &&
              read_block(bp->fp, &h->l_txt, &h->txt, true);
    // An empty text block was left null by read_block. It becomes an empty string, so txt is never
    // null in a returned header, while l_txt stays 0.
    if (ok && !h->txt) {
        h->txt = static_cast<char*>(std::calloc(1, 1));
        ok = h->txt != nullptr;
    }
    if (!ok || bcf_hdr_sync(h) != 0) {
        bcf_hdr_destroy(h);
        return nullptr;
    }
    return h;
}

int bcf_hdr_sync(bcf_header* h)
{
    if (!h) return -1;
    // Both lists are rebuilt before either result is tested. If one fails, both are dropped, so
    // the counts never disagree with the arrays.
    int r1 = names_of(h->name, h->l_nm, &h->n_ref, &h->ns);
    int r2 = names_of(h->sname, h->l_smpl, &h->n_smpl, &h->sns);
    if (r1 != 0 || r2 != 0) {
        std::free(h->ns);
        std::free(h->sns);
        h->ns = h->sns = nullptr;
        h->n_ref = h->n_smpl = 0;
        return -1;
    }
    return 0;
}

void bcf_hdr_destroy(bcf_header* h)
{
    if (!h) return;
    std::free(h->name);
    std::free(h->sname);
    std::free(h->txt);
    std::free(h->ns);
    std::free(h->sns);
    std::free(h);
}

// ---- records ----

uint32_t bcf_str2int(const char* s, int len)
{
    // Packs the first four characters with the first one highest: "PL" becomes 0x504C. Later
    // characters are ignored, so keys that share their first four are the same key here. The
    // unsigned cast keeps bytes above 127 from spreading sign bits.
    uint32_t x = 0;
    for (int i = 0; i < len && i < 4; ++i) x = x << 8 | static_cast<unsigned char>(s[i]);
    return x;
}

namespace {

// Bytes per sample of a known key, or -1 for a key whose slot keeps its size.
int64_t key_len(uint32_t key, int64_t n_alleles)
{
    // The number of unordered genotypes: 2 alleles give 3 and 3 alleles give 6. PL then takes 3 or
    // 6 bytes per sample, and GL, with 4 bytes per value, 12 or 24.
    int64_t g = n_alleles * (n_alleles + 1) / 2;
    switch (key) {
    case BCF_KEY_PL: return g;
    case BCF_KEY_DP:
    case BCF_KEY_HQ:
    case BCF_KEY_DV: return 2;
    case BCF_KEY_GQ:
    case BCF_KEY_GT: return 1;
    case BCF_KEY_SP: return 4;
    case BCF_KEY_GL: return 4 * g;
    case BCF_KEY_X1: return 64;
    case BCF_KEY_X2: return 200;
    default: return -1;
    }
}

}  // namespace

int bcf_sync(bcf_record* b)
{
    // Cleared first so that a failed layout check leaves ref null. bcf_read uses that to choose
    // its error code, and bcf_fmt_core refuses such a record.
    b->ref = b->alt = b->flt = b->info = b->fmt = nullptr;
    char* starts[5];
    int n = 0;
    // Six strings have five NULs between them. The final byte is left out because it ends the last
    // string, and counting stops at 6, which is enough to detect surplus fields without writing
    // past starts.
    for (int32_t i = 0; b->str && i < b->l_str - 1 && n < 6; ++i)
        if (b->str[i] == '\0') {
            if (n < 5) starts[n] = b->str + i + 1;
            ++n;
        }
    if (n != 5) {
        std::fprintf(stderr, "[%s] incorrect number of fields (%d != 5) at %d:%d\n", "bcf_sync", n, b->tid, b->pos);
        return -1;
    }
    if (b->str[b->l_str - 1] != '\0') {
        std::fprintf(stderr, "[%s] the record text does not end in a NUL at %d:%d\n", "bcf_sync", b->tid, b->pos);
        return -1;
    }
    if (b->n_smpl < 0) {
        std::fprintf(stderr, "[%s] negative sample count at %d:%d\n", "bcf_sync", b->tid, b->pos);
        return -1;
    }
    b->ref = starts[0];
    b->alt = starts[1];
    b->flt = starts[2];
    b->info = starts[3];
    b->fmt = starts[4];

    int64_t n_alleles = 1;
    if (*b->alt) {
        n_alleles = 2;
        for (const char* p = b->alt; *p; ++p) n_alleles += *p == ',';
    }
    int32_t n_gi = 1;
    for (const char* p = b->fmt; *p; ++p) n_gi += *p == ':';

    // Every size is checked before anything changes, so that a slot's len never exceeds what
    // its data holds.
    kstrtok_state st;
    int k = 0;
    for (const char* t = kstrtok(b->fmt, ":", &st); t; t = kstrtok(nullptr, nullptr, &st), ++k) {
        int64_t len = key_len(bcf_str2int(t, int(st.token_end - t)), n_alleles);
        // An unknown key takes over the size its slot already has, or 0 when the slot does not
        // exist yet. The second pass below must arrive at the same size.
        if (len < 0) len = k < b->m_gi ? b->gi[k].len : 0;
        if (len * b->n_smpl > INT32_MAX) {
            std::fprintf(stderr, "[%s] FORMAT values too large at %d:%d\n", "bcf_sync", b->tid, b->pos);
            return -1;
        }
    }
    b->n_alleles = int32_t(n_alleles);
    if (b->m_gi < n_gi) {
        int32_t m = int32_t(next_pow2(size_t(n_gi)));
        void* p = std::realloc(b->gi, sizeof(bcf_format_field) * size_t(m));
        if (!p) {
            b->n_gi = 0;
            return -1;
        }
        b->gi = static_cast<bcf_format_field*>(p);
        // Zeroed slots have null data, which realloc treats as a new allocation, and len 0, the
        // size that the check above assumed for unknown keys in new slots.
        std::memset(b->gi + b->m_gi, 0, sizeof(bcf_format_field) * size_t(m - b->m_gi));
        b->m_gi = m;
    }
    b->n_gi = n_gi;
    k = 0;
    for (const char* t = kstrtok(b->fmt, ":", &st); t; t = kstrtok(nullptr, nullptr, &st), ++k) {
        bcf_format_field* f = &b->gi[k];
        uint32_t key = bcf_str2int(t, int(st.token_end - t));
        int64_t len = key_len(key, n_alleles);
        if (len < 0) len = f->len;
        size_t size = size_t(len) * size_t(b->n_smpl);
        // A zero size skips realloc, which may then return null and look like a failure. bcf_read
        // relies on this by running the sizing with zero samples.
        if (size > 0) {
            void* p = std::realloc(f->data, size);
            if (!p) {
                b->n_gi = 0;
                return -1;
            }
            f->data = p;
        }
        f->fmt = key;
        f->len = int32_t(len);
    }
    return 0;
}

namespace {

int64_t slot_bytes(const bcf_format_field& f, int32_t n_smpl) { return int64_t(f.len) * n_smpl; }

}  // namespace

int bcf_write(bcf_file* bp, const bcf_header* h, const bcf_record* b)
{
    if (!bp || !h || !b || !unpark(bp) || !bp->fp) return -1;
    // The record may hold more samples than the header. Only the header's count is written,
    // because a reader takes the sample count from the header and not from the record.
    if (h->n_smpl < 0 || b->n_smpl < h->n_smpl || b->l_str <= 0 || !b->str) return -1;
    // Checked before the first byte goes out, so a slot without data does not leave a partial
    // record in the stream.
    for (int32_t i = 0; i < b->n_gi; ++i)
        if (slot_bytes(b->gi[i], h->n_smpl) > 0 && !b->gi[i].data) return -1;
    bgzf_stream* fp = bp->fp;
    unsigned char fixed[16];
    std::memcpy(fixed, &b->tid, 4);
    std::memcpy(fixed + 4, &b->pos, 4);
    std::memcpy(fixed + 8, &b->qual, 4);
    std::memcpy(fixed + 12, &b->l_str, 4);
    bool ok = write_all(fp, fixed, 16) && write_all(fp, b->str, b->l_str);
    int64_t total = 16 + int64_t(b->l_str);
    for (int32_t i = 0; ok && i < b->n_gi; ++i) {
        int64_t n = slot_bytes(b->gi[i], h->n_smpl);
        ok = write_all(fp, b->gi[i].data, n);
        total += n;
    }
    if (!ok || bgzf_errcode(fp)) return write_failure(fp);
    return int(std::min<int64_t>(total, INT32_MAX));
}

int bcf_read(bcf_file* bp, const bcf_header* h, bcf_record* b)
{
    if (!bp || !bp->fp || !h || !b) return -1;
    // whatever happens below, a record that failed to read can never be written
    auto fail = [b](int code) {
        b->l_str = 0;
        b->n_gi = 0;
        b->ref = b->alt = b->flt = b->info = b->fmt = nullptr;
        return code;
    };
    unsigned char fixed[16];
    int64_t got = bgzf_read(bp->fp, fixed, 16);
    // No bytes at a record boundary means the normal end of the file, -1. A read error or a
    // partial fixed part gives -3.
    if (got == 0) return fail(-1);
    if (got != 16) return fail(-3);
    int32_t l_str;
    std::memcpy(&b->tid, fixed, 4);
    std::memcpy(&b->pos, fixed + 4, 4);
    std::memcpy(&b->qual, fixed + 8, 4);
    std::memcpy(&l_str, fixed + 12, 4);
    if (l_str < 0) return fail(-3);
    size_t cap = b->str ? size_t(std::max(b->m_str, 0)) : 0;
    void* str = b->str;
    bool ok = read_grow(bp->fp, &str, &cap, size_t(l_str));
    // read_grow may have moved the buffer even when it failed, so the pointer and capacity are
    // stored before ok is tested.
    b->str = static_cast<char*>(str);
    b->m_str = int32_t(std::min<size_t>(cap, INT32_MAX));
    if (!ok) return fail(-3);
    // Rounding up happens only after the text has arrived. A text of 70000 bytes ends with a
    // buffer of 131072, which later records can reuse.
    if (size_t(b->m_str) < next_pow2(size_t(l_str)) && next_pow2(size_t(l_str)) <= size_t(INT32_MAX)) {
        size_t m = next_pow2(size_t(l_str));
        void* p = std::realloc(b->str, m);
        if (!p) return fail(-3);
        b->str = static_cast<char*>(p);
        b->m_str = int32_t(m);
    }
    b->l_str = l_str;
    b->n_smpl = h->n_smpl;
    // A key the sizing does not know has no values in a file (the writer of a fresh record
    // gives it none), whatever this reused record's slot held before.
    for (int32_t i = 0; i < b->m_gi; ++i) b->gi[i].len = 0;
    // Size the slots from the text without allocating their data yet: the data of each grows
    // as it is read.
    int32_t saved_smpl = b->n_smpl;
    b->n_smpl = 0;
    int r = bcf_sync(b);
    b->n_smpl = saved_smpl;
    // bcf_sync sets ref only after the text passed its layout checks. A null ref therefore means
    // malformed text, -2; otherwise sizes or memory failed, -3.
    if (r != 0) return fail(b->ref ? -3 : -2);
    int64_t total = 16 + int64_t(l_str);
    for (int32_t i = 0; i < b->n_gi; ++i) {
        bcf_format_field* f = &b->gi[i];
        int64_t n = slot_bytes(*f, b->n_smpl);
        // The sizing ran with zero samples, so its own limit could not trigger. The product with
        // the real sample count is tested here.
        if (n > INT32_MAX) return fail(-3);
        size_t dcap = 0;  // the old buffer's size is unknown: regrow it from the first chunk
        if (!read_grow(bp->fp, &f->data, &dcap, size_t(n))) return fail(-3);
        total += n;
    }
    return int(std::min<int64_t>(total, INT32_MAX));
}

int bcf_destroy(bcf_record* b)
{
    if (!b) return -1;
    std::free(b->str);
    // Runs to m_gi rather than n_gi, because slots beyond the current FORMAT may still own buffers
    // from earlier records.
    for (int32_t i = 0; i < b->m_gi; ++i) std::free(b->gi[i].data);
    std::free(b->gi);
    std::free(b);
    return 0;
}

// ---- VCF text ----

namespace {

template <typename T> T load(const void* data, size_t i)
{
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(data) + i * sizeof(T), sizeof(T));
    return v;
}

bool put_field(const char* text, kstring* s) { return kappend_text(*text ? text : ".", s) >= 0; }

// The value text of sample j for one FORMAT slot.
bool put_value(const bcf_record* b, const bcf_format_field& f, int j, kstring* s)
{
    // A record without a ploidy array is treated as diploid throughout. Samples lie one after
    // another in a slot, f.len bytes apart.
    const int n = b->n_alleles;
    const int ploidy = b->ploidy ? b->ploidy[j] : 2;
    const unsigned char* d = static_cast<const unsigned char*>(f.data) + size_t(j) * size_t(f.len);
    bool ok = true;
    auto list = [&](int count, auto&& one) {
        for (int k = 0; ok && k < count; ++k) {
            if (k) ok = kappend_char(',', s) >= 0;
            if (ok) ok = one(k);
        }
    };
    switch (f.fmt) {
    case BCF_KEY_PL:
        // A haploid sample shows only the homozygous genotypes, found at k(k+1)/2 + k: entries 0,
        // 2 and 5 for three alleles.
        if (ploidy == 1)
            list(n, [&](int k) { return kputw(d[k * (k + 1) / 2 + k], s) >= 0; });
        else
            list(f.len, [&](int k) { return kputw(d[k], s) >= 0; });
        break;
    case BCF_KEY_DP:
    case BCF_KEY_DV: ok = kputw(load<uint16_t>(d, 0), s) >= 0; break;
    case BCF_KEY_GQ: ok = kputw(d[0], s) >= 0; break;
    case BCF_KEY_SP: ok = kputw(load<int32_t>(d, 0), s) >= 0; break;
    case BCF_KEY_GT: {
        // Bit 7 marks a missing call, bit 6 a phased one, bits 3-5 hold the first allele and bits
        // 0-2 the second. The value 1 prints "0/1" and 65 prints "0|1".
        unsigned gt = d[0];
        if (ploidy == 1) {
            ok = gt >> 7 ? kappend_char('.', s) >= 0 : kappend_char('0' + (gt >> 3 & 7), s) >= 0;
        } else if (gt >> 7) {
            ok = kappend_text("./.", s) >= 0;
        } else {
            char t[3] = {char('0' + (gt >> 3 & 7)), gt >> 6 & 1 ? '|' : '/', char('0' + (gt & 7))};
            ok = kappend_bytes(t, 3, s) >= 0;
        }
        break;
    }
    case BCF_KEY_GL: list(f.len / 4, [&](int k) { return ksprintf(s, "%.2f", double(load<float>(d, k))) >= 0; }); break;
    case BCF_KEY_X1:
    case BCF_KEY_X2: list(f.len / 4, [&](int k) { return kputw(load<int32_t>(d, k), s) >= 0; }); break;
    // An unknown key still prints a placeholder, so the values stay aligned with the keys in
    // FORMAT.
    default: ok = kappend_char('.', s) >= 0;
    }
    return ok;
}

}  // namespace

int bcf_fmt_core(const bcf_header* h, const bcf_record* b, kstring* s)
{
    s->l = 0;
    if (s->s) s->s[0] = '\0';
    int n_smpl = h ? h->n_smpl : 0;
    // A null ref means the text was never split into fields or failed to be. The sample test keeps
    // the loop below from reading beyond the slots' data.
    if (!b->ref || b->n_smpl < n_smpl) return -1;
    bool ok;
    if (h && b->tid >= 0 && b->tid < h->n_ref && h->ns)
        ok = kappend_text(h->ns[b->tid], s) >= 0;
    else
        ok = kputw(b->tid, s) >= 0;
    // A stored position may be the largest int32; its 1-based form is one more.
    ok = ok && kappend_char('\t', s) >= 0 && ksprintf(s, "%lld", (long long)b->pos + 1) >= 0;
    // The text buffer begins with the ID, so b->str by itself is the third column. QUAL is a
    // number outside that buffer and is printed between ALT and FILTER.
    for (const char* field : {b->str, b->ref, b->alt}) ok = ok && kappend_char('\t', s) >= 0 && put_field(field, s);
    ok = ok && ksprintf(s, "\t%.3g", double(b->qual)) >= 0;
    for (const char* field : {b->flt, b->info}) ok = ok && kappend_char('\t', s) >= 0 && put_field(field, s);
    if (ok && *b->fmt) {
        ok = kappend_char('\t', s) >= 0 && kappend_text(b->fmt, s) >= 0;
        for (int j = 0; ok && j < n_smpl; ++j) {
            ok = kappend_char('\t', s) >= 0;
            for (int i = 0; ok && i < b->n_gi; ++i) {
                if (i) ok = kappend_char(':', s) >= 0;
                if (ok) ok = put_value(b, b->gi[i], j, s);
            }
        }
    }
    return ok ? 0 : -1;
}

char* bcf_fmt(const bcf_header* h, const bcf_record* b)
{
    // Ownership of the finished text passes to the caller, who releases it with free.
    kstring s = {0, 0, nullptr};
    if (bcf_fmt_core(h, b, &s) != 0 || (!s.s && kappend_text("", &s) < 0)) {
        std::free(s.s);
        return nullptr;
    }
    return s.s;
}

// ---- record editing ----

namespace {

// Field pointers from their offsets, after `str` moved or a field changed length.
void point_fields(bcf_record* b)
{
    b->ref = b->str + std::strlen(b->str) + 1;
    b->alt = b->ref + std::strlen(b->ref) + 1;
    b->flt = b->alt + std::strlen(b->alt) + 1;
    b->info = b->flt + std::strlen(b->flt) + 1;
    b->fmt = b->info + std::strlen(b->info) + 1;
}

}  // namespace

int bcf_append_info(bcf_record* b, const char* text, int l)
{
    // A NUL inside the added text would split INFO and shift the fields behind it. No separator is
    // inserted, so the text must bring its own ';' when INFO already has items.
    if (l < 0 || !b->info || std::memchr(text, '\0', size_t(l))) return -1;
    if (l == 0) return 0;
    int64_t need = int64_t(b->l_str) + l;
    if (need > INT32_MAX) return -1;
    if (need > b->m_str) {
        size_t m = std::min<size_t>(next_pow2(size_t(need)), INT32_MAX);
        // The offset is taken before realloc, since the old pointer means nothing once the buffer
        // has moved.
        size_t info_off = size_t(b->info - b->str);
        char* p = static_cast<char*>(std::realloc(b->str, m));
        if (!p) return -1;
        b->str = p;
        b->m_str = int32_t(m);
        b->info = p + info_off;
    }
    // the INFO's NUL and everything behind it move back by l
    char* end = b->info + std::strlen(b->info);
    // The tail starts at INFO's own NUL and includes the whole FORMAT string, so both keep their
    // terminators after the move.
    size_t tail = size_t(b->str + b->l_str - end);
    std::memmove(end + l, end, tail);
    std::memcpy(end, text, size_t(l));
    b->l_str += l;
    point_fields(b);
    return 0;
}

int remove_tag(char* str, const char* key, char sep)
{
    const size_t n = std::strlen(str), kl = std::strlen(key);
    if (kl == 0) return 0;
    size_t w = 0;  // write position: the text kept so far
    bool any_kept = false;
    // The index may equal n: a trailing separator is followed by an empty item, which is kept so
    // that the separator survives.
    for (size_t i = 0; i <= n;) {
        size_t e = i;  // end of this item
        while (e < n && str[e] != sep) ++e;
        // An item matches when it is the key alone or the key followed by '='. With key DP,
        // "A=1;DP=5;B" becomes "A=1;B" and 5 is returned, while "DP4=1" would stay.
        bool match = e - i >= kl && std::memcmp(str + i, key, kl) == 0 && (e - i == kl || str[i + kl] == '=');
        if (!match) {
            if (any_kept) str[w++] = sep;
            std::memmove(str + w, str + i, e - i);
            w += e - i;
            any_kept = true;
        }
        if (e == n) break;
        i = e + 1;
    }
    // The field must not become empty, so "DP=5" turns into "." and 3 is returned. A lone
    // one-character item returns 0, which suits rm_info: the length is unchanged and nothing has
    // to move.
    if (!any_kept) {
        // every item went
        str[0] = '.';
        str[1] = '\0';
        return int(n) - 1;
    }
    str[w] = '\0';
    return int(n - w);
}

void rm_info(kstring* s, const char* key)
{
    if (!s->s) return;
    // the start of the fifth field
    size_t info = 0;
    int seen = 0;
    for (size_t i = 0; i < s->l && seen < 4; ++i)
        if (s->s[i] == '\0') {
            ++seen;
            info = i + 1;
        }
    if (seen < 4 || info >= s->l) return;
    // Measured before remove_tag shortens the string, because the FORMAT text still begins right
    // behind this old end.
    size_t old_end = info + std::strlen(s->s + info);  // the INFO's NUL
    if (old_end >= s->l) return;
    int removed = remove_tag(s->s + info, key, ';');
    if (removed == 0) return;
    std::memmove(s->s + old_end - removed, s->s + old_end, s->l - old_end);
    s->l -= size_t(removed);
    s->s[s->l] = '\0';
}

int bcf_cpy(bcf_record* r, const bcf_record* b)
{
    char* str = r->str;
    int32_t m_str = r->m_str, m_gi = r->m_gi;
    bcf_format_field* gi = r->gi;
    *r = *b;
    r->str = str;
    r->m_str = m_str;
    r->m_gi = m_gi;
    r->gi = gi;
    // The struct copy brought the source's count along. It stays 0 until bcf_sync has sized this
    // record's own slots, so an early return exposes none of them.
    r->n_gi = 0;
    if (r->m_str < b->m_str || r->m_str < b->l_str) {
        int32_t m = std::max(b->m_str, b->l_str);
        char* p = static_cast<char*>(std::realloc(r->str, size_t(m)));
        if (!p) {
            r->l_str = 0;
            return -1;
        }
        r->str = p;
        r->m_str = m;
    }
    if (b->l_str > 0) std::memcpy(r->str, b->str, size_t(b->l_str));
    // Besides sizing the slots, this replaces the field pointers copied from the source, which
    // still point into the source's buffer.
    if (bcf_sync(r) != 0) {
        r->l_str = 0;
        r->n_gi = 0;
        return -1;
    }
    if (r->n_gi != b->n_gi) {  // the source was not synced
        r->l_str = 0;
        r->n_gi = 0;
        return -1;
    }
    for (int32_t i = 0; i < r->n_gi; ++i) {
        bcf_format_field* f = &r->gi[i];
        const bcf_format_field& g = b->gi[i];
        size_t size = size_t(g.len) * size_t(r->n_smpl);
        if (f->len != g.len) {
            // a key the sizing does not know: its size comes from the source
            if (size > 0) {
                void* p = std::realloc(f->data, size);
                if (!p) {
                    // Only the slots before this one have been filled, so the count is cut back to
                    // them.
                    r->n_gi = i;
                    return -1;
                }
                f->data = p;
            }
            f->len = g.len;
        }
        if (size > 0) std::memcpy(f->data, g.data, size);
    }
    return 0;
}

int bcf_is_indel(const bcf_record* b)
{
    // Only lengths are compared. REF "A" with ALT "C,AT" gives 1 because of "AT", and so does any
    // REF longer than one character, even when ALT is equally long. An empty or "." ALT beside a
    // single-base REF gives 0.
    if (std::strlen(b->ref) > 1) return 1;
    size_t run = 0;
    for (const char* p = b->alt;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (run > 1) return 1;
            run = 0;
            if (!*p) break;
        } else {
            ++run;
        }
    }
    return 0;
}
