#ifndef CORVANE_TESTS_CLI_COVERAGE_MODEL_H
#define CORVANE_TESTS_CLI_COVERAGE_MODEL_H

// Coverage computed straight from SAM text, for the depth and bedcov tests: every read's CIGAR
// is walked position by position, with the read filters of those commands. It uses nothing of
// the library under test.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct cov_read {
    std::string rname;
    int flag = 0, pos = 0, mapq = 0;
    std::vector<std::pair<int, char>> cigar;
    std::vector<int> qual;  // empty for "*"
    bool no_seq = false;    // SEQ "*": no base, so no quality either
    int end = 0;            // exclusive reference end, at most the target's length
    int qlen = 0;           // bases the CIGAR consumes from the query
};

struct cov_sam {
    std::vector<std::string> targets;  // @SQ order
    std::vector<cov_read> reads;
};

inline cov_sam cov_parse(const std::string& sam)
{
    cov_sam s;
    std::map<std::string, int> lengths;
    std::istringstream in(sam);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, '\t')) f.push_back(field);
        if (line[0] == '@') {
            if (f[0] == "@SQ") {
                s.targets.push_back(f[1].substr(3));
                lengths[s.targets.back()] = std::stoi(f[2].substr(3));
            }
            continue;
        }
        cov_read r;
        r.rname = f[2];
        r.flag = std::stoi(f[1]);
        r.pos = std::stoi(f[3]) - 1;
        r.mapq = std::stoi(f[4]);
        if (f[5] != "*") {
            const char* p = f[5].c_str();
            while (*p) {
                char* e;
                const int l = (int)std::strtol(p, &e, 10);
                r.cigar.push_back({l, *e});
                p = e + 1;
            }
        }
        r.no_seq = f[9] == "*";
        if (f[10] != "*")
            for (char c : f[10]) r.qual.push_back(c - 33);
        r.end = r.pos;
        for (auto& c : r.cigar) {
            if (std::string("MDN=X").find(c.second) != std::string::npos) r.end += c.first;
            if (std::string("MIS=X").find(c.second) != std::string::npos) r.qlen += c.first;
        }
        // A read stops at the end of its reference; one starting beyond it covers nothing.
        auto len = lengths.find(r.rname);
        if (len != lengths.end()) r.end = std::max(r.pos, std::min(r.end, len->second));
        s.reads.push_back(r);
    }
    return s;
}

// The reads a pileup keeps: placed, covering some reference, none of the flags 0x704, and the
// -Q and -l filters.
inline bool cov_kept(const cov_read& r, int min_mq, int min_len)
{
    if (r.rname == "*" || r.pos < 0 || r.end <= r.pos || (r.flag & 0x704)) return false;
    if (r.mapq < min_mq) return false;
    if (min_len > 0 && r.qlen < min_len) return false;
    return true;
}

struct depth_model_options {
    int min_bq = 0, min_mq = 0, min_len = 0;
    bool has_region = false;
    std::string region_name;
    int region_beg = 0, region_end = 0;  // 0-based, half-open
    bool has_bed = false;
    std::map<std::string, std::vector<std::pair<int, int>>> bed;  // 0-based, half-open
};

// The depth command's output for the SAM texts, one per input: the first input's references in
// its order, then those only later inputs list; each input counts its reads by reference name.
inline std::string depth_model(const std::vector<std::string>& sams, const depth_model_options& o)
{
    std::vector<cov_sam> in;
    for (const std::string& s : sams) in.push_back(cov_parse(s));
    std::vector<std::string> targets;
    for (const cov_sam& s : in)
        for (const std::string& t : s.targets)
            if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    std::string out;
    for (const std::string& t : targets) {
        // per position: per input (entries, counted)
        std::map<int, std::vector<std::pair<int, int>>> cols;
        for (size_t i = 0; i < in.size(); ++i) {
            for (const cov_read& r : in[i].reads) {
                if (r.rname != t || !cov_kept(r, o.min_mq, o.min_len)) continue;
                int x = r.pos, y = 0;
                for (auto& c : r.cigar) {
                    const bool ref = std::string("MDN=X").find(c.second) != std::string::npos;
                    const bool query = std::string("MIS=X").find(c.second) != std::string::npos;
                    if (ref) {
                        for (int k = 0; k < c.first && x + k < r.end; ++k) {
                            auto& v = cols[x + k];
                            v.resize(in.size());
                            ++v[i].first;
                            if (!query) continue;
                            const int q = r.no_seq ? 0 : r.qual.empty() ? 255 : r.qual[(size_t)(y + k)];
                            if (q >= o.min_bq) ++v[i].second;
                        }
                        x += c.first;
                    }
                    if (query) y += c.first;
                }
            }
        }
        for (auto& col : cols) {
            const int p = col.first;
            if (o.has_region && (t != o.region_name || p < o.region_beg || p >= o.region_end)) continue;
            if (o.has_bed) {
                auto it = o.bed.find(t);
                if (it == o.bed.end()) continue;
                bool hit = false;
                for (auto& iv : it->second) hit = hit || (iv.first <= p && p < iv.second);
                if (!hit) continue;
            }
            out += t + "\t" + std::to_string(p + 1);
            for (auto& v : col.second) out += "\t" + std::to_string(v.second);
            out += "\n";
        }
    }
    return out;
}

