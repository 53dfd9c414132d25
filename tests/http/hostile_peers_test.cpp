// The HTTP commands and the headless mode against peers that misbehave:
// slow redirect chains, endless 503 bodies, odd status lines, a full disk,
// names that are no file names, a password that is not UTF-8.
#include "bridge/commands.hpp"
#include "http/download.hpp"
#include "http/fetch.hpp"
#include "support/process.hpp"
#include "support/small_fs.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qz::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback server that hands each connection, after the request head has
// been read, to `answer` with the connection's number (0 for the first).
class ScriptedServer {
public:
    using Answer = std::function<void(int fd, int connection)>;
    explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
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
            for (int n = 0;; ++n) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t got = ::read(c, buf, sizeof buf);
                    if (got <= 0) break;
                    head.append(buf, static_cast<std::size_t>(got));
                }
                answer_(c, n);
                ::close(c);
            }
        });
    }
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The standard profile's limits hold for the request as a whole: a chain of
// redirects, each answered just inside the limit, does not hold the caller
// for the limit once per redirect.
TEST(HostilePeers, TheHeadLimitCoversTheWholeRedirectChain) {
    httplib::Server s;
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        std::this_thread::sleep_for(600ms);  // the server is slow, every time
        if (n == 0) {
            res.set_content("done", "text/plain");
        } else {
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    const int port = s.bind_to_any_port("127.0.0.1");
    std::thread server([&] { s.listen_after_bind(); });
    Limits limits;
    limits.head = 1500ms;
    const auto r = dlx_fetch({"http://127.0.0.1:" + std::to_string(port) + "/hop/5"}, limits);
    s.stop();
    server.join();
    ASSERT_FALSE(r) << "six answers of 600 ms each came back as status " << r->status;
    EXPECT_TRUE(r.error().starts_with("error sending request for url (http://127.0.0.1:")) << r.error();
    EXPECT_TRUE(r.error().ends_with("): operation timed out")) << r.error();
}

// A 503 body is read for its wait hint only up to a bounded size: a peer
// that sends an endless one neither fills the memory nor stops the retry.
TEST(HostilePeers, AnEndless503BodyIsNotReadWhole) {
    constexpr std::size_t kOffered = 128u << 20;
    std::atomic<std::size_t> sent{0};
    ScriptedServer server([&](int fd, int connection) {
        if (connection == 0) {
            if (!send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n")) {
                return;
            }
            const std::string block(1 << 20, 'x');
            while (sent < kOffered && send_all(fd, block)) sent += block.size();
        } else {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nZIP");
        }
    });
    test::TempDir dir;
    std::vector<long> waits;
    DownloadPolicy policy;
    policy.max_attempts = 2;
    policy.sleep = [&](std::chrono::seconds s) { waits.push_back(static_cast<long>(s.count())); };
    const auto r = dlx_download_to_file(server.url("/z"), std::nullopt, dir.path().string(), "dlx-1.zip", policy);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "ZIP");
    EXPECT_EQ(waits, std::vector<long>{30});
    EXPECT_LT(sent.load(), 32u << 20) << "the client took the whole 503 body into memory";
}

// A name holding NUL is no file name: it is refused like the other unusable
// names, and nothing is written under a shortened name.
TEST(HostilePeers, FileNamesHoldingNulAreRefused) {
    ScriptedServer server([](int fd, int) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nZIP");
    });
    test::TempDir dir;
    const std::string name("dlx-1.zip\0.txt", 14);
    const auto r = dlx_download_to_file(server.url("/z"), std::nullopt, dir.path().string(), name);
    EXPECT_EQ(r ? "succeeded with " + *r : r.error(), "Invalid filename");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// The status is the one the transport read from the status line.
