#include "bam/bam_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/kstring.h"

namespace {

constexpr int stream_buffer_size = 16384;

// Field separators: tab and every white-space character but the blank, so blanks stay inside a
// field and a line break also ends one.
bool is_separator(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_line_end(int c) { return c == '\n' || c == '\r'; }

// Parse results beyond the truncation codes.
constexpr int parse_failed = -7;

}  // namespace

struct sam_text_reader {
    gzFile gz = nullptr;
    // Line stream over gz.
    unsigned char buf[stream_buffer_size];
    int begin = 0, end = 0;
    bool eof = false;
    bool read_error = false;      // gzread failed, or a gzip stream ended early
    kstring line{0, 0, nullptr};  // the field most recently read
    std::string name;             // the file as messages name it
    int64_t n_lines = 0;          // the file line on which the current record starts (header lines counted)
    int64_t newlines = 0;         // line breaks consumed so far
    int64_t field_line = 0;       // the file line on which the field most recently read starts
    int32_t is_first = 0;
    int first_ret = -1;  // result of reading the first record field, kept by the header reader
    int first_delim = -1;
    std::string error;              // message of the last malformed record
    bool header_no_memory = false;  // the last sam_header_read gave NULL for memory that ran out

    ~sam_text_reader() { std::free(line.s); }

    bool fill()
    {
        if (eof) return false;
        int n = gzread(gz, buf, sizeof buf);
        if (n <= 0) {
            int zerr = Z_OK;
            gzerror(gz, &zerr);
            if (n < 0 || zerr == Z_BUF_ERROR) read_error = true;
            eof = true;
            begin = end = 0;
            return false;
        }
        begin = 0;
        end = n;
        return true;
    }

    // Reads up to the next byte for which stop() holds into `out` (emptied first). Returns the
    // field length, or -1 when the input had ended before anything (byte or separator) was read.
    // *delim receives the stopping byte, or -1 when the field ended at the end of the input.
    template <typename Stop> int read_until(kstring* out, int* delim, Stop stop)
    {
        out->l = 0;
        *delim = -1;
        bool any = false;
        for (;;) {
            if (begin >= end && !fill()) break;
            any = true;
            int i = begin;
            while (i < end && !stop(buf[i])) ++i;
            if (kappend_bytes(buf + begin, (size_t)(i - begin), out) < 0) {
                std::fprintf(stderr, "realloc failed to alloc %ld bytes\n", (long)(out->l + (i - begin) + 1));
                bam_exit(1);
            }
            if (i < end) {
                *delim = buf[i];
                if (buf[i] == '\n') ++newlines;
                begin = i + 1;
                break;
            }
            begin = end;
        }
        if (!out->s) kappend_bytes("", 0, out);  // keep the field NUL-terminated
        return any ? (int)out->l : -1;
    }

    int last_delim = -1;  // what ended the field most recently read by read_field

