#ifndef CORVANE_TESTS_SCRATCH_DIR_H
#define CORVANE_TESTS_SCRATCH_DIR_H

// A fresh temporary folder for one test's scratch files, removed with everything in it when the
// object goes out of scope.

#include <string>

class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file helpers for fixtures; both abort the test program on an I/O failure.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

#endif
