// dlx_fetch and dlx_fetch_binary: one HTTP request on the page's behalf.
#pragma once

#include "common/base64.hpp"
#include "common/json.hpp"
#include "http/client.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qz::http {

struct DlxFetchRequest {
    std::string url;
    std::optional<std::string> method;
    std::optional<json::StringMap> headers;
    std::optional<std::string> body;
};

struct DlxFetchResult {
    std::uint16_t status = 0;
    std::string body;
    std::string content_type;
    std::string final_url;
};

struct DlxFetchBinaryResult {
    std::uint16_t status = 0;
    std::string body_b64;
    std::string content_type;
    std::string final_url;
};

// The largest body the two commands hold in memory (and hand through the
// bridge as one text); larger answers are refused before they are read whole.
inline constexpr std::uint64_t kMaxBodyInMemory = 64ull << 20;

// "error decoding response body: the response body is larger than 64 MiB".
[[nodiscard]] std::string body_too_large_error();

[[nodiscard]] std::expected<DlxFetchResult, std::string> dlx_fetch(const DlxFetchRequest& request,
                                                                   Limits limits = kLimits);
[[nodiscard]] std::expected<DlxFetchBinaryResult, std::string> dlx_fetch_binary(const DlxFetchRequest& request,
                                                                                Limits limits = kLimits);

// The results as the bridge hands them on, with their fields in declaration
// order as their traits give them; the body is moved, not copied.
[[nodiscard]] json::Json to_json(DlxFetchResult&& result);
[[nodiscard]] json::Json to_json(DlxFetchBinaryResult&& result);

using common::base64;

// The Content-Type as the page sees it: as received when every byte is
// visible ASCII or a tab, else "application/octet-stream".
[[nodiscard]] std::string visible_content_type(const std::optional<std::string>& raw);

}  // namespace qz::http

template <>
struct qz::json::RecordTraits<qz::http::DlxFetchRequest> {
    using R = qz::http::DlxFetchRequest;
    static constexpr std::string_view name = "DlxFetchRequest";
    static constexpr auto fields = std::tuple{field("url", &R::url), field("method", &R::method),
                                              field("headers", &R::headers), field("body", &R::body)};
};

template <>
struct qz::json::RecordTraits<qz::http::DlxFetchResult> {
    using R = qz::http::DlxFetchResult;
    static constexpr std::string_view name = "DlxFetchResult";
    static constexpr auto fields = std::tuple{field("status", &R::status), field("body", &R::body),
                                              field("contentType", &R::content_type), field("finalUrl", &R::final_url)};
};

template <>
struct qz::json::RecordTraits<qz::http::DlxFetchBinaryResult> {
    using R = qz::http::DlxFetchBinaryResult;
    static constexpr std::string_view name = "DlxFetchBinaryResult";
    static constexpr auto fields = std::tuple{field("status", &R::status), field("bodyB64", &R::body_b64),
                                              field("contentType", &R::content_type), field("finalUrl", &R::final_url)};
};
