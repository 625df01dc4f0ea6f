// The BAM index and region iterators: queries against a brute-force overlap filter over whole
// generated files, the saved layout, the build's checks, finding, loading and downloading.
#include "bam/bam_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bam/bgzf.h"
#include "testutil/bam_fixture.h"
#include "testutil/loopback_server.h"
#include "testutil/scratch_dir.h"

namespace {

// What a sequential pass sees of each record; `after` (the offset after the record) names it.
struct rec_info {
    int32_t tid, pos, end;  // end as the iterator tests it
    bool unmapped;
    uint64_t after;
};

struct bam_reader {
    bgzf_stream* fp = nullptr;
    bam_header* h = nullptr;
    explicit bam_reader(const std::string& path)
    {
        fp = bgzf_open(path.c_str(), "r");
        if (fp) h = bam_header_read(fp);
    }
    ~bam_reader()
    {
        bam_header_destroy(h);
        if (fp) bgzf_close(fp);
    }
};

std::vector<rec_info> scan(const std::string& path)
{
    bam_reader in(path);
    std::vector<rec_info> out;
    bam1* b = bam_new1();
    while (bam_read1(in.fp, b) >= 0) {
        const bam1_core& c = b->core;
        int32_t end = c.n_cigar ? bam_calend(&c, bam1_cigar(b)) : c.pos + 1;
        out.push_back({c.tid, c.pos, end, (c.flag & BAM_FLAG_UNMAPPED) != 0, (uint64_t)bgzf_tell(in.fp)});
    }
    bam_free1(b);
    return out;
}

std::vector<size_t> brute_force(const std::vector<rec_info>& recs, int tid, int beg, int end)
{
    std::vector<size_t> hit;
    beg = std::max(beg, 0);
    if (end <= beg) return hit;
    for (size_t k = 0; k < recs.size(); ++k)
        if (recs[k].tid == tid && recs[k].pos < end && recs[k].end > beg) hit.push_back(k);
    return hit;
}

// Records returned by an iterator over the region, as numbers in file order; *code is the
// result that ended the loop.
std::vector<size_t> iterate(bgzf_stream* fp, const bam_idx* idx, const std::map<uint64_t, size_t>& by_off, int tid,
                            int beg, int end, int* code)
{
    std::vector<size_t> got;
    bam_iter* it = bam_iter_query(idx, tid, beg, end);
    bam1* b = bam_new1();
    int r;
    while ((r = bam_iter_read(fp, it, b)) >= 0) {
        auto f = by_off.find((uint64_t)bgzf_tell(fp));
        got.push_back(f == by_off.end() ? SIZE_MAX : f->second);
    }
    *code = r;
    bam_free1(b);
    bam_iter_destroy(it);
    return got;
}

std::string index_bytes(const bam_idx* idx)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&buf, &size);
    bam_index_save(idx, fp);
    std::fclose(fp);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

bam_idx* index_from_bytes(const std::string& bytes)
{
    FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (bytes.empty()) fp = std::fopen("/dev/null", "rb");
    bam_idx* idx = bam_index_load_core(fp);
    std::fclose(fp);
    return idx;
}

bam_idx* build(const std::string& path, std::string* err = nullptr)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    testing::internal::CaptureStderr();
    bam_idx* idx = bam_index_core(fp);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    bgzf_close(fp);
    return idx;
}

// Long spans (a large N between two halves) and mapped records without CIGAR, so that reads
// cross many windows and bins and some cover a single base.
std::function<void(long, bam1*)> roughen(uint64_t seed)
{
    return [seed](long n, bam1* b) {
        std::mt19937_64 rng(seed * 1000003 + (uint64_t)n);
        bam1_core& c = b->core;
        if (c.tid < 0 || (c.flag & BAM_FLAG_UNMAPPED) || c.n_cigar == 0) return;
        const double roll = std::uniform_real_distribution<double>(0, 1)(rng);
        const uint32_t len = (uint32_t)std::max(2, c.l_qseq);
        if (roll < 0.04) {
            uint32_t gap = (uint32_t)std::uniform_int_distribution<int>(1000, 300000)(rng);
            set_cigar(b, {bam_cigar_gen(len / 2, BAM_CIGAR_MATCH), bam_cigar_gen(gap, BAM_CIGAR_REF_SKIP),
                          bam_cigar_gen(len - len / 2, BAM_CIGAR_MATCH)});
        } else if (roll < 0.06) {
            set_cigar(b, {});
        }
    };
}

