/*
 * Reads plain, gzip and RAZF data as one uncompressed byte stream, and writes RAZF. Reads, skips
 * and seeks meet in advance, which drains out_buffer and refills it through produce, taking bytes
 * from the source directly or through raw inflate. Seeks in compressed data restart inflation at a
 * known offset, then skip forward to the target. The writer gathers input, deflates it, fully
 * flushes at each block boundary and records the compressed offset there; closing finishes the
 * stream before the index goes out. Both directions share razf_file, whose byte counters swap
 * meaning between reading and writing.
 */
#include "bam/razf.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bam/knetfile.h"

namespace {

// Stands for a size or end not yet known. Being the largest int64, it lets a check such as pos >
// data_size pass without a special case.
const int64_t kUnknown = INT64_MAX;
const int kGroupShift = 17;  // log2 of RAZF_BIN_SIZE
// The two 8-byte sizes, data size and data end, that close a RAZF file. Their fixed place lets the
// reader find them from the end before it knows the index length.
const size_t kTrailerTail = 16;

// gzip header flag bits
const int kFlagHcrc = 2;
const int kFlagExtra = 4;
const int kFlagName = 8;
const int kFlagComment = 16;

// Shifts in one byte at a time, most significant first, so the result does not depend on the
// host's byte order: 0x01 0x02 gives 0x0102. At most 8 bytes fit.
uint64_t load_be(const unsigned char* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Fills from the last byte backwards, taking the low byte of v each time; higher bytes of v that
// do not fit in n are dropped.
void store_be(unsigned char* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = (unsigned char)(v & 0xff);
}

// Length of the gzip member header at p[0..n), or 0 when p does not hold a whole one.
// *extra / *extra_len receive the extra field when there is one.
size_t gzip_header_length(const unsigned char* p, size_t n, const unsigned char** extra, size_t* extra_len)
{
    *extra = nullptr;
    *extra_len = 0;
    // The fixed part is 10 bytes: the two magic bytes, method 8 (deflate) and the flags, of which
    // the top three bits are reserved and must be zero.
    if (n < 10 || p[0] != 31 || p[1] != 139 || p[2] != 8 || p[3] >= 32) return 0;
    int flags = p[3];
    size_t len = 10;
    if (flags & kFlagExtra) {
        if (n < len + 2) return 0;
        // The gzip length field is little-endian, unlike the numbers in the RAZF trailer. With a
        // 7-byte extra field the header so far is 10 + 2 + 7 = 19 bytes.
        size_t xlen = p[10] | (size_t)p[11] << 8;
        if (n < len + 2 + xlen) return 0;
        *extra = p + 12;
        *extra_len = xlen;
        len += 2 + xlen;
    }
    // The name and the comment are zero-terminated and stand in this order, so each one's end
    // gives the start of the next. A missing terminator means the header is not whole.
    for (int flag : {kFlagName, kFlagComment}) {
        if (!(flags & flag)) continue;
        const void* nul = len < n ? std::memchr(p + len, 0, n - len) : nullptr;
        if (nul == nullptr) return 0;
        len = (const unsigned char*)nul - p + 1;
    }
    // The header CRC is only stepped over; its two bytes may lie beyond n, which the final
    // comparison catches.
    if (flags & kFlagHcrc) len += 2;
    return len <= n ? len : 0;
}

}  // namespace

// Block offsets in two levels: a 64-bit base per 131072 entries and a 32-bit distance per entry,
// which saves space over full offsets. Entry 131072, for example, is bin_offsets[1] +
// cell_offsets[131072].
struct razf_index {
    int32_t count = 0;
    int32_t capacity = 0;
    std::vector<uint32_t> cell_offsets;
    std::vector<int64_t> bin_offsets;

