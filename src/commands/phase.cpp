/*
 * Finds heterozygous sites in the pileup of a BAM, links them through the fragments covering them
 * and prints, block by block, which alleles share a haplotype; with -b it also splits the reads
 * into three BAMs. phase_command opens the files and runs run_phase over a pileup fed by readaln.
 * run_phase scores columns with phase_site_value, notes each fragment's allele and calls
 * phase_block once a new site shares no fragment with earlier ones. phase_block goes through
 * tidy_fragments, phase_best_path, fragphase and dump_aln in that order. One phase_state carries
 * settings, handles and failure flags throughout.
 */
#include "commands/phase.h"

#include <getopt.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "vcall/errmod.h"

namespace {

const char* const who = "main_phase";

// Bits of phase_state::flags. -F clears the first, which is on by default, -e sets the second and
// -A the third; the second has no effect without a position list, since phase_command then clears
// it.
enum : int {
    FLAG_FIX_CHIMERA = 1,
    FLAG_LIST_ONLY = 4,
    FLAG_DROP_AMBIGUOUS = 8,
};

constexpr int kMaxBlockLen = 30;  // patterns of k sites index tables of 2^k counters

// Owns the streams, header, error model and kept reads, and releases them whichever way
// phase_command returns, so the early returns there need no clean-up. out_prefix only points into
// argv.
struct phase_state {
    int flags = FLAG_FIX_CHIMERA;
    int block_len = 13;
    int min_baseQ = 13;
    int min_lod = 37;
    int max_depth = 256;
    // Sites already reported for the current target, added to a block's own indices when lines are
    // numbered: after blocks of 3 and 2 sites the next one starts at 3 + 2 + 1 = 6.
    int site_shift = 0;
    bgzf_stream* fp = nullptr;
    bam_header* h = nullptr;
    const char* out_prefix = nullptr;
    bgzf_stream* outs[3] = {nullptr, nullptr, nullptr};
    std::vector<bam1*> reads;  // kept for output, in file order (only with -b)
    errmod* em = nullptr;
    bool has_list = false;
    std::unordered_set<uint64_t> list;  // tid << 32 | 0-based position
    int read_error = 0;                 // the reader's code below -1
    // This flag and write_failed are raised in places that cannot stop the run themselves (the
    // pileup callback, dump_aln). run_phase tests them before using a column and once more at the
    // end.
    bool memory_short = false;
    bool write_failed = false;

