// Viewer drawing: screens per second of one 80-column window over a generated region 1,000 reads
// deep, drawn into the text front end's grid (the core: region fetch, level pileup, consensus per
// column, every read character), and the same with the HTML page and the text written out. The
// BAM, its index and the FASTA are generated once into $BENCH_DIR and reused.
#include "bam/bam_index.h"
#include "bam/faidx.h"
#include "bench_util.h"
#include "commands/bam_tview.h"
#include "commands/bam_tview_html.h"

#include <random>

namespace {

constexpr int kRefLen = 20000, kReadLen = 100, kWindow = 10000, kDepth = 1000, kCols = 80;

// Reads starting over [window - read length, window + cols), so every column of the window is
// about kDepth deep; one in 50 bases differs from the reference, one read in ten has an
// insertion or a deletion, half are reverse.
void write_bam(const std::string& path, const std::string& ref)
{
    bench_bam_out out(path, {{"chrT", kRefLen}}, 0);
    const int span = kReadLen + kCols;
    const long n_reads = (long)kDepth * span / kReadLen;
    std::mt19937_64 rng(8);
    bench_read r;
    r.tid = 0;
    r.seq.resize(kReadLen);
    r.qual.resize(kReadLen);
    for (long i = 0; i < n_reads; ++i) {
        r.pos = kWindow - kReadLen + (int)(i * span / n_reads);
        const unsigned shape = (unsigned)(rng() % 20);
        bench_cigar(r.cigar, shape == 0 ? 1 : shape == 1 ? 2 : 3, kReadLen);
        r.name = "t" + std::to_string(i);
        r.mapq = (uint8_t)(rng() % 61);
        r.flag = (rng() & 1) ? BAM_FLAG_REVERSE : 0;
        for (int k = 0; k < kReadLen; ++k)
            r.seq[(size_t)k] = rng() % 50 == 0 ? "ACGT"[rng() & 3] : ref[(size_t)(r.pos + k)];
        for (char& q : r.qual) q = (char)(2 + rng() % 40);
        out.write(r);
    }
}

// Screens per second of `draw` over about two seconds.
template <class Draw> double screens_per_second(Draw draw)
{
    draw();  // warm: the first fetch reads the blocks from the disk
    long n = 0;
    const double t0 = bench_now();
    double t = 0;
    while ((t = bench_now() - t0) < 2.0) {
        draw();
        ++n;
    }
    return (double)n / t;
}

}  // namespace

int main()
{
    const std::string bam = bench_path("tview_deep.bam"), fa = bench_path("tview_deep.fa");
    bench_cached({bam, bam + ".bai", fa, fa + ".fai"}, [&] {
        const std::string ref = bench_random_bases(kRefLen, 3);
        if (!bench_write_fasta(fa, {{"chrT", &ref}}) || fai_build(fa.c_str()) != 0) return false;
        write_bam(bam, ref);
        return bam_index_build(bam.c_str()) == 0;
    });
    tview* tv = text_tv_init(bam.c_str(), fa.c_str(), nullptr);
    if (!tv) bench_die("cannot open " + bam);
    tv->cols = kCols;
    html_tview* st = reinterpret_cast<html_tview*>(tv);
    FILE* null_out = std::fopen("/dev/null", "w");
    st->out = null_out;

    const double core = screens_per_second([&] { base_draw_aln(tv, 0, kWindow); });
    const size_t rows = (size_t)st->n_grid_rows;
    const double text = screens_per_second([&] { text_drawaln(tv, 0, kWindow); });
    const double page = screens_per_second([&] { html_drawaln(tv, 0, kWindow); });
    std::printf("tview: one %d-column window %d reads deep (%zu screen rows); no target set\n", kCols, kDepth, rows);
    const bench_table t(26, {{"screens/s", 10, 1}});
    t.row("drawn into the grid", {core});
    t.row("and written as text", {text});
    t.row("and written as HTML", {page});
    st->out = stdout;
    std::fclose(null_out);
    tv->destroy(tv);
    return 0;
}
