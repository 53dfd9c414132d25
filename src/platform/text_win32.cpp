/*
 * Decodes bytes in a named encoding into UTF-8 on Windows without a converter library.
 * decode_to_utf8 matches the name against three groups in order: UTF-16 in either byte order,
 * decoded by hand; three ISO 8859 parts, mapped byte by byte through their own tables; and the
 * names in kCodePages, handed to the system's code page converter. The code page path first tries
 * to convert the whole input strictly and falls back to one character at a time only when that
 * fails. A name in no group, or a code page the system lacks, yields nothing.
 */
#include "platform/text.hpp"

#include "common/utf8.hpp"
#include "platform/win32.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qz::platform {
namespace {

using common::append_utf8;

// Converter names (as iconv spells them) and the Windows code page of each.
constexpr std::pair<std::string_view, UINT> kCodePages[] = {
    {"IBM866", 866},        {"ISO-8859-2", 28592}, {"ISO-8859-3", 28593}, {"ISO-8859-4", 28594},
    {"ISO-8859-5", 28595},  {"ISO-8859-6", 28596}, {"ISO-8859-7", 28597}, {"ISO-8859-8", 28598},
    {"ISO-8859-13", 28603}, {"ISO-8859-15", 28605}, {"KOI8-R", 20866},    {"KOI8-U", 21866},
    {"MACINTOSH", 10000},   {"CP874", 874},        {"CP1250", 1250},      {"CP1251", 1251},
    {"CP1252", 1252},       {"CP1253", 1253},      {"CP1254", 1254},      {"CP1255", 1255},
    {"CP1256", 1256},       {"CP1257", 1257},      {"CP1258", 1258},      {"GBK", 936},
    {"GB18030", 54936},     {"BIG5-HKSCS", 950},   {"EUC-JP", 20932},     {"ISO-2022-JP", 50220},
    {"SHIFT_JIS", 932},     {"EUC-KR", 949},
};

// The upper halves (0xA0 to 0xFF) of the ISO 8859 parts Windows has no code
// page for; below 0xA0 they are Latin-1.
using UpperHalf = std::array<char16_t, 96>;
constexpr UpperHalf kIso8859_10 = {
    0x00A0, 0x0104, 0x0112, 0x0122, 0x012A, 0x0128, 0x0136, 0x00A7, 0x013B, 0x0110, 0x0160, 0x0166, 0x017D, 0x00AD, 0x016A, 0x014A,
    0x00B0, 0x0105, 0x0113, 0x0123, 0x012B, 0x0129, 0x0137, 0x00B7, 0x013C, 0x0111, 0x0161, 0x0167, 0x017E, 0x2015, 0x016B, 0x014B,
    0x0100, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x012E, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x0116, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x0145, 0x014C, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x0168, 0x00D8, 0x0172, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x0101, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x0146, 0x014D, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x0169, 0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x0138,
};
constexpr UpperHalf kIso8859_14 = {
    0x00A0, 0x1E02, 0x1E03, 0x00A3, 0x010A, 0x010B, 0x1E0A, 0x00A7, 0x1E80, 0x00A9, 0x1E82, 0x1E0B, 0x1EF2, 0x00AD, 0x00AE, 0x0178,
    0x1E1E, 0x1E1F, 0x0120, 0x0121, 0x1E40, 0x1E41, 0x00B6, 0x1E56, 0x1E81, 0x1E57, 0x1E83, 0x1E60, 0x1EF3, 0x1E84, 0x1E85, 0x1E61,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0174, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x1E6A, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x0176, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0175, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x1E6B, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x0177, 0x00FF,
};
constexpr UpperHalf kIso8859_16 = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};
// Searched before kCodePages, so these three names never reach the system converter.
constexpr std::pair<std::string_view, const UpperHalf*> kTables[] = {
    {"ISO-8859-10", &kIso8859_10}, {"ISO-8859-14", &kIso8859_14}, {"ISO-8859-16", &kIso8859_16}};