    ~phase_state()
    {
        // Outputs still open here belong to a run that stopped part-way: they must not look whole.
        for (bgzf_stream* out : outs)
            if (out) bgzf_close_without_eof(out);
        for (bam1* b : reads) bam_free1(b);
        errmod_destroy(em);
        bam_header_destroy(h);
        if (fp) bgzf_close(fp);
    }
};

// The run's one message for memory that cannot be had, wherever it ran out. Returns 1, the run's
// status.
int no_memory()
{
    std::fprintf(stderr, "[%s] out of memory\n", who);
    return 1;
}

// Feeds the pileup one record per call. With -b it also stores a copy of each record the default
// mask lets through, because b belongs to the caller. A copy that cannot be made returns -1, as
// the end of input does, and memory_short tells the two apart.
int readaln(void* data, bam1* b)
{
    auto* s = static_cast<phase_state*>(data);
    const int ret = bam_read1(s->fp, b);
    if (ret < 0) {
        if (ret == BAM_READ_NO_MEMORY)
            s->memory_short = true;
        else if (ret < -1)
            s->read_error = ret;
        return ret;
    }
    if (s->out_prefix && !(b->core.flag & BAM_PLP_DEFAULT_MASK)) {
        bam1* copy = get_bam1_copy(b);
        // Nothing may be thrown through the pileup that called this.
        try {
            if (copy) s->reads.push_back(copy);
        } catch (const std::bad_alloc&) {
            bam_free1(copy);
            copy = nullptr;
        }
        if (!copy) {
            s->memory_short = true;
            return -1;
        }
    }
    return ret;
}

// A site is one 64-bit word: the 0-based position above, the word of phase_site_value below. In
// the lower word bits 0-1 are allele a, bits 2-15 the LOD, bits 16-17 allele b, and bit 18 marks a
// heterozygous call. 0x40095 reads as allele a = 1 (C), LOD 37, allele b = 0 (A).
inline int32_t site_pos(uint64_t site) { return (int32_t)(site >> 32); }
inline uint32_t site_value(uint64_t site) { return (uint32_t)site; }
inline int allele_a(uint32_t v) { return (int)(v & 3); }
inline int allele_b(uint32_t v) { return (int)(v >> 16 & 3); }

// Writes the kept reads ending at or before `limit` on target `tid` (reads of a later target
// wait for their own blocks) to the outputs by their fragment's haplotype.
void dump_aln(phase_state* s, int32_t limit, int tid, const phase_frag_table& frags)
{
    if (!s->out_prefix) return;
    // Drawn once per call, so outputs 0 and 1 are swapped for all reads of the call or for none.
    // Phase 0 of one block has no relation to phase 0 of the next, and a draw per read would mix
    // the haplotypes within a block.
    const double r = drand48();
    size_t k = 0;
    for (; k < s->reads.size(); ++k) {
        bam1* b = s->reads[k];
        if (b->core.tid > tid) break;
        // The end is one past the last covered base: a read ending at 100 covers up to 99 and is
        // settled when the next block starts at 100. The loop stops at the first read that must
        // wait, so shorter reads behind it wait too and file order is kept.
        if (bam_calend(&b->core, bam1_cigar(b)) > limit) break;
        // Mates share a name, hence one fragment and its verdict. Where the verdict is a random
        // draw, each read makes its own.
        auto it = frags.find(phase_name_hash(bam1_qname(b)));
        int target;
        if (it == frags.end()) {
            target = drand48() < 0.5 ? 1 : 0;
        } else {
            const phase_frag& f = it->second;
            // Tested before the phase because fragphase can set both: 2 entries against 1 is
            // phased and ambiguous at once.
            if (f.ambiguous) {
                target = (s->flags & FLAG_DROP_AMBIGUOUS) ? 2 : drand48() < 0.5 ? 1 : 0;
            } else if (f.flipped && f.phased) {
                target = 2;
            } else if (f.phased) {
                target = f.phase ? 1 : 0;
                const uint8_t yes = 'Y';
                if (bam_aux_append(b, "ZP", 'A', 1, &yes) < 0) s->memory_short = true;
            } else {
                target = drand48() < 0.5 ? 1 : 0;
            }
        }
        // Only the two haplotype files trade places; target 2, the chimera file, is left alone.
        if (target < 2 && r < 0.5) target = 1 - target;
        if (bam_write1(s->outs[target], b) < 0) {
            // A block that could not get its memory is not the file's fault.
            if (bgzf_write_errno(s->outs[target]) == ENOMEM)
                s->memory_short = true;
            else
                s->write_failed = true;
        }
        bam_free1(b);
    }
    // The reads written above have been freed, so their pointers must leave the vector before the
    // destructor of the state walks it.
    s->reads.erase(s->reads.begin(), s->reads.begin() + (long)k);
}

// Drops the leading and trailing 0 entries of every fragment starting in the block, marks the
// ones left with a single entry and deletes the empty ones. True when some fragment starts at
// or after site n (the next block's first site).
bool tidy_fragments(int n, phase_frag_table& frags)
{
    bool beyond = false;
    for (auto it = frags.begin(); it != frags.end();) {
        phase_frag& f = it->second;
        // Fragments of the next block stay untouched; run_phase renumbers them after this block is
        // reported.
        if (f.first_site >= n) {
            beyond = true;
            ++it;
            continue;
        }
        // Codes 0,1,0,2,0 from site 4 become 1,0,2 from site 5. Inner zeros stay, as they hold the
        // distance between sites, and the first and last entries left are nonzero.
        int a = 0, b = f.n_sites;
        while (a < b && f.sites[a] == 0) ++a;
        while (b > a && f.sites[b - 1] == 0) --b;
        if (a == b) {
            it = frags.erase(it);
            continue;
        }
        if (a > 0) std::memmove(f.sites, f.sites + a, (size_t)(b - a));
        f.first_site += a;
        f.n_sites = (uint16_t)(b - a);
        f.single = f.n_sites == 1;
        ++it;
    }
    return beyond;
}

// Sites of stretches poorly supported by the fragments, as [first, last] site pairs.
std::vector<std::pair<int, int>> filtered_regions(const std::vector<phase_site_counts>& c)
{
    std::vector<std::pair<int, int>> regions;
    const int n = (int)c.size();
    // R is a running score that rises with misfits and falls with support, and M is its peak,
    // reached at site m. A site with s0=1, e0=3, s1=4, e1=0 adds 3-1 for its errors and 3-1 for
    // errors outnumbering support on side 0, so 4; a following site with s0=s1=5 and no errors
    // takes off 10 and ends the stretch.
    int64_t R = 0, M = 0;
    int m = 0, start = 0;
    for (int i = 0; i < n; ++i) {
        const phase_site_counts& x = c[(size_t)i];
        const int64_t e = (int64_t)x.e0 + x.e1;
        const int64_t next = R + (e > 0 ? e - 1 : -((int64_t)x.s0 + x.s1)) + std::max<int64_t>(0, x.e1 - x.s1) +
                             std::max<int64_t>(0, x.e0 - x.s0);
        if (R == 0 && next >= 1) start = i;
        // A stretch counts only if its peak passed 2, and it ends at the peak, not where the score
        // ran out. The sites after the peak are walked again from a zero score; the next peak lies
        // further on, so the loop comes to an end.
        if ((next <= 0 || i == n - 1) && M > 2) {
            regions.push_back({start, m});
            R = M = 0;
            i = m;  // the walk goes on at m + 1
            continue;
        }
        R = std::max<int64_t>(0, next);
        if (R > M) {
            M = R;
            m = i;
        }
        if (R == 0) M = 0;
    }
    return regions;
}

// Phases and reports the first `n` sites of `sites` (which may hold the next block's first
// site after them), then writes the reads the block has settled.
void phase_block(phase_state* s, int tid, int n, const std::vector<uint64_t>& sites, phase_frag_table& frags)
{
    // Happens at the first site of a target, which opens a block with nothing before it, and for a
    // target without sites.
    if (n == 0) return;
    const char* name = s->h->target_name[tid];
    FILE* out = stdout;
    // Must come first: the steps below rely on the trimmed first_site and n_sites, and on the
    // single mark.
    const bool beyond = tidy_fragments(n, frags);
    // Reads reaching past the first site of the next block may carry evidence for it and have to
    // wait. With no fragment starting there, nothing waits and the limit is open.
    const int32_t limit = beyond && (size_t)n < sites.size() ? site_pos(sites[(size_t)n]) : INT32_MAX;

    if (n == 1) {
        const int32_t pos = site_pos(sites[0]);
        const uint32_t v = site_value(sites[0]);
        std::fprintf(out, "PS\t%s\t%d\t%d\n", name, pos + 1, pos + 1);
        std::fprintf(out, "M0\t%s\t%d\t%d\t%c\t%c\t%d\t0\t0\t0\t0\n//\n", name, pos + 1, pos + 1, "ACGT"[allele_a(v)],
                     "ACGT"[allele_b(v)], s -> site_shift + 1);
        // One site needs no path: allele a stands for phase 0 and allele b for phase 1. Flags are
        // set here because fragphase does not run for such a block, yet dump_aln reads them.
        for (auto& kv : frags) {
            phase_frag& f = kv.second;
            if (f.first_site != 0) continue;
            f.flipped = false;
            if (f.sites[0] == 1 || f.sites[0] == 2) {
                f.phased = true;
                f.phase = f.sites[0] == 2;
            } else {
                f.phased = false;
            }
        }
        dump_aln(s, limit, tid, frags);
        s->site_shift += 1;
        return;
    }

    std::fprintf(out, "PS\t%s\t%d\t%d\n", name, site_pos(sites[0]) + 1, site_pos(sites[(size_t)n - 1]) + 1);
    const std::vector<int8_t> path = phase_best_path(n, s->block_len, frags);
    // The first pass leaves the fragments as read, so that the filtered stretches are judged on
    // unaltered evidence. The second pass, below, rewrites the codes of chimeric fragments, and
    // the marker counts, EV lines and read output then follow the rewritten state.
    std::vector<phase_site_counts> counts = fragphase(n, path.data(), frags, false);
    const std::vector<std::pair<int, int>> regions = filtered_regions(counts);
    std::vector<bool> filtered((size_t)n, false);
    for (const auto& r : regions)
        for (int i = r.first; i <= r.second; ++i) filtered[(size_t)i] = true;
    if (s->flags & FLAG_FIX_CHIMERA) counts = fragphase(n, path.data(), frags, true);
    for (const auto& r : regions)
        std::fprintf(out, "FL\t%s\t%d\t%d\n", name, site_pos(sites[(size_t)r.first]) + 1,
                     site_pos(sites[(size_t)r.second]) + 1);
    for (int i = 0; i < n; ++i) {
        const uint32_t v = site_value(sites[(size_t)i]);
        // Allele a prints as X when the LOD is 0, allele b when the call bit is missing. Both
        // happen for a listed site without a heterozygous call, whose value is 0.
        const char la = (v >> 2 & 0x3fff) ? "ACGT"[allele_a(v)] : 'X';
        const char lb = (v >> 18) ? "ACGT"[allele_b(v)] : 'X';
        const phase_site_counts& c = counts[(size_t)i];
        // The first allele printed belongs to haplotype 0 of the path: path 0 gives a then b, path
        // 1 gives b then a.
        std::fprintf(out, "M%d\t%s\t%d\t%d\t%c\t%c\t%d\t%d\t%d\t%d\t%d\n", filtered[(size_t)i] ? 2 : 1, name,
                     site_pos(sites[0]) + 1, site_pos(sites[(size_t)i]) + 1, path[(size_t)i] ? lb : la,
                     path[(size_t)i] ? la : lb, i + s->site_shift + 1, c.s0, c.e0, c.s1, c.e1);
    }
    std::vector<const phase_frag*> ev;
    for (const auto& kv : frags)
        if (kv.second.first_site < n && !kv.second.single) ev.push_back(&kv.second);
    // The table's own order follows hashes, so the lines are put in order by first site, then by
    // leftmost start.
    std::sort(ev.begin(), ev.end(), [](const phase_frag* a, const phase_frag* b) {
        return a->first_site != b->first_site ? a->first_site < b->first_site : a->beg < b->beg;
    });
    std::string seq;
    for (const phase_frag* f : ev) {
        seq.clear();
        for (int j = 0; j < f->n_sites; ++j) {
            const uint32_t v = site_value(sites[(size_t)(f->first_site + j)]);
            const int code = f->sites[j];
            seq += code == 1 ? "ACGT"[allele_a(v)] : code == 2 ? "ACGT"[allele_b(v)] : 'N';
        }
        // Coordinates here count sites, not bases: a fragment from block index 2 over 4 sites,
        // with 5 sites reported before, prints position 8 and CIGAR 4M. The base position appears
        // only in YS.
        std::fprintf(out, "EV\t0\t%s\t%d\t40\t%dM\t*\t0\t0\t%s\t*\tYP:i:%d\tYF:i:%d\tYI:i:%d\tYO:i:%d\tYS:i:%d\n", name,
                     f->first_site + s->site_shift + 1, f->n_sites, seq.c_str(), f->phase ? 1 : 0, f->flipped ? 1 : 0,
                     f->n_in, f->n_out, f->beg + 1);
    }
    std::fputs("//\n", out);
    std::fflush(out);
    s->site_shift += n;
    dump_aln(s, limit, tid, frags);
}

// Reads the position list: per line a target name and, when the target is known and the line
// goes on, a 1-based position. Returns 0, -1 when the file cannot be opened or read, or -2 when
// memory is short of it; throws std::bad_alloc when the list cannot be held.
int read_list(phase_state* s, const char* path)
{
    gzFile fp = nullptr;
    if (std::strcmp(path, "-") == 0) {
        // A duplicate is opened so that gzclose closes it and leaves standard input itself open.
        const int fd = dup(STDIN_FILENO);
        fp = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
        if (!fp && fd >= 0) close(fd);
    } else {
        fp = gzopen(path, "rb");
    }
    if (!fp) return errno == ENOMEM ? -2 : -1;
    std::string text;
    char buf[1 << 16];
    int got;
    while ((got = gzread(fp, buf, sizeof buf)) > 0) text.append(buf, (size_t)got);
    int zerr = Z_OK;
    // Has to be asked before gzclose, which frees the state holding the error.
    if (got < 0) gzerror(fp, &zerr);
    gzclose(fp);
    if (got < 0) return zerr == Z_MEM_ERROR ? -2 : -1;
    size_t at = 0;
    std::string name;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
        size_t p = at;
        while (p < eol && blank(text[p])) ++p;
        size_t q = p;
        while (q < eol && !blank(text[q])) ++q;
        if (q > p) {
            name.assign(text, p, q - p);
            const int32_t tid = bam_get_tid(s->h, name.c_str());
            size_t r = q;
            while (r < eol && blank(text[r])) ++r;
            if (tid >= 0 && r < eol) {
                // Text that is no number gives 0 and falls to the range check, so such a line is
                // skipped without a message. A line with position 100 on target 0 is stored as 99,
                // matching the 0-based positions of the pileup.
                const long long pos = std::strtoll(text.c_str() + r, nullptr, 10);
                if (pos >= 1 && pos <= INT32_MAX) s->list.insert((uint64_t)(uint32_t)tid << 32 | (uint32_t)(pos - 1));
            }
        }
        at = eol + 1;
    }
    return 0;
}