struct oracle_case {
    std::vector<std::string> gen;
    uint64_t seed;
};

TEST(BamIndex, QueriesEqualBruteForce)
{
    const std::vector<oracle_case> cases = {
        // many references, pairs (unmapped mates placed before or after their partner), unplaced
        // pairs at the end
        {{"-S", "-p", "-r", "12", "-L", "300000", "-n", "6000", "-l", "100", "-u", "0.15", "-t", "none", "-s", "7"}, 7},
        // long reads on long references, unplaced single reads
        {{"-S", "-r", "3", "-L", "3000000", "-n", "2500", "-l", "400", "-u", "0.05", "-t", "none", "-s", "11"}, 11},
        // dense: many BGZF blocks per window, chunks meeting inside blocks
        {{"-S", "-p", "-r", "2", "-L", "40000", "-n", "6000", "-l", "60", "-u", "0.1", "-t", "basic", "-s", "3"}, 3},
    };
    for (const oracle_case& oc : cases) {
        scratch_dir dir;
        const std::string path = dir.file("q.bam");
        write_bam(path, generated_sam(oc.gen), roughen(oc.seed));
        const std::vector<rec_info> recs = scan(path);
        std::map<uint64_t, size_t> by_off;
        for (size_t k = 0; k < recs.size(); ++k) by_off[recs[k].after] = k;
        bam_idx* idx = build(path);
        ASSERT_NE(idx, nullptr);
        bam_reader in(path);
        std::mt19937_64 rng(oc.seed);
        auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        size_t returned = 0;
        for (int q = 0; q < 2000; ++q) {
            const int tid = (int)uni(-1, in.h->n_targets);
            const int64_t len = tid >= 0 && tid < in.h->n_targets ? in.h->target_len[tid] : 1000;
            int64_t beg = uni(-50, len + 200), end;
            const int64_t kind = uni(0, 19);
            if (kind < 11)
                end = beg + uni(1, 2000);
            else if (kind < 15)
                end = beg + uni(2000, 400000);
            else if (kind < 17)
                end = beg;
            else if (kind < 18)
                end = uni(1 << 29, INT_MAX);
            else if (kind < 19)
                beg = 0, end = INT_MAX;
            else
                end = beg + 1;
            end = std::max<int64_t>(end, 0);  // an inverted region has no iterator
            int code = 0;
            std::vector<size_t> got = iterate(in.fp, idx, by_off, tid, (int)beg, (int)end, &code);
            std::vector<size_t> want = brute_force(recs, tid, (int)beg, (int)end);
            ASSERT_EQ(got, want) << "tid " << tid << " [" << beg << ", " << end << ")";
            ASSERT_EQ(code, -1);
            returned += got.size();
        }
        EXPECT_GT(returned, recs.size());  // the regions did reach the records
        // bam_fetch hands over the same records.
        for (int q = 0; q < 200; ++q) {
            const int tid = (int)uni(0, in.h->n_targets - 1);
            const int beg = (int)uni(0, in.h->target_len[tid]), end = beg + (int)uni(1, 20000);
            std::pair<bgzf_stream*, std::vector<size_t>> seen{in.fp, {}};
            auto cb = [](const bam1*, void* data) {
                auto* s = static_cast<std::pair<bgzf_stream*, std::vector<size_t>>*>(data);
                s->second.push_back((size_t)bgzf_tell(s->first));
                return 0;
            };
            ASSERT_EQ(bam_fetch(in.fp, idx, tid, beg, end, &seen, cb), 0);
            std::vector<size_t> want;
            for (size_t k : brute_force(recs, tid, beg, end)) want.push_back((size_t)recs[k].after);
            ASSERT_EQ(seen.second, want);
        }
        bam_index_destroy(idx);
    }
}

