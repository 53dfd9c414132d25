// Where per-user settings live on this platform.
#pragma once

#include <filesystem>
#include <optional>

namespace qz::config {

// The user's roaming application-data folder, or nothing when the platform
// cannot name one. On Linux: $XDG_CONFIG_HOME, else $HOME/.config.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data_dir();

// The user's home folder, or nothing when the platform cannot name one. On
// Linux: $HOME, else the password database's entry.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

}  // namespace qz::config
