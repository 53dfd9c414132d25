// ASCII-only case handling for protocol tokens, labels and file extensions;
// bytes outside ASCII are left as they are, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace qz::common {

[[nodiscard]] constexpr char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char to_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string to_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return to_lower(c); });
    return out;
}

[[nodiscard]] inline std::string to_upper(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return to_upper(c); });
    return out;
}

[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

}  // namespace qz::common
