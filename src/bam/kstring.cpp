/*
 * Builds growable text, cuts text into tokens or fields, and finds byte patterns. The appends grow
 * their buffer through ks_room alone, and a failed allocation leaves length and text as they were.
 * The tokenizer only reads the text and keeps its position in the caller's state, while the
 * splitter writes into the text. The string searches all end in kmemmem, which takes its shifts
 * from tables made by bm_prepare. Nothing is remembered between calls except in what the caller
 * passes in.
 */
#include "bam/kstring.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Smallest power of two strictly greater than x.
size_t pow2_above(size_t x)
{
    size_t c = 1;
    while (c <= x) c <<= 1;
    return c;
}

// Makes room for n more bytes and the NUL under the append growth rule.
bool ks_room(kstring* ks, size_t n)
{
    if (ks->l + n + 1 < ks->m) return true;
    // An empty kstring that takes 3 bytes needs 4 with the NUL and gets a capacity of 8.
    size_t cap = pow2_above(ks->l + n + 1);
    // The result goes to a local first: on failure realloc leaves the old block valid, and ks->s
    // must still point at it.
    char* s = static_cast<char*>(std::realloc(ks->s, cap));
    if (s == nullptr) return false;
    ks->s = s;
    ks->m = cap;
    return true;
}

}  // namespace

int kappend_bytes(const void* p, size_t n, kstring* ks)
{
    // Growing may move the buffer, so p must not point into ks->s.
    if (!ks_room(ks, n)) return -1;
    // With n = 0 nothing is copied, but the NUL below is still written, so even an empty append
    // leaves a valid string in s.
    if (n) std::memcpy(ks->s + ks->l, p, n);
    ks->l += n;
    ks->s[ks->l] = '\0';
    return static_cast<int>(ks->l);
}

int kreserve(size_t n, kstring* ks) { return ks_room(ks, n) ? 0 : -1; }

int kappend_text(const char* text, kstring* ks) { return kappend_bytes(text, std::strlen(text), ks); }

int kappend_char(int c, kstring* ks)
{
    if (!ks_room(ks, 1)) return -1;
    ks->s[ks->l++] = static_cast<char>(c);
    ks->s[ks->l] = '\0';
    return static_cast<int>(ks->l);
}

int kputw(int32_t value, kstring* ks)
{
    char buf[16];
    size_t n = 0;
    if (value == 0) {
        buf[n++] = '0';
    } else if (value > 0) {
        // Digits come out lowest first; the copy below turns them round. For -120 the other branch
        // fills buf with "021-", which is appended as "-120".
        for (int32_t x = value; x; x /= 10) buf[n++] = static_cast<char>('0' + x % 10);
    } else {
        // Work on the negative remainders so that INT32_MIN never has to be negated.
        for (int32_t x = value; x; x /= 10) buf[n++] = static_cast<char>('0' - x % 10);
        buf[n++] = '-';
    }
    if (!ks_room(ks, n)) return -1;
    for (size_t i = 0; i < n; ++i) ks->s[ks->l + i] = buf[n - 1 - i];
    ks->l += n;
    ks->s[ks->l] = '\0';
    return static_cast<int>(ks->l);
}

int ksprintf(kstring* ks, const char* fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);  // a va_list can be walked only once
    // A zeroed kstring gives 0 here, so the first vsnprintf writes nothing and only measures the
    // length.
    size_t avail = ks->m - ks->l;
    int len = std::vsnprintf(ks->s ? ks->s + ks->l : nullptr, avail, fmt, ap);
    va_end(ap);
    if (len < 0) {
        va_end(again);
        // The attempt may have overwritten the NUL at l, so it is put back to restore the old
        // text.
        if (ks->s) ks->s[ks->l] = '\0';
        return -1;
    }
    // vsnprintf returns the full length even when it cut the output. With m = 8 and l = 5, three
    // characters need 4 bytes but only 3 are left, so the buffer grows to 16 and the text is
    // printed again from the second va_list.
    if (static_cast<size_t>(len) + 1 > avail) {
        if (!ks_room(ks, static_cast<size_t>(len))) {
            va_end(again);
            if (ks->s) ks->s[ks->l] = '\0';
            return -1;
        }
        std::vsnprintf(ks->s + ks->l, ks->m - ks->l, fmt, again);
    }
    va_end(again);
    ks->l += static_cast<size_t>(len);
    return len;
}

const char* kstrtok(const char* text, const char* seps, kstrtok_state* st)
{
    if (seps != nullptr) {
        if (text == nullptr && st->finished) return nullptr;  // never step past the text's end
        std::memset(st->sep_set, 0, sizeof st->sep_set);
        if (seps[0] != '\0' && seps[1] == '\0') {
            st->sep_char = static_cast<unsigned char>(seps[0]);
        } else {
            // An empty separator string also lands here with no bit set, so the rest of the text
            // becomes one token. In the set, the byte's top two bits pick the word and the low six
            // the bit: '|' (124) is bit 60 of word 1.
            st->sep_char = -1;
            for (const unsigned char* p = reinterpret_cast<const unsigned char*>(seps); *p; ++p)
                st->sep_set[*p >> 6] |= uint64_t(1) << (*p & 63);
        }
    }
    if (text != nullptr) {
        // One before the text, so that the common step over the last separator below lands on its
        // first byte.
        st->token_end = text - 1;
        st->finished = 0;
    } else if (st->finished) {
        return nullptr;
    }
    const char* start = st->token_end + 1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(start);
    if (st->sep_char >= 0) {
        while (*p && *p != st->sep_char) ++p;
    } else {
        while (*p && !(st->sep_set[*p >> 6] >> (*p & 63) & 1)) ++p;
    }
    st->token_end = reinterpret_cast<const char*>(p);
    // Ending at the NUL marks the last token. Neighbouring separators give empty tokens: "a,,b"
    // yields "a", "" and "b", and an empty text yields one empty token.
    st->finished = *p == 0;
    return start;
}

