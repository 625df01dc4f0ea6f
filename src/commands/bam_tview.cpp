#include "commands/bam_tview.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bam/bam_aux.h"
#include "bam/bam_index.h"
#include "bam/bam_lpileup.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/sam_header.h"
#include "commands/bam_color.h"
#include "vcall/bam2bcf.h"

namespace {

// Quality classes of colour pairs 1-4. Values below 0 (a consensus whose two best calls tie
// closer than its heterozygote) are the lowest class rather than a pair number below 1.
int quality_pair(int q) { return std::max(1, std::min(4, q / 10 + 1)); }

char reference_char(const tview* tv, int64_t p)
{
    const int64_t k = p - tv->first_pos;
    if (tv->ref_seq && k >= 0 && k < tv->ref_len) return tv->ref_seq[k];
    return 'N';
}

// The ruler number of 0-based position p at the current column: p + 1 at every tenth position
// that has room for it.
void draw_ruler(tview* tv, int64_t p)
{
    if (p % 10 == 0 && tv->cols - tv->col >= 10) tv->mvprintw(tv, 0, tv->col, "%-d", (int)(p + 1));
}

// One reference character on row 1 at the current column, which then advances.
void draw_reference(tview* tv, int64_t p)
{
    draw_ruler(tv, p);
    tv->mvaddch(tv, 1, tv->col, reference_char(tv, p));
    ++tv->col;
}

int base_at(const bam1* b, int k)
{
    if (k < 0 || k >= b->core.l_qseq) return 'N';
    return bam_nt16_rev_table[bam1_seqi(bam1_seq(b), k)];
}

int base_code4(const bam1* b, int k)
{
    if (k < 0 || k >= b->core.l_qseq) return 4;
    return bam_nt16_nt4_table[bam1_seqi(bam1_seq(b), k)];
}

int base_quality(const bam1* b, int k)
{
    if (k < 0 || k >= b->core.l_qseq) return 0;
    return bam1_qual(b)[k];
}

// The read-name character at query offset k, blank past the name.
int name_char(const bam1* b, int64_t k)
{
    if (k < 0 || k + 1 >= b->core.l_qname) return ' ';
    return (unsigned char)bam1_qname(b)[k];
}

int same_base(int a, int b) { return std::toupper(a) == std::toupper(b); }

// The character of one entry in insertion column j (0: the reference position itself).
int entry_char(const tview* tv, const bam_pileup_entry& e, int j, int rb)
{
    const bam1* b = e.b;
    const int rev = bam1_strand(b);
    const int dot = rev ? ',' : '.';
    if (j == 0) {
        if (e.is_del) return e.is_refskip ? (rev ? '<' : '>') : '*';
        if (tv->base_mode == 1) {
            const int cs = bam_aux_getCSi(b, e.qpos);
            if (cs) return tv->dots && bam_aux_getCEi(b, e.qpos) == '-' ? dot : cs;
        }
        if (tv->show_names) return name_char(b, e.qpos);
        const int c = base_at(b, e.qpos);
        return tv->dots && same_base(c, rb) ? dot : c;
    }
    if (e.indel < j) return '*';
    const int k = e.qpos + j;
    if (tv->base_mode == 1) {
        const int cs = bam_aux_getCSi(b, k);
        if (cs) return tv->dots && bam_aux_getCEi(b, k) == '-' ? dot : cs;
        // a read without colours there shows its base, as at the position itself
    }
    if (tv->show_names) return name_char(b, k);
    return base_at(b, k);
}

// The attributes of one entry's characters.
int entry_attrs(tview* tv, const bam_pileup_entry& e)
{
    const bam1* b = e.b;
    const uint16_t flag = b->core.flag;
    int attr = 0;
    if (((flag & BAM_FLAG_PAIRED) && !(flag & BAM_FLAG_PROPER_PAIR)) || (flag & BAM_FLAG_SECONDARY))
        attr |= tv->underline(tv);
    switch (tv->colour_mode) {
    case 0: attr |= tv->colorpair(tv, quality_pair(b->core.mapq)); break;
    case 1: attr |= tv->colorpair(tv, quality_pair(base_quality(b, e.qpos))); break;
    case 2: attr |= tv->colorpair(tv, 5 + base_code4(b, e.qpos)); break;
    case 3: {
        const int cs = bam_aux_getCSi(b, e.qpos);
        attr |= tv->colorpair(tv, cs >= '0' && cs <= '4' ? 5 + (cs - '0') : 5 + base_code4(b, e.qpos));
        break;
    }
    case 4: {
        // CQ characters carry the quality plus 33, as SAM qualities do
        const int cq = bam_aux_getCQi(b, e.qpos);
        attr |= tv->colorpair(tv, quality_pair(cq ? cq - 33 : base_quality(b, e.qpos)));
        break;
    }
    default: break;
    }
    return attr;
}

// The consensus of one column: the character (',' never, '.' when it is the reference) and its
// quality.
void consensus(tview* tv, int n, const bam_pileup_entry* pl, int rb, int* ch, int* qual)
{
    bcf_call_sample_result r;
    bcf_call_glfgen(n, pl, bam_nt16_table[(unsigned char)rb], tv->call, &r);
    int64_t v[4];
    for (int b = 0; b < 4; ++b) v[b] = (int64_t)r.qsum[b] * 4 + b;
    std::sort(v, v + 4, [](int64_t x, int64_t y) { return x > y; });
    const int a1 = (int)(v[0] & 3), a2 = (int)(v[1] & 3);
    const int rbu = std::toupper(rb);
    float p0 = r.pl[a1 * 5 + a1], p1 = r.pl[a1 * 5 + a2] + 30, p2 = r.pl[a2 * 5 + a2];
    if ("ACGT"[a1] != rbu) p0 += 33;
    if ("ACGT"[a2] != rbu) p2 += 33;
    int set;
    float q;
    if (p0 < p1 && p0 < p2) {
        set = 1 << a1;
        q = std::min(p1, p2) - p0;
    } else if (p2 < p1 && p2 < p0) {
        set = 1 << a2;
        q = std::min(p0, p1) - p2;
    } else {
        set = 1 << a1 | 1 << a2;
        q = std::min(p0, p2) - p1;
    }
    *qual = (int)(q + .499f);
    const int c = ",ACMGRSVTWYHKDBN"[set];
    *ch = c == rbu ? '.' : c;
}

void print_usage()
{
    std::fputs(
        "\n"
        "Usage: seqbox tview [options] <aln.bam> [ref.fasta]\n"
        "Options:\n"
        "   -d display      output as (H)tml or (C)urses or (T)ext \n"
        "   -p chr:pos      go directly to this position\n"
        "   -s STR          display only reads from this sample or group\n"
        "\n\n",
        stderr);
}

// The command's one message for memory that cannot be had, wherever it ran out.
void report_no_memory() { std::fprintf(stderr, "[bam_tview] out of memory.\n"); }

// A set-up that memory cannot hold ends the process with status 1, as its other failures do.
[[noreturn]] void exit_no_memory()
{
    report_no_memory();
    std::exit(1);
}

// The front end `letter` picks, else the one that takes every other letter; null for neither.
const tview_front_end* choose_front_end(const tview_front_end* const* fronts, int n_fronts, int letter)
{
    const tview_front_end* other = nullptr;
    for (int i = 0; i < n_fronts; ++i) {
        if (fronts[i]->letter == letter) return fronts[i];
        if (fronts[i]->letter == 0) other = fronts[i];
    }
    return other;
}

}  // namespace

