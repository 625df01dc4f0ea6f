// read_threads_bench [records]: what the -@ threads gain when view, sort and merge read BAM, on a
// generated coordinate-sorted file of paired 100-base reads that compresses as aligner output
// does (10,000,000 records by default; the bytes per record are printed), next to the codec
// alone:
//   - raw inflate with CRC-32 (libdeflate, nothing else) of the file's very blocks, with 1 and
//     with 8 threads (the 1-thread rate is printed);
//   - view -c without threads, with -@ 2 and with -@ 8; targets: -@ 8 within 1.3x of the
//     8-thread inflate with its peak memory under 64 MiB, -@ 2 at most 0.6 of no threads;
//   - view, BAM to SAM (to /dev/null), with and without -@ 8; target: -@ 8 at most 0.5 of it;
//     and -@ 8 again from four names of the input, 16 bytes apart in length: a longer name
//     moves what the run allocates after it along, so that the four put the threads' buffers at
//     each of the four places within a cache line that the allocator gives. Targets: the slowest
//     at most 0.5 of no threads, and within 1.1x of the fastest (the speed does not hang on where
//     the buffers fall); the rates in records per second are printed;
//   - sort to standard output (-o) with -@ 8 and with one thread, within the same 512 MiB (so
//     that both write and merge temporary files);
//   - merge -u of the file cut into 100 sorted pieces (to /dev/null), with and without -@ 8;
//     target: faster;
//   - view -b -@ 8 and sort -o -@ 8 again under an address-space limit of 16 GB, which leaves
//     room to spare; target: as fast as without a limit (at most 1.05x);
//   - view -b -@ 8 of a file of one record, against no threads; target: peak under 16 MB;
//   - view -b (to /dev/null) with and without -@ 8, next to eight threads compressing (libdeflate,
//     with CRC-32, nothing else) the very blocks view -b writes, at its level; target: -@ 8
//     within 1.15x of them.
//   - view -b of SAM text (the file's first tenth) and merge of the 100 pieces to compressed
//     BAM (to /dev/null), with and without -@ 8: both read and write in one thread while the
//     compressing threads work; target: -@ 8 faster, and with $CORVANE_BASELINE no slower than
//     the baseline's.
// With $CORVANE_BASELINE naming a Corvane executable built before the read-ahead, every command
// runs with it too, and the ratio to it is printed: target sort -@ 8 at least 1.3x faster than
// the baseline's, and the runs without threads the same within noise; with an earlier build of
// the threaded SAM output as baseline, the slowest of the four -@ 8 SAM runs is held to at most
// the baseline's slowest.
// Each figure is the best of three runs. The figures depend on the machine's load: the cores a
// step kept busy (CPU / wall) are printed beside it.
#include <libdeflate.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "bench_util.h"

namespace {

struct raw_block {
    size_t pos, len;
};

// The blocks of a BGZF file held in memory, from their size fields.
std::vector<raw_block> blocks_of(const std::string& file)
{
    std::vector<raw_block> blocks;
    for (size_t pos = 0; pos + 18 <= file.size();) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + pos;
        const size_t len = (size_t)(p[16] | p[17] << 8) + 1;
        blocks.push_back({pos, len});
        pos += len;
    }
    return blocks;
}

// The data of every block of a BGZF file held in memory, inflated.
std::vector<std::string> data_of(const std::string& file, const std::vector<raw_block>& blocks)
{
    std::vector<std::string> data;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out(65536);
    for (const raw_block& b : blocks) {
        size_t got = 0;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + b.pos;
        if (libdeflate_deflate_decompress(d, p + 18, b.len - 26, out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS)
            bench_die("a block does not inflate");
        if (got > 0) data.emplace_back(reinterpret_cast<const char*>(out.data()), got);
    }
    libdeflate_free_decompressor(d);
    return data;
}

// Compresses every piece of `data` at `level` and takes its CRC-32, as a BGZF writer does, with
// `threads` threads taking every threads-th piece each. Returns the compressed bytes.
size_t deflate_all(const std::vector<std::string>& data, int level, int threads)
{
    std::vector<std::thread> team;
    std::vector<size_t> bytes((size_t)threads);
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            libdeflate_compressor* c = libdeflate_alloc_compressor(level);
            std::vector<uint8_t> out(65536);
            for (size_t k = (size_t)t; k < data.size(); k += (size_t)threads) {
                const size_t n = libdeflate_deflate_compress(c, data[k].data(), data[k].size(), out.data(), out.size());
                if (n == 0) bench_die("a block does not compress");
                const uint32_t crc = libdeflate_crc32(0, data[k].data(), data[k].size());
                std::memcpy(out.data() + n, &crc, 4);
                bytes[(size_t)t] += n + 26;
            }
            libdeflate_free_compressor(c);
        });
    for (std::thread& th : team) th.join();
    size_t all = 0;
    for (size_t b : bytes) all += b;
    return all;
}

