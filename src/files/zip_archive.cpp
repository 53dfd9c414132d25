#include "files/zip_archive.hpp"

#include "files/zip_format.hpp"

#include "common/utf8.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace qz::files::zip {
namespace {

using namespace format;

constexpr std::size_t kChunk = 1 << 16;
// The most an LZMA or XZ decoder may allocate. Archivers use dictionaries of
// up to 64 MiB (7-Zip's and xz's strongest settings); a header asking for
// gigabytes is hostile or broken, and would otherwise be allocated as asked.
constexpr std::uint64_t kLzmaMemoryLimit = 256ull << 20;

// A failure of the reader: what kind, and the detail. The text is made
// only where it leaves the reader.
struct Failure {
    enum class Kind { invalid, unsupported, io };
    Kind kind;
    std::string detail;

    [[nodiscard]] std::string text() const {
        switch (kind) {
            case Kind::invalid: return "invalid Zip archive: " + detail;
            case Kind::unsupported: return "unsupported Zip archive: " + detail;
            case Kind::io: return "i/o error: " + detail;
        }
        return detail;
    }
};

std::unexpected<Failure> invalid(std::string detail) { return std::unexpected(Failure{Failure::Kind::invalid, std::move(detail)}); }
std::unexpected<Failure> unsupported(std::string detail) {
    return std::unexpected(Failure{Failure::Kind::unsupported, std::move(detail)});
}
std::unexpected<Failure> io_error(std::string detail) { return std::unexpected(Failure{Failure::Kind::io, std::move(detail)}); }

// The text of an i/o failure, for the failures of an entry's data.
std::string io_text(std::string detail) { return Failure{Failure::Kind::io, std::move(detail)}.text(); }

template <class T>
using Result = std::expected<T, Failure>;

// The failure's text, for the public interface.
template <class T>
std::expected<T, std::string> as_text(Result<T> result) {
    if (!result) return std::unexpected(result.error().text());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}


// Code page 437, the bytes 0x80–0xFF, as UTF-8.
constexpr std::array<const char*, 128> kCp437 = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ", "ô", "ö", "ò",
    "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½",
    "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴",
    "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫",
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ",
    "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xC2\xA0"};

std::string from_cp437(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out += kCp437[byte - 0x80];
        }
    }
    return out;
}

// Exactly `buffer.size()` bytes from `offset`; a file that ends before is damaged.
Result<void> read_at(const platform::File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const auto got = file.read_at(buffer, offset);
    if (!got) return io_error(got.error().text());
    if (*got < buffer.size()) return invalid("unexpected end of file");
    return {};
}

// Decoders: each pulls compressed bytes through `read` and pushes output
// through `write`; a failure text names the damage.
using Decoded = std::expected<void, std::string>;

Decoded copy_stored(const ReadFn& read, const WriteFn& write) {
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
        auto n = read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto w = write({buffer.data(), *n}); !w) return w;
    }
}

// More input is asked for only when the last call left room in the output: a
// full output buffer means zlib may still hold output for input it has
// already taken (long runs of one byte), even when no input is left.
Decoded inflate_deflate(const ReadFn& read, const WriteFn& write) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start deflate decoder"));
    std::vector<std::uint8_t> in(kChunk), out(kChunk);
    bool output_full = false;
    Decoded result;
    for (;;) {
        if (z.avail_in == 0 && !output_full) {
            auto n = read(in);
            if (!n) { result = std::unexpected(n.error()); break; }
            if (*n == 0) { result = std::unexpected(std::string("unexpected end of deflate data")); break; }
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(*n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {  // nothing was held back after all
            output_full = false;
            continue;
        }
        if (rc != Z_OK && rc != Z_STREAM_END) {
            result = std::unexpected(std::string("corrupt deflate data") + (z.msg ? std::string(": ") + z.msg : ""));
            break;
        }
        if (auto w = write({out.data(), out.size() - z.avail_out}); !w) { result = w; break; }
        if (rc == Z_STREAM_END) break;
        output_full = z.avail_out == 0;
    }
    inflateEnd(&z);
    return result;
}

Decoded decode_bzip2(const ReadFn& read, const WriteFn& write) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::unexpected(std::string("cannot start bzip2 decoder"));
    std::vector<char> in(kChunk), out(kChunk);
    int rc = BZ_OK;
    Decoded result;
    while (rc != BZ_STREAM_END) {
        if (bz.avail_in == 0) {
            auto n = read({reinterpret_cast<std::uint8_t*>(in.data()), in.size()});
            if (!n) { result = std::unexpected(n.error()); break; }
            if (*n == 0) { result = std::unexpected(std::string("unexpected end of bzip2 data")); break; }
            bz.next_in = in.data();
            bz.avail_in = static_cast<unsigned>(*n);
        }
        bz.next_out = out.data();
        bz.avail_out = static_cast<unsigned>(out.size());
        rc = BZ2_bzDecompress(&bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END) { result = std::unexpected(std::string("corrupt bzip2 data")); break; }
        const std::size_t produced = out.size() - bz.avail_out;
        if (auto w = write({reinterpret_cast<std::uint8_t*>(out.data()), produced}); !w) { result = w; break; }
    }
    BZ2_bzDecompressEnd(&bz);
    return result;
}

