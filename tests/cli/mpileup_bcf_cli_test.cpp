// The mpileup BCF mode run as a process: genotypes at planted variants, per-sample counts against
// the reads, the models side by side and in threads, the output file sets, expected record lines,
// and how failures end a run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam_index.h"
#include "bam/bgzf.h"
#include "cli/mpileup_bcf_fixture.h"
#include "corvane_version.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"
#include "testutil/thread_test.h"
#include "vcall/bcf.h"
#include "vcall/errmod.h"
#include "vcall/fet.h"

namespace {

// Cuts s at each sep and keeps empty fields. getline reports no field after a final separator, so
// the last one is added by hand: "a," gives {"a", ""}. An empty string gives an empty vector, not
// one empty field.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string f;
    std::istringstream in(s);
    while (std::getline(in, f, sep)) out.push_back(f);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// Reads comma-separated numbers such as a PL or I16 value. atoi turns text that is not a number
// into 0, so a "." entry would read as 0 here.
std::vector<int> ints(const std::string& s)
{
    std::vector<int> v;
    for (const std::string& x : split(s, ',')) v.push_back(std::atoi(x.c_str()));
    return v;
}

// One record taken apart from its VCF text line, with the whole line kept so that tests can
// compare records exactly.
struct vcf_rec {
    std::string chrom, ref, alt, info, format;
    int pos;                                                  // 0-based
    std::vector<std::map<std::string, std::string>> samples;  // FORMAT key -> value text
    std::string line;
    // Indel records carry INDEL as their first INFO entry, so a prefix test is enough to tell them
    // from substitution records.
    bool indel() const { return info.rfind("INDEL", 0) == 0; }
    // Puts the reference first, so that an index into the result is the VCF allele number. With an
    // empty alt the reference is the sole entry.
    std::vector<std::string> alleles() const
    {
        std::vector<std::string> a = {ref};
        for (const std::string& x : split(alt, ',')) a.push_back(x);
        return a;
    }
    // Matches the key together with its "=", so that "DP" cannot match a longer key that starts
    // with it. A missing key and a flag without a value both give "".
    std::string info_value(const std::string& key) const
    {
        for (const std::string& kv : split(info, ';'))
            if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
        return "";
    }
};

struct bcf_content {
    bool ok = false;  // header and every record read, ending in a clean end
    // The last value bcf_read returned. It stays 0 when the file or its header could not be read,
    // which ok = false tells apart from a normal end.
    int end_code = 0;
    std::string text;
    std::vector<std::string> sample_names;
    std::vector<vcf_rec> recs;
};

// Reads a BCF file back with the library's reader and its VCF formatter.
bcf_content read_bcf(const std::string& path)
{
    bcf_content c;
    bcf_file* fp = bcf_open(path.c_str(), "r");
    bcf_header* h = fp ? bcf_hdr_read(fp) : nullptr;
    // A file that cannot be opened and one without a readable header end the same way: ok stays
    // false and there are no records, which the callers' ASSERT_TRUE on ok catches.
    if (!h) {
        bcf_close(fp);
        return c;
    }
    // The text and the sample names are copied into strings because the header that holds them is
    // destroyed before the function returns.
    c.text = std::string(h->txt);
    for (int i = 0; i < h->n_smpl; ++i) c.sample_names.push_back(h->sns[i]);
    // One zeroed record is reused for every read; it must start zeroed, as bcf_read gets it with
    // no other initialisation.
    auto* b = static_cast<bcf_record*>(std::calloc(1, sizeof(bcf_record)));
    int r;
    while ((r = bcf_read(fp, h, b)) > 0) {
        // The formatted line is heap memory owned by the caller, so it is copied into v.line and
        // freed at once.
        char* s = bcf_fmt(h, b);
        vcf_rec v;
        v.line = s;
        std::free(s);
        const std::vector<std::string> f = split(v.line, '\t');
        v.chrom = f[0];
        // VCF positions count from 1. They are stored from 0 so that they compare directly with
        // the positions of the planted variants and reads.
        v.pos = std::atoi(f[1].c_str()) - 1;
        v.ref = f[3];
        // A "." means no alternate allele; kept as text it would appear in alleles() as an allele
        // of its own.
        v.alt = f[4] == "." ? "" : f[4];
        v.info = f[7];
        v.format = f.size() > 8 ? f[8] : "";
        const std::vector<std::string> keys = split(v.format, ':');
        for (size_t k = 9; k < f.size(); ++k) {
            std::map<std::string, std::string> m;
            const std::vector<std::string> vals = split(f[k], ':');
            // Pairs keys with values by order and stops at the shorter list, since VCF lets a
            // sample drop trailing fields. A later at() on a dropped key then throws instead of
            // giving an empty value.
            for (size_t j = 0; j < keys.size() && j < vals.size(); ++j) m[keys[j]] = vals[j];
            v.samples.push_back(m);
        }
        c.recs.push_back(v);
    }
    c.end_code = r;
    // -1 is the clean end of the file. Other negative codes mean a damaged or cut file, such as
    // the -3 that the failure test expects for output without its end-of-file block.
    c.ok = r == -1;
    bcf_destroy(b);
    bcf_hdr_destroy(h);
    bcf_close(fp);
    return c;
}

// The decompressed bytes of a BGZF file ("" when it cannot be read to its end).
std::string bgzf_content(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) return "";
    std::string out;
    char buf[65536];
    int n;
    while ((n = (int)bgzf_read(fp, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    // The loop ends on 0 at the end of the data and on a negative value after an error. Bytes read
    // before an error are dropped, so a cut file cannot compare equal to a whole one by its
    // prefix. A file with no data also gives "", so callers check for empty content before
    // comparing.
    const bool ok = n == 0;
    bgzf_close(fp);
    return ok ? out : "";
}

std::set<std::string> files_in(const std::string& dir, const std::string& suffix)
{
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened yields an empty set rather than a crash.
    while (dirent* e = d ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        // The strict size test leaves out a name that is nothing but the suffix. Folders count as
        // well as files, since the entry type is not looked at.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.insert(n);
    }
    if (d) closedir(d);
    return names;
}

// Index of the genotype (a, b) in PL order: AA, AB, BB, AC, BC, CC, ...
int gt_index(int a, int b)
{
    // The formula needs the larger allele first; the order of the arguments is free. For alleles 0
    // and 2 it gives 2 * 3 / 2 + 0 = 3, the AC entry, and for 1 and 2 it gives 4, BC.
    if (a < b) std::swap(a, b);
    return a * (a + 1) / 2 + b;
}

int best_genotype(const std::string& pl_text)
{
    // The smallest PL marks the likeliest genotype. min_element returns the first of equal values,
    // so "0,0,0", a sample without evidence, counts as the reference genotype at index 0.
    const std::vector<int> pl = ints(pl_text);
    return (int)(std::min_element(pl.begin(), pl.end()) - pl.begin());
}

// A folder with the reference and one BAM per entry of `sams`.
struct bcf_inputs {
    // The scratch folder is also the working directory of run(), so relative output prefixes such
    // as "--bychr=P" land here.
    scratch_dir dir;
    std::string fasta;
    std::vector<std::string> bams;
    // Builds the FASTA index up front and writes in0.bam, in1.bam and so on in the order of sams,
    // which is also the order in which run() passes them. The check is an EXPECT because a gtest
    // ASSERT returns from the function and does not compile in a constructor.
    bcf_inputs(const std::string& fasta_text, const std::vector<std::string>& sams)
    {
        fasta = dir.file("ref.fa");
        write_file(fasta, fasta_text);
        EXPECT_EQ(cli_run({"faidx", fasta}).status, 0);
        for (size_t i = 0; i < sams.size(); ++i) {
            bams.push_back(dir.file("in" + std::to_string(i) + ".bam"));
            write_bam(bams.back(), sams[i]);
        }
    }
    cli_result run(std::vector<std::string> args, bool with_inputs = true) const
    {
        args.insert(args.begin(), "mpileup");
        // Inputs go last, after the options. Tests that name their own inputs, or want none, pass
        // with_inputs = false.
        if (with_inputs) args.insert(args.end(), bams.begin(), bams.end());
        return cli_run(args, "", dir.path());
    }
};

// One sample over `ref_len` bases, with an indel every `indel_every` on average.
dip_options one_sample(int ref_len, int indel_every, uint64_t seed)
{
    // Depth, qualities and the other settings keep the defaults of dip_options.
    dip_options o;
    o.ref_len = ref_len;
    o.n_samples = 1;
    o.indel_every = indel_every;
    o.seed = seed;
    return o;
}

}  // namespace

TEST(MpileupBcf, PlantedVariantsAreCalled)
{
    dip_options o;
    const dip_data d = dip_generate(o);
    // Both samples share one BAM and are told apart by read group, which is why the log must speak
    // of 2 samples in 1 input file.
    bcf_inputs in(dip_fasta(d), {dip_sam(d, o.n_samples)});
    const cli_result r = in.run({"-g", "-f", in.fasta, "-Z", in.dir.file("out.bcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[mpileup] 2 samples in 1 input files\n"), std::string::npos) << r.err;
    const bcf_content c = read_bcf(in.dir.file("out.bcf"));
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.sample_names, (std::vector<std::string>{"s0", "s1"}));

    // Substitution and indel records can share a position, so each kind gets its own map. The maps
    // point into c.recs, which must not change while they are in use.
    std::map<int, const vcf_rec*> snv, indel;
    for (const vcf_rec& v : c.recs) (v.indel() ? indel : snv)[v.pos] = &v;
    // Marks the positions from two before a variant to two past the end of its reference allele,
    // so that effects near a variant are not counted as false calls. A substitution at 100 marks
    // 98 to 103.
    std::set<int> near_variant;
    for (const dip_variant& v : d.variants)
        for (int k = v.pos - 2; k <= v.pos + (int)v.ref.size() + 2; ++k) near_variant.insert(k);

    int snp_total = 0, snp_right = 0, indel_total = 0, indel_found = 0, indel_gt_total = 0, indel_gt_right = 0;
    for (const dip_variant& v : d.variants) {
        // True when at least one sample carries the variant. A planted variant may have genotype 0
        // in each sample, and then no read shows it.
        const bool present = std::any_of(v.gt.begin(), v.gt.end(), [](int g) { return g > 0; });
        if (!v.is_indel()) {
            auto it = snv.find(v.pos);
            ASSERT_NE(it, snv.end()) << "no record at " << v.pos;
            const std::vector<std::string> al = it->second->alleles();
            // The allele number of the planted base in this record, or al.size() when the record
            // does not list it; the check further down keeps that value from scoring as a hit.
            const int a = (int)(std::find(al.begin(), al.end(), v.alt) - al.begin());
            for (size_t s = 0; s < v.gt.size(); ++s) {
                ++snp_total;
                // Turns the count of alternate copies into a PL index. With a = 1, zero copies
                // give 0, one copy gives gt_index(0, 1) = 1 and two give gt_index(1, 1) = 2.
                const int want = v.gt[s] == 0 ? 0 : v.gt[s] == 1 ? gt_index(0, a) : gt_index(a, a);
                // A site no sample carries has no allele to look up; the reference genotype is first.
                snp_right +=
                    (v.gt[s] == 0 || a < (int)al.size()) && best_genotype(it->second->samples[s].at("PL")) == want;
            }
            continue;
        }
        // An indel that no sample carries leaves no trace in the reads, so it must not lower the
        // share of indels found.
        if (!present) continue;
        ++indel_total;
        auto it = indel.find(v.pos);
        // A missed indel has already been added to indel_total. It lowers the found share but not
        // the genotype share, which covers found indels alone.
        if (it == indel.end()) continue;
        // The record's alleles spell the planted indel once the common reference tail is cut.
        const std::vector<std::string> al = it->second->alleles();
        int a = -1;
        for (size_t k = 1; k < al.size(); ++k) {
            std::string R = al[0], A = al[k];
            // The record may spell an indel with extra reference bases after it. GTTT to GTTTT
            // loses its common T's until G to GT is left, the short form of the planted variant.
            // One base must stay on each side, as an allele cannot be empty.
            while (R.size() > 1 && A.size() > 1 && R.back() == A.back()) {
                R.pop_back();
                A.pop_back();
            }
            if (R == v.ref && A == v.alt) a = (int)k;
        }
        if (a < 0) continue;
        ++indel_found;
        for (size_t s = 0; s < v.gt.size(); ++s) {
            ++indel_gt_total;
            const int want = v.gt[s] == 0 ? 0 : v.gt[s] == 1 ? gt_index(0, a) : gt_index(a, a);
            indel_gt_right += best_genotype(it->second->samples[s].at("PL")) == want;
        }
    }
    // These floors keep the percentage checks below from passing on a handful of variants.
    ASSERT_GT(snp_total, 150);
    ASSERT_GT(indel_total, 10);
    // The shares are taken in integers, multiplied before dividing, so that the limit is rounded
    // down and not cut to zero.
    EXPECT_GE(snp_right, snp_total * 97 / 100) << snp_right << " of " << snp_total;
    EXPECT_GE(indel_found, indel_total * 9 / 10) << indel_found << " of " << indel_total;
    EXPECT_GE(indel_gt_right, indel_gt_total * 85 / 100) << indel_gt_right << " of " << indel_gt_total;

    // Away from the variants the reference genotype wins nearly everywhere, and few indels appear.
    int plain = 0, plain_right = 0, false_indels = 0;
    for (const auto& [pos, v] : snv) {
        // A planted variant makes another genotype the right answer, so its surroundings stay out
        // of the reference count.
        if (near_variant.count(pos)) continue;
        for (const auto& smp : v->samples) {
            ++plain;
            plain_right += best_genotype(smp.at("PL")) == 0;
        }
    }
    for (const auto& [pos, v] : indel) false_indels += !near_variant.count(pos);
    EXPECT_GT(plain, 30000);
    // Multiplying by 995 first stays within int for the tens of thousands of samples counted here.
    EXPECT_GE(plain_right, plain * 995 / 1000) << plain_right << " of " << plain;
    EXPECT_LE(false_indels, 5);
}

namespace {

// What the command should count at each column of one sample's reads with -B (no BAQ) and the
// default base-quality minimum 13: raw depth, used depth, non-reference bases, the strand
// counts and sums of the annotation, from a plain walk over the reads.
struct column_counts {
    // raw counts each aligned base; depth and alt count those that pass the quality minimum. They
    // map to INFO DP, sample DP and sample DV in the per-sample test.
    int raw = 0, depth = 0, alt = 0;
    // Slots 0 to 3 hold reference forward, reference reverse, other forward and other reverse
    // counts. Then come three groups of four for base quality, mapping quality and distance to the
    // read end, each as sum and sum of squares for reference bases, then the same for the others.
    long i16[16] = {0};
};

// Gives, for each 0-based reference position under an aligned base or a deletion, one entry per
// sample. It works without the pileup code, so it can serve as an independent answer.
std::map<int, std::vector<column_counts>> count_columns(const dip_data& d, int n_samples)
{
    std::map<int, std::vector<column_counts>> cols;
    for (const dip_read& r : d.reads) {
        int x = r.pos, y = 0;
        const int len = (int)r.seq.size();
        const char* p = r.cigar.c_str();
        while (*p) {
            char* e;
            // strtol leaves e on the operation letter after the length, and the next round starts
            // one past it.
            const int l = (int)std::strtol(p, &e, 10);
            const char op = *e;
            p = e + 1;
            if (op == 'M') {
                for (int k = 0; k < l; ++k, ++x, ++y) {
                    auto& v = cols[x];
                    // Every column gets an entry for each sample, even one without reads there, so
                    // the test can index by sample freely. After the first read the call changes
                    // nothing.
                    v.resize((size_t)n_samples);
                    column_counts& c = v[(size_t)r.sample];
                    // Counted before the quality test, because the raw depth includes the
                    // low-quality bases that the rest of the counts leave out.
                    ++c.raw;
                    // SAM stores a quality as its value plus 33, so '?' (63) is 30.
                    const int q = r.qual[(size_t)y] - 33;
                    if (q < 13) continue;
                    ++c.depth;
                    const bool diff = r.seq[(size_t)y] != d.ref[(size_t)x];
                    c.alt += diff;
                    const int rev = (r.flag & 0x10) ? 1 : 0, off = diff ? 1 : 0;
                    // The distance to the nearer read end, capped at 25. In a 100-base read, y = 3
                    // gives 3, while y = 60 gives min(60, 39, 25) = 25.
                    const int tail = std::min({y, len - 1 - y, 25});
                    c.i16[2 * off + rev] += 1;
                    c.i16[4 + 2 * off] += q;
                    c.i16[5 + 2 * off] += q * q;
                    // The mapping quality of these reads counts as 60, so each used base adds 60
                    // and its square, 3600.
                    c.i16[8 + 2 * off] += 60;
                    c.i16[9 + 2 * off] += 3600;
                    c.i16[12 + 2 * off] += tail;
                    c.i16[13 + 2 * off] += tail * tail;
                }
            } else if (op == 'I') {
                y += l;
            } else if (op == 'D') {
                // A deleted position adds no counts but still makes a column. The command writes a
                // record there too, so leaving it out would break the check that each covered
                // column has a record.
                for (int k = 0; k < l; ++k) {
                    auto& v = cols[x + k];
                    v.resize((size_t)n_samples);
                }
                x += l;
            }
        }
    }
    return cols;
}

}  // namespace

TEST(MpileupBcf, PerSampleCountsAgainstTheReads)
{
    dip_options o;
    o.ref_len = 3000;
    o.n_samples = 3;
    o.depth = 12;
    o.min_qual = 5;  // some bases below the minimum
    o.seed = 7;
    const dip_data d = dip_generate(o);
    // Samples 0 and 1 by read group in one file, sample 2 in a file of its own.
    dip_data first = d, second = d;
    // The copies share the reference and variants of d; only their read lists are replaced.
    first.reads.clear();
    second.reads.clear();
    for (const dip_read& r : d.reads) (r.sample < 2 ? first : second).reads.push_back(r);
    std::string sam0 = dip_sam(first, 2);
    // The second file holds sample 2 alone and without read groups, so the command names that
    // sample after the file. The expected sample list therefore ends in in.bams[1].
    bcf_inputs in(dip_fasta(d), {sam0, dip_sam(second, 3, 2)});
    // -B and -I make the output comparable with the plain walk: no quality is lowered by BAQ and
    // no indel record appears. The other switches add the per-sample DP, DV, SP and X1 fields.
    const cli_result r =
        in.run({"-g", "-B", "-I", "-D", "-V", "-S", "--I16", "-f", in.fasta, "-Z", in.dir.file("o.bcf")});
    ASSERT_EQ(r.status, 0) << r.err;
    const bcf_content c = read_bcf(in.dir.file("o.bcf"));
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.sample_names, (std::vector<std::string>{"s0", "s1", in.bams[1]}));
    const auto cols = count_columns(d, 3);
    size_t checked = 0;
    for (const vcf_rec& v : c.recs) {
        ASSERT_FALSE(v.indel());
        EXPECT_EQ(v.format, "PL:DP:DV:SP:X1");
        auto it = cols.find(v.pos);
        // A record at a column without reads would end the test here; the count after the loop
        // covers the opposite case, a column without a record.
        ASSERT_NE(it, cols.end()) << v.pos;
        long raw = 0;
        long sum16[16] = {0};
        for (int s = 0; s < 3; ++s) {
            const column_counts& want = it->second[(size_t)s];
            raw += want.raw;
            ASSERT_EQ(std::atoi(v.samples[(size_t)s].at("DP").c_str()), want.depth) << v.line;
            ASSERT_EQ(std::atoi(v.samples[(size_t)s].at("DV").c_str()), want.alt) << v.line;
            const std::vector<int> x1 = ints(v.samples[(size_t)s].at("X1"));
            ASSERT_EQ(x1.size(), 16u);
            for (int k = 0; k < 16; ++k) {
                ASSERT_EQ(x1[(size_t)k], want.i16[k]) << v.line << " sample " << s << " X1[" << k << "]";
                sum16[k] += want.i16[k];
            }
            int sp = 0;
            const long rf = want.i16[0], rr = want.i16[1], af = want.i16[2], ar = want.i16[3];
            // The strand test needs at least two reads in each row and each column of the 2 x 2
            // table; otherwise the score stays 0.
            if (rf + rr >= 2 && af + ar >= 2 && rf + af >= 2 && rr + ar >= 2) {
                double left, right, two;
                kt_fisher_exact((int)rf, (int)rr, (int)af, (int)ar, &left, &right, &two);
                // -4.343 * ln(p) is -10 * log10(p), and adding 0.499 before the cast rounds it.
                // With 5 forward reference and 5 reverse other bases, p = 2/252, the product is
                // about 21.0 and SP is 21. The cap is 255.
                sp = std::min(255, (int)(-4.343 * std::log(two) + 0.499));
            }
            ASSERT_EQ(std::atoi(v.samples[(size_t)s].at("SP").c_str()), sp) << v.line;
        }
        // INFO DP is the raw depth over all samples, so it can exceed the sum of the sample DP
        // values wherever low-quality bases were left out.
        EXPECT_EQ(v.info_value("DP"), std::to_string(raw)) << v.line;
        const std::vector<int> i16 = ints(v.info_value("I16"));
        // The record's I16 is the slot-by-slot sum of the samples' X1 values.
        for (int k = 0; k < 16; ++k) ASSERT_EQ(i16[(size_t)k], sum16[k]) << v.line;
        ++checked;
    }
    // A record at every covered column.
    EXPECT_EQ(checked, cols.size());
}

TEST(MpileupBcf, ExpectedRecordLines)
{
    // Column 11 (1-based): two reads show the reference A (forward, q30), two show G (reverse,
    // q30); column 5 only the reference.
    const std::string ref = "CCGTCAAGTCATTGACCGTA";
    std::string sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:20\n";
    // Twenty bases of quality 30, written as '?'.
    const std::string q(20, (char)(33 + 30));
    for (int i = 0; i < 4; ++i) {
        std::string seq = ref;
        // Index 10 in the string is column 11 in the 1-based output.
        if (i >= 2) seq[10] = 'G';
        sam += "r" + std::to_string(i) + "\t" + (i >= 2 ? "16" : "0") + "\tchr1\t1\t60\t20M\t*\t0\t0\t" + seq + "\t" +
               q + "\n";
    }
    bcf_inputs in(">chr1\n" + ref + "\n", {sam});
    // Without -Z the BCF goes to standard output, which is saved to a file for the reader.
    const cli_result r = in.run({"-g", "-B", "-I", "-f", in.fasta});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(in.dir.file("o.bcf"), r.out);
    const bcf_content c = read_bcf(in.dir.file("o.bcf"));
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.recs.size(), 20u);
    EXPECT_EQ(c.text, std::string("##alnkitVersion=") + CORVANE_VERSION + " (build date: " + CORVANE_BUILD_DATE +
                          ")\n##reference=file://" + in.fasta + "\n##contig=<ID=chr1,length=20>\n");

