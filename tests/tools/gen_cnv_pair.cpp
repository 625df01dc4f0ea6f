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
//   -e        the events where the chromosomes end (kCnvEndEvents in cnv_sim.h)
//   -f WORD   reads as sam (tumour.sam, normal.sam), pileup (tumour.pileup.gz, normal.pileup.gz,
//             the text pileup a pileup command writes for them) or both [sam]
//
// Files in DIR: the reference files of cnv_sim.h (ref.fa, chrs/chr<N>.fa, chr.len, snps.txt,
// truth.txt) and the reads. The genome, its planted events and the read stream are described
// in cnv_sim.h.
// This program is independent of the library it tests: it uses the C++ library and zlib only.

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cnv_sim.h"

namespace {

struct options {
    cnv_options sim;
    bool sam = true, pileup = false;
    std::string dir;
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

void write_sam(sim_rng& r, const options& o, const std::vector<cnv_chromosome>& chrs, bool tumour)
{
    const std::string path = o.dir + (tumour ? "/tumour.sam" : "/normal.sam");
    FILE* f = open_or_die(path);
    std::fprintf(f, "@HD\tVN:1.0\tSO:coordinate\n");
    for (const cnv_chromosome& c : chrs) std::fprintf(f, "@SQ\tSN:%s\tLN:%zu\n", c.name.c_str(), c.seq.size());
    const std::string qual(o.sim.read_length, 'I');
    long n = 0;
    for (const cnv_chromosome& c : chrs)
        cnv_simulate(r, o.sim, c, tumour, [&](const cnv_read& rd) {
            std::fprintf(f, "%c%ld\t%d\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\n", tumour ? 't' : 'n', n++,
                         rd.reverse ? 16 : 0, c.name.c_str(), rd.start + 1, o.sim.read_length, rd.seq.c_str(),
                         qual.c_str());
        });
    if (std::fclose(f) != 0) die("cannot write " + path);
}

// The text pileup of the reads: name, 1-based position, reference base, depth, bases (read start
// "^" and its mapping quality, "." / "," for the reference, the base in upper / lower case by
// strand, "$" at a read's last base), qualities; positions without reads are left out.
void write_pileup(sim_rng& r, const options& o, const std::vector<cnv_chromosome>& chrs, bool tumour)
{
    const std::string path = o.dir + (tumour ? "/tumour.pileup.gz" : "/normal.pileup.gz");
    gzFile f = gzopen(path.c_str(), "wb1");
    if (!f) die("cannot write " + path);
    gzbuffer(f, 1 << 20);
    const int L = o.sim.read_length;
    std::string line;
    for (const cnv_chromosome& c : chrs) {
        std::deque<cnv_read> active;
        int x = 0;
        const auto flush_until = [&](int end) {
            for (; x < end; x++) {
                while (!active.empty() && active.front().start + L <= x) active.pop_front();
                if (active.empty()) {
                    if (x < end) x = end - 1;  // nothing before the next read
                    continue;
                }
                line = c.name + "\t" + std::to_string(x + 1) + "\t" + c.seq[x] + "\t" + std::to_string(active.size()) +
                       "\t";
                for (const cnv_read& rd : active) {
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
        cnv_simulate(r, o.sim, c, tumour, [&](const cnv_read& rd) {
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
    cnv_options& g = o.sim;
    int c;
    while ((c = getopt(argc, argv, "o:c:L:d:l:p:S:s:f:e")) >= 0) {
        switch (c) {
        case 'o': o.dir = optarg; break;
        case 'c': g.chromosomes = std::atoi(optarg); break;
        case 'L': g.length = std::atoi(optarg); break;
        case 'd': g.coverage = std::atof(optarg); break;
        case 'l': g.read_length = std::atoi(optarg); break;
        case 'p': g.purity = std::atof(optarg); break;
        case 'S': g.snp_spacing = std::atoi(optarg); break;
        case 's': g.seed = std::strtoull(optarg, nullptr, 10); break;
        case 'e': g.at_ends = true; break;
        case 'f':
            o.sam = !std::strcmp(optarg, "sam") || !std::strcmp(optarg, "both");
            o.pileup = !std::strcmp(optarg, "pileup") || !std::strcmp(optarg, "both");
            if (!o.sam && !o.pileup) die("-f takes sam, pileup or both");
            break;
        default: die("unknown option; see the comment at the top of gen_cnv_pair.cpp");
        }
    }
    if (o.dir.empty() || g.chromosomes < 1 || g.length < 40000 || g.read_length < 20 || g.snp_spacing < 4 ||
        g.coverage <= 0 || g.purity < 0 || g.purity > 1)
        die("usage: gen_cnv_pair -o DIR [-c INT] [-L INT >= 40000] [-d FLOAT] [-l INT] [-p FLOAT] [-S INT] [-s INT] "
            "[-f sam|pileup|both]");
    mkdir(o.dir.c_str(), 0777);

    const std::vector<cnv_chromosome> chrs = cnv_make_genome(g);
    std::string failed;
    if (!cnv_write_reference(o.dir, chrs, &failed)) die("cannot write " + failed);
    for (bool tumour : {true, false}) {
        if (o.sam) {
            sim_rng rs = cnv_sample_rng(g, tumour);
            write_sam(rs, o, chrs, tumour);
        }
        if (o.pileup) {
            sim_rng rs = cnv_sample_rng(g, tumour);
            write_pileup(rs, o, chrs, tumour);
        }
    }
    return 0;
}
