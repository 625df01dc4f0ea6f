#ifndef BAM_BAM_AUX_H
#define BAM_BAM_AUX_H

// Auxiliary fields of a record, the header's target-name map, region strings and the library of
// a record. A field is addressed by a pointer to its type byte (the byte after its two tag
// characters); the value follows it. Values inside the record are in host order. Every walk over
// the fields is bounded by the record's data and stops at a malformed field (a Z/H text without
// its NUL, a B array running past the end).

#include <cstdint>
#include <vector>

#include "bam/bam.h"

// The one walk over the fields, shared by every reader of them (the getters below, the SAM
// formatter, the byte-order conversion): a field is two tag bytes, a type byte and
// bam_aux_value_size bytes of value, and the next field follows at once. Types compare without
// regard to case: A, C 1 byte; S 2; I, F 4; D 8; Z, H up to and including the NUL; B a subtype
// byte, an int32 count and count elements of bam_aux_array_elem_size bytes; any other type 0.
// Returns the value's size, or -1 when it would run past `end` (a text without its NUL, an
// array longer than the bytes left, a negative count, or a count of elements without size
// beyond the bytes left): the walk stops there.
int64_t bam_aux_value_size(const uint8_t* type, const uint8_t* end);
// Element size of a B array subtype: 1 for c, C, A; 2 for s, S; 4 for i, I, f, F; 0 for any other.
int bam_aux_array_elem_size(uint8_t subtype);

// The first field whose tag equals tag[0], tag[1] exactly; NULL when there is none.
uint8_t* bam_aux_get(const bam1* b, const char tag[2]);
uint8_t* bam_aux_get_core(bam1* b, const char tag[2]);

// Appends tag, type and `len` value bytes (already laid out as stored: a Z/H text with its NUL;
// for B the subtype, the int32 count and the elements) at the end of the data. Returns 0, or -1
// (record unchanged) when the buffer cannot grow.
int bam_aux_append(bam1* b, const char tag[2], char type, int len, const uint8_t* data);

// Removes the field whose type byte is at `s`. Returns 0, or -1 (record unchanged) when `s` does
// not point at a well-formed field of this record.
int bam_aux_del(bam1* b, uint8_t* s);

// Keeps only the field at `s` (NULL: removes every field). Returns 0, or -1 (record unchanged)
// when `s` is not a well-formed field of this record.
int bam_aux_drop_other(bam1* b, uint8_t* s);

// Typed getters. bam_aux2i: the value of a c, C, s, S, i or I field (I reinterpreted as int32);
// 0 for NULL or any other type. The others need a field pointer (not NULL) and return 0 (NULL for
// bam_aux2Z) when the field has another type: f field as float, d as double, A as its character,
// Z or H as a pointer to its text inside the record.
int32_t bam_aux2i(const uint8_t* s);
float bam_aux2f(const uint8_t* s);
double bam_aux2d(const uint8_t* s);
char bam_aux2A(const uint8_t* s);
char* bam_aux2Z(const uint8_t* s);

// Target-name map of the header: built once (a repeated name maps to its later index), keys are
// the header's own names. bam_destroy_header_hash releases it.
void bam_init_header_hash(bam_header* h);
void bam_destroy_header_hash(bam_header* h);
// Index of the target `name`, or -1. Builds the map when it is missing.
int32_t bam_get_tid(bam_header* h, const char* name);
// The same for a name given by pointer and length (it need not be NUL-terminated).
int32_t bam_get_tid_n(bam_header* h, const char* name, size_t len);

// The references of several inputs read together, joined by name: the first header's targets
// in its order, then each later header's targets that no earlier header names, in that header's
// order. Inputs of one genome may list its references in other orders, or not all of them; a
// command reading them side by side reads each record under its own reference's name through
// this list, so a name missing from an input simply has no reads there.
struct bam_target_join {
    bam_header* joined = nullptr;                   // the joined names and lengths, without text
    std::vector<std::vector<int32_t>> to_joined;    // [input][own tid]: the index in `joined`
    std::vector<std::vector<int32_t>> from_joined;  // [input][joined tid]: the input's tid, or -1
    std::vector<int> origin;                        // [joined tid]: the first input naming it
    std::vector<char> same;      // [input]: its list is the joined list's start (tids need no change)
    std::vector<char> in_order;  // [input]: to_joined ascends, so its file order is the joined order
    bam_target_join() = default;
    bam_target_join(const bam_target_join&) = delete;
    bam_target_join& operator=(const bam_target_join&) = delete;
    ~bam_target_join() { bam_header_destroy(joined); }
};

