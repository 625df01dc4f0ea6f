#include "bam/bam.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/bam_check.h"
#include "bam/bgzf.h"
#include "bam/byte_order.h"
#include "bam/exit_hook.h"

int bam_verbose = 2;
int bam_no_B = 0;

namespace {
exit_hook g_exit;
}

bam_exit_handler bam_set_exit_handler(bam_exit_handler handler) { return g_exit.set(handler); }

void bam_exit(int status) { g_exit.leave(status); }

const char bam_cigar_letters[] = "MIDNSHP=XB";
constexpr char bam_nt16_rev_table[] = "=ACMGRSVTWYHKDBN";
const uint8_t bam_nt16_nt4_table[16] = {4, 0, 1, 4, 2, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4};
constexpr char bam_flag2char_table[] = "pPuUrR12sfd";

namespace {

// The two byte tables are the inverses of the letter strings above, built from them so that each
// letter is written down once.
constexpr std::array<uint8_t, 256> nt16_from_letters()
{
    std::array<uint8_t, 256> t{};
    for (uint8_t& code : t) code = 15;
    for (uint8_t code = 0; code < 16; ++code) {
        const char c = bam_nt16_rev_table[code];
        t[(unsigned char)c] = code;
        if (c >= 'A' && c <= 'Z') t[(unsigned char)(c - 'A' + 'a')] = code;
    }
    for (int k = 0; k < 4; ++k) t['0' + k] = (uint8_t)(1 << k);  // the colour-space digits
    return t;
}

constexpr std::array<uint16_t, 256> flags_from_letters()
{
    std::array<uint16_t, 256> t{};
    for (int k = 0; bam_flag2char_table[k]; ++k) t[(unsigned char)bam_flag2char_table[k]] = (uint16_t)(1 << k);
    return t;
}

}  // namespace

constexpr std::array<uint8_t, 256> bam_nt16_table = nt16_from_letters();
constexpr std::array<uint16_t, 256> bam_char2flag_table = flags_from_letters();

namespace {

int host_is_big_endian()
{
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

// Smallest power of two at or above x (x >= 1), saturating at the largest int32 power.
int32_t pow2_at_least(int32_t x)
{
    uint32_t c = 1;
    while (c < (uint32_t)x && c < 0x40000000u) c <<= 1;
    return c < (uint32_t)x ? INT32_MAX : (int32_t)c;
}

}  // namespace

// Set once, before main, so that no reader writes it while another reads it.
int bam_is_be = host_is_big_endian();

// ---- records ----

bam1* bam_new1() { return static_cast<bam1*>(std::calloc(1, sizeof(bam1))); }

void bam_free_copies(bam1* b)
{
    if (!b) return;
    bam_free1(b->baq_copy);
    bam_free1(b->ext_baq_copy);
    b->baq_copy = b->ext_baq_copy = nullptr;
}

void bam_free1(bam1* b)
{
    if (!b) return;
    std::free(b->data);
    bam_free_copies(b);
    std::free(b);
}

int bam_reserve1(bam1* b, int32_t need)
{
    if (need < 0) return -1;
    if (need <= b->m_data) return 0;
    int32_t cap = pow2_at_least(need);
    auto* grown = static_cast<uint8_t*>(std::realloc(b->data, (size_t)cap));
    if (!grown) return -1;
    b->data = grown;
    b->m_data = cap;
    return 0;
}

bam1* bam_copy1(bam1* dst, const bam1* src)
{
    bam_free_copies(dst);
    if (dst == src) return dst;
    if (bam_reserve1(dst, src->data_len) < 0) return nullptr;
    if (src->data_len) std::memcpy(dst->data, src->data, (size_t)src->data_len);
    dst->core = src->core;
    dst->l_aux = src->l_aux;
    dst->data_len = src->data_len;
    return dst;
}

bam1* get_bam1_copy(const bam1* src)
{
    bam1* b = bam_new1();
    if (!b) return nullptr;
    if (src->data_len > 0 && bam_reserve1(b, src->data_len) < 0) {
        bam_free1(b);
        return nullptr;
    }
    if (src->data_len) std::memcpy(b->data, src->data, (size_t)src->data_len);
    b->core = src->core;
    b->l_aux = src->l_aux;
    b->data_len = src->data_len;
    return b;
}

// ---- CIGAR ----

namespace {

int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v; }

}  // namespace

