/*
 * Parses the text of a SAM header into a linked list of lines with their tags, and looks up,
 * merges, writes and edits such headers. parse_line checks one line and append_line adds it to the
 * list; the lists and tables built from it hold pointers into its strings, so they must not
 * outlive it. sam_header_parse goes on from the list to fill the header's target arrays. The
 * functions for @HD fields and missing @SQ lines work on the raw text instead: they find byte
 * offsets, build a new text and hand it to bam_header_replace_text, after which views into the old
 * text are no longer used.
 */
#include "bam/sam_header.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bam/bam.h"

// Keys are views of the tag values in the dictionary and values point into its strings, so nothing
// is copied and the dictionary must stay alive and unchanged while the table is used.
struct sam_tbl {
    std::unordered_map<std::string_view, const char*> map;
};

namespace {

// The loops over `required` and `optional` stop at the NULL. The RG row fills all 12 places of
// `optional` with 11 tags and its NULL, so one more tag there needs a larger array.
struct type_rule {
    const char* type;
    const char* required[3];  // NULL-terminated
    const char* optional[12];
    const char* unique;  // NULL when the type has none
};

// Looked up in this order. A type with required or optional tags is read as XY:value fields;
// CO (no tags at all) and unknown types keep the whole text of the line.
const type_rule type_rules[] = {
    {"HD", {"VN", nullptr}, {"SO", "GO", nullptr}, nullptr},
    {"SQ", {"SN", "LN", nullptr}, {"AS", "M5", "UR", "SP", nullptr}, "SN"},
    {"RG", {"ID", nullptr}, {"CN", "DS", "DT", "FO", "KS", "LB", "PG", "PI", "PL", "PU", "SM", nullptr}, "ID"},
    {"PG", {"ID", nullptr}, {"VN", "CL", nullptr}, nullptr},
    {"CO", {nullptr}, {nullptr}, nullptr},
};

// Compares exactly two characters and needs no terminator, as the type and key fields are bare
// pairs of characters.
bool same2(const char* a, const char* b) { return a[0] == b[0] && a[1] == b[1]; }

const type_rule* find_rule(const char type[2])
{
    for (const type_rule& r : type_rules)
        if (same2(r.type, type)) return &r;
    return nullptr;
}

bool has_tag_list(const type_rule* r) { return r && (r->required[0] || r->optional[0]); }

// Returns the first tag with this key, so when a line repeats a tag the earlier one counts.
const sam_header_tag* find_tag(const sam_header_line& line, const char key[2])
{
    for (const sam_header_tag& t : line.tags)
        if (same2(t.key, key)) return &t;
    return nullptr;
}

// Counts the tabs starting at p.
size_t count_tabs(const std::string& s, size_t p)
{
    size_t n = 0;
    while (p + n < s.size() && s[p + n] == '\t') ++n;
    return n;
}

bool fail_tabs(const std::string& s, size_t n)
{
    std::fprintf(stderr, "[sam_header_line_parse] multiple tabs on line [%s] (%d)\n", s.c_str(), (int)n);
    return false;
}

// Splits one line, given without its line break, into `out`. For "@SQ\tSN:chr1\tLN:100" the fields
// start at offset 4; the first ends at the tab at 11, giving key SN and value "chr1", and the next
// starts at 12. On false a message has been printed and `out` may be partly filled, so the caller
// drops it.
bool parse_line(const std::string& s, sam_header_line& out)
{
    if (s.empty() || s[0] != '@') {
        std::fprintf(stderr, "[sam_header_line_parse] expected '@', got [%s]\n", s.c_str());
        return false;
    }
    // Exactly three characters pass here, so that a bare type reaches the tab count below, where
    // @CO is accepted and other types are refused.
    if (s.size() < 3 || (s.size() > 3 && s[3] != '\t')) {
        std::fprintf(stderr,
                     "[sam_header_line_parse] expected '@XY', got [%s]\nHint: The header tags must be "
                     "tab-separated.\n",
                     s.c_str());
        return false;
    }
    out.type[0] = s[1];
    out.type[1] = s[2];
    size_t p = 3;
    size_t n = count_tabs(s, p);
    // A lone @CO is a comment with nothing to say, as "@CO\t" is: refusing it would drop every
    // other line of the header with it, the @SQ lines too.
    if (n == 0 && same2(out.type, "CO")) return true;
    if (n == 0) return fail_tabs(s, 0);
    p += n;
    if (p == s.size()) return true;  // type and tab(s) only: no tags
    // Tested after the end of the line, so "@CO\t\t" is accepted while two tabs in front of a
    // field are not.
    if (n > 1) return fail_tabs(s, n);

    if (!has_tag_list(find_rule(out.type))) {
        // The rest of the line, tabs included, becomes one value under a key of two blanks.
        // write_line knows that key and leaves out the "XY:" part, so the text comes back as it
        // was.
        out.tags.push_back(sam_header_tag{{' ', ' '}, s.substr(p)});
        return true;
    }
    while (p < s.size()) {
        size_t e = s.find('\t', p);
        if (e == std::string::npos) e = s.size();
        // Three bytes are the least a field can have: "SM:" gives an empty value, while "SM" is
        // refused.
        if (e - p < 3) {
            std::fprintf(stderr, "[sam_header_line_parse] tag without value on line [%s]\n", s.c_str());
            return false;
        }
        sam_header_tag tag{{s[p], s[p + 1]}, s.substr(p + 3, e - p - 3)};
        // A repeated tag is reported but kept: find_tag goes on returning the first, and
        // write_line writes both.
        if (find_tag(out, tag.key))
            std::fprintf(stderr, "The tag '%c%c' present (at least) twice on line [%s]\n", tag.key[0], tag.key[1],
                         s.c_str());
        out.tags.push_back(std::move(tag));
        p = e;
        n = count_tabs(s, p);
        p += n;
        if (p == s.size()) break;  // tabs at the end of a line are ignored
        if (n > 1) return fail_tabs(s, n);
    }
    return true;
}

// Appends a node holding `line` at the end of the list headed by *head.
void append_line(sam_header_dict** head, sam_header_line&& line)
{
    // Only the head's `last` is kept up to date, which makes appending constant time. In later
    // nodes it stays NULL, so a node from the middle cannot serve as the head of a list for
    // appending.
    sam_header_node* node = new sam_header_node{nullptr, nullptr, std::move(line)};
    if (!*head) {
        node->last = node;
        *head = node;
    } else {
        (*head)->last->next = node;
        (*head)->last = node;
    }
}

// The reverse of parse_line, except that tabs at the end of a line are not restored. The line
// break is added here.
void write_line(std::string& out, const sam_header_line& line)
{
    out += '@';
    out.append(line.type, 2);
    for (const sam_header_tag& t : line.tags) {
        out += '\t';
        if (!(t.key[0] == ' ' && t.key[1] == ' ')) {
            out.append(t.key, 2);
            out += ':';
        }
        out += t.value;
    }
    out += '\n';
}

// Callers get memory from malloc, to be released with free, or NULL when there is none. The extra
// byte copies the terminator.
char* malloc_copy(const std::string& s)
{
    char* r = static_cast<char*>(std::malloc(s.size() + 1));
    if (r) std::memcpy(r, s.c_str(), s.size() + 1);
    return r;
}

// What merging does with a pair of lines: equal needs nothing, different keeps both, subset adds
// the missing tags to the line already there, and conflict ends the merge.
enum class line_cmp { equal, different, conflict, subset };

// Compares two lines of the same type; `r` must not be NULL, which sam_header_merge ensures by
// skipping unknown types first. Tags that are in neither list of the rule take no part.
line_cmp compare_lines(const sam_header_line& a, const sam_header_line& b, const type_rule* r)
{
    if (same2(a.type, "CO")) {
        const std::string* ta = a.tags.empty() ? nullptr : &a.tags[0].value;
        const std::string* tb = b.tags.empty() ? nullptr : &b.tags[0].value;
        bool eq = (!ta && !tb) || (ta && tb && *ta == *tb);
        return eq ? line_cmp::equal : line_cmp::different;
    }
    if (r->unique) {
        const sam_header_tag* ua = find_tag(a, r->unique);
        const sam_header_tag* ub = find_tag(b, r->unique);
        // Without the identifying tag on both sides there is no telling whether the lines describe
        // the same thing.
        if (!ua || !ub) return line_cmp::conflict;
        // Another identifier means another entry, whatever the remaining tags say: SN:chr1 and
        // SN:chr2 are two references, not a conflict.
        if (ua->value != ub->value) return line_cmp::different;
    }
    bool subset = false;
    for (const char* const* k = r->required; *k; ++k) {
        const sam_header_tag* ta = find_tag(a, *k);
        const sam_header_tag* tb = find_tag(b, *k);
        if (!ta && !tb) return line_cmp::conflict;
        if (ta && tb && ta->value != tb->value) return line_cmp::conflict;
        // The result is subset whichever side lacks the tag; the merge then copies just what its
        // own line misses, which may be nothing.
        if (!ta || !tb) subset = true;
    }
    for (const char* const* k = r->optional; *k; ++k) {
        const sam_header_tag* ta = find_tag(a, *k);
        const sam_header_tag* tb = find_tag(b, *k);
        // A tag missing on both sides is fine here, unlike a required one. "SN:chr1 LN:100"
        // against the same with an M5 is a subset; two different M5 values are a conflict.
        if (ta && tb && ta->value != tb->value) return line_cmp::conflict;
        if ((ta == nullptr) != (tb == nullptr)) subset = true;
    }
    return subset ? line_cmp::subset : line_cmp::equal;
}

}  // namespace

