// The phase command run as a process on read pairs drawn from two planted haplotypes: the
// blocks it finds, the alleles it puts together, the fragments it reports and fixes, the BAM
// files it splits the reads into, its options, and how bad input ends a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/bam_files.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

// Compared in full with stderr, so a change in wording or spacing in the command fails the test.
// The -e and -l options used further down do not appear in it.
const char* const kUsage =
    "\n"
    "Usage:   alnkit phase [options] <in.bam>\n\n"
    "Options: -k INT    block length [13]\n"
    "         -b STR    prefix of BAMs to output [null]\n"
    "         -q INT    min het phred-LOD [37]\n"
    "         -Q INT    min base quality in het calling [13]\n"
    "         -D INT    max read depth [256]\n"
    "         -F        do not attempt to fix chimeras\n"
    "         -A        drop reads with ambiguous phase\n"
    "\n";

// Expected at the very start of a successful report. Its length also serves the tests:
// parse_blocks cuts that many characters off before reading blocks, and the cut-input test takes
// output longer than this as a sign that a block was printed.
const char* const kLegend =
    "CC\nCC\tDescriptions:\nCC\nCC\t  CC      comments\nCC\t  PS      start of a phase set\n"
    "CC\t  FL      filtered region\nCC\t  M[012]  markers; 0 for singletons, 1 for phased and 2 for filtered\n"
    "CC\t  EV      supporting reads; SAM format\nCC\t  //      end of a phase set\nCC\n"
    "CC\tFormats of PS, FL and M[012] lines (1-based coordinates):\nCC\n"
    "CC\t  PS  chr  phaseSetStart  phaseSetEnd\nCC\t  FL  chr  filterStart    filterEnd\n"
    "CC\t  M?  chr  PS  pos  allele0  allele1  hetIndex  #supports0  #errors0  #supp1  #err1\nCC\nCC\n";

// The CIGAR in read_line spells this length out as 100M, so the two have to change together.
constexpr int kReadLen = 100;

struct pair_truth {
    std::string name, chr;
    int beg = 0, mate_pos = 0;  // 0-based starts of the two mates
    int hap = 0;                // haplotype of the first mate; the second's too unless chimeric
    bool chimeric = false;
    // Both mates are written with mapping quality 0. The tests expect such a pair to give no EV
    // line and no ZP tag.
    bool mapq0 = false;
};

struct cluster {
    std::string chr;
    int beg, end;  // reads start in [beg, end - 400)
    // 0-based site positions in ascending order; front() and back() are therefore the ends of the
    // expected phase set.
    std::vector<int> snps;
};

// chr1 with three clusters of heterozygous sites, far enough apart that no pair spans two;
// chr2 with one cluster and then one isolated site.
struct phase_data {
    scratch_dir dir;
    std::map<std::string, std::string> ref;
    std::map<std::string, std::map<int, char>> alt;  // chr -> position -> allele of haplotype 1
    std::vector<cluster> clusters;
    std::vector<pair_truth> pairs;
    std::string sam, bam;