Decoded decode_zstd(const ReadFn& read, const WriteFn& write) {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (!ctx) return std::unexpected(std::string("cannot start Zstandard decoder"));
    std::vector<std::uint8_t> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
    Decoded result;
    std::size_t pending = 1;  // nonzero while a frame is unfinished
    for (;;) {
        auto n = read(in);
        if (!n) { result = std::unexpected(n.error()); break; }
        if (*n == 0) {
            if (pending != 0) result = std::unexpected(std::string("unexpected end of Zstandard data"));
            break;
        }
        ZSTD_inBuffer input{in.data(), *n, 0};
        while (input.pos < input.size && result) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            pending = ZSTD_decompressStream(ctx, &output, &input);
            if (ZSTD_isError(pending)) {
                result = std::unexpected(std::string("corrupt Zstandard data: ") + ZSTD_getErrorName(pending));
            } else if (auto w = write({out.data(), output.pos}); !w) {
                result = w;
            }
        }
        if (!result) break;
    }
    ZSTD_freeDCtx(ctx);
    return result;
}

Decoded run_lzma(lzma_stream& s, const ReadFn& read, const WriteFn& write, const char* name) {
    std::vector<std::uint8_t> in(kChunk), out(kChunk);
    Decoded result;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (s.avail_in == 0 && action == LZMA_RUN) {
            auto n = read(in);
            if (!n) { result = std::unexpected(n.error()); break; }
            if (*n == 0) action = LZMA_FINISH;
            s.next_in = in.data();
            s.avail_in = *n;
        }
        s.next_out = out.data();
        s.avail_out = out.size();
        const lzma_ret rc = lzma_code(&s, action);
        if (auto w = write({out.data(), out.size() - s.avail_out}); !w) { result = w; break; }
        if (rc == LZMA_STREAM_END) break;
        if (rc == LZMA_MEMLIMIT_ERROR) {
            result = std::unexpected(std::string(name) + " data needs more than 256 MiB to decode");
            break;
        }
        if (rc != LZMA_OK) {
            result = std::unexpected(std::string("corrupt ") + name + " data");
            break;
        }
    }
    lzma_end(&s);
    return result;
}

// ZIP's LZMA: a 4-byte header (version, properties size), the 5 property
// bytes, then raw LZMA data. It is decoded as an .lzma stream whose header
// carries the known size.
Decoded decode_lzma(const ReadFn& read, const WriteFn& write, std::uint64_t size) {
    std::array<std::uint8_t, 9> head{};
    auto n = read(head);
    if (!n) return std::unexpected(n.error());
    if (*n < head.size()) return std::unexpected(std::string("unexpected end of LZMA data"));
    if (u16(head.data() + 2) != 5) return std::unexpected(std::string("unsupported LZMA properties"));

    std::array<std::uint8_t, 13> alone_header{};
    std::memcpy(alone_header.data(), head.data() + 4, 5);
    for (int i = 0; i < 8; ++i) alone_header[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    bool header_sent = false;
    const ReadFn with_header = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
        if (header_sent) return read(buffer);
        header_sent = true;
        std::memcpy(buffer.data(), alone_header.data(), alone_header.size());
        return alone_header.size();
    };
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, kLzmaMemoryLimit) != LZMA_OK) return std::unexpected(std::string("cannot start LZMA decoder"));
    return run_lzma(s, with_header, write, "LZMA");
}

Decoded decode_xz(const ReadFn& read, const WriteFn& write) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, kLzmaMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
        return std::unexpected(std::string("cannot start XZ decoder"));
    }
    return run_lzma(s, read, write, "XZ");
}

// The compression methods read, by their number in the archive.
struct Method {
    std::uint16_t id;
    const char* name;
    Decoded (*decode)(const ReadFn& read, const WriteFn& write, const Entry& entry);
};