    // Compressed offset just after the flush that ends uncompressed block k.
    int64_t entry(int64_t k) const { return bin_offsets[k >> kGroupShift] + cell_offsets[k]; }
};

// State of one open handle, for either direction. The source or out_fd, the zlib stream and the
// index belong to it and are released by razf_close.
struct razf_file {
    char mode = 'r';
    int32_t source_kind = RAZF_SRC_PLAIN;
    remote_file* source = nullptr;  // reading
    int out_fd = -1;                // writing
    z_stream zstream{};
    bool zstream_ready = false;
    razf_index* index = nullptr;
    int64_t bytes_in = 0;   // reading: compressed offset consumed; writing: uncompressed bytes taken
    int64_t bytes_out = 0;  // reading: uncompressed position; writing: compressed bytes produced
    // Compressed offset where the deflate data and its gzip trailer stop and the index begins.
    // fetch_input does not read past it, so index bytes do not reach inflate.
    int64_t data_end = kUnknown;
    int64_t data_size = kUnknown;
    // Set when inflate stopped at a flush while bytes of the finished block may still wait in
    // out_buffer. block_start moves on to next_block_start only once those are consumed.
    int32_t at_block_end = 0;
    int64_t block_start = 0;
    int64_t block_read = 0;
    int64_t next_block_start = 0;
    unsigned char in_buffer[RAZF_BUFFER_SIZE];
    unsigned char out_buffer[RAZF_BUFFER_SIZE];
    int32_t header_size = 0;
    int32_t buffer_pos = 0;
    int32_t buffer_len = 0;
    int32_t inflate_failed = 0;
    int32_t at_eof = 0;
    // Set by read_trailer after the whole trailer has passed its checks; data_size and data_end of
    // a RAZF file are kept only with it.
    int32_t seekable = 0;
    int32_t load_index = 1;

