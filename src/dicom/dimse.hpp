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

// Command set elements (group 0000) this program writes or reads.
namespace command {
inline constexpr std::uint16_t kAffectedSopClassUid = 0x0002;
inline constexpr std::uint16_t kCommandField = 0x0100;
inline constexpr std::uint16_t kMessageId = 0x0110;
inline constexpr std::uint16_t kMessageIdBeingRespondedTo = 0x0120;
inline constexpr std::uint16_t kPriority = 0x0700;
inline constexpr std::uint16_t kCommandDataSetType = 0x0800;
inline constexpr std::uint16_t kStatus = 0x0900;
inline constexpr std::uint16_t kAffectedSopInstanceUid = 0x1000;
}  // namespace command

// Priority (0000,0700).
inline constexpr std::uint16_t kPriorityMedium = 0x0000;
// Command Data Set Type (0000,0800): any value but this one means a data set follows.
inline constexpr std::uint16_t kNoDataSet = 0x0101;
inline constexpr std::uint16_t kDataSetFollows = 0x0000;

struct CommandElement {
    std::uint16_t element;  // group 0000
    std::variant<std::string, std::uint16_t> value;  // UI or US
};

// Adds (0000,0000) Command Group Length, sorts by tag and encodes.
[[nodiscard]] std::vector<std::uint8_t> encode_command(std::vector<CommandElement> elements);

// Status (0000,0900) values.
inline constexpr std::uint16_t kStatusSuccess = 0x0000;
inline constexpr std::uint16_t kStatusUnreadable = 0xFFFF;  // this program's mark for a missing or unreadable Status

// Success, or one of the warnings (Bxxx) under which the peer still stored the data set.
[[nodiscard]] constexpr bool is_stored(std::uint16_t status) {
    return status == kStatusSuccess || (status & 0xF000) == 0xB000;
}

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
    // (0000,1000) Affected SOP Instance UID without its padding; nothing when absent or empty.
    std::optional<std::string> affected_instance;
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