TEST(HostilePeers, StatusLineWithTwoSpaces) {
    ScriptedServer server([](int fd, int) {
        send_all(fd, "HTTP/1.1  200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const auto r = dlx_fetch({server.url()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
}

// Fields that follow a chunked body (trailers) are not the response's
// headers: its Content-Type is the one of the head.
TEST(HostilePeers, TrailersAreNotHeaders) {
    ScriptedServer server([](int fd, int) {
        send_all(fd,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Type\r\nConnection: close\r\n\r\n"
                 "5\r\nGr\xFC\xDF" "e\r\n0\r\nContent-Type: text/plain; charset=latin1\r\n\r\n");
    });
    const auto r = dlx_fetch({server.url()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content_type, "application/octet-stream");
    EXPECT_EQ(r->body, "Gr\uFFFD\uFFFDe");
}

// An answer whose Content-Length fields disagree has no known length: it is
// not written as a complete file over the earlier one.
TEST(HostilePeers, DisagreeingContentLengthsAreNoCompleteBody) {
    ScriptedServer server([](int fd, int) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 3\r\nConnection: close\r\n\r\nZIPDATA");
    });
    test::TempDir dir;
    test::write_file(dir / "dlx-1.zip", "good");
    const auto r = dlx_download_to_file(server.url("/z"), std::nullopt, dir.path().string(), "dlx-1.zip");
    EXPECT_FALSE(r) << "succeeded with " << test::read_file(dir / "dlx-1.zip");
    EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "good");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dlx-1.zip"});
}

// A full disk during the body fails in the client error text, the earlier
// file stays, and no temporary file is left.
TEST(HostilePeers, AFullDiskFailsInTheClientErrorText) {
    test::SmallFileSystem small(256 << 10);
    if (!small.failure().empty()) GTEST_SKIP() << small.failure();
    ScriptedServer server([](int fd, int) {
        const std::string body(1 << 20, 'z');
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    });
    test::write_file(small / "dlx-1.zip", "good");
    const auto r = dlx_download_to_file(server.url("/z"), std::nullopt, small.path().string(), "dlx-1.zip");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error decoding response body: ") ||
                r.error().starts_with("request or response body error: "))
        << r.error();
    EXPECT_TRUE(r.error().ends_with("No space left on device (os error 28)")) << r.error();
    EXPECT_EQ(test::read_file(small / "dlx-1.zip"), "good");
    EXPECT_EQ(names_in(small.path()), std::vector<std::string>{"dlx-1.zip"});
}

// A study's container counts as downloaded, through the command the page
// calls, only when it is a whole ZIP archive: an answer without a length
// that breaks off, or one that is no archive, fails the download, removes
// its temporary file and leaves an earlier file of that name as it was.
TEST(HostilePeers, OnlyAWholeZipIsADownloadedStudy) {
    test::TempDir fixtures;
    const auto made = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('IM0001', bytes(128) + b'DICM' + bytes(range(256)) * 64)\n"
         "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
         "    with z.open('IM0001', 'w', force_zip64=True) as f: f.write(b'DICM' * 1000)\n",
         (fixtures / "study.zip").string(), (fixtures / "zip64.zip").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string zip = test::read_file(fixtures / "study.zip");
    const std::string zip64 = test::read_file(fixtures / "zip64.zip");
    const std::string no_length = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";
    const std::string cut_error = "Download unvollständig: invalid Zip archive: could not find central directory end";
    const struct {
        std::string reply, error;
    } cases[] = {
        {no_length + zip.substr(0, 17), cut_error},
        {no_length + zip.substr(0, zip.size() / 2), cut_error},
        {no_length + zip.substr(0, zip.size() - 1), cut_error},
        {no_length + zip64.substr(0, zip64.size() - 30), cut_error},
        {no_length + "<html>Wartungsarbeiten</html>", cut_error},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "Download unvollständig: invalid Zip archive: could not find central directory end"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(zip.size() - 1) + "/" +
             std::to_string(zip.size()) + "\r\nContent-Length: " + std::to_string(zip.size()) + "\r\n\r\n" + zip,
         "HTTP 206"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP 204"},
        // Whole archives, with and without a length.
        {no_length + zip, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zip64.size()) + "\r\n\r\n" + zip64, ""},
    };
    const auto dispatcher = bridge::make_dispatcher({});
    for (const auto& c : cases) {
        ScriptedServer server([&](int fd, int) { send_all(fd, c.reply); });
        test::TempDir dir;
        test::write_file(dir / "dlx-1.2.zip", "the study downloaded before");
        std::promise<bridge::Outcome> settled;
        dispatcher.invoke("dlx_download_to_file",
                          json::Json{{"url", server.url("/download/1.2")},
                                     {"headers", {{"Authorization", "Bearer ACCESS-1"}}},
                                     {"outputDir", dir.path().string()},
                                     {"filename", "dlx-1.2.zip"}},
                          [&](bridge::Outcome o) { settled.set_value(std::move(o)); });
        const auto outcome = settled.get_future().get();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dlx-1.2.zip"}) << c.reply.substr(0, 40);
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(*outcome, json::Json((dir / "dlx-1.2.zip").string()));
            EXPECT_EQ(test::read_file(dir / "dlx-1.2.zip"), c.reply.substr(c.reply.find("\r\n\r\n") + 4));
        } else {
            EXPECT_EQ(outcome ? "(downloaded)" : outcome.error(), c.error) << c.reply.substr(0, 40);
            EXPECT_EQ(test::read_file(dir / "dlx-1.2.zip"), "the study downloaded before");
        }
    }
}

