#include "platform/dir.hpp"

#include "platform/paths.hpp"
#include "platform/win32.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace qz::platform {
namespace {

// Folders stay open without FILE_SHARE_DELETE: while a walk holds one, no
// one can rename or remove it, nor any folder above it, so the names below
// it keep leading where they led when it was opened.
constexpr DWORD kDirShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kDirAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

OsError not_a_directory() { return {ERROR_DIRECTORY}; }

FileKind kind_of_listed(const WIN32_FIND_DATAW& data) {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && detail::is_link_tag(data.dwReserved0)) return FileKind::symlink;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    return FileKind::regular;
}

// Where the folder open as `handle` is now, as a "\\?\" path. A buffer too
// small is answered with the size needed (Windows), or with ERROR_MORE_DATA
// and no size; Wine answers so for any path past MAX_PATH, whatever the
// buffer, and there the path the folder was opened by, `opened_as`, serves
// (the folder and those above it cannot be renamed while it is open).
OsResult<std::wstring> path_of(HANDLE handle, const std::wstring& opened_as) {
    constexpr std::size_t kLongest = 32768;  // the longest path Windows names, with its NUL
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0 && ::GetLastError() == ERROR_MORE_DATA) {
            if (path.size() < kLongest) {
                path.resize(kLongest);
                continue;
            }
            if (opened_as.starts_with(LR"(\\?\)")) return opened_as;
        }
        if (n == 0) return std::unexpected(OsError::last());
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);
    }
}

// `relative` below the folder open as `handle`. A "\\?\" path is taken as
// written, so "/" must be "\\" in it.
OsResult<std::wstring> child_path(HANDLE handle, const std::wstring& opened_as, const std::filesystem::path& relative) {
    auto path = path_of(handle, opened_as);
    if (!path) return path;
    if (path->empty() || path->back() != L'\\') *path += L'\\';
    std::wstring tail = relative.native();
    std::replace(tail.begin(), tail.end(), L'/', L'\\');
    *path += tail;
    return path;
}