// All or nothing: *dict is set only when every line parsed, and stays NULL on failure. Missing or
// empty text also gives NULL, but with result 0, so the result is what tells the cases apart.
int sam_header_parse_dict(const char* text, sam_header_dict** dict)
{
    *dict = nullptr;
    if (!text || !*text) return 0;
    sam_header_dict* head = nullptr;
    try {
        std::string buf;  // reused for every line
        const char* p = text;
        while (*p) {
            const char* e = p;
            while (*e && *e != '\n' && *e != '\r') ++e;
            buf.assign(p, e);
            sam_header_line line{};
            // An empty line in the middle of the text ends up here as an empty string and is
            // refused. The line break at the very end makes no such line, as the loop stops at the
            // NUL.
            if (!parse_line(buf, line)) {
                sam_header_free(head);
                return -1;
            }
            append_line(&head, std::move(line));
            if (*e == '\r' && e[1] != '\n') {
                // A lone carriage return starts a line of its own, which cannot be a header line.
                sam_header_line bad{};
                // Called for its message alone; the result is known to be false.
                parse_line(std::string(1, '\r'), bad);
                sam_header_free(head);
                return -1;
            }
            // Steps over "\r\n" as two bytes and "\n" as one, and stays on the NUL at the end so
            // that the loop stops.
            p = *e == '\r' ? e + 2 : (*e ? e + 1 : e);
        }
    } catch (const std::bad_alloc&) {
        // The lines before the one that did not fit would pass for the whole header: a read
        // group or reference after it would be missing without a word.
        sam_header_free(head);
        return SAM_HEADER_NO_MEMORY;
    }
    *dict = head;
    return 0;
}

