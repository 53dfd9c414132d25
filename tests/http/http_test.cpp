// The HTTP client, the proxy commands, the download and the portal calls,
// against in-process loopback servers.
#include "http/download.hpp"
#include "http/fetch.hpp"
#include "portal/forward.hpp"
#include "portal/headless.hpp"
#include "support/dicom_peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

namespace qz::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An httplib server on a free loopback port, running until destroyed.
template <class S>
class BasicServer {
public:
    // Every argument goes to the httplib server's own constructor, so a TlsServer is built from a
    // certificate path and a key path, just as httplib::SSLServer is.
    template <class... Args>
    explicit BasicServer(Args&&... args) : server_(std::forward<Args>(args)...) {
        // The port is chosen by the kernel and known before the listening thread starts, so url()
        // and port() give their final values as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The thread only runs the accept loop; it returns when stop() is called from the
        // destructor.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() has to come first: listen_after_bind() does not return on its own, so joining before
    // it would never end, and a std::thread still joinable when destroyed calls std::terminate.
    ~BasicServer() { server_.stop(); thread_.join(); }
    // Gives the test the server itself, for registering handlers such as s->Get(...).
    S& operator*() { return server_; }
    S* operator->() { return &server_; }
    std::string url(const std::string& path = "/") const {
        // The scheme follows from the server type at compile time, so the same URL builder serves
        // both the plain and the TLS server.
        return (std::is_same_v<S, httplib::SSLServer> ? "https" : "http") + std::string("://127.0.0.1:") +
               std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    S server_;
    int port_ = 0;
    std::thread thread_;
};
using Server = BasicServer<httplib::Server>;
using TlsServer = BasicServer<httplib::SSLServer>;

// A key and a certificate for 127.0.0.1 made for one test, which the client
// is told to trust (Limits::ca_file) in place of the system's store.
class TestCertificate {
public:
    TestCertificate() {
        const auto r = test::run_process("/usr/bin/openssl",
                                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key(), "-out", cert(),
                                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
        // A failing openssl run is reported with its standard error, but the object is still
        // built; the TLS servers and clients using the missing files then fail on their own.
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string& key() const { return key_; }
    const std::string& cert() const { return cert_; }

private:
    // dir_ must be declared before key_ and cert_, because their initializers build paths inside
    // it and members are initialized in declaration order.
    test::TempDir dir_;
    std::string key_ = (dir_ / "key.pem").string();
    std::string cert_ = (dir_ / "cert.pem").string();
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Lets a caller write ScopedEnv{{"NAME", value}, ...} directly; a nullopt value means the
    // variable is removed.
    ScopedEnv(std::initializer_list<Entries::value_type> values) : ScopedEnv(Entries(values)) {}
    explicit ScopedEnv(const Entries& values) {
        for (const auto& [name, value] : values) {
            // The old value is copied into a std::string at once, because a later setenv or
            // unsetenv may invalidate the pointer getenv returned.
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            // Overwrites any existing value (the third argument 1); nullopt unsets the variable
            // for the rest of the scope.
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        // Each saved value is put back in the order it was saved; a variable that was unset before
        // is unset again rather than set to an empty string.
        for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // Copying is deleted so two objects can never restore the same environment twice; with no move
    // constructor declared either, no_proxies() can only return one by guaranteed copy elision.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy from the environment the tests run in.
ScopedEnv no_proxies() {
    // Clears both spellings of every proxy variable, and of no_proxy, so each test starts from
    // direct connections and sets only the variables it is testing.
    return ScopedEnv{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                     {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                     {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
}

// Returns a connected socket to the given loopback port, owned by the caller, or -1 when nothing
// accepts there (for example port 1).
int connect_loopback(int port) {
    // SOCK_CLOEXEC keeps the socket out of child processes the tests start, such as openssl or the
    // development server.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port and address go out in network byte order; the port is narrowed to 16 bits first.
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // On a refused connection the socket is closed here, so -1 never leaves a descriptor behind.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A forward proxy on loopback as a practice network has one: CONNECT
// tunnels for https (or a refusal of every tunnel), absolute-form requests
// for http. Every target it is asked for is reached on 127.0.0.1.
class Proxy {
public:
    enum Mode { tunnel, refuse_tunnels };
    // Binding with sin_port left zero by the value-initialized sockaddr_in lets the kernel pick a
    // free port, which getsockname then reads back into port_.
    explicit Proxy(Mode mode = tunnel) : mode_(mode) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The acceptor runs until accept fails, which the destructor causes by shutting down and
        // closing the listening socket.
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listen_fd_, nullptr, nullptr);
                if (c < 0) return;
                // mutex_ guards workers_, fds_ and requests_, which the acceptor, every worker and
                // the test thread all touch.
                std::lock_guard lock(mutex_);
                // The client descriptor is recorded so the destructor can wake a worker blocked on
                // it and close it later; no worker ever closes it.
                fds_.push_back(c);
                workers_.emplace_back([this, c] {
                    // After serving, the worker only shuts the connection down; closing is left to
                    // the destructor, so no descriptor number in fds_ is reused while a worker may
                    // still use it.
                    serve(c);
                    ::shutdown(c, SHUT_RDWR);
                });
            }
        });
    }
    // The order is needed: stop accepting and join the acceptor so workers_ stops growing, shut
    // down every recorded socket to wake workers blocked in read or poll, join them, and only then
    // close the descriptors.
    ~Proxy() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : workers_) w.join();
        // Closing happens after every worker has joined, so no worker can read from or write to a
        // closed or reused descriptor.
        for (const int fd : fds_) ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request lines the proxy was sent ("CONNECT 127.0.0.1:443 HTTP/1.1", "GET http://... HTTP/1.1").
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, since workers keep appending while the test reads.
        return requests_;
    }

private:
    // Reads until the blank line that ends the head; bytes read past it are kept as `rest` and
    // passed on, so nothing the client sent early is lost.
    void serve(int client) {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(client, buf, sizeof buf);
            // A client that closes or fails before a complete head gets no answer at all.
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // head_end points just past the four bytes of "\r\n\r\n", so head keeps its terminator and
        // rest starts at the first body byte.
        const auto head_end = head.find("\r\n\r\n") + 4;
        std::string rest = head.substr(head_end);
        head.resize(head_end);
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            // Every request line is recorded before any decision, so refused and failed tunnels
            // are counted as well; AFailedTunnelIsNoAnswer depends on that count.
            requests_.push_back(line);
        }
        const auto space = line.find(' ');
        const std::string method = line.substr(0, space);
        std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
        int upstream = -1;
        std::string to_upstream;
        if (method == "CONNECT") {
            // In refuse_tunnels mode every CONNECT gets 403 and the connection ends, without any
            // attempt to reach the target.
            if (mode_ == refuse_tunnels) {
                send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            upstream = connect_loopback(std::stoi(target.substr(target.rfind(':') + 1)));
            if (upstream < 0) {
                send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            // This 200 belongs to the proxy, not to the target server; after it the worker only
            // relays bytes, including the TLS handshake.
            send_all(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
            to_upstream = rest;
        } else {
            // "GET http://host:port/path HTTP/1.1": one request, in origin form, then the connection ends.
            const auto authority = target.find("://") + 3;
            const auto path = target.find('/', authority);
            const std::string host_port = target.substr(authority, path - authority);
            upstream = connect_loopback(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
            // An unreachable http target ends the connection with no reply at all.
            if (upstream < 0) return;
            std::string forwarded = method + " " + target.substr(path) + line.substr(line.rfind(' ')) + "\r\n";
            // Walks the header lines after the request line and its CRLF; the at + 2 < head.size()
            // test stops before the final blank line.
            for (std::size_t at = line.size() + 2; at + 2 < head.size();) {
                const auto end = head.find("\r\n", at);
                const std::string header = head.substr(at, end - at);
                std::string name = header.substr(0, header.find(':'));
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                // Connection and Proxy-Connection are dropped so the single "Connection: close"
                // added below is the only one, which makes the upstream end after one answer and
                // lets relay() finish.
                if (name != "connection" && name != "proxy-connection") forwarded += header + "\r\n";
                at = end + 2;
            }
            to_upstream = forwarded + "Connection: close\r\n\r\n" + rest;
        }
        {
            std::lock_guard lock(mutex_);
            // The upstream socket is recorded too, so the destructor shuts it down and closes it
            // like the client socket.
            fds_.push_back(upstream);
        }
        send_all(upstream, to_upstream);
        // After the first bytes go out, both directions are copied until either side ends.
        relay(client, upstream);
    }
    // Repeats send() until everything is written, since one call may send only a part;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process, and any error
    // just stops sending.
    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Copies both ways until one side ends; then both sides end.
    static void relay(int a, int b) {
        // Waits on both sockets with no timeout; the destructor's shutdown wakes the poll by
        // ending both sockets.
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[65536];
        for (;;) {
            if (::poll(fds, 2, -1) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP and POLLERR count as readable so a closed or failed side is read once
                // and ends the relay with n <= 0.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // When either side ends, both are shut down so the other peer also sees the end
                // and the worker can return.
                if (n <= 0) {
                    ::shutdown(a, SHUT_RDWR);
                    ::shutdown(b, SHUT_RDWR);
                    return;
                }
                // Bytes read from socket i go to the other socket, index 1 - i.
                send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
        }
    }

    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    std::vector<std::string> requests_;
};

// Holds a server's answer back until the test opens it.
class Gate {
public:
    // The predicate makes the wait return at once when open() already ran, and guards against
    // spurious wakeups.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    // Setting the flag under the lock before notifying keeps a waiter from checking the flag and
    // then missing the wakeup; calling it more than once is harmless.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits for `ready`, checking often, for at most a generous while.
bool eventually(const std::function<bool()>& ready) {
    // 6000 checks 10 ms apart give up after about one minute, which leaves room for slow machines.
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the loop, so a condition that turns true during the final sleep still
    // counts.
    return ready();
}

// The files in `dir` other than `except`, by name.
std::vector<std::string> other_files(const fs::path& dir, const std::string& except = "") {
    std::vector<std::string> names;
    // A directory that was never created counts as empty, so tests can assert that a failed
    // download created nothing.
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) {
        // Only file names are compared; the default empty `except` excludes nothing, since no
        // directory entry has an empty name.
        if (e.path().filename() != except) names.push_back(e.path().filename().string());
    }
    return names;
}

// A server that answers every connection with fixed bytes, for what httplib
// will not send (odd headers, a body cut short, silence after the head).
// With `hold_open`, each connection stays open after the reply until the
// server goes: the client must give up by itself, however slow the machine.
class RawServer {
public:
    // The socket setup matches Proxy: port zero lets the kernel choose and getsockname reads the
    // choice back.
    explicit RawServer(std::string reply, bool hold_open = false) : reply_(std::move(reply)), hold_open_(hold_open) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Connections are handled one at a time on this thread; with hold_open the next accept
        // waits until the server is destroyed, so a second connection stays queued.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // The request: its head, then as many body bytes as Content-Length says.
                std::string request;
                char buf[4096];
                // `want` stays npos until the head is complete; then it becomes the head length
                // plus the declared body length, and the loop stops once that many bytes have
                // arrived.
                std::size_t want = std::string::npos;
                while (request.size() < want) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                    const auto end = request.find("\r\n\r\n");
                    if (end != std::string::npos && want == std::string::npos) {
                        // Content-Length is looked up only inside the head (cl < end), so the same
                        // text inside a body is ignored.
                        const auto cl = request.find("Content-Length: ");
                        // With the head ending at offset 40 and "Content-Length: 7", want is 40 +
                        // 4 + 7 = 51; without the header it is 44, just the head.
                        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request.substr(cl + 16)) : 0);
                    }
                }
                {
                    std::lock_guard lock(mutex_);
                    // The whole request, head and body, is kept, so tests can check the request
                    // line, the headers and the body sent.
                    requests_.push_back(request);
                }
                (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                // The connection stays open after the reply until stopping_ is set; the client has
                // to stop on its own timeout, not on an end of stream.
                if (hold_open_) {
                    std::unique_lock lock(mutex_);
                    ended_.wait(lock, [this] { return stopping_; });
                }
                ::close(c);
            }
        });
    }
    // stopping_ is set under the lock before notifying, so a held connection cannot miss the
    // signal; the shutdown then makes the blocked accept fail and the thread end.
    ~RawServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ended_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The path defaults to "/", as for BasicServer::url().
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    std::string reply_;
    bool hold_open_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The two literals are split because "\xDFe" would be read as a single hex escape; the five bytes
// are why the typed cases below send "Content-Length: 5".
const std::string kLatin1 = "Gr\xFC\xDF" "e";  // "Grüße" in ISO-8859-1

// Gives the error text or "(succeeded)", so EXPECT_EQ against an error message reports an
// unexpected success as a mismatch instead of calling error() on a value.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? "(succeeded)" : result.error();
}

// Records a failed fetch as a test failure and returns a default result, so the test keeps running
// and reports the next mismatch too.
DlxFetchResult fetch_ok(DlxFetchRequest r) {
    auto result = dlx_fetch(r);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(DlxFetchResult{});
}

TEST(Fetch, MethodsBodiesStatusesAndCharsets) {
    Server s;
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " " + req.body + " " + req.get_header_value("Accept") + " " +
                            (req.has_header("User-Agent") ? "ua" : "no-ua") + " " +
                            (req.has_header("Accept-Encoding") ? "ae" : "no-ae"),
                        "text/plain");
    };
    s->Get("/echo", echo);
    s->Post("/echo", echo);
    s->Put("/echo", echo);
    s->Delete("/echo", echo);
    s->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<h1>nope</h1>", "text/html");
    });
    s->Get("/latin1", [](const httplib::Request&, httplib::Response& res) { res.set_content(kLatin1, "text/plain; charset=ISO-8859-1"); });
    s->Get("/nocharset", [](const httplib::Request&, httplib::Response& res) { res.set_content(kLatin1, "text/plain"); });
    // No Content-Type is set on this answer; the fetch result then reports
    // application/octet-stream.
    s->Get("/untyped", [](const httplib::Request&, httplib::Response& res) { res.body = ""; });

    const struct {
        std::optional<std::string> method;
        std::string seen;
    } methods[] = {{std::nullopt, "GET"}, {"get", "GET"}, {"Get", "GET"}, {"patch", "GET"}, {"HEAD", "GET"},
                   {"", "GET"},           {"post", "POST"}, {"put", "PUT"}, {"delete", "DELETE"}};
    for (const auto& m : methods) {
        // A fresh RawServer per case means requests() holds only this case's request.
        RawServer raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        // The request fields are, in order, URL, method, headers and body.
        EXPECT_EQ(fetch_ok({raw.url("/m"), m.method, std::nullopt, "payload"}).status, 204);
        const auto requests = raw.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& sent = requests[0];
        EXPECT_TRUE(sent.starts_with(m.seen + " /m HTTP/1.1\r\n")) << sent;
        // The body is sent even with GET, and the check that it ends the request shows nothing
        // follows it.
        EXPECT_TRUE(sent.ends_with("\r\n\r\npayload")) << sent;  // the body goes out whatever the method
        // No Content-Type is added for a body the caller gave without one.
        EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;
    }
    // The echoed text shows that dlx_fetch_binary sends GET with an empty body, whatever method
    // and body are given.
    EXPECT_EQ(dlx_fetch_binary({s.url("/echo"), "delete", std::nullopt, "x"})->body_b64, base64("GET  */* no-ua no-ae"));
    // A caller's Accept replaces the default one; the two spaces come from the empty body.
    EXPECT_EQ(fetch_ok({s.url("/echo"), std::nullopt, json::StringMap{{"Accept", "application/json"}}, std::nullopt}).body,
              "GET  application/json no-ua no-ae");

    // The final URL is written the WHATWG way: lower-case scheme and host, "/" for an empty path.
    EXPECT_EQ(fetch_ok({"HTTP://127.0.0.1:" + std::to_string(s.port()) + "?q=1"}).final_url, s.url("/?q=1"));

    // A 404 is a successful fetch with status 404, with its body and content type, not an error.
    const auto missing = fetch_ok({s.url("/missing")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "<h1>nope</h1>");
    EXPECT_EQ(missing.content_type, "text/html");
    EXPECT_EQ(missing.final_url, s.url("/missing"));

    // The Latin-1 body comes back converted to UTF-8.
    EXPECT_EQ(fetch_ok({s.url("/latin1")}).body, "Grüße");
    // Without a charset the body is decoded as UTF-8, so each of the two Latin-1 bytes becomes one
    // U+FFFD, written as EF BF BD.
    EXPECT_EQ(fetch_ok({s.url("/nocharset")}).body, "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");
    const auto untyped = fetch_ok({s.url("/untyped")});
    EXPECT_EQ(untyped.content_type, "application/octet-stream");
    EXPECT_EQ(untyped.body, "");
    // The binary fetch of an empty body gives an empty base64 string.
    EXPECT_EQ(dlx_fetch_binary({s.url("/untyped")})->body_b64, "");
    // The binary fetch returns the bytes as sent, base64-encoded, with no charset decoding.
    EXPECT_EQ(dlx_fetch_binary({s.url("/latin1")})->body_b64, base64(kLatin1));
}