    // The likelihoods straight from the error model; PL is each genotype's less the smallest.
    errmod* em = errmod_init(0.17f);
    // Works out the PL text for one column. cells lists the genotypes in the order the record
    // uses, each as an index into the 5 x 5 table q, such as 2 for AG or 12 = 2 + 5 * 2 for GG.
    // bases is taken by value because the error model gets a writable pointer to it.
    auto pl_text = [&](std::vector<uint16_t> bases, const std::vector<int>& cells) {
        float q[25];
        // A zeroed random state makes the call repeatable, whatever ran before it.
        rand48_state st{};
        errmod_cal_w_rnd_state(em, (int)bases.size(), 5, bases.data(), q, &st);
        float m = 1e37f;
        // The smallest of the listed cells is subtracted, not that of the whole table, so that the
        // best genotype in the record gets PL 0.
        for (int k : cells) m = std::min(m, q[k]);
        std::string s;
        for (int k : cells) s += (s.empty() ? "" : ",") + std::to_string(std::min(255, (int)(q[k] - m + 0.499)));
        return s;
    };
    // Packs a base as its code in the low four bits, the strand in bit 4 and the quality from bit
    // 5 up. G on the reverse strand at quality 30 is 2 + 16 + 960 = 978.
    const uint16_t A = 0 | 30 << 5, G = 2 | 1 << 4 | 30 << 5, C = 1 | 30 << 5, Cr = 1 | 1 << 4 | 30 << 5;
    // Column 5: four C on both strands, the unseen allele T; genotypes CC, CT, TT.
    const std::string pl5 = pl_text({C, C, Cr, Cr}, {1 + 5 * 1, 3 + 5 * 1, 3 + 5 * 3});
    // Column 11: alleles A, G and the unseen T: AA, AG, GG, AT, GT, TT.
    const std::string pl11 = pl_text({A, A, G, G}, {0, 2, 12, 3, 13, 18});
    errmod_destroy(em);
    // Read position bias: every base in one bin, so U = 2 x 2 and the exact small-sample rule.
    const double p = 1.0 / 6, v = 2.0 * 2 * 5 / 12, s = std::sqrt(2 * M_PI * v);
    char rpb[32];
    // Two reads of each allele can be ordered in 6 ways, hence p = 1/6. The variance 2 * 2 * 5 /
    // 12 is about 1.67, s is about 3.24, and the result is about 1.11. The cast to float comes
    // before printing so that the digits match a value stored in single precision.
    std::snprintf(rpb, sizeof rpb, "%e", (float)std::sqrt(-2 * std::log(p * s)));
    // The sums come from four equal reads: qualities 4 * 30 = 120 and 4 * 900 = 3600, mapping
    // qualities 4 * 60 = 240 and 4 * 3600 = 14400. The base is 4 from the read start, so the
    // distances give 16 and 64.
    EXPECT_EQ(c.recs[4].line,
              "chr1\t5\t.\tC\tX\t0\t.\tDP=4;I16=2,2,0,0,120,3600,0,0,240,14400,0,0,16,64,0,0;"
              "QS=1.000000,0.000000,0.000000,0.000000\tPL\t" +
                  pl5);
    // Index 10 of a 20-base read is 9 from its far end, so the two reads of each allele add 2 * 9
    // = 18 and 2 * 81 = 162. Half of the quality lies on each allele, hence QS=0.5,0.5.
    EXPECT_EQ(c.recs[10].line,
              "chr1\t11\t.\tA\tG,X\t0\t.\tDP=4;I16=2,0,0,2,60,1800,60,1800,120,7200,120,7200,18,162,"
              "18,162;QS=0.500000,0.500000,0.000000,0.000000;VDB=5.960000e-02;RPB=" +
                  std::string(rpb) + "\tPL\t" + pl11);
}

