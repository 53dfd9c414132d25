// Folder trees deeper than a whole path can name (Linux's PATH_MAX), made
// and removed through open folders, as no path-taking call can.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qz::test {

// Makes `root` with `levels` nested folders "d" below it and `files` (name,
// content) in the deepest; the deepest folder's path, or why it failed.
[[nodiscard]] std::expected<std::filesystem::path, std::string> make_deep_tree(
    const std::filesystem::path& root, int levels, const std::vector<std::pair<std::string, std::string>>& files);

// Removes `root` with everything below it, at any depth.
[[nodiscard]] bool remove_deep_tree(const std::filesystem::path& root);

}  // namespace qz::test
