#include "app/app_server.hpp"

#include "app/page_services.hpp"
#include "app/window_port.hpp"
#include "platform/desktop.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace qz::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::size_t kSecretBytes = 32;

// The value of the cookie `name` in a Cookie header, or nothing.
std::optional<std::string> cookie_value(const std::string& header, std::string_view name) {
    // Splits on ';', trims spaces and splits each pair at its first '=' only, so for "a=1;
    // qz-session-8080=ab=c" and the name "qz-session-8080" the value is "ab=c"; the first matching
    // pair wins and pairs without '=' are skipped.
    std::string_view rest = header;
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        std::string_view pair = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            return std::string(pair.substr(equals + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string session_cookie_name(int port) { return "qz-session-" + std::to_string(port); }

// The calls gate and the streams gate are identical here: both need a request addressed here and
// in session.
AppServer::AppServer(bridge::Host& host, EventLog& events)
    : routes_(
          server_, host, events,
          [this](const httplib::Request& req, httplib::Response& res) {
              if (addressed_here(req) && in_session(req)) return true;
              refuse(res);
              return false;
          },
          [this](const httplib::Request& req, httplib::Response& res) {
              if (addressed_here(req) && in_session(req)) return true;
              refuse(res);
              return false;
          }),
      launch_token_(platform::random_hex(kSecretBytes)) {}

std::expected<std::unique_ptr<AppServer>, std::string> AppServer::start(bridge::Host& host, EventLog& events,
                                                                       const fs::path& port_file) {
    // Plain new, because the constructor is private and cannot be reached from std::make_unique.
    std::unique_ptr<AppServer> server(new AppServer(host, events));
    LoopbackServer& http = server->server_;
    http.set_socket_options([](socket_t s) { platform::prepare_listener(static_cast<std::uintptr_t>(s)); });

    // The handlers capture this raw pointer; the object lives on the heap, so moving the
    // unique_ptr out of start leaves its address unchanged.
    AppServer* self = server.get();
    // Judged on its head alone, before any body is read: a request from
    // another web page or one without the session costs the program nothing,
    // however large a body it announces or streams.
    http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        // Traced cases: GET /index.html needs only addressed_here; POST /__bridge/session also
        // needs from_the_page_itself but no session; any other /__bridge/ path needs all three.
        // Unhandled lets the routes run.
        const bool bridge = req.path.starts_with("/__bridge/");
        const bool needs_session = bridge && req.path != "/__bridge/session";
        if (self->addressed_here(req) && (!bridge || from_the_page_itself(req)) &&
            (!needs_session || self->in_session(req))) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        refuse(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_default_headers(kAnswerHeaders);
    http.Post("/__bridge/session",
              [self](const httplib::Request& req, httplib::Response& res) { self->exchange(req, res); });
    // The shell's own service, ahead of the bridge's services: what the
    // settings screen should say about the window.
    http.Post("/__bridge/service/window.notices", [self](const httplib::Request&, httplib::Response& res) {
        send(res, {bridge::envelope(Json(self->notices_))});
    });
    // add_page comes after add_bridge because its catch-all GET would otherwise take
    // /__bridge/events and /__bridge/file.
    server->routes_.add_bridge();
    // The page gate asks for no session, so the page and its script load before the token is
    // traded.
    server->routes_.add_page(kAppServerBridgeScript, [self](const httplib::Request& req, httplib::Response& res) {
        if (self->addressed_here(req)) return true;
        refuse(res);
        return false;
    });
    // Binding finishes before the serving thread starts, so port_ and notices_ are settled before
    // any request arrives.
    if (auto bound = server->bind(port_file); !bound) return std::unexpected(bound.error());
    server->serving_ = std::thread([self] { self->server_.listen_after_bind(); });
    return server;
}

AppServer::~AppServer() {
    // stop makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    if (serving_.joinable()) serving_.join();
}

std::expected<void, std::string> AppServer::bind(const fs::path& port_file) {
    const PortFile found = read_port_file(port_file);
    // The kept port is tried first; a file without a port, or a failed bind, falls through to any
    // free port.
    if (found.kind == PortFile::Kind::port && server_.bind_to_port(kLoopback, found.port)) {
        port_ = found.port;
        return {};
    }
    // The kept port stays kept while another program holds it, so that the
    // page's origin comes back with it.
    port_ = server_.bind_to_any_port(kLoopback);
    if (port_ <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
    // A non-empty text from settle_port_file becomes one of the notices that window.notices
    // answers.
    if (auto notice = settle_port_file(port_file, found, port_); !notice.empty()) notices_.push_back(std::move(notice));
    return {};
}

std::string AppServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AppServer::launch_url() const { return origin() + "/#launch=" + launch_token_; }

bool AppServer::addressed_here(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port_)) {
        return false;
    }
    // A missing Origin passes; a present one must be single and equal to origin().
    if (req.has_header("Origin")) {
        return req.get_header_value_count("Origin") == 1 && req.get_header_value("Origin") == origin();
    }
    return true;
}

bool AppServer::in_session(const httplib::Request& req) const {
    std::string session;
    {
        // The session is copied under the lock so that the comparison runs outside it while
        // exchange may be writing.
        std::lock_guard lock(mutex_);
        session = session_;
    }
    // Before the token is traded, no request is in session.
    if (session.empty()) return false;
    const auto count = req.get_header_value_count("Cookie");
    // Every Cookie header is searched; one matching cookie is enough.
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = cookie_value(req.get_header_value("Cookie", i), session_cookie_name(port_));
        if (value && same_secret(*value, session)) return true;
    }
    return false;
}

void AppServer::exchange(const httplib::Request& req, httplib::Response& res) {
    if (!addressed_here(req)) return refuse(res);
    std::string session;
    {
        std::lock_guard lock(mutex_);
        // One page, once: the token cannot be traded again, not even by the
        // page that traded it.
        if (launch_used_ || !same_secret(req.body, launch_token_)) return refuse(res);
        launch_used_ = true;
        // Reached at most once because launch_used_ is set first, so session_ never changes after
        // the first trade.
        session_ = platform::random_hex(kSecretBytes);
        session = session_;
    }
    res.set_header("Set-Cookie", session_cookie_name(port_) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
    // The answer carrying the cookie must not be kept in any cache.
    res.set_header("Cache-Control", "no-store");
    send(res, {bridge::envelope(Json())});
}

}  // namespace qz::app
