/*
 * Parses pileup text in three steps, each feeding the next: a line into its fixed columns and an
 * unread rest, the rest into one group per input, a group's bases into single reads. Progress
 * lives with the caller, in line->rest and *offset, and both move only on success. The views
 * handed out are slices of the caller's text; nothing is copied.
 */
#include "testutil/pileup_text_reader.h"

#include <cctype>
#include <cstring>

namespace {

bool parse_decimal(std::string_view text, int64_t max, int64_t* out)
{
    // 18 digits always fit in an int64_t, so the sum below cannot overflow before it is compared
    // with max.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int pileup_text_parse(std::string_view line, pileup_text_line* out)
{
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return -1;
    const size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return -1;
    const size_t t3 = line.find('\t', t2 + 1);
    const std::string_view name = line.substr(0, t1), pos = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string_view ref =
        line.substr(t2 + 1, t3 == std::string_view::npos ? std::string_view::npos : t3 - t2 - 1);
    int64_t p;
    if (name.empty() || !parse_decimal(pos, INT64_MAX / 10, &p) || ref.size() != 1) return -1;
    out->name = name;
    out->pos = p;
    out->ref = ref[0];
    // Keeps the leading tab that pileup_text_next_input demands before each column; a line of just
    // three columns leaves it empty, which reads as no inputs.
    out->rest = t3 == std::string_view::npos ? std::string_view() : line.substr(t3);
    return 0;
}

int pileup_text_next_input(pileup_text_line* line, int flags, pileup_text_input* in)
{
    std::string_view text = line->rest;
    if (text.empty()) return 0;
    const int wanted = 3 + ((flags & PILEUP_TEXT_MAPQ) ? 1 : 0) + ((flags & PILEUP_TEXT_QPOS) ? 1 : 0);
    std::string_view cols[5];
    for (int i = 0; i < wanted; ++i) {
        // A group that ends early fails here: "\t3\tACG" has no third column.
        if (text.empty() || text[0] != '\t') return -1;
        text.remove_prefix(1);
        const size_t t = text.find('\t');
        cols[i] = text.substr(0, t);
        // Stops in front of the next tab, not past it, so an empty column is still told apart from
        // a missing one.
        text.remove_prefix(t == std::string_view::npos ? text.size() : t);
    }
    int64_t depth;
    if (!parse_decimal(cols[0], INT32_MAX, &depth)) return -1;
    in->depth = (int32_t)depth;
    in->bases = cols[1];
    in->quals = cols[2];
    int k = 3;
    in->mapq = (flags & PILEUP_TEXT_MAPQ) ? cols[k++] : std::string_view();
    // k moved only if the mapping qualities were asked for, so this is cols[3] without them and
    // cols[4] with them.
    in->qpos = (flags & PILEUP_TEXT_QPOS) ? cols[k++] : std::string_view();
    line->rest = text;
    return 1;
}

int pileup_text_next_read(std::string_view bases, size_t* offset, pileup_text_read* r)
{
    size_t i = *offset;
    if (i >= bases.size()) return 0;
    r->is_head = 0;
    r->mapq = -1;
    r->indel = 0;
    r->indel_bases = std::string_view();
    r->is_tail = 0;
    if (bases[i] == '^') {
        if (i + 1 >= bases.size()) return -1;
        r->is_head = 1;
        // The character after "^" is taken whatever it is, even "$" or "+"; "I" (73) gives 40.
        r->mapq = (unsigned char)bases[i + 1] - 33;
        i += 2;
    }
    if (i >= bases.size()) return -1;
    const char c = bases[i++];
    // strchr would also find the terminating null, so a null character is ruled out first.
    if (!(std::isalpha((unsigned char)c) || (c && std::strchr(".,*<>=", c)))) return -1;
    r->base = c;
    if (i < bases.size() && (bases[i] == '+' || bases[i] == '-')) {
        const bool del = bases[i] == '-';
        size_t j = ++i;
        while (j < bases.size() && bases[j] >= '0' && bases[j] <= '9') ++j;
        int64_t len;
        // The length is checked against what remains before slicing. In "A-2ac$" the digits end at
        // 3, two bases follow, indel becomes -2, and "$" at 5 leaves the offset at 6.
        if (!parse_decimal(bases.substr(i, j - i), INT32_MAX, &len) || bases.size() - j < (size_t)len) return -1;
        r->indel = del ? -(int32_t)len : (int32_t)len;
        r->indel_bases = bases.substr(j, (size_t)len);
        i = j + (size_t)len;
    }
    if (i < bases.size() && bases[i] == '$') {
        r->is_tail = 1;
        ++i;
    }
    *offset = i;
    return 1;
}