// The boundaries of the overlap rule, on one hand-made reference.
TEST(BamIndex, RegionBoundaries)
{
    scratch_dir dir;
    const std::string path = dir.file("b.bam");
    const std::string seq100(100, 'A'), seq200(200, 'A');
    const std::string sam =
        "@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:100000\n@SQ\tSN:c3\tLN:100000\n@SQ\tSN:c4\tLN:100000\n"
        "a\t0\tc1\t101\t9\t10M\t*\t0\t0\tAAAAAAAAAA\t*\n"    // [100, 110)
        "u\t4\tc1\t201\t0\t*\t*\t0\t0\tAAAAAAAAAA\t*\n"      // [200, 201)
        "n\t0\tc1\t30001\t9\t10M\t*\t0\t0\tAAAAAAAAAA\t*\n"  // [30000, 30001) once edited
        // A record without CIGAR at the first base of a window, then the first record that
        // reaches into that window from another bin.
        "w\t0\tc3\t16385\t9\t10M\t*\t0\t0\tAAAAAAAAAA\t*\n"  // [16384, 16385) once edited
        "x\t0\tc3\t32685\t9\t200M\t*\t0\t0\t" +
        seq200 +
        "\t*\n"  // [32684, 32884)
        // An unmapped read placed at its mate and stored before it; the mate, in another bin,
        // is the first mapped record of its window.
        "p\t69\tc4\t32701\t0\t*\t=\t32701\t0\t" +
        seq100 +
        "\t*\n"
        "p\t137\tc4\t32701\t9\t100M\t=\t32701\t0\t" +
        seq100 + "\t*\n";
    write_bam(path, sam, [](long n, bam1* b) {
        if (n == 2 || n == 3) set_cigar(b, {});
    });
    bam_idx* idx = build(path);
    ASSERT_NE(idx, nullptr);
    bam_reader in(path);
    const std::vector<rec_info> recs = scan(path);
    std::map<uint64_t, size_t> by_off;
    for (size_t k = 0; k < recs.size(); ++k) by_off[recs[k].after] = k;
    struct region_case {
        int tid, beg, end;
        std::vector<size_t> want;
    };
    const std::vector<region_case> table = {
        {0, 110, 120, {}},           // ends exactly at beg
        {0, 109, 110, {0}},          // last base
        {0, 0, 101, {0}},            // starts before end
        {0, 0, 100, {}},             // starts at end
        {0, -20, 100, {}},           // negative beg is 0
        {0, 201, 300, {}},           // no CIGAR at beg - 1
        {0, 200, 300, {1}},          // no CIGAR at beg
        {0, 30000, 30001, {2}},      // mapped without CIGAR
        {0, 30001, 90000, {}},       // past the last record
        {0, 0, INT_MAX, {0, 1, 2}},  // end beyond 2^29
        {0, 150, 150, {}},           // empty region
        {1, 0, INT_MAX, {}},         // reference without records
        {2, 16384, 16385, {3}},
        {2, 16000, 32685, {3, 4}},
        {3, 32700, 32701, {5, 6}},
        {3, 32768, 32769, {6}},
        {4, 0, 1000, {}},  // reference outside the index
        {-1, 0, 1000, {}},
    };
    for (const region_case& rc : table) {
        int code = 0;
        EXPECT_EQ(iterate(in.fp, idx, by_off, rc.tid, rc.beg, rc.end, &code), rc.want)
            << rc.tid << ":" << rc.beg << "-" << rc.end;
        EXPECT_EQ(code, -1);
    }
    // An inverted region has no iterator, and bam_fetch calls nothing for it.
    EXPECT_EQ(bam_iter_query(idx, 0, 500, 100), nullptr);
    int calls = 0;
    auto count = [](const bam1*, void* data) { return ++*static_cast<int*>(data); };
    EXPECT_EQ(bam_fetch(in.fp, idx, 0, 500, 100, &calls, count), 0);
    EXPECT_EQ(bam_fetch(in.fp, idx, 0, 30001, 40000, &calls, count), 0);
    EXPECT_EQ(calls, 0);
    // A finished iterator stays finished.
    bam_iter* it = bam_iter_query(idx, 0, 0, 1000);
    bam1* b = bam_new1();
    int r;
    while ((r = bam_iter_read(in.fp, it, b)) >= 0) {
    }
    EXPECT_EQ(bam_iter_read(in.fp, it, b), -1);
    bam_free1(b);
    bam_iter_destroy(it);
    bam_index_destroy(idx);
}

// Counts per reference as a sequential pass sees them.
struct ref_counts {
    uint64_t mapped = 0, unmapped = 0;
};

