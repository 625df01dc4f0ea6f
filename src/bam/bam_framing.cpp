/*
 * Finds and indexes record boundaries in a buffer of uncompressed BAM data. A cheap plausibility
 * test on the leading fields lets a scan guess where a record begins when no boundary is known.
 * From a known boundary, a walk follows the size fields, fully checks each complete record and
 * fills a table ordered by offset, which a binary search then answers from.
 */
#include "bam/bam_framing.h"

#include <algorithm>
#include <climits>

#include "bam/byte_order.h"

bool bam_framing_looks_like_record(const uint8_t* p, int64_t avail, int32_t n_targets)
{
    if (avail < 4) return true;  // its size runs into the next piece
    const int32_t size = static_cast<int32_t>(le_load_u32(p));
    if (size < 32 || size > BAM_FRAMING_LARGEST) return false;
    if (avail < 36) return true;
    const int32_t last = n_targets >= 0 ? n_targets - 1 : INT32_MAX;
    const int32_t tid = static_cast<int32_t>(le_load_u32(p + 4)), mtid = static_cast<int32_t>(le_load_u32(p + 24));
    if (tid < -1 || tid > last || mtid < -1 || mtid > last) return false;
    const int l_qname = p[12], n_cigar = le_load_u16(p + 16);
    const int32_t l_qseq = static_cast<int32_t>(le_load_u32(p + 20));
    // Bases take half a byte each, rounded up, and qualities one: a 5-byte name, 1 CIGAR word and
    // 3 bases need 5+4+2+3 = 14 bytes, so size must be at least 46.
    if (l_qname == 0 || l_qseq < 0 ||
        int64_t(l_qname) + 4 * int64_t(n_cigar) + (int64_t(l_qseq) + 1) / 2 + l_qseq > int64_t(size) - 32)
        return false;
    if (avail >= 36 + l_qname) {
        const uint8_t* name = p + 36;
        if (name[l_qname - 1] != 0) return false;
        for (int i = 0; i + 1 < l_qname; ++i)
            if (name[i] < '!' || name[i] > '~') return false;
    }
    return true;
}

int64_t bam_framing_likely_start(const uint8_t* data, int64_t len, int32_t n_targets)
{
    const int64_t limit = std::min<int64_t>(len, BAM_FRAMING_SCAN);
    for (int64_t p0 = 0; p0 < limit; ++p0) {
        int64_t p = p0;
        int k = 0;
        while (k < 3 && p < len && bam_framing_looks_like_record(data + p, len - p, n_targets)) {
            ++k;
            if (p + 4 > len) break;
            p += 4 + static_cast<int32_t>(le_load_u32(data + p));
        }
        // A chain cut short by the end of the data also counts, since nothing in it contradicted
        // the guess.
        if (k == 3 || p >= len || (k > 0 && p + 4 > len)) return p0;
    }
    return -1;
}

// The caller provides room in `out`: a record takes at least 36 bytes, so (end - pos) / 36 entries
// suffice.
int bam_framing_list(uint8_t* data, int64_t pos, int64_t end, int32_t n_targets, bam_framing_entry* out, int64_t* stop)
{
    int n = 0;
    bam1 v{};
    while (pos + 4 <= end) {
        const int32_t size = static_cast<int32_t>(le_load_u32(data + pos));
        if (size < 32 || pos + 4 + size > end) break;
        bam_framing_entry& e = out[n++];
        e.at = static_cast<uint32_t>(pos);
        int finish = 0;
        if (bam_check_held(data + pos, end - pos, n_targets, &v, &finish) > 0) {
            e.core = v.core;
            e.l_aux = v.l_aux;
            e.data_len = v.data_len;
            e.finish = finish != 0;
        } else {
            // A record that fails its checks keeps its entry, marked by -1, because its size still
            // leads to the next one.
            e.data_len = -1;
        }
        pos += 4 + size;
    }
    *stop = pos;
    return n;
}

int bam_framing_find(const bam_framing_entry* recs, int n, int64_t stop, int64_t pos)
{
    // The stop offset is a boundary too, one past the last entry.
    if (pos == stop) return n;
    const bam_framing_entry* e =
        std::lower_bound(recs, recs + n, pos, [](const bam_framing_entry& x, int64_t p) { return int64_t(x.at) < p; });
    return e != recs + n && int64_t(e->at) == pos ? static_cast<int>(e - recs) : -1;
}
