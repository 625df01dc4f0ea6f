#ifndef BAM_SAM_HEADER_H
#define BAM_SAM_HEADER_H

// The SAM header text ('@' lines) parsed into typed lines of two-letter tags, kept in the text's
// order, and the questions the toolkit asks of it. Nothing here is thread-safe on one dictionary
// while it is being changed; reading one dictionary from several threads is safe.

#include <cstdio>
#include <string>
#include <vector>

struct bam_header;

struct sam_header_tag {
    char key[2];        // two blanks for the whole text of a CO line or of a line of unknown type
    std::string value;  // without the key and its colon
};

struct sam_header_line {
    char type[2];                      // HD, SQ, RG, PG, CO or any other two characters
    std::vector<sam_header_tag> tags;  // in line order
};

// One node of the dictionary's list. The dictionary is its first node: `last` is kept there so
// that appending costs constant time (it is NULL on the other nodes). Nodes, lines and values
// belong to the dictionary; pointers into it stay valid until sam_header_free.
struct sam_header_node {
    sam_header_node* next;
    sam_header_node* last;
    sam_header_line data;
};
using sam_header_dict = sam_header_node;

// Text-to-text table; keys and values point into the dictionary it was built from, so it must
// not outlive that dictionary.
struct sam_tbl;

// What the functions below that build a dictionary give when memory ran out.
enum { SAM_HEADER_NO_MEMORY = -2 };

// Parses a header text into *dict. Lines end at "\n", "\r\n" or the end of the text. A type with
// nothing after it is malformed, except a lone @CO: an empty comment, a line without tags.
//    0  *dict the new dictionary (free with sam_header_free), NULL for NULL or an empty text;
//   -1  a malformed line, after one message naming it on standard error; *dict NULL;
//   SAM_HEADER_NO_MEMORY  memory ran out, without a message (the caller says it); *dict NULL.
// A header is parsed whole or not at all: the lines before one that did not fit are never
// returned as the header.
int sam_header_parse_dict(const char* text, sam_header_dict** dict);

// sam_header_parse_dict's dictionary, or NULL for each of its failures.
sam_header_dict* sam_header_parse2(const char* text);

// Gives the header its dictionary (`dict`) parsed from its text, unless it has one. Returns 0,
// also for a text that does not parse (no dictionary then, after the message), or
// SAM_HEADER_NO_MEMORY (no dictionary, no message).
int sam_header_build_dict(bam_header* h);

// Frees every node, line, tag and value. NULL is allowed.
void sam_header_free(sam_header_dict* dict);

// Values of `tag` (first occurrence per line) on every line of `type`, lines without it skipped.
// Returns a new malloc'd array of pointers into the dictionary (the caller frees the array only),
// or NULL when there is none; *count is always written: -1 (and NULL) when memory ran out.
const char** sam_header2list(const sam_header_dict* dict, const char type[2], const char tag[2], int* count);

// Table from the value of `key_tag` to the value of `value_tag` over the lines of `type` that hold
// both (first occurrence of each). A key seen twice prints a message and the later line's value
// replaces the earlier. Never NULL (a NULL dictionary gives an empty table); release it with
// sam_tbl_destroy. Throws std::bad_alloc when memory runs out (nothing is leaked).
sam_tbl* sam_header2tbl(const sam_header_dict* dict, const char type[2], const char key_tag[2],
                        const char value_tag[2]);

// One row per line of `type`, one value pointer (or NULL) per tag of the NULL-terminated `tags`:
// row r, tag k at r * (number of tags) + k. Returns a new malloc'd array (caller frees the array
// only), NULL with *n_rows 0 when there are no rows, or NULL with *n_rows -1 when memory ran out.
const char** sam_header2tbl_n(const sam_header_dict* dict, const char type[2], const char** tags, int* n_rows);

// From `start` on, finds the first line of `type` holding both tags and stores their values in
// *key and *value. Returns the node after that line, or NULL when no line qualified or when the
// line found was the last one; *found (when not NULL) tells these two apart: 1 when a pair was
// stored, 0 when none was. Typical loop:
//   for (node = dict; node; ) { node = sam_header2key_val(node, "RG", "ID", "SM", &k, &v, &f);
//                               if (!f) break; use(k, v); }
const sam_header_node* sam_header2key_val(const sam_header_node* start, const char type[2], const char key_tag[2],
                                          const char value_tag[2], const char** key, const char** value, int* found);

