#ifndef VCALL_BAM_SMPL_H
#define VCALL_BAM_SMPL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bam/kstring.h"

// Samples and read groups. A sample is named by the SM tag of a read group or, for an input with
// no usable read group, by the input's own name. Samples are numbered in the order their names
// first appear across all inputs; read groups with the same SM value are one sample.
struct sample_table {
    int32_t n;     // number of samples
    int32_t m;     // capacity of names
    char** names;  // names[id] for id 0 to n-1 (owned)
    // "input/ID" or "input" -> sample id. The first mapping of a key wins.
    std::unordered_map<std::string_view, int32_t> rg2id;
    std::unordered_map<std::string_view, int32_t> sm2id;  // sample name -> id; keys view names
    std::deque<std::string> keys;                         // the texts rg2id's keys view
    // input name -> the one sample its keys map to, or -1 when they map to several.
    std::unordered_map<std::string, int32_t> input2id;
};

// Returns a new empty table, released by bam_smpl_destroy.
sample_table* bam_smpl_init();

// Adds the samples of input `fn` from its header text (null for none, as with -R): one sample per
// distinct SM of its "@RG" lines (keys fn/ID), plus the key fn for the one sample when the input
// has exactly one such line; an input without a usable @RG line (both ID and SM on the line) is
// one sample named fn under the key fn. An input added twice adds nothing. The text is only read.
// Returns 0; throws std::bad_alloc when memory runs out (the table stays whole, without the
// sample that did not fit).
int bam_smpl_add(sample_table* sm, const char* fn, const char* txt);

// Returns the sample id of the key fn/rg (rg given; the key is built in the caller's scratch `str`,
// whose buffer the caller keeps and frees) or of the key fn (rg null), or -1 when the key is
// absent or the scratch cannot grow. Does not allocate once `str` is large enough. Concurrent
// lookups with distinct scratch texts are safe while the table does not change.
int bam_smpl_rg2smid(const sample_table* sm, const char* fn, const char* rg, kstring* str);

// Returns the id of the one sample that the keys of input `fn` map to (whatever the number of its
// read groups), or -1 when they map to several samples or `fn` was never added.
int bam_smpl_input_sample(const sample_table* sm, const char* fn);

// Frees the names, the keys, both maps and the table; a null table is ignored.
void bam_smpl_destroy(sample_table* sm);

// Header-line helpers for read-group readers. bam_smpl_next_rg returns the first line at or after
// `p` that begins with "@RG" (p must be at the start of a line), or null. bam_smpl_rg_tag looks
// for the tag (two letters) on the one header line starting at `line`: returns its value, which
// runs to the next TAB, newline or end of text, with its length in *len, or null when the line
// has no such tag. Neither writes to the text.
const char* bam_smpl_next_rg(const char* p);
const char* bam_smpl_rg_tag(const char* line, const char* tag, size_t* len);

#endif
