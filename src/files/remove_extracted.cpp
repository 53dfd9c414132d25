#include "files/remove_extracted.hpp"

#include "platform/dir.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

namespace qz::files {
namespace fs = std::filesystem;

namespace {

// True when `path` is `root` or lies below it; both are canonical.
bool at_or_below(const fs::path& path, const fs::path& root) {
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty()) return false;
    const auto first = *rel.begin();
    return first != "..";
}

std::size_t depth(const fs::path& p) {
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

}  // namespace

std::expected<std::uint32_t, std::string> remove_extracted_files(const std::string& dir,
                                                                 const std::vector<std::string>& files) {
    if (dir.empty()) return 0u;
    const auto real_root = platform::real_path(platform::path_from_utf8(dir));
    if (!real_root) return 0u;
    const fs::path& root = *real_root;
    if (const auto info = platform::file_info(root); !info || info->kind != platform::FileKind::directory) return 0u;

    std::uint32_t removed = 0;
    std::set<fs::path> folders;
    for (const auto& file : files) {
        const fs::path given = platform::path_from_utf8(file);
        const fs::path name = given.filename();
        // Only a file's own name: never a stream (a:b) or a device (NUL).
        if (!platform::is_safe_file_name(platform::utf8_from_path(name))) continue;
        const auto real_parent = platform::real_path(given.parent_path().empty() ? fs::path(".") : given.parent_path());
        if (!real_parent || !at_or_below(*real_parent, root)) continue;
        const fs::path& parent = *real_parent;
        const fs::path target = parent / name;
        const auto info = platform::link_info(target);
        if (!info || info->kind == platform::FileKind::directory) continue;  // only files (or links, never their targets)
        if (platform::remove_file(target)) ++removed;
        folders.insert(parent);
    }

    // Deepest first, so a folder's emptied subfolders are gone before it is tried.
    std::vector<fs::path> ordered(folders.begin(), folders.end());
    ordered.push_back(root);
    std::ranges::stable_sort(ordered, [](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (fs::path folder : ordered) {
        while (at_or_below(folder, root)) {
            // Removes only an empty folder; a folder that still holds anything stays.
            if (!platform::remove_empty_folder(folder)) break;
            if (folder == root) break;
            folder = folder.parent_path();
        }
    }
    return removed;
}

}  // namespace qz::files
