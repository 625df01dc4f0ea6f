#include "commands/sam_view.h"

#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_import.h"
#include "bam/bam_index.h"
#include "bam/bedidx.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/faidx.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"
#include "bam/sam.h"

namespace {

// The filter settings of one view run. Each run starts from these defaults, so nothing carries
// over from an earlier run in the same process.
struct view_filter {
    int min_mapQ = 0;
    int flag_on = 0;
    int flag_off = 0;
    const char* library = nullptr;  // -l, points into argv
    const char* rg = nullptr;       // -r, points into argv
    bool use_rghash = false;        // -R given
    std::set<std::string, std::less<>> rghash;
    bed_regions* bed = nullptr;  // -L, owned
    int subsam_seed = 0;
    double subsam_frac = -1.0;  // sub-sampling is on only above 0
    int qual_scale = 0;         // used from 2 up
    int min_qlen = 0;           // used above 0

    view_filter() = default;
    view_filter(const view_filter&) = delete;
    view_filter& operator=(const view_filter&) = delete;
    ~view_filter() { bed_destroy(bed); }
};

// Read-name hash of the sub-sampling rule: h = h * 31 + c over signed characters, starting
// with the first character, in 32-bit unsigned arithmetic.
uint32_t name_hash(const char* s)
{
    uint32_t h = (uint32_t)(int)(signed char)s[0];
    if (s[0])
        for (const char* p = s + 1; *p; ++p) h = h * 31 + (uint32_t)(int)(signed char)*p;
    return h;
}

// The 32-bit finaliser of MurmurHash3: every input bit reaches every output bit. Names that
// differ only in their last characters have multiply-by-31 hashes that differ only in their low
// bits, so the hash itself cannot be cut into a fraction.
uint32_t fmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// The template's draw in [0, 2^32): the name's hash mixed, then mixed again with the seed, so
// that two seeds give unrelated subsets.
uint32_t subsample_draw(const char* name, uint32_t seed) { return fmix32(fmix32(name_hash(name)) ^ seed); }

// 0 keeps the record, 1 drops it, -1 when the header's library table cannot be had for want of
// memory. With -Q the record's qualities are scaled in place.
int process_aln(const view_filter& f, bam_header* h, bam1* b)
{
    if (f.qual_scale > 1) {
        uint8_t* q = bam1_qual(b);
        for (int32_t i = 0; i < b->core.l_qseq; ++i) {
            if (q[i] == 0xff) continue;  // a missing quality stays missing
            const int64_t v = (int64_t)q[i] * f.qual_scale;
            q[i] = (uint8_t)(v < 93 ? v : 93);
        }
    }
    if (f.min_qlen > 0) {
        const uint32_t* cigar = bam1_cigar(b);
        int64_t k = 0;
        for (int i = 0; i < b->core.n_cigar; ++i) {
            const uint32_t w = bam_cigar_get(cigar, i), op = bam_cigar_op(w);
            if ((bam_cigar_type(op) & 1) || op == BAM_CIGAR_HARD_CLIP) k += bam_cigar_oplen(w);
        }
        if (k < f.min_qlen) return 1;
    }
    if (b->core.mapq < f.min_mapQ) return 1;
    if ((b->core.flag & f.flag_on) != f.flag_on || (b->core.flag & f.flag_off)) return 1;
    if (f.bed && b->core.tid >= 0) {
        // A reference index beyond the header's targets has no name to look up: no overlap.
        if (b->core.tid >= h->n_targets) return 1;
        if (!bed_overlap(f.bed, h->target_name[b->core.tid], b->core.pos, bam_calend(&b->core, bam1_cigar(b))))
            return 1;
    }
    if (f.subsam_frac > 0.) {
        const uint32_t k = subsample_draw(bam1_qname(b), (uint32_t)f.subsam_seed);
        if ((double)k / 4294967296.0 >= f.subsam_frac) return 1;
    }
    if (f.rg || f.use_rghash) {
        const uint8_t* s = bam_aux_get(b, "RG");
        if (s) {
            const char* v = bam_aux2Z(s);  // an RG that is not text matches nothing
            if (f.rg) return v && std::strcmp(v, f.rg) == 0 ? 0 : 1;
            return v && f.rghash.count(std::string_view(v)) ? 0 : 1;
        }
    }
    if (f.library) {
        // A table without the read groups that did not fit would select none of their records.
        if (bam_get_library_table(h) < 0) return -1;
        const char* lib = bam_get_library(h, b);
        return lib && std::strcmp(lib, f.library) == 0 ? 0 : 1;
    }
    return 0;
}

// The words of a read-group file, separated by white space. False when the file cannot be
// opened or a read fails.
bool read_rg_file(const char* path, std::set<std::string, std::less<>>& words)
{
    FILE* fp = std::fopen(path, "r");
    if (!fp) return false;
    std::string w;
    int c;
    while ((c = std::getc(fp)) != EOF) {
        if (std::isspace(c)) {
            if (!w.empty()) words.insert(w);
            w.clear();
        } else {
            w += (char)c;
        }
    }
    if (!w.empty()) words.insert(w);
    const bool ok = !std::ferror(fp);
    std::fclose(fp);
    return ok;
}

// Keeps the header lines up to the first line shorter than three characters, dropping the
// @RG lines whose ID is not in `ids`. False when memory ran out: the header would still name
// the read groups the output lacks.
bool filter_rg_lines(bam_header* h, const std::set<std::string, std::less<>>& ids)
{
    try {
        const char* text = h->text ? h->text : "";
        const char* end = text + strnlen(text, h->l_text);
        std::string kept;
        for (const char* p = text; p < end;) {
            const char* q = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
            if (!q) q = end;
            const std::string_view line(p, (size_t)(q - p));
            if (line.size() < 3) break;
            bool keep = true;
            if (line.compare(0, 4, "@RG\t") == 0) {
                const size_t id = line.find("\tID:");
                keep = false;
                if (id != std::string_view::npos) {
                    const std::string_view rest = line.substr(id + 4);
                    keep = ids.count(rest.substr(0, rest.find('\t'))) > 0;
                }
            }
            if (keep) {
                kept.append(line.data(), line.size());
                kept += '\n';
            }
            p = q < end ? q + 1 : end;
        }
        return bam_header_replace_text(h, kept.data(), kept.size()) == 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int view_usage(bool long_help)
{
    std::fputs("\n", stderr);
    std::fputs("Usage:   alnkit view [options] <in.bam>|<in.sam> [region1 [...]]\n\n", stderr);
    std::fputs("Options: -b       output BAM\n", stderr);
    std::fputs("         -h       print header for the SAM output\n", stderr);
    std::fputs("         -H       print header only (no alignments)\n", stderr);
    std::fputs("         -S       input is SAM\n", stderr);
    std::fputs("         -u       uncompressed BAM output (force -b)\n", stderr);
    std::fputs("         -1       fast compression (force -b)\n", stderr);
    std::fputs("         -x       output FLAG in HEX (alnkit-C specific)\n", stderr);
    std::fputs("         -X       output FLAG in string (alnkit-C specific)\n", stderr);
    std::fputs("         -c       print only the count of matching records\n", stderr);
    std::fputs("         -B       collapse the backward CIGAR operation\n", stderr);
    std::fputs("         -@ INT   number of BAM compression threads [0]\n", stderr);
    std::fputs("         -L FILE  output alignments overlapping the input BED FILE [null]\n", stderr);
    std::fputs("         -t FILE  list of reference names and lengths (force -S) [null]\n", stderr);
    std::fputs("         -T FILE  reference sequence file (force -S) [null]\n", stderr);
    std::fputs("         -o FILE  output file name [stdout]\n", stderr);
    std::fputs("         -R FILE  list of read groups to be outputted [null]\n", stderr);
    std::fputs("         -f INT   required flag, 0 for unset [0]\n", stderr);
    std::fputs("         -F INT   filtering flag, 0 for unset [0]\n", stderr);
    std::fputs("         -q INT   minimum mapping quality [0]\n", stderr);
    std::fputs("         -l STR   only output reads in library STR [null]\n", stderr);
    std::fputs("         -r STR   only output reads in read group STR [null]\n", stderr);
    std::fputs("         -s FLOAT fraction of templates to subsample; integer part as seed [-1]\n", stderr);
    std::fputs("         -?       longer help\n", stderr);
    std::fputs("\n", stderr);
    if (long_help)
        std::fputs(
            "Notes:\n"
            "\n"
            "  1. By default, this command takes the input file for BAM and prints\n"
            "     the alignments in SAM. With `-t' the input file is taken for SAM.\n"
            "     The `-t' file is SPACE/TAB delimited; the first two fields of each\n"
            "     line are the reference name and the sequence length. The `.fai'\n"
            "     file made by `faidx' can serve as this file. It may be empty if\n"
            "     the reads are unaligned.\n"
            "\n"
            "  2. SAM->BAM conversion: `alnkit view -bT ref.fa in.sam.gz'.\n"
            "\n"
            "  3. BAM->SAM conversion: `alnkit view in.bam'.\n"
            "\n"
            "  4. A region is given in one of the forms `chr1', `chr2:1,000' and\n"
            "     `chr3:1000-2,000'. A region needs an indexed BAM file as input.\n"
            "\n"
            "  5. Option `-u' is preferred over `-b' when the output is piped to\n"
            "     another alnkit command.\n"
            "\n"
            "  6. In a string FLAG each letter stands for one bit: p=0x1 (paired),\n"
            "     P=0x2 (properly paired), u=0x4 (unmapped), U=0x8 (mate unmapped),\n"
            "     r=0x10 (reverse), R=0x20 (mate reverse), 1=0x40 (first),\n"
            "     2=0x80 (second), s=0x100 (not primary), f=0x200 (failure) and\n"
            "     d=0x400 (duplicate). Options `-x' and `-X' are alnkit-C specific:\n"
            "     Picard and older alnkit versions do not support HEX or string\n"
            "     flags.\n"
            "\n",
            stderr);
    return 1;
}

int import_usage()
{
    std::fprintf(stderr, "Usage: seqbox import <in.ref_list> <in.sam> <out.bam>\n");
    return 1;
}

int bam2fq_usage()
{
    std::fprintf(stderr, "Usage: alnkit bam2fq <in.bam>\n");
    return 1;
}

int bam2fq_no_memory()
{
    std::fprintf(stderr, "[main_bam2fq] out of memory.\n");
    return 1;
}

// The run's one message for memory that cannot be had, wherever it ran out. Returns 1, the run's
// status.
int report_no_memory()
{
    std::fprintf(stderr, "[main_samview] out of memory.\n");
    return 1;
}

// Says why the input ended early; false for its normal end.
bool report_input_end(const samfile* in, const char* name, int r)
{
    if (r >= -1) return false;
    if (r == BAM_READ_NO_MEMORY) {
        report_no_memory();
    } else if (r == -7) {
        std::fputs(samerror(in), stderr);
    } else {
        bam_name_damaged_input(name);
        std::fprintf(stderr, "[main_samview] truncated input file.\n");
    }
    return true;
}

// The command line of one view run, as parsed.
struct view_options {
    bool is_header = false, is_header_only = false, is_bamin = true, is_bamout = false, is_count = false,
         is_long_help = false;
    int compress_level = -1, of_type = 0, n_threads = 0;
    const char *fn_list = nullptr, *fn_ref = nullptr, *fn_out = nullptr, *fn_rg = nullptr, *fn_bed = nullptr;
    std::string in_mode = "r", out_mode = "w";
    int first_arg = 0;  // index of the input file in argv
};

// Everything one view run opens; released in one place whatever path the run took.
struct view_run {
    char* fn_list = nullptr;  // samfaipath result
    samfile* in = nullptr;
    samfile* out = nullptr;
    bam1* b = nullptr;
    int64_t count = 0;  // records kept
    ~view_run()
    {
        bam_free1(b);
        samclose(in);
        samclose_incomplete(out);  // only reached on paths that already failed
        std::free(fn_list);
    }
};

// -B makes the record readers fold B operations through the process-wide bam_no_B; the run
// gives it back as it found it, so that a later command in the same process does not inherit it.
struct no_B_scope {
    const int saved = bam_no_B;
    ~no_B_scope() { bam_no_B = saved; }
};

// getopt answers both -? and an unknown option with '?'; only for the unknown one does it store
// the character in optopt, which otherwise keeps the last one stored. Storing '?' there first (a
// silent run over "-?" with no options) makes optopt tell the two apart.
void mark_optopt_as_help()
{
    char word[] = "view", help[] = "-?";
    char* args[] = {word, help, nullptr};
    const int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    getopt(2, args, "");
    opterr = saved_opterr;
}

// Reads the options into `o` and `f` and the read-group file of -R. Returns 0, or 1 after a
// message (an unknown option or one missing its argument: getopt's line and the usage with its
// notes).
int parse_options(int argc, char* argv[], view_options& o, view_filter& f)
{
    static const char* const who = "main_samview";
    int c;
    mark_optopt_as_help();
    optind = 0;  // a full getopt reset, so that one process may run several commands
    while ((c = getopt(argc, argv, "SbBct:h1Ho:q:f:F:ul:r:xX?T:R:L:s:Q:@:m:")) >= 0) {
        switch (c) {
        case 'S': o.is_bamin = false; break;
        case 'b': o.is_bamout = true; break;
        case 'B': bam_no_B = 1; break;
        case 'c': o.is_count = true; break;
        case 't': o.fn_list = optarg, o.is_bamin = false; break;
        case 'h': o.is_header = true; break;
        case '1': o.compress_level = 1; break;
        case 'H': o.is_header_only = true; break;
        case 'o': o.fn_out = optarg; break;
        case 'q':
            if (cmdopt_int(who, "-q", optarg, &f.min_mapQ) != 0) return 1;
            break;
        case 'f':
            if (cmdopt_c_int(who, "-f", optarg, &f.flag_on) != 0) return 1;
            break;
        case 'F':
            if (cmdopt_c_int(who, "-F", optarg, &f.flag_off) != 0) return 1;
            break;
        case 'u': o.compress_level = 0; break;
        case 'l': f.library = optarg; break;
        case 'r': f.rg = optarg; break;
        case 'x': o.of_type = 1; break;
        case 'X': o.of_type = 2; break;
        case 'T': o.fn_ref = optarg, o.is_bamin = false; break;
        case 'R': o.fn_rg = optarg; break;
        case 'L':
            o.fn_bed = optarg;
            bed_destroy(f.bed);
            f.bed = bed_read(optarg);
            if (!f.bed) {
                knet_explain_input(optarg);
                std::fprintf(stderr, "[main_samview] fail to read the BED file \"%s\".\n", optarg);
                return 1;
            }
            break;
        case 's':
            // "3.25" is seed 3 and fraction 0.25; "5e-1" is no seed and fraction.
            if (cmdopt_parse_seed_fraction(optarg, &f.subsam_seed, &f.subsam_frac) != 0) {
                cmdopt_refuse(who, "-s", optarg);
                return 1;
            }
            break;
        case 'Q':
            if (cmdopt_int(who, "-Q", optarg, &f.qual_scale) != 0) return 1;
            break;
        case '@':
            if (bgzf_threads_option("main_samview", optarg, &o.n_threads) != 0) return 1;
            break;
        case 'm':
            if (cmdopt_int(who, "-m", optarg, &f.min_qlen) != 0) return 1;
            break;
        case '?':
            o.is_long_help = true;
            if (optopt != '?') return view_usage(true);  // getopt has named the option
            break;
        }
    }
    o.first_arg = optind;
    if (f.subsam_seed != 0) {
        std::srand((unsigned)f.subsam_seed);
        f.subsam_seed = std::rand();
    }

    if (o.compress_level < 0 && !o.is_bamout) {
        if (o.of_type == 2)
            o.out_mode += 'X';
        else if (o.of_type == 1)
            o.out_mode += 'x';
    } else {
        o.out_mode += 'b';
    }
    if (o.is_bamin) o.in_mode += 'b';
    if (o.is_header || o.is_header_only) o.out_mode += 'h';
    if (o.compress_level >= 0) o.out_mode += (char)('0' + o.compress_level);
    return 0;
}

// Opens the input (with the reference list of -t or -T), filters its header by -R and opens the
// output unless only counting; `regions` says whether the input's index will be read. Returns 0,
// or 1 after a message.
int open_files(const char* fn_in, bool regions, view_options& o, view_filter& f, view_run& run)
{
    if (o.fn_rg) {
        if (!read_rg_file(o.fn_rg, f.rghash)) {
            knet_explain_input(o.fn_rg);
            std::fprintf(stderr, "[main_samview] fail to read the read group file \"%s\".\n", o.fn_rg);
            return 1;
        }
        f.use_rghash = true;
    }
    if (!o.fn_list && o.fn_ref) {
        o.fn_list = run.fn_list = samfaipath(o.fn_ref);
        if (!o.fn_list) return 1;  // a reference that cannot be indexed, after the lines saying why
    }
    run.in = samopen(fn_in, o.in_mode.c_str(), o.fn_list);
    if (!run.in) {
        if (errno == ENOMEM) return report_no_memory();
        if (knet_explain_input(fn_in) || !o.fn_list) {
            std::fprintf(stderr, "[main_samview] fail to open \"%s\" for reading.\n", fn_in);
            return 1;
        }
        // The input opens: the reference list read with it is what failed, missing or refused by
        // its reader. With -T the list is the FASTA's index, and the FASTA is what the user named.
        const bool from_fasta = run.fn_list != nullptr;
        const char* named = from_fasta ? o.fn_ref : o.fn_list;
        if (!knet_explain_input(named) && from_fasta) knet_explain_input(o.fn_list);
        std::fprintf(stderr, "[main_samview] fail to read the %s \"%s\".\n",
                     from_fasta ? "reference" : "reference list", named);
        return 1;
    }
    if (!run.in->header) {
        knet_explain_input(fn_in);
        std::fprintf(stderr, "[main_samview] fail to read the header from \"%s\".\n", fn_in);
        return 1;
    }
    if (f.use_rghash && !filter_rg_lines(run.in->header, f.rghash)) return report_no_memory();
    // Opening the output truncates it, and a count goes to standard output: an output onto any
    // file this run reads would destroy it. The .fai of -T exists by now, built if it was missing.
    const char* out_name = !o.is_count && o.fn_out ? o.fn_out : "-";
    const std::string index = regions && o.is_bamin ? bam_index_local_path(fn_in) : std::string();
    const char* const reads[] = {fn_in,    o.fn_list, o.fn_ref,
                                 o.fn_bed, o.fn_rg,   index.empty() ? nullptr : index.c_str()};
    if (knet_output_is_input("main_samview", out_name, 6, reads)) return 1;
    // A remote input's index is downloaded into the working directory, where it would pass for
    // the index of an output of the input's own name.
    if (regions && o.is_bamin && bam_index_download_clash("main_samview", out_name, 1, &fn_in)) return 1;
    if (!o.is_count) {
        run.out = samopen(o.fn_out ? o.fn_out : "-", o.out_mode.c_str(), run.in->header);
        if (!run.out) {
            if (errno == ENOMEM) return report_no_memory();
            knet_explain_output(o.fn_out);
            std::fprintf(stderr, "[main_samview] fail to open \"%s\" for writing.\n",
                         o.fn_out ? o.fn_out : "standard output");
            return 1;
        }
    }
    run.b = bam_new1();
    return run.b ? 0 : report_no_memory();
}

// The output failed, by samwrite's or samclose's code: its lines could not be held in memory
// (-2), or it could not be written (errno says why: it is named with the reason); says so.
void report_write_failure(const view_options& o, int code = -1)
{
    if (code == -2) {
        report_no_memory();
        return;
    }
    knet_explain_write(!o.is_count && o.fn_out ? o.fn_out : "-", errno);
    std::fprintf(stderr, "[main_samview] error writing output file.\n");
}

// Filters, writes and counts one record; false once the output failed.
bool take_record(const view_options& o, const view_filter& f, view_run& run, bam1* b)
{
    const int dropped = process_aln(f, run.in->header, b);
    if (dropped < 0) {
        report_no_memory();
        return false;
    }
    if (dropped) return true;
    const int written = o.is_count ? 1 : samwrite(run.out, b);
    if (written < 1) {
        report_write_failure(o, written);
        return false;
    }
    ++run.count;
    return true;
}

// Copies the whole input. Returns 0, or 1 after a message.
int copy_all(const view_options& o, const view_filter& f, view_run& run, const char* fn_in)
{
    int r = 0;
    while (bam1* b = samread_next(run.in, run.b, &r))
        if (!take_record(o, f, run, b)) return 1;
    return report_input_end(run.in, fn_in, r) ? 1 : 0;
}

// Copies the records of each region (a record in two given regions is written once for each)
// through the input's index. A region naming no reference of the input is reported, sets
// *unknown and is passed over. Returns 0, or 1 after a message.
int copy_regions(const view_options& o, const view_filter& f, view_run& run, const char* fn_in, int n_regions,
                 char* const* regions, bool* unknown)
{
    int err = BAM_INDEX_ERR_FILE;
    bam_idx* idx = o.is_bamin ? bam_index_load_for(fn_in, run.in->header->n_targets, &err) : nullptr;
    if (!idx && err == BAM_INDEX_ERR_MEMORY) return report_no_memory();
    if (!idx) {
        std::fprintf(stderr, "[main_samview] random alignment retrieval only works for indexed BAM files.\n");
        return 1;
    }
    int ret = 0;
    for (int i = 0; i < n_regions && ret == 0; ++i) {
        int tid, beg, end;
        const int parsed = bam_parse_region(run.in->header, regions[i], &tid, &beg, &end);
        if (tid < 0) {
            std::fprintf(stderr, "[main_samview] no reference sequence matches the region '%s'\n", regions[i]);
            *unknown = true;
            continue;
        }
        if (parsed < 0) continue;  // the end lies before the start: nothing to select
        bam_iter* iter = bam_iter_query(idx, tid, beg, end);
        if (!iter) continue;  // a NULL iterator would read the whole file
        int r;
        while ((r = samread_iter(run.in, iter, run.b)) >= 0) {
            if (!take_record(o, f, run, run.b)) {
                ret = 1;
                break;
            }
        }
        bam_iter_destroy(iter);
        if (ret == 0 && r < -1 && samread_seek_refused(run.in)) {
            // A pipe has passed the region's records by: the file is fine, the order is not.
            std::fprintf(stderr, "[main_samview] retrieval of region \"%s\" failed: %s cannot seek back to it\n",
                         regions[i], std::strcmp(fn_in, "-") == 0 ? "standard input" : fn_in);
            ret = 1;
        } else if (ret == 0 && r == BAM_READ_NO_MEMORY) {
            ret = report_no_memory();
        } else if (ret == 0 && r < -1) {
            bam_name_damaged_input(fn_in);
            std::fprintf(stderr,
                         "[main_samview] retrieval of region \"%s\" failed due to truncated file or corrupt BAM "
                         "index file\n",
                         regions[i]);
            ret = 1;
        }
    }
    bam_index_destroy(idx);
    return ret;
}

// Prints the count of -c and closes the output. Returns the run's status.
int finish(const view_options& o, view_run& run, int ret)
{
    if (o.is_count && ret == 0) {
        if (std::printf("%lld\n", (long long)run.count) < 0 || std::fflush(stdout) != 0) {
            report_write_failure(o);
            ret = 1;
        }
    }
    if (run.out) {
        // An output cut short by a failure must not read as complete.
        const int closed = ret == 0 ? samclose(run.out) : samclose_incomplete(run.out);
        run.out = nullptr;
        if (closed < 0 && ret == 0) {
            report_write_failure(o, closed);
            ret = 1;
        }
    }
    return ret;
}

// main_samview but for memory that a container could not get (the index's, a region's chunks):
// that ends the run where it is, its output closed as incomplete as the stack unwinds.
int samview(int argc, char* argv[])
{
    no_B_scope no_B;
    view_filter f;
    view_options o;
    if (parse_options(argc, argv, o, f) != 0) return 1;
    if (argc == o.first_arg) return view_usage(o.is_long_help);
    const char* fn_in = argv[o.first_arg];
    view_run run;
    if (open_files(fn_in, !o.is_header_only && o.first_arg + 1 < argc, o, f, run) != 0) return 1;
    // The files use the threads as suits them: BAM input read ahead (whole records, or blocks
    // for regions), BAM output compressed and SAM output formatted in them.
    if (!o.is_header_only) {
        samthreads(run.in, o.n_threads);
        samthreads(run.out, o.n_threads);
    }
    int ret = 0;
    bool unknown_region = false;
    if (o.is_header_only) {
        // nothing to read
    } else if (o.first_arg + 1 == argc) {
        ret = copy_all(o, f, run, fn_in);
    } else {
        ret = copy_regions(o, f, run, fn_in, argc - o.first_arg - 1, argv + o.first_arg + 1, &unknown_region);
    }
    // The regions that exist are output in full; the status tells that one named nothing.
    ret = finish(o, run, ret);
    return ret == 0 && unknown_region ? 1 : ret;
}

}  // namespace

int main_samview(int argc, char* argv[])
{
    try {
        return samview(argc, argv);
    } catch (const std::bad_alloc&) {
        return report_no_memory();
    }
}

int main_import(int argc, char* argv[])
{
    // import takes no options: a word starting with '-' is refused, not handed on to view.
    if (cmdopt_operands(&argc, &argv) != 0 || argc != 4) return import_usage();
    // The "--" keeps view from reading a SAM name that starts with '-' as options.
    char word[] = "import", opt_o[] = "-o", opt_bt[] = "-bt", end[] = "--";
    char* args[] = {word, opt_o, argv[3], opt_bt, argv[1], end, argv[2], nullptr};
    return main_samview(7, args);
}

namespace {

// Complement of each 4-bit base code.
const uint8_t seq_comp_table[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Appends one record as a FASTQ entry.
int append_fastq(const bam1* b, bool suffix, kstring* out)
{
    const bam1_core& c = b->core;
    const int32_t n = c.l_qseq;
    const char* name = bam1_qname(b);
    const size_t l_name = strnlen(name, c.l_qname);
    // "@" name "/1" "\n" seq "\n+\n" qual "\n"
    if (kreserve(l_name + 2 * (size_t)n + 10, out) < 0) return -1;
    char* w = out->s + out->l;
    *w++ = '@';
    std::memcpy(w, name, l_name);
    w += l_name;
    if (suffix) {
        if ((c.flag & BAM_FLAG_READ2) && !(c.flag & BAM_FLAG_READ1)) {
            *w++ = '/', *w++ = '2';
        } else if ((c.flag & BAM_FLAG_READ1) && !(c.flag & BAM_FLAG_READ2)) {
            *w++ = '/', *w++ = '1';
        }
    }
    *w++ = '\n';
    const uint8_t* seq = bam1_seq(b);
    const uint8_t* qual = bam1_qual(b);
    if (c.flag & BAM_FLAG_REVERSE) {
        for (int32_t i = n - 1; i >= 0; --i) *w++ = bam_nt16_rev_table[seq_comp_table[bam1_seqi(seq, i)]];
        *w++ = '\n', *w++ = '+', *w++ = '\n';
        for (int32_t i = n - 1; i >= 0; --i) *w++ = (char)(uint8_t)(qual[i] + 33);
    } else {
        for (int32_t i = 0; i < n; ++i) *w++ = bam_nt16_rev_table[bam1_seqi(seq, i)];
        *w++ = '\n', *w++ = '+', *w++ = '\n';
        for (int32_t i = 0; i < n; ++i) *w++ = (char)(uint8_t)(qual[i] + 33);
    }
    *w++ = '\n';
    out->l = (size_t)(w - out->s);
    out->s[out->l] = '\0';
    return 0;
}

}  // namespace

int main_bam2fq(int argc, char* argv[])
{
    bool suffix = true;
    int c;
    optind = 0;
    while ((c = getopt(argc, argv, "n")) >= 0) {
        if (c == 'n') suffix = false;
        if (c == '?') return bam2fq_usage();  // after getopt's line
    }
    if (argc == 1 || optind == argc) return bam2fq_usage();
    const char* fn = argv[optind];
    if (knet_output_is_input("main_bam2fq", "-", 1, &fn)) return 1;  // appended to it, the output would grow it
    bgzf_stream* fp = bgzf_open_std(fn, "r");
    if (!fp && errno == ENOMEM) return bam2fq_no_memory();
    if (!fp) {
        knet_explain_input(fn);
        std::fprintf(stderr, "[main_bam2fq] fail to open \"%s\" for reading.\n", fn);
        return 1;
    }
    bam_header* h = bam_header_read(fp);
    bool no_memory = !h && (bgzf_errcode(fp) & BGZF_ERR_MEMORY);
    if (!h && !no_memory) std::fprintf(stderr, "[main_bam2fq] fail to read the header from \"%s\".\n", fn);
    bam1* b = h ? bam_new1() : nullptr;
    if (h && !b) no_memory = true;
    int ret = 0;
    if (b) {
        kstring out{};
        int r;
        bool write_failed = false;
        while ((r = bam_read1(fp, b)) >= 0) {
            if (append_fastq(b, suffix, &out) < 0) {
                no_memory = true;
                break;
            }
            if (out.l >= (1 << 20)) {
                if (std::fwrite(out.s, 1, out.l, stdout) != out.l) write_failed = true;
                out.l = 0;
                if (write_failed) break;
            }
        }
        if (!write_failed && !no_memory && out.l && std::fwrite(out.s, 1, out.l, stdout) != out.l) write_failed = true;
        if (std::fflush(stdout) != 0) write_failed = true;
        const int err = errno;
        std::free(out.s);
        if (write_failed) {
            knet_explain_write("-", err);
            std::fprintf(stderr, "[main_bam2fq] error writing output file.\n");
            ret = 1;
        } else if (no_memory || r == BAM_READ_NO_MEMORY) {
            ret = bam2fq_no_memory();
        } else if (r < -1) {
            bam_name_damaged_input(fn);
            std::fprintf(stderr, "[main_bam2fq] truncated input file.\n");
            ret = 1;
        }
    } else {
        ret = no_memory ? bam2fq_no_memory() : 1;
    }
    bam_free1(b);
    bam_header_destroy(h);
    bgzf_close(fp);
    return ret;
}
