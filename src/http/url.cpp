/*
 * Parses http and https URLs into a Url whose text is the serialised form that is sent, and
 * resolves a redirect location against such a Url. parse_url strips the input, reads its scheme
 * and refuses every scheme other than http and https. parse_special splits the authority,
 * credentials, host, port, path, query and fragment, percent-encodes each part by its own set,
 * converts a Unicode host to punycode and resolves dot segments. libcurl's URL parser then has to
 * accept the result. resolve_url builds an absolute string from the base's serialised pieces and
 * the location and passes it back through parse_url, so every URL it returns has gone through the
 * same checks.
 */
#include "http/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace qz::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
    std::string out(s);
    // Lowers ASCII letters only; every other byte passes through unchanged.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

// Leading and trailing controls and spaces go, and tabs and line breaks
// anywhere, before a URL is parsed.
std::string strip(std::string_view in) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The scheme the input starts with, in lower case, or nothing.
std::optional<std::string> scheme_of(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    return lower(s.substr(0, i));
}

// The percent-encode sets of the URL Standard, one per part of a URL.
enum class Part { opaque, fragment, query, path, userinfo };

bool must_encode(unsigned char c, Part part) {
    // Bytes outside printable ASCII are encoded in every part, opaque included, so each byte of a
    // UTF-8 character becomes its own %XX.
    if (c < 0x20 || c > 0x7E) return true;
    const auto any = [c](std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (part) {
        case Part::opaque: return false;
        case Part::fragment: return any(" \"<>`");
        case Part::query: return any(" \"#<>'");  // the set of http and https, which adds "'"
        case Part::path: return any(" \"#<>?^`{}");
        case Part::userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

std::string encode(std::string_view in, Part part) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (must_encode(c, part)) {
            out += '%';
            // The high nibble comes first, then the low one: a space (0x20) becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Only a % followed by two hex digits is decoded, so "%zz" and a trailing "%4" stay
        // literal.
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// A path's segments with "." and ".." resolved. Percent-encoded dots stay a
// segment of their own, as curl sends them: a source portal whose study id
// is "." is addressed as ".../download/%2E", not as its parent.
std::string normalise_path(std::string_view path) {
    const auto is_single = [](std::string_view s) { return s == "."; };
    const auto is_double = [](std::string_view s) { return s == ".."; };
    std::vector<std::string_view> segments;
    // Dropping the leading slash makes the first segment the one after it; an empty path then
    // yields one empty segment and serialises as "/".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // ".." removes the previous segment but never goes above the root. As the last segment it
        // leaves a trailing slash: "/a/b/.." gives "/a/" and "/.." gives "/".
        if (is_double(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single(segment)) {
            // A middle "." vanishes ("/a/./b" gives "/a/b"), while a final one leaves a trailing
            // slash ("/a/." gives "/a/").
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    // Empty segments from "//" are kept, so "/a//b" stays as it is.
    for (const auto& s : segments) out += "/" + std::string(s);
    return out.empty() ? "/" : out;
}

// The host as the URL is written: lower case, Unicode names in punycode.
std::expected<std::string, std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::unexpected(std::string("empty host"));
    if (raw.front() == '[') return lower(raw);  // an IPv6 address; libcurl checks its form
    // The host is percent-decoded before the non-ASCII test, so a percent-encoded UTF-8 name goes
    // through idn2 like the raw one.
    const std::string decoded = percent_decode(raw);
    const bool ascii = std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string host;
    if (ascii) {
        host = lower(decoded);
    } else {
        char* out = nullptr;
        // Input is NFC-normalised and processed nontransitionally; the string idn2 allocates is
        // copied and then released with idn2_free.
        if (idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
            return std::unexpected(std::string("invalid international domain name"));
        }
        host = out;
        idn2_free(out);
    }
    // The check runs on the final host, so a "%2F" that decoded to "/" is refused, and so is a "%"
    // left undecoded, as in "a%zz".
    const bool forbidden = std::any_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
               std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
    });
    if (forbidden || host.empty()) return std::unexpected(std::string("invalid domain character"));
    return host;
}

// An http or https URL; `rest` is what follows "scheme:".
std::expected<Url, UrlError> parse_special(const std::string& scheme, std::string_view rest) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);

    std::string userinfo;
    // The last '@' ends the credentials: in "a@b@host" the user "a@b" is encoded as "a%40b".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        // The first colon separates the user from the password; any later colons stay in the
        // password and are encoded there.
        const auto colon = credentials.find(':');
        userinfo = encode(credentials.substr(0, colon), Part::userinfo);
        if (colon != std::string_view::npos) userinfo += ":" + encode(credentials.substr(colon + 1), Part::userinfo);
        authority.remove_prefix(at + 1);
    }
    std::string_view host_text = authority, port_text;
    // A colon counts as the port separator only after the last ']', so in "[::1]:8080" the address
    // keeps its colons.
    const auto bracket = authority.rfind(']');
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(UrlError{host.error(), ""});

    const std::string default_port = scheme == "https" ? "443" : "80";
    std::string port = default_port;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return std::unexpected(UrlError{"invalid port number", ""});
        }
        port = std::to_string(value);
    }

    // Backslashes in the path become slashes, as they already did in front of the authority.
    std::string path_text(rest.substr(0, rest.find_first_of("?#")));
    std::replace(path_text.begin(), path_text.end(), '\\', '/');
    rest.remove_prefix(path_text.size());
    std::optional<std::string> query, fragment;
    if (rest.starts_with('?')) {
        const auto hash = rest.find('#');
        // The query starts at index 1, hence hash - 1: "?a#b" has hash 2 and yields "a".
        query = encode(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1), Part::query);
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    if (rest.starts_with('#')) fragment = encode(rest.substr(1), Part::fragment);

    Url url;
    url.scheme = scheme;
    url.host = *host;
    url.port = port;
    url.text = scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + *host + (port == default_port ? "" : ":" + port) +
               normalise_path(encode(path_text, Part::path));
    if (query) url.text += "?" + *query;
    if (fragment) url.text += "#" + *fragment;

    // libcurl sends it, so it must take it as it is.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> check(curl_url(), curl_url_cleanup);
    // CURLU_PATH_AS_IS keeps libcurl from normalising the path again, so what it checks is exactly
    // the text that is sent; a refusal carries libcurl's own message.
    if (const CURLUcode rc = curl_url_set(check.get(), CURLUPART_URL, url.text.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
        return std::unexpected(UrlError{curl_url_strerror(rc), ""});
    }
    return url;
}

