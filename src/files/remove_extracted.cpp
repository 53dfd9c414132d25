#include "files/remove_extracted.hpp"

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
    std::error_code ec;
    if (dir.empty()) return 0u;
    const fs::path root = fs::canonical(platform::path_from_utf8(dir), ec);
    if (ec || !fs::is_directory(root, ec)) return 0u;

    std::uint32_t removed = 0;
    std::set<fs::path> folders;
    for (const auto& file : files) {
        const fs::path given = platform::path_from_utf8(file);
        const fs::path name = given.filename();
        // Only a file's own name: never a stream (a:b) or a device (NUL).
        if (!platform::is_safe_file_name(platform::utf8_from_path(name))) continue;
        const fs::path parent = fs::canonical(given.parent_path().empty() ? fs::path(".") : given.parent_path(), ec);
        if (ec || !at_or_below(parent, root)) continue;
        const fs::path target = parent / name;
        const auto status = fs::symlink_status(target, ec);
        if (ec || fs::is_directory(status)) continue;  // only files (or links, never their targets)
        if (fs::remove(target, ec) && !ec) ++removed;
        folders.insert(parent);
    }

    // Deepest first, so a folder's emptied subfolders are gone before it is tried.
    std::vector<fs::path> ordered(folders.begin(), folders.end());
    ordered.push_back(root);
    std::ranges::stable_sort(ordered, [](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (fs::path folder : ordered) {
        while (at_or_below(folder, root)) {
            // Removes only an empty folder; a folder that still holds anything stays.
            if (!fs::remove(folder, ec) || ec) break;
            if (folder == root) break;
            folder = folder.parent_path();
        }
    }
    return removed;
}

}  // namespace qz::files