// Inflates and checks every block, `threads` threads taking every threads-th block each.
// Returns the bytes of data.
size_t inflate_all(const std::string& file, const std::vector<raw_block>& blocks, int threads)
{
    std::vector<std::thread> team;
    std::vector<size_t> bytes((size_t)threads);
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            std::vector<uint8_t> out(65536);
            for (size_t k = (size_t)t; k < blocks.size(); k += (size_t)threads) {
                const uint8_t* b = reinterpret_cast<const uint8_t*>(file.data()) + blocks[k].pos;
                size_t got = 0;
                if (libdeflate_deflate_decompress(d, b + 18, blocks[k].len - 26, out.data(), out.size(), &got) !=
                        LIBDEFLATE_SUCCESS ||
                    libdeflate_crc32(0, out.data(), got) !=
                        (uint32_t)(b[blocks[k].len - 8] | b[blocks[k].len - 7] << 8 | b[blocks[k].len - 6] << 16 |
                                   (uint32_t)b[blocks[k].len - 5] << 24))
                    bench_die("a block does not inflate");
                bytes[(size_t)t] += got;
            }
            libdeflate_free_decompressor(d);
        });
    for (std::thread& th : team) th.join();
    size_t all = 0;
    for (size_t b : bytes) all += b;
    return all;
}

// The best of three runs of Corvane (or of `program`) with `args`, under an address-space limit
// of `limit` bytes (0: none).
bench_child best_run(const std::string& program, const std::vector<std::string>& args, size_t limit)
{
    bench_child best;
    best.time.wall = best.time.cpu = 1e30;
    for (int i = 0; i < 3; ++i) {
        const bench_child r =
            program.empty() ? bench_corvane(args, "", limit) : bench_program(program, args, "", limit);
        if (r.time.wall < best.time.wall) best = r;
    }
    return best;
}

