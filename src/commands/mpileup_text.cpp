/*
 * Merges the opened inputs into one column iterator and turns each column that passes the region
 * and position-list filters into a line of text. Lines gather in a buffer that is written out in
 * blocks, while reference sequences are fetched as the columns reach a new target. A failed input,
 * fetch, write or allocation ends the loop early; the lines already gathered are still flushed,
 * and the causes are sorted out afterwards into one exit status.
 */
#include "commands/mpileup_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bam/bam_pileup.h"
#include "bam/bedidx.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/pileup_text.h"
#include "commands/mpileup_input.h"
#include "vcall/bam_smpl.h"

int mpileup2(std::vector<mplp_conf>& sets, int n, char** fn)
{
    static const char* const who = "mpileup2";
    mplp_run run;
    // n goes in by address, so the arrays and loops below must use the value this call leaves in
    // it.
    if (!mplp_open_run(sets, &n, fn, who, &run)) return 1;
    const int n_samples = run.samples->n;
    std::fprintf(stderr, "[%s] %d samples in %d input files\n", who, n_samples, n);

    std::vector<void*> data((size_t)n);
    for (int i = 0; i < n; ++i) data[(size_t)i] = &run.inputs[(size_t)i];
    bam_mplp* iter = bam_mplp_init(n, mplp_func, data.data());
    if (!iter) {
        mplp_say_no_memory(who);
        return 1;
    }
    bam_mplp_set_reflen(iter, run.header);
    std::vector<int> min_baseQ((size_t)n);
    for (int i = 0; i < n; ++i) {
        const mplp_conf& c = sets[(size_t)i];
        min_baseQ[(size_t)i] = c.min_baseQ;
        int64_t d = c.max_depth;
        // The product is taken in 64 bits because the default cap of 1 << 30 overflows 32 bits
        // from two samples on.
        const int64_t ds = d * std::max(n_samples, 1);
        if (ds > 1048576) std::fprintf(stderr, "(%s) Max depth is above 1M. Potential memory hog!\n", who);
        if (ds < 8000) {
            // Spreads a floor of 8000 reads over the samples: with 4 samples and -d 1000 the
            // product is 4000, so the cap becomes 2000.
            d = 8000 / std::max(n_samples, 1);
            std::fprintf(stderr, "<%s> Set max per-file depth to %d\n", who, (int)d);
        }
        bam_mplp_set_ith_maxcnt(iter, i, (int)d);
    }

    // Flags and the shared part are the same in every set, so set 0 answers for all; the quality
    // thresholds above stay per input.
    const mplp_conf& conf0 = sets[0];
    const mplp_shared& shared = *conf0.shared;
    const int text_flags = ((conf0.flag & MPLP_PRINT_MAPQ) ? PILEUP_TEXT_MAPQ : 0) |
                           ((conf0.flag & MPLP_PRINT_POS) ? PILEUP_TEXT_QPOS : 0);
    std::vector<int> n_plp((size_t)n);
    std::vector<bam_pileup_entry*> plp((size_t)n);
    kstring out{};
    bool write_failed = false, memory_short = false;
    auto flush = [&]() {
        if (out.l && std::fwrite(out.s, 1, out.l, stdout) != out.l) write_failed = true;
        out.l = 0;
    };
    int tid, pos, last_tid = -1, got = 0;
    const ref_cache_entry* ref = nullptr;
    while (!write_failed && (got = bam_mplp_auto(iter, &tid, &pos, n_plp.data(), plp.data())) > 0) {
        // A column that a failing input took part in may lack its reads: stop before it.
        if (mplp_inputs_failed(&run, iter, who, false)) break;
        // The region is half-open and zero-based: pos equal to end is already outside.
        if (run.has_region && (pos < run.beg || pos >= run.end)) continue;
        const char* name = run.header->target_name[tid];
        if (shared.bed && tid >= 0 && !bed_overlap(shared.bed, name, pos, pos + 1)) continue;
        if (tid != last_tid) {
            // The text mode keeps every sequence to the end, so one take per target suffices.
            ref_cache_entry& e = run.ref_cache[(size_t)tid];
            if (shared.fai && e.refs <= 0) {
                const int r = ref_cache_fetch(&e, shared.fai, name);
                if (r < 0) {
                    int none = 0;
                    // Only a zero is replaced, so a failure recorded earlier keeps its code.
                    run.ref_failure.compare_exchange_strong(none, r);
                    break;
                }
            }
            if (shared.fai) ++e.refs;
            ref = &e;
            last_tid = tid;
        }
        if (pileup_text_append_line(&out, name, pos, ref->seq, ref->len, n, n_plp.data(), plp.data(), min_baseQ.data(),
                                    text_flags) < 0) {
            memory_short = true;
            break;
        }
        if (out.l >= 1 << 16) flush();
    }
    flush();
    std::free(out.s);
    // Must come before the iterator is destroyed, since it is consulted here.
    const bool failed = mplp_inputs_failed(&run, iter, who, true, &memory_short);
    // A reference that memory cannot hold would print as N at every column.
    if (run.ref_failure.load() == FAI_ERR_MEMORY) memory_short = true;
    // Only a loop that ran out of columns leaves got at 0; a break or a failed write leaves the
    // last positive value.
    if (got != 0) bam_mplp_reset(iter);  // stopped early or failed: what is still buffered is dropped
    bam_mplp_destroy(iter);
    if (memory_short) mplp_say_no_memory(who);
    // stdio may hold back data that fwrite accepted, so a full disk can show up only at this
    // flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed = true;
    if (write_failed) {
        knet_explain_write(mplp_output_name(shared, "-"), errno);
        std::fprintf(stderr, "[%s] error writing the output.\n", who);
    }
    return failed || write_failed || memory_short ? 1 : 0;
}
