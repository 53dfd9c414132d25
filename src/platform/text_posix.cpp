#include "platform/text.hpp"

#include <iconv.h>

#include <cerrno>

namespace qz::platform {

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view encoding) {
    iconv_t cd = iconv_open("UTF-8", std::string(encoding).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() * 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[8192];
    // Converters that wait for combining marks (CP1255, CP1258) hold the
    // last character back until told that nothing follows.
    const auto flush = [&] {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        iconv(cd, nullptr, nullptr, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
    };
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // A byte that does not decode: what came before it, one
            // replacement character, then go on.
            flush();
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
        }
    }
    flush();
    iconv_close(cd);
    return out;
}

}  // namespace qz::platform
