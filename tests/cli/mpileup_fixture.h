/*
 * Turns a seed into repeatable pileup input and works out the text expected for it. The steps
 * chain: mp_reference makes the targets, mp_fasta and mp_reads_sam write them and the reads drawn
 * from them as text, and mp_model_pileup takes one SAM text per input plus options and returns the
 * pileup. The generator and the model share only that text and the targets, so the same targets
 * must serve both: names, lengths and reference bases are matched through them. No state is kept
 * between calls.
 */
#ifndef CORVANE_TESTS_CLI_MPILEUP_FIXTURE_H
#define CORVANE_TESTS_CLI_MPILEUP_FIXTURE_H

// Test data and an independent text pileup for the mpileup tests: a random reference, reads
// drawn from it as SAM text (mismatches, insertions, deletions, skips, clips, both strands,
// pairs, read groups, flags the pileup ignores), and a pileup computed from that SAM text by a
// plain CIGAR walk per position, with the command's read filters and base-quality rule. It uses
// nothing of the library under test.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct mp_target {
    std::string name;
    std::string bases;  // as stored in the FASTA (mixed case, some N)
};

// Gives the same bases for the same seed, because the engine's sequence is fixed by the standard
// and values are taken by modulo, not by a library distribution. Lengths include both min_len and
// max_len, so max_len must not be below min_len. Adding or reordering a draw changes everything
// generated after it.
inline std::vector<mp_target> mp_reference(uint64_t seed, const std::vector<std::string>& names, int min_len,
                                           int max_len)
{
    std::mt19937_64 rng(seed);
    std::vector<mp_target> ref;
    for (const std::string& n : names) {
        const int len = min_len + (int)(rng() % (uint64_t)(max_len - min_len + 1));
        std::string b;
        for (int i = 0; i < len; ++i) {
            char c = "ACGT"[rng() % 4];
            if (rng() % 50 == 0) c = 'N';
            // Bases 120 to 159, 280 to 319 and so on become lower case, which checks that case is
            // ignored when matching but kept in the reference column.
            if ((i / 40) % 4 == 3) c = (char)std::tolower((unsigned char)c);  // soft-masked stretches
            b += c;
        }
        ref.push_back({n, b});
    }
    return ref;
}

// Wraps sequences at 60 bases per line; a target without bases yields its header line only.
inline std::string mp_fasta(const std::vector<mp_target>& ref)
{
    std::string s;
    for (const mp_target& t : ref) {
        s += ">" + t.name + "\n";
        for (size_t i = 0; i < t.bases.size(); i += 60) s += t.bases.substr(i, 60) + "\n";
    }
    return s;
}

// min_len and max_len count aligned plus inserted bases; soft clips come on top. Targets should be
// at least max_len long, since start positions are drawn from the room left after the read.
struct mp_gen_options {
    int n_reads = 150;
    int min_len = 15, max_len = 40;
    int min_qual = 2, max_qual = 40;  // base qualities are drawn from [min_qual, max_qual]
    bool read_groups = true;          // @RG rg1 and rg2, most reads tagged
};