// The bracketed numbers come from the state, so an option parsed before the failing one shows its
// new value instead of the default.
int usage(const phase_state& s)
{
    std::fputs("\n", stderr);
    std::fputs("Usage:   alnkit phase [options] <in.bam>\n\n", stderr);
    std::fprintf(stderr, "Options: -k INT    block length [%d]\n", s.block_len);
    std::fputs("         -b STR    prefix of BAMs to output [null]\n", stderr);
    std::fprintf(stderr, "         -q INT    min het phred-LOD [%d]\n", s.min_lod);
    std::fprintf(stderr, "         -Q INT    min base quality in het calling [%d]\n", s.min_baseQ);
    std::fprintf(stderr, "         -D INT    max read depth [%d]\n", s.max_depth);
    std::fputs("         -F        do not attempt to fix chimeras\n", stderr);
    std::fputs("         -A        drop reads with ambiguous phase\n", stderr);
    std::fputs("\n", stderr);
    return 1;
}

const char* const kLegend[] = {
    "CC",
    "CC\tDescriptions:\nCC",
    "CC\t  CC      comments",
    "CC\t  PS      start of a phase set",
    "CC\t  FL      filtered region",
    "CC\t  M[012]  markers; 0 for singletons, 1 for phased and 2 for filtered",
    "CC\t  EV      supporting reads; SAM format",
    "CC\t  //      end of a phase set\nCC",
    "CC\tFormats of PS, FL and M[012] lines (1-based coordinates):\nCC",
    "CC\t  PS  chr  phaseSetStart  phaseSetEnd",
    "CC\t  FL  chr  filterStart    filterEnd",
    "CC\t  M?  chr  PS  pos  allele0  allele1  hetIndex  #supports0  #errors0  #supp1  #err1",
    "CC\nCC",
};