[[noreturn]] void error(const char* format, ...)
{
    if (!format) {
        print_usage();
    } else {
        va_list ap;
        va_start(ap, format);
        std::vfprintf(stderr, format, ap);
        va_end(ap);
    }
    std::exit(-1);
}

int base_tv_init(tview* tv, const char* fn, const char* fn_fa, const char* samples)
{
    tv->rows = 24;
    tv->cols = 80;
    errno = 0;
    tv->fp = bgzf_open(fn, "r");
    if (!tv->fp && errno == ENOMEM) exit_no_memory();
    if (!tv->fp) {
        // "-" names a file here: the viewer jumps about the BAM file through its index.
        if (std::strcmp(fn, "-") == 0)
            std::fprintf(
                stderr,
                "standard input: cannot be viewed, as the viewer reads a BAM file through its index; name the file\n");
        knet_explain_input(fn);
        std::fprintf(stderr, "bam_open %s. %s\n", fn, fn_fa ? fn_fa : "(no reference)");
        std::exit(1);
    }
    bgzf_set_cache_size(tv->fp, 8 * 1024 * 1024);
    tv->header = bam_header_read(tv->fp);
    if (!tv->header && (bgzf_errcode(tv->fp) & BGZF_ERR_MEMORY)) exit_no_memory();
    if (!tv->header) {
        std::fprintf(stderr, "Cannot read '%s'.\n", fn);
        std::exit(1);
    }
    int err = BAM_INDEX_ERR_FILE;
    tv->index = bam_index_load_for(fn, tv->header->n_targets, &err);
    if (!tv->index) {
        if (err == BAM_INDEX_ERR_MEMORY) exit_no_memory();
        std::fprintf(stderr, "Cannot read index for '%s'.\n", fn);
        std::exit(1);
    }
    tv->pileup = bam_lplbuf_init(tv_pl_func, tv);
    tv->scratch = bam_new1();
    if (!tv->pileup || !tv->scratch) exit_no_memory();
    bam_lplbuf_set_reflen(tv->pileup, tv->header);
    if (fn_fa) {
        // a reference that cannot be read would show every read base as a mismatch
        errno = 0;
        tv->ref_index = fai_load(fn_fa);
        if (!tv->ref_index && errno == ENOMEM) exit_no_memory();
        if (!tv->ref_index) {
            std::fprintf(stderr, "Cannot read reference '%s'.\n", fn_fa);
            std::exit(1);
        }
    }
    tv->call = bcf_call_init(13, 0.83);
    if (!tv->call) exit_no_memory();
    tv->show_ins = 1;
    tv->dots = 1;
    if (samples) {
        sam_header_dict* dict = nullptr;
        // Read groups that did not fit would be said not to be present.
        if (sam_header_parse_dict(tv->header->text, &dict) == SAM_HEADER_NO_MEMORY) exit_no_memory();
        tv->rg_filter = new tview_rg_filter;
        const char *id, *sm;
        int found;
        for (const sam_header_node* node = dict; node;) {
            node = sam_header2key_val(node, "RG", "ID", "SM", &id, &sm, &found);
            if (!found) break;
            if (std::strcmp(samples, id) == 0 || std::strcmp(samples, sm) == 0) tv->rg_filter->emplace(id, sm);
        }
        sam_header_free(dict);
        if (tv->rg_filter->empty()) {
            std::fprintf(stderr, "The sample or read group \"%s\" not present.\n", samples);
            std::exit(1);
        }
    }
    return 0;
}

