// The browser window shell's app server, started as the real program (with
// QZ_PRINT_URL=1 it prints the page address instead of opening a browser)
// and called over HTTP as a page, a foreign page or another local program
// would call it.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <iterator>
#include <vector>

namespace qz {
namespace {

using Json = nlohmann::json;

// The header of the page's bridge requests; an empty value in a test's
// headers sends none.
constexpr const char* kMark = "X-Quillmar-Bridge";

// One start of the program on a settings folder.
struct AppWindow {
    explicit AppWindow(const std::filesystem::path& home)
        : process(std::make_unique<test::BackgroundProcess>(
              test::built_program("quillmar-appwindow"), std::vector<std::string>{"--studyuid", "1.2.3", "--gui"}, true,
              std::vector<std::string>{"QZ_PRINT_URL=1", "XDG_CONFIG_HOME=" + home.string(),
                                       "XDG_DATA_HOME=" + home.string()})) {
        url = process->first_line();
        const std::string prefix = "http://127.0.0.1:";
        if (url.starts_with(prefix)) port = std::stoi(url.substr(prefix.size()));
        const auto hash = url.find("/#launch=");
        if (hash != std::string::npos) token = url.substr(hash + 9);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }

    // As the page's bridge script sends it: with the bridge's own header,
    // unless `headers` says otherwise.
    httplib::Result request(const std::string& method, const std::string& path, httplib::Headers headers,
                            const std::string& body = "") const {
        if (!headers.contains(kMark)) headers.emplace(kMark, "1");
        std::erase_if(headers, [](const auto& h) { return h.first == kMark && h.second.empty(); });
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::minutes(2));
        if (method == "GET") return client.Get(path.c_str(), headers);
        return client.Post(path.c_str(), headers, body, "application/json");
    }

    // Trades the launch token; the cookie ("name=value") or nothing.
    std::optional<std::string> sign_in(const httplib::Headers& extra = {}) const {
        httplib::Headers headers{{"Origin", origin()}};
        headers.insert(extra.begin(), extra.end());
        auto res = request("POST", "/__bridge/session", headers, token);
        if (!res || res->status != 200) return std::nullopt;
        const std::string cookie = res->get_header_value("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }

    std::unique_ptr<test::BackgroundProcess> process;
    std::string url;
    int port = 0;
    std::string token;
};

class AppServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new test::TempDir;
        app = new AppWindow(home->path());
        ASSERT_GT(app->port, 0) << app->url;
        ASSERT_EQ(app->token.size(), 64u) << app->url;
        auto res = app->request("POST", "/__bridge/session", {{"Origin", app->origin()}}, app->token);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        set_cookie = res->get_header_value("Set-Cookie");
        cookie = set_cookie.substr(0, set_cookie.find(';'));
    }
    static void TearDownTestSuite() {
        delete app;
        delete home;
    }

    static httplib::Result invoke(const httplib::Headers& headers) {
        return app->request("POST", "/__bridge/invoke/get_launch_args", headers, "{}");
    }

    static inline test::TempDir* home = nullptr;
    static inline AppWindow* app = nullptr;
    static inline std::string set_cookie;
    static inline std::string cookie;
};

TEST_F(AppServer, TheLaunchTokenBuysOneSessionCookie) {
    EXPECT_TRUE(cookie.starts_with("qz-session-" + std::to_string(app->port) + "=")) << set_cookie;
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos) << set_cookie;
    // Used once, the token buys nothing more, neither from the page nor from elsewhere.
    EXPECT_EQ(app->sign_in(), std::nullopt);
    EXPECT_EQ(app->sign_in({{"Cookie", cookie}}), std::nullopt);
}

