/*
 * The constructor writes the first bytes itself, so they are in the pipe before a reader gets the
 * descriptor; a thread then waits for finish(), writes the rest and closes.
 */
#include "testutil/held_pipe.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

bool write_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w <= 0) return false;
        done += (size_t)w;
    }
    return true;
}

}  // namespace

held_pipe::held_pipe(const std::string& first, std::string then) : then_(std::move(then))
{
    if (pipe(fds_) != 0) {
        std::perror("pipe");
        std::abort();
    }
    wrote_ = write_all(fds_[1], first);
    writer_ = std::thread([this] {
        // 200 naps of 50 ms make the ten seconds; finish() is noticed after the current nap.
        for (int i = 0; i < 200 && !finished_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!finished_) gave_up_ = true;
        then_written_ = write_all(fds_[1], then_);
        close(fds_[1]);
    });
}

bool held_pipe::join()
{
    finish();
    if (writer_.joinable()) writer_.join();
    // Read after the join, when then_written_ is final.
    return wrote_ && then_written_;
}

held_pipe::~held_pipe() { join(); }