TEST(BamIndex, SavedLayoutAndStatistics)
{
    scratch_dir dir;
    const std::string path = dir.file("s.bam");
    // 30 references and 30 pairs leave some references empty.
    write_bam(path, generated_sam({"-S", "-p", "-r", "30", "-L", "200000", "-n", "60", "-u", "0.6", "-t", "none"}));
    ASSERT_EQ(bam_index_build2(path.c_str(), nullptr), 0);
    const std::string saved = read_file(path + ".bai");
    ASSERT_EQ(saved.compare(0, 4, std::string("BAI\1", 4)), 0);
    bam_idx* idx = index_from_bytes(saved);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(index_bytes(idx), saved);  // save, load, save

    std::vector<ref_counts> want(30);
    uint64_t unplaced = 0;
    for (const rec_info& r : scan(path)) {
        if (r.tid < 0)
            ++unplaced;
        else
            (r.unmapped ? want[(size_t)r.tid].unmapped : want[(size_t)r.tid].mapped)++;
    }
    ASSERT_EQ(idx->n, 30);
    EXPECT_EQ(idx->n_no_coor, unplaced);
    EXPECT_GT(unplaced, 0u);
    int empty = 0;
    for (int t = 0; t < 30; ++t) {
        const auto& bins = idx->bins[(size_t)t];
        auto it = bins.find(BAM_PSEUDO_BIN);
        if (want[(size_t)t].mapped + want[(size_t)t].unmapped == 0) {
            EXPECT_TRUE(bins.empty());
            ++empty;
            continue;
        }
        ASSERT_NE(it, bins.end());
        ASSERT_EQ(it->second.size(), 2u);
        EXPECT_LT(it->second[0].u, it->second[0].v);
        EXPECT_EQ(it->second[1].u, want[(size_t)t].mapped) << t;
        EXPECT_EQ(it->second[1].v, want[(size_t)t].unmapped) << t;
        for (const auto& kv : bins) EXPECT_LE(kv.first, BAM_PSEUDO_BIN);
    }
    EXPECT_GT(empty, 0);

    // A failed write is reported.
    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(bam_index_save(idx, full), -1);
    std::fclose(full);
    bam_index_destroy(idx);

    // The unplaced count is optional at the end of the file.
    idx = index_from_bytes(saved.substr(0, saved.size() - 8));
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->n_no_coor, 0u);
    bam_index_destroy(idx);
}

TEST(BamIndex, AllUnplaced)
{
    scratch_dir dir;
    const std::string path = dir.file("u.bam");
    write_bam(path, generated_sam({"-S", "-r", "4", "-n", "50", "-u", "1", "-t", "none"}));
    bam_idx* idx = build(path);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->n, 4);
    EXPECT_EQ(idx->n_no_coor, 50u);
    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(idx->bins[(size_t)t].empty());
        EXPECT_EQ(idx->linear[(size_t)t].n, 0);
    }
    bam_index_destroy(idx);
}

// Chunks of one bin, the pseudo-bin and the linear index on hand-made files.
TEST(BamIndex, ChunksAndWindows)
{
    scratch_dir dir;
    const std::string head = "@SQ\tSN:c1\tLN:1000000\n";
    auto line = [](const char* name, int pos1, const char* cigar) {
        return std::string(name) + "\t0\tc1\t" + std::to_string(pos1) + "\t9\t" + cigar + "\t*\t0\t0\t*\t*\n";
    };
    // a, a2 and c lie in bin 4681; b, crossing a 16 kb boundary, in bin 585 between them.
    const std::string abc =
        head + line("a", 1, "10M") + line("a2", 2, "10M") + line("b", 10, "16400M") + line("c", 20, "10M");
    struct chunk_case {
        std::set<long> new_block_before;
        size_t chunks_of_4681;
    };
    // One block: the two chunks of bin 4681 meet inside it and merge. A block starting at c:
    // they stay apart. A block starting at b: the first chunk ends where c's block begins.
    for (const chunk_case& cc : std::vector<chunk_case>{{{}, 1}, {{3}, 2}, {{2}, 1}}) {
        const std::string path = dir.file("c.bam");
        write_bam(path, abc, {}, cc.new_block_before);
        bam_idx* idx = build(path);
        ASSERT_NE(idx, nullptr);
        const auto& bins = idx->bins[0];
        ASSERT_EQ(bins.count(4681), 1u);
        ASSERT_EQ(bins.count(585), 1u);
        EXPECT_EQ(bins.at(4681).size(), cc.chunks_of_4681);
        EXPECT_EQ(bins.at(585).size(), 1u);
        EXPECT_EQ(bins.at(BAM_PSEUDO_BIN)[1].u, 4u);
        bam_index_destroy(idx);
    }
    // A long record extends the window count; a later short one sets it back to its own.
    const std::string path = dir.file("w.bam");
    write_bam(path, head + line("long", 1, "10M100000N10M") + line("short", 50, "10M"));
    const std::vector<rec_info> recs = scan(path);
    bam_idx* idx = build(path);
    ASSERT_NE(idx, nullptr);
    const bam_linear_index& li = idx->linear[0];
    EXPECT_EQ(li.n, 1);
    ASSERT_GE(li.offset.size(), 7u);
    EXPECT_NE(li.offset[6], 0u);  // kept in memory, not saved
    bam_idx* back = index_from_bytes(index_bytes(idx));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->linear[0].n, 1);
    EXPECT_EQ(back->linear[0].offset.size(), 1u);
    bam_index_destroy(back);
    bam_index_destroy(idx);
}

