// UTF-8 validation and lossy conversion of byte strings from the file system.
#pragma once

#include <string>
#include <string_view>

namespace qz::common {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Every byte sequence that is not well-formed UTF-8 becomes U+FFFD, one per
// maximal ill-formed subpart, as the WHATWG decoder and most platforms do.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// Appends code point `c` (a scalar value) in UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace qz::common
