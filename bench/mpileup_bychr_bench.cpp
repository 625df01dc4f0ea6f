// mpileup -g --bychr over a BAM whose header holds 30,000 references of 5 kb and whose 30 reads
// lie on a few of them: one BCF file per reference, each carrying the whole header. Time, peak
// memory and bytes written, next to the time the same bytes take as as many plain files (the
// file system's and the disk's part). Target: 30,000 references in a few seconds beyond that and
// under 200 MB beyond the header. Every output stays open to the end, so the run needs an
// open-file limit above the references: the benchmark raises its soft limit to the hard one, and
// under a hard limit too low for 30,000 it measures the largest round count the limit takes (the
// refusal itself is the tests' matter). The BAMs are generated once into $BENCH_DIR.
#include "bench_util.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

void make_bam(const std::string& path, int n_refs)
{
    std::vector<std::pair<std::string, uint32_t>> refs;
    for (int i = 0; i < n_refs; ++i) refs.push_back({"c" + std::to_string(i), 5000});
    bench_bam_out out(path, refs, 0);
    const std::string bases = bench_random_bases(50, 3);
    for (int k = 0; k < 30; ++k) {
        bench_read r;
        r.name = "r" + std::to_string(k);
        r.tid = (int32_t)((long)k * n_refs / 30);
        r.pos = 100;
        r.mapq = 60;
        bench_cigar(r.cigar, 9, 50);
        r.seq = bases;
        r.qual.assign(50, 40);
        out.write(r);
    }
}

// The files of `dir` and their total size; removes them.
long clear_dir(const std::string& dir, double* bytes)
{
    long n = 0;
    *bytes = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0) *bytes += (double)st.st_size;
        unlink(p.c_str());
        ++n;
    }
    if (d) closedir(d);
    return n;
}

// `bytes` spread over `files` new files of `dir` in 128 KiB pieces, each closed.
void plain_files(const std::string& dir, long files, double bytes)
{
    std::vector<char> buf(1 << 17, 'x');
    const double each = files > 0 ? bytes / (double)files : 0;
    for (long i = 0; i < files; ++i) {
        FILE* fp = std::fopen((dir + "/d" + std::to_string(i)).c_str(), "wb");
        if (!fp) bench_die("cannot write into " + dir);
        for (double done = 0; done < each; done += (double)buf.size())
            std::fwrite(buf.data(), 1, (size_t)std::min<double>((double)buf.size(), each - done), fp);
        std::fclose(fp);
    }
}

}  // namespace

int main()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;  // the child inherits the highest limit this process may set
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    int n_refs = 30000;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (rlim_t)n_refs + 64) {
        n_refs = (int)(rl.rlim_cur - 64) / 1000 * 1000;
        std::printf("open-file limit %lu: 30000 references need %d; measuring %d\n", (unsigned long)rl.rlim_cur,
                    30000 + 64, n_refs);
    }
    const std::string bam = bench_path("mpileup_bychr_" + std::to_string(n_refs) + ".bam");
    bench_cached({bam}, [&] {
        make_bam(bam, n_refs);
        return true;
    });
    const std::string out = bench_path("mpileup_bychr_out");
    mkdir(out.c_str(), 0755);
    double bytes = 0;
    clear_dir(out, &bytes);

    // The outputs are named relative to the working folder, which the child inherits.
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(out.c_str()) != 0) bench_die("cannot enter " + out);
    const bench_child run = bench_corvane({"mpileup", "-g", "--bychr=p", bam});
    if (chdir(here) != 0) bench_die("cannot return to " + std::string(here));
    const long files = clear_dir(out, &bytes);
    const bench_timing disk = bench_time([&] { plain_files(out, files, bytes); });
    double left = 0;
    clear_dir(out, &left);
    rmdir(out.c_str());

    std::printf("%d references: %ld files, %.0f MB written, peak memory %.1f MB\n", n_refs, files, bytes / 1e6,
                run.peak_mb);
    bench_time_table("files/s",
                     {{"mpileup -g --bychr", run.time, (double)files}, {"as plain files", disk, (double)files}});
    std::printf("beyond the plain files: %.2f s wall (target: a few seconds), %.1f MB (target under 200 MB)\n",
                run.time.wall - disk.wall, run.peak_mb);
    return 0;
}
