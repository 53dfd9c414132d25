#include "platform/error.hpp"

#include "platform/win32.hpp"

namespace qz::platform {
namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw-w64's headers leave out.
constexpr int kDirectoryNotSupported = 336;

}  // namespace

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring description(buffer ? buffer : L"", n);
    if (buffer) ::LocalFree(buffer);
    // Windows ends its descriptions with a line break.
    while (!description.empty() && (description.back() == L'\r' || description.back() == L'\n' || description.back() == L' ')) {
        description.pop_back();
    }
    const std::string text = description.empty() ? "Unknown error" : detail::utf8_from_wide(description);
    return text + " (os error " + std::to_string(code) + ")";
}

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

OsError OsError::last() { return {static_cast<int>(::GetLastError())}; }
OsError OsError::is_a_directory() { return {kDirectoryNotSupported}; }
OsError OsError::invalid_argument() { return {ERROR_INVALID_PARAMETER}; }
OsError OsError::too_many_links() { return {ERROR_CANT_RESOLVE_FILENAME}; }

}  // namespace qz::platform
