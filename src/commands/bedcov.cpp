#include "commands/bedcov.h"

#include <getopt.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_index.h"
#include "bam/bam_pileup.h"
#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "bam/kstring.h"

namespace {

const char* const who = "main_bedcov";

// One input: its stream, index and the iterator of the current line. Its records are read
// under the joined reference list, so that inputs listing the references in other orders meet
// at the same columns.
struct bedcov_input {
    const char* name = nullptr;
    bgzf_stream* fp = nullptr;
    bam_idx* idx = nullptr;
    bam_iter* iter = nullptr;
    bool none = false;                   // the line's reference is not in this input
    const int32_t* to_joined = nullptr;  // own reference index to the joined one; NULL: the same
    int min_mapq = 0;
    int read_error = 0;  // the reader's code below -1 that ended the current region
};

// The pileup's read callback: reads of low mapping quality are marked unmapped, which the
// pileup's flag mask drops.
int read_bam(void* data, bam1* b)
{
    auto* in = static_cast<bedcov_input*>(data);
    if (in->none) return -1;
    const int ret = bam_iter_read(in->fp, in->iter, b);
    if (ret < 0) {
        if (ret < -1) in->read_error = ret;
        return ret;
    }
    if (b->core.mapq < in->min_mapq) b->core.flag |= BAM_FLAG_UNMAPPED;
    if (in->to_joined && b->core.tid >= 0) b->core.tid = in->to_joined[b->core.tid];
    return ret;
}

// Lines of a plain or gzip-compressed file, the line break removed.
class line_reader {
public:
    explicit line_reader(gzFile fp) : fp_(fp), buf_(1 << 16) {}
    // 1 with the next line in *line, 0 at the end, -1 on a read error.
    int next(std::string* line)
    {
        line->clear();
        for (;;) {
            if (at_ == end_) {
                if (eof_) {
                    if (!partial_) return 0;
                    partial_ = false;
                    return 1;
                }
                const int n = gzread(fp_, buf_.data(), (unsigned)buf_.size());
                if (n < 0) return -1;
                if (n == 0) {
                    eof_ = true;
                    continue;
                }
                at_ = 0;
                end_ = (size_t)n;
            }
            const char* p = buf_.data() + at_;
            const void* nl = std::memchr(p, '\n', end_ - at_);
            if (!nl) {
                line->append(p, end_ - at_);
                partial_ = true;
                at_ = end_;
                continue;
            }
            const size_t k = (size_t)(static_cast<const char*>(nl) - p);
            line->append(p, k);
            at_ += k + 1;
            partial_ = false;
            return 1;
        }
    }

private:
    gzFile fp_;
    std::vector<char> buf_;
    size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    bool partial_ = false;  // a last line without its line break is being read
};

// Digits from p up to `stop` (a tab, or also the end); at least one, at most INT32_MAX.
bool parse_coordinate(const char*& p, const char* end, bool may_end, int32_t* v)
{
    int64_t x = 0;
    const char* q = p;
    while (q < end && *q >= '0' && *q <= '9') {
        x = x * 10 + (*q - '0');
        if (x > INT32_MAX) return false;
        ++q;
    }
    if (q == p) return false;
    if (q == end ? !may_end : *q != '\t') return false;
    *v = (int32_t)x;
    p = q;
    return true;
}

// The run's line for memory that ran out. Returns 1, the status.
int no_memory()
{
    std::fprintf(stderr, "[%s] out of memory\n", who);
    return 1;
}

struct bedcov_run {
    std::vector<bedcov_input> inputs;
    std::vector<bam_header*> headers;  // every input's
    bam_target_join refs;              // the references of all inputs; lines are named in it
    gzFile bed = nullptr;
    bam_mplp* mplp = nullptr;

