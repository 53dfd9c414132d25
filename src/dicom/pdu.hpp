// DICOM upper-layer PDUs (PS3.8 section 9.3): each type with its encoding and
// decoding side by side.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz::dicom {

// The largest PDU (its variable part) this program accepts and announces.
// Responses to C-ECHO and C-STORE are a few hundred bytes; 16 KiB also bounds
// what a misbehaving peer can make us allocate.
inline constexpr std::uint32_t kOwnMaxLength = 16378;

struct PresentationContextRq {
    std::uint8_t id;
    std::string abstract_syntax;
    std::vector<std::string> transfer_syntaxes;
};

struct AssociateRq {
    std::uint16_t protocol_version = 1;
    std::string called_ae;
    std::string calling_ae;
    std::string application_context;
    std::vector<PresentationContextRq> contexts;
    std::uint32_t max_length = kOwnMaxLength;
    std::string implementation_class_uid;
    std::string implementation_version;
};

struct PresentationContextAc {
    std::uint8_t id;
    std::uint8_t result;  // 0 acceptance, 1 user rejection, 2 no reason, 3 abstract syntax, 4 transfer syntaxes
    std::string transfer_syntax;
};

struct AssociateAc {
    std::uint16_t protocol_version = 1;
    std::vector<PresentationContextAc> contexts;
    std::optional<std::uint32_t> max_length;  // absent when the sub-item is missing
};

struct AssociateRj {
    std::uint8_t result;
    std::uint8_t source;
    std::uint8_t reason;
};

// The bits of a PDV's message control header.
inline constexpr std::uint8_t kPdvCommand = 0x01;  // a command set; else a data set
inline constexpr std::uint8_t kPdvLast = 0x02;     // the last fragment of it

struct Pdv {
    std::uint8_t context_id;
    std::uint8_t control;  // kPdvCommand, kPdvLast
    std::vector<std::uint8_t> data;
};

struct PDataTf {
    std::vector<Pdv> pdvs;
};

struct ReleaseRq {};
struct ReleaseRp {};

struct Abort {
    std::uint8_t source = 0;
    std::uint8_t reason = 0;
};

using Pdu = std::variant<AssociateRq, AssociateAc, AssociateRj, PDataTf, ReleaseRq, ReleaseRp, Abort>;

// The whole PDU, its 6-byte header included.
[[nodiscard]] std::vector<std::uint8_t> encode(const Pdu& pdu);

// Decodes a PDU from its type and its variable part (the bytes after the
// 6-byte header). Failures name what is wrong.
[[nodiscard]] std::expected<Pdu, std::string> decode(std::uint8_t type, const std::vector<std::uint8_t>& body);

// A short rendering for messages: "A-ABORT (source 0, reason 0)", …
[[nodiscard]] std::string describe(const Pdu& pdu);

}  // namespace qz::dicom
