// DIMSE command sets (PS3.7 section 9.3): encoding in Implicit VR Little
// Endian with the group length, and reading Status from a response.
#pragma once

#include "dicom/pdu.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qz::dicom {

struct CommandElement {
    std::uint16_t element;  // group 0000
    std::variant<std::string, std::uint16_t> value;  // UI or US
};

// Adds (0000,0000) Command Group Length, sorts by tag and encodes.
[[nodiscard]] std::vector<std::uint8_t> encode_command(std::vector<CommandElement> elements);

inline constexpr std::uint16_t kStatusUnreadable = 0xFFFF;

// Command Field values (0000,0100).
inline constexpr std::uint16_t kCStoreRq = 0x0001;
inline constexpr std::uint16_t kCStoreRsp = 0x8001;
inline constexpr std::uint16_t kCEchoRq = 0x0030;
inline constexpr std::uint16_t kCEchoRsp = 0x8030;

// What a response command set says about itself.
struct CommandResponse {
    std::optional<std::uint16_t> command_field;  // (0000,0100)
    std::optional<std::uint16_t> responded_id;   // (0000,0120) Message ID Being Responded To
    std::uint16_t status = kStatusUnreadable;    // (0000,0900); 0xFFFF when missing or not one US value
};

// Decodes a whole command set in Implicit VR Little Endian; nothing when it
// does not decode.
[[nodiscard]] std::optional<CommandResponse> decode_response(std::span<const std::uint8_t> command);

// The first PDV of a P-DATA-TF decoded as an Implicit VR Little Endian data
// set; nothing when there is no PDV or it does not decode. The status is
// (0000,0900), or 0xFFFF when missing or not one unsigned 16-bit value.
[[nodiscard]] std::optional<std::uint16_t> response_status(const PDataTf& pdata);

// "0000H", "A700H", "FFFFH".
[[nodiscard]] std::string status_text(std::uint16_t status);

}  // namespace qz::dicom
