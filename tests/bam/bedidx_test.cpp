// Region lists: what each kind of line gives, overlap answers against a linear scan, gzip input
// and standard input.
#include "bam/bedidx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testutil/fasta_fixture.h"
#include "testutil/scratch_dir.h"

namespace {

using interval = std::pair<uint32_t, uint32_t>;

bed_regions* read_text(const scratch_dir& dir, const std::string& text, const char* name = "r.bed")
{
    write_file(dir.file(name), text);
    return bed_read(dir.file(name).c_str());
}

std::vector<interval> intervals_of(const bed_regions* h, const std::string& name)
{
    std::vector<interval> out;
    for (uint64_t v : h->seqs.at(name).intervals) out.push_back({(uint32_t)(v >> 32), (uint32_t)v});
    return out;
}

TEST(BedIdx, WhatEachLineGives)
{
    struct line_case {
        std::string text;
        std::vector<interval> want;  // of sequence "chr1"
    };
    const std::vector<line_case> table = {
        {"chr1 100\n", {{99, 100}}},                 // a 1-based position
        {"chr1 99 100\n", {{99, 100}}},              // the same base as BED
        {"chr1 100 50\n", {{99, 100}}},              // end before start: a position
        {"chr1 100 100\n", {}},                      // empty
        {"chr1 0\n", {}},                            // position 0 does not exist
        {"chr1\t\t100\n", {}},                       // two tabs: an empty start word
        {"chr1 abc 100\n", {}},                      // no start
        {"chr1 10 x\n", {{9, 10}}},                  // no end: a position
        {"chr1\t10\t20\tname\t0\t+\n", {{10, 20}}},  // further columns
        {"chr1\t10\t20\r\n", {{10, 20}}},            // CR LF
        {"chr1 10 20", {{10, 20}}},                  // no final line break
        {"chr1 0 5\nchr1 3 9\nchr1 0 2\n", {{0, 2}, {0, 5}, {3, 9}}},
        {"chr1 7 99999999999\n", {{7, 2147483647}}},
    };
    scratch_dir dir;
    for (const line_case& lc : table) {
        bed_regions* h = read_text(dir, lc.text);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->seqs.count("chr1"), 1u) << lc.text;
        EXPECT_EQ(intervals_of(h, "chr1"), lc.want) << lc.text;
        bed_destroy(h);
    }
    // A header line is a name without intervals; an empty line is the empty name.
    bed_regions* h = read_text(dir, "track name=x\n\nchr2 5 6\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->seqs.size(), 3u);
    EXPECT_EQ(h->seqs.at("track").n, 0);
    EXPECT_EQ(h->seqs.at("").n, 0);
    bed_destroy(h);
    EXPECT_EQ(bed_read(dir.file("missing.bed").c_str()), nullptr);
}

TEST(BedIdx, OverlapRules)
{
    scratch_dir dir;
    // chr1: [100, 200) and a long interval reaching far past the other windows; chr2 only
    // invalid lines.
    bed_regions* h = read_text(dir, "chr1 100 200\nchr1 150 5000000\nchr1 300 310\nchr2 0\nchr2 9 9\n");
    ASSERT_NE(h, nullptr);
    struct query {
        const char* name;
        int beg, end, want;
    };
    const std::vector<query> table = {
        {"chr1", 200, 210, 1},  // the long one
        {"chr1", 0, 100, 0},    // adjacent before
        {"chr1", 99, 100, 0},
        {"chr1", 99, 101, 1},
        {"chr1", 5000000, 5000010, 0},  // adjacent after the long one
        {"chr1", 4999999, 5000000, 1},  // its last base, far past the other windows
        {"chr1", 90000000, 90000001, 0},
        {"chr1", 150, 150, 1},    // an empty query inside an interval counts
        {"chr2", 0, 1000000, 0},  // only invalid lines
        {"chr3", 0, 1000000, 0},  // unknown
    };
    for (const query& q : table) EXPECT_EQ(bed_overlap(h, q.name, q.beg, q.end), q.want) << q.name << ":" << q.beg;
    EXPECT_EQ(bed_overlap(nullptr, "chr1", 0, 1000), 0);
    bed_destroy(h);
    // The window count follows the last interval: a query beyond it still finds the earlier,
    // longer interval through the last window's entry.
    h = read_text(dir, "c 10 100000\nc 20 30\n");
    EXPECT_EQ(h->seqs.at("c").m, 1);
    EXPECT_EQ(bed_overlap(h, "c", 99990, 99999), 1);
    EXPECT_EQ(bed_overlap(h, "c", 100000, 100001), 0);
    bed_destroy(h);
}

TEST(BedIdx, RandomListsAgainstALinearScan)
{
    std::mt19937_64 rng(5);
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    scratch_dir dir;
    for (int round = 0; round < 4; ++round) {
        std::string text;
        std::vector<std::vector<interval>> kept(3);
        for (int k = 0; k < 600; ++k) {
            const int seq = (int)uni(0, 2);
            const std::string name = "s" + std::to_string(seq);
            const int64_t kind = uni(0, 9);
            if (kind < 2) {  // a position
                const int64_t p = uni(1, 2000000);
                text += name + "\t" + std::to_string(p) + "\n";
                kept[(size_t)seq].push_back({(uint32_t)p - 1, (uint32_t)p});
            } else {
                const int64_t s = uni(0, 2000000), e = s + (kind < 9 ? uni(1, 3000) : uni(3000, 400000));
                text += name + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\tx\n";
                kept[(size_t)seq].push_back({(uint32_t)s, (uint32_t)e});
            }
        }
        const bool gz = round % 2 == 1;
        write_file(dir.file("r.bed"), text);
        write_file(dir.file("r.bed.gz"), gzip_bytes(text, round == 3 ? 1000 : 0));
        bed_regions* h = bed_read(dir.file(gz ? "r.bed.gz" : "r.bed").c_str());
        ASSERT_NE(h, nullptr);
        if (gz) {  // the same table as the plain file
            bed_regions* plain = bed_read(dir.file("r.bed").c_str());
            for (int seq = 0; seq < 3; ++seq)
                EXPECT_EQ(intervals_of(h, "s" + std::to_string(seq)), intervals_of(plain, "s" + std::to_string(seq)));
            bed_destroy(plain);
        }
        for (int q = 0; q < 3000; ++q) {
            const int seq = (int)uni(0, 2);
            const int beg = (int)uni(0, 2500000), end = beg + (int)uni(0, uni(0, 1) ? 50 : 50000);
            int want = 0;
            for (const interval& iv : kept[(size_t)seq])
                if ((int64_t)iv.second > beg && (int64_t)iv.first < end) want = 1;
            ASSERT_EQ(bed_overlap(h, ("s" + std::to_string(seq)).c_str(), beg, end), want) << beg << "-" << end;
        }
        bed_destroy(h);
    }
}

TEST(BedIdx, StandardInput)
{
    scratch_dir dir;
    write_file(dir.file("in.bed.gz"), gzip_bytes("chr1 10 20\nchr1 5\n"));
    const int saved = dup(0);
    const int fd = open(dir.file("in.bed.gz").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
    bed_regions* h = bed_read("-");
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(intervals_of(h, "chr1"), (std::vector<interval>{{4, 5}, {10, 20}}));
    bed_destroy(h);
}

// A list that cannot be read to its end is no list: part of it would pass for the whole.
TEST(BedIdx, CutDamagedOrUnreadableListsAreRefused)
{
    scratch_dir dir;
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text +=
            "chr" + std::to_string(i % 7) + "\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 5) + "\n";
    const std::string gz = gzip_bytes(text);
    std::string flipped = gz;
    flipped[gz.size() / 2] = (char)(flipped[gz.size() / 2] ^ 0x55);
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"cut in the data", gz.substr(0, gz.size() / 2)},
        {"cut in the trailer", gz.substr(0, gz.size() - 3)},
        {"flipped data", flipped},
    };
    for (const auto& b : bad) {
        bed_regions* h = read_text(dir, b.second, "bad.bed.gz");
        EXPECT_EQ(h, nullptr) << b.first;
        bed_destroy(h);
    }
    EXPECT_EQ(bed_read(dir.path().c_str()), nullptr);  // a folder
    bed_regions* whole = read_text(dir, gz, "whole.bed.gz");
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->seqs.size(), 7u);
    bed_destroy(whole);
}

}  // namespace
