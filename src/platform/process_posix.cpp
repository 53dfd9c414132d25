#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qz::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void use_binary_standard_output() {}

void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Read-only, also for output: a write fails with EBADF as it would
        // on the closed stream.
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            (void)::dup2(held, fd);
            (void)::close(held);
        }
    }
}

void fail_writes_to_broken_pipes() {
    // A handler that does nothing rather than SIG_IGN: an ignored signal
    // stays ignored in the programs this one starts (a link opener), a
    // handler does not survive their exec.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qz::platform