int64_t bam_calend64(const bam1_core* c, const uint32_t* cigar)
{
    return bam_calend_walk(c->pos, c->n_cigar, [cigar](int k) { return bam_cigar_get(cigar, k); });
}

int32_t bam_calend(const bam1_core* c, const uint32_t* cigar) { return clamp32(bam_calend64(c, cigar)); }

int32_t bam_cigar2qlen(const bam1_core* c, const uint32_t* cigar)
{
    int64_t l = 0;
    for (int k = 0; k < c->n_cigar; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        if (bam_cigar_type(bam_cigar_op(w)) & 1) l += bam_cigar_oplen(w);
    }
    return clamp32(l);
}

// Removes `len` query bases from the end of the new CIGAR list: the query-consuming operation
// that reaches them is shortened and everything after it dropped.
static void cut_query_tail(std::vector<uint32_t>& list, int64_t len)
{
    int64_t u = 0;
    for (int t = (int)list.size() - 1; t >= 0; --t) {
        const uint32_t op = bam_cigar_op(list[t]);
        if (!(bam_cigar_type(op) & 1)) continue;
        const int64_t l = bam_cigar_oplen(list[t]);
        if (u + l >= len) {
            const int64_t left = l - (len - u);
            list[t] = bam_cigar_gen((uint32_t)left, op);
            list.resize(left ? t + 1 : t);
            return;
        }
        u += l;
    }
    list.clear();
}

