/*
 * Groups a BAM file's records by read name in two passes. Options go from main_bamshuf through
 * bamshuf_run to shuffle, which checks the limits and file names before anything is created, then
 * calls split and merge on one bamshuf_run_state. split sends each record to a temporary file
 * picked by its name's key, so all records of a name share a file and sorting each file alone is
 * enough. merge needs the header, file names and counts that split leaves behind. The destructors
 * of that state free the records and remove the remaining files on every return or exception.
 */
#include "commands/bamshuf.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bam/bgzf.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "bam/sam_header.h"
#include "bam/tempfile.h"

namespace {

// The temporary files made so far; whatever is left when the run ends, however it ends, is
// removed.
struct temp_set {
    // Runs parallel to streams. An empty name stands for a file not yet created or already
    // removed, and a null stream for one that is not open.
    std::vector<std::string> names;
    std::vector<bgzf_stream*> streams;
    // Streams still open here belong to a run that failed, so they are closed without an
    // end-of-file block before their files are removed.
    ~temp_set()
    {
        for (bgzf_stream* fp : streams)
            if (fp) bgzf_close_without_eof(fp);
        for (const std::string& s : names)
            if (!s.empty()) tempfile_remove(s.c_str());
    }
};

// The number is padded to at least four digits: 7 gives ".0007.bam" and 12345 gives ".12345.bam".
std::string temp_name(const std::string& prefix, int k)
{
    char num[24];
    std::snprintf(num, sizeof num, ".%.4d.bam", k);
    return prefix + num;
}

// Holds the key beside its record so that sorting neither hashes names again nor moves whole
// records. The record belongs to the pool.
struct keyed {
    uint32_t key;
    bam1* b;
};

// The run's one message for memory that ran out, wherever it did. Returns -1, the run's result.
int no_memory()
{
    std::fprintf(stderr, "[bamshuf] out of memory.\n");
    return -1;
}

// A temporary file that could not be written, for the reason errno gives (ENOMEM: a block that
// could not get its memory). Returns -1, the run's result.
int write_failed(const std::string& name)
{
    // errno must still be that of the failed write when this is called.
    if (errno == ENOMEM) return no_memory();
    knet_explain_write(name.c_str(), errno);
    std::fprintf(stderr, "[bamshuf] fail to write file '%s'.\n", name.c_str());
    return -1;
}

// Descriptors the split needs besides the temporary files: the standard streams, the input and
// some spare for the libraries.
constexpr long kSpareDescriptors = 8;

// Holds what split hands to merge. The options are kept by reference and must outlive it.
struct bamshuf_run_state {
    const bamshuf_options& o;
    temp_set temps;
    std::vector<int64_t> counts;
    // Records reused from one temporary file to the next, so it grows only to the largest count
    // met.
    std::vector<bam1*> pool;
    bam_header* h = nullptr;
    bgzf_stream* out = nullptr;

