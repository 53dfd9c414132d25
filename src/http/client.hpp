// The HTTP client every native request uses: libcurl behind the program's
// two profiles, with redirects followed here so that credentials never
// travel to another host, and failures in the client error text
// "{description}[ for url ({url})][: {cause}]".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Profile {
    standard,  // 30 s until the response head, 30 s again for the body
    download,  // 10 s to connect; then no limit but the stall limit
};

// The profiles' limits. The product uses kLimits; tests pass shorter ones.
struct Limits {
    std::chrono::milliseconds head{30'000};
    std::chrono::milliseconds body{30'000};
    std::chrono::milliseconds connect{10'000};
    // A download that receives no byte for this long is ended.
    std::chrono::milliseconds stall{60'000};
    // Only tests set these: a certificate file trusted in place of the
    // system's store, and libcurl resolve entries ("host:port:address").
    const char* ca_file = nullptr;
    const char* resolve = nullptr;
};
inline constexpr Limits kLimits{};

inline constexpr int kMaxRedirects = 10;

struct Request {
    std::string method = "GET";  // GET, POST, PUT or DELETE
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

struct Head {
    long status = 0;
    std::string final_url;                    // WHATWG-style serialisation
    std::optional<std::string> content_type;  // the first Content-Type header as received
    std::optional<std::uint64_t> content_length;
};

// Where a failure happened, for the callers that word body failures themselves.
struct Failure {
    enum Kind { builder, send, redirect, body, sink } kind;
    std::string text;  // the full client error text (for `sink`: the sink's own text)
    std::string url;
    std::string cause;
};

using BodySink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

class Client {
public:
    // A stop request on `stop` ends an exchange within about a second,
    // whatever it waits for (the connection, the answer's head, the body),
    // as a failure.
    explicit Client(Profile profile, Limits limits = kLimits, std::stop_token stop = {})
        : profile_(profile), limits_(limits), stop_(std::move(stop)) {}

    // Sends the request and follows redirects; `on_head` sees the final
    // response's head before any of its body reaches `on_body`. A false
    // from `on_head` ends the exchange there: the body is not read, and the
    // head counts as the answer whatever happens to the rest.
    [[nodiscard]] std::expected<Head, Failure> send(const Request& request,
                                                    const std::function<bool(const Head&)>& on_head,
                                                    const BodySink& on_body) const;

private:
    Profile profile_;
    Limits limits_;
    std::stop_token stop_;
};

// A failure as reported by callers that read the whole body: a broken body
// reads "error decoding response body: {cause}", anything else as it is.
[[nodiscard]] std::string whole_body_error(const Failure& failure);

// "{description}[ for url ({url})][: {cause}]".
[[nodiscard]] std::string client_error(std::string_view description, std::string_view url, std::string_view cause);

// The standard reason phrase of a status, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(long status);

}  // namespace qz::http
