#include "commands/padding.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "bam/knetfile.h"

namespace {

bool is_pad(char c) { return c == '*' || c == '-'; }

// The padded text of one reference with its map from padded to unpadded positions. The map is
// kept every 64 columns and finished by counting, so a chromosome-sized reference costs little
// more than its text.
struct padded_ref {
    int32_t tid = -1;
    std::string seq;
    std::vector<uint32_t> before;  // before[j]: bases (non-gaps) in seq[0, 64 j)

    void index()
    {
        before.assign(seq.size() / 64 + 1, 0);
        uint32_t n = 0;
        for (size_t i = 0; i < seq.size(); ++i) {
            if (i % 64 == 0) before[i / 64] = n;
            if (seq[i] != 0) ++n;
        }
        if (seq.size() % 64 == 0) before[seq.size() / 64] = n;
    }
    bool holds(int64_t i) const { return i >= 0 && i < (int64_t)seq.size(); }
    // The unpadded position of padded column i (0 <= i < seq.size()): the bases before it.
    int32_t unpadded(int64_t i) const
    {
        uint32_t n = before[(size_t)i / 64];
        for (int64_t k = i & ~(int64_t)63; k < i; ++k)
            if (seq[(size_t)k] != 0) ++n;
        return (int32_t)n;
    }
};

// Reads the whole sequence and turns it into padded text. `quoted` selects the two wordings of
// the messages (the reference loader names the sequence bare, the length counter quotes it).
// DEPAD_ERR_MEMORY, with nothing printed, when memory cannot hold the sequence.
int fetch_padded(faidx* fai, const char* name, int64_t padded_len, std::string* padded, bool quoted)
{
    int64_t len = 0;
    char* s = faidx_fetch_seq(fai, name, 0, INT64_MAX, &len);
    if (s == nullptr && len == FAI_ERR_MEMORY) return DEPAD_ERR_MEMORY;
    if (s == nullptr && len > 0) len = 0;
    if (len != padded_len) {
        std::fprintf(stderr,
                     quoted ? "[depad] ERROR: FASTA sequence '%s' length %lld, expected %lld\n"
                            : "[depad] ERROR: FASTA sequence %s length %lld, expected %lld\n",
                     name, (long long)len, (long long)padded_len);
        std::free(s);
        return -1;
    }
    try {
        padded->resize((size_t)len);
    } catch (const std::bad_alloc&) {
        std::free(s);
        return DEPAD_ERR_MEMORY;
    }
    for (int64_t i = 0; i < len; ++i) {
        const char c = s[i];
        if (is_pad(c)) {
            (*padded)[(size_t)i] = 0;
            continue;
        }
        const uint8_t code = bam_nt16_table[(unsigned char)c];
        if (code == 0) {
            std::fprintf(stderr,
                         quoted ? "[depad] ERROR: Invalid character %c (ASCII %i) in FASTA sequence '%s'\n"
                                : "[depad] ERROR: Invalid character %c (ASCII %i) in FASTA sequence %s\n",
                         c, (int)(unsigned char)c, name);
            std::free(s);
            return -1;
        }
        (*padded)[(size_t)i] = (char)(BAM_PAD_BASE | code);
    }
    std::free(s);
    return 0;
}

char shown_base(char padded) { return padded == 0 ? '-' : bam_nt16_rev_table[padded & 0xf]; }

void set_bin(bam1* b)
{
    bam1_core& c = b->core;
    c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)bam_calend(&c, bam1_cigar(b)));
}

bool is_match_or_del(uint32_t w)
{
    const uint32_t op = bam_cigar_op(w);
    return op == BAM_CIGAR_MATCH || op == BAM_CIGAR_DEL;
}

// One match over all of the record's bases: the CIGAR of an embedded reference once its pads
// are gone.
uint32_t match_over_bases(const bam1* b)
{
    return bam_cigar_gen((uint32_t)bam_cigar2qlen(&b->core, bam1_cigar(b)), BAM_CIGAR_MATCH);
}

// One conversion run: the references in use and the buffers reused from record to record. Its
// steps return 0, -1 after a message, or DEPAD_ERR_MEMORY (DEPAD_ERR_WRITE for the write)
// without one.
struct depad_run {
    samfile* out = nullptr;
    faidx* fai = nullptr;
    const bam_header* h = nullptr;
    padded_ref cur;   // the reference of the records being converted
    padded_ref mate;  // the last reference loaded for a mate elsewhere (FASTA runs only)
    std::string read;
    std::string fasta;
    std::vector<uint32_t> ops;
    std::vector<uint32_t> cigar;

