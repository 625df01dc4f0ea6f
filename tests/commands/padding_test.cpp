// depad: reads aligned to a padded reference come back in unpadded coordinates. Generated
// alignments are planted unpadded first and then written against the padded reference, so the
// output is judged against the planted truth; a table of small cases pins the exact operations
// (pads, clips, reads starting inside a pad); then the options, messages and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/sam_view_fixture.h"
#include "testutil/bam_files.h"

namespace {

// ---- generated padded alignments ----

struct planted {
    std::string name;
    // Written out only for a read that has a mate; sam_line puts 0 for the others.
    int flag = 0;
    int ref = 0;
    int64_t upos = 0;    // unpadded 0-based position (the base after a leading insertion)
    std::string ucigar;  // the planted unpadded CIGAR
    // Known only after the pad widths of the whole contig are fixed, so the last pass over the
    // reads fills it in along with pcigar.
    int64_t ppos = 0;    // padded 0-based position
    std::string pcigar;  // the same alignment against the padded reference (M and D only)
    std::string seq;
    // Index into padded_set::reads, -1 for none. The link is mutual: both reads of a pair point at
    // each other.
    int mate = -1;
};

// One reference in both coordinate systems. Bases ACGT with one pad before base 2 give padded
// "AC-GT" and col {0, 1, 3, 4, 5}; the extra last entry is the padded length.
struct contig {
    std::string name;
    std::string bases;         // unpadded
    std::vector<int> pads;     // pads[g]: pad columns before base g (g == size: after the last)
    std::string padded;        // with '*' (or '-') in the pad columns
    std::vector<int64_t> col;  // col[g]: padded column of base g; col[size]: end
};

// Turns one letter per column into CIGAR text: "MMID" becomes "2M1I1D", and an empty string stays
// empty. Neighbouring operations of one letter merge by themselves.
std::string run_length(const std::string& ops)
{
    std::string out;
    for (size_t i = 0; i < ops.size();) {
        size_t j = i;
        while (j < ops.size() && ops[j] == ops[i]) ++j;
        out += std::to_string(j - i) + ops[i];
        i = j;
    }
    return out;
}

// The CIGAR without its P operations, equal neighbours joined.
std::string without_pads(const std::string& cigar)
{
    // Each operation is written out as repeated letters and then counted again, so matches on both
    // sides of a dropped pad join: "2M1P3M" becomes "5M".
    std::string ops;
    int64_t v = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            continue;
        }
        if (c != 'P') ops += std::string((size_t)v, c);
        // Cleared after P as well, or the pad's length would run into the digits of the next
        // operation.
        v = 0;
    }
    // Clips must stay apart from the alignment even when equal letters meet.
    return run_length(ops);
}

// The reads refer to contigs and to their mates by index into these two vectors, so the order of
// both must stay as it was built.
struct padded_set {
    std::vector<contig> refs;
    std::vector<planted> reads;
};

