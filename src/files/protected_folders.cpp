#include "files/protected_folders.hpp"

#include "common/ascii.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace qz::files {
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

// The folder made absolute with its links resolved as far as it exists; a
// folder redirected to a server keeps its spelling (see cleanup_refusal).
fs::path resolved(const fs::path& folder) {
    fs::path absolute = platform::absolute_path(folder);
    std::error_code ec;
    if (auto real = fs::weakly_canonical(absolute, ec); !ec && real.root_name() == absolute.root_name()) {
        absolute = std::move(real);
    }
    return absolute.lexically_normal();
}

// The spelling two folders that do not both exist are compared by.
std::string spelling(const fs::path& folder) {
    std::string text = platform::utf8_from_path(folder);
    while (text.size() > 1 && platform::is_separator(text.back())) text.pop_back();
    if constexpr (platform::kNativeRules == platform::PathRules::windows) {
        std::ranges::replace(text, '/', '\\');
        return common::to_lower(text);
    }
    return text;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    const auto ia = identity(a);
    const auto ib = identity(b);
    if (ia && ib) return *ia == *ib;
    if (ia || ib) return false;
    return spelling(a) == spelling(b);
}

// Whether `dir` is `other` (0), holds it (1), or neither (nothing).
std::optional<int> relation(const fs::path& dir, const fs::path& other) {
    const fs::path self = resolved(dir);
    fs::path folder = resolved(other);
    if (same_folder(self, folder)) return 0;
    for (fs::path holder = folder.parent_path(); holder != folder; holder = holder.parent_path()) {
        if (same_folder(self, holder)) return 1;
        folder = holder;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> retention_refusal(const std::string& dir, const KeptFolders& kept_folders) {
    if (!platform::is_absolute_path_text(dir)) return quoted(dir) + " ist kein vollständiger Pfad";
    if (auto refused = cleanup_refusal(dir, kept_folders.settings)) return refused;
    const fs::path folder = platform::path_from_utf8(dir);
    const std::pair<const std::optional<std::string>*, const char*> kept[] = {
        {&kept_folders.download_dir, "das Downloadverzeichnis"},
        {&kept_folders.tmp_dir, "das temporäre Verzeichnis"},
    };
    for (const auto& [other, what] : kept) {
        if (!*other || (*other)->empty()) continue;
        const auto how = relation(folder, platform::path_from_utf8(**other));
        if (how == 0) return quoted(dir) + " ist " + what;
        if (how == 1) return quoted(dir) + " enthält " + what;
    }
    // The DLX imports' work folder below either of them holds the ZIP of a
    // failed study when it found no other place: never a retention folder.
    for (const auto& [other, what] : kept) {
        if (!*other || (*other)->empty()) continue;
        if (relation(platform::path_from_utf8(**other) / "dlx-tmp", folder)) {
            return quoted(dir) + " liegt im Arbeitsordner der DLX-Importe";
        }
    }
    return std::nullopt;
}

std::optional<std::string> cleanup_refusal(const std::string& dir, const fs::path& settings_folder) {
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
    fs::path settings = platform::absolute_path(settings_folder);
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

}  // namespace qz::files