    int read_field(int* delim)
    {
        field_line = newlines + 1;
        int r = read_until(&line, delim, is_separator);
        last_delim = *delim;
        return r;
    }
};

namespace {

// Appends bytes to the header text under the power-of-two rule, keeping room for a NUL.
void header_text_append(bam_header* h, const char* p, size_t n)
{
    const size_t need = (size_t)h->l_text + n + 2;
    if (need > h->m_text) {
        size_t cap = 1;
        while (cap < need) cap <<= 1;
        char* t = static_cast<char*>(std::realloc(h->text, cap));
        if (!t || cap > UINT32_MAX) {
            std::fprintf(stderr, "realloc failed to alloc %ld bytes\n", (long)cap);
            bam_exit(1);
        }
        h->text = t;
        h->m_text = (uint32_t)cap;
    }
    std::memcpy(h->text + h->l_text, p, n);
    h->l_text += (uint32_t)n;
    h->text[h->l_text] = '\0';
}

// Gives the header the names and lengths as its target list.
bool set_targets(bam_header* h, const std::vector<std::string>& names, const std::vector<uint32_t>& lens)
{
    std::vector<const char*> ptrs;
    ptrs.reserve(names.size());
    for (const std::string& n : names) ptrs.push_back(n.c_str());
    return bam_header_replace_targets(h, (int32_t)names.size(), ptrs.data(), lens.data()) == 0;
}

constexpr int64_t kNotALength = -2;

// The length after a name in a reference list (the next word, a decimal number); -1 when it lies
// beyond 32-bit positions, kNotALength when the word is missing or not a number.
int64_t parse_length(const char* s)
{
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s || !(*end == '\0' || std::isspace((unsigned char)*end))) return kNotALength;
    if (v < 0) return 0;
    return errno == ERANGE || v > INT32_MAX ? -1 : v;
}

// What a numeric field holds.
enum class number { ok, not_a_number, out_of_range };

// The whole text [s, s + n) as one integer in `base` (10, or 0 for 0x hexadecimal and 0 octal as
// well) with an optional sign, in [lo, hi]. Leading blanks and anything after the digits make it
// no number, so that a damaged field is never read as the number it starts with, or as 0.
number whole_integer(const char* s, size_t n, int base, long long lo, long long hi, long long* v)
{
    if (n == 0 || !(std::isdigit((unsigned char)s[0]) || s[0] == '-' || s[0] == '+')) return number::not_a_number;
    char* end = nullptr;
    errno = 0;
    const long long x = std::strtoll(s, &end, base);
    if (end != s + n) return number::not_a_number;
    if (errno == ERANGE || x < lo || x > hi) return number::out_of_range;
    *v = x;
    return number::ok;
}

// The whole text [s, s + n) as a floating-point number (strtod's forms, "nan" and "inf"
// included, since the text form writes them so); false when it holds anything else.
bool whole_float(const char* s, size_t n, double* v)
{
    if (n == 0 || std::isspace((unsigned char)s[0])) return false;
    char* end = nullptr;
    const double x = std::strtod(s, &end);
    if (end != s + n) return false;
    *v = x;
    return true;
}

int hex_value(int c)
{
    return std::isdigit(c)          ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// Builds one record; the pieces of sam_read1 that may fail set the reader's error text.
class record_parser {
public:
    record_parser(sam_text_reader* fp, bam_header* h, bam1* b) : fp_(fp), h_(h), b_(b) {}

    int run();

private:
    sam_text_reader* fp_;
    bam_header* h_;
    bam1* b_;
    int delim_ = -1;
    int64_t chars_ = 0;
    int32_t used_ = 0;  // bytes of b_->data filled

    int fail(const std::string& what)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Parse error at line %lld of ", (long long)fp_->n_lines);
        fp_->error += buf;
        fp_->error += fp_->name;
        fp_->error += ": ";
        fp_->error += what;
        fp_->error += '\n';
        return parse_failed;
    }
    // Reads the next field; -1 when the input had already ended.
    int next()
    {
        int r = fp_->read_field(&delim_);
        if (r >= 0) chars_ += r + (delim_ >= 0 ? 1 : 0);
        return r;
    }
    const char* text() const { return fp_->line.s; }
    size_t len() const { return fp_->line.l; }
    bool is_star() const { return len() == 1 && text()[0] == '*'; }
    uint8_t* grow(int32_t n)
    {
        if (n < 0 || used_ > INT32_MAX - n || bam_reserve1(b_, used_ + n) < 0) {
            std::fprintf(stderr, "realloc failed to alloc %ld bytes\n", (long)used_ + n);
            bam_exit(1);
        }
        uint8_t* p = b_->data + used_;
        used_ += n;
        return p;
    }
    // A NUL byte would cut the field (the read name, a text value) where it stands.
    int no_nul() { return std::memchr(text(), 0, len()) ? fail("NUL byte inside the line") : 0; }
    // Checks how a field before QUAL ended. Input that ends there leaves the record incomplete
    // and gives `code`: -2 up to MAPQ, -4 from CIGAR to TLEN, -6 for SEQ (the codes of the field
    // groups that sam_read1 documents). A line that ends there is an error (the missing fields
    // would otherwise be taken from the next line).
    int field_end(int code)
    {
        if (delim_ < 0) return code;
        if (is_line_end(delim_)) return fail("too few fields");
        return no_nul();
    }
    // A numeric field of the core: the whole field a decimal number in [lo, hi], or "*" for
    // `absent`.
    // The next field, a number of [lo, hi] ("*" reads as 0), into *v; `cut` is the code when the
    // line ends before or after it.
    int number_field(int cut, const char* name, long long lo, long long hi, long long* v)
    {
        if (next() < 0) return cut;
        const int r = field_end(cut);
        return r != 0 ? r : core_number(name, lo, hi, 0, v);
    }

    int core_number(const char* name, long long lo, long long hi, long long absent, long long* v)
    {
        if (is_star()) {
            *v = absent;
            return 0;
        }
        switch (whole_integer(text(), len(), 10, lo, hi, v)) {
        case number::ok: return 0;
        case number::out_of_range: return fail(std::string(name) + " out of range");
        default: return fail(std::string(name) + " is not a number");
        }
    }
    int parse_cigar();
    int parse_aux();
    int parse_aux_int(const char* v, size_t n);
    // Appends an integer value of type letter `type` stored as T, in host order.
    template <typename T> void put_int(char type, long long x)
    {
        uint8_t* p = grow(1 + sizeof(T));
        p[0] = (uint8_t)type;
        const T y = (T)x;
        std::memcpy(p + 1, &y, sizeof(T));
    }
    // The message of an auxiliary value that is not a number of its type.
    std::string not_a_number() const { return "value of aux field " + std::string(text(), 2) + " is not a number"; }
    int parse_aux_array(const char* v, size_t n);
};

int record_parser::run()
{
    bam1_core& c = b_->core;
    bam_free_copies(b_);
    fp_->error.clear();

    // QNAME: blank lines (empty fields) before it are skipped.
    int r;
    if (fp_->is_first) {
        fp_->is_first = 0;
        r = fp_->first_ret;
        delim_ = fp_->first_delim;
        if (r >= 0) chars_ += r + (delim_ >= 0 ? 1 : 0);
    } else {
        r = next();
    }
    while (r == 0) r = next();
    if (r < 0) return fp_->read_error ? -2 : -1;
    chars_ = r + (delim_ >= 0 ? 1 : 0);  // skipped blank lines are not part of the record
    fp_->n_lines = fp_->field_line;
    if ((r = field_end(-2)) != 0) return r;
    if (len() > 254) return fail("query name too long");
    c.l_qname = (uint8_t)(len() + 1);
    std::memcpy(grow(c.l_qname), text(), len() + 1);

    // FLAG: a number (decimal, 0x hexadecimal, 0 octal) or flag letters.
    if (next() < 0) return -2;
    if ((r = field_end(-2)) != 0) return r;
    {
        long long v = 0;
        const number got = whole_integer(text(), len(), 0, 0, 65535, &v);
        if (got == number::out_of_range) return fail("FLAG out of range");
        // An empty field has no digits and nothing left over: FLAG 0, which is also how the
        // letter form writes a record without flags.
        if (got == number::not_a_number) {
            v = 0;
            for (size_t i = 0; i < len(); ++i) {
                const uint16_t bit = bam_char2flag_table[(unsigned char)text()[i]];
                if (!bit) return fail("FLAG is neither a number nor flag letters");
                v |= bit;
            }
        }
        c.flag = (uint16_t)v;
    }

    // RNAME
    if (next() < 0) return -2;
    if ((r = field_end(-2)) != 0) return r;
    c.tid = bam_get_tid_n(h_, text(), len());
    if (c.tid < 0 && !is_star()) {
        if (h_->n_targets == 0) {
            fp_->error = "[sam_read1] missing header? Abort!\n";
            return parse_failed;
        }
        std::fprintf(stderr, "[sam_read1] reference '%s' is recognized as '*'.\n", text());
    }

    long long v = 0;
    if ((r = number_field(-2, "POS", 0, INT32_MAX, &v)) != 0) return r;
    c.pos = (int32_t)(v - 1);
    if ((r = number_field(-2, "MAPQ", 0, 255, &v)) != 0) return r;
    c.mapq = (uint8_t)v;

    // CIGAR
    if (next() < 0) return -3;
    if ((r = field_end(-4)) != 0) return r;
    if (is_star()) {
        if (!(c.flag & BAM_FLAG_UNMAPPED)) {
            std::fprintf(stderr, "Parse warning at line %lld: mapped sequence without CIGAR\n",
                         (long long)fp_->n_lines);
            c.flag |= BAM_FLAG_UNMAPPED;
        }
        c.n_cigar = 0;
        c.bin = (uint16_t)(4681 + ((uint32_t)c.pos >> 14));
    } else {
        if ((r = parse_cigar()) < 0) return r;
        // Positions past 2^31-1 cannot be held by a record: the pileup and the index count in int.
        const int64_t end = bam_calend64(&c, bam1_cigar(b_));
        if (end > INT32_MAX) return fail("alignment end beyond 2147483647");
        c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)end);
    }

    // RNEXT
    if (next() < 0) return -4;
    if ((r = field_end(-4)) != 0) return r;
    c.mtid = (len() == 1 && text()[0] == '=') ? c.tid : bam_get_tid_n(h_, text(), len());

    if ((r = number_field(-4, "PNEXT", 0, INT32_MAX, &v)) != 0) return r;
    c.mpos = (int32_t)(v - 1);
    if ((r = number_field(-4, "TLEN", INT32_MIN, INT32_MAX, &v)) != 0) return r;
    c.isize = (int32_t)v;

    // SEQ
    if (next() < 0) return -5;
    if ((r = field_end(-6)) != 0) return r;
    if (is_star()) {
        c.l_qseq = 0;
    } else {
        if (len() > (size_t)INT32_MAX / 2) return fail("CIGAR and sequence length are inconsistent");
        c.l_qseq = (int32_t)len();
        if (c.n_cigar) {
            const int32_t ql = bam_cigar2qlen(&c, bam1_cigar(b_));
            if (ql != c.l_qseq) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "Line %ld, sequence length %i vs %i from CIGAR\n", (long)fp_->n_lines,
                              c.l_qseq, ql);
                fp_->error = buf;
                return fail("CIGAR and sequence length are inconsistent");
            }
        }
        const int32_t nbytes = (c.l_qseq + 1) / 2;
        uint8_t* p = grow(nbytes);
        const unsigned char* s = reinterpret_cast<const unsigned char*>(text());
        int32_t i = 0;
        for (; i + 1 < c.l_qseq; i += 2) *p++ = (uint8_t)(bam_nt16_table[s[i]] << 4 | bam_nt16_table[s[i + 1]]);
        if (i < c.l_qseq) *p = (uint8_t)(bam_nt16_table[s[i]] << 4);
    }

    // QUAL
    if (next() < 0) return -6;
    if (delim_ < 0 && fp_->read_error) return -6;  // cut short by a damaged input
    if ((r = no_nul()) != 0) return r;
    {
        uint8_t* q = grow(c.l_qseq);
        if (is_star()) {
            std::memset(q, 0xff, (size_t)c.l_qseq);
        } else {
            if ((int64_t)len() != c.l_qseq) return fail("sequence and quality are inconsistent");
            for (int32_t i = 0; i < c.l_qseq; ++i) q[i] = (uint8_t)(text()[i] - 33);
        }
    }

    // Auxiliary fields, up to the end of the line.
    const int32_t aux_start = used_;
    if (!is_line_end(delim_) && delim_ >= 0) {
        for (;;) {
            if (next() < 0) break;
            if (delim_ < 0 && fp_->read_error) return -6;
            if ((r = parse_aux()) < 0) return r;
            if (is_line_end(delim_) || delim_ < 0) break;
        }
    }
    b_->l_aux = used_ - aux_start;
    b_->data_len = used_;
    if (bam_no_B) bam_remove_B(b_);
    return chars_ > INT_MAX ? INT_MAX : (int)chars_;
}