// The entries of the folder at `path`, without "." and "..".
OsResult<std::vector<DirEntry>> read_entries(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    std::wstring pattern = path;
    if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> entries;
    if (find == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
        return std::unexpected(OsError::last());
    }
    const std::unique_ptr<void, decltype(&::FindClose)> closer(find, ::FindClose);
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") entries.push_back({std::filesystem::path(name), kind_of_listed(data)});
    } while (::FindNextFileW(find, &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(OsError::last());
    return entries;
}

// Opens a folder; with `no_links` a link in its place is refused, not followed.
OsResult<Handle> open_folder(const std::wstring& path, bool no_links) {
    Handle handle(::CreateFileW(path.c_str(), kDirAccess, kDirShare, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | (no_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
    if (!handle.valid()) return std::unexpected(OsError::last());
    auto info = detail::info_of(handle.get(), no_links);
    if (!info) return std::unexpected(info.error());
    if (info->kind == FileKind::symlink) return std::unexpected(OsError::too_many_links());
    if (info->kind != FileKind::directory) return std::unexpected(not_a_directory());
    return handle;
}


OsResult<Listing> listing_of(HANDLE handle, const std::wstring& opened_as) {
    auto info = detail::info_of(handle, false);
    if (!info) return std::unexpected(info.error());
    auto where = path_of(handle, opened_as);
    if (!where) return std::unexpected(where.error());
    auto entries = read_entries(*where);
    if (!entries) return std::unexpected(entries.error());
    return Listing{info->id, std::move(*entries)};
}

}  // namespace

OsResult<Listing> list_directory(const std::filesystem::path& path) {
    const std::wstring native = detail::os_path(path);
    auto handle = open_folder(native, false);
    if (!handle) return std::unexpected(handle.error());
    return listing_of(handle->get(), native);
}

// Made here rather than by the standard library, whose calls take no
// "\\?\" path and so stop at 260 characters where the system has long
// paths switched off.
OsResult<void> make_directories(const std::filesystem::path& path) {
    if (path.empty()) return std::unexpected(OsError{ERROR_PATH_NOT_FOUND});
    const auto is_folder = [](DWORD attributes) {
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    // The folders that are missing, from the deepest up to the first that exists.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = absolute_path(path);; p = p.parent_path()) {
        const DWORD attributes = ::GetFileAttributesW(detail::os_path(p).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (!is_folder(attributes)) return std::unexpected(OsError{ERROR_DIRECTORY});
            break;
        }
        missing.push_back(p);
        if (!p.has_relative_path() || p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::wstring native = detail::os_path(*it);
        if (::CreateDirectoryW(native.c_str(), nullptr)) continue;
        const OsError error = OsError::last();
        // Made by someone else meanwhile: as good as made here.
        if (error.code == ERROR_ALREADY_EXISTS && is_folder(::GetFileAttributesW(native.c_str()))) continue;
        return std::unexpected(error);
    }
    return {};
}

OsResult<void> remove_empty_folder(const std::filesystem::path& path) {
    const std::wstring native = detail::os_path(path);
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(OsError::last());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::unexpected(not_a_directory());
    }
    if (!::RemoveDirectoryW(native.c_str())) return std::unexpected(OsError::last());
    return {};
}

OsResult<std::filesystem::path> real_path(const std::filesystem::path& path) {
    const std::wstring native = detail::os_path(absolute_path(path));
    // Any kind of entry, a folder too; links followed.
    Handle handle(::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return std::unexpected(OsError::last());
    auto full = path_of(handle.get(), native);
    if (!full) return std::unexpected(full.error());
    std::wstring& p = *full;
    if (p.starts_with(LR"(\\?\UNC\)")) return std::filesystem::path(LR"(\\)" + p.substr(8));
    if (p.starts_with(LR"(\\?\)")) return std::filesystem::path(p.substr(4));
    return std::filesystem::path(std::move(p));
}

std::optional<std::filesystem::path> stored_name(const std::filesystem::path& path) {
    // No name holds a wildcard, which the search would read as a pattern.
    const std::wstring name = path.filename().native();
    if (name.empty() || name.find_first_of(L"*?") != std::wstring::npos) return std::nullopt;
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(detail::os_path(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return std::nullopt;
    ::FindClose(find);
    return std::filesystem::path(data.cFileName);
}

OsResult<Dir> Dir::open(const std::filesystem::path& path) {
    std::wstring native = detail::os_path(path);
    auto handle = open_folder(native, false);
    if (!handle) return std::unexpected(handle.error());
    return Dir(std::move(*handle), std::move(native));
}

OsResult<Dir> Dir::open_child(const std::filesystem::path& name) const {
    auto path = child_path(handle_.get(), opened_as_.native(), name);
    if (!path) return std::unexpected(path.error());
    auto handle = open_folder(*path, true);
    if (!handle) return std::unexpected(handle.error());
    return Dir(std::move(*handle), std::move(*path));
}

OsResult<std::vector<std::filesystem::path>> Dir::names() const {
    auto path = path_of(handle_.get(), opened_as_.native());
    if (!path) return std::unexpected(path.error());
    auto entries = read_entries(*path);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::filesystem::path> names;
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
}

OsResult<FileInfo> Dir::child_info(const std::filesystem::path& name) const {
    auto path = child_path(handle_.get(), opened_as_.native(), name);
    if (!path) return std::unexpected(path.error());
    Handle handle(::CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return std::unexpected(OsError::last());
    return detail::info_of(handle.get(), true);
}

OsResult<void> Dir::remove_child_file(const std::filesystem::path& name) const {
    auto path = child_path(handle_.get(), opened_as_.native(), name);
    if (!path) return std::unexpected(path.error());
    return detail::remove_entry(*path);
}

OsResult<void> Dir::remove_child_dir(const std::filesystem::path& name) const {
    auto path = child_path(handle_.get(), opened_as_.native(), name);
    if (!path) return std::unexpected(path.error());
    const DWORD attributes = ::GetFileAttributesW(path->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(OsError::last());
    // A link in a folder's place is no folder of this tree.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::unexpected(not_a_directory());
    }
    if (!::RemoveDirectoryW(path->c_str())) return std::unexpected(OsError::last());
    return {};
}

OsResult<void> Dir::set_child_modified_now(const std::filesystem::path& name) const {
    auto path = child_path(handle_.get(), opened_as_.native(), name);
    if (!path) return std::unexpected(path.error());
    return detail::set_modified_now(*path);
}

OsResult<void> Dir::make_child_dir(const std::filesystem::path& name) const {
    auto path = child_path(handle_.get(), opened_as_.native(), name);
    if (!path) return std::unexpected(path.error());
    if (!::CreateDirectoryW(path->c_str(), nullptr)) return std::unexpected(OsError::last());
    return {};
}

OsResult<Dir> Dir::open_below(const std::filesystem::path& relative) const {
    auto path = child_path(handle_.get(), opened_as_.native(), relative);
    if (!path) return std::unexpected(path.error());
    auto handle = open_folder(*path, false);
    if (!handle) return std::unexpected(handle.error());
    return Dir(std::move(*handle), std::move(*path));
}

OsResult<FileInfo> Dir::info_below(const std::filesystem::path& relative) const {
    auto path = child_path(handle_.get(), opened_as_.native(), relative);
    if (!path) return std::unexpected(path.error());
    return file_info(std::filesystem::path(std::move(*path)));
}

OsResult<File> Dir::open_file_below(const std::filesystem::path& relative, const OpenOptions& options) const {
    auto path = child_path(handle_.get(), opened_as_.native(), relative);
    if (!path) return std::unexpected(path.error());
    return File::open(std::filesystem::path(std::move(*path)), options);
}

OsResult<Listing> Dir::list() const { return listing_of(handle_.get(), opened_as_.native()); }

}  // namespace qz::platform
