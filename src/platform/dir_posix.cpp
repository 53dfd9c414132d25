/*
 * POSIX side of folder listing and handle-relative walking. A Dir holds one descriptor, and each
 * child operation goes through an *at call relative to it, so renames above it cannot redirect the
 * names. A listing opens a fresh descriptor, reads its identity with fstat, and hands the
 * descriptor to read_entries, whose directory stream closes it. Whole-path helpers use
 * std::filesystem or plain calls.
 */
#include "platform/dir.hpp"

#include "platform/stat_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qz::platform {
namespace {

// d_type is DT_UNKNOWN where the file system does not fill it. FIFOs, sockets and devices fall to
// other.
FileKind kind_of_listed(unsigned char type) {
    switch (type) {
        case DT_REG: return FileKind::regular;
        case DT_DIR: return FileKind::directory;
        case DT_LNK: return FileKind::symlink;
        case DT_UNKNOWN: return FileKind::unknown;
        default: return FileKind::other;
    }
}

// Reads the entries of the folder open as `fd`; the stream owns `fd`.
OsResult<std::vector<DirEntry>> read_entries(int fd) {
    // Once fdopendir succeeds, closedir closes fd; on failure fd is still ours to close.
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        const OsError error = OsError::last();
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<DirEntry> entries;
    // readdir answers the end and a failure alike; only errno tells them
    // apart, and a listing cut short is no listing.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::filesystem::path(name), kind_of_listed(entry->d_type)});
        // Cleared after each entry, so that errno after the loop speaks only for the readdir that
        // ended it.
        errno = 0;
    }
    // Taken before closedir, which may itself set errno.
    const OsError error = OsError::last();
    ::closedir(stream);
    if (error.code != 0) return std::unexpected(error);
    return entries;
}

// The listing of the folder open as `fd`, which it takes over.
OsResult<Listing> listing_of(int fd) {
    // fstat must run before read_entries, which gives fd away and closes it.
    struct stat s{};
    if (::fstat(fd, &s) != 0) {
        const OsError error = OsError::last();
        ::close(fd);
        return std::unexpected(error);
    }
    auto entries = read_entries(fd);
    if (!entries) return std::unexpected(entries.error());
    return Listing{detail::info_of(s).id, std::move(*entries)};
}

}  // namespace

OsResult<Listing> list_directory(const std::filesystem::path& path) {
    // O_DIRECTORY makes the open fail on anything that is not a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return listing_of(fd);
}

OsResult<void> make_directories(const std::filesystem::path& path) {
    std::error_code ec;
    // An existing folder leaves ec clear; a file in a folder's place sets it.
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(OsError::from(ec));
    return {};
}

OsResult<void> remove_empty_folder(const std::filesystem::path& path) {
    // rmdir refuses a folder with entries in it and a link to a folder.
    if (::rmdir(path.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<std::filesystem::path> real_path(const std::filesystem::path& path) {
    std::error_code ec;
    // canonical fails when the path does not exist.
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(OsError::from(ec));
    return real;
}

std::optional<std::filesystem::path> stored_name(const std::filesystem::path& path) {
    struct stat info{};
    // lstat lets a link, even a dangling one, count as an entry. The name is then returned as it
    // was asked, with no lookup of another spelling.
    if (!path.has_filename() || ::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return path.filename();
}

OsResult<Dir> Dir::open(const std::filesystem::path& path) {
    // Without O_NOFOLLOW, a link at `path` is followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return Dir(Handle(fd));
}

OsResult<Dir> Dir::open_child(const std::filesystem::path& name) const {
    // O_NOFOLLOW makes a link in place of the child fail instead of being followed.
    const int fd = ::openat(handle_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return Dir(Handle(fd));
}

OsResult<std::vector<std::filesystem::path>> Dir::names() const {
    // A handle of its own: the listing stream takes it over.
    const int fd = ::openat(handle_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    auto entries = read_entries(fd);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::filesystem::path> names;
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
}

OsResult<FileInfo> Dir::child_info(const std::filesystem::path& name) const {
    struct stat s{};
    if (::fstatat(handle_.get(), name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError::last());
    return detail::info_of(s);
}

OsResult<void> Dir::remove_child_file(const std::filesystem::path& name) const {
    // Flag 0 removes only non-folders; a folder makes the call fail.
    if (::unlinkat(handle_.get(), name.c_str(), 0) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> Dir::remove_child_dir(const std::filesystem::path& name) const {
    if (::unlinkat(handle_.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> Dir::set_child_modified_now(const std::filesystem::path& name) const {
    // The first entry leaves the access time as it is; the second sets the modification time to
    // now. AT_SYMLINK_NOFOLLOW touches a link itself.
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::utimensat(handle_.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> Dir::make_child_dir(const std::filesystem::path& name) const {
    // 0777 is reduced by the process umask.
    if (::mkdirat(handle_.get(), name.c_str(), 0777) != 0) return std::unexpected(OsError::last());
    return {};
}

OsResult<Dir> Dir::open_below(const std::filesystem::path& relative) const {
    // `relative` may have several components; links anywhere in it are followed.
    const int fd = ::openat(handle_.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return Dir(Handle(fd));
}

OsResult<FileInfo> Dir::info_below(const std::filesystem::path& relative) const {
    struct stat s{};
    // Flag 0 follows links, unlike child_info.
    if (::fstatat(handle_.get(), relative.c_str(), &s, 0) != 0) return std::unexpected(OsError::last());
    return detail::info_of(s);
}

OsResult<File> Dir::open_file_below(const std::filesystem::path& relative, const OpenOptions& options) const {
    // The mode matters only when the flags create a file.
    const int fd = ::openat(handle_.get(), relative.c_str(), detail::open_flags(options), static_cast<mode_t>(options.mode));
    if (fd < 0) return std::unexpected(OsError::last());
    return File(Handle(fd));
}

OsResult<Listing> Dir::list() const {
    // A handle of its own: the listing stream takes it over.
    const int fd = ::openat(handle_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return listing_of(fd);
}

}  // namespace qz::platform
