/*
 * The Windows side of the path functions: native paths are UTF-16, so every conversion goes
 * through MultiByteToWideChar or WideCharToMultiByte. Each conversion first asks for the needed
 * length with a null buffer and then fills a buffer of exactly that size. os_path and
 * absolute_path both rest on full_path_name, the system's own resolution against the current
 * folder. os_path additionally prefixes "\\?\" to long paths, while is_absolute_path converts to
 * UTF-8 and reuses the shared text rules.
 */
#include "platform/paths.hpp"

#include "platform/win32.hpp"

#include <optional>

namespace qz::platform {

namespace detail {

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // With a null buffer the call returns the UTF-16 length; invalid UTF-8 is not refused here, as
    // it would be with MB_ERR_INVALID_CHARS.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// The system's full reading of `given` (GetFullPathNameW), if it gives one.
std::optional<std::wstring> full_path_name(const std::wstring& given) {
    // With a zero-size buffer GetFullPathNameW returns the size needed, terminating null included;
    // 0 means it failed.
    DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
    // On success the second call returns the length without the null, so a result at or above the
    // buffer size asks for more room than was given and counts as no answer.
    if (n == 0 || n >= full.size()) return std::nullopt;
    // Drops the room that was reserved for the terminating null.
    full.resize(n);
    return full;
}

}  // namespace

std::wstring os_path(const std::filesystem::path& path) {
    // Room for a file name of 8.3 within MAX_PATH, as folder calls demand.
    constexpr std::size_t kShortEnough = MAX_PATH - 12;
    const std::wstring& given = path.native();
    // Short or already prefixed paths pass as given: a 100-character path stays as it is, since
    // 100 < MAX_PATH - 12 = 248.
    if (given.size() < kShortEnough || given.starts_with(LR"(\\?\)")) return given;
    auto resolved = full_path_name(given);
    // A path the system cannot resolve is passed on unchanged.
    if (!resolved) return given;
    const std::wstring& full = *resolved;
    if (full.starts_with(LR"(\\.\)")) return full;  // a device
    // "\\server\share\x" becomes "\\?\UNC\server\share\x": the two leading backslashes are
    // replaced, not kept.
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    // The "\\?\" prefix turns off the system's own parsing of "." and "..", which is why the path
    // is made full first.
    return LR"(\\?\)" + full;
}

}  // namespace detail

// Windows names files in UTF-16; "\" and "/" both separate, and drive
// letters and UNC names keep their meaning.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(detail::wide_from_utf8(text)); }

std::filesystem::path path_from_name_bytes(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    UINT code_page = CP_UTF8;
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail with 0, and that failure selects the ANSI code
    // page for the real conversion.
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (n <= 0) {
        code_page = CP_ACP;
        n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(code_page, 0, bytes.data(), size, out.data(), n);
    return std::filesystem::path(std::move(out));
}

std::string utf8_from_path(const std::filesystem::path& path) { return detail::utf8_from_wide(path.native()); }

std::optional<std::string> utf8_if_valid(const std::filesystem::path& name) {
    const std::wstring& wide = name.native();
    // An empty name is valid text and gives an empty string, not nothing.
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the size query, and that failure
    // becomes nothing.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

bool is_absolute_path(const std::filesystem::path& path) {
    // UNC names count as absolute here because the text rules treat two leading separators as
    // absolute.
    return is_absolute_path_text(utf8_from_path(path), PathRules::windows);
}

// The system's own reading of the path, which knows UNC names; the
// standard library would make "\\server\share" "C:\server\share".
std::filesystem::path absolute_path(const std::filesystem::path& path) {
    if (path.empty()) return path;
    auto full = detail::full_path_name(path.native());
    // When the system gives no full path, the input comes back unchanged and may still be
    // relative.
    return full ? std::filesystem::path(std::move(*full)) : path;
}

}  // namespace qz::platform
