// What the import screen learns about a running download.
#include "http/download.hpp"
#include "support/recording_job.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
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

// A server on loopback for the tests below.
class Peer {
public:
    template <class Handler>
    explicit Peer(Handler handler) {
        server_.Get("/z", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the server runs would be lost.
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~Peer() {
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/z"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The body arrives in reports whose bytes rise to the announced length; the
// last one has all of it.
TEST(DownloadJob, ReportsTheBytesAsTheyArrive) {
    const std::string body(3 * 1024 * 1024 + 17, 'x');
    Peer peer([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/zip"); });
    test::TempDir dir;
    test::RecordingJob job;
    const auto path = dlx_download_to_file(peer.url(), std::nullopt, dir.path().string(), "dlx-1.zip", job.job());
    ASSERT_TRUE(path) << path.error();

    const auto events = job.events();
    ASSERT_FALSE(events.empty());
    std::uint64_t last = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.at("stage"), "download");
        EXPECT_EQ(e.at("total"), body.size());
        EXPECT_TRUE(e.at("waiting").is_null());
        EXPECT_EQ(e.at("attempt"), 1);
        EXPECT_GE(e.at("bytes").get<std::uint64_t>(), last);
        last = e.at("bytes").get<std::uint64_t>();
    }
    EXPECT_EQ(last, body.size());
}

// A source that asks for a long wait: the stop request ends the wait at once
// (a wait of an hour would outlast the test's time limit), nothing is left in
// the folder and no second request is made.
TEST(DownloadJob, AStopEndsA503WaitAtOnce) {
    std::atomic<int> calls{0};
    Peer peer([&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.status = 503;
        res.set_header("Retry-After", "60");
        res.set_content(R"({"timeOutInSeconds": 3600})", "application/json");
    });
    test::TempDir dir;
    test::RecordingJob job([](const json::Json& e) { return !e.at("waiting").is_null(); });
    DownloadPolicy policy = default_download_policy();
    policy.longest_wait = std::chrono::hours(1);

    const auto r = dlx_download_to_file(peer.url(), std::nullopt, dir.path().string(), "dlx-1.zip", policy, job.job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download abgebrochen");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
    const auto events = job.events();
    ASSERT_EQ(events.size(), 1u);
    // While waiting, the attempt is the one that follows the wait.
    EXPECT_EQ(events[0],
              (json::Json{{"stage", "download"}, {"bytes", 0}, {"total", nullptr}, {"attempt", 2}, {"waiting", 3600}}));
    EXPECT_EQ(download_state(dir.path().string(), "dlx-1.zip"), std::nullopt);
}

// Stopped while the body arrives: the partial file goes, and a file of the
// target's name from before stays as it was.
TEST(DownloadJob, AStopDuringTheBodyLeavesNoPartFile) {
    const std::string body(8 * 1024 * 1024, 'y');
    Peer peer([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/zip"); });
    test::TempDir dir;
    test::write_file(dir / "dlx-1.zip", "old");
    test::RecordingJob job([](const json::Json&) { return true; });  // the first report: the answer's head

    const auto r = dlx_download_to_file(peer.url(), std::nullopt, dir.path().string(), "dlx-1.zip", job.job());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download abgebrochen");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"dlx-1.zip"});
    EXPECT_EQ(test::read_file(dir / "dlx-1.zip"), "old");
}

// A source that takes the request and never answers: the stop ends the
// download while it waits for the answer's head, not when a time-out runs out.
TEST(DownloadJob, AStopEndsTheWaitForTheAnswer) {
    std::promise<void> arrived;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Peer peer([&](const httplib::Request&, httplib::Response& res) {
        arrived.set_value();
        released.wait();
        res.set_content("ZIP", "application/zip");
    });
    test::TempDir dir;
    test::RecordingJob job;
    std::jthread stopper([&] {
        arrived.get_future().wait();
        job.request_stop();
    });
    const auto r = dlx_download_to_file(peer.url(), std::nullopt, dir.path().string(), "dlx-1.zip", job.job());
    release.set_value();
    EXPECT_EQ(r, std::unexpected(std::string("Download abgebrochen")));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
}

// A job stopped before the download begins makes no request at all.
TEST(DownloadJob, AStoppedJobMakesNoRequest) {
    std::atomic<int> calls{0};
    Peer peer([&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.set_content("ZIP", "application/zip");
    });
    test::TempDir dir;
    test::RecordingJob job;
    job.request_stop();
    const auto r = dlx_download_to_file(peer.url(), std::nullopt, dir.path().string(), "dlx-1.zip", job.job());
    EXPECT_EQ(r, std::unexpected(std::string("Download abgebrochen")));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qz::http
