// Reading records in threads gives what bam_read1 gives, record after record, whatever the
// block layout (records across blocks, empty blocks anywhere, blocks of a few bytes, records
// larger than what the threads take at once) and however the input ends (cut short, damaged,
// an invalid record, a broken size).
#include "bam/bam_read_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bam/sam_fixture.h"
#include "testutil/bam_files.h"
#include "testutil/held_pipe.h"
#include "testutil/thread_counts.h"
#include "testutil/thread_test.h"

namespace {

struct outcome {
    std::vector<std::string> recs;  // core and data of every record handed out
    int code = 0;                   // what ended the reading
    std::string err;                // standard error meanwhile
    int errcode = 0;                // the stream's error bits at the end
};

std::string record_bytes(const bam1* b)
{
    std::string rec(reinterpret_cast<const char*>(&b->core), sizeof b->core);
    rec.append(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->data_len));
    return rec;
}

// Reads the BAM file at `path` with bam_read1 (threads 0) or bam_read_ahead.
outcome read_all(const std::string& path, int threads)
{
    outcome o;
    o.err = capture_stderr([&] {
        bgzf_stream* fp = bgzf_open(path.c_str(), "r");
        bam_header* h = fp ? bam_header_read(fp) : nullptr;
        if (!h) {
            ADD_FAILURE() << "no header in " << path;
            bgzf_close(fp);
            return;
        }
        if (threads == 0) {
            bam1* b = bam_new1();
            while ((o.code = bam_read1(fp, b)) >= 0) o.recs.push_back(record_bytes(b));
            bam_free1(b);
        } else {
            bam_read_ahead* ra = bam_read_ahead_start(fp, threads);
            EXPECT_NE(ra, nullptr);
            const bam1* b;
            while ((b = bam_read_ahead_next(ra, &o.code))) o.recs.push_back(record_bytes(b));
            int again = 0;
            EXPECT_EQ(bam_read_ahead_next(ra, &again), nullptr);
            EXPECT_EQ(again, o.code) << "the end stays the end";
            bam_read_ahead_stop(ra);
        }
        o.errcode = fp->errcode;
        bam_header_destroy(h);
        bgzf_close(fp);
    });
    return o;
}

// Reads `path` in threads with several thread counts and compares each with bam_read1. Returns
// the outcome of bam_read1.
outcome expect_same(const std::string& path, const std::string& what)
{
    const outcome plain = read_all(path, 0);
    for (int threads : thread_counts({1, 2, 3, 8}, {1, 8})) {
        const outcome t = read_all(path, threads);
        EXPECT_EQ(t.recs.size(), plain.recs.size()) << what << ", " << threads << " threads";
        EXPECT_TRUE(t.recs == plain.recs) << what << ", " << threads << " threads";
        EXPECT_EQ(t.code, plain.code) << what << ", " << threads << " threads";
        EXPECT_EQ(t.err, plain.err) << what << ", " << threads << " threads";
        EXPECT_EQ(t.errcode, plain.errcode) << what << ", " << threads << " threads";
    }
    return plain;
}

// `content` (uncompressed BAM) in blocks of random sizes, many of them tiny, with empty blocks
// here and there (of both forms) and, unless `eof` is false, the end-of-file block at the end.
std::string reblocked(const std::string& content, uint32_t seed, bool eof = true)
{
    std::mt19937 rng(seed);
    const std::string empty28(reinterpret_cast<const char*>(bgzf_eof_block), 28);
    std::string out;
    for (size_t pos = 0; pos < content.size();) {
        size_t n;
        switch (rng() % 4) {
        case 0: n = 1 + rng() % 8; break;  // size fields split between blocks
        case 1: n = 1 + rng() % 700; break;
        case 2: n = 1 + rng() % 20000; break;
        default: n = 0xff00; break;
        }
        n = std::min(n, content.size() - pos);
        out += bgzf_block_of(content.substr(pos, n), rng() % 2 ? 1 : 6);
        pos += n;
        if (rng() % 5 == 0 && (eof || pos < content.size())) out += rng() % 2 ? empty28 : bgzf_block_of("", 0);
    }
    if (eof) out += empty28;
    return out;
}

uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);  // the hosts these tests run on are little-endian
    return v;
}

void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

// Where each record starts in uncompressed BAM content.
std::vector<size_t> record_starts(const std::string& content)
{
    std::vector<size_t> at;
    for (size_t p = bam_content_header_length(content); p + 4 <= content.size(); p += 4 + get32(content, p))
        at.push_back(p);
    return at;
}

struct fixture {
    scratch_dir dir;
    std::string content;  // uncompressed BAM: header and records
    std::vector<size_t> starts;

    fixture()
    {
        std::string sam = gen_sam({"-S", "-p", "-r", "3", "-L", "50000", "-n", "6000", "-c", "0.3", "-s", "7"});
        // One record much larger than what the threads take at once, so that it runs on over
        // several of their chunks.
        const size_t eol = sam.find('\n', sam.find('\n', sam.size() / 2) + 1);
        sam.insert(eol, "\tXL:Z:" + std::string(600000, 'L'));
        sam_text_to_bam(sam, dir.file("in.bam"));
        content = bgzf_content(dir.file("in.bam"));
        starts = record_starts(content);
    }

    std::string put(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir.file(name);
        write_file(path, bytes);
        return path;
    }
};

}  // namespace

THREAD_TEST(bam_read_ahead, EveryBlockLayoutReadsAsWithBamRead1)
{
    fixture f;
    ASSERT_EQ(f.starts.size(), 6000u);
    size_t largest = 0;
    for (size_t at : f.starts) largest = std::max<size_t>(largest, get32(f.content, at));
    ASSERT_GT(largest, 600000u);
    const outcome clean = expect_same(f.dir.file("in.bam"), "as written");
    EXPECT_EQ(clean.code, -1);
    EXPECT_EQ(clean.recs.size(), f.starts.size());
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const outcome o = expect_same(f.put("r.bam", reblocked(f.content, seed)), "reblocked " + std::to_string(seed));
        EXPECT_EQ(o.recs.size(), f.starts.size()) << seed;
        EXPECT_EQ(o.code, -1) << seed;
    }
    // Header and records sharing blocks, as other writers leave them.
    bam_reblock(f.dir.file("in.bam"), f.dir.file("full.bam"));
    expect_same(f.dir.file("full.bam"), "full blocks");
    // No records at all.
    const std::string header = f.content.substr(0, bam_content_header_length(f.content));
    const outcome none = expect_same(f.put("h.bam", reblocked(header, 9)), "header only");
    EXPECT_TRUE(none.recs.empty());
    EXPECT_EQ(none.code, -1);
}

THREAD_TEST(bam_read_ahead, InputsThatEndBadlyEndAlike)
{
    fixture f;
    const std::string whole = reblocked(f.content, 11);
    const std::vector<std::string> blocks = bgzf_raw_blocks(whole);
    std::mt19937 rng(5);
    struct bad {
        std::string what, bytes;
    };
    std::vector<bad> cases;
    // Cut short: without the end-of-file block (at a record boundary and inside a record), and
    // inside a block.
    cases.push_back({"no end-of-file block", reblocked(f.content, 11, false)});
    cases.push_back({"cut after a record", reblocked(f.content.substr(0, f.starts[3000]), 12, false)});
    cases.push_back({"cut inside a record", reblocked(f.content.substr(0, f.starts[3000] + 50), 13)});
    for (int k = 0; k < 4; ++k) {
        const size_t cut = whole.size() / 5 * (k + 1) + rng() % 1000;
        cases.push_back({"cut inside a block at " + std::to_string(cut), whole.substr(0, cut)});
    }
    // A damaged block: deflate data, then a CRC-32.
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> b = blocks;
        size_t i = b.size() / 3 + k * 7;
        while (b[i].size() < 40) ++i;
        b[i][k == 0 ? 20 : b[i].size() - 6] ^= 0x5a;
        std::string bytes;
        for (const std::string& x : b) bytes += x;
        cases.push_back({"damaged block " + std::to_string(i), bytes});
    }
    // Records that bam_read1 refuses: a reference that does not exist, sizes that disagree, a
    // size below the fixed part, a size beyond the data.
    auto with_record = [&](const std::string& what, size_t rec, size_t at, uint32_t v) {
        std::string c = f.content;
        put32(c, f.starts[rec] + at, v);
        cases.push_back({what, reblocked(c, 20 + static_cast<uint32_t>(cases.size()))});
    };
    with_record("reference 99", 2500, 4, 99);
    with_record("query length beyond the data", 4000, 20, 1000000);
    with_record("size below 32", 1500, 0, 20);
    with_record("size beyond the data", 5000, 0, 0x7fff0000);
    with_record("negative size", 10, 0, 0xfffffff0u);
    for (const bad& c : cases) {
        const outcome o = expect_same(f.put("bad.bam", c.bytes), c.what);
        EXPECT_LT(o.code, -1) << c.what;
    }
}