int record_parser::parse_cigar()
{
    bam1_core& c = b_->core;
    size_t n = 0;
    for (size_t i = 0; i < len(); ++i) {
        const unsigned char ch = (unsigned char)text()[i];
        if (std::isalpha(ch) || ch == '=')
            ++n;
        else if (!std::isdigit(ch))
            return fail("invalid CIGAR character");
    }
    if (n > 65535) return fail("too many CIGAR operations");
    c.n_cigar = (uint16_t)n;
    uint32_t* cigar = reinterpret_cast<uint32_t*>(grow((int32_t)(4 * n)));
    const char* p = text();
    for (size_t k = 0; k < n; ++k) {
        uint64_t oplen = 0;
        while (std::isdigit((unsigned char)*p)) {
            oplen = oplen * 10 + (uint64_t)(*p++ - '0');
            if (oplen >= (1u << 28)) return fail("invalid CIGAR operation");
        }
        int op;
        switch (std::toupper((unsigned char)*p++)) {
        case 'M': op = BAM_CIGAR_MATCH; break;
        case 'I': op = BAM_CIGAR_INS; break;
        case 'D': op = BAM_CIGAR_DEL; break;
        case 'N': op = BAM_CIGAR_REF_SKIP; break;
        case 'S': op = BAM_CIGAR_SOFT_CLIP; break;
        case 'H': op = BAM_CIGAR_HARD_CLIP; break;
        case 'P': op = BAM_CIGAR_PAD; break;
        case '=': op = BAM_CIGAR_EQUAL; break;
        case 'X': op = BAM_CIGAR_DIFF; break;
        case 'B': op = BAM_CIGAR_BACK; break;
        default: return fail("invalid CIGAR operation");
        }
        bam_cigar_set(cigar, (int)k, bam_cigar_gen((uint32_t)oplen, (uint32_t)op));
    }
    if (p != text() + len()) return fail("unmatched CIGAR operation");
    return 0;
}

