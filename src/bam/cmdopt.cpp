/*
 * Turns the text of command-line option values into ints, doubles, byte counts and seed/fraction
 * pairs, refusing text that is not wholly a number. The parsers scan by hand and write their
 * results only after the last check, so a refused value leaves the caller's variable as it was.
 * The wrappers that take `who` and `opt` run a parser and pass a refusal to one shared printing
 * function. Operand handling is separate and works through getopt's global state.
 */
#include "bam/cmdopt.h"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of `base` from p on, accumulated into *v (when v is not null) and saturated just above
// INT_MAX + 1 so that a long run cannot overflow; returns the end of the run.
const char* digits(const char* p, int base, long long* v)
{
    for (;; ++p) {
        int d;
        if (is_digit(*p))
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return p;
        // In base 8 the digits 8 and 9 end the run, so the caller finds text left over and refuses
        // "08".
        if (d >= base) return p;
        // The largest value still multiplied is 2^31, so the result stays below 2^36. Once above
        // 2^31 it no longer changes, and the caller's range check refuses it with either sign.
        if (v && *v <= (long long)INT_MAX + 1) *v = *v * base + d;
    }
}

int parse_integer(const char* text, int* out, bool c_notation)
{
    if (!text) return -1;
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int base = 10;
    if (c_notation && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (c_notation && p[0] == '0') {
        // The leading 0 is not skipped: it counts as an octal digit, so "0" alone still has one.
        // After "0x" a hex digit must follow.
        base = 8;
    }
    long long v = 0;
    const char* end = digits(p, base, &v);
    if (end == p || *end != 0) return -1;
    // Negating in long long before the range check lets "-2147483648" through while "2147483648"
    // is refused.
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return -1;
    *out = (int)v;
    return 0;
}

}  // namespace

int cmdopt_parse_int(const char* text, int* out) { return parse_integer(text, out, false); }

int cmdopt_parse_c_int(const char* text, int* out) { return parse_integer(text, out, true); }

int cmdopt_parse_double(const char* text, double* out)
{
    if (!text) return -1;
    // The form is checked by hand: strtod alone would also take blanks, "inf", "nan" and "0x1p3".
    const char* p = text;
    if (*p == '-' || *p == '+') ++p;
    int n_digits = 0;
    while (is_digit(*p)) ++p, ++n_digits;
    if (*p == '.')
        for (++p; is_digit(*p); ++p) ++n_digits;
    if (n_digits == 0) return -1;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '-' || *p == '+') ++p;
        if (!is_digit(*p)) return -1;
        while (is_digit(*p)) ++p;
    }
    if (*p != 0) return -1;
    errno = 0;
    const double v = std::strtod(text, nullptr);
    if (!std::isfinite(v)) return -1;
    *out = v;
    return 0;
}

int cmdopt_parse_size(const char* text, size_t* out)
{
    if (!text || !is_digit(*text)) return -1;
    unsigned long long v = 0;
    const char* p = text;
    for (; is_digit(*p); ++p) {
        // Makes sure that v * 10 + 9 fits, whatever the next digit is.
        if (v > (ULLONG_MAX - 9) / 10) return -1;
        v = v * 10 + (unsigned)(*p - '0');
    }
    int shift = 0;
    if (*p == 'k' || *p == 'K')
        shift = 10;
    else if (*p == 'm' || *p == 'M')
        shift = 20;
    else if (*p == 'g' || *p == 'G')
        shift = 30;
    if (shift) ++p;
    // Comparing with the limit shifted down keeps the shift below from losing high bits. "010M"
    // gives v = 10 and shift = 20, so 10485760.
    if (*p != 0 || v > (unsigned long long)SIZE_MAX >> shift) return -1;
    *out = (size_t)(v << shift);
    return 0;
}

int cmdopt_parse_seed_fraction(const char* text, int* seed, double* fraction)
{
    if (!text) return -1;
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long v = 0;
    const char* int_end = digits(p, 10, &v);
    const bool has_int = int_end != p;
    p = int_end;
    if (*p == '.') ++p;
    // Only the end of the fraction's digits matters here, so there may be any number of them;
    // strtod reads their value below.
    const char* frac_end = digits(p, 10, nullptr);
    if ((!has_int && frac_end == p) || *frac_end != 0) return -1;
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return -1;
    // The fraction is read from the '.' on, or with its sign when there are no integer digits.
    *fraction = std::strtod(has_int ? int_end : text, nullptr);
    *seed = (int)v;
    return 0;
}

int cmdopt_refuse(const char* who, const char* opt, const char* text)
{
    std::fprintf(stderr, "[%s] invalid value '%s' for option %s\n", who, text ? text : "", opt);
    return -1;
}

int cmdopt_int(const char* who, const char* opt, const char* text, int* out)
{
    return cmdopt_parse_int(text, out) == 0 ? 0 : cmdopt_refuse(who, opt, text);
}

int cmdopt_c_int(const char* who, const char* opt, const char* text, int* out)
{
    return cmdopt_parse_c_int(text, out) == 0 ? 0 : cmdopt_refuse(who, opt, text);
}

int cmdopt_double(const char* who, const char* opt, const char* text, double* out)
{
    return cmdopt_parse_double(text, out) == 0 ? 0 : cmdopt_refuse(who, opt, text);
}

int cmdopt_operands(int* argc, char*** argv)
{
    optind = 0;  // a full getopt reset, so that one process may run several commands
    // For "cmd -- -x" getopt stops with optind at 2, so both move by one and "-x" becomes
    // (*argv)[1].
    if (getopt(*argc, *argv, "") != -1) return -1;
    *argc -= optind - 1;
    *argv += optind - 1;
    return 0;
}
