// gen_sam: writes random but valid SAM text, for tests, benchmarks and example data.
//
// usage: gen_sam [options]
//   -r INT    number of references chr1, chr2, ... [3]
//   -L INT    longest reference; each length is drawn from [L/2, L] [100000]
//   -n INT    number of records [1000] (with -p, n/2 pairs rounded up, two records each)
//   -l INT    read length [100]
//   -s INT    random seed [1]; the same options and seed give the same output
//   -S        coordinate order (@HD SO:coordinate, unplaced reads last); default: random order
//   -p        paired reads (proper pairs, mates on other references, unmapped mates)
//   -u FLOAT  fraction of unmapped reads [0.05]
//   -c FLOAT  fraction of reads with complex CIGARs using I D N S H P = X [0.2]
//   -B        complex CIGARs may also hold backward (B) operations
//   -t WORD   tags: full (every type, B arrays of every subtype), basic (NM, AS, RG), none [full]
//   -o FILE   write to FILE instead of standard output
//   -H        header lines only
//
// The text is in the library's own output form (decimal flags, "=" for a mate on the same
// reference, integer tags as "i:", floats in %g form), so SAM -> BAM -> SAM reproduces it byte
// for byte. The header has @HD, @SQ, two @RG (ID rg1/rg2, SM, LB, PL), @PG and @CO lines. Secondary
// records have SEQ and QUAL "*"; a few records have QUAL "*" only.
// This program is independent of the library it tests: it uses nothing but the C++ library.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim_rng.h"

