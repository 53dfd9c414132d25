// Runs one of the program's executables and captures what it prints.
#pragma once

#include <filesystem>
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

// The programs under test are those built next to the tests; with
// QZ_PROGRAM_DIR and QZ_PROGRAM_RUNNER set, they are the Windows programs in
// that folder, run through the runner (scripts/wine-run).
[[nodiscard]] bool programs_run_through_runner();

// A command that starts program `name` (arguments follow it as usual).
[[nodiscard]] std::string built_program(const std::string& name);

// A path of this machine as the program under test names it: unchanged, or
// under Wine on drive Z: ("/tmp/a b" becomes "Z:\tmp\a b").
[[nodiscard]] std::string program_path(const std::filesystem::path& path);

// The folder the program under test keeps its settings in, when it was
// started with XDG_CONFIG_HOME=`config_home`: that folder's .QuillmarBridge,
// or under Wine the Wine user's roaming application data's.
[[nodiscard]] std::filesystem::path program_settings_dir(const std::filesystem::path& config_home);

}  // namespace qz::test
