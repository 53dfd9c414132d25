// The parts of the HTTP client that work on text alone: Content-Type
// parameters, charset decoding and URL parsing.
#include "http/charset.hpp"
#include "http/url.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace qz::http {
namespace {

namespace fs = std::filesystem;
using Params = std::vector<std::pair<std::string, std::string>>;

TEST(ContentType, ParametersInAnyPosition) {
    const struct {
        std::string_view value;
        std::optional<std::string> charset;
    } cases[] = {
        {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
        {"text/plain; format=flowed; charset=iso-8859-1", "iso-8859-1"},
        {"text/plain;;charset=latin1", "latin1"},
        {"text/plain ; charset = latin1", std::nullopt},  // "charset " is not a parameter name
        {"text/plain; charset=\"windows-1252\"; charset=utf-8", "windows-1252"},  // the first one counts
        {"text/plain; CHARSET=\"a\\\"b\"", "a\"b"},
        {"text/plain; charset=\"open", "open"},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; charset", std::nullopt},
        {"text/plain; x=\"a;b\"; charset=koi8-r", "koi8-r"},
        {"a;b=c;charset=latin1", std::nullopt},  // no subtype: not a MIME type
        {"/plain; charset=latin1", std::nullopt},
        {"text/; charset=latin1", std::nullopt},
        {"text/plain", std::nullopt},
        {"", std::nullopt},
        {";;;;", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(charset_of(c.value), c.charset) << c.value;

    const auto mime = parse_mime_type("  Text/HTML ;Level=1;q=\"x y\" ;bad name=1; level=2\t");
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->type, "text");
    EXPECT_EQ(mime->subtype, "html");
    EXPECT_EQ(mime->parameters, (Params{{"level", "1"}, {"q", "x y"}}));
}

TEST(Charset, DecodesByTheWhatwgLabel) {
    const struct {
        std::string_view bytes;
        std::optional<std::string_view> label;
        std::string_view text;
    } cases[] = {
        {"Gr\xFC\xDF" "e", "ISO-8859-1", "Grüße"},
        {"Gr\xFC\xDF" "e", " Latin1 ", "Grüße"},
        {"Gr\xFC\xDF" "e", std::nullopt, "Gr\uFFFD\uFFFDe"},
        {"Gr\xFC\xDF" "e", "no-such-label", "Gr\uFFFD\uFFFDe"},
        // windows-1252 after the Encoding Standard's index: the five bytes the
        // code page leaves open are the C1 controls of the same number.
        {"\x80\x81\x8D\x8F\x90\x9D\x9F", "windows-1252", "€\u0081\u008D\u008F\u0090\u009D\u0178"},
        {"\x81\x8D", "us-ascii", "\u0081\u008D"},
        {"\xEF\xBB\xBFok", "utf-8", "ok"},
        {"\xC3\xA4\xFF", "utf-8", "ä\uFFFD"},
        {"\xC1\xF4\xE9", "iso-8859-7", "Ατι"},
        {"\x82\xA0\x82", "shift_jis", "あ\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << (c.label ? *c.label : "(none)");
    }
}

// Inputs for the Content-Type fuzzer and whatever it found: each ends in a
// result (the first line is the Content-Type, the rest the body).
TEST(ContentType, FuzzerFindingsEndInAResult) {
    const fs::path findings = fs::path(QZ_SOURCE_DIR) / "tests/fixtures/mime-fuzz";
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(findings)) {
        const std::string input = test::read_file(entry.path());
        const auto line_end = input.find('\n');
        const std::string_view content_type = std::string_view(input).substr(0, line_end);
        const auto charset = charset_of(content_type);
        (void)decode_text(line_end == std::string::npos ? "" : input.substr(line_end + 1),
                          charset ? std::optional<std::string_view>(*charset) : std::nullopt);
        ++seen;
    }
    EXPECT_GE(seen, 3);
}

TEST(Url, WrittenAsTheUrlStandardWritesThem) {
    const struct {
        std::string_view input, text;
    } cases[] = {
        {"HTTP://Example.ORG", "http://example.org/"},
        {"https://example.org:443/a", "https://example.org/a"},
        {"http://example.org:0080/", "http://example.org/"},
        {"http://example.org:8080", "http://example.org:8080/"},
        {"http://bücher.example/", "http://xn--bcher-kva.example/"},
        {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
        {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
        {"http://x.example/?a b", "http://x.example/?a%20b"},
        {"http://x.example/a b/ä?ä=1#ä b", "http://x.example/a%20b/%C3%A4?%C3%A4=1#%C3%A4%20b"},
        {"http://x.example/%c3%a4", "http://x.example/%c3%a4"},  // escapes already there stay as they are
        {"http://x.example/{a}?'q'", "http://x.example/%7Ba%7D?%27q%27"},
        {"http://x.example/a/./b/../c/%2e%2E/d", "http://x.example/a/c/%2e%2E/d"},
        {"http://x.example/a/..", "http://x.example/"},
        {"  http://x.example/\tp\n ", "http://x.example/p"},
        {"http:\\\\x.example\\a\\b", "http://x.example/a/b"},
        {"http://user:p w@x.example/", "http://user:p%20w@x.example/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error().cause;
        EXPECT_EQ(url->text, c.text) << c.input;
    }
    const auto idn = parse_url("https://Bücher.example:8443/x");
    EXPECT_EQ(idn->host, "xn--bcher-kva.example");
    EXPECT_EQ(idn->port, "8443");
    EXPECT_EQ(parse_url("http://x.example/")->port, "80");
}

TEST(Url, UnusableUrlsAndTheirCauses) {
    const struct {
        std::string_view input, cause, url;
    } cases[] = {
        {"not a url", "relative URL without a base", ""},
        {"/relative/path", "relative URL without a base", ""},
        {"", "relative URL without a base", ""},
        {"mailto:someone@example.org", "URL scheme is not allowed", "mailto:someone@example.org"},
        {"data:text/plain,hello world", "URL scheme is not allowed", "data:text/plain,hello world"},
        {"DATA:,x", "URL scheme is not allowed", "data:,x"},
        {"ftp://127.0.0.1/x", "URL scheme is not allowed", "ftp://127.0.0.1/x"},
        {"javascript:alert(1)", "URL scheme is not allowed", "javascript:alert(1)"},
        {"http://", "empty host", ""},
        {"http://x.example:99999/", "invalid port number", ""},
        {"http://x.example:8o/", "invalid port number", ""},
        {"http://a<b.example/", "invalid domain character", ""},
        {"http://%FF.example/", "invalid international domain name", ""},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_FALSE(url) << c.input << " gave " << url->text;
        EXPECT_EQ(url.error().cause, c.cause) << c.input;
        EXPECT_EQ(url.error().url, c.url) << c.input;
    }
}

TEST(Url, RedirectTargetsResolveAgainstTheirUrl) {
    const Url base = parse_url("https://portal.example:8443/dlx/a/b?x=1#top").value();
    const struct {
        std::string_view location, text;
    } cases[] = {
        {"c", "https://portal.example:8443/dlx/a/c"},
        {"../c d", "https://portal.example:8443/dlx/c%20d"},
        {"/root?q=ä", "https://portal.example:8443/root?q=%C3%A4"},
        {"?y=2", "https://portal.example:8443/dlx/a/b?y=2"},
        {"#frag", "https://portal.example:8443/dlx/a/b?x=1#frag"},
        {"//other.example/p", "https://other.example/p"},
        {"http://bücher.example/", "http://xn--bcher-kva.example/"},
        {"\\\\other.example\\p", "https://other.example/p"},
    };
    for (const auto& c : cases) {
        const auto url = resolve_url(base, c.location);
        ASSERT_TRUE(url) << c.location << ": " << url.error().cause;
        EXPECT_EQ(url->text, c.text) << c.location;
    }
    EXPECT_EQ(resolve_url(base, "mailto:x@y.example").error().cause, "URL scheme is not allowed");
}

}  // namespace
}  // namespace qz::http
