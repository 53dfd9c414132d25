#include "files/zip_archive.hpp"

#include "common/os_error.hpp"
#include "common/utf8.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace qz::files::zip {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record may be followed by a comment of at most 65535 bytes.
constexpr std::size_t kEndSearch = kEndSize + 0xFFFF;
constexpr std::size_t kChunk = 1 << 16;
// The most an LZMA or XZ decoder may allocate. Archivers use dictionaries of
// up to 64 MiB (7-Zip's and xz's strongest settings); a header asking for
// gigabytes is hostile or broken, and would otherwise be allocated as asked.
constexpr std::uint64_t kLzmaMemoryLimit = 256ull << 20;

enum Method : std::uint16_t {
    stored = 0,
    deflated = 8,
    deflate64 = 9,
    bzip2 = 12,
    lzma = 14,
    zstd = 93,
    xz = 95,
};

std::string invalid(const std::string& detail) { return "invalid Zip archive: " + detail; }
std::string unsupported(const std::string& detail) { return "unsupported Zip archive: " + detail; }
std::string io_error(const std::string& detail) { return "i/o error: " + detail; }

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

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

std::expected<void, std::string> read_at(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(os_error_text(errno)));
        }
        if (n == 0) return std::unexpected(invalid("unexpected end of file"));
        buffer += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

const char* method_name(std::uint16_t method) {
    switch (method) {
        case stored: return "stored";
        case deflated: return "deflate";
        case deflate64: return "Deflate64";
        case bzip2: return "bzip2";
        case lzma: return "LZMA";
        case zstd: return "Zstandard";
        case xz: return "XZ";
        default: return "unknown";
    }
}

bool known_method(std::uint16_t m) {
    return m == stored || m == deflated || m == deflate64 || m == bzip2 || m == lzma || m == zstd || m == xz;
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

}  // namespace

Archive::Archive(Archive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_size_(other.file_size_), entries_(std::move(other.entries_)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        file_size_ = other.file_size_;
        entries_ = std::move(other.entries_);
    }
    return *this;
}

Archive::~Archive() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Archive, std::string> Archive::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(os_error_text(code));
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::unexpected(os_error_text(EISDIR));
    }
    Archive archive(fd, static_cast<std::uint64_t>(info.st_size));
    if (auto ok = archive.read_directory(); !ok) return std::unexpected(ok.error());
    return archive;
}

std::expected<void, std::string> Archive::read_directory() {
    if (file_size_ < kEndSize) return std::unexpected(invalid("could not find central directory end"));

    // The end of central directory record, searched backwards over the comment.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, kEndSearch));
    std::vector<std::uint8_t> tail(tail_size);
    const std::uint64_t tail_start = file_size_ - tail_size;
    if (auto ok = read_at(fd_, tail_start, tail.data(), tail.size()); !ok) return ok;
    std::size_t end_at = tail_size;
    for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
        if (u32(&tail[i]) == kEndSignature) {
            end_at = i;
            break;
        }
    }
    if (end_at == tail_size) return std::unexpected(invalid("could not find central directory end"));
    const std::uint8_t* end = &tail[end_at];
    const std::uint64_t end_pos = tail_start + end_at;
    std::uint64_t count = u16(end + 10);
    std::uint64_t cd_size = u32(end + 12);
    std::uint64_t cd_offset = u32(end + 16);
    std::uint64_t directory_end = end_pos;  // where the central directory must stop

    // ZIP64: a locator right before the end record points to the ZIP64 end record.
    if (end_pos >= 20) {
        std::array<std::uint8_t, 20> locator{};
        if (auto ok = read_at(fd_, end_pos - 20, locator.data(), locator.size()); !ok) return ok;
        if (u32(locator.data()) == kZip64LocatorSignature) {
            const std::uint64_t z64_pos = u64(locator.data() + 8);
            std::array<std::uint8_t, 56> z64{};
            if (z64_pos > end_pos - 20 || end_pos - 20 - z64_pos < z64.size()) {
                return std::unexpected(invalid("ZIP64 end record out of range"));
            }
            if (auto ok = read_at(fd_, z64_pos, z64.data(), z64.size()); !ok) return ok;
            if (u32(z64.data()) != kZip64EndSignature) return std::unexpected(invalid("bad ZIP64 end record"));
            count = u64(z64.data() + 32);
            cd_size = u64(z64.data() + 40);
            cd_offset = u64(z64.data() + 48);
            directory_end = z64_pos;
        }
    }
    if (cd_size > directory_end) return std::unexpected(invalid("central directory larger than the file"));
    // Data in front of the archive (a self-extractor) shifts every offset.
    const std::uint64_t cd_start = directory_end - cd_size;
    if (cd_offset > cd_start) return std::unexpected(invalid("central directory offset out of range"));
    const std::uint64_t shift = cd_start - cd_offset;
    if (count > cd_size / kCentralSize) return std::unexpected(invalid("entry count larger than the directory"));

    std::vector<std::uint8_t> cd(static_cast<std::size_t>(cd_size));
    if (auto ok = read_at(fd_, cd_start, cd.data(), cd.size()); !ok) return ok;
    entries_.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.size() - pos < kCentralSize || u32(&cd[pos]) != kCentralSignature) {
            return std::unexpected(invalid("bad central directory header"));
        }
        const std::uint8_t* h = &cd[pos];
        const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        if (cd.size() - pos - kCentralSize < name_len + extra_len + comment_len) {
            return std::unexpected(invalid("central directory header runs past its end"));
        }
        Entry e;
        e.flags = u16(h + 8);
        e.method = u16(h + 10);
        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.size = u32(h + 24);
        e.local_header_offset = u32(h + 42);
        const std::string_view raw_name(reinterpret_cast<const char*>(h + kCentralSize), name_len);
        e.name = (e.flags & 0x0800) ? to_utf8_lossy(raw_name) : from_cp437(raw_name);
        e.stored_name = std::string(raw_name);

        // The ZIP64 extra field holds, in this order, those values that are 0xFFFFFFFF above.
        const std::uint8_t* extra = h + kCentralSize + name_len;
        for (std::size_t x = 0; x + 4 <= extra_len;) {
            const std::uint16_t id = u16(extra + x), len = u16(extra + x + 2);
            if (x + 4 + len > extra_len) break;
            if (id == 0x0001) {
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
                    return std::unexpected(invalid("short ZIP64 extra field"));
                }
            }
            x += 4 + len;
        }
        if (e.local_header_offset > UINT64_MAX - shift) return std::unexpected(invalid("bad local header offset"));
        e.local_header_offset += shift;
        entries_.push_back(std::move(e));
        pos += kCentralSize + name_len + extra_len + comment_len;
    }
    return {};
}

