/*
 * Counts the records of one BAM file by FLAG class and prints the totals as a text report on
 * standard output. The command opens the file and reads its header, which leaves the stream at the
 * first record, then passes the stream to a loop that reads to the end and tallies each record.
 * The loop hands back a heap block holding the counter pairs and the result of its last read. That
 * result steers the outcome: damage still prints the report but gives status 1, while a memory
 * shortage prints no report at all.
 */
#include "commands/bam_stat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bam/bam.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"

namespace {

// One record can raise several counters. FLAG 99 (0x1, 0x2, 0x20, 0x40) adds to the total, mapped,
// paired, properly paired, read1 and both-mapped counts. Secondary alignments are not filtered
// out, so a read with two records counts twice.
inline void count_record(bam_flagstat_counts* s, const bam1_core& c)
{
    const int w = (c.flag & BAM_FLAG_QCFAIL) ? 1 : 0;
    const uint16_t f = c.flag;
    ++s->n_reads[w];
    if (!(f & BAM_FLAG_UNMAPPED)) ++s->n_mapped[w];
    if (f & BAM_FLAG_DUP) ++s->n_dup[w];
    // The counters above take single reads too; those below take paired ones only, so n_pair_all
    // is the denominator for their percentages.
    if (!(f & BAM_FLAG_PAIRED)) return;
    ++s->n_pair_all[w];
    if (f & BAM_FLAG_PROPER_PAIR) ++s->n_pair_good[w];
    if (f & BAM_FLAG_READ1) ++s->n_read1[w];
    if (f & BAM_FLAG_READ2) ++s->n_read2[w];
    if ((f & BAM_FLAG_MATE_UNMAPPED) && !(f & BAM_FLAG_UNMAPPED)) ++s->n_sgltn[w];
    if (!(f & (BAM_FLAG_UNMAPPED | BAM_FLAG_MATE_UNMAPPED))) {
        ++s->n_pair_map[w];
        // The references are compared only when both mates are mapped. Records are counted, not
        // pairs: two mates on different references add 2.
        if (c.mtid != c.tid) {
            ++s->n_diffchr[w];
            if (c.mapq >= 5) ++s->n_diffhigh[w];
        }
    }
}

// The share as the report has always printed it: the quotient in single precision, scaled in
// double. 0/0 prints as the hardware's NaN.
inline double percent(int64_t num, int64_t den) { return (double)((float)num / (float)den) * 100.0; }

int flagstat_usage()
{
    std::fprintf(stderr, "Usage: alnkit flagstat <in.bam>\n");
    return 1;
}

int flagstat_no_memory()
{
    std::fprintf(stderr, "[bam_flagstat] out of memory.\n");
    return 1;
}

}  // namespace

bam_flagstat_counts* bam_flagstat_core(bgzf_stream* fp)
{
    auto* s = static_cast<bam_flagstat_counts*>(std::calloc(1, sizeof(bam_flagstat_counts)));
    // A failed calloc leaves b null as well, so the one test below covers both allocations, and
    // free accepts the null s.
    bam1* b = s ? bam_new1() : nullptr;
    if (!b) {
        std::free(s);
        return nullptr;
    }
    int r;
    while ((r = bam_read1(fp, b)) >= 0) count_record(s, b->core);
    s->read_result = r;
    // Memory that ran out is no fault of the file: the command says it.
    if (r != -1 && r != BAM_READ_NO_MEMORY) {
        bam_name_damaged_input(bgzf_name(fp));
        std::fprintf(stderr,
                     "[bam_flagstat_core] Truncated or damaged file: the counts cover only the records "
                     "before the fault.\n");
    }
    bam_free1(b);
    return s;
}