TEST(Fetch, OddContentTypes) {
    // A Content-Type header with an empty value is reported as an empty string, not replaced by
    // the default type.
    RawServer empty("HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    // A value with a byte above 0x7F is treated as no Content-Type at all, and the default type is
    // reported.
    RawServer high("HTTP/1.1 200 OK\r\nContent-Type: text/plain; name=\xE4\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_EQ(fetch_ok({empty.url()}).content_type, "");
    EXPECT_EQ(fetch_ok({high.url()}).content_type, "application/octet-stream");

    // The charset may stand anywhere among the parameters; a value that is
    // no MIME type names no charset.
    const struct {
        std::string content_type, body;
    } typed[] = {
        {"text/plain; format=flowed; charset=iso-8859-1", "Grüße"},
        {"text/plain;;charset=latin1", "Grüße"},
        {"a;b=c;charset=latin1", "Gr\uFFFD\uFFFDe"},
        {"text/plain; charset=\"windows-1252\"", "Grüße"},
    };
    for (const auto& t : typed) {
        RawServer server("HTTP/1.1 200 OK\r\nContent-Type: " + t.content_type +
                         "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + kLatin1);
        // The first two types and the quoted windows-1252 decode these bytes to the same text; "a"
        // has no subtype, so it is no MIME type, its charset is ignored, and UTF-8 decoding gives
        // two U+FFFD.
        const auto r = fetch_ok({server.url()});
        EXPECT_EQ(r.body, t.body) << t.content_type;
        // The header value is reported exactly as sent, parameters included.
        EXPECT_EQ(r.content_type, t.content_type);
    }
}

// The status and the fields are those of the last head: a field line that
// begins with "HTTP/" is no new status line, while a real interim answer
// (100 Continue) is a head of its own before the answer.
TEST(Fetch, TheStatusIsTheStatusLines) {
    const struct {
        std::string reply;
        int status;
        std::string content_type, body;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK: yes\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone", 404,
         "application/octet-stream", "gone"},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=latin1\r\nHTTP/1.1 200 OK: yes\r\n"
         "Content-Type: application/zip\r\nContent-Length: 3\r\nConnection: close\r\n\r\n\xC4rz",
         404, "text/html; charset=latin1", "\u00C4rz"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone", 404,
         "application/octet-stream", "gone"},
        {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\nok",
         200, "text/plain", "ok"},
    };
    // Each case gets its own server; dlx_fetch is called directly so an error is reported with its
    // text.
    for (const auto& c : cases) {
        RawServer server(c.reply);
        const auto r = dlx_fetch({server.url()});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status) << c.reply;
        EXPECT_EQ(r->content_type, c.content_type) << c.reply;
        EXPECT_EQ(r->body, c.body) << c.reply;
    }
}

