// The folder of one import: every import places its files in a folder of its
// own, so that nothing of one import replaces a file of another.
#pragma once

#include <ctime>
#include <expected>
#include <string>

namespace qz::files {

// Creates a new folder below `parent` (made with its parents when missing)
// named "YYYY-MM-DD_HH-MM-SS_{label}" after the local time, with "-2", "-3",
// … appended when the name is taken; an existing folder is never reused,
// even by two imports in one second. `label` must be one safe file name of
// at most 100 bytes (the page makes it one). Returns the folder's path.
[[nodiscard]] std::expected<std::string, std::string> make_import_dir(const std::string& parent,
                                                                      const std::string& label);

// The same at the given time, for tests.
[[nodiscard]] std::expected<std::string, std::string> make_import_dir_at(const std::string& parent,
                                                                         const std::string& label, std::time_t now);

}  // namespace qz::files
