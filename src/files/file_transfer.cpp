#include "files/file_transfer.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "config/protected_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace qz::files {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::string path_text(const fs::path& p) { return to_utf8_lossy(p.native()); }

std::expected<void, std::string> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return {};
}

// True when both paths name the same existing file.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Copies the bytes of `in` to `out`: in the kernel where the file systems
// allow it, else through a buffer. The error is that of the failed step, so
// a full disk reads as such.
std::expected<void, std::string> copy_bytes(int in, int out) {
    bool in_kernel = true;
    for (bool any = false;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (!any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            in_kernel = false;
            break;
        }
        return std::unexpected(os_error_text(errno));
    }
    if (!in_kernel) {
        std::vector<char> buffer(std::size_t{1} << 20);
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error_text(errno));
            if (n == 0) break;
            if (auto written = write_all(out, {buffer.data(), static_cast<std::size_t>(n)}); !written) {
                return written;
            }
        }
    }
    return {};
}

// Copies through a temporary file beside the target and renames it over the
// target, so a failed copy leaves no partial file under the target's name.
// The temporary name is short, so any name the folder can hold fits.
std::expected<void, std::string> copy_replacing(const fs::path& src, const fs::path& target) {
    // Only a regular file is copied; anything else is not even opened (a
    // FIFO would release its writer). Non-blocking, should it be swapped
    // for one meanwhile.
    struct stat info{};
    if (::stat(src.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(os_error_text(EINVAL));
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) return std::unexpected(os_error_text(errno));
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return std::unexpected(os_error_text(EINVAL));
    }

    static std::atomic<unsigned> counter{0};
    fs::path temp;
    int out = -1;
    for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
        temp = target.parent_path() /
               (".qz-part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return std::unexpected(os_error_text(code));
    }

    auto result = copy_bytes(in, out);
    ::close(in);
    if (result && ::fchmod(out, info.st_mode & 07777) != 0) result = std::unexpected(os_error_text(errno));
    if (::close(out) != 0 && result) result = std::unexpected(os_error_text(errno));
    if (result && ::rename(temp.c_str(), target.c_str()) != 0) result = std::unexpected(os_error_text(errno));
    if (!result) ::unlink(temp.c_str());
    return result;
}

struct Placement {
    fs::path target;
    bool already_there = false;
};

// Steps shared by copy and move: the name, the directory, the target.
std::expected<Placement, std::string> place(const std::string& src, const std::string& destDir,
                                            std::string_view bad_name_text) {
    const auto name = last_component(src);
    if (!name) return std::unexpected(std::string(bad_name_text));
    const fs::path dir(destDir);
    if (auto made = create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
    Placement p{dir / *name};
    // A file that already lies in `destDir` stays as it is.
    p.already_there = same_file(src, p.target);
    return p;
}

}  // namespace

std::optional<std::string> last_component(std::string_view path) {
    std::string_view last;
    bool ends_in_parent = false;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
        ends_in_parent = part == "..";
    }
    if (last.empty() || ends_in_parent || !is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

std::expected<std::string, std::string> copy_file_to_dir(const std::string& src,
                                                         const std::string& destDir) {
    auto placed = place(src, destDir, "Invalid filename");
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!placed->already_there) {
        if (auto copied = copy_replacing(src, placed->target); !copied) {
            return std::unexpected(std::move(copied.error()));
        }
    }
    return path_text(placed->target);
}

std::expected<std::string, std::string> move_to_dir(const std::string& src,
                                                    const std::string& destDir) {
    auto placed = place(src, destDir, "Ungültiger Dateiname");
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (placed->already_there) return path_text(placed->target);
    if (::rename(src.c_str(), placed->target.c_str()) == 0) return path_text(placed->target);
    if (auto copied = copy_replacing(src, placed->target); !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    // The copy is complete; a source on a read-only medium simply stays.
    ::unlink(src.c_str());
    return path_text(placed->target);
}

namespace {

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Cleans the directory open as `dir_fd` (and closes it). Works relative to
// open descriptors and never follows a link, so nothing outside the tree is
// reached even when a folder is swapped for a link meanwhile.
std::uint64_t clean(int dir_fd, const timespec& cutoff) {
    DIR* stream = ::fdopendir(dir_fd);
    if (!stream) {
        ::close(dir_fd);
        return 0;
    }
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(dir_fd, entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            count += clean(child, cutoff);
            ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);  // only succeeds when empty
        } else if (earlier(info.st_mtim, cutoff)) {
            if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++count;
        }
    }
    ::closedir(stream);
    return count;
}

}  // namespace

std::expected<std::uint32_t, std::string> cleanup_old_files_at(
    const std::string& dir, std::uint32_t days, std::chrono::system_clock::time_point now) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;

    // A root, the home folder or a folder holding the settings is never
    // cleaned, whatever the settings say.
    if (auto refused = config::cleanup_refusal(dir)) {
        ::close(dir_fd);
        return std::unexpected("Bereinigung verweigert: " + *refused);
    }

    // The cut-off must be an instant the clock can represent. Up to 2^32
    // days back, in ticks, need more than 64 bits, so the room left below
    // `now` is compared first, in seconds (unsigned differences of two
    // 64-bit values are exact).
    using namespace std::chrono;
    using Rep = system_clock::duration::rep;
    const auto seconds_back = static_cast<std::uint64_t>(days) * kSecondsPerDay;
    const auto ticks_per_second =
        static_cast<std::uint64_t>(duration_cast<system_clock::duration>(1s).count());
    const Rep now_ticks = now.time_since_epoch().count();
    const std::uint64_t room = static_cast<std::uint64_t>(now_ticks) -
                               static_cast<std::uint64_t>(system_clock::time_point::min().time_since_epoch().count());
    if (seconds_back > room / ticks_per_second || seconds_back * ticks_per_second > room) {
        ::close(dir_fd);
        return std::unexpected("Zeitberechnung fehlgeschlagen");
    }
    const auto since_epoch = system_clock::duration(
        static_cast<Rep>(static_cast<std::uint64_t>(now_ticks) - seconds_back * ticks_per_second));
    const auto whole = floor<seconds>(since_epoch);
    const timespec cutoff{static_cast<time_t>(whole.count()),
                          static_cast<long>(duration_cast<nanoseconds>(since_epoch - whole).count())};

    const std::uint64_t count = clean(dir_fd, cutoff);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir,
                                                            std::uint32_t days) {
    return cleanup_old_files_at(dir, days, std::chrono::system_clock::now());
}

}  // namespace qz::files