// U+FFFD already in UTF-8, appended directly where output is built as UTF-8 rather than as UTF-16.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The longest sequence any of these code pages uses for one character.
constexpr std::size_t kLongestSequence = 4;

// Never fails: every byte value has exactly one code point. A byte below 0xA0 is its own code
// point, so 0x41 stays 'A', while 0xA1 reads upper[0x01].
std::string decode_table(std::string_view bytes, const UpperHalf& upper) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{upper[b - 0xA0]});
    }
    return out;
}

// UTF-16 in either byte order; an unpaired surrogate and an odd last byte
// become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    // Combines the two bytes at `i` into one unit by byte order: bytes 0x41 0x00 give 0x0041 in
    // little-endian and 0x4100 in big-endian. The caller keeps i + 1 inside the input.
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::size_t i = 0;
    // Visits only complete two-byte units; an odd trailing byte is left for after the loop.
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        // A high surrogate with a whole unit after it. For D83D DE00: 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low unit; the loop's own step then moves past the pair.
                i += 2;
                continue;
            }
        }
        // Any surrogate reaching here is unpaired: a lone low one, or a high one not followed by a
        // low one. The unit after such a high one is still examined on the next pass.
        if (u >= 0xD800 && u < 0xE000) {
            out += kReplacement;
        } else {
            append_utf8(out, u);
        }
    }
    // An odd final byte cannot form a unit.
    if (i < bytes.size()) out += kReplacement;
    return out;
}

// `bytes` as UTF-16 when the whole of them decodes; nothing otherwise.
std::optional<std::wstring> to_wide(UINT code_page, std::string_view bytes, DWORD flags) {
    // A zero length would make the size query return 0, which reads as failure.
    if (bytes.empty()) return std::wstring();
    const int size = static_cast<int>(bytes.size());
    // With no output buffer the call returns the number of UTF-16 units needed; with
    // MB_ERR_INVALID_CHARS any invalid sequence makes it return 0.
    const int n = ::MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    // Fills the buffer; a count other than the one just measured is treated as failure.
    if (::MultiByteToWideChar(code_page, flags, bytes.data(), size, wide.data(), n) != n) return std::nullopt;
    return wide;
}

std::string decode_code_page(std::string_view bytes, UINT code_page) {
    // The stateful ISO-2022-JP converter knows no strict mode; it marks what
    // it cannot decode itself.
    const DWORD flags = code_page == 50220 ? 0 : MB_ERR_INVALID_CHARS;
    // Fast path: when the whole input decodes, one conversion suffices.
    if (auto whole = to_wide(code_page, bytes, flags)) return detail::utf8_from_wide(*whole);
    // Character by character: the shortest run of bytes that decodes is one
    // character; a byte that starts none becomes one U+FFFD and decoding goes
    // on after it.
    std::wstring wide;
    wide.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool decoded = false;
        // Tries lengths 1 to 4 and keeps the shortest that decodes. A two-byte character whose
        // first byte alone does not decode is therefore taken at length 2.
        for (std::size_t length = 1; length <= kLongestSequence && at + length <= bytes.size(); ++length) {
            if (auto piece = to_wide(code_page, bytes.substr(at, length), flags)) {
                wide += *piece;
                at += length;
                decoded = true;
                break;
            }
        }
        // No run of up to four bytes decoded: the byte at `at` is replaced and the next byte
        // becomes the new start.
        if (!decoded) {
            wide += L'\xFFFD';
            ++at;
        }
    }
    return detail::utf8_from_wide(wide);
}

}  // namespace

// Names must match exactly, including case.
std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding) {
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    for (const auto& [name, table] : kTables) {
        if (name == encoding) return decode_table(bytes, *table);
    }
    // Searches by the name half of each pair.
    const auto found = std::ranges::find(kCodePages, encoding, &std::pair<std::string_view, UINT>::first);
    if (found == std::end(kCodePages)) return std::nullopt;
    CPINFO info{};
    if (!::GetCPInfo(found->second, &info)) return std::nullopt;  // not installed here
    return decode_code_page(bytes, found->second);
}

}  // namespace qz::platform