// The pileup loop: sites, fragments and blocks. Returns false when it stopped on a failure.
bool run_phase(phase_state* s, bam_plp* plp)
{
    phase_frag_table frags;
    std::vector<uint64_t> sites;
    // Reused for each column. It holds max_depth entries, which is why deeper columns are skipped
    // before it is filled.
    std::vector<uint16_t> bases((size_t)s->max_depth);
    int tid, pos, n, last_tid = -1;
    const bam_pileup_entry* e;
    while ((e = bam_plp_auto(plp, &tid, &pos, &n)) != nullptr) {
        // A column read while the input failed may lack its reads.
        if (s->read_error || s->memory_short || s->write_failed) return false;
        if (tid < 0) break;
        if (tid != last_tid) {
            // The last block of a target numbers its sites from 1, and so does the next
            // target's first block.
            s->site_shift = 0;
            if (last_tid >= 0) {
                phase_block(s, last_tid, (int)sites.size(), sites, frags);
                frags.clear();
            }
            s->site_shift = 0;
            sites.clear();
            last_tid = tid;
        }
        const bool in_list = s->has_list && s->list.count((uint64_t)(uint32_t)tid << 32 | (uint32_t)pos) != 0;
        if (n > s->max_depth) continue;
        int k = 0;
        // First pass: bases good enough to call the genotype. It filters by base quality, while
        // the second pass below does not and drops mapping quality 0 instead.
        for (int i = 0; i < n; ++i) {
            const bam_pileup_entry& p = e[i];
            if (p.is_del || p.is_refskip) continue;
            const bam1* b = p.b;
            if (p.qpos >= b->core.l_qseq) continue;
            const int bq = bam1_qual(b)[p.qpos];
            if (bq < s->min_baseQ) continue;
            const int base = bam_nt16_nt4_table[bam1_seqi(bam1_seq(b), p.qpos)];
            if (base > 3) continue;
            // Packs quality, strand and base for the error model. The quality is the lower of base
            // and mapping quality, kept within 4 to 63: base quality 30 and mapping quality 20 on
            // the reverse strand with a G give 20<<5 | 1<<4 | 2 = 658.
            const int q = std::max(4, std::min({bq, (int)b->core.mapq, 63}));
            bases[(size_t)k++] = (uint16_t)(q << 5 | bam1_strand(b) << 4 | base);
        }
        if (k == 0) continue;
        const uint32_t v = phase_site_value(s->em, k, bases.data());
        if ((s->flags & FLAG_LIST_ONLY) && s->has_list && !in_list) continue;
        // Listed sites enter whatever their LOD, even with a value of 0; both alleles are then 0,
        // so an A gets code 1 and other bases get code 0.
        if (!in_list && (int)(v >> 2 & 0x3fff) < s->min_lod) continue;
        sites.push_back((uint64_t)(uint32_t)pos << 32 | v);
        const int idx = (int)sites.size() - 1;
        const int a = allele_a(v), bb = allele_b(v);
        bool seen_before = false;
        // Second pass: notes which allele each fragment shows here, 1 for a, 2 for b, 0 for
        // neither. A 0 still counts as presence, so a fragment with a third base or a low-quality
        // one keeps the block together.
        for (int i = 0; i < n; ++i) {
            const bam_pileup_entry& p = e[i];
            if (p.is_del || p.is_refskip) continue;
            const bam1* b = p.b;
            if (b->core.mapq == 0) continue;
            const int base = p.qpos < b->core.l_qseq ? bam_nt16_nt4_table[bam1_seqi(bam1_seq(b), p.qpos)] : 4;
            const uint8_t code = base == a ? 1 : base == bb ? 2 : 0;
            // Keyed by name hash, so both mates extend one entry and can link sites that no single
            // read spans.
            auto ins = frags.try_emplace(phase_name_hash(bam1_qname(b)));
            phase_frag& f = ins.first->second;
            if (ins.second) {
                std::memset(f.sites, 0, sizeof f.sites);
                f.beg = b->core.pos;
                f.end = bam_calend(&b->core, bam1_cigar(b));
                f.first_site = idx;
                f.sites[0] = code;
                f.n_sites = 1;
                f.single = f.flipped = f.phase = f.phased = f.ambiguous = false;
                f.n_in = f.n_out = 0;
                continue;
            }
            // A mate met earlier in this very column has not been seen at an earlier site.
            if (f.first_site < idx) seen_before = true;
            // Sites the fragment skipped keep the 0 of the memset. Entries from the 256th site on
            // are not stored, so n_sites stays at 255 at most. If both mates cover the column, the
            // later one overwrites the code.
            const int rel = idx - f.first_site;
            if (rel + 1 < 256) {
                f.n_sites = (uint16_t)(rel + 1);
                f.sites[rel] = code;
                f.end = bam_calend(&b->core, bam1_cigar(b));
            }
        }
        if (!seen_before) {
            // The new site starts a block: settle the sites before it.
            phase_block(s, tid, idx, sites, frags);
            // The settled fragments go and the others are counted from the new site, in step with
            // the erase of the sites below: with idx 7, a fragment at 7 moves to 0 and so does
            // site 7.
            for (auto it = frags.begin(); it != frags.end();) {
                if (it->second.first_site < idx) {
                    it = frags.erase(it);
                } else {
                    it->second.first_site -= idx;
                    ++it;
                }
            }
            sites.erase(sites.begin(), sites.begin() + idx);
        }
    }
    // A negative count is how the pileup tells a failure from its normal end. The last block is
    // left unreported then, since its columns may be incomplete.
    if (n < 0 && bam_plp_error(plp) == BAM_PLP_NO_MEMORY) s->memory_short = true;
    if (n < 0 || s->read_error || s->memory_short || s->write_failed) return false;
    s->site_shift = 0;  // the last block of the last target too
    if (last_tid >= 0) phase_block(s, last_tid, (int)sites.size(), sites, frags);
    return !s->write_failed && !s->memory_short;
}