// Coordinate-sorted SAM text of reads drawn from `ref`, header included.
inline std::string mp_reads_sam(const std::vector<mp_target>& ref, uint64_t seed, const mp_gen_options& o = {})
{
    std::mt19937_64 rng(seed);
    // Both bounds are included, and hi must be at least lo, otherwise the modulus becomes zero or
    // wraps around.
    auto pick = [&](int lo, int hi) { return lo + (int)(rng() % (uint64_t)(hi - lo + 1)); };
    std::string head = "@HD\tVN:1.0\tSO:coordinate\n";
    for (const mp_target& t : ref) head += "@SQ\tSN:" + t.name + "\tLN:" + std::to_string(t.bases.size()) + "\n";
    if (o.read_groups) head += "@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s2\n";
    struct rec {
        int tid, pos;
        std::string line;
    };
    std::vector<rec> recs;
    for (int r = 0; r < o.n_reads; ++r) {
        const int tid = pick(0, (int)ref.size() - 1);
        const std::string& rb = ref[(size_t)tid].bases;
        const int len = pick(o.min_len, o.max_len);
        // A few reads run past the end of their target.
        const int pos = pick(0, (int)rb.size() - (r % 17 == 0 ? 5 : len));
        std::vector<std::pair<int, char>> cigar;
        std::string seq;
        // Reads never contain N: an N in the reference is replaced by a random base, and positions
        // past the end read as A. The 1 in 25 redraw can pick the same base again, so fewer reads
        // than that really mismatch.
        auto ref_base = [&](int p) -> char {
            char c = p < (int)rb.size() ? (char)std::toupper((unsigned char)rb[(size_t)p]) : 'A';
            if (c == 'N') c = "ACGT"[rng() % 4];
            if (rng() % 25 == 0) c = "ACGT"[rng() % 4];  // mismatch (or not)
            return c;
        };
        if (rng() % 5 == 0) {
            const int s = pick(1, 4);
            cigar.push_back({s, 'S'});
            for (int i = 0; i < s; ++i) seq += "ACGT"[rng() % 4];
        }
        // x is the next reference position and q counts bases towards len. Deletions and skips
        // move x alone, so even a read placed with room for len bases can cross the target's end.
        int x = pos, q = 0;
        while (q < len) {
            const int m = std::min(pick(3, 15), len - q);
            cigar.push_back({m, 'M'});
            for (int i = 0; i < m; ++i) seq += ref_base(x++);
            q += m;
            // Stopping here means a D or N is never the last operation, as more bases must follow.
            // An insertion can be: with len 20 and q 18, a 3-base insertion ends the loop at q 21.
            // When no branch below adds an operation, two M runs stand side by side, such as 5M7M.
            if (q >= len) break;
            const int kind = (int)(rng() % 10);
            if (kind == 0) {
                const int l = pick(1, 3);
                cigar.push_back({l, 'I'});
                for (int i = 0; i < l; ++i) seq += "ACGT"[rng() % 4];
                q += l;
            } else if (kind == 1) {
                const int l = pick(1, 3);
                cigar.push_back({l, 'D'});
                x += l;
            } else if (kind == 3 && rng() % 2 == 0 && q + 2 < len) {
                // A deletion straight followed by an insertion.
                const int l = pick(1, 2);
                cigar.push_back({l, 'D'});
                x += l;
                cigar.push_back({2, 'I'});
                seq += "TG";
                q += 2;
            } else if (kind == 2 && rng() % 3 == 0) {
                const int l = pick(3, 8);
                cigar.push_back({l, 'N'});
                x += l;
            }
        }
        if (rng() % 6 == 0) {
            const int s = pick(1, 3);
            cigar.push_back({s, 'S'});
            for (int i = 0; i < s; ++i) seq += "ACGT"[rng() % 4];
        }
        std::string cig, qual;
        for (auto& c : cigar) cig += std::to_string(c.first) + c.second;
        for (size_t i = 0; i < seq.size(); ++i) qual += (char)(33 + pick(o.min_qual, o.max_qual));
        int flag = 0;
        if (rng() % 2) flag |= 0x10;
        const int pair = (int)(rng() % 4);
        // A quarter of the reads are unpaired, a quarter paired but not proper, and half properly
        // paired, so the anomalous-pair filter has reads to drop and to keep.
        if (pair >= 1) flag |= 0x1 | (pair >= 2 ? 0x2 : 0) | (rng() % 2 ? 0x40 : 0x80);
        // About one read in 30 gets each of these flags. The one marked unmapped keeps its
        // position and CIGAR, so it has to be dropped by its flag.
        const int odd = (int)(rng() % 30);
        if (odd == 0) flag |= 0x4;
        if (odd == 1) flag |= 0x400;
        if (odd == 2) flag |= 0x100;
        if (odd == 3) flag |= 0x200;
        const int mapq = rng() % 20 == 0 ? 255 : pick(0, 70);
        std::string line = "r" + std::to_string(r) + "\t" + std::to_string(flag) + "\t" + ref[(size_t)tid].name + "\t" +
                           std::to_string(pos + 1) + "\t" + std::to_string(mapq) + "\t" + cig + "\t*\t0\t0\t" + seq +
                           "\t" + qual;
        // With read_groups off no number is drawn here, so the same seed then gives different
        // reads from the second one on.
        if (o.read_groups && rng() % 8 != 0) line += std::string("\tRG:Z:") + (rng() % 2 ? "rg1" : "rg2");
        recs.push_back({tid, pos, line});
    }
    // Stability matters: reads with the same start stay in generation order, and the model lists
    // bases within a column in the order of the text.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const rec& a, const rec& b) { return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos; });
    std::string s = head;
    for (const rec& r : recs) s += r.line + "\n";
    // A read without a position belongs after the placed ones in a coordinate-sorted file. The
    // model drops it because, with no CIGAR, it spans no reference.
    s += "unplaced\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    return s;
}