constexpr Method kMethods[] = {
    {0, "stored", [](const ReadFn& r, const WriteFn& w, const Entry&) { return copy_stored(r, w); }},
    {8, "deflate", [](const ReadFn& r, const WriteFn& w, const Entry&) { return inflate_deflate(r, w); }},
    {9, "Deflate64", [](const ReadFn& r, const WriteFn& w, const Entry&) { return inflate64(r, w); }},
    {12, "bzip2", [](const ReadFn& r, const WriteFn& w, const Entry&) { return decode_bzip2(r, w); }},
    {14, "LZMA", [](const ReadFn& r, const WriteFn& w, const Entry& e) { return decode_lzma(r, w, e.size); }},
    {93, "Zstandard", [](const ReadFn& r, const WriteFn& w, const Entry&) { return decode_zstd(r, w); }},
    {95, "XZ", [](const ReadFn& r, const WriteFn& w, const Entry&) { return decode_xz(r, w); }},
};

const Method* find_method(std::uint16_t id) {
    const auto it = std::ranges::find(kMethods, id, &Method::id);
    return it == std::end(kMethods) ? nullptr : &*it;
}

// Where the central directory lies, as the end records give it.
struct DirectoryEnd {
    std::uint64_t count = 0;         // entries
    std::uint64_t size = 0;          // bytes of the central directory
    std::uint64_t offset = 0;        // its start as recorded, before any shift
    std::uint64_t end_position = 0;  // of the end of central directory record
    std::uint64_t limit = 0;         // where the central directory must stop
};

// The end of central directory record, searched backwards over the comment.
Result<DirectoryEnd> find_directory_end(const platform::File& file, std::uint64_t file_size) {
    if (file_size < kEndSize) return invalid("could not find central directory end");
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSearch));
    std::vector<std::uint8_t> tail(tail_size);
    const std::uint64_t tail_start = file_size - tail_size;
    if (auto ok = read_at(file, tail_start, tail); !ok) return std::unexpected(ok.error());
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (u32(&tail[i]) != kEndSignature) continue;
        const std::uint8_t* end = &tail[i];
        const std::uint64_t position = tail_start + i;
        return DirectoryEnd{u16(end + 10), u32(end + 12), u32(end + 16), position, position};
    }
    return invalid("could not find central directory end");
}

// ZIP64: a locator right before the end record points to the ZIP64 end
// record, whose values replace those of the end record.
Result<void> apply_zip64_end(const platform::File& file, DirectoryEnd& end) {
    if (end.end_position < 20) return {};
    std::array<std::uint8_t, 20> locator{};
    if (auto ok = read_at(file, end.end_position - 20, locator); !ok) return ok;
    if (u32(locator.data()) != kZip64LocatorSignature) return {};
    const std::uint64_t z64_pos = u64(locator.data() + 8);
    std::array<std::uint8_t, 56> z64{};
    if (z64_pos > end.end_position - 20 || end.end_position - 20 - z64_pos < z64.size()) {
        return invalid("ZIP64 end record out of range");
    }
    if (auto ok = read_at(file, z64_pos, z64); !ok) return ok;
    if (u32(z64.data()) != kZip64EndSignature) return invalid("bad ZIP64 end record");
    end.count = u64(z64.data() + 32);
    end.size = u64(z64.data() + 40);
    end.offset = u64(z64.data() + 48);
    end.limit = z64_pos;
    return {};
}

// The ZIP64 extra field holds, in this order, those values that are
// 0xFFFFFFFF in the header.
Result<void> apply_zip64_extra(Entry& e, const std::uint8_t* extra, std::size_t extra_len) {
    for (std::size_t x = 0; x + 4 <= extra_len;) {
        const std::uint16_t id = u16(extra + x), len = u16(extra + x + 2);
        if (x + 4 + len > extra_len) break;
        if (id == kZip64ExtraId) {
            const std::uint8_t* v = extra + x + 4;
            std::size_t left = len;
            const auto take = [&](std::uint64_t& field) {
                if (field != 0xFFFFFFFF) return true;
                if (left < 8) return false;
                field = u64(v);
                v += 8;
                left -= 8;
                return true;
            };
            if (!take(e.size) || !take(e.compressed_size) || !take(e.local_header_offset)) {
                return invalid("short ZIP64 extra field");
            }
        }
        x += 4 + len;
    }
    return {};
}

