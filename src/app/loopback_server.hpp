// The HTTP server of the app server and the development server: cpp-httplib's
// routes and answers, with its connections kept by a loop of our own.
//
// cpp-httplib gives each connection a thread of its pool from accept to
// close, also while it waits for a request head, and waits up to its read
// time-out for each byte: a few dozen local connections that dribble their
// heads hold every thread, and the page's calls wait behind them. Here one
// thread gathers the heads of every connection; a connection gets a thread of
// the pool only once its head is complete, and goes back to the gathering
// between requests. A head must be complete within `kHeadTime` of the wait
// for it (a connection of the page sends its own at once) and within
// `kMaxHead` bytes; of more than `kMaxWaiting` connections waiting for their
// heads the one waiting longest is closed, so that new ones are always heard.
//
// Every accepted connection sends without delay (send_without_delay).
//
// As with cpp-httplib's own server, listen returns only once every request
// taken on has been answered, so that its handlers may use what outlives
// the listening but not the server; the server then serves no more (one
// listen for each server).
#pragma once

#include "platform/socket.hpp"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::app {

class LoopbackServer final : public httplib::Server {
public:
    static constexpr auto kHeadTime = std::chrono::seconds(10);
    static constexpr std::size_t kMaxHead = 64 * 1024;
    static constexpr std::size_t kMaxWaiting = 256;

    // `threads`: how many requests may be answered at once.
    explicit LoopbackServer(std::size_t threads);
    // Stops serving and closes every connection.
    ~LoopbackServer() override;

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

private:
    struct Waiting {
        platform::Accepted socket;
        std::string bytes;  // received, not yet handed to a request
        std::size_t served = 0;  // requests answered on the connection
        std::chrono::steady_clock::time_point since;
    };

    // Called by cpp-httplib for each accepted connection, on the thread that
    // accepts (see the task queue set in the constructor).
    bool process_and_close_socket(socket_t sock) override;

    // Closes the connections waiting for their heads and waits for the
    // requests being answered; from then on every connection is closed at
    // once. Runs when listen ends, or when the server is destroyed.
    void finish();
    // Hands a connection (back) to the gathering.
    void gather(Waiting connection);
    void gathering();
    // Answers the request whose head `connection.bytes` begins with, then
    // gives the connection back or closes it.
    void answer(Waiting connection);

    std::unique_ptr<httplib::ThreadPool> pool_;
    platform::InputWatch watch_;
    std::mutex mutex_;
    std::vector<Waiting> arrived_;  // handed over, not yet taken by the gathering
    bool stopping_ = false;
    std::thread gatherer_;
};

}  // namespace qz::app