// bedcov's sum for one input and region: reads piled up at each position of [beg, end),
// deletions and skips included.
inline int64_t bedcov_model(const cov_sam& s, const std::string& name, int beg, int end, int min_mq)
{
    int64_t sum = 0;
    for (const cov_read& r : s.reads) {
        if (r.rname != name || !cov_kept(r, min_mq, 0)) continue;
        sum += std::max(0, std::min(end, r.end) - std::max(beg, r.pos));
    }
    return sum;
}

// Record lines of `sam` and `extra` sorted by (reference order, position), after its header.
inline std::string cov_sorted_with(const std::string& sam, const std::vector<std::string>& extra)
{
    std::string head;
    std::vector<std::string> names;
    struct rec {
        size_t tid;
        int pos;
        std::string line;
    };
    std::vector<rec> recs;
    std::vector<std::string> rnames;
    std::istringstream in(sam);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    lines.insert(lines.end(), extra.begin(), extra.end());
    for (const std::string& l : lines) {
        if (l.empty()) continue;
        if (l[0] == '@') {
            head += l + "\n";
            if (l.compare(0, 3, "@SQ") == 0) {
                const size_t sn = l.find("SN:") + 3;
                names.push_back(l.substr(sn, l.find('\t', sn) - sn));
            }
            continue;
        }
        std::istringstream ls(l);
        std::string f0, f1, f2, f3;
        std::getline(ls, f0, '\t');
        std::getline(ls, f1, '\t');
        std::getline(ls, f2, '\t');
        std::getline(ls, f3, '\t');
        recs.push_back({0, std::stoi(f3), l});
        rnames.push_back(f2);
    }
    // Every @SQ line is known only now: an extra one may follow the records.
    for (size_t k = 0; k < recs.size(); ++k)
        recs[k].tid = (size_t)(std::find(names.begin(), names.end(), rnames[k]) - names.begin());
    std::stable_sort(recs.begin(), recs.end(),
                     [](const rec& a, const rec& b) { return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos; });
    std::string s = head;
    for (const rec& r : recs) s += r.line + "\n";
    return s;
}

// `sam` under another list of its references: the @SQ lines of `names` in that order (each
// with its length in `sam`, or the length `lengths` gives it), every other header line kept;
// the records on references left out are dropped, the rest sorted by the new order.
inline std::string cov_reheaded(const std::string& sam, const std::vector<std::string>& names,
                                const std::map<std::string, int>& lengths = {})
{
    std::map<std::string, std::string> sq;
    std::string head, body;
    std::istringstream in(sam);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.compare(0, 4, "@SQ\t") == 0) {
            const size_t sn = line.find("SN:") + 3;
            const std::string name = line.substr(sn, line.find('\t', sn) - sn);
            auto len = lengths.find(name);
            sq[name] = len == lengths.end() ? line : "@SQ\tSN:" + name + "\tLN:" + std::to_string(len->second);
            continue;
        }
        if (line[0] == '@') {
            head += line + "\n";
            continue;
        }
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        const std::string rname = line.substr(t2 + 1, t3 - t2 - 1);
        if (rname == "*" || std::find(names.begin(), names.end(), rname) != names.end()) body += line + "\n";
    }
    for (const std::string& n : names) head += sq.at(n) + "\n";
    return cov_sorted_with(head + body, {});
}

#endif
