// The BCF mode's outputs: the plan of what a run writes, the BCF headers (the samples, the
// targets and the contig lines of the inputs' header), and the files opened and closed. It
// stands apart from the run and its passes because it is settled once before the first column
// and closed once after the last: file names, open-file limits and headers, which no pass reads.
#include "commands/mpileup_bcf_outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "bam/knetfile.h"
#include "bam/sam_header.h"
#include "commands/mpileup_input.h"
#include "corvane_version.h"
#include "vcall/bam_smpl.h"
#include "vcall/bcf.h"

namespace {

// File-name suffix of model j's outputs.
const char* const file_suffixes[16] = {"_", "B", "E", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"};

// A target name as part of a file name: no directory separators, no control characters.
std::string file_name_part(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (c == '/' || (unsigned char)c < 0x20 || c == 0x7f) c = '_';
    return s;
}

// The contig lines of the BCF headers: one per @SQ line of h's text, in header order, with the
// tags SN, LN, UR and M5 that are present. Parsed once for all outputs, however many. False when
// memory runs short.
bool contig_lines(const bam_header* h, std::string* out)
{
    out->clear();
    if (!h->text || !h->l_text) return true;
    sam_header_dict* dict = nullptr;
    if (sam_header_parse_dict(h->text, &dict) == SAM_HEADER_NO_MEMORY) return false;
    const char* tags[] = {"SN", "LN", "UR", "M5", nullptr};
    int n_rows = 0;
    const char** tbl = dict ? sam_header2tbl_n(dict, "SQ", tags, &n_rows) : nullptr;
    bool ok = n_rows >= 0;
    try {
        for (int r = 0; r < n_rows; ++r) {
            const char* const* row = tbl + 4 * r;
            if (!row[0]) continue;
            *out += "##contig=<ID=";
            *out += row[0];
            if (row[1]) *out += std::string(",length=") + row[1];
            if (row[2]) *out += std::string(",URL=") + row[2];
            if (row[3]) *out += std::string(",md5=") + row[3];
            *out += ">\n";
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::free(tbl);
    sam_header_free(dict);
    return ok;
}

// Builds and syncs the header of an output: the targets of `h`, the samples, the version line,
// the reference line (with -f) and the contig lines. Returns the header, or null when memory
// runs short.
bcf_header* init_bcf_file(const bam_header* h, int n_smpl, const char* const* smpl, const char* fasta,
                          const std::string& contigs)
{
    kstring names{}, samples{}, txt{};
    bool ok = true;
    const char nul = 0;
    for (int32_t i = 0; i < h->n_targets; ++i)
        ok = ok && kappend_text(h->target_name[i], &names) >= 0 && kappend_bytes(&nul, 1, &names) >= 0;
    for (int i = 0; i < n_smpl; ++i)
        ok = ok && kappend_text(smpl[i], &samples) >= 0 && kappend_bytes(&nul, 1, &samples) >= 0;
    ok = ok && ksprintf(&txt, "##alnkitVersion=%s (build date: %s)\n", CORVANE_VERSION, CORVANE_BUILD_DATE) >= 0;
    if (fasta) ok = ok && ksprintf(&txt, "##reference=file://%s\n", fasta) >= 0;
    ok = ok && kappend_bytes(contigs.data(), contigs.size(), &txt) >= 0 && kappend_bytes(&nul, 1, &txt) >= 0;
    auto* bh = static_cast<bcf_header*>(std::calloc(1, sizeof(bcf_header)));
    if (!ok || !bh) {
        std::free(names.s);
        std::free(samples.s);
        std::free(txt.s);
        std::free(bh);
        return nullptr;
    }
    bh->name = names.s;
    bh->l_nm = (int32_t)names.l;
    bh->sname = samples.s;
    bh->l_smpl = (int32_t)samples.l;
    bh->txt = txt.s;
    bh->l_txt = (int32_t)txt.l;
    if (bcf_hdr_sync(bh) < 0) {
        bcf_hdr_destroy(bh);
        return nullptr;
    }
    return bh;
}

// Whether every input can be read more than once at the same time (regular files).
bool inputs_rereadable(int n, char** fn)
{
    for (int i = 0; i < n; ++i) {
        struct stat st;
        if (std::strcmp(fn[i], "-") == 0 || stat(fn[i], &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
    return true;
}

// Whether `more` descriptors can be opened besides those open now, under the soft limit of open
// files, which *limit receives (-1 for none).
bool descriptors_available(size_t more, long* limit)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        *limit = -1;
        return true;
    }
    *limit = (long)rl.rlim_cur;
    size_t open_now = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++open_now;
        closedir(d);
        if (open_now) --open_now;  // the listing's own
    } else {
        const long top = std::min<long>(*limit, 1 << 16);
        for (long fd = 0; fd < top; ++fd)
            if (fcntl((int)fd, F_GETFD) != -1) ++open_now;
    }
    return open_now + more <= (size_t)rl.rlim_cur;
}

void report_too_many_files(const char* who, long fd_limit)
{
    std::fprintf(stderr, "[%s] too many output files for the open-file limit (%ld); raise it with ulimit -n\n", who,
                 fd_limit);
}

// The models and the numbers of outputs of a run of n inputs.
void plan_models(const mplp_run& run, const mplp_conf& c0, int n, char** fn, output_plan* plan)
{
    plan->multi = (c0.flag & MPLP_MULTI_MODEL) != 0;
    plan->by_chr = (c0.flag & MPLP_BY_CHR) != 0;
    plan->model_flags = {c0.flag};
    if (plan->multi) {
        plan->model_flags.push_back(c0.flag ^ MPLP_REALN);
        if (!(c0.flag & MPLP_EXT_BAQ)) plan->model_flags.push_back(c0.flag | MPLP_REALN | MPLP_EXT_BAQ);
    }
    plan->M = (int)plan->model_flags.size();
    plan->T = plan->by_chr ? run.header->n_targets : 1;
    plan->A = (c0.flag & MPLP_ALL_BCFS) ? n : 0;
    plan->S = plan->T + plan->A;
    plan->mode = (c0.flag & MPLP_NO_COMP) ? "wu" : "w";
    plan->threaded_passes = (c0.flag & MPLP_THREADS) && plan->M >= 2 && inputs_rereadable(n, fn);
}

// The names of every output: false, after the message, when two would be one file or one would
// be a file the run reads.
bool name_outputs(const mplp_run& run, const mplp_shared& shared, int n, char** fn, output_plan* plan)
{
    static const char* const who = "mpileup";
    const mplp_files_read reads(n, fn, shared);
    const std::string out_prefix = shared.out_prefix ? shared.out_prefix : "";
    const std::string allbcfs_prefix = shared.allbcfs_prefix ? shared.allbcfs_prefix : "";
    plan->names.reserve((size_t)plan->S * (size_t)plan->M);
    std::unordered_set<std::string> taken;
    for (int j = 0; j < plan->M; ++j) {
        for (int k = 0; k < plan->S; ++k) {
            std::string name;
            if (k >= plan->T)
                name = allbcfs_prefix + (char)(48 + k - plan->T) + file_suffixes[j] + ".bcf";
            else if (!plan->by_chr && !plan->multi)
                name = "-";
            else
                name = out_prefix + (plan->by_chr ? file_name_part(run.header->target_name[k]) : "") +
                       file_suffixes[j] + ".bcf";
            if (!taken.insert(name).second) {
                std::fprintf(stderr, "[%s] two outputs would be written to %s\n", who, name.c_str());
                return false;
            }
            if (reads.refuse(who, name.c_str())) return false;
            plan->names.push_back(std::move(name));
        }
    }
    return true;
}

}  // namespace

bool plan_outputs(const mplp_run& run, const mplp_conf& c0, int n, char** fn, output_plan* plan)
{
    plan_models(run, c0, n, fn, plan);
    if (!name_outputs(run, *c0.shared, n, fn, plan)) return false;
    const size_t n_files =
        (size_t)std::count_if(plan->names.begin(), plan->names.end(), [](const std::string& s) { return s != "-"; });
    // Every output stays open to the end. Besides them: with -T the later passes open the inputs
    // and the FASTA again, and an output being parked holds a second descriptor for a moment.
    const size_t M = (size_t)plan->M;
    const size_t more_fds = n_files + (plan->threaded_passes ? (M - 1) * (size_t)(n + 2) : 0) + M + 16;
    if (descriptors_available(more_fds, &plan->fd_limit)) return true;
    report_too_many_files("mpileup", plan->fd_limit);
    return false;
}

bool bcf_outputs::open(const mplp_run& run, const mplp_shared& shared, const output_plan& plan)
{
    plan_ = &plan;
    shared_ = &shared;
    if (!make_kinds(run, shared)) return false;
    const bool opened = open_files();
    for (header_kind& hk : kinds_) {
        std::free(hk.image.s);
        hk.image = kstring{};
    }
    if (opened) return true;
    const size_t made = files.size();
    close(false);
    for (size_t i = 0; i < made; ++i)
        if (plan.names[i] != "-") unlink(plan.names[i].c_str());
    return false;
}

bool bcf_outputs::close(bool complete)
{
    bool close_failed = false, memory_said = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const int r = complete ? bcf_close(files[i]) : bcf_close_without_eof(files[i]);
        if (r < 0 && complete) {
            if (errno == ENOMEM) {
                if (!memory_said) mplp_say_no_memory(who);
                memory_said = true;
            } else {
                knet_explain_write(mplp_output_name(*shared_, plan_->names[i].c_str()), errno);
                std::fprintf(stderr, "[%s] error writing %s\n", who, plan_->names[i].c_str());
            }
            close_failed = true;
        }
    }
    files.clear();
    headers.clear();
    for (header_kind& hk : kinds_) {
        bcf_hdr_destroy(hk.h);
        std::free(hk.image.s);
    }
    kinds_.clear();
    return close_failed;
}

bool bcf_outputs::make_kinds(const mplp_run& run, const mplp_shared& shared)
{
    std::string contigs;
    if (!contig_lines(run.header, &contigs)) {
        mplp_say_no_memory(who);
        return false;
    }
    kinds_.resize((size_t)(1 + plan_->A));
    for (int k = 0; k <= plan_->A; ++k) {
        const char* one = k > 0 ? run.samples->names[k - 1] : nullptr;
        header_kind& hk = kinds_[(size_t)k];
        hk.h = k == 0 ? init_bcf_file(run.header, run.samples->n, run.samples->names, shared.fasta_name, contigs)
                      : init_bcf_file(run.header, 1, &one, shared.fasta_name, contigs);
        if (!hk.h || bcf_hdr_image(hk.h, plan_->mode, &hk.image) < 0) {
            mplp_say_no_memory(who);
            close(false);
            return false;
        }
    }
    return true;
}

bool bcf_outputs::open_files()
{
    const output_plan& plan = *plan_;
    files.reserve(plan.names.size());
    headers.reserve(plan.names.size());
    for (size_t o = 0; o < plan.names.size(); ++o) {
        const int k = (int)(o % (size_t)plan.S);
        const std::string& name = plan.names[o];
        bcf_file* fp = bcf_open(name.c_str(), plan.mode);
        if (!fp) {
            if (errno == EMFILE || errno == ENFILE)
                report_too_many_files(who, plan.fd_limit);
            else {
                knet_explain_write(name.c_str(), errno);
                std::fprintf(stderr, "[%s] fail to open %s for writing.\n", who, name.c_str());
            }
            return false;
        }
        files.push_back(fp);
        const header_kind& hk = kinds_[(size_t)(k < plan.T ? 0 : 1 + k - plan.T)];
        headers.push_back(hk.h);
        // One file per target holds records only while the pileup is on its target: it waits
        // without buffers until then.
        if (bcf_hdr_write_image(fp, &hk.image) < 0 || (plan.by_chr && k < plan.T && bcf_park(fp) < 0)) {
            knet_explain_write(mplp_output_name(*shared_, name.c_str()), errno);
            std::fprintf(stderr, "[%s] fail to write the header of %s\n", who, name.c_str());
            return false;
        }
    }
    return true;
}
