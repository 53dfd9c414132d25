#include "http/client.hpp"

#include "http/url.hpp"

#include "common/ascii.hpp"
#include "platform/env.hpp"
#include "platform/proxy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace qz::http {
namespace {

using Clock = std::chrono::steady_clock;

// Credentials and cookies stay with the host and port they were meant for.
constexpr std::string_view kSensitiveHeaders[] = {"authorization", "cookie", "cookie2", "proxy-authorization",
                                                  "www-authenticate"};

void global_init() {
    static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)once;
}

std::string lower(std::string_view s) {
    return common::to_lower(s);
}

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool valid_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

struct Transfer {
    Profile profile;
    Limits limits;
    Clock::time_point start;
    Clock::time_point head_at;
    Clock::time_point last_byte;
    bool head_done = false;
    // The next line opens a head: the first line of the exchange, or the one
    // after an interim (1xx) head. Only that line is a status line; a field
    // that happens to begin with "HTTP/" is a field like any other.
    bool at_status_line = true;
    bool timed_out = false;
    long status = 0;
    bool redirecting = false;
    bool stopped = false;  // the caller wanted no body
    const std::stop_token* stop = nullptr;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    std::string location;
    const std::function<bool(const Head&)>* on_head = nullptr;
    const BodySink* on_body = nullptr;
    std::string current_url;
    std::optional<std::string> sink_error;
    bool length_conflict = false;  // two Content-Length fields that disagree
};

// The proxy variables libcurl reads itself.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

bool set_and_not_empty(const char* name) {
    const auto value = platform::environment_variable(name);
    return value && !value->empty();
}

// The proxy set for one exchange; nothing when libcurl's own lookup decides.
// libcurl reads only the lower-case http_proxy, so HTTP_PROXY is passed on
// when that is not set. Without any proxy variable the user's system
// settings name the proxy, where the system has such settings.
std::optional<std::string> proxy_for(const Url& url) {
    if (url.scheme == "http" && !set_and_not_empty("http_proxy")) {
        if (auto upper = platform::environment_variable("HTTP_PROXY"); upper && !upper->empty()) return upper;
    }
    if (std::ranges::any_of(kProxyVariables, set_and_not_empty)) return std::nullopt;
    return platform::system_proxy_for(url.text);
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_byte = Clock::now();
    const std::string_view line(data, size * count);
    // Fields after the body (a chunked answer's trailers) are not the head's.
    if (t.head_done) return size * count;
    if (t.at_status_line) {
        t.at_status_line = false;
        const auto space = line.find(' ');
        std::string_view code = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
        t.status = std::strtol(std::string(code.substr(0, 3)).c_str(), nullptr, 10);
        t.content_type.reset();
        t.content_length.reset();
        t.location.clear();
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        if (t.status >= 100 && t.status < 200) {  // an interim response; the real head follows
            t.at_status_line = true;
            return size * count;
        }
        t.head_done = true;
        t.head_at = t.last_byte = Clock::now();
        t.redirecting = is_redirect(t.status) && !t.location.empty();
        if (!t.redirecting && !(*t.on_head)(Head{t.status, t.current_url, t.content_type, t.content_length})) {
            t.stopped = true;
            return 0;  // ends the transfer before any of the body is read
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        const std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (name == "content-type" && !t.content_type) t.content_type = std::string(value);
        if (name == "location" && t.location.empty()) t.location = std::string(value);
        if (name == "content-length") {
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && end == value.data() + value.size()) {
                // Two lengths that disagree leave the body's end unknown: no
                // answer of that kind is taken as complete.
                if (t.content_length && *t.content_length != length) {
                    t.length_conflict = true;
                    return 0;
                }
                t.content_length = length;
            }
        }
    }
    return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_byte = Clock::now();
    if (t.redirecting) return size * count;
    if (auto ok = (*t.on_body)(std::string_view(data, size * count)); !ok) {
        t.sink_error = ok.error();
        return 0;
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (t.profile == Profile::standard) {
        if (!t.head_done && now - t.start > t.limits.head) t.timed_out = true;
        if (t.head_done && now - t.head_at > t.limits.body) t.timed_out = true;
    } else if (now - t.last_byte > t.limits.stall) {
        // Also before the head: a server that takes the request and then
        // says nothing holds a download no longer than one that stops
        // sending in the middle of the body.
        t.timed_out = true;
    }
    if (t.stop && t.stop->stop_requested()) return 1;
    return t.timed_out ? 1 : 0;
}

}  // namespace