// The Info-ZIP Unicode Path extra field: version 1, the CRC-32 of the
// header's name, the name in UTF-8. Archivers on Windows write it beside a
// name in the system's code page. It counts only while its CRC-32 matches
// the header's name (a tool that renamed the entry without knowing the field
// leaves a stale one behind) and its name is well-formed UTF-8.
std::optional<std::string> unicode_path(std::string_view header_name, const std::uint8_t* extra, std::size_t extra_len) {
    for (std::size_t x = 0; x + 4 <= extra_len;) {
        const std::uint16_t id = u16(extra + x), len = u16(extra + x + 2);
        if (x + 4 + len > extra_len) break;
        if (id == kUnicodePathExtraId && len >= 5 && extra[x + 4] == 1) {
            const std::uint8_t* v = extra + x + 4;
            const auto name_crc = static_cast<std::uint32_t>(
                crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(header_name.data()), header_name.size()));
            const std::string_view name(reinterpret_cast<const char*>(v + 5), len - 5);
            if (u32(v + 1) == name_crc && !name.empty() && common::is_valid_utf8(name)) return std::string(name);
        }
        x += 4 + len;
    }
    return std::nullopt;
}

// The entries of the central directory `cd`; `shift` is the length of data
// in front of the archive (a self-extractor), which moves every offset.
Result<std::vector<Entry>> parse_central_directory(std::span<const std::uint8_t> cd, std::uint64_t count,
                                                   std::uint64_t shift) {
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.size() - pos < kCentralSize || u32(&cd[pos]) != kCentralSignature) {
            return invalid("bad central directory header");
        }
        const std::uint8_t* h = &cd[pos];
        const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        if (cd.size() - pos - kCentralSize < name_len + extra_len + comment_len) {
            return invalid("central directory header runs past its end");
        }
        Entry e;
        e.flags = u16(h + 8);
        e.method = u16(h + 10);
        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.size = u32(h + 24);
        e.local_header_offset = u32(h + 42);
        const std::string_view raw_name(reinterpret_cast<const char*>(h + kCentralSize), name_len);
        const std::uint8_t* extra = h + kCentralSize + name_len;
        if (auto unicode = unicode_path(raw_name, extra, extra_len)) {
            e.name = std::move(*unicode);
        } else {
            e.name = (e.flags & 0x0800) ? common::to_utf8_lossy(raw_name) : from_cp437(raw_name);
        }
        e.stored_name = std::string(raw_name);
        if (auto ok = apply_zip64_extra(e, extra, extra_len); !ok) {
            return std::unexpected(ok.error());
        }
        if (e.local_header_offset > UINT64_MAX - shift) return invalid("bad local header offset");
        e.local_header_offset += shift;
        entries.push_back(std::move(e));
        pos += kCentralSize + name_len + extra_len + comment_len;
    }
    return entries;
}

