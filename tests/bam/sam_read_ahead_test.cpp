/*
 * Checks that records taken through a read-ahead handle are the same bytes, in the same order and
 * with the same end code, as those a plain samread_try loop gives on the same file. Two helpers
 * each open the file, drain it into a vector of byte strings and close it, and the tests compare
 * the vectors. The samfile stays with the caller: the reader is started on it, drained and
 * stopped, and after that the error text is read and the file closed.
 */
#include "bam/sam_read_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/sam_fixture.h"

namespace {

// Raw bytes of the fixed core followed by data_len bytes of variable data, so a difference in
// either part makes two records unequal.
std::string record_bytes(const bam1* b)
{
    std::string rec(reinterpret_cast<const char*>(&b->core), sizeof b->core);
    rec.append(reinterpret_cast<const char*>(b->data), (size_t)b->data_len);
    return rec;
}

// Every record of the file as samread_try gives it, and the code that ended the reading.
std::vector<std::string> read_plain(const std::string& path, const char* mode, int* end)
{
    std::vector<std::string> out;
    samfile* fp = samopen(path.c_str(), mode, nullptr);
    bam1* b = bam_new1();
    while ((*end = samread_try(fp, b)) >= 0) out.push_back(record_bytes(b));
    bam_free1(b);
    samclose(fp);
    return out;
}

// error is copied from samerror after the stop, when the reader no longer uses fp, and before
// samclose ends the handle.
std::vector<std::string> read_ahead(const std::string& path, const char* mode, int n_batches, int* end,
                                    std::string* error = nullptr)
{
    std::vector<std::string> out;
    samfile* fp = samopen(path.c_str(), mode, nullptr);
    sam_read_ahead* ra = sam_read_ahead_start(fp, n_batches);
    EXPECT_NE(ra, nullptr);
    bam1* b;
    while ((b = sam_read_ahead_next(ra, end))) out.push_back(record_bytes(b));
    EXPECT_EQ(sam_read_ahead_next(ra, end), nullptr);  // the end stays the end
    sam_read_ahead_stop(ra);
    if (error) *error = samerror(fp);
    samclose(fp);
    return out;
}

}  // namespace

TEST(sam_read_ahead, SameRecordsAndEndAsReadingInPlace)
{
    // More records than fit in two batches, so batches are handed back and filled again.
    scratch_dir dir;
    write_file(dir.file("in.sam"), gen_sam({"-n", "10000", "-p", "-s", "4"}));
    ASSERT_EQ(copy_records(dir.file("in.sam"), "r", dir.file("in.bam"), "wb"), 10000);
    for (const char* mode : {"r", "rb"}) {
        const std::string path = dir.file(mode[1] ? "in.bam" : "in.sam");
        int end_plain = 0, end_ahead = 0;
        const std::vector<std::string> plain = read_plain(path, mode, &end_plain);
        ASSERT_EQ(plain.size(), 10000u);
        for (int n_batches : {1, 2, 16}) {
            EXPECT_TRUE(read_ahead(path, mode, n_batches, &end_ahead) == plain) << mode << " " << n_batches;
            EXPECT_EQ(end_ahead, -1);
        }
    }

    // A BAM file cut inside a record ends with a truncation code after the whole records.
    std::string content;
    bgzf_stream* in = bgzf_open(dir.file("in.bam").c_str(), "r");
    char buf[65536];
    int64_t n;
    while ((n = bgzf_read(in, buf, sizeof buf)) > 0) content.append(buf, (size_t)n);
    bgzf_close(in);
    bgzf_stream* out = bgzf_open(dir.file("cut.bam").c_str(), "w");
    // The shortened content is compressed anew, so the BGZF blocks are whole and the cut lies in
    // the BAM stream. A record takes 4 + 32 bytes plus its name and bases, more than the 37
    // removed, so the cut falls inside the last one.
    bgzf_write(out, content.data(), (int64_t)content.size() - 37);
    bgzf_close(out);
    int end_plain = 0, end_ahead = 0;
    const std::vector<std::string> plain = read_plain(dir.file("cut.bam"), "rb", &end_plain);
    EXPECT_TRUE(read_ahead(dir.file("cut.bam"), "rb", 2, &end_ahead) == plain);
    EXPECT_LT(end_plain, -1);
    EXPECT_EQ(end_ahead, end_plain);
}

TEST(sam_read_ahead, MalformedRecordEndsWithItsMessageAndEarlyStopReturns)
{
    scratch_dir dir;
    const std::string ok = "r\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    write_file(dir.file("bad.sam"), "@CO\tx\n" + ok + ok + "r\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tII\n" + ok);
    int end = 0;
    std::string error;
    EXPECT_EQ(read_ahead(dir.file("bad.sam"), "r", 2, &end, &error).size(), 2u);
    EXPECT_EQ(end, -7);
    EXPECT_EQ(error, "Parse error at line 4 of '" + dir.file("bad.sam") + "': sequence and quality are inconsistent\n");

    // Stopped long before the end: the reading thread is told and joined.
    std::string many;
    for (int i = 0; i < 20000; ++i) many += ok;
    write_file(dir.file("many.sam"), many);
    samfile* fp = samopen(dir.file("many.sam").c_str(), "r", nullptr);
    sam_read_ahead* ra = sam_read_ahead_start(fp, 2);
    ASSERT_NE(ra, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_NE(sam_read_ahead_next(ra, &end), nullptr);
    sam_read_ahead_stop(ra);
    sam_read_ahead_stop(nullptr);
    samclose(fp);
}
