/*
 * Carries out the platform's file layer on Windows with HANDLEs from CreateFileW, opened with
 * every share mode except for the anonymous work file. Paths pass through detail::os_path before
 * each call. Each failure carries the last Windows error, or a fixed code where a call leaves
 * none. info_of turns a handle's attributes into POSIX-like facts: a kind, a size, a volume and
 * index identity, a modification time counted from 1970, and mode bits taken from the read-only
 * attribute.
 */
#include "platform/file.hpp"

#include "platform/desktop.hpp"
#include "platform/win32.hpp"

#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qz::platform {

// The self check keeps a self-move from closing the handle it then keeps.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        if (valid()) ::CloseHandle(native_);
        native_ = other.release();
    }
    return *this;
}

Handle::~Handle() {
    if (valid()) ::CloseHandle(native_);
}

// The handle is released before CloseHandle, so a failed close leaves nothing for the destructor
// to close again.
OsResult<void> Handle::close() {
    if (!valid()) return {};
    if (!::CloseHandle(release())) return std::unexpected(OsError::last());
    return {};
}

namespace {

// Windows counts 100 ns steps from 1601-01-01; this many lie before 1970.
constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;
// Reads and writes are split into pieces a DWORD can count.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// The tick count is moved to 1970 and split so the nanoseconds stay non-negative. Division turns
// -15,000,000 ticks into -1 s and a rest of -5,000,000; the correction makes that -2 s and
// 500,000,000 ns.
FileTime time_of(const FILETIME& t) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) - kTicksTo1970;
    std::int64_t seconds = ticks / kTicksPerSecond;
    std::int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    return {seconds, rest * 100};
}

// Serves calls that report success without progress, where the last error can still be 0; then the
// given code is returned instead.
OsError error_or(OsError fallback) {
    const OsError error = OsError::last();
    return error.code != 0 ? error : fallback;
}

