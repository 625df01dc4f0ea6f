#ifndef CORVANE_TESTS_LOOPBACK_SERVER_H
#define CORVANE_TESTS_LOOPBACK_SERVER_H

// Runs tests/tools/loopback_server.py (an HTTP or FTP server on 127.0.0.1 serving one folder;
// its options are documented at the top of the script) as a child process for one test.

#include <string>
#include <vector>

class loopback_server {
public:
    // Starts the server with `args` (for example {"--root", dir, "--protocol", "ftp"}) and waits
    // up to 10 seconds for its port. It is bounded in time and ends when this object does, or
    // when the test program dies. port() is 0 when it could not be started.
    explicit loopback_server(const std::vector<std::string>& args);
    ~loopback_server();
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    int port() const { return port_; }
    // "<scheme>://127.0.0.1:<port><path>"; path starts with '/'.
    std::string url(const std::string& scheme, const std::string& path) const;

private:
    int pid_ = -1;
    int port_ = 0;
    int lifeline_fd_ = -1;  // the server's standard input; it exits when this closes
};

#endif
