// The targetcut command run as a process on reads planted over known stretches of a generated
// reference: the stretches it cuts, their consensus and confidences, the options that move the
// cut, base alignment qualities with -f, and how bad input ends a run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

namespace {

struct stretch {
    std::string name;
    int beg, end;  // 0-based, half-open: the positions the reads cover
    char qual;     // base quality character of every read
};

// chr1 holds a long stretch, a short one, a second long one and one of low base quality; chr2
// one long stretch. Gaps are wider than 3500 (an empty position inside costs 4, entering
// 14000), and each reference's first stretch starts more than 3500 positions in: closer to
// the start, staying inside from the first position would cost less than entering.
const std::vector<stretch> kStretches = {
    {"chr1", 5000, 9000, 'I'},   {"chr1", 13000, 14000, 'I'}, {"chr1", 18000, 20500, 'I'},
    {"chr1", 24500, 28500, '#'}, {"chr2", 4000, 7000, 'I'},
};

struct targetcut_data {
    scratch_dir dir;
    std::string chr1, chr2, sam, bam;

    targetcut_data()
    {
        std::mt19937_64 rng(8);
        for (int i = 0; i < 30000; ++i) chr1 += "ACGT"[rng() % 4];
        for (int i = 0; i < 9000; ++i) chr2 += "ACGT"[rng() % 4];
        sam = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:30000\n@SQ\tSN:chr2\tLN:9000\n";
        int serial = 0;
        for (const stretch& s : kStretches) {
            const std::string& ref = s.name == "chr1" ? chr1 : chr2;
            // Reads of 100 bases every 10 positions: depth 10 inside, tapering to 1 at the ends.
            for (int pos = s.beg; pos + 100 <= s.end; pos += 10, ++serial)
                sam += "r" + std::to_string(serial) + "\t" + (serial % 2 ? "16" : "0") + "\t" + s.name + "\t" +
                       std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" + ref.substr((size_t)pos, 100) + "\t" +
                       std::string(100, s.qual) + "\n";
        }
        bam = dir.file("in.bam");
        std::set<long> blocks;
        for (long k = 20; k < serial; k += 20) blocks.insert(k);
        write_bam(bam, sam, {}, blocks);
    }
    const std::string& ref_of(const std::string& name) const { return name == "chr1" ? chr1 : chr2; }
};

struct cut_line {
    std::string region, name, cigar, seq, qual;
    int pos = 0;
};

std::vector<cut_line> parse_lines(const std::string& out)
{
    std::vector<cut_line> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string x;
        while (std::getline(ls, x, '\t')) f.push_back(x);
        EXPECT_EQ(f.size(), 11u) << line;
        if (f.size() != 11) continue;
        EXPECT_EQ(f[1], "0");
        EXPECT_EQ(f[4], "60");
        EXPECT_EQ(f[6] + f[7] + f[8], "*00");
        v.push_back({f[0], f[2], f[5], f[9], f[10], std::stoi(f[3])});
    }
    return v;
}

cli_result targetcut(const std::vector<std::string>& args)
{
    std::vector<std::string> a{"targetcut"};
    a.insert(a.end(), args.begin(), args.end());
    return cli_run(a);
}

// The stretches expected in the output (all of kStretches whose index is in `which`).
void expect_stretches(const targetcut_data& d, const std::string& out, const std::vector<size_t>& which)
{
    const std::vector<cut_line> lines = parse_lines(out);
    std::string regions;
    for (const cut_line& l : lines) regions += l.region + " ";
    ASSERT_EQ(lines.size(), which.size()) << regions;
    for (size_t k = 0; k < which.size(); ++k) {
        const stretch& s = kStretches[which[k]];
        const cut_line& l = lines[k];
        const int len = s.end - s.beg;
        SCOPED_TRACE(s.name + ":" + std::to_string(s.beg));
        EXPECT_EQ(l.region, s.name + ":" + std::to_string(s.beg + 1) + "-" + std::to_string(s.end));
        EXPECT_EQ(l.name, s.name);
        EXPECT_EQ(l.pos, s.beg + 1);
        EXPECT_EQ(l.cigar, std::to_string(len) + "M");
        ASSERT_EQ(l.seq.size(), (size_t)len);
        ASSERT_EQ(l.qual.size(), (size_t)len);
        // Every base the reads show is the reference's; a consensus A of confidence 0 would be N,
        // and no column here ties.
        EXPECT_EQ(l.seq, d.ref_of(s.name).substr((size_t)s.beg, (size_t)len));
        for (int i = 0; i < len; ++i) {
            const int conf = l.qual[(size_t)i] - 33;
            const int depth = std::min({i / 10 + 1, (len - 1 - i) / 10 + 1, 10});
            if (s.qual == 'I' && depth >= 5) {
                ASSERT_EQ(conf, 63) << "at " << i;  // the cap
            } else {
                ASSERT_GT(conf, 0) << "at " << i;
                ASSERT_LE(conf, 63) << "at " << i;
            }
        }
    }
}

