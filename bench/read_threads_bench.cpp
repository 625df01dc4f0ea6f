// read_threads_bench [records...]: what the -@ threads gain when view and sort read BAM, on a
// generated unsorted file of 100-base paired reads (2,000,000 records by default; every count
// given makes one file, so "2000000 20000000" adds a large one), next to the codec alone:
//   - raw inflate with CRC-32 (libdeflate, nothing else) of the file's very blocks, with 1 and
//     with 8 threads;
//   - view -c with and without -@ 8; target: -@ 8 within 1.3x of the 8-thread inflate, and its
//     peak memory under 64 MiB;
//   - view, BAM to SAM (to /dev/null), with and without -@ 8; target: -@ 8 at least 2x faster;
//   - sort to standard output (-o, one block in memory) with -@ 8 and with one thread, on the
//     first file only.
// With $CORVANE_BASELINE naming a Corvane executable built before the read-ahead, every command
// runs with it too, and the ratio to it is printed: target sort -@ 8 at least 1.3x faster than
// the baseline's, and the runs without threads the same within noise.
// Each figure is the best of three runs. The figures depend on the machine's load: the cores a
// step kept busy (CPU / wall) are printed beside it.
#include <libdeflate.h>

#include <cmath>
#include <cstdlib>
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

// Inflates and checks every block, `threads` threads taking every threads-th block each.
void inflate_all(const std::string& file, const std::vector<raw_block>& blocks, int threads)
{
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            std::vector<uint8_t> out(65536);
            for (size_t k = (size_t)t; k < blocks.size(); k += (size_t)threads) {
                const uint8_t* b = reinterpret_cast<const uint8_t*>(file.data()) + blocks[k].pos;
                size_t got = 0;
                if (libdeflate_deflate_decompress(d, b + 18, blocks[k].len - 26, out.data(), out.size(), &got) !=
                        LIBDEFLATE_SUCCESS ||
                    libdeflate_crc32(0, out.data(), got) != (uint32_t)(b[blocks[k].len - 8] | b[blocks[k].len - 7] << 8 |
                                                                       b[blocks[k].len - 6] << 16 |
                                                                       (uint32_t)b[blocks[k].len - 5] << 24))
                    bench_die("a block does not inflate");
            }
            libdeflate_free_decompressor(d);
        });
    for (std::thread& th : team) th.join();
}

// The best of three runs of Corvane (or of `program`) with `args`.
bench_child best_run(const std::string& program, const std::vector<std::string>& args)
{
    bench_child best;
    best.time.wall = best.time.cpu = 1e30;
    for (int i = 0; i < 3; ++i) {
        const bench_child r = program.empty() ? bench_corvane(args) : bench_program(program, args);
        if (r.time.wall < best.time.wall) best = r;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes.push_back(2000000);
    const char* base_env = std::getenv("CORVANE_BASELINE");
    const std::string baseline = base_env && *base_env ? base_env : "";

    for (long n : sizes) {
        const std::string in = bench_path("read_threads_bench." + std::to_string(n) + ".bam");
        // Made in a child: a child's peak memory counts the pages it shares with this process at
        // the fork, so this one stays small.
        bench_in_child([&] {
            bench_cached({in}, [&] {
                bench_scatter s;
                s.tags = true;
                s.threads = 8;
                bench_write_scattered_pairs(in, n, s);
                return true;
            });
        });
        std::printf("== %ld unsorted 100-base reads\n", n);

        struct command {
            const char* label;
            std::vector<std::string> args;
        };
        const std::vector<command> commands = {
            {"view -c", {"view", "-c", in}},
            {"view -c -@ 8", {"view", "-c", "-@", "8", in}},
            {"view (SAM)", {"view", in}},
            {"view -@ 8 (SAM)", {"view", "-@", "8", in}},
            {"sort -o", {"sort", "-m", "4G", "-o", in, bench_path("read_threads_bench.out")}},
            {"sort -o -@ 8", {"sort", "-m", "512M", "-@", "8", "-o", in, bench_path("read_threads_bench.out")}},
        };
        // The sorts run on the first file only: on a large one they take minutes and add nothing.
        const size_t n_commands = n == sizes.front() ? commands.size() : 4;
        std::vector<bench_child> now, before;
        for (size_t k = 0; k < n_commands; ++k) {
            const command& c = commands[k];
            now.push_back(best_run("", c.args));
            if (!baseline.empty()) before.push_back(best_run(baseline, c.args));
        }
        // The codec alone, once the runs above are done: this process stays small while they
        // run, so that their peak memory is their own.
        bench_timing inflate[2];
        {
            FILE* fp = std::fopen(in.c_str(), "rb");
            if (!fp) bench_die("cannot read " + in);
            std::string file;
            std::vector<char> buf(1 << 20);
            for (size_t got; (got = std::fread(buf.data(), 1, buf.size(), fp)) > 0;) file.append(buf.data(), got);
            std::fclose(fp);
            const std::vector<raw_block> blocks = blocks_of(file);
            std::printf("%.1f MB compressed in %zu blocks\n", (double)file.size() / 1e6, blocks.size());
            inflate[0] = bench_best_of(3, [&] { inflate_all(file, blocks, 1); });
            inflate[1] = bench_best_of(3, [&] { inflate_all(file, blocks, 8); });
        }
        const bench_table t(24, {{"wall s", 8, 2}, {"CPU s", 8, 2}, {"cores", 6, 1}, {"peak MB", 8, 0},
                                 {"baseline s", 11, 2}, {"x faster", 9, 2}});
        const double nan = std::nan("");
        t.row("raw inflate + CRC", {inflate[0].wall, inflate[0].cpu, inflate[0].cores(), nan, nan, nan});
        t.row("raw inflate + CRC, 8 thr", {inflate[1].wall, inflate[1].cpu, inflate[1].cores(), nan, nan, nan});
        for (size_t k = 0; k < n_commands; ++k) {
            const bench_child& r = now[k];
            const double b = before.empty() ? nan : before[k].time.wall;
            t.row(commands[k].label, {r.time.wall, r.time.cpu, r.time.cores(), r.peak_mb, b, b / r.time.wall});
        }
        std::printf("view -c -@ 8: peak %.0f MB (target under 64 MiB = 67 MB)\n", now[1].peak_mb);
        bench_ratio("view -c -@ 8 against the 8-thread raw inflate", now[1].time, inflate[1], "at most 1.3");
        bench_ratio("view -@ 8 (SAM) against view (SAM)", now[3].time, now[2].time, "at most 0.5");
        if (!baseline.empty()) {
            if (n_commands > 5) bench_ratio("sort -o -@ 8 against the baseline's", now[5].time, before[5].time, "at most 0.77");
            for (size_t k : {0, 2, 4}) {
                if (k >= n_commands) break;
                const std::string what = std::string(commands[k].label) + " (no threads) against the baseline's";
                bench_ratio(what.c_str(), now[k].time, before[k].time, "1 within noise");
            }
        }
        bench_remove({in});
    }
    return 0;
}