    int64_t source_pos = 0;    // reading: source offset of the next byte fetched into in_buffer
    int64_t stream_base = 0;   // reading: uncompressed position where the current inflate began
    int32_t write_failed = 0;  // writing
    int32_t in_len = 0;        // writing: bytes waiting in in_buffer
    gz_header gzhead{};        // writing: deflate keeps a pointer to it until the header is out
    // The block size goes in high byte first: 32768 is stored as 128, 0. open_reader compares
    // these two bytes before it treats a file as RAZF.
    unsigned char gzextra[7] = {'R', 'A', 'Z', 'F', 1, RAZF_BLOCK_SIZE >> 8, RAZF_BLOCK_SIZE & 0xff};
};

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

int64_t source_read(razf_file* rz, void* buf, int64_t len)
{
    // Counting here keeps source_pos equal to the offset after the last fetched byte, from which
    // compressed positions are derived as source_pos - avail_in.
    int64_t n = knet_read(rz->source, buf, len);
    if (n > 0) rz->source_pos += n;
    return n;
}

bool source_seek(razf_file* rz, int64_t pos)
{
    if (knet_seek(rz->source, pos, SEEK_SET) != 0) return false;
    rz->source_pos = pos;
    return true;
}

// Drops buffered output and the stop flags after the source has moved. Without clearing at_eof and
// inflate_failed, advance would refuse to read at the new position.
void clear_output(razf_file* rz)
{
    rz->buffer_pos = rz->buffer_len = 0;
    rz->at_block_end = 0;
    rz->at_eof = 0;
    rz->inflate_failed = 0;
}

// Tops the compressed input up from the source, never past data_end. Returns false at the end.
bool fetch_input(razf_file* rz)
{
    z_stream& zs = rz->zstream;
    // Moves the unread tail to the front, so that a trailer or header split across two reads
    // becomes contiguous and the space behind it can be refilled.
    if (zs.avail_in > 0 && zs.next_in != rz->in_buffer) {
        std::memmove(rz->in_buffer, zs.next_in, zs.avail_in);
    }
    zs.next_in = rz->in_buffer;
    int64_t room = RAZF_BUFFER_SIZE - (int64_t)zs.avail_in;
    if (rz->data_end != kUnknown) room = std::min(room, rz->data_end - rz->source_pos);
    // No room means a full buffer or that data_end is reached; neither is an error, and input
    // still waiting remains usable.
    if (room <= 0) return zs.avail_in > 0;
    int64_t n = source_read(rz, rz->in_buffer + zs.avail_in, room);
    if (n < 0) {
        rz->inflate_failed = 1;
        return false;
    }
    zs.avail_in += (uInt)n;
    return zs.avail_in > 0;
}

// After the end of a gzip member: skips its 8-byte trailer and starts the next member when one
// follows. Returns false at the end of the data (or when what follows is not gzip).
bool next_member(razf_file* rz)
{
    z_stream& zs = rz->zstream;
    // The 8 trailer bytes may be only partly buffered, so the input is topped up before they are
    // counted.
    fetch_input(rz);
    if (zs.avail_in < 8) {
        // The member's data is whole but its CRC and size were cut off: the file was cut.
        std::fprintf(stderr, "[_razf_read] the gzip data ends without its trailer\n");
        rz->inflate_failed = 1;
        return false;
    }
    // Raw inflate stops right after the deflate data, so the CRC and size have to be stepped over
    // by hand to reach the next header.
    zs.next_in += 8;
    zs.avail_in -= 8;
    fetch_input(rz);
    const unsigned char* extra;
    size_t extra_len;
    size_t hlen = gzip_header_length(zs.next_in, zs.avail_in, &extra, &extra_len);
    if (hlen == 0) return false;
    zs.next_in += hlen;
    zs.avail_in -= (uInt)hlen;
    // inflateReset sets total_out back to zero, so the finished member's length must be added to
    // stream_base first, or the uncompressed position would restart with each member.
    rz->stream_base += zs.total_out;
    inflateReset(&zs);
    return true;
}

// Inflates up to `cap` bytes into dst. Stops at a flush point of a RAZF file (setting
// at_block_end), at the end of the data (at_eof) or at an error (inflate_failed). A flush point
// reached before any byte was produced starts the next block at once.
int64_t inflate_into(razf_file* rz, unsigned char* dst, int64_t cap)
{
    z_stream& zs = rz->zstream;
    zs.next_out = dst;
    zs.avail_out = (uInt)std::min<int64_t>(cap, UINT_MAX);
    while (zs.avail_out > 0) {
        if (zs.avail_in == 0 && !fetch_input(rz)) {
            // A failed source read has already set the flag; the message is meant for input that
            // merely ran out inside the deflate data.
            if (!rz->inflate_failed) {
                std::fprintf(stderr, "[_razf_read] inflate error: %d %s (at %s:%d)\n", Z_BUF_ERROR,
                             "unexpected end of the compressed data", __FILE__, __LINE__);
            }
            rz->inflate_failed = 1;
            break;
        }
        // Z_BLOCK makes inflate return at deflate block boundaries, where data_type tells whether
        // a flush point was reached. Z_NO_FLUSH could run past it unseen.
        int ret = inflate(&zs, Z_BLOCK);
        if (ret == Z_STREAM_END) {
            if (rz->source_kind == RAZF_SRC_RAZF || !next_member(rz)) {
                rz->at_eof = 1;
                break;
            }
            continue;
        }
        // Inflate made no progress because its input ran out, which is not corruption: going round
        // again fetches more or reports the end.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) continue;
        if (ret != Z_OK) {
            std::fprintf(stderr, "[_razf_read] inflate error: %d %s (at %s:%d)\n", ret, zs.msg ? zs.msg : "", __FILE__,
                         __LINE__);
            rz->inflate_failed = 1;
            break;
        }
        // A full flush ends a block byte-aligned at a multiple of the block size.
        if (rz->source_kind == RAZF_SRC_RAZF && (zs.data_type & 128) && !(zs.data_type & 64) &&
            (zs.data_type & 7) == 0 && (rz->stream_base + (int64_t)zs.total_out) % RAZF_BLOCK_SIZE == 0) {
            // Fetched minus unread is the compressed offset just after the flush, the same value
            // the writer stored in the index for this block.
            rz->next_block_start = rz->source_pos - zs.avail_in;
            // Output that fills dst exactly leaves the loop before the flush marker is read, so
            // the marker can show up at the start of the next call. No old bytes are pending then,
            // and the new block can begin immediately.
            if (zs.next_out == dst) {
                rz->block_start = rz->next_block_start;
                rz->block_read = 0;
                continue;
            }
            rz->at_block_end = 1;
            break;
        }
    }
    rz->bytes_in = rz->source_pos - zs.avail_in;
    return zs.next_out - dst;
}

// Fills dst with up to cap bytes from the current position on.
int64_t produce(razf_file* rz, unsigned char* dst, int64_t cap)
{
    if (rz->source_kind != RAZF_SRC_PLAIN) return inflate_into(rz, dst, cap);
    int64_t n = source_read(rz, dst, cap);
    if (n <= 0) {
        // A source error also sets at_eof, so that reading stops, and inflate_failed tells it
        // apart from a true end. A short but positive read is not an end.
        rz->at_eof = 1;
        if (n < 0) rz->inflate_failed = 1;
        return 0;
    }
    return n;
}

// Moves forward by `size` bytes, copying them to `data` unless it is NULL.
int64_t advance(razf_file* rz, unsigned char* data, int64_t size)
{
    int64_t done = 0;
    while (done < size) {
        if (rz->buffer_pos < rz->buffer_len) {
            int64_t n = std::min<int64_t>(size - done, rz->buffer_len - rz->buffer_pos);
            if (data) std::memcpy(data + done, rz->out_buffer + rz->buffer_pos, n);
            rz->buffer_pos += (int32_t)n;
            done += n;
            rz->bytes_out += n;
            rz->block_read += n;
            continue;
        }
        // Reached only with an empty buffer, so the position stays in the old block until its last
        // byte is consumed. After exactly 32768 bytes, block_read can still be 32768 with the old
        // block_start.
        if (rz->at_block_end) {
            rz->at_block_end = 0;
            rz->block_start = rz->next_block_start;
            rz->block_read = 0;
        }
        // Tested after the buffer is drained, so bytes decoded before an error or the end are
        // still delivered.
        if (rz->at_eof || rz->inflate_failed) break;
        int64_t want = size - done;
        // Requests of at least one buffer are produced straight into the caller's memory, saving a
        // copy. A skip has no destination and goes through out_buffer whatever its size.
        if (data && want >= RAZF_BUFFER_SIZE) {
            int64_t n = produce(rz, data + done, want);
            done += n;
            rz->bytes_out += n;
            rz->block_read += n;
        } else {
            rz->buffer_pos = 0;
            rz->buffer_len = (int32_t)produce(rz, rz->out_buffer, RAZF_BUFFER_SIZE);
        }
    }
    return done;
}

// Restarts inflation at compressed offset `start`, which is uncompressed position `pos`.
bool restart_at(razf_file* rz, int64_t start, int64_t pos)
{
    // The source moves first, so a failed seek returns before the decoder state is touched.
    // Starting in mid-stream works because a full flush ends on a byte boundary and later data
    // refers to nothing before it.
    if (!source_seek(rz, start)) return false;
    z_stream& zs = rz->zstream;
    zs.avail_in = 0;
    zs.next_in = rz->in_buffer;
    inflateReset(&zs);
    clear_output(rz);
    // total_out is zero after the reset, so stream_base must carry the position for the block-size
    // test in inflate_into to keep finding flush points.
    rz->stream_base = pos;
    rz->bytes_out = pos;
    rz->bytes_in = start;
    rz->block_start = start;
    rz->block_read = 0;
    return true;
}

// Reads and checks the trailer: the sizes, and with load_index the block index. Any value that
// does not fit the file leaves the handle unseekable (read forward only).
void read_trailer(razf_file* rz)
{
    // Over HTTP the trailer is out of reach: the file is then read forward only, which is no fault.
    if (!knet_can_seek_end(rz->source) || knet_seek(rz->source, -(int64_t)kTrailerTail, SEEK_END) != 0) return;
    int64_t tail_at = knet_tell(rz->source);
    unsigned char tail[kTrailerTail];
    if (knet_read(rz->source, tail, kTrailerTail) != (int64_t)kTrailerTail) return;
    int64_t file_size = tail_at + (int64_t)kTrailerTail;
    int64_t size = (int64_t)load_be(tail, 8);
    int64_t end = (int64_t)load_be(tail + 8, 8);
    if (end < rz->header_size || end > size || end > file_size - (int64_t)kTrailerTail - 4) return;
    // The reads here bypass source_read, so source_pos is stale until open_reader seeks back.
    if (knet_seek(rz->source, end, SEEK_SET) != 0 || knet_tell(rz->source) != end) return;
    unsigned char cnt[4];
    if (knet_read(rz->source, cnt, 4) != 4) return;
    // The cast to int32_t comes first, so a stored count with its top bit set turns negative and
    // is rejected below.
    int64_t count = (int32_t)load_be(cnt, 4);
    if (count < 0 || count > size / RAZF_BLOCK_SIZE) return;
    // One bin more than the full groups, even when the last is empty: 3 entries give 1 bin, 131072
    // entries give 2.
    int64_t bins = (count >> kGroupShift) + 1;
    // The layout must fill the file exactly. For 3 entries that is end + 4 + 8 + 12 + 16 bytes;
    // this also bounds the allocation below by the real file size.
    if (end + 4 + bins * 8 + count * 4 + (int64_t)kTrailerTail != file_size) return;
    if (rz->load_index) {
        std::vector<unsigned char> raw(bins * 8 + count * 4);
        if (knet_read(rz->source, raw.data(), (int64_t)raw.size()) != (int64_t)raw.size()) return;
        auto* idx = new razf_index;
        idx->count = idx->capacity = (int32_t)count;
        idx->bin_offsets.resize(bins);
        idx->cell_offsets.resize(count);
        for (int64_t i = 0; i < bins; ++i) idx->bin_offsets[i] = (int64_t)load_be(&raw[i * 8], 8);
        for (int64_t i = 0; i < count; ++i) idx->cell_offsets[i] = (uint32_t)load_be(&raw[bins * 8 + i * 4], 4);
        // Entries may not go backwards or leave the range from header_size to end. razf_jump's
        // binary search depends on that order.
        int64_t prev = rz->header_size;
        for (int64_t k = 0; k < count; ++k) {
            int64_t off = idx->entry(k);
            if (off < prev || off > end) {
                delete idx;
                return;
            }
            prev = off;
        }
        rz->index = idx;
    }
    // Set together and last, so an early return above leaves the sizes unknown and the handle
    // unseekable.
    rz->data_size = size;
    rz->data_end = end;
    rz->seekable = 1;
}

razf_file* open_reader(const char* path, int load_index)
{
    remote_file* src = knet_open(path, "r");
    if (src == nullptr) {
        std::fprintf(stderr, "[_razf_open] fail to open %s\n", path);
        return nullptr;
    }
    auto* rz = new razf_file;
    rz->mode = 'r';
    rz->source = src;
    rz->load_index = load_index;
    int64_t n = source_read(rz, rz->in_buffer, RAZF_BUFFER_SIZE);
    // A source that cannot be read at all (a directory, say) must not pass for an empty file.
    const bool unreadable = n < 0;
    if (unreadable) n = 0;
    const unsigned char* extra;
    size_t extra_len;
    size_t hlen = gzip_header_length(rz->in_buffer, (size_t)n, &extra, &extra_len);
    if (hlen == 0) {
        // Plain: what was read becomes the first output.
        rz->source_kind = RAZF_SRC_PLAIN;
        // The bytes read for detection are already gone from the source, so they have to be served
        // from out_buffer before the next read.
        std::memcpy(rz->out_buffer, rz->in_buffer, n);
        rz->buffer_len = (int32_t)n;
        rz->bytes_out = 0;
        rz->at_eof = n == 0;
        rz->inflate_failed = unreadable;
        return rz;
    }
    rz->source_kind = RAZF_SRC_GZIP;
    rz->header_size = (int32_t)hlen;
    if (extra_len > 6 && std::memcmp(extra, "RAZF", 4) == 0) {
        if (extra[5] == (RAZF_BLOCK_SIZE >> 8) && extra[6] == (RAZF_BLOCK_SIZE & 0xff)) {
            rz->source_kind = RAZF_SRC_RAZF;
        } else {
            std::fprintf(stderr, " -- WARNING: RZ_BLOCK_SIZE is not %d, treat source as gz file.  in %s -- %s:%d --\n",
                         RAZF_BLOCK_SIZE, "razf_open_r", "razf", __LINE__);
        }
    }
    z_stream& zs = rz->zstream;
    // Negative window bits select raw deflate: the header was parsed here, and a restart at a
    // flush point has no gzip header to offer.
    if (inflateInit2(&zs, -15) != Z_OK) {
        knet_close(src);
        delete rz;
        return nullptr;
    }
    rz->zstream_ready = true;
    if (rz->source_kind == RAZF_SRC_RAZF) {
        read_trailer(rz);
        // read_trailer moved the source. The first n bytes are still in in_buffer, so fetching
        // must resume right behind them.
        if (!source_seek(rz, n)) rz->seekable = 0;
        if (!rz->seekable) {
            delete rz->index;
            rz->index = nullptr;
            rz->data_end = rz->data_size = kUnknown;
        }
    }
    // In a small file the first read may already include the index; cutting at data_end keeps it
    // away from inflate. With data_end 1000 and a 19-byte header, 981 bytes are handed over.
    int64_t usable = rz->data_end != kUnknown ? std::min<int64_t>(n, rz->data_end) : n;
    zs.next_in = rz->in_buffer + hlen;
    zs.avail_in = (uInt)std::max<int64_t>(0, usable - (int64_t)hlen);
    rz->block_start = rz->header_size;
    rz->bytes_in = rz->header_size;
    return rz;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool write_all(razf_file* rz, const unsigned char* p, size_t n)
{
    // write may accept only part of the data, so the loop continues with the rest and retries
    // after a signal. A failure is sticky and blocks later writes.
    while (n > 0 && !rz->write_failed) {
        ssize_t w = ::write(rz->out_fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            rz->write_failed = 1;
            break;
        }
        p += w;
        n -= (size_t)w;
    }
    return !rz->write_failed;
}

// Runs deflate over the waiting input with `flush`, writing everything it produces.
void deflate_pending(razf_file* rz, int flush)
{
    z_stream& zs = rz->zstream;
    zs.next_in = rz->in_buffer;
    zs.avail_in = (uInt)rz->in_len;
    for (;;) {
        zs.next_out = rz->out_buffer;
        zs.avail_out = RAZF_BUFFER_SIZE;
        int ret = deflate(&zs, flush);
        if (ret == Z_STREAM_ERROR) {
            rz->write_failed = 1;
            return;
        }
        size_t produced = RAZF_BUFFER_SIZE - zs.avail_out;
        if (!write_all(rz, rz->out_buffer, produced)) return;
        rz->bytes_out += (int64_t)produced;
        // A finish is complete only at Z_STREAM_END. Other flushes are done once the input is used
        // up and output space is left over; a full output buffer may mean deflate still holds
        // more.
        if (flush == Z_FINISH ? ret == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0)) break;
    }
    rz->in_len = 0;
}

void index_append(razf_index* idx, int64_t offset)
{
    if (idx->count == idx->capacity) {
        idx->capacity = (int32_t)(idx->capacity * 1.5 + 2);
        idx->cell_offsets.reserve(idx->capacity);
    }
    int64_t group = idx->count >> kGroupShift;
    // The first entry of a group supplies its base, so its own cell is 0. Flushes at 9000 and
    // 17500 give bin 9000 with cells 0 and 8500.
    if ((int64_t)idx->bin_offsets.size() <= group) idx->bin_offsets.push_back(offset);
    idx->cell_offsets.push_back((uint32_t)(offset - idx->bin_offsets[group]));
    ++idx->count;
}

int close_writer(razf_file* rz)
{
    // Must come before the index is laid out: it brings bytes_out to the end of the gzip trailer,
    // which is the data_end value stored below.
    deflate_pending(rz, Z_FINISH);
    deflateEnd(&rz->zstream);
    razf_index* idx = rz->index;
    // With a count that is a multiple of 131072, zero included, the last bin has no entry. It is
    // padded with the data end, since the reader expects this many bins.
    int64_t bins = (idx->count >> kGroupShift) + 1;
    while ((int64_t)idx->bin_offsets.size() < bins) idx->bin_offsets.push_back(rz->bytes_out);
    std::vector<unsigned char> t(4 + bins * 8 + (size_t)idx->count * 4 + kTrailerTail);
    unsigned char* p = t.data();
    store_be(p, (uint32_t)idx->count, 4);
    p += 4;
    for (int64_t i = 0; i < bins; ++i, p += 8) store_be(p, (uint64_t)idx->bin_offsets[i], 8);
    for (int32_t i = 0; i < idx->count; ++i, p += 4) store_be(p, idx->cell_offsets[i], 4);
    store_be(p, (uint64_t)rz->bytes_in, 8);
    store_be(p + 8, (uint64_t)rz->bytes_out, 8);
    write_all(rz, t.data(), t.size());
    // close can report a delayed write error, so its result counts towards the return value.
    if (::close(rz->out_fd) != 0) rz->write_failed = 1;
    return rz->write_failed ? -1 : 0;
}

}  // namespace

