#include "bam/bam_check.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A type byte as a message shows it: 'q' when printable, else 0x01.
std::string shown_type(uint8_t c)
{
    char buf[8];
    if (std::isprint(c))
        std::snprintf(buf, sizeof buf, "'%c'", c);
    else
        std::snprintf(buf, sizeof buf, "0x%02x", c);
    return buf;
}

// The size of each element of a B array by its subtype byte; 0 for the bytes that are none.
struct array_sizes {
    uint8_t of[256] = {};
    constexpr array_sizes()
    {
        set("cC", 1);
        set("sS", 2);
        set("iIf", 4);
    }
    constexpr void set(const char* types, uint8_t size)
    {
        for (; *types; types++) of[(uint8_t)*types] = size;
    }
};
constexpr array_sizes kArraySizes;

// The first NUL in [p, p + n), or NULL; the bytes from `lo` up to p may be read too. Names and
// tag texts are short, so their bytes are tested eight at a time inline rather than through a
// call for each: in a word, the lowest byte flagged by the zero-byte test is the first zero byte
// (only bytes above one may be flagged falsely). The last few bytes are tested as the top of the
// word that ends with them, its lower bytes set so that they flag nothing.
inline const uint8_t* find_nul(const uint8_t* p, size_t n, const uint8_t* lo)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t z = (w - kOnes) & ~w & kHighs;
        if (z) return p + (__builtin_ctzll(z) >> 3);
    }
    if (n == 0) return nullptr;
    if (static_cast<size_t>(p - lo) + n >= 8) {
        uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        const unsigned below = 8 * (8 - static_cast<unsigned>(n));
        w |= (uint64_t(1) << below) - 1;
        const uint64_t z = (w - kOnes) & ~w & kHighs;
        return z ? p + ((__builtin_ctzll(z) - below) >> 3) : nullptr;
    }
    for (; n > 0; ++p, --n)
        if (*p == 0) return p;
    return nullptr;
#else
    (void)lo;
    return static_cast<const uint8_t*>(std::memchr(p, 0, n));
#endif
}

// Why the auxiliary fields [p, end) (in file order) cannot be used, or NULL when they can. The
// types are those a record may carry; a field must lie wholly inside the record, since every
// walk over the fields (getters, text form, byte order) trusts the sizes that its type gives.
// The bytes from `lo` up to p may be read.
const char* aux_fault(const uint8_t* p, const uint8_t* end, const uint8_t* lo, char* why, size_t why_size)
{
    while (p < end) {
        if (end - p < 3) return "aux data ends inside a field";
        // p[0] and p[1] are the tag, shown only in a message.
        const uint8_t type = p[2];
        const uint8_t* v = p + 3;
        const int64_t avail = end - v;
        int64_t size;
        // A switch rather than a table: the walk goes from field to field, and a predicted
        // branch lets the next field be read before this one's size is known.
        switch (type) {
        case 'A':
        case 'c':
        case 'C': size = 1; break;
        case 's':
        case 'S': size = 2; break;
        case 'i':
        case 'I':
        case 'f': size = 4; break;
        case 'd':  // written by the SAM reader for "d" values
            size = 8;
            break;
        case 'Z':
        case 'H': {
            const uint8_t* nul = avail > 0 ? find_nul(v, (size_t)avail, lo) : nullptr;
            if (!nul) {
                std::snprintf(why, why_size, "aux field %c%c: text without its NUL", bam_shown_byte(p[0]),
                              bam_shown_byte(p[1]));
                return why;
            }
            size = nul - v + 1;
            break;
        }
        case 'B': {
            if (avail < 5) {
                size = 5;
                break;
            }
            const int esize = kArraySizes.of[v[0]];
            if (esize == 0) {
                std::snprintf(why, why_size, "aux field %c%c: array of the unknown subtype %s", bam_shown_byte(p[0]),
                              bam_shown_byte(p[1]), shown_type(v[0]).c_str());
                return why;
            }
            const int32_t count = (int32_t)le_load_u32(v + 1);
            if (count < 0 || count > (avail - 5) / esize) {
                std::snprintf(why, why_size, "aux field %c%c: array of %d elements runs past the record",
                              bam_shown_byte(p[0]), bam_shown_byte(p[1]), count);
                return why;
            }
            size = 5 + (int64_t)count * esize;
            break;
        }
        default:
            std::snprintf(why, why_size, "aux field %c%c of the unknown type %s", bam_shown_byte(p[0]),
                          bam_shown_byte(p[1]), shown_type(type).c_str());
            return why;
        }
        if (size > avail) {
            std::snprintf(why, why_size, "aux field %c%c: value cut short at the end of the record",
                          bam_shown_byte(p[0]), bam_shown_byte(p[1]));
            return why;
        }
        p = v + size;
    }
    return nullptr;
}

}  // namespace

