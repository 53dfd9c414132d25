// The settings file: where it lives, loading and saving it.
#pragma once

#include "config/desktop_config.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace qz::config {

// `.QuillmarBridge` in the roaming application-data folder (the current
// directory when there is none), without creating it.
[[nodiscard]] std::filesystem::path settings_folder();

// `config.json` in the settings folder. Creates the folder on the way; a
// failure to create it shows in the read or write that follows.
[[nodiscard]] std::filesystem::path resolve_config_path();

// A missing or uninspectable file is an all-unset record, not an error.
[[nodiscard]] std::expected<DesktopConfig, std::string> load_config(
    const std::filesystem::path& file);

// Replaces the file as a whole: the text goes to a temporary file beside it
// that is then renamed over it, so a failed save leaves the old settings. The
// file holds the portal token and is readable by its owner only.
//
// - A file that the user may not write is not replaced: the save fails with
//   the system's error, as writing it would.
// - A symbolic link stays: the file it leads to is replaced, beside itself.
// - In a folder that takes no new files, a file the user may write is
//   written in place.
// - A file that cannot be loaded (not JSON, wrong types, not UTF-8) is kept
//   first as `{name}.unreadable` beside it, replacing an earlier such copy, so
//   that the settings in it can still be recovered by hand.
[[nodiscard]] std::expected<void, std::string> store_config(const std::filesystem::path& file,
                                                            const DesktopConfig& config);

// The name under which a file that cannot be loaded is kept.
inline constexpr const char* kUnreadableSuffix = ".unreadable";

// The commands. save_config also refuses a history or error folder that the
// start-up clean-up must never run in, naming the field and the folder.
[[nodiscard]] std::expected<DesktopConfig, std::string> get_config();
[[nodiscard]] std::expected<void, std::string> save_config(const DesktopConfig& config);

}  // namespace qz::config
