/*
 * Turns the stored settings into the folder sets that file commands use: a clean-up guard that
 * reads its kept folders from the settings file, and the download, work and settings folders.
 */
#include "config/settings_folders.hpp"

#include "config/config_store.hpp"
#include "platform/paths.hpp"

namespace qz::config {

files::CleanupGuard cleanup_guard() {
    // The settings file is loaded each time the lambda runs, so the kept folders are those saved
    // at that moment.
    return {settings_folder(), []() -> std::expected<files::KeptFolders, std::string> {
                const auto settings = load_config(resolve_config_path());
                if (!settings) return std::unexpected(settings.error());
                return files::KeptFolders{settings_folder(), settings->download_dir, settings->tmp_dir};
            }};
}

std::expected<files::WorkFolders, std::string> work_folders() {
    const auto settings = load_config(resolve_config_path());
    if (!settings) return std::unexpected("Einstellungen nicht lesbar: " + settings.error());
    const auto folder = [](const std::optional<std::string>& dir) -> std::optional<std::filesystem::path> {
        // An empty string counts as unset, the same as a missing field.
        if (!dir || dir->empty()) return std::nullopt;
        return platform::path_from_utf8(*dir);
    };
    files::WorkFolders folders{folder(settings->download_dir), std::nullopt, settings_folder()};
    // A set temporary folder wins; with it unset or empty the download folder is used, and with
    // both unset `work` stays empty.
    if (auto base = folder(settings->tmp_dir) ? folder(settings->tmp_dir) : folders.download) {
        folders.work = *base / files::kWorkFolderName;
    }
    return folders;
}

}  // namespace qz::config
