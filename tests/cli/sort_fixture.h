#ifndef CORVANE_TESTS_CLI_SORT_FIXTURE_H
#define CORVANE_TESTS_CLI_SORT_FIXTURE_H

// Shared by the sort and merge tests: generated inputs whose records carry their input position
// (tag ZI), SAM lines taken apart, and record orders written here independently of the library.

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/cli_run.h"
#include "testutil/sam_text.h"
#include "testutil/scratch_dir.h"

struct sam_line {
    std::string text;  // the whole line
    std::string qname;
    int flag = 0;
    int64_t ref = 0;  // index of the reference in the header; unplaced records get INT64_MAX
    int64_t pos = 0;  // 1-based as in the text
    long zi = -1;     // the ZI tag, -1 when absent
};

inline std::vector<std::string> split_text(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

// Header lines and records of SAM text.
struct sam_doc {
    std::string header;
    std::vector<sam_line> recs;
};

inline sam_doc parse_sam(const std::string& text)
{
    sam_doc d;
    const sam_text t = split_sam(text);
    for (const std::string& line : t.header) d.header += line + "\n";
    const std::map<std::string, int> refs = t.targets();
    for (const sam_rec& rec : t.recs) {
        const std::vector<std::string>& f = rec.f;
        sam_line r;
        r.text = rec.line;
        r.qname = f[0];
        r.flag = std::stoi(f[1]);
        // A name missing from the @SQ lines (a replaced header) sorts just before the unplaced.
        r.ref = f[2] == "*" ? INT64_MAX : refs.count(f[2]) ? refs.at(f[2]) : INT64_MAX - 1;
        r.pos = std::stoll(f[3]);
        for (size_t k = 11; k < f.size(); ++k)
            if (f[k].compare(0, 5, "ZI:i:") == 0) r.zi = std::stol(f[k].substr(5));
        d.recs.push_back(r);
    }
    return d;
}

// Natural name order: digit runs by value, then the run with more leading zeros first; other
// bytes unsigned. Negative, 0 or positive.
inline int natural_cmp(const std::string& a, const std::string& b)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            std::string ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
            size_t za = ra.find_first_not_of('0'), zb = rb.find_first_not_of('0');
            za = za == std::string::npos ? ra.size() : za;
            zb = zb == std::string::npos ? rb.size() : zb;
            std::string va = ra.substr(za), vb = rb.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
            if (va != vb) return va < vb ? -1 : 1;
            if (za != zb) return za > zb ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return (unsigned char)a[i] < (unsigned char)b[j] ? -1 : 1;
        ++i, ++j;
    }
    return i < a.size() ? 1 : j < b.size() ? -1 : 0;
}

// Negative, 0 or positive in coordinate order (by_name false) or name order.
inline int order_cmp(const sam_line& x, const sam_line& y, bool by_name)
{
    if (by_name) {
        int t = natural_cmp(x.qname, y.qname);
        if (t != 0) return t;
        int fx = x.flag & 0xc0, fy = y.flag & 0xc0;
        return (fx > fy) - (fx < fy);
    }
    if (x.ref != y.ref) return x.ref < y.ref ? -1 : 1;
    if (x.pos != y.pos) return x.pos < y.pos ? -1 : 1;
    int sx = (x.flag & 0x10) != 0, sy = (y.flag & 0x10) != 0;
    return sx - sy;
}

// Empty when `recs` is in order and (with `ties`) equal records keep their ZI order; else the
// first fault.
inline std::string order_fault(const std::vector<sam_line>& recs, bool by_name, bool ties = true)
{
    for (size_t k = 1; k < recs.size(); ++k) {
        int t = order_cmp(recs[k - 1], recs[k], by_name);
        if (t > 0 || (ties && t == 0 && recs[k - 1].zi >= recs[k].zi))
            return "records " + std::to_string(k - 1) + " and " + std::to_string(k) + ":\n" + recs[k - 1].text + "\n" +
                   recs[k].text;
    }
    return "";
}

inline std::multiset<std::string> line_set(const std::vector<sam_line>& recs)
{
    std::multiset<std::string> s;
    for (const sam_line& r : recs) s.insert(r.text);
    return s;
}

// Random records (gen_sam with the given options), every one present twice, far apart: the
// copies compare equal in both orders. Each line gets ZI = its input position.
inline std::string sam_with_ties(const std::vector<std::string>& gen_args)
{
    cli_result g = cli_run_program(std::string(CORVANE_TOOLS_BIN) + "/gen_sam", gen_args);
    std::string header, body;
    std::vector<std::string> recs;
    for (const std::string& line : split_text(g.out, '\n')) {
        if (line.empty()) continue;
        if (line[0] == '@')
            header += line + "\n";
        else
            recs.push_back(line);
    }
    long zi = 0;
    for (int copy = 0; copy < 2; ++copy)
        for (const std::string& r : recs) body += r + "\tZI:i:" + std::to_string(zi++) + "\n";
    return header + body;
}

// The names in a folder, sorted.
inline std::vector<std::string> dir_names(const std::string& path)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

#endif