    ~bedcov_run()
    {
        bam_mplp_destroy(mplp);
        for (bedcov_input& in : inputs) {
            bam_iter_destroy(in.iter);
            bam_index_destroy(in.idx);
            if (in.fp) bgzf_close(in.fp);
        }
        for (bam_header* h : headers) bam_header_destroy(h);
        if (bed) gzclose(bed);
    }
};

int open_inputs(bedcov_run& run, int n, char* const* names, int min_mapq)
{
    run.inputs.resize((size_t)n);
    for (int i = 0; i < n; ++i) {
        bedcov_input& in = run.inputs[(size_t)i];
        in.name = names[i];
        in.min_mapq = min_mapq;
        in.fp = bgzf_open(names[i], "r");
        if (!in.fp && errno == ENOMEM) return no_memory();
        bam_header* h = in.fp ? bam_header_read(in.fp) : nullptr;
        if (in.fp && !h && (bgzf_errcode(in.fp) & BGZF_ERR_MEMORY)) return no_memory();
        int err = BAM_INDEX_ERR_FILE;
        if (h) in.idx = bam_index_load_for(names[i], h->n_targets, &err);
        if (!in.idx && err == BAM_INDEX_ERR_MEMORY) {
            bam_header_destroy(h);
            return no_memory();
        }
        if (!in.idx) {
            if (!in.fp) knet_explain_input(names[i]);  // else the BAM or index reader has said why
            std::fprintf(stderr, "ERROR: fail to open index BAM file '%s'\n", names[i]);
            bam_header_destroy(h);
            return 2;
        }
        run.headers.push_back(h);
    }
    const int r = bam_aux_join_inputs(who, n, run.headers.data(), names, &run.refs);
    if (r == -1) no_memory();
    if (r < 0) return 1;
    for (int i = 0; i < n; ++i)
        if (!run.refs.same[(size_t)i]) run.inputs[(size_t)i].to_joined = run.refs.to_joined[(size_t)i].data();
    bam_init_header_hash(run.refs.joined);
    return 0;
}

int usage()
{
    std::fputs("Usage: alnkit bedcov <in.bed> <in1.bam> [...]\n", stderr);
    return 1;
}

// True for the lines of a BED file that hold no region by the format's custom: blank lines,
// "#" comments and the "track" and "browser" lines of genome browsers. Asked only of a line that
// did not parse, so that a reference of such a name still counts.
bool holds_no_region(const std::string& line)
{
    size_t at = 0;
    while (at < line.size() && std::isspace((unsigned char)line[at])) ++at;
    if (at == line.size() || line[at] == '#') return true;
    for (const char* word : {"track", "browser"}) {
        const size_t n = std::strlen(word);
        if (line.compare(at, n, word) == 0 && (at + n == line.size() || std::isspace((unsigned char)line[at + n])))
            return true;
    }
    return false;
}

}  // namespace

int bedcov_parse_line(bam_header* h, const char* line, size_t len, bedcov_region* r)
{
    const char* end = line + len;
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', len));
    if (!tab) return -1;
    const int32_t tid = bam_get_tid_n(h, line, (size_t)(tab - line));
    if (tid < 0) return -1;
    const char* p = tab + 1;
    int32_t beg, stop;
    if (!parse_coordinate(p, end, false, &beg)) return -1;
    ++p;
    if (!parse_coordinate(p, end, true, &stop)) return -1;
    r->tid = tid;
    r->beg = beg;
    r->end = stop;
    return 0;
}