    // Builds in a fixed order: reference, then sites and their second alleles, then pairs, then
    // the BAM. The read text is made through allele(), so the sites have to be planted before the
    // first pair is drawn.
    phase_data()
    {
        // A fixed seed with plain modulo draws gives the same data in each test and on each
        // platform. Adding, removing or reordering a draw changes everything generated after it.
        std::mt19937_64 rng(77);
        // These lengths are repeated in the @SQ lines of the header below and must match them.
        for (auto& c : {std::make_pair(std::string("chr1"), 16000), std::make_pair(std::string("chr2"), 8000)}) {
            std::string s;
            for (int i = 0; i < c.second; ++i) s += "ACGT"[rng() % 4];
            ref[c.first] = s;
        }
        clusters = {{"chr1", 1000, 3000, {}},
                    {"chr1", 6000, 8000, {}},
                    {"chr1", 11000, 13000, {}},
                    {"chr2", 1000, 3000, {}},
                    {"chr2", 5700, 6300, {}}};
        for (cluster& c : clusters) {
            // Only the last cluster, 600 bases wide, is this short; it gets one site in the
            // middle, at 6000, which makes it the isolated site.
            if (c.end - c.beg < 1000) {
                c.snps = {(c.beg + c.end) / 2};
            } else {
                // Neighbouring sites lie 12 to 20 bases apart, so a read wholly inside the dense
                // stretch covers 5 to 9 of them. The margin of 400 at the front means that the
                // earliest pairs may cover no site at all.
                for (int p = c.beg + 400 + (int)(rng() % 8); p < c.end - 400; p += 12 + (int)(rng() % 9))
                    c.snps.push_back(p);
            }
            for (int p : c.snps) {
                const char r = ref[c.chr][(size_t)p];
                char a;
                // Drawn again until it differs from the reference; otherwise the site would not be
                // heterozygous.
                do a = "ACGT"[rng() % 4];
                while (a == r);
                alt[c.chr][p] = a;
            }
        }
        int serial = 0;
        // Unique starts matter because the report identifies a fragment by a start position (YS),
        // and the block test looks the planted pair up by it.
        std::set<std::pair<std::string, int>> used;  // read starts, each taken once
        struct line {
            std::string chr;
            int pos;
            std::string text;
        };
        std::vector<line> lines;
        for (const cluster& c : clusters) {
            int n_chimeras = 0;
            // A pair spans at most 400 bases, so stopping 400 before the end keeps both mates
            // inside the cluster.
            for (int f = c.beg; f < c.end - 400; f += 5 + (int)(rng() % 3)) {
                pair_truth p;
                p.name = "q" + std::to_string(serial++);
                p.chr = c.chr;
                p.beg = f;
                // An earlier pair's mate may already sit here. The serial number is spent by then,
                // so names can have gaps.
                if (used.count({c.chr, f})) continue;
                // The second mate starts 50 to 300 bases after the first, which makes the pair 150
                // to 400 bases long. Below 100 the mates overlap: an offset of 50 leaves 50 bases
                // covered by both.
                do p.mate_pos = f + 150 + (int)(rng() % 251) - kReadLen;
                while (used.count({c.chr, p.mate_pos}));
                used.insert({c.chr, f});
                used.insert({c.chr, p.mate_pos});
                p.hap = (int)(rng() % 2);
                p.mapq0 = rng() % 40 == 0;
                // A few chimeras in the long clusters: each mate shows at least four sites, of
                // unequal counts, so that the fix finds them and their assignment stands.
                const int n1 = snps_in(c, p.beg), n2 = snps_in(c, p.mate_pos);
                // Mates of a chimera must not overlap, or one site would show both haplotypes
                // within the same pair. The size test leaves out the isolated site. The random
                // draw stands last, so it is consumed only when the other conditions hold.
                if (c.snps.size() > 10 && n_chimeras < 3 && !p.mapq0 && p.mate_pos >= p.beg + kReadLen && n1 >= 4 &&
                    n2 >= 4 && n1 != n2 && rng() % 4 == 0) {
                    p.chimeric = true;
                    ++n_chimeras;
                }
                pairs.push_back(p);
                const int mq = p.mapq0 ? 0 : 60;
                // Flags 99 and 147 mark a proper pair with the first mate forward and the second
                // reverse. SAM stores the bases of a reverse read in reference direction, so both
                // mates are copied straight from the haplotype. A chimera takes its second mate
                // from the other haplotype.
                lines.push_back({c.chr, p.beg, read_line(p, p.beg, 99, p.hap, mq)});
                lines.push_back({c.chr, p.mate_pos, read_line(p, p.mate_pos, 147, p.chimeric ? 1 - p.hap : p.hap, mq)});
            }
        }
        // Pairs are generated by first mate, so the second mates come out of order; the header
        // promises coordinate order. Comparing names as text gives chr1 before chr2, as in the
        // header.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const line& a, const line& b) { return a.chr != b.chr ? a.chr < b.chr : a.pos < b.pos; });
        sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:16000\n@SQ\tSN:chr2\tLN:8000\n@SQ\tSN:chr3\tLN:500\n";
        for (const line& l : lines) sam += l.text + "\n";
        // A read on a reference of no column (it covers no reference base): no block takes it.
        sam += "clipped\t0\tchr3\t10\t60\t20S\t*\t0\t0\t" + std::string(20, 'A') + "\t" + std::string(20, '?') + "\n";
        bam = dir.file("in.bam");
        std::set<long> blocks;
        for (long k = 50; k < (long)lines.size(); k += 50) blocks.insert(k);
        write_bam(bam, sam, {}, blocks);
    }
    // The read covers the half-open range from pos to pos + 100: a site at pos counts, one at pos
    // + 100 does not.
    int snps_in(const cluster& c, int pos) const
    {
        int n = 0;
        for (int s : c.snps) n += s >= pos && s < pos + kReadLen;
        return n;
    }
    // Haplotype 0 is the reference itself; haplotype 1 differs from it only at the planted sites.
    // Throws for a chromosome without planted sites, such as chr3.
    char allele(const std::string& chr, int pos, int hap) const
    {
        auto it = alt.at(chr).find(pos);
        return hap && it != alt.at(chr).end() ? it->second : ref.at(chr)[(size_t)pos];
    }
    // Takes the haplotype as an argument instead of from p.hap, since the mates of a chimera
    // differ. Positions are 0-based here and written 1-based; the flag decides which mate's start
    // goes into the mate column. The quality character '?' is 30 in Phred+33, above the default
    // minimum of 13.
    std::string read_line(const pair_truth& p, int pos, int flag, int hap, int mapq) const
    {
        std::string seq;
        for (int i = 0; i < kReadLen; ++i) seq += allele(p.chr, pos + i, hap);
        return p.name + "\t" + std::to_string(flag) + "\t" + p.chr + "\t" + std::to_string(pos + 1) + "\t" +
               std::to_string(mapq) + "\t100M\t=\t" + std::to_string((flag == 99 ? p.mate_pos : p.beg) + 1) + "\t0\t" +
               seq + "\t" + std::string(kReadLen, '?');
    }
    // The start of the first mate that shows a site, which the report gives as YS - 1.
    int first_seen(const pair_truth& p) const
    {
        // A pair that shows no site also gets the second mate's start. That does not disturb
        // lookups, as read starts are unique within a chromosome.
        const int c = cluster_of(p);
        return c >= 0 && snps_in(clusters[(size_t)c], p.beg) > 0 ? p.beg : p.mate_pos;
    }
    // Sites one mate covers.
    int mate_sites(const pair_truth& p, int mate_pos) const
    {
        const int c = cluster_of(p);
        return c >= 0 ? snps_in(clusters[(size_t)c], mate_pos) : 0;
    }
    // Sites a pair's mates cover.
    int sites_of(const pair_truth& p) const
    {
        for (const cluster& c : clusters)
            if (c.chr == p.chr && p.beg >= c.beg && p.beg < c.end) {
                int n = 0;
                // A site under both overlapping mates counts once, so this can be less than the
                // sum of mate_sites for the two.
                for (int s : c.snps)
                    n += (s >= p.beg && s < p.beg + kReadLen) || (s >= p.mate_pos && s < p.mate_pos + kReadLen);
                return n;
            }
        return 0;
    }
    // Goes by the start of the first mate; -1 when it lies in no cluster.
    int cluster_of(const pair_truth& p) const
    {
        for (size_t i = 0; i < clusters.size(); ++i)
            if (clusters[i].chr == p.chr && p.beg >= clusters[i].beg && p.beg < clusters[i].end) return (int)i;
        return -1;
    }
};

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string x;
    while (std::getline(in, x, '\t')) f.push_back(x);
    return f;
}