// Opens `path` for its facts only; the flags decide whether links are followed.
HANDLE open_for_facts(const std::filesystem::path& path, DWORD flags) {
    // Only attribute reading is asked for and all sharing is allowed, so the open does not get in
    // the way of other users of the file. FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too.
    return ::CreateFileW(detail::os_path(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

namespace detail {

// Symbolic links and mount points (junctions) count as links. Other reparse points keep their
// plain kind.
bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

OsResult<FileInfo> info_of(HANDLE handle, bool links_as_links) {
    FileInfo info;
    const DWORD type = ::GetFileType(handle);
    // Pipes and character devices have no disk facts and read as other. FILE_TYPE_UNKNOWN counts
    // as an error only when a last error is set.
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return std::unexpected(OsError::last());
        info.kind = FileKind::other;
        return info;
    }
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(handle, &facts)) return std::unexpected(OsError::last());
    info.kind = (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory : FileKind::regular;
    if (links_as_links && (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
            return std::unexpected(OsError::last());
        }
        if (is_link_tag(tag.ReparseTag)) info.kind = FileKind::symlink;
    }
    // A size is given for regular files only; folders and links read 0.
    info.size = info.kind == FileKind::regular ? (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow : 0;
    info.id = {facts.dwVolumeSerialNumber, (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow};
    info.modified = time_of(facts.ftLastWriteTime);
    // Read-only gives 0444, else 0666. Folders add 0111, which makes 0555 or 0777.
    info.permissions = (facts.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (info.kind == FileKind::directory) info.permissions |= 0111;
    return info;
}

// A true folder is refused as "is a directory", while a folder that is a reparse point is removed
// with RemoveDirectoryW. Access denied on a read-only entry clears that attribute and tries once
// more; if that fails too, the attributes are put back and the second error is returned.
OsResult<void> remove_entry(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(OsError::last());
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::unexpected(OsError::is_a_directory());
    const auto remove = [&] { return directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()); };
    if (remove()) return {};
    OsError error = OsError::last();
    if (error.code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (remove()) return {};
        error = OsError::last();
        ::SetFileAttributesW(path.c_str(), attributes);
    }
    return std::unexpected(error);
}

}  // namespace detail

OsResult<FileInfo> file_info(const std::filesystem::path& path) {
    Handle handle(open_for_facts(path, 0));
    if (!handle.valid()) return std::unexpected(OsError::last());
    return detail::info_of(handle.get(), false);
}

OsResult<FileInfo> link_info(const std::filesystem::path& path) {
    Handle handle(open_for_facts(path, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!handle.valid()) return std::unexpected(OsError::last());
    return detail::info_of(handle.get(), true);
}

// MOVEFILE_WRITE_THROUGH makes the call return only once the move is on the disk.
OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Like rename(2): the target, if any, is replaced as a whole, and the
    // renamed file keeps its own access list.
    if (!::MoveFileExW(detail::os_path(from).c_str(), detail::os_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(OsError::last());
    }
    return {};
}

OsResult<void> remove_file(const std::filesystem::path& path) { return detail::remove_entry(detail::os_path(path)); }

OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
    if (!::MoveFileExW(detail::os_path(from).c_str(), detail::os_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(OsError::last());
    }
    return {};
}

OsResult<void> set_modified_now(const std::filesystem::path& path) { return detail::set_modified_now(detail::os_path(path)); }

namespace detail {

// Only the last write time is set; the null creation and access times stay as they are.
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself.
OsResult<void> set_modified_now(const std::wstring& path) {
    // FILE_WRITE_ATTRIBUTES is granted on a read-only file too.
    Handle handle(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return std::unexpected(OsError::last());
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(handle.get(), nullptr, nullptr, &now)) return std::unexpected(OsError::last());
    return {};
}

}  // namespace detail

OsResult<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
    DWORD access = 0;
    switch (options.access) {
        case Access::read: access = GENERIC_READ; break;
        case Access::write: access = GENERIC_WRITE; break;
        case Access::read_write: access = GENERIC_READ | GENERIC_WRITE; break;
    }
    // This applies to write and read_write only, and GENERIC_READ is kept when reading was asked
    // for.
    if (options.append && options.access != Access::read) {
        // Without FILE_WRITE_DATA every write goes to the end.
        access = (access & GENERIC_READ) | (FILE_GENERIC_WRITE & ~DWORD{FILE_WRITE_DATA});
    }
    // create with exclusive maps to CREATE_NEW, which fails on any existing name; create alone
    // maps to OPEN_ALWAYS, and no create to OPEN_EXISTING. options.mode plays no part here.
    DWORD disposition = OPEN_EXISTING;
    if (options.create) disposition = options.exclusive ? CREATE_NEW : OPEN_ALWAYS;
    // A file this call creates is its own; its access list may be narrowed.
    if (options.create && options.exclusive) access |= READ_CONTROL | WRITE_DAC;
    const std::wstring native = detail::os_path(path);
    HANDLE h = ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // ERROR_ACCESS_DENIED becomes "is a directory" only when the path is a folder. Any other
    // error, or a failed attribute lookup, keeps the original code.
    if (h == INVALID_HANDLE_VALUE) {
        OsError error = OsError::last();
        // A folder cannot be opened as a file; say so as POSIX would on reading it.
        if (error.code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(native.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) error = OsError::is_a_directory();
        }
        return std::unexpected(error);
    }
    return File(Handle(h));
}

// DELETE access is what FILE_FLAG_DELETE_ON_CLOSE requires. A name collision draws a new random
// name; attempts 0 through 8 make nine tries before ERROR_FILE_EXISTS is returned.
OsResult<File> File::create_anonymous(const std::filesystem::path& folder) {
    // Shared with no one, removed by the system when the last handle closes.
    for (int attempt = 0;; ++attempt) {
        const std::wstring native =
            detail::os_path(folder / detail::wide_from_utf8(".qz-work-" + random_hex(8) + ".tmp"));
        HANDLE h = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) return File(Handle(h));
        const OsError error = OsError::last();
        if (error.code != ERROR_FILE_EXISTS || attempt >= 8) return std::unexpected(error);
    }
}

OsResult<FileInfo> File::info() const { return detail::info_of(handle_.get(), false); }

// At most kMaxPiece bytes move per call, so a larger buffer gets a short count. A pipe whose
// writer has closed reads as the end (0).
OsResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
    DWORD n = 0;
    if (!::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kMaxPiece)), &n, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return std::unexpected(OsError::last());
    }
    return n;
}

