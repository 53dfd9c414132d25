// RFC 4648 base64, standard alphabet, padded, no line breaks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz::common {

inline std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Reserve the padded length, four characters per started group of three bytes; four bytes
    // reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t keep bytes above 0x7F from sign-extending into the higher bits.
        const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    // One or two leftover bytes are zero-filled. One byte "M" (0x4D) gives n = 0x4D0000, which
    // encodes as "TQ==". Two bytes give three characters and one '='.
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace qz::common