// One phase set of the report, from its PS line to the closing //. Each line is kept as its
// tab-separated fields, with the line type at index 0.
struct block {
    std::vector<std::string> ps;
    std::vector<std::vector<std::string>> fl, m, ev;
};

// Checks the framing while it collects: a PS may not open inside an open block, // must close one,
// and the output may not end with a block open. Failures are recorded without stopping, so the
// caller still gets what was read.
std::vector<block> parse_blocks(const std::string& out)
{
    EXPECT_EQ(out.compare(0, std::string(kLegend).size(), kLegend), 0);
    std::vector<block> blocks;
    // The limit keeps substr from throwing when the output is shorter than the legend; the check
    // above has then already failed.
    std::istringstream in(out.substr(std::min(out.size(), std::string(kLegend).size())));
    std::string line;
    bool open = false;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = fields(line);
        if (f[0] == "PS") {
            EXPECT_FALSE(open) << line;
            blocks.push_back({f, {}, {}, {}});
            open = true;
        } else if (f[0] == "//") {
            EXPECT_TRUE(open);
            open = false;
        } else if (f[0] == "FL") {
            blocks.back().fl.push_back(f);
        } else if (f[0] == "M0" || f[0] == "M1" || f[0] == "M2") {
            blocks.back().m.push_back(f);
        } else if (f[0] == "EV") {
            blocks.back().ev.push_back(f);
        } else {
            ADD_FAILURE() << "unexpected line " << line;
        }
    }
    EXPECT_FALSE(open);
    return blocks;
}

