/*
 * Checks that a downloaded ZIP archive is complete without decompressing anything. check_complete
 * lets Archive::open parse the central directory first, then opens the file again to learn its
 * size. It confirms that the last end record sits flush with the end of the file, then reads each
 * entry's local header and compares it with that entry's central directory record. Every read goes
 * through read_exactly, and the first failure ends the check.
 */
#include "files/zip_check.hpp"

#include "files/zip_archive.hpp"
#include "files/zip_format.hpp"
#include "platform/file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qz::files::zip {
namespace {

using namespace format;

// Gives format failures the same prefix the ZIP reader's own messages carry.
std::unexpected<std::string> invalid(const std::string& detail) { return std::unexpected("invalid Zip archive: " + detail); }

std::expected<void, std::string> read_exactly(const platform::File& file, std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) {
    const auto got = file.read_at(buffer, offset);
    if (!got) return std::unexpected("i/o error: " + got.error().text());
    // A short read means the file ends inside a record, so it is reported as an invalid archive
    // rather than as an i/o error.
    if (*got < buffer.size()) return invalid("unexpected end of file");
    return {};
}

// The end record the reader takes (the last one) must end the file with its
// comment: an archive cut inside its comment still has a record to find.
std::expected<void, std::string> check_end(const platform::File& file, std::uint64_t size) {
    // Only the last kEndSearch bytes can hold an end record and its comment, so a smaller file is
    // read whole.
    const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSearch));
    std::vector<std::uint8_t> tail(tail_size);
    if (auto ok = read_exactly(file, size - tail_size, tail); !ok) return ok;
    // The scan runs backward from the last offset where a 22-byte record fits, so the record
    // nearest the end is taken. With a 100-byte tail, offset 78 is tried first, and it passes only
    // if its comment length (the field at 20) is 0.
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (u32(&tail[i]) != kEndSignature) continue;
        if (i + kEndSize + u16(&tail[i + 20]) != tail_size) return invalid("the end record does not end the file");
        return {};
    }
    return invalid("could not find central directory end");
}

// The sizes a local header gives, with its ZIP64 extra field where the
// header holds 0xFFFFFFFF.
struct LocalSizes {
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
};

LocalSizes local_sizes(const std::uint8_t* header, std::span<const std::uint8_t> extra) {
    LocalSizes sizes{u32(header + 18), u32(header + 22)};
    // The extra fields are walked only when either 32-bit size holds 0xFFFFFFFF. A field whose
    // length runs past the extra data ends the walk, and the header's own values stand.
    if (sizes.compressed != 0xFFFFFFFF && sizes.size != 0xFFFFFFFF) return sizes;
    for (std::size_t x = 0; x + 4 <= extra.size();) {
        const std::uint16_t id = u16(&extra[x]), len = u16(&extra[x + 2]);
        if (x + 4 + len > extra.size()) break;
        // In a local header the ZIP64 field holds both sizes, size first.
        if (id == kZip64ExtraId && len >= 16) {
            sizes.size = u64(&extra[x + 4]);
            sizes.compressed = u64(&extra[x + 12]);
            break;
        }
        x += 4 + len;
    }
    return sizes;
}

std::expected<void, std::string> check_entry(const platform::File& file, std::uint64_t size, const Entry& e) {
    // The offset is compared with the size before the remainder is taken, so the subtraction
    // cannot wrap.
    if (e.local_header_offset > size || size - e.local_header_offset < kLocalSize) {
        return invalid("local header of " + e.name + " out of range");
    }
    std::array<std::uint8_t, kLocalSize> h{};
    if (auto ok = read_exactly(file, e.local_header_offset, h); !ok) return ok;
    if (u32(h.data()) != kLocalSignature) return invalid("bad local header of " + e.name);
    const std::size_t name_len = u16(h.data() + 26), extra_len = u16(h.data() + 28);
    const std::uint64_t names_at = e.local_header_offset + kLocalSize;
    if (size - names_at < name_len + extra_len) return invalid("local header of " + e.name + " runs past the end of the file");
    std::vector<std::uint8_t> rest(name_len + extra_len);
    if (auto ok = read_exactly(file, names_at, rest); !ok) return ok;
    const std::string_view local_name(reinterpret_cast<const char*>(rest.data()), name_len);
    // Raw bytes are compared with the central directory's raw bytes, so name decoding plays no
    // part.
    if (local_name != e.stored_name) return invalid("local header of " + e.name + " names another entry");
    if (u16(h.data() + 8) != e.method) return invalid("local header of " + e.name + " gives another method");
    const std::uint16_t flags = u16(h.data() + 6);
    // With a data descriptor, the CRC-32 and sizes follow the data, so the header's copies are
    // compared only when the flag is clear.
    if ((flags & kDataDescriptorFlag) == 0) {
        const LocalSizes sizes = local_sizes(h.data(), std::span(rest).subspan(name_len));
        if (u32(h.data() + 14) != e.crc32 || sizes.compressed != e.compressed_size || sizes.size != e.size) {
            return invalid("local header of " + e.name + " disagrees with the central directory");
        }
    }
    const std::uint64_t data = names_at + name_len + extra_len;
    if (size - data < e.compressed_size) return invalid("data of " + e.name + " runs past the end of the file");
    return {};
}

}  // namespace

std::expected<void, std::string> check_complete(const std::filesystem::path& path) {
    // Archive keeps its file handle private, so the file is opened a second time for raw reads.
    auto archive = Archive::open(path);
    if (!archive) return std::unexpected(archive.error());
    auto file = platform::File::open(path);
    if (!file) return std::unexpected("i/o error: " + file.error().text());
    const auto info = file->info();
    if (!info) return std::unexpected("i/o error: " + info.error().text());
    if (auto ok = check_end(*file, info->size); !ok) return ok;
    for (const Entry& e : archive->entries()) {
        if (auto ok = check_entry(*file, info->size, e); !ok) return ok;
    }
    return {};
}

}  // namespace qz::files::zip
