// Whole-file reads and complete writes with the OS error text on failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qz {

// An owned file descriptor, closed on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The file's bytes, read in large pieces; "{description} (os error N)" on failure.
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace qz