int bam_flagstat(int argc, char* argv[])
{
    if (cmdopt_operands(&argc, &argv) != 0) return flagstat_usage();  // no options, operands from argv[1] on
    if (argc == 1) return flagstat_usage();
    const char* fn = argv[1];
    if (knet_output_is_input("bam_flagstat", "-", 1, &fn)) return 1;  // the report appended to it would damage it
    bgzf_stream* fp = bgzf_open_std(fn, "r");
    if (!fp && errno == ENOMEM) return flagstat_no_memory();
    if (!fp) {
        knet_explain_input(fn);
        std::fprintf(stderr, "[bam_flagstat] fail to open file %s.\n", fn);
        return 1;
    }
    bam_header* h = bam_header_read(fp);
    // The error bits live in the stream, so they are read before it is closed.
    if (!h && (bgzf_errcode(fp) & BGZF_ERR_MEMORY)) {
        bgzf_close(fp);
        return flagstat_no_memory();
    }
    if (!h) {
        knet_explain_input(fn);
        std::fprintf(stderr, "[bam_flagstat] fail to read the header of file %s.\n", fn);
        bgzf_close(fp);
        return 1;
    }
    bam_flagstat_counts* s = bam_flagstat_core(fp);
    int ret = 0;
    if (!s || s->read_result == BAM_READ_NO_MEMORY) {
        // Counts of part of the file, which nothing else marks as such, are not printed.
        ret = flagstat_no_memory();
    } else {
        std::printf("%lld + %lld in total (QC-passed reads + QC-failed reads)\n", (long long)s->n_reads[0],
                    (long long)s->n_reads[1]);
        std::printf("%lld + %lld duplicates\n", (long long)s->n_dup[0], (long long)s->n_dup[1]);
        std::printf("%lld + %lld mapped (%.2f%%:%.2f%%)\n", (long long)s->n_mapped[0], (long long)s->n_mapped[1],
                    percent(s->n_mapped[0], s->n_reads[0]), percent(s->n_mapped[1], s->n_reads[1]));
        std::printf("%lld + %lld paired in sequencing\n", (long long)s->n_pair_all[0], (long long)s->n_pair_all[1]);
        std::printf("%lld + %lld read1\n", (long long)s->n_read1[0], (long long)s->n_read1[1]);
        std::printf("%lld + %lld read2\n", (long long)s->n_read2[0], (long long)s->n_read2[1]);
        // The share is taken of the paired records, not of the total: 8 properly paired among 10
        // paired and 12 in total print 80.00%.
        std::printf("%lld + %lld properly paired (%.2f%%:%.2f%%)\n", (long long)s->n_pair_good[0],
                    (long long)s->n_pair_good[1], percent(s->n_pair_good[0], s->n_pair_all[0]),
                    percent(s->n_pair_good[1], s->n_pair_all[1]));
        std::printf("%lld + %lld with itself and mate mapped\n", (long long)s->n_pair_map[0],
                    (long long)s->n_pair_map[1]);
        std::printf("%lld + %lld singletons (%.2f%%:%.2f%%)\n", (long long)s->n_sgltn[0], (long long)s->n_sgltn[1],
                    percent(s->n_sgltn[0], s->n_pair_all[0]), percent(s->n_sgltn[1], s->n_pair_all[1]));
        std::printf("%lld + %lld with mate mapped to a different chr\n", (long long)s->n_diffchr[0],
                    (long long)s->n_diffchr[1]);
        std::printf("%lld + %lld with mate mapped to a different chr (mapQ>=5)\n", (long long)s->n_diffhigh[0],
                    (long long)s->n_diffhigh[1]);
        // A count of part of a file is not a success, even with the whole report printed.
        if (s->read_result != -1) ret = 1;
        // Standard output may be buffered, so a full disk can show only at the flush; ferror also
        // catches a failure in an earlier printf.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            knet_explain_write("-", errno);
            std::fprintf(stderr, "[bam_flagstat] fail to write the report.\n");
            ret = 1;
        }
    }
    // s is null here when the counting could not get its memory, which free accepts.
    std::free(s);
    bam_header_destroy(h);
    bgzf_close(fp);
    return ret;
}
