/*
 * Opens the alignment files of a run and feeds their reads, filtered and adjusted, to the pileup.
 * mplp_open_run brings the parameter sets up to the number of inputs and opens them all under one
 * target header and one reference cache. mplp_func then hands out one read per call and, unless
 * several models are at work, first passes it through finish_read_processing, which takes the
 * reference whenever the target changes. Failures during reading are noted in the input or the
 * run, and mplp_inputs_failed gathers them afterwards. The last part compares output names with
 * the files being read.
 */
#include "commands/mpileup_input.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bam/bam_aux.h"
#include "bam/bam_index.h"
#include "bam/bam_md.h"
#include "bam/bam_pileup.h"
#include "bam/bedidx.h"
#include "bam/bgzf.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "vcall/bam_smpl.h"
#include "vcall/bcfutils.h"

// Returns 0 both when the sequence was loaded and when the name was not found; in the second case
// seq stays null and len 0. A negative result is a real failure. The old sequence is freed first,
// so no pointer to it may still be in use.
int ref_cache_fetch(ref_cache_entry* e, faidx* fai, const char* name)
{
    std::free(e->seq);
    e->seq = nullptr;
    e->len = 0;
    e->refs = 0;
    int64_t len = 0;
    char* seq = faidx_fetch_seq(fai, name, 0, 2147483647, &len);
    if (!seq && len < 0) return (int)len;
    if (!seq) {
        // References often name chromosomes "chr..." where the alignments say "Chr..." or "CHR...".
        try {
            std::string lower(name);
            // Only the first three characters change: "CHR1" becomes "chr1", while "chr1" stays as
            // it is and is not looked up twice.
            for (size_t i = 0; i < 3 && i < lower.size(); ++i) lower[i] = (char)std::tolower((unsigned char)lower[i]);
            if (lower != name) seq = faidx_fetch_seq(fai, lower.c_str(), 0, 2147483647, &len);
        } catch (const std::bad_alloc&) {
            return FAI_ERR_MEMORY;
        }
    }
    if (!seq) return len < 0 ? (int)len : 0;
    e->seq = seq;
    // The entry holds a 32-bit length, so a longer sequence is cut to INT32_MAX rather than
    // wrapping negative.
    e->len = (int32_t)std::min<int64_t>(len, INT32_MAX);
    return 0;
}

void mplp_take_reference(mplp_input* ma, int32_t tid)
{
    faidx* fai = ma->fai;
    // Without a FASTA the target is still recorded, so the caller does not come back for each read
    // of it, and the null sequence turns off realignment and capping.
    if (!fai) {
        ma->ref_tid = tid;
        ma->ref_seq = nullptr;
        ma->ref_len = 0;
        return;
    }
    std::unique_lock<std::mutex> guard;
    if (ma->lock) {
        guard = std::unique_lock<std::mutex>(*ma->lock);
        if (ma->ref_tid == tid) return;  // another model thread of this input got there first
    }
    ref_cache_entry& e = ma->ref_cache[tid];
    if (e.refs <= 0) {
        const int r = ref_cache_fetch(&e, fai, ma->header->target_name[tid]);
        int none = 0;
        // The exchange succeeds only while ref_failure is 0, so the first failure code is kept and
        // later ones are dropped.
        if (r < 0 && ma->ref_failure) ma->ref_failure->compare_exchange_strong(none, r);
    }
    // Counted even when the fetch gave no sequence, so a missing name is not looked up again while
    // the count is above zero.
    ++e.refs;
    ma->ref_tid = tid;
    ma->ref_seq = e.seq;
    ma->ref_len = e.len;
}