// Reads planted on unpadded contigs; pad columns wherever a read inserts (as many as the longest
// insertion there) and in a few places nobody uses, the reference's ends included.
padded_set make_padded_set(uint64_t seed, int n_refs, int reads_per_ref, bool cross_mates)
{
    // The generator's sequence is fixed by the C++ standard, and pick takes a plain remainder
    // instead of a library distribution, whose results may differ between implementations. One
    // seed therefore gives one set of reads.
    std::mt19937_64 rng(seed);
    auto pick = [&rng](int n) { return (int)(rng() % (uint64_t)n); };
    padded_set s;
    // A gap is numbered by the base that follows it, as in contig::pads, so an insertion after the
    // last base has the gap number size.
    struct ins {
        int read;
        int64_t gap;
        int len;
    };
    // Insertions are collected for the whole contig first, because the pad width of a gap depends
    // on the longest one among all its reads. Only then can padded positions be worked out.
    std::vector<std::vector<ins>> inserts((size_t)n_refs);
    // Planted ops per read: (letter, length), plus the gap of each I.
    std::vector<std::vector<std::pair<char, int>>> plan;
    for (int r = 0; r < n_refs; ++r) {
        contig c;
        c.name = "ctg" + std::to_string(r + 1);
        const int len = 200 + pick(200);
        for (int i = 0; i < len; ++i) c.bases += "ACGT"[pick(4)];
        c.pads.assign((size_t)len + 1, 0);
        s.refs.push_back(c);
        for (int k = 0; k < reads_per_ref; ++k) {
            planted p;
            p.ref = r;
            p.name = "r" + std::to_string(s.reads.size() / 2) + "_" + std::to_string(r);
            std::vector<std::pair<char, int>> ops;
            // The unpadded position of the next reference base. Matches and deletions below move
            // it forward; insertions and clips leave it where it is.
            int64_t j = pick(len - 60);
            if (k % 9 == 0) j = pick(3);  // near the start, where pads may come first
            p.upos = j;
            const int lead_s = pick(4) == 0 ? 1 + pick(3) : 0;
            if (lead_s) ops.push_back({'S', lead_s});
            char last = 0;
            // The insertion comes before the first match, so upos stays the position of the base
            // after it, while ppos will later point into the pad.
            if (pick(5) == 0) {  // starts inside a pad
                const int n = 1 + pick(3);
                ops.push_back({'I', n});
                inserts[(size_t)r].push_back({(int)s.reads.size(), j, n});
                last = 'I';
            }
            const int n_blocks = 1 + pick(4);
            // Match blocks are separated by either an insertion or a deletion, not both, and the
            // last block is left before a separator is drawn. An insertion and a deletion are
            // therefore not direct neighbours in the planted CIGAR.
            for (int b = 0; b < n_blocks; ++b) {
                const int m = 3 + pick(12);
                ops.push_back({'M', m});
                j += m;
                if (b + 1 == n_blocks) break;
                if (pick(2) == 0) {
                    const int n = 1 + pick(4);
                    ops.push_back({'I', n});
                    inserts[(size_t)r].push_back({(int)s.reads.size(), j, n});
                } else {
                    const int d = 1 + pick(3);
                    ops.push_back({'D', d});
                    j += d;
                }
            }
            if (pick(8) == 0) {  // ends inside a pad
                const int n = 1 + pick(2);
                ops.push_back({'I', n});
                inserts[(size_t)r].push_back({(int)s.reads.size(), j, n});
            }
            if (pick(4) == 0) ops.push_back({'S', 1 + pick(3)});
            // Placed after a possible soft clip, since hard clips must be the outermost
            // operations.
            if (pick(6) == 0) ops.push_back({'H', 1 + pick(4)});
            (void)last;
            std::string uops;
            for (auto& o : ops) uops += std::string((size_t)o.second, o.first);
            p.ucigar = run_length(uops);
            // Even reads get 99 and odd ones 147, the usual flags of a proper pair's first and
            // second read. The difference lets expect_unpadded tell two mates with one name apart.
            p.flag = 1 | 2 | (k % 2 ? 0x80 | 0x10 : 0x40 | 0x20);
            s.reads.push_back(p);
            plan.push_back(ops);
        }
    }
    for (int r = 0; r < n_refs; ++r) {
        contig& c = s.refs[(size_t)r];
        // Insertions of 2 and 4 bases in one gap give 4 pad columns; the shorter one then has room
        // to sit at different places among them.
        for (const ins& i : inserts[(size_t)r]) c.pads[(size_t)i.gap] = std::max(c.pads[(size_t)i.gap], i.len);
        for (size_t g = 0; g < c.pads.size(); ++g)
            if (pick(12) == 0) c.pads[g] += 1 + pick(2);
        c.pads[0] += 1;  // a pad before the first base
        c.col.resize(c.bases.size() + 1);
        int64_t at = 0;
        for (size_t g = 0; g <= c.bases.size(); ++g) {
            // The pad character alternates with the gap number, so both spellings of a pad occur
            // in one reference.
            c.padded += std::string((size_t)c.pads[g], g % 2 ? '*' : '-');
            at += c.pads[g];
            // Set after the gap's pads are added and before the base is, so it is the column of
            // the base itself. In the last round there is no base and it becomes the padded
            // length.
            c.col[g] = at;
            if (g < c.bases.size()) c.padded += c.bases[g], ++at;
        }
    }
    // The padded form of each read: its inserted bases sit anywhere among the pads of their
    // gap, the other pad columns it crosses are gaps in the read.
    for (size_t k = 0; k < s.reads.size(); ++k) {
        planted& p = s.reads[k];
        const contig& c = s.refs[(size_t)p.ref];
        const std::vector<std::pair<char, int>>& ops = plan[k];
        // cols holds one letter per padded column from the read's first aligned column to its
        // last. The clips go around it as text, because they occupy no reference columns.
        std::string cols, lead, trail;
        int64_t j = p.upos;
        bool started = false;
        bool gap_done = false;
        size_t first = 0, last = ops.size();
        while (first < last && (ops[first].first == 'S' || ops[first].first == 'H')) ++first;
        while (last > first && (ops[last - 1].first == 'S' || ops[last - 1].first == 'H')) --last;
        for (size_t i = 0; i < first; ++i) lead += std::to_string(ops[i].second) + ops[i].first;
        for (size_t i = last; i < ops.size(); ++i) trail += std::to_string(ops[i].second) + ops[i].first;
        for (size_t i = first; i < last; ++i) {
            const char op = ops[i].first;
            const int n = ops[i].second;
            if (op == 'I') {
                const int room = c.pads[(size_t)j];
                // The inserted bases start at a random column of the gap that still leaves room
                // for all of them. With 4 pads, 2 bases and offset 1 the columns become D, M, M,
                // D.
                const int off = pick(room - n + 1);
                // The gap ends just before column col[j], so col[j] - room is its first pad, and
                // the offset leads to the first inserted base.
                if (!started) p.ppos = c.col[(size_t)j] - room + off;
                if (started) cols += std::string((size_t)off, 'D');
                cols += std::string((size_t)n, 'M');
                // The rest of the gap is written only if the read goes on. A read that starts or
                // ends in a gap does not span the pads beyond its own bases.
                if (i + 1 < last) cols += std::string((size_t)(room - n - off), 'D');
                started = true;
                // Tells the next reference base that the pads in front of it have been written;
                // without it they would be counted twice.
                gap_done = true;
                continue;
            }
            for (int t = 0; t < n; ++t, ++j) {
                if (!started) p.ppos = c.col[(size_t)j];
                // A gap crossed without an insertion becomes deleted columns. The read's first
                // base is exempt, because the alignment begins at that base and not at the pads
                // before it.
                if (started && !gap_done) cols += std::string((size_t)c.pads[(size_t)j], 'D');
                cols += op == 'M' ? 'M' : 'D';
                started = true;
                gap_done = false;
            }
        }
        p.pcigar = lead + run_length(cols) + trail;
        // Matches, insertions and soft clips take up read bases; deletions and hard clips do not.
        const int64_t qlen = cigar_sum(p.ucigar, "MIS");
        for (int64_t i = 0; i < qlen; ++i) p.seq += "ACGT"[pick(4)];
    }
    // Mates: neighbours on one contig, or with cross_mates every third pair across contigs.
    for (size_t k = 0; k + 1 < s.reads.size(); k += 2) {
        size_t m = k + 1;
        // Moves the mate to the next contig by adding reads_per_ref. With an even count the mate's
        // index stays odd, so a pair still consists of one read with flag 99 and one with 147.
        if (cross_mates && k % 6 == 0 && k + 1 + reads_per_ref < s.reads.size()) m = k + 1 + reads_per_ref;
        // A read already taken by an earlier pair is left alone, and read k then stays without a
        // mate.
        if (s.reads[m].mate >= 0) continue;
        s.reads[k].mate = (int)m;
        s.reads[m].mate = (int)k;
        // Mates must share a name, and a mate from another contig was given a different one when
        // it was planted.
        s.reads[m].name = s.reads[k].name;
    }
    return s;
}

