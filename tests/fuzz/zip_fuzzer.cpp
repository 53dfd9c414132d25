// libFuzzer target for the ZIP reader: any bytes must end in entries or an
// error text, never in a crash, a hang on a small input or unbounded memory.
#include "files/zip_archive.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

// Stops reading an entry after this much output, so that an entry declaring
// gigabytes does not make one run take minutes.
constexpr std::uint64_t kOutputCap = 8 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("zip", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (auto archive = qz::files::zip::Archive::open(path)) {
        for (const auto& entry : archive->entries()) {
            std::uint64_t produced = 0;
            (void)archive->read(entry, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
                produced += piece.size();
                if (produced > kOutputCap) return std::unexpected(std::string("cap"));
                return {};
            });
        }
    }
    close(fd);
    return 0;
}
