// Decoding response bodies by the charset of their Content-Type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::http {

// The `charset` parameter of a Content-Type value, if any.
[[nodiscard]] std::optional<std::string> charset_of(std::string_view content_type);

// Decodes `bytes` from the encoding a WHATWG label names (case-insensitive);
// an unknown or missing label means UTF-8. Malformed sequences become U+FFFD.
[[nodiscard]] std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);

}  // namespace qz::http
