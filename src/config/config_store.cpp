#include "config/config_store.hpp"

#include "common/utf8.hpp"
#include "files/protected_folders.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace qz::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = ".QuillmarBridge";
constexpr const char* kFileName = "config.json";

using platform::OsError;
using platform::OsResult;

// Links followed before giving up, as the system does.
constexpr int kMaxLinks = 40;

// The file a chain of symbolic links ends in; the file itself when it is no
// link. The end need not exist.
std::expected<fs::path, std::string> link_target(const fs::path& file) {
    fs::path current = file;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) return std::unexpected(platform::os_error_text(ec));
        current = platform::is_absolute_path(next) ? next : current.parent_path() / next;
    }
    return std::unexpected(OsError::too_many_links().text());
}

// Why a replacement failed. A temporary file that could not be created is
// told apart, so that the caller may write in place instead.
struct ReplaceFailure {
    OsError error;
    bool created = true;  // the temporary file was created
};

// Writes `text` to a new file beside `target` and renames it over `target`.
std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view text) {
    auto file = platform::AtomicFile::create(target);
    if (!file) return std::unexpected(ReplaceFailure{file.error(), false});
    // Settings are the user's alone.
    OsResult<void> done = file->file().restrict_to_owner();
    if (done) done = file->write(text);
    if (done) done = file->commit();
    if (!done) return std::unexpected(ReplaceFailure{done.error()});
    return {};
}

std::expected<void, std::string> write_in_place(platform::File& file, std::string_view text) {
    OsResult<void> done = file.truncate(0);
    if (done) done = file.write_all(text);
    if (done) done = file.sync();
    if (!done) return std::unexpected(done.error().text());
    return {};
}

// Keeps the file's content as `{target}.unreadable` when it cannot be loaded.
// A file that cannot even be read is not replaced either.
std::expected<void, std::string> keep_if_unreadable(const fs::path& target) {
    const auto bytes = platform::read_whole_file(target);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (bytes->empty() || (common::is_valid_utf8(*bytes) && from_file_text(*bytes))) return {};
    fs::path kept = target;
    kept += kUnreadableSuffix;
    if (auto replaced = replace_file(kept, *bytes); !replaced) return std::unexpected(replaced.error().error.text());
    return {};
}

}  // namespace

fs::path settings_folder() {
    return platform::roaming_app_data_dir().value_or(".") / kFolderName;
}

fs::path resolve_config_path() {
    const fs::path folder = settings_folder();
    // A folder that cannot be made shows when the settings are written.
    (void)platform::make_directories(folder);
    return folder / kFileName;
}

std::expected<DesktopConfig, std::string> load_config(const fs::path& file) {
    if (!platform::file_info(file)) return DesktopConfig{};
    auto text = platform::read_whole_file(file);
    if (!text) return std::unexpected(text.error().text());
    if (!common::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
    return from_file_text(*text);
}

std::expected<void, std::string> store_config(const fs::path& file, const DesktopConfig& config) {
    const auto target = link_target(file);
    if (!target) return std::unexpected(target.error());

    // Opening the present file for writing, without changing it, asks the
    // system whether the user may write it.
    auto present = platform::File::open(*target, {.access = platform::Access::write, .non_blocking = true});
    if (!present && !present.error().not_found()) return std::unexpected(present.error().text());
    const bool existed = present.has_value();
    if (existed) {
        if (auto kept = keep_if_unreadable(*target); !kept) return kept;
        // Closed before the replace: on Windows a file still open cannot be
        // replaced by a rename.
        (void)present->close();
    }

    const std::string text = to_file_text(config);
    auto replaced = replace_file(*target, text);
    if (replaced) return {};
    if (existed && !replaced.error().created && replaced.error().error.access_denied()) {
        // The folder refuses a new file but the file itself may be written.
        auto again = platform::File::open(*target, {.access = platform::Access::write, .non_blocking = true});
        if (!again) return std::unexpected(again.error().text());
        return write_in_place(*again, text);
    }
    return std::unexpected(replaced.error().error.text());
}

std::expected<DesktopConfig, std::string> get_config() {
    return load_config(resolve_config_path());
}

std::expected<void, std::string> save_config(const DesktopConfig& config) {
    const fs::path file = resolve_config_path();
    const std::pair<const char*, const std::optional<std::string>*> cleaned[] = {
        {"History-Verzeichnis", &config.history_dir},
        {"Fehler-Verzeichnis", &config.error_dir},
    };
    for (const auto& [label, dir] : cleaned) {
        if (!*dir || (*dir)->empty()) continue;
        if (auto refused = files::retention_refusal(**dir, {settings_folder(), config.download_dir, config.tmp_dir})) {
            return std::unexpected(std::string(label) + " nicht zulässig: " + *refused);
        }
    }
    return store_config(file, config);
}

}  // namespace qz::config