TEST(BamIndex, BuildRefusesWhatItCannotIndex)
{
    scratch_dir dir;
    const std::string head = "@SQ\tSN:c1\tLN:1000000\n@SQ\tSN:c2\tLN:1000000\n";
    auto line = [](const char* name, const char* ref, int pos1) {
        return std::string(name) + "\t0\t" + ref + "\t" + std::to_string(pos1) + "\t9\t5M\t*\t0\t0\t*\t*\n";
    };
    const std::string unplaced = "z\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
    struct fail_case {
        std::string sam;
        std::function<void(long, bam1*)> edit;
        std::string message;
    };
    const std::vector<fail_case> table = {
        {head + line("r1", "c1", 5) + line("r2", "c2", 5) + line("r3", "c1", 9),
         {},
         "[bam_index_core] the alignment is not sorted (r3): 2-th chr > 1-th chr\n"},
        {head + line("r1", "c1", 200) + line("r2", "c1", 100),
         {},
         "[bam_index_core] the alignment is not sorted (r2): 199 > 99 in 1-th chr\n"},
        {head + line("r1", "c1", 5) + unplaced + line("r2", "c2", 5),
         {},
         "[bam_index_core] the alignment is not sorted: reads without coordinates prior to reads with coordinates.\n"},
        {head + line("r1", "c1", 5) + line("r2", "c2", 5),
         [](long n, bam1* b) {
             if (n == 1) b->core.tid = 2;
         },
         "[bam_read1] invalid record 'r2': reference index 2 outside -1..1.\n"
         "[bam_index_core] truncated or corrupt BAM file (-5).\n"},
        {head + line("r1", "c1", 5) + unplaced,
         [](long n, bam1* b) {
             if (n == 1) b->core.tid = -3;
         },
         "[bam_read1] invalid record 'z': reference index -3 outside -1..1.\n"
         "[bam_index_core] truncated or corrupt BAM file (-5).\n"},
        {head + line("r1", "c1", 5), [](long, bam1* b) { b->core.pos = 1 << 29; },
         "[bam_index_core] the record r1 cannot be indexed: position at or beyond 2^29.\n"},
        {head + line("r1", "c1", 5), [](long, bam1* b) { b->core.pos = -1; },
         "[bam_index_core] the record r1 cannot be indexed: negative position of a mapped record.\n"},
        {head + line("r1", "c1", 5), [](long, bam1* b) { b->core.bin = 37450; },
         "[bam_index_core] the record r1 cannot be indexed: bin out of range.\n"},
    };
    for (const fail_case& fc : table) {
        const std::string path = dir.file("f.bam");
        write_bam(path, fc.sam, fc.edit);
        // A file that cannot be read to its end is named before the index's own message.
        std::string want = fc.message;
        const size_t cut = want.find("[bam_index_core] truncated");
        if (cut != std::string::npos) want.insert(cut, path + ": the file is truncated or damaged\n");
        std::string err;
        EXPECT_EQ(build(path, &err), nullptr) << fc.message;
        EXPECT_EQ(err, want);
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_index_build2(path.c_str(), nullptr), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "[bam_index_build2] fail to index the BAM file.\n");
        EXPECT_NE(access((path + ".bai").c_str(), F_OK), 0);
    }
    // An unmapped record may have a reference without a position, at the start of it.
    const std::string path = dir.file("ok.bam");
    write_bam(path, head + "q\t4\tc1\t0\t0\t*\t*\t0\t0\t*\t*\n" + line("r1", "c1", 5));
    bam_idx* idx = build(path);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->bins[0].at(BAM_PSEUDO_BIN)[1].v, 1u);
    bam_index_destroy(idx);
    // Not BAM at all.
    write_file(path, "plain text\n");
    std::string err;
    EXPECT_EQ(build(path, &err), nullptr);
    EXPECT_NE(err.find("[bam_index_core] Invalid BAM header."), std::string::npos) << err;
}

