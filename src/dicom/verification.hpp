// dicom_echo: C-ECHO against the DICOM node, reported in German.
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"
#include "dicom/association.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qz::dicom {

struct DicomEchoRequest {
    std::string aet;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> local_aet;
};

struct DicomEchoResult {
    bool success = false;
    std::string message;

    bool operator==(const DicomEchoResult&) const = default;
};

// Every network problem is reported in the result; the command itself fails
// only when the request cannot be encoded, which the fixed values exclude.
// A stop request ends every wait within 100 ms and fails the command with
// "abgebrochen".
[[nodiscard]] std::expected<DicomEchoResult, std::string> dicom_echo(const DicomEchoRequest& request,
                                                                     Timeouts timeouts = kVerificationTimeouts,
                                                                     const common::Job& job = common::Job::none());

}  // namespace qz::dicom

template <>
struct qz::json::RecordTraits<qz::dicom::DicomEchoRequest> {
    using R = qz::dicom::DicomEchoRequest;
    static constexpr std::string_view name = "DicomEchoRequest";
    static constexpr auto fields = std::tuple{field("aet", &R::aet), field("host", &R::host),
                                              field("port", &R::port), field("localAet", &R::local_aet)};
};

template <>
struct qz::json::RecordTraits<qz::dicom::DicomEchoResult> {
    using R = qz::dicom::DicomEchoResult;
    static constexpr std::string_view name = "DicomEchoResult";
    static constexpr auto fields = std::tuple{field("success", &R::success), field("message", &R::message)};
};
