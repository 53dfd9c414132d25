/*
 * The POSIX side of the path functions: a native path is its bytes, so conversions copy the text
 * unchanged. Only the UTF-8 check and the lossy conversion from common/utf8 look at what the bytes
 * are.
 */
#include "platform/paths.hpp"

#include "common/utf8.hpp"

namespace qz::platform {

// POSIX paths are bytes; the file names of this system are UTF-8.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::filesystem::path path_from_name_bytes(std::string_view bytes) { return std::filesystem::path(std::string(bytes)); }

std::string utf8_from_path(const std::filesystem::path& path) {
    return common::to_utf8_lossy(path.native());
}

std::optional<std::string> utf8_if_valid(const std::filesystem::path& name) {
    if (!common::is_valid_utf8(name.native())) return std::nullopt;
    return name.native();
}

bool is_absolute_path(const std::filesystem::path& path) { return path.is_absolute(); }

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    if (path.empty()) return path;
    std::error_code ignored;
    // Any error from absolute is dropped; lexically_normal resolves "." and ".." in the text
    // alone, so "/a/link/.." becomes "/a" even where link is a symbolic link.
    return std::filesystem::absolute(path, ignored).lexically_normal();
}

}  // namespace qz::platform