razf_file* razf_dopen(int fd, const char* mode)
{
    if (std::strchr(mode, 'r')) {
        std::fprintf(stderr, "[razf_dopen] implement me\n");
        return nullptr;
    }
    if (!std::strchr(mode, 'w')) return nullptr;
    auto* rz = new razf_file;
    rz->mode = 'w';
    rz->out_fd = fd;
    rz->index = new razf_index;
    z_stream& zs = rz->zstream;
    // Window bits 31: deflate writes the gzip wrapper, with our extra field in its header.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete rz->index;
        delete rz;
        return nullptr;
    }
    gz_header& header = rz->gzhead;
    header.os = 3;
    header.extra = rz->gzextra;
    header.extra_len = sizeof rz->gzextra;
    // Has to precede the first deflate call, which emits the header.
    deflateSetHeader(&zs, &header);
    rz->zstream_ready = true;
    rz->header_size = 10 + 2 + (int32_t)sizeof rz->gzextra;
    return rz;
}

razf_file* razf_dopen2(int, const char*)
{
    std::fprintf(stderr, "[razf_dopen2] implement me\n");
    return nullptr;
}

razf_file* razf_open(const char* path, const char* mode)
{
    if (std::strchr(mode, 'r')) return open_reader(path, 1);
    if (!std::strchr(mode, 'w')) return nullptr;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return nullptr;
    razf_file* rz = razf_dopen(fd, "w");
    // On failure razf_dopen leaves the descriptor open, so it is closed here.
    if (rz == nullptr) ::close(fd);
    return rz;
}