cli_result phase(const std::vector<std::string>& args)
{
    std::vector<std::string> a{"phase"};
    a.insert(a.end(), args.begin(), args.end());
    return cli_run(a);
}

// Finds an integer tag by its prefix: for YS the first five characters must be "YS:i:" and the
// rest is the number. A missing tag fails the test and yields -1.
int tag_value(const std::vector<std::string>& f, const std::string& tag)
{
    for (const std::string& x : f)
        if (x.compare(0, tag.size() + 3, tag + ":i:") == 0) return std::stoi(x.substr(tag.size() + 3));
    ADD_FAILURE() << "no " << tag;
    return -1;
}

TEST(PhaseCommand, UsageAndOptionChecks)
{
    cli_result r = phase({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    phase_data d;
    // Block lengths 0 and 31 lie outside the accepted range, and depth must be positive. "x" and
    // "9z" show that text which is not wholly a number is refused too. Each message has to name
    // its option.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-k", "0"}, {"-k", "31"}, {"-k", "x"}, {"-D", "0"}, {"-D", "-5"}, {"-D", "9z"}}) {
        cli_result b = phase({bad[0], bad[1], d.bam});
        EXPECT_EQ(b.status, 1) << bad[0] << " " << bad[1];
        EXPECT_NE(b.err.find("[main_phase] " + bad[0] + " needs"), std::string::npos) << b.err;
        EXPECT_EQ(b.out, "");
    }
    // -A is a switch: the input after it is still the input.
    cli_result a = phase({"-A", d.bam});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out.compare(0, std::string(kLegend).size(), kLegend), 0);
}