std::string client_error(std::string_view description, std::string_view url, std::string_view cause) {
    std::string text(description);
    if (!url.empty()) text += " for url (" + std::string(url) + ")";
    if (!cause.empty()) text += ": " + std::string(cause);
    return text;
}

namespace {

std::unexpected<Failure> fail(Failure::Kind kind, std::string_view description, std::string url, std::string cause) {
    std::string text = client_error(description, url, cause);
    return std::unexpected(Failure{kind, std::move(text), std::move(url), std::move(cause)});
}

// libcurl builds a request's head in a buffer of at most 1 MiB and reports
// a larger one as "Out of memory". The URL and the caller's fields are held
// to a little less, leaving room for the request line and the fields
// libcurl adds, so that a request too large to send is refused as such
// before anything is sent.
constexpr std::size_t kMaxRequestHead = (1024 - 16) * 1024;

// Header names and values libcurl would send as given, and a URL it may fetch.
std::expected<Url, Failure> check_request(const Request& request) {
    std::size_t fields = 0;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return fail(Failure::builder, "builder error", "", "invalid HTTP header name");
        if (!valid_value(value)) return fail(Failure::builder, "builder error", "", "failed to parse header value");
        fields += name.size() + value.size() + 4;  // ": " and the line break
    }
    auto url = parse_url(request.url);
    if (!url) return fail(Failure::builder, "builder error", url.error().url, url.error().cause);
    // The URL as it is sent: percent-encoding may have made it longer.
    if (url->text.size() + fields > kMaxRequestHead) {
        return fail(Failure::builder, "builder error", "", "the URL and header fields are too large to send");
    }
    return std::move(*url);
}

// What one exchange of a request sends; a redirect changes it for the next.
struct Hop {
    Url url;
    std::string method;
    std::optional<std::string> body;
    Headers headers;
};

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's own headers, no 100-continue round trip, and no Content-Type
// of libcurl's own for a body that has none.
CurlList header_list(const Hop& hop) {
    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : hop.headers) {
        list = curl_slist_append(list, (name + (value.empty() ? ";" : ": " + value)).c_str());
        has_content_type = has_content_type || lower(name) == "content-type";
    }
    list = curl_slist_append(list, "Expect:");
    if (hop.body && !has_content_type) list = curl_slist_append(list, "Content-Type:");
    return CurlList(list, curl_slist_free_all);
}