// Nothing that went over TLS goes on in clear text: a redirect from https to
// http is not followed, by the proxy commands nor by the download, and the
// plain server never hears of the request.
TEST(Fetch, NoRedirectFromHttpsToHttp) {
    // Held until the end of the test so no proxy variable of the test environment reaches the TLS
    // requests.
    const auto env = no_proxies();
    TestCertificate certificate;
    // Counts every request that reaches the plain server; the test ends by requiring zero.
    std::atomic<int> plain_requests{0};
    Server plain;
    plain->Get(".*", [&](const httplib::Request&, httplib::Response& res) { ++plain_requests, res.set_content("x", "text/plain"); });
    plain->Post(".*", [&](const httplib::Request&, httplib::Response& res) { ++plain_requests, res.set_content("x", "text/plain"); });
    // The TLS server uses the certificate made for this test.
    TlsServer s(certificate.cert().c_str(), certificate.key().c_str());
    // For each redirect status, GET and POST get a handler pointing at the plain http server, so
    // both the proxy commands and the download meet the same redirect.
    for (const int status : {301, 302, 303, 307, 308}) {
        const auto handler = [&, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", plain.url("/answers"));
        };
        s->Get("/" + std::to_string(status), handler);
        s->Post("/" + std::to_string(status), handler);
    }
    // A redirect that stays on https, checked at the end to show redirects as such are still
    // followed.
    s->Get("/tls", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(s.url("/done")); });
    s->Get("/done", [](const httplib::Request&, httplib::Response& res) { res.set_content("over TLS", "text/plain"); });
    Limits trusting;
    // The pointer stays valid because `certificate` lives until the end of the test, after every
    // call using it.
    trusting.ca_file = certificate.cert().c_str();
    DownloadPolicy policy;
    policy.limits = trusting;

    for (const int status : {301, 302, 303, 307, 308}) {
        const std::string url = s.url("/" + std::to_string(status));
        // The error names the https URL that sent the redirect, not the http target.
        const std::string error = "error following redirect for url (" + url + "): redirect from https to http is not allowed";
        // A POST with credentials and a body: all of it would have gone out in clear text if the
        // redirect were followed.
        const DlxFetchRequest answers{url, "POST", json::StringMap{{"Authorization", "Bearer secret"}}, R"({"pin":"4711"})"};
        EXPECT_EQ(error_of(dlx_fetch(answers, trusting)), error);
        EXPECT_EQ(error_of(dlx_fetch_binary({url}, trusting)), error);
        test::TempDir dir;
        EXPECT_EQ(error_of(dlx_download_to_file(url, json::StringMap{{"Authorization", "Bearer secret"}}, dir.path().string(),
                                                "dlx-1.zip", policy)),
                  error);
        // Not even a temporary file is left after the refused redirect.
        EXPECT_EQ(other_files(dir.path()), std::vector<std::string>{});
    }
    EXPECT_EQ(plain_requests, 0);
    // https to https is followed as before.
    const auto kept = dlx_fetch({s.url("/tls")}, trusting);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->body, "over TLS");
}

