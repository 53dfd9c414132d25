// Whether a file is a whole ZIP archive: the test a downloaded container
// passes before it counts as downloaded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qz::files::zip {

// Succeeds when the file is a complete ZIP archive: its end record ends the
// file, the ZIP64 records (where used) and the central directory lie where
// the end record says, and every entry's local header agrees with its
// central directory header (name, method and, unless a data descriptor
// follows the data, CRC-32 and sizes), with the entry's data inside the
// file. Entries are not decompressed: an archive cut off anywhere, or the
// start of one, fails; an archive damaged inside an entry's data is the
// extraction's to find. Failures read as the ZIP reader's do
// ("invalid Zip archive: …", "i/o error: …").
[[nodiscard]] std::expected<void, std::string> check_complete(const std::filesystem::path& path);

}  // namespace qz::files::zip