// A password on standard input that is not UTF-8 (a console in a legacy
// code page) ends the run with a message and exit code 1, not an abort,
// and the password shows nowhere.
TEST(HostilePeers, APasswordOnStandardInputThatIsNotUtf8) {
    httplib::Server s;
    s.Post("/api/auth/signin", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    const int port = s.bind_to_any_port("127.0.0.1");
    std::thread server([&] { s.listen_after_bind(); });
    const std::string program = test::built_program("quillmar-zuvezo");
    const auto r = test::run_process(
        "/bin/sh",
        {"-c", "printf 'Geheimw\\344rter\\n' | exec \"$0\" \"$@\"", program, "--studyuid", "1.2", "--email", "a@b.de",
         "--password-stdin", "--url", "http://127.0.0.1:" + std::to_string(port)});
    s.stop();
    server.join();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Geheimw"), std::string::npos) << r.err;
}

// The portal's answers in headless mode are held to the size the proxy
// commands hold theirs to: an endless answer, or one that announces more,
// ends the run with a message instead of filling the memory.
TEST(HostilePeers, HeadlessAnswersAreHeldToTheMemoryLimit) {
    constexpr std::size_t kOffered = 256u << 20;
    const struct {
        std::string head;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\nConnection: close\r\n\r\n"},
    };
    const std::string program = test::built_program("quillmar-zuvezo");
    for (const auto& c : cases) {
        std::atomic<std::size_t> sent{0};
        ScriptedServer portal([&](int fd, int) {
            if (!send_all(fd, c.head + R"({"token":")")) return;
            const std::string block(1 << 20, 'x');
            while (sent < kOffered && send_all(fd, block)) sent += block.size();
        });
        const auto r = test::run_process(program, {"--studyuid", "1.2", "--email", "a@b.de", "--password", "pw", "--url",
                                                   portal.url("")});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Login request failed: error decoding response body: the response body is larger than 64 MiB\n");
        EXPECT_LT(sent.load(), kOffered) << "the whole answer was read";
    }
}

// The token counts as handed over only when it could be written: a full
// disk or a closed standard output ends the run with exit code 1 and says why.
TEST(HostilePeers, ATokenThatCannotBeWrittenIsAFailure) {
    httplib::Server s;
    s.Post("/api/auth/signin", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":"session"})", "application/json");
    });
    s.Post("/api/tokens/create", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":"SHARE-123"})", "application/json");
    });
    const int port = s.bind_to_any_port("127.0.0.1");
    std::thread server([&] { s.listen_after_bind(); });
    const std::string program = test::built_program("quillmar-zuvezo");
    const struct {
        std::string redirect, error;
    } cases[] = {
        {">/dev/full", "Failed to write token: No space left on device (os error 28)\n"},
        {">&-", "Failed to write token: Bad file descriptor (os error 9)\n"},
    };
    for (const auto& c : cases) {
        const auto r = test::run_process("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + c.redirect, program, "--studyuid", "1.2",
                                                     "--email", "a@b.de", "--password", "pw", "--url",
                                                     "http://127.0.0.1:" + std::to_string(port)});
        EXPECT_EQ(r.exit_code, 1) << c.redirect << ": " << r.err;
        EXPECT_EQ(r.err, c.error) << c.redirect;
    }
    // A pipe whose reader has gone (closed before the program starts, so
    // there is no race with it): the write fails and says so, the program
    // is not ended by the signal with an exit code of its own.
    const auto piped = test::run_process(
        "/usr/bin/python3",
        {"-c",
         "import os, subprocess, sys\n"
         "r, w = os.pipe()\n"
         "os.close(r)\n"
         "code = subprocess.run(sys.argv[1:], stdout=w).returncode\n"
         "sys.exit(code if code >= 0 else 128 - code)\n",
         program, "--studyuid", "1.2", "--email", "a@b.de", "--password", "pw", "--url",
         "http://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(piped.exit_code, 1) << piped.err;
    EXPECT_EQ(piped.err, "Failed to write token: Broken pipe (os error 32)\n");
    s.stop();
    server.join();
}

// Answers of a portal that are JSON in form but not in content: bytes that
// are not UTF-8 in the token are named for what they are, and a session
// token too long for the HTTP library to put in a header is refused before
// the second request, not reported as memory that ran out.
TEST(HostilePeers, OddTokensFromThePortal) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    const struct {
        std::string login, error;
        int connections;  // how many requests reached the portal
    } cases[] = {
        {ok + "{\"token\":\"ab\xFF\"}",
         "Failed to parse login response: error decoding response body: invalid unicode code point at line 1 column 13\n", 1},
        {ok + "{\"token\":\"" + std::string(2 << 20, 't') + "\"}",
         "Token request failed: builder error: the URL and header fields are too large to send\n", 1},
    };
    const std::string program = test::built_program("quillmar-zuvezo");
    for (const auto& c : cases) {
        std::atomic<int> connections{0};
        ScriptedServer portal([&](int fd, int) {
            ++connections;
            send_all(fd, c.login);
        });
        const auto r = test::run_process(program, {"--studyuid", "1.2", "--email", "a@b.de", "--password", "pw", "--url",
                                                   portal.url("")});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(connections.load(), c.connections);
    }
}

