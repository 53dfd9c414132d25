// The user's folders and the local time, as this platform names them.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace qz::platform {

// The user's roaming application-data folder, or nothing when the platform
// cannot name one. On Linux: $XDG_CONFIG_HOME, else $HOME/.config; on
// Windows the known folder RoamingAppData (%APPDATA%).
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data_dir();

// The user's home folder, or nothing when the platform cannot name one. On
// Linux: $HOME, else the password database's entry; on Windows the known
// folder Profile.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The value of the environment variable `name` as UTF-8, or nothing when it
// is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

// The calendar time of `t` in the local time zone.
[[nodiscard]] std::tm local_time(std::time_t t);

}  // namespace qz::platform