// NULL here can mean empty text, a malformed line or no memory; sam_header_parse_dict keeps them
// apart.
sam_header_dict* sam_header_parse2(const char* text)
{
    sam_header_dict* dict = nullptr;
    sam_header_parse_dict(text, &dict);
    return dict;
}

// Parses the text once and keeps the list in h->dict. Only a lack of memory is an error: malformed
// text has been reported on stderr and gives 0 with `dict` still NULL, so callers see no lines and
// a later call parses it again.
int sam_header_build_dict(bam_header* h)
{
    if (h->dict) return 0;
    return sam_header_parse_dict(h->text, &h->dict) == SAM_HEADER_NO_MEMORY ? SAM_HEADER_NO_MEMORY : 0;
}

// Frees the nodes with their strings, which ends the life of every pointer taken from the list by
// the lookup functions.
void sam_header_free(sam_header_dict* dict)
{
    while (dict) {
        sam_header_node* next = dict->next;
        delete dict;
        dict = next;
    }
}

// Collects one value per matching line, in header order; lines without the tag are skipped. The
// caller frees the array but not the strings, which belong to `dict`. NULL comes with a count of 0
// when nothing matched and -1 when memory ran out. The array grows from 4 to 8, 16 and so on.
const char** sam_header2list(const sam_header_dict* dict, const char type[2], const char tag[2], int* count)
{
    const char** out = nullptr;
    int n = 0, m = 0;
    for (const sam_header_node* node = dict; node; node = node->next) {
        if (!same2(node->data.type, type)) continue;
        const sam_header_tag* t = find_tag(node->data, tag);
        if (!t) continue;
        if (n == m) {
            int nm = m ? 2 * m : 4;
            auto* grown = static_cast<const char**>(std::realloc(out, sizeof(*out) * nm));
            if (!grown) {
                std::free(out);
                *count = -1;
                return nullptr;
            }
            out = grown;
            m = nm;
        }
        out[n++] = t->value.c_str();
    }
    *count = n;
    return out;
}

