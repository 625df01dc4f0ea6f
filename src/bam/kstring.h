#ifndef BAM_KSTRING_H
#define BAM_KSTRING_H

#include <cstddef>
#include <cstdint>

// Growable text: length, capacity and a buffer kept NUL-terminated after every append.
// A zeroed kstring is empty and valid. The holder owns `s` and releases it with free();
// nothing in this module frees it. To reuse a buffer set `l` to 0 and keep `s` and `m`.
struct kstring {
    size_t l;  // length without the terminating NUL
    size_t m;  // capacity of s in bytes
    char* s;   // NULL while m is 0
};

// Caller-held state of kstrtok; valid for one text.
struct kstrtok_state {
    uint64_t sep_set[4];    // separator membership bits when there are two or more separators
    int32_t sep_char;       // the single separator byte, or -1 when sep_set is in use
    int32_t finished;       // 1 once the last token has been returned
    const char* token_end;  // the separator ending the current token, or the text's NUL
};

// Appends. Growth rule: when l + n + 1 >= m the capacity becomes the smallest power of two
// greater than l + n + 1. Each returns the new length, or -1 when the grown buffer cannot be
// allocated (the kstring is then unchanged). Not thread-safe on one kstring.
int kappend_bytes(const void* p, size_t n, kstring* ks);
int kappend_text(const char* text, kstring* ks);
int kappend_char(int c, kstring* ks);
// Makes room for n more bytes and the NUL under the growth rule above, for a caller that writes
// them into s + l itself (and then adds them to l). Returns 0, or -1 when the grown buffer
// cannot be allocated (the kstring is then unchanged).
int kreserve(size_t n, kstring* ks);
// Appends a 32-bit value in decimal; INT32_MIN prints all eleven characters.
int kputw(int32_t value, kstring* ks);

// printf-style append. Returns the number of characters appended, or -1 on a formatting or
// allocation failure (the kstring then keeps its old text).
int ksprintf(kstring* ks, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Tokenizer. kstrtok(text, seps, st) starts on a new text and returns its first token;
// kstrtok(NULL, NULL, st) returns the next token, or NULL once the last one was returned.
// Tokens point into the caller's text and are not NUL-terminated: st->token_end marks the end.
// kstrtok(NULL, seps, st) changes the separators for the rest of the current text.
const char* kstrtok(const char* text, const char* seps, kstrtok_state* st);

// Splits `text` in place into fields separated by `delimiter` (0: white space), writing a NUL
// at each field's end and each field's start offset into *offsets, grown through *capacity
// (0, then 2, then doubling; the caller frees *offsets). Returns the number of fields.
int ksplit_core(char* text, int delimiter, int* capacity, int** offsets);

// Boyer-Moore search of the m-byte pattern in the first n bytes of haystack. Returns the first
// occurrence or NULL. `tables`: NULL builds and frees the tables within the call; a slot holding
// NULL receives freshly built tables (the caller frees them); a slot holding tables reuses them,
// which is only valid for the pattern they were built for.
const char* kmemmem(const char* haystack, int n, const char* pattern, int m, int** tables);
const char* kstrstr(const char* text, const char* pattern, int** tables);
const char* kstrnstr(const char* text, const char* pattern, int n, int** tables);

#endif
