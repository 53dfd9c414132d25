/*
 * Wraps POSIX open, read, write and close so callers get a file's whole contents or a complete
 * write, with failures reported as os_error_text of errno. Fd closes a descriptor it still owns
 * when it is destroyed.
 */
#include "common/file_io.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qz {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string bytes;
    struct stat info{};
    // The size only presizes the buffer; reading goes on to end of file, so a file that grows, or
    // reports size zero, is still read fully.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error_text(code));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace qz
