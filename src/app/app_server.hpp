// The program's own server of the page and the bridge on 127.0.0.1, shown in
// a browser's app window. Only the page it was started for may call:
//
// - The page address carries a one-time launch token in its fragment
//   ("#launch=…"), which never reaches the server in a request line. The
//   page's bridge script trades it once for a session cookie
//   (POST /__bridge/session, body the token): HttpOnly, SameSite=Strict, its
//   name carrying the port, so that two programs in one browser profile keep
//   their own. A token offered again is refused.
// - Every bridge request needs that cookie; the page files need none, since
//   they hold nothing but what the program itself holds.
// - Every request needs the Host header "127.0.0.1:{port}" (no other name
//   may lead here, so DNS rebinding finds nothing), and an Origin header,
//   when there is one, must be the page's own.
// Anything else is answered with 403.
//
// Every bridge request must also come from the page itself as far as the
// browser tells (from_the_page_itself in bridge_http.hpp): a page on another
// port of 127.0.0.1 in the same browser profile sends the cookie too.
//
// The port is kept in a file beside the settings (window_port.hpp): the first
// start keeps the free port it got, later starts take it again so that the
// page's origin stays the same, and take another free one only while it is
// taken. The page asks for what the settings screen should say about it
// (service "window.notices", a list of German texts).
#pragma once

#include "app/bridge_http.hpp"
#include "app/loopback_server.hpp"
#include "bridge/host.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::app {

class AppServer {
public:
    // Binds 127.0.0.1 on the port kept in `port_file` (or a free one) and
    // serves on a thread of its own.
    [[nodiscard]] static std::expected<std::unique_ptr<AppServer>, std::string> start(
        bridge::Host& host, EventLog& events, const std::filesystem::path& port_file);

    // Stops serving.
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    [[nodiscard]] std::string origin() const;
    // The page address with the launch token: "http://127.0.0.1:{port}/#launch={token}".
    [[nodiscard]] std::string launch_url() const;

    [[nodiscard]] BridgeRoutes& routes() { return routes_; }

private:
    AppServer(bridge::Host& host, EventLog& events);

    // Whether the request names this server and comes from its page's origin.
    [[nodiscard]] bool addressed_here(const httplib::Request& req) const;
    // Whether the request carries the session cookie.
    [[nodiscard]] bool in_session(const httplib::Request& req) const;
    void exchange(const httplib::Request& req, httplib::Response& res);
    [[nodiscard]] std::expected<void, std::string> bind(const std::filesystem::path& port_file);

    LoopbackServer server_{kServerThreads};
    BridgeRoutes routes_;
    int port_ = 0;
    const std::string launch_token_;
    mutable std::mutex mutex_;
    bool launch_used_ = false;
    std::string session_;  // empty until the launch token is traded
    std::vector<std::string> notices_;  // set before serving, read-only after
    std::thread serving_;
};

// The cookie's name for a server on `port`.
[[nodiscard]] std::string session_cookie_name(int port);

}  // namespace qz::app
