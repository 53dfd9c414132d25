/*
 * Assembles a ZIP archive in memory, one item at a time. Each item is compressed and written as a
 * local header, name, extra fields and data, optionally followed by a data descriptor, while its
 * central directory entry is built in a separate string. After the last item the central directory
 * is appended, then an optional ZIP64 end record with its locator, and finally the end record.
 */
#include "support/zip_writer.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace qz::test {
namespace {

// Writes little-endian, low byte first, keeping only the low 16 bits of v, so 0x12345 is written
// as the bytes 45 23.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

std::string compress(const std::string& data, std::uint16_t method) {
    switch (method) {
        case 0: return data;
        case 8: {
            z_stream z{};
            // Negative window bits give raw deflate data with no zlib header or checksum, the form
            // ZIP entries store.
            deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // Sized to deflateBound so that one Z_FINISH call can end the stream; the result is
            // then cut to total_out.
            std::string out(deflateBound(&z, data.size()), '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case 93: {
            std::string out(ZSTD_compressBound(data.size()), '\0');
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
        case 95: {
            std::string out(lzma_stream_buffer_bound(data.size()), '\0');
            std::size_t pos = 0;
            // Preset 6 with a CRC-64 check writes a complete xz stream; pos ends at the number of
            // bytes written.
            lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
            out.resize(pos);
            return out;
        }
    }
    throw std::invalid_argument("method");
}

}  // namespace

std::string unicode_path_extra(const std::string& header_name, const std::string& utf8, std::uint8_t version) {
    std::string field;
    put16(field, 0x7075);
    // The data size counts one version byte and four CRC bytes before the name, so a two-byte
    // UTF-8 name gives 7.
    put16(field, static_cast<std::uint32_t>(5 + utf8.size()));
    field.push_back(static_cast<char>(version));
    // The CRC is taken over the header's name, not the UTF-8 one, which ties the field to that
    // name.
    put32(field, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(header_name.data()), static_cast<uInt>(header_name.size()))));
    field += utf8;
    return field;
}

std::string make_zip(const std::vector<ZipItem>& items, bool zip64_end) {
    std::string out, central;
    for (const auto& item : items) {
        const std::string packed = compress(item.content, item.method);
        // The CRC covers the uncompressed content, and crc_delta is added and cut to 32 bits, so a
        // delta of 1 stores a CRC one too high.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(item.content.data()), static_cast<uInt>(item.content.size())) +
            item.crc_delta);
        const std::uint16_t flags = (item.utf8 ? 0x0800 : 0) | (item.descriptor ? 0x0008 : 0) | (item.encrypted ? 1 : 0);
        // Recorded before the local header is written, so the central entry points at the header's
        // first byte.
        const std::uint64_t offset = out.size();

        put32(out, 0x04034b50);
        put16(out, 45);
        put16(out, flags);
        put16(out, item.method);
        put32(out, 0);  // time and date
        // With a descriptor, the CRC and both sizes are zero here and follow the data instead.
        put32(out, item.descriptor ? 0 : crc);
        put32(out, item.descriptor ? 0 : (item.zip64 ? 0xFFFFFFFF : packed.size()));
        put32(out, item.descriptor ? 0 : (item.zip64 ? 0xFFFFFFFF : item.content.size()));
        put16(out, static_cast<std::uint32_t>(item.name.size()));
        // The ZIP64 local extra is 4 bytes of id and size plus two 8-byte sizes, 20 in all.
        put16(out, static_cast<std::uint32_t>((item.zip64 ? 20 : 0) + item.extra.size()));
        out += item.name;
        if (item.zip64) {
            put16(out, 1);
            put16(out, 16);
            put64(out, item.content.size());
            put64(out, packed.size());
        }
        out += item.extra;
        out += packed;
        if (item.descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, static_cast<std::uint32_t>(packed.size()));
            put32(out, static_cast<std::uint32_t>(item.content.size()));
        }

        put32(central, 0x02014b50);
        put16(central, 45);
        put16(central, 45);
        put16(central, flags);
        put16(central, item.method);
        put32(central, 0);
        put32(central, crc);
        // The central entry carries the real CRC and, unless zip64, the real sizes, even when the
        // local header defers them to a descriptor.
        put32(central, item.zip64 ? 0xFFFFFFFF : packed.size());
        put32(central, item.zip64 ? 0xFFFFFFFF : item.content.size());
        put16(central, static_cast<std::uint32_t>(item.name.size()));
        // 28 is 4 header bytes plus three 8-byte values: both sizes and the local header offset.
        put16(central, static_cast<std::uint32_t>((item.zip64 ? 28 : 0) + item.extra.size()));
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, item.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        central += item.name;
        if (item.zip64) {
            put16(central, 1);
            put16(central, 24);
            put64(central, item.content.size());
            put64(central, packed.size());
            put64(central, offset);
        }
        central += item.extra;
    }
    const std::uint64_t cd_offset = out.size();
    out += central;
    if (zip64_end) {
        const std::uint64_t z64 = out.size();
        put32(out, 0x06064b50);
        // 44 counts the record's bytes after this field: two 2-byte versions, two 4-byte disk
        // numbers and four 8-byte values.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, items.size());
        put64(out, items.size());
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, z64);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // With the ZIP64 end, the counts, size and offset here are all ones, so the real values come
    // from the ZIP64 record.
    put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
    put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
    put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    return out;
}

}  // namespace qz::test
