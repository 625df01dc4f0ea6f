#ifndef BAM_CMDOPT_H
#define BAM_CMDOPT_H

#include <cstddef>

// Reading a command's option values and operands, so that every command refuses a value alike.
//
// A value is a number only when the whole text is one: no blanks before or after, nothing left
// over, and within the range of the result. "9x", "", " 9", "abc" and "2147483648" are refused
// where atoi would have read 9, 0, 9, 0 and something undefined. None of these functions keeps
// state; all are thread-safe.

// Decimal integer: an optional sign and one or more decimal digits ("-1", "+7", "010" is 10).
// Returns 0 with *out set, or -1 with *out unchanged (a null text is refused).
int cmdopt_parse_int(const char* text, int* out);

// Integer in C notation, as FLAG masks are written: an optional sign, then "0x"/"0X" and hex
// digits, or "0" and octal digits, or decimal digits ("0x400", "02000", "1024" are all 1024).
// Returns 0 with *out set, or -1 with *out unchanged.
int cmdopt_parse_c_int(const char* text, int* out);

// Decimal floating-point number: an optional sign, digits with at most one '.', at least one
// digit, and an optional exponent ('e' or 'E', an optional sign, digits): "0.5", ".5", "3.",
// "-2", "1e-3". Infinities, NaN and hexadecimal floats are refused, and so is a value that
// overflows a double. Returns 0 with *out set, or -1 with *out unchanged.
int cmdopt_parse_double(const char* text, double* out);

// A size in bytes: decimal digits with an optional suffix K, M or G (either case) for 2^10, 2^20
// or 2^30 ("010M" is 10 MiB). No sign, base prefix or blank. Returns 0 with *out set, or -1 with
// *out unchanged, also for a size beyond size_t.
int cmdopt_parse_size(const char* text, size_t* out);

// A seed and a fraction written as one decimal number, "<seed>.<fraction digits>": an optional
// sign, digits, then optionally '.' and digits, with at least one digit ("42.1", "0.25", ".5",
// "3", "-1.5"); no exponent, blank or other character. The seed is the signed integer part
// (0 without digits before the '.'), the fraction the part from the '.' on (0 without one; with
// no integer digits the sign is the fraction's: "-.5" is seed 0, fraction -0.5). Returns 0 with
// both set, or -1 with both unchanged, also for a seed beyond int.
int cmdopt_parse_seed_fraction(const char* text, int* seed, double* fraction);

// Prints the one refusal line "[<who>] invalid value '<text>' for option <opt>\n" on standard
// error (opt as the user types it: "-q", "--rf") and returns -1.
int cmdopt_refuse(const char* who, const char* opt, const char* text);

// The parsers above for one option value: on a refused value the refusal line is printed.
// Each returns 0 with *out set, or -1 with *out unchanged after the line.
int cmdopt_int(const char* who, const char* opt, const char* text, int* out);
int cmdopt_c_int(const char* who, const char* opt, const char* text, int* out);
int cmdopt_double(const char* who, const char* opt, const char* text, double* out);

// The start of a command that takes no options, only operands: runs getopt over the arguments
// with no option letters (from a full reset), so that a word starting with '-' other than "-"
// itself is refused with getopt's own line, while "--" ends the options and lets operands start
// with '-'. On success shifts *argc and *argv so that the operands begin at (*argv)[1] (the word
// in (*argv)[0] is then the command word or the "--"; the command must not read it) and returns
// 0; returns -1 after getopt's line when an option was given.
int cmdopt_operands(int* argc, char*** argv);

#endif
