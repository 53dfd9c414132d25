// The browser window shell's app server, started as the real program (with
// QZ_PRINT_URL=1 it prints the page address instead of opening a browser)
// and called over HTTP as a page, a foreign page or another local program
// would call it.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz {
namespace {

using Json = nlohmann::json;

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

    httplib::Result request(const std::string& method, const std::string& path, httplib::Headers headers,
                            const std::string& body = "") const {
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
    EXPECT_NE(res->body.find("/__bridge/session"), std::string::npos);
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
        auto res = client.Get("/__bridge/events", {{"Cookie", *cookie}},
                              [](const char*, std::size_t) { return false; });
    }
    EXPECT_EQ(app.process->wait_exit(std::chrono::seconds(120)), 0);
}

}  // namespace
}  // namespace qz