TEST_F(AppServer, ACommandRoundTripsWithTheCookie) {
    auto res = invoke({{"Cookie", cookie}, {"Origin", app->origin()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":{"studyuid":["1.2.3"]}})");
    // Among other cookies, and without an Origin (as a same-origin GET has none).
    res = app->request("GET", "/__bridge/file?path=" + (home->path() / "none").string(),
                       {{"Cookie", "a=b; " + cookie + "; c=d"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);  // the read ran and found no file
}

TEST_F(AppServer, EveryBridgeRouteRefusesAMissingOrWrongCookie) {
    const std::string name = cookie.substr(0, cookie.find('='));
    for (const std::string& sent : std::vector<std::string>{std::string(), name + "=", name + "=" + std::string(64, '0'),
                                   "qz-session-1=" + cookie.substr(cookie.find('=') + 1), cookie + "x"}) {
        httplib::Headers headers{{"Origin", app->origin()}};
        if (!sent.empty()) headers.emplace("Cookie", sent);
        for (const auto& [method, path] : {std::pair{"POST", "/__bridge/invoke/get_launch_args"},
                                           {"POST", "/__bridge/service/cancel_job"},
                                           {"GET", "/__bridge/file?path=/etc/hostname"},
                                           {"GET", "/__bridge/events"}}) {
            auto res = app->request(method, path, headers, "{}");
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 403) << path << " with " << sent;
            EXPECT_EQ(res->body, R"({"err":"forbidden"})") << path;
        }
    }
}

TEST_F(AppServer, AForeignHostOrOriginIsRefusedEvenWithTheCookie) {
    const std::string port = std::to_string(app->port);
    const std::string other_port = std::to_string(app->port == 65535 ? 1024 : app->port + 1);
    for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1", "127.0.0.1:" + other_port,
                                   "attacker.example:" + port, "127.0.0.1:" + port + ".attacker.example",
                                   "[::1]:" + port}) {
        for (const std::string path : {"/__bridge/invoke/get_launch_args", "/", "/__bridge.js"}) {
            auto res = app->request(path.starts_with("/__bridge/") ? "POST" : "GET", path,
                                    {{"Host", host}, {"Cookie", cookie}}, "{}");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 403) << host << " " << path;
        }
    }
    for (const std::string& origin : std::vector<std::string>{"http://attacker.example", "http://localhost:" + port, "null",
                                     "https://127.0.0.1:" + port, "http://127.0.0.1:" + other_port}) {
        auto res = invoke({{"Origin", origin}, {"Cookie", cookie}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << origin;
        res = app->request("GET", "/", {{"Origin", origin}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << origin;
    }
}

TEST_F(AppServer, ThePageNeedsNoCookie) {
    auto res = app->request("GET", "/", {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<title>Quillmar Zuvezo</title>"), std::string::npos);
    res = app->request("GET", "/__bridge.js", {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // It names the shell and holds no secret: the launch token comes only with the address.
    EXPECT_EQ(res->body, "window.__QZ_SHELL__ = 'app';\n");
}

// A page of another origin in the same browser profile sends the cookie
// too: a page on another port of 127.0.0.1 is the same site, and a script
// or image it loads carries no Origin. What tells it apart is what the
// browser says and what only the page's own script can send.
TEST_F(AppServer, OnlyThePageItselfReachesTheBridge) {
    struct Case {
        const char* who;
        httplib::Headers headers;
    };
    const Case strangers[] = {
        {"a script, image or form (no bridge header)", {{kMark, ""}}},
        {"a page of another site", {{"Sec-Fetch-Site", "cross-site"}}},
        {"a page on another port of 127.0.0.1", {{"Sec-Fetch-Site", "same-site"}}},
        {"an address typed in", {{"Sec-Fetch-Site", "none"}}},
        {"a second, foreign answer", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-site"}}},
    };
    for (const auto& [who, extra] : strangers) {
        httplib::Headers headers{{"Cookie", cookie}};
        headers.insert(extra.begin(), extra.end());
        for (const auto& [method, path] : {std::pair{"POST", "/__bridge/invoke/get_launch_args"},
                                           {"POST", "/__bridge/service/cancel_job"},
                                           {"POST", "/__bridge/service/window.notices"},
                                           {"GET", "/__bridge/file?path=/etc/hostname"},
                                           {"GET", "/__bridge/events"}}) {
            auto res = app->request(method, path, headers, "{}");
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 403) << who << ": " << path;
            EXPECT_EQ(res->body, R"({"err":"forbidden"})") << who << ": " << path;
        }
    }
    // The page's own fetch.
    auto res = invoke({{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", app->origin()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":{"studyuid":["1.2.3"]}})");
}

TEST_F(AppServer, NoAnswerIsReadAsAnotherType) {
    using Request = std::tuple<std::string, std::string, httplib::Headers>;
    const Request requests[] = {
        {"GET", "/", {}},
        {"GET", "/__bridge.js", {}},
        {"GET", "/__bridge/file?path=" + (home->path() / "none").string(), {{"Cookie", cookie}}},
        {"GET", "/__bridge/file?path=/etc/hostname", {}},
        {"POST", "/__bridge/invoke/get_launch_args", {{"Cookie", cookie}}},
    };
    for (const auto& [method, path, headers] : requests) {
        auto res = app->request(method, path, headers, "{}");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path << " " << res->status;
    }
}

// A connection to 127.0.0.1:`port` of the test's own.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed (or answered) the connection within `limit`.
bool server_ended(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Local connections that send their request heads a byte every two seconds
// cost the page nothing: its call is answered while they still hang; and
// none of them is kept waiting forever.
TEST(AppServerSlowClients, DoNotHoldThePageUp) {
    test::TempDir home;
    AppWindow app(home.path());
    const auto cookie = app.sign_in();
    ASSERT_TRUE(cookie);

    std::vector<int> slow;
    for (int i = 0; i < 80; ++i) {
        const int fd = connect_to(app.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL), 18);
        slow.push_back(fd);
    }
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    std::thread dribble([&] {
        std::unique_lock lock(mutex);
        while (!stop.wait_for(lock, std::chrono::seconds(2), [&] { return stopping; })) {
            for (const int fd : slow) (void)::send(fd, "s", 1, MSG_NOSIGNAL);
        }
    });

    auto res = app.request("POST", "/__bridge/invoke/get_launch_args", {{"Cookie", *cookie}}, "{}");
    std::size_t hanging = 0;
    for (const int fd : slow) hanging += server_ended(fd, std::chrono::milliseconds(0)) ? 0 : 1;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The answer did not wait for them to go: on a loaded machine some may
    // have reached their deadline by now, not all.
    EXPECT_GT(hanging, 0u);

    // Their heads never end: each is closed after a while all the same.
    for (const int fd : slow) EXPECT_TRUE(server_ended(fd, std::chrono::minutes(1)));
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    stop.notify_all();
    dribble.join();
    for (const int fd : slow) ::close(fd);
}

// A second program on the same settings folder, and the first one again.
TEST(AppServerPort, IsKeptAcrossStartsAndAnotherOneTakenWhileItIsTaken) {
    test::TempDir home;
    const auto port_file = home.path() / ".QuillmarBridge" / "window-port";
    int first_port = 0;
    {
        AppWindow first(home.path());
        ASSERT_GT(first.port, 0) << first.url;
        first_port = first.port;
        std::ifstream kept(port_file);
        std::string text;
        std::getline(kept, text);
        EXPECT_EQ(text, std::to_string(first_port));

        AppWindow second(home.path());
        ASSERT_GT(second.port, 0) << second.url;
        EXPECT_NE(second.port, first_port);
        std::ifstream still(port_file);
        std::getline(still, text);
        EXPECT_EQ(text, std::to_string(first_port));
        // Each program keeps its own session, under its own cookie name.
        const auto first_cookie = first.sign_in();
        const auto second_cookie = second.sign_in();
        ASSERT_TRUE(first_cookie && second_cookie);
        EXPECT_NE(first_cookie->substr(0, first_cookie->find('=')), second_cookie->substr(0, second_cookie->find('=')));
        auto res = second.request("POST", "/__bridge/invoke/get_launch_args", {{"Cookie", *first_cookie}}, "{}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
    }
    AppWindow again(home.path());
    EXPECT_EQ(again.port, first_port);
}

// A free port of this machine at the moment.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The port file as PowerShell writes it (UTF-16 with a byte-order mark and
// CRLF) is read; one that holds no port is kept aside, never overwritten,
// and the settings screen is told.
TEST(AppServerPort, AHandWrittenFileIsReadOrKeptAside) {
    test::TempDir home;
    const auto port_file = home.path() / ".QuillmarBridge" / "window-port";
    const int port = free_port();
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::to_string(port) + "\r\n") utf16 += std::string{c, '\0'};
    write_file(port_file, utf16);
    {
        AppWindow app(home.path());
        EXPECT_EQ(app.port, port) << app.url;
        EXPECT_EQ(read_file(port_file), utf16);
        const auto cookie = app.sign_in();
        ASSERT_TRUE(cookie);
        auto res = app.request("POST", "/__bridge/service/window.notices", {{"Cookie", *cookie}}, "{}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, R"({"ok":[]})");
    }

    write_file(port_file, "80\r\n");
    AppWindow app(home.path());
    ASSERT_GT(app.port, 0) << app.url;
    EXPECT_EQ(read_file(port_file.string() + ".unreadable"), "80\r\n");
    EXPECT_EQ(read_file(port_file), std::to_string(app.port) + "\n");
    const auto cookie = app.sign_in();
    ASSERT_TRUE(cookie);
    auto res = app.request("POST", "/__bridge/service/window.notices", {{"Cookie", *cookie}}, "{}");
    ASSERT_TRUE(res);
    const std::string p = std::to_string(app.port);
    const std::string notice = "Die Datei „" + port_file.string() +
                               "“ enthielt keine Portnummer von 1024 bis 65535; sie wurde als „" + port_file.string() +
                               ".unreadable“ aufbewahrt. Das Programm verwendet jetzt Port " + p +
                               " (http://127.0.0.1:" + p +
                               ") und hat ihn in die Datei eingetragen. Soll es ein anderer sein, tragen Sie die "
                               "Portnummer dort ein und starten Sie das Programm neu.";
    EXPECT_EQ(Json::parse(res->body), (Json{{"ok", Json::array({notice})}}));
}

// The started browser ends at once and no page ever comes: the program says
// so instead of ending without a word.
TEST(AppServerWindow, SaysSoWhenNoWindowConnects) {
    test::TempDir home;
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    write_file(bin / "microsoft-edge", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / "microsoft-edge", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    const auto result = test::run_process(
        test::built_program("quillmar-appwindow"), {"--gui"},
        {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"), "XDG_CONFIG_HOME=" + home.path().string(),
         "XDG_DATA_HOME=" + home.path().string()});
    EXPECT_EQ(result.exit_code, 1);
    // After whatever the browser itself said.
    EXPECT_PRED2([](const std::string& err, const std::string& end) { return err.ends_with(end); }, result.err,
              "Quillmar Zuvezo: Das Programmfenster ist nicht erschienen: Der gestartete Browser hat sich beendet, "
              "und innerhalb einer Minute hat sich kein Browserfenster mit dem Programm verbunden. Das Programm wird "
              "beendet.\n\nBitte starten Sie Quillmar Zuvezo erneut. Bleibt das Fenster wieder aus, prüfen Sie, ob "
              "Microsoft Edge oder Google Chrome installiert ist und sich starten lässt, und wenden Sie sich sonst an "
              "Ihre IT-Betreuung.\n");
}

// The page's event stream tells the program that its window is open; once
// it has gone for good, the program ends with exit code 0.
TEST(AppServerWindow, EndsWhenThePageHasGone) {
    test::TempDir home;
    AppWindow app(home.path());
    const auto cookie = app.sign_in();
    ASSERT_TRUE(cookie);
    {
        httplib::Client client("127.0.0.1", app.port);
        client.set_read_timeout(std::chrono::minutes(2));
        // Reads the stream until its first keep-alive comment arrives, then drops it.
        auto res = client.Get("/__bridge/events", {{"Cookie", *cookie}, {kMark, "1"}},
                              [](const char*, std::size_t) { return false; });
    }
    EXPECT_EQ(app.process->wait_exit(std::chrono::seconds(120)), 0);
}

}  // namespace
}  // namespace qz
