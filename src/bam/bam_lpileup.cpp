#include "bam/bam_lpileup.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <vector>

namespace {

// A display row waiting to be taken again: `cnt` columns still to wait, then the row is ready.
struct free_row {
    int32_t cnt;
    int32_t level;
    bool operator<(const free_row& o) const { return cnt != o.cnt ? cnt < o.cnt : level < o.level; }
};

}  // namespace

struct bam_lplbuf {
    int32_t max_level = 0;  // highest row in use after the last column
    // Rows of the previous column's entries that continue into the next one, in column order.
    std::vector<int32_t> pre_level, cur_level;
    // Free rows. From `first` on they are ordered by (cnt, level), except that rows freed
    // during the current column are appended behind; before `first` they have been taken.
    std::vector<free_row> rows;
    size_t first = 0;
    bam_pileup_func func = nullptr;
    void* data = nullptr;
    bam_plbuf* plbuf = nullptr;
    bool failed = false;  // memory ran out in a column: the rows can no longer be trusted
};

namespace {

int tview_func(uint32_t tid, uint32_t pos, int n, const bam_pileup_entry* pl, void* data)
{
    auto* tv = static_cast<bam_lplbuf*>(data);
    // The entries live in the pileup's own array; the level is the one field we may write.
    auto* entries = const_cast<bam_pileup_entry*>(pl);
    for (size_t i = tv->first; i < tv->rows.size(); ++i)
        if (tv->rows[i].cnt > 0) --tv->rows[i].cnt;

    tv->cur_level.clear();
    size_t l = 0;
    int32_t c = 0;
    for (int i = 0; i < n; ++i) {
        bam_pileup_entry& e = entries[i];
        int32_t level;
        bool release = false;
        if (e.is_head) {
            if (tv->first < tv->rows.size() && tv->rows[tv->first].cnt == 0) {
                level = tv->rows[tv->first++].level;
            } else {
                level = ++tv->max_level;
            }
            // A read of a single column is finished at once and gives its row back like others.
            release = e.is_tail;
        } else {
            assert(l < tv->pre_level.size());
            level = l < tv->pre_level.size() ? tv->pre_level[l] : ++tv->max_level;
            ++l;
            release = e.is_tail;
        }
        if (release) tv->rows.push_back({2, level});
        e.level = level;
        tv->cur_level.push_back(level);
        c = std::max(c, level);
    }
    assert(l == tv->pre_level.size());

    tv->func(tid, pos, n, entries, tv->data);

    tv->rows.erase(tv->rows.begin(), tv->rows.begin() + (std::ptrdiff_t)tv->first);
    tv->first = 0;
    tv->rows.erase(std::remove_if(tv->rows.begin(), tv->rows.end(), [c](const free_row& r) { return r.level > c; }),
                   tv->rows.end());
    std::sort(tv->rows.begin(), tv->rows.end());
    tv->max_level = c;
    tv->pre_level.clear();
    for (int i = 0; i < n; ++i)
        if (!entries[i].is_tail) tv->pre_level.push_back(tv->cur_level[(size_t)i]);
    return 0;
}

}  // namespace

bam_lplbuf* bam_lplbuf_init(bam_pileup_func func, void* data)
{
    auto* tv = new (std::nothrow) bam_lplbuf;
    if (!tv) return nullptr;
    tv->func = func;
    tv->data = data;
    tv->plbuf = bam_plbuf_init(tview_func, tv);
    if (!tv->plbuf) {
        delete tv;
        return nullptr;
    }
    return tv;
}

int bam_lplbuf_push(const bam1* b, bam_lplbuf* tv)
{
    if (tv->failed) return -1;
    try {
        return bam_plbuf_push(b, tv->plbuf);
    } catch (const std::bad_alloc&) {
        tv->failed = true;
        return -1;
    }
}

int bam_lplbuf_error(const bam_lplbuf* tv) { return tv->failed ? BAM_PLP_NO_MEMORY : bam_plp_error(tv->plbuf->iter); }

void bam_lplbuf_set_reflen(bam_lplbuf* tv, const bam_header* h) { bam_plbuf_set_reflen(tv->plbuf, h); }

void bam_lplbuf_reset(bam_lplbuf* tv)
{
    bam_plbuf_reset(tv->plbuf);
    tv->rows.clear();
    tv->first = 0;
    tv->pre_level.clear();
    tv->cur_level.clear();
    tv->max_level = 0;
    tv->failed = false;
}

void bam_lplbuf_destroy(bam_lplbuf* tv)
{
    if (!tv) return;
    bam_plbuf_destroy(tv->plbuf);
    delete tv;
}
