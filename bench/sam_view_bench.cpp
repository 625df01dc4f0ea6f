// sam_view_bench [records]: the view command's conversions on a generated file of 100-base
// paired reads (2,000,000 records by default, coordinate-sorted, a few tags), next to the BGZF
// layer alone on the same data, in one run:
//   - SAM -> BAM (view -b) with 1 and with 8 compression threads, SAM parsing alone (one thread
//     parses, so it bounds the gain), and BGZF write of the same uncompressed BAM bytes with 1
//     and 8 threads; target: -@ 8 at least 4x faster than 1;
//   - BAM -> SAM (view), BGZF read of the BAM alone and SAM formatting alone (records held in
//     memory, one reused buffer); target: view within 1.5x of read + formatting.
// The two BAM files must be byte-identical. Scratch files go to $BENCH_DIR (default /tmp) and
// are removed at the end. The figures depend on the machine's load: the cores each threaded
// step actually got (CPU time / wall time) are printed beside it, and single-threaded steps
// are compared by CPU time as well.
#include "bam/kstring.h"
#include "bam/sam.h"
#include "bench_util.h"
#include "commands/sam_view.h"

#include <cstdlib>

namespace {

// Coordinate-sorted pairs on two references: mostly 100M, some with an indel or a soft clip.
void write_sam(const std::string& path, long n)
{
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) bench_die("cannot write the SAM file");
    std::fputs(
        "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:248956422\n@SQ\tSN:chr2\tLN:242193529\n"
        "@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n",
        fp);
    sim_rng s{7};
    const long per_ref = n / 2;
    char seq[101], qual[101];
    seq[100] = qual[100] = '\0';
    for (int tid = 0; tid < 2; ++tid) {
        long pos = 10000;
        for (long i = 0; i < per_ref; ++i) {
            pos += (long)(s.next() % 120);
            for (int k = 0; k < 100; ++k) seq[k] = "ACGT"[s.next() & 3];
            for (int k = 0; k < 100; ++k) qual[k] = (char)(33 + (k < 80 ? 30 + s.next() % 11 : 2 + s.next() % 39));
            const char* cigar = "100M";
            switch (s.next() % 20) {
            case 0: cigar = "40M2I58M"; break;
            case 1: cigar = "55M3D45M"; break;
            case 2: cigar = "8S92M"; break;
            default: break;
            }
            std::fprintf(fp,
                         "HWI-ST%04ld:%d:%ld\t%d\tchr%d\t%ld\t%d\t%s\t=\t%ld\t%d\t%s\t%s\tNM:i:%d\tAS:i:%d\tRG:Z:rg1\n",
                         i % 9000, tid, i, (i & 1) ? 163 : 99, tid + 1, pos, (int)(s.next() % 61), cigar, pos + 150,
                         250, seq, qual, (int)(s.next() % 5), (int)(60 + s.next() % 41));
        }
    }
    if (std::fclose(fp) != 0) bench_die("cannot write the SAM file");
}

std::string read_all_bgzf(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) bench_die("cannot open the BAM file");
    std::string data;
    std::vector<char> buf(1 << 20);
    int64_t n;
    while ((n = bgzf_read(fp, buf.data(), (int64_t)buf.size())) > 0) data.append(buf.data(), (size_t)n);
    if (n < 0) bench_die("BGZF read failed");
    bgzf_close(fp);
    return data;
}

