// gen_cnv_pair: writes a tumour/normal pair of simulated single-end reads over a generated
// reference, with planted copy-number events, for tests, benchmarks and the example data of the
// copy-number tool.
//
// usage: gen_cnv_pair -o DIR [options]
//   -c INT    chromosomes chr1, chr2, ... [3]
//   -L INT    length of each chromosome [1000000]
//   -d FLOAT  read coverage of a diploid stretch [20]
//   -l INT    read length [100]
//   -p FLOAT  tumour purity: the share of tumour cells in the tumour sample [0.7]
//   -S INT    mean distance between SNPs [400]
//   -s INT    random seed [1]; the same options and seed give the same files
//   -f WORD   reads as sam (tumour.sam, normal.sam), pileup (tumour.pileup.gz, normal.pileup.gz,
//             the text pileup a pileup command writes for them) or both [sam]
//
// Files in DIR: ref.fa (every chromosome), chrs/chr<N>.fa (one per chromosome), chr.len (name and
// length per line), snps.txt (chromosome, 1-based position, "ref/alt", "+", reference base),
// truth.txt (the planted events: chromosome, 0-based start, exclusive end, tumour copy number,
// genotype, somatic or germline) and the reads. The reference's GC content changes every 20 kb
// between 0.36 and 0.56, and both samples' read starts follow it with the same mild bias.
//
// Planted events (by share of the chromosome, rounded to 1 kb; only on chromosomes that exist):
//   chr1 0.30-0.55 copy number 3 (AAB) somatic;   chr1 0.75-0.88 copy number 3 (AAB) germline
//   chr2 0.20-0.45 copy number 1 (A) somatic;     chr2 0.70-0.76 copy number 0 somatic
//   chr3 0.40-0.70 copy number 2 (AA, LOH) somatic
// Nine SNPs in ten are heterozygous in the normal genome, the rest homozygous.
// This program is independent of the library it tests: it uses the C++ library and zlib only.

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// SplitMix64: small, portable and fully determined by its seed.
struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return (double)(next() >> 11) / 9007199254740992.0; }
    int64_t range(int64_t lo, int64_t hi) { return lo + (int64_t)(next() % (uint64_t)(hi - lo + 1)); }
    bool chance(double p) { return unit() < p; }
    int poisson(double lambda)
    {
        const double limit = std::exp(-lambda);
        double prod = unit();
        int k = 0;
        while (prod > limit) {
            prod *= unit();
            k++;
        }
        return k;
    }
};

struct options {
    int chromosomes = 3;
    int length = 1000000;
    double coverage = 20;
    int read_length = 100;
    double purity = 0.7;
    int snp_spacing = 400;
    uint64_t seed = 1;
    bool sam = true, pileup = false;
    std::string dir;
};

struct event {
    int chromosome;
    double from, to;
    int copies_a, copies_b;  // tumour haplotype copies
    const char* genotype;
    bool germline;
};

const event kEvents[] = {
    {0, 0.30, 0.55, 2, 1, "AAB", false}, {0, 0.75, 0.88, 2, 1, "AAB", true}, {1, 0.20, 0.45, 1, 0, "A", false},
    {1, 0.70, 0.76, 0, 0, "-", false},   {2, 0.40, 0.70, 2, 0, "AA", false},
};

struct snp {
    int pos;        // 0-based
    char ref, alt;  // alleles
    bool a_alt, b_alt;  // which haplotypes carry the alternative allele
};

// Haplotype copies of one sample at a position.
struct copies {
    int a, b;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "gen_cnv_pair: %s\n", what.c_str());
    std::exit(1);
}

FILE* open_or_die(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) die("cannot write " + path);
    return f;
}

char transition(char b)
{
    switch (b) {
    case 'A': return 'G';
    case 'G': return 'A';
    case 'C': return 'T';
    default: return 'C';
    }
}

struct chromosome {
    std::string name;
    std::string seq;
    std::vector<double> gc;     // per 20 kb block
    std::vector<snp> snps;      // ascending
    std::vector<int> event_of;  // per 1 kb: index into kEvents or -1
};

// Relative read-start density of a GC fraction: both samples share it.
double gc_bias(double gc)
{
    const double d = gc - 0.46;
    return 1 + 1.2 * d - 10 * d * d;
}

copies copies_at(const chromosome& c, int pos, bool tumour)
{
    const int e = c.event_of[pos / 1000];
    if (e < 0) return {1, 1};
    const event& ev = kEvents[e];
    if (!tumour && !ev.germline) return {1, 1};
    return {ev.copies_a, ev.copies_b};
}

struct read {
    int start;
    bool reverse;
    std::string seq;
};

