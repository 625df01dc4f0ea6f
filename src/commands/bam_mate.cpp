#include "commands/bam_mate.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bam/bam_aux.h"
#include "bam/knetfile.h"
#include "bam/sam_header.h"

namespace {

inline int32_t five_prime(const bam1* b)
{
    return (b->core.flag & BAM_FLAG_REVERSE) ? bam_calend(&b->core, bam1_cigar(b)) : b->core.pos;
}

int append_segment(const bam1* b, kstring* str)
{
    if (kappend_char((b->core.flag & BAM_FLAG_READ1) ? '1' : '2', str) < 0) return -1;
    if (kappend_char((b->core.flag & BAM_FLAG_REVERSE) ? 'R' : 'F', str) < 0) return -1;
    const uint32_t* cigar = bam1_cigar(b);
    for (int k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        const uint32_t op = bam_cigar_op(w);
        if (kputw((int32_t)bam_cigar_oplen(w), str) < 0) return -1;
        if (kappend_char(op < 10 ? bam_cigar_letters[op] : '?', str) < 0) return -1;
    }
    return 0;
}

// Both mates of a pair: cross-filled mate fields, insert sizes from the 5' ends, mate strand and
// mate-unmapped flags.
void fix_pair(bam1* pre, bam1* cur)
{
    bam1_core& c = cur->core;
    bam1_core& p = pre->core;
    c.mtid = p.tid, c.mpos = p.pos;
    p.mtid = c.tid, p.mpos = c.pos;
    const uint16_t unmapped = BAM_FLAG_UNMAPPED | BAM_FLAG_MATE_UNMAPPED;
    if (c.tid == p.tid && !(c.flag & unmapped) && !(p.flag & unmapped)) {
        const int64_t c5 = five_prime(cur), p5 = five_prime(pre);
        c.isize = (int32_t)(p5 - c5);
        p.isize = (int32_t)(c5 - p5);
    } else {
        c.isize = p.isize = 0;
    }
    if (p.flag & BAM_FLAG_REVERSE)
        c.flag |= BAM_FLAG_MATE_REVERSE;
    else
        c.flag &= (uint16_t)~BAM_FLAG_MATE_REVERSE;
    if (c.flag & BAM_FLAG_REVERSE)
        p.flag |= BAM_FLAG_MATE_REVERSE;
    else
        p.flag &= (uint16_t)~BAM_FLAG_MATE_REVERSE;
    if (c.flag & BAM_FLAG_UNMAPPED) {
        p.flag &= (uint16_t)~BAM_FLAG_PROPER_PAIR;
        p.flag |= BAM_FLAG_MATE_UNMAPPED;
    }
    if (p.flag & BAM_FLAG_UNMAPPED) {
        c.flag &= (uint16_t)~BAM_FLAG_PROPER_PAIR;
        c.flag |= BAM_FLAG_MATE_UNMAPPED;
    }
}

void fix_singleton(bam1* b)
{
    bam1_core& c = b->core;
    c.mtid = -1, c.mpos = -1, c.isize = 0;
    if (c.flag & BAM_FLAG_PAIRED) {
        c.flag &= (uint16_t) ~(BAM_FLAG_PROPER_PAIR | BAM_FLAG_MATE_REVERSE);
        c.flag |= BAM_FLAG_MATE_UNMAPPED;
    }
}

// The names of the last paired records written without their mate, so that a name coming back
// after other names (input not grouped by name, such as a file sorted by coordinate) is seen.
// It holds at most `cap` names: memory stays bounded, and the mates of a coordinate-sorted file
// lie within a few hundred records of each other. In input grouped by name no name ever comes
// back, so a hit is never a false alarm.
class recent_singletons {
public:
    explicit recent_singletons(size_t cap) : cap_(cap) { ring_.reserve(cap); }
    bool contains(const char* name) const { return seen_.count(std::string_view(name)) != 0; }
    void add(const char* name)
    {
        // The ring never reallocates (its room is reserved), so a name stays where its view
        // points until its slot is taken again.
        if (ring_.size() < cap_) {
            ring_.emplace_back(name);
            seen_.insert(std::string_view(ring_.back()));
            return;
        }
        std::string& slot = ring_[next_];
        seen_.erase(std::string_view(slot));
        slot.assign(name);
        seen_.insert(std::string_view(slot));
        if (++next_ == cap_) next_ = 0;
    }

private:
    size_t cap_;
    std::vector<std::string> ring_;              // once full, the oldest name is at next_
    std::unordered_set<std::string_view> seen_;  // views of the ring's names
    size_t next_ = 0;
};

const size_t kRecentSingletons = 1 << 16;

}  // namespace