TEST(BamIndex, TruncatedBamGivesNoIndex)
{
    scratch_dir dir;
    const std::string path = dir.file("t.bam");
    write_bam(path, generated_sam({"-S", "-r", "2", "-n", "400", "-t", "none"}), {}, {200});
    const std::string whole = read_file(path);
    // Cut inside the second block, and exactly after it (no end-of-file block).
    for (size_t cut : {whole.size() - 28 - 100, whole.size() - 28}) {
        write_file(path, whole.substr(0, cut));
        std::string err;
        EXPECT_EQ(build(path, &err), nullptr) << cut;
        EXPECT_NE(err.find("[bam_index_core] truncated or corrupt BAM file (-"), std::string::npos) << err;
    }
}

// A region read never comes to the file's end: the iterator looks at it before its first record
// where the file can seek, and a file that lacks its end-of-file block gives what a cut record
// gives, also for a region with nothing to read. A pipe, whose end cannot be looked at, is read
// as it comes.
TEST(BamIndex, RegionReadsOfAFileWithoutItsEndOfFileBlock)
{
    scratch_dir dir;
    const std::string path = dir.file("t.bam"), cut = dir.file("cut.bam");
    const std::string sam = generated_sam({"-S", "-r", "2", "-n", "400", "-t", "none"});
    write_bam(path, sam.substr(0, sam.find("@SQ")) + "@SQ\tSN:empty\tLN:100\n" + sam.substr(sam.find("@SQ")));
    bam_idx* idx = build(path);
    ASSERT_NE(idx, nullptr);
    const std::string whole = read_file(path);
    write_file(cut, whole.substr(0, whole.size() - 28));
    auto read_region = [&](bgzf_stream* fp, int tid, int* n) {
        bam_iter* iter = bam_iter_query(idx, tid, 0, 1 << 29);
        bam1* b = bam_new1();
        int r;
        *n = 0;
        while ((r = bam_iter_read(fp, iter, b)) >= 0) ++*n;
        bam_free1(b);
        bam_iter_destroy(iter);
        return r;
    };
    for (int tid : {0, 1}) {  // "empty" has no records, the next reference some
        int n_whole, n_cut;
        bam_reader a(path), b(cut);
        EXPECT_EQ(read_region(a.fp, tid, &n_whole), -1) << tid;
        EXPECT_EQ(read_region(b.fp, tid, &n_cut), -2) << tid;
        EXPECT_EQ(n_cut, 0);
        EXPECT_TRUE(bgzf_errcode(b.fp) & BGZF_ERR_TRUNCATED);
        EXPECT_EQ(n_whole > 0, tid == 1);
        // The answer stays: the next region of the cut file is refused as well.
        EXPECT_EQ(read_region(b.fp, 1 - tid, &n_cut), -2);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string head = whole.substr(0, whole.size() - 28);
    ASSERT_LT(head.size(), 60000u);  // what a pipe holds
    ASSERT_EQ(write(fds[1], head.data(), head.size()), (ssize_t)head.size());
    close(fds[1]);
    bgzf_stream* fp = bgzf_dopen(fds[0], "r");
    bam_header* h = bam_header_read(fp);
    ASSERT_NE(h, nullptr);
    int n;
    read_region(fp, 1, &n);
    EXPECT_GT(n, 0);
    bam_header_destroy(h);
    bgzf_close(fp);
    bam_index_destroy(idx);
}

// A load that gives no index says why where the caller asks: the file (after the message)
// for every index that is missing, damaged or of another file.
TEST(BamIndex, ALoadThatFailsSaysTheFileIsAtFault)
{
    scratch_dir dir;
    const std::string path = dir.file("x.bam");
    write_bam(path, generated_sam({"-S", "-r", "2", "-n", "40", "-t", "none"}));
    int err = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_index_load_for(path.c_str(), 2, &err), nullptr);
    EXPECT_EQ(err, BAM_INDEX_ERR_FILE);
    ASSERT_EQ(bam_index_build(path.c_str()), 0);
    err = 0;
    EXPECT_EQ(bam_index_load_for(path.c_str(), 3, &err), nullptr);
    EXPECT_EQ(err, BAM_INDEX_ERR_FILE);
    write_file(path + ".bai", read_file(path + ".bai").substr(0, 30));
    err = 0;
    EXPECT_EQ(bam_index_load_for(path.c_str(), 2, &err), nullptr);
    EXPECT_EQ(err, BAM_INDEX_ERR_FILE);
    testing::internal::GetCapturedStderr();
    err = 0;
    write_file(dir.file("junk.bam"), "junk");
    bgzf_stream* fp = bgzf_open(dir.file("junk.bam").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_index_core(fp, &err), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, BAM_INDEX_ERR_FILE);
    bgzf_close(fp);
}