int ksplit_core(char* text, int delimiter, int* capacity, int** offsets)
{
    int n = 0;
    int field_start = -1;  // start of the field being scanned, -1 between fields
    auto record = [&](int end) -> bool {
        if (n == *capacity) {
            int cap = *capacity ? *capacity << 1 : 2;
            int* o = static_cast<int*>(std::realloc(*offsets, sizeof(int) * static_cast<size_t>(cap)));
            if (o == nullptr) return false;
            *offsets = o;
            *capacity = cap;
        }
        text[end] = '\0';
        (*offsets)[n++] = field_start;
        return true;
    };
    for (int i = 0;; ++i) {
        // The byte is saved because record() overwrites text[i] with a NUL, and the end test below
        // must see the original.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ends = c == '\0' || (delimiter == 0 ? std::isspace(c) != 0 : c == static_cast<unsigned char>(delimiter));
        if (ends) {
            // Only an open field is recorded, so runs of delimiters and those at either end give
            // no empty fields: ",,a,b" split at ',' has two.
            if (field_start >= 0) {
                // In white-space mode a field whose last byte is not a printable character is left
                // out.
                bool keep = delimiter != 0 || std::isgraph(static_cast<unsigned char>(text[i - 1]));
                if (keep && !record(i)) return n;
                field_start = -1;
            }
            if (c == '\0') break;
        } else if (field_start < 0) {
            field_start = i;
        }
    }
    return n;
}

namespace {

// Good-suffix table (m entries) followed by the bad-character table (256 entries).
int* bm_prepare(const unsigned char* x, int m)
{
    int* tables = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(m + 256)));
    if (tables == nullptr) return nullptr;
    int* gs = tables;
    int* bc = tables + m;
    for (int i = 0; i < 256; ++i) bc[i] = m;
    // Distance from a byte's last occurrence to the pattern's end. The final position is left out,
    // since it would give distance 0. For "abcab": a = 1, b = 3, c = 2, any other byte 5.
    for (int i = 0; i < m - 1; ++i) bc[x[i]] = m - i - 1;

    int* suff = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(m)));
    if (suff == nullptr) {
        std::free(tables);
        return nullptr;
    }
    // suff[i] is the length of the longest stretch ending at i that is also a suffix of the
    // pattern. The stretch last compared, from g + 1 to f, lets later entries be copied instead of
    // compared again. For "abcab" suff is 0, 2, 0, 0, 5.
    suff[m - 1] = m;
    int f = 0, g = m - 1;
    for (int i = m - 2; i >= 0; --i) {
        if (i > g && suff[i + m - 1 - f] < i - g) {
            suff[i] = suff[i + m - 1 - f];
        } else {
            if (i < g) g = i;
            f = i;
            while (g >= 0 && x[g] == x[g + m - 1 - f]) --g;
            suff[i] = f - g;
        }
    }
    for (int i = 0; i < m; ++i) gs[i] = m;
    // Where a prefix is also a suffix, the pattern can shift until that prefix lies under the
    // matched suffix. Longer prefixes come first, so each entry keeps its smallest such shift.
    for (int i = m - 1, j = 0; i >= 0; --i)
        if (suff[i] == i + 1)
            for (; j < m - 1 - i; ++j)
                if (gs[j] == m) gs[j] = m - 1 - i;
    // Rising i lets the rightmost recurrence, hence the smallest shift, overwrite earlier ones;
    // running this before the prefix loop would break that. "abcab" ends with gs = 3, 3, 3, 5, 1.
    for (int i = 0; i <= m - 2; ++i) gs[m - 1 - suff[i]] = m - 1 - i;
    std::free(suff);
    return tables;
}

}  // namespace

const char* kmemmem(const char* haystack, int n, const char* pattern, int m, int** tables)
{
    if (m <= 0) return haystack;
    if (n < m) return nullptr;
    const unsigned char* x = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(haystack);
    int* prep = (tables && *tables) ? *tables : bm_prepare(x, m);
    if (prep == nullptr) return nullptr;
    if (tables && *tables == nullptr) *tables = prep;
    const int* gs = prep;
    const int* bc = prep + m;
    const char* found = nullptr;
    for (int j = 0; j <= n - m;) {
        int i = m - 1;
        while (i >= 0 && x[i] == y[i + j]) --i;
        if (i < 0) {
            found = haystack + j;
            break;
        }
        // This can be zero or negative when the byte's last occurrence lies right of the mismatch:
        // for "abcab", an 'a' against i = 2 gives 1 - 5 + 1 + 2 = -1. The good-suffix shift is at
        // least 1 (here 3), so taking the larger keeps the search moving forward.
        int bad = bc[y[i + j]] - m + 1 + i;
        j += gs[i] > bad ? gs[i] : bad;
    }
    if (tables == nullptr) std::free(prep);
    return found;
}

const char* kstrstr(const char* text, const char* pattern, int** tables)
{
    return kmemmem(text, static_cast<int>(std::strlen(text)), pattern, static_cast<int>(std::strlen(pattern)), tables);
}

const char* kstrnstr(const char* text, const char* pattern, int n, int** tables)
{
    // Only the pattern is measured, so text needs no NUL, but n bytes of it must be readable.
    return kmemmem(text, n, pattern, static_cast<int>(std::strlen(pattern)), tables);
}