// Deals the records of `in` out to `pieces` files in turn, each of them sorted as `in` is.
bool split_records(const std::string& in, const std::vector<std::string>& pieces)
{
    bgzf_stream* fp = bgzf_open(in.c_str(), "r");
    bam_header* h = fp ? bam_header_read(fp) : nullptr;
    if (!h) return false;
    std::vector<std::unique_ptr<bench_bam_out>> outs;
    for (const std::string& p : pieces) outs.push_back(std::make_unique<bench_bam_out>(p, h, 0, "w1"));
    bam1* b = bam_new1();
    size_t k = 0;
    int r;
    while ((r = bam_read1(fp, b)) >= 0) outs[k++ % outs.size()]->write(b);
    for (auto& o : outs) o->close();
    bam_free1(b);
    bam_header_destroy(h);
    bgzf_close(fp);
    return r == -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 10000000;
    const char* base_env = std::getenv("CORVANE_BASELINE");
    const std::string baseline = base_env && *base_env ? base_env : "";

    const std::string in = bench_path("read_threads_bench." + std::to_string(n) + ".bam");
    const std::string one = bench_path("read_threads_bench.one.bam");
    const std::string sam = bench_path("read_threads_bench." + std::to_string(n) + ".tenth.sam");
    std::vector<std::string> pieces;
    // Named by the record count too, so that pieces cut from a file of another size are not taken.
    for (int k = 0; k < 100; ++k)
        pieces.push_back(bench_path("read_threads_bench." + std::to_string(n) + ".piece" + std::to_string(k) + ".bam"));
    // Made in a child: a child's peak memory counts the pages it shares with this process at the
    // fork, so this one stays small.
    bench_in_child([&] {
        bench_cached({in}, [&] {
            bench_write_aligned_pairs(in, n, bench_aligned{});
            return true;
        });
        bench_cached(pieces, [&] { return split_records(in, pieces); });
        bench_cached({one}, [&] {
            bgzf_stream* fp = bench_open_records(in);
            bam1* b = bam_new1();
            if (bam_read1(fp, b) < 0) return false;
            bench_bam_out out(one, {{"chr1", 1000000000u}}, 0);
            out.write(b);
            bam_free1(b);
            bgzf_close(fp);
            return true;
        });
        bench_cached({sam}, [&] {
            const std::string tenth = bench_path("read_threads_bench.tenth.bam");
            bgzf_stream* fp = bgzf_open(in.c_str(), "r");
            bam_header* h = fp ? bam_header_read(fp) : nullptr;
            if (!h) return false;
            bam1* b = bam_new1();
            {
                bench_bam_out out(tenth, h, 0, "w1");
                for (long k = 0; k < n / 10 && bam_read1(fp, b) >= 0; ++k) out.write(b);
                out.close();
            }
            bam_free1(b);
            bam_header_destroy(h);
            bgzf_close(fp);
            bench_corvane({"view", "-h", tenth}, sam);
            bench_remove({tenth});
            return true;
        });
    });

    struct command {
        const char* label;
        std::vector<std::string> args;
        size_t limit = 0;  // an address-space limit to run under, in bytes
    };
    const std::string out = bench_path("read_threads_bench.out");
    // To /dev/null: written to a file, the uncompressed output (as large as the data) measures
    // the disk rather than the merge.
    std::vector<std::string> merge_u = {"merge", "-f", "-u", "/dev/null"};
    merge_u.insert(merge_u.end(), pieces.begin(), pieces.end());
    std::vector<std::string> merge_u8 = merge_u;
    merge_u8.insert(merge_u8.begin() + 1, {"-@", "8"});
    std::vector<std::string> merge_z = {"merge", "-f", "/dev/null"};
    merge_z.insert(merge_z.end(), pieces.begin(), pieces.end());
    std::vector<std::string> merge_z8 = merge_z;
    merge_z8.insert(merge_z8.begin() + 1, {"-@", "8"});
    // The input under four names, 16 bytes apart in length.
    std::vector<std::string> names;
    for (int k = 0; k < 4; ++k) {
        names.push_back(bench_path("read_threads_bench.name" + std::string(16 * (size_t)k, '_') + ".bam"));
        std::remove(names.back().c_str());
        if (symlink(in.c_str(), names.back().c_str()) != 0) bench_die("cannot link " + names.back());
    }
    const size_t limit16g = size_t(16) << 30;
    const std::vector<command> commands = {
        {"view -c", {"view", "-c", in}},
        {"view -c -@ 2", {"view", "-c", "-@", "2", in}},
        {"view -c -@ 8", {"view", "-c", "-@", "8", in}},
        {"view (SAM)", {"view", in}},
        {"view -@ 8 (SAM)", {"view", "-@", "8", in}},
        {"sort -o", {"sort", "-m", "512M", "-o", in, out}},
        {"sort -o -@ 8", {"sort", "-m", "64M", "-@", "8", "-o", in, out}},
        {"merge -u, 100 inputs", merge_u},
        {"merge -u -@ 8, 100 inputs", merge_u8},
        {"view -b, 1 record", {"view", "-b", "-o", out, one}},
        {"view -b -@ 8, 1 record", {"view", "-b", "-@", "8", "-o", out, one}},
        {"view -b", {"view", "-b", "-o", "/dev/null", in}},
        {"view -b -@ 8", {"view", "-b", "-@", "8", "-o", "/dev/null", in}},
        {"view -Sb, tenth", {"view", "-Sb", "-o", "/dev/null", sam}},
        {"view -Sb -@ 8, tenth", {"view", "-Sb", "-@", "8", "-o", "/dev/null", sam}},
        {"merge, 100 inputs", merge_z},
        {"merge -@ 8, 100 inputs", merge_z8},
        {"view -@ 8 (SAM), name +0", {"view", "-@", "8", names[0]}},
        {"view -@ 8 (SAM), name +16", {"view", "-@", "8", names[1]}},
        {"view -@ 8 (SAM), name +32", {"view", "-@", "8", names[2]}},
        {"view -@ 8 (SAM), name +48", {"view", "-@", "8", names[3]}},
        {"view -b -@ 8, 16 GB limit", {"view", "-b", "-@", "8", "-o", "/dev/null", in}, limit16g},
        {"sort -o -@ 8, 16 GB limit", {"sort", "-m", "64M", "-@", "8", "-o", in, out}, limit16g},
    };
    enum {
        kCount,
        kCount2,
        kCount8,
        kSam,
        kSam8,
        kSort,
        kSort8,
        kMerge,
        kMerge8,
        kOne,
        kOne8,
        kBam,
        kBam8,
        kSamIn,
        kSamIn8,
        kMergeZ,
        kMergeZ8,
        kSamName0,  // ... to kSamName0 + 3
        kBam8Limited = kSamName0 + 4,
        kSort8Limited
    };
    std::vector<bench_child> now, before;
    for (const command& c : commands) {
        now.push_back(best_run("", c.args, c.limit));
        if (!baseline.empty()) before.push_back(best_run(baseline, c.args, c.limit));
    }
    // The codec alone, once the runs above are done: this process stays small while they run,
    // so that their peak memory is their own.
    auto read_whole = [](const std::string& path) {
        FILE* fp = std::fopen(path.c_str(), "rb");
        if (!fp) bench_die("cannot read " + path);
        std::string file;
        std::vector<char> buf(1 << 20);
        for (size_t got; (got = std::fread(buf.data(), 1, buf.size(), fp)) > 0;) file.append(buf.data(), got);
        std::fclose(fp);
        return file;
    };
    bench_timing inflate[2], deflate8;
    size_t data_bytes = 0, file_bytes = 0, n_blocks = 0;
    {
        const std::string file = read_whole(in);
        const std::vector<raw_block> blocks = blocks_of(file);
        file_bytes = file.size();
        n_blocks = blocks.size();
        inflate[0] = bench_best_of(3, [&] { data_bytes = inflate_all(file, blocks, 1); });
        inflate[1] = bench_best_of(3, [&] { inflate_all(file, blocks, 8); });
    }
    {
        // The blocks view -b writes, at its level (the default, 6).
        bench_corvane({"view", "-b", "-o", out, in});
        const std::string file = read_whole(out);
        const std::vector<std::string> data = data_of(file, blocks_of(file));
        deflate8 = bench_best_of(3, [&] { deflate_all(data, 6, 8); });
    }
    std::printf(
        "== %ld coordinate-sorted 2x100 reads: %.1f MB in %zu blocks, %.1f bytes a record, "
        "%.1f MB of data\n",
        n, (double)file_bytes / 1e6, n_blocks, (double)file_bytes / (double)n, (double)data_bytes / 1e6);
    std::printf("raw inflate + CRC on 1 thread: %.0f MB/s of data, %.0f blocks/s (%.3f ms a block)\n",
                (double)data_bytes / 1e6 / inflate[0].wall, (double)n_blocks / inflate[0].wall,
                1e3 * inflate[0].wall / (double)n_blocks);
    const bench_table t(26, {{"wall s", 8, 2},
                             {"CPU s", 8, 2},
                             {"cores", 6, 1},
                             {"peak MB", 8, 1},
                             {"baseline s", 11, 2},
                             {"x faster", 9, 2}});
    const double nan = std::nan("");
    t.row("raw inflate + CRC", {inflate[0].wall, inflate[0].cpu, inflate[0].cores(), nan, nan, nan});
    t.row("raw inflate + CRC, 8 thr", {inflate[1].wall, inflate[1].cpu, inflate[1].cores(), nan, nan, nan});
    t.row("raw deflate + CRC, 8 thr", {deflate8.wall, deflate8.cpu, deflate8.cores(), nan, nan, nan});
    for (size_t k = 0; k < commands.size(); ++k) {
        const bench_child& r = now[k];
        const double b = before.empty() ? nan : before[k].time.wall;
        t.row(commands[k].label, {r.time.wall, r.time.cpu, r.time.cores(), r.peak_mb, b, b / r.time.wall});
    }
    std::printf("view -c -@ 8: peak %.1f MB (target under 64 MiB = 67.1 MB)\n", now[kCount8].peak_mb);
    std::printf("view -b -@ 8 of one record: peak %.1f MB (target under 16 MB), %.3f s against %.3f s\n",
                now[kOne8].peak_mb, now[kOne8].time.wall, now[kOne].time.wall);
    bench_ratio("view -c -@ 8 against the 8-thread raw inflate", now[kCount8].time, inflate[1], "at most 1.3");
    bench_ratio("view -c -@ 2 against view -c", now[kCount2].time, now[kCount].time, "at most 0.6");
    bench_ratio("view -@ 8 (SAM) against view (SAM)", now[kSam8].time, now[kSam].time, "at most 0.5");
    // The slowest or the fastest of the four -@ 8 SAM runs of `runs`.
    auto sam_names = [](const std::vector<bench_child>& runs, bool slowest) {
        bench_timing t = runs[kSamName0].time;
        for (size_t k = kSamName0 + 1; k < kSamName0 + 4; ++k)
            if (slowest == (runs[k].time.wall > t.wall)) t = runs[k].time;
        return t;
    };
    const bench_timing sam_slowest = sam_names(now, true), sam_fastest = sam_names(now, false);
    std::printf(
        "SAM output: view %.2f M records/s; view -@ 8 %.2f M records/s at the slowest of four names, %.2f at "
        "the fastest (target: at the slowest twice view's)\n",
        (double)n / 1e6 / now[kSam].time.wall, (double)n / 1e6 / sam_slowest.wall, (double)n / 1e6 / sam_fastest.wall);
    bench_ratio("view -@ 8 (SAM), slowest of four names, against view (SAM)", sam_slowest, now[kSam].time,
                "at most 0.5");
    bench_ratio("view -@ 8 (SAM), slowest of four names, against the fastest", sam_slowest, sam_fastest, "at most 1.1");
    bench_ratio("merge -u -@ 8 against merge -u", now[kMerge8].time, now[kMerge].time, "below 1");
    bench_ratio("view -b -@ 8 against the 8-thread raw deflate", now[kBam8].time, deflate8, "at most 1.15");
    bench_ratio("view -Sb -@ 8 against view -Sb", now[kSamIn8].time, now[kSamIn].time, "below 1");
    bench_ratio("merge -@ 8 against merge", now[kMergeZ8].time, now[kMergeZ].time, "below 1");
    bench_ratio("view -b -@ 8 under a 16 GB limit against no limit", now[kBam8Limited].time, now[kBam8].time,
                "at most 1.05");
    bench_ratio("sort -o -@ 8 under a 16 GB limit against no limit", now[kSort8Limited].time, now[kSort8].time,
                "at most 1.05");
    if (!baseline.empty()) {
        bench_ratio("sort -o -@ 8 against the baseline's", now[kSort8].time, before[kSort8].time, "at most 0.77");
        bench_ratio("view -Sb -@ 8 against the baseline's", now[kSamIn8].time, before[kSamIn8].time, "at most 1");
        bench_ratio("merge -@ 8 against the baseline's", now[kMergeZ8].time, before[kMergeZ8].time, "at most 1");
        bench_ratio("view -@ 8 (SAM), slowest of four names, against the baseline's slowest", sam_slowest,
                    sam_names(before, true), "at most 1");
        for (size_t k : {kCount, kSam, kSort, kMerge, kOne, kBam, kSamIn, kMergeZ}) {
            const std::string what = std::string(commands[k].label) + " (no threads) against the baseline's";
            bench_ratio(what.c_str(), now[k].time, before[k].time, "1 within noise");
        }
    }
    std::vector<std::string> made = {in, one, out, sam};
    made.insert(made.end(), pieces.begin(), pieces.end());
    made.insert(made.end(), names.begin(), names.end());
    bench_remove(made);
    return 0;
}