int bam_template_cigar(bam1* b1, bam1* b2, kstring* str)
{
    str->l = 0;
    if (str->s) str->s[0] = '\0';
    if (b1->core.tid != b2->core.tid || b1->core.tid < 0) return 0;
    bam1* left = b1;
    bam1* right = b2;
    if (b2->core.pos < b1->core.pos) std::swap(left, right);
    const int64_t gap = (int64_t)right->core.pos - bam_calend(&left->core, bam1_cigar(left));
    char num[24];
    const int n = std::snprintf(num, sizeof num, "%lld", (long long)gap);
    if (append_segment(left, str) < 0 || kappend_bytes(num, (size_t)n, str) < 0 || kappend_char('T', str) < 0 ||
        append_segment(right, str) < 0)
        return -1;
    // A file fixed before already carries a tag; a second one would contradict the new one.
    for (uint8_t* old; (old = bam_aux_get(left, "CT")) != nullptr;)
        if (bam_aux_del(left, old) < 0) break;
    return bam_aux_append(left, "CT", 'Z', (int)str->l + 1, reinterpret_cast<const uint8_t*>(str->s));
}

namespace {

// The code of a write to `out` that failed: memory that a block could not get is not the file's fault.
int write_failure(const bgzf_stream* out)
{
    return bgzf_write_errno(out) == ENOMEM ? BAM_MATE_ERR_MEMORY : BAM_MATE_ERR_WRITE;
}

// The pass over the records of `in` after its header `h`; `cur` and `pre` are the two record
// slots, `str` the template text. Throws std::bad_alloc when the names it keeps cannot be held.
int mating_pass(bgzf_stream* in, bgzf_stream* out, int remove_reads, const bam_header* h, bam1* cur, bam1* pre,
                kstring* str)
{
    int ret = BAM_MATE_OK;
    bool has_pre = false;
    recent_singletons lone(kRecentSingletons);
    int r = -1;
    while (ret == BAM_MATE_OK && (r = bam_read1(in, cur)) >= 0) {
        bam1_core& c = cur->core;
        if (c.tid >= 0 && (int64_t)bam_calend(&c, bam1_cigar(cur)) > (int64_t)h->target_len[c.tid])
            c.flag |= BAM_FLAG_UNMAPPED;
        // A supplementary record is one more piece of a read whose primary record is paired:
        // pairing it would take the mate's place. -r does not drop it.
        const bool dropped = c.tid < 0 || (c.flag & BAM_FLAG_SECONDARY);
        if (dropped || (c.flag & BAM_FLAG_SUPPLEMENTARY)) {
            if (!(dropped && remove_reads) && bam_write1(out, cur) < 0) ret = write_failure(out);
            continue;
        }
        // A record whose name another paired record had before a different name came.
        // The order is judged by the records alone: an @HD line can be stale (a file regrouped by
        // name that kept its SO:coordinate), so it only names what the records show.
        if ((!has_pre || std::strcmp(bam1_qname(cur), bam1_qname(pre)) != 0) && lone.contains(bam1_qname(cur))) {
            ret = sam_header_sort_order(h) == "coordinate" ? BAM_MATE_ERR_COORDINATE : BAM_MATE_ERR_NOT_GROUPED;
            break;
        }
        if (!has_pre) {
            std::swap(cur, pre);
            has_pre = true;
            continue;
        }
        if (std::strcmp(bam1_qname(cur), bam1_qname(pre)) == 0) {
            fix_pair(pre, cur);
            if (bam_template_cigar(pre, cur, str) < 0) {
                ret = BAM_MATE_ERR_MEMORY;
                break;
            }
            if (bam_write1(out, pre) < 0 || bam_write1(out, cur) < 0) ret = write_failure(out);
            has_pre = false;
        } else {
            if (pre->core.flag & BAM_FLAG_PAIRED) lone.add(bam1_qname(pre));
            fix_singleton(pre);
            if (bam_write1(out, pre) < 0) ret = write_failure(out);
            std::swap(cur, pre);
        }
    }
    // The last record of the input has no partner either.
    if (has_pre && ret == BAM_MATE_OK) {
        fix_singleton(pre);
        if (bam_write1(out, pre) < 0) ret = write_failure(out);
    }
    if (ret == BAM_MATE_OK && r < -1) ret = r == BAM_READ_NO_MEMORY ? BAM_MATE_ERR_MEMORY : BAM_MATE_ERR_READ;
    return ret;
}

}  // namespace

