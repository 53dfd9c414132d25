// URLs of requests and redirects, parsed and written the way the WHATWG URL
// Standard does for http and https: scheme and host in lower case, Unicode
// host names in punycode, default port left out, an empty path written as
// "/", and the bytes a URL may not hold percent-encoded with upper-case hex.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qz::http {

struct Url {
    std::string text;  // serialised
    std::string scheme, host, port;  // port: the default one when none is given
};

struct UrlError {
    std::string cause;  // "relative URL without a base", "URL scheme is not allowed", ...
    std::string url;    // the serialised URL when the failure concerns one, else empty
};

// Parses an absolute URL. Only http and https URLs with a host are usable;
// any other scheme fails with "URL scheme is not allowed".
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input);

// Resolves a redirect's Location value against the URL it came from.
[[nodiscard]] std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view location);

}  // namespace qz::http