// A NULL dictionary gives an empty table, not NULL. Running out of memory throws std::bad_alloc
// out of this function instead of giving a result.
sam_tbl* sam_header2tbl(const sam_header_dict* dict, const char type[2], const char key_tag[2], const char value_tag[2])
{
    std::unique_ptr<sam_tbl> tbl(new sam_tbl);  // not leaked when the map cannot grow
    for (const sam_header_node* node = dict; node; node = node->next) {
        if (!same2(node->data.type, type)) continue;
        const sam_header_tag* k = find_tag(node->data, key_tag);
        const sam_header_tag* v = find_tag(node->data, value_tag);
        if (!k || !v) continue;
        auto ins = tbl->map.emplace(std::string_view(k->value), v->value.c_str());
        if (!ins.second) {
            std::fprintf(stderr, "[sam_header_lookup_table] They key %s not unique.\n", k->value.c_str());
            // The last line with a given key wins, although the key's view still points into the
            // first one.
            ins.first->second = v->value.c_str();
        }
    }
    return tbl.release();
}

// Builds a table with one row per matching line and one column per entry of the NULL-terminated
// `tags`, stored row by row: with 3 tags, row 2 and tag 1 are at index 2 * 3 + 1 = 7. A tag the
// line lacks gives a NULL cell, so rows keep their width. The strings stay with `dict`; the array
// is the caller's to free.
const char** sam_header2tbl_n(const sam_header_dict* dict, const char type[2], const char** tags, int* n_rows)
{
    *n_rows = 0;
    if (!dict || !tags) return nullptr;
    int n_tags = 0;
    while (tags[n_tags]) ++n_tags;
    const char** out = nullptr;
    int rows = 0;
    for (const sam_header_node* node = dict; node; node = node->next) {
        if (!same2(node->data.type, type)) continue;
        // The added byte keeps the size above zero when `tags` is empty, as realloc with size 0
        // may return NULL and be taken for a failure.
        auto* grown = static_cast<const char**>(std::realloc(out, sizeof(*out) * (size_t)(rows + 1) * n_tags + 1));
        if (!grown) {
            std::free(out);
            *n_rows = -1;
            return nullptr;
        }
        out = grown;
        for (int k = 0; k < n_tags; ++k) {
            const sam_header_tag* t = find_tag(node->data, tags[k]);
            out[rows * n_tags + k] = t ? t->value.c_str() : nullptr;
        }
        ++rows;
    }
    *n_rows = rows;
    return out;
}

