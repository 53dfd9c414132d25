/*
 * Builds and reads DIMSE command sets byte by byte, in little endian with implicit VR.
 * encode_command sorts the caller's elements by tag, adds up each element's 8-byte header and
 * padded value into the group length, and writes (0000,0000) ahead of them. decode_response walks
 * a received command set header by header and keeps only the elements a response needs.
 * response_status and status_text serve callers that want only the status.
 */
#include "dicom/dimse.hpp"

#include <algorithm>
#include <cstdio>

namespace qz::dicom {
namespace {

// Little endian, low byte first; put32 writes the low half and then the high half, so 0x00000104
// becomes 04 01 00 00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// A UID's length is its size rounded up to even: "1.2.3" (5 bytes) takes 6, and encode_command
// adds the NUL pad. Any other value is one US of 2 bytes.
std::uint32_t value_length(const CommandElement& e) {
    if (const auto* uid = std::get_if<std::string>(&e.value)) return static_cast<std::uint32_t>((uid->size() + 1) & ~1u);
    return 2;
}

}  // namespace

std::vector<std::uint8_t> encode_command(std::vector<CommandElement> elements) {
    // Tags must rise through a command set; since every element is in group 0000, sorting by
    // element number alone orders them.
    std::sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) { return a.element < b.element; });
    // The group length counts every element after (0000,0000) but not that element itself: one US
    // element and a 5-byte UID give (8 + 2) + (8 + 6) = 24.
    std::uint32_t group_length = 0;
    for (const auto& e : elements) group_length += 8 + value_length(e);

    std::vector<std::uint8_t> out;
    out.reserve(12 + group_length);
    // (0000,0000) Command Group Length, a 4-byte value holding the sum computed above.
    put16(out, 0x0000);
    put16(out, 0x0000);
    put32(out, 4);
    put32(out, group_length);
    for (const auto& e : elements) {
        put16(out, 0x0000);
        put16(out, e.element);
        put32(out, value_length(e));
        if (const auto* uid = std::get_if<std::string>(&e.value)) {
            out.insert(out.end(), uid->begin(), uid->end());
            // The pad byte matches the even length that value_length already wrote.
            if (uid->size() % 2 != 0) out.push_back(0x00);
        } else {
            put16(out, std::get<std::uint16_t>(e.value));
        }
    }
    return out;
}

std::optional<CommandResponse> decode_response(std::span<const std::uint8_t> d) {
    CommandResponse response;
    bool status_seen = false;
    std::size_t pos = 0;
    const auto us_value = [&](std::size_t at, std::uint32_t length) -> std::optional<std::uint16_t> {
        if (length != 2) return std::nullopt;
        return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
    };
    // Each pass reads one 8-byte header (group, element, 32-bit length) and then steps over the
    // value, so elements that are not listed are skipped by their length.
    while (pos < d.size()) {
        if (d.size() - pos < 8) return std::nullopt;
        const std::uint16_t group = static_cast<std::uint16_t>(d[pos] | (d[pos + 1] << 8));
        const std::uint16_t element = static_cast<std::uint16_t>(d[pos + 2] | (d[pos + 3] << 8));
        const std::uint32_t length = d[pos + 4] | (d[pos + 5] << 8) | (d[pos + 6] << 16) |
                                     (static_cast<std::uint32_t>(d[pos + 7]) << 24);
        pos += 8;
        // A command set holds no sequences; an undefined or overlong length does not decode.
        if (length == 0xFFFFFFFF || length > d.size() - pos) return std::nullopt;
        if (group == 0x0000) {
            // Only the first Status counts; if its length is not 2 it reads as kStatusUnreadable,
            // which is_stored rejects.
            if (element == command::kStatus && !status_seen) {
                status_seen = true;
                response.status = us_value(pos, length).value_or(kStatusUnreadable);
            } else if (element == command::kCommandField && !response.command_field) {
                response.command_field = us_value(pos, length);
            } else if (element == command::kMessageIdBeingRespondedTo && !response.responded_id) {
                response.responded_id = us_value(pos, length);
            } else if (element == command::kAffectedSopInstanceUid && !response.affected_instance) {
                // Trailing NUL or space padding is removed; a UID made only of padding leaves
                // affected_instance empty.
                std::string uid(reinterpret_cast<const char*>(d.data() + pos), length);
                while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
                if (!uid.empty()) response.affected_instance = std::move(uid);
            }
        }
        pos += length;
    }
    return response;
}

std::optional<std::uint16_t> response_status(const PDataTf& pdata) {
    // Only the first PDV is decoded, as a whole command set.
    if (pdata.pdvs.empty()) return std::nullopt;
    const auto response = decode_response(pdata.pdvs.front().data);
    if (!response) return std::nullopt;
    return response->status;
}

std::string status_text(std::uint16_t status) {
    // Four upper-case, zero-padded hex digits and "H" fill 6 of the 8 bytes with the NUL: 0xA700
    // gives "A700H".
    char text[8];
    std::snprintf(text, sizeof text, "%04XH", status);
    return text;
}

}  // namespace qz::dicom