THREAD_TEST(MpileupBcf, ModelsSideBySideAndInThreads)
{
    const dip_options o = one_sample(4000, 300, 3);
    const dip_data d = dip_generate(o);
    bcf_inputs in(dip_fasta(d), {dip_sam(d, 1, 0)});
    // Runs one model with -Z and returns the decompressed bytes, so that comparisons do not depend
    // on how the data was packed into blocks.
    auto run_to = [&](std::vector<std::string> args, const std::string& out) {
        args.push_back("-Z");
        args.push_back(in.dir.file(out));
        const cli_result r = in.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return bgzf_content(in.dir.file(out));
    };
    const std::string plain = run_to({"-g", "-f", in.fasta}, "plain.out");
    const std::string no_baq = run_to({"-g", "-B", "-f", in.fasta}, "b.out");
    const std::string ext = run_to({"-g", "-E", "-f", in.fasta}, "e.out");
    ASSERT_FALSE(plain.empty());
    // If these runs gave equal output, the comparisons below could not tell whether a model's file
    // held the right model.
    ASSERT_NE(plain, no_baq);  // BAQ changes some qualities near the indels
    ASSERT_NE(plain, ext);

    // The single runs above are the reference. The prefix gets "_" for the model asked for, "B"
    // for the one without BAQ and "E" for extended BAQ.
    const cli_result m = in.run({"-g", "-f", in.fasta, "--multimodel=P"});
    ASSERT_EQ(m.status, 0) << m.err;
    const cli_result t = in.run({"-g", "-T", "-f", in.fasta, "--multimodel=T"});
    ASSERT_EQ(t.status, 0) << t.err;
    // -B alone would switch BAQ off. Next to --multimodel it only brings a warning, and X_.bcf
    // still holds the model with BAQ.
    const cli_result mb = in.run({"-g", "-B", "-f", in.fasta, "--multimodel=X"});
    ASSERT_EQ(mb.status, 0) << mb.err;
    EXPECT_NE(mb.err.find("both multimodels and -B specified, will generate all models anyway.\n"), std::string::npos);
    // The exact set also shows that no stray file is left. The single runs do not disturb it, as
    // their names end in .out.
    EXPECT_EQ(files_in(in.dir.path(), ".bcf"), (std::set<std::string>{"P_.bcf", "PB.bcf", "PE.bcf", "T_.bcf", "TB.bcf",
                                                                      "TE.bcf", "X_.bcf", "XB.bcf", "XE.bcf"}));
    EXPECT_TRUE(m.out.empty());
    EXPECT_EQ(bgzf_content(in.dir.file("P_.bcf")), plain);
    EXPECT_EQ(bgzf_content(in.dir.file("PB.bcf")), no_baq);
    EXPECT_EQ(bgzf_content(in.dir.file("PE.bcf")), ext);
    // The unthreaded P files were checked against the single runs, so matching them ties the
    // threaded T files and the -B run's X files to those runs too.
    for (const char* suffix : {"_", "B", "E"}) {
        EXPECT_EQ(bgzf_content(in.dir.file(std::string("T") + suffix + ".bcf")),
                  bgzf_content(in.dir.file(std::string("P") + suffix + ".bcf")))
            << suffix;
        EXPECT_EQ(bgzf_content(in.dir.file(std::string("X") + suffix + ".bcf")),
                  bgzf_content(in.dir.file(std::string("P") + suffix + ".bcf")))
            << suffix;
    }

    // With -E: two models, the extended BAQ one and the one without BAQ.
    scratch_dir two;
    // A separate folder keeps the earlier outputs out of the file list.
    const cli_result e =
        cli_run({"mpileup", "-g", "-E", "-T", "-f", in.fasta, "--multimodel=" + two.file("Q"), in.bams[0]});
    ASSERT_EQ(e.status, 0) << e.err;
    // -E already makes the main model the extended one, so Q_.bcf takes its place and no QE.bcf is
    // written.
    EXPECT_EQ(files_in(two.path(), ".bcf"), (std::set<std::string>{"Q_.bcf", "QB.bcf"}));
    EXPECT_EQ(bgzf_content(two.file("Q_.bcf")), ext);
    EXPECT_EQ(bgzf_content(two.file("QB.bcf")), no_baq);

    // Uncompressed output holds the same bytes.
    const std::string u = run_to({"-u", "-f", in.fasta}, "u.out");
    EXPECT_EQ(u, plain);
    EXPECT_GT(read_file(in.dir.file("u.out")).size(), read_file(in.dir.file("plain.out")).size());
}