TEST(BamIndex, DamagedIndexFiles)
{
    scratch_dir dir;
    const std::string path = dir.file("d.bam");
    write_bam(path, generated_sam({"-S", "-r", "3", "-n", "60", "-t", "none"}));
    bam_idx* idx = build(path);
    ASSERT_NE(idx, nullptr);
    const std::string good = index_bytes(idx);
    bam_index_destroy(idx);
    const std::string damaged = "[bam_index_load] the index file is truncated or damaged.\n";
    // Every cut but the one before the optional unplaced count.
    for (size_t len = 0; len < good.size(); ++len) {
        testing::internal::CaptureStderr();
        bam_idx* got = index_from_bytes(good.substr(0, len));
        std::string err = testing::internal::GetCapturedStderr();
        if (len == good.size() - 8) {
            EXPECT_NE(got, nullptr);
        } else {
            EXPECT_EQ(got, nullptr) << len;
            EXPECT_EQ(err, len < 4 ? "[bam_index_load] wrong magic number.\n" : damaged) << len;
        }
        bam_index_destroy(got);
    }
    // Counts too large or negative, at each place a count sits; a pseudo-bin of one chunk.
    auto with_u32 = [&](size_t at, uint32_t v) {
        std::string s = good;
        for (int k = 0; k < 4; ++k) s[at + (size_t)k] = (char)(v >> (8 * k));
        return s;
    };
    const size_t n_bin_at = 8, first_chunks_at = 16;  // reference 0: n_bin, then bin, n_chunk
    for (uint32_t v : {0x7fffffffu, 0x80000000u, 0xffffffffu, 1000000u}) {
        for (size_t at : {(size_t)4, n_bin_at, first_chunks_at}) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(index_from_bytes(with_u32(at, v)), nullptr) << at << " " << v;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), damaged);
        }
    }
    // A reference holding only a pseudo-bin of one chunk and no windows.
    std::string one = std::string("BAI\1", 4);
    for (uint32_t v : {1u, 1u, (uint32_t)BAM_PSEUDO_BIN, 1u}) one += std::string((const char*)&v, 4);
    one += std::string(16, '\0') + std::string(4, '\0');
    testing::internal::CaptureStderr();
    EXPECT_EQ(index_from_bytes(one), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), damaged);
    testing::internal::CaptureStderr();
    EXPECT_EQ(index_from_bytes("BAM\1" + good.substr(4)), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[bam_index_load] wrong magic number.\n");
}