// Accepts 1 and up and leaves *v alone on failure. The upper bound of -k is checked by the caller,
// after the value has been stored.
bool parse_positive(const char* text, int* v)
{
    int x;
    if (cmdopt_parse_int(text, &x) != 0 || x < 1) return false;
    *v = x;
    return true;
}

}  // namespace

// Multiplies by 31 and adds the next byte, wrapping at 64 bits; "ab" gives 97*31 + 98 = 3105 and
// an empty name 0. The fragment table keeps the hash and not the name, so two names with equal
// hashes count as one fragment.
uint64_t phase_name_hash(const char* name)
{
    uint64_t h = (unsigned char)name[0];
    if (h)
        for (const char* p = name + 1; *p; ++p) h = h * 31 + (unsigned char)*p;
    return h;
}

// Calls the genotype of a column from its n packed bases. Returns 0 for an empty column, a failure
// of the model or a homozygous best genotype.
uint32_t phase_site_value(errmod* em, int n, uint16_t* bases)
{
    // A genotype (i, j) sits in cell i*4 + j of the 4x4 matrix, and only the ten cells with i <= j
    // are looked at. Lower values are better.
    static const int cells[10] = {0, 1, 2, 3, 5, 6, 7, 10, 11, 15};
    float q[16];
    if (n <= 0 || errmod_cal(em, n, 4, bases, q) < 0) return 0;
    float best = 1e30f, second = 1e30f;
    int chosen = -1;
    for (int c : cells) {
        // The cap matches the starting value of best, so a cell at 1e30 or above is never chosen;
        // if all are, chosen stays -1.
        const float x = std::min(q[c], 1e30f);
        if (x < best) {
            second = best;
            best = x;
            chosen = c;
        } else if (x < second) {
            second = x;
        }
    }
    if (chosen < 0) return 0;
    const int i = chosen >> 2, j = chosen & 3;
    if (i == j) return 0;
    // The distance to the runner-up, rounded to about the nearest integer: best 10 and second 47.3
    // give 37.799, so LOD 37. The cap of 16383 is the largest value its 14 bits hold; more would
    // spill into allele b.
    const double gap = (double)second - best + 0.499;
    const uint32_t lod = gap >= 16383 ? 16383 : (uint32_t)gap;
    return (uint32_t)j | (uint32_t)i << 16 | lod << 2 | 0x40000;
}