    explicit bamshuf_run_state(const bamshuf_options& opt) : o(opt) {}
    // Runs before the members are destroyed, so an output still open is closed before temps
    // removes its files. out is non-null here only when merge did not reach its final close.
    ~bamshuf_run_state()
    {
        for (bam1* b : pool) bam_free1(b);
        bam_header_destroy(h);
        if (out) bgzf_close_without_eof(out);
    }
    int split();
    int merge();
};

// Leaves the header in h, and each temporary file complete and closed with its record count in
// counts. The input is closed on every path.
int bamshuf_run_state::split()
{
    bgzf_stream* in = bgzf_open_std(o.in, "r");
    if (!in) {
        if (errno == ENOMEM) return no_memory();
        knet_explain_input(o.in);
        std::fprintf(stderr, "[bamshuf] fail to open file '%s'.\n", o.in);
        return -1;
    }
    h = bam_header_read(in);
    if (!h) {
        if (bgzf_errcode(in) & BGZF_ERR_MEMORY) {
            bgzf_close(in);
            return no_memory();
        }
        knet_explain_input(o.in);
        std::fprintf(stderr, "[bamshuf] fail to read the header of '%s'.\n", o.in);
        bgzf_close(in);
        return -1;
    }
    const int n = o.n_files;
    temps.names.assign((size_t)n, std::string());
    temps.streams.assign((size_t)n, nullptr);
    counts.assign((size_t)n, 0);
    for (int i = 0; i < n; ++i) {
        const std::string name = temp_name(o.prefix, i);
        bgzf_stream* fp = bgzf_open_exclusive(name.c_str(), "w1");  // tracked: removed however the process ends
        if (!fp) {
            // Saved at once, because closing the input may change errno.
            const int err = errno;
            bgzf_close(in);
            if (err == ENOMEM) return no_memory();
            if (err == EEXIST)
                std::fprintf(stderr, "[bamshuf] temporary file '%s' already exists. Abort.\n", name.c_str());
            else {
                knet_explain_write(name.c_str(), err);
                std::fprintf(stderr, "[bamshuf] fail to create file '%s'.\n", name.c_str());
            }
            return -1;
        }
        // Recorded only after the file was created, so a file that already existed under this name
        // is never removed by the cleanup.
        temps.names[(size_t)i] = name;
        temps.streams[(size_t)i] = fp;
        // Each temporary file is a BAM file of its own, with the full header, which
        // bamshuf_read_back reads before the records.
        if (bam_header_write(fp, h) < 0) {
            bgzf_close(in);
            return write_failed(name);
        }
    }
    bam1* b = bam_new1();
    if (!b) {
        bgzf_close(in);
        return no_memory();
    }
    int r;
    int ret = 0;
    while ((r = bam_read1(in, b)) >= 0) {
        // With 64 files, a key of 1000 goes to file 1000 % 64 = 40.
        const size_t k = bamshuf_key(bam1_qname(b)) % (uint32_t)n;
        if (bam_write1(temps.streams[k], b) < 0) {
            ret = write_failed(temps.names[k]);
            break;
        }
        ++counts[k];
    }
    bam_free1(b);
    bgzf_close(in);
    // The loop ends on a negative r: -1 is the normal end of the input, and anything lower is an
    // error. After a failed write r is not negative and ret already holds the result.
    if (ret == 0 && r == BAM_READ_NO_MEMORY) {
        ret = no_memory();
    } else if (ret == 0 && r < -1) {
        std::fprintf(stderr, "[bamshuf] truncated or damaged input '%s'.\n", o.in);
        ret = -1;
    }
    // Each slot is emptied before its stream is closed, so the destructor cannot close it again.
    // Closing writes what is still buffered and can therefore fail; after the first failure the
    // other streams are closed without their end-of-file block.
    for (size_t i = 0; i < temps.streams.size(); ++i) {
        bgzf_stream* fp = temps.streams[i];
        temps.streams[i] = nullptr;
        if (ret == 0 && bgzf_close(fp) < 0) {
            ret = write_failed(temps.names[i]);
        } else if (ret != 0) {
            bgzf_close_without_eof(fp);
        }
    }
    return ret;
}

// Goes through the temporary files in order, holding the records of one file at a time.
int bamshuf_run_state::merge()
{
    std::string mode = "w";
    // Level 6 gives "w6" and level 0 gives "w0"; -1 or 12 falls back to "w1".
    mode += (o.level >= 0 && o.level <= 9) ? (char)('0' + o.level) : '1';
    const std::string out_name = o.to_stdout ? std::string("-") : std::string(o.prefix) + ".bam";
    // Opened only after split has succeeded, so a damaged input does not touch an output left by
    // an earlier run.
    out = bgzf_open_std(out_name.c_str(), mode.c_str());
    if (!out) {
        if (errno == ENOMEM) return no_memory();
        knet_explain_output(out_name.c_str());
        std::fprintf(stderr, "[bamshuf] fail to create the output '%s'.\n",
                     o.to_stdout ? "standard output" : out_name.c_str());
        return -1;
    }
    const char* shown = o.to_stdout ? "standard output" : out_name.c_str();
    // The output could not be written, for the reason errno gives.
    auto output_failed = [&]() {
        if (errno == ENOMEM) return no_memory();
        knet_explain_write(out_name.c_str(), errno);
        std::fprintf(stderr, "[bamshuf] fail to write '%s'.\n", shown);
        return -1;
    };
    // The input's sort order no longer holds: the records come grouped by name, in no order.
    if (sam_header_set_sort_order(h, "unsorted") < 0 || sam_header_set_hd_field(h, "GO", "query") < 0)
        return no_memory();
    if (bam_header_write(out, h) < 0) return output_failed();
    std::vector<keyed> elems;
    for (size_t i = 0; i < temps.names.size(); ++i) {
        const std::string& name = temps.names[i];
        const int r = bamshuf_read_back(name.c_str(), counts[i], &pool);
        if (r < 0) {
            if (r == -3) return no_memory();
            if (r == -1)
                std::fprintf(stderr, "[bamshuf] fail to read back temporary file '%s'.\n", name.c_str());
            else
                std::fprintf(stderr, "[bamshuf] temporary file '%s' holds fewer records than the %lld written to it.\n",
                             name.c_str(), (long long)counts[i]);
            return -1;
        }
        // The records are in memory now, so the disk space is given back before the next file.
        // Clearing the name tells the destructor there is nothing left to remove.
        tempfile_remove(name.c_str());
        temps.names[i].clear();
        // Sized by this file's count, not by the pool: after a file of 500 records, one of 300
        // uses pool[0] to pool[299], and the rest are leftovers.
        elems.resize((size_t)counts[i]);
        for (size_t k = 0; k < elems.size(); ++k) elems[k] = {bamshuf_key(bam1_qname(pool[k])), pool[k]};
        // std::sort promises no order among records that are equal in key, name and read-number
        // bits.
        std::sort(elems.begin(), elems.end(),
                  [](const keyed& a, const keyed& b) { return bamshuf_less(a.key, a.b, b.key, b.b); });
        for (const keyed& e : elems)
            if (bam_write1(out, e.b) < 0) return output_failed();
    }
    // out is emptied first so that the destructor does not close the stream a second time. The run
    // succeeds only if this close does, since it writes the last data.
    bgzf_stream* fp = out;
    out = nullptr;
    return bgzf_close(fp) < 0 ? output_failed() : 0;
}

}  // namespace

