/*
 * Carries out the platform's file layer on POSIX with raw descriptors. Handle owns one descriptor;
 * File wraps one Handle and does each read, write, sync and lock as a direct system call; the free
 * functions work on paths. Each failure is the errno the failed call left, read through
 * OsError::last before another call can change it. stat results from paths and from open files
 * pass through one converter, so file_info, link_info and File::info fill the same fields.
 */
#include "platform/file.hpp"
#include "platform/stat_posix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace qz::platform {

// Without the self check, a self-move would close the descriptor and then keep its number.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        if (valid()) ::close(native_);
        native_ = other.release();
    }
    return *this;
}

Handle::~Handle() {
    if (valid()) ::close(native_);
}

// The descriptor is released before close is called, so the handle is empty even when close fails
// and the destructor never closes that number again.
OsResult<void> Handle::close() {
    if (!valid()) return {};
    if (::close(release()) != 0) return std::unexpected(OsError::last());
    return {};
}

namespace detail {

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::symlink;
    return FileKind::other;
}

// Permissions keep only the 07777 bits, without the type bits. Size, device, inode and
// modification time with its nanoseconds come straight from stat.
FileInfo info_of(const struct stat& s) {
    return FileInfo{kind_of(s.st_mode),
                    static_cast<std::uint64_t>(s.st_size),
                    {static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino)},
                    {static_cast<std::int64_t>(s.st_mtim.tv_sec), static_cast<std::int64_t>(s.st_mtim.tv_nsec)},
                    static_cast<unsigned>(s.st_mode & 07777)};
}

}  // namespace detail

using detail::info_of;

OsResult<FileInfo> file_info(const std::filesystem::path& path) {
    struct stat s{};
    if (::stat(path.c_str(), &s) != 0) return std::unexpected(OsError::last());
    return info_of(s);
}

OsResult<FileInfo> link_info(const std::filesystem::path& path) {
    struct stat s{};
    if (::lstat(path.c_str(), &s) != 0) return std::unexpected(OsError::last());
    return info_of(s);
}

OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
}

// Only EINVAL, ENOSYS and EOPNOTSUPP, the answers of a kernel or file system without
// RENAME_NOREPLACE, lead to the link path. Any other failure, EEXIST included, is returned as it
// is.
OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(OsError::last());
    // A file system without the flag: a second name that cannot replace
    // anything, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
    // link fails with EEXIST when anything is at `to`, so nothing is replaced. If the old name
    // then cannot go, the error is taken first and the new name removed, leaving one name as
    // before.
    if (::unlink(from.c_str()) != 0) {
        const OsError error = OsError::last();
        (void)::unlink(to.c_str());
        return std::unexpected(error);
    }
    return {};
}

// The first entry leaves the access time alone and the second sets the modification time to now.
// AT_SYMLINK_NOFOLLOW touches a link itself.
OsResult<void> set_modified_now(const std::filesystem::path& path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError::last());
    return {};
}

namespace detail {

// O_CLOEXEC closes the descriptor in programs this process executes, and O_NOCTTY keeps an opened
// terminal from becoming the controlling one. O_EXCL is added only together with O_CREAT.
int open_flags(const OpenOptions& options) {
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (options.access) {
        case Access::read: flags |= O_RDONLY; break;
        case Access::write: flags |= O_WRONLY; break;
        case Access::read_write: flags |= O_RDWR; break;
    }
    if (options.create) flags |= O_CREAT;
    if (options.create && options.exclusive) flags |= O_EXCL;
    if (options.append) flags |= O_APPEND;
    if (options.non_blocking) flags |= O_NONBLOCK;
    return flags;
}

}  // namespace detail

OsResult<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
    const int fd = ::open(path.c_str(), detail::open_flags(options), static_cast<mode_t>(options.mode));
    if (fd < 0) return std::unexpected(OsError::last());
    return File(Handle(fd));
}

OsResult<File> File::create_anonymous(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
    // O_TMPFILE gives a file that has no name in the folder from the start.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return File(Handle(fd));
    // Only a file system without unnamed files falls back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(OsError::last());
#endif
    std::string name = (folder / ".qz-work-XXXXXX").string();
    // mkostemp replaces the six X with unique characters and creates the file with mode 0600. Its
    // name is removed at once, so only this descriptor reaches the file.
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) return std::unexpected(OsError::last());
    ::unlink(name.c_str());
    return File(Handle(named));
}

OsResult<FileInfo> File::info() const {
    struct stat s{};
    if (::fstat(handle_.get(), &s) != 0) return std::unexpected(OsError::last());
    return info_of(s);
}

OsResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        // A read cut off by a signal is repeated. Any other count, short or zero, goes back to the
        // caller as it is.
        const ssize_t n = ::read(handle_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
}

OsResult<std::size_t> File::read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // pread leaves the file position alone. The loop asks again at offset + done until the
        // buffer is full or a read returns 0.
        const ssize_t n = ::pread(handle_.get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(OsError::last());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

OsResult<void> File::write_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(handle_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

OsResult<void> File::truncate(std::uint64_t size) {
    if (::ftruncate(handle_.get(), static_cast<off_t>(size)) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> File::set_permissions(unsigned mode) {
    if (::fchmod(handle_.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> File::restrict_to_owner() { return set_permissions(0600); }

OsResult<void> File::sync() {
    if (::fsync(handle_.get()) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> File::sync_data() {
    if (::fdatasync(handle_.get()) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<bool> File::try_lock() {
    // flock locks belong to the open file description, so a second open of the same file, even in
    // this process, gets EWOULDBLOCK.
    while (::flock(handle_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
    return true;
}

OsResult<void> File::copy_from(File& from) {
    for (bool any = false;;) {
        // Up to 1 GiB moves per call, with both positions advancing, and 0 means the source is at
        // its end. The errors that mean the kernel cannot copy between these files lead to the
        // buffer only before any byte has moved; after that they are returned.
        const ssize_t n = ::copy_file_range(from.handle_.get(), nullptr, handle_.get(), nullptr,
                                            std::size_t{1} << 30, 0);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (!any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        return std::unexpected(OsError::last());
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        auto n = from.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto written = write_all({reinterpret_cast<const char*>(buffer.data()), *n}); !written) return written;
    }
}

OsResult<std::uint64_t> free_space(const std::filesystem::path& folder) {
    struct statvfs s{};
    if (::statvfs(folder.c_str(), &s) != 0) return std::unexpected(OsError::last());
    // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
    // 4,096,000.
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

OsResult<std::filesystem::path> temp_folder() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(OsError::from(error));
    return folder;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace qz::platform