// ---- the independent pileup ----

struct mp_model_options {
    // List options: value i for input i, the last one repeating.
    std::vector<int> min_mq{0}, min_baseQ{13}, rf{0}, ff{0};
    // When false, paired reads lacking the proper-pair flag are dropped; unpaired reads pass
    // either way.
    bool anomalous = false;                      // -A
    bool illumina13 = false;                     // -6
    std::set<std::string> excluded_rg;           // -G
    bool print_mapq = false, print_pos = false;  // -s, -O
    bool has_region = false;                     // -r
    std::string region_name;
    int region_beg = 0, region_end = 0;                           // 0-based, half-open
    bool has_bed = false;                                         // -l
    std::map<std::string, std::vector<std::pair<int, int>>> bed;  // 0-based half-open
    // Not owned, so the targets must outlive the call to mp_model_pileup. When null, reference
    // bases show as N and only a read base of '=' prints as a match.
    const std::vector<mp_target>* ref = nullptr;                  // -f; targets missing here have no reference
};

namespace mp_detail {

// One parsed alignment line: pos is 0-based, qual holds numbers with the 33 offset removed, and
// cigar holds length and operation pairs.
struct sam_read {
    std::string name, rname, rg;
    int flag = 0, pos = 0, mapq = 0;
    std::vector<std::pair<int, char>> cigar;
    std::string seq;
    std::vector<int> qual;
    int end = 0;  // exclusive reference end
};

inline bool consumes_ref(char op) { return op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X'; }
inline bool consumes_query(char op) { return op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X'; }

// With {13, 20}, input 0 gets 13 and inputs 1, 2 and later get 20. The list must hold at least one
// value.
inline int value_for(const std::vector<int>& v, size_t i) { return v[std::min(i, v.size() - 1)]; }

// Intervals are half-open, so touching is not overlapping: [10, 20) does not meet a read covering
// [20, 30).
inline bool overlaps(const std::vector<std::pair<int, int>>& iv, int beg, int end)
{
    for (auto& p : iv)
        if (p.second > beg && p.first < end) return true;
    return false;
}

// Folds case, so soft-masked bases match. Letters other than A, C, G and T share 15, hence a read
// N over a reference N counts as a match.
inline int code(char c)
{
    switch (std::toupper((unsigned char)c)) {
    case '=': return 0;
    case 'A': return 1;
    case 'C': return 2;
    case 'G': return 4;
    case 'T': return 8;
    default: return 15;
    }
}

// Capped at '~', so a mapping quality of 255 still prints as one visible character.
inline char phred(int q) { return (char)std::min(q + 33, 126); }

}  // namespace mp_detail

// The text pileup of the SAM texts (one per input) as the command writes it with these options.
inline std::string mp_model_pileup(const std::vector<std::string>& sams, const mp_model_options& o)
{
    using namespace mp_detail;
    // Their order sets the output order, and reads on a target absent from this list print
    // nothing. The lengths also come from the first input and clip the reads of every input.
    std::vector<std::string> targets;  // of the first input
    std::map<std::string, int> lengths;
    std::vector<std::vector<sam_read>> inputs(sams.size());
    for (size_t i = 0; i < sams.size(); ++i) {
        std::istringstream in(sams[i]);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            std::vector<std::string> f;
            std::string field;
            std::istringstream ls(line);
            while (std::getline(ls, field, '\t')) f.push_back(field);
            if (line[0] == '@') {
                if (i == 0 && f[0] == "@SQ") {
                    // Drops the "SN:" and "LN:" prefixes, relying on these being the first two
                    // fields after @SQ, as mp_reads_sam writes them.
                    targets.push_back(f[1].substr(3));
                    lengths[targets.back()] = std::stoi(f[2].substr(3));
                }
                continue;
            }
            sam_read r;
            r.name = f[0];
            r.flag = std::stoi(f[1]);
            r.rname = f[2];
            r.pos = std::stoi(f[3]) - 1;
            r.mapq = std::stoi(f[4]);
            if (f[5] != "*") {
                const char* p = f[5].c_str();
                while (*p) {
                    char* e;
                    // strtol leaves e on the operation letter, so 5S20M becomes (5, S) and (20,
                    // M).
                    const int l = (int)std::strtol(p, &e, 10);
                    r.cigar.push_back({l, *e});
                    p = e + 1;
                }
            }
            r.seq = f[9];
            for (char c : f[10]) r.qual.push_back(c - 33);
            for (size_t k = 11; k < f.size(); ++k)
                if (f[k].compare(0, 5, "RG:Z:") == 0) r.rg = f[k].substr(5);
            r.end = r.pos;
            for (auto& c : r.cigar)
                if (consumes_ref(c.second)) r.end += c.first;
            // A read stops at the end of its reference; one starting beyond it has no column.
            auto len = lengths.find(r.rname);
            // On a target of length 100, a 20M read at 95 ends at 100 instead of 115, which also
            // moves its '$' mark to position 99.
            if (len != lengths.end()) r.end = std::min(r.end, len->second);
            if (r.end <= r.pos) continue;
            // The read filters, in the command's order, and the pileup's own flag mask.
            if (r.rname == "*" || r.pos < 0 || (r.flag & 0x4)) continue;
            const int rf = value_for(o.rf, i), ff = value_for(o.ff, i);
            // A nonzero rf keeps reads having at least one of its bits, while ff drops reads
            // having any of its bits.
            if (rf && !(rf & r.flag)) continue;
            if (ff & r.flag) continue;
            if (o.has_bed) {
                auto it = o.bed.find(r.rname);
                // Keeps a whole read if any part of its span, gaps included, touches an interval;
                // the per-position test further down then limits the columns.
                if (it == o.bed.end() || !overlaps(it->second, r.pos, r.end)) continue;
            }
            if (!r.rg.empty() && o.excluded_rg.count(r.rg)) continue;
            if (o.illumina13)
                for (int& q : r.qual) q = q > 31 ? q - 31 : 0;
            if (r.mapq < value_for(o.min_mq, i)) continue;
            if (!o.anomalous && (r.flag & 0x1) && !(r.flag & 0x2)) continue;
            // Secondary, QC-failed and duplicate reads are dropped whatever rf and ff say.
            if (r.flag & 0x700) continue;
            inputs[i].push_back(r);
        }
    }
    auto ref_of = [&](const std::string& name) -> const std::string* {
        if (!o.ref) return nullptr;
        for (const mp_target& t : *o.ref)
            if (t.name == name) return &t.bases;
        return nullptr;
    };
    std::string out;
    for (const std::string& tname : targets) {
        const std::string* ref = ref_of(tname);
        // Stays 0 when no kept read lies on the target, which then gets no lines.
        int max_end = 0;
        for (auto& in : inputs)
            for (auto& r : in)
                if (r.rname == tname) max_end = std::max(max_end, r.end);
        for (int p = 0; p < max_end; ++p) {
            if (o.has_region && (tname != o.region_name || p < o.region_beg || p >= o.region_end)) continue;
            if (o.has_bed) {
                auto it = o.bed.find(tname);
                if (it == o.bed.end() || !overlaps(it->second, p, p + 1)) continue;
            }
            auto ref_at = [&](int x) { return ref && x >= 0 && x < (int)ref->size() ? (*ref)[(size_t)x] : 'N'; };
            std::string line = tname + "\t" + std::to_string(p + 1) + "\t" + ref_at(p);
            bool any = false;
            for (size_t i = 0; i < inputs.size(); ++i) {
                std::string bases, quals, mapqs, qposs;
                // n counts reads covering the column, depth those that also pass the base-quality
                // test. If all fail, depth is 0 with empty base and quality fields, unlike the '*'
                // fields of an uncovered input.
                int depth = 0, n = 0;
                for (const sam_read& r : inputs[i]) {
                    if (r.rname != tname || p < r.pos || p >= r.end) continue;
                    // Walk the CIGAR to the operation holding p.
                    int x = r.pos, y = 0, qpos = 0, indel = 0;
                    bool del = false, skip = false;
                    for (size_t k = 0; k < r.cigar.size(); ++k) {
                        const int l = r.cigar[k].first;
                        const char op = r.cigar[k].second;
                        if (consumes_ref(op)) {
                            if (p < x + l) {
                                del = !consumes_query(op);
                                skip = op == 'N';
                                qpos = del ? y : y + (p - x);
                                // An indel is reported once, on the last reference position before
                                // it. A deletion crossing the target's end is shortened: at 98
                                // with end 100, 3D becomes -1.
                                if (p == x + l - 1 && k + 1 < r.cigar.size()) {
                                    if (r.cigar[k + 1].second == 'I') indel = r.cigar[k + 1].first;
                                    if (r.cigar[k + 1].second == 'D')
                                        indel = -std::min(r.cigar[k + 1].first, r.end - p - 1);
                                }
                                break;
                            }
                            x += l;
                        }
                        if (consumes_query(op)) y += l;
                    }
                    ++n;
                    const bool rev = r.flag & 0x10;
                    auto cased = [rev](char c) {
                        return (char)(rev ? std::tolower((unsigned char)c) : std::toupper((unsigned char)c));
                    };
                    // Collected before the base-quality test, so these two columns have n entries
                    // while bases and quals describe only the depth reads.
                    mapqs += phred(r.mapq);
                    if (!qposs.empty()) qposs += ",";
                    qposs += std::to_string(qpos + 1);
                    // Deleted and skipped positions are judged by the quality of the next read
                    // base, or 0 if there is none.
                    const int q = qpos < (int)r.qual.size() ? r.qual[(size_t)qpos] : 0;
                    if (q < value_for(o.min_baseQ, i)) continue;
                    ++depth;
                    quals += phred(q);
                    // Comes after the quality test, so a read whose first base fails shows no '^';
                    // the same holds for '$' at its last base.
                    if (p == r.pos) bases += std::string("^") + phred(r.mapq);
                    if (del) {
                        bases += skip ? (rev ? '<' : '>') : '*';
                    } else {
                        const char b = r.seq[(size_t)qpos];
                        const bool match = b == '=' || (ref && code(b) == code(ref_at(p)));
                        bases += match ? (rev ? ',' : '.') : cased(b);
                    }
                    if (indel > 0) {
                        bases += "+" + std::to_string(indel);
                        // In a deletion qpos already points at the first inserted base. For
                        // 5M2D2I, the last deleted position has qpos 5 and the insertion starts at
                        // 5; for 5M2I, qpos is 4 and it starts at 5.
                        const int first = del ? qpos : qpos + 1;
                        for (int k = 0; k < indel; ++k) bases += cased(r.seq[(size_t)(first + k)]);
                    } else if (indel < 0) {
                        bases += "-" + std::to_string(-indel);
                        // Deleted bases come from the reference, so without one a 2-base deletion
                        // prints as -2NN, or -2nn on the reverse strand.
                        for (int k = 1; k <= -indel; ++k) bases += cased(ref_at(p + k));
                    }
                    if (p == r.end - 1) bases += "$";
                }
                if (n == 0) {
                    line += "\t0\t*\t*";
                    if (o.print_mapq) line += "\t*";
                    if (o.print_pos) line += "\t*";
                    continue;
                }
                any = true;
                line += "\t" + std::to_string(depth) + "\t" + bases + "\t" + quals;
                if (o.print_mapq) line += "\t" + mapqs;
                if (o.print_pos) line += "\t" + qposs;
            }
            // A position is written if at least one input has a covering read, even when every
            // base there fails the quality test.
            if (any) out += line + "\n";
        }
    }
    return out;
}

#endif
