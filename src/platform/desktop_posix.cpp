/*
 * Carries out the desktop functions on POSIX systems. Browsers are found on PATH and started by
 * fork and exec, with exec failures reported back over a pipe; a started process is watched with
 * non-blocking waitpid calls. Random bytes come from getrandom, there is no folder dialog,
 * messages go to standard error, and no setup watch is given.
 */
#include "platform/desktop.hpp"

#include "platform/env.hpp"
#include "platform/error.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

class PosixProcess final : public BrowserProcess {
public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}
    // A detached thread blocks in waitpid for a child not yet seen to end, so that it is reaped
    // once it exits instead of staying a zombie.
    ~PosixProcess() override {
        // Reaped later by no one: a process still running is left to itself.
        if (!ended_) std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
    }

    // The first ended result is cached, because waitpid cannot report a child it has already
    // reaped. An ECHILD failure is also taken as ended.
    bool ended() override {
        if (ended_) return true;
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_ || (got < 0 && errno == ECHILD)) ended_ = true;
        return ended_;
    }

private:
    pid_t pid_;
    bool ended_ = false;
};

// Starts `argv[0]` (searched on PATH) with none of this program's descriptors
// but the standard three, so that a browser outliving the program holds
// neither its listening socket nor its files.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pipe is close-on-exec. A successful exec closes the child's write end and the parent
    // reads end of file. A failed exec writes its errno, so the parent reads a full int only on
    // failure.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(OsError::last().text());
    const pid_t pid = ::fork();
    if (pid < 0) {
        const OsError error = OsError::last();
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(error.text());
    }
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int keep = report[1];
        // Closes every descriptor from 3 up except the pipe's write end, for example 3 and 4, then
        // 6 onward, when that end is 5. The first range is skipped when the write end is 3 itself.
        if (keep > 3) ::syscall(SYS_close_range, 3, keep - 1, 0);
        ::syscall(SYS_close_range, keep + 1, ~0U, 0);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        (void)!::write(keep, &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(os_error_text(error));
    }
    return pid;
}

// Empty PATH entries are skipped, and the first folder holding an executable of that name wins.
// With PATH "/usr/bin::/bin", /usr/bin/name is tried, then /bin/name.
std::optional<fs::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so it is called until all are filled. An
    // interrupted call is retried, and any other failure ends the program.
    while (filled < raw.size()) {
        const ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("fatal: no secure random source");
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string hex;
    // Each byte becomes two digits, high half first, so 0xa7 gives "a7" and the result is twice
    // `bytes` long.
    for (const unsigned char b : raw) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

void prepare_listener(std::uintptr_t socket) {
    // SO_REUSEADDR alone: a port left in TIME_WAIT may be taken again, one
    // another socket listens on may not (SO_REUSEPORT would allow that).
    const int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::optional<fs::path> browser_profile_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is used; an empty or relative one falls back to the home
    // folder.
    if (xdg && xdg[0] == '/') return fs::path(xdg) / "Quillmar Zuvezo" / "web";
    if (auto home = home_dir()) return *home / ".local" / "share" / "Quillmar Zuvezo" / "web";
    return std::nullopt;
}

std::optional<fs::path> find_app_browser() {
    // The list's order is the preference: the Edge names come before Chrome's, which come before
    // Chromium's.
    for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
                             "chromium", "chromium-browser"}) {
        if (auto found = on_path(name)) return found;
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<BrowserProcess>, std::string> start_program(const fs::path& program,
                                                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(pid.error());
    return std::make_unique<PosixProcess>(*pid);
}

std::expected<void, std::string> open_with_system(const std::string& url) {
    auto pid = spawn({"xdg-open", url});
    if (!pid) return std::unexpected(pid.error());
    // The handler's process is reaped by a detached thread, since no caller watches it.
    std::thread([pid = *pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

std::expected<std::optional<std::string>, std::string> choose_folder(const std::string&) {
    return std::unexpected(std::string("no folder dialog here"));
}

void show_message(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
}

// Programs on these systems are updated by their package manager, which
// does not ask them anything.
std::unique_ptr<SetupWatch> announce_to_setup() { return nullptr; }

}  // namespace qz::platform
