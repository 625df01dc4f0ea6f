#include "bam/sam_read_ahead.h"

#include <algorithm>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bam/bam_aux.h"

namespace {

constexpr int kBatchRecords = 4096;

struct batch {
    kstring bytes{0, 0, nullptr};  // packed records (bam_pack1)
    int n = 0;
    int end_code = 0;  // 0: more follow; else the read result that ended the input
};

}  // namespace

struct sam_read_ahead {
    samfile* in;
    // Where the reading thread takes its records: the file `in`, or a source of the caller's.
    const bam1* (*source)(void* data, int* end_code) = nullptr;
    void* source_data = nullptr;
    std::vector<batch> batches;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<batch*> free_, full;  // full in input order
    bool stop = false;
    std::thread thread;

    // The consumer's side: the batch being handed out, the next record in it, the view of the
    // current record, and the code that ended the input once it came.
    batch* cur = nullptr;
    int next_index = 0;
    size_t next_at = 0;
    bam1 view{};
    int end_code = 0;

    sam_read_ahead(samfile* f, int n) : in(f), batches((size_t)n)
    {
        for (batch& b : batches) free_.push_back(&b);
    }
    ~sam_read_ahead()
    {
        for (batch& b : batches) std::free(b.bytes.s);
    }

    void run()
    {
        bam1* own = in ? bam_new1() : nullptr;
        int r = in && !own ? -2 : 0;
        // Every exit hands over one last batch carrying the end code, so that the consumer never
        // waits for a batch that will not come.
        do {
            batch* bt;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [this] { return stop || !free_.empty(); });
                if (stop) break;
                bt = free_.back();
                free_.pop_back();
            }
            bt->bytes.l = 0;
            bt->n = 0;
            while (r == 0 && bt->n < kBatchRecords) {
                const bam1* b = own;
                if (in) {
                    const int got = samread_try(in, own);
                    if (got < 0) {
                        r = got;
                        break;
                    }
                } else {
                    int code = 0;
                    if (!(b = source(source_data, &code))) {
                        r = code < 0 ? code : -1;  // a source's end is never "more follow"
                        break;
                    }
                }
                if (!bam_pack1(b, &bt->bytes)) {
                    // Not the input's fault: it must not read as a file cut short.
                    std::fprintf(stderr, "[sam_read_ahead] out of memory: the input is not read to its end.\n");
                    r = SAM_READ_AHEAD_NO_MEMORY;
                    break;
                }
                ++bt->n;
            }
            bt->end_code = r;
            {
                std::lock_guard<std::mutex> lock(mu);
                full.push_back(bt);
            }
            cv.notify_all();
        } while (r == 0);
        bam_free1(own);
    }

    batch* take_full()
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return !full.empty(); });
        batch* b = full.front();
        full.erase(full.begin());
        return b;
    }

    void give_back(batch* b)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            free_.push_back(b);
        }
        cv.notify_all();
    }
};

namespace {

sam_read_ahead* start_thread(sam_read_ahead* ra)
{
    if (!ra) return nullptr;
    try {
        ra->thread = std::thread([ra] { ra->run(); });
    } catch (const std::exception&) {
        delete ra;
        return nullptr;
    }
    return ra;
}

// Batches hold thousands of records each: their number is bounded whatever the caller asks.
int batch_count(int n_batches) { return std::max(2, std::min(n_batches, 64)); }

}  // namespace

sam_read_ahead* sam_read_ahead_start(samfile* in, int n_batches)
{
    if (!in || !in->header) return nullptr;
    // Built here, so that the reading thread only looks names up.
    bam_init_header_hash(in->header);
    return start_thread(new (std::nothrow) sam_read_ahead(in, batch_count(n_batches)));
}

sam_read_ahead* sam_read_ahead_from(const bam1* (*next)(void* data, int* end_code), void* data, int n_batches)
{
    if (!next) return nullptr;
    sam_read_ahead* ra = new (std::nothrow) sam_read_ahead(nullptr, batch_count(n_batches));
    if (!ra) return nullptr;
    ra->source = next;
    ra->source_data = data;
    return start_thread(ra);
}

bam1* sam_read_ahead_next(sam_read_ahead* ra, int* end_code)
{
    for (;;) {
        if (ra->cur && ra->next_index < ra->cur->n) {
            bam_unpack1(&ra->cur->bytes, &ra->next_at, &ra->view);
            ++ra->next_index;
            return &ra->view;
        }
        if (ra->cur) {
            // The batch is used up: its code tells whether another follows.
            ra->end_code = ra->cur->end_code;
            ra->give_back(ra->cur);
            ra->cur = nullptr;
        }
        if (ra->end_code != 0) {
            *end_code = ra->end_code;
            return nullptr;
        }
        ra->cur = ra->take_full();
        ra->next_index = 0;
        ra->next_at = 0;
    }
}

void sam_read_ahead_stop(sam_read_ahead* ra)
{
    if (!ra) return;
    {
        std::lock_guard<std::mutex> lock(ra->mu);
        ra->stop = true;
    }
    ra->cv.notify_all();
    ra->thread.join();
    delete ra;
}