    const char* ref_name(int32_t tid) const { return h->target_name[tid]; }
    int64_t ref_len(int32_t tid) const { return h->target_len[tid]; }

    int embedded_reference(bam1* b);
    int load(padded_ref* slot, int32_t tid);
    int convert(bam1* b);
    int record(bam1* b);
};

// A reference record: its padded text becomes the current reference and it is written as one
// plain match over its bases.
int depad_run::embedded_reference(bam1* b)
{
    const int32_t tid = b->core.tid;
    cur.tid = -1;
    if (unpad_seq(b, &cur.seq) < 0) return -1;
    if ((int64_t)cur.seq.size() != ref_len(tid)) {
        std::fprintf(stderr,
                     "[depad] ERROR: (Padded) length of '%s' is %d in BAM header, but %ld in embedded reference\n",
                     bam1_qname(b), (int)ref_len(tid), (long)cur.seq.size());
        return -1;
    }
    if (fai) {
        const int loaded = load_unpadded_ref(fai, ref_name(tid), ref_len(tid), &fasta);
        if (loaded == -1)
            std::fprintf(stderr, "[depad] ERROR: Failed to load embedded reference '%s' from FASTA\n", ref_name(tid));
        if (loaded < 0) return loaded;
        for (size_t i = 0; i < cur.seq.size(); ++i)
            if (cur.seq[i] != fasta[i]) {
                std::fprintf(
                    stderr,
                    "[depad] ERROR: Embedded sequence and reference FASTA don't match for %s base %i, '%c' vs '%c'\n",
                    ref_name(tid), (int)i + 1, shown_base(cur.seq[i]), shown_base(fasta[i]));
                return -1;
            }
    }
    const uint32_t m = match_over_bases(b);
    if (replace_cigar(b, 1, &m) < 0) return DEPAD_ERR_MEMORY;  // one operation always fits
    set_bin(b);
    cur.index();
    cur.tid = tid;
    return 0;
}

// Makes `slot` hold reference tid, from the other slot when that has it, else from the FASTA.
int depad_run::load(padded_ref* slot, int32_t tid)
{
    padded_ref* other = slot == &cur ? &mate : &cur;
    if (slot->tid == tid) return 0;
    if (other->tid == tid) {
        if (slot == &cur)
            std::swap(cur, mate);
        else
            *slot = *other;
        return 0;
    }
    slot->tid = -1;
    const int loaded = load_unpadded_ref(fai, ref_name(tid), ref_len(tid), &slot->seq);
    if (loaded == -1) std::fprintf(stderr, "[depad] ERROR: Failed to load '%s' from reference FASTA\n", ref_name(tid));
    if (loaded < 0) return loaded;
    slot->index();
    slot->tid = tid;
    return 0;
}

