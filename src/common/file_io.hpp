// Whole-file reads and complete writes with the OS error text on failure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qz {

// The file's bytes, read in large pieces; "{description} (os error N)" on failure.
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace qz
