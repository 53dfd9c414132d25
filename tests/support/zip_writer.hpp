// Builds ZIP archives byte by byte, for the cases no archiver writes on
// demand: XZ and Zstandard entries, ZIP64 records on small files, code page
// 437 names, data descriptors, hostile names and damaged data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::test {

struct ZipItem {
    std::string name;       // raw bytes as stored
    std::string content;    // uncompressed
    std::uint16_t method = 0;  // 0 stored, 8 deflate, 93 zstd, 95 xz
    bool utf8 = false;      // general-purpose flag bit 11
    bool zip64 = false;     // sizes and offset through the ZIP64 extra field
    bool descriptor = false;  // sizes and CRC after the data (flag bit 3)
    bool encrypted = false;   // flag bit 0 (the data itself stays plain)
    std::int64_t crc_delta = 0;  // added to the stored CRC-32, to damage it
    std::string extra;  // further extra fields, as stored, in both headers
};

// An Info-ZIP Unicode Path extra field (0x7075) naming the entry `utf8`,
// marked as made for the header name `header_name`.
[[nodiscard]] std::string unicode_path_extra(const std::string& header_name, const std::string& utf8,
                                             std::uint8_t version = 1);

// The archive's bytes; `zip64_end` adds the ZIP64 end record and locator.
[[nodiscard]] std::string make_zip(const std::vector<ZipItem>& items, bool zip64_end = false);

}  // namespace qz::test