THREAD_TEST(bam_read_ahead, BackwardOperationsAreFoldedAsBamRead1FoldsThem)
{
    scratch_dir dir;
    sam_text_to_bam(gen_sam({"-S", "-n", "3000", "-c", "0.5", "-B", "-s", "3"}), dir.file("b.bam"));
    const std::string path = dir.file("r.bam");
    write_file(path, reblocked(bgzf_content(dir.file("b.bam")), 4));
    bam_no_B = 1;
    const outcome o = expect_same(path, "folded");
    bam_no_B = 0;
    EXPECT_EQ(o.recs.size(), 3000u);
    EXPECT_FALSE(o.recs == read_all(path, 0).recs) << "some records hold B operations";
}

THREAD_TEST(bam_read_ahead, NothingPastAnEmptyBlockIsReadBeforeItIsAskedFor)
{
    // The writer of a pipe keeps it open after the end-of-file block: every record before it is
    // handed out before the reader waits for more.
    scratch_dir dir;
    sam_text_to_bam(gen_sam({"-S", "-n", "200", "-t", "basic"}), dir.file("p.bam"));
    const std::string file = read_file(dir.file("p.bam"));
    ASSERT_LT(file.size(), 60000u) << "must fit into the pipe at once";
    held_pipe in(file);
    bgzf_stream* fp = bgzf_dopen(in.read_fd(), "r");
    bam_header* h = bam_header_read(fp);
    ASSERT_NE(h, nullptr);
    bam_read_ahead* ra = bam_read_ahead_start(fp, 3);
    ASSERT_NE(ra, nullptr);
    int code = 0, n = 0;
    while (n < 200 && bam_read_ahead_next(ra, &code)) ++n;
    EXPECT_EQ(n, 200);
    in.finish();
    EXPECT_FALSE(in.gave_up()) << "the reader waited for the writer";
    EXPECT_EQ(bam_read_ahead_next(ra, &code), nullptr);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(in.join());
    bam_read_ahead_stop(ra);
    bam_header_destroy(h);
    EXPECT_EQ(bgzf_close(fp), 0);
}

THREAD_TEST(bam_read_ahead, RefusesWhatItCannotRead)
{
    scratch_dir dir;
    sam_text_to_bam(gen_sam({"-n", "10"}), dir.file("a.bam"));
    bgzf_stream* fp = bgzf_open(dir.file("a.bam").c_str(), "r");
    bam_header* h = bam_header_read(fp);
    EXPECT_EQ(bam_read_ahead_start(fp, 0), nullptr);
    EXPECT_EQ(bam_read_ahead_start(nullptr, 2), nullptr);
    ASSERT_EQ(bgzf_read_threads(fp, 2), 0);
    EXPECT_EQ(bam_read_ahead_start(fp, 2), nullptr) << "a stream reading ahead itself";
    bam_header_destroy(h);
    bgzf_close(fp);
    bam_read_ahead_stop(nullptr);
    // Stopped before the end, with chunks in flight.
    fp = bgzf_open(dir.file("a.bam").c_str(), "r");
    h = bam_header_read(fp);
    bam_read_ahead* ra = bam_read_ahead_start(fp, 4);
    int code = 0;
    EXPECT_NE(bam_read_ahead_next(ra, &code), nullptr);
    bam_read_ahead_stop(ra);
    bam_header_destroy(h);
    EXPECT_EQ(bgzf_close(fp), 0);
}