TEST(Fetch, RedirectsAndCredentials) {
    Server other;
    other->Get("/who", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("Authorization") ? "auth" : "no-auth", "text/plain");
    });
    Server s;
    // /r/n redirects to /r/(n-1) and /r/0 to /done, so /r/n costs n + 1 redirects: /r/2 goes
    // through /r/1 and /r/0 to /done in three.
    s->Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        res.set_redirect(n == 0 ? "/done" : "/r/" + std::to_string(n - 1));
    });
    s->Get("/done", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("Authorization") ? "auth" : "no-auth", "text/plain");
    });
    s->Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/who")); });

    const json::StringMap auth{{"Authorization", "Bearer secret"}};
    const auto three = fetch_ok({s.url("/r/2"), std::nullopt, auth, std::nullopt});
    EXPECT_EQ(three.final_url, s.url("/done"));
    EXPECT_EQ(three.body, "auth");  // same host and port: kept
    // /r/9 needs exactly ten redirects, which are still followed.
    EXPECT_EQ(fetch_ok({s.url("/r/9")}).final_url, s.url("/done"));  // ten redirects
    // /r/10 needs eleven; the error names /r/0, the URL whose redirect would have been the
    // eleventh.
    EXPECT_EQ(dlx_fetch({s.url("/r/10")}).error(),
              "error following redirect for url (" + s.url("/r/0") + "): too many redirects");
    // The redirect goes to another port, so the Authorization header is dropped there.
    const auto away = fetch_ok({s.url("/away"), std::nullopt, auth, std::nullopt});
    EXPECT_EQ(away.final_url, other.url("/who"));
    EXPECT_EQ(away.body, "no-auth");
}