TEST(PhaseCommand, BlocksPutEachHaplotypeTogether)
{
    phase_data d;
    for (bool fix : {true, false}) {
        SCOPED_TRACE(fix ? "default" : "-F");
        cli_result r = phase(fix ? std::vector<std::string>{d.bam} : std::vector<std::string>{"-F", d.bam});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<block> blocks = parse_blocks(r.out);
        ASSERT_EQ(blocks.size(), d.clusters.size());
        std::map<std::pair<std::string, int>, const pair_truth*> by_start;
        for (const pair_truth& p : d.pairs) by_start[{p.chr, d.first_seen(p) + 1}] = &p;
        // Number of sites already counted before this block, so that site i has hetIndex shift + i
        // + 1. If the first block had 75 sites, the second would start at 76.
        int shift = 0;
        for (size_t b = 0; b < blocks.size(); ++b) {
            const cluster& c = d.clusters[b];
            const block& bl = blocks[b];
            SCOPED_TRACE("block " + std::to_string(b));
            // The first and the last block of a target number their sites from 1; the middle
            // one of chr1 goes on from the first.
            if (b != 1) shift = 0;
            EXPECT_EQ(bl.ps, (std::vector<std::string>{"PS", c.chr, std::to_string(c.snps.front() + 1),
                                                       std::to_string(c.snps.back() + 1)}));
            EXPECT_TRUE(bl.fl.empty());
            ASSERT_EQ(bl.m.size(), c.snps.size());
            if (c.snps.size() == 1) {
                const char r0 = d.allele(c.chr, c.snps[0], 0), r1 = d.allele(c.chr, c.snps[0], 1);
                // A lone site has no phase, so its alleles are expected in a fixed order, the
                // later one in ACGT first: A and G are reported as G, then A.
                const std::string hi(1, std::max(r0, r1, [](char x, char y) {
                                         return std::string("ACGT").find(x) < std::string("ACGT").find(y);
                                     }));
                const std::string lo(1, hi[0] == r0 ? r1 : r0);
                const std::string pos = std::to_string(c.snps[0] + 1);
                EXPECT_EQ(bl.m[0], (std::vector<std::string>{"M0", c.chr, pos, pos, hi, lo, std::to_string(shift + 1),
                                                             "0", "0", "0", "0"}));
                EXPECT_TRUE(bl.ev.empty());
                shift += 1;
                continue;
            }
            // Haplotype 0 of the block is the planted haplotype `flip` at every site.
            const int flip = bl.m[0][4][0] == d.allele(c.chr, c.snps[0], 0) ? 0 : 1;
            std::map<int, int> site_of_index;  // hetIndex -> site
            for (size_t i = 0; i < c.snps.size(); ++i) {
                const std::vector<std::string>& m = bl.m[i];
                const int p = c.snps[i];
                EXPECT_EQ(m[0], "M1");
                EXPECT_EQ(m[1], c.chr);
                EXPECT_EQ(m[2], std::to_string(c.snps[0] + 1));
                EXPECT_EQ(m[3], std::to_string(p + 1));
                EXPECT_EQ(m[4], std::string(1, d.allele(c.chr, p, flip))) << "site " << i;
                EXPECT_EQ(m[5], std::string(1, d.allele(c.chr, p, 1 - flip))) << "site " << i;
                EXPECT_EQ(m[6], std::to_string(shift + (int)i + 1));
                // With the fix every entry agrees with its fragment; without it the chimeras
                // count against.
                if (fix) {
                    // Fields 8 and 10 are the error counts of the two alleles, and fields 7 and 9
                    // their supports. Joined as text, "00" means that both error counts are zero.
                    EXPECT_EQ(m[8] + m[10], "00") << "site " << i;
                }
                EXPECT_GT(std::stoi(m[7]) + std::stoi(m[9]), 0);
                site_of_index[shift + (int)i + 1] = p;
            }
            // Every fragment of two sites or more is reported, with its haplotype.
            std::set<int> want_starts, got_starts;
            for (const pair_truth& p : d.pairs)
                if (d.cluster_of(p) == (int)b && !p.mapq0 && d.sites_of(p) >= 2)
                    want_starts.insert(d.first_seen(p) + 1);
            int chimeras = 0;
            for (const std::vector<std::string>& ev : bl.ev) {
                ASSERT_EQ(ev.size(), 16u);
                // An EV line has the eleven SAM columns, with EV in place of the read name,
                // followed by five tags. These are the constant columns: flag, chromosome, mapping
                // quality, the three mate columns and the absent qualities.
                EXPECT_EQ(ev[1] + ev[2] + ev[4] + ev[6] + ev[7] + ev[8] + ev[10], "0" + c.chr + "40*00*");
                const int ys = tag_value(ev, "YS");
                got_starts.insert(ys);
                ASSERT_TRUE(by_start.count({c.chr, ys})) << ys;
                const pair_truth& p = *by_start[{c.chr, ys}];
                const int yp = tag_value(ev, "YP"), yf = tag_value(ev, "YF");
                // The position column holds a hetIndex, and the sequence has one letter per site
                // from there on. With first = 12, "ACNNG" shows sites 12, 13 and 16; N stands for
                // a site neither mate covers.
                const int first = std::stoi(ev[3]);
                const std::string& seq = ev[9];
                EXPECT_EQ(ev[5], std::to_string(seq.size()) + "M");
                if (p.chimeric) {
                    ++chimeras;
                    // A chimera is flagged only when fixing is on. The remaining checks are
                    // skipped for it, because its bases come from two haplotypes.
                    EXPECT_EQ(yf, fix ? 1 : 0) << p.name;
                    continue;
                }
                EXPECT_EQ(yf, 0) << p.name;
                // Translates planted numbering into the block's: with flip = 1, planted haplotype
                // 1 is reported as 0.
                EXPECT_EQ(yp, p.hap ^ flip) << p.name;
                int shown = 0;
                for (size_t j = 0; j < seq.size(); ++j) {
                    if (seq[j] == 'N') continue;
                    ++shown;
                    EXPECT_EQ(seq[j], d.allele(c.chr, site_of_index.at(first + (int)j), p.hap)) << p.name << " " << j;
                }
                // The sequence is trimmed to the first and last site shown. YI then equals the
                // number of letters other than N, and YO is zero because no base contradicts the
                // haplotype.
                EXPECT_EQ(seq.front() != 'N' && seq.back() != 'N', true);
                EXPECT_EQ(tag_value(ev, "YI"), shown);
                EXPECT_EQ(tag_value(ev, "YO"), 0);
            }
            EXPECT_EQ(got_starts, want_starts);
            if (c.snps.size() > 10) {
                // Guards the fixture: without a chimera in each long cluster, the checks on fixing
                // would pass with nothing tested.
                EXPECT_GE(chimeras, 1);
            }
            shift += (int)c.snps.size();
        }
    }
}

