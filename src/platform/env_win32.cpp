/*
 * Finds the user's profile and roaming application data folders through the shell's known folders
 * on Windows, and reads environment values and local time there. Wide strings go to and from UTF-8
 * at the edges.
 */
#include "platform/env.hpp"

#include "platform/win32.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <ctime>

namespace qz::platform {
namespace {

// A failed call and an empty path both give an empty optional.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT rc = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> found;
    if (SUCCEEDED(rc) && path && path[0] != L'\0') found = std::filesystem::path(path);
    ::CoTaskMemFree(path);  // also when the call failed
    return found;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::optional<std::filesystem::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = detail::wide_from_utf8(name);
    std::wstring value(256, L'\0');
    // The buffer grows to the size the call asks for. A 300-character value first returns 301
    // against the 256 slots, the buffer becomes 301 long, and the second call returns 300, which
    // fits.
    for (;;) {
        ::SetLastError(NO_ERROR);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // Clearing the last error before the call is what tells a missing variable (nothing) from
        // one set to nothing (an empty string).
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return detail::utf8_from_wide(value);
        }
        value.resize(n);  // the size needed, with the terminating zero
    }
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return tm;
}

}  // namespace qz::platform