TEST(Fetch, FailuresInTheClientErrorText) {
    // Counts requests that arrive; every case here must fail before anything is sent.
    std::atomic<int> requests{0};
    Server s;
    s->Get("/", [&](const httplib::Request&, httplib::Response& res) { ++requests; res.set_content("x", "text/plain"); });
    const struct {
        DlxFetchRequest request;
        std::string error;
    } cases[] = {
        {{"not a url"}, "builder error: relative URL without a base"},
        {{"ftp://127.0.0.1/x"}, "builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
        {{"mailto:dlx@portal.example"}, "builder error for url (mailto:dlx@portal.example): URL scheme is not allowed"},
        {{"data:text/plain,hello"}, "builder error for url (data:text/plain,hello): URL scheme is not allowed"},
        {{s.url(), std::nullopt, json::StringMap{{"X-Evil", "a\r\nInjected: 1"}}, std::nullopt},
         "builder error: failed to parse header value"},
        {{s.url(), std::nullopt, json::StringMap{{"Bad Name", "v"}}, std::nullopt}, "builder error: invalid HTTP header name"},
    };
    for (const auto& c : cases) EXPECT_EQ(dlx_fetch(c.request).error(), c.error);
    EXPECT_EQ(requests, 0);

    // Nothing listens on port 1; only the prefix is checked since the reason after it comes from
    // the system.
    const auto refused = dlx_fetch({"http://127.0.0.1:1/"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("error sending request for url (http://127.0.0.1:1/): ")) << refused.error();

    // An empty reply with the connection held open: the head never comes, and only quick.head (1.5
    // s) ends the wait.
    RawServer silent("", true);
    Limits quick;
    quick.head = 1500ms;
    EXPECT_EQ(dlx_fetch({silent.url()}, quick).error(),
              "error sending request for url (" + silent.url() + "): operation timed out");
}

TEST(Fetch, SelfSignedCertificatesAreRefused) {
    test::TempDir dir;
    const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // Unlike TestCertificate, this certificate has no IP subjectAltName and is never given to the
    // client as trusted.
    ASSERT_EQ(test::run_process("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                                     cert, "-subj", "/CN=127.0.0.1", "-days", "1"})
                  .exit_code,
              0);
    // openssl s_server serves the self-signed certificate on a free port; the client uses its
    // default trust store.
    const auto port = test::free_port();
    test::BackgroundProcess tls("/usr/bin/openssl", {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                                     cert, "-key", key, "-www", "-quiet"},
                                false);
    // Waits for the port to accept, giving up early if s_server has already exited.
    ASSERT_TRUE(test::wait_for_port(port, [&] { return tls.wait_exit(std::chrono::seconds(0)).has_value(); }))
        << "openssl s_server ended before it listened";
    const auto r = dlx_fetch({"https://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error sending request for url (https://127.0.0.1:" + std::to_string(port) + "/): "))
        << r.error();
    // The error text must mention the certificate, showing the failure is the verification and not
    // the connection.
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

// A download policy that records its waits instead of sleeping.
DownloadPolicy recording(std::vector<long>& waits) {
    DownloadPolicy p;
    // Captures the vector by reference, so it must outlive every download using this policy.
    p.sleep = [&waits](std::chrono::seconds s) { waits.push_back(static_cast<long>(s.count())); };
    return p;
}

TEST(Download, WaitsOutServiceUnavailableAndWritesTheFile) {
    // The answers are given in order, one per request; the last, a 200, repeats for any later
    // request.
    const std::vector<std::pair<int, std::string>> answers = {
        {503, R"({"timeOutInSeconds": 5})"}, {503, R"({"timeOutInSeconds": 1000})"}, {503, R"({"timeOutInSeconds": 0})"},
        {503, R"({"timeOutInSeconds": 2.5})"}, {503, R"({"timeOutInSeconds": -1})"}, {503, R"({"timeOutInSeconds": "5"})"},
        {503, "<html>busy</html>"}, {200, "ZIPDATA"}};
    std::atomic<std::size_t> next{0};
    Server s;
    s->Get("/study.zip", [&](const httplib::Request& req, httplib::Response& res) {
        // next++ yields the old count, and std::min keeps the index on the last answer once the
        // list is used up.
        const auto& [status, body] = answers[std::min(next++, answers.size() - 1)];
        res.status = status;
        // Only the 200 body carries the Authorization value, which shows the header was still sent
        // on the final attempt.
        res.set_content(body + (status == 200 ? req.get_header_value("Authorization") : ""), "application/octet-stream");
    });
    test::TempDir dir;
    // An older file of the same name in a nested directory, which the complete download replaces.
    test::write_file(dir / "deep/out/dlx-1.zip", "old");
    std::vector<long> waits;
    const auto path = dlx_download_to_file(s.url("/study.zip"), json::StringMap{{"Authorization", "Bearer t"}},
                                           (dir / "deep/out").string(), "dlx-1.zip", recording(waits));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir / "deep/out/dlx-1.zip").string());
    EXPECT_EQ(test::read_file(*path), "ZIPDATABearer t");
    // Worked through: 5 waits 5, 1000 is capped to 300, 0 waits 0, and 2.5, -1, the string "5" and
    // the HTML body each fall back to 30; seven 503s give seven waits.
    EXPECT_EQ(waits, (std::vector<long>{5, 300, 0, 30, 30, 30, 30}));
}

TEST(Download, StatusFailuresCreateNothing) {
    struct Case {
        std::vector<int> statuses;
        std::string error;
        std::size_t waits;
    };
    const Case cases[] = {
        {{401}, "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig", 0},
        {{503, 503, 401}, "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig", 2},
        {{404}, "HTTP 404", 0},
        {std::vector<int>(10, 503), "HTTP 503", 9},
    };
    for (const auto& c : cases) {
        std::atomic<std::size_t> next{0};
        Server s;
        s->Get("/z", [&](const httplib::Request&, httplib::Response& res) {
            // Each request takes the next status; the last one repeats for any further request.
            res.status = c.statuses[std::min(next++, c.statuses.size() - 1)];
            res.set_content("{}", "application/json");
        });
        test::TempDir dir;
        std::vector<long> waits;
        // The output directory does not exist before the call, and a failed download must not
        // create it.
        const auto r = dlx_download_to_file(s.url("/z"), std::nullopt, (dir / "out").string(), "dlx-1.zip", recording(waits));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(waits.size(), c.waits);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// The status line decides a failure: the body of a refusal is not read, so
// one that breaks off or never ends changes nothing, and an earlier file
// of the same name stays as it was.
TEST(Download, StatusFailuresAreDecidedByTheStatusLine) {
    const struct {
        std::string reply;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\n<html>", "HTTP 404"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100000\r\n\r\n<html>",
         "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig"},
        {"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbroke", "HTTP 500"},
        // A field that looks like a status line changes nothing.
        {"HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK: yes\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone", "HTTP 404"},
        // No content, or only a part of it, is no download.
        {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "HTTP 204"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-16/4000\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
         "PK\x03\x04\x14\x00\x00\x00\x08\x00" "abcdefg",
         "HTTP 206"},
    };
    // Each reply announces or starts a body that never completes; the status line alone must
    // decide.
    for (const auto& c : cases) {
        RawServer server(c.reply);
        test::TempDir dir;
        // A complete earlier file that every failure must leave as it is.
        test::write_file(dir / "dlx-1.zip", "good");
        std::vector<long> waits;
        const auto r = dlx_download_to_file(server.url("/z"), std::nullopt, dir.path().string(), "dlx-1.zip", recording(waits));
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "good");
        // Nothing else appears beside it, not even a temporary file.
        EXPECT_EQ(other_files(dir.path(), "dlx-1.zip"), std::vector<std::string>{});
    }
}

TEST(Download, BrokenTransfersLeaveNoFile) {
    test::TempDir dir;
    // The head promises 100000 bytes, but only "partial" is sent before the connection closes.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial");
    const auto r = dlx_download_to_file(cut.url("/z"), std::nullopt, dir.path().string(), "a.zip");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("request or response body error: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "a.zip"));

    // A failed download again keeps the complete file from before.
    test::write_file(dir / "a.zip", "complete");
    // The same broken transfer with a complete file already there: the old file stays and no
    // temporary file remains.
    EXPECT_FALSE(dlx_download_to_file(cut.url("/z"), std::nullopt, dir.path().string(), "a.zip"));
    EXPECT_EQ(test::read_file(dir / "a.zip"), "complete");
    EXPECT_EQ(other_files(dir.path(), "a.zip"), std::vector<std::string>{});
    // The file is removed so the later check finds the directory empty.
    fs::remove(dir / "a.zip");

    // Sends four body bytes and then holds the connection open, so only the stall limit can end
    // the transfer.
    RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nsome", true);
    DownloadPolicy quick = default_download_policy();
    // Starts from the default policy, changing only how long body bytes may stop coming.
    quick.limits.stall = 1500ms;
    // Before any download starts there is no progress value for this name.
    EXPECT_EQ(download_progress(dir.path().string(), "b.zip"), std::nullopt);
    std::optional<std::uint64_t> seen;
    std::atomic<bool> returned{false};
    // Polls the progress until it is non-zero or the download has returned; the last value read
    // stays in `seen`, which the main thread reads only after join().
    std::thread watcher([&] {
        // The assignment inside the condition stores each reading; the loop goes on while it is
        // nullopt or zero.
        while (!returned && !(seen = download_progress(dir.path().string(), "b.zip")).value_or(0)) {
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto s = dlx_download_to_file(stalled.url("/z"), std::nullopt, dir.path().string(), "b.zip", quick);
    returned = true;
    watcher.join();
    // Four bytes, "some", were visible while the transfer waited.
    EXPECT_EQ(seen, 4u);  // "some", while the transfer waited for more
    // Once the download has returned, the progress value is gone again.
    EXPECT_EQ(download_progress(dir.path().string(), "b.zip"), std::nullopt);
    EXPECT_EQ(s.error(), "request or response body error: operation timed out");
    EXPECT_FALSE(fs::exists(dir / "b.zip"));

    // A server that takes the request and never answers it: the same limit.
    RawServer silent("", true);
    // The same stall limit ends a wait for a head that never comes, with the send-error wording
    // instead.
    EXPECT_EQ(dlx_download_to_file(silent.url("/z"), std::nullopt, dir.path().string(), "c.zip", quick).error(),
              "error sending request for url (" + silent.url("/z") + "): operation timed out");
    EXPECT_EQ(other_files(dir.path()), std::vector<std::string>{});

    // Names with a path separator, an absolute path, "." or "..", a backslash, or an empty name
    // are refused before any connection, since the port-1 URL would otherwise give a send error.
    for (const std::string name : {"../x.zip", "/tmp/x.zip", ".", "..", "a\\b.zip", ""}) {
        EXPECT_EQ(dlx_download_to_file("http://127.0.0.1:1/", std::nullopt, dir.path().string(), name).error(),
                  "Invalid filename")
            << name;
    }
}

// The body goes to a temporary file beside the target, which takes the
// target's name only when the body is complete: the file from before stays
// whole until then, and a temporary file removed meanwhile fails the download.
TEST(Download, TheTargetNameAppearsOnlyForACompleteBody) {
    // Each answer sends six bytes, then waits for its gate before the rest.
    std::shared_ptr<Gate> gates[] = {std::make_shared<Gate>(), std::make_shared<Gate>()};
    // Each of the two routes holds its body halfway on its own gate.
    Server s;
    for (int i = 0; i < 2; ++i) {
        // The gate is captured as a shared_ptr copy, so it outlives the handler even if the test's
        // array goes away first.
        s->Get("/zip" + std::to_string(i), [gate = gates[i]](const httplib::Request&, httplib::Response& res) {
            // Announces 14 bytes: the first call sends six, the next blocks on the gate and then
            // sends the remaining eight.
            res.set_content_provider(14, "application/zip", [gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("first-", 6);
                gate->wait();
                return sink.write("second", 6) && sink.write("!!", 2);
            });
        });
    }
    // Declared after the server, so it is destroyed first: opening both gates lets any blocked
    // handler return, which the server's stop and join need, even when an ASSERT leaves the test
    // early.
    struct Opened {
        std::shared_ptr<Gate>* gates;
        ~Opened() { gates[0]->open(), gates[1]->open(); }  // the handlers must end before the server does
    } opened{gates};

    test::TempDir dir;
    // Each download runs on its own thread so the test can look at the directory while the body is
    // held.
    const auto download = [&](int i) {
        return std::async(std::launch::async, [&dir, &s, i] {
            return dlx_download_to_file(s.url("/zip" + std::to_string(i)), std::nullopt, dir.path().string(), "dlx-1.zip");
        });
    };
    std::vector<std::string> temporary;
    // True when exactly one file besides the target exists and it holds the six bytes sent so far;
    // its name is kept in `temporary` for later removal.
    const auto temporary_holds_six_bytes = [&] {
        temporary = other_files(dir.path(), "dlx-1.zip");
        // The error_code overload returns -1 instead of throwing when the file vanishes, which
        // simply counts as not ready.
        std::error_code ec;
        return temporary.size() == 1 && fs::file_size(dir / temporary[0], ec) == 6;
    };

    test::write_file(dir / "dlx-1.zip", "earlier");
    auto done = download(0);
    ASSERT_TRUE(eventually(temporary_holds_six_bytes));
    // While the body is incomplete, the target still holds the earlier content.
    EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "earlier");
    gates[0]->open();
    // After the gate opens the rest arrives, and the temporary file takes the target's name.
    EXPECT_EQ(done.get().value_or("failed"), (dir / "dlx-1.zip").string());
    EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "first-second!!");
    EXPECT_EQ(other_files(dir.path(), "dlx-1.zip"), std::vector<std::string>{});

    // A clean-up removes the temporary file while the body arrives.
    auto removed = download(1);
    ASSERT_TRUE(eventually(temporary_holds_six_bytes));
    // The temporary file disappears while the transfer is held.
    fs::remove(dir / temporary[0]);
    gates[1]->open();
    // The download fails with the operating system's error for the missing file.
    EXPECT_EQ(error_of(removed.get()), "No such file or directory (os error 2)");
    // The complete file from the first download is left unchanged.
    EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "first-second!!");
    EXPECT_EQ(other_files(dir.path(), "dlx-1.zip"), std::vector<std::string>{});
}

// The real development server runs the download and is ended in the middle
// of the body: no file stands under the target's name.
TEST(Download, AProgramEndedMidDownloadLeavesNoFileUnderTheTargetName) {
    auto gate = std::make_shared<Gate>();
    Server s;
    s->Get("/zip", [gate](const httplib::Request&, httplib::Response& res) {
        // Announces 1000 bytes, sends ten, then waits on the gate and returns false, which aborts
        // the answer.
        res.set_content_provider(1000, "application/zip", [gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("0123456789", 10);
            gate->wait();
            return false;
        });
    });
    // Opens the gate when the test ends, so the handler returns before the server is stopped.
    struct Opened {
        std::shared_ptr<Gate> gate;
        ~Opened() { gate->open(); }
    } opened{gate};

    test::TempDir home, dir;
    // Held in an optional so reset() can end the process at a chosen moment.
    std::optional<test::BackgroundProcess> devserver;
    // Port 0 and a temporary XDG_CONFIG_HOME keep the program from a fixed port and from the
    // user's configuration.
    devserver.emplace(test::built_program("quillmar-devserver"), std::vector<std::string>{"--port", "0", "--token", "t"},
                      true, std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path().string()});
    // The program's first output line is its bridge URL.
    const std::string bridge = devserver->first_line();
    ASSERT_TRUE(bridge.starts_with("http://127.0.0.1:")) << bridge;
    auto call = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", std::stoi(bridge.substr(17)));
        // A long read timeout, so the call ends because the process ended, not because the client
        // gave up.
        client.set_read_timeout(600, 0);
        const std::string args = json::Json{{"url", s.url("/zip")}, {"outputDir", (dir / "out").string()},
                                            {"filename", "dlx-1.zip"}}
                                     .dump();
        return client.Post("/__bridge/invoke/dlx_download_to_file", {{"X-Bridge-Token", "t"}}, args, "application/json");
    });
    // Waits until the single temporary file in the output directory holds the ten bytes sent.
    ASSERT_TRUE(eventually([&] {
        const auto names = other_files(dir / "out");
        return names.size() == 1 && fs::file_size(dir / "out" / names[0]) == 10;
    }));
    devserver.reset();  // ends the process (SIGTERM) in the middle of the body
    // The bridge call gets no response, since the process ended before answering.
    EXPECT_FALSE(call.get());
    EXPECT_FALSE(fs::exists(dir / "out/dlx-1.zip"));
}

