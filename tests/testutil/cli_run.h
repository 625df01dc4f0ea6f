#ifndef CORVANE_TESTS_CLI_RUN_H
#define CORVANE_TESTS_CLI_RUN_H

// Runs the built Corvane executable (or any program) as a child process and captures what it
// writes and how it ends, for end-to-end tests.

#include <string>
#include <vector>

struct cli_result {
    std::string out;  // standard output
    std::string err;  // standard error
    int status;       // exit status, or 128 + signal number when killed by a signal
};

// Runs `program` with `args` (argv[1..]), feeding `input` on standard input, in `cwd` when it is
// not empty. Extra environment entries "NAME=value" are added to the inherited environment.
cli_result cli_run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = std::string(), const std::string& cwd = std::string(),
                           const std::vector<std::string>& env = {});

// The same for the Corvane executable under test. With CORVANE_TEST_THREADS set in the
// environment, a view, sort or merge run without -@ gets "-@ <value>" after its command word, so
// that the same tests also run those commands with threads.
cli_result cli_run(const std::vector<std::string>& args, const std::string& input = std::string(),
                   const std::string& cwd = std::string(), const std::vector<std::string>& env = {});

#endif
