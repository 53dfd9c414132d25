// The program's own work files: a DLX run's folder removed when the run
// ends, and what killed runs left behind swept at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::files {

// Whether `name` has the shape of a DLX run's folder ("run-{base36}-{base36}").
[[nodiscard]] bool is_run_folder_name(std::string_view name);
// Whether `name` has the shape of one of the program's temporary files: a
// download's ".{name}.{16 hex digits}.part", a copy's or an extraction's
// ".qz-part-{pid}-{n}".
[[nodiscard]] bool is_temporary_name(std::string_view name);
// Whether `name` is a temporary of the settings file: "config.json.tmp-{pid}-{n}".
[[nodiscard]] bool is_settings_temporary_name(std::string_view name);

// The page's work folder for DLX runs, below the temporary folder of the
// settings, else below the download folder.
inline constexpr std::string_view kWorkFolderName = "dlx-tmp";

// Removes the run folder `dir` with everything in it, when it is one: a
// folder (not a link) of the run shape directly in the DLX work folder
// `work` (the same folder, however it is spelled; none means there is
// none). Nothing inside is followed through a link. A missing folder is no
// error. Returns how many files went.
[[nodiscard]] std::expected<std::uint32_t, std::string> remove_run_dir_in(
    const std::string& dir, const std::optional<std::filesystem::path>& work);

struct WorkFolders {
    std::optional<std::filesystem::path> download;  // the configured download folder
    std::optional<std::filesystem::path> work;      // the DLX work folder ("dlx-tmp")
    std::filesystem::path settings;                 // the settings folder
};

// Removes, in the program's own folders only and never through a link: run
// folders in the work folder in which nothing changed for a day (but none
// that keeps a failed study's ZIP, which had no error folder to go to), the
// temporary files of downloads and copies anywhere below the download
// folder and the settings' temporaries, untouched for an hour (younger ones
// may belong to a second instance still at work). Returns how many entries
// went (a run folder counts once).
[[nodiscard]] std::uint32_t sweep_leftovers_in(const WorkFolders& folders, std::chrono::system_clock::time_point now);

}  // namespace qz::files