std::string file_bytes(const std::string& path)
{
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) bench_die("cannot open a file");
    std::string s;
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), fp)) > 0) s.append(buf.data(), n);
    std::fclose(fp);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const long n_records = argc > 1 ? std::atol(argv[1]) : 2000000;
    const std::string sam = bench_path("sam_view_bench.sam"), bam_one = bench_path("sam_view_bench.1.bam"),
                      bam_eight = bench_path("sam_view_bench.8.bam"), bgzf_out = bench_path("sam_view_bench.bgzf"),
                      sam_out = bench_path("sam_view_bench.out.sam");
    write_sam(sam, n_records);
    const long n = n_records / 2 * 2;
    std::printf("records: %ld paired 100-base reads\n", n);

    // SAM -> BAM.
    auto view = [](const std::vector<std::string>& args) {
        return [=] { return bench_entry(main_samview, args) == 0; };
    };
    const bench_timing s2b1 = bench_best_of(2, view({"view", "-S", "-b", "-o", bam_one, sam}));
    const bench_timing s2b8 = bench_best_of(2, view({"view", "-S", "-b", "-@", "8", "-o", bam_eight, sam}));
    if (file_bytes(bam_one) != file_bytes(bam_eight)) bench_die("the 1- and 8-thread BAM files differ");

    // The SAM reader alone: one thread parses every record, so it bounds what -@ 8 can gain.
    const bench_timing parse = bench_best_of(2, [&] {
        samfile* in = samopen(sam.c_str(), "r", nullptr);
        bam1* b = bam_new1();
        if (!in || !b) bench_die("cannot read the SAM file");
        int r;
        while ((r = samread(in, b)) >= 0) {
        }
        if (r != -1) bench_die("SAM read failed");
        bam_free1(b);
        samclose(in);
    });

    const std::string data = read_all_bgzf(bam_one);
    auto write_data = [&](int threads) {
        bgzf_stream* fp = bgzf_open(bgzf_out.c_str(), "w");
        if (!fp) bench_die("cannot write the BGZF file");
        if (threads > 1) bgzf_mt(fp, threads, BGZF_MT_SUB_BLOCKS);
        if (bgzf_write(fp, data.data(), (int64_t)data.size()) != (int64_t)data.size() || bgzf_close(fp) != 0)
            bench_die("BGZF write failed");
    };
    const bench_timing w1 = bench_best_of(2, [&] { write_data(1); });
    const bench_timing w8 = bench_best_of(2, [&] { write_data(8); });

    // BAM -> SAM.
    const bench_timing rd = bench_best_of(3, [&] { bench_inflate(bam_one); });
    // Formatting alone: the first records held in memory, formatted over and over into one buffer
    // until as many lines as the file holds were made.
    bgzf_stream* in = bgzf_open(bam_one.c_str(), "r");
    bam_header* h = bam_header_read(in);
    std::vector<bam1*> recs;
    for (long i = 0; i < 200000 && i < n; ++i) {
        bam1* b = bam_new1();
        if (bam_read1(in, b) < 0) bench_die("cannot read the BAM file");
        recs.push_back(b);
    }
    bgzf_close(in);
    size_t sam_bytes = 0;
    const bench_timing fmt = bench_best_of(3, [&] {
        kstring line{};
        sam_bytes = 0;
        for (long i = 0; i < n; ++i) {
            line.l = 0;
            bam_format1_append(h, recs[(size_t)(i % (long)recs.size())], 0, &line);
            kappend_char('\n', &line);
            sam_bytes += line.l;
        }
        std::free(line.s);
    });
    const bench_timing b2s = bench_best_of(3, view({"view", "-o", sam_out, bam_one}));
    const std::string input = file_bytes(sam);
    const bool same = file_bytes(sam_out) == input.substr(input.find("HWI"));

    const double mb = (double)data.size() / 1e6;
    std::printf("uncompressed BAM data: %.1f MB; SAM text: %.1f MB\n", mb, (double)sam_bytes / 1e6);
    const bench_table t(24,
                        {{"wall s", 8, 2}, {"CPU s", 8, 2}, {"MB/s", 10, 1}, {"records/s", 12, 0}, {"cores", 7, 1}});
    auto row = [&](const char* what, const bench_timing& x) {
        t.row(what, {x.wall, x.cpu, mb / x.wall, n / x.wall, x.cores()});
    };
    row("SAM -> BAM, 1 thread", s2b1);
    row("SAM -> BAM, -@ 8", s2b8);
    row("SAM parsing alone", parse);
    row("BGZF write, 1 thread", w1);
    row("BGZF write, 8 threads", w8);
    row("BGZF read", rd);
    row("SAM formatting alone", fmt);
    row("BAM -> SAM", b2s);
    std::printf("SAM -> BAM speed-up with -@ 8: %.2fx (target >= 4; BGZF write alone %.2fx; bound by parsing: %.2fx)\n",
                s2b1.wall / s2b8.wall, w1.wall / w8.wall, s2b1.wall / parse.wall);
    // On a shared machine a single-threaded step may get less than a core; CPU time is the fair
    // measure there.
    std::printf("BAM -> SAM / (BGZF read + formatting): %.2f wall, %.2f CPU (target <= 1.5)\n",
                b2s.wall / (rd.wall + fmt.wall), b2s.cpu / (rd.cpu + fmt.cpu));
    std::printf("BAM -> SAM output equals the input SAM records: %s\n", same ? "yes" : "NO");

    for (bam1* b : recs) bam_free1(b);
    bam_header_destroy(h);
    bench_remove({sam, bam_one, bam_eight, bgzf_out, sam_out});
    return same ? 0 : 1;
}