int base_tv_destroy(tview* tv)
{
    bam_lplbuf_destroy(tv->pileup);
    bcf_call_destroy(tv->call);
    bam_index_destroy(tv->index);
    fai_destroy(tv->ref_index);
    std::free(tv->ref_seq);
    delete tv->rg_filter;
    bam_free1(tv->scratch);
    bam_header_destroy(tv->header);
    tv->pileup = nullptr;
    tv->call = nullptr;
    tv->index = nullptr;
    tv->ref_index = nullptr;
    tv->ref_seq = nullptr;
    tv->rg_filter = nullptr;
    tv->scratch = nullptr;
    tv->header = nullptr;
    const int ret = tv->fp ? bgzf_close(tv->fp) : 0;
    tv->fp = nullptr;
    return ret;
}

int tv_fetch_func(const bam1* b, void* data)
{
    tview* tv = static_cast<tview*>(data);
    if (tv->rg_filter) {
        const uint8_t* rg = bam_aux_get(b, "RG");
        const char* id = rg ? bam_aux2Z(rg) : nullptr;
        if (!id || tv->rg_filter->find(id) == tv->rg_filter->end()) return 0;
    }
    if (tv->skips_as_dels) {
        const uint32_t* cigar = bam1_cigar(b);
        bool has_skip = false;
        for (int k = 0; k < b->core.n_cigar && !has_skip; ++k)
            has_skip = bam_cigar_op(bam_cigar_get(cigar, k)) == BAM_CIGAR_REF_SKIP;
        if (has_skip) {
            // the region reader owns `b`; the copy is rewritten
            if (!bam_copy1(tv->scratch, b)) {
                tv->read_failed = tv->memory_short = 1;
                return 0;
            }
            uint32_t* c = bam1_cigar(tv->scratch);
            for (int k = 0; k < tv->scratch->core.n_cigar; ++k) {
                const uint32_t w = bam_cigar_get(c, k);
                if (bam_cigar_op(w) == BAM_CIGAR_REF_SKIP)
                    bam_cigar_set(c, k, bam_cigar_gen(bam_cigar_oplen(w), BAM_CIGAR_DEL));
            }
            b = tv->scratch;
        }
    }
    if (bam_lplbuf_push(b, tv->pileup) < 0) {
        tv->read_failed = 1;
        if (bam_lplbuf_error(tv->pileup) == BAM_PLP_NO_MEMORY) tv->memory_short = 1;
    }
    return 0;
}

