// What the platform tests need of the system itself: symbolic links, and
// whether they run under Wine.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qz::test {

// Whether this Windows program runs under Wine.
inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Symbolic links are made as the system makes them, or a reason why not
// (Windows may refuse them to a user without the privilege).
// Makes `link` lead to `target`; an empty answer when it worked, else why not.
inline std::string make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(target, ec);
#ifdef _WIN32
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        return "no symbolic links here (error " + std::to_string(::GetLastError()) + ")";
    }
    // Wine answers yes but makes no link.
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return {};
    if (attributes != INVALID_FILE_ATTRIBUTES) std::filesystem::remove(link, ec);
    return "no symbolic links here (none was made)";
#else
    if (folder) {
        std::filesystem::create_directory_symlink(target, link, ec);
    } else {
        std::filesystem::create_symlink(target, link, ec);
    }
    return ec ? ec.message() : std::string();
#endif
}

}  // namespace qz::test