namespace {

// main_bedcov but for memory that a container could not get, which ends the run where it is.
int bedcov(int argc, char* argv[])
{
    int min_mapq = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "Q:")) >= 0) {
        if (c == 'Q' && cmdopt_int(who, "-Q", optarg, &min_mapq) != 0) return 1;
        if (c == '?') return usage();  // after getopt's line
    }
    if (optind + 2 > argc) return usage();

    bedcov_run run;
    const int n = argc - optind - 1;
    const char* bed_name = argv[optind];
    // The output is standard output: appended to a file read here (the BED file, an input or its
    // index), it would change what is read.
    std::vector<std::string> indexes;
    for (int i = 0; i < n; ++i) indexes.push_back(bam_index_local_path(argv[optind + 1 + i]));
    std::vector<const char*> reads(argv + optind, argv + argc);
    for (const std::string& idx : indexes) reads.push_back(idx.empty() ? nullptr : idx.c_str());
    if (knet_output_is_input(who, "-", (int)reads.size(), reads.data())) return 1;
    const int opened = open_inputs(run, n, argv + optind + 1, min_mapq);
    if (opened != 0) return opened;
    run.bed = gzopen(bed_name, "rb");
    if (!run.bed) {
        knet_explain_input(bed_name);
        std::fprintf(stderr, "[%s] fail to open the BED file %s\n", who, bed_name);
        return 1;
    }

    std::vector<void*> data((size_t)n);
    for (int i = 0; i < n; ++i) data[(size_t)i] = &run.inputs[(size_t)i];
    std::vector<int64_t> cnt((size_t)n);
    std::vector<int> n_plp((size_t)n);
    std::vector<bam_pileup_entry*> plp((size_t)n);
    line_reader lines(run.bed);
    std::string line;
    kstring out{};
    bool write_failed = false, failed = false;
    auto flush = [&]() {
        if (out.l && std::fwrite(out.s, 1, out.l, stdout) != out.l) write_failed = true;
        out.l = 0;
    };
    int got = 0;
    while (!failed && !write_failed && (got = lines.next(&line)) > 0) {
        if (line.size() > 1 && line.back() == '\r') line.pop_back();
        bedcov_region r;
        if (bedcov_parse_line(run.refs.joined, line.data(), line.size(), &r) < 0) {
            if (!holds_no_region(line)) std::fprintf(stderr, "Errors in BED line '%s'\n", line.c_str());
            continue;
        }
        std::fill(cnt.begin(), cnt.end(), 0);
        // An empty or inverted interval holds no position; nothing need be read for it.
        if (r.end > r.beg) {
            for (size_t i = 0; i < run.inputs.size(); ++i) {
                bedcov_input& in = run.inputs[i];
                const int32_t own = run.refs.from_joined[i][(size_t)r.tid];
                bam_iter_destroy(in.iter);
                in.iter = own >= 0 ? bam_iter_query(in.idx, own, r.beg, r.end) : nullptr;
                in.none = own < 0;
            }
            run.mplp = bam_mplp_init(n, read_bam, data.data());
            if (!run.mplp) {
                no_memory();
                failed = true;
                break;
            }
            bam_mplp_set_maxcnt(run.mplp, 64000);
            bam_mplp_set_reflen(run.mplp, run.refs.joined);
            int tid, pos;
            while (bam_mplp_auto(run.mplp, &tid, &pos, n_plp.data(), plp.data()) > 0) {
                if (pos < r.beg || pos >= r.end) continue;
                for (int i = 0; i < n; ++i) cnt[(size_t)i] += n_plp[(size_t)i];
            }
            for (int i = 0; i < n; ++i) {
                if (run.inputs[(size_t)i].read_error == BAM_READ_NO_MEMORY ||
                    bam_mplp_ith_failed(run.mplp, i) == BAM_PLP_NO_MEMORY) {
                    no_memory();
                    bam_mplp_reset(run.mplp);  // what it holds was not lost but left for want of memory
                    failed = true;
                    break;
                }
                if (run.inputs[(size_t)i].read_error) {
                    std::fprintf(stderr, "[%s] %s is truncated or damaged; the output stops before line '%s'\n", who,
                                 run.inputs[(size_t)i].name, line.c_str());
                    failed = true;
                    break;
                }
                if (bam_mplp_ith_failed(run.mplp, i)) {
                    std::fprintf(stderr, "[%s] the pileup of %s failed; the output stops before line '%s'\n", who,
                                 run.inputs[(size_t)i].name, line.c_str());
                    failed = true;
                    break;
                }
            }
            bam_mplp_destroy(run.mplp);
            run.mplp = nullptr;
            if (failed) break;
        }
        bool ok = kappend_bytes(line.data(), line.size(), &out) >= 0;
        for (int64_t v : cnt) ok = ok && ksprintf(&out, "\t%" PRId64, v) >= 0;
        if (!ok || kappend_char('\n', &out) < 0) {
            no_memory();
            failed = true;
            break;
        }
        if (out.l >= 1 << 16) flush();
    }
    flush();
    std::free(out.s);
    if (!failed && !write_failed && got < 0) {
        knet_explain_input(bed_name);
        std::fprintf(stderr, "[%s] fail to read the BED file %s\n", who, bed_name);
        failed = true;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed = true;
    if (write_failed) {
        knet_explain_write("-", errno);
        std::fprintf(stderr, "[%s] error writing the output.\n", who);
    }
    return failed || write_failed ? 1 : 0;
}

}  // namespace

int main_bedcov(int argc, char* argv[])
{
    try {
        return bedcov(argc, argv);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}