// Returns 0 to keep the read and 1 to drop it. The read is changed in place, which is why several
// models each need their own copy.
int finish_read_processing(mplp_input* ma, bam1* b, int flag, probaln_mat_buffers** baq_slot)
{
    if (b->core.tid != ma->ref_tid) mplp_take_reference(ma, b->core.tid);
    const char* ref = ma->ref_seq;
    if (ref && (flag & MPLP_REALN)) {
        // Records the aligner cannot take (skips, no qualities, ...) keep their qualities.
        bam_prob_realn_core(b, ref, ma->ref_len,
                            (flag & MPLP_EXT_BAQ) ? BAM_BAQ_APPLY | BAM_BAQ_EXTENDED : BAM_BAQ_APPLY, baq_slot);
    }
    // The cap can only lower the mapping quality: with c = 37, a read of 60 becomes 37 and one of
    // 20 stays 20. This branch returns by itself, so the min_mq and orphan tests below apply only
    // to reads that did not enter it.
    if (ref && ma->conf->capQ_thres > 10) {
        const int c = bam_cap_mapQ(b, ref, ma->ref_len, ma->conf->capQ_thres);
        if (c < 0) return 1;
        if (c < b->core.mapq) b->core.mapq = (uint8_t)c;
        return 0;
    }
    if (b->core.mapq < ma->conf->min_mq) return 1;
    if ((flag & MPLP_NO_ORPHAN) && (b->core.flag & BAM_FLAG_PAIRED) && !(b->core.flag & BAM_FLAG_PROPER_PAIR)) return 1;
    return 0;
}

// Pileup callback: loops until a read passes all filters, or returns the reader's negative code. A
// plain end is -1; anything lower is also kept in read_error, so that it can be told from an end
// later.
int mplp_func(void* data, bam1* b)
{
    auto* ma = static_cast<mplp_input*>(data);
    const mplp_conf* conf = ma->conf;
    const mplp_shared* shared = conf->shared;
    for (;;) {
        const int ret = ma->iter ? bam_iter_read(ma->fp, ma->iter, b) : bam_read1(ma->fp, b);
        if (ret < 0) {
            if (ret < -1) ma->read_error = ret;
            return ret;
        }
        const bam1_core& c = b->core;
        if (c.pos < 0 || c.tid < 0 || (c.flag & BAM_FLAG_UNMAPPED)) continue;
        // Every later step names the target through the shared header.
        if (!bam_validate1(ma->header, b)) {
            ma->read_error = -5;
            return -5;
        }
        // One shared bit is enough for either mask: with rflag_require 3, a read with flag 1
        // passes.
        if (conf->rflag_require && !(conf->rflag_require & c.flag)) continue;
        if (conf->rflag_filter & c.flag) continue;
        if (shared->bed &&
            !bed_overlap(shared->bed, ma->header->target_name[c.tid], c.pos, bam_calend(&b->core, bam1_cigar(b))))
            continue;
        if (shared->excluded_rg) {
            const uint8_t* rg = bam_aux_get(b, "RG");
            const char* v = rg ? bam_aux2Z(rg) : nullptr;
            // A read without an RG tag cannot match the list and is kept.
            if (v && bcf_str2id(shared->excluded_rg, v) >= 0) continue;
        }
        if (conf->flag & MPLP_ILLUMINA13) {
            uint8_t* q = bam1_qual(b);
            // Shifts qualities down by 31 and stops at 0, since the bytes are unsigned: 64 becomes
            // 33, 20 becomes 0.
            for (int32_t i = 0; i < c.l_qseq; ++i) q[i] = q[i] > 31 ? (uint8_t)(q[i] - 31) : 0;
        }
        // With several models the read goes out unfinished, because realignment and capping depend
        // on each model's flags.
        if (conf->flag & MPLP_MULTI_MODEL) return ret;
        if (finish_read_processing(ma, b, conf->flag, &ma->conf->baq_buffers) == 0) return ret;
    }
}

mplp_run::~mplp_run()
{
    // The cache entries own the sequences and the run owns the one header; the inputs merely point
    // to both, so each is freed once here.
    for (ref_cache_entry& e : ref_cache) std::free(e.seq);
    bam_smpl_destroy(samples);
    for (mplp_input& in : inputs) {
        bam_iter_destroy(in.iter);
        if (in.fp) bgzf_close(in.fp);
    }
    bam_header_destroy(header);
}