int record_parser::parse_aux_int(const char* v, size_t n)
{
    long long x = 0;
    switch (whole_integer(v, n, 10, LLONG_MIN, LLONG_MAX, &x)) {
    case number::ok: break;
    case number::out_of_range: return fail("integer out of range in aux type i");
    default: return fail(not_a_number());
    }
    // The widest integer types of a record are int32 and uint32: anything beyond would be stored
    // as another number.
    if (x < INT32_MIN || x > (long long)UINT32_MAX) return fail("integer out of range in aux type i");
    // The smallest type that holds the value; -128 and -32768 go one size up.
    if (x < 0) {
        if (x >= -127)
            put_int<int8_t>('c', x);
        else if (x >= -32767)
            put_int<int16_t>('s', x);
        else
            put_int<int32_t>('i', x);
    } else if (x <= 255) {
        put_int<uint8_t>('C', x);
    } else if (x <= 65535) {
        put_int<uint16_t>('S', x);
    } else {
        put_int<uint32_t>('I', x);
    }
    return 0;
}

int record_parser::parse_aux_array(const char* v, size_t n)
{
    const char sub = v[0];
    int esize;
    switch (sub) {
    case 'c':
    case 'C': esize = 1; break;
    case 's':
    case 'S': esize = 2; break;
    case 'i':
    case 'I':
    case 'f': esize = 4; break;
    default: return fail("unrecognized array type");
    }
    if (n > 1 && v[1] != ',') return fail("unrecognized array type");
    int64_t count = 0;
    for (size_t i = 1; i < n; ++i) count += v[i] == ',';
    if (count * esize > INT32_MAX / 2) return fail("too few values in aux type B");
    uint8_t* p = grow((int32_t)(6 + count * esize));
    p[0] = 'B';
    p[1] = (uint8_t)sub;
    const int32_t cnt = (int32_t)count;
    std::memcpy(p + 2, &cnt, 4);
    p += 6;
    const char* q = v + 1;  // the comma before the next element
    for (int64_t k = 0; k < count; ++k) {
        const char* e = q + 1;
        const char* next = static_cast<const char*>(std::memchr(e, ',', (size_t)(v + n - e)));
        const size_t el = (size_t)((next ? next : v + n) - e);
        q = next;
        if (sub == 'f') {
            double d = 0;
            if (!whole_float(e, el, &d)) return fail(not_a_number());
            float f = (float)d;
            std::memcpy(p, &f, 4);
        } else {
            static const long long lo[] = {-128, 0, -32768, 0, INT32_MIN, 0};
            static const long long hi[] = {127, 255, 32767, 65535, INT32_MAX, UINT32_MAX};
            const int t = std::strchr("cCsSiI", sub) - "cCsSiI";
            long long x = 0;
            const number got = whole_integer(e, el, 0, lo[t], hi[t], &x);
            if (got == number::out_of_range) return fail("integer out of range in aux type B");
            if (got == number::not_a_number) return fail(not_a_number());
            if (esize == 1) {
                p[0] = (uint8_t)x;
            } else if (esize == 2) {
                uint16_t y = (uint16_t)x;
                std::memcpy(p, &y, 2);
            } else {
                uint32_t y = (uint32_t)x;
                std::memcpy(p, &y, 4);
            }
        }
        p += esize;
    }
    return 0;
}