std::expected<std::uint64_t, std::string> Archive::locate(const Entry& e) const {
    if (e.encrypted()) return std::unexpected(unsupported("Password required to decrypt file"));
    if (!known_method(e.method)) {
        return std::unexpected(unsupported("Compression method " + std::to_string(e.method) + " not supported"));
    }
    std::array<std::uint8_t, kLocalSize> h{};
    if (e.local_header_offset > file_size_ || file_size_ - e.local_header_offset < kLocalSize) {
        return std::unexpected(invalid("local header of " + e.name + " out of range"));
    }
    if (auto ok = read_at(fd_, e.local_header_offset, h.data(), h.size()); !ok) return std::unexpected(ok.error());
    if (u32(h.data()) != kLocalSignature) return std::unexpected(invalid("bad local header of " + e.name));
    const std::uint64_t data = e.local_header_offset + kLocalSize + u16(h.data() + 26) + u16(h.data() + 28);
    if (data > file_size_ || file_size_ - data < e.compressed_size) {
        return std::unexpected(invalid("data of " + e.name + " runs past the end of the file"));
    }
    return data;
}

std::expected<void, std::string> Archive::read(const Entry& e, const WriteFn& write) const {
    auto data = locate(e);
    if (!data) return std::unexpected(data.error());

    std::uint64_t offset = *data;
    std::uint64_t left = e.compressed_size;
    const ReadFn read = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (n == 0) return 0;
        if (auto ok = read_at(fd_, offset, buffer.data(), n); !ok) return std::unexpected(ok.error());
        offset += n;
        left -= n;
        return n;
    };
    std::uint64_t produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    std::optional<std::string> stopped;  // a failure of the writer or the size check, passed on as it is
    const WriteFn checked = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        if (piece.empty()) return {};
        // Never write more than the entry declares, whatever the data says.
        if (piece.size() > e.size - produced) {
            stopped = io_error("entry " + e.name + " is longer than declared");
            return std::unexpected(*stopped);
        }
        produced += piece.size();
        crc = crc32_z(crc, piece.data(), piece.size());
        auto written = write(piece);
        if (!written) stopped = written.error();
        return written;
    };

    std::expected<void, std::string> decoded;
    switch (e.method) {
        case stored: decoded = copy_stored(read, checked); break;
        case deflated: decoded = inflate_deflate(read, checked); break;
        case deflate64: decoded = inflate64(read, checked); break;
        case bzip2: decoded = decode_bzip2(read, checked); break;
        case lzma: decoded = decode_lzma(read, checked, e.size); break;
        case zstd: decoded = decode_zstd(read, checked); break;
        case xz: decoded = decode_xz(read, checked); break;
        default: return std::unexpected(unsupported("Compression method not supported"));
    }
    if (stopped) return std::unexpected(*stopped);
    if (!decoded) {
        const std::string& why = decoded.error();
        if (why.starts_with("i/o error: ") || why.starts_with("invalid Zip archive: ")) {
            return std::unexpected(why);
        }
        return std::unexpected(io_error(why + " in entry " + e.name + " (" + method_name(e.method) + ")"));
    }
    if (produced != e.size) return std::unexpected(io_error("entry " + e.name + " is shorter than declared"));
    if (static_cast<std::uint32_t>(crc) != e.crc32) {
        return std::unexpected(io_error("Invalid checksum of entry " + e.name));
    }
    return {};
}

}  // namespace qz::files::zip