// Bodies that dlx_fetch and dlx_fetch_binary hold whole in memory have a
// limit; a larger one is refused as soon as it is known to be larger.
TEST(Fetch, BodiesAboveTheMemoryLimitAreRefused) {
    // A body of exactly kMaxBodyInMemory bytes, the most that may be held in memory.
    const std::string limit(kMaxBodyInMemory, 'x');
    // Sends at most 1 MiB per call, starting at the given offset.
    const auto piece = [&](std::size_t offset, httplib::DataSink& sink) {
        return sink.write(limit.data() + offset, std::min<std::size_t>(1 << 20, limit.size() - offset));
    };
    Server s;
    s->Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(limit.size(), "text/plain",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) { return piece(offset, sink); });
    });
    s->Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // Sends the whole limit in pieces, then one more byte, so only counting the arriving bytes
        // can show the body is too large.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset < limit.size()) return piece(offset, sink);
            sink.write("!", 1);  // one byte too many
            sink.done();
            return true;
        });
    });
    const auto exact = dlx_fetch_binary({s.url("/exact")});
    ASSERT_TRUE(exact) << exact.error();
    // The base64 length is four characters for every started group of three bytes, (n + 2) / 3 *
    // 4: for n = 4 that is 8.
    EXPECT_EQ(exact->body_b64.size(), (kMaxBodyInMemory + 2) / 3 * 4);

    const std::string too_large = "error decoding response body: the response body is larger than 64 MiB";
    EXPECT_EQ(dlx_fetch({s.url("/chunked")}).error(), too_large);
    // Announced by its Content-Length: refused at the head, though the rest never comes.
    RawServer announced("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nxyz");
    // 67108865 is 64 MiB (67108864) plus one, and only three body bytes follow; the head alone is
    // enough to refuse.
    EXPECT_EQ(dlx_fetch({announced.url()}).error(), too_large);
    EXPECT_EQ(dlx_fetch_binary({announced.url()}).error(), too_large);
}

// A Unicode host name goes out in punycode; the query and path are
// percent-encoded with upper-case hex, a space as %20.
TEST(Fetch, UnicodeHostsAndEncodedUrls) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string port = std::to_string(server.port());
    // A resolve entry in "host:port:address" form sends the punycode host name to loopback.
    const std::string resolve = "xn--bcher-kva.example:" + port + ":127.0.0.1";
    Limits limits;
    // The pointer stays valid because `resolve` lives until the end of the test.
    limits.resolve = resolve.c_str();
    // A mixed-case Unicode host, and a path and query with a space and non-ASCII letters, none of
    // them encoded.
    const auto r = dlx_fetch({"http://Bücher.example:" + port + "/dlx/ä?a b&c=ü"}, limits);
    ASSERT_TRUE(r) << r.error();
    // The host is lower-cased and punycoded, and each non-ASCII letter becomes its UTF-8 bytes in
    // percent form, such as ä as %C3%A4.
    EXPECT_EQ(r->final_url, "http://xn--bcher-kva.example:" + port + "/dlx/%C3%A4?a%20b&c=%C3%BC");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /dlx/%C3%A4?a%20b&c=%C3%BC HTTP/1.1\r\n")) << requests[0];
    // The Host header carries the punycode name and the port.
    EXPECT_NE(requests[0].find("\r\nHost: xn--bcher-kva.example:" + port + "\r\n"), std::string::npos) << requests[0];
}