int record_parser::parse_aux()
{
    int r;
    if ((r = no_nul()) != 0) return r;
    const char* s = text();
    const size_t n = len();
    // An empty text (Z, H) is a value; every other type needs at least one character.
    if (n < 5 || s[2] != ':' || s[4] != ':' || (n == 5 && s[3] != 'Z' && s[3] != 'H'))
        return fail("missing colon in auxiliary data");
    uint8_t* tag = grow(2);
    tag[0] = (uint8_t)s[0];
    tag[1] = (uint8_t)s[1];
    const char type = s[3];
    const char* v = s + 5;
    const size_t vl = n - 5;
    switch (type) {
    case 'A':
    case 'a':
    case 'c':
    case 'C': {
        uint8_t* p = grow(2);
        p[0] = 'A';
        p[1] = (uint8_t)v[0];
        return 0;
    }
    case 'i':
    case 'I': return parse_aux_int(v, vl);
    case 'f': {
        double d = 0;
        if (!whole_float(v, vl, &d)) return fail(not_a_number());
        uint8_t* p = grow(5);
        p[0] = 'f';
        float f = (float)d;
        std::memcpy(p + 1, &f, 4);
        return 0;
    }
    case 'd': {
        double d = 0;
        if (!whole_float(v, vl, &d)) return fail(not_a_number());
        uint8_t* p = grow(9);
        p[0] = 'd';
        std::memcpy(p + 1, &d, 8);
        return 0;
    }
    case 'Z':
    case 'H': {
        if (type == 'H') {
            if (vl % 2) return fail("length of the hex string not even");
            for (size_t i = 0; i < vl; ++i)
                if (hex_value((unsigned char)v[i]) < 0) return fail("invalid hex character");
        }
        if (vl > (size_t)INT32_MAX / 2) return fail("missing colon in auxiliary data");
        uint8_t* p = grow((int32_t)(vl + 2));
        p[0] = (uint8_t)type;
        std::memcpy(p + 1, v, vl + 1);
        return 0;
    }
    case 'B':
        // A subtype alone is an array of no element; a lone comma after it is an element missing.
        if (n < 8 && n != 6) return fail("too few values in aux type B");
        return parse_aux_array(v, vl);
    default: return fail("unrecognized type");
    }
}