// Dynamic programming over windows of k sites. A window is a k-bit pattern of haplotype 0, the
// newest site in the lowest bit, and the result is the chain of overlapping windows that most
// fragment windows agree with. Returns one 0 or 1 per site, where 0 puts allele a on haplotype 0.
std::vector<int8_t> phase_best_path(int n_sites, int k, const phase_frag_table& frags)
{
    std::vector<int8_t> path((size_t)std::max(n_sites, 0), 0);
    if (n_sites <= 0) return path;
    const uint32_t mask = (uint32_t)((1ull << k) - 1);
    // A pattern and its complement describe the same pair of haplotypes, so only patterns with a
    // clear top bit are states: for k=3, 000 to 011.
    const size_t n_states = (size_t)1 << (k - 1);
    std::vector<const phase_frag*> fl;
    // A fragment seen at one site links nothing and has no vote.
    for (const auto& kv : frags)
        if (kv.second.first_site < n_sites && !kv.second.single && kv.second.n_sites > 1) fl.push_back(&kv.second);
    std::sort(fl.begin(), fl.end(),
              [](const phase_frag* a, const phase_frag* b) { return a->first_site < b->first_site; });

    // Grows quickly with k: 2^30 counters at the largest block length take 4 GiB.
    std::vector<int32_t> cnt((size_t)1 << k);
    std::vector<int64_t> F(n_states, 0), G(n_states);
    // One bit per site and state: set when the state was reached from the complement.
    std::vector<uint64_t> from_complement(((size_t)n_sites * n_states + 63) / 64, 0);
    std::vector<const phase_frag*> active;
    size_t next = 0;
    for (int i = 0; i < n_sites; ++i) {
        // Fragments whose windows end here: those with a site i beyond their first.
        while (next < fl.size() && fl[next]->first_site < i) active.push_back(fl[next++]);
        // Removal swaps in the last element; the order of the active fragments does not matter, as
        // their votes are only summed.
        for (size_t a = 0; a < active.size();) {
            if (active[a]->first_site + active[a]->n_sites <= i) {
                active[a] = active.back();
                active.pop_back();
            } else {
                ++a;
            }
        }
        std::fill(cnt.begin(), cnt.end(), 0);
        for (const phase_frag* f : active) {
            const int rel = i - f->first_site;
            // Without an allele at the newest site the window adds nothing new to what the
            // fragment has voted for at an earlier site.
            if (f->sites[rel] == 0) continue;
            uint32_t known = 0, value = 0;
            int nonzero = 0;
            for (int w = 0; w < k; ++w) {
                const int r = rel - k + 1 + w;
                const int code = r >= 0 ? f->sites[r] : 0;
                if (!code) continue;
                const uint32_t bit = 1u << (k - 1 - w);
                known |= bit;
                if (code == 2) value |= bit;
                ++nonzero;
            }
            if (nonzero < 2) continue;
            // Every pattern that agrees with the window: the unseen sites take both values.
            const uint32_t free_bits = mask & ~known;
            // Walks the subsets of the free bits downwards and counts the empty one before
            // stopping. With k=3 and codes 1,0,2 the known bits are 101, the value 001 and the
            // free bit 010, so patterns 011 and 001 each gain one.
            for (uint32_t sub = free_bits;; sub = (sub - 1) & free_bits) {
                ++cnt[value | sub];
                if (sub == 0) break;
            }
        }
        const size_t row = (size_t)i * n_states;
        for (size_t j = 0; j < n_states; ++j) {
            // The site leaving the window may have been 0 or 1. If 0, the previous state is j>>1;
            // if 1, that window had its top bit set and is stored as its complement, comp>>1. For
            // k=3, state 001 follows 000 or 011. Ties take the complement.
            const uint32_t comp = (uint32_t)j ^ mask;
            const int64_t c = (int64_t)cnt[j] + cnt[comp];
            const int64_t s0 = c + F[j >> 1], s1 = c + F[comp >> 1];
            if (s1 >= s0) {
                G[j] = s1;
                from_complement[(row + j) >> 6] |= 1ull << ((row + j) & 63);
            } else {
                G[j] = s0;
            }
        }
        F.swap(G);
    }
    uint32_t state = 0;
    for (size_t j = 1; j < n_states; ++j)
        if (F[j] > F[state]) state = (uint32_t)j;
    // Tells whether the state being walked is the complement of the true pattern. From 001 with
    // the bit set, path[i] is 1, the state becomes 110 and then 011, t becomes 1, and path[i-1] is
    // 1^1 = 0, the middle bit of 001.
    int t = 0;
    for (int i = n_sites - 1; i >= 0; --i) {
        path[(size_t)i] = (int8_t)((state & 1) ^ (uint32_t)t);
        const size_t bit = (size_t)i * n_states + state;
        if (from_complement[bit >> 6] >> (bit & 63) & 1) {
            state ^= mask;
            t ^= 1;
        }
        state >>= 1;
    }
    return path;
}

