// What the import screen learns about a running download.
#include "http/download.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace qz::http {
namespace {

using namespace std::chrono_literals;

TEST(DownloadState, TellsAWaitForTheSourceAndTheNextAttempt) {
    std::atomic<int> calls{0};
    httplib::Server server;
    server.Get("/z", [&](const httplib::Request&, httplib::Response& res) {
        if (++calls < 3) {
            res.status = 503;
            res.set_content(calls == 1 ? R"({"timeOutInSeconds": 42})" : "busy", "application/json");
            return;
        }
        res.set_content("ZIPDATA", "application/zip");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    test::TempDir dir;
    const std::string out = dir.path().string();
    std::vector<std::optional<DownloadState>> seen;
    DownloadPolicy policy = default_download_policy();
    policy.sleep = [&](std::chrono::seconds) { seen.push_back(download_state(out, "dlx-1.zip")); };

    EXPECT_EQ(download_state(out, "dlx-1.zip"), std::nullopt);
    const auto path =
        dlx_download_to_file("http://127.0.0.1:" + std::to_string(port) + "/z", std::nullopt, out, "dlx-1.zip", policy);
    server.stop();
    thread.join();
    ASSERT_TRUE(path) << path.error();

    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0] && seen[1]);
    EXPECT_EQ(seen[0]->received, 0u);
    EXPECT_EQ(seen[0]->attempt, 2u);
    // Counted down from the wait asked for (42 s, then the 30 s used without a hint).
    EXPECT_GT(seen[0]->retry_in_seconds.value_or(0), 30u);
    EXPECT_LE(seen[0]->retry_in_seconds.value_or(99), 42u);
    EXPECT_EQ(seen[1]->attempt, 3u);
    EXPECT_GT(seen[1]->retry_in_seconds.value_or(0), 0u);
    EXPECT_LE(seen[1]->retry_in_seconds.value_or(99), 30u);
    // Over: nothing runs any more.
    EXPECT_EQ(download_state(out, "dlx-1.zip"), std::nullopt);
    EXPECT_EQ(json::encode(DownloadState{7, 2, std::nullopt}).dump(),
              R"({"received":7,"attempt":2,"retryInSeconds":null})");
}

}  // namespace
}  // namespace qz::http