// One step of a walk: finds the next line holding both tags and returns the node after it, to be
// passed as `start` next time. A match in the last node also returns NULL, so `found` is what ends
// a loop. Without a match *key and *value are not touched.
const sam_header_node* sam_header2key_val(const sam_header_node* start, const char type[2], const char key_tag[2],
                                          const char value_tag[2], const char** key, const char** value, int* found)
{
    if (found) *found = 0;
    for (const sam_header_node* node = start; node; node = node->next) {
        if (!same2(node->data.type, type)) continue;
        const sam_header_tag* k = find_tag(node->data, key_tag);
        const sam_header_tag* v = find_tag(node->data, value_tag);
        if (!k || !v) continue;
        *key = k->value.c_str();
        *value = v->value.c_str();
        if (found) *found = 1;
        return node->next;
    }
    return nullptr;
}

const char* sam_tbl_get(const sam_tbl* tbl, const char* key)
{
    if (!tbl || !key) return nullptr;
    auto it = tbl->map.find(std::string_view(key));
    return it == tbl->map.end() ? nullptr : it->second;
}

int sam_tbl_size(const sam_tbl* tbl) { return tbl ? (int)tbl->map.size() : 0; }

void sam_tbl_destroy(sam_tbl* tbl) { delete tbl; }

// The copy owns its strings and comes from new, so it goes back through sam_header_line_free and
// not free.
sam_header_line* sam_header_line_clone(const sam_header_line* line) { return new sam_header_line(*line); }

void sam_header_line_free(sam_header_line* line) { delete line; }

sam_header_dict* sam_header_clone(const sam_header_dict* dict)
{
    sam_header_dict* head = nullptr;
    for (const sam_header_node* node = dict; node; node = node->next) append_line(&head, sam_header_line(node->data));
    return head;
}

// An empty list gives an allocated empty string; NULL means that the final copy could not be
// allocated.
char* sam_header_write(const sam_header_dict* dict)
{
    std::string out;
    for (const sam_header_node* node = dict; node; node = node->next) write_line(out, node->data);
    return malloc_copy(out);
}

void print_header_line(FILE* fp, const sam_header_line* line)
{
    std::string out;
    write_line(out, *line);
    std::fputs(out.c_str(), fp);
}

// Merges into a copy of the first dictionary, leaving the inputs as they are. Each further line is
// compared with those of its type gathered so far, and lines without a counterpart go to the end.
// NULL results from fewer than two inputs, a conflict, or a result without lines.
sam_header_dict* sam_header_merge(int n, const sam_header_dict** dicts)
{
    if (n < 2) return nullptr;
    sam_header_dict* out = sam_header_clone(dicts[0]);
    for (int i = 1; i < n; ++i) {
        for (const sam_header_node* node = dicts[i]; node; node = node->next) {
            const sam_header_line& line = node->data;
            const type_rule* r = find_rule(line.type);
            if (!r) {
                std::fprintf(stderr, "[sam_header_compare_lines] Unknown type [%c%c]\n", line.type[0], line.type[1]);
                // Skipped just in the second and later inputs; lines of unknown type in the first
                // are already part of the copy.
                continue;
            }
            bool placed = false;
            for (sam_header_node* have = out; have && !placed; have = have->next) {
                if (!same2(have->data.type, line.type)) continue;
                switch (compare_lines(have->data, line, r)) {
                case line_cmp::conflict:
                    print_header_line(stderr, &have->data);
                    print_header_line(stderr, &line);
                    std::fprintf(stderr, "Conflicting lines, cannot merge the headers.\n");
                    sam_header_free(out);
                    return nullptr;
                case line_cmp::equal: placed = true; break;
                case line_cmp::subset:
                    // Adds what is missing and overwrites nothing: the tags both lines have were
                    // found to agree, as far as the rule names them.
                    for (const sam_header_tag& t : line.tags)
                        if (!find_tag(have->data, t.key)) have->data.tags.push_back(t);
                    placed = true;
                    break;
                // Not yet settled: a later line in the result may still match, and only when none
                // does is the line appended.
                case line_cmp::different: break;
                }
            }
            if (!placed) append_line(&out, sam_header_line(line));
        }
    }
    return out;
}

