/*
 * Gives Windows error codes their text and their kinds for OsError, and brings standard library
 * codes over to Windows codes. Codes of the generic category are C runtime errno values and go
 * through a fixed table first. That way not_found, already_exists and access_denied test one set
 * of Windows codes, whichever way an error arrived.
 */
#include "platform/error.hpp"

#include "platform/win32.hpp"

#include <cerrno>

namespace qz::platform {
namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw-w64's headers leave out.
constexpr int kDirectoryNotSupported = 336;

// The Windows code for a C runtime errno value, as the runtime itself maps
// them the other way; ERROR_GEN_FAILURE for one without a counterpart.
int windows_code_of_errno(int value) {
    // For example EEXIST becomes ERROR_ALREADY_EXISTS, which already_exists accepts.
    switch (value) {
        case EPERM:
        case EACCES: return ERROR_ACCESS_DENIED;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EIO: return ERROR_IO_DEVICE;
        case E2BIG: return ERROR_BAD_ENVIRONMENT;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBUSY: return ERROR_BUSY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENOTDIR: return ERROR_DIRECTORY;
        case EISDIR: return kDirectoryNotSupported;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC: return ERROR_DISK_FULL;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        case ECANCELED: return ERROR_CANCELLED;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, so the pointer's address goes
// in the buffer's place and the memory is given back with LocalFree. Language 0 lets the system
// choose.
std::string os_error_description(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring description(buffer ? buffer : L"", n);
    if (buffer) ::LocalFree(buffer);
    // Windows ends its descriptions with a line break.
    while (!description.empty() && (description.back() == L'\r' || description.back() == L'\n' || description.back() == L' ')) {
        description.pop_back();
    }
    // A code the system has no text for, or one whose text is only line breaks and spaces, reads
    // as "Unknown error".
    return description.empty() ? "Unknown error" : detail::utf8_from_wide(description);
}

std::string os_error_text(int code) { return os_error_description(code) + " (os error " + std::to_string(code) + ")"; }

// Missing files, folders, drives, network paths and malformed path names all count as not found.
bool OsError::not_found() const {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME: return true;
        default: return false;
    }
}

bool OsError::already_exists() const { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
bool OsError::access_denied() const { return code == ERROR_ACCESS_DENIED || code == ERROR_PRIVILEGE_NOT_HELD; }

OsError OsError::from(const std::error_code& code) {
    // std::errc::no_such_file_or_directory arrives as ENOENT and leaves as ERROR_FILE_NOT_FOUND. A
    // value of any other category is taken as a Windows code as it is.
    if (code.category() == std::generic_category()) return {windows_code_of_errno(code.value())};
    return {code.value()};
}

OsError OsError::last() { return {static_cast<int>(::GetLastError())}; }
OsError OsError::is_a_directory() { return {kDirectoryNotSupported}; }
OsError OsError::invalid_argument() { return {ERROR_INVALID_PARAMETER}; }
OsError OsError::too_many_links() { return {ERROR_CANT_RESOLVE_FILENAME}; }

}  // namespace qz::platform
