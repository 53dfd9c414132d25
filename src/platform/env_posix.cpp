/*
 * Finds the user's home and configuration folders on POSIX systems, and reads environment values
 * and local time there. A path from the environment counts only when it is absolute; an unset or
 * relative one falls through to the next source, and a lookup that finds nothing gives an empty
 * optional.
 */
#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qz::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

// HOME wins when it is absolute. Otherwise the password entry of the real user id is read into a
// 16 KiB buffer; a failed lookup, no entry or a relative folder gives nothing.
std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    // The XDG base-directory lookup; a relative value is invalid there and ignored.
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
    if (auto home = home_dir()) return *home / ".config";
    return std::nullopt;
}

// A variable that is set but empty gives an empty string, not nothing.
std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

}  // namespace qz::platform
