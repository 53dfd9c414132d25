// The folders of the stored settings as the file commands of files/ take
// them: what a clean-up keeps out of, and where the program's own work
// files lie.
#pragma once

#include "files/file_transfer.hpp"
#include "files/leftovers.hpp"

#include <expected>
#include <string>

namespace qz::config {

// The settings folder, and the download and temporary folders read from
// the settings file when a clean-up asks for them (its text when the file
// cannot be read).
[[nodiscard]] files::CleanupGuard cleanup_guard();

// The download folder, the DLX work folder below the temporary folder (else
// below the download folder) and the settings folder; fails with
// "Einstellungen nicht lesbar: " and the reason.
[[nodiscard]] std::expected<files::WorkFolders, std::string> work_folders();

}  // namespace qz::config