namespace {

int parse_targets(bam_header* h)
{
    // The old targets go first, so every failure below leaves a header without targets rather than
    // with those of an earlier text.
    if (bam_header_replace_targets(h, 0, nullptr, nullptr) < 0) return SAM_HEADER_NO_MEMORY;
    if (h->l_text <= 2) return 0;
    if (sam_header_build_dict(h) < 0) return SAM_HEADER_NO_MEMORY;
    std::vector<std::string> names;
    std::vector<uint32_t> lens;
    std::unordered_map<std::string, size_t> seen;
    // A reference list with a hole or a repeat would point records at the wrong sequence.
    auto bad_line = [](const char* why, const sam_header_line& line) {
        std::string text = "@SQ";
        for (const sam_header_tag& t : line.tags) text += '\t' + std::string(t.key, 2) + ':' + t.value;
        std::fprintf(stderr, "[sam_header_parse] parse error: %s: %s\n", why, text.c_str());
        return -1;
    };
    for (const sam_header_node* node = h->dict; node; node = node->next) {
        const sam_header_line& line = node->data;
        if (line.type[0] != 'S' || line.type[1] != 'Q') continue;
        const sam_header_tag* sn = nullptr;
        const sam_header_tag* ln = nullptr;
        for (const sam_header_tag& t : line.tags) {
            if (!sn && t.key[0] == 'S' && t.key[1] == 'N') sn = &t;
            if (!ln && t.key[0] == 'L' && t.key[1] == 'N') ln = &t;
        }
        if (!sn) return bad_line("@SQ line without SN", line);
        if (!ln) return bad_line("@SQ line without LN", line);
        char* end = nullptr;
        // strtoll reports overflow only through errno and never clears it, so an old ERANGE would
        // make a good length look bad.
        errno = 0;
        const long long len = std::strtoll(ln->value.c_str(), &end, 10);
        // Positions are 32-bit signed, so no longer reference can be read back from BAM.
        if (ln->value.empty() || *end || errno == ERANGE || len < 0 || len > (long long)INT32_MAX)
            return bad_line("@SQ line with an invalid LN", line);
        // emplace leaves an existing name alone and reports that it did, which makes it the test
        // for duplicates as well.
        if (!seen.emplace(sn->value, names.size()).second) return bad_line("duplicated sequence name", line);
        names.push_back(sn->value);
        lens.push_back((uint32_t)len);
    }
    // The pointers are taken once `names` is complete: while it grows its strings move, and short
    // ones carry their characters with them, which would leave earlier pointers dangling.
    std::vector<const char*> ptrs;
    ptrs.reserve(names.size());
    for (const std::string& n : names) ptrs.push_back(n.c_str());
    if (bam_header_replace_targets(h, (int32_t)names.size(), ptrs.data(), lens.data()) < 0) return SAM_HEADER_NO_MEMORY;
    return h->n_targets;
}

}  // namespace

// Returns the number of targets, -1 for a malformed @SQ line, or SAM_HEADER_NO_MEMORY. The
// containers used on the way report a shortage by throwing, which is turned into that code here.
int sam_header_parse(bam_header* h)
{
    try {
        return parse_targets(h);
    } catch (const std::bad_alloc&) {
        return SAM_HEADER_NO_MEMORY;  // the targets are still none: they are set last
    }
}