gzFile open_gz(const char* path)
{
    gzFile gz;
    if (std::strcmp(path, "-") == 0) {
        gz = gzdopen(STDIN_FILENO, "rb");
    } else {
        // A directory opens, but reads as a file that cannot be read: refused here, it is
        // reported as what it is.
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd);
            errno = EISDIR;
            return nullptr;
        }
        gz = gzdopen(fd, "rb");
        if (!gz) close(fd);
    }
    if (gz) gzbuffer(gz, 1 << 17);
    return gz;
}

}  // namespace

sam_text_reader* sam_open(const char* path)
{
    if (!path) return nullptr;
    gzFile gz = open_gz(path);
    if (!gz) return nullptr;
    sam_text_reader* fp = new sam_text_reader;
    fp->gz = gz;
    fp->name = std::strcmp(path, "-") == 0 ? std::string("standard input") : "'" + std::string(path) + "'";
    return fp;
}

void sam_close(sam_text_reader* fp)
{
    if (!fp) return;
    gzclose(fp->gz);
    delete fp;
}

bam_header* sam_header_read(sam_text_reader* fp)
{
    fp->header_no_memory = false;
    bam_header* h = bam_header_init();
    if (!h) {
        std::fprintf(stderr, "realloc failed to alloc %ld bytes\n", (long)sizeof(bam_header));
        bam_exit(1);
    }
    kstring rest{0, 0, nullptr};
    bool nul = false;
    for (;;) {
        int delim;
        int r = fp->read_field(&delim);
        if (r < 0 || fp->line.l == 0 || fp->line.s[0] != '@') {
            fp->first_ret = r;
            fp->first_delim = delim;
            break;
        }
        nul = nul || std::memchr(fp->line.s, 0, fp->line.l);
        header_text_append(h, fp->line.s, fp->line.l);
        if (delim < 0 || delim == '\n') {
            header_text_append(h, "\n", 1);
            continue;
        }
        const char ended = (char)delim;
        int rest_delim;
        fp->read_until(&rest, &rest_delim, [](unsigned char ch) { return ch == '\n'; });
        nul = nul || std::memchr(rest.s, 0, rest.l);
        // A line that ends in CR LF is a line that ends in LF: a carriage return kept in the
        // header text would become part of the last tag's value (an ID: or SM: no one asks for).
        const bool crlf = rest_delim == '\n' && (rest.l ? rest.s[rest.l - 1] == '\r' : ended == '\r');
        if (!(crlf && rest.l == 0)) header_text_append(h, &ended, 1);
        header_text_append(h, rest.s, crlf && rest.l ? rest.l - 1 : rest.l);
        header_text_append(h, "\n", 1);
    }
    std::free(rest.s);
    // The header text ends at its first NUL for every reader of it: the lines after it would be
    // lost without a word.
    if (nul) {
        std::fprintf(stderr, "[sam_header_read] NUL byte inside a header line\n");
        bam_header_destroy(h);
        return nullptr;
    }
    if (!h->text) header_text_append(h, "", 0);  // an empty text rather than none
    // A header that could not be read to its end, or whose reference list is malformed, must not
    // pass for a header with fewer references.
    if (fp->read_error) {
        std::fprintf(stderr, "[sam_header_read] fail to read the header: the file is unreadable or damaged\n");
        bam_header_destroy(h);
        return nullptr;
    }
    const int n_targets = sam_header_parse(h);
    if (n_targets < 0) {
        fp->header_no_memory = n_targets == SAM_HEADER_NO_MEMORY;
        bam_header_destroy(h);
        return nullptr;
    }
    bam_init_header_hash(h);
    fp->is_first = 1;
    return h;
}

