#include "bam/sam_format_threads.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bam/bgzf.h"
#include "bam/kstring.h"

namespace {

// A batch is handed over when it holds this many records or bytes, whichever comes first: large
// enough that the caller's thread, which fills every batch, seldom pays for a hand-over or a
// wake-up (a quarter of this size left view -@ 8 a fifth slower), small enough that the batches
// in flight (about 3 MB each with their text) keep every thread busy in tens of megabytes.
constexpr int kBatchRecords = 4096;
constexpr size_t kBatchBytes = 1024 * 1024;

enum batch_state : uint8_t { kFilling, kQueued, kFormatting, kFormatted };

struct batch {
    kstring bytes{0, 0, nullptr};  // packed records, each starting at a multiple of 8
    int n = 0;
    kstring text{0, 0, nullptr};  // their lines, once formatted
    bool failed = false;          // a record could not be formatted: text holds the lines before it
    batch_state state = kFilling;
};

}  // namespace

struct sam_format_threads {
    const bam_header* h = nullptr;
    int style = 0;
    FILE* out = nullptr;
    std::vector<batch> batches;  // a ring, in output order
    uint64_t head = 0;           // the oldest batch not written yet
    uint64_t tail = 0;           // the batch being filled
    std::mutex mu;               // guards the queue, every batch's state and the flags below
    std::condition_variable work;  // wakes the threads
    std::condition_variable done;  // wakes the caller's thread
    std::deque<uint64_t> queue;    // batches to format, in output order
    int idle = 0;                  // threads waiting for a batch
    bool waiting = false;          // the caller's thread waits on `done`
    bool stop = false;
    bool failed = false;  // the caller's side: a record could not be formatted or written
    std::vector<std::thread> threads;

    int fd = -1;          // the output's descriptor, written to directly once its buffer is out
    ~sam_format_threads()
    {
        for (batch& b : batches) {
            std::free(b.text.s);
            std::free(b.bytes.s);
        }
    }
    batch& at(uint64_t k) { return batches[(size_t)(k % batches.size())]; }
};

namespace {

void format_batch(const sam_format_threads* w, batch& b)
{
    b.text.l = 0;
    b.failed = false;
    bam1 v{};
    size_t at = 0;
    for (int i = 0; i < b.n; ++i) {
        bam_unpack1(&b.bytes, &at, &v);
        if (bam_format1_append(w->h, &v, w->style, &b.text) < 0 || kappend_char('\n', &b.text) < 0) {
            b.failed = true;
            return;
        }
    }
}

void worker(sam_format_threads* w)
{
    std::unique_lock<std::mutex> g(w->mu);
    for (;;) {
        while (!w->stop && w->queue.empty()) {
            ++w->idle;
            w->work.wait(g);
            --w->idle;
        }
        if (w->stop) return;
        batch& b = w->at(w->queue.front());
        w->queue.pop_front();
        if (b.state != kQueued) continue;  // the caller's thread took it
        b.state = kFormatting;
        g.unlock();
        format_batch(w, b);
        g.lock();
        b.state = kFormatted;
        if (w->waiting) w->done.notify_one();
    }
}

// Hands the batch being filled to the threads.
void submit(sam_format_threads* w)
{
    bool wake;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->at(w->tail).state = kQueued;
        w->queue.push_back(w->tail);
        wake = w->idle > 0;
    }
    if (wake) w->work.notify_one();
    ++w->tail;
}

// Writes a batch's text: straight to the descriptor (the text is large, and copying it through
// the stream's buffer would cost this thread a pass over every byte), or through the stream
// when it has none.
bool write_text(sam_format_threads* w, const kstring& text)
{
    if (w->fd < 0) return std::fwrite(text.s, 1, text.l, w->out) == text.l;
    for (size_t at = 0; at < text.l;) {
        const ssize_t n = ::write(w->fd, text.s + at, text.l - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += (size_t)n;
    }
    return true;
}

// Writes the oldest batch once it is formatted: formats it in this thread when no thread has
// taken it, or meanwhile a later one that no thread has taken. With `wait` false, only a batch
// that is ready is written. Returns false when nothing was written.
bool write_oldest(sam_format_threads* w, bool wait)
{
    batch& b = w->at(w->head);
    {
        std::unique_lock<std::mutex> g(w->mu);
        while (b.state != kFormatted) {
            if (!wait) return false;
            batch* own = nullptr;
            for (uint64_t k = w->head; k < w->tail && !own; ++k)
                if (w->at(k).state == kQueued) own = &w->at(k);
            if (own) {
                own->state = kFormatting;
                g.unlock();
                format_batch(w, *own);
                g.lock();
                own->state = kFormatted;
                continue;
            }
            w->waiting = true;
            w->done.wait(g, [&b] { return b.state == kFormatted; });
            w->waiting = false;
        }
    }
    if (!w->failed && (!write_text(w, b.text) || b.failed)) w->failed = true;
    ++w->head;
    return true;
}

}  // namespace

sam_format_threads* sam_format_threads_start(const bam_header* h, int flag_style, FILE* out, int n_threads)
{
    if (n_threads < 1 || !out) return nullptr;
    n_threads = std::min(n_threads, bgzf_thread_limit());
    sam_format_threads* w = new (std::nothrow) sam_format_threads;
    if (!w) return nullptr;
    w->h = h;
    w->style = flag_style;
    w->out = out;
    // What the stream holds (the header) goes out first; the batches go to its descriptor.
    if (std::fflush(out) == 0) w->fd = fileno(out);
    try {
        // Two batches more than threads: one being filled, one being written.
        w->batches.resize((size_t)n_threads + 2);
        for (int i = 0; i < n_threads; ++i) w->threads.emplace_back(worker, w);
    } catch (...) {
        // as many threads as the system gives
    }
    if (w->threads.empty() || w->batches.size() < 3) {
        sam_format_threads_finish(w);
        return nullptr;
    }
    return w;
}

int sam_format_threads_put(sam_format_threads* w, const bam1* b)
{
    if (w->failed) return -1;
    batch& cur = w->at(w->tail);
    if (!bam_pack1(b, &cur.bytes)) {
        w->failed = true;
        return -1;
    }
    if (++cur.n < kBatchRecords && cur.bytes.l < kBatchBytes) return 0;
    submit(w);
    while (w->head < w->tail && write_oldest(w, false)) {
    }
    // The next batch to fill must have been written.
    while (w->tail - w->head == w->batches.size()) write_oldest(w, true);
    batch& next = w->at(w->tail);
    next.bytes.l = 0;
    next.n = 0;
    next.state = kFilling;
    return w->failed ? -1 : 0;
}

int sam_format_threads_finish(sam_format_threads* w)
{
    if (!w) return 0;
    if (!w->failed && !w->batches.empty() && w->at(w->tail).n > 0) submit(w);
    while (!w->failed && w->head < w->tail) write_oldest(w, true);
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->stop = true;
    }
    w->work.notify_all();
    for (std::thread& t : w->threads) t.join();
    const int ret = w->failed ? -1 : 0;
    delete w;
    return ret;
}