// The serialised URL up to its path, its path, and its query with "?".
struct Pieces {
    std::string_view origin, path, query;
};

Pieces pieces_of(std::string_view text) {
    Pieces p;
    const auto hash = text.find('#');
    text = text.substr(0, hash);
    const auto path_start = text.find('/', text.find("://") + 3);
    p.origin = text.substr(0, path_start);
    if (path_start == std::string_view::npos) return p;
    const auto question = text.find('?', path_start);
    p.path = text.substr(path_start, question == std::string_view::npos ? std::string_view::npos : question - path_start);
    if (question != std::string_view::npos) p.query = text.substr(question);
    return p;
}

}  // namespace

std::expected<Url, UrlError> parse_url(std::string_view input) {
    const std::string text = strip(input);
    const auto scheme = scheme_of(text);
    if (!scheme) return std::unexpected(UrlError{"relative URL without a base", ""});
    const std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
    if (*scheme != "http" && *scheme != "https") {
        // Besides the message, the error carries the refused URL, rebuilt with its rest
        // percent-encoded.
        return std::unexpected(UrlError{"URL scheme is not allowed", *scheme + ":" + encode(rest, Part::opaque)});
    }
    return parse_special(*scheme, rest);
}

std::expected<Url, UrlError> resolve_url(const Url& base, std::string_view location) {
    const std::string loc = strip(location);
    if (scheme_of(loc)) return parse_url(loc);
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    // A scheme-relative location such as "//cdn.x/y" takes the scheme of the base.
    if (loc.size() >= 2 && slash(loc[0]) && slash(loc[1])) return parse_url(base.scheme + ":" + loc);
    const Pieces p = pieces_of(base.text);
    if (!loc.empty() && slash(loc[0])) return parse_url(std::string(p.origin) + loc);
    if (loc.empty() || loc[0] == '#') return parse_url(std::string(p.origin) + std::string(p.path) + std::string(p.query) + loc);
    if (loc[0] == '?') return parse_url(std::string(p.origin) + std::string(p.path) + loc);
    // Other relative locations replace the last path segment: with the base path "/a/b", "c" gives
    // "/a/c" and "../c" normalises to "/c".
    const std::string_view directory = p.path.substr(0, p.path.rfind('/') + 1);
    return parse_url(std::string(p.origin) + std::string(directory) + loc);
}

}  // namespace qz::http
