/*
 * Checks and repairs UTF-8 byte strings one sequence at a time: sequence_length measures the
 * sequence at the front, and is_valid_utf8 and to_utf8_lossy both call it until the input is used
 * up. Each call consumes at least one byte, so both loops end. append_utf8 goes the other way and
 * encodes a single code point.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace qz::common {
namespace {

// Length of the well-formed sequence at the start of `s`, or of the maximal
// ill-formed subpart (at least 1) with `valid` set to false.
std::size_t sequence_length(std::string_view s, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    // These bounds apply only to the first continuation byte. Narrowing them for E0, ED, F0 and F4
    // rules out overlong forms, surrogates and code points above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // Bytes 80–C1 and F5–FF never start a sequence, so each one alone is an ill-formed
        // subpart.
        valid = false;
        return 1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end of input stops here, so the bytes seen so far count as one
        // ill-formed subpart.
        if (i >= s.size()) break;
        const std::uint8_t b = byte(i);
        const std::uint8_t min = (i == 1) ? lo : 0x80;
        const std::uint8_t max = (i == 1) ? hi : 0xBF;
        if (b < min || b > max) break;
    }
    // For example, "E0 80" stops at i=1 because 80 is below A0, so it returns 1 and is invalid;
    // "E2 82" at the end of input returns 2 and is invalid.
    if (i <= need) valid = false;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bool valid = false;
        const std::size_t n = sequence_length(bytes, valid);
        if (!valid) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        bool valid = false;
        const std::size_t n = sequence_length(bytes, valid);
        if (valid) {
            out.append(bytes.substr(0, n));
        } else {
            // Each invalid call yields one replacement character, so a truncated "E2 82" becomes a
            // single U+FFFD.
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(n);
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace qz::common
