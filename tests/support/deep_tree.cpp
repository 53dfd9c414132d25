#include "support/deep_tree.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qz::test {

std::expected<std::filesystem::path, std::string> make_deep_tree(
    const std::filesystem::path& root, int levels, const std::vector<std::pair<std::string, std::string>>& files) {
    const auto failed = [](const char* what) { return std::unexpected(std::string(what) + ": " + std::strerror(errno)); };
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("open");
    std::string path = root.string();
    for (int i = 0; i < levels; ++i) {
        if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST) return ::close(fd), failed("mkdirat");
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return failed("openat");
        fd = next;
        path += "/d";
    }
    for (const auto& [name, content] : files) {
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0) return ::close(fd), failed("openat file");
        const bool written = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(file);
        if (!written) return ::close(fd), failed("write");
    }
    ::close(fd);
    return std::filesystem::path(path);
}

// GNU rm walks through open folders (fts), at any depth.
bool remove_deep_tree(const std::filesystem::path& root) {
    return run_process("/bin/rm", {"-rf", root.string()}).exit_code == 0;
}

}  // namespace qz::test