razf_file* razf_open2(const char* path, const char* mode)
{
    if (!std::strchr(mode, 'r')) return nullptr;
    return open_reader(path, 0);
}

int razf_source_kind(const razf_file* rz) { return rz->source_kind; }

int razf_failed(const razf_file* rz) { return rz->mode == 'r' && rz->inflate_failed ? 1 : 0; }

int razf_read(razf_file* rz, void* data, int size)
{
    if (rz->mode != 'r') return -1;
    if (size <= 0) return 0;
    return (int)advance(rz, (unsigned char*)data, size);
}

void razf_skip(razf_file* rz, int size)
{
    if (rz->mode == 'r' && size > 0) advance(rz, nullptr, size);
}

int64_t razf_seek(razf_file* rz, int64_t pos, int whence)
{
    if (rz->mode != 'r') return -1;
    int64_t cur = rz->bytes_out;
    if (whence == SEEK_CUR) {
        // Saturates instead of overflowing; a target that far ahead then means as far as the data
        // goes.
        pos = pos > INT64_MAX - cur ? INT64_MAX : pos + cur;
    } else if (whence == SEEK_END) {
        if (rz->source_kind == RAZF_SRC_PLAIN) {
            int64_t u, c;
            if (!razf_get_data_size(rz, &u, &c)) return cur;
            pos += u;
        } else {
            // For gzip, data_size is kUnknown, so seeking to the end aims at INT64_MAX and skips
            // until the data stops.
            pos = pos > INT64_MAX - rz->data_size ? INT64_MAX : pos + rz->data_size;
        }
    } else if (whence != SEEK_SET) {
        return cur;
    }
    if (pos < 0 || pos == cur) return cur;
    // Inside what is buffered: no source access at all.
    int64_t base = cur - rz->buffer_pos;
    if (pos >= base && pos <= base + rz->buffer_len) {
        rz->buffer_pos = (int32_t)(pos - base);
        rz->block_read += pos - cur;
        rz->bytes_out = pos;
        return pos;
    }
    if (rz->source_kind == RAZF_SRC_PLAIN) {
        if (!source_seek(rz, pos)) return cur;
        clear_output(rz);
        rz->bytes_out = pos;
        return pos;
    }
    if (rz->source_kind == RAZF_SRC_RAZF && pos > rz->data_size) return cur;
    if (rz->index != nullptr) {
        int64_t block = pos / RAZF_BLOCK_SIZE;
        // A forward move inside the current block needs no restart; skipping from here is shorter
        // than inflating the block again.
        if (pos < cur || block != cur / RAZF_BLOCK_SIZE) {
            block = std::min<int64_t>(block, rz->index->count);
            // Entry k marks the end of block k, so block b starts at entry b - 1. Position 70000
            // lies in block 2: restart at entry(1), which is 65536, then skip 4464 bytes.
            int64_t start = block == 0 ? rz->header_size : rz->index->entry(block - 1);
            if (!restart_at(rz, start, block * RAZF_BLOCK_SIZE)) return cur;
        }
    } else if (pos < cur) {
        // A gzip stream can only be read forward: go back to its start.
        if (!restart_at(rz, rz->header_size, 0)) return cur;
    }
    while (rz->bytes_out < pos && !rz->at_eof && !rz->inflate_failed) {
        // Stops when no byte was gained, so a target beyond the data ends the loop and the
        // position actually reached is returned.
        if (advance(rz, nullptr, std::min<int64_t>(pos - rz->bytes_out, INT_MAX)) == 0) break;
    }
    return rz->bytes_out;
}

