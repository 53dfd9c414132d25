// The one place where text from the page (UTF-8) becomes a path and back,
// and where a path or a name from outside is judged by this system's rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::platform {

// The path a UTF-8 text names.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// A name read from a file that may hold other text than UTF-8 (the file
// names a DICOMDIR lists): as UTF-8 when it is valid. Else POSIX takes the
// bytes as the name, and Windows reads them in the system's ANSI code page,
// as the byte-named file calls of the program that wrote them did.
[[nodiscard]] std::filesystem::path path_from_name_bytes(std::string_view bytes);

// The path as UTF-8; parts that are no valid text become U+FFFD.
[[nodiscard]] std::string utf8_from_path(const std::filesystem::path& path);

// The name as UTF-8 when it is valid text, else nothing.
[[nodiscard]] std::optional<std::string> utf8_if_valid(const std::filesystem::path& name);

// The rules a path is read by: POSIX ('/' only) or Windows ('/' and '\',
// drive letters, UNC names, device names).
enum class PathRules { posix, windows };

#ifdef _WIN32
inline constexpr PathRules kNativeRules = PathRules::windows;
#else
inline constexpr PathRules kNativeRules = PathRules::posix;
#endif

// Whether `c` separates the parts of a path under `rules`.
[[nodiscard]] constexpr bool is_separator(char c, PathRules rules = kNativeRules) {
    return c == '/' || (rules == PathRules::windows && c == '\\');
}

// Whether `name`, text from outside, can be exactly one file name inside a
// folder and nothing more: not empty, not "." or "..", no NUL and no
// separator; under Windows rules also no drive or stream (':'), none of
// <>"|?* or a control character, no device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, CONIN$, CONOUT$, in any case, with any extension), and
// no trailing dot or space, which Windows drops from a name.
[[nodiscard]] bool is_safe_file_name(std::string_view name, PathRules rules = kNativeRules);

// Whether a path text names its file without a current folder: "/..." on
// POSIX; "C:\...", "\\server\share\..." or "\\?\..." on Windows ("C:x" and
// "\x" depend on the current drive or its folder and count as relative).
[[nodiscard]] bool is_absolute_path_text(std::string_view text, PathRules rules = kNativeRules);

// The same judgement for a path. The standard library of the Windows build
// calls a UNC path relative; this one does not.
[[nodiscard]] bool is_absolute_path(const std::filesystem::path& path);

// The path made absolute against the current folder, "." and ".." resolved
// as written; UNC paths stay UNC paths. An empty path stays empty.
[[nodiscard]] std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace qz::platform
