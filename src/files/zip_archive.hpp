// A reader of ZIP archives: the central directory (with ZIP64), entry names
// in UTF-8 or code page 437 or from the Unicode Path extra field, and entry data streamed through the method's
// decoder with its CRC-32 checked.
//
// Failures begin "invalid Zip archive: ", "unsupported Zip archive: " or
// "i/o error: ", followed by the detail.
#pragma once

#include "files/deflate64.hpp"
#include "platform/file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qz::files::zip {

struct Entry {
    // Decoded: the Info-ZIP Unicode Path extra field's name when it matches
    // the header's; else UTF-8 when flagged (ill-formed parts as U+FFFD),
    // else code page 437.
    std::string name;
    std::string stored_name;  // the bytes as the archive holds them
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;

    [[nodiscard]] bool encrypted() const { return (flags & 0x0001) != 0; }
    [[nodiscard]] bool is_directory() const { return name.ends_with('/') || name.ends_with('\\'); }
};

class Archive {
public:
    // Opens the file and reads its central directory.
    [[nodiscard]] static std::expected<Archive, std::string> open(const std::filesystem::path& path);

    Archive(Archive&&) noexcept = default;
    Archive& operator=(Archive&&) noexcept = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

    // Checks that the entry can be read (not encrypted, a known method, a
    // sound local header) and returns where its data starts.
    [[nodiscard]] std::expected<std::uint64_t, std::string> locate(const Entry& entry) const;

    // Streams the entry's content to `write`, decompressed; fails when the
    // data is damaged, longer or shorter than declared, or fails its CRC-32.
    [[nodiscard]] std::expected<void, std::string> read(const Entry& entry, const WriteFn& write) const;

private:
    Archive(platform::File file, std::uint64_t file_size) : file_(std::move(file)), file_size_(file_size) {}

    platform::File file_;
    std::uint64_t file_size_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace qz::files::zip
