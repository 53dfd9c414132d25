/*
 * Starts the tests' child processes with posix_spawn, each inheriting this process's environment
 * plus extra entries and reading standard input from /dev/null. run_process runs one to its end
 * and collects both output streams through pipes read side by side with poll. BackgroundProcess
 * keeps one running, its output piped or discarded, until wait_exit reaps it or the destructor
 * sends SIGTERM and waits. With the runner variables set, built_program writes a shell script that
 * starts the Windows executable through the runner, and program_path and program_settings_dir
 * translate paths for it.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace qz::test {
namespace {

// The pointers point into the strings of `items`, so that vector must outlive the result and stay
// unchanged; the closing null pointer ends the array as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extra_env, int out_fd, int err_fd) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    // Extra entries are appended after the inherited ones; an inherited entry of the same name is
    // not removed.
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child never waits on the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    // The pipe ends are close-on-exec, but their dup2 copies on 1 and 2 are not, so the child
    // keeps only those two.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int pid = spawn(program, args, env, out_pipe[1], err_pipe[1]);
    // Without closing the parent's write ends, read would never return 0 and the loop below would
    // never end.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // Reading both pipes together keeps a child that fills one pipe from blocking while the
        // other is read; a failing poll ends the reading with what arrived so far.
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, so a closed pipe still gets a read that returns 0; an fd of -1
            // makes poll skip that entry from then on.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     bool capture_stdout, const std::vector<std::string>& env) {
    if (!capture_stdout) {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = spawn(program, args, env, null_fd, null_fd);
        close(null_fd);
        return;
    }
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Standard error is duplicated onto itself, so it stays the test's own.
    pid_ = spawn(program, args, env, out_pipe[1], 2);
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

// One byte at a time, so nothing past the newline leaves the pipe; at end of file it returns what
// came, without the newline.
std::string BackgroundProcess::first_line() {
    std::string line;
    char c = 0;
    while (read(out_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    // Each quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '/')) text.pop_back();
    return text;
}

}  // namespace

bool programs_run_through_runner() {
    return !env_or_empty("QZ_PROGRAM_RUNNER").empty() && !env_or_empty("QZ_PROGRAM_DIR").empty();
}

// Under a runner, a small script beside the tests starts the Windows
// program. It first runs a no-op Windows program with no standard streams:
// Wine's server and services start with the first program and outlive it,
// and so they must not inherit the pipes a test reads to their end.
std::string built_program(const std::string& name) {
    // Without the runner, the program is the one built in QZ_BINARY_DIR.
    if (!programs_run_through_runner()) return std::string(QZ_BINARY_DIR) + "/" + name;
    const std::string runner = env_or_empty("QZ_PROGRAM_RUNNER");
    const std::string exe = env_or_empty("QZ_PROGRAM_DIR") + "/" + name + ".exe";
    const std::filesystem::path folder = std::filesystem::path(QZ_BINARY_DIR) / "program-runner";
    const std::filesystem::path script = folder / name;
    std::filesystem::create_directories(folder);
    // Written under a per-process name and then renamed over the script, so a test process running
    // in parallel never executes a half-written file.
    const std::filesystem::path temporary = folder / (name + "." + std::to_string(getpid()));
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "#!/bin/sh\n"
            << shell_quoted(runner) << " cmd.exe /c exit </dev/null >/dev/null 2>&1\n"
            << "exec " << shell_quoted(runner) << " " << shell_quoted(exe) << " \"$@\"\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    // Owner read, write and execute plus group read and execute; the script must be executable to
    // be started.
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec);
    std::filesystem::rename(temporary, script);
    return script.string();
}

std::string program_path(const std::filesystem::path& path) {
    if (!programs_run_through_runner()) return path.string();
    std::string out = "Z:";
    // Relative paths are first made absolute against the current directory.
    for (const char c : std::filesystem::absolute(path).string()) out += c == '/' ? '\\' : c;
    return out;
}

std::filesystem::path program_settings_dir(const std::filesystem::path& config_home) {
    if (!programs_run_through_runner()) return config_home / ".QuillmarBridge";
    // Wine answers the roaming folder from its own registry, whatever the
    // environment says; the runner tells where that is on this machine.
    static std::once_flag once;
    static std::filesystem::path roaming;
    // The query runs once per test process; if it throws, a later call tries again.
    std::call_once(once, [] {
        const std::string runner = env_or_empty("QZ_PROGRAM_RUNNER");
        (void)run_process("/bin/sh", {"-c", "\"$0\" cmd.exe /c exit </dev/null >/dev/null 2>&1", runner});
        const std::string windows = trimmed(run_process(runner, {"cmd.exe", "/c", "echo %APPDATA%"}).out);
        const std::string unix_path = trimmed(run_process(runner, {"winepath.exe", "-u", windows}).out);
        if (windows.empty() || unix_path.empty()) throw std::runtime_error("no roaming folder from " + runner);
        roaming = unix_path;
    });
    return roaming / ".QuillmarBridge";
}

// Polls every 20 ms without blocking; a reaped process clears pid_, so the destructor neither
// signals nor waits again, and a later call returns nothing.
std::optional<int> BackgroundProcess::wait_exit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        usleep(20'000);
    }
    return std::nullopt;
}

}  // namespace qz::test