int bam_mating_core(bgzf_stream* in, bgzf_stream* out, int remove_reads)
{
    bam_header* h = bam_header_read(in);
    if (!h) return bgzf_errcode(in) & BGZF_ERR_MEMORY ? BAM_MATE_ERR_MEMORY : BAM_MATE_ERR_HEADER;
    int ret = bam_header_write(out, h) < 0 ? write_failure(out) : BAM_MATE_OK;
    // The pass swaps the two slots; both are freed here whichever holds what.
    bam1* slots[2] = {bam_new1(), bam_new1()};
    kstring str{};
    if (ret == BAM_MATE_OK && (!slots[0] || !slots[1])) ret = BAM_MATE_ERR_MEMORY;
    // Memory that runs out where no result says so (the names kept to see an input that is not
    // grouped) ends the pass here.
    try {
        if (ret == BAM_MATE_OK) ret = mating_pass(in, out, remove_reads, h, slots[0], slots[1], &str);
    } catch (const std::bad_alloc&) {
        ret = BAM_MATE_ERR_MEMORY;
    }
    std::free(str.s);
    bam_free1(slots[0]);
    bam_free1(slots[1]);
    bam_header_destroy(h);
    return ret;
}

namespace {

// The command's one message for memory that cannot be had, wherever it ran out. Returns 1, the
// run's status.
int no_memory()
{
    std::fprintf(stderr, "[bam_mating] out of memory.\n");
    return 1;
}

int fixmate_usage()
{
    std::fprintf(stderr, "Usage: alnkit fixmate <in.nameSrt.bam> <out.nameSrt.bam>\n");
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "       -r    remove unmapped reads and secondary alignments\n");
    return 1;
}

}  // namespace

int bam_mating(int argc, char* argv[])
{
    int remove_reads = 0;
    int c;
    optind = 0;
    while ((c = getopt(argc, argv, "r")) >= 0) {
        if (c == 'r') remove_reads = 1;
        if (c == '?') return fixmate_usage();  // after getopt's line
    }
    if (optind + 2 > argc) return fixmate_usage();
    const char* in_fn = argv[optind];
    const char* out_fn = argv[optind + 1];
    if (knet_output_is_input("bam_mating", out_fn, 1, &in_fn)) return 1;
    bgzf_stream* in = bgzf_open_std(in_fn, "r");
    if (!in) {
        if (errno == ENOMEM) return no_memory();
        knet_explain_input(in_fn);
        std::fprintf(stderr, "[bam_mating] fail to open file %s.\n", in_fn);
        return 1;
    }
    bgzf_stream* out = bgzf_open_std(out_fn, "w");
    if (!out) {
        if (errno == ENOMEM) {
            bgzf_close(in);
            return no_memory();
        }
        knet_explain_output(out_fn);
        std::fprintf(stderr, "[bam_mating] fail to open file %s for writing.\n", out_fn);
        bgzf_close(in);
        return 1;
    }
    int r = bam_mating_core(in, out, remove_reads);
    bgzf_close(in);
    // What was written before a failure is not the whole result: it must not read as a whole file.
    const int closed = r == BAM_MATE_OK ? bgzf_close(out) : bgzf_close_without_eof(out);
    const int err = closed < 0 ? errno : 0;  // why the output could not be written
    // The last blocks that could not get their memory are no fault of the file.
    if (r == BAM_MATE_OK && err == ENOMEM) r = BAM_MATE_ERR_MEMORY;
    switch (r) {
    case BAM_MATE_OK: break;
    case BAM_MATE_ERR_HEADER:
        std::fprintf(stderr, "[bam_mating] fail to read the header of file %s.\n", in_fn);
        return 1;
    case BAM_MATE_ERR_READ: std::fprintf(stderr, "[bam_mating] truncated input file %s.\n", in_fn); return 1;
    case BAM_MATE_ERR_MEMORY: return no_memory();
    case BAM_MATE_ERR_COORDINATE:
        std::fprintf(stderr,
                     "[bam_mating] %s is sorted by coordinate (SO:coordinate); fixmate needs it grouped by read "
                     "name (sort -n).\n",
                     in_fn);
        return 1;
    case BAM_MATE_ERR_NOT_GROUPED:
        std::fprintf(stderr,
                     "[bam_mating] %s is not grouped by read name: a read's mate comes after other reads; sort "
                     "it by name (sort -n).\n",
                     in_fn);
        return 1;
    default: break;
    }
    if (r != BAM_MATE_OK || closed < 0) {
        knet_explain_write(out_fn, err);
        std::fprintf(stderr, "[bam_mating] fail to write file %s.\n", out_fn);
        return 1;
    }
    return 0;
}