// "ab" starts as 97 and becomes 97 * 31 + 98 = 3105 before mixing. Bytes are read as unsigned, so
// the key does not depend on the sign of char, and the arithmetic wraps at 32 bits.
uint32_t bamshuf_key(const char* name)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
    uint32_t h = *s;
    if (!h) return 0;
    for (++s; *s; ++s) h = h * 31u + *s;
    // split takes the key modulo the number of files, which for a power of two uses just the low
    // bits. Changing any step changes both the spread over files and the output order.
    h += ~(h << 15);
    h ^= h >> 10;
    h += h << 3;
    h ^= h >> 6;
    h += ~(h << 11);
    h ^= h >> 16;
    return h;
}

bool bamshuf_less(uint32_t key_a, const bam1* a, uint32_t key_b, const bam1* b)
{
    // Names are compared only when keys are equal, which also keeps different names with the same
    // key from being interleaved.
    if (key_a != key_b) return key_a < key_b;
    const int t = std::strcmp(bam1_qname(a), bam1_qname(b));
    if (t != 0) return t < 0;
    // The shift binds before the mask: flag 99 gives 1 and flag 147 gives 2, so the first read of
    // a pair precedes the second.
    return (a->core.flag >> 6 & 3) < (b->core.flag >> 6 & 3);
}

