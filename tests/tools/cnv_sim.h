// cnv_sim: a tumour/normal pair of simulated single-end reads over a generated reference, with
// planted copy-number events: the genome, the reference files and the read stream. gen_cnv_pair
// writes the reads as SAM and text pileup; the copy-number benchmark writes them as BAM. Uses
// nothing but the C++ library.
//
// The reference's GC content changes every 20 kb between 0.36 and 0.56, and both samples' read
// starts follow it with the same mild bias. Planted events (by share of the chromosome, rounded
// to 1 kb; only on chromosomes that exist):
//   chr1 0.30-0.55 copy number 3 (AAB) somatic;   chr1 0.75-0.88 copy number 3 (AAB) germline
//   chr2 0.20-0.45 copy number 1 (A) somatic;     chr2 0.70-0.76 copy number 0 somatic
//   chr3 0.40-0.70 copy number 2 (AA, LOH) somatic
// Nine SNPs in ten are heterozygous in the normal genome, the rest homozygous.
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim_rng.h"

struct cnv_options {
    int chromosomes = 3;
    int length = 1000000;
    double coverage = 20;
    int read_length = 100;
    double purity = 0.7;  // the share of tumour cells in the tumour sample
    int snp_spacing = 400;
    uint64_t seed = 1;
    bool at_ends = false;  // the events of kCnvEndEvents instead of kCnvEvents
};

struct cnv_event {
    int chromosome;
    double from, to;
    int copies_a, copies_b;  // tumour haplotype copies
    const char* genotype;
    bool germline;
};

const cnv_event kCnvEvents[] = {
    {0, 0.30, 0.55, 2, 1, "AAB", false}, {0, 0.75, 0.88, 2, 1, "AAB", true}, {1, 0.20, 0.45, 1, 0, "A", false},
    {1, 0.70, 0.76, 0, 0, "-", false},   {2, 0.40, 0.70, 2, 0, "AA", false},
};
const size_t kCnvEventCount = sizeof kCnvEvents / sizeof kCnvEvents[0];
// The same kinds of event where the chromosomes end: a gain at the start of chr1 and a loss at
// its end, a germline gain at the end of chr2, a copy-neutral loss of heterozygosity inside chr3
// and a loss of both copies at its end.
const cnv_event kCnvEndEvents[] = {
    {0, 0.00, 0.10, 2, 1, "AAB", false}, {0, 0.92, 1.00, 1, 0, "A", false}, {1, 0.85, 1.00, 2, 1, "AAB", true},
    {2, 0.40, 0.70, 2, 0, "AA", false},  {2, 0.95, 1.00, 0, 0, "-", false},
};
const size_t kCnvEndEventCount = sizeof kCnvEndEvents / sizeof kCnvEndEvents[0];

struct cnv_snp {
    int pos;            // 0-based
    char ref, alt;      // alleles
    bool a_alt, b_alt;  // which haplotypes carry the alternative allele
};

// Haplotype copies of one sample at a position.
struct cnv_copies {
    int a, b;
};

struct cnv_chromosome {
    std::string name;
    std::string seq;
    std::vector<double> gc;     // per 20 kb block
    std::vector<cnv_snp> snps;  // ascending
    std::vector<int> event_of;  // per 1 kb: index into `events` or -1
    const cnv_event* events = kCnvEvents;
    size_t event_count = kCnvEventCount;
};

struct cnv_read {
    int start;
    bool reverse;
    std::string seq;
};

inline char cnv_transition(char b)
{
    switch (b) {
    case 'A': return 'G';
    case 'G': return 'A';
    case 'C': return 'T';
    default: return 'C';
    }
}

// Relative read-start density of a GC fraction: both samples share it.
inline double cnv_gc_bias(double gc)
{
    const double d = gc - 0.46;
    return 1 + 1.2 * d - 10 * d * d;
}

// The event's bounds in bases: its shares of the chromosome rounded to 1 kb.
inline long cnv_event_start(const cnv_event& ev, int length) { return std::lround(ev.from * length / 1000) * 1000; }
inline long cnv_event_end(const cnv_event& ev, int length) { return std::lround(ev.to * length / 1000) * 1000; }

inline cnv_copies cnv_copies_at(const cnv_chromosome& c, int pos, bool tumour)
{
    const int e = c.event_of[pos / 1000];
    if (e < 0) return {1, 1};
    const cnv_event& ev = c.events[e];
    if (!tumour && !ev.germline) return {1, 1};
    return {ev.copies_a, ev.copies_b};
}

// The reference: sequence, SNPs and events of every chromosome, drawn from the seed.
inline std::vector<cnv_chromosome> cnv_make_genome(const cnv_options& o)
{
    sim_rng r{o.seed};
    std::vector<cnv_chromosome> chrs(o.chromosomes);
    for (int k = 0; k < o.chromosomes; k++) {
        cnv_chromosome& ch = chrs[k];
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
            cnv_snp v{pos, ch.seq[pos], cnv_transition(ch.seq[pos]), false, false};
            if (r.chance(0.9)) {
                (r.chance(0.5) ? v.a_alt : v.b_alt) = true;
            } else {
                v.a_alt = v.b_alt = r.chance(0.5);
            }
            ch.snps.push_back(v);
        }
        ch.event_of.assign(o.length / 1000 + 1, -1);
        if (o.at_ends) {
            ch.events = kCnvEndEvents;
            ch.event_count = kCnvEndEventCount;
        }
        for (size_t e = 0; e < ch.event_count; e++) {
            if (ch.events[e].chromosome != k) continue;
            const int from = (int)std::lround(ch.events[e].from * o.length / 1000);
            const int to = (int)std::lround(ch.events[e].to * o.length / 1000);
            for (int b = from; b < to; b++) ch.event_of[b] = (int)e;
        }
    }
    return chrs;
}

