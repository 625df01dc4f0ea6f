#include "bam/bedidx.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Buffered bytes of a gzip or plain stream.
class byte_reader {
public:
    explicit byte_reader(gzFile fp) : fp_(fp) {}
    // The next byte, or -1 at the end of the input or on a read error (error() tells which).
    int get()
    {
        if (pos_ == len_) {
            if (failed_) return -1;
            int n = gzread(fp_, buf_, sizeof buf_);
            if (n <= 0) {
                // A gzip stream that stops before its end (cut, or without its trailer) ends with
                // no error from the read itself, only in the stream's state.
                int zerr = Z_OK;
                gzerror(fp_, &zerr);
                failed_ = n < 0 || zerr == Z_BUF_ERROR;
                return -1;
            }
            len_ = n;
            pos_ = 0;
        }
        return (unsigned char)buf_[pos_++];
    }
    bool error() const { return failed_; }

private:
    gzFile fp_;
    char buf_[1 << 16];
    int len_ = 0, pos_ = 0;
    bool failed_ = false;
};

inline bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one word into `w`; returns the byte that ended it (a blank, or -1 at the end).
int read_word(byte_reader& in, std::string& w)
{
    w.clear();
    int c;
    while ((c = in.get()) >= 0 && !is_blank(c)) w.push_back((char)c);
    return c;
}

// The decimal number a word starts with, or -1 when it does not start with a digit.
int64_t word_number(const std::string& w)
{
    if (w.empty() || w[0] < '0' || w[0] > '9') return -1;
    int64_t v = 0;
    for (char ch : w) {
        if (ch < '0' || ch > '9') break;
        v = std::min<int64_t>(v * 10 + (ch - '0'), INT32_MAX);
    }
    return v;
}

inline bool line_goes_on(int c) { return c >= 0 && c != '\n'; }

struct gz_closer {
    void operator()(gzFile fp) const { gzclose(fp); }
};

}  // namespace

bed_regions* bed_read(const char* fn)
{
    gzFile raw;
    if (std::strcmp(fn, "-") == 0) {
        // A copy of the descriptor, so that closing the list leaves standard input open.
        int fd = dup(0);
        raw = fd >= 0 ? gzdopen(fd, "r") : nullptr;
        if (raw == nullptr && fd >= 0) close(fd);
    } else {
        raw = gzopen(fn, "r");
    }
    if (raw == nullptr) return nullptr;
    std::unique_ptr<gzFile_s, gz_closer> fp(raw);
    auto in = std::make_unique<byte_reader>(raw);
    auto h = std::make_unique<bed_regions>();
    std::string name, word;
    for (;;) {
        int c = read_word(*in, name);
        if (c < 0 && name.empty()) break;
        bed_reglist& list = h->seqs[name];
        int64_t beg = -1, end = -1;
        if (line_goes_on(c)) {
            c = read_word(*in, word);
            beg = word_number(word);
            if (line_goes_on(c)) {
                c = read_word(*in, word);
                end = word_number(word);
                if (end < beg) end = -1;
            }
        }
        while (line_goes_on(c) && c != '\0') c = in->get();
        if (beg > 0 && end < 0) end = beg--;
        if (beg >= 0 && end > beg) list.intervals.push_back((uint64_t)beg << 32 | (uint64_t)end);
        if (c < 0) break;
    }
    if (in->error()) return nullptr;
    bed_index(h.get());
    return h.release();
}

std::vector<int32_t> bed_index_core(int32_t n, const uint64_t* intervals, int32_t* n_windows)
{
    std::vector<int32_t> idx;
    *n_windows = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t first = (uint32_t)(intervals[i] >> 32) >> BED_LIDX_SHIFT;
        const uint32_t last = (uint32_t)intervals[i] >> BED_LIDX_SHIFT;
        if (idx.size() < (size_t)last + 1) {
            size_t cap = 1;
            while (cap < (size_t)last + 1) cap <<= 1;
            idx.resize(cap, -1);
        }
        for (uint32_t w = first; w <= last; ++w)
            if (idx[w] < 0) idx[w] = i;
        *n_windows = (int32_t)last + 1;
    }
    return idx;
}

void bed_index(bed_regions* h)
{
    for (auto& kv : h->seqs) {
        bed_reglist& p = kv.second;
        std::sort(p.intervals.begin(), p.intervals.end());
        p.n = (int32_t)p.intervals.size();
        p.lidx = bed_index_core(p.n, p.intervals.data(), &p.m);
    }
}

int bed_overlap_core(const bed_reglist* p, int beg, int end)
{
    if (p->n == 0) return 0;
    const int32_t w = std::max(beg, 0) >> BED_LIDX_SHIFT;
    int32_t start = p->lidx[(size_t)std::min(w, p->m - 1)];
    for (int32_t k = std::min(w, p->m) - 1; start < 0 && k >= 0; --k) start = p->lidx[(size_t)k];
    if (start < 0) start = 0;
    for (int32_t i = start; i < p->n; ++i) {
        const int64_t s = (int64_t)(p->intervals[(size_t)i] >> 32), e = (int64_t)(uint32_t)p->intervals[(size_t)i];
        if (s >= end) return 0;
        if (e > beg) return 1;
    }
    return 0;
}

int bed_overlap(const bed_regions* h, const char* name, int beg, int end)
{
    if (h == nullptr) return 0;
    auto it = h->seqs.find(name);
    return it == h->seqs.end() ? 0 : bed_overlap_core(&it->second, beg, end);
}

void bed_destroy(bed_regions* h) { delete h; }