namespace {

// How the target dictionary of a later input relates to the shared one: the same, one a
// prefix of the other, or different.
enum dict_relation { DICT_SAME, DICT_PREFIX, DICT_DIFFERENT };

// With 25 and 84 targets, 25 in common make a prefix, and 24 make the dictionaries different.
dict_relation compare_dicts(const bam_header* a, const bam_header* b)
{
    if (bam_header_common_targets(a, b) < std::min(a->n_targets, b->n_targets)) return DICT_DIFFERENT;
    return a->n_targets == b->n_targets ? DICT_SAME : DICT_PREFIX;
}

}  // namespace

// Returns 0, or 1 after printing the reason. What was already stored in the run on failure is left
// to its destructor; a header or index not yet stored there is freed before returning.
int mplp_open_inputs(mplp_run* run, std::vector<mplp_conf>& sets, int n, char* const* fn, const char* who)
{
    run->samples = bam_smpl_init();
    run->inputs.resize((size_t)n);
    const mplp_conf& conf0 = sets[0];
    const mplp_shared& shared = *conf0.shared;
    for (int i = 0; i < n; ++i) {
        mplp_input& in = run->inputs[(size_t)i];
        // Points into the caller's vector, so sets must hold at least n elements and must not be
        // resized while the run is in use.
        in.conf = &sets[(size_t)i];
        in.fai = shared.fai;
        in.name = fn[i];
        in.fp = bgzf_open_std(fn[i], "r");
        if (!in.fp) {
            if (errno == ENOMEM)
                mplp_say_no_memory(who);
            else
                std::fprintf(stderr, "[%s] failed to open %s: %s\n", who, fn[i], knet_open_error(fn[i], errno));
            return 1;
        }
        bam_header* h = bam_header_read(in.fp);
        if (!h && (bgzf_errcode(in.fp) & BGZF_ERR_MEMORY)) {
            mplp_say_no_memory(who);
            return 1;
        }
        if (!h) {
            knet_explain_input(fn[i]);
            std::fprintf(stderr, "[%s] fail to read the header of %s\n", who, fn[i]);
            return 1;
        }
        bam_smpl_add(run->samples, fn[i], (conf0.flag & MPLP_IGNORE_RG) ? nullptr : h->text);
        // Copied because h may be freed below, once its dictionary has been compared.
        run->header_texts.emplace_back(h->text ? h->text : "");
        if (shared.region) {
            int err = BAM_INDEX_ERR_FILE;
            bam_idx* idx = bam_index_load_for(fn[i], h->n_targets, &err);
            if (!idx) {
                if (err == BAM_INDEX_ERR_MEMORY)
                    mplp_say_no_memory(who);
                else
                    std::fprintf(stderr, "[%s] fail to load index for %s\n", who, fn[i]);
                bam_header_destroy(h);
                return 1;
            }
            int tid, beg, end;
            // The region is resolved against this input's own header, as its index is; the bounds
            // kept for the run are those of the first input.
            if (bam_parse_region(h, shared.region, &tid, &beg, &end) < 0) {
                std::fprintf(stderr, "[%s] malformatted region or wrong seqname for %s\n", who, fn[i]);
                bam_index_destroy(idx);
                bam_header_destroy(h);
                return 1;
            }
            in.iter = bam_iter_query(idx, tid, beg, end);
            bam_index_destroy(idx);
            if (i == 0) {
                run->has_region = true;
                run->beg = beg;
                run->end = end;
            }
        }
        if (i == 0) {
            run->header = h;
            continue;
        }
        // Records of every input are named through one header, so the dictionaries must agree.
        // Where one is a prefix of the other the longer one serves all inputs.
        switch (compare_dicts(run->header, h)) {
        case DICT_SAME: bam_header_destroy(h); break;
        case DICT_PREFIX:
            std::fprintf(stderr, "[%s] warning: %s has %d reference sequences and %s has %d; the shared ones agree\n",
                         who, fn[0], run->header->n_targets, fn[i], h->n_targets);
            // After the swap h is the shorter header and is the one freed. Target numbers already
            // in use stay valid, since the shorter list is the start of the longer.
            if (h->n_targets > run->header->n_targets) std::swap(run->header, h);
            bam_header_destroy(h);
            break;
        case DICT_DIFFERENT:
            std::fprintf(stderr, "[%s] the reference sequences of %s differ from those of %s\n", who, fn[i], fn[0]);
            bam_header_destroy(h);
            return 1;
        }
    }
    // Done after the loop, because the shared header may have been replaced by a longer one until
    // then. The inputs keep a raw pointer to the cache, so it must not be resized later.
    if (run->header) run->ref_cache.resize((size_t)run->header->n_targets);
    for (mplp_input& in : run->inputs) {
        in.header = run->header;
        in.ref_cache = run->ref_cache.data();
        in.ref_failure = &run->ref_failure;
    }
    return 0;
}

