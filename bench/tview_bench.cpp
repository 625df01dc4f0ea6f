// Viewer drawing: screens per second of one 80-column window over a generated region 1,000 reads
// deep, drawn into the text front end's grid (the core: region fetch, level pileup, consensus per
// column, every read character), and the same with the HTML page and the text written out. The
// BAM, its index and the FASTA are generated once into $BENCH_DIR and reused.
#include "bam/bam.h"
#include "bam/bam_index.h"
#include "bam/bgzf.h"
#include "bam/faidx.h"
#include "commands/bam_tview.h"
#include "commands/bam_tview_html.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRefLen = 20000, kReadLen = 100, kWindow = 10000, kDepth = 1000, kCols = 80;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string reference()
{
    std::mt19937_64 rng(3);
    std::string ref((size_t)kRefLen, 'A');
    for (char& c : ref) c = "ACGT"[rng() & 3];
    return ref;
}

// Reads starting over [window - read length, window + cols), so every column of the window is
// about kDepth deep; one in 50 bases differs from the reference, one read in ten has an
// insertion or a deletion, half are reverse.
bool write_bam(const std::string& path, const std::string& ref)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    if (!fp) return false;
    bam_header* h = bam_header_init();
    h->n_targets = 1;
    h->target_name = static_cast<char**>(std::malloc(sizeof(char*)));
    h->target_name[0] = strdup("chrT");
    h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    h->target_len[0] = kRefLen;
    const char text[] = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chrT\tLN:20000\n";
    h->l_text = sizeof text - 1;
    h->text = strdup(text);
    bool ok = bam_header_write(fp, h) == 0;
    bam_header_destroy(h);
    const int span = kReadLen + kCols;
    const long n_reads = (long)kDepth * span / kReadLen;
    std::mt19937_64 rng(8);
    bam1* b = bam_new1();
    for (long i = 0; ok && i < n_reads; ++i) {
        const int pos = kWindow - kReadLen + (int)(i * span / n_reads);
        uint32_t cigar[3];
        int n_cigar = 0, qlen = kReadLen;
        switch (rng() % 20) {
        case 0:
            cigar[n_cigar++] = bam_cigar_gen(50, BAM_CIGAR_MATCH);
            cigar[n_cigar++] = bam_cigar_gen(2, BAM_CIGAR_INS);
            cigar[n_cigar++] = bam_cigar_gen(kReadLen - 52, BAM_CIGAR_MATCH);
            break;
        case 1:
            cigar[n_cigar++] = bam_cigar_gen(40, BAM_CIGAR_MATCH);
            cigar[n_cigar++] = bam_cigar_gen(3, BAM_CIGAR_DEL);
            cigar[n_cigar++] = bam_cigar_gen(kReadLen - 40, BAM_CIGAR_MATCH);
            break;
        default: cigar[n_cigar++] = bam_cigar_gen(kReadLen, BAM_CIGAR_MATCH);
        }
        char name[32];
        const int l_qname = std::snprintf(name, sizeof name, "t%ld", i) + 1;
        const int data_len = l_qname + 4 * n_cigar + (qlen + 1) / 2 + qlen;
        bam_reserve1(b, data_len);
        b->data_len = data_len;
        b->l_aux = 0;
        bam1_core& c = b->core;
        c.tid = 0;
        c.pos = pos;
        c.mapq = (uint8_t)(rng() % 61);
        c.l_qname = (uint8_t)l_qname;
        c.flag = (rng() & 1) ? BAM_FLAG_REVERSE : 0;
        c.n_cigar = (uint16_t)n_cigar;
        c.l_qseq = qlen;
        c.mtid = c.mpos = -1;
        c.isize = 0;
        std::memcpy(b->data, name, (size_t)l_qname);
        for (int k = 0; k < n_cigar; ++k) bam_cigar_set(bam1_cigar(b), k, cigar[k]);
        uint8_t* s = bam1_seq(b);
        std::memset(s, 0, (size_t)(qlen + 1) / 2);
        for (int k = 0; k < qlen; ++k) {
            const char base = rng() % 50 == 0 ? "ACGT"[rng() & 3] : ref[(size_t)(pos + k)];
            s[k / 2] |= (uint8_t)(bam_nt16_table[(unsigned char)base] << ((~k & 1) << 2));
        }
        uint8_t* q = bam1_qual(b);
        for (int k = 0; k < qlen; ++k) q[k] = (uint8_t)(2 + rng() % 40);
        c.bin = (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
        ok = bam_write1(fp, b) >= 0;
    }
    bam_free1(b);
    return bgzf_close(fp) == 0 && ok;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Screens per second of `draw` over about two seconds.
template <class Draw>
double screens_per_second(Draw draw)
{
    draw();  // warm: the first fetch reads the blocks from the disk
    long n = 0;
    const auto t0 = Clock::now();
    double t = 0;
    while ((t = seconds_since(t0)) < 2.0) {
        draw();
        ++n;
    }
    return (double)n / t;
}

}  // namespace

int main()
{
    const char* dir_env = std::getenv("BENCH_DIR");
    const std::string dir = dir_env ? dir_env : ".";
    const std::string bam = dir + "/tview_deep.bam", fa = dir + "/tview_deep.fa";
    if (!exists(bam + ".bai") || !exists(fa + ".fai")) {
        const std::string ref = reference();
        FILE* f = std::fopen(fa.c_str(), "w");
        if (!f) return 1;
        std::fprintf(f, ">chrT\n");
        for (size_t i = 0; i < ref.size(); i += 60) std::fprintf(f, "%s\n", ref.substr(i, 60).c_str());
        if (std::fclose(f) != 0 || fai_build(fa.c_str()) != 0) return 1;
        if (!write_bam(bam, ref) || bam_index_build(bam.c_str()) != 0) {
            std::fprintf(stderr, "cannot write %s\n", bam.c_str());
            return 1;
        }
    }
    tview* tv = text_tv_init(bam.c_str(), fa.c_str(), nullptr);
    tv->cols = kCols;
    html_tview* st = reinterpret_cast<html_tview*>(tv);
    FILE* null_out = std::fopen("/dev/null", "w");
    st->out = null_out;

    const double core = screens_per_second([&] { base_draw_aln(tv, 0, kWindow); });
    const size_t rows = (size_t)st->n_grid_rows;
    const double text = screens_per_second([&] { text_drawaln(tv, 0, kWindow); });
    const double page = screens_per_second([&] { html_drawaln(tv, 0, kWindow); });
    std::printf("tview: one %d-column window %d reads deep (%zu screen rows)\n", kCols, kDepth, rows);
    std::printf("  drawn into the grid:      %8.1f screens/s\n", core);
    std::printf("  and written as text:      %8.1f screens/s\n", text);
    std::printf("  and written as HTML:      %8.1f screens/s\n", page);
    std::printf("  (target: drawing one screen of a 1,000x deep region; no figure set)\n");
    st->out = stdout;
    std::fclose(null_out);
    tv->destroy(tv);
    return 0;
}