TEST(PhaseCommand, SplitBamsHoldEachHaplotype)
{
    phase_data d;
    const std::string prefix = d.dir.file("out");
    cli_result r = phase({"-b", prefix, d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, const pair_truth*> by_name;
    for (const pair_truth& p : d.pairs) by_name[p.name] = &p;
    // (cluster, planted haplotype) -> file, the same for every read of a phased fragment
    std::map<std::pair<int, int>, int> file_of;
    // Counts records per read name over the three files together, so a lost or doubled read shows
    // up whichever file it belongs to.
    std::map<std::string, int> seen;
    for (int k = 0; k < 3; ++k) {
        const std::string text = bam_to_sam_text(prefix + (k == 0 ? ".0.bam" : k == 1 ? ".1.bam" : ".chimera.bam"));
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line[0] == '@') continue;
            const std::vector<std::string> f = fields(line);
            ++seen[f[0]];
            // Not one of the planted pairs, so the lookup below would throw for it.
            if (f[0] == "clipped") continue;
            const pair_truth& p = *by_name.at(f[0]);
            const bool zp = line.find("\tZP:A:Y") != std::string::npos;
            if (p.chimeric) {
                EXPECT_EQ(k, 2) << p.name;
                EXPECT_FALSE(zp);
                continue;
            }
            EXPECT_NE(k, 2) << p.name;
            // A read of a phased fragment that shows a site is written with its haplotype. A mate
            // showing none may end before its block starts and leave before its fragment is
            // phased; without a fragment (mapping quality 0) a read goes to either file.
            const bool shows_site = d.mate_sites(p, std::stoi(f[3]) - 1) > 0;
            if (p.mapq0) {
                EXPECT_FALSE(zp) << p.name;
            } else if (shows_site) {
                EXPECT_TRUE(zp) << p.name;
            }
            if (!zp) continue;
            auto key = std::make_pair(d.cluster_of(p), p.hap);
            // The first tagged read of a cluster and haplotype settles the file. For later ones
            // insert changes nothing and returns the stored entry, which must name the same file.
            auto ins = file_of.insert({key, k});
            EXPECT_EQ(ins.first->second, k) << p.name;
        }
    }
    // Both mates of every pair, each written once; the two haplotypes of a block in different
    // files.
    for (const pair_truth& p : d.pairs) EXPECT_EQ(seen[p.name], 2) << p.name;
    EXPECT_EQ(seen["clipped"], 1);  // written at the end
    for (size_t c = 0; c < d.clusters.size(); ++c) {
        const auto h0 = file_of.find({(int)c, 0}), h1 = file_of.find({(int)c, 1});
        if (h0 != file_of.end() && h1 != file_of.end()) {
            EXPECT_NE(h0->second, h1->second) << c;
        }
    }
    // Five clusters with two haplotypes give ten combinations, and at least nine must have been
    // seen. The comparison above can thus have been skipped for one cluster at most.
    EXPECT_GE(file_of.size(), 2 * d.clusters.size() - 1);
    // Without -b the report is the same.
    cli_result plain = phase({d.bam});
    EXPECT_EQ(plain.out, r.out);
}