namespace {

struct options {
    int n_ref = 3;
    int64_t ref_len = 100000;
    int64_t n_reads = 1000;
    int read_len = 100;
    uint64_t seed = 1;
    bool sorted = false;
    bool paired = false;
    double unmapped = 0.05;
    double complex_cigar = 0.2;
    bool back_ops = false;
    std::string tags = "full";
    const char* out = nullptr;
    bool header_only = false;
};

struct record {
    std::string qname;
    int flag = 0;
    int tid = -1;
    int64_t pos = -1;  // 0-based
    int mapq = 0;
    std::string cigar = "*";
    int mtid = -1;
    int64_t mpos = -1;
    int64_t isize = 0;
    std::string seq = "*", qual = "*";
    std::string tags;
    int64_t order = 0;
};

struct op {
    char c;
    int64_t len;
};

std::string cigar_text(const std::vector<op>& ops)
{
    std::string s;
    for (const op& o : ops) s += std::to_string(o.len) + o.c;
    return s;
}

void push(std::vector<op>& ops, char c, int64_t len)
{
    if (len > 0) ops.push_back({c, len});
}

// A CIGAR whose query length is exactly `len`.
std::vector<op> make_cigar(sim_rng& r, const options& o, int len)
{
    std::vector<op> ops;
    if (!r.chance(o.complex_cigar) || len < 12) {
        push(ops, 'M', len);
        return ops;
    }
    int left = len;
    if (r.chance(0.3)) push(ops, 'H', r.range(1, 5));
    if (r.chance(0.4)) {
        int s = (int)r.range(1, std::max(1, len / 10));
        push(ops, 'S', s);
        left -= s;
    }
    int tail_soft = r.chance(0.3) ? (int)r.range(1, std::max(1, left / 10)) : 0;
    left -= tail_soft;
    bool first = true;
    while (left > 0) {
        const char match = "M=X"[r.range(0, 2)];
        int m = (int)std::min<int64_t>(left, r.range(1, std::max(2, len / 3)));
        push(ops, match, m);
        left -= m;
        if (o.back_ops && !first && left > 0 && r.chance(0.2)) push(ops, 'B', r.range(1, m));
        first = false;
        if (left <= 0) break;
        switch (r.range(0, 4)) {
        case 0: {
            int ins = (int)std::min<int64_t>(left, r.range(1, 5));
            push(ops, 'I', ins);
            left -= ins;
            if (r.chance(0.2)) push(ops, 'P', r.range(1, 3));
            break;
        }
        case 1: push(ops, 'D', r.range(1, 5)); break;
        case 2: push(ops, 'N', r.range(50, 500)); break;
        default: break;
        }
    }
    push(ops, 'S', tail_soft);
    if (r.chance(0.3)) push(ops, 'H', r.range(1, 5));
    // Keep at least one query-consuming operation of the read itself.
    int64_t q = 0;
    for (const op& x : ops)
        if (std::strchr("MIS=X", x.c)) q += x.len;
    if (q != len) {
        ops.clear();
        push(ops, 'M', len);
    }
    return ops;
}

std::string random_bases(sim_rng& r, int len)
{
    static const char common[] = "ACGT";
    static const char rare[] = "NMRWSYKVHDB=";
    std::string s((size_t)len, 'A');
    for (char& c : s) c = r.chance(0.01) ? rare[r.range(0, 11)] : common[r.range(0, 3)];
    return s;
}

std::string random_quals(sim_rng& r, int len)
{
    std::string s((size_t)len, 'I');
    for (char& c : s) c = (char)(33 + r.range(2, 41));
    return s;
}

// Integer values spread over every stored width: c, s, i, C, S, I.
int64_t random_int(sim_rng& r)
{
    switch (r.range(0, 5)) {
    case 0: return r.range(-127, -1);
    case 1: return r.range(-32767, -128);
    case 2: return r.range(INT32_MIN, -32768);
    case 3: return r.range(0, 255);
    case 4: return r.range(256, 65535);
    default: return r.range(65536, 4294967295LL);
    }
}

std::string fmt_g(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string random_array(sim_rng& r, char sub)
{
    std::string s = std::string("B:") + sub;
    int n = (int)r.range(1, 6);
    for (int i = 0; i < n; ++i) {
        int64_t v = 0;
        switch (sub) {
        case 'c': v = r.range(-128, 127); break;
        case 'C': v = r.range(0, 255); break;
        case 's': v = r.range(-32768, 32767); break;
        case 'S': v = r.range(0, 65535); break;
        case 'i': v = r.range(INT32_MIN, INT32_MAX); break;
        case 'I': v = r.range(0, 4294967295LL); break;
        default: break;
        }
        s += ',';
        s += sub == 'f' ? fmt_g((double)r.range(-8000, 8000) / 8.0) : std::to_string(v);
    }
    return s;
}

std::string random_tags(sim_rng& r, const options& o, int64_t index, int nm)
{
    if (o.tags == "none") return "";
    std::string t;
    const std::string rg = index % 2 ? "rg2" : "rg1";
    if (o.tags == "basic") {
        t += "\tNM:i:" + std::to_string(nm) + "\tAS:i:" + std::to_string(r.range(0, 200)) + "\tRG:Z:" + rg;
        return t;
    }
    // The first records carry every type, later ones a random subset.
    const bool all = index < 16;
    auto want = [&](double p) { return all || r.chance(p); };
    t += "\tNM:i:" + std::to_string(nm);
    if (want(0.5)) t += "\tXI:i:" + std::to_string(random_int(r));
    if (want(0.3)) t += std::string("\tXA:A:") + (char)r.range('!', '~');
    if (want(0.3)) t += "\tXF:f:" + fmt_g((double)r.range(-8000, 8000) / 8.0);
    if (want(0.3)) t += "\tXD:d:" + fmt_g((double)r.range(-1600, 1600) / 16.0);
    if (want(0.4)) {
        static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-_=+*()[]";
        std::string z;
        int n = (int)r.range(1, 20);
        for (int i = 0; i < n; ++i) z += chars[r.range(0, (int)sizeof chars - 2)];
        t += "\tXZ:Z:" + z;
    }
    if (want(0.2)) {
        static const char hex[] = "0123456789ABCDEFabcdef";
        std::string h;
        int n = (int)r.range(1, 8);
        for (int i = 0; i < 2 * n; ++i) h += hex[r.range(0, 21)];
        t += "\tXH:H:" + h;
    }
    static const char subtypes[] = "cCsSiIf";
    if (all) {
        for (int k = 0; k < 7; ++k) t += std::string("\tB") + subtypes[k] + ":" + random_array(r, subtypes[k]);
    } else if (r.chance(0.3)) {
        t += "\tXB:" + random_array(r, subtypes[r.range(0, 6)]);
    }
    t += "\tRG:Z:" + rg;
    return t;
}

void fill_read(sim_rng& r, const options& o, record& rec, int len, bool secondary_ok)
{
    std::vector<op> ops = make_cigar(r, o, len);
    rec.cigar = cigar_text(ops);
    if (secondary_ok && r.chance(0.02)) {
        rec.flag |= 0x100;
        return;  // SEQ and QUAL stay "*"
    }
    rec.seq = random_bases(r, len);
    rec.qual = r.chance(0.05) ? "*" : random_quals(r, len);
}

int64_t place(sim_rng& r, const std::vector<int64_t>& lens, int tid, int64_t span)
{
    return r.range(0, std::max<int64_t>(0, lens[(size_t)tid] - span - 1));
}

int64_t span_of(const std::string& cigar)
{
    int64_t n = 0, v = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
        } else {
            if (std::strchr("MDN=X", c)) n += v;
            v = 0;
        }
    }
    return n;
}