int bam_remove_B(bam1* b)
{
    bam1_core* c = &b->core;
    if (c->flag & BAM_FLAG_UNMAPPED) return 0;
    const uint32_t* cigar = bam1_cigar(b);
    const int n = c->n_cigar;
    int first_b = -1;
    for (int k = 0; k < n && first_b < 0; ++k)
        if (bam_cigar_op(bam_cigar_get(cigar, k)) == BAM_CIGAR_BACK) first_b = k;
    if (first_b < 0) return 0;
    if (first_b == 0) {
        c->flag |= BAM_FLAG_UNMAPPED;
        return -1;
    }

    // Plan the new CIGAR first, so that a record whose B cannot be removed stays as it was.
    std::vector<uint32_t> list;
    list.reserve((size_t)n);
    int64_t j = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        const uint32_t op = bam_cigar_op(w);
        const int64_t len = bam_cigar_oplen(w);
        if (op == BAM_CIGAR_BACK) {
            if (k == n - 1) break;
            if (len > j) {
                c->flag |= BAM_FLAG_UNMAPPED;
                return -1;
            }
            cut_query_tail(list, len);
            j -= len;
        } else {
            list.push_back(w);
            if (bam_cigar_type(op) & 1) j += len;
        }
    }
    if (j > c->l_qseq && c->l_qseq > 0) {
        // A CIGAR that claims more query than the record holds cannot be folded safely.
        c->flag |= BAM_FLAG_UNMAPPED;
        return -1;
    }

    // Rewrite bases and qualities: where the read steps back, the two copies of the same query
    // stretch are merged into one consensus base with the difference of the qualities.
    uint8_t* seq = bam1_seq(b);
    uint8_t* qual = bam1_qual(b);
    const bool no_qual = c->l_qseq > 0 && qual[0] == 0xff;
    if (c->l_qseq > 0) {
        int64_t i = 0, e = -1;
        j = 0;
        for (int k = 0; k < n; ++k) {
            const uint32_t w = bam_cigar_get(cigar, k);
            const uint32_t op = bam_cigar_op(w);
            const int64_t len = bam_cigar_oplen(w);
            if (op == BAM_CIGAR_BACK) {
                if (k == n - 1) break;
                e = j;
                j -= len;
                continue;
            }
            if (!(bam_cigar_type(op) & 1)) continue;
            if (i != j) {
                for (int64_t u = 0; u < len && i + u < c->l_qseq; ++u) {
                    const int ci = bam1_seqi(seq, (int)(i + u)), cj = bam1_seqi(seq, (int)(j + u));
                    const uint8_t qi = qual[i + u], qj = qual[j + u];
                    if (j + u < e) {
                        if (ci == cj) {
                            qual[j + u] = qi > qj ? qi : qj;
                        } else if (qj < qi) {
                            bam1_seq_seti(seq, (int)(j + u), ci);
                            qual[j + u] = (uint8_t)(qi - qj);
                        } else {
                            qual[j + u] = (uint8_t)(qj - qi);
                        }
                    } else {
                        bam1_seq_seti(seq, (int)(j + u), ci);
                        qual[j + u] = qi;
                    }
                }
            }
            i += len;
            j += len;
        }
        if (no_qual) qual[0] = 0xff;
    }

    // Merge neighbours of the same operation and drop empty ones.
    for (size_t k = 1; k < list.size(); ++k) {
        if (bam_cigar_op(list[k]) == bam_cigar_op(list[k - 1])) {
            list[k] = bam_cigar_gen(bam_cigar_oplen(list[k]) + bam_cigar_oplen(list[k - 1]), bam_cigar_op(list[k]));
            list[k - 1] = bam_cigar_gen(0, bam_cigar_op(list[k - 1]));
        }
    }
    size_t l = 0;
    for (size_t k = 0; k < list.size(); ++k)
        if (bam_cigar_oplen(list[k])) list[l++] = list[k];
    list.resize(l);

    // Rebuild the data: name, new CIGAR, the first j bases and qualities, the unchanged tags.
    const int32_t new_qseq = c->l_qseq > 0 ? (int32_t)j : 0;
    uint8_t* aux = bam1_aux(b);
    const int32_t l_aux = (int32_t)(b->data + b->data_len - aux);
    uint8_t* p = b->data + c->l_qname;
    for (size_t k = 0; k < l; ++k) bam_cigar_set(reinterpret_cast<uint32_t*>(p), (int)k, list[k]);
    p += 4 * l;
    const int32_t seq_bytes = (new_qseq + 1) >> 1;
    std::memmove(p, seq, (size_t)seq_bytes);
    if (new_qseq & 1) p[seq_bytes - 1] &= 0xf0;
    p += seq_bytes;
    std::memmove(p, qual, (size_t)new_qseq);
    p += new_qseq;
    std::memmove(p, aux, (size_t)l_aux);
    p += l_aux;
    c->n_cigar = (uint16_t)l;
    c->l_qseq = new_qseq;
    b->data_len = (int32_t)(p - b->data);
    b->l_aux = l_aux;
    return 0;
}

int bam_validate1(const bam_header* h, const bam1* b)
{
    const bam1_core& c = b->core;
    if (c.tid < -1 || c.mtid < -1) return 0;
    if (h && (c.tid >= h->n_targets || c.mtid >= h->n_targets)) return 0;
    if (b->data_len < c.l_qname || c.l_qname == 0) return 0;
    const void* nul = std::memchr(b->data, 0, c.l_qname);
    return nul == b->data + c.l_qname - 1 ? 1 : 0;
}

// ---- headers ----

bam_header* bam_header_init() { return static_cast<bam_header*>(std::calloc(1, sizeof(bam_header))); }

void bam_header_destroy(bam_header* h)
{
    if (!h) return;
    if (h->target_name) {
        for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
        std::free(h->target_name);
    }
    std::free(h->target_len);
    std::free(h->text);
    sam_header_free(h->dict);
    sam_tbl_destroy(h->rg2lib);
    bam_destroy_header_hash(h);
    std::free(h);
}

