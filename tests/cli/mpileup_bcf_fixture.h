#ifndef CORVANE_TESTS_CLI_MPILEUP_BCF_FIXTURE_H
#define CORVANE_TESTS_CLI_MPILEUP_BCF_FIXTURE_H

// Diploid test data for the BCF mode: a random reference with planted SNPs and short indels,
// samples with a known genotype at every planted site, and reads drawn from each sample's two
// haplotypes with sequencing errors at their stated qualities, aligned where they were drawn
// from (CIGARs with the planted indels). Uses nothing of the library under test.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

struct dip_variant {
    int pos;              // 0-based; for an indel the base before it
    std::string ref;      // reference bases at pos (SNP: one; deletion: pos and the deleted bases)
    std::string alt;      // SNP: one base; insertion: ref[pos] and the inserted bases; deletion: ref[pos]
    std::vector<int> gt;  // per sample: 0 hom-ref, 1 het, 2 hom-alt
    bool is_indel() const { return ref.size() != 1 || alt.size() != 1; }
};

struct dip_read {
    int sample, pos, flag;
    std::string cigar, seq, qual;
};

struct dip_data {
    std::string ref;                    // one target, "chr1"
    std::vector<dip_variant> variants;  // ascending positions
    std::vector<dip_read> reads;        // by position
};

struct dip_options {
    int ref_len = 20000;
    int n_samples = 2;
    double depth = 18;  // per sample
    int read_len = 100;
    int snp_every = 150;  // one SNP per this many bases on average
    int indel_every = 1000;
    int min_qual = 20, max_qual = 40;
    uint64_t seed = 1;
};