void write_record(FILE* out, const record& x)
{
    std::string rname = x.tid < 0 ? "*" : "chr" + std::to_string(x.tid + 1);
    std::string rnext = x.mtid < 0 ? "*" : x.mtid == x.tid ? "=" : "chr" + std::to_string(x.mtid + 1);
    std::fprintf(out, "%s\t%d\t%s\t%" PRId64 "\t%d\t%s\t%s\t%" PRId64 "\t%" PRId64 "\t%s\t%s%s\n", x.qname.c_str(),
                 x.flag, rname.c_str(), x.pos + 1, x.mapq, x.cigar.c_str(), rnext.c_str(), x.mpos + 1, x.isize,
                 x.seq.c_str(), x.qual.c_str(), x.tags.c_str());
}

int usage()
{
    std::fprintf(stderr,
                 "usage: gen_sam [-r refs] [-L longest ref] [-n records] [-l read length] [-s seed] [-S] [-p]\n"
                 "               [-u unmapped fraction] [-c complex-CIGAR fraction] [-B] [-t full|basic|none]\n"
                 "               [-o file] [-H]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    int c;
    while ((c = getopt(argc, argv, "r:L:n:l:s:Spu:c:Bt:o:H")) >= 0) {
        switch (c) {
        case 'r': o.n_ref = std::atoi(optarg); break;
        case 'L': o.ref_len = std::atoll(optarg); break;
        case 'n': o.n_reads = std::atoll(optarg); break;
        case 'l': o.read_len = std::atoi(optarg); break;
        case 's': o.seed = std::strtoull(optarg, nullptr, 10); break;
        case 'S': o.sorted = true; break;
        case 'p': o.paired = true; break;
        case 'u': o.unmapped = std::atof(optarg); break;
        case 'c': o.complex_cigar = std::atof(optarg); break;
        case 'B': o.back_ops = true; break;
        case 't': o.tags = optarg; break;
        case 'o': o.out = optarg; break;
        case 'H': o.header_only = true; break;
        default: return usage();
        }
    }
    if (o.n_ref < 1 || o.ref_len < 2 * (int64_t)o.read_len || o.read_len < 1 || o.n_reads < 0 ||
        (o.tags != "full" && o.tags != "basic" && o.tags != "none"))
        return usage();
    FILE* out = o.out ? std::fopen(o.out, "w") : stdout;
    if (!out) {
        std::perror(o.out);
        return 1;
    }
    sim_rng r{o.seed};
    std::vector<int64_t> lens;
    std::fprintf(out, "@HD\tVN:1.4\tSO:%s\n", o.sorted ? "coordinate" : "unsorted");
    for (int i = 0; i < o.n_ref; ++i) {
        lens.push_back(r.range(o.ref_len / 2, o.ref_len));
        std::fprintf(out, "@SQ\tSN:chr%d\tLN:%" PRId64 "\n", i + 1, lens.back());
    }
    std::fprintf(out, "@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA\n@RG\tID:rg2\tSM:sample2\tLB:lib2\tPL:ILLUMINA\n");
    std::fprintf(out, "@PG\tID:gen_sam\tVN:1\tCL:gen_sam -n %" PRId64 " -s %" PRIu64 "\n", o.n_reads, o.seed);
    std::fprintf(out, "@CO\trandom test data; every field valid\n");
    if (o.header_only) return std::fclose(out) == 0 ? 0 : 1;

    std::vector<record> recs;
    recs.reserve((size_t)o.n_reads + 1);
    const int len = o.read_len;
    int64_t made = 0, tmpl = 0;
    while (made < o.n_reads) {
        const std::string name =
            (tmpl % 7 == 3 ? "q:" + std::to_string(tmpl % 97) + ":" : std::string("r")) + std::to_string(tmpl);
        ++tmpl;
        if (!o.paired) {
            record x;
            x.qname = name;
            if (r.chance(o.unmapped)) {
                x.flag = 0x4;
                x.seq = random_bases(r, len);
                x.qual = random_quals(r, len);
            } else {
                x.tid = (int)r.range(0, o.n_ref - 1);
                fill_read(r, o, x, len, true);
                x.pos = place(r, lens, x.tid, span_of(x.cigar));
                x.mapq = r.chance(0.05) ? 255 : (int)r.range(0, 60);
                if (r.chance(0.5)) x.flag |= 0x10;
                if (r.chance(0.01)) x.flag |= 0x400;
                if (r.chance(0.01)) x.flag |= 0x200;
            }
            x.tags = random_tags(r, o, made, (int)r.range(0, 5));
            x.order = made++;
            recs.push_back(std::move(x));
            continue;
        }
        record a, b;
        a.qname = b.qname = name;
        a.flag = 0x1 | 0x40;
        b.flag = 0x1 | 0x80;
        const bool a_unmapped = r.chance(o.unmapped / 2), b_unmapped = r.chance(o.unmapped / 2);
        if (a_unmapped && b_unmapped) {
            a.flag |= 0x4 | 0x8;
            b.flag |= 0x4 | 0x8;
            a.seq = random_bases(r, len), a.qual = random_quals(r, len);
            b.seq = random_bases(r, len), b.qual = random_quals(r, len);
        } else {
            record& m = a_unmapped ? b : a;  // the mapped one placed first
            record& n = a_unmapped ? a : b;
            m.tid = (int)r.range(0, o.n_ref - 1);
            fill_read(r, o, m, len, false);
            m.pos = place(r, lens, m.tid, span_of(m.cigar));
            m.mapq = r.chance(0.05) ? 255 : (int)r.range(0, 60);
            if (a_unmapped || b_unmapped) {
                // The unmapped mate sits at its partner's place, without a CIGAR.
                n.flag |= 0x4;
                m.flag |= 0x8;
                n.tid = m.tid, n.pos = m.pos;
                n.seq = random_bases(r, len), n.qual = random_quals(r, len);
                m.mtid = n.tid, m.mpos = n.pos;
                n.mtid = m.tid, n.mpos = m.pos;
                if (r.chance(0.5)) m.flag |= 0x10, n.flag |= 0x20;
            } else {
                fill_read(r, o, n, len, false);
                const bool other_ref = o.n_ref > 1 && r.chance(0.05);
                if (other_ref) {
                    n.tid = (int)((m.tid + 1) % o.n_ref);
                    n.pos = place(r, lens, n.tid, span_of(n.cigar));
                } else {
                    n.tid = m.tid;
                    const int64_t insert = r.range(len, 3 * len);
                    n.pos = std::min(m.pos + insert - len,
                                     std::max<int64_t>(0, lens[(size_t)n.tid] - span_of(n.cigar) - 1));
                    n.pos = std::max(n.pos, m.pos);
                    m.flag |= 0x2, n.flag |= 0x2;
                }
                n.mapq = r.chance(0.05) ? 255 : (int)r.range(0, 60);
                const bool flip = r.chance(0.5);
                (flip ? m : n).flag |= 0x10;
                (flip ? n : m).flag |= 0x20;
                m.mtid = n.tid, m.mpos = n.pos;
                n.mtid = m.tid, n.mpos = m.pos;
                if (!other_ref) {
                    const int64_t tlen = std::max(m.pos + span_of(m.cigar), n.pos + span_of(n.cigar)) - m.pos;
                    m.isize = tlen;
                    n.isize = -tlen;
                }
            }
        }
        a.tags = random_tags(r, o, made, (int)r.range(0, 5));
        a.order = made++;
        b.tags = random_tags(r, o, made, (int)r.range(0, 5));
        b.order = made++;
        recs.push_back(std::move(a));
        recs.push_back(std::move(b));
    }
    if (o.sorted) {
        std::stable_sort(recs.begin(), recs.end(), [](const record& x, const record& y) {
            const uint32_t tx = (uint32_t)x.tid, ty = (uint32_t)y.tid;  // unplaced (-1) last
            if (tx != ty) return tx < ty;
            return x.pos < y.pos;
        });
    } else {
        for (size_t i = recs.size(); i > 1; --i) std::swap(recs[i - 1], recs[(size_t)r.range(0, (int64_t)i - 1)]);
    }
    for (const record& x : recs) write_record(out, x);
    return std::fclose(out) == 0 ? 0 : 1;
}