bam_header* bam_header_dup(const bam_header* h)
{
    bam_header* d = bam_header_init();
    if (!d) return nullptr;
    if (bam_header_replace_targets(d, h->n_targets > 0 ? h->n_targets : 0, h->target_name, h->target_len) < 0 ||
        bam_header_replace_text(d, h->text, h->l_text) < 0) {
        bam_header_destroy(d);
        return nullptr;
    }
    return d;
}

int32_t bam_header_common_targets(const bam_header* a, const bam_header* b)
{
    const int32_t n = std::min(a->n_targets, b->n_targets);
    int32_t i = 0;
    while (i < n && std::strcmp(a->target_name[i], b->target_name[i]) == 0) ++i;
    return i;
}

bool bam_header_same_targets(const bam_header* a, const bam_header* b)
{
    if (a->n_targets != b->n_targets || bam_header_common_targets(a, b) != a->n_targets) return false;
    for (int32_t i = 0; i < a->n_targets; ++i)
        if (a->target_len[i] != b->target_len[i]) return false;
    return true;
}

int bam_header_replace_text(bam_header* h, const char* text, size_t len)
{
    if (len > UINT32_MAX - 1) return -1;
    char* t = static_cast<char*>(std::malloc(len + 1));
    if (!t) return -1;
    if (len) std::memcpy(t, text, len);
    t[len] = '\0';
    std::free(h->text);
    h->text = t;
    h->l_text = (uint32_t)len;
    h->m_text = (uint32_t)(len + 1);
    sam_header_free(h->dict);
    h->dict = nullptr;
    sam_tbl_destroy(h->rg2lib);
    h->rg2lib = nullptr;
    return 0;
}

int bam_header_replace_targets(bam_header* h, int32_t n, const char* const* names, const uint32_t* lens)
{
    if (n < 0) return -1;
    char** new_names = static_cast<char**>(std::calloc((size_t)n + 1, sizeof(char*)));
    uint32_t* new_lens = static_cast<uint32_t*>(std::calloc((size_t)n + 1, sizeof(uint32_t)));
    bool ok = new_names && new_lens;
    for (int32_t i = 0; ok && i < n; ++i) ok = (new_names[i] = strdup(names[i])) != nullptr;
    if (!ok) {
        for (int32_t i = 0; new_names && i < n; ++i) std::free(new_names[i]);
        std::free(new_names);
        std::free(new_lens);
        return -1;
    }
    if (n) std::memcpy(new_lens, lens, (size_t)n * sizeof(uint32_t));
    bam_destroy_header_hash(h);  // its keys are the names about to go
    if (h->target_name)
        for (int32_t i = 0; i < h->n_targets; ++i) std::free(h->target_name[i]);
    std::free(h->target_name);
    std::free(h->target_len);
    h->target_name = new_names;
    h->target_len = new_lens;
    h->n_targets = n;
    return 0;
}

// ---- BAM binary input and output ----

