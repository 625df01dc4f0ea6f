// mpileup text mode against its floor: the command run on a generated 30x BAM of a 5 Mb
// reference with -f (base alignment qualities on, and off with -B), next to the plain pileup
// engine writing the same text lines in process. Columns per second for each; the target is
// mpileup -B within 1.5x of pileup + text line. The BAM and FASTA are generated once into
// $BENCH_DIR and reused.
#include "bam/bam_pileup.h"
#include "bam/pileup_text.h"
#include "bench_util.h"

#include <cstdlib>

namespace {

constexpr int kRefLen = 5000000;

// The pileup engine with every column written as a text line to /dev/null, as the command's
// output would be. Counts the columns.
void pileup_text(const std::string& path, const std::string& ref, long* columns)
{
    bgzf_stream* fp = bench_open_records(path);
    FILE* out = std::fopen("/dev/null", "w");
    bam_plp* iter = bam_plp_init(bench_read_record, fp);
    kstring line{0, 0, nullptr};
    const int min_baseQ = 13;
    *columns = 0;
    int tid, pos, n;
    const bam_pileup_entry* pl;
    while ((pl = bam_plp_auto(iter, &tid, &pos, &n)) != nullptr) {
        ++*columns;
        pileup_text_append_line(&line, "chrB", pos, ref.c_str(), kRefLen, 1, &n, &pl, &min_baseQ, 0);
        if (line.l >= 1 << 16) {
            std::fwrite(line.s, 1, line.l, out);
            line.l = 0;
        }
    }
    std::fwrite(line.s, 1, line.l, out);
    std::free(line.s);
    bam_plp_destroy(iter);
    bgzf_close(fp);
    std::fclose(out);
}

}  // namespace

int main()
{
    const std::string base = bench_path("mpileup_bench_5Mb_30x_v1");
    const std::string bam = base + ".bam", fasta = base + ".fa";
    const std::string ref = bench_random_bases(kRefLen, 11);
    bench_cached({bam, fasta}, [&] {
        std::remove((fasta + ".fai").c_str());
        bench_write_coverage_bam(bam, {"chrB", &ref, 100, 30, 5, 20, BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR});
        return bench_write_fasta(fasta, {{"chrB", &ref}});
    });
    // The first command run builds the FASTA index outside the timings.
    bench_corvane({"faidx", fasta});

    long columns = 0;
    const bench_timing plp = bench_best_of(2, [&] { pileup_text(bam, ref, &columns); });
    const bench_timing nobaq = bench_best_of(2, [&] { bench_corvane({"mpileup", "-B", "-f", fasta, bam}); });
    const bench_timing baq = bench_best_of(2, [&] { bench_corvane({"mpileup", "-f", fasta, bam}); });

    std::printf("%ld columns\n", columns);
    const double c = (double)columns;
    bench_time_table("columns/s", {{"pileup+text", plp, c}, {"mpileup -B -f", nobaq, c}, {"mpileup -f (BAQ)", baq, c}});
    bench_ratio("mpileup -B / pileup+text", nobaq, plp, "at most 1.5");
    bench_ratio("BAQ cost: mpileup -f / mpileup -B", baq, nobaq, "none set");
    return 0;
}