// A read with CIGAR operations on the current reference: new CIGAR, position and mate position.
int depad_run::convert(bam1* b)
{
    bam1_core& c = b->core;
    if (unpad_seq(b, &read) < 0) return -1;
    const std::string& ref = cur.seq;
    if (c.pos < 0 || (int64_t)c.pos + (int64_t)read.size() > (int64_t)ref.size() || !cur.holds(c.pos)) {
        std::fprintf(stderr, "[depad] ERROR: Read '%s' at %lld lies outside padded reference %s (length %lld)\n",
                     bam1_qname(b), (long long)c.pos + 1, ref_name(c.tid), (long long)ref.size());
        return -1;
    }
    const uint32_t* old = bam1_cigar(b);
    const int n = c.n_cigar;
    auto op_at = [old](int k) { return bam_cigar_op(bam_cigar_get(old, k)); };
    ops.clear();

    // Leading clips; `lead` operations of the old CIGAR are used up by them.
    int lead = 0;
    if (n > 0 && (op_at(0) == BAM_CIGAR_SOFT_CLIP || op_at(0) == BAM_CIGAR_HARD_CLIP)) {
        ops.push_back(bam_cigar_get(old, 0));
        lead = 1;
        if (op_at(0) == BAM_CIGAR_HARD_CLIP && n > 2 && op_at(1) == BAM_CIGAR_SOFT_CLIP) {
            ops.push_back(bam_cigar_get(old, 1));
            lead = 2;
        }
    }

    // One operation per padded column, in runs.
    const int64_t pos = c.pos;
    for (size_t i = 0; i < read.size(); ++i) {
        const bool read_base = read[i] != 0;
        const bool ref_base = ref[(size_t)pos + i] != 0;
        const uint32_t op =
            read_base ? (ref_base ? BAM_CIGAR_MATCH : BAM_CIGAR_INS) : (ref_base ? BAM_CIGAR_DEL : BAM_CIGAR_PAD);
        if (i == 0 && op == BAM_CIGAR_INS) {
            // A read that starts inside an insertion keeps the pads before it in front.
            uint32_t pre = 0;
            for (int64_t k = pos - 1; k > 0 && ref[(size_t)k] == 0; --k) ++pre;
            if (pre > 0) ops.push_back(bam_cigar_gen(pre, BAM_CIGAR_PAD));
        }
        if (i > 0 && bam_cigar_op(ops.back()) == op)
            ops.back() += 1u << BAM_CIGAR_SHIFT;
        else
            ops.push_back(bam_cigar_gen(1, op));
    }

    // Trailing clips, each old operation copied once even when it also led.
    if (n > 0) {
        const int last = n - 1;
        if (op_at(last) == BAM_CIGAR_SOFT_CLIP && last >= lead) {
            ops.push_back(bam_cigar_get(old, last));
        } else if (op_at(last) == BAM_CIGAR_HARD_CLIP && last >= lead) {
            if (n > 2 && op_at(last - 1) == BAM_CIGAR_SOFT_CLIP && last - 1 >= lead)
                ops.push_back(bam_cigar_get(old, last - 1));
            ops.push_back(bam_cigar_get(old, last));
        }
    }

    // Pads between matches and deletions carry no information: 5M2P10M is 15M, 5M2P3D is 5M3D.
    cigar.clear();
    bool join = false;
    for (size_t k = 0; k < ops.size(); ++k) {
        const uint32_t w = ops[k];
        if (bam_cigar_op(w) == BAM_CIGAR_PAD && !cigar.empty() && k + 1 < ops.size() && is_match_or_del(cigar.back()) &&
            is_match_or_del(ops[k + 1])) {
            join = true;
            continue;
        }
        if (join && bam_cigar_op(cigar.back()) == bam_cigar_op(w))
            cigar.back() += w & ~BAM_CIGAR_MASK;
        else
            cigar.push_back(w);
        join = false;
    }

    if (replace_cigar(b, (int64_t)cigar.size(), cigar.data()) < 0) {
        std::fprintf(stderr, "[depad] ERROR: CIGAR of read '%s' too long or out of memory\n", bam1_qname(b));
        return -1;
    }
    c.pos = cur.unpadded(pos);
    set_bin(b);

    if (c.mtid < 0 || c.mpos < 0) {
        c.mtid = c.mpos = -1;
        return 0;
    }
    const padded_ref* mref = &cur;
    if (c.mtid != c.tid) {
        if (!fai) {
            std::fprintf(stderr, "[depad] ERROR: Needed reference %s sequence for mate (and no FASTA file)\n",
                         ref_name(c.mtid));
            return -1;
        }
        const int loaded = load(&mate, c.mtid);
        if (loaded < 0) return loaded;
        mref = &mate;
    }
    if (!mref->holds(c.mpos)) {
        std::fprintf(stderr,
                     "[depad] ERROR: Mate of read '%s' at %lld lies outside padded reference %s (length %lld)\n",
                     bam1_qname(b), (long long)c.mpos + 1, ref_name(c.mtid), (long long)mref->seq.size());
        return -1;
    }
    c.mpos = mref->unpadded(c.mpos);
    return 0;
}

