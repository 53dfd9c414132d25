// Folders that an age-based clean-up must never run in.
#pragma once

#include <optional>
#include <string>

namespace qz::config {

// Why `dir` must not be cleaned up, naming it, or nothing when it may be: a
// root ("/", the root of a mounted drive), the user's home folder, the
// settings folder and every folder that holds it. Folders are compared as the
// file system identifies them, so links, "..", trailing separators and other
// spellings of the same folder are caught as well. A folder that does not
// exist is none of these.
[[nodiscard]] std::optional<std::string> cleanup_refusal(const std::string& dir);

}  // namespace qz::config
