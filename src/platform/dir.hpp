// Folders: listing them, and walking a tree through open folder handles so
// that nothing outside it is reached even when a folder is swapped for a
// link meanwhile.
#pragma once

#include "platform/file.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace qz::platform {

// The longest path, in native characters, that the system takes whole;
// below that a walk names things relative to an open folder (openat-style).
// Windows takes up to 32,767 characters once a path is in its "\\?\" form.
#ifdef _WIN32
inline constexpr std::size_t kLongestWholePath = 32000;
#else
inline constexpr std::size_t kLongestWholePath = 4000;  // PATH_MAX is 4096 with its NUL
#endif

struct DirEntry {
    std::filesystem::path name;
    FileKind kind = FileKind::unknown;  // as the listing names it: unknown when it does not, a link as a link
};

struct Listing {
    FileId id;  // of the folder as opened, so one reached through a link is known as what it is
    std::vector<DirEntry> entries;  // in the order the file system lists them, without "." and ".."
};

[[nodiscard]] OsResult<Listing> list_directory(const std::filesystem::path& path);

// Creates the folder `path` with every missing folder above it; an existing
// folder is fine, a file in a folder's place is not. Past 260 characters
// too, on every Windows.
[[nodiscard]] OsResult<void> make_directories(const std::filesystem::path& path);

// Removes the folder at `path` when it is empty (not a link to one).
[[nodiscard]] OsResult<void> remove_empty_folder(const std::filesystem::path& path);

// Where the existing thing at `path` really is: absolute, every link
// followed, no "." or "..". On Windows in its plain form (C:\folder,
// \\server\share\folder), which the platform's calls take at any length.
[[nodiscard]] OsResult<std::filesystem::path> real_path(const std::filesystem::path& path);

// The name of the entry at `path` as its folder holds it: where the file
// system ignores case, the spelling the entry was made with rather than the
// one asked for. Nothing when there is no such entry. A link is not followed.
[[nodiscard]] std::optional<std::filesystem::path> stored_name(const std::filesystem::path& path);

// An open folder. Its children are named relative to it and links among
// them are never followed.
class Dir {
public:
    // Opens `path` (following links, as the user named it).
    [[nodiscard]] static OsResult<Dir> open(const std::filesystem::path& path);

    // The child folder `name`; fails when it is a link or no folder.
    [[nodiscard]] OsResult<Dir> open_child(const std::filesystem::path& name) const;
    // The names of the children, in the order the file system lists them.
    [[nodiscard]] OsResult<std::vector<std::filesystem::path>> names() const;
    // Facts about the child itself: a link is reported as a link.
    [[nodiscard]] OsResult<FileInfo> child_info(const std::filesystem::path& name) const;
    [[nodiscard]] OsResult<void> remove_child_file(const std::filesystem::path& name) const;
    // Removes the child folder only when it is empty.
    [[nodiscard]] OsResult<void> remove_child_dir(const std::filesystem::path& name) const;
    // Sets the child's modification time to the current time (a link itself).
    [[nodiscard]] OsResult<void> set_child_modified_now(const std::filesystem::path& name) const;
    // Creates the child folder; fails when the name is taken, by anything.
    [[nodiscard]] OsResult<void> make_child_dir(const std::filesystem::path& name) const;

    // What a path relative to this folder leads to, links followed as they
    // would be in a whole path: for trees deeper than a whole path can name.
    [[nodiscard]] OsResult<Dir> open_below(const std::filesystem::path& relative) const;
    [[nodiscard]] OsResult<FileInfo> info_below(const std::filesystem::path& relative) const;
    [[nodiscard]] OsResult<File> open_file_below(const std::filesystem::path& relative,
                                                 const OpenOptions& options = {}) const;
    // The folder's identity and entries, as `list_directory` gives them.
    [[nodiscard]] OsResult<Listing> list() const;

private:
    explicit Dir(Handle handle, std::filesystem::path opened_as = {})
        : handle_(std::move(handle)), opened_as_(std::move(opened_as)) {}
    Handle handle_;
    // Windows: the "\\?\" path the folder was opened by, for where the
    // system cannot name an open folder (Wine, past MAX_PATH).
    std::filesystem::path opened_as_;
};

}  // namespace qz::platform