// Each piece gives its absolute offset in OVERLAPPED, split into halves: 0x100000010 gives Offset
// 0x10 and OffsetHigh 1. The end shows as ERROR_HANDLE_EOF or as 0 bytes, and both stop the loop.
OsResult<std::size_t> File::read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!::ReadFile(handle_.get(), buffer.data() + done, static_cast<DWORD>(std::min(buffer.size() - done, kMaxPiece)), &n,
                        &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(OsError::last());
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

OsResult<void> File::write_all(std::string_view data) {
    while (!data.empty()) {
        DWORD n = 0;
        if (!::WriteFile(handle_.get(), data.data(), static_cast<DWORD>(std::min(data.size(), kMaxPiece)), &n, nullptr)) {
            return std::unexpected(OsError::last());
        }
        // A write that reports success but moves no bytes would repeat for ever. It ends with the
        // last error instead, or ERROR_WRITE_FAULT when none is set.
        if (n == 0) return std::unexpected(error_or({ERROR_WRITE_FAULT}));
        data.remove_prefix(n);
    }
    return {};
}

// Sets the end of the file to exactly `size`, which cuts the file or lengthens it.
OsResult<void> File::truncate(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof end)) return std::unexpected(OsError::last());
    return {};
}

// Only the 0200 bit is read: 0644 clears the read-only attribute, 0444 sets it, and when nothing
// changes no call is made. Attributes that would be 0 become FILE_ATTRIBUTE_NORMAL, since 0 there
// means leave them unchanged.
OsResult<void> File::set_permissions(unsigned mode) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle_.get(), FileBasicInfo, &basic, sizeof basic)) return std::unexpected(OsError::last());
    DWORD attributes = basic.FileAttributes;
    if (mode & 0200) {
        attributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    } else {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (attributes == basic.FileAttributes) return {};
    // Times left at zero stay as they are.
    FILE_BASIC_INFO change{};
    change.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle_.get(), FileBasicInfo, &change, sizeof change)) return std::unexpected(OsError::last());
    return {};
}

// The first GetTokenInformation call only learns the size. A size of 0, or a failed second call,
// returns the last error, or ERROR_INVALID_PARAMETER when none is set.
OsResult<void> File::restrict_to_owner() {
    // The current user, from the process's token.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(OsError::last());
    const Handle token_owner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> user_buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user_buffer.data(), size, &size)) {
        return std::unexpected(error_or({ERROR_INVALID_PARAMETER}));
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;

    // One entry: the user may do everything; nothing is inherited from the folder.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
    // The ACL holds its header and one allowed entry sized for the user's SID.
    // PROTECTED_DACL_SECURITY_INFORMATION below keeps the folder's entries from being inherited.
    std::vector<std::byte> acl_buffer(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)) {
        return std::unexpected(OsError::last());
    }
    // SetSecurityInfo returns its error code instead of setting the last error. The handle needs
    // WRITE_DAC, which File::open asks for only on exclusive creation.
    const DWORD rc = ::SetSecurityInfo(handle_.get(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       acl, nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(OsError{static_cast<int>(rc)});
    return {};
}

OsResult<void> File::sync() {
    if (!::FlushFileBuffers(handle_.get())) return std::unexpected(OsError::last());
    return {};
}

// FlushFileBuffers has no data-only form, so both syncs do the same work.
OsResult<void> File::sync_data() { return sync(); }

// MAXDWORD as both the low and the high length, from offset 0 in the zeroed OVERLAPPED, locks the
// whole possible range. ERROR_LOCK_VIOLATION means another handle holds the lock.
OsResult<bool> File::try_lock() {
    OVERLAPPED whole{};
    if (::LockFileEx(handle_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        return true;
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
    return std::unexpected(OsError::last());
}

// No kernel copy is tried: 1 MiB pieces pass through read and write_all.
OsResult<void> File::copy_from(File& from) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        auto n = from.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto written = write_all({reinterpret_cast<const char*>(buffer.data()), *n}); !written) return written;
    }
}

OsResult<std::uint64_t> free_space(const std::filesystem::path& folder) {
    // The call wants a folder; one named with a trailing "\\" is one in every form.
    std::wstring native = detail::os_path(folder);
    if (native.empty() || native.back() != L'\\') native += L'\\';
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(native.c_str(), &available, nullptr, nullptr)) return std::unexpected(OsError::last());
    // This counts the bytes open to the calling user, which quotas can make fewer than the
    // volume's free bytes.
    return available.QuadPart;
}

OsResult<std::filesystem::path> temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    // 0 is a failure, and a result above MAX_PATH + 1 means the path did not fit the buffer.
    if (n == 0 || n > MAX_PATH + 1) return std::unexpected(OsError::last());
    return std::filesystem::path(std::wstring(buffer, n));
}

unsigned long process_id() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

}  // namespace qz::platform