// https through a CONNECT proxy: the proxy's "200 Connection established"
// is not the server's answer; the server's own status decides.
TEST(Proxy, HttpsThroughATunnel) {
    const auto env = no_proxies();
    TestCertificate certificate;
    Proxy proxy;
    TlsServer s(certificate.cert().c_str(), certificate.key().c_str());
    s->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s->Get("/zip", [](const httplib::Request&, httplib::Response& res) { res.set_content("ZIPDATA", "application/zip"); });
    s->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s->Get("/denied", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    s->Get("/busy", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content(R"({"timeOutInSeconds": 7})", "application/json");
    });
    Limits trusting;
    trusting.ca_file = certificate.cert().c_str();
    DownloadPolicy policy;
    policy.limits = trusting;
    std::vector<long> waits;
    // Records the waits instead of sleeping, so the nine waits of the busy case cost no time.
    policy.sleep = [&](std::chrono::seconds w) { waits.push_back(static_cast<long>(w.count())); };

    // Each spelling of the https proxy variable is tried on its own.
    for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
        SCOPED_TRACE(variable);
        // Set for one iteration only; it is restored before the next spelling is tried.
        const ScopedEnv via{{variable, proxy.url()}};
        // The count before the calls, so each iteration checks only its own requests.
        const auto before = proxy.requests().size();
        const auto ok = dlx_fetch({s.url("/ok")}, trusting);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(ok->status, 200);
        EXPECT_EQ(ok->body, "hello");
        EXPECT_EQ(ok->final_url, s.url("/ok"));
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The tunnel asks for the target's host and port.
        EXPECT_EQ(requests.back(), "CONNECT 127.0.0.1:" + std::to_string(s.port()) + " HTTP/1.1");
        // A 404 over the tunnel is the server's status, not the proxy's 200.
        EXPECT_EQ(dlx_fetch({s.url("/missing")}, trusting)->status, 404);

        test::TempDir dir;
        test::write_file(dir / "dlx-1.zip", "earlier");
        const struct {
            std::string path, error;
            std::size_t waits;
        } failures[] = {
            {"/missing", "HTTP 404", 0},
            {"/denied", "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig", 0},
            {"/busy", "HTTP 503", 9},
        };
        for (const auto& f : failures) {
            waits.clear();
            EXPECT_EQ(error_of(dlx_download_to_file(s.url(f.path), std::nullopt, dir.path().string(), "dlx-1.zip", policy)),
                      f.error);
            // A vector of f.waits entries, each 7, the timeOutInSeconds the busy answer names.
            EXPECT_EQ(waits, std::vector<long>(f.waits, 7));
            EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "earlier");
            // The same failure into a directory that does not exist yet must not create it.
            EXPECT_FALSE(dlx_download_to_file(s.url(f.path), std::nullopt, (dir / "new").string(), "dlx-1.zip", policy));
            EXPECT_FALSE(fs::exists(dir / "new"));
        }
        EXPECT_EQ(dlx_download_to_file(s.url("/zip"), std::nullopt, dir.path().string(), "dlx-1.zip", policy).value_or(""),
                  (dir / "dlx-1.zip").string());
        // A successful download through the tunnel replaces the earlier file.
        EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "ZIPDATA");
    }
}

// A tunnel that the proxy refuses, or cannot open, is a request that got no answer.
TEST(Proxy, AFailedTunnelIsNoAnswer) {
    const auto env = no_proxies();
    TestCertificate certificate;
    Limits trusting;
    trusting.ca_file = certificate.cert().c_str();
    DownloadPolicy policy = default_download_policy();
    policy.limits = trusting;
    // One proxy refuses every tunnel with 403; the other accepts but cannot reach port 1 and
    // answers 502.
    Proxy refusing(Proxy::refuse_tunnels), open;
    const std::string unreachable = "https://127.0.0.1:1/dlx";
    for (Proxy* proxy : {&refusing, &open}) {
        const ScopedEnv via{{"https_proxy", proxy->url()}};
        // Both failures come back as send errors for the target URL, not as an answer with the
        // proxy's status.
        const auto fetched = dlx_fetch({unreachable}, trusting);
        ASSERT_FALSE(fetched);
        EXPECT_TRUE(fetched.error().starts_with("error sending request for url (" + unreachable + "): ")) << fetched.error();

        test::TempDir dir;
        test::write_file(dir / "dlx-1.zip", "earlier");
        const auto downloaded = dlx_download_to_file(unreachable, std::nullopt, dir.path().string(), "dlx-1.zip", policy);
        ASSERT_FALSE(downloaded);
        EXPECT_TRUE(downloaded.error().starts_with("error sending request for url (" + unreachable + "): "))
            << downloaded.error();
        EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "earlier");
        EXPECT_FALSE(dlx_download_to_file(unreachable, std::nullopt, (dir / "new").string(), "dlx-1.zip", policy));
        EXPECT_FALSE(fs::exists(dir / "new"));
        // Three CONNECT lines for three calls: the failed tunnel is not retried by the download.
        EXPECT_EQ(proxy->requests().size(), 3u);
    }
}

// http URLs go to the proxy in absolute form; HTTP_PROXY counts when
// http_proxy is not set, and NO_PROXY exempts hosts from either.
TEST(Proxy, PlainHttpAndTheProxyVariables) {
    const auto env = no_proxies();
    Proxy proxy;
    Server s;
    s->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s->Get("/zip", [](const httplib::Request&, httplib::Response& res) { res.set_content("ZIPDATA", "application/zip"); });
    // A proxy on port 1, where nothing listens: a request sent to it fails, so every case naming
    // it must not use it.
    const std::string dead = "http://127.0.0.1:1";
    // Lower-case http_proxy wins over HTTP_PROXY, HTTP_PROXY over ALL_PROXY, and a matching
    // NO_PROXY or no_proxy entry, or "*", sends requests directly.
    const struct {
        ScopedEnv::Entries env;
        bool proxied;
    } cases[] = {
        {{{"http_proxy", proxy.url()}}, true},
        {{{"HTTP_PROXY", proxy.url()}}, true},
        {{{"http_proxy", proxy.url()}, {"HTTP_PROXY", dead}}, true},
        {{{"HTTP_PROXY", proxy.url()}, {"ALL_PROXY", dead}}, true},
        {{{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
        {{{"HTTP_PROXY", dead}, {"no_proxy", "localhost,127.0.0.1"}}, false},
        {{{"http_proxy", dead}, {"NO_PROXY", "*"}}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // The case's variables hold only for this iteration.
        const ScopedEnv set(cases[i].env);
        const auto before = proxy.requests().size();
        const auto r = dlx_fetch({s.url("/ok")});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, "hello");
        test::TempDir dir;
        EXPECT_TRUE(dlx_download_to_file(s.url("/zip"), std::nullopt, dir.path().string(), "dlx-1.zip"));
        EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "ZIPDATA");
        const auto requests = proxy.requests();
        // A proxied case adds two request lines, one for the fetch and one for the download.
        EXPECT_EQ(requests.size(), before + (cases[i].proxied ? 2 : 0));
        if (cases[i].proxied && requests.size() == before + 2) {
            // The fetch reaches the proxy in absolute form, with the full URL in the request line.
            EXPECT_EQ(requests[before], "GET " + s.url("/ok") + " HTTP/1.1");
        }
    }
}

TEST(Forward, AsksThePortalAndReportsItsAnswer) {
    std::string seen;
    int status = 202;
    Server s;
    // The captured group is the study UID taken from the path.
    s->Post(R"(/api/studies/(.+)/dicom-forward)", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.matches[1].str() + " " + req.get_header_value("Authorization") + " " + req.get_header_value("Content-Type") + " " + req.body;
        res.status = status;
    });
    // The empty string is the token here, which is why the Authorization value seen below is only
    // "Bearer".
    portal::DicomForwardRequest r{"1.2.3", s.url("//"), "", "PACS", "10.0.0.5", 104};
    // A 202 counts as success.
    EXPECT_EQ(portal::dicom_forward(r).value(), "DICOM forwarded successfully");
    // (the server trims the blank after "Bearer" that an empty token leaves)
    EXPECT_EQ(seen, R"(1.2.3 Bearer application/json {"aet":"PACS","host":"10.0.0.5","port":104})");
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
             {401, "Forward failed: HTTP 401 Unauthorized"}, {403, "Forward failed: HTTP 403 Forbidden"},
             {599, "Forward failed: HTTP 599 <unknown status code>"}}) {
        status = code;
        EXPECT_EQ(portal::dicom_forward(r).error(), text);
    }
    r.backend_url = "";
    // An empty backend URL fails in the request builder, as in FailuresInTheClientErrorText.
    EXPECT_EQ(portal::dicom_forward(r).error(), "builder error: relative URL without a base");

    // The portal took the request when it says so: a body that breaks off
    // afterwards changes nothing, and a refusal is one whatever its body does.
    const struct {
        std::string reply, result;
    } cut[] = {
        {"HTTP/1.1 202 Accepted\r\nContent-Length: 1000\r\n\r\n{\"queued", "DICOM forwarded successfully"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n<html>", "Forward failed: HTTP 404 Not Found"},
    };
    // Each reply promises 1000 bytes but sends only a few; the status line alone decides the
    // result.
    for (const auto& c : cut) {
        RawServer portal(c.reply);
        r.backend_url = portal.url();
        const auto answer = portal::dicom_forward(r);
        EXPECT_EQ(answer ? *answer : answer.error(), c.result);
    }
}