std::string sam_line(const padded_set& s, const planted& p)
{
    std::string rnext = "*", pnext = "0";
    int flag = p.flag;
    if (p.mate >= 0) {
        // The mate's position is written in padded coordinates, so make_padded_set must have
        // placed all reads before a line can be built.
        const planted& m = s.reads[(size_t)p.mate];
        rnext = m.ref == p.ref ? "=" : s.refs[(size_t)m.ref].name;
        pnext = std::to_string(m.ppos + 1);
    } else {
        // Without a mate the pair bits would be wrong, so the flag is 0, and expect_unpadded looks
        // such reads up under 0 as well.
        flag = 0;
    }
    return p.name + "\t" + std::to_string(flag) + "\t" + s.refs[(size_t)p.ref].name + "\t" +
           std::to_string(p.ppos + 1) + "\t60\t" + p.pcigar + "\t" + rnext + "\t" + pnext + "\t0\t" + p.seq +
           "\t*\tXA:Z:" + p.name + "\n";
}

// The reference as a record of its own at position 1: pads are deletions.
std::string embedded_line(const contig& c)
{
    std::string ops;
    // "AC-GT" gives 2M1D2M with the sequence ACGT: the matches add up to the number of bases, as
    // the SAM format requires.
    for (char b : c.padded) ops += (b == '*' || b == '-') ? 'D' : 'M';
    return c.name + "\t0\t" + c.name + "\t1\t0\t" + run_length(ops) + "\t*\t0\t0\t" + c.bases + "\t*\n";
}

const char* const extra_header = "@HD\tVN:1.4\tSO:unsorted\n";
const char* const trailing_header = "@PG\tID:asm\tPN:assembler\n";

std::string padded_header(const padded_set& s)
{
    std::string h = extra_header;
    // The declared length is the padded one, pads included, since the reads are placed in those
    // coordinates.
    for (const contig& c : s.refs) h += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.padded.size()) + "\n";
    return h + trailing_header;
}

// Every output record against its planted read; the n_embedded reference records come back as
// one match over their unpadded bases.
void expect_unpadded(const padded_set& s, const sam_text& out, size_t n_embedded)
{
    std::map<std::pair<std::string, int>, const planted*> by_key;
    // The name alone is not unique, because mates share it, so the flag is part of the key. The
    // pointers lead into s.reads, which does not change here.
    for (const planted& p : s.reads) by_key[{p.name, p.mate >= 0 ? p.flag : 0}] = &p;
    size_t n_reads = 0, n_refs = 0;
    for (const sam_rec& r : out.recs) {
        // A reference record has its own contig as its name and starts at 1. Planted reads have
        // names that begin with "r", so they cannot be taken for one.
        if (r.f[0] == r.f[2] && r.f[3] == "1") {
            const contig* c = nullptr;
            for (const contig& x : s.refs)
                if (x.name == r.f[0]) c = &x;
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(r.f[5], std::to_string(c->bases.size()) + "M");
            EXPECT_EQ(r.f[9], c->bases);
            ++n_refs;
            continue;
        }
        auto it = by_key.find({r.f[0], r.flag()});
        ASSERT_NE(it, by_key.end()) << r.line;
        const planted& p = *it->second;
        SCOPED_TRACE(r.line + "  padded " + p.pcigar + " at " + std::to_string(p.ppos + 1));
        ++n_reads;
        EXPECT_EQ(r.f[2], s.refs[(size_t)p.ref].name);
        EXPECT_EQ(std::stoll(r.f[3]), p.upos + 1);
        // Pads that remain beside an insertion are removed before the comparison, because the
        // planted CIGAR does not contain them. Their exact places are pinned by the table in
        // ColumnRules.
        EXPECT_EQ(without_pads(r.f[5]), p.ucigar);
        EXPECT_EQ(r.f[9], p.seq);
        EXPECT_EQ(r.f.back(), "XA:Z:" + p.name);
        if (p.mate >= 0) {
            const planted& m = s.reads[(size_t)p.mate];
            EXPECT_EQ(r.f[6], m.ref == p.ref ? "=" : s.refs[(size_t)m.ref].name);
            EXPECT_EQ(std::stoll(r.f[7]), m.upos + 1);
        } else {
            EXPECT_EQ(r.f[6], "*");
            EXPECT_EQ(r.f[7], "0");
        }
    }
    // The lookups above check only records that are present, so the totals are needed to notice
    // missing ones.
    EXPECT_EQ(n_reads, s.reads.size());
    EXPECT_EQ(n_refs, n_embedded);
}

