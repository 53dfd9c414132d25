// Text in the encodings the system's converter knows, as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::platform {

// `bytes` decoded from `encoding` (a converter name such as "ISO-8859-2" or
// "SHIFT_JIS") into UTF-8; a byte that does not decode becomes one U+FFFD
// and decoding goes on after it. Nothing when the encoding is unknown here.
[[nodiscard]] std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding);

}  // namespace qz::platform
