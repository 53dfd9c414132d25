// What the Windows sources of the platform share: the conversion between
// UTF-8 and the system's UTF-16, and file facts from an open handle.
#pragma once

#include "platform/file.hpp"

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qz::platform::detail {

// UTF-8 as UTF-16; a malformed sequence becomes U+FFFD.
[[nodiscard]] std::wstring wide_from_utf8(std::string_view text);
// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf8_from_wide(std::wstring_view text);

// The path as the system's file calls take it. A long one (MAX_PATH and
// beyond) is made absolute and given the "\\?\" prefix, so that it works
// without the system's opt-in to long paths.
[[nodiscard]] std::wstring os_path(const std::filesystem::path& path);

// Facts about the file open as `handle`. With `links_as_links` a symbolic
// link or junction the handle was opened on (FILE_FLAG_OPEN_REPARSE_POINT)
// is reported as a link.
[[nodiscard]] OsResult<FileInfo> info_of(HANDLE handle, bool links_as_links);

// Whether a reparse tag makes the entry a link to elsewhere.
[[nodiscard]] bool is_link_tag(DWORD tag);

// Removes a file or a link (to a folder too). A read-only file is removed
// as on POSIX, where only the folder's permissions count.
[[nodiscard]] OsResult<void> remove_entry(const std::wstring& path);

// Sets the modification time of the entry at `path` (a link itself) to now.
[[nodiscard]] OsResult<void> set_modified_now(const std::wstring& path);

}  // namespace qz::platform::detail
