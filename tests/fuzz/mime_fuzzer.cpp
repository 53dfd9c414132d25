// libFuzzer target for the Content-Type parser and the charset decoding
// behind it: the first line of the input is a Content-Type value, the rest a
// body. Any bytes must end in a result, never in a crash or a hang.
#include "http/charset.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string_view content_type = input.substr(0, line_end);
    const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    (void)qz::http::parse_mime_type(content_type);
    const auto charset = qz::http::charset_of(content_type);
    (void)qz::http::decode_text(body, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
    return 0;
}