// Runs `fn` with the working directory set to `dir`.
template <typename F> void in_dir(const std::string& dir, F fn)
{
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    fn();
    std::filesystem::current_path(old);
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BamIndex, FindsTheIndexBesideTheBam)
{
    scratch_dir dir;
    const std::string path = dir.file("x.bam");
    write_bam(path, generated_sam({"-S", "-r", "2", "-n", "40", "-t", "none"}));
    EXPECT_EQ(bam_index_load_local(path.c_str()), nullptr);
    EXPECT_EQ(bam_index_local_path(path.c_str()), "");
    ASSERT_EQ(bam_index_build2(path.c_str(), dir.file("x.bai").c_str()), 0);
    bam_idx* idx = bam_index_load_local(path.c_str());
    ASSERT_NE(idx, nullptr);  // x.bai when x.bam.bai is absent
    bam_index_destroy(idx);
    EXPECT_EQ(bam_index_local_path(path.c_str()), dir.file("x.bai"));
    // x.bam.bai comes first.
    write_file(path + ".bai", "junk");
    EXPECT_EQ(bam_index_local_path(path.c_str()), path + ".bai");
    testing::internal::CaptureStderr();
    EXPECT_EQ(bam_index_load(path.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[bam_index_load] wrong magic number.\n[bam_index_load] fail to load BAM index.\n");
    // Only names ending in "bam" have the second candidate.
    const std::string other = dir.file("y.dat");
    std::filesystem::copy_file(path, other);
    std::filesystem::copy_file(dir.file("x.bai"), dir.file("y.dai"));
    EXPECT_EQ(bam_index_load_local(other.c_str()), nullptr);
    EXPECT_EQ(bam_index_local_path(other.c_str()), "");
}

TEST(BamIndex, RemoteIndexIsDownloadedCheckedAndReused)
{
    scratch_dir served, work;
    const std::string path = served.file("r.bam");
    write_bam(path, generated_sam({"-S", "-p", "-r", "3", "-n", "3000", "-t", "none"}));
    ASSERT_EQ(bam_index_build2(path.c_str(), nullptr), 0);
    const std::string bai = read_file(path + ".bai");
    const std::vector<rec_info> recs = scan(path);
    std::map<uint64_t, size_t> by_off;
    for (size_t k = 0; k < recs.size(); ++k) by_off[recs[k].after] = k;

    // Cut transfers: announced length not reached, or no length and a file that does not load.
    for (std::vector<std::string> extra : {std::vector<std::string>{"--truncate", "100"},
                                           std::vector<std::string>{"--truncate", "100", "--no-length"}}) {
        std::vector<std::string> args = {"--root", served.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        loopback_server cut(args);
        ASSERT_NE(cut.port(), 0);
        std::string err;
        in_dir(work.path(), [&] {
            testing::internal::CaptureStderr();
            EXPECT_EQ(bam_index_load(cut.url("http", "/r.bam").c_str()), nullptr);
            err = testing::internal::GetCapturedStderr();
        });
        EXPECT_NE(err.find("[bam_index_load] attempting to download the remote index file.\n"), std::string::npos);
        EXPECT_NE(err.find("[download_from_remote] fail to download the remote file.\n"), std::string::npos) << err;
        EXPECT_NE(err.find("[bam_index_load] fail to load BAM index.\n"), std::string::npos);
        EXPECT_TRUE(listing(work.path()).empty());
    }

    scratch_dir logs;
    const std::string log = logs.file("http.log");
    loopback_server srv({"--root", served.path(), "--log", log});
    ASSERT_NE(srv.port(), 0);
    const std::string url = srv.url("http", "/r.bam");
    in_dir(work.path(), [&] {
        testing::internal::CaptureStderr();
        bam_idx* idx = bam_index_load(url.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[bam_index_load] attempting to download the remote index file.\n");
        ASSERT_NE(idx, nullptr);
        EXPECT_EQ(listing(work.path()), std::vector<std::string>{"r.bam.bai"});
        EXPECT_EQ(read_file("r.bam.bai"), bai);
        // A query over the remote BAM with the downloaded index.
        bgzf_stream* fp = bgzf_open(url.c_str(), "r");
        ASSERT_NE(fp, nullptr);
        bam_header_destroy(bam_header_read(fp));
        int code = 0;
        EXPECT_EQ(iterate(fp, idx, by_off, 1, 1000, 30000, &code), brute_force(recs, 1, 1000, 30000));
        EXPECT_EQ(code, -1);
        bgzf_close(fp);
        bam_index_destroy(idx);
        // The local copy is used from now on: no further request for it.
        const std::string before = read_file(log);
        idx = bam_index_load(url.c_str());
        EXPECT_NE(idx, nullptr);
        bam_index_destroy(idx);
        EXPECT_EQ(read_file(log), before);
    });
    // A remote BAM without an index.
    in_dir(work.path(), [&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(bam_index_load(srv.url("http", "/none.bam").c_str()), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[download_from_remote] fail to open remote file.\n"), std::string::npos) << err;
        EXPECT_EQ(listing(work.path()), std::vector<std::string>{"r.bam.bai"});
    });
}

}  // namespace
