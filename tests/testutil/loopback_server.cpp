/*
 * Launches the Python server with a pipe on each of its standard input and output, and reads the
 * port from the first line it prints. The input pipe is held open for the object's lifetime as the
 * lifeline; the destructor closes it, sends SIGTERM and reaps the child.
 */
#include "testutil/loopback_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

loopback_server::loopback_server(const std::vector<std::string>& args)
{
    int out[2], in[2];
    if (pipe(out) != 0) return;
    if (pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    std::string script = std::string(CORVANE_TEST_TOOLS) + "/loopback_server.py";
    std::vector<std::string> argv_s = {"python3", script, "--stdin-lifeline", "--max-seconds", "90"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These point into argv_s, which must not change from here on.
    for (std::string& a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        // Otherwise the server itself would hold its lifeline open and never see it close.
        close(in[1]);
        close(out[0]);
        close(out[1]);
        // execv returns only on failure; the search through PATH is then tried.
        execv("/usr/bin/python3", argv.data());
        execvp("python3", argv.data());
        _exit(127);
    }
    close(in[0]);
    // After a failed fork this leaves no writer, so the read below meets end of file and port_
    // stays 0.
    close(out[1]);
    lifeline_fd_ = in[1];
    pid_ = pid;
    std::string line;
    struct pollfd pfd = {out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) == 1) {
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // Without a full line the port stays 0, so a number cut short is not taken for one.
    if (line.find('\n') != std::string::npos) port_ = std::atoi(line.c_str());
}

loopback_server::~loopback_server()
{
    if (lifeline_fd_ != -1) close(lifeline_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string loopback_server::url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}
