// The HTTP client, the proxy commands, the download and the portal calls,
// against in-process loopback servers.
#include "http/download.hpp"
#include "http/fetch.hpp"
#include "portal/forward.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace qz::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An httplib server on a free loopback port, running until destroyed.
class Server {
public:
    Server() { port_ = server_.bind_to_any_port("127.0.0.1"); thread_ = std::thread([this] { server_.listen_after_bind(); }); }
    ~Server() { server_.stop(); thread_.join(); }
    httplib::Server& operator*() { return server_; }
    httplib::Server* operator->() { return &server_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A server that answers every connection with fixed bytes, for what httplib
// will not send (odd headers, a body cut short, silence after the head).
class RawServer {
public:
    explicit RawServer(std::string reply, std::chrono::milliseconds hold = 0ms) : reply_(std::move(reply)), hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // The request: its head, then as many body bytes as Content-Length says.
                std::string request;
                char buf[4096];
                std::size_t want = std::string::npos;
                while (request.size() < want) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                    const auto end = request.find("\r\n\r\n");
                    if (end != std::string::npos && want == std::string::npos) {
                        const auto cl = request.find("Content-Length: ");
                        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request.substr(cl + 16)) : 0);
                    }
                }
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(hold_);
                ::close(c);
            }
        });
    }
    ~RawServer() { ::shutdown(fd_, SHUT_RDWR); ::close(fd_); thread_.join(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string reply_;
    std::chrono::milliseconds hold_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

const std::string kLatin1 = "Gr\xFC\xDF" "e";  // "Grüße" in ISO-8859-1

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
    s->Get("/untyped", [](const httplib::Request&, httplib::Response& res) { res.body = ""; });

    const struct {
        std::optional<std::string> method;
        std::string seen;
    } methods[] = {{std::nullopt, "GET"}, {"get", "GET"}, {"Get", "GET"}, {"patch", "GET"}, {"HEAD", "GET"},
                   {"", "GET"},           {"post", "POST"}, {"put", "PUT"}, {"delete", "DELETE"}};
    for (const auto& m : methods) {
        RawServer raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(fetch_ok({raw.url("/m"), m.method, std::nullopt, "payload"}).status, 204);
        const auto requests = raw.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& sent = requests[0];
        EXPECT_TRUE(sent.starts_with(m.seen + " /m HTTP/1.1\r\n")) << sent;
        EXPECT_TRUE(sent.ends_with("\r\n\r\npayload")) << sent;  // the body goes out whatever the method
        EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;
    }
    EXPECT_EQ(dlx_fetch_binary({s.url("/echo"), "delete", std::nullopt, "x"})->bodyB64, base64("GET  */* no-ua no-ae"));
    EXPECT_EQ(fetch_ok({s.url("/echo"), std::nullopt, json::StringMap{{"Accept", "application/json"}}, std::nullopt}).body,
              "GET  application/json no-ua no-ae");

    // The final URL is written the WHATWG way: lower-case scheme and host, "/" for an empty path.
    EXPECT_EQ(fetch_ok({"HTTP://127.0.0.1:" + std::to_string(s.port()) + "?q=1"}).finalUrl, s.url("/?q=1"));

    const auto missing = fetch_ok({s.url("/missing")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "<h1>nope</h1>");
    EXPECT_EQ(missing.contentType, "text/html");
    EXPECT_EQ(missing.finalUrl, s.url("/missing"));

    EXPECT_EQ(fetch_ok({s.url("/latin1")}).body, "Grüße");
    EXPECT_EQ(fetch_ok({s.url("/nocharset")}).body, "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");
    const auto untyped = fetch_ok({s.url("/untyped")});
    EXPECT_EQ(untyped.contentType, "application/octet-stream");
    EXPECT_EQ(untyped.body, "");
    EXPECT_EQ(dlx_fetch_binary({s.url("/untyped")})->bodyB64, "");
    EXPECT_EQ(dlx_fetch_binary({s.url("/latin1")})->bodyB64, base64(kLatin1));
}

TEST(Fetch, OddContentTypes) {
    RawServer empty("HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    RawServer high("HTTP/1.1 200 OK\r\nContent-Type: text/plain; name=\xE4\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_EQ(fetch_ok({empty.url()}).contentType, "");
    EXPECT_EQ(fetch_ok({high.url()}).contentType, "application/octet-stream");
}

TEST(Fetch, RedirectsAndCredentials) {
    Server other;
    other->Get("/who", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("Authorization") ? "auth" : "no-auth", "text/plain");
    });
    Server s;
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
    EXPECT_EQ(three.finalUrl, s.url("/done"));
    EXPECT_EQ(three.body, "auth");  // same host and port: kept
    EXPECT_EQ(fetch_ok({s.url("/r/9")}).finalUrl, s.url("/done"));  // ten redirects
    EXPECT_EQ(dlx_fetch({s.url("/r/10")}).error(),
              "error following redirect for url (" + s.url("/r/0") + "): too many redirects");
    const auto away = fetch_ok({s.url("/away"), std::nullopt, auth, std::nullopt});
    EXPECT_EQ(away.finalUrl, other.url("/who"));
    EXPECT_EQ(away.body, "no-auth");
}

TEST(Fetch, FailuresInTheClientErrorText) {
    std::atomic<int> requests{0};
    Server s;
    s->Get("/", [&](const httplib::Request&, httplib::Response& res) { ++requests; res.set_content("x", "text/plain"); });
    const struct {
        DlxFetchRequest request;
        std::string error;
    } cases[] = {
        {{"not a url"}, "builder error: relative URL without a base"},
        {{"ftp://127.0.0.1/x"}, "builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
        {{s.url(), std::nullopt, json::StringMap{{"X-Evil", "a\r\nInjected: 1"}}, std::nullopt},
         "builder error: failed to parse header value"},
        {{s.url(), std::nullopt, json::StringMap{{"Bad Name", "v"}}, std::nullopt}, "builder error: invalid HTTP header name"},
    };
    for (const auto& c : cases) EXPECT_EQ(dlx_fetch(c.request).error(), c.error);
    EXPECT_EQ(requests, 0);

    const auto refused = dlx_fetch({"http://127.0.0.1:1/"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("error sending request for url (http://127.0.0.1:1/): ")) << refused.error();

    RawServer silent("", 3000ms);
    Limits quick;
    quick.head = 1500ms;
    EXPECT_EQ(dlx_fetch({silent.url()}, quick).error(),
              "error sending request for url (" + silent.url() + "): operation timed out");
}

TEST(Fetch, SelfSignedCertificatesAreRefused) {
    test::TempDir dir;
    const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    ASSERT_EQ(test::run_process("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                                     cert, "-subj", "/CN=127.0.0.1", "-days", "1"})
                  .exit_code,
              0);
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    test::BackgroundProcess tls("/usr/bin/openssl", {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                                     cert, "-key", key, "-www", "-quiet"},
                                false);
    std::this_thread::sleep_for(500ms);
    const auto r = dlx_fetch({"https://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error sending request for url (https://127.0.0.1:" + std::to_string(port) + "/): "))
        << r.error();
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

// A download policy that records its waits instead of sleeping.
DownloadPolicy recording(std::vector<long>& waits) {
    DownloadPolicy p;
    p.sleep = [&waits](std::chrono::seconds s) { waits.push_back(static_cast<long>(s.count())); };
    return p;
}

TEST(Download, WaitsOutServiceUnavailableAndWritesTheFile) {
    const std::vector<std::pair<int, std::string>> answers = {
        {503, R"({"timeOutInSeconds": 5})"}, {503, R"({"timeOutInSeconds": 1000})"}, {503, R"({"timeOutInSeconds": 0})"},
        {503, R"({"timeOutInSeconds": 2.5})"}, {503, R"({"timeOutInSeconds": -1})"}, {503, R"({"timeOutInSeconds": "5"})"},
        {503, "<html>busy</html>"}, {200, "ZIPDATA"}};
    std::atomic<std::size_t> next{0};
    Server s;
    s->Get("/study.zip", [&](const httplib::Request& req, httplib::Response& res) {
        const auto& [status, body] = answers[std::min(next++, answers.size() - 1)];
        res.status = status;
        res.set_content(body + (status == 200 ? req.get_header_value("Authorization") : ""), "application/octet-stream");
    });
    test::TempDir dir;
    test::write_file(dir / "deep/out/dlx-1.zip", "old");
    std::vector<long> waits;
    const auto path = dlx_download_to_file(s.url("/study.zip"), json::StringMap{{"Authorization", "Bearer t"}},
                                           (dir / "deep/out").string(), "dlx-1.zip", recording(waits));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir / "deep/out/dlx-1.zip").string());
    EXPECT_EQ(test::read_file(*path), "ZIPDATABearer t");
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
            res.status = c.statuses[std::min(next++, c.statuses.size() - 1)];
            res.set_content("{}", "application/json");
        });
        test::TempDir dir;
        std::vector<long> waits;
        const auto r = dlx_download_to_file(s.url("/z"), std::nullopt, (dir / "out").string(), "dlx-1.zip", recording(waits));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(waits.size(), c.waits);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(Download, BrokenTransfersLeaveNoFile) {
    test::TempDir dir;
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial");
    const auto r = dlx_download_to_file(cut.url("/z"), std::nullopt, dir.path().string(), "a.zip");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("request or response body error: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "a.zip"));

    RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nsome", 4000ms);
    DownloadPolicy quick = default_download_policy();
    quick.limits.stall = 1500ms;
    EXPECT_EQ(download_progress(dir.path().string(), "b.zip"), std::nullopt);
    std::optional<std::uint64_t> seen;
    std::thread watcher([&] {
        for (int i = 0; i < 100 && !(seen = download_progress(dir.path().string(), "b.zip")).value_or(0); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto s = dlx_download_to_file(stalled.url("/z"), std::nullopt, dir.path().string(), "b.zip", quick);
    watcher.join();
    EXPECT_EQ(seen, 4u);  // "some", while the transfer waited for more
    EXPECT_EQ(download_progress(dir.path().string(), "b.zip"), std::nullopt);
    EXPECT_EQ(s.error(), "request or response body error: operation timed out");
    EXPECT_FALSE(fs::exists(dir / "b.zip"));

    for (const std::string name : {"../x.zip", "/tmp/x.zip", ".", "..", "a\\b.zip", ""}) {
        EXPECT_EQ(dlx_download_to_file("http://127.0.0.1:1/", std::nullopt, dir.path().string(), name).error(),
                  "Invalid filename")
            << name;
    }
}

TEST(Forward, AsksThePortalAndReportsItsAnswer) {
    std::string seen;
    int status = 202;
    Server s;
    s->Post(R"(/api/studies/(.+)/dicom-forward)", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.matches[1].str() + " " + req.get_header_value("Authorization") + " " + req.get_header_value("Content-Type") + " " + req.body;
        res.status = status;
    });
    portal::DicomForwardRequest r{"1.2.3", s.url("//"), "", "PACS", "10.0.0.5", 104};
    EXPECT_EQ(portal::dicom_forward(r).value(), "DICOM forwarded successfully");
    // (the server trims the blank after "Bearer" that an empty token leaves)
    EXPECT_EQ(seen, R"(1.2.3 Bearer application/json {"aet":"PACS","host":"10.0.0.5","port":104})");
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
             {401, "Forward failed: HTTP 401 Unauthorized"}, {403, "Forward failed: HTTP 403 Forbidden"},
             {599, "Forward failed: HTTP 599 <unknown status code>"}}) {
        status = code;
        EXPECT_EQ(portal::dicom_forward(r).error(), text);
    }
    r.backendUrl = "";
    EXPECT_EQ(portal::dicom_forward(r).error(), "builder error: relative URL without a base");
}

TEST(Headless, TheRealProgramPrintsTheShareToken) {
    std::string login_body, create_body, create_auth;
    int create_status = 200;
    std::string login_answer = R"({"token":"session","name":"Dr. X"})";
    Server s;
    s->Post("/api/auth/signin", [&](const httplib::Request& req, httplib::Response& res) {
        login_body = req.body;
        res.set_content(login_answer, "application/json");
    });
    s->Post("/api/tokens/create", [&](const httplib::Request& req, httplib::Response& res) {
        create_body = req.body;
        create_auth = req.get_header_value("Authorization");
        res.status = create_status;
        res.set_content(R"({"token":"SHARE-123"})", "application/json");
    });
    const std::string program = test::built_program("quillmar-zuvezo");
    const std::vector<std::string> args = {"--studyuid", "1.2", "--studyuid", "1.2", "--email", "a@b.de",
                                           "--password", "pw", "--url", s.url("//")};
    const auto ok = test::run_process(program, args);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "SHARE-123\n");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(login_body, R"({"email":"a@b.de","password":"pw"})");
    EXPECT_EQ(create_body,
              R"({"type":"STUDY","studyUids":["1.2","1.2"],"verificationType":"NONE","verificationValue":null,"includeSeries":true})");
    EXPECT_EQ(create_auth, "Bearer session");

    create_status = 403;
    const auto forbidden = test::run_process(program, args);
    EXPECT_EQ(forbidden.exit_code, 1);
    EXPECT_EQ(forbidden.out, "");
    EXPECT_EQ(forbidden.err, "Token creation failed: 403 Forbidden\n");

    login_answer = R"({"token":5})";
    const auto bad = test::run_process(program, args);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err,
              "Failed to parse login response: error decoding response body: invalid type: integer `5`, expected a "
              "string at line 1 column 10\n");

    const auto unreachable = test::run_process(program, {"--studyuid", "1", "--email", "e", "--password", "p", "--url",
                                                         "http://127.0.0.1:1"});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_TRUE(unreachable.err.starts_with(
        "Login request failed: error sending request for url (http://127.0.0.1:1/api/auth/signin): "))
        << unreachable.err;
}

}  // namespace
}  // namespace qz::http
