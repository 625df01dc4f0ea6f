/*
 * Makes the generated BAM and FASTA inputs, reads and copies records, runs commands in child
 * processes, and prints timings as tables and ratios for the benchmark programs. A generator fills
 * one reused bench_read per record; bench_bam_out::write packs it through bench_set_read into its
 * own reused bam1 and appends that to the BGZF stream. Random content comes from seeded engines,
 * so one build gives the same data for the same arguments. Most failures end the process in
 * bench_die, so callers seldom check results. Work that would disturb memory or output figures
 * runs after fork, with stdio flushed first so that no buffered text is lost or doubled.
 */
#include "bench_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>
#include <random>

// ---- scratch files and failure

std::string bench_dir()
{
    // An empty BENCH_DIR counts as unset; otherwise bench_path would turn it into a path directly
    // under the root directory.
    const char* d = std::getenv("BENCH_DIR");
    return d && *d ? d : "/tmp";
}

std::string bench_path(const std::string& name) { return bench_dir() + "/" + name; }

void bench_die(const std::string& message)
{
    // Flushing first puts the rows printed so far ahead of the error text. std::exit does not
    // destroy the callers' local objects, so an open bench_bam_out is not closed on this path.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::exit(1);
}

bool bench_exists(const std::string& path)
{
    // An empty file counts as absent, so bench_cached generates it again instead of accepting it.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// One missing path makes the whole set again. Only presence and a non-zero size are checked, so
// whatever changes the content, such as a read count, has to be part of the file name.
void bench_cached(const std::vector<std::string>& paths, const std::function<bool()>& make)
{
    bool all = true;
    for (const std::string& p : paths) all = all && bench_exists(p);
    if (all) return;
    const double t0 = bench_now();
    if (!make()) {
        // Remove the complete set, since a partly written file would pass bench_exists on the next
        // run and be taken for finished input.
        for (const std::string& p : paths) std::remove(p.c_str());
        bench_die("cannot write " + paths.front());
    }
    std::printf("generated %s in %.1f s\n", paths.front().c_str(), bench_now() - t0);
}

void bench_remove(const std::vector<std::string>& paths)
{
    // The variable only has to exist: BENCH_KEEP=0 or an empty value keeps the files as well.
    if (std::getenv("BENCH_KEEP")) return;
    for (const std::string& p : paths) std::remove(p.c_str());
}

// ---- generated references and reads

namespace {
using header_ptr = std::unique_ptr<bam_header, void (*)(bam_header*)>;
}  // namespace

std::string bench_random_bases(size_t n, uint64_t seed)
{
    // One draw per base, so for a given seed a shorter string is a prefix of a longer one. The low
    // two bits pick the four letters with equal weight.
    std::mt19937_64 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

bool bench_write_fasta(const std::string& path, const std::vector<std::pair<std::string, const std::string*>>& seqs)
{
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) return false;
    for (const auto& [name, seq] : seqs) {
        std::fprintf(fp, ">%s\n", name.c_str());
        // Lines hold 60 bases and only the last of a sequence may be shorter, the regular layout a
        // FASTA index relies on: 130 bases become lines of 60, 60 and 10. An empty sequence gets
        // just its name line.
        for (size_t i = 0; i < seq->size(); i += 60) {
            std::fwrite(seq->data() + i, 1, std::min<size_t>(60, seq->size() - i), fp);
            std::fputc('\n', fp);
        }
    }
    return std::fclose(fp) == 0;
}

void bench_set_read(bam1* b, const bench_read& r)
{
    bam1_core& c = b->core;
    c.tid = r.tid;
    c.pos = r.pos;
    c.mapq = r.mapq;
    c.flag = r.flag;
    c.mtid = r.mtid;
    c.mpos = r.mpos;
    c.isize = r.isize;
    c.l_qname = (uint8_t)(r.name.size() + 1);
    c.n_cigar = (uint16_t)r.cigar.size();
    c.l_qseq = (int32_t)r.seq.size();
    // For a 5-character name, one CIGAR operation, 100 bases and no tags this is 6 + 4 + 50 + 100
    // = 160 bytes. The core lengths are set before this point because the bam1_* accessors below
    // get only b to find their parts.
    const int len = c.l_qname + 4 * c.n_cigar + (c.l_qseq + 1) / 2 + c.l_qseq + (int)r.aux.size();
    if (bam_reserve1(b, len) != 0) bench_die("out of memory");
    std::memcpy(b->data, r.name.c_str(), c.l_qname);
    b->data_len = len;
    b->l_aux = (int32_t)r.aux.size();
    for (size_t k = 0; k < r.cigar.size(); ++k) bam_cigar_set(bam1_cigar(b), (int)k, r.cigar[k]);
    uint8_t* s = bam1_seq(b);
    // The loop ORs codes into place, so the bytes left by the previous record have to be cleared
    // first. For an odd length this also leaves the unused low half of the last byte zero.
    std::memset(s, 0, (size_t)(c.l_qseq + 1) / 2);
    // The shift is 4 for even i and 0 for odd i, so the earlier base takes the high half of the
    // byte: "AC", with codes 1 and 2, is stored as 0x12.
    for (int i = 0; i < c.l_qseq; ++i)
        s[i >> 1] |= (uint8_t)(bam_nt16_table[(unsigned char)r.seq[(size_t)i]] << ((~i & 1) << 2));
    std::memcpy(bam1_qual(b), r.qual.data(), (size_t)c.l_qseq);
    std::memcpy(bam1_aux(b), r.aux.data(), r.aux.size());
    // An alignment without reference bases (unmapped, or no CIGAR) spans its start position.
    int32_t end = bam_calend(&c, bam1_cigar(b));
    if (end <= c.pos) end = c.pos + 1;
    c.bin = (uint16_t)bam_reg2bin((uint32_t)c.pos, (uint32_t)end);
}

// Appends a tag in binary BAM form: two letters, type C (unsigned 8-bit) and one byte, 4 bytes in
// all.
void bench_tag(std::string& aux, const char tag[2], uint8_t value)
{
    aux.append(tag, 2);
    aux += 'C';
    aux += (char)value;
}

void bench_tag(std::string& aux, const char tag[2], const char* text)
{
    aux.append(tag, 2);
    aux += 'Z';
    // The extra byte copies the terminating NUL that ends a Z value in BAM; tag RG with text rg1
    // takes 2 + 1 + 4 = 7 bytes.
    aux.append(text, std::strlen(text) + 1);
}

// Kinds 0 to 2 give a clip, an insertion or a deletion, other values a plain match. The operations
// that consume read bases add up to read_len, which must exceed 52 to keep each length positive:
// for 100 they are 5S95M, 50M2I48M and 40M3D60M.
void bench_cigar(std::vector<uint32_t>& cigar, unsigned kind, int read_len)
{
    cigar.clear();
    switch (kind) {
    case 0:
        cigar.push_back(bam_cigar_gen(5, BAM_CIGAR_SOFT_CLIP));
        cigar.push_back(bam_cigar_gen(read_len - 5, BAM_CIGAR_MATCH));
        break;
    case 1:
        cigar.push_back(bam_cigar_gen(50, BAM_CIGAR_MATCH));
        cigar.push_back(bam_cigar_gen(2, BAM_CIGAR_INS));
        cigar.push_back(bam_cigar_gen(read_len - 52, BAM_CIGAR_MATCH));
        break;
    case 2:
        cigar.push_back(bam_cigar_gen(40, BAM_CIGAR_MATCH));
        cigar.push_back(bam_cigar_gen(3, BAM_CIGAR_DEL));
        // The deletion consumes no read bases, so the second match covers the full remainder; with
        // 100 bases the read spans 103 on the reference.
        cigar.push_back(bam_cigar_gen(read_len - 40, BAM_CIGAR_MATCH));
        break;
    default: cigar.push_back(bam_cigar_gen(read_len, BAM_CIGAR_MATCH));
    }
}

// Builds the text and the binary target list from the same refs, so the two agree in names,
// lengths and order. extra is appended as it stands and must consist of whole lines. The caller
// owns the result and releases it with bam_header_destroy.
bam_header* bench_header(const std::vector<std::pair<std::string, uint32_t>>& refs, const std::string& order,
                         const std::string& extra)
{
    std::string text = "@HD\tVN:1.4\tSO:" + order + "\n";
    std::vector<const char*> names;
    std::vector<uint32_t> lens;
    for (const auto& [name, len] : refs) {
        text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
        // These pointers refer to the strings in refs itself, which outlive the call below; a
        // copied loop variable would leave them dangling.
        names.push_back(name.c_str());
        lens.push_back(len);
    }
    text += extra;
    bam_header* h = bam_header_init();
    if (!h || bam_header_replace_targets(h, (int32_t)refs.size(), names.data(), lens.data()) != 0 ||
        bam_header_replace_text(h, text.data(), text.size()) != 0)
        bench_die("cannot make a header");
    return h;
}

bench_bam_out::bench_bam_out(const std::string& path, const bam_header* h, int threads, const char* mode)
    : fp_(bgzf_open(path.c_str(), mode)), b_(bam_new1())
{
    if (!fp_ || !b_) bench_die("cannot write " + path + ": " + std::strerror(errno));
    // Threading is switched on before the header goes out, so the whole file is written in one
    // mode. A thread count of 0 or 1 leaves the stream single-threaded.
    if (threads > 1) bgzf_mt(fp_, threads, BGZF_MT_SUB_BLOCKS);
    if (bam_header_write(fp_, h) != 0) bench_die("cannot write " + path);
}

// The temporary header_ptr lives until the delegated constructor has returned. By then the header
// has been written, so it can be freed without the writer keeping a pointer to it.
bench_bam_out::bench_bam_out(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& refs,
                             int threads, const std::string& order, const std::string& extra)
    : bench_bam_out(path, header_ptr(bench_header(refs, order, extra), bam_header_destroy).get(), threads)
{
}

bench_bam_out::~bench_bam_out() { close(); }

void bench_bam_out::write(const bench_read& r)
{
    // The read is packed into b_, overwriting the previous record, so the caller can refill the
    // same bench_read for the next one.
    bench_set_read(b_, r);
    write(b_);
}

void bench_bam_out::write(const bam1* b)
{
    if (bam_write1(fp_, b) < 0) bench_die("a BAM write failed");
}

void bench_bam_out::close()
{
    // A null fp_ marks a finished file, which lets the destructor follow an explicit close.
    // Writing after close is not allowed, as both the stream and the record are gone.
    if (!fp_) return;
    // Closing still writes buffered data, so a full disk may show up only here; hence the check
    // even though each write was checked.
    if (bgzf_close(fp_) != 0) bench_die("a BAM file could not be completed");
    fp_ = nullptr;
    bam_free1(b_);
    b_ = nullptr;
}

void bench_write_coverage_bam(const std::string& path, const bench_coverage& o)
{
    const int ref_len = (int)o.ref->size(), L = o.read_len;
    bench_bam_out out(path, {{o.ref_name, (uint32_t)ref_len}}, 3);
    // Reads needed for the depth: 1,000,000 reference bases at depth 30 with 100-base reads give
    // 300,000.
    const long n_reads = (long)ref_len * o.depth / L;
    std::mt19937_64 rng(o.seed);
    // The mean gap is (ref_len - L) / n_reads, about 3.33 bases in that example, which spreads the
    // starts over the whole reference. Since the gaps are added up, the positions never decrease
    // and the file comes out sorted.
    std::exponential_distribution<double> gap((double)n_reads / (ref_len - L));
    bench_read r;
    r.tid = 0;
    r.seq.resize((size_t)L);
    r.qual.resize((size_t)L);
    double at = 0;
    for (long i = 0; i < n_reads; ++i) {
        at += gap(rng);
        // The random gaps can add up to more than the reference. The cap keeps the read inside it,
        // with 5 spare bases that also cover the 3-base deletion, and repeated capped positions
        // are still in order.
        r.pos = std::min((int)at, ref_len - L - 5);
        // Three of the 30 values select a special CIGAR, so about one read in ten has a clip or an
        // indel.
        bench_cigar(r.cigar, (unsigned)(rng() % 30), L);
        r.name = "r" + std::to_string(i);
        // Yields mapq_min to 60 inclusive. mapq_min must not exceed 60, since 61 would make the
        // divisor zero.
        r.mapq = (uint8_t)(o.mapq_min + rng() % (uint64_t)(61 - o.mapq_min));
        r.flag = (uint16_t)(o.flag | ((rng() & 1) ? BAM_FLAG_REVERSE : 0));
        for (int k = 0; k < L; ++k) {
            const size_t ref_at = std::min<size_t>((size_t)r.pos + (size_t)k, (size_t)ref_len - 1);
            // A redrawn base matches the old one a quarter of the time, so 1% redraws on an ACGT
            // reference leave about 0.75% mismatches.
            r.seq[(size_t)k] = rng() % 100 == 0 ? "ACGT"[rng() & 3] : (*o.ref)[ref_at];
        }
        for (char& q : r.qual) q = (char)(2 + rng() % 40);
        out.write(r);
    }
}

void bench_write_scattered_pairs(const std::string& path, long n_reads, const bench_scatter& s)
{
    const int n_ref = 24, len = 100;
    std::vector<std::pair<std::string, uint32_t>> refs;
    for (int k = 0; k < n_ref; ++k)
        refs.push_back({"chr" + std::to_string(k + 1), 250000000u - 8000000u * (uint32_t)k});
    bench_bam_out out(path, refs, s.threads, s.order, s.tags ? "@RG\tID:rg1\tSM:s1\tLB:lib1\n" : "");
    static const char qual_alphabet[] = "??@@@AAABBBCCCCDDDDEEEEFFFFFGGGGGHHHHHIIIIIII###+05:";
    std::mt19937_64 rng(s.seed);
    bench_read rd;
    rd.seq.resize(len);
    rd.qual.resize(len);
    // Rounded up, so an odd n_reads leaves one template without a mate: with mates_apart, 5 reads
    // are templates 0, 1, 2 followed by second reads of 0 and 1.
    const long n_pairs = (n_reads + 1) / 2;
    for (long i = 0; i < n_reads; ++i) {
        const long tmpl = s.mates_apart ? (i < n_pairs ? i : i - n_pairs) : i / 2;
        const bool second = s.mates_apart ? i >= n_pairs : (i & 1);
        const uint64_t r = rng();
        // The name depends on the template alone, so both reads share it. The multiplication
        // scatters the numbers so that names do not arrive in sorted order: template 1 with
        // name_mod 1000003 becomes 427799. Both moduli must be non-zero.
        rd.name = s.name_prefix + std::to_string((uint64_t)(tmpl * 2654435761u) % s.name_mod) + ":" +
                  std::to_string(tmpl % (long)s.name_tail_mod);
        // Zero turns unplaced reads off and is tested first, as it would otherwise be a divisor;
        // 50 makes about 2% of the reads unplaced.
        const bool unplaced = s.unplaced_every && r % (uint64_t)s.unplaced_every == 0;
        rd.tid = unplaced ? -1 : (int32_t)((r >> 8) % n_ref);
        // The 1000-base margin keeps the 100-base read within its reference. The length is looked
        // up only for placed reads, because tid is -1 for the others.
        rd.pos = unplaced ? -1 : (int32_t)((r >> 20) % (refs[(size_t)rd.tid].second - 1000));
        rd.mapq = unplaced ? 0 : 60;
        rd.flag = (uint16_t)(BAM_FLAG_PAIRED | (second ? BAM_FLAG_READ2 : BAM_FLAG_READ1) |
                             (unplaced ? BAM_FLAG_UNMAPPED | BAM_FLAG_MATE_UNMAPPED : 0) |
                             ((r >> 4) & 1 ? BAM_FLAG_REVERSE : 0));
        rd.cigar.assign(unplaced ? 0 : 1, bam_cigar_gen(len, BAM_CIGAR_MATCH));
        rd.mtid = rd.tid;
        rd.mpos = rd.pos;
        for (int k = 0; k < len; k += 2) {
            rd.seq[(size_t)k] = "ACGT"[rng() % 4];
            rd.seq[(size_t)k + 1] = "ACGT"[rng() % 4];
        }
        // Letters repeated in the alphabet are drawn more often. Subtracting 33 turns the
        // printable form into the raw value BAM stores ('I' becomes 40), and sizeof minus 1 leaves
        // out the terminating NUL.
        for (char& q : rd.qual) q = (char)(qual_alphabet[rng() % (sizeof qual_alphabet - 1)] - 33);
        rd.aux.clear();
        if (s.tags) {
            bench_tag(rd.aux, "NM", (uint8_t)(rng() % 4));
            bench_tag(rd.aux, "RG", "rg1");
        }
        out.write(rd);
    }
}

namespace {

// The read of a template that lies further right, waiting in the sorted output for its turn.
struct pending_mate {
    int32_t pos;
    long order;  // breaks ties: reads at one position come in the order they were made
    // Bases, qualities and tags are produced from this seed only when the mate is written, so a
    // waiting entry stays small and its content does not depend on when it leaves the queue.
    uint64_t seed;
    int32_t mpos, isize;
    uint16_t flag;
    uint8_t mapq;
    int clip;  // soft-clipped bases at the read's end, 0 for none
    std::string name, mate_cigar;
    // With std::greater this makes the priority queue hand out the lowest position first.
    bool operator>(const pending_mate& o) const { return pos != o.pos ? pos > o.pos : order > o.order; }
};

// Text form of the CIGAR that aligned_read builds for the same clip, used for the other mate's MC
// tag: clip 8 of 100 gives 8S92M at the start and 92M8S at the end.
std::string cigar_text(int clip, bool clip_at_start, int len)
{
    if (clip == 0) return std::to_string(len) + "M";
    return clip_at_start ? std::to_string(clip) + "S" + std::to_string(len - clip) + "M"
                         : std::to_string(len - clip) + "M" + std::to_string(clip) + "S";
}

// Fills `rd` with a read of `len` bases at `pos` on `ref` (the first `clip` bases soft-clipped
// when clip_at_start, else the last ones), its qualities and its tags, drawn from `r`.
void aligned_read(sim_rng& r, bench_read& rd, const std::string& ref, int len, int clip, bool clip_at_start,
                  const std::string& mate_cigar)
{
    // rd.pos and rd.flag must already be set: the reference bases are read from the position, and
    // the strand decides the order of the qualities.
    rd.cigar.clear();
    if (clip && clip_at_start) rd.cigar.push_back(bam_cigar_gen((uint32_t)clip, BAM_CIGAR_SOFT_CLIP));
    rd.cigar.push_back(bam_cigar_gen((uint32_t)(len - clip), BAM_CIGAR_MATCH));
    if (clip && !clip_at_start) rd.cigar.push_back(bam_cigar_gen((uint32_t)clip, BAM_CIGAR_SOFT_CLIP));
    rd.seq.resize((size_t)len);
    rd.qual.resize((size_t)len);
    // Half-open range of aligned read bases: with 8 of 100 clipped it is 8 to 100 for a clip at
    // the start and 0 to 92 for one at the end.
    const int aligned_from = clip_at_start ? clip : 0, aligned_to = clip_at_start ? len : len - clip;
    std::string md;
    int run = 0, nm = 0;
    // Binned qualities (37, 23, 12, 2) in runs, lower towards the read's end and at mismatches.
    int q = 37;
    for (int i = 0; i < len; ++i) {
        const bool soft = i < aligned_from || i >= aligned_to;
        char base;
        bool mismatch = false;
        if (soft) {
            base = "ACGT"[r.next() & 3];
        } else {
            // A position in BAM is that of the first aligned base, so the bases of a leading clip
            // are subtracted from i.
            base = ref[(size_t)rd.pos + (size_t)(i - aligned_from)];
            if (r.chance(0.01)) {
                char other;
                do other = "ACGT"[r.next() & 3];
                while (other == base);
                // MD takes the count of matches and then the reference base, so this must run
                // before base is replaced. A count of 0 is written too: mismatches at offsets 10
                // and 11 of a 100-base match give, for example, 10A0C88.
                md += std::to_string(run);
                md += base;
                run = 0;
                ++nm;
                base = other;
                mismatch = true;
            } else {
                ++run;
            }
        }
        rd.seq[(size_t)i] = base;
        if (q == 37) {
            // The chance of leaving 37 grows from 8% at the first base to 17.9% at the hundredth.
            // Of those drops 60% go to 23, 32% to 12 and 8% to 2; the 35% chance of recovery makes
            // a low run about 3 bases long.
            if (r.chance(0.08 + 0.001 * i)) q = r.chance(0.6) ? 23 : (r.chance(0.8) ? 12 : 2);
        } else if (r.chance(0.35)) {
            q = 37;
        }
        rd.qual[(size_t)i] = (char)(mismatch && r.chance(0.5) ? 12 : q);
    }
    md += std::to_string(run);
    // BAM stores a reverse-strand read in reference direction, so the read's low-quality end
    // belongs on the left.
    if (rd.flag & BAM_FLAG_REVERSE) std::reverse(rd.qual.begin(), rd.qual.end());
    rd.aux.clear();
    bench_tag(rd.aux, "NM", (uint8_t)nm);
    bench_tag(rd.aux, "MD", md.c_str());
    bench_tag(rd.aux, "MC", mate_cigar.c_str());
    // One point per aligned base less 5 per mismatch: 92 aligned bases with 2 mismatches score 82.
    // The floor of 0 stops a negative score from wrapping in the 8-bit tag.
    bench_tag(rd.aux, "AS", (uint8_t)std::max(0, len - clip - 5 * nm));
    bench_tag(rd.aux, "XS", (uint8_t)(r.chance(0.7) ? 0 : r.range(19, 60)));
    bench_tag(rd.aux, "RG", "rg1");
}

}  // namespace

void bench_write_aligned_pairs(const std::string& path, long n_reads, const bench_aligned& a)
{
    const int len = 100;
    // a little more genome than the reads cover, so that all of them fit
    const int64_t genome = (int64_t)n_reads * len / a.depth * 21 / 20 + 4000;
    const double share[4] = {0.4, 0.3, 0.2, 0.1};
    std::vector<std::pair<std::string, uint32_t>> refs;
    for (int k = 0; k < 4; ++k) refs.push_back({"chr" + std::to_string(k + 1), (uint32_t)(genome * share[k])});
    bench_bam_out out(path, refs, a.threads, "coordinate",
                      "@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n@PG\tID:bwa\tPN:bwa\tVN:0.7.17-r1188\n");
    sim_rng r{a.seed};
    bench_read rd;
    long written = 0, made = 0;
    for (int tid = 0; tid < 4 && written < n_reads; ++tid) {
        const std::string ref = bench_random_bases(refs[(size_t)tid].second, a.seed + (uint64_t)tid);
        const int32_t ref_len = (int32_t)ref.size();
        std::priority_queue<pending_mate, std::vector<pending_mate>, std::greater<pending_mate>> right;
        // The right mates at or before `upto` go out first, so that the output stays sorted.
        auto flush = [&](int32_t upto) {
            while (!right.empty() && right.top().pos <= upto && written < n_reads) {
                // m refers to the element inside the queue, so the pop has to wait until the
                // record has been written.
                const pending_mate& m = right.top();
                sim_rng mr{m.seed};
                rd.name = m.name;
                rd.tid = rd.mtid = tid;
                rd.pos = m.pos;
                rd.mpos = m.mpos;
                rd.isize = m.isize;
                rd.flag = m.flag;
                rd.mapq = m.mapq;
                aligned_read(mr, rd, ref, len, m.clip, false, m.mate_cigar);
                out.write(rd);
                ++written;
                right.pop();
            }
        };
        double at = 0;
        // A pair contributes 2 x len bases, so at depth 30 the pairs start 6.67 bases apart on
        // average.
        const double gap = 2.0 * len / a.depth;
        for (;;) {
            // Turns a uniform draw into an exponential step; a draw of 0 gives a step of 0.
            at += -std::log(1 - r.unit()) * gap;
            const int insert =
                (int)std::min<int64_t>(500, std::max<int64_t>(200, 320 + (int64_t)((r.unit() - 0.5) * 160)));
            const int32_t pos = (int32_t)at;
            // Ends this reference when the pair would not fit or enough pairs exist. An odd count
            // is rounded up: n_reads = 5 allows 3 pairs, and the checks on written drop the sixth
            // read.
            if (pos + insert >= ref_len || 2 * (made + 1) > n_reads + 1) break;
            // Waiting mates up to and including pos go before the new left read. They may use up
            // the remaining count, hence the second check.
            flush(pos);
            if (written >= n_reads) break;
            char name[64];
            std::snprintf(name, sizeof name, "A00217:88:HV2K3DSXY:%d:%d%02d%d:%d:%d", 1 + (int)r.range(0, 3),
                          1 + (int)r.range(0, 1), (int)r.range(1, 78), (int)r.range(1, 9) % 10,
                          (int)r.range(1000, 32000), (int)r.range(1000, 37000));
            const bool left_first = r.chance(0.5);
            const int left_clip = r.chance(1.0 / 30) ? (int)r.range(5, 30) : 0;
            const int right_clip = r.chance(1.0 / 30) ? (int)r.range(5, 30) : 0;
            const uint8_t mapq = r.chance(0.9) ? 60 : (uint8_t)r.range(0, 59);
            // The insert runs from the left read's start to the right read's end: pos 1000 and
            // insert 320 put the mate at 1220, ending at 1320.
            const int32_t mate_pos = pos + insert - len;
            pending_mate m;
            m.pos = mate_pos;
            m.order = made;
            m.seed = r.next();
            m.mpos = pos;
            m.isize = -insert;
            m.flag = (uint16_t)(BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR | BAM_FLAG_REVERSE |
                                (left_first ? BAM_FLAG_READ2 : BAM_FLAG_READ1));
            m.mapq = mapq;
            m.clip = right_clip;
            m.name = name;
            m.mate_cigar = cigar_text(left_clip, true, len);
            rd.name = name;
            rd.tid = rd.mtid = tid;
            rd.pos = pos;
            rd.mpos = mate_pos;
            rd.isize = insert;
            rd.flag = (uint16_t)(BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR | BAM_FLAG_MATE_REVERSE |
                                 (left_first ? BAM_FLAG_READ1 : BAM_FLAG_READ2));
            rd.mapq = mapq;
            aligned_read(r, rd, ref, len, left_clip, true, cigar_text(right_clip, false, len));
            out.write(rd);
            ++written;
            ++made;
            right.push(std::move(m));
        }
        // Every waiting mate starts before ref_len, so this empties the queue unless n_reads is
        // reached, and no mate is left to appear after the next reference has begun.
        flush(ref_len);
    }
}

void bench_pair_mate(sim_rng& r, bench_read& rd, long index, int tid, int32_t pos, int32_t mpos, bool first)
{
    const int len = 100;
    char name[40];
    std::snprintf(name, sizeof name, "HWI-ST%04d:%ld", (int)(index % 9000), index / 2);
    rd.name = name;
    rd.cigar.clear();
    switch (r.range(0, 19)) {
    case 0:
        rd.cigar = {bam_cigar_gen(40, BAM_CIGAR_MATCH), bam_cigar_gen(2, BAM_CIGAR_INS),
                    bam_cigar_gen(58, BAM_CIGAR_MATCH)};
        break;
    case 1:
        rd.cigar = {bam_cigar_gen(55, BAM_CIGAR_MATCH), bam_cigar_gen(3, BAM_CIGAR_DEL),
                    bam_cigar_gen(45, BAM_CIGAR_MATCH)};
        break;
    case 2: rd.cigar = {bam_cigar_gen(8, BAM_CIGAR_SOFT_CLIP), bam_cigar_gen(92, BAM_CIGAR_MATCH)}; break;
    default: rd.cigar = {bam_cigar_gen(100, BAM_CIGAR_MATCH)}; break;
    }
    rd.tid = rd.mtid = tid;
    rd.pos = pos;
    rd.mpos = mpos;
    rd.mapq = (uint8_t)r.range(0, 60);
    rd.flag = (uint16_t)(BAM_FLAG_PAIRED | BAM_FLAG_PROPER_PAIR |
                         (first ? BAM_FLAG_READ1 | BAM_FLAG_MATE_REVERSE : BAM_FLAG_READ2 | BAM_FLAG_REVERSE));
    // Assumes the first mate is the left one: starts of 1000 and 1250 give 350 for the first and
    // -350 for the second.
    rd.isize = first ? mpos + len - pos : -(pos + len - mpos);
    rd.seq.resize(len);
    rd.qual.resize(len);
    for (int i = 0; i < len; i += 2) {
        rd.seq[(size_t)i] = "ACGT"[r.next() & 3];
        rd.seq[(size_t)i + 1] = "ACGT"[r.next() & 3];
    }
    for (int i = 0; i < len; ++i) rd.qual[(size_t)i] = (char)(i < 80 ? r.range(30, 40) : r.range(2, 40));
    rd.aux.clear();
    bench_tag(rd.aux, "NM", (uint8_t)r.range(0, 4));
    bench_tag(rd.aux, "AS", (uint8_t)r.range(60, 100));
    bench_tag(rd.aux, "XS", (uint8_t)r.range(0, 60));
    bench_tag(rd.aux, "RG", "rg1");
}

// ---- reading

bgzf_stream* bench_open_records(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    bam_header* h = fp ? bam_header_read(fp) : nullptr;
    if (!h) bench_die("cannot read " + path);
    // The header is read only to move the stream to the first record. The caller receives the open
    // stream and must close it.
    bam_header_destroy(h);
    return fp;
}

int bench_read_record(void* fp, bam1* b) { return bam_read1(static_cast<bgzf_stream*>(fp), b); }

long bench_read_records(const std::string& path)
{
    bgzf_stream* fp = bench_open_records(path);
    bam1* b = bam_new1();
    long n = 0;
    int r;
    while ((r = bam_read1(fp, b)) >= 0) ++n;
    // -1 is the normal end of the file; another negative value means damaged or truncated data,
    // for which a count would be misleading.
    if (r != -1) bench_die("cannot read " + path);
    bam_free1(b);
    bgzf_close(fp);
    return n;
}

long bench_copy_records(const std::string& in, const std::string& out, const char* mode, int threads)
{
    bgzf_stream* fi = bgzf_open(in.c_str(), "r");
    bam_header* h = fi ? bam_header_read(fi) : nullptr;
    if (!h) bench_die("cannot read " + in);
    bench_bam_out fo(out, h, threads, mode);
    bam1* b = bam_new1();
    long n = 0;
    int r;
    for (; (r = bam_read1(fi, b)) >= 0; ++n) fo.write(b);
    if (r != -1) bench_die("cannot read " + in);
    // Completes the output while the call is still being timed; the destructor then finds nothing
    // left to do.
    fo.close();
    bgzf_close(fi);
    bam_free1(b);
    bam_header_destroy(h);
    return n;
}

int64_t bench_inflate(const std::string& path)
{
    bgzf_stream* fp = bgzf_open(path.c_str(), "r");
    if (!fp) bench_die("cannot read " + path);
    // Static, so repeated timed passes do not pay again for allocating and clearing 1 MiB. It also
    // means the function must not run in two threads at once.
    static std::vector<char> buf(1 << 20);
    int64_t n, total = 0;
    while ((n = bgzf_read(fp, buf.data(), (int64_t)buf.size())) > 0) total += n;
    if (n < 0) bench_die("cannot read " + path);
    bgzf_close(fp);
    return total;
}

// ---- timing

double bench_now()
{
    // A steady clock is not moved by system time changes; only differences between two calls have
    // a meaning.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
double rusage_seconds(const rusage& u)
{
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec * 1e-6;
}
}  // namespace

double bench_cpu_seconds()
{
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    // Counts children that have already been waited for, so a command's CPU time is included once
    // bench_program has returned.
    getrusage(RUSAGE_CHILDREN, &children);
    return rusage_seconds(self) + rusage_seconds(children);
}

// ---- runs

bench_silence::bench_silence(bool also_stderr) : saved_out_(-1), saved_err_(-1)
{
    // Text already buffered belongs to the real output and would otherwise be flushed into
    // /dev/null later.
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
    saved_out_ = dup(1);
    dup2(null, 1);
    if (also_stderr) {
        saved_err_ = dup(2);
        dup2(null, 2);
    }
    close(null);
}

bench_silence::~bench_silence()
{
    // Flushed before the descriptors are restored, so that text printed during the silence is
    // discarded and does not surface afterwards.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    close(saved_out_);
    if (saved_err_ >= 0) {
        dup2(saved_err_, 2);
        close(saved_err_);
    }
}

// args is taken by value because entry receives writable strings and may change them. argv ends
// with a null pointer that the count leaves out.
int bench_entry(int (*entry)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    bench_silence quiet(true);
    return entry((int)args.size(), argv.data());
}

bench_child bench_corvane(const std::vector<std::string>& args, const std::string& out, size_t address_limit)
{
    return bench_program(CORVANE_BIN, args, out, address_limit);
}

// Runs program to completion and returns its wall time, CPU time and peak memory; a non-zero exit
// or a signal ends the benchmark. With an empty out both output streams are dropped, otherwise
// stdout goes to that file and stderr stays visible. An address_limit of 0 sets no limit.
bench_child bench_program(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                          size_t address_limit)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const double t0 = bench_now();
    const pid_t pid = fork();
    if (pid < 0) bench_die("cannot start Corvane");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int to = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (to < 0) _exit(126);
        dup2(to, 1);
        if (out.empty()) dup2(null, 2);
        if (address_limit > 0) {
            // Set in the child alone, and kept across execv, so the limit applies to the command
            // and not to the benchmark.
            const rlimit rl{address_limit, address_limit};
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
        }
        execv(program.c_str(), argv.data());
        // Reached only if execv failed. _exit avoids running the parent's exit handlers and
        // flushing its copied buffers in the child.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up earlier ones
    // too.
    if (wait4(pid, &status, 0, &ru) != pid) bench_die("lost a child process");
    const double wall = bench_now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd = program;
        for (const std::string& a : args) cmd += " " + a;
        bench_die(cmd + " failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB.
    return {{wall, rusage_seconds(ru)}, ru.ru_maxrss / 1024.0};
}

// Runs fn in a forked copy, so the memory it uses does not enlarge this process. Changes fn makes
// to variables are lost with the child; results have to be passed on through files.
void bench_in_child(const std::function<void()>& fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) bench_die("cannot fork");
    if (pid == 0) {
        fn();
        std::fflush(stdout);
        // _exit skips exit handlers, hence the flush before it. A bench_die inside fn exits with 1
        // instead, which the parent turns into its own failure.
        _exit(0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) bench_die("a helper process failed");
}

// ---- figures

bench_table::bench_table(int label_width, std::vector<bench_column> columns)
    : label_width_(label_width), columns_(std::move(columns))
{
    // The heading is printed on construction, so a table should be created right before its first
    // row, after other messages.
    std::printf("%-*s", label_width_, "");
    for (const bench_column& c : columns_) std::printf(" %*s", c.width, c.heading);
    std::printf("\n");
}

void bench_table::row(const std::string& label, const std::vector<double>& values) const
{
    std::printf("%-*s", label_width_, label.c_str());
    for (size_t i = 0; i < columns_.size() && i < values.size(); ++i) {
        // NaN stands for a figure that does not apply and prints as a dash. Missing trailing
        // values leave their columns out.
        if (std::isnan(values[i]))
            std::printf(" %*s", columns_[i].width, "-");
        else
            std::printf(" %*.*f", columns_[i].width, columns_[i].decimals, values[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
}

void bench_time_table(const char* unit, const std::vector<bench_step>& steps)
{
    size_t width = 0;
    for (const bench_step& s : steps) width = std::max(width, s.label.size());
    const bench_table t((int)width + 2, {{"wall s", 8, 2}, {"CPU s", 8, 2}, {unit, 14, 0}});
    // The rate is based on wall time: 2,000,000 records in 4 s show as 500000.
    for (const bench_step& s : steps) t.row(s.label, {s.time.wall, s.time.cpu, s.count / s.time.wall});
}

// Values above 1 mean t took longer than floor: 3 s against 2 s prints 1.50. The target is only
// printed, not compared.
void bench_ratio(const char* what, const bench_timing& t, const bench_timing& floor, const char* target)
{
    std::printf("%s: %.2f wall, %.2f CPU (target %s)\n", what, t.wall / floor.wall, t.cpu / floor.cpu, target);
    std::fflush(stdout);
}