// Block start 9000 with 100 bytes read gives 9000 * 65536 + 100 = 589824100. A full block's 32768
// still fits the low 16 bits.
int64_t razf_tell2(const razf_file* rz) { return rz->block_start << 16 | (rz->block_read & 0xffff); }

int razf_jump(razf_file* rz, int64_t block_start, int offset)
{
    if (rz->mode != 'r' || rz->source_kind != RAZF_SRC_RAZF || rz->index == nullptr || offset < 0) return -1;
    if (block_start == 0) block_start = rz->header_size;
    // Within the current block a forward offset is reached by skipping alone; going back needs a
    // restart.
    if (block_start != rz->block_start || offset < rz->block_read) {
        int64_t pos;
        if (block_start == rz->header_size) {
            pos = 0;
        } else {
            const razf_index* idx = rz->index;
            int64_t lo = 0, hi = idx->count;
            // Finds the first entry not below block_start; the equality test after the loop
            // rejects offsets that fall between two block starts.
            while (lo < hi) {
                int64_t mid = (lo + hi) / 2;
                if (idx->entry(mid) < block_start)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo == idx->count || idx->entry(lo) != block_start) return -1;
            // Entry lo ends block lo, so the data at that offset belongs to block lo + 1.
            pos = (lo + 1) * RAZF_BLOCK_SIZE;
        }
        if (!restart_at(rz, block_start, pos)) return -1;
    }
    if (offset > rz->block_read) advance(rz, nullptr, offset - rz->block_read);
    return (int)rz->block_read;
}

