/*
 * Makes a uniquely named folder and deletes it with the object, and moves whole files in and out
 * as raw bytes. Failures to create, read or write end the program with a message on stderr.
 */
#include "testutil/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

scratch_dir::scratch_dir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
    if (!mkdtemp(&templ[0])) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = templ;
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::abort();
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well, since the stream is then already in a failed state.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}
