// mpileup -g --bychr over a BAM whose header holds 30,000 references and whose 30 reads lie on
// a few of them: one BCF file per reference, each with the whole header. Time, peak memory and
// bytes written, next to the time the same bytes take to write into as many plain files (the
// file system's and the disk's part).
// Target: 30,000 references in a few seconds beyond that, under 200 MB beyond the header. Every
// output stays open to the end, so the run needs an open-file limit above the references; under
// a lower hard limit the run with 30,000 shows the refusal, and the largest count the limit
// takes is measured instead. The BAMs are generated into $BENCH_DIR.
#include "bam/bam.h"
#include "bam/bgzf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A BAM of `n_refs` references of 5,000 bases, named c0, c1, ..., and 30 reads of 50 bases
// spread over them.
bool make_bam(const std::string& path, int n_refs)
{
    bam_header* h = bam_header_init();
    h->n_targets = n_refs;
    h->target_name = static_cast<char**>(std::calloc((size_t)n_refs, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc((size_t)n_refs, sizeof(uint32_t)));
    std::string text = "@HD\tVN:1.4\tSO:coordinate\n";
    for (int i = 0; i < n_refs; ++i) {
        const std::string name = "c" + std::to_string(i);
        h->target_name[i] = strdup(name.c_str());
        h->target_len[i] = 5000;
        text += "@SQ\tSN:" + name + "\tLN:5000\n";
    }
    h->text = strdup(text.c_str());
    h->l_text = (uint32_t)text.size();
    bgzf_stream* fp = bgzf_open(path.c_str(), "w");
    bool ok = fp && bam_header_write(fp, h) >= 0;
    bam1* b = bam_new1();
    const int l_qseq = 50, l_qname = 4;
    for (int k = 0; ok && k < 30; ++k) {
        bam1_core& c = b->core;
        c.tid = (int32_t)((long)k * n_refs / 30);
        c.pos = 100;
        c.mapq = 60;
        c.l_qname = l_qname;
        c.flag = 0;
        c.n_cigar = 1;
        c.l_qseq = l_qseq;
        c.mtid = c.mpos = -1;
        c.isize = 0;
        const int data_len = l_qname + 4 + (l_qseq + 1) / 2 + l_qseq;
        bam_reserve1(b, data_len);
        b->data_len = data_len;
        b->l_aux = 0;
        std::snprintf(reinterpret_cast<char*>(b->data), (size_t)l_qname, "r%02d", k);
        bam_cigar_set(bam1_cigar(b), 0, bam_cigar_gen((uint32_t)l_qseq, 0));
        uint8_t* s = bam1_seq(b);
        for (int i = 0; i < (l_qseq + 1) / 2; ++i) s[i] = 0x12;  // AC
        std::memset(bam1_qual(b), 40, (size_t)l_qseq);
        c.bin = (uint16_t)bam_reg2bin(100, 150);
        ok = bam_write1(fp, b) >= 0;
    }
    bam_free1(b);
    ok = bgzf_close(fp) == 0 && ok;
    bam_header_destroy(h);
    return ok;
}

struct child_run {
    int status = -1;
    double wall = 0, cpu = 0, peak_mb = 0;
};

// Runs Corvane with `args` in `cwd`, its output and messages to /dev/null (its messages to
// `err` when given).
child_run run_corvane(const std::vector<std::string>& args, const std::string& cwd, const std::string& err = "")
{
    child_run r;
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int e = err.empty() ? null : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(e, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(CORVANE_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BIN, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    r.peak_mb = (double)ru.ru_maxrss / 1024.0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return r;
}

// The files in `dir` and their total size; removes them with `remove`.
long files_in(const std::string& dir, double* bytes, bool remove)
{
    long n = 0;
    *bytes = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0) *bytes += (double)st.st_size;
        if (remove) unlink(p.c_str());
        ++n;
    }
    if (d) closedir(d);
    return n;
}

// Seconds to write `bytes` spread over `files` new files of `dir` in 128 KiB pieces, closing
// each, and to remove them again: what the file system and the disk alone take for the output.
double disk_seconds(const std::string& dir, long files, double bytes)
{
    std::vector<char> buf(1 << 17, 'x');
    const double each = files > 0 ? bytes / (double)files : 0;
    const auto t0 = Clock::now();
    for (long i = 0; i < files; ++i) {
        FILE* fp = std::fopen((dir + "/d" + std::to_string(i)).c_str(), "wb");
        if (!fp) return -1;
        for (double done = 0; done < each; done += (double)buf.size())
            std::fwrite(buf.data(), 1, (size_t)std::min<double>((double)buf.size(), each - done), fp);
        std::fclose(fp);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    double left = 0;
    files_in(dir, &left, true);
    return s;
}

}  // namespace

int main()
{
    const char* dir = std::getenv("BENCH_DIR");
    const std::string work = dir && *dir ? dir : "/tmp";
    const std::string out = work + "/mpileup_bychr_out";
    mkdir(out.c_str(), 0755);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;  // the children inherit the highest limit the process may set
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const long limit = rl.rlim_cur == RLIM_INFINITY ? -1 : (long)rl.rlim_cur;
    std::printf("open-file limit %ld\n", limit);

    std::vector<int> counts = {30000};
    if (limit >= 0 && limit < 30000 + 64) counts.push_back((int)(limit - 64) / 1000 * 1000);
    for (int n_refs : counts) {
        const std::string bam = work + "/mpileup_bychr_" + std::to_string(n_refs) + ".bam";
        struct stat st;
        if ((stat(bam.c_str(), &st) != 0 || st.st_size == 0) && !make_bam(bam, n_refs)) {
            std::fprintf(stderr, "mpileup_bychr_bench: cannot write %s\n", bam.c_str());
            return 1;
        }
        const child_run r = run_corvane({"mpileup", "-g", "--bychr=p", bam}, out, work + "/mpileup_bychr.err");
        double bytes = 0;
        const long files = files_in(out, &bytes, true);
        if (r.status != 0) {
            std::printf("%6d references: status %d after %.2f s wall, %.1f MB peak, %ld files left behind\n", n_refs,
                        r.status, r.wall, r.peak_mb, files);
            continue;
        }
        const double disk = disk_seconds(out, files, bytes);
        std::printf("%6d references: %.2f s wall, %.2f s CPU, %.1f MB peak; %ld files, %.0f MB written "
                    "(%.2f s to write as many plain files; %.2f s beyond it)\n",
                    n_refs, r.wall, r.cpu, r.peak_mb, files, bytes / 1e6, disk, r.wall - disk);
    }
    rmdir(out.c_str());
    return 0;
}
