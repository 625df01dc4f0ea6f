#ifndef CORVANE_TESTS_HELD_PIPE_H
#define CORVANE_TESTS_HELD_PIPE_H

// A pipe that holds `first` when made, whose writer (a thread) keeps it open as a producer that
// has more to say would: until finish() is called, or ten seconds pass, which gave_up() then
// reports. The writer then writes `then` and closes its end. A reader that waits for bytes past
// `first` before handing out what it has makes gave_up() true. `first` must fit into the pipe.

#include <atomic>
#include <string>
#include <thread>

class held_pipe {
public:
    explicit held_pipe(const std::string& first, std::string then = "");
    ~held_pipe();  // finishes and waits for the writer
    held_pipe(const held_pipe&) = delete;
    held_pipe& operator=(const held_pipe&) = delete;

    // The read end; its owner closes it (the pipe never does).
    int read_fd() const { return fds_[0]; }
    // Lets the writer go on: it writes `then` and closes the write end.
    void finish() { finished_ = true; }
    // Whether the writer stopped waiting for finish() on its own.
    bool gave_up() const { return gave_up_; }
    // Finishes and waits until the write end is closed; false when `first` or `then` could not
    // be written whole.
    bool join();

private:
    int fds_[2] = {-1, -1};
    std::string then_;
    std::atomic<bool> finished_{false}, gave_up_{false};
    bool wrote_ = false;
    std::atomic<bool> then_written_{false};
    std::thread writer_;
};

#endif