// The value stored for `key`, or NULL.
const char* sam_tbl_get(const sam_tbl* tbl, const char* key);
// Number of entries; 0 for NULL.
int sam_tbl_size(const sam_tbl* tbl);
// Releases the table itself (the texts belong to the dictionary). NULL is allowed.
void sam_tbl_destroy(sam_tbl* tbl);

// Deep copies. sam_header_clone(NULL) returns NULL.
sam_header_dict* sam_header_clone(const sam_header_dict* dict);
// A new copy of one line; release it with sam_header_line_free.
sam_header_line* sam_header_line_clone(const sam_header_line* line);
// Releases a line made by sam_header_line_clone. NULL is allowed.
void sam_header_line_free(sam_header_line* line);

// The dictionary as header text, one "\n"-terminated line per node; a new malloc'd string (the
// caller frees it), empty for NULL.
char* sam_header_write(const sam_header_dict* dict);
// Writes one line in the same form to `fp`.
void print_header_line(FILE* fp, const sam_header_line* line);

// Merges `n` dictionaries into a new one (the inputs are unchanged). Returns NULL for fewer than
// two or when two lines conflict (both lines and a message are then printed on standard error).
sam_header_dict* sam_header_merge(int n, const sam_header_dict** dicts);

// The header's @HD line, for the functions below, is its text's first line when the text is
// longer than three bytes and begins with "@HD"; the line ends at its line break (a "\r" before
// a "\n" is not part of it) or at the text's first NUL. Fields are "\t<tag>:" and their values
// end at the next tab or the end of the line. They read and change the text only: nothing is
// parsed or printed.

// The value of the SO field of the header's @HD line, or "" when there is no @HD line or it has
// no SO field.
std::string sam_header_sort_order(const bam_header* h);

// Sets the field `tag` (two characters, such as "SO" or "GO") of the header text's @HD line to
// `value`: an existing value is replaced unless it already equals `value`, an @HD line without
// the field gets it at its end (before its line break, or before the NULs that may end a BAM
// text), and a text without an @HD line gets "@HD\tVN:1.4\t<tag>:<value>\n" in front.
// Every other byte of the text is kept. Returns 0, or -1 when out of memory (the header is then
// unchanged). The text is replaced with bam_header_replace_text.
int sam_header_set_hd_field(bam_header* h, const char* tag, const char* value);

// Sets SO to `order` (sam_header_set_hd_field) and removes an SS field whose sort order, its
// value up to the first colon, is not `order`: a sub-sort that names another order describes
// an order the records are no longer in. Returns 0, or -1 when out of memory (the header may
// then hold the new SO and still the SS).
int sam_header_set_sort_order(bam_header* h, const char* order);

// The value of the field `tag` (two characters) of the header's @HD line: "" when there is no
// @HD line or no such field.
std::string sam_header_hd_field(const bam_header* h, const char* tag);

// Removes the field `tag` (two characters), with the tab before it, from the header text's @HD
// line; every other byte stays. Returns 1 when it was removed, 0 when there was none, or -1 when
// out of memory (the header is then unchanged).
int sam_header_drop_hd_field(bam_header* h, const char* tag);

// Gives every target of the header's list an @SQ line in its text: each target whose name no
// @SQ line's SN gives gets "@SQ\tSN:<name>\tLN:<length>", in list order, right after the text's
// last @SQ line (or, when it has none, after an @HD first line, or else at the text's start),
// with that line's line break ("\n" or "\r\n"). A last line without its line break gets one.
// Every other byte stays, the NULs that may end a BAM text included. Returns the number of
// lines added (0: the text is unchanged), or -1 when out of memory (the header is unchanged).
int sam_header_add_sq_lines(bam_header* h);

// Replaces the header's targets by the SN/LN pairs of its @SQ lines; parses the text into the
// header's dictionary when it has none (sam_header_build_dict). Returns the number of targets (0
// for a text of two bytes or less, or one that does not parse), -1 (no targets) after
// "[sam_header_parse] parse error: <why>: <the line>\n" for an @SQ line without SN or LN, with
// an LN that is not a number in 0..2^31-1 (the positions of a BAM record are 32-bit signed), or
// with a name an earlier @SQ line has; or SAM_HEADER_NO_MEMORY, without a message, when memory
// ran out (the targets are then not the text's: none, or those the header had).
int sam_header_parse(bam_header* h);

#endif
