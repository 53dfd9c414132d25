// The one place where text from the page (UTF-8) becomes a path and back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::platform {

// The path a UTF-8 text names.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8; parts that are no valid text become U+FFFD.
[[nodiscard]] std::string utf8_from_path(const std::filesystem::path& path);

// The name as UTF-8 when it is valid text, else nothing.
[[nodiscard]] std::optional<std::string> utf8_if_valid(const std::filesystem::path& name);

}  // namespace qz::platform