TEST(Headless, TheRealProgramPrintsTheShareToken) {
    std::string login_body, create_body, create_auth;
    int create_status = 200;
    std::string login_answer = R"({"token":"session","name":"Dr. X"})";
    std::string create_answer = R"({"token":"SHARE-123"})";
    Server s;
    s->Post("/api/auth/signin", [&](const httplib::Request& req, httplib::Response& res) {
        login_body = req.body;
        res.set_content(login_answer, "application/json");
    });
    s->Post("/api/tokens/create", [&](const httplib::Request& req, httplib::Response& res) {
        create_body = req.body;
        create_auth = req.get_header_value("Authorization");
        res.status = create_status;
        res.set_content(create_answer, "application/json");
    });
    const std::string program = test::built_program("quillmar-zuvezo");
    // The same study UID twice: both are sent, as the expected create body shows.
    const std::vector<std::string> args = {"--studyuid", "1.2", "--studyuid", "1.2", "--email", "a@b.de",
                                           "--password", "pw", "--url", s.url("//")};
    const auto ok = test::run_process(program, args);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    // Only the share token and a line break go to standard output.
    EXPECT_EQ(ok.out, "SHARE-123\n");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(login_body, R"({"email":"a@b.de","password":"pw"})");
    EXPECT_EQ(create_body,
              R"({"type":"STUDY","studyUids":["1.2","1.2"],"verificationType":"NONE","verificationValue":null,"includeSeries":true})");
    EXPECT_EQ(create_auth, "Bearer session");

    // A refused token creation exits with 1 and reports the status with its reason phrase.
    create_status = 403;
    const auto forbidden = test::run_process(program, args);
    EXPECT_EQ(forbidden.exit_code, 1);
    EXPECT_EQ(forbidden.out, "");
    EXPECT_EQ(forbidden.err, "Token creation failed: 403 Forbidden\n");

    // A token with control characters would add lines or terminal commands to
    // a script's output: it is no usable token.
    create_status = 200;
    // The JSON escapes inside these raw strings are decoded by the program's parser, so the
    // checked token holds a real line break, ESC, BEL, NUL or the C1 control U+009B.
    for (const std::string token : {R"(SHARE\nrm -rf x)", R"(\u001b]0;x\u0007)", R"(A\u0000B)", R"(A\u009b31m)"}) {
        create_answer = R"({"token":")" + token + R"("})";
        const auto hostile = test::run_process(program, args);
        EXPECT_EQ(hostile.exit_code, 1) << token;
        EXPECT_EQ(hostile.out, "") << token;
        EXPECT_EQ(hostile.err,
                  "Failed to parse token response: error decoding response body: the token contains control characters\n")
            << token;
    }
    create_answer = R"({"token":""})";
    const auto empty = test::run_process(program, args);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.err, "Failed to parse token response: error decoding response body: the token is empty\n");

    // A number where the login token must be a string fails with the parser's message and
    // position.
    login_answer = R"({"token":5})";
    const auto bad = test::run_process(program, args);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err,
              "Failed to parse login response: error decoding response body: invalid type: integer `5`, expected a "
              "string at line 1 column 10\n");

    // Nothing listens on port 1, so the login request fails before any answer.
    const auto unreachable = test::run_process(program, {"--studyuid", "1", "--email", "e", "--password", "p", "--url",
                                                         "http://127.0.0.1:1"});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_TRUE(unreachable.err.starts_with(
        "Login request failed: error sending request for url (http://127.0.0.1:1/api/auth/signin): "))
        << unreachable.err;
}

// The status line decides for the headless mode too: a refusal whose body
// breaks off is still the refusal.
TEST(Headless, RefusalsWhoseBodyBreaksOff) {
    const struct {
        std::string login_reply, error;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000\r\n\r\n{\"err", "Login failed: 401 Unauthorized\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"tok",
         "Login request failed: error decoding response body: "},
    };
    // run_headless is called in-process with string streams, so no program has to be built for
    // these cases.
    for (const auto& c : cases) {
        RawServer portal(c.login_reply);
        std::ostringstream out, err;
        // A 401 whose body breaks off still reports the 401; a 200 whose body breaks off reports
        // the body error.
        EXPECT_EQ(portal::run_headless({{"1.2"}, "e", "p", portal.url()}, out, err), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_TRUE(err.str().starts_with(c.error)) << err.str();
    }
}

// --password-stdin: the first line of standard input, without its line
// break, is the password; it cannot be combined with --password.
TEST(Headless, PasswordFromStandardInput) {
    std::string login_body;
    Server s;
    s->Post("/api/auth/signin", [&](const httplib::Request& req, httplib::Response& res) {
        login_body = req.body;
        res.set_content(R"({"token":"session"})", "application/json");
    });
    s->Post("/api/tokens/create", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":"SHARE-1"})", "application/json");
    });
    const std::string program = test::built_program("quillmar-zuvezo");
    // The shell feeds standard input; the program replaces it.
    const auto with_input = [&](const std::string& input, std::vector<std::string> args) {
        // The shell writes QZ_INPUT without an added line break and then execs the program, so its
        // exit code and output are the program's; $0 is the program and "$@" the remaining
        // arguments.
        args.insert(args.begin(), {"-c", "printf '%s' \"$QZ_INPUT\" | exec \"$0\" \"$@\"", program});
        // The input goes through the environment, so the shell never reads it as commands.
        return test::run_process("/bin/sh", args, {"QZ_INPUT=" + input});
    };
    const std::vector<std::string> args = {"--studyuid", "1.2", "--email", "a@b.de", "--password-stdin", "--url", s.url()};
    const struct {
        std::string input, password;
    } cases[] = {
        {"pass word\n", "pass word"},
        {"pass word\r\nsecond line\n", "pass word"},
        {"no line break", "no line break"},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        login_body.clear();
        const auto r = with_input(c.input, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "SHARE-1\n");
        // The expected body is built with the same JSON library, so escaping of the password
        // matches.
        EXPECT_EQ(login_body, json::Json({{"email", "a@b.de"}, {"password", c.password}}).dump());
    }

    // Nothing at all on standard input is no password, and nothing is sent.
    login_body.clear();
    // Empty standard input: exit code 1, and no login request is made.
    const auto nothing = with_input("", args);
    EXPECT_EQ(nothing.exit_code, 1);
    EXPECT_EQ(nothing.out, "");
    EXPECT_EQ(nothing.err, "Error: no password on standard input.\n");
    EXPECT_EQ(login_body, "");

    // Giving both password options is a usage error with exit code 2, reported by the argument
    // parser with its "error: " prefix.
    const auto both = with_input("x\n", {"--studyuid", "1", "--email", "e", "--password", "p", "--password-stdin"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_TRUE(both.err.starts_with("error: ")) << both.err;
    // A missing --email fails with exit code 1 before anything is sent.
    const auto no_email = with_input("x\n", {"--studyuid", "1", "--password-stdin"});
    EXPECT_EQ(no_email.exit_code, 1);
    EXPECT_EQ(no_email.err, "Error: --email and --password are required for headless mode.\n");

    // The help text has to name both ways of giving the password.
    const auto help = test::run_process(program, {"--help"});
    EXPECT_NE(help.out.find("--password PASSWORD"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--password-stdin"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("standard input"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace qz::http