TEST(PhaseCommand, ListedPositionsOnly)
{
    phase_data d;
    const cluster& c = d.clusters[0];
    // Three sites and one position between two of them that is not heterozygous.
    int hom = c.snps[5] + 1;
    while (d.alt["chr1"].count(hom)) ++hom;
    const std::vector<int> listed = {c.snps[4], c.snps[5], hom, c.snps[6]};
    std::string list;
    // List positions are 1-based, and the extra words after them must be ignored.
    for (int p : listed) list += "chr1 " + std::to_string(p + 1) + " extra fields\n";
    // A chromosome absent from the BAM and a line without a position must neither end the run nor
    // add a block.
    list += "chrZ 100\nchr2\n";
    write_file(d.dir.file("list.txt"), list);
    cli_result r = phase({"-e", "-l", d.dir.file("list.txt"), d.bam});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<block> blocks = parse_blocks(r.out);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].m.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const std::vector<std::string>& m = blocks[0].m[i];
        EXPECT_EQ(m[3], std::to_string(listed[i] + 1));
        EXPECT_EQ(m[6], std::to_string(i + 1));
        if (listed[i] == hom) {
            // A listed position is reported even though the reads show one allele there, with X
            // for both alleles.
            EXPECT_EQ(m[4] + m[5], "XX");
        } else {
            EXPECT_NE(m[4], m[5]);
        }
    }
    // Without -e the list adds its homozygous position to the called sites.
    cli_result all = phase({"-l", d.dir.file("list.txt"), d.bam});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<block> b2 = parse_blocks(all.out);
    ASSERT_EQ(b2.size(), d.clusters.size());
    // One marker more than the planted sites: the listed homozygous position.
    EXPECT_EQ(b2[0].m.size(), c.snps.size() + 1);
    cli_result missing = phase({"-l", d.dir.file("missing.txt"), d.bam});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("missing.txt"), std::string::npos);
}

TEST(PhaseCommand, CutInputEndsAfterCompleteBlocks)
{
    phase_data d;
    cli_result full = phase({d.bam});
    ASSERT_EQ(full.status, 0);
    const std::string bytes = read_file(d.bam);
    // Half of the compressed bytes: enough for some blocks to be finished, too few for the whole
    // report.
    write_file(d.dir.file("cut.bam"), bytes.substr(0, bytes.size() / 2));
    cli_result cut = phase({"-b", d.dir.file("cut"), d.dir.file("cut.bam")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut.bam is truncated or damaged"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.find("memory leak"), std::string::npos) << cut.err;
    EXPECT_GT(cut.out.size(), std::string(kLegend).size());
    EXPECT_LT(cut.out.size(), full.out.size());
    // What was printed before the failure must match the full report byte for byte, and the next
    // check requires it to stop at the end of a block.
    EXPECT_EQ(full.out.compare(0, cut.out.size(), cut.out), 0);
    EXPECT_EQ(cut.out.substr(cut.out.size() - 3), "//\n");
    // The split files are left without their end-of-file block.
    const std::string part = read_file(d.dir.file("cut.0.bam"));
    ASSERT_GE(part.size(), 28u);
    // Reading the unfinished file back has to fail, so that a partial split cannot pass for a
    // complete one.
    cli_result view = cli_run({"view", d.dir.file("cut.0.bam")});
    EXPECT_NE(view.status, 0);
}

}  // namespace
