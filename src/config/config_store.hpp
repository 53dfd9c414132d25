// The settings file: where it lives, loading and saving it.
#pragma once

#include "config/desktop_config.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace qz::config {

// `.QuillmarBridge/config.json` in the roaming application-data folder (the
// current directory when there is none). Creates the folder on the way; a
// failure to create it shows in the read or write that follows.
[[nodiscard]] std::filesystem::path resolve_config_path();

// A missing or uninspectable file is an all-unset record, not an error.
[[nodiscard]] std::expected<DesktopConfig, std::string> load_config(
    const std::filesystem::path& file);

// Replaces the file as a whole: the text goes to a temporary file beside it
// that is then renamed over it, so a failed save leaves the old settings. The
// file holds the portal token and is readable by its owner only.
[[nodiscard]] std::expected<void, std::string> store_config(const std::filesystem::path& file,
                                                            const DesktopConfig& config);

// The commands.
[[nodiscard]] std::expected<DesktopConfig, std::string> get_config();
[[nodiscard]] std::expected<void, std::string> save_config(const DesktopConfig& config);

}  // namespace qz::config