namespace {

// Converts the numbers inside a record's data between file (little-endian) and host order on a
// big-endian host. `to_host` tells whether the counts are still in file order (reading) or in
// host order (writing), since the walk needs them in host order.
void swap_data(const bam1_core* c, uint8_t* data, int32_t data_len, bool to_host)
{
    uint8_t* p = data + c->l_qname;
    for (int k = 0; k < c->n_cigar; ++k) byte_swap(p + 4 * k, 4);
    p += 4 * c->n_cigar + (c->l_qseq + 1) / 2 + c->l_qseq;
    uint8_t* end = data + data_len;
    while (end - p >= 3) {
        uint8_t* type = p + 2;
        const bool array = std::toupper(*type) == 'B' && end - type > 5;
        // The walk reads an array's count in host order.
        if (array && to_host) byte_swap(type + 2, 4);
        const int64_t n = bam_aux_value_size(type, end);
        if (array && !to_host) byte_swap(type + 2, 4);
        if (n < 0) return;
        uint8_t* v = type + 1;
        if (array) {
            const int esize = bam_aux_array_elem_size(v[0]);
            if (esize > 1)
                for (int64_t at = 5; at < n; at += esize) byte_swap(v + at, esize);
        } else if (n == 2 || n == 4 || n == 8) {
            const int t = std::toupper(*type);
            if (t == 'S' || t == 'I' || t == 'F' || t == 'D') byte_swap(v, (int)n);
        }
        p = v + n;
    }
}

// Reads exactly n bytes into `out`, growing it in steps bounded by what has arrived, so that a
// forged length in a damaged file cannot demand a huge allocation up front.
// False when the bytes are not all there, or when memory ran short (BGZF_ERR_MEMORY set).
bool read_growing(bgzf_stream* fp, std::vector<char>& out, int64_t n)
{
    out.clear();
    while ((int64_t)out.size() < n) {
        const int64_t step =
            std::min<int64_t>(n - (int64_t)out.size(), std::max<int64_t>((int64_t)out.size(), 1 << 16));
        const size_t at = out.size();
        try {
            out.resize(at + (size_t)step);
        } catch (const std::bad_alloc&) {
            fp->errcode |= BGZF_ERR_MEMORY;
            return false;
        }
        if (bgzf_read(fp, out.data() + at, step) != step) return false;
    }
    return true;
}

bool read_i32(bgzf_stream* fp, int32_t* v)
{
    uint8_t b[4];
    if (bgzf_read(fp, b, 4) != 4) return false;
    *v = (int32_t)le_load_u32(b);
    return true;
}

// Reads the header of `fp`; what it holds while it reads is released however it ends (a
// container that cannot grow throws).
struct header_reader {
    bgzf_stream* fp;
    bam_header* h = nullptr;
    std::vector<char*> names;
    ~header_reader()
    {
        for (char* s : names) std::free(s);
        bam_header_destroy(h);
    }

    // Cut short or inconsistent: said here. For want of memory (BGZF_ERR_MEMORY set) nothing is
    // said: the caller says it.
    bam_header* bad()
    {
        if (!(fp->errcode & BGZF_ERR_MEMORY))
            std::fprintf(stderr, "[bam_header_read] truncated or corrupted BAM header.\n");
        return nullptr;
    }
    bam_header* no_memory()
    {
        fp->errcode |= BGZF_ERR_MEMORY;
        return nullptr;
    }

    bam_header* read()
    {
        char magic[4];
        if (bgzf_read(fp, magic, 4) != 4 || std::memcmp(magic, "BAM\1", 4) != 0) {
            if (fp->errcode & BGZF_ERR_MEMORY) return nullptr;
            std::fprintf(stderr, "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n");
            return nullptr;
        }
        if (!(h = bam_header_init())) return no_memory();
        std::vector<char> buf;
        int32_t l_text, n_ref;
        if (!read_i32(fp, &l_text) || l_text < 0 || !read_growing(fp, buf, l_text)) return bad();
        h->text = static_cast<char*>(std::malloc((size_t)l_text + 1));
        if (!h->text) return no_memory();
        if (l_text) std::memcpy(h->text, buf.data(), (size_t)l_text);
        h->text[l_text] = '\0';
        h->l_text = (uint32_t)l_text;

        if (!read_i32(fp, &n_ref) || n_ref < 0) return bad();
        std::vector<uint32_t> lens;
        // A reference list with a repeat or a length beyond 32-bit positions would point records
        // at the wrong sequence or past its end: refused as the @SQ lines of SAM text are.
        std::unordered_set<std::string> seen;
        for (int32_t i = 0; i < n_ref; ++i) {
            int32_t l_name, l_ref;
            if (!read_i32(fp, &l_name) || l_name <= 0 || !read_growing(fp, buf, l_name) ||
                buf[(size_t)l_name - 1] != '\0' || !read_i32(fp, &l_ref))
                return bad();
            char why[48] = "";
            if (l_ref < 0)
                std::snprintf(why, sizeof why, "has the negative length %d", l_ref);
            else if (!seen.emplace(buf.data()).second)
                std::snprintf(why, sizeof why, "is given twice");
            if (why[0]) {
                std::fprintf(stderr, "[bam_header_read] invalid BAM header: reference '%s' %s.\n",
                             bam_shown_name(reinterpret_cast<const uint8_t*>(buf.data()), l_name).c_str(), why);
                return nullptr;
            }
            names.push_back(nullptr);
            if (!(names.back() = static_cast<char*>(std::malloc((size_t)l_name)))) return no_memory();
            std::memcpy(names.back(), buf.data(), (size_t)l_name);
            lens.push_back((uint32_t)l_ref);
        }
        h->target_name = static_cast<char**>(std::malloc(sizeof(char*) * (names.size() + 1)));
        h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (lens.size() + 1)));
        if (!h->target_name || !h->target_len) return no_memory();
        for (size_t i = 0; i < names.size(); ++i) {
            h->target_name[i] = names[i];
            h->target_len[i] = lens[i];
        }
        names.clear();
        h->n_targets = n_ref;
        fp->bam_n_targets = n_ref;
        bam_header* done = h;
        h = nullptr;
        return done;
    }
};

}  // namespace

