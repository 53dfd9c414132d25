#include "files/leftovers.hpp"

#include "platform/dir.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <regex>

namespace qz::files {
namespace fs = std::filesystem;

namespace {

using platform::FileKind;

// How long a leftover must have been untouched before it is swept.
constexpr auto kRunAge = std::chrono::hours(24);
constexpr auto kTemporaryAge = std::chrono::hours(1);
// Folders below the download folder looked into: import folders hold the
// medium's own folders, which are rarely deep.
constexpr int kMaxDepth = 32;

bool matches(std::string_view name, const std::regex& shape) {
    return std::regex_match(name.begin(), name.end(), shape);
}

platform::FileTime file_time(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return {secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()};
}

// The newest modification in the tree below the open folder, links as
// entries of their own.
platform::FileTime newest_in(const platform::Dir& dir, platform::FileTime newest, int depth) {
    const auto names = dir.names();
    if (!names) return newest;
    for (const fs::path& name : *names) {
        const auto info = dir.child_info(name);
        if (!info) continue;
        newest = std::max(newest, info->modified);
        if (info->kind == FileKind::directory && depth < kMaxDepth) {
            if (const auto child = dir.open_child(name)) newest = newest_in(*child, newest, depth + 1);
        }
    }
    return newest;
}

// Whether a run folder keeps the ZIP of a study that failed and found no
// place in the error folder: the study's one copy here, never swept.
bool keeps_a_study(const platform::Dir& run) {
    for (const fs::path& name : run.names().value_or(std::vector<fs::path>{})) {
        const auto info = run.child_info(name);
        if (info && info->kind == FileKind::regular && name.extension() == ".zip") return true;
    }
    return false;
}

// Removes everything below the open folder, never through a link.
std::uint32_t empty_tree(const platform::Dir& dir) {
    const auto names = dir.names();
    if (!names) return 0;
    std::uint32_t count = 0;
    for (const fs::path& name : *names) {
        const auto info = dir.child_info(name);
        if (!info) continue;
        if (info->kind == FileKind::directory) {
            if (const auto child = dir.open_child(name)) count += empty_tree(*child);
            (void)dir.remove_child_dir(name);
        } else if (dir.remove_child_file(name)) {
            ++count;
        }
    }
    return count;
}

// Removes the child folder `name` of `parent` with its content; false when
// it is no folder (a link is none) or stays.
bool remove_tree(const platform::Dir& parent, const fs::path& name, std::uint32_t& files) {
    const auto child = parent.open_child(name);  // refuses a link
    if (!child) return false;
    files += empty_tree(*child);
    return static_cast<bool>(parent.remove_child_dir(name));
}

std::uint32_t sweep_temporaries(const platform::Dir& dir, const platform::FileTime& before,
                                bool (*is_ours)(std::string_view), int depth) {
    const auto names = dir.names();
    if (!names) return 0;
    std::uint32_t count = 0;
    for (const fs::path& name : *names) {
        const auto info = dir.child_info(name);
        if (!info) continue;
        if (info->kind == FileKind::directory) {
            if (depth < kMaxDepth) {
                if (const auto child = dir.open_child(name)) count += sweep_temporaries(*child, before, is_ours, depth + 1);
            }
        } else if (info->kind == FileKind::regular && info->modified < before) {
            const auto text = platform::utf8_if_valid(name);
            if (text && is_ours(*text) && dir.remove_child_file(name)) ++count;
        }
    }
    return count;
}

}  // namespace

bool is_run_folder_name(std::string_view name) {
    static const std::regex shape("run-[0-9a-z]{1,16}-[0-9a-z]{1,16}");
    return matches(name, shape);
}

bool is_temporary_name(std::string_view name) {
    static const std::regex shape(R"(\.qz-part-[0-9]{1,20}-[0-9]{1,20}|\..+\.[0-9a-f]{16}\.part)");
    return matches(name, shape);
}

bool is_settings_temporary_name(std::string_view name) {
    static const std::regex shape(R"(config\.json\.tmp-[0-9]{1,20}-[0-9]{1,20})");
    return matches(name, shape);
}

std::expected<std::uint32_t, std::string> remove_run_dir_in(const std::string& dir,
                                                            const std::optional<fs::path>& work) {
    const fs::path path = platform::path_from_utf8(dir);
    fs::path name = path.filename();
    fs::path parent = path.parent_path();
    const auto text = platform::utf8_if_valid(name);
    if (!text || !is_run_folder_name(*text) || parent.filename() != kWorkFolderName) {
        return std::unexpected("Kein Arbeitsordner eines DLX-Imports: " + dir);
    }
    // Only the configured work folder: not another "dlx-tmp", and not one a
    // link in the path leads elsewhere.
    const auto parent_id = platform::file_info(parent);
    const auto work_id = work ? platform::file_info(*work) : platform::OsResult<platform::FileInfo>{};
    if (!work || !work_id) {
        if (!work || parent_id) return std::unexpected("Kein Arbeitsordner eines DLX-Imports: " + dir);
        return 0u;  // neither exists: nothing to remove
    }
    if (!parent_id) return 0u;
    if (parent_id->id != work_id->id) return std::unexpected("Kein Arbeitsordner eines DLX-Imports: " + dir);
    const auto folder = platform::Dir::open(parent);
    if (!folder) return 0u;
    const auto info = folder->child_info(name);
    if (!info) return 0u;
    if (info->kind != FileKind::directory) return std::unexpected("Kein Arbeitsordner eines DLX-Imports: " + dir);
    std::uint32_t files = 0;
    if (!remove_tree(*folder, name, files)) {
        return std::unexpected("Arbeitsordner " + dir + " konnte nicht vollständig entfernt werden");
    }
    return files;
}

std::uint32_t sweep_leftovers_in(const WorkFolders& folders, std::chrono::system_clock::time_point now) {
    std::uint32_t count = 0;
    const auto temporaries_before = file_time(now - kTemporaryAge);
    if (folders.work) {
        if (const auto work = platform::Dir::open(*folders.work)) {
            const auto runs_before = file_time(now - kRunAge);
            for (const fs::path& name : work->names().value_or(std::vector<fs::path>{})) {
                const auto text = platform::utf8_if_valid(name);
                const auto info = work->child_info(name);
                if (!text || !is_run_folder_name(*text) || !info || info->kind != FileKind::directory) continue;
                const auto run = work->open_child(name);
                if (!run || newest_in(*run, info->modified, 0) >= runs_before || keeps_a_study(*run)) continue;
                std::uint32_t files = 0;
                if (remove_tree(*work, name, files)) ++count;
            }
        }
    }
    if (folders.download) {
        if (const auto download = platform::Dir::open(*folders.download)) {
            count += sweep_temporaries(*download, temporaries_before, is_temporary_name, 0);
        }
    }
    if (const auto settings = platform::Dir::open(folders.settings)) {
        count += sweep_temporaries(*settings, temporaries_before, is_settings_temporary_name, kMaxDepth);
    }
    return count;
}

}  // namespace qz::files
