// Files as this platform opens, reads, writes and names them: one owned
// handle type, file facts, renames and removals. Every failure carries the
// system's error code; texts are made where they are shown.
#pragma once

#include "platform/error.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qz::platform {

// An owned native handle (a file descriptor on POSIX, a HANDLE on Windows),
// closed on every path out.
class Handle {
public:
#ifdef _WIN32
    using Native = void*;
    static inline const Native kInvalid = reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
#else
    using Native = int;
    static constexpr Native kInvalid = -1;
#endif

    Handle() = default;
    explicit Handle(Native native) : native_(native) {}
    Handle(Handle&& other) noexcept : native_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    [[nodiscard]] bool valid() const { return native_ != kInvalid; }
    [[nodiscard]] Native get() const { return native_; }
    Native release() { return std::exchange(native_, kInvalid); }
    // Closes now, with the system's answer (a failed close can mean lost data).
    OsResult<void> close();

private:
    Native native_ = kInvalid;
};

enum class FileKind { regular, directory, symlink, other, unknown };

// Which file this is on which device: two paths with the same identity lead
// to one file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// A modification time, exact to the nanosecond, for any time the file
// system can hold.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    auto operator<=>(const FileTime&) const = default;
};

struct FileInfo {
    FileKind kind = FileKind::unknown;
    std::uint64_t size = 0;
    FileId id;
    FileTime modified;
    unsigned permissions = 0;  // the mode bits 07777 (on Windows: 0444 or 0666, read-only or not)
};

// Facts about the file `path` leads to (through links).
[[nodiscard]] OsResult<FileInfo> file_info(const std::filesystem::path& path);
// Facts about what is at `path` itself: a link there is not followed.
[[nodiscard]] OsResult<FileInfo> link_info(const std::filesystem::path& path);

[[nodiscard]] OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] OsResult<void> remove_file(const std::filesystem::path& path);
// Renames `from` to `to` only while nothing is at `to`: an existing entry
// there fails the call ("already exists") and is never replaced, even by a
// race. Where the file system has no such rename, a hard link and the
// removal of the old name take its place.
[[nodiscard]] OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Sets the modification time of what is at `path` (a link itself, not
// followed) to the current time.
[[nodiscard]] OsResult<void> set_modified_now(const std::filesystem::path& path);

enum class Access { read, write, read_write };

struct OpenOptions {
    Access access = Access::read;
    bool create = false;     // create the file when it is missing
    bool exclusive = false;  // with create: fail when the name exists, even as a link
    bool append = false;     // every write goes to the end
    // Opening does not wait (a FIFO with no other side); reads and writes of
    // regular files are not affected.
    bool non_blocking = false;
    unsigned mode = 0600;    // permissions of a created file, before the umask (POSIX only)
};

// An open file. Reads and writes retry interrupted and short calls.
class File {
public:
    File() = default;
    [[nodiscard]] static OsResult<File> open(const std::filesystem::path& path, const OpenOptions& options = {});
    // A new file in `folder`, open for reading and writing, that no other
    // program can open by a name and that is gone once it is closed or the
    // process ends, however it ends: work files of patient data leave
    // nothing behind.
    [[nodiscard]] static OsResult<File> create_anonymous(const std::filesystem::path& folder);

    [[nodiscard]] bool is_open() const { return handle_.valid(); }
    [[nodiscard]] OsResult<FileInfo> info() const;
    // Up to `buffer.size()` bytes from the current position; 0 at the end.
    [[nodiscard]] OsResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // Fills `buffer` from `offset`; fewer bytes only at the end of the file.
    [[nodiscard]] OsResult<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const;
    [[nodiscard]] OsResult<void> write_all(std::string_view data);
    [[nodiscard]] OsResult<void> truncate(std::uint64_t size);
    // On Windows only the owner's write bit counts: without it the file is read-only.
    [[nodiscard]] OsResult<void> set_permissions(unsigned mode);
    // Only the owner may read or change the file from now on (the mode 0600;
    // on Windows an access list of the current user alone, not inherited).
    [[nodiscard]] OsResult<void> restrict_to_owner();
    // Data and facts on the disk.
    [[nodiscard]] OsResult<void> sync();
    // Data on the disk (and the facts needed to read it back).
    [[nodiscard]] OsResult<void> sync_data();
    // Takes the file's lock for this handle alone when no other handle, in
    // this process or another, holds it: true when taken, false when held
    // elsewhere. Released when this handle is closed.
    [[nodiscard]] OsResult<bool> try_lock();
    [[nodiscard]] OsResult<void> close() { return handle_.close(); }

    // Copies the rest of `from` to this file: in the kernel where the file
    // systems allow it, else through a buffer. The error is that of the
    // failed step, so a full disk reads as such.
    [[nodiscard]] OsResult<void> copy_from(File& from);

private:
    friend class Dir;  // opens files relative to itself
    explicit File(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
};

// The file's bytes, read in large pieces. Anything but a regular file fails
// ("Is a directory", "Invalid argument") without being read.
[[nodiscard]] OsResult<std::string> read_whole_file(const std::filesystem::path& path);

// The bytes the current user may still write on the file system that holds
// `folder`.
[[nodiscard]] OsResult<std::uint64_t> free_space(const std::filesystem::path& folder);

// The system's folder for temporary files ($TMPDIR, else /tmp; on Windows
// GetTempPath's answer).
[[nodiscard]] OsResult<std::filesystem::path> temp_folder();

// This process's number, for names no other process picks.
[[nodiscard]] unsigned long process_id();

}  // namespace qz::platform
