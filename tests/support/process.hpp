// Runs one of the program's executables and captures what it prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qz::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` and extra `env` entries ("NAME=value") to its end.
[[nodiscard]] ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {});

// A process that runs in the background until the object is destroyed.
class BackgroundProcess {
public:
    // With `capture_stdout` false, standard output goes nowhere (for chatty peers).
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      bool capture_stdout = true, const std::vector<std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // The first line the process writes on standard output.
    [[nodiscard]] std::string first_line();

    // Waits up to `limit` for the process to end by itself: its exit code
    // (-1 when it did not exit normally), or nothing when it still runs.
    [[nodiscard]] std::optional<int> wait_exit(std::chrono::seconds limit);

private:
    int pid_ = -1;
    int out_fd_ = -1;
};

// Path of an executable built next to the tests.
[[nodiscard]] std::string built_program(const std::string& name);

}  // namespace qz::test
