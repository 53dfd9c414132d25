// Decoding response bodies by the charset of their Content-Type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::http {

// A MIME type parsed as the WHATWG MIME Sniffing Standard does: type and
// subtype and parameter names in lower case, the first of each name kept.
struct MimeType {
    std::string type, subtype;
    std::vector<std::pair<std::string, std::string>> parameters;
};

// Nothing when `value` is not a MIME type.
[[nodiscard]] std::optional<MimeType> parse_mime_type(std::string_view value);

// The `charset` parameter of a Content-Type value, if any.
[[nodiscard]] std::optional<std::string> charset_of(std::string_view content_type);

// Decodes `bytes` from the encoding a WHATWG label names (case-insensitive);
// an unknown or missing label means UTF-8. Malformed sequences become U+FFFD.
[[nodiscard]] std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);
// The same, for bytes no longer needed: UTF-8 that is already well formed
// becomes the text in place, without a second copy of a large body.
[[nodiscard]] std::string decode_text_in_place(std::string&& bytes, std::optional<std::string_view> label);

}  // namespace qz::http