int sam_header_read_no_memory(const sam_text_reader* fp) { return fp->header_no_memory ? 1 : 0; }

bam_header* sam_header_read2(const char* path)
{
    if (!path) return nullptr;
    sam_text_reader* fp = sam_open(path);
    if (!fp) return nullptr;
    std::vector<std::string> names;
    std::vector<uint32_t> lens;
    std::unordered_map<std::string, size_t> seen;
    bool bad = false;
    int delim;
    long long line_no = 0;
    while (fp->read_until(&fp->line, &delim, [](unsigned char ch) { return ch == '\n'; }) >= 0) {
        ++line_no;
        const char* s = fp->line.s;
        while (*s && std::isspace((unsigned char)*s)) ++s;
        const char* e = s;
        while (*e && !std::isspace((unsigned char)*e)) ++e;
        if (e > s) {
            std::string name(s, e);
            int64_t len = parse_length(e);
            if (len == kNotALength) {
                // Read as 0, the sequence would take every record placed on it as beyond its end.
                std::fprintf(stderr, "[sam_header_read2] line %lld of %s: the length of sequence %s is not a number.\n",
                             line_no, path, name.c_str());
                bad = true;
                len = 0;
            } else if (len < 0) {
                std::fprintf(stderr, "[sam_header_read2] invalid length of sequence %s\n", name.c_str());
                bad = true;
                len = 0;
            }
            auto ins = seen.emplace(name, names.size());
            if (!ins.second) {
                std::fprintf(stderr, "[sam_header_read2] duplicated sequence name: %s\n", name.c_str());
                bad = true;
                lens[ins.first->second] = (uint32_t)len;
            } else {
                names.push_back(std::move(name));
                lens.push_back((uint32_t)len);
            }
        }
        if (delim < 0) break;
    }
    sam_close(fp);
    std::fprintf(stderr, "[sam_header_read2] %d sequences loaded.\n", (int)names.size());
    if (bad) return nullptr;
    bam_header* h = bam_header_init();
    if (!h || !set_targets(h, names, lens)) {
        bam_header_destroy(h);
        return nullptr;
    }
    header_text_append(h, "", 0);
    bam_init_header_hash(h);
    return h;
}