// Assigns each fragment of the block to the haplotype it fits better and tallies support and
// errors per site. Writes the verdict into the fragments; with fix it also rewrites the codes of
// chimeric ones, so the order of calls matters.
std::vector<phase_site_counts> fragphase(int n_sites, const int8_t* path, phase_frag_table& frags, bool fix)
{
    std::vector<phase_site_counts> counts((size_t)std::max(n_sites, 0), phase_site_counts{0, 0, 0, 0});
    std::vector<int> l0, l1, r0, r1;
    for (auto& kv : frags) {
        phase_frag& f = kv.second;
        if (f.first_site >= n_sites) continue;
        const int len = f.n_sites;
        int a0 = 0, a1 = 0;
        for (int j = 0; j < len; ++j) {
            if (!f.sites[j]) continue;
            if (f.sites[j] == path[f.first_site + j] + 1)
                ++a0;
            else
                ++a1;
        }
        // A tie falls to phase 1 but leaves phased false, so dump_aln does not trust the side.
        f.phase = a1 >= a0;
        f.n_in = (uint16_t)(f.phase ? a1 : a0);
        f.n_out = (uint16_t)(f.phase ? a0 : a1);
        f.phased = f.n_in != f.n_out;
        f.flipped = false;
        // Holds for 1 against 1, 2 against 1, 2 against 2 and 3 against 2 entries.
        f.ambiguous = f.n_in > 0 && f.n_out > 0 && f.n_out <= 2 && f.n_out + 1 >= f.n_in;
        // An entry is consistent when its code, read through the fragment's phase, is the path.
        auto consistent = [&](int j) {
            // Code 1 means allele 0 in phase 0 and allele 1 in phase 1. Code 0 yields -1 or 2,
            // which matches no path value, so callers test for a nonzero code first.
            const int allele = f.phase ? 2 - f.sites[j] : f.sites[j] - 1;
            return allele == path[f.first_site + j];
        };
        if (fix && a0 > 2 && a1 > 2) {
            l0.assign((size_t)len, 0);
            l1.assign((size_t)len, 0);
            r0.assign((size_t)len + 1, 0);
            r1.assign((size_t)len + 1, 0);
            // l0 and l1 count consistent and inconsistent entries up to and including j, r0 and r1
            // those from j on. The extra last element of r0 and r1 stays 0 as the start of the
            // backward sums.
            for (int j = 0; j < len; ++j) {
                const bool c = f.sites[j] && consistent(j), x = f.sites[j] && !consistent(j);
                l0[(size_t)j] = (j ? l0[(size_t)j - 1] : 0) + c;
                l1[(size_t)j] = (j ? l1[(size_t)j - 1] : 0) + x;
            }
            for (int j = len - 1; j >= 0; --j) {
                const bool c = f.sites[j] && consistent(j), x = f.sites[j] && !consistent(j);
                r0[(size_t)j] = r0[(size_t)j + 1] + c;
                r1[(size_t)j] = r1[(size_t)j + 1] + x;
            }
            int best = 0, split = -1;
            bool flip_right = false;
            for (int j = 0; j + 1 < len; ++j) {
                // u scores a switch after j with the left part on the wrong haplotype, v with the
                // right part wrong. Each adds the entries its reading explains on both sides and
                // takes off twice those it fails to explain on the right.
                const int u = r0[(size_t)j + 1] + l1[(size_t)j] - 2 * r1[(size_t)j + 1];
                const int v = r1[(size_t)j + 1] + l0[(size_t)j] - 2 * r0[(size_t)j + 1];
                const int m = v > u ? v : u;
                if (m > best) {
                    best = m;
                    split = j;
                    flip_right = v > u;
                }
            }
            // The switch must beat the larger side by more than 3. Five entries fitting one
            // haplotype, then five fitting the other, score 10 against 8 and are fixed; three and
            // three score 6 against 6 and are not. phase, n_in and n_out keep their values from
            // before the switch.
            if (split >= 0 && best > a0 + 3 && best > a1 + 3) {
                f.flipped = true;
                const int from = flip_right ? split + 1 : 0, to = flip_right ? len : split + 1;
                for (int j = from; j < to; ++j)
                    if (f.sites[j]) f.sites[j] = (uint8_t)(3 - f.sites[j]);
            }
        }
        // Single-site fragments get a phase, which dump_aln uses, but stay out of the counts.
        if (f.single) continue;
        for (int j = 0; j < len; ++j) {
            if (!f.sites[j]) continue;
            phase_site_counts& c = counts[(size_t)(f.first_site + j)];
            const bool ok = consistent(j);
            if (f.phase)
                ++(ok ? c.s1 : c.e1);
            else
                ++(ok ? c.s0 : c.e0);
        }
    }
    return counts;
}