const char* bam_record_fault(const bam1_core& c, const uint8_t* front, const uint8_t* aux, int64_t l_aux,
                             int32_t n_targets, char* why, size_t why_size, bool* has_back)
{
    if (c.l_qname == 0) return "empty read name";
    if (find_nul(front, c.l_qname, front) != front + c.l_qname - 1) return "read name without its final NUL";
    const int32_t last = n_targets >= 0 ? n_targets - 1 : INT32_MAX;
    if (c.tid < -1 || c.tid > last) {
        std::snprintf(why, why_size, "reference index %d outside -1..%d", c.tid, last);
        return why;
    }
    if (c.mtid < -1 || c.mtid > last) {
        std::snprintf(why, why_size, "mate reference index %d outside -1..%d", c.mtid, last);
        return why;
    }
    // -1 is "no position"; anything lower has no SAM form (POS and PNEXT start at 0), and a
    // mapped read there would sit outside every reference in the index and the pileup.
    if (c.pos < -1) {
        std::snprintf(why, why_size, "position %d below -1", c.pos);
        return why;
    }
    if (c.mpos < -1) {
        std::snprintf(why, why_size, "mate position %d below -1", c.mpos);
        return why;
    }
    const uint8_t* cigar = front + c.l_qname;
    int64_t qlen = 0, rlen = 0;
    bool back = false;
    for (int k = 0; k < c.n_cigar; ++k) {
        const uint32_t w = le_load_u32(cigar + 4 * k);
        const uint32_t op = bam_cigar_op(w);
        if (op > BAM_CIGAR_BACK) {
            std::snprintf(why, why_size, "CIGAR operation code %u", op);
            return why;
        }
        const int t = bam_cigar_type(op);
        const int64_t len = bam_cigar_oplen(w);
        qlen += t & 1 ? len : 0;
        rlen += t & 2 ? len : 0;
        back |= op == BAM_CIGAR_BACK;
    }
    if (has_back) *has_back = back;
    if (c.n_cigar > 0 && c.l_qseq > 0 && qlen != c.l_qseq) {
        std::snprintf(why, why_size, "CIGAR and sequence length are inconsistent (%lld from the CIGAR, %d bases)",
                      (long long)qlen, c.l_qseq);
        return why;
    }
    // B operations only pull the end back, so the plain sum bounds it and the walk is rarely due.
    if ((int64_t)c.pos + rlen > INT32_MAX) {
        const int64_t end =
            back ? bam_calend_walk(c.pos, c.n_cigar, [cigar](int k) { return le_load_u32(cigar + 4 * k); })
                 : (int64_t)c.pos + rlen;
        if (end > INT32_MAX) {
            std::snprintf(why, why_size, "alignment end %lld beyond %d", (long long)end, INT32_MAX);
            return why;
        }
    }
    return aux_fault(aux, aux + l_aux, front, why, why_size);
}

// ---- checking records without keeping them ----

struct bam_record_checker {
    int32_t n_targets;
    uint8_t head[36];           // block_size and the core of the current record
    int have = 0;               // bytes of head collected
    bool in_body = false;       // the head is in; the record's data is passing
    bam1_core core{};           // the current record's core
    int64_t front_len = 0;      // bytes of its name and CIGAR
    int64_t fixed = 0;          // bytes of its name, CIGAR, bases and qualities
    int64_t body_len = 0;       // bytes of its data
    int64_t at = 0;             // bytes of its data passed so far
    std::vector<uint8_t> held;  // its name and CIGAR, then its auxiliary fields (not the bases)
    int64_t n_records = 0;
    std::string error;
};

bam_record_checker* bam_record_checker_new(int32_t n_targets)
{
    bam_record_checker* c = new (std::nothrow) bam_record_checker;
    if (c) c->n_targets = n_targets;
    return c;
}

void bam_record_checker_free(bam_record_checker* c) { delete c; }

int bam_record_checker_feed(bam_record_checker* c, const uint8_t* data, size_t length)
{
    if (!c->error.empty()) return -1;
    while (length > 0) {
        if (!c->in_body) {
            const size_t n = std::min<size_t>(36 - (size_t)c->have, length);
            std::memcpy(c->head + c->have, data, n);
            c->have += (int)n;
            data += n;
            length -= n;
            if (c->have < 36) break;
            const int32_t block_size = (int32_t)le_load_u32(c->head);
            bam_decode_core(c->head + 4, &c->core);
            c->fixed = bam_fixed_size(block_size, c->core);
            if (c->fixed < 0) {
                c->error = "record " + std::to_string(c->n_records + 1) + " has sizes that do not fit its length";
                return -1;
            }
            c->front_len = (int64_t)c->core.l_qname + 4 * (int64_t)c->core.n_cigar;
            c->body_len = block_size - 32;
            c->at = 0;
            c->held.clear();
            c->in_body = true;
        } else {
            // Name and CIGAR, then bases and qualities (passed over), then the auxiliary fields.
            const int64_t piece_end = c->at < c->front_len ? c->front_len : c->at < c->fixed ? c->fixed : c->body_len;
            const size_t n = (size_t)std::min<int64_t>(piece_end - c->at, (int64_t)length);
            if (c->at < c->front_len || c->at >= c->fixed) c->held.insert(c->held.end(), data, data + n);
            c->at += (int64_t)n;
            data += n;
            length -= n;
        }
        if (c->at < c->body_len) continue;
        // The whole record has passed: the checks of bam_read1.
        const uint8_t* front = c->held.data();
        char why[128];
        if (const char* fault =
                bam_record_fault(c->core, front, front + c->front_len, (int64_t)c->held.size() - c->front_len,
                                 c->n_targets, why, sizeof why)) {
            c->error = "invalid record '" + bam_shown_name(front, c->core.l_qname) + "': " + fault;
            return -1;
        }
        c->in_body = false;
        c->have = 0;
        ++c->n_records;
    }
    return 0;
}

int bam_record_checker_end(bam_record_checker* c)
{
    if (!c->error.empty()) return -1;
    if (c->have > 0 || c->in_body) {
        c->error = "the data ends inside record " + std::to_string(c->n_records + 1);
        return -1;
    }
    return 0;
}

const char* bam_record_checker_error(const bam_record_checker* c) { return c->error.c_str(); }

int bam_record_checker_data(const uint8_t* data, size_t length, void* checker)
{
    return bam_record_checker_feed(static_cast<bam_record_checker*>(checker), data, length);
}