int sam_read1_try(sam_text_reader* fp, bam_header* h, bam1* b)
{
    record_parser parser(fp, h, b);
    int r = parser.run();
    if (r == parse_failed && fp->last_delim >= 0 && !is_line_end(fp->last_delim)) {
        // Skip the rest of the bad line so that a caller that goes on starts at the next one.
        int delim;
        kstring rest{0, 0, nullptr};
        fp->read_until(&rest, &delim, [](unsigned char ch) { return ch == '\n'; });
        std::free(rest.s);
    }
    return r;
}

int sam_read1(sam_text_reader* fp, bam_header* h, bam1* b)
{
    int r = sam_read1_try(fp, h, b);
    if (r == parse_failed) {
        std::fputs(fp->error.c_str(), stderr);
        bam_exit(1);
    }
    return r;
}

const char* sam_error_text(const sam_text_reader* fp) { return fp->error.c_str(); }

char** __bam_get_lines(const char* path, int* n)
{
    *n = 0;
    sam_text_reader* fp = sam_open(path);
    if (!fp) return nullptr;
    char** lines = nullptr;
    int m = 0;
    int delim;
    while (fp->read_until(&fp->line, &delim, [](unsigned char ch) { return ch == '\n'; }) >= 0) {
        size_t l = fp->line.l;
        if (l && fp->line.s[l - 1] == '\r') fp->line.s[--l] = '\0';
        if (l == 0) break;
        if (*n == m) {
            m = m ? 2 * m : 16;
            lines = static_cast<char**>(std::realloc(lines, sizeof(char*) * (size_t)m));
            if (!lines) {
                *n = 0;
                break;
            }
        }
        lines[(*n)++] = strdup(fp->line.s);
        if (delim < 0) break;
    }
    sam_close(fp);
    return lines;
}
