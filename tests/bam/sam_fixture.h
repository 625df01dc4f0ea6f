#ifndef CORVANE_TESTS_BAM_SAM_FIXTURE_H
#define CORVANE_TESTS_BAM_SAM_FIXTURE_H

// Helpers shared by the record, SAM and BAM tests: capturing standard error, running code that
// may end the process in a child, generating SAM with the test-data generator, and converting
// SAM text through BAM and back with the file facade.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "bam/bam.h"
#include "bam/sam.h"
#include "testutil/bam_fixture.h"
#include "testutil/cli_run.h"
#include "testutil/scratch_dir.h"

// What `fn` writes on standard error, captured in-process.
inline std::string capture_stderr(const std::function<void()>& fn)
{
    std::fflush(stderr);
    char path[] = "/tmp/corvane-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = read_file(path);
    unlink(path);
    return text;
}

struct child_result {
    int status;  // exit status, or 128 + signal
    std::string err;
};

// Runs `fn` in a forked child whose standard error is captured; the child exits with 0 when fn
// returns. Leak checking is off in the child, which is meant to end in the middle of things.
inline child_result run_child(const std::function<void()>& fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/corvane-child-XXXXXX";
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();  // the child may end inside fn, with its allocations still held
#endif
        fn();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    child_result r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(path)};
    unlink(path);
    return r;
}

// Output of the test-data generator for the given arguments.
inline std::string gen_sam(const std::vector<std::string>& args) { return generated_sam(args); }

// Copies every record from `in_path` (read with `in_mode`) to `out_path` (written with
// `out_mode`). Returns the number of records, or -1 when a file cannot be opened or a read ends
// with a truncation code.
inline long copy_records(const std::string& in_path, const char* in_mode, const std::string& out_path,
                         const char* out_mode, const char* list = nullptr)
{
    samfile* in = samopen(in_path.c_str(), in_mode, list);
    if (!in || !in->header) {
        samclose(in);
        return -1;
    }
    samfile* out = samopen(out_path.c_str(), out_mode, in->header);
    if (!out) {
        samclose(in);
        return -1;
    }
    bam1* b = bam_new1();
    long n = 0;
    int r;
    while ((r = samread(in, b)) >= 0) {
        if (samwrite(out, b) < 0) {
            n = -1;
            break;
        }
        ++n;
    }
    if (r < -1) n = -1;
    bam_free1(b);
    samclose(in);
    if (samclose(out) != 0) n = -1;
    return n;
}

// SAM text -> BAM -> SAM text (with header), through files in `dir`.
inline std::string sam_through_bam(const scratch_dir& dir, const std::string& sam_text, const char* out_mode = "wh")
{
    write_file(dir.file("in.sam"), sam_text);
    if (copy_records(dir.file("in.sam"), "r", dir.file("mid.bam"), "wb") < 0) return "<sam to bam failed>";
    if (copy_records(dir.file("mid.bam"), "rb", dir.file("out.sam"), out_mode) < 0) return "<bam to sam failed>";
    return read_file(dir.file("out.sam"));
}

#endif
