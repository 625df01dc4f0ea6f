#ifndef CORVANE_TESTS_COMMANDS_SAM_VIEW_FIXTURE_H
#define CORVANE_TESTS_COMMANDS_SAM_VIEW_FIXTURE_H

// Helpers for the view, import and bam2fq tests: SAM text taken apart field by field (so that
// the tests judge records without the library under test), the test-data generator's output
// with some read groups removed or changed, and in-process runs of the view command.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bam/sam_fixture.h"
#include "commands/sam_view.h"
#include "testutil/sam_text.h"

// The record lines, each followed by a line break.
inline std::string join_lines(const std::vector<sam_rec>& recs, const std::function<bool(const sam_rec&)>& keep)
{
    std::string s;
    for (const sam_rec& r : recs)
        if (keep(r)) s += r.line + "\n";
    return s;
}

// The summed lengths of the CIGAR operations whose letters are in `ops`.
inline int64_t cigar_sum(const std::string& cigar, const std::string& ops)
{
    int64_t n = 0, v = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
        } else {
            if (ops.find(c) != std::string::npos) n += v;
            v = 0;
        }
    }
    return n;
}
// Reference span: M, D, N, = and X.
inline int64_t cigar_ref_span(const std::string& cigar) { return cigar_sum(cigar, "MDN=X"); }
// Query length counting hard clips: M, I, S, =, X and H.
inline int64_t cigar_qlen_with_clips(const std::string& cigar) { return cigar_sum(cigar, "MIS=XH"); }

// Generated coordinate-sorted pairs in which every fifth record has lost its RG tag and every
// seventh names the read group rg9, which no header line defines.
inline std::string view_fixture_sam(int n_records, int seed)
{
    std::string text = gen_sam({"-S", "-p", "-n", std::to_string(n_records), "-t", "basic", "-s", std::to_string(seed),
                                "-r", "3", "-L", "20000", "-c", "0.5"});
    sam_text t = split_sam(text);
    std::string out;
    for (const std::string& h : t.header) out += h + "\n";
    for (size_t i = 0; i < t.recs.size(); ++i) {
        std::string line = t.recs[i].line;
        const size_t at = line.find("\tRG:Z:");
        if (i % 5 == 0)
            line.erase(at);
        else if (i % 7 == 0)
            line = line.substr(0, at) + "\tRG:Z:rg9";
        out += line + "\n";
    }
    return out;
}

struct view_result {
    int status;
    std::string out;  // standard output (only for runs that do not write records there)
    std::string err;
};

// Runs the view command in-process. Records must go to a -o file: the command closes its
// standard output when it writes SAM there.
inline view_result run_view(const std::vector<std::string>& args)
{
    std::vector<std::string> a = args;
    a.insert(a.begin(), "view");
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    view_result r{0, "", ""};
    std::fflush(stdout);
    char path[] = "/tmp/corvane-stdout-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    r.err = capture_stderr([&] { r.status = main_samview((int)a.size(), argv.data()); });
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    r.out = read_file(path);
    unlink(path);
    return r;
}

#endif