inline dip_data dip_generate(const dip_options& o)
{
    std::mt19937_64 rng(o.seed);
    auto pick = [&](int lo, int hi) { return lo + (int)(rng() % (uint64_t)(hi - lo + 1)); };
    dip_data d;
    d.ref.resize((size_t)o.ref_len);
    for (char& c : d.ref) c = "ACGT"[rng() % 4];

    // Sites at least 40 bases apart and away from the ends; indels outside homopolymers, so that
    // their place in the alignment is the one planted.
    const int n_sites = o.ref_len / o.snp_every + o.ref_len / o.indel_every;
    std::vector<int> taken;
    auto free_at = [&](int p) {
        for (int t : taken)
            if (std::abs(t - p) < 40) return false;
        return p > 150 && p < o.ref_len - 150;
    };
    for (int k = 0; k < n_sites * 4 && (int)taken.size() < n_sites; ++k) {
        const int p = pick(0, o.ref_len - 1);
        if (!free_at(p)) continue;
        taken.push_back(p);
        dip_variant v;
        v.pos = p;
        const bool indel = rng() % (uint64_t)(o.ref_len / o.snp_every + o.ref_len / o.indel_every) <
                           (uint64_t)(o.ref_len / o.indel_every);
        if (!indel) {
            v.ref = d.ref.substr((size_t)p, 1);
            char a;
            do a = "ACGT"[rng() % 4];
            while (a == v.ref[0]);
            v.alt = std::string(1, a);
        } else {
            const int len = pick(1, 3);
            if (rng() % 2) {
                std::string ins;
                for (int i = 0; i < len; ++i) ins += "ACGT"[rng() % 4];
                // Neither end of the insertion may repeat the reference beside it.
                if (ins.back() == d.ref[(size_t)p] || ins.front() == d.ref[(size_t)p + 1]) {
                    taken.pop_back();
                    continue;
                }
                v.ref = d.ref.substr((size_t)p, 1);
                v.alt = v.ref + ins;
            } else {
                // The deleted stretch must not start like the base after it (no shift right) nor
                // end like the base before it (no shift left).
                if (d.ref[(size_t)p + 1] == d.ref[(size_t)p + 1 + len] || d.ref[(size_t)p + len] == d.ref[(size_t)p]) {
                    taken.pop_back();
                    continue;
                }
                v.ref = d.ref.substr((size_t)p, (size_t)len + 1);
                v.alt = d.ref.substr((size_t)p, 1);
            }
        }
        for (int s = 0; s < o.n_samples; ++s) v.gt.push_back((int)(rng() % 3));
        d.variants.push_back(v);
    }
    std::sort(d.variants.begin(), d.variants.end(),
              [](const dip_variant& a, const dip_variant& b) { return a.pos < b.pos; });

    for (int s = 0; s < o.n_samples; ++s) {
        for (int h = 0; h < 2; ++h) {
            // The haplotype and, for each of its bases, the reference position (-1: inserted).
            std::string hap;
            std::vector<int> to_ref;
            int x = 0;
            for (const dip_variant& v : d.variants) {
                const bool carries = v.gt[(size_t)s] == 2 || (v.gt[(size_t)s] == 1 && h == 1);
                for (; x <= v.pos; ++x) {
                    hap += d.ref[(size_t)x];
                    to_ref.push_back(x);
                }
                if (!carries) continue;
                if (!v.is_indel()) {
                    hap.back() = v.alt[0];
                } else if (v.alt.size() > 1) {
                    for (size_t i = 1; i < v.alt.size(); ++i) {
                        hap += v.alt[i];
                        to_ref.push_back(-1);
                    }
                } else {
                    x += (int)v.ref.size() - 1;
                }
            }
            for (; x < o.ref_len; ++x) {
                hap += d.ref[(size_t)x];
                to_ref.push_back(x);
            }
            const int n_reads = (int)(o.depth / 2 * (double)hap.size() / o.read_len);
            for (int r = 0; r < n_reads; ++r) {
                int b = pick(0, (int)hap.size() - o.read_len);
                while (to_ref[(size_t)b] < 0) ++b;
                int e = b + o.read_len;  // exclusive
                if (e > (int)hap.size()) continue;
                while (to_ref[(size_t)e - 1] < 0) --e;
                dip_read rd;
                rd.sample = s;
                rd.pos = to_ref[(size_t)b];
                rd.flag = rng() % 2 ? 0x10 : 0;
                std::vector<std::pair<int, char>> ops;
                auto op = [&](char c, int n) {
                    if (!ops.empty() && ops.back().second == c)
                        ops.back().first += n;
                    else
                        ops.push_back({n, c});
                };
                int last_ref = -1;
                for (int i = b; i < e; ++i) {
                    const int rp = to_ref[(size_t)i];
                    if (rp < 0) {
                        op('I', 1);
                    } else {
                        if (last_ref >= 0 && rp > last_ref + 1) op('D', rp - last_ref - 1);
                        op('M', 1);
                        last_ref = rp;
                    }
                    const int q = pick(o.min_qual, o.max_qual);
                    char base = hap[(size_t)i];
                    const double err = std::pow(10.0, -q / 10.0);
                    if ((double)(rng() >> 11) / 9007199254740992.0 < err) {
                        char wrong;
                        do wrong = "ACGT"[rng() % 4];
                        while (wrong == base);
                        base = wrong;
                    }
                    rd.seq += base;
                    rd.qual += (char)(33 + q);
                }
                for (auto& p : ops) rd.cigar += std::to_string(p.first) + p.second;
                d.reads.push_back(rd);
            }
        }
    }
    std::stable_sort(d.reads.begin(), d.reads.end(),
                     [](const dip_read& a, const dip_read& b) { return a.pos < b.pos; });
    return d;
}

// SAM text of the samples' reads: all samples in one text with read groups rg<s> (SM s<s>), or
// only `only_sample`'s reads without read groups.
inline std::string dip_sam(const dip_data& d, int n_samples, int only_sample = -1)
{
    std::string s = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(d.ref.size()) + "\n";
    if (only_sample < 0)
        for (int i = 0; i < n_samples; ++i)
            s += "@RG\tID:rg" + std::to_string(i) + "\tSM:s" + std::to_string(i) + "\tPL:ILLUMINA\n";
    long k = 0;
    for (const dip_read& r : d.reads) {
        if (only_sample >= 0 && r.sample != only_sample) continue;
        s += "q" + std::to_string(k++) + "\t" + std::to_string(r.flag) + "\tchr1\t" + std::to_string(r.pos + 1) +
             "\t60\t" + r.cigar + "\t*\t0\t0\t" + r.seq + "\t" + r.qual;
        if (only_sample < 0) s += "\tRG:Z:rg" + std::to_string(r.sample);
        s += "\n";
    }
    return s;
}

inline std::string dip_fasta(const dip_data& d)
{
    std::string s = ">chr1\n";
    for (size_t i = 0; i < d.ref.size(); i += 60) s += d.ref.substr(i, 60) + "\n";
    return s;
}

#endif
