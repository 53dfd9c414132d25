// The bridge over HTTP on loopback: the page's calls, its whole-file reads
// and the pushed events as routes of one cpp-httplib server. The development
// server and the program's own app server both serve these routes; each
// decides by its own gate who may call.
//
//   POST /__bridge/invoke/{command}   body: argument object  [X-Bridge-Job: id]
//   POST /__bridge/service/{name}     body: argument object
//   GET  /__bridge/file?path=P        the whole-file read
//   GET  /__bridge/events             the pushed events as server-sent events
//   GET  /__bridge.js                 the host's bridge script
//   GET  /…                           the embedded page
#pragma once

#include "bridge/host.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qz::app {

using bridge::Json;

// The events pushed to the page, numbered, kept for the event streams.
class EventLog {
public:
    void push(const Json& event);

    // The number of the next event to be pushed.
    [[nodiscard]] std::size_t next_event();

    // The events from number `next` on, waiting up to `limit` for one; `next`
    // moves past them.
    [[nodiscard]] std::vector<std::string> events_from(std::size_t& next, std::chrono::milliseconds limit);

private:
    static constexpr std::size_t kKept = 10'000;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> events_;
    std::size_t first_ = 0;
};

// Decides whether a request may pass; on refusal it has filled the response.
using Gate = std::function<bool(const httplib::Request&, httplib::Response&)>;

// The header every bridge request of the page carries. A page of another
// origin can send a custom header only after a CORS preflight, which
// neither server answers; a script, image or form of such a page sends none.
inline constexpr const char* kBridgeCallHeader = "X-Quillmar-Bridge";

// Whether a bridge request comes from the page itself as far as the browser
// tells: the custom header above (any value), and Sec-Fetch-Site, where the
// browser sends it, "same-origin". Cookies do not tell: they are the same
// for every port of 127.0.0.1, and another port is the same site.
[[nodiscard]] bool from_the_page_itself(const httplib::Request& req);

// Whether Sec-Fetch-Site, when the request has it, says "same-origin". A
// program such as curl sends none.
[[nodiscard]] bool same_origin_where_told(const httplib::Request& req);

// Headers of every answer: nothing the servers send is ever read as another
// type than the one it is sent as (a file read as a script, say).
inline const httplib::Headers kAnswerHeaders{{"X-Content-Type-Options", "nosniff"}};

// Fills a refusal: 403 with {"err":"forbidden"}.
void refuse(httplib::Response& res);

// Compares in time independent of where the first difference lies.
[[nodiscard]] bool same_secret(const std::string& given, const std::string& expected);

// Sends an answer of the host; 400 for a call whose text did not parse.
void send(httplib::Response& res, const bridge::Answer& answer);

class BridgeRoutes {
public:
    // `calls` guards the calls, services and file reads; `streams` the event
    // streams (which cannot send headers of their own from a page).
    BridgeRoutes(httplib::Server& server, bridge::Host& host, EventLog& events, Gate calls, Gate streams);

    void add_bridge();
    // Last: it answers every GET no other route took. `page` guards the page
    // files and the bridge script.
    void add_page(const char* bridge_script, Gate page);

    // How many event streams are connected.
    [[nodiscard]] int streams() const { return streams_.load(); }

    struct StreamHistory {
        int open = 0;         // streams connected now
        bool ever = false;    // whether one has ever connected
        std::chrono::steady_clock::time_point last_end;  // when the last one ended
    };
    [[nodiscard]] StreamHistory stream_history() const;

private:
    void stream_ended();

    httplib::Server& server_;
    bridge::Host& host_;
    EventLog& events_;
    Gate calls_;
    Gate streams_gate_;
    // Far fewer than the server's threads: a page has one stream, and calls
    // must always find a thread.
    static constexpr int kMaxEventStreams = 16;
    std::atomic<int> streams_ = 0;
    mutable std::mutex history_mutex_;
    bool ever_streamed_ = false;
    std::chrono::steady_clock::time_point last_stream_end_;
};

// The server's threads: calls wait for the ones before them and event
// streams stay open, so far more than a page has requests open at once.
inline constexpr std::size_t kServerThreads = 64;

}  // namespace qz::app
