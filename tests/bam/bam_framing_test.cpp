// Framing pieces of BAM data cut out of a file: the starts, listings and tails are checked
// against where the records were planted.
#include "bam/bam_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bam/byte_order.h"

namespace {

// Appends one record as BAM stores it (block_size first): reference `tid`, a name of `name_len`
// letters, one M operation over `l_seq` bases. Returns its offset.
size_t put_record(std::vector<uint8_t>& out, int32_t tid, int name_len, int32_t l_seq, uint32_t seed)
{
    const size_t at = out.size();
    const int32_t l_qname = name_len + 1;
    const int32_t data = l_qname + 4 + (l_seq + 1) / 2 + l_seq;
    out.resize(at + 4 + 32 + (size_t)data);
    uint8_t* p = out.data() + at;
    le_store_u32(p, (uint32_t)(32 + data));
    le_store_u32(p + 4, (uint32_t)tid);
    le_store_u32(p + 8, 100 + seed);
    p[12] = (uint8_t)l_qname;
    p[13] = 30;
    le_store_u16(p + 14, 4681);
    le_store_u16(p + 16, 1);
    le_store_u16(p + 18, 0);
    le_store_u32(p + 20, (uint32_t)l_seq);
    le_store_u32(p + 24, (uint32_t)-1);
    le_store_u32(p + 28, (uint32_t)-1);
    le_store_u32(p + 32, 0);
    uint8_t* q = p + 36;
    for (int i = 0; i < name_len; ++i) q[i] = (uint8_t)('a' + (seed + (uint32_t)i) % 26);
    q[name_len] = 0;
    q += l_qname;
    le_store_u32(q, (uint32_t)l_seq << 4);  // l_seq M
    q += 4;
    for (int i = 0; i < (l_seq + 1) / 2; ++i) q[i] = 0x12;
    q += (l_seq + 1) / 2;
    for (int i = 0; i < l_seq; ++i) q[i] = 30;
    return at;
}

struct piece {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;  // the planted records
};

// `lead` bytes of the record before the piece (its tail: names and qualities), then records
// of random sizes; the last one cut `cut` bytes short.
piece make_piece(size_t lead, int n, int32_t max_seq, size_t cut, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> before;
    put_record(before, 0, 12, std::max<int32_t>((int32_t)lead, 1), seed);
    piece p;
    p.bytes.assign(before.end() - (long)lead, before.end());
    for (int i = 0; i < n; ++i)
        p.starts.push_back(put_record(p.bytes, (int32_t)(rng() % 3), 5 + (int)(rng() % 20),
                                      1 + (int32_t)(rng() % (uint32_t)max_seq), (uint32_t)i));
    p.bytes.resize(p.bytes.size() - cut);
    return p;
}

TEST(BamFraming, LikelyStartIsThePlantedFirstRecord)
{
    struct row {
        size_t lead;
        int n;
        int32_t max_seq;
        size_t cut;
    };
    const row rows[] = {{0, 50, 150, 0},     {1, 50, 150, 7},    {3, 20, 100, 1},   {37, 50, 150, 30},
                        {200, 80, 250, 100}, {4000, 30, 300, 3}, {8000, 10, 100, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "lead " << r.lead << ", cut " << r.cut);
        piece p = make_piece(r.lead, r.n, r.max_seq, r.cut, (uint32_t)r.lead + 1);
        EXPECT_EQ(bam_framing_likely_start(p.bytes.data(), (int64_t)p.bytes.size(), 3), (int64_t)r.lead);
    }
    // A first record beyond the scan: no likely start, so the records are listed from the true one.
    piece far = make_piece(BAM_FRAMING_SCAN + 100, 5, 100, 0, 9);
    EXPECT_EQ(bam_framing_likely_start(far.bytes.data(), (int64_t)far.bytes.size(), 3), -1);
}

TEST(BamFraming, ListingFindsEveryWholeRecordAndStopsAtTheTail)
{
    for (size_t cut : {size_t(0), size_t(1), size_t(40), size_t(300)}) {
        SCOPED_TRACE(cut);
        piece p = make_piece(25, 40, 200, cut, 5);
        std::vector<bam_framing_entry> e((size_t)bam_framing_max_entries((int64_t)p.bytes.size()));
        int64_t stop = 0;
        const int n = bam_framing_list(p.bytes.data(), 25, (int64_t)p.bytes.size(), 3, e.data(), &stop);
        // Record i is whole when the next one starts (or the uncut piece ends) within the bytes.
        size_t whole = 0;
        while (whole < p.starts.size() &&
               (whole + 1 < p.starts.size() ? p.starts[whole + 1] : p.bytes.size() + cut) <= p.bytes.size())
            ++whole;
        ASSERT_EQ((size_t)n, whole);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(e[(size_t)i].at, p.starts[(size_t)i]);
            EXPECT_GT(e[(size_t)i].data_len, 0);
            EXPECT_EQ(e[(size_t)i].core.tid, (int32_t)le_load_u32(p.bytes.data() + p.starts[(size_t)i] + 4));
        }
        EXPECT_EQ((size_t)stop, whole == p.starts.size() ? p.bytes.size() : p.starts[whole]);
        // The true start among the listed ones, at the tail itself, and off the chain.
        EXPECT_EQ(bam_framing_find(e.data(), n, stop, (int64_t)p.starts[7]), 7);
        EXPECT_EQ(bam_framing_find(e.data(), n, stop, stop), n);
        EXPECT_EQ(bam_framing_find(e.data(), n, stop, (int64_t)p.starts[7] + 1), -1);
        EXPECT_EQ(bam_framing_find(e.data(), n, stop, 0), -1);
    }
}

TEST(BamFraming, ARecordTheChecksRefuseIsListedAsAMark)
{
    piece p = make_piece(0, 10, 100, 0, 3);
    // Record 4 names a reference the header lacks: listed, refused.
    le_store_u32(p.bytes.data() + p.starts[4] + 4, 7);
    std::vector<bam_framing_entry> e((size_t)bam_framing_max_entries((int64_t)p.bytes.size()));
    int64_t stop = 0;
    ASSERT_EQ(bam_framing_list(p.bytes.data(), 0, (int64_t)p.bytes.size(), 3, e.data(), &stop), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(e[(size_t)i].data_len < 0, i == 4) << i;
    // A size too small to be a record ends the listing there.
    le_store_u32(p.bytes.data() + p.starts[6], 20);
    EXPECT_EQ(bam_framing_list(p.bytes.data(), 0, (int64_t)p.bytes.size(), 3, e.data(), &stop), 6);
    EXPECT_EQ((size_t)stop, p.starts[6]);
}

}  // namespace