TEST(TargetcutCommand, Usage)
{
    cli_result r = targetcut({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: alnkit targetcut [-Q minQ] [-i inPen] [-0 em0] [-1 em1] [-2 em2] [-f ref] <in.bam>\n");
    EXPECT_EQ(r.out, "");
}

TEST(TargetcutCommand, CutsThePlantedStretches)
{
    targetcut_data d;
    // The defaults: the short stretch cannot pay the entry, the low-quality one has no bases.
    cli_result r = targetcut({d.bam});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_stretches(d, r.out, {0, 2, 4});
    // A small entry score lets the short stretch in; -Q 0 uses the low-quality bases; -o is
    // taken and ignored.
    cli_result cheap = targetcut({"-i", "100", "-o", "x", d.bam});
    EXPECT_EQ(cheap.status, 0) << cheap.err;
    expect_stretches(d, cheap.out, {0, 1, 2, 4});
    cli_result lowq = targetcut({"-Q", "0", d.bam});
    EXPECT_EQ(lowq.status, 0) << lowq.err;
    expect_stretches(d, lowq.out, {0, 2, 3, 4});
    // A large gap-free emission for empty positions joins everything on chr1 into one run that
    // starts at its first position (no entry score there) and ends at its last.
    cli_result joined = targetcut({"-0", "0", d.bam});
    EXPECT_EQ(joined.status, 0) << joined.err;
    const std::vector<cut_line> j = parse_lines(joined.out);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].region, "chr1:1-30000");
    EXPECT_EQ(j[1].region, "chr2:1-9000");
    EXPECT_EQ(j[0].seq.substr(0, 5000), std::string(5000, 'N'));
    EXPECT_EQ(j[0].qual.substr(0, 5000), std::string(5000, '!'));
    // From standard input.
    cli_result piped = cli_run({"targetcut", "-"}, read_file(d.bam));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, r.out);
}

TEST(TargetcutCommand, BaseAlignmentQualitiesWithAReference)
{
    targetcut_data d;
    // The FASTA lacks chr2: its reads get no base alignment qualities, and its line is the one
    // of the run without -f.
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < d.chr1.size(); i += 60) fa += d.chr1.substr(i, 60) + "\n";
    write_file(d.dir.file("ref.fa"), fa);
    cli_result plain = targetcut({d.bam});
    cli_result baq = targetcut({"-f", d.dir.file("ref.fa"), d.bam});
    EXPECT_EQ(baq.status, 0) << baq.err;
    expect_stretches(d, baq.out, {0, 2, 4});
    EXPECT_EQ(parse_lines(baq.out)[2].qual, parse_lines(plain.out)[2].qual);
    // A FASTA that cannot be indexed: the message, then the run without it.
    cli_result nofai = targetcut({"-f", d.dir.file("missing.fa"), d.bam});
    EXPECT_EQ(nofai.status, 0);
    EXPECT_NE(nofai.err.find("[main_cut_target] fail to load the fasta index.\n"), std::string::npos) << nofai.err;
    EXPECT_EQ(nofai.out, plain.out);
}

TEST(TargetcutCommand, MemoryFollowsTheReadsNotTheDeclaredLength)
{
    // Both references declared 2^31 - 1 long: the cut is the same, with and without a FASTA,
    // and the run fits in far less memory than one value per declared position would take.
    targetcut_data d;
    std::string sam = d.sam;
    for (const char* ln : {"LN:30000", "LN:9000"}) sam.replace(sam.find(ln), std::strlen(ln), "LN:2147483647");
    const std::string bam = d.dir.file("huge.bam");
    write_bam(bam, sam);
    std::string fa = ">chr1\n" + d.chr1 + "\n>chr2\n" + d.chr2 + "\n";
    write_file(d.dir.file("ref.fa"), fa);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{bam}, std::vector<std::string>{"-f", d.dir.file("ref.fa"), bam}}) {
#if defined(__SANITIZE_ADDRESS__)
        std::vector<std::string> run = {"targetcut"};
        run.insert(run.end(), args.begin(), args.end());
        const cli_result r = cli_run(run);
#else
        std::vector<std::string> sh = {"-c", "ulimit -v 1000000 && exec \"$0\" targetcut \"$@\"", CORVANE_BIN};
        sh.insert(sh.end(), args.begin(), args.end());
        const cli_result r = cli_run_program("/bin/sh", sh);
#endif
        EXPECT_EQ(r.status, 0) << r.err;
        expect_stretches(d, r.out, {0, 2, 4});
    }
}

TEST(TargetcutCommand, BadInput)
{
    targetcut_data d;
    // No mapped read: nothing, status 0.
    write_bam(d.dir.file("unmapped.bam"), "@SQ\tSN:chr1\tLN:30000\nu\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n");
    cli_result none = targetcut({d.dir.file("unmapped.bam")});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");

    // Cut within chr2's reads: chr1's lines come out, chr2's does not.
    cli_result full = targetcut({d.bam});
    const std::string bytes = read_file(d.bam);
    write_file(d.dir.file("cut.bam"), bytes.substr(0, bytes.size() * 9 / 10));
    cli_result cut = targetcut({d.dir.file("cut.bam")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut.bam is truncated or damaged; the output stops before chr2"), std::string::npos)
        << cut.err;
    EXPECT_EQ(cut.out, full.out.substr(0, full.out.find("chr2:")));
    EXPECT_EQ(cut.err.find("memory leak"), std::string::npos);

    // Reads running past the length the header gives their reference: the columns beyond it
    // are ignored, and the cut ends with the reference.
    std::string past = "@SQ\tSN:short\tLN:4100\n";
    for (int pos = 3900; pos <= 4050; pos += 2)
        past += "p" + std::to_string(pos) + "\t0\tshort\t" + std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" +
                d.chr1.substr((size_t)pos, 100) + "\t" + std::string(100, 'I') + "\n";
    write_bam(d.dir.file("past.bam"), past);
    cli_result p = targetcut({"-i", "10", d.dir.file("past.bam")});
    EXPECT_EQ(p.status, 0) << p.err;
    const std::vector<cut_line> pl = parse_lines(p.out);
    ASSERT_EQ(pl.size(), 1u);
    EXPECT_EQ(pl[0].region, "short:3901-4100");
    EXPECT_EQ(pl[0].seq, d.chr1.substr(3900, 200));

    cli_result missing = targetcut({d.dir.file("missing.bam")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("missing.bam"), std::string::npos);
}

}  // namespace