// Entries whose bytes overlap (several central entries naming one local
// entry, data running into the next entry or into the central directory)
// are no archive an archiver writes: they are how a few kilobytes declare
// gigabytes. The archive is refused whole, before any entry is read. An
// entry whose local header cannot be found is left to fail at its turn.
Result<void> refuse_overlaps(const platform::File& file, std::uint64_t file_size, const std::vector<Entry>& entries,
                             std::uint64_t directory_start) {
    struct Span {
        std::uint64_t begin;
        std::uint64_t end;  // past its data
        const Entry* entry;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (const Entry& e : entries) {
        std::array<std::uint8_t, kLocalSize> h{};
        if (e.local_header_offset > file_size || file_size - e.local_header_offset < kLocalSize) continue;
        if (auto ok = read_at(file, e.local_header_offset, h); !ok) return ok;
        if (u32(h.data()) != kLocalSignature) continue;
        const std::uint64_t data = e.local_header_offset + kLocalSize + u16(h.data() + 26) + u16(h.data() + 28);
        if (data > file_size || file_size - data < e.compressed_size) continue;
        spans.push_back({e.local_header_offset, data + e.compressed_size, &e});
    }
    std::ranges::stable_sort(spans, {}, &Span::begin);  // ties in the order of the directory
    const Span* reaching = nullptr;  // of the spans so far, the one that reaches furthest
    for (const Span& span : spans) {
        if (reaching && span.begin < reaching->end) {
            return invalid("entries " + reaching->entry->name + " and " + span.entry->name +
                           " overlap (possible zip bomb)");
        }
        if (!reaching || span.end > reaching->end) reaching = &span;
    }
    if (reaching && reaching->end > directory_start) {
        return invalid("entry " + reaching->entry->name + " overlaps the central directory (possible zip bomb)");
    }
    return {};
}

Result<std::vector<Entry>> read_directory(const platform::File& file, std::uint64_t file_size) {
    auto end = find_directory_end(file, file_size);
    if (!end) return std::unexpected(end.error());
    if (auto ok = apply_zip64_end(file, *end); !ok) return std::unexpected(ok.error());
    if (end->size > end->limit) return invalid("central directory larger than the file");
    const std::uint64_t cd_start = end->limit - end->size;
    if (end->offset > cd_start) return invalid("central directory offset out of range");
    if (end->count > end->size / kCentralSize) return invalid("entry count larger than the directory");

    std::vector<std::uint8_t> cd(static_cast<std::size_t>(end->size));
    if (auto ok = read_at(file, cd_start, cd); !ok) return std::unexpected(ok.error());
    auto entries = parse_central_directory(cd, end->count, cd_start - end->offset);
    if (!entries) return entries;
    if (auto ok = refuse_overlaps(file, file_size, *entries, cd_start); !ok) return std::unexpected(ok.error());
    return entries;
}

// Checks that the entry can be read and returns where its data starts.
Result<std::uint64_t> locate_data(const platform::File& file, std::uint64_t file_size, const Entry& e) {
    if (e.encrypted()) return unsupported("Password required to decrypt file");
    if (!find_method(e.method)) return unsupported("Compression method " + std::to_string(e.method) + " not supported");
    std::array<std::uint8_t, kLocalSize> h{};
    if (e.local_header_offset > file_size || file_size - e.local_header_offset < kLocalSize) {
        return invalid("local header of " + e.name + " out of range");
    }
    if (auto ok = read_at(file, e.local_header_offset, h); !ok) return std::unexpected(ok.error());
    if (u32(h.data()) != kLocalSignature) return invalid("bad local header of " + e.name);
    const std::uint64_t data = e.local_header_offset + kLocalSize + u16(h.data() + 26) + u16(h.data() + 28);
    if (data > file_size || file_size - data < e.compressed_size) {
        return invalid("data of " + e.name + " runs past the end of the file");
    }
    return data;
}

}  // namespace

std::expected<Archive, std::string> Archive::open(const std::filesystem::path& path) {
    auto file = platform::File::open(path);
    if (!file) return std::unexpected(file.error().text());
    const auto info = file->info();
    if (!info) return std::unexpected(info.error().text());
    if (info->kind == platform::FileKind::directory) return std::unexpected(platform::OsError::is_a_directory().text());
    Archive archive(std::move(*file), info->size);
    auto entries = read_directory(archive.file_, archive.file_size_);
    if (!entries) return std::unexpected(entries.error().text());
    archive.entries_ = std::move(*entries);
    return archive;
}

std::expected<std::uint64_t, std::string> Archive::locate(const Entry& e) const {
    return as_text(locate_data(file_, file_size_, e));
}

std::expected<void, std::string> Archive::read(const Entry& e, const WriteFn& write) const {
    auto data = locate_data(file_, file_size_, e);
    if (!data) return std::unexpected(data.error().text());
    const Method& method = *find_method(e.method);

    // The reader's and the writer's own failures are passed on as they are;
    // the decoder's are about the entry's data and say so.
    std::optional<std::string> stopped;
    std::uint64_t offset = *data;
    std::uint64_t left = e.compressed_size;
    const ReadFn read = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (n == 0) return 0;
        if (auto ok = read_at(file_, offset, buffer.first(n)); !ok) {
            stopped = ok.error().text();
            return std::unexpected(*stopped);
        }
        offset += n;
        left -= n;
        return n;
    };
    std::uint64_t produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    const WriteFn checked = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        if (piece.empty()) return {};
        // Never write more than the entry declares, whatever the data says.
        if (piece.size() > e.size - produced) {
            stopped = io_text("entry " + e.name + " is longer than declared");
            return std::unexpected(*stopped);
        }
        produced += piece.size();
        crc = crc32_z(crc, piece.data(), piece.size());
        auto written = write(piece);
        if (!written) stopped = written.error();
        return written;
    };

    const Decoded decoded = method.decode(read, checked, e);
    if (stopped) return std::unexpected(*stopped);
    if (!decoded) {
        return std::unexpected(io_text(decoded.error() + " in entry " + e.name + " (" + method.name + ")"));
    }
    if (produced != e.size) return std::unexpected(io_text("entry " + e.name + " is shorter than declared"));
    if (static_cast<std::uint32_t>(crc) != e.crc32) {
        return std::unexpected(io_text("Invalid checksum of entry " + e.name));
    }
    return {};
}

}  // namespace qz::files::zip
