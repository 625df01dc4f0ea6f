#include "bam/sam_format_threads.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bam/kstring.h"
#include "bam/ordered_batches.h"

namespace {

// A batch is handed over when it holds this many records or bytes, whichever comes first: large
// enough that the caller's thread, which fills every batch, seldom pays for a hand-over or a
// wake-up (a quarter of this size left view -@ 8 a fifth slower), small enough that the batches
// in flight (about 3 MB each with their text) keep every thread busy in tens of megabytes.
constexpr int kBatchRecords = 4096;
constexpr size_t kBatchBytes = 1024 * 1024;

struct alignas(ordered_payload_align) batch {
    kstring bytes{0, 0, nullptr};  // packed records, each starting at a multiple of 8
    int n = 0;
    kstring text{0, 0, nullptr};  // their lines, once formatted
    bool failed = false;          // a record's line could not be held: text holds the lines before it
};

}  // namespace

// The batches run through an ordered_batches ring: the caller's thread fills the slot at the
// tail and submits it, any thread formats it, and the caller's thread writes the batches' text
// in order as they come back (formatting one itself when it would wait).
struct sam_format_threads final : ordered_work {
    const bam_header* h = nullptr;
    int style = 0;
    FILE* out = nullptr;
    int fd = -1;                 // the output's descriptor, written to directly once its buffer is out
    std::vector<batch> batches;  // the ring's payloads, by slot
    std::unique_ptr<ordered_batches> ring;
    int failed = 0;       // 0, or what failed first: -1 a write, -2 memory (a record or its line)
    int write_errno = 0;  // why the text could not be written, when it could not

    ~sam_format_threads() override
    {
        ring.reset();  // before the payloads it may still format
        for (batch& b : batches) {
            std::free(b.text.s);
            std::free(b.bytes.s);
        }
    }
    void parallel(size_t k) override
    {
        batch& b = batches[k];
        b.text.l = 0;
        b.failed = false;
        bam1 v{};
        size_t at = 0;
        for (int i = 0; i < b.n; ++i) {
            bam_unpack1(&b.bytes, &at, &v);
            if (bam_format1_append(h, &v, style, &b.text) < 0 || kappend_char('\n', &b.text) < 0) {
                b.failed = true;
                return;
            }
        }
    }
};

namespace {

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

// Writes the oldest batch once it is formatted (with `wait` false, only when it already is).
// Returns false when nothing was written.
bool write_oldest(sam_format_threads* w, bool wait)
{
    if (w->ring->empty() || (!wait && !w->ring->head_done())) return false;
    const size_t k = w->ring->take();
    const batch& b = w->batches[k];
    // A step that threw is taken for one whose memory ran out: its text is not trusted.
    const bool threw = w->ring->head_failed();
    if (!w->failed && !threw && !write_text(w, b.text)) {
        w->failed = -1;
        w->write_errno = errno ? errno : EIO;
    }
    if (!w->failed && (threw || b.failed)) w->failed = -2;
    w->ring->release();
    return true;
}

}  // namespace

sam_format_threads* sam_format_threads_start(const bam_header* h, int flag_style, FILE* out, int n_threads)
{
    if (n_threads < 1 || !out) return nullptr;
    sam_format_threads* w = new (std::nothrow) sam_format_threads;
    if (!w) return nullptr;
    w->h = h;
    w->style = flag_style;
    w->out = out;
    // What the stream holds (the header) goes out first; the batches go to its descriptor.
    if (std::fflush(out) == 0) w->fd = fileno(out);
    try {
        std::shared_ptr<ordered_pool> pool = ordered_pool::create(n_threads, nullptr, 2 * kBatchBytes);
        if (pool) {
            // Two batches more than threads: one being filled, one being written. Their memory
            // is had now, so that a shortage costs threads rather than failing the output
            // later; with fewer than three batches the threads would only wait.
            size_t n = 0;
            w->batches.resize((size_t)pool->threads() + 2);
            for (batch& b : w->batches) {
                if (kreserve(kBatchBytes, &b.bytes) < 0 || kreserve(kBatchBytes, &b.text) < 0) break;
                ++n;
            }
            for (size_t k = n; k < w->batches.size(); ++k) {
                std::free(w->batches[k].bytes.s);
                std::free(w->batches[k].text.s);
            }
            w->batches.resize(n);
            if (n >= 3) w->ring = std::make_unique<ordered_batches>(pool, n, w, ORDERED_PARALLEL);
        }
    } catch (...) {
    }
    if (!w->ring) {
        delete w;
        return nullptr;
    }
    return w;
}

int sam_format_threads_put(sam_format_threads* w, const bam1* b)
{
    if (w->failed) {
        errno = w->write_errno;
        return w->failed;
    }
    batch& cur = w->batches[w->ring->next_slot()];
    if (!bam_pack1(b, &cur.bytes)) {
        w->failed = -2;
        return -2;
    }
    if (++cur.n < kBatchRecords && cur.bytes.l < kBatchBytes) return 0;
    w->ring->submit();
    while (write_oldest(w, false)) {
    }
    // The next batch to fill must have been written.
    if (w->ring->full()) write_oldest(w, true);
    batch& next = w->batches[w->ring->next_slot()];
    next.bytes.l = 0;
    next.n = 0;
    if (!w->failed) return 0;
    errno = w->write_errno;
    return w->failed;
}

int sam_format_threads_finish(sam_format_threads* w)
{
    if (!w) return 0;
    if (!w->failed && w->batches[w->ring->next_slot()].n > 0) w->ring->submit();
    while (!w->failed && write_oldest(w, true)) {
    }
    const int ret = w->failed, err = w->write_errno;
    delete w;
    if (ret != 0) errno = err;
    return ret;
}