int bamshuf_read_back(const char* path, int64_t count, std::vector<bam1*>* pool)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    bgzf_stream* fp = bgzf_dopen(fd, "r");
    if (!fp) {
        const int err = errno;
        // When bgzf_dopen fails the descriptor is still ours to close.
        close(fd);
        return err == ENOMEM ? -3 : -1;
    }
    bam_header* h = bam_header_read(fp);
    if (!h) {
        // Read before the close, after which the stream is gone.
        const bool memory_short = bgzf_errcode(fp) & BGZF_ERR_MEMORY;
        bgzf_close(fp);
        return memory_short ? -3 : -1;
    }
    // The header is read only to reach the first record; merge writes the one split kept.
    bam_header_destroy(h);
    int ret = 0;
    for (int64_t k = 0; k < count; ++k) {
        // A new record is made only when the pool has none left at this index; earlier ones are
        // overwritten.
        if ((size_t)k == pool->size()) {
            bam1* b = bam_new1();
            if (!b) {
                ret = -3;
                break;
            }
            pool->push_back(b);
        }
        const int r = bam_read1(fp, (*pool)[(size_t)k]);
        if (r < 0) {
            // Even a clean end of file is an error here, because count records were promised.
            ret = r == BAM_READ_NO_MEMORY ? -3 : -2;
            break;
        }
    }
    bgzf_close(fp);
    return ret;
}

namespace {

int shuffle(const bamshuf_options* o)
{
    if (o->n_files < 1) {
        std::fprintf(stderr, "[bamshuf] the number of temporary files must be at least 1.\n");
        return -1;
    }
    struct rlimit rl;
    // All temporary files are open at once during split. With a limit of 256 descriptors, up to
    // 248 files pass.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        (long long)o->n_files + kSpareDescriptors > (long long)rl.rlim_cur) {
        std::fprintf(stderr, "[bamshuf] %d temporary files are more than this process may open (%lld descriptors).\n",
                     o->n_files, (long long)rl.rlim_cur);
        return -1;
    }
    const std::string out_name = o->to_stdout ? std::string("-") : std::string(o->prefix) + ".bam";
    // Checked before anything is created, under the same name merge will open.
    if (knet_output_is_input("bamshuf", out_name.c_str(), 1, &o->in)) return -1;
    bamshuf_run_state run(*o);
    if (run.split() < 0) return -1;
    return run.merge();
}

}  // namespace

int bamshuf_run(const bamshuf_options* o)
{
    // Memory that runs out where no result says so (a container that cannot grow) ends the run
    // here: the output is closed without its end-of-file block and the temporary files are
    // removed as the stack unwinds.
    try {
        return shuffle(o);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
}

namespace {

// Returns 1 so that the caller can use it as the exit status.
int bamshuf_usage(const bamshuf_options& o)
{
    std::fprintf(stderr, "\nUsage:   bamshuf [-Ou] [-n nFiles] [-c cLevel] <in.bam> <out.prefix>\n\n");
    std::fprintf(stderr, "Options: -O      output to stdout\n");
    std::fprintf(stderr, "         -u      uncompressed BAM output\n");
    std::fprintf(stderr, "         -l INT  compression level [%d]\n", 1);
    std::fprintf(stderr, "         -n INT  number of temporary files [%d]\n", o.n_files);
    std::fprintf(stderr, "\n");
    return 1;
}

}  // namespace

int main_bamshuf(int argc, char* argv[])
{
    bamshuf_options o;
    bool uncompressed = false;
    int c;
    // With glibc, 0 makes getopt start afresh, which matters when it has already run in this
    // process.
    optind = 0;
    // -c is the usage's name of the level and does what -l does.
    while ((c = getopt(argc, argv, "n:l:c:uO")) >= 0) {
        switch (c) {
        case 'n':
            if (cmdopt_int("bamshuf", "-n", optarg, &o.n_files) != 0) return 1;
            break;
        case 'l':
        case 'c':
            if (cmdopt_int("bamshuf", c == 'l' ? "-l" : "-c", optarg, &o.level) != 0) return 1;
            break;
        case 'u': uncompressed = true; break;
        case 'O': o.to_stdout = 1; break;
        case '?': return bamshuf_usage(o);  // an unknown option or a missing argument, after getopt's line
        default: break;
        }
    }
    if (uncompressed) o.level = 0;  // wins over -l, given before or after it
    if (argc - optind < 2) return bamshuf_usage(o);
    o.in = argv[optind];
    o.prefix = argv[optind + 1];
    return bamshuf_run(&o) == 0 ? 0 : 1;
}