int depad_run::record(bam1* b)
{
    const bam1_core& c = b->core;
    int r = 0;
    if (c.tid >= 0 && c.pos == 0 && std::strcmp(bam1_qname(b), ref_name(c.tid)) == 0) {
        if ((r = embedded_reference(b)) < 0) return r;
    } else if (c.n_cigar > 0) {
        if (c.tid < 0) {
            std::fprintf(stderr, "[depad] ERROR: Read '%s' has CIGAR but no RNAME\n", bam1_qname(b));
            return -1;
        }
        if (c.tid != cur.tid) {
            if (!fai) {
                std::fprintf(stderr, "[depad] ERROR: Missing %s embedded reference sequence (and no FASTA file)\n",
                             ref_name(c.tid));
                return -1;
            }
            if ((r = load(&cur, c.tid)) < 0) return r;
        }
        if ((r = convert(b)) < 0) return r;
    }
    // The output is named with the reason once it is closed, which fails too.
    const int written = samwrite(out, b);
    if (written == -2) return DEPAD_ERR_MEMORY;
    return written < 0 ? DEPAD_ERR_WRITE : 0;
}

int usage(bool long_help)
{
    std::fputs(
        "\n"
        "Usage:   alnkit depad <in.bam>\n\n"
        "Options: -s       output is SAM (default is BAM)\n"
        "         -S       input is SAM (default is BAM)\n"
        "         -u       uncompressed BAM output (can't use with -s)\n"
        "         -1       fast compression BAM output (can't use with -s)\n"
        "         -T FILE  reference sequence file [null]\n"
        "         -o FILE  output file name [stdout]\n"
        "         -?       longer help\n"
        "\n",
        stderr);
    if (long_help)
        std::fprintf(stderr,
                     "Notes:\n\n  1. Requires embedded reference sequences (before the reads for that reference),\n"
                     "     with the future aim to also support a FASTA padded reference sequence file.\n\n"
                     "  2. The input padded alignment read's CIGAR strings must not use P or I operators.\n\n");
    return 1;
}

}  // namespace

int unpad_seq(const bam1* b, std::string* padded)
{
    const bam1_core& c = b->core;
    const uint32_t* cigar = bam1_cigar(b);
    const int n = c.n_cigar;
    size_t len = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        const uint32_t op = bam_cigar_op(w);
        if (op == BAM_CIGAR_MATCH || op == BAM_CIGAR_DEL || op == BAM_CIGAR_EQUAL || op == BAM_CIGAR_DIFF)
            len += bam_cigar_oplen(w);
    }
    padded->clear();
    padded->reserve(len);
    const uint8_t* seq = bam1_seq(b);
    const bool first_hard = n > 0 && bam_cigar_op(bam_cigar_get(cigar, 0)) == BAM_CIGAR_HARD_CLIP;
    const bool last_hard = n > 0 && bam_cigar_op(bam_cigar_get(cigar, n - 1)) == BAM_CIGAR_HARD_CLIP;
    int64_t read_pos = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t w = bam_cigar_get(cigar, k);
        const uint32_t op = bam_cigar_op(w);
        const uint32_t ol = bam_cigar_oplen(w);
        bool ok = true;
        switch (op) {
        case BAM_CIGAR_MATCH:
        case BAM_CIGAR_EQUAL:
        case BAM_CIGAR_DIFF:
            for (uint32_t j = 0; j < ol; ++j, ++read_pos) {
                const int code = read_pos < c.l_qseq ? bam1_seqi(seq, (int)read_pos) : 15;
                padded->push_back((char)(BAM_PAD_BASE | code));
            }
            break;
        case BAM_CIGAR_DEL: padded->append(ol, '\0'); break;
        case BAM_CIGAR_SOFT_CLIP:
            // Clipped bases have no column; inside the alignment they would be lost.
            ok = k == 0 || k == n - 1 || (k == 1 && first_hard) || (k == n - 2 && last_hard);
            read_pos += ol;
            break;
        case BAM_CIGAR_HARD_CLIP: ok = k == 0 || k == n - 1; break;
        default: ok = false; break;
        }
        if (!ok) {
            std::fprintf(stderr, "[depad] ERROR: Didn't expect CIGAR op %c in read %s\n",
                         op < 10 ? bam_cigar_letters[op] : '?', bam1_qname(b));
            return -1;
        }
    }
    return 0;
}

int load_unpadded_ref(faidx* fai, const char* name, int64_t padded_len, std::string* padded)
{
    return fetch_padded(fai, name, padded_len, padded, false);
}

int64_t get_unpadded_len(faidx* fai, const char* name, int64_t padded_len)
{
    std::string padded;
    const int fetched = fetch_padded(fai, name, padded_len, &padded, true);
    if (fetched < 0) return fetched;
    int64_t n = 0;
    for (char c : padded)
        if (c != 0) ++n;
    return n;
}

