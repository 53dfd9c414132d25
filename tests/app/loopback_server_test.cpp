// The servers' connections as the system sees them, in the test's own
// process: every connection the server accepted sends without delay.
#include "app/loopback_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qz::app {
namespace {

// The sockets of this process on 127.0.0.1:`port` that were accepted there
// (they have a peer), as file descriptors.
std::vector<int> accepted_on(int port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in local{}, peer{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port) {
            continue;
        }
        size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) found.push_back(fd);
    }
    return found;
}

TEST(LoopbackServer, EveryAcceptedConnectionSendsWithoutDelay) {
    LoopbackServer server(4);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    // Two clients that keep their connections open after their answers.
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < 2; ++i) {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_keep_alive(true);
        auto res = client->Get("/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "hello");
        clients.push_back(std::move(client));
    }
    const auto accepted = accepted_on(port);
    EXPECT_EQ(accepted.size(), 2u);
    for (const int fd : accepted) {
        int nodelay = 0;
        socklen_t size = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
        EXPECT_NE(nodelay, 0) << "socket " << fd;
    }
    clients.clear();
    server.stop();
    serving.join();
}

// The window shell destroys what the handlers use once listen has returned:
// an answer still being given then would use it after its end.
TEST(LoopbackServer, ListenReturnsOnceEveryAnswerIsGiven) {
    using namespace std::chrono_literals;
    enum Seen { nothing, listening, returned };
    std::atomic<bool> stopped = false;
    std::atomic<bool> listen_returned = false;
    std::atomic<int> seen = nothing;  // what the handler saw of listen at its end
    std::promise<void> entered;
    LoopbackServer server(4);
    server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        entered.set_value();
        while (!stopped) std::this_thread::sleep_for(1ms);
        // Listen returns here within two seconds unless it waits for this answer.
        for (int i = 0; i < 200 && !listen_returned; ++i) std::this_thread::sleep_for(10ms);
        seen = listen_returned ? returned : listening;
        res.set_content("late", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] {
        server.listen_after_bind();
        listen_returned = true;
    });
    std::thread asking([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60s);
        (void)client.Get("/slow");
    });
    entered.get_future().wait();
    server.stop();
    stopped = true;
    serving.join();
    EXPECT_EQ(seen, listening);
    asking.join();
}

}  // namespace
}  // namespace qz::app
