#ifndef CORVANE_TESTS_BAM_MD_FIXTURE_H
#define CORVANE_TESTS_BAM_MD_FIXTURE_H

// MD and NM worked out over SAM text (reference, position, CIGAR and sequence as strings), and
// a generator of reads with every kind of CIGAR operation whose tags that walk gives.

#include <cctype>
#include <random>
#include <string>

inline std::string qual_text(size_t n, int q) { return std::string(n, (char)(33 + q)); }

struct md_truth {
    std::string md;
    int nm = 0;
    std::string seq_eq;  // SEQ with bases equal to the reference as '='
};

// Reads a base as matching when it is '=' or the same letter as the reference (either case),
// unless either is N; stops everything where the reference ends.
inline md_truth md_of_text(const std::string& ref, long pos, const std::string& cigar, const std::string& seq)
{
    md_truth t;
    t.seq_eq = seq;
    long x = pos, y = 0, u = 0;
    size_t at = 0;
    bool stopped = false;
    while (at < cigar.size() && !stopped) {
        size_t used;
        const long l = std::stol(cigar.substr(at), &used);
        const char op = cigar[at + used];
        at += used + 1;
        switch (op) {
        case 'M':
        case '=':
        case 'X':
            for (long j = 0; j < l; ++j, ++x, ++y) {
                if (x >= (long)ref.size()) {
                    stopped = true;
                    break;
                }
                const char r = (char)std::toupper(ref[(size_t)x]), q = (char)std::toupper(seq[(size_t)y]);
                if (q == '=' || (q == r && q != 'N')) {
                    t.seq_eq[(size_t)y] = '=';
                    ++u;
                } else {
                    t.md += std::to_string(u) + ref[(size_t)x];
                    u = 0;
                    ++t.nm;
                }
            }
            break;
        case 'D': {
            t.md += std::to_string(u) + "^";
            u = 0;
            long j = 0;
            for (; j < l && x + j < (long)ref.size(); ++j) t.md += ref[(size_t)(x + j)];
            if (j < l)
                stopped = true;
            else
                t.nm += (int)l;
            x += l;
            break;
        }
        case 'I':
            t.nm += (int)l;
            y += l;
            break;
        case 'S': y += l; break;
        case 'N': x += l; break;
        default: break;
        }
    }
    t.md += std::to_string(u);
    return t;
}

// A read on `ref` (named ref_name) with every kind of operation, mismatches, '=' and N bases
// in its sequence; some start near the end so that they run past it.
struct gen_read {
    std::string line;
    md_truth truth;
};

// A reference with lower-case stretches and a few Ns.
inline std::string make_ref(std::mt19937& rng, size_t n)
{
    std::string ref;
    for (size_t i = 0; i < n; ++i) {
        char c = "ACGT"[rng() % 4];
        if (rng() % 50 == 0) c = 'N';
        ref += (i / 37) % 4 == 3 ? (char)std::tolower(c) : c;
    }
    return ref;
}

inline gen_read make_read(std::mt19937& rng, const std::string& ref, const std::string& ref_name, int n)
{
    const long pos = (long)(rng() % (ref.size() - 20));
    std::string cigar, seq;
    long x = pos;
    auto base = [&] { return "ACGT"[rng() % 4]; };
    auto add = [&](long l, char op) { cigar += std::to_string(l) + op; };
    if (rng() % 3 == 0) add(1 + rng() % 3, 'H');
    if (rng() % 2 == 0) {
        const long l = 1 + rng() % 5;
        add(l, 'S');
        for (long j = 0; j < l; ++j) seq += base();
    }
    const int n_ops = 1 + (int)(rng() % 6);
    for (int k = 0; k < n_ops; ++k) {
        const char op = k % 2 == 1 ? "IDN"[rng() % 3] : "MM=X"[rng() % 4];
        const long l = 1 + rng() % (op == 'N' ? 30 : 12);
        add(l, op);
        if (op == 'I') {
            for (long j = 0; j < l; ++j) seq += base();
        } else if (op == 'D' || op == 'N') {
            x += l;
        } else {
            for (long j = 0; j < l; ++j, ++x) {
                char r = x < (long)ref.size() ? (char)std::toupper(ref[(size_t)x]) : 'A';
                const unsigned d = rng() % 20;
                if (d == 0)
                    r = base();  // often a mismatch
                else if (d == 1)
                    r = '=';
                else if (d == 2)
                    r = 'N';
                seq += r;
            }
        }
    }
    if (rng() % 2 == 0) {
        const long l = 1 + rng() % 5;
        add(l, 'S');
        for (long j = 0; j < l; ++j) seq += base();
    }
    gen_read g;
    g.line = "r" + std::to_string(n) + "\t0\t" + ref_name + "\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
             "\t*\t0\t0\t" + seq + "\t" + qual_text(seq.size(), 30);
    g.truth = md_of_text(ref, pos, cigar, seq);
    return g;
}

#endif