// Returns whether anything failed, including a reference fetch, for which nothing is printed here.
// Running out of memory is passed back through memory_short even when report is false, leaving
// that message to the caller.
bool mplp_inputs_failed(const mplp_run* run, const bam_mplp* iter, const char* who, bool report, bool* memory_short)
{
    bool failed = run->ref_failure.load() != 0;
    for (size_t i = 0; i < run->inputs.size(); ++i) {
        const mplp_input& in = run->inputs[i];
        const int pileup_failed = iter ? bam_mplp_ith_failed(iter, (int)i) : 0;
        if (!in.read_error && !pileup_failed) continue;
        failed = true;
        if (in.read_error == BAM_READ_NO_MEMORY || (!in.read_error && pileup_failed == BAM_PLP_NO_MEMORY)) {
            if (memory_short) *memory_short = true;
            continue;
        }
        if (!report) continue;
        if (in.read_error)
            std::fprintf(stderr, "[%s] %s is truncated or damaged; the pileup stops there\n", who, in.name);
        else
            std::fprintf(stderr, "[%s] the pileup of %s failed; it stops there\n", who, in.name);
    }
    return failed;
}

void mplp_say_no_memory(const char* who) { std::fprintf(stderr, "[%s] out of memory\n", who); }

// Trailing empty names are dropped and *n is lowered to match: "a.bam", "", "" gives 1. An empty
// name before a real one stays. The sets are grown before opening, since input i uses set i.
bool mplp_open_run(std::vector<mplp_conf>& sets, int* n, char** fn, const char* who, mplp_run* run)
{
    while (*n > 0 && fn[*n - 1][0] == 0) --*n;
    if (*n == 0) {
        std::fprintf(stderr, "[%s] no input file\n", who);
        return false;
    }
    mplp_grow_sets(sets, (size_t)*n);
    return mplp_open_inputs(run, sets, *n, fn, who) == 0;
}

mplp_files_read::mplp_files_read(int n, char* const* fn, const mplp_shared& sh)
    : inputs_(fn, fn + n), region_(sh.region != nullptr)
{
    // Index files count as read only when a region is given, as only then are they loaded.
    if (sh.region)
        for (int i = 0; i < n; ++i) derived_.push_back(bam_index_local_path(fn[i]));
    if (sh.fasta_name) derived_.push_back(fai_index_path(sh.fasta_name));
    names_.assign(fn, fn + n);
    for (const char* side : {sh.fasta_name, sh.bed_name, sh.excluded_rg_name, sh.list_name}) names_.push_back(side);
    // These pointers reach into the strings of derived_, so that list must be complete before this
    // loop and unchanged after it. Names that are not set are entered as null.
    for (const std::string& d : derived_) names_.push_back(d.empty() ? nullptr : d.c_str());
}

// Nonzero means the output must not be written. The second test concerns index downloads and so
// runs only with a region.
int mplp_files_read::refuse(const char* who, const char* out) const
{
    if (knet_output_is_input(who, out, (int)names_.size(), names_.data())) return 1;
    return region_ && bam_index_download_clash(who, out, (int)inputs_.size(), inputs_.data());
}
