// Clean-up of an unpacked study once it has been sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qz::files {

// Deletes exactly the listed files that lie below `dir` (anything else in the
// list is left alone), then removes the folders this left empty, from each
// file's folder up to `dir` itself. Folders are compared after resolving
// symbolic links, so a link inside `dir` cannot lead the deletion elsewhere.
// A missing `dir` removes nothing. Returns the number of files deleted.
[[nodiscard]] std::expected<std::uint32_t, std::string> remove_extracted_files(const std::string& dir,
                                                                               const std::vector<std::string>& files);

}  // namespace qz::files