int64_t razf_seek2(razf_file* rz, uint64_t voffset, int whence)
{
    if (whence != SEEK_SET) return -1;
    if (razf_jump(rz, (int64_t)(voffset >> 16), (int)(voffset & 0xffff)) < 0) return -1;
    return rz->block_start;
}

int razf_get_data_size(razf_file* rz, int64_t* u_size, int64_t* c_size)
{
    if (rz->mode != 'r') return 0;
    if (rz->source_kind == RAZF_SRC_RAZF) {
        if (!rz->seekable) return 0;
        *u_size = rz->data_size;
        *c_size = rz->data_end;
        return 1;
    }
    if (rz->source_kind != RAZF_SRC_PLAIN) return 0;
    if (rz->data_size == kUnknown) {
        int64_t here = knet_tell(rz->source);
        if (!knet_can_seek_end(rz->source) || knet_seek(rz->source, 0, SEEK_END) != 0) return 0;
        int64_t size = knet_tell(rz->source);
        // Puts the source back where reading left it; source_pos was not changed, so the two agree
        // again. The size is then cached for later calls.
        if (knet_seek(rz->source, here, SEEK_SET) != 0) return 0;
        rz->data_size = rz->data_end = size;
    }
    *u_size = *c_size = rz->data_size;
    return 1;
}