void set_callbacks(CURL* c, Transfer& t, char* error_buffer) {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

void set_method(CURL* c, const Hop& hop) {
    if (hop.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (hop.method != "GET" || hop.body) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    } else if (hop.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
}

// The options of one exchange but its callbacks; `proxy` and `resolve` must
// outlive the transfer.
void set_options(CURL* c, const Hop& hop, const curl_slist* headers, Profile profile, const Limits& limits,
                 const std::optional<std::string>& proxy, const curl_slist* resolve) {
    curl_easy_setopt(c, CURLOPT_URL, hop.url.text.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy is a direct connection.
    if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    if (limits.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    const auto connect = profile == Profile::download ? limits.connect : limits.head;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    set_method(c, hop);
}

// How an exchange ended when it did not end in a redirect to follow: the
// answer's head, or the failure.
std::optional<std::expected<Head, Failure>> outcome(const Transfer& t, CURLcode rc, const char* error_buffer,
                                                    const Url& url) {
    if (t.stopped) return Head{t.status, url.text, t.content_type, t.content_length};
    if (t.sink_error) return std::unexpected(Failure{Failure::sink, *t.sink_error, url.text, *t.sink_error});
    if (t.length_conflict) {
        return fail(Failure::body, "request or response body error", "", "the answer names two different Content-Lengths");
    }
    if (rc != CURLE_OK) {
        const std::string cause = t.timed_out || rc == CURLE_OPERATION_TIMEDOUT
                                      ? std::string("operation timed out")
                                      : (error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
        if (t.head_done && !t.redirecting) return fail(Failure::body, "request or response body error", "", cause);
        return fail(Failure::send, "error sending request", url.text, cause);
    }
    if (!t.redirecting) return Head{t.status, url.text, t.content_type, t.content_length};
    return std::nullopt;
}

// The hop a redirect leads to: credentials stay with the host and port they
// were meant for, and 301/302 after POST and 303 continue as GET.
std::expected<void, Failure> follow(Hop& hop, const Transfer& t) {
    auto next = resolve_url(hop.url, t.location);
    if (!next) return fail(Failure::redirect, "error following redirect", hop.url.text, next.error().cause);
    // What was sent over TLS (credentials, answers to security questions) is
    // never sent again in clear text.
    if (hop.url.scheme == "https" && next->scheme != "https") {
        return fail(Failure::redirect, "error following redirect", hop.url.text,
                    "redirect from https to http is not allowed");
    }
    if (next->host != hop.url.host || next->port != hop.url.port) {
        std::erase_if(hop.headers, [](const auto& h) {
            return std::find(std::begin(kSensitiveHeaders), std::end(kSensitiveHeaders), lower(h.first)) !=
                   std::end(kSensitiveHeaders);
        });
    }
    if ((t.status == 301 || t.status == 302) && hop.method == "POST") hop.method = "GET";
    if (t.status == 303 && hop.method != "GET") hop.method = "GET";
    if (hop.method == "GET" && (t.status == 301 || t.status == 302 || t.status == 303)) {
        hop.body.reset();
        std::erase_if(hop.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
    }
    hop.url = std::move(*next);
    return {};
}

}  // namespace

std::expected<Head, Failure> Client::send(const Request& request, const std::function<bool(const Head&)>& on_head,
                                          const BodySink& on_body) const {
    global_init();
    auto url = check_request(request);
    if (!url) return std::unexpected(std::move(url.error()));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return fail(Failure::builder, "builder error", "", "cannot create the HTTP client");
    Hop hop{std::move(*url), request.method, request.body, request.headers};
    // The head limit holds for the request as a whole, redirects included.
    const Clock::time_point started = Clock::now();

    for (int redirects = 0;; ++redirects) {
        Limits limits = limits_;
        if (profile_ == Profile::standard) {
            const auto left = limits_.head - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            if (left <= std::chrono::milliseconds::zero()) {
                return fail(Failure::send, "error sending request", hop.url.text, "operation timed out");
            }
            limits.head = left;
        }
        CURL* c = easy.get();
        curl_easy_reset(c);
        Transfer t;
        t.profile = profile_;
        t.limits = limits;
        t.start = t.last_byte = Clock::now();
        t.stop = &stop_;
        t.on_head = &on_head;
        t.on_body = &on_body;
        t.current_url = hop.url.text;
        char error_buffer[CURL_ERROR_SIZE] = {};

        const CurlList headers = header_list(hop);
        // no_proxy / NO_PROXY still apply.
        const std::optional<std::string> proxy = proxy_for(hop.url);
        const CurlList resolve(limits_.resolve ? curl_slist_append(nullptr, limits_.resolve) : nullptr,
                               curl_slist_free_all);
        set_options(c, hop, headers.get(), profile_, limits, proxy, resolve.get());
        set_callbacks(c, t, error_buffer);

        const CURLcode rc = curl_easy_perform(c);
        if (auto done = outcome(t, rc, error_buffer, hop.url)) return std::move(*done);
        if (redirects + 1 > kMaxRedirects) {
            return fail(Failure::redirect, "error following redirect", hop.url.text, "too many redirects");
        }
        if (auto followed = follow(hop, t); !followed) return std::unexpected(std::move(followed.error()));
    }
}

std::string whole_body_error(const Failure& failure) {
    if (failure.kind == Failure::body) return client_error("error decoding response body", "", failure.cause);
    return failure.text;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace qz::http
