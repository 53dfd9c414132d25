// dicom_forward: ask the portal to send one of its studies to a DICOM node.
#pragma once

#include "common/json.hpp"
#include "http/client.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace qz::portal {

struct DicomForwardRequest {
    std::string study_uid;
    std::string backend_url;
    std::string backend_token;
    std::string aet;
    std::string host;
    std::uint16_t port = 0;
};

[[nodiscard]] std::expected<std::string, std::string> dicom_forward(const DicomForwardRequest& request,
                                                                    http::Limits limits = http::kLimits);

// The base URL with every trailing "/" removed.
[[nodiscard]] std::string trim_base(std::string url);

// "{code} {reason phrase}", e.g. "401 Unauthorized", "599 <unknown status code>".
[[nodiscard]] std::string status_with_reason(long status);

// POSTs a compact JSON body; the portal's answer status (with the body of a
// 2xx answer when `read_body`), or the client error text.
struct PortalAnswer {
    long status = 0;
    std::string body;
};
[[nodiscard]] std::expected<PortalAnswer, std::string> post_json(const http::Client& client, const std::string& url,
                                                                 const std::optional<std::string>& bearer,
                                                                 const json::Json& body, bool read_body);

}  // namespace qz::portal

template <>
struct qz::json::RecordTraits<qz::portal::DicomForwardRequest> {
    using R = qz::portal::DicomForwardRequest;
    static constexpr std::string_view name = "DicomForwardRequest";
    static constexpr auto fields = std::tuple{field("studyUid", &R::study_uid), field("backendUrl", &R::backend_url),
                                              field("backendToken", &R::backend_token), field("aet", &R::aet),
                                              field("host", &R::host), field("port", &R::port)};
};