bam_header* bam_header_read(bgzf_stream* fp)
{
    header_reader r;
    r.fp = fp;
    try {
        return r.read();
    } catch (const std::bad_alloc&) {
        return r.no_memory();
    }
}

namespace {

// The failure of a write through a stream that reports an error, with errno at its reason.
int stream_write_failure(const bgzf_stream* fp)
{
    errno = bgzf_write_errno(fp);
    return -1;
}

}  // namespace

int bam_header_write(bgzf_stream* fp, const bam_header* h)
{
    uint8_t word[4];
    bgzf_write(fp, "BAM\1", 4);
    if (fp->errcode) return stream_write_failure(fp);
    le_store_u32(word, h->l_text);
    bgzf_write(fp, word, 4);
    if (h->l_text > 0) bgzf_write(fp, h->text, h->l_text);
    le_store_u32(word, (uint32_t)h->n_targets);
    bgzf_write(fp, word, 4);
    for (int32_t i = 0; i < h->n_targets; ++i) {
        const uint32_t l_name = (uint32_t)std::strlen(h->target_name[i]) + 1;
        le_store_u32(word, l_name);
        bgzf_write(fp, word, 4);
        bgzf_write(fp, h->target_name[i], l_name);
        le_store_u32(word, h->target_len[i]);
        bgzf_write(fp, word, 4);
    }
    bgzf_flush(fp);
    return fp->errcode ? stream_write_failure(fp) : 0;
}

