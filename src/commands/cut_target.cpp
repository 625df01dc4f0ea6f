#include "commands/cut_target.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bam/bam.h"
#include "bam/bam_md.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kprobaln.h"
#include "bam/kstring.h"
#include "vcall/errmod.h"

namespace {

const char* const who = "main_cut_target";

// The reader state of the pileup's callback.
struct ct_reader {
    int min_baseQ = 13;
    int tid = -1;  // target of the cached reference
    bgzf_stream* fp = nullptr;
    bam_header* h = nullptr;
    char* ref = nullptr;  // NULL: none, or the FASTA lacks the target
    int64_t ref_len = 0;
    faidx* fai = nullptr;
    errmod* em = nullptr;
    std::vector<uint16_t> bases;
    probaln_mat_buffers* baq_buffers = nullptr;
    int read_error = 0;         // the reader's code below -1
    bool fasta_error = false;   // the FASTA could not give a target's bases
    bool memory_short = false;  // memory could not hold a target's bases

    ~ct_reader()
    {
        std::free(ref);
        fai_destroy(fai);
        errmod_destroy(em);
        destroy_probaln_mat_buffers(baq_buffers);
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

int read_aln(void* data, bam1* b)
{
    auto* g = static_cast<ct_reader*>(data);
    const int ret = bam_read1(g->fp, b);
    if (ret < 0) {
        if (ret == BAM_READ_NO_MEMORY)
            g->memory_short = true;
        else if (ret < -1)
            g->read_error = ret;
        return ret;
    }
    if (g->fai && b->core.tid >= 0 && !(b->core.flag & BAM_FLAG_UNMAPPED)) {
        if (b->core.tid != g->tid) {
            std::free(g->ref);
            // By the whole name, so that a name holding ':' is never read as a region.
            int64_t len = 0;
            g->tid = b->core.tid;
            g->ref = faidx_fetch_seq(g->fai, g->h->target_name[b->core.tid], 0, INT64_MAX / 2, &len);
            if (!g->ref && len < 0) {
                (len == FAI_ERR_MEMORY ? g->memory_short : g->fasta_error) = true;
                return -1;
            }
            g->ref_len = g->ref ? len : 0;
        }
        // Nothing may be thrown through the pileup that called this.
        try {
            if (g->ref) bam_prob_realn_core(b, g->ref, g->ref_len, BAM_BAQ_APPLY | BAM_BAQ_EXTENDED, &g->baq_buffers);
        } catch (const std::bad_alloc&) {
            g->memory_short = true;
            return -1;
        }
    }
    return ret;
}

int usage()
{
    std::fputs("Usage: alnkit targetcut [-Q minQ] [-i inPen] [-0 em0] [-1 em1] [-2 em2] [-f ref] <in.bam>\n", stderr);
    return 1;
}

}  // namespace

uint16_t cut_target_consensus(errmod* em, int n, uint16_t* bases)
{
    if (n <= 0) return 0;
    float q[16];
    errmod_cal(em, n, 4, bases, q);
    int hom[4];
    for (int b = 0; b < 4; ++b) hom[b] = (int)(q[b * 5] + 0.499f) << 2 | b;
    std::sort(hom, hom + 4);
    const int conf = std::min((hom[1] >> 2) - (hom[0] >> 2), 63);
    return (uint16_t)(std::min(n, 255) | (hom[0] & 3) << 8 | conf << 10);
}

namespace {

// One Viterbi step over a value: the new scores, and the two bits telling where each came
// from (bit 0: the outside score from inside; bit 1: the inside score from inside).
inline uint8_t viterbi_step(int64_t* s0, int64_t* s1, int64_t e, int64_t pen)
{
    const bool out_from_in = *s1 >= *s0;
    const int64_t n0 = out_from_in ? *s1 : *s0;
    const int64_t stay = *s1 + e, enter = *s0 + e + pen;
    const bool in_from_in = stay >= enter;
    *s1 = in_from_in ? stay : enter;
    *s0 = n0;
    return (uint8_t)((out_from_in ? 1 : 0) | (in_from_in ? 2 : 0));
}

inline int64_t emission(uint16_t v, const cut_target_param& p) { return v == 0 ? p.em0 : v <= 255 ? p.em1 : p.em2; }

// Walks the path back over positions [beg, end) whose step bits are `from[i - beg]`, starting in
// `state` at end - 1, and adds the inside runs it closes to `runs` (in reverse order); `open` is
// the exclusive end of the run being walked, -1 outside one. Returns the state at beg - 1.
int walk_back(const uint8_t* from, int64_t beg, int64_t end, int state, int64_t* open,
              std::vector<std::pair<int32_t, int32_t>>* runs)
{
    for (int64_t i = end - 1; i >= beg; --i) {
        if (state == 1 && *open < 0) *open = i + 1;
        if (state == 0 && *open >= 0) {
            runs->push_back({(int32_t)(i + 1), (int32_t)*open});
            *open = -1;
        }
        state = (from[i - beg] >> state) & 1;
    }
    return state;
}

// Positions between the checkpoints of a tail without stored values.
constexpr int64_t kTailBlock = 1 << 16;

}  // namespace

std::vector<std::pair<int32_t, int32_t>> cut_target_segment(const uint16_t* cns, int32_t n, int32_t len,
                                                            const cut_target_param& p)
{
    std::vector<std::pair<int32_t, int32_t>> runs;
    if (len <= 0) return runs;
    n = std::max(0, std::min(n, len));
    std::vector<uint8_t> from((size_t)n);
    int64_t s0 = 0, s1 = 0;
    for (int32_t i = 0; i < n; ++i) from[(size_t)i] = viterbi_step(&s0, &s1, emission(cns[i], p), p.inPen);
    int64_t open = -1;
    int state;
    const int64_t e0 = p.em0;
    if (n == len || (e0 < 0 && e0 + p.inPen < 0)) {
        // Every position past the values is 0. When staying inside there loses and entering
        // too, the outside score exceeds the inside one at every such position (it takes the
        // better of both, which the emission lowers), so the whole tail is outside and the path
        // leaves the values in the state their own last scores choose: the tail need not be
        // walked at all, however long the reference.
        state = s1 >= s0 ? 1 : 0;
    } else {
        // Otherwise the tail is walked twice without storing it: forward keeping the scores at
        // every block start, then back block by block, recomputing each block's steps from its
        // checkpoint.
        std::vector<std::pair<int64_t, int64_t>> marks;
        for (int64_t i = n; i < len; ++i) {
            if ((i - n) % kTailBlock == 0) marks.push_back({s0, s1});
            viterbi_step(&s0, &s1, e0, p.inPen);
        }
        state = s1 >= s0 ? 1 : 0;
        std::vector<uint8_t> block((size_t)std::min<int64_t>(kTailBlock, len - n));
        for (int64_t b = (int64_t)marks.size() - 1; b >= 0; --b) {
            const int64_t beg = n + b * kTailBlock, end = std::min<int64_t>(beg + kTailBlock, len);
            int64_t t0 = marks[(size_t)b].first, t1 = marks[(size_t)b].second;
            for (int64_t i = beg; i < end; ++i) block[(size_t)(i - beg)] = viterbi_step(&t0, &t1, e0, p.inPen);
            state = walk_back(block.data(), beg, end, state, &open, &runs);
        }
    }
    state = walk_back(from.data(), 0, n, state, &open, &runs);
    if (open >= 0) runs.push_back({0, (int32_t)open});
    std::reverse(runs.begin(), runs.end());
    return runs;
}

int process_cns(const bam_header* h, int tid, int32_t n, int32_t len, const uint16_t* cns, const cut_target_param& p,
                FILE* out)
{
    const char* name = h->target_name[tid];
    std::vector<std::pair<int32_t, int32_t>> runs;
    try {
        runs = cut_target_segment(cns, n, len, p);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    kstring s{};
    int ret = 0;
    // A run may be as long as the reference: its line goes out in pieces.
    auto put = [&](char c) {
        if (kappend_char(c, &s) < 0) {
            ret = -2;
            return false;
        }
        if (s.l < (1 << 16)) return true;
        const bool written = std::fwrite(s.s, 1, s.l, out) == s.l;
        s.l = 0;
        if (!written) ret = -1;
        return written;
    };
    for (const auto& r : runs) {
        if (ksprintf(&s, "%s:%d-%d\t0\t%s\t%d\t60\t%dM\t*\t0\t0\t", name, r.first + 1, r.second, name, r.first + 1,
                     r.second - r.first) < 0)
            ret = -2;
        bool ok = ret == 0;
        for (int32_t i = r.first; ok && i < r.second; ++i) {
            const uint16_t v = i < n ? cns[i] : 0;
            ok = put(v > 255 ? "ACGT"[v >> 8 & 3] : 'N');
        }
        ok = ok && put('\t');
        for (int32_t i = r.first; ok && i < r.second; ++i) ok = put((char)(33 + ((i < n ? cns[i] : 0) >> 10)));
        ok = ok && put('\n');
        if (!ok) break;
    }
    if (ret == 0 && s.l && std::fwrite(s.s, 1, s.l, out) != s.l) ret = -1;
    std::free(s.s);
    return ret;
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

int cut_target_command(int argc, char* argv[])
{
    cut_target_param p;
    ct_reader g;
    const char* fasta = nullptr;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "f:Q:i:o:0:1:2:")) >= 0) {
        switch (c) {
        case 'Q':
            if (cmdopt_int(who, "-Q", optarg, &g.min_baseQ) != 0) return 1;
            break;
        case 'i': {
            int pen;
            if (cmdopt_int(who, "-i", optarg, &pen) != 0) return 1;
            if (pen == INT_MIN) {  // its negation does not fit
                cmdopt_refuse(who, "-i", optarg);
                return 1;
            }
            p.inPen = -pen;
            break;
        }
        case '0':
            if (cmdopt_int(who, "-0", optarg, &p.em0) != 0) return 1;
            break;
        case '1':
            if (cmdopt_int(who, "-1", optarg, &p.em1) != 0) return 1;
            break;
        case '2':
            if (cmdopt_int(who, "-2", optarg, &p.em2) != 0) return 1;
            break;
        case 'f': fasta = optarg; break;
        case '?': return usage();  // an unknown option or a missing argument, after getopt's line
        default: break;
        }
    }
    if (argc == optind) return usage();
    const char* in_name = argv[optind];
    // The output is standard output: appended to a file read here, it would change what is read.
    const std::string fai_name = fasta ? fai_index_path(fasta) : std::string();
    const char* const reads[] = {in_name, fasta, fasta ? fai_name.c_str() : nullptr};
    if (knet_output_is_input(who, "-", 3, reads)) return 1;
    if (fasta) {
        errno = 0;
        g.fai = fai_load(fasta);
        // Going on without the reference would give another answer, passed off as this one.
        if (!g.fai && errno == ENOMEM) return no_memory();
        if (!g.fai) std::fprintf(stderr, "[%s] fail to load the fasta index.\n", who);
    }
    g.fp = bgzf_open_std(in_name, "r");
    if (!g.fp) {
        if (errno == ENOMEM) return no_memory();
        std::fprintf(stderr, "[%s] fail to open %s: %s\n", who, in_name, knet_open_error(in_name, errno));
        return 1;
    }
    g.h = bam_header_read(g.fp);
    if (!g.h) {
        if (bgzf_errcode(g.fp) & BGZF_ERR_MEMORY) return no_memory();
        knet_explain_input(in_name);
        std::fprintf(stderr, "[%s] fail to read the header of %s\n", who, in_name);
        return 1;
    }
    g.em = errmod_init(0.17f);
    pileup_holder held;
    if (g.em) held.plp = bam_plp_init(read_aln, &g);
    bam_plp* plp = held.plp;
    if (!plp) return no_memory();
    bam_plp_set_reflen(plp, g.h);
    // The values of the positions reached on the current reference; the rest are 0. The array
    // follows the reads, not the length the header declares, which may be 2^31 - 1.
    std::vector<uint16_t> cns;
    int tid, pos, n, last_tid = -1;
    int32_t len = 0, reach = 0;
    bool write_failed = false;
    // Prints the lines of reference t; false when they could not all be made or written.
    auto segmented = [&](int t) {
        const int r = process_cns(g.h, t, reach, len, cns.data(), p, stdout);
        if (r == -2)
            g.memory_short = true;
        else if (r < 0)
            write_failed = true;
        return r == 0;
    };
    const bam_pileup_entry* e;
    while (!write_failed && !g.memory_short && (e = bam_plp_auto(plp, &tid, &pos, &n)) != nullptr) {
        // A column read while the input failed may lack its reads.
        if (g.read_error || g.fasta_error || g.memory_short) break;
        if (tid != last_tid) {
            if (last_tid >= 0 && !segmented(last_tid)) break;
            std::fill(cns.begin(), cns.begin() + reach, 0);
            reach = 0;
            len = (int32_t)std::min<uint32_t>(g.h->target_len[tid], INT32_MAX);
            last_tid = tid;
        }
        if (pos >= len) continue;
        if ((size_t)pos >= cns.size()) cns.resize(std::max((size_t)pos + 1, cns.size() * 2), 0);
        reach = pos + 1;
        if (g.bases.size() < (size_t)n) g.bases.resize((size_t)n);
        int k = 0;
        for (int i = 0; i < n; ++i) {
            const bam_pileup_entry& pe = e[i];
            if (pe.is_del || pe.is_refskip) continue;
            const bam1* b = pe.b;
            if (pe.qpos >= b->core.l_qseq) continue;
            const int bq = bam1_qual(b)[pe.qpos];
            if (bq < g.min_baseQ) continue;
            const int base = bam_nt16_nt4_table[bam1_seqi(bam1_seq(b), pe.qpos)];
            if (base > 3) continue;
            const int q = std::max(4, std::min({bq, (int)b->core.mapq, 63}));
            g.bases[(size_t)k++] = (uint16_t)(q << 5 | bam1_strand(b) << 4 | base);
        }
        cns[(size_t)pos] = cut_target_consensus(g.em, k, g.bases.data());
    }
    if (n < 0 && bam_plp_error(plp) == BAM_PLP_NO_MEMORY) g.memory_short = true;
    auto target = [&](int t) { return t >= 0 ? g.h->target_name[t] : "the first reference"; };
    bool failed = false;
    if (g.read_error) {
        std::fprintf(stderr, "[%s] %s is truncated or damaged; the output stops before %s\n", who, in_name,
                     target(last_tid));
        failed = true;
    } else if (g.fasta_error) {
        std::fprintf(stderr, "[%s] the FASTA file cannot give the bases of %s\n", who, target(g.tid));
        failed = true;
    } else if (g.memory_short) {
        no_memory();
        failed = true;
    } else if (!write_failed && n < 0) {
        std::fprintf(stderr, "[%s] the pileup of %s failed; the output stops before %s\n", who, in_name,
                     target(last_tid));
        failed = true;
    } else if (!write_failed && last_tid >= 0 && !segmented(last_tid) && g.memory_short) {
        no_memory();
        failed = true;
    }
    // Reads still buffered after a stop are dropped on purpose.
    if (failed || write_failed) bam_plp_reset(plp);
    held.plp = nullptr;
    bam_plp_destroy(plp);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed = true;
    if (write_failed) {
        knet_explain_write("-", errno);
        std::fprintf(stderr, "[%s] error writing the output.\n", who);
    }
    return failed || write_failed ? 1 : 0;
}

}  // namespace

int main_cut_target(int argc, char* argv[])
{
    // Memory that runs out where no result says so (a container that cannot grow) ends the run
    // here; what it printed is the references segmented before.
    try {
        return cut_target_command(argc, argv);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}
