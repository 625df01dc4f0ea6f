#ifndef CORVANE_TESTS_COMMANDS_RMDUP_FIXTURE_H
#define CORVANE_TESTS_COMMANDS_RMDUP_FIXTURE_H

// Coordinate-sorted alignments with planted duplicates for the rmdup tests: groups of pairs
// whose leftmost mates share start and insert size, groups of single reads sharing a forward
// start or a reverse end (different CIGARs, so different starts), across read groups of which
// two share a library, with tied and untied quality sums; mixed with reads rmdup must pass
// through (unmapped, mate unmapped, mate on another reference, unplaced at the end). Each
// record is kept as its fields, so the tests compute what rmdup must keep without the library.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "commands/sam_view_fixture.h"
#include "testutil/bam_files.h"

struct dup_rec {
    std::string name;
    int flag = 0;
    int tid = -1;      // index into dup_refs, -1 for none
    int64_t pos = -1;  // 0-based
    std::string cigar = "*";
    int mtid = -1;
    int64_t mpos = -1;
    int64_t isize = 0;
    std::string seq, qual;  // qual "*" for none
    std::string rg;         // "" for no RG tag
};

inline const std::vector<std::string>& dup_refs()
{
    static const std::vector<std::string> refs = {"chr1", "chr2"};
    return refs;
}

// The header: rg1 and rg3 share lib1, rg2 is lib2, rg4 has no LB.
inline std::string dup_header()
{
    return "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n@SQ\tSN:chr2\tLN:200000\n"
           "@RG\tID:rg1\tSM:a\tLB:lib1\n@RG\tID:rg2\tSM:a\tLB:lib2\n@RG\tID:rg3\tSM:b\tLB:lib1\n"
           "@RG\tID:rg4\tSM:b\n";
}

// The library the command groups a record under: LB of its read group, or a single TAB.
inline std::string dup_library(const dup_rec& r)
{
    if (r.rg == "rg1" || r.rg == "rg3") return "lib1";
    if (r.rg == "rg2") return "lib2";
    return "\t";
}

// The SAM line in the library's own output form.
inline std::string dup_line(const dup_rec& r)
{
    const std::string rname = r.tid < 0 ? "*" : dup_refs()[(size_t)r.tid];
    std::string rnext = "*";
    if (r.mtid >= 0) rnext = r.mtid == r.tid ? "=" : dup_refs()[(size_t)r.mtid];
    std::string s = r.name + "\t" + std::to_string(r.flag) + "\t" + rname + "\t" + std::to_string(r.pos + 1) + "\t" +
                    "37\t" + r.cigar + "\t" + rnext + "\t" + std::to_string(r.mpos + 1) + "\t" +
                    std::to_string(r.isize) + "\t" + r.seq + "\t" + r.qual;
    if (!r.rg.empty()) s += "\tRG:Z:" + r.rg;
    return s;
}

// Unsigned sum of the stored quality bytes: a missing QUAL is stored as bytes of 255.
inline uint64_t dup_qual_sum(const dup_rec& r)
{
    if (r.qual == "*") return 255 * (uint64_t)r.seq.size();
    uint64_t s = 0;
    for (char c : r.qual) s += (uint64_t)(unsigned char)c - 33;
    return s;
}

struct dup_data {
    std::vector<dup_rec> recs;  // in file order
    std::string sam() const
    {
        std::string s = dup_header();
        for (const dup_rec& r : recs) s += dup_line(r) + "\n";
        return s;
    }
};

