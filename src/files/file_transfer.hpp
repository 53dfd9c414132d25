// Copying and moving files into directories, and age-based clean-up.
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"
#include "files/protected_folders.hpp"
#include "platform/paths.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::files {

// The last named component of a path ("a/b/" gives "b"; "/", "" and a path
// ending in ".." give nothing), read by `rules` (C:\x\y.dcm gives y.dcm
// under Windows rules); nothing when it is no safe file name there.
[[nodiscard]] std::optional<std::string> last_component(std::string_view path,
                                                        platform::PathRules rules = platform::kNativeRules);

// Copies `src` to `dest_dir`/{name of src}, creating `dest_dir` with its
// parents. A file of that name already there is never replaced: the copy
// takes the first free name "{stem} (2){extension}", "(3)", … instead. The
// copy is written beside the target first and renamed into place, so no
// target is ever half written. Returns where the copy went; its modification
// time is the time it arrived.
[[nodiscard]] std::expected<std::string, std::string> copy_file_to_dir(const std::string& src,
                                                                       const std::string& dest_dir);

// Renames `src` into `dest_dir` under the same names as the copy, never
// replacing anything; when the rename fails (another file system), copies it
// and deletes the source, ignoring a failed delete. With `within`, a source
// whose real location (links resolved) does not lie below that folder is
// copied and left where it is. The placed file's modification time is the
// time it arrived.
[[nodiscard]] std::expected<std::string, std::string> move_to_dir(
    const std::string& src, const std::string& dest_dir, const std::optional<std::string>& within = std::nullopt);

// One file's outcome of a batch move: where it was placed, or why it was not.
struct FilePlacement {
    std::optional<std::string> path;
    std::optional<std::string> error;
};

// The outcome of a file a stop kept from being moved: it is where it was.
inline constexpr std::string_view kMoveCancelled = "Nicht verschoben: abgebrochen";

// Moves each of `files` into `dest_dir` as `move_to_dir` does, one outcome
// per file in their order: a file that cannot be moved fails alone (with the
// text `move_to_dir` would give) and the others are moved all the same. The
// job's stop is looked at before each file; once it is asked for, the files
// not yet begun stay where they are, each with `kMoveCancelled`. Before a
// file it reports {"stage":"move","done","total"}, the files settled so far,
// at most every 100 ms.
[[nodiscard]] std::vector<FilePlacement> move_files_to_dir(const std::vector<std::string>& files,
                                                           const std::string& dest_dir,
                                                           const std::optional<std::string>& within,
                                                           const common::Job& job = common::Job::none());

// What a clean-up keeps out of: the settings folder, and the folders the
// settings name, read only when the folder to clean exists (a text when the
// settings cannot be read).
struct CleanupGuard {
    std::filesystem::path settings;
    std::function<std::expected<KeptFolders, std::string>()> kept;
};

// Deletes every file below `dir` last modified strictly before now − days,
// then every directory that this leaves empty; returns how many files went.
// A file dated after now counts as arriving now: it is given the current
// time and kept. `dir` must be an absolute path, none of the folders
// `cleanup_refusal` names, and it must not be or hold the download or the
// temporary folder of the settings; without readable settings nothing is
// cleaned.
[[nodiscard]] std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir, std::uint32_t days,
                                                                          const CleanupGuard& guard);

// The same with the current time given, for tests.
[[nodiscard]] std::expected<std::uint32_t, std::string> cleanup_old_files_at(
    const std::string& dir, std::uint32_t days, const CleanupGuard& guard, std::chrono::system_clock::time_point now);

}  // namespace qz::files

template <>
struct qz::json::RecordTraits<qz::files::FilePlacement> {
    using E = qz::files::FilePlacement;
    static constexpr std::string_view name = "FilePlacement";
    static constexpr auto fields = std::tuple{field("path", &E::path), field("error", &E::error)};
};
