// BGZF throughput: writing at the default level with 1, 2, 4 and 8 threads, reading with one
// thread, and the raw codec (libdeflate) on the very same blocks for comparison.
// Payload: generated BAM-like records (binary core, names, CIGAR, packed bases, qualities).
// Usage: bgzf_bench [megabytes]   (default 256; scratch file in $BENCH_DIR or /tmp)

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

// Builds a repeatable payload in memory, writes it through the BGZF stream at several thread
// counts, then times reading it back against libdeflate working alone. The one-thread output is
// kept as the reference: the wider runs must match it byte for byte, and its block headers supply
// the offsets for the raw inflate loop. The order therefore matters: the one-thread write comes
// first, and the scratch file has to last until the reads are done.
void put32(std::string& s, uint32_t v)
{
    // Low byte first, as BAM stores integers: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// Records shaped like BAM: block size, core fields, read name, CIGAR, 4-bit bases, qualities
// drawn from a skewed alphabet, and an aux tag.
std::string make_payload(size_t bytes)
{
    // The fixed seed yields the same payload on each run of a given size, so figures from separate
    // runs can be compared.
    std::mt19937 rng(42);
    std::string s;
    s.reserve(bytes + 1024);
    uint32_t pos = 10000;
    uint64_t n = 0;
    while (s.size() < bytes) {
        const int len = 100;
        std::string name = "SRR062634." + std::to_string(++n);
        std::string rec;
        put32(rec, 0);  // ref id
        pos += rng() % 30;
        put32(rec, pos);  // pos
        // The stored name length counts the NUL appended below: "SRR062634.1" has 11 characters
        // and is recorded as 12.
        put32(rec, (4680u << 16) | (60u << 8) | static_cast<uint32_t>(name.size() + 1));
        put32(rec, (static_cast<uint32_t>((rng() % 4) ? 99 : 147) << 16) | 1u);  // flag, n_cigar
        put32(rec, len);                                                         // l_seq
        put32(rec, 0);                                                           // mate ref
        put32(rec, pos + 200 + rng() % 50);                                      // mate pos
        put32(rec, 300);                                                         // insert size
        rec += name;
        rec += '\0';
        put32(rec, static_cast<uint32_t>(len) << 4);  // 100M
        for (int i = 0; i < len / 2; ++i) {
            static const uint8_t codes[4] = {1, 2, 4, 8};
            // Two bases share a byte, the first in the high nibble: codes 1 and 8 give 0x18.
            rec += static_cast<char>(codes[rng() % 4] << 4 | codes[rng() % 4]);
        }
        int q = 35;
        for (int i = 0; i < len; ++i) {
            int r = static_cast<int>(rng() % 16);
            // Of 16 possible draws, 10 keep the quality, 3 lower it by 3 and 3 raise it by 2,
            // within 2 to 41. The runs of equal values compress better than independent draws
            // would.
            q = r < 10 ? q : (r < 13 ? std::max(2, q - 3) : std::min(41, q + 2));
            rec += static_cast<char>(q);
        }
        rec += "NMC";
        rec += static_cast<char>(rng() % 3);
        std::string block;
        // The size prefix does not count itself. The first record has 32 core bytes, 12 of name, 4
        // of CIGAR, 50 of bases, 100 of qualities and 4 of tag: 202 is stored and 206 bytes are
        // appended.
        put32(block, static_cast<uint32_t>(rec.size()));
        s += block;
        s += rec;
    }
    // The loop may overshoot by part of a record, so the tail is cut to give exactly the requested
    // size.
    s.resize(bytes);
    return s;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double write_file(const std::string& path, const std::string& data, int threads)
{
    double t0 = bench_now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (threads > 1) bgzf_mt(fp, threads, BGZF_MT_SUB_BLOCKS);
    // records of about 200 bytes, each kept whole inside one block as the BAM writer does
    const size_t piece = 4096;
    for (size_t i = 0; i < data.size(); i += piece) {
        size_t n = std::min(piece, data.size() - i);
        // Comes before the write and is told the size of the coming piece, so that a block without
        // room for it can be ended first.
        bgzf_flush_try(fp, static_cast<int64_t>(n));
        bgzf_write(fp, data.data() + i, static_cast<int64_t>(n));
    }
    // Closing stays inside the timed span because data still buffered is only written out here.
    if (bgzf_close(fp) != 0) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
    }
    return bench_now() - t0;
}

// Returns the wall time from open to close. The loop ends on end of file and on a read error
// alike; the total tells them apart, since a short count ends the program.
double read_file(const std::string& path, size_t expect)
{
    double t0 = bench_now();
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    for (int64_t n; (n = bgzf_read(fp, buf.data(), static_cast<int64_t>(buf.size()))) > 0;)
        total += static_cast<size_t>(n);
    bgzf_close(fp);
    double t = bench_now() - t0;
    if (total != expect) {
        std::fprintf(stderr, "read %zu bytes, expected %zu\n", total, expect);
        std::exit(1);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mb = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
    std::string path = bench_path("bgzf_bench.bgzf");
    std::string data = make_payload(mb << 20);
    // The argument counts units of 2^20 bytes but rates use 10^6, so the default 256 is printed as
    // 268.4 MB.
    const double size_mb = static_cast<double>(data.size()) / 1e6;
    std::printf("payload: %.1f MB of BAM-like records, default level\n", size_mb);
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = "";
        if (std::fgets(load, sizeof load, f)) std::printf("load average before the run: %s", load);
        std::fclose(f);
    }

    std::string reference;
    double w1 = 0;
    // Width 1 has to stay first: it sets the reference output and the base time that the later
    // widths are compared with.
    for (int threads : {1, 2, 4, 8}) {
        double best = 1e30, cores = 0;
        for (int rep = 0; rep < (threads == 1 ? 1 : 2); ++rep) {
            double c0 = bench_cpu_seconds();
            double t = write_file(path, data, threads);
            if (t < best) {
                best = t;
                // CPU seconds over wall seconds of the fastest run: 4 CPU seconds in 1.25 s of
                // wall time means 3.2 cores busy.
                cores = (bench_cpu_seconds() - c0) / t;
            }
        }
        std::string file = slurp(path);
        if (threads == 1) {
            reference = file;
            w1 = best;
        } else if (file != reference) {
            std::fprintf(stderr, "output with %d threads differs from the single-threaded output\n", threads);
            return 1;
        }
        std::printf("write  %d thread%s  %8.1f MB/s  (%.2fx of 1 thread; %.1f cores busy on average)\n", threads,
                    threads == 1 ? " " : "s", size_mb / best, w1 / best, cores);
    }
    std::printf("compressed: %.1f MB (ratio %.2f)\n", reference.size() / 1e6, data.size() / (double)reference.size());

    // the blocks of the file, for the raw codec
    struct Block {
        size_t pos, len;
        uint32_t isize;
    };
    // Holds offsets into the reference string, not copies, so that string must stay unchanged
    // while the list is in use.
    std::vector<Block> blocks;
    for (size_t pos = 0; pos + 18 <= reference.size();) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(reference.data()) + pos;
        // A BGZF header stores the block's total length less one in bytes 16 and 17, low byte
        // first: 1B 00 means 28 bytes.
        size_t len = static_cast<size_t>(p[16] | p[17] << 8) + 1;
        uint32_t isize = p[len - 4] | p[len - 3] << 8 | p[len - 2] << 16 | static_cast<uint32_t>(p[len - 1]) << 24;
        blocks.push_back({pos, len, isize});
        pos += len;
    }

    double read_best = 1e30;
    // The file on disk comes from the last 8-thread run, which the comparison above has shown
    // equal to the reference.
    for (int rep = 0; rep < 3; ++rep) read_best = std::min(read_best, read_file(path, data.size()));

    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out(65536);
    double inflate_best = 1e30, inflate_crc_best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        for (int with_crc = 0; with_crc < 2; ++with_crc) {
            double t0 = bench_now();
            uint32_t sink = 0;
            for (const Block& b : blocks) {
                size_t got = 0;
                // Skips the 18-byte header and leaves out the 8-byte trailer (CRC and length),
                // hence 26 bytes less than the block.
                libdeflate_deflate_decompress(d, reference.data() + b.pos + 18, b.len - 26, out.data(), out.size(),
                                              &got);
                if (with_crc) sink ^= libdeflate_crc32(0, out.data(), got);
            }
            double t = bench_now() - t0;
            // Gives the checksums a visible use, so the work behind them cannot be discarded as
            // dead.
            if (sink == 0x12345678) std::printf(" ");
            if (with_crc)
                inflate_crc_best = std::min(inflate_crc_best, t);
            else
                inflate_best = std::min(inflate_best, t);
        }
    }
    libdeflate_free_decompressor(d);

    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::vector<uint8_t> cbuf(65536);
    double t0 = bench_now();
    // Cuts the payload directly into full-size blocks; the last takes whatever remains.
    for (size_t i = 0; i < data.size(); i += BGZF_BLOCK_SIZE) {
        size_t n = std::min<size_t>(BGZF_BLOCK_SIZE, data.size() - i);
        libdeflate_deflate_compress(c, data.data() + i, n, cbuf.data(), cbuf.size());
        libdeflate_crc32(0, data.data() + i, n);
    }
    double deflate_t = bench_now() - t0;
    libdeflate_free_compressor(c);

    std::printf("raw deflate + crc32, 1 thread   %8.1f MB/s\n", size_mb / deflate_t);
    std::printf("read   1 thread   %8.1f MB/s\n", size_mb / read_best);
    // Speed is the inverse of time, so the share is raw time over read time: 0.5 s against 0.8 s
    // is 62.5%.
    std::printf("raw inflate            %8.1f MB/s  (read reaches %.1f%% of it)\n", size_mb / inflate_best,
                100.0 * inflate_best / read_best);
    std::printf("raw inflate + crc32    %8.1f MB/s  (read reaches %.1f%% of it)\n", size_mb / inflate_crc_best,
                100.0 * inflate_crc_best / read_best);
    std::remove(path.c_str());
    return 0;
}
