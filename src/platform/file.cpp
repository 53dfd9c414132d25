// What every platform's files share: it uses only the File interface.
#include "platform/file.hpp"

#include <cstdint>
#include <vector>

namespace qz::platform {

OsResult<std::string> read_whole_file(const std::filesystem::path& path) {
    // Opened without waiting, and read only when it is a regular file: a FIFO
    // or device in its place neither waits for a writer nor reads for ever.
    auto file = File::open(path, {.non_blocking = true});
    if (!file) return std::unexpected(file.error());
    const auto info = file->info();
    if (!info) return std::unexpected(info.error());
    if (info->kind == FileKind::directory) return std::unexpected(OsError::is_a_directory());
    if (info->kind != FileKind::regular) return std::unexpected(OsError::invalid_argument());
    std::string bytes;
    if (info->size > 0) bytes.reserve(static_cast<std::size_t>(info->size));
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    for (;;) {
        auto n = file->read(chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return bytes;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
}

}  // namespace qz::platform