THREAD_TEST(MpileupBcf, ThreadedModelsSeeTheColumnsOfTheRunWithoutThreads)
{
    // Reads cover the first 2500 positions; past them only reads that a model's filters drop:
    // low mapping quality, pairs not in a proper pair, and mismatch-laden ones for the cap.
    const dip_options o = one_sample(4000, 400, 21);
    dip_data d = dip_generate(o);
    std::vector<dip_read> kept;
    // Keeps reads that start well before 2500, which leaves the stretch behind it free for the
    // reads added below.
    for (const dip_read& r : d.reads)
        if (r.pos + 120 < 2500) kept.push_back(r);
    d.reads = kept;
    std::string sam = dip_sam(d, 1, 0);
    // Appends one 50-base read to the SAM text. The calls must come in rising position order,
    // since nothing sorts the text before it becomes a BAM that needs an index.
    auto add = [&](const std::string& name, int flag, int pos, int mapq, int mismatches) {
        std::string seq = d.ref.substr((size_t)pos, 50);
        // Changes every fourth base from index 5 on; ten mismatches end at 5 + 4 * 9 = 41, inside
        // the read. The new base always differs from the old one.
        for (int k = 0; k < mismatches; ++k) seq[(size_t)(5 + 4 * k)] = seq[(size_t)(5 + 4 * k)] == 'A' ? 'C' : 'A';
        sam += name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t" + std::to_string(mapq) +
               "\t50M\t*\t0\t0\t" + seq + "\t" + std::string(50, 'I') + "\n";
    };
    for (int k = 0; k < 3; ++k) add("lowq" + std::to_string(k), 0, 2800 + 7 * k, 5, 0);
    // Flag 17 is paired (1) plus reverse (16) without the proper-pair bit (2), so these reads are
    // dropped unless -A is given.
    for (int k = 0; k < 3; ++k) add("orphan" + std::to_string(k), 17, 2950 + 7 * k, 60, 0);
    for (int k = 0; k < 3; ++k) add("noisy" + std::to_string(k), 0, 3100 + 7 * k, 60, 10);
    bcf_inputs in(dip_fasta(d), {sam});
    // The region option -r in one of the sets needs the index.
    ASSERT_EQ(bam_index_build(in.bams[0].c_str()), 0);
    const std::string bed = in.dir.file("keep.bed");
    // BED intervals start at 0 and leave out their end. The first takes in the low-quality reads
    // and the start of the orphans, the second a slice of the noisy reads.
    write_file(bed, "chr1\t2000\t2990\nchr1\t3110\t3130\n");

    // The position in this list names the output files, so the check for empty columns below
    // depends on {"-q", "10"} staying at index 1.
    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"-q", "10"},
        {"-q", "10", "-A"},
        {"-C", "50"},
        {"-l", bed, "-q", "10"},
        {"-r", "chr1:2700-3200", "-Q", "20"},
        {"-E", "-q", "10"},
    };
    for (size_t k = 0; k < option_sets.size(); ++k) {
        const std::string a = in.dir.file("a" + std::to_string(k)), b = in.dir.file("b" + std::to_string(k));
        std::vector<std::string> plain = {"-g", "-f", in.fasta, "--multimodel=" + a}, threaded = plain;
        // The prefix is replaced while it is still the last argument, before the options of the
        // set are added. From then on the two runs differ in -T and the prefix alone.
        threaded.back() = "--multimodel=" + b;
        threaded.insert(threaded.begin(), "-T");
        plain.insert(plain.end(), option_sets[k].begin(), option_sets[k].end());
        threaded.insert(threaded.end(), option_sets[k].begin(), option_sets[k].end());
        const cli_result rp = in.run(plain), rt = in.run(threaded);
        ASSERT_EQ(rp.status, 0) << rp.err;
        ASSERT_EQ(rt.status, 0) << rt.err;
        const bool extended = option_sets[k].size() && option_sets[k][0] == "-E";
        for (const char* suffix : {"_", "B", "E"}) {
            // With -E no "E" file is written, because the "_" file is then the extended model.
            if (extended && std::string(suffix) == "E") continue;
            const std::string want = bgzf_content(a + suffix + ".bcf");
            ASSERT_FALSE(want.empty()) << k << suffix;
            EXPECT_TRUE(bgzf_content(b + suffix + ".bcf") == want) << "option set " << k << ", model " << suffix;
        }
    }
    // The case the filters make: records of depth 0 where only dropped reads lie.
    int empty_columns = 0;
    // In the -q 10 run the reads from 2800 on have mapping quality 5 and are dropped, yet their
    // columns must still give records. Without such records the comparisons above would not have
    // covered this case.
    for (const vcf_rec& v : read_bcf(in.dir.file("a1_.bcf")).recs)
        if (v.pos >= 2800 && v.pos < 2850 && v.info_value("DP") == "0") ++empty_columns;
    EXPECT_GT(empty_columns, 0);
}