// Joins the target lists of the `n` headers (n >= 1) into *j, replacing what it held. Returns 0;
// -1 when out of memory; -2 when a header gives a reference another length than an earlier
// header does: *clash_input is that header's number and *clash_tid its target, and the joined
// target of that name (bam_get_tid on j->joined) holds the earlier length, with j->origin naming
// the input that gave it; the rest of *j is then incomplete.
int bam_join_targets(int n, bam_header* const* h, bam_target_join* j, int* clash_input, int32_t* clash_tid);

// bam_join_targets of the inputs named names[0 .. n-1], for the command `who`, which reads them
// side by side. Returns 0; -1 when out of memory, with nothing printed (the command says it in
// its own words); -2 after "[<who>] the reference sequence <name> is <len> long in <file> but
// <len> long in <file>\n" for a name two inputs give different lengths, the earlier input's
// length and name first. *j is complete only after 0. Not thread-safe (it writes standard error).
int bam_aux_join_inputs(const char* who, int n, bam_header* const* h, const char* const* names, bam_target_join* j);

// Why input i's file order is not the joined order (j->in_order[i] 0), for a command that must
// then read it through its index. The joined list puts the targets that no earlier input names
// (its own) after every target of the earlier inputs. Returns the first own target (input i's
// tid) that the input lists before a target an earlier input names, when the targets it shares
// with earlier inputs keep their joined order among themselves: that own target is all that is
// out of place. Returns -1 when the shared targets themselves come in another order, and when
// the input is in the joined order.
int32_t bam_aux_target_out_of_place(const bam_target_join* j, int i);

// Parses "name", "name:beg", "name:beg-end" (1-based inclusive, commas allowed) into tid and the
// 0-based half-open [beg, end); a missing or empty end ("name:beg", "name:beg-") is 1 << 29, to
// the end of any reference an index can serve. Returns 0, or -1 for a name that is not
// a target (with a message when the text had a colon and bam_verbose >= 2) or an end before the
// start (tid is then already set). Numbers are digits and commas only and clamp at INT32_MAX.
int bam_parse_region(bam_header* h, const char* str, int* tid, int* beg, int* end);

// Builds what bam_get_library reads, the header's dictionary and its read-group table, unless
// they are built. Returns 0 (a text that does not parse gives an empty table, after its
// message), or -1 when memory ran out (nothing is kept: a later call tries again). A command that
// looks up libraries calls it before its first record and says out of memory on -1.
int bam_get_library_table(bam_header* h);

// The LB of the read group named by the record's RG text field, or NULL (no RG, RG not text, no
// such read group, or no LB); the text belongs to the header. Builds the table on first use as
// bam_get_library_table does, and throws std::bad_alloc when it cannot: never a NULL that would
// say a record of a known read group has no library.
const char* bam_get_library(bam_header* h, const bam1* b);

// A command's per-library entry for b's library, through `cache`, which maps the header's LB
// texts (by address: they stay put while the header lives) to entries, so that a record costs
// one lookup of a pointer. An LB seen for the first time gets make(name), with the name "\t"
// standing for records of no library. Make returns an Entry*. NULL when the header's table
// cannot be built for want of memory (bam_get_library_table).
template <typename Cache, typename Make>
auto bam_library_entry(Cache& cache, bam_header* h, const bam1* b, Make make) -> decltype(make(""))
{
    if (bam_get_library_table(h) < 0) return nullptr;
    const char* lb = bam_get_library(h, b);
    auto it = cache.find(lb);
    if (it != cache.end()) return it->second;
    auto* e = make(lb ? lb : "\t");
    cache.emplace(lb, e);
    return e;
}

#endif
