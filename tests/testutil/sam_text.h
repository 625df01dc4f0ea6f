#ifndef CORVANE_TESTS_SAM_TEXT_H
#define CORVANE_TESTS_SAM_TEXT_H

// SAM text taken apart by hand, line by line and field by field, so that tests judge records
// without the library under test.

#include <map>
#include <string>
#include <vector>

// The fields of a line between its tabs (an empty line is one empty field).
inline std::vector<std::string> split_tabs(const std::string& s)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find('\t', b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return out;
        b = e + 1;
    }
}

// One SAM record line, split at its tabs.
struct sam_rec {
    std::string line;  // without its line break
    std::vector<std::string> f;
    int flag() const { return std::stoi(f[1]); }
    int mapq() const { return std::stoi(f[4]); }
    const std::string& name() const { return f[0]; }
    // The value of a Z tag, or "" with *found false.
    std::string tag(const std::string& key, bool* found = nullptr) const
    {
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].compare(0, 5, key + ":Z:") == 0) {
                if (found) *found = true;
                return f[i].substr(5);
            }
        if (found) *found = false;
        return "";
    }
};

struct sam_text {
    std::vector<std::string> header;  // the '@' lines
    std::vector<sam_rec> recs;
    // The index of every @SQ line's SN value, in the order of first appearance.
    std::map<std::string, int> targets() const
    {
        std::map<std::string, int> t;
        for (const std::string& line : header)
            if (line.compare(0, 4, "@SQ\t") == 0)
                for (const std::string& f : split_tabs(line))
                    if (f.compare(0, 3, "SN:") == 0) t.emplace(f.substr(3), (int)t.size());
        return t;
    }
};

inline sam_text split_sam(const std::string& text)
{
    sam_text t;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(b, e - b);
        b = e + 1;
        if (line.empty()) continue;
        if (line[0] == '@') {
            t.header.push_back(line);
        } else {
            sam_rec r;
            r.f = split_tabs(line);
            r.line = std::move(line);
            t.recs.push_back(std::move(r));
        }
    }
    return t;
}

// The lines of a text, without their line breaks (no empty line after a last line break).
inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t b = 0; b < text.size();) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// SAM text whose @SQ lines all give the length `len`: files generated with different seeds
// (whose lengths are drawn at random, up to the longest asked for) then agree on every reference,
// as files merged together must.
inline std::string with_reference_length(const std::string& sam, long long len)
{
    std::string out;
    for (const std::string& line : split_lines(sam)) {
        if (line.compare(0, 4, "@SQ\t") != 0) {
            out += line + "\n";
            continue;
        }
        std::string fixed;
        for (const std::string& f : split_tabs(line))
            fixed += (fixed.empty() ? "" : "\t") + (f.compare(0, 3, "LN:") == 0 ? "LN:" + std::to_string(len) : f);
        out += fixed + "\n";
    }
    return out;
}

#endif