TEST(MpileupBcf, ReadCapAndIndelDepthLimit)
{
    // -d: 600 reads start at one position; the pileup keeps the first cap - 1 of them (the
    // sentinel and the waiting node count against the cap). The text mode raises a cap below
    // 8000 reads per file.
    const std::string ref(400, 'A');
    std::string pile = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n";
    for (int i = 0; i < 600; ++i)
        pile += "p" + std::to_string(i) + "\t0\tchr1\t100\t60\t20M\t*\t0\t0\t" + std::string(20, 'A') + "\t" +
                std::string(20, 'I') + "\n";
    bcf_inputs cap(">chr1\n" + ref + "\n", {pile});
    // Returns the INFO DP of the first record, which is the column where all 600 reads start. It
    // returns "" when there is no record, so the comparison fails instead of reading past the end.
    auto raw_depth = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-g", "-I", "-B", "-f", cap.fasta});
        const cli_result r = cap.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        write_file(cap.dir.file("cap.bcf"), r.out);
        const bcf_content c = read_bcf(cap.dir.file("cap.bcf"));
        EXPECT_TRUE(c.ok && !c.recs.empty());
        return c.recs.empty() ? std::string() : c.recs[0].info_value("DP");
    };
    EXPECT_EQ(raw_depth({}), "600");
    EXPECT_EQ(raw_depth({"-d", "300"}), "299");
    const cli_result text = cap.run({"-d", "300", "-B", "-f", cap.fasta});
    ASSERT_EQ(text.status, 0) << text.err;
    // The first 14 characters hold the target, the position, the base and the depth. All 600 reads
    // are kept because the cap of 300 was raised.
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')).substr(0, 14), "chr1\t100\tA\t600");
    EXPECT_NE(text.err.find("<mpileup2> Set max per-file depth to 8000\n"), std::string::npos) << text.err;
    EXPECT_EQ(text.err.find("Max depth is above 1M"), std::string::npos) << text.err;

    // -L is per sample: two inputs with the same reads, so every column holds twice the depth of
    // each sample. A limit above every sample's depth changes nothing, though the summed depth
    // passes it; a limit of 1 drops every indel record and nothing else.
    const dip_options o = one_sample(3000, 300, 9);
    const dip_data d = dip_generate(o);
    // Counts how many reads span each reference position, deletions included, since a read inside
    // a deletion is still part of the column.
    std::vector<int> cover(d.ref.size() + 1, 0);
    for (const dip_read& r : d.reads) {
        int x = r.pos, len = 0;
        for (char ch : r.cigar) {
            if (std::isdigit((unsigned char)ch)) {
                len = len * 10 + (ch - '0');
                continue;
            }
            // Only M and D use up reference bases; an insertion leaves x where it is.
            if (ch == 'M' || ch == 'D')
                for (int k = 0; k < len; ++k) ++cover[(size_t)x++];
            len = 0;
        }
    }
    const int max_depth = *std::max_element(cover.begin(), cover.end());
    // The same reads without read groups in two files make two samples, one per file.
    bcf_inputs two(dip_fasta(d), {dip_sam(d, 1, 0), dip_sam(d, 1, 0)});
    // Runs the command with extra options and returns the lines of one kind, indel records or the
    // rest, so that a change in one kind can be checked apart from the other.
    auto records = [&](std::vector<std::string> args, bool indels) {
        args.insert(args.begin(), {"-g", "-f", two.fasta});
        const cli_result r = two.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        write_file(two.dir.file("l.bcf"), r.out);
        std::vector<std::string> lines;
        for (const vcf_rec& v : read_bcf(two.dir.file("l.bcf")).recs)
            if (v.indel() == indels) lines.push_back(v.line);
        return lines;
    };
    const std::vector<std::string> indels = records({}, true);
    ASSERT_FALSE(indels.empty());
    EXPECT_EQ(records({"-L", std::to_string(max_depth + 1)}, true), indels);
    EXPECT_TRUE(records({"-L", "1"}, true).empty());
    EXPECT_EQ(records({"-L", "1"}, false), records({}, false));
}