int tv_pl_func(uint32_t, uint32_t upos, int n, const bam_pileup_entry* pl, void* data)
{
    tview* tv = static_cast<tview*>(data);
    const int64_t pos = upos;
    if (pos < tv->first_pos || tv->col >= tv->cols) return 0;
    const int rb = (unsigned char)reference_char(tv, pos);
    for (int64_t p = (int64_t)tv->last_drawn + 1; p < pos && tv->col < tv->cols; ++p) draw_reference(tv, p);
    if (tv->col >= tv->cols) {
        tv->last_drawn = (int32_t)pos;
        return 0;
    }
    draw_ruler(tv, pos);

    int cns, qual;
    consensus(tv, n, pl, rb, &cns, &qual);
    const int cattr = tv->underline(tv) | tv->colorpair(tv, quality_pair(qual));
    tv->attron(tv, cattr);
    tv->mvaddch(tv, 2, tv->col, cns);
    tv->attroff(tv, cattr);

    int m = 0;
    if (tv->show_ins)
        for (int i = 0; i < n; ++i) m = std::max(m, (int)pl[i].indel);
    for (int j = 0; j <= m && tv->col < tv->cols; ++j) {
        for (int i = 0; i < n; ++i) {
            const bam_pileup_entry& e = pl[i];
            const int64_t row = (int64_t)e.level + 2 - tv->row_offset;
            if (row <= 2 || row >= tv->rows) continue;
            const int c = entry_char(tv, e, j, rb);
            const int attr = entry_attrs(tv, e);
            tv->attron(tv, attr);
            tv->mvaddch(tv, (int)row, tv->col, bam1_strand(e.b) ? std::tolower(c) : std::toupper(c));
            tv->attroff(tv, attr);
        }
        if (j > 0 || rb == '*') {
            const int pad = tv->colorpair(tv, 8);
            tv->attron(tv, pad);
            tv->mvaddch(tv, 1, tv->col, '*');
            tv->attroff(tv, pad);
        } else {
            tv->mvaddch(tv, 1, tv->col, rb);
        }
        ++tv->col;
    }
    tv->last_drawn = (int32_t)pos;
    return 0;
}

int base_draw_aln(tview* tv, int tid, int pos)
{
    // positions stay where every column's number (pos + cols) fits
    pos = std::max(0, std::min(pos, INT32_MAX - tv->cols - 1));
    tv->clear(tv);
    tv->curr_tid = tid;
    tv->first_pos = pos;
    tv->last_drawn = pos - 1;
    tv->col = 0;
    int ret = 0;
    const bool known = tid >= 0 && tid < tv->header->n_targets;
    std::free(tv->ref_seq);
    tv->ref_seq = nullptr;
    tv->ref_len = 0;
    if (tv->ref_index && known) {
        // fai_fetch reads the name before the last colon, so target names may hold ':' and '-'
        kstring text = {0, 0, nullptr};
        ksprintf(&text, "%s:%d-%d", tv->header->target_name[tid], pos + 1, pos + tv->cols);
        int64_t len = FAI_ERR_MEMORY;  // also when the region text could not be made
        tv->ref_seq = text.s ? fai_fetch(tv->ref_index, text.s, &len) : nullptr;
        std::free(text.s);
        if (len < 0) ret = -1;  // a damaged FASTA or no memory for it: the window shows N
        if (len == FAI_ERR_MEMORY) tv->memory_short = 1;
        tv->ref_len = tv->ref_seq && len > 0 ? (int32_t)std::min<int64_t>(len, tv->cols) : 0;
    }
    bam_lplbuf_reset(tv->pileup);
    // The region's chunks and the screen's cells may not fit in memory: the window is then
    // drawn as far as it went, and the run says why at its end.
    try {
        const int fetched = known ? bam_fetch(tv->fp, tv->index, tid, pos, pos + tv->cols, tv, tv_fetch_func) : 0;
        if (fetched == BAM_READ_NO_MEMORY) tv->memory_short = 1;
        if (fetched < 0) ret = -1;
        if (bam_lplbuf_push(nullptr, tv->pileup) < 0) {
            ret = -1;
            if (bam_lplbuf_error(tv->pileup) == BAM_PLP_NO_MEMORY) tv->memory_short = 1;
        }
        while (tv->col < tv->cols) draw_reference(tv, (int64_t)++tv->last_drawn);
    } catch (const std::bad_alloc&) {
        tv->memory_short = 1;
        ret = -1;
    }
    if (ret < 0 || tv->read_failed) {
        // What the pileup still holds of a window that stopped is dropped on purpose.
        bam_lplbuf_reset(tv->pileup);
        tv->read_failed = 1;
        return -1;
    }
    return 0;
}

