/*
 * Starts a program as a child on three pipes, feeds its input and collects both outputs in one
 * poll loop, then reaps it and folds the wait status into one number. cli_run chooses the Corvane
 * binary, may slip in a thread option, and leaves the rest to cli_run_program. The loop ends when
 * both outputs reach end of file, not when the child exits.
 */
#include "testutil/cli_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

cli_result cli_run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                           const std::string& cwd, const std::vector<std::string>& env)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The write end of the input pipe must go too: a copy left open in the child would keep it
        // from ever seeing end of file on its own input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // A folder that cannot be entered gives status 126 and a failed execve 127, which callers
        // see as ordinary exit statuses.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // putenv keeps the pointer instead of copying; the strings stay in place until execve
        // takes the environment over.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    // While the parent held a write end of either output, reading it would never reach end of
    // file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN);  // the child may stop reading its input early
    cli_result r{{}, {}, -1};
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) close(in_fd), in_fd = -1;
    // A blocking write of a large input would wait for the child to read all of it while the
    // child waits for its output to be read.
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) out_i = n, fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) err_i = n, fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) in_i = n, fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int i, int fd, std::string& dst, bool& open) {
            // A hang-up counts as readable, so that leftover bytes are fetched first and the read
            // of zero then ends the stream.
            if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0)
                dst.append(buf, static_cast<size_t>(k));
            else
                open = false;
        };
        drain(out_i, out_pipe[0], r.out, out_open);
        drain(err_i, err_pipe[0], r.err, err_open);
        if (in_i >= 0 && fds[in_i].revents) {
            bool done = !(fds[in_i].revents & POLLOUT);  // the child closed its input
            if (!done) {
                ssize_t k = write(in_fd, input.data() + written, input.size() - written);
                if (k > 0) written += static_cast<size_t>(k);
                // EAGAIN and EINTR leave the rest for a later round; another error, such as EPIPE,
                // drops the remaining input without failing the run.
                done = (k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size();
            }
            if (done) close(in_fd), in_fd = -1;
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 yields 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

cli_result cli_run(const std::vector<std::string>& args, const std::string& input, const std::string& cwd,
                   const std::vector<std::string>& env)
{
    const char* threads = std::getenv("CORVANE_TEST_THREADS");
    if (!threads || !*threads || args.empty() || (args[0] != "view" && args[0] != "sort" && args[0] != "merge"))
        return cli_run_program(CORVANE_BIN, args, input, cwd, env);
    // Only the first two characters are compared, so both "-@" and "-@4" keep the caller's own
    // choice.
    for (const std::string& a : args)
        if (a.compare(0, 2, "-@") == 0) return cli_run_program(CORVANE_BIN, args, input, cwd, env);
    // With the variable at 4, {"sort", "x.bam"} becomes {"sort", "-@", "4", "x.bam"}.
    std::vector<std::string> with = {args[0], "-@", threads};
    with.insert(with.end(), args.begin() + 1, args.end());
    return cli_run_program(CORVANE_BIN, with, input, cwd, env);
}
