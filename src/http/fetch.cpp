/*
 * Runs one HTTP request for the page and returns its answer either as decoded text or as base64.
 * dlx_fetch and dlx_fetch_binary choose the method, then both call fetch, which streams the body
 * into memory under kMaxBodyInMemory and joins it into one string. dlx_fetch decodes that string
 * by the charset of the Content-Type, while dlx_fetch_binary base64-encodes it. The to_json
 * overloads turn either result into the object the bridge passes on, moving the strings out of the
 * result.
 */
#include "http/fetch.hpp"

#include "http/charset.hpp"

#include <algorithm>
#include <vector>

namespace qz::http {
namespace {

// Full Unicode upper-casing only matters for ASCII names here: any other
// text maps to GET either way.
std::string upper_ascii(std::string s) {
    // Casting each byte to unsigned char keeps std::toupper defined for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

struct Fetched {
    Head head;
    std::string body;
};

// Returns the head and the whole body, or the client's error text; with send_body false the
// request carries no body even when r.body has one.
std::expected<Fetched, std::string> fetch(const DlxFetchRequest& r, std::string method, bool send_body, Limits limits) {
    Request request{std::move(method), r.url, r.headers.value_or(json::StringMap{}),
                    send_body ? r.body : std::nullopt};
    Fetched out;
    bool announced_too_large = false;
    // The body is held once: in one piece of the announced length, or, when
    // no length is announced, in the pieces as they come, joined at the end
    // (a string grown by doubling would hold up to three times the body
    // while it grows, and twice the body after).
    std::uint64_t held = 0;
    std::vector<std::string> pieces;
    const Client client(Profile::standard, limits);
    auto head = client.send(
        request,
        [&](const Head& h) {
            // An announced length above the limit is refused at the head, before any body is read;
            // the flag keeps that reason for the check after send.
            announced_too_large = h.content_length && *h.content_length > kMaxBodyInMemory;
            // Reserving the announced length lets a server that keeps its word fill out.body in
            // place, so pieces stays empty.
            if (h.content_length && !announced_too_large) out.body.reserve(static_cast<std::size_t>(*h.content_length));
            return !announced_too_large;
        },
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            // held counts every byte in out.body and in pieces, so a body with no announced length
            // is still cut off: with 63 MiB held, a 2 MiB chunk fails.
            if (held + chunk.size() > kMaxBodyInMemory) return std::unexpected(body_too_large_error());
            held += chunk.size();
            // A chunk is appended only while the reserved capacity fits it, so out.body never
            // reallocates. Without an announced length only the small-string capacity exists, and
            // most chunks go to pieces.
            if (out.body.capacity() - out.body.size() >= chunk.size()) {
                out.body.append(chunk);
            } else {
                pieces.emplace_back(chunk);
            }
            return {};
        });
    if (!head) return std::unexpected(whole_body_error(head.error()));
    if (announced_too_large) return std::unexpected(body_too_large_error());
    // The join reserves exactly held bytes, and each piece is released right after it is copied,
    // before the next one is joined.
    if (!pieces.empty()) {
        std::string whole;
        whole.reserve(static_cast<std::size_t>(held));
        whole += out.body;
        out.body = std::string();
        for (auto& piece : pieces) {
            whole += piece;
            piece = std::string();
        }
        out.body = std::move(whole);
    }
    out.head = std::move(*head);
    return out;
}

}  // namespace

// Shifting right by 20 turns bytes into MiB: 64 << 20 gives back 64.
std::string body_too_large_error() {
    return client_error("error decoding response body", "",
                        "the response body is larger than " + std::to_string(kMaxBodyInMemory >> 20) + " MiB");
}

std::string visible_content_type(const std::optional<std::string>& raw) {
    if (!raw) return "application/octet-stream";
    // A single line feed or non-ASCII byte anywhere replaces the whole value; the value is never
    // trimmed.
    const bool visible = std::all_of(raw->begin(), raw->end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    return visible ? *raw : "application/octet-stream";
}

std::expected<DlxFetchResult, std::string> dlx_fetch(const DlxFetchRequest& request, Limits limits) {
    // An absent method means GET and a lower-case "post" becomes POST. Any other name, such as
    // "PATCH", falls back to GET.
    const std::string wanted = upper_ascii(request.method.value_or("GET"));
    const std::string method = wanted == "POST" || wanted == "PUT" || wanted == "DELETE" ? wanted : "GET";
    auto fetched = fetch(request, method, true, limits);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& head = fetched->head;
    // Without a charset parameter, decode_text_in_place gets nullopt and chooses the decoding
    // itself.
    const auto charset = head.content_type ? charset_of(*head.content_type) : std::nullopt;
    return DlxFetchResult{
        static_cast<std::uint16_t>(head.status),
        decode_text_in_place(std::move(fetched->body), charset ? std::optional<std::string_view>(*charset) : std::nullopt),
        visible_content_type(head.content_type), head.final_url};
}

std::expected<DlxFetchBinaryResult, std::string> dlx_fetch_binary(const DlxFetchRequest& request, Limits limits) {
    // Only POST survives here; PUT and DELETE become GET.
    const std::string method = upper_ascii(request.method.value_or("GET")) == "POST" ? "POST" : "GET";
    // The binary variant sends no body, a POST included; no caller passes one.
    auto fetched = fetch(request, method, false, limits);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& head = fetched->head;
    std::string encoded = base64(fetched->body);
    // The raw body is freed before the result is built, so it and its base64 text are not both
    // held any longer.
    fetched->body = std::string();
    return DlxFetchBinaryResult{static_cast<std::uint16_t>(head.status), std::move(encoded),
                                visible_content_type(head.content_type), head.final_url};
}

json::Json to_json(DlxFetchResult&& result) {
    json::Json out = json::Json::object();
    out["status"] = result.status;
    out["body"] = std::move(result.body);
    out["contentType"] = std::move(result.content_type);
    out["finalUrl"] = std::move(result.final_url);
    return out;
}

json::Json to_json(DlxFetchBinaryResult&& result) {
    json::Json out = json::Json::object();
    out["status"] = result.status;
    out["bodyB64"] = std::move(result.body_b64);
    out["contentType"] = std::move(result.content_type);
    out["finalUrl"] = std::move(result.final_url);
    return out;
}

}  // namespace qz::http