namespace {

// The command; *out holds the state while it lives, for the caller to release should memory run
// out.
int run_view(int argc, char* argv[], const tview_front_end* const* fronts, int n_fronts, tview** out)
{
    const char* samples = nullptr;
    const char* position = nullptr;
    int front = 'C';
    int c;
    optind = 0;
    while ((c = getopt(argc, argv, "s:p:d:")) >= 0) {
        switch (c) {
        case 's': samples = optarg; break;
        case 'p': position = optarg; break;
        case 'd': front = std::toupper((unsigned char)optarg[0]); break;
        default:
            // An unknown option or one missing its argument: getopt has named it.
            print_usage();
            return 1;
        }
    }
    if (optind == argc) error(nullptr);
    const char* fn = argv[optind];
    const char* fn_fa = optind + 1 < argc ? argv[optind + 1] : nullptr;
    // Every front end draws on standard output: appended to a file read here, it would damage it.
    const std::string index = bam_index_local_path(fn), fai_name = fn_fa ? fai_index_path(fn_fa) : std::string();
    const char* const reads[] = {fn, index.empty() ? nullptr : index.c_str(), fn_fa,
                                 fn_fa ? fai_name.c_str() : nullptr};
    if (knet_output_is_input("bam_tview", "-", 4, reads)) return 1;

    const tview_front_end* chosen = choose_front_end(fronts, n_fronts, front);
    errno = 0;
    tview* tv = chosen ? chosen->init(fn, fn_fa, samples) : nullptr;
    if (!tv && errno == ENOMEM) exit_no_memory();
    if (!tv) error("cannot create view\n");
    *out = tv;

    if (position) {
        int tid, beg, end;
        bam_parse_region(tv->header, position, &tid, &beg, &end);
        if (tid >= 0) {
            tv->curr_tid = tid;
            tv->first_pos = beg;
        } else if (chosen->one_window) {
            // A page of another place passed off as the one asked for; the interactive screen
            // opens at the start instead, where the user sees it and can go on.
            std::fprintf(stderr, "[bam_tview] no reference sequence matches the region '%s'\n", position);
            *out = nullptr;
            tv->destroy(tv);
            return 1;
        }
    }
    int status = tv->drawaln(tv, tv->curr_tid, tv->first_pos) < 0 ? 1 : 0;
    tv->loop(tv);
    const bool read_failed = tv->read_failed, memory_short = tv->memory_short;
    *out = nullptr;
    tv->destroy(tv);
    if (memory_short) {
        report_no_memory();
        status = 1;
    } else if (read_failed) {
        std::fprintf(stderr, "[bam_tview] the reads or the reference of a window could not all be read.\n");
        status = 1;
    }
    return status;
}

}  // namespace

int bam_tview_run(int argc, char* argv[], const tview_front_end* const* fronts, int n_fronts)
{
    // Memory that runs out where no result says so (a container that cannot grow, in the set-up or
    // in a key's handling) ends the run here.
    tview* tv = nullptr;
    try {
        return run_view(argc, argv, fronts, n_fronts, &tv);
    } catch (const std::bad_alloc&) {
        // The terminal is given back first: the message would land on the screen otherwise.
        if (tv) tv->destroy(tv);
        report_no_memory();
        return 1;
    }
}
