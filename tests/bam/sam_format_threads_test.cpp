/*
 * Checks that formatting records on several threads writes the same bytes as formatting them one
 * after another. Records are read from generated SAM text into memory, and a serial pass gives the
 * expected text. The same records then go through start, one put per record, and finish, in that
 * order, before the output is closed and compared. A second test writes to a device that is full,
 * to see how a failure travels back to the caller.
 */
#include "bam/sam_format_threads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bam/sam_fixture.h"
#include "testutil/thread_counts.h"
#include "testutil/thread_test.h"

namespace {

// The records of generated SAM text, and its header.
struct records {
    samfile* in = nullptr;
    std::vector<bam1*> recs;
    // Loads everything up front, so that the same records can be formatted many times with
    // different batch, style and thread settings.
    records(const scratch_dir& dir, const std::vector<std::string>& gen_args)
    {
        write_file(dir.file("in.sam"), gen_sam(gen_args));
        in = samopen(dir.file("in.sam").c_str(), "r", nullptr);
        bam1* b = bam_new1();
        while (samread(in, b) >= 0) {
            // b is refilled by the next samread, so a copy is what gets kept.
            recs.push_back(get_bam1_copy(b));
        }
        bam_free1(b);
    }
    // The header used for formatting is reached through in, so the file stays open as long as this
    // object lives.
    ~records()
    {
        for (bam1* b : recs) bam_free1(b);
        samclose(in);
    }
    // The text formatting each record in turn gives.
    std::string text(size_t n, int style) const
    {
        kstring line{0, 0, nullptr};
        std::string all;
        for (size_t k = 0; k < n; ++k) {
            // Resets the length only; the buffer is reused for the next line and freed once after
            // the loop.
            line.l = 0;
            EXPECT_EQ(bam_format1_append(in->header, recs[k], style, &line), 0);
            all.append(line.s, line.l);
            all += '\n';
        }
        std::free(line.s);
        return all;
    }
};

}  // namespace

THREAD_TEST(sam_format_threads, TextIsWhatOneThreadWritesAtEveryBatchBoundary)
{
    scratch_dir dir;
    // Short reads fill a batch by their number (4096), reads of 4000 bases by their bytes (1 MiB,
    // about 172 to a batch).
    for (const char* read_length : {"100", "4000"}) {
        const bool long_reads = read_length[0] == '4';
        records r(dir, {"-n", long_reads ? "400" : "9000", "-l", read_length, "-p", "-s", "8"});
        ASSERT_EQ(r.recs.size(), long_reads ? 400u : 9000u);
        // Counts just below, at and above a full batch: 4097 leaves one record for a second batch,
        // 8193 = 2 * 4096 + 1 one for a third. 0 checks that finishing without a record writes
        // nothing.
        const std::vector<size_t> counts = long_reads ? std::vector<size_t>{171, 172, 173, 400}
                                                      : std::vector<size_t>{0, 1, 4095, 4096, 4097, 8193, 9000};
        for (size_t n : counts) {
            for (int style : {0, 1, 2}) {
                const std::string want = r.text(n, style);
                for (int threads : thread_counts({1, 3, 8}, {3})) {
                    const std::string path = dir.file("out.sam");
                    FILE* out = std::fopen(path.c_str(), "w");
                    sam_format_threads* w = sam_format_threads_start(r.in->header, style, out, threads);
                    ASSERT_NE(w, nullptr);
                    for (size_t k = 0; k < n; ++k) ASSERT_EQ(sam_format_threads_put(w, r.recs[k]), 0);
                    // finish comes before fclose because records may still be waiting in a batch
                    // that is not full; the file remains the caller's to close.
                    EXPECT_EQ(sam_format_threads_finish(w), 0);
                    ASSERT_EQ(std::fclose(out), 0);
                    EXPECT_TRUE(read_file(path) == want) << "length " << read_length << ", " << n << " records, style "
                                                         << style << ", " << threads << " threads";
                }
            }
        }
    }
}

THREAD_TEST(sam_format_threads, AFailedWriteIsReportedAndEndsTheOutput)
{
    scratch_dir dir;
    records r(dir, {"-n", "30000", "-s", "9"});
    // Writes to /dev/full fail with "no space left", though opening it succeeds. 30000 records
    // make more than seven batches of 4096, enough for an early failure to reach a later put.
    FILE* out = std::fopen("/dev/full", "w");
    ASSERT_NE(out, nullptr);
    sam_format_threads* w = sam_format_threads_start(r.in->header, 0, out, 2);
    ASSERT_NE(w, nullptr);
    int failed_at = -1;
    for (size_t k = 0; k < r.recs.size() && failed_at < 0; ++k)
        if (sam_format_threads_put(w, r.recs[k]) != 0) failed_at = (int)k;
    EXPECT_GT(failed_at, 0) << "a later record reports the failed write of an earlier batch";
    if (failed_at >= 0) {
        EXPECT_EQ(sam_format_threads_put(w, r.recs[0]), -1) << "and so does every one after it";
    }
    EXPECT_EQ(sam_format_threads_finish(w), -1);
    std::fclose(out);

    // A missing output and a thread count of 0 are refused at the start, while finishing a null
    // writer counts as success.
    EXPECT_EQ(sam_format_threads_start(r.in->header, 0, nullptr, 2), nullptr);
    EXPECT_EQ(sam_format_threads_start(r.in->header, 0, stdout, 0), nullptr);
    EXPECT_EQ(sam_format_threads_finish(nullptr), 0);
}