// Writes into `dir` (which must exist): ref.fa (every chromosome), chrs/chr<N>.fa (one per
// chromosome), chr.len (name and length per line), snps.txt (chromosome, 1-based position,
// "ref/alt", "+", reference base) and truth.txt (the planted events: chromosome, 0-based start,
// exclusive end, tumour copy number, genotype, somatic or germline). Returns false, with the
// path in `failed`, when a file cannot be written.
inline bool cnv_write_reference(const std::string& dir, const std::vector<cnv_chromosome>& chrs, std::string* failed)
{
    mkdir((dir + "/chrs").c_str(), 0777);
    const std::string names[4] = {dir + "/ref.fa", dir + "/chr.len", dir + "/snps.txt", dir + "/truth.txt"};
    FILE* f[4];
    for (int i = 0; i < 4; i++)
        if (!(f[i] = std::fopen(names[i].c_str(), "w"))) {
            *failed = names[i];
            for (int j = 0; j < i; j++) std::fclose(f[j]);
            return false;
        }
    bool ok = true;
    for (const cnv_chromosome& ch : chrs) {
        const std::string path = dir + "/chrs/" + ch.name + ".fa";
        FILE* one = std::fopen(path.c_str(), "w");
        if (!one) {
            *failed = path;
            ok = false;
            break;
        }
        for (FILE* out : {f[0], one}) {
            std::fprintf(out, ">%s\n", ch.name.c_str());
            for (size_t i = 0; i < ch.seq.size(); i += 60) std::fprintf(out, "%.*s\n", 60, ch.seq.c_str() + i);
        }
        if (std::fclose(one) != 0) {
            *failed = path;
            ok = false;
            break;
        }
        std::fprintf(f[1], "%s\t%zu\n", ch.name.c_str(), ch.seq.size());
        for (const cnv_snp& v : ch.snps)
            std::fprintf(f[2], "%s\t%d\t%c/%c\t+\t%c\n", ch.name.c_str(), v.pos + 1, v.ref, v.alt, v.ref);
    }
    const int length = chrs.empty() ? 0 : (int)chrs[0].seq.size();
    for (size_t e = 0; !chrs.empty() && e < chrs[0].event_count; e++) {
        const cnv_event& ev = chrs[0].events[e];
        if (ev.chromosome >= (int)chrs.size()) continue;
        std::fprintf(f[3], "chr%d\t%ld\t%ld\t%d\t%s\t%s\n", ev.chromosome + 1, cnv_event_start(ev, length),
                     cnv_event_end(ev, length), ev.copies_a + ev.copies_b, ev.genotype,
                     ev.germline ? "germline" : "somatic");
    }
    for (int i = 0; i < 4; i++)
        if (std::fclose(f[i]) != 0 && ok) {
            *failed = names[i];
            ok = false;
        }
    return ok;
}

// The reads of one sample over one chromosome, in start order, handed to `emit` one by one. Each
// sample should draw from its own stream (see cnv_sample_rng), so that the reads do not depend
// on what else is written.
template <typename F>
void cnv_simulate(sim_rng& r, const cnv_options& o, const cnv_chromosome& c, bool tumour, F&& emit)
{
    const int L = o.read_length;
    const double per_base = o.coverage / L;
    size_t next_snp = 0;
    cnv_read rd;
    for (int x = 0; x + L <= (int)c.seq.size(); x++) {
        const cnv_copies t = cnv_copies_at(c, x, tumour), n = cnv_copies_at(c, x, false);
        const double tumour_share = tumour ? o.purity : 0;
        const double cells_t = tumour_share * (t.a + t.b), cells_n = (1 - tumour_share) * (n.a + n.b);
        const double lambda = per_base * cnv_gc_bias(c.gc[x / 20000]) * (cells_t + cells_n) / 2;
        const int k = lambda > 0 ? r.poisson(lambda) : 0;
        while (next_snp < c.snps.size() && c.snps[next_snp].pos < x) next_snp++;
        for (int j = 0; j < k; j++) {
            // Which cell, then which haplotype the read comes from.
            const bool from_tumour = r.unit() * (cells_t + cells_n) < cells_t;
            const cnv_copies cp = from_tumour ? t : n;
            const bool hap_a = r.unit() * (cp.a + cp.b) < cp.a;
            rd.start = x;
            rd.reverse = r.chance(0.5);
            rd.seq.assign(c.seq, x, L);
            for (size_t s = next_snp; s < c.snps.size() && c.snps[s].pos < x + L; s++) {
                const cnv_snp& v = c.snps[s];
                if (hap_a ? v.a_alt : v.b_alt) rd.seq[v.pos - x] = v.alt;
            }
            for (int i = 0; i < L; i++)
                if (r.chance(0.002)) rd.seq[i] = "ACGT"[(std::strchr("ACGT", rd.seq[i]) - "ACGT" + r.range(1, 3)) % 4];
            emit(rd);
        }
    }
}

// The stream one sample's reads are drawn from.
inline sim_rng cnv_sample_rng(const cnv_options& o, bool tumour) { return sim_rng{o.seed * 2 + (tumour ? 1 : 2)}; }