namespace {

// The bytes of a record come from a stream or, in the threaded reader, from blocks it holds:
// both read alike (bgzf_read's results), so a record is taken and refused alike from either.
struct stream_source {
    bgzf_stream* fp;
    int64_t read_small(void* dst, int64_t n) { return bgzf_read_small(fp, dst, n); }
    int64_t read(void* dst, int64_t n) { return bgzf_read(fp, dst, n); }
    const char* name() const { return fp->name; }
    int64_t block() const { return fp->block_address; }
    bool out_of_memory() const { return (fp->errcode & BGZF_ERR_MEMORY) != 0; }
};
struct any_source {
    bam_byte_source* src;
    int64_t read_small(void* dst, int64_t n) { return src->read(dst, n); }
    int64_t read(void* dst, int64_t n) { return src->read(dst, n); }
    const char* name() const { return src->source_name(); }
    int64_t block() const { return src->source_block(); }
    bool out_of_memory() const { return src->source_out_of_memory(); }
};

// The magic of a BAM file where a record's size should be: a second file follows the first.
void report_second_header(const char* name, int64_t block)
{
    std::fprintf(stderr, "[bam_read1] a second BAM header was found where a record was expected");
    if (name) std::fprintf(stderr, " in '%s'", std::strcmp(name, "-") == 0 ? "standard input" : name);
    if (block >= 0) std::fprintf(stderr, " at offset %lld", (long long)block);
    std::fputs(".\n", stderr);
}

// Why the record with core `c` and data_len bytes of data at `data` (in file order) cannot be
// used, with `fixed` the bytes before its aux fields; NULL when it can.
const char* held_fault(const bam1_core& c, bam1* b, int64_t fixed, int32_t n_targets, char* why, size_t why_size,
                       bool* has_back = nullptr)
{
    b->l_aux = (int32_t)(b->data_len - fixed);
    // Checked in file order, before the conversion to host order trusts the field sizes.
    return bam_record_fault(c, b->data, b->data + fixed, b->l_aux, n_targets, why, why_size, has_back);
}

// Puts a checked record into the form every reader hands over: host byte order, B operations
// folded when bam_no_B asks for it.
void finish_held(bam1* b)
{
    if (bam_is_be) swap_data(&b->core, b->data, b->data_len, true);
    if (bam_no_B) bam_remove_B(b);
}

template <typename Source> int read_record(Source& src, int32_t n_targets, bam1* b)
{
    bam_free_copies(b);
    uint8_t buf[32];
    int64_t r = src.read_small(buf, 4);
    if (r == 0) return -1;
    if (r != 4) return src.out_of_memory() ? BAM_READ_NO_MEMORY : -2;
    const int32_t block_size = (int32_t)le_load_u32(buf);
    // Only a record that fails is blamed on a second header: a record may begin with those bytes.
    const bool magic = std::memcmp(buf, "BAM\1", 4) == 0;
    const int64_t block = magic ? src.block() : -1;
    const auto failed = [&](int code) {
        if (src.out_of_memory()) return (int)BAM_READ_NO_MEMORY;
        if (magic) report_second_header(src.name(), block);
        return code;
    };
    if (src.read_small(buf, 32) != 32) return failed(-3);
    bam1_core& c = b->core;
    bam_decode_core(buf, &c);

    // Sizes that disagree would index outside the data; such a record is reported like one cut
    // short, and its bytes are not trusted for an allocation.
    const int64_t fixed = bam_fixed_size(block_size, c);
    if (fixed < 0) return failed(-4);
    const int32_t data_len = block_size - 32;
    if (data_len > b->m_data) {
        // Grow with the bytes as they arrive: a forged block_size cannot demand a huge buffer.
        int32_t have = 0;
        while (have < data_len) {
            const int32_t target = data_len - have > have + (1 << 20) ? have + (1 << 20) : data_len;
            if (bam_reserve1(b, target) < 0) return BAM_READ_NO_MEMORY;
            if (src.read(b->data + have, target - have) != target - have) return failed(-4);
            have = target;
        }
    } else if (src.read_small(b->data, data_len) != data_len) {
        return failed(-4);
    }
    b->data_len = data_len;
    char why[128];
    if (const char* fault = held_fault(c, b, fixed, n_targets, why, sizeof why)) {
        if (magic) report_second_header(src.name(), block);
        std::fprintf(stderr, "[bam_read1] invalid record '%s': %s.\n", bam_shown_name(b->data, c.l_qname).c_str(),
                     fault);
        return -5;
    }
    finish_held(b);
    return 4 + block_size;
}

}  // namespace

int bam_read1(bgzf_stream* fp, bam1* b)
{
    stream_source src{fp};
    return read_record(src, fp->bam_n_targets, b);
}

void bam_name_damaged_input(const char* path)
{
    if (path)
        std::fprintf(stderr, "%s: the file is truncated or damaged\n",
                     std::strcmp(path, "-") == 0 ? "standard input" : path);
}

