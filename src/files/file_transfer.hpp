// Copying and moving files into directories, and age-based clean-up.
#pragma once

#include "platform/paths.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qz::files {

// The last named component of a path ("a/b/" gives "b"; "/", "" and a path
// ending in ".." give nothing), read by `rules` (C:\x\y.dcm gives y.dcm
// under Windows rules); nothing when it is no safe file name there.
[[nodiscard]] std::optional<std::string> last_component(std::string_view path,
                                                        platform::PathRules rules = platform::kNativeRules);

// Copies `src` to `dest_dir`/{name of src}, creating `dest_dir` with its
// parents and replacing a file of that name. The copy is written beside the
// target first and renamed over it, so the target is never half written.
[[nodiscard]] std::expected<std::string, std::string> copy_file_to_dir(const std::string& src,
                                                                       const std::string& dest_dir);

// Renames `src` into `dest_dir`; when that fails (another file system), copies
// it and deletes the source, ignoring a failed delete.
[[nodiscard]] std::expected<std::string, std::string> move_to_dir(const std::string& src,
                                                                  const std::string& dest_dir);

// Deletes every file below `dir` last modified strictly before now − days,
// then every directory that this leaves empty; returns how many files went.
[[nodiscard]] std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir,
                                                                          std::uint32_t days);

// The same with the current time given, for tests.
[[nodiscard]] std::expected<std::uint32_t, std::string> cleanup_old_files_at(
    const std::string& dir, std::uint32_t days, std::chrono::system_clock::time_point now);

}  // namespace qz::files
