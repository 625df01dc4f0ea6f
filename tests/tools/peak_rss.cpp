// peak_rss: runs a program and writes its peak resident memory, for tests that bound memory.
//
// usage: peak_rss OUT PROGRAM [ARG...]
//
// PROGRAM runs with this process's standard streams; once it has ended, the most memory it held
// resident (in KiB, from the kernel's account of the waited-for child) is written to the file
// OUT as one decimal number and a line break. The kernel counts a child's peak from the process
// it was forked from, so the measure is only as small as this program, which stays small: a
// test measuring through it is not charged its own memory. Exit status: PROGRAM's, 128 + the
// signal that ended it, or 127 when it could not be run.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_rss OUT PROGRAM [ARG...]\n");
        return 127;
    }
    const pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage use{};
    while (wait4(pid, &status, 0, &use) < 0)
        if (errno != EINTR) return 127;
    FILE* out = std::fopen(argv[1], "w");
    if (!out || std::fprintf(out, "%ld\n", use.ru_maxrss) < 0 || std::fclose(out) != 0) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