// `n_groups` groups per reference of each kind. Within a position the records come in random
// order; positions increase.
inline dup_data make_dup_data(uint64_t seed, int n_groups)
{
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (uint64_t)n); };
    const std::vector<std::string> rgs = {"rg1", "rg2", "rg3", "rg4", ""};
    const std::vector<std::string> cigars = {"30M", "5S25M", "10M2D20M", "12M3I15M", "28M2S", "8M4N22M"};
    // A few quality strings per length, so that sums tie now and then.
    auto qual_of = [&](size_t len) {
        if (pick(12) == 0) return std::string("*");
        std::string q(len, 'I');
        const int style = pick(4);
        for (size_t i = 0; i < len; ++i)
            q[i] = (char)(33 + (style == 0 ? 30 : style == 1 ? 20 + (int)(i % 7) : 2 + pick(39)));
        return q;
    };
    auto seq_of = [&](size_t len) {
        std::string s(len, 'A');
        for (char& c : s) c = "ACGT"[pick(4)];
        return s;
    };
    std::vector<std::pair<std::pair<int, int64_t>, dup_rec>> placed;  // (tid, pos) -> record
    std::vector<dup_rec> tail;
    int serial = 0;
    auto name = [&] { return "r" + std::to_string(serial++); };
    for (int tid = 0; tid < 2; ++tid) {
        int64_t at = 1000;
        for (int g = 0; g < n_groups; ++g) {
            at += 40 + pick(300);
            // Pairs: leftmost mates at one start with one insert size; now and then a second
            // insert size at the same start.
            const int64_t isize = 150 + pick(3) * 7;
            const int k = 1 + pick(4);
            for (int j = 0; j < k; ++j) {
                const int64_t is = pick(5) == 0 ? isize + 1 : isize;
                dup_rec l, r;
                l.name = r.name = name();
                const bool lrev = pick(2) == 1;
                l.flag = 1 | 2 | 64 | (lrev ? 16 : 32);
                r.flag = 1 | 2 | 128 | (lrev ? 32 : 16);
                l.tid = r.tid = l.mtid = r.mtid = tid;
                l.pos = at;
                r.pos = at + is - 30;
                l.mpos = r.pos;
                r.mpos = l.pos;
                l.isize = is;
                r.isize = -is;
                l.cigar = r.cigar = "30M";
                l.seq = seq_of(30), r.seq = seq_of(30);
                l.qual = qual_of(30), r.qual = qual_of(30);
                l.rg = r.rg = rgs[(size_t)pick((int)rgs.size())];
                placed.push_back({{tid, l.pos}, l});
                placed.push_back({{tid, r.pos}, r});
            }
            // Single reads sharing a forward start.
            const int64_t fstart = at + 3 + pick(5);
            for (int j = 1 + pick(4); j > 0; --j) {
                dup_rec s;
                s.name = name();
                s.tid = tid;
                s.pos = fstart;
                s.cigar = cigars[(size_t)pick((int)cigars.size())];
                const size_t qlen = (size_t)cigar_sum(s.cigar, "MIS=X");
                s.seq = seq_of(qlen), s.qual = qual_of(qlen);
                s.rg = rgs[(size_t)pick((int)rgs.size())];
                placed.push_back({{tid, s.pos}, s});
            }
            // Single reads sharing a reverse end, from different starts.
            const int64_t rend = at + 120 + pick(10);
            for (int j = 1 + pick(4); j > 0; --j) {
                dup_rec s;
                s.name = name();
                s.flag = 16;
                s.tid = tid;
                s.cigar = cigars[(size_t)pick((int)cigars.size())];
                s.pos = rend - cigar_ref_span(s.cigar);
                const size_t qlen = (size_t)cigar_sum(s.cigar, "MIS=X");
                s.seq = seq_of(qlen), s.qual = qual_of(qlen);
                s.rg = rgs[(size_t)pick((int)rgs.size())];
                placed.push_back({{tid, s.pos}, s});
            }
            // Reads that are never anybody's duplicate in pair mode.
            switch (pick(4)) {
            case 0: {  // unmapped, placed at its mate
                dup_rec u;
                u.name = name();
                u.flag = 1 | 4 | 128;
                u.tid = u.mtid = tid;
                u.pos = u.mpos = fstart;
                u.seq = seq_of(30), u.qual = qual_of(30);
                dup_rec m = u;
                m.flag = 1 | 8 | 64;
                m.cigar = "30M";
                placed.push_back({{tid, m.pos}, m});
                placed.push_back({{tid, u.pos}, u});
                break;
            }
            case 1: {  // mate on the other reference
                dup_rec m;
                m.name = name();
                m.flag = 1 | 64;
                m.tid = tid;
                m.mtid = 1 - tid;
                m.pos = fstart;
                m.mpos = 5000;
                m.cigar = "30M";
                m.seq = seq_of(30), m.qual = qual_of(30);
                m.rg = rgs[(size_t)pick((int)rgs.size())];
                placed.push_back({{tid, m.pos}, m});
                break;
            }
            case 2: {  // both mates at one start, insert size 0: neither is a leftmost mate
                dup_rec m;
                m.name = name();
                m.flag = 1 | 64;
                m.tid = m.mtid = tid;
                m.pos = m.mpos = fstart;
                m.cigar = "30M";
                m.seq = seq_of(30), m.qual = qual_of(30);
                m.rg = rgs[(size_t)pick((int)rgs.size())];
                dup_rec n = m;
                n.flag = 1 | 16 | 128;
                m.flag |= 32;
                placed.push_back({{tid, m.pos}, m});
                placed.push_back({{tid, n.pos}, n});
                break;
            }
            default: break;
            }
        }
    }
    for (int j = 0; j < 5; ++j) {
        dup_rec u;
        u.name = name();
        u.flag = 4;
        u.seq = seq_of(30), u.qual = qual_of(30);
        tail.push_back(u);
    }
    std::shuffle(placed.begin(), placed.end(), rng);
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    dup_data d;
    for (auto& p : placed) d.recs.push_back(p.second);
    for (auto& u : tail) d.recs.push_back(u);
    return d;
}

// The lines of `recs` in order, each with a line break.
inline std::string dup_lines(const std::vector<const dup_rec*>& recs)
{
    std::string s;
    for (const dup_rec* r : recs) s += dup_line(*r) + "\n";
    return s;
}

// The record lines of a BAM file, each with a line break (those before the cut, with `cut_short_ok`).
inline std::string dup_records_of(const std::string& bam, bool cut_short_ok = false)
{
    std::string t = bam_to_sam_text(bam, cut_short_ok);
    std::string s;
    for (const sam_rec& r : split_sam(t).recs) s += r.line + "\n";
    return s;
}

#endif