int replace_cigar(bam1* b, int64_t n, const uint32_t* cigar)
{
    bam1_core& c = b->core;
    if (n < 0 || n > UINT16_MAX) return -1;
    const int64_t diff = 4 * (n - (int64_t)c.n_cigar);
    const int64_t need = (int64_t)b->data_len + diff;
    if (need > INT32_MAX || bam_reserve1(b, (int32_t)need) < 0) return -1;
    uint8_t* behind = b->data + c.l_qname + 4 * (size_t)c.n_cigar;
    const size_t rest = (size_t)(b->data_len - (c.l_qname + 4 * (int64_t)c.n_cigar));
    std::memmove(behind + diff, behind, rest);
    if (n > 0) std::memcpy(b->data + c.l_qname, cigar, 4 * (size_t)n);
    b->data_len = (int32_t)need;
    c.n_cigar = (uint16_t)n;
    return 0;
}

bam_header* fix_header(const bam_header* h, faidx* fai)
{
    bam_header* out = bam_header_dup(h);
    if (!out) return nullptr;
    try {
        std::vector<uint32_t> lens(out->target_len, out->target_len + out->n_targets);
        for (int32_t i = 0; i < out->n_targets; ++i) {
            const int64_t len = get_unpadded_len(fai, out->target_name[i], out->target_len[i]);
            if (len == DEPAD_ERR_MEMORY) {
                bam_header_destroy(out);
                return nullptr;
            }
            if (len < 0)
                std::fprintf(stderr, "[depad] ERROR getting unpadded length of '%s', padded length %i\n",
                             out->target_name[i], (int)out->target_len[i]);
            else
                lens[(size_t)i] = (uint32_t)len;
        }
        std::string text;
        const char* s = out->text ? out->text : "";
        const size_t l = out->text ? out->l_text : 0;
        for (size_t b = 0; b < l;) {
            const char* nl = static_cast<const char*>(std::memchr(s + b, '\n', l - b));
            const size_t e = nl ? (size_t)(nl - s) + 1 : l;
            if (!(e - b >= 4 && std::memcmp(s + b, "@SQ\t", 4) == 0)) text.append(s + b, e - b);
            b = e;
        }
        if (bam_header_replace_targets(out, out->n_targets, out->target_name, lens.data()) < 0 ||
            bam_header_replace_text(out, text.data(), text.size()) < 0) {
            bam_header_destroy(out);
            return nullptr;
        }
        return out;
    } catch (const std::bad_alloc&) {
        bam_header_destroy(out);
        return nullptr;
    }
}

int bam_pad2unpad(samfile* in, samfile* out, faidx* fai)
{
    bam1* b = bam_new1();
    if (!b) return DEPAD_ERR_MEMORY;
    int r = 0;
    int ret = 0;
    // The run's buffers grow with the references and CIGARs: when one cannot, the run stops as
    // one whose memory ran short anywhere else.
    try {
        depad_run run;
        run.out = out;
        run.fai = fai;
        run.h = in->header;
        while ((r = samread_try(in, b)) >= 0) {
            if ((ret = run.record(b)) < 0) break;
        }
    } catch (const std::bad_alloc&) {
        ret = DEPAD_ERR_MEMORY;
    }
    if (ret == 0 && r == BAM_READ_NO_MEMORY) {
        ret = DEPAD_ERR_MEMORY;
    } else if (ret == 0 && r < -1) {
        if (r == -7)
            std::fputs(samerror(in), stderr);
        else
            std::fprintf(stderr, "[depad] truncated file.\n");
        ret = 1;
    }
    bam_free1(b);
    return ret;
}

namespace {

// What a conversion opens, released on every way out.
struct depad_files {
    faidx* fai = nullptr;
    char* fai_path = nullptr;
    samfile* in = nullptr;
    bam_header* fixed = nullptr;