int razf_write(razf_file* rz, const void* data, int size)
{
    if (rz->mode != 'w' || rz->write_failed || size < 0) return -1;
    const unsigned char* p = (const unsigned char*)data;
    int left = size;
    while (left > 0) {
        // Input is cut at block boundaries, so a flush falls exactly on a multiple of 32768: at
        // 32700 bytes taken, at most 68 more go in before it.
        int64_t to_flush = RAZF_BLOCK_SIZE - rz->bytes_in % RAZF_BLOCK_SIZE;
        int n = (int)std::min<int64_t>({(int64_t)left, RAZF_BUFFER_SIZE - rz->in_len, to_flush});
        std::memcpy(rz->in_buffer + rz->in_len, p, n);
        rz->in_len += n;
        rz->bytes_in += n;
        p += n;
        left -= n;
        bool block_done = rz->bytes_in % RAZF_BLOCK_SIZE == 0;
        if (rz->in_len == RAZF_BUFFER_SIZE || block_done) deflate_pending(rz, Z_NO_FLUSH);
        if (block_done) {
            deflate_pending(rz, Z_FULL_FLUSH);
            // Recorded after the flush output is written, so bytes_out is the offset where the
            // next block's data starts. A final partial block gets no entry.
            index_append(rz->index, rz->bytes_out);
        }
        if (rz->write_failed) return -1;
    }
    return size;
}

int razf_close(razf_file* rz)
{
    if (rz == nullptr) return 0;
    int ret = 0;
    if (rz->mode == 'w') {
        ret = close_writer(rz);
    } else {
        // Plain files never set up inflate, so there is no zlib state to release for them.
        if (rz->zstream_ready) inflateEnd(&rz->zstream);
        knet_close(rz->source);
    }
    delete rz->index;
    delete rz;
    return ret;
}