namespace {

// The pileup, dropped with what it buffered when a run stops part-way.
struct pileup_holder {
    bam_plp* plp = nullptr;
    ~pileup_holder()
    {
        if (!plp) return;
        bam_plp_reset(plp);
        bam_plp_destroy(plp);
    }
};

// Runs the command and returns its exit status. The name checks come before anything is opened, so
// an output cannot truncate a file that is about to be read.
int phase_command(int argc, char* argv[])
{
    phase_state s;
    const char* list_file = nullptr;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "Q:eFq:k:b:l:D:A")) >= 0) {
        switch (c) {
        case 'D':
            if (!parse_positive(optarg, &s.max_depth)) {
                std::fprintf(stderr, "[%s] -D needs a positive number, not '%s'\n", who, optarg);
                return 1;
            }
            break;
        case 'q':
            if (cmdopt_int(who, "-q", optarg, &s.min_lod) != 0) return 1;
            break;
        case 'Q':
            if (cmdopt_int(who, "-Q", optarg, &s.min_baseQ) != 0) return 1;
            break;
        case 'k':
            if (!parse_positive(optarg, &s.block_len) || s.block_len > kMaxBlockLen) {
                std::fprintf(stderr, "[%s] -k needs a number from 1 to %d, not '%s'\n", who, kMaxBlockLen, optarg);
                return 1;
            }
            break;
        case 'F': s.flags &= ~FLAG_FIX_CHIMERA; break;
        case 'e': s.flags |= FLAG_LIST_ONLY; break;
        case 'A': s.flags |= FLAG_DROP_AMBIGUOUS; break;
        case 'b': s.out_prefix = optarg; break;
        case 'l': list_file = optarg; break;
        case '?': return usage(s);  // an unknown option or a missing argument, after getopt's line
        default: break;
        }
    }
    if (argc == optind) return usage(s);
    const char* in_name = argv[optind];
    static const char* const suffix[3] = {".0.bam", ".1.bam", ".chimera.bam"};
    // The report goes to standard output, the reads of -b to three files.
    std::vector<std::string> outs = {"-"};
    // Index 0 is the report, so BAM output i has its name at outs[1 + i]; the closing loop below
    // counts on this.
    for (int i = 0; s.out_prefix && i < 3; ++i) outs.push_back(std::string(s.out_prefix) + suffix[i]);
    const char* const reads[] = {in_name, list_file};
    for (const std::string& name : outs)
        if (knet_output_is_input(who, name.c_str(), 2, reads)) return 1;
    s.fp = bgzf_open_std(in_name, "r");
    if (!s.fp) {
        if (errno == ENOMEM) return no_memory();
        std::fprintf(stderr, "[%s] fail to open %s: %s\n", who, in_name, knet_open_error(in_name, errno));
        return 1;
    }
    s.h = bam_header_read(s.fp);
    if (!s.h) {
        if (bgzf_errcode(s.fp) & BGZF_ERR_MEMORY) return no_memory();
        knet_explain_input(in_name);
        std::fprintf(stderr, "[%s] fail to read the header of %s\n", who, in_name);
        return 1;
    }
    if (list_file) {
        const int listed = read_list(&s, list_file);
        if (listed == -2) return no_memory();
        if (listed < 0) {
            knet_explain_input(list_file);
            std::fprintf(stderr, "[%s] fail to read the position list %s\n", who, list_file);
            return 1;
        }
        s.has_list = true;
    } else {
        s.flags &= ~FLAG_LIST_ONLY;
    }
    if (s.out_prefix) {
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string(s.out_prefix) + suffix[i];
            s.outs[i] = bgzf_open(name.c_str(), "w");
            if (!s.outs[i] || bam_header_write(s.outs[i], s.h) < 0) {
                const int err = s.outs[i] ? bgzf_write_errno(s.outs[i]) : errno;
                if (err == ENOMEM) return no_memory();  // the state closes the outputs
                knet_explain_write(name.c_str(), err);
                std::fprintf(stderr, "[%s] fail to create %s.\n", who, name.c_str());
                return 1;
            }
        }
    }
    s.em = errmod_init(0.17f);
    // Declared after s and so destroyed before it, which matters because the pileup holds a
    // pointer to s as its callback data.
    pileup_holder held;
    if (s.em) held.plp = bam_plp_init(readaln, &s);
    bam_plp* plp = held.plp;
    if (plp) bam_plp_set_reflen(plp, s.h);
    for (const char* line : kLegend) std::printf("%s\n", line);
    std::fflush(stdout);

    bool ok = plp != nullptr;
    if (!ok) s.memory_short = true;
    // Caught here and not in main_phase, so that the messages and the closing of each output below
    // still take place.
    try {
        if (ok) ok = run_phase(&s, plp);
    } catch (const std::bad_alloc&) {
        s.memory_short = true;
        ok = false;
    }
    if (ok) {
        // The empty table sends these reads to output 0 or 1 at random, and the open limits let
        // every kept read through. After a failure they are left to the destructor.
        dump_aln(&s, INT32_MAX, INT32_MAX, phase_frag_table());  // reads no block has taken
        ok = !s.memory_short && !s.write_failed;
    }
    if (!ok && plp) bam_plp_reset(plp);  // reads still buffered after a stop are dropped on purpose
    // Cleared so that the holder does not destroy the pileup a second time.
    held.plp = nullptr;
    bam_plp_destroy(plp);
    bool memory_said = false;
    if (s.read_error) {
        std::fprintf(stderr, "[%s] %s is truncated or damaged; the open block is not reported\n", who, in_name);
    } else if (s.memory_short) {
        no_memory();
        memory_said = true;
    } else if (!ok && !s.write_failed)
        std::fprintf(stderr, "[%s] the pileup of %s failed; the open block is not reported\n", who, in_name);
    // Each output that could not be written is named with its reason (a failed write fails the
    // close too), then one message says so.
    bool write_failed = s.write_failed;
    // Every output's last blocks are written before any is closed: should one fail, none of them
    // gets its end-of-file block.
    for (bgzf_stream* out : s.outs)
        if (ok && out && bgzf_flush(out) < 0) ok = false;
    for (int i = 0; i < 3; ++i) {
        // A reference, so that setting it to null below reaches the state and its destructor does
        // not close the stream again.
        bgzf_stream*& out = s.outs[i];
        if (!out) continue;
        const int closed = ok ? bgzf_close(out) : bgzf_close_without_eof(out);
        out = nullptr;
        if (closed < 0 && errno == ENOMEM) {
            // A block that could not get its memory: the file is not at fault.
            if (!memory_said && !s.read_error) no_memory();
            memory_said = true;
        } else if (closed < 0) {
            write_failed = true;
            knet_explain_write(outs[1 + i].c_str(), errno);
        }
    }
    // The report is buffered, so a full disk may show up only at this flush; ferror catches a
    // write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        write_failed = true;
        knet_explain_write("-", errno);
    }
    if (write_failed) std::fprintf(stderr, "[%s] error writing the output.\n", who);
    return ok && !write_failed ? 0 : 1;
}

}  // namespace

int main_phase(int argc, char* argv[])
{
    // Memory that runs out where no result says so (a container that cannot grow) ends the run
    // here, its outputs closed without their end-of-file block as the state unwinds.
    try {
        return phase_command(argc, argv);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}