// The reads of one sample over one chromosome, in start order, handed to `emit` one by one.
template <typename F> void simulate(rng& r, const options& o, const chromosome& c, bool tumour, F&& emit)
{
    const int L = o.read_length;
    const double per_base = o.coverage / L;
    size_t next_snp = 0;
    read rd;
    for (int x = 0; x + L <= (int)c.seq.size(); x++) {
        const copies t = copies_at(c, x, tumour), n = copies_at(c, x, false);
        const double tumour_share = tumour ? o.purity : 0;
        const double cells_t = tumour_share * (t.a + t.b), cells_n = (1 - tumour_share) * (n.a + n.b);
        const double lambda = per_base * gc_bias(c.gc[x / 20000]) * (cells_t + cells_n) / 2;
        const int k = lambda > 0 ? r.poisson(lambda) : 0;
        while (next_snp < c.snps.size() && c.snps[next_snp].pos < x) next_snp++;
        for (int j = 0; j < k; j++) {
            // Which cell, then which haplotype the read comes from.
            const bool from_tumour = r.unit() * (cells_t + cells_n) < cells_t;
            const copies cp = from_tumour ? t : n;
            const bool hap_a = r.unit() * (cp.a + cp.b) < cp.a;
            rd.start = x;
            rd.reverse = r.chance(0.5);
            rd.seq.assign(c.seq, x, L);
            for (size_t s = next_snp; s < c.snps.size() && c.snps[s].pos < x + L; s++) {
                const snp& v = c.snps[s];
                if (hap_a ? v.a_alt : v.b_alt) rd.seq[v.pos - x] = v.alt;
            }
            for (int i = 0; i < L; i++)
                if (r.chance(0.002)) rd.seq[i] = "ACGT"[(std::strchr("ACGT", rd.seq[i]) - "ACGT" + r.range(1, 3)) % 4];
            emit(rd);
        }
    }
}

void write_sam(rng& r, const options& o, const std::vector<chromosome>& chrs, bool tumour)
{
    const std::string path = o.dir + (tumour ? "/tumour.sam" : "/normal.sam");
    FILE* f = open_or_die(path);
    std::fprintf(f, "@HD\tVN:1.0\tSO:coordinate\n");
    for (const chromosome& c : chrs) std::fprintf(f, "@SQ\tSN:%s\tLN:%zu\n", c.name.c_str(), c.seq.size());
    const std::string qual(o.read_length, 'I');
    long n = 0;
    for (const chromosome& c : chrs)
        simulate(r, o, c, tumour, [&](const read& rd) {
            std::fprintf(f, "%c%ld\t%d\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\n", tumour ? 't' : 'n', n++, rd.reverse ? 16 : 0,
                         c.name.c_str(), rd.start + 1, o.read_length, rd.seq.c_str(), qual.c_str());
        });
    if (std::fclose(f) != 0) die("cannot write " + path);
}

