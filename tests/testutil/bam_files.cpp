/*
 * Converts between SAM text, BAM files and the BGZF blocks that hold them, using both the
 * library's own reader and writer and plain byte arithmetic. The path-based functions open, loop
 * and close in one call, so no state is left between calls. The byte-based ones work on strings in
 * memory: whole compressed files can be cut into blocks, while inflated content can be measured
 * for its header length. A failure prints a message and aborts the process, so callers get no
 * error value to check.
 */
#include "testutil/bam_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "bam/bgzf.h"
#include "bam/sam.h"
#include "testutil/scratch_dir.h"

namespace {

// Being noreturn, it lets callers use a pointer straight after the check that rejects null.
[[noreturn]] void fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    std::abort();
}

// Assembles a little-endian number byte by byte, so host byte order and alignment do not matter:
// 1b 00 00 00 gives 27. The caller must ensure that four bytes exist at `at`.
uint32_t le32(const std::string& s, size_t at)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

void sam_text_to_bam(const std::string& sam, const std::string& path)
{
    // The reader takes a path, so the text goes through a scratch file beside the output. It is
    // removed only on success; an abort leaves it in place.
    std::string sam_path = path + ".in.sam";
    write_file(sam_path, sam);
    samfile* in = samopen(sam_path.c_str(), "r", nullptr);
    if (!in || !in->header) fail("cannot read SAM", sam_path);
    samfile* out = samopen(path.c_str(), "wb", in->header);
    if (!out) fail("cannot write BAM", path);
    bam1* b = bam_new1();
    int r;
    while ((r = samread(in, b)) >= 0)
        if (samwrite(out, b) < 0) fail("cannot write BAM", path);
    // The loop ends on any negative result: -1 is the normal end of input, anything lower a read
    // error.
    if (r < -1) fail("cannot read SAM", sam_path);
    bam_free1(b);
    samclose(in);
    // The close result counts as well, since output still buffered may only reach the file here.
    if (samclose(out) != 0) fail("cannot write BAM", path);
    std::remove(sam_path.c_str());
}

std::string bam_to_sam_text(const std::string& path, bool cut_short_ok)
{
    samfile* in = samopen(path.c_str(), "rb", nullptr);
    if (!in || !in->header) fail("cannot read BAM", path);
    std::string text(in->header->text ? in->header->text : "", in->header->l_text);
    bam1* b = bam_new1();
    int r;
    while ((r = samread(in, b)) >= 0) {
        char* line = bam_format1(in->header, b);
        text += line;
        text += '\n';
        std::free(line);
    }
    // `cut_short_ok` forgives every result below -1, so the records gathered so far are returned.
    if (r < -1 && !cut_short_ok) fail("truncated BAM", path);
    bam_free1(b);
    samclose(in);
    return text;
}

std::string bgzf_content(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) fail("cannot open", path);
    std::string out;
    std::vector<char> buf(1 << 16);
    int64_t n;
    while ((n = bgzf_read(fp, buf.data(), (int64_t)buf.size())) > 0) out.append(buf.data(), (size_t)n);
    // Zero ends the loop as end of data, while a negative count means a block could not be read or
    // inflated.
    if (n < 0) fail("damaged BGZF", path);
    bgzf_close(fp);
    return out;
}

std::vector<std::string> bgzf_raw_blocks(const std::string& bytes)
{
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < bytes.size()) {
        // 18 bytes reach just past the size field at offsets 16 and 17, so this check must precede
        // reading it.
        if (bytes.size() - at < 18 || (unsigned char)bytes[at] != 0x1f || (unsigned char)bytes[at + 1] != 0x8b)
            fail("not a BGZF block at offset", std::to_string(at));
        // The field stores the block's total size minus one, low byte first: 1b 00 means 27 + 1 =
        // 28 bytes. The added one also keeps `len` above zero, so the loop always advances.
        size_t len = ((unsigned char)bytes[at + 16] | (unsigned char)bytes[at + 17] << 8) + 1u;
        if (at + len > bytes.size()) fail("cut-short BGZF block at offset", std::to_string(at));
        blocks.push_back(bytes.substr(at, len));
        at += len;
    }
    return blocks;
}

// The last four bytes of a block hold its uncompressed size. The length test comes first so that
// the subtraction cannot wrap.
bool bgzf_block_is_empty(const std::string& block) { return block.size() >= 28 && le32(block, block.size() - 4) == 0; }

std::string bgzf_block_of(const std::string& data, int level)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Window bits of -15 request raw deflate data without zlib's own header and trailer, because
    // the gzip wrapping is added by hand below.
    if (data.size() > 0xff00 || deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("cannot deflate", std::to_string(data.size()) + " bytes");
    std::string deflated(deflateBound(&zs, (uLong)data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = (uInt)data.size();
    zs.next_out = reinterpret_cast<Bytef*>(&deflated[0]);
    zs.avail_out = (uInt)deflated.size();
    const int r = deflate(&zs, Z_FINISH);
    deflated.resize(deflated.size() - zs.avail_out);
    deflateEnd(&zs);
    // The 26 bytes are 18 of header plus 8 of checksum and length. The size field has 16 bits and
    // stores size minus one, so 65536 is the largest total it can express.
    if (r != Z_STREAM_END || deflated.size() + 26 > 65536)
        fail("cannot deflate", std::to_string(data.size()) + " bytes");
    auto put = [](std::string& s, uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) s += (char)(v >> 8 * k & 0xff);
    };
    // The explicit length 16 is needed because the literal contains NUL bytes, at which a plain C
    // string would end.
    std::string block("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
    // Empty data at level 0 deflates to a 5-byte stored block, so 5 + 26 - 1 = 30 is written for a
    // 31-byte block.
    put(block, (uint32_t)(deflated.size() + 26 - 1), 2);
    block += deflated;
    // Checksum and length both describe the uncompressed data, not the deflated bytes.
    put(block, (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(data.data()), (uInt)data.size()), 4);
    put(block, (uint32_t)data.size(), 4);
    return block;
}

bool ends_with_eof_block(const std::string& bytes)
{
    return bytes.size() >= 28 && std::memcmp(bytes.data() + bytes.size() - 28, bgzf_eof_block, 28) == 0;
}

// Walks the length fields, so `c` must hold the complete header. With no text and one reference
// whose name takes 5 bytes including its NUL, the count is at 8, the reference at 12, and the
// result is 12 + 4 + 5 + 4 = 25.
size_t bam_content_header_length(const std::string& c)
{
    size_t at = 8 + le32(c, 4);
    uint32_t n_ref = le32(c, at);
    at += 4;
    for (uint32_t k = 0; k < n_ref; ++k) at += 4 + le32(c, at) + 4;
    return at;
}

void bam_reblock(const std::string& in_path, const std::string& out_path)
{
    std::string content = bgzf_content(in_path);
    bgzf_stream* fp = bgzf_open(out_path.c_str(), "w");
    // One write covers header and records with no flush between them, which lets them share a
    // block.
    if (!fp || bgzf_write(fp, content.data(), (int64_t)content.size()) != (int64_t)content.size() ||
        bgzf_close(fp) != 0)
        fail("cannot write", out_path);
}