namespace {

// The @HD first line of the header text, the one home of what such a line is: a text of more
// than three bytes that begins with "@HD" holds it, up to its line break ("\n", a "\r" before
// it left out) or its first NUL (a BAM text may end in NULs, and no reader sees past them). An
// empty view when there is none.
std::string_view hd_line(const bam_header* h)
{
    if (!h || !h->text || h->l_text <= 3 || std::strncmp(h->text, "@HD", 3) != 0) return {};
    const std::string_view text(h->text, strnlen(h->text, h->l_text));
    std::string_view line = text.substr(0, text.find('\n'));
    // back() is valid because the line holds at least the "@HD" tested above.
    if (line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Where the field `tag` starts in the @HD line (at its tab) and its length up to the next tab,
// or npos.
std::pair<size_t, size_t> hd_field(std::string_view line, const char* tag)
{
    // Room for the tab, two letters, the colon and the terminator. Searching with the leading tab
    // keeps the tag from matching inside a value. In "@HD\tVN:1.4\tSO:coordinate" the field SO is
    // found at 10 with length 14, so its value starts at 10 + 4 and has 14 - 4 = 10 characters.
    char field[5];  // "\t" tag ":"
    std::snprintf(field, sizeof field, "\t%.2s:", tag);
    const size_t at = line.find(field);
    if (at == std::string_view::npos) return {at, 0};
    const size_t next = line.find('\t', at + 1);
    return {at, (next == std::string_view::npos ? line.size() : next) - at};
}

}  // namespace

// A missing field and one with an empty value both give "".
std::string sam_header_hd_field(const bam_header* h, const char* tag)
{
    const std::string_view line = hd_line(h);
    const auto f = hd_field(line, tag);
    if (f.first == std::string_view::npos) return "";
    return std::string(line.substr(f.first + 4, f.second - 4));
}

std::string sam_header_sort_order(const bam_header* h) { return sam_header_hd_field(h, "SO"); }

int sam_header_drop_hd_field(bam_header* h, const char* tag)
{
    // The @HD line starts the text, so offsets within the line are also offsets into h->text.
    const auto f = hd_field(hd_line(h), tag);
    if (f.first == std::string_view::npos) return 0;
    try {
        std::string text(h->text, h->l_text);
        // The field goes together with the tab in front of it, so its neighbours stay one tab
        // apart: dropping VN from "@HD\tVN:1.4\tSO:coordinate" leaves "@HD\tSO:coordinate".
        text.erase(f.first, f.second);
        return bam_header_replace_text(h, text.data(), text.size()) < 0 ? -1 : 1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Adds an @SQ line for each target that the text does not name, in target order, and returns how
// many were added or -1. One pass notes the names present and where the last @SQ line ends; the
// new lines go in there, so the text already present keeps its order.
int sam_header_add_sq_lines(bam_header* h)
{
    try {
        const char* raw = h->text ? h->text : "";
        const size_t len = h->text ? h->l_text : 0;
        const std::string_view text(raw, strnlen(raw, len));
        // The keys are views of the header text, so the map is valid only until the text is
        // replaced, which happens last.
        std::unordered_map<std::string_view, bool> named;
        size_t after_sq = std::string_view::npos;  // just past the last @SQ line and its line break
        std::string_view eol = "\n";
        for (size_t at = 0; at < text.size();) {
            const size_t nl = text.find('\n', at);
            const size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::string_view line = text.substr(at, end - at);
            const bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.remove_suffix(1);
            if (line.compare(0, 4, "@SQ\t") == 0) {
                // hd_field works on this line too, since @SQ fields have the same tab, tag and
                // colon form.
                const auto f = hd_field(line, "SN");
                if (f.first != std::string_view::npos) named[line.substr(f.first + 4, f.second - 4)] = true;
                after_sq = nl == std::string_view::npos ? end : nl + 1;
                // The new lines take the line ending of the @SQ line they follow, so a text with
                // "\r\n" there goes on in the same way.
                eol = cr ? "\r\n" : "\n";
            }
            at = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        std::string add;
        int added = 0;
        for (int32_t t = 0; t < h->n_targets; ++t) {
            if (named.count(h->target_name[t])) continue;
            add += "@SQ\tSN:";
            add += h->target_name[t];
            add += "\tLN:" + std::to_string(h->target_len[t]);
            add += eol;
            ++added;
        }
        if (!added) return 0;
        size_t pos = after_sq;
        if (pos == std::string_view::npos) {
            // Without @SQ lines the new ones go to the front, but behind an @HD line, which has to
            // stay the first line of a header.
            pos = 0;
            if (text.compare(0, 3, "@HD") == 0) {
                const size_t nl = text.find('\n');
                pos = nl == std::string_view::npos ? text.size() : nl + 1;
            }
        }
        // The line before the new ones ends at the text's end without its line break.
        if (pos == text.size() && pos > 0 && text.back() != '\n') add.insert(0, eol);
        // All `len` bytes are copied, not just those up to the first NUL, so padding stays behind
        // the inserted lines. The position lies within the part before the NUL, where readers see
        // them.
        std::string out(raw, len);
        out.insert(pos, add);
        return bam_header_replace_text(h, out.data(), out.size()) < 0 ? -1 : added;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Each case comes down to one cut and one insertion: replace the value of an existing field,
// append the field to the @HD line, or put a new @HD line in front of the text.
int sam_header_set_hd_field(bam_header* h, const char* tag, const char* value)
{
    const size_t vlen = std::strlen(value);
    const char* text = h->text ? h->text : "";
    const size_t len = h->text ? h->l_text : 0;
    size_t cut_beg = 0, cut_end = 0;  // the bytes [cut_beg, cut_end) are replaced by `insert`
    std::string insert;
    char field[5];  // "\t" tag ":"
    std::snprintf(field, sizeof field, "\t%.2s:", tag);
    const std::string_view line = hd_line(h);
    if (!line.empty()) {
        const auto f = hd_field(line, tag);
        if (f.first != std::string_view::npos) {
            const std::string_view old = line.substr(f.first + 4, f.second - 4);
            // The value is already there, so the text is left alone and nothing is allocated for a
            // new one.
            if (old.size() == vlen && std::memcmp(old.data(), value, vlen) == 0) return 0;
            // Just the value is cut; tab, tag and colon stay. With "@HD\tVN:1.4\tSO:unsorted" the
            // field is at 10 with length 12, so the bytes from 14 to 22 make way for the new
            // value.
            cut_beg = f.first + 4;
            cut_end = f.first + f.second;
            insert = value;
        } else {
            // The line's view ends before its line break, "\r" included, so the new field lands in
            // front of both.
            cut_beg = cut_end = line.size();
            insert = std::string(field) + value;
        }
    } else {
        insert = std::string("@HD\tVN:1.4") + field + value + "\n";
    }
    try {
        std::string text_out;
        text_out.reserve(len - (cut_end - cut_beg) + insert.size());
        text_out.append(text, cut_beg);
        text_out += insert;
        text_out.append(text + cut_end, len - cut_end);
        return bam_header_replace_text(h, text_out.data(), text_out.size());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Sets SO and then drops an SS field that belongs to another order. The @HD line is looked up
// again after the first step, because that may have replaced the text and left older views
// dangling.
int sam_header_set_sort_order(bam_header* h, const char* order)
{
    if (sam_header_set_hd_field(h, "SO", order) < 0) return -1;
    // A sub-sort orders records within the sort order it names: naming another, it describes
    // an order the records are no longer in.
    const std::string_view line = hd_line(h);
    const auto f = hd_field(line, "SS");
    if (f.first == std::string_view::npos) return 0;
    const std::string_view ss = line.substr(f.first + 4, f.second - 4);
    // The part of SS before its first colon names the sort order: "queryname:natural" stays when
    // `order` is "queryname" and is dropped when it is "coordinate". Without a colon the whole
    // value is compared.
    if (ss.substr(0, ss.find(':')) == order) return 0;
    // Dropping a field returns 1, which is success here and becomes 0.
    return sam_header_drop_hd_field(h, "SS") < 0 ? -1 : 0;
}
