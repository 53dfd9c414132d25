#include "http/fetch.hpp"

#include "http/charset.hpp"

#include <algorithm>

namespace qz::http {
namespace {

// Full Unicode upper-casing only matters for ASCII names here: any other
// text maps to GET either way.
std::string upper_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

struct Fetched {
    Head head;
    std::string body;
};

std::expected<Fetched, std::string> fetch(const DlxFetchRequest& r, std::string method, bool send_body, Limits limits) {
    Request request{std::move(method), r.url, r.headers.value_or(json::StringMap{}),
                    send_body ? r.body : std::nullopt};
    Fetched out;
    bool announced_too_large = false;
    const Client client(Profile::standard, limits);
    auto head = client.send(
        request,
        [&](const Head& h) {
            announced_too_large = h.content_length && *h.content_length > kMaxBodyInMemory;
            return !announced_too_large;
        },
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            if (out.body.size() + chunk.size() > kMaxBodyInMemory) return std::unexpected(body_too_large_error());
            out.body.append(chunk);
            return {};
        });
    if (!head) return std::unexpected(whole_body_error(head.error()));
    if (announced_too_large) return std::unexpected(body_too_large_error());
    out.head = std::move(*head);
    return out;
}

}  // namespace

std::string body_too_large_error() {
    return client_error("error decoding response body", "",
                        "the response body is larger than " + std::to_string(kMaxBodyInMemory >> 20) + " MiB");
}

std::string visible_content_type(const std::optional<std::string>& raw) {
    if (!raw) return "application/octet-stream";
    const bool visible = std::all_of(raw->begin(), raw->end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    return visible ? *raw : "application/octet-stream";
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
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

std::expected<DlxFetchResult, std::string> dlx_fetch(const DlxFetchRequest& request, Limits limits) {
    const std::string wanted = upper_ascii(request.method.value_or("GET"));
    const std::string method = wanted == "POST" || wanted == "PUT" || wanted == "DELETE" ? wanted : "GET";
    auto fetched = fetch(request, method, true, limits);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& head = fetched->head;
    const auto charset = head.content_type ? charset_of(*head.content_type) : std::nullopt;
    return DlxFetchResult{static_cast<std::uint16_t>(head.status),
                          decode_text(fetched->body, charset ? std::optional<std::string_view>(*charset) : std::nullopt),
                          visible_content_type(head.content_type), head.final_url};
}

std::expected<DlxFetchBinaryResult, std::string> dlx_fetch_binary(const DlxFetchRequest& request, Limits limits) {
    const std::string method = upper_ascii(request.method.value_or("GET")) == "POST" ? "POST" : "GET";
    // The binary variant sends no body, a POST included; no caller passes one.
    auto fetched = fetch(request, method, false, limits);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& head = fetched->head;
    return DlxFetchBinaryResult{static_cast<std::uint16_t>(head.status), base64(fetched->body),
                                visible_content_type(head.content_type), head.final_url};
}

}  // namespace qz::http
