#include "config/protected_folders.hpp"

#include "config/config_store.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <filesystem>

namespace qz::config {
namespace {

namespace fs = std::filesystem;

// A folder as the file system identifies it; nothing for anything else.
std::optional<platform::FileId> identity(const fs::path& path) {
    const auto info = platform::file_info(path);
    if (!info || info->kind != platform::FileKind::directory) return std::nullopt;
    return info->id;
}

std::string quoted(const std::string& dir) {
    return "\"" + dir + "\"";
}

}  // namespace

std::optional<std::string> cleanup_refusal(const std::string& dir) {
    const fs::path folder = platform::path_from_utf8(dir);
    const auto self = identity(folder);
    if (!self) return std::nullopt;

    // A root is its own parent; a mounted drive's root lies on another
    // device than its parent.
    const auto parent = identity(folder / "..");
    if (!parent || *parent == *self || parent->device != self->device) {
        return quoted(dir) + " ist das Wurzelverzeichnis eines Laufwerks";
    }
    if (const auto home = platform::home_dir(); home && identity(*home) == self) {
        return quoted(dir) + " ist das Benutzerverzeichnis";
    }
    std::error_code ec;
    fs::path settings = platform::absolute_path(settings_folder());
    // Links resolved where the standard library can. It reads a folder
    // redirected to a server (\\server\share\...) as one on the current
    // drive, so its answer counts only when the root stays the same.
    if (auto real = fs::weakly_canonical(settings, ec); !ec && real.root_name() == settings.root_name()) {
        settings = std::move(real);
    }
    if (identity(settings) == self) return quoted(dir) + " ist der Einstellungsordner";
    for (fs::path holder = settings.parent_path();; holder = holder.parent_path()) {
        if (identity(holder) == self) return quoted(dir) + " enthält den Einstellungsordner";
        if (holder == holder.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace qz::config