int bam_read1_from(bam_byte_source* src, int32_t n_targets, bam1* b)
{
    any_source s{src};
    return read_record(s, n_targets, b);
}

int64_t bam_check_held(uint8_t* rec, int64_t avail, int32_t n_targets, bam1* b, int* needs_finish)
{
    if (avail < 36) return 0;
    const int32_t block_size = (int32_t)le_load_u32(rec);
    bam1_core c;
    bam_decode_core(rec + 4, &c);
    const int64_t fixed = bam_fixed_size(block_size, c);
    if (fixed < 0 || 4 + (int64_t)block_size > avail) return 0;
    b->core = c;
    b->data = rec + 36;
    b->data_len = b->m_data = block_size - 32;
    char why[128];
    bool back = false;
    if (held_fault(b->core, b, fixed, n_targets, why, sizeof why, &back)) return 0;
    // bam_remove_B does nothing to an unmapped record.
    *needs_finish = bam_is_be || (bam_no_B && back && !(c.flag & BAM_FLAG_UNMAPPED));
    return 4 + (int64_t)block_size;
}

void bam_finish_held(bam1* b) { finish_held(b); }

int bam_pack1(const bam1* b, kstring* buf)
{
    // One room check and two copies: this runs for every record that crosses threads.
    const bam_packed_head p{b->core, b->l_aux, b->data_len};
    const size_t n = sizeof p + (size_t)b->data_len, total = bam_packed_size(b->data_len);
    if (kreserve(total, buf) < 0) return 0;
    uint8_t* at = reinterpret_cast<uint8_t*>(buf->s) + buf->l;
    std::memcpy(at, &p, sizeof p);
    std::memcpy(at + sizeof p, b->data, (size_t)b->data_len);
    std::memset(at + n, 0, total - n);
    buf->l += total;
    buf->s[buf->l] = '\0';
    return 1;
}

void bam_unpack1(const kstring* buf, size_t* at, bam1* view)
{
    bam_packed_head p;
    std::memcpy(&p, buf->s + *at, sizeof p);
    view->core = p.core;
    view->l_aux = p.l_aux;
    view->data_len = view->m_data = p.data_len;
    view->data = reinterpret_cast<uint8_t*>(buf->s) + *at + sizeof p;
    *at += bam_packed_size(p.data_len);
}

int bam_write1_core(bgzf_stream* fp, const bam1_core* c, int data_len, const uint8_t* data)
{
    uint8_t buf[36];
    const uint32_t block_size = 32 + (uint32_t)data_len;
    le_store_u32(buf, block_size);
    le_store_u32(buf + 4, (uint32_t)c->tid);
    le_store_u32(buf + 8, (uint32_t)c->pos);
    le_store_u32(buf + 12, (uint32_t)c->bin << 16 | (uint32_t)c->mapq << 8 | c->l_qname);
    le_store_u32(buf + 16, (uint32_t)c->flag << 16 | c->n_cigar);
    le_store_u32(buf + 20, (uint32_t)c->l_qseq);
    le_store_u32(buf + 24, (uint32_t)c->mtid);
    le_store_u32(buf + 28, (uint32_t)c->mpos);
    le_store_u32(buf + 32, (uint32_t)c->isize);
    bgzf_flush_try(fp, 4 + (int64_t)block_size);
    if (fp->errcode) return stream_write_failure(fp);
    int64_t n = bgzf_write(fp, buf, 36);
    if (bam_is_be) {
        // Written from a converted copy, so the caller's record stays in host order.
        std::vector<uint8_t> copy(data, data + data_len);
        swap_data(c, copy.data(), data_len, false);
        n += bgzf_write(fp, copy.data(), data_len);
    } else {
        n += bgzf_write(fp, data, data_len);
    }
    return fp->errcode ? stream_write_failure(fp) : (int)n;
}

int bam_write1(bgzf_stream* fp, const bam1* b) { return bam_write1_core(fp, &b->core, b->data_len, b->data); }
