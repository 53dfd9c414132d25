#include "config/protected_folders.hpp"

#include "config/app_data_dir.hpp"
#include "config/config_store.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace qz::config {
namespace {

namespace fs = std::filesystem;

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

std::string quoted(const std::string& dir) {
    return "\"" + dir + "\"";
}

}  // namespace

std::optional<std::string> cleanup_refusal(const std::string& dir) {
    const auto self = identity(dir);
    if (!self) return std::nullopt;

    // A root is its own parent; a mounted drive's root lies on another
    // device than its parent.
    const auto parent = identity(fs::path(dir) / "..");
    if (!parent || *parent == *self || parent->device != self->device) {
        return quoted(dir) + " ist das Wurzelverzeichnis eines Laufwerks";
    }
    if (const auto home = home_dir(); home && identity(*home) == self) {
        return quoted(dir) + " ist das Benutzerverzeichnis";
    }
    std::error_code ec;
    fs::path settings = fs::absolute(settings_folder(), ec);
    if (auto real = fs::weakly_canonical(settings, ec); !ec) settings = std::move(real);
    if (identity(settings) == self) return quoted(dir) + " ist der Einstellungsordner";
    for (fs::path holder = settings.parent_path();; holder = holder.parent_path()) {
        if (identity(holder) == self) return quoted(dir) + " enthält den Einstellungsordner";
        if (holder == holder.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace qz::config