TEST(Depad, EmbeddedReferencesGivePlantedAlignments)
{
    scratch_dir dir;
    // Mates stay on one contig here: without a FASTA file a mate on another reference is an error,
    // as the failure table shows.
    const padded_set s = make_padded_set(11, 3, 80, false);
    std::string sam = padded_header(s);
    for (size_t r = 0; r < s.refs.size(); ++r) {
        // Each reference record goes in front of the reads of its contig, because without a FASTA
        // file it is the source of the pad positions for them.
        sam += embedded_line(s.refs[r]);
        for (const planted& p : s.reads)
            if (p.ref == (int)r) sam += sam_line(s, p);
    }
    write_file(dir.file("in.sam"), sam);
    cli_result r = cli_run({"depad", "-S", "-s", "-o", dir.file("out.sam"), dir.file("in.sam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[depad] Warning - reference lengths will not be corrected without FASTA reference\n"),
              std::string::npos);
    const sam_text out = split_sam(read_file(dir.file("out.sam")));
    // Without a FASTA the header stays as it was.
    EXPECT_EQ(split_sam(padded_header(s)).header, out.header);
    expect_unpadded(s, out, s.refs.size());

    // The same through BAM in and out, with the alias.
    sam_text_to_bam(sam, dir.file("in.bam"));
    r = cli_run({"pad2unpad", "-o", dir.file("out.bam"), dir.file("in.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_sam(bam_to_sam_text(dir.file("out.bam"))).recs.size(), out.recs.size());
    std::string a, b;
    for (const sam_rec& x : out.recs) a += x.line + "\n";
    for (const sam_rec& x : split_sam(bam_to_sam_text(dir.file("out.bam"))).recs) b += x.line + "\n";
    // The joined lines are compared, so the order of the records must agree between the two
    // formats as well as their content.
    EXPECT_EQ(a, b);
}

TEST(Depad, FastaReferencesGiveUnpaddedHeaderAndMatesAcrossReferences)
{
    scratch_dir dir;
    // With mates across contigs the position of a mate has to be converted with the pads of
    // another reference than the read's own.
    const padded_set s = make_padded_set(29, 3, 60, true);
    std::string fasta, sam = padded_header(s);
    for (const contig& c : s.refs) {
        fasta += ">" + c.name + " padded\n";
        for (size_t i = 0; i < c.padded.size(); i += 50) fasta += c.padded.substr(i, 50) + "\n";
    }
    // Contig 1's own reference record too: it is checked against the FASTA and passes.
    sam += embedded_line(s.refs[0]);
    for (const planted& p : s.reads) sam += sam_line(s, p);
    write_file(dir.file("ref.fa"), fasta);
    sam_text_to_bam(sam, dir.file("in.bam"));
    cli_result r = cli_run({"depad", "-T", dir.file("ref.fa"), "-o", dir.file("out.bam"), dir.file("in.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = bam_to_sam_text(dir.file("out.bam"));
    const sam_text out = split_sam(text);
    // @SQ lines come back with the unpadded lengths (from the targets); the others stay.
    std::string expected_header = std::string(extra_header) + trailing_header;
    EXPECT_EQ(text.substr(0, expected_header.size()), expected_header);
    samfile* fp = samopen(dir.file("out.bam").c_str(), "rb", nullptr);
    ASSERT_TRUE(fp && fp->header);
    // Asserted rather than expected, because the loop below uses the contig's index to read
    // target_len.
    ASSERT_EQ(fp->header->n_targets, (int)s.refs.size());
    for (size_t i = 0; i < s.refs.size(); ++i) EXPECT_EQ(fp->header->target_len[i], s.refs[i].bases.size());
    samclose(fp);
    expect_unpadded(s, out, 1);

    // SAM output writes @SQ lines from the corrected targets.
    r = cli_run({"depad", "-s", "-T", dir.file("ref.fa"), "-o", dir.file("out.sam"), dir.file("in.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    const sam_text out_sam = split_sam(read_file(dir.file("out.sam")));
    // The @SQ lines come last here although the input had them between @HD and @PG, and their
    // lengths count the bases without pads.
    std::vector<std::string> hdr = {"@HD\tVN:1.4\tSO:unsorted", "@PG\tID:asm\tPN:assembler"};
    for (const contig& c : s.refs) hdr.push_back("@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.bases.size()));
    EXPECT_EQ(out_sam.header, hdr);
    expect_unpadded(s, out_sam, 1);
}

// ---- small cases with their exact results ----

struct depad_case {
    std::string padded_ref;  // one contig "ctg"
    std::string read;        // POS, CIGAR, SEQ (and optionally RNEXT PNEXT) of read r
    std::string want;        // POS, CIGAR (and PNEXT) after depad
};

// Joins the output fields in the form of depad_case::want; the mate's position is added only when
// three fields are asked for.
std::string fields(const sam_rec& r, size_t n) { return r.f[3] + " " + r.f[5] + (n > 2 ? " " + r.f[7] : ""); }

TEST(Depad, ColumnRules)
{
    // Trace of "4 3M TGT" on "AC**GT": column 4 is the second pad, so T becomes an insertion, the
    // skipped first pad is kept as 1P, and G and T match. The position is that of the base after
    // the pads, 3, which gives "3 1P1I2M".
    const std::vector<depad_case> cases = {
        {"AC*GT", "1 5M ACTGT", "1 2M1I2M"},                // a base over the pad
        {"AC*GT", "1 2M1D2M ACGT", "1 4M"},                 // a gap over the pad disappears
        {"AC*GT", "4 2M GT", "3 2M"},                       // a start after the pad
        {"AC*GT", "1 2S5M1S TTACTGTA", "1 2S2M1I2M1S"},     // soft clips stay at the ends
        {"AC*GT", "3 3M TGT", "3 1I2M"},                    // starting inside the pad
        {"AC**GT", "4 3M TGT", "3 1P1I2M"},                 // the pad before the start is kept
        {"AC**GT", "1 3M1D2M ACTGT", "1 2M1I1P2M"},         // a pad next to an insertion stays
        {"AC*GT", "1 1M2D2M AGT", "1 1M1D2M"},              // pad between deletion and match
        {"ACG*T", "1 2M3D AC", "1 2M2D"},                   // ...or between deletions
        {"AC*GT", "1 2=1X2= ACTGT", "1 2M1I2M"},            // = and X are bases
        {"AC*GT", "1 5M AC=GT", "1 2M1I2M"},                // a '=' base is a base
        {"AC*GT", "1 3H2S5M2H TTACTGT", "1 3H2S2M1I2M2H"},  // clips inside hard clips
        {"AC*GT", "1 3H4S2H ACGT", "1 3H4S2H"},             // clips only: each copied once
        {"AC*GT", "2 4S ACGT", "2 4S"},
        {"AC*GT", "1 2M1D2M ACGT = 4", "1 4M 3"},  // the mate's position maps too
    };
    scratch_dir dir;
    for (const depad_case& c : cases) {
        SCOPED_TRACE(c.padded_ref + " / " + c.read);
        // The table separates fields with spaces for readability; they are turned into tabs so
        // that split_tabs can take them apart.
        std::vector<std::string> f = split_tabs([&] {
            std::string t = c.read;
            for (char& ch : t)
                if (ch == ' ') ch = '\t';
            return t;
        }());
        const std::string rnext = f.size() > 3 ? f[3] : "*", pnext = f.size() > 3 ? f[4] : "0";
        const std::string sam = "@SQ\tSN:ctg\tLN:" + std::to_string(c.padded_ref.size()) + "\nr\t0\tctg\t" + f[0] +
                                "\t9\t" + f[1] + "\t" + rnext + "\t" + pnext + "\t0\t" + f[2] + "\t*\n";
        write_file(dir.file("ref.fa"), ">ctg\n" + c.padded_ref + "\n");
        write_file(dir.file("in.sam"), sam);
        // The reference is rewritten under the same name for each case, so an index left by the
        // previous case would describe other contents.
        std::remove(dir.file("ref.fa.fai").c_str());
        cli_result r = cli_run({"depad", "-S", "-s", "-T", dir.file("ref.fa"), dir.file("in.sam")});
        ASSERT_EQ(r.status, 0) << r.err;
        const sam_text out = split_sam(r.out);
        ASSERT_EQ(out.recs.size(), 1u);
        EXPECT_EQ(fields(out.recs[0], f.size() > 3 ? 3 : 2), c.want);
        // Only coordinates and operations may change. The read's bases must come back as given, a
        // '=' among them included.
        EXPECT_EQ(out.recs[0].f[9], f[2]);
    }
}

// ---- options, messages and failures ----

const char* const usage_text =
    "\nUsage:   alnkit depad <in.bam>\n\n"
    "Options: -s       output is SAM (default is BAM)\n"
    "         -S       input is SAM (default is BAM)\n"
    "         -u       uncompressed BAM output (can't use with -s)\n"
    "         -1       fast compression BAM output (can't use with -s)\n"
    "         -T FILE  reference sequence file [null]\n"
    "         -o FILE  output file name [stdout]\n"
    "         -?       longer help\n\n";

TEST(Depad, OptionsAndUsage)
{
    scratch_dir dir;
    // Printed after the usage for -? and for an unknown option, but not for a missing file name or
    // a forbidden pair of options.
    const std::string notes =
        "Notes:\n\n  1. Requires embedded reference sequences (before the reads for that reference),\n"
        "     with the future aim to also support a FASTA padded reference sequence file.\n\n"
        "  2. The input padded alignment read's CIGAR strings must not use P or I operators.\n\n";
    // -s excludes -u and -1, whichever option comes first. The error text must equal the usage
    // exactly, so an additional message would fail too.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"depad"},
                                                                                      {"depad", "-s", "-u", "x.bam"},
                                                                                      {"depad", "-u", "-s", "x.bam"},
                                                                                      {"depad", "-1", "-s", "x.bam"}}) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage_text);
    }
    cli_result r = cli_run({"depad", "-?"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(usage_text) + notes);
    r = cli_run({"pad2unpad", "-Z", "x.bam"});
    EXPECT_EQ(r.status, 1);
    // Searched for instead of compared, so that other text around the usage is allowed for an
    // unknown option.
    EXPECT_NE(r.err.find(std::string(usage_text) + notes), std::string::npos);

    // Levels: -u -1 is level 1, -u alone stored blocks.
    std::string sam = "@SQ\tSN:ctg\tLN:405\nctg\t0\tctg\t1\t0\t200M5D200M\t*\t0\t0\t" + std::string(400, 'A') + "\t*\n";
    // The reads start at columns 1 to 300 and end by 349, within the 405 columns. Their sequences
    // are all alike, so the file compresses far enough for the size check below.
    for (int i = 0; i < 300; ++i)
        sam += "r" + std::to_string(i) + "\t0\tctg\t" + std::to_string(1 + i) + "\t9\t50M\t*\t0\t0\t" +
               std::string(50, 'C') + "\t*\n";
    sam_text_to_bam(sam, dir.file("in.bam"));
    ASSERT_EQ(cli_run({"depad", "-1", "-o", dir.file("l1.bam"), dir.file("in.bam")}).status, 0);
    ASSERT_EQ(cli_run({"depad", "-u", "-1", "-o", dir.file("u1.bam"), dir.file("in.bam")}).status, 0);
    ASSERT_EQ(cli_run({"depad", "-u", "-o", dir.file("u.bam"), dir.file("in.bam")}).status, 0);
    EXPECT_EQ(read_file(dir.file("u1.bam")), read_file(dir.file("l1.bam")));
    EXPECT_EQ(bgzf_content(dir.file("u.bam")), bgzf_content(dir.file("l1.bam")));
    // Stored blocks are larger than their content by the framing, whereas level 1 must bring this
    // repetitive input below a quarter.
    EXPECT_GT(read_file(dir.file("u.bam")).size(), bgzf_content(dir.file("u.bam")).size());
    EXPECT_LT(read_file(dir.file("l1.bam")).size(), bgzf_content(dir.file("l1.bam")).size() / 4);

    // Standard output by default.
    r = cli_run({"depad", "-s", dir.file("in.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 300 reads and the embedded reference record.
    EXPECT_EQ(split_sam(r.out).recs.size(), 301u);
}

// One run that must fail. The messages are each searched for in the error text, and the written
// count includes the embedded reference record when that was converted first.
struct failure_case {
    std::string what;
    std::string fasta;  // "" for no -T
    std::string sam;
    std::vector<std::string> messages;
    size_t written;  // records written before the failure
};

TEST(Depad, FailuresStopWithStatusOne)
{
    // The second contig is there for mates that lie elsewhere; it has no embedded record in these
    // cases.
    const std::string h5 = "@SQ\tSN:ctg\tLN:5\n@SQ\tSN:two\tLN:4\n";
    const std::string ref = "ctg\t0\tctg\t1\t0\t2M1D2M\t*\t0\t0\tACGT\t*\n";
    const std::string ok = "ok\t0\tctg\t1\t0\t5M\t*\t0\t0\tACTGT\t*\n";
    // Lengths and ends are counted in padded columns: 2M1D3M covers 6 of the 5 declared, and 4M
    // from position 3 ends at 6. Base numbers in the FASTA mismatches are columns too, so the T
    // after the pad in 2M1D2M is base 5.
    const std::vector<failure_case> cases = {
        {"embedded length",
         "",
         h5 + "ctg\t0\tctg\t1\t0\t2M1D3M\t*\t0\t0\tACGTA\t*\n",
         {"[depad] ERROR: (Padded) length of 'ctg' is 5 in BAM header, but 6 in embedded reference\n"},
         0},
        {"missing embedded",
         "",
         h5 + "r1\t0\tctg\t1\t0\t5M\t*\t0\t0\tACTGT\t*\n",
         {"[depad] ERROR: Missing ctg embedded reference sequence (and no FASTA file)\n"},
         0},
        {"insertion in padded CIGAR",
         "",
         h5 + ref + ok + "r2\t0\tctg\t1\t0\t2M1I2M\t*\t0\t0\tACTGT\t*\n",
         {"[depad] ERROR: Didn't expect CIGAR op I in read r2\n"},
         2},
        {"clip inside",
         "",
         h5 + ref + "r3\t0\tctg\t1\t0\t2M1S2M\t*\t0\t0\tACTGT\t*\n",
         {"[depad] ERROR: Didn't expect CIGAR op S in read r3\n"},
         1},
        {"beyond the reference",
         "",
         h5 + ref + ok + "r4\t0\tctg\t3\t0\t4M\t*\t0\t0\tCGTA\t*\n",
         {"[depad] ERROR: Read 'r4' at 3 lies outside padded reference ctg (length 5)\n"},
         2},
        {"mate beyond the reference",
         "",
         h5 + ref + "r5\t1\tctg\t1\t0\t5M\t=\t6\t0\tACTGT\t*\n",
         {"[depad] ERROR: Mate of read 'r5' at 6 lies outside padded reference ctg (length 5)\n"},
         1},
        {"mate elsewhere without FASTA",
         "",
         h5 + ref + "r6\t1\tctg\t1\t0\t5M\ttwo\t1\t0\tACTGT\t*\n",
         {"[depad] ERROR: Needed reference two sequence for mate (and no FASTA file)\n"},
         1},
        {"CIGAR without reference",
         "",
         h5 + ref + "r7\t4\t*\t0\t0\t5M\t*\t0\t0\tACTGT\t*\n",
         {"[depad] ERROR: Read 'r7' has CIGAR but no RNAME\n"},
         1},
        {"embedded differs from FASTA",
         ">ctg\nAC*GA\n>two\nAC-G\n",
         h5 + ref,
         {"[depad] ERROR: Embedded sequence and reference FASTA don't match for ctg base 5, 'T' vs 'A'\n"},
         0},
        {"FASTA pad where embedded has a base",
         ">ctg\nA*CGT\n>two\nAC-G\n",
         h5 + ref,
         {"[depad] ERROR: Embedded sequence and reference FASTA don't match for ctg base 2, 'C' vs '-'\n"},
         0},
        {"FASTA length",
         ">ctg\nAC*GTA\n>two\nAC-G\n",
         h5 + ok,
         {"[depad] ERROR: FASTA sequence 'ctg' length 6, expected 5\n"
          "[depad] ERROR getting unpadded length of 'ctg', padded length 5\n",
          "[depad] ERROR: FASTA sequence ctg length 6, expected 5\n[depad] ERROR: Failed to load 'ctg' from reference "
          "FASTA\n"},
         0},
        {"FASTA '='",
         ">ctg\nAC*G=\n>two\nAC-G\n",
         h5 + ok,
         {"[depad] ERROR: Invalid character = (ASCII 61) in FASTA sequence ctg\n"},
         0},
        {"FASTA lacks the mate's reference",
         ">ctg\nAC*GT\n",
         h5 + "r8\t1\tctg\t1\t0\t5M\ttwo\t1\t0\tACTGT\t*\n",
         {"[depad] ERROR: FASTA sequence two length 0, expected 4\n[depad] ERROR: Failed to load 'two' from reference "
          "FASTA\n"},
         0},
        {"malformed SAM line", "", h5 + ref + "r9\t0\tctg\t1\n", {"Parse error at line", "too few fields"}, 1},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so neither an output nor a FASTA index of an earlier case
        // can affect the result.
        scratch_dir dir;
        write_file(dir.file("in.sam"), c.sam);
        std::vector<std::string> args = {"depad", "-S", "-s", "-o", dir.file("out.sam")};
        if (!c.fasta.empty()) {
            write_file(dir.file("ref.fa"), c.fasta);
            args.push_back("-T");
            args.push_back(dir.file("ref.fa"));
        }
        args.push_back(dir.file("in.sam"));
        cli_result r = cli_run(args);
        EXPECT_EQ(r.status, 1);
        for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        // Records converted before the failing one must already be in the output: in the insertion
        // case the reference record and "ok", hence 2.
        EXPECT_EQ(split_sam(read_file(dir.file("out.sam"))).recs.size(), c.written);
    }
}

TEST(Depad, DamagedInputAndFailedOutput)
{
    scratch_dir dir;
    std::string sam = "@SQ\tSN:ctg\tLN:405\nctg\t0\tctg\t1\t0\t200M5D200M\t*\t0\t0\t" + std::string(400, 'A') + "\t*\n";
    std::mt19937_64 rng(3);
    for (int i = 0; i < 4000; ++i) {
        std::string seq;
        // Random bases compress poorly, which makes the file large enough to span several blocks,
        // as the assertion below requires.
        for (int k = 0; k < 60; ++k) seq += "ACGT"[rng() % 4];
        sam += "r" + std::to_string(i) + "\t0\tctg\t" + std::to_string(1 + i % 300) + "\t9\t60M\t*\t0\t0\t" + seq +
               "\t*\n";
    }
    sam_text_to_bam(sam, dir.file("in.bam"));
    const std::vector<std::string> blocks = bgzf_raw_blocks(read_file(dir.file("in.bam")));
    ASSERT_GE(blocks.size(), 4u);
    std::string cut;
    // Drops the last two blocks at a block boundary, so the input ends early without a half-read
    // block.
    for (size_t k = 0; k + 2 < blocks.size(); ++k) cut += blocks[k];
    write_file(dir.file("cut.bam"), cut);
    cli_result r = cli_run({"depad", "-s", "-o", dir.file("out.sam"), dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depad] truncated file.\n"), std::string::npos) << r.err;
    const size_t n = split_sam(read_file(dir.file("out.sam"))).recs.size();
    // Some records must come through and some must be missing; 4001 would be all of them, 4000
    // reads and the reference record.
    EXPECT_GT(n, 100u);
    EXPECT_LT(n, 4001u);
    // As BAM, what was converted before the cut is kept but never reads as a whole file.
    r = cli_run({"depad", "-o", dir.file("out.bam"), dir.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_sam(bam_to_sam_text(dir.file("out.bam"), true)).recs.size(), n);
    // A BGZF file ends with a special empty block. Its absence is how a later reader can tell that
    // this output is incomplete.
    EXPECT_FALSE(ends_with_eof_block(read_file(dir.file("out.bam"))));

    r = cli_run({"depad", "-o", "/dev/full", dir.file("in.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed to write"), std::string::npos) << r.err;

    r = cli_run({"depad", dir.file("missing.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depad] failed to open \"" + dir.file("missing.bam") + "\" for reading.\n"),
              std::string::npos);
    write_file(dir.file("text.sam"), sam);
    // Without -S the input is read as BAM, so SAM text already fails at the header.
    r = cli_run({"depad", dir.file("text.sam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depad] failed to read the header from \"" + dir.file("text.sam") + "\".\n"),
              std::string::npos)
        << r.err;
    r = cli_run({"depad", "-o", dir.file("no/such/dir.bam"), dir.file("in.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depad] failed to open \"" + dir.file("no/such/dir.bam") + "\" for writing.\n"),
              std::string::npos);
}

// Under an address-space limit a run gives the output of the run without one, or says that it
// ran out of memory with status 1: never a truncated input or an unknown exception, and no
// output that reads as whole. A higher limit never fails where a lower one passes. The contig of
// 3,000,000 columns takes some megabytes as padded text, and its reference record as much again.
TEST(Depad, UnderMemoryLimitsPassesOrSaysItRanOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The limit used below is on address space, not on memory in use, so a large reservation alone
    // would exceed it.
    GTEST_SKIP() << "the sanitizers reserve far more address space than these limits leave";
#else
    scratch_dir dir;
    std::mt19937_64 rng(11);
    const int64_t len = 3000000;
    std::string padded((size_t)len, 'A');
    for (char& c : padded) c = "ACGT"[rng() % 4];
    // Places single pads at columns 1000, 6000 and so on, 600 in all, which leaves 2,999,400
    // bases.
    for (int64_t i = 1000; i < len; i += 5000) padded[(size_t)i] = '*';
    std::string fasta = ">ctg\n", bases, cigar;
    for (int64_t i = 0; i < len; i += 60) fasta += padded.substr((size_t)i, 60) + "\n";
    // Walks runs of pads and of bases in turn, so the reference's CIGAR begins 1000M1D4999M1D. The
    // bases are collected in the same walk and therefore match the M lengths.
    for (int64_t i = 0; i < len;) {
        int64_t j = i;
        while (j < len && (padded[(size_t)j] == '*') == (padded[(size_t)i] == '*')) ++j;
        cigar += std::to_string(j - i) + (padded[(size_t)i] == '*' ? "D" : "M");
        if (padded[(size_t)i] != '*') bases += padded.substr((size_t)i, (size_t)(j - i));
        i = j;
    }
    std::string sam =
        "@SQ\tSN:ctg\tLN:" + std::to_string(len) + "\nctg\t0\tctg\t1\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t*\n";
    // Keeps only windows of 50 columns without a pad, so each read is a plain 50M. When no pad
    // follows, find returns npos, which is larger than any end and lets the read through.
    for (int64_t p = 0; p + 50 < len; p += 700)
        if (padded.find('*', (size_t)p) >= (size_t)p + 50)
            sam += "r" + std::to_string(p) + "\t0\tctg\t" + std::to_string(p + 1) + "\t60\t50M\t*\t0\t0\t" +
                   padded.substr((size_t)p, 50) + "\t" + std::string(50, 'I') + "\n";
    write_file(dir.file("ref.fa"), fasta);
    // Builds the index ahead of time, so it is in place before the first run under a limit.
    ASSERT_EQ(cli_run({"faidx", dir.file("ref.fa")}).status, 0);
    sam_text_to_bam(sam, dir.file("in.bam"));
    const std::string out = dir.file("out.bam"), memory = "[depad] ERROR: out of memory";
    const std::vector<std::vector<std::string>> runs = {
        {"depad", "-o", out, dir.file("in.bam")},  // the embedded reference
        {"depad", "-T", dir.file("ref.fa"), "-o", out, dir.file("in.bam")},
    };
    for (const std::vector<std::string>& args : runs) {
        // The run without a limit supplies the expected bytes and messages for all the limited
        // ones.
        const cli_result want = cli_run(args);
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string want_bytes = read_file(out);
        bool passed = false, failed = false;
        // ulimit -v counts in units of 1024 bytes, so 12 MB is passed as 12288. The limits rise,
        // which the check on the order of passes and failures relies on.
        for (int mb = 12; mb <= 48; mb += 2) {
            const std::string what = ::testing::PrintToString(args) + " under " + std::to_string(mb) + " MB";
            // Otherwise the file of the previous run could be taken for the output of one that
            // failed before it created any.
            std::remove(out.c_str());
            std::vector<std::string> sh = {"-c", "ulimit -v " + std::to_string(mb * 1024) + " && exec \"$0\" \"$@\"",
                                           CORVANE_BIN};
            sh.insert(sh.end(), args.begin(), args.end());
            const cli_result got = cli_run_program("/bin/sh", sh);
            if (got.status == 0) {
                passed = true;
                EXPECT_EQ(got.err, want.err) << what;
                EXPECT_TRUE(read_file(out) == want_bytes) << what;
                continue;
            }
            failed = true;
            // Once a limit has been enough, each higher one must be enough as well.
            EXPECT_FALSE(passed) << what << ": fails above a limit that passed";
            EXPECT_EQ(got.status, 1) << what << ": " << got.err;
            bool said = false;
            std::istringstream lines(got.err);
            for (std::string line; std::getline(lines, line);) {
                said = said || line == memory;
                // Apart from the memory message, a failed run may print only lines that the
                // unlimited run printed too, such as its warnings. A report of a truncated input
                // would stand out here.
                EXPECT_TRUE(line == memory || want.err.find(line + "\n") != std::string::npos) << what << ": " << line;
            }
            EXPECT_TRUE(said) << what << ": " << got.err;
            // A run may fail before it creates the output, so a missing file is accepted; an
            // existing one must lack the end block.
            if (std::ifstream(out).good()) {
                EXPECT_FALSE(ends_with_eof_block(read_file(out))) << what;
            }
        }
        // The range must contain both outcomes. If all runs passed or all failed, the checks of
        // the other branch would not have been exercised.
        EXPECT_TRUE(passed && failed) << ::testing::PrintToString(args) << ": the limits miss the run's need";
    }
#endif
}

}  // namespace