    depad_files() = default;
    depad_files(const depad_files&) = delete;
    depad_files& operator=(const depad_files&) = delete;
    ~depad_files()
    {
        bam_header_destroy(fixed);
        samclose(in);
        fai_destroy(fai);
        std::free(fai_path);
    }
};

// The conversion of a run whose options are read: 0; 1 after a message; DEPAD_ERR_MEMORY, with
// nothing printed, when memory ran short anywhere.
int depad_files_run(const char* in_path, const std::string& in_mode, const char* out_path, const std::string& out_mode,
                    const char* fasta)
{
    depad_files f;
    if (fasta) {
        f.fai_path = samfaipath(fasta);
        if (f.fai_path) f.fai = fai_load(fasta);
        if (!f.fai) return 1;
    }
    // No output over a file read here; the .fai is checked once it exists, built if it was missing.
    const char* const reads[] = {in_path, fasta, f.fai_path};
    if (knet_output_is_input("depad", out_path ? out_path : "-", 3, reads)) return 1;
    f.in = samopen(in_path, in_mode.c_str(), f.fai_path);
    if (!f.in && errno == ENOMEM) return DEPAD_ERR_MEMORY;
    if (!f.in || !f.in->header) {
        knet_explain_input(in_path);
        if (!f.in)
            std::fprintf(stderr, "[depad] failed to open \"%s\" for reading.\n", in_path);
        else
            std::fprintf(stderr, "[depad] failed to read the header from \"%s\".\n", in_path);
        return 1;
    }
    if (f.in->header->l_text == 0)
        std::fprintf(stderr, "[depad] Warning - failed to read any header text from \"%s\".\n", in_path);

    if (f.fai) {
        f.fixed = fix_header(f.in->header, f.fai);
        if (!f.fixed) return DEPAD_ERR_MEMORY;
    } else {
        std::fprintf(stderr, "[depad] Warning - reference lengths will not be corrected without FASTA reference\n");
    }
    samfile* out = samopen(out_path ? out_path : "-", out_mode.c_str(), f.fixed ? f.fixed : f.in->header);
    if (!out && errno == ENOMEM) return DEPAD_ERR_MEMORY;
    if (!out) {
        knet_explain_output(out_path);
        std::fprintf(stderr, "[depad] failed to open \"%s\" for writing.\n", out_path ? out_path : "standard output");
        return 1;
    }
    int ret = bam_pad2unpad(f.in, out, f.fai);
    // A BAM output cut short by a failure keeps no end-of-file block, so it never reads as whole.
    const int closed = ret == 0 ? samclose(out) : samclose_incomplete(out);
    if (ret == 0 && closed == -2) return DEPAD_ERR_MEMORY;
    if ((closed < 0 && ret == 0) || ret == DEPAD_ERR_WRITE) {
        knet_explain_write(out_path, closed < 0 ? errno : 0);
        std::fprintf(stderr, "[depad] failed to write \"%s\".\n", out_path ? out_path : "standard output");
        return 1;
    }
    // A record that could not be converted stops the run like a damaged input does.
    return ret == DEPAD_ERR_MEMORY ? ret : ret == 0 ? 0 : 1;
}

}  // namespace

int main_pad2unpad(int argc, char* argv[])
{
    bool sam_in = false, bam_out = true, long_help = false, refused = false;
    int compress_level = -1;
    const char* out_path = nullptr;
    const char* fasta = nullptr;
    int c;
    optind = 0;
    while ((c = getopt(argc, argv, "Sso:u1T:?")) >= 0) {
        switch (c) {
        case 'S': sam_in = true; break;
        case 's':
            if (compress_level >= 0) refused = true;
            bam_out = false;
            break;
        case 'u':
            if (!bam_out) refused = true;
            compress_level = 0;
            break;
        case '1':
            if (!bam_out) refused = true;
            compress_level = 1;
            break;
        case 'T': fasta = optarg; break;
        case 'o': out_path = optarg; break;
        default: long_help = true; break;
        }
    }
    if (refused || long_help || optind >= argc) return usage(long_help);
    const char* in_path = argv[optind];

    std::string in_mode = sam_in ? "r" : "rb";
    std::string out_mode = bam_out ? "wbh" : "wh";
    if (bam_out && compress_level >= 0) out_mode += (char)('0' + compress_level);

    // Every shortage of memory, wherever the run met it, is said here.
    const int ret = depad_files_run(in_path, in_mode, out_path, out_mode, fasta);
    if (ret == DEPAD_ERR_MEMORY) std::fprintf(stderr, "[depad] ERROR: out of memory\n");
    return ret == 0 ? 0 : 1;
}