TEST(MpileupBcf, OutputsPerTargetAndPerInput)
{
    dip_options o;
    o.ref_len = 1500;
    o.n_samples = 2;
    o.depth = 6;
    o.seed = 5;
    const dip_data d = dip_generate(o);
    // A second target without reads.
    std::string fasta = dip_fasta(d) + ">chr2\nACGTACGTAC\n";
    auto with_chr2 = [](std::string sam) {
        // Finds the end of the first @SQ line and adds chr2 right after it, so that the target
        // order in the BAM header matches the FASTA.
        const size_t at = sam.find("\n", sam.find("@SQ")) + 1;
        return sam.insert(at, "@SQ\tSN:chr2\tLN:10\n");
    };
    bcf_inputs in(fasta, {with_chr2(dip_sam(d, 2, 0)), with_chr2(dip_sam(d, 2, 1))});

    const cli_result r = in.run({"-g", "-I", "-f", in.fasta, "--bychr=P"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    // The name is the prefix, the target name and "_.bcf". chr2 gets its file although it has no
    // reads.
    EXPECT_EQ(files_in(in.dir.path(), ".bcf"), (std::set<std::string>{"Pchr1_.bcf", "Pchr2_.bcf"}));
    const bcf_content c1 = read_bcf(in.dir.file("Pchr1_.bcf")), c2 = read_bcf(in.dir.file("Pchr2_.bcf"));
    ASSERT_TRUE(c1.ok && c2.ok);
    EXPECT_GT(c1.recs.size(), 1000u);
    EXPECT_TRUE(c2.recs.empty());
    // The file of a target without records still needs its full header, sample names included.
    EXPECT_EQ(c2.sample_names, (std::vector<std::string>{in.bams[0], in.bams[1]}));

    // One file per input, each holding that input's sample, next to the all-sample stream.
    const cli_result a = in.run({"-g", "-f", in.fasta, "--allbcfs=A"});
    ASSERT_EQ(a.status, 0) << a.err;
    write_file(in.dir.file("all.out"), a.out);
    const bcf_content all = read_bcf(in.dir.file("all.out"));
    ASSERT_TRUE(all.ok);
    // The files of the --bychr run are still in the folder, so the two names are looked up instead
    // of comparing the whole set.
    EXPECT_EQ(files_in(in.dir.path(), "_.bcf").count("A0_.bcf") + files_in(in.dir.path(), "_.bcf").count("A1_.bcf"),
              2u);
    for (int i = 0; i < 2; ++i) {
        const bcf_content one = read_bcf(in.dir.file("A" + std::to_string(i) + "_.bcf"));
        ASSERT_TRUE(one.ok);
        EXPECT_EQ(one.sample_names, std::vector<std::string>{in.bams[(size_t)i]});
        // Every column of the run, and where the input has reads the records of a run on it alone.
        const cli_result alone = cli_run({"mpileup", "-g", "-f", in.fasta, in.bams[(size_t)i]}, "", in.dir.path());
        ASSERT_EQ(alone.status, 0);
        write_file(in.dir.file("alone.out"), alone.out);
        const bcf_content ref = read_bcf(in.dir.file("alone.out"));
        std::set<std::string> lines;
        for (const vcf_rec& v : one.recs) lines.insert(v.line);
        // One direction only: the per-input file may hold more lines, namely for columns where
        // just the other input has reads.
        for (const vcf_rec& v : ref.recs) EXPECT_TRUE(lines.count(v.line)) << v.line;
        size_t subs = 0;
        for (const vcf_rec& v : one.recs) subs += !v.indel();
        size_t all_subs = 0;
        for (const vcf_rec& v : all.recs) all_subs += !v.indel();
        // Equal counts mean each input's file gets a substitution record for every column of the
        // joint run, also where that input has no reads.
        EXPECT_EQ(subs, all_subs);
    }

    // Eleven inputs: the eleventh file is named with the character after '9'.
    scratch_dir many;
    std::vector<std::string> args = {"mpileup", "-g", "-I", "--allbcfs=" + many.file("M")};
    for (int i = 0; i < 11; ++i) {
        const std::string link = many.file("i" + std::to_string(i) + ".bam");
        // Links let one BAM stand in for eleven separate inputs.
        ASSERT_EQ(symlink(in.bams[0].c_str(), link.c_str()), 0);
        args.push_back(link);
    }
    const cli_result m = cli_run(args, "", many.path());
    ASSERT_EQ(m.status, 0) << m.err;
    std::set<std::string> want;
    // The file character is '0' plus the index, so index 10 gives ':', the ASCII character after
    // '9'.
    for (int i = 0; i < 11; ++i) want.insert(std::string("M") + (char)('0' + i) + "_.bcf");
    EXPECT_EQ(files_in(many.path(), ".bcf"), want);
}

TEST(MpileupBcf, PerInputFilesOfSamplesNamedByReadGroups)
{
    // Each input is one sample sequenced on two lanes: two @RG lines with one SM, reads of both.
    dip_options o;
    o.ref_len = 1200;
    o.n_samples = 2;
    o.depth = 6;
    o.seed = 8;
    const dip_data d = dip_generate(o);
    // Rewrites one sample's SAM text as if it came from two lanes. The @RG lines go right behind
    // the @SQ line, and the reads take L1 and L2 in turn, starting with L1.
    auto lanes = [&](int sample) {
        const std::string sm = "SM:lane_sample" + std::to_string(sample);
        std::string sam = dip_sam(d, 2, sample), out;
        size_t k = 0;
        for (size_t at = 0; at < sam.size();) {
            const size_t nl = sam.find('\n', at);
            std::string line = sam.substr(at, nl - at);
            // Steps past the newline; the text must end in one, or the walk would not stop at its
            // end.
            at = nl + 1;
            if (line[0] == '@') {
                out += line + "\n";
                if (line.compare(0, 3, "@SQ") == 0) out += "@RG\tID:L1\t" + sm + "\n@RG\tID:L2\t" + sm + "\n";
                continue;
            }
            out += line + ((k++ % 2) ? "\tRG:Z:L2\n" : "\tRG:Z:L1\n");
        }
        return out;
    };
    bcf_inputs in(dip_fasta(d), {lanes(0), lanes(1)});
    const cli_result a = in.run({"-g", "-f", in.fasta, "--allbcfs=A"});
    ASSERT_EQ(a.status, 0) << a.err;
    // Two read groups with one SM count as one sample, so there are 2 samples and not 4.
    EXPECT_NE(a.err.find("[mpileup] 2 samples in 2 input files\n"), std::string::npos) << a.err;
    for (int i = 0; i < 2; ++i) {
        const bcf_content one = read_bcf(in.dir.file("A" + std::to_string(i) + "_.bcf"));
        ASSERT_TRUE(one.ok) << i;
        // The name comes from SM. A file name here would mean that the read groups had been
        // ignored.
        EXPECT_EQ(one.sample_names, std::vector<std::string>{"lane_sample" + std::to_string(i)});
        // The input's sample alone gives the same records.
        const cli_result alone = cli_run({"mpileup", "-g", "-f", in.fasta, in.bams[(size_t)i]}, "", in.dir.path());
        ASSERT_EQ(alone.status, 0) << alone.err;
        write_file(in.dir.file("alone.out"), alone.out);
        const bcf_content ref = read_bcf(in.dir.file("alone.out"));
        ASSERT_TRUE(ref.ok);
        ASSERT_FALSE(ref.recs.empty());
        std::set<std::string> lines;
        for (const vcf_rec& v : one.recs) lines.insert(v.line);
        for (const vcf_rec& v : ref.recs) EXPECT_TRUE(lines.count(v.line)) << v.line;
    }
    // One input holding both samples is still refused.
    bcf_inputs both(dip_fasta(d), {dip_sam(d, 2)});
    const cli_result r = both.run({"-g", "--allbcfs=B"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup] --allbcfs needs one sample per input file (2 samples in 1 files); try -R\n"),
              std::string::npos)
        << r.err;
}

TEST(MpileupBcf, OneFilePerTargetForManyTargets)
{
    // 300 targets, reads on a few: every file is whole, holds the full header and the records of
    // its own target only.
    const int n_targets = 300;
    const std::vector<int> with_reads = {0, 7, 150, 299};
    // A fixed seed gives the same sequences on each run.
    std::mt19937_64 rng(4);
    std::string fasta, sam = "@HD\tVN:1.0\tSO:coordinate\n";
    std::vector<std::string> seqs;
    for (int t = 0; t < n_targets; ++t) {
        std::string seq;
        for (int i = 0; i < 200; ++i) seq += "ACGT"[rng() % 4];
        seqs.push_back(seq);
        fasta += ">t" + std::to_string(t) + "\n" + seq + "\n";
        sam += "@SQ\tSN:t" + std::to_string(t) + "\tLN:200\n";
    }
    // Three 40-base reads start at positions 11, 16 and 21, so they cover 11 to 60. That is where
    // the 50 records expected per target with reads come from.
    for (int t : with_reads)
        for (int r = 0; r < 3; ++r)
            sam += "r" + std::to_string(t) + "_" + std::to_string(r) + "\t0\tt" + std::to_string(t) + "\t" +
                   std::to_string(11 + 5 * r) + "\t60\t40M\t*\t0\t0\t" +
                   seqs[(size_t)t].substr((size_t)(10 + 5 * r), 40) + "\t" + std::string(40, 'I') + "\n";
    bcf_inputs in(fasta, {sam});
    const cli_result r = in.run({"-g", "-I", "-f", in.fasta, "--bychr=" + in.dir.file("P")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(files_in(in.dir.path(), "_.bcf").size(), (size_t)n_targets);
    for (int t = 0; t < n_targets; ++t) {
        const bcf_content c = read_bcf(in.dir.file("Pt" + std::to_string(t) + "_.bcf"));
        ASSERT_TRUE(c.ok) << t;
        // The last target stands in the header of every file, which shows that each one lists all
        // targets and not just its own.
        ASSERT_NE(c.text.find("##contig=<ID=t299,length=200>\n"), std::string::npos) << t;
        const bool has = std::count(with_reads.begin(), with_reads.end(), t) > 0;
        EXPECT_EQ(c.recs.size(), has ? 50u : 0u) << t;
        for (const vcf_rec& v : c.recs) EXPECT_EQ(v.chrom, "t" + std::to_string(t));
    }

    // Under an open-file limit too low for the outputs: one message, status 1, no file made.
    scratch_dir low;
    const std::string bam = in.bams[0];
    // The shell lowers the limit for itself and then becomes the program, so the test process
    // keeps its own limit. With sh -c, $0 is the program, $1 the folder and $2 the input.
    const cli_result lim =
        cli_run_program("/bin/sh", {"-c", "ulimit -n 64 && cd \"$1\" && exec \"$0\" mpileup -g -I --bychr=Q \"$2\"",
                                    CORVANE_BIN, low.path(), bam});
    EXPECT_EQ(lim.status, 1) << lim.err;
    const std::string msg = "[mpileup] too many output files for the open-file limit (64); raise it with ulimit -n\n";
    EXPECT_NE(lim.err.find(msg), std::string::npos) << lim.err;
    // The first and the last match are the same place, so the message was printed once and not
    // once per target.
    EXPECT_EQ(lim.err.find(msg), lim.err.rfind(msg));
    EXPECT_TRUE(files_in(low.path(), ".bcf").empty());

    // An output that cannot be made after others were: those are removed again.
    ASSERT_EQ(mkdir(low.file("Rt5_.bcf").c_str(), 0755), 0);
    const cli_result blocked = cli_run({"mpileup", "-g", "-I", "--bychr=R", bam}, "", low.path());
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("Rt5_.bcf: Is a directory\n[mpileup] fail to open Rt5_.bcf for writing.\n"),
              std::string::npos)
        << blocked.err;
    // files_in lists folders too, so the planted folder is the one name left once the other
    // outputs are removed.
    EXPECT_EQ(files_in(low.path(), ".bcf"), std::set<std::string>{"Rt5_.bcf"});
}

TEST(MpileupBcf, FailuresEndWithStatusOne)
{
    dip_options o;
    o.ref_len = 1000;
    o.depth = 4;
    const dip_data d = dip_generate(o);
    std::string sam = dip_sam(d, 2);
    // A read of an undeclared read group, another without any.
    std::string bad_rg = sam, no_rg = sam;
    const size_t at = bad_rg.find("RG:Z:rg1");
    // Changes the first read of group rg1 alone. Its header line is untouched because the tag form
    // RG:Z: appears in reads, not in @RG lines.
    bad_rg.replace(at, 8, "RG:Z:zz");
    const size_t line = no_rg.find("\tRG:Z:rg0");
    // Cuts nine characters, the tab and the tag, so that the SAM line stays well formed.
    no_rg.erase(line, 9);
    // The four inputs are a good file with two samples, one with an unknown read group, one with
    // an untagged read, and one with a single sample and no read groups. The cases pick them by
    // index.
    bcf_inputs in(dip_fasta(d), {sam, bad_rg, no_rg, dip_sam(d, 2, 0)});
    // what labels a failed check, args holds the options with their own inputs, and message is the
    // text that must appear in the error output.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"an undeclared read group",
         {"-g", in.bams[1]},
         "[group_smpl] Read group zz used in file " + in.bams[1] +
             " but absent from the header or an alignment missing read group.\n"},
        {"a read without read group among several",
         {"-g", in.bams[2]},
         "[group_smpl] Read group  used in file " + in.bams[2] +
             " but absent from the header or an alignment missing read group.\n"},
        {"per-input files of an input with two samples",
         {"-g", "--allbcfs=A", in.bams[0], in.bams[3]},
         "[mpileup] --allbcfs needs one sample per input file (3 samples in 2 files); try -R\n"},
        {"an output that cannot be created",
         {"-g", "--multimodel=" + in.dir.file("no/such/dir/P"), in.bams[3]},
         in.dir.file("no/such/dir/P") + "_.bcf: No such file or directory\n[mpileup] fail to open " +
             in.dir.file("no/such/dir/P") + "_.bcf for writing.\n"},
        {"a full disk", {"-g", "-Z", "/dev/full", in.bams[3]}, "error writing"},
        {"no input", {"-g", "-I"}, "[mpileup] no input file\n"},
    };
    for (const Case& c : cases) {
        // Inputs are not added automatically, because each case names its own and one has none.
        const cli_result r = in.run(c.args, false);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // The pileup is released cleanly however the run stops.
        EXPECT_EQ(r.err.find("[bam_plp_destroy]"), std::string::npos) << c.what << "\n" << r.err;
    }
    // The output of a failed run is not passed off as complete: it lacks its end-of-file block.
    const cli_result r = in.run({"-g", "-Z", in.dir.file("cut.bcf"), in.bams[1]}, false);
    // The bad read group is met while reads are being processed, when the output file already
    // exists.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bcf(in.dir.file("cut.bcf")).end_code, -3);

    // More than 79 inputs cannot all be named by one character.
    std::vector<std::string> args = {"-g", "-I", "--allbcfs=" + in.dir.file("A")};
    // File characters start at '0' (48) and the last printable ASCII character is '~' (126), which
    // gives 79 names. Eighty inputs are the first count over that limit.
    for (int i = 0; i < 80; ++i) {
        const std::string link = in.dir.file("l" + std::to_string(i) + ".bam");
        ASSERT_EQ(symlink(in.bams[3].c_str(), link.c_str()), 0);
        args.push_back(link);
    }
    const cli_result many = in.run(args, false);
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.err.find("[mpileup] --allbcfs names the files of at most 79 inputs (80 given)\n"), std::string::npos)
        << many.err;
}