// The text pileup of the reads: name, 1-based position, reference base, depth, bases (read start
// "^" and its mapping quality, "." / "," for the reference, the base in upper / lower case by
// strand, "$" at a read's last base), qualities; positions without reads are left out.
void write_pileup(rng& r, const options& o, const std::vector<chromosome>& chrs, bool tumour)
{
    const std::string path = o.dir + (tumour ? "/tumour.pileup.gz" : "/normal.pileup.gz");
    gzFile f = gzopen(path.c_str(), "wb1");
    if (!f) die("cannot write " + path);
    gzbuffer(f, 1 << 20);
    const int L = o.read_length;
    std::string line;
    for (const chromosome& c : chrs) {
        std::deque<read> active;
        int x = 0;
        const auto flush_until = [&](int end) {
            for (; x < end; x++) {
                while (!active.empty() && active.front().start + L <= x) active.pop_front();
                if (active.empty()) {
                    if (x < end) x = end - 1;  // nothing before the next read
                    continue;
                }
                line = c.name + "\t" + std::to_string(x + 1) + "\t" + c.seq[x] + "\t" + std::to_string(active.size()) + "\t";
                for (const read& rd : active) {
                    const int off = x - rd.start;
                    if (off == 0) line += "^]";
                    const char b = rd.seq[off];
                    if (b == c.seq[x])
                        line += rd.reverse ? ',' : '.';
                    else
                        line += rd.reverse ? (char)(b - 'A' + 'a') : b;
                    if (off == L - 1) line += '$';
                }
                line += '\t';
                line.append(active.size(), 'I');
                line += '\n';
                if (gzwrite(f, line.data(), (unsigned)line.size()) != (int)line.size()) die("cannot write " + path);
            }
        };
        simulate(r, o, c, tumour, [&](const read& rd) {
            flush_until(rd.start);
            active.push_back(rd);
        });
        flush_until((int)c.seq.size());
    }
    if (gzclose(f) != Z_OK) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    int c;
    while ((c = getopt(argc, argv, "o:c:L:d:l:p:S:s:f:")) >= 0) {
        switch (c) {
        case 'o': o.dir = optarg; break;
        case 'c': o.chromosomes = std::atoi(optarg); break;
        case 'L': o.length = std::atoi(optarg); break;
        case 'd': o.coverage = std::atof(optarg); break;
        case 'l': o.read_length = std::atoi(optarg); break;
        case 'p': o.purity = std::atof(optarg); break;
        case 'S': o.snp_spacing = std::atoi(optarg); break;
        case 's': o.seed = std::strtoull(optarg, nullptr, 10); break;
        case 'f':
            o.sam = !std::strcmp(optarg, "sam") || !std::strcmp(optarg, "both");
            o.pileup = !std::strcmp(optarg, "pileup") || !std::strcmp(optarg, "both");
            if (!o.sam && !o.pileup) die("-f takes sam, pileup or both");
            break;
        default: die("unknown option; see the comment at the top of gen_cnv_pair.cpp");
        }
    }
    if (o.dir.empty() || o.chromosomes < 1 || o.length < 40000 || o.read_length < 20 || o.snp_spacing < 4 ||
        o.coverage <= 0 || o.purity < 0 || o.purity > 1)
        die("usage: gen_cnv_pair -o DIR [-c INT] [-L INT >= 40000] [-d FLOAT] [-l INT] [-p FLOAT] [-S INT] [-s INT] "
            "[-f sam|pileup|both]");
    mkdir(o.dir.c_str(), 0777);
    mkdir((o.dir + "/chrs").c_str(), 0777);

    rng r{o.seed};
    std::vector<chromosome> chrs(o.chromosomes);
    for (int k = 0; k < o.chromosomes; k++) {
        chromosome& ch = chrs[k];
        ch.name = "chr" + std::to_string(k + 1);
        ch.seq.resize(o.length);
        ch.gc.resize(o.length / 20000 + 1);
        for (double& g : ch.gc) g = 0.36 + 0.2 * r.unit();
        for (int i = 0; i < o.length; i++) {
            const double g = ch.gc[i / 20000], u = r.unit();
            ch.seq[i] = u < g / 2 ? 'G' : u < g ? 'C' : u < g + (1 - g) / 2 ? 'A' : 'T';
        }
        for (int pos = (int)r.range(1, o.snp_spacing); pos < o.length;
             pos += (int)r.range(o.snp_spacing / 2, o.snp_spacing * 3 / 2)) {
            snp v{pos, ch.seq[pos], transition(ch.seq[pos]), false, false};
            if (r.chance(0.9)) {
                (r.chance(0.5) ? v.a_alt : v.b_alt) = true;
            } else {
                v.a_alt = v.b_alt = r.chance(0.5);
            }
            ch.snps.push_back(v);
        }
        ch.event_of.assign(o.length / 1000 + 1, -1);
        for (size_t e = 0; e < sizeof kEvents / sizeof kEvents[0]; e++) {
            if (kEvents[e].chromosome != k) continue;
            const int from = (int)std::lround(kEvents[e].from * o.length / 1000);
            const int to = (int)std::lround(kEvents[e].to * o.length / 1000);
            for (int b = from; b < to; b++) ch.event_of[b] = (int)e;
        }
    }

    FILE* ref = open_or_die(o.dir + "/ref.fa");
    FILE* len = open_or_die(o.dir + "/chr.len");
    FILE* snps = open_or_die(o.dir + "/snps.txt");
    FILE* truth = open_or_die(o.dir + "/truth.txt");
    for (const chromosome& ch : chrs) {
        FILE* one = open_or_die(o.dir + "/chrs/" + ch.name + ".fa");
        for (FILE* f : {ref, one}) {
            std::fprintf(f, ">%s\n", ch.name.c_str());
            for (size_t i = 0; i < ch.seq.size(); i += 60) std::fprintf(f, "%.*s\n", 60, ch.seq.c_str() + i);
        }
        if (std::fclose(one) != 0) die("cannot write a chromosome file");
        std::fprintf(len, "%s\t%zu\n", ch.name.c_str(), ch.seq.size());
        for (const snp& v : ch.snps) std::fprintf(snps, "%s\t%d\t%c/%c\t+\t%c\n", ch.name.c_str(), v.pos + 1, v.ref, v.alt, v.ref);
    }
    for (size_t e = 0; e < sizeof kEvents / sizeof kEvents[0]; e++) {
        const event& ev = kEvents[e];
        if (ev.chromosome >= o.chromosomes) continue;
        std::fprintf(truth, "chr%d\t%ld\t%ld\t%d\t%s\t%s\n", ev.chromosome + 1, std::lround(ev.from * o.length / 1000) * 1000,
                     std::lround(ev.to * o.length / 1000) * 1000, ev.copies_a + ev.copies_b, ev.genotype,
                     ev.germline ? "germline" : "somatic");
    }
    for (FILE* f : {ref, len, snps, truth})
        if (std::fclose(f) != 0) die("cannot write the reference files");

    // Each sample draws from its own stream, so the reads do not depend on which forms are written.
    for (bool tumour : {true, false}) {
        if (o.sam) {
            rng rs{o.seed * 2 + (tumour ? 1 : 2)};
            write_sam(rs, o, chrs, tumour);
        }
        if (o.pileup) {
            rng rs{o.seed * 2 + (tumour ? 1 : 2)};
            write_pileup(rs, o, chrs, tumour);
        }
    }
    return 0;
}