// A request too large for the HTTP library to build fails as a request
// that cannot be built, before any byte is sent, in every command.
TEST(HostilePeers, ARequestTooLargeToSendIsRefusedBeforeSending) {
    std::atomic<int> connections{0};
    ScriptedServer server([&](int fd, int) {
        ++connections;
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    const std::string error = "builder error: the URL and header fields are too large to send";
    const json::StringMap big_header{{"Authorization", "Bearer " + std::string(2 << 20, 'x')}};
    // Each byte of "ä" is sent percent-encoded: 400 Ki of them make 2400 KiB.
    const std::string long_url = server.url("/?q=") + [] {
        std::string q;
        for (int i = 0; i < 400 * 1024; ++i) q += "\xC3\xA4";
        return q;
    }();
    const auto error_of = [](const auto& r) { return r ? std::string("(sent)") : r.error(); };
    EXPECT_EQ(error_of(dlx_fetch({server.url("/"), std::nullopt, big_header})), error);
    EXPECT_EQ(error_of(dlx_fetch_binary({server.url("/"), std::nullopt, big_header})), error);
    EXPECT_EQ(error_of(dlx_fetch({long_url})), error);
    test::TempDir dir;
    EXPECT_EQ(error_of(dlx_download_to_file(server.url("/"), big_header, dir.path().string(), "dlx-1.zip")),
              error);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(connections.load(), 0);
    // Just inside the limit, the request goes out.
    const json::StringMap large_header{{"X-Large", std::string(1000 * 1024, 'x')}};
    EXPECT_EQ(error_of(dlx_fetch({server.url("/"), std::nullopt, large_header})), "(sent)");
}

// A mistyped option does not put the password that follows it on standard error.
TEST(HostilePeers, AParseErrorDoesNotRepeatThePassword) {
    const std::string program = test::built_program("quillmar-zuvezo");
    const auto r = test::run_process(program, {"--studyuid", "1.2", "--email", "a@b.de", "--pasword", "Geheimwort-42"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.find("Geheimwort-42"), std::string::npos) << r.err;
}

// A server that takes the request and never answers: a cancel ends the
// download all the same, and nothing is left in the folder.
TEST(HostilePeers, ACancelEndsADownloadWhoseServerNeverAnswers) {
    std::promise<void> arrived;
    ScriptedServer server([&](int fd, int connection) {
        if (connection == 0) arrived.set_value();
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }  // silent until the client goes
    });
    test::TempDir dir;
    std::stop_source stop;
    const common::Job job(stop.get_token(), nullptr);
    auto result = std::async(std::launch::async, [&] {
        return dlx_download_to_file(server.url("/study.zip"), std::nullopt, dir.path().string(), "study.zip", job);
    });
    arrived.get_future().wait();
    stop.request_stop();
    EXPECT_EQ(result.get(), std::unexpected(std::string("Download abgebrochen")));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qz::http
