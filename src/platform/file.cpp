// What every platform's files share: it uses only the File interface.
#include "platform/file.hpp"

#include <cstdint>
#include <vector>

namespace qz::platform {

OsResult<std::string> read_whole_file(const std::filesystem::path& path) {
    auto file = File::open(path);
    if (!file) return std::unexpected(file.error());
    std::string bytes;
    if (auto info = file->info(); info && info->size > 0) bytes.reserve(static_cast<std::size_t>(info->size));
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    for (;;) {
        auto n = file->read(chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return bytes;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
}

}  // namespace qz::platform
