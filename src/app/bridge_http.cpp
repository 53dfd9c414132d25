/*
 * Implements the bridge routes on a cpp-httplib server and the event log behind the event streams.
 * Calls, services and file reads are handed to the host, and the server thread blocks on a promise
 * until the host answers, possibly from another thread. Each event stream holds a thread;
 * BridgeRoutes caps their number with an atomic count, and a Connected object shared by the
 * stream's provider lowers the count and stamps the end time once the provider is destroyed.
 * EventLog numbers events absolutely and keeps only the newest kKept; each stream remembers the
 * next number it wants.
 */
#include "app/bridge_http.hpp"

#include "app/page_assets.hpp"

#include <future>
#include <iostream>
#include <memory>
#include <utility>

namespace qz::app {

void EventLog::push(const Json& event) {
    std::lock_guard lock(mutex_);
    // Stored once as text for every stream; invalid UTF-8 is replaced rather than making dump
    // throw.
    events_.push_back(event.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Dropping the oldest advances first_, so numbers stay stable: with 10 000 kept, the 10 001st
    // push drops event 0 and first_ becomes 1.
    if (events_.size() > kKept) {
        events_.pop_front();
        ++first_;
    }
    arrived_.notify_all();
}

std::size_t EventLog::next_event() {
    std::lock_guard lock(mutex_);
    // A new stream starts here, so it sees only events pushed after it connected.
    return first_ + events_.size();
}

std::vector<std::string> EventLog::events_from(std::size_t& next, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Waits until an event numbered at least next exists or the limit passes; on timeout the
    // result is empty.
    arrived_.wait_for(lock, limit, [&] { return first_ + events_.size() > next; });
    std::vector<std::string> out;
    // A stream that fell behind skips the dropped events: next 3 with first_ 5 resumes at 5.
    if (next < first_) next = first_;
    for (; next < first_ + events_.size(); ++next) out.push_back(events_[next - first_]);
    return out;
}

void refuse(httplib::Response& res) {
    res.status = 403;
    res.set_content(bridge::envelope(std::unexpected(std::string("forbidden"))), "application/json");
}

bool same_origin_where_told(const httplib::Request& req) {
    const auto told = req.get_header_value_count("Sec-Fetch-Site");
    // No header at all passes, as from non-browser clients; two or more headers fail.
    return told == 0 || (told == 1 && req.get_header_value("Sec-Fetch-Site") == "same-origin");
}

bool from_the_page_itself(const httplib::Request& req) {
    return req.has_header(kBridgeCallHeader) && same_origin_where_told(req);
}

bool same_secret(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Differences are OR-ed without an early exit, so the time depends only on the length,
        // which is checked openly above.
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return diff == 0;
}

void send(httplib::Response& res, const bridge::Answer& answer) {
    // Otherwise the status stays the server's default.
    if (answer.malformed) res.status = 400;
    res.set_content(answer.envelope, "application/json");
}

namespace {

// Hands one call to the host and waits for its answer, which may come from
// another thread.
template <class Call>
bridge::Answer answer_of(Call call) {
    // The server thread waits here until the callback runs; the callback must run exactly once,
    // since a second set_value on a std::promise throws.
    std::promise<bridge::Answer> settled;
    auto answer = settled.get_future();
    call([&settled](bridge::Answer a) { settled.set_value(std::move(a)); });
    return answer.get();
}

}  // namespace

BridgeRoutes::BridgeRoutes(httplib::Server& server, bridge::Host& host, EventLog& events, Gate calls, Gate streams)
    : server_(server), host_(host), events_(events), calls_(std::move(calls)), streams_gate_(std::move(streams)) {}

void BridgeRoutes::add_bridge() {
    // The command is the path segment after invoke/; the job id is the X-Bridge-Job header, which
    // get_header_value gives as empty text when it is absent.
    server_.Post(R"(/__bridge/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (!calls_(req, res)) return;
        send(res, answer_of([&](bridge::Respond r) {
                 host_.invoke(req.matches[1].str(), req.body, r, req.get_header_value("X-Bridge-Job"));
             }));
    });
    server_.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
        if (!streams_gate_(req, res)) return;
        // Each open stream holds a server thread; past the limit a new one is
        // refused, so that calls always find a thread.
        for (int open = streams_.load();;) {
            // compare_exchange_weak reloads open when another thread changed the count in between,
            // so the cap is checked again before each try.
            if (open >= kMaxEventStreams) {
                res.status = 503;
                res.set_content("too many event streams", "text/plain; charset=utf-8");
                return;
            }
            if (streams_.compare_exchange_weak(open, open + 1)) break;
        }
        {
            std::lock_guard lock(history_mutex_);
            // Set under the history lock so that stream_history reads a consistent triple.
            ever_streamed_ = true;
        }
        res.set_header("Cache-Control", "no-store");
        // Counts the stream as connected (from the check above) for as long
        // as its provider lives.
        struct Connected {
            BridgeRoutes& routes;
            explicit Connected(BridgeRoutes& r) : routes(r) {}
            ~Connected() { routes.stream_ended(); }
        };
        // next is taken at connect time; the provider lambda's copies share one Connected, whose
        // destructor, and so stream_ended, runs when the last copy is destroyed.
        res.set_chunked_content_provider(
            "text/event-stream", [this, next = events_.next_event(), connected = std::make_shared<Connected>(*this)](
                                     std::size_t, httplib::DataSink& sink) mutable {
                // Waits at most a second, so each provider call returns within about one second
                // even without events.
                const auto events = events_.events_from(next, std::chrono::seconds(1));
                // A comment when nothing came: a stream whose page went away ends here.
                std::string text = events.empty() ? ":\n\n" : "";
                for (const auto& e : events) text += "data: " + e + "\n\n";
                // The write's result is returned: false once the client is gone, which ends the
                // stream.
                return sink.write(text.data(), text.size());
            });
    });
    server_.Post(R"(/__bridge/service/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (!calls_(req, res)) return;
        // The same blocking pattern as invoke, without a job id.
        send(res, answer_of([&](bridge::Respond r) { host_.service(req.matches[1].str(), req.body, r); }));
    });
    server_.Get("/__bridge/file", [this](const httplib::Request& req, httplib::Response& res) {
        if (!calls_(req, res)) return;
        // A request without path gets 400 before the host is asked.
        if (!req.has_param("path")) {
            res.status = 400;
            res.set_content("missing path", "text/plain; charset=utf-8");
            return;
        }
        std::promise<bridge::FileRead> settled;
        auto read = settled.get_future();
        host_.read_file(req.get_param_value("path"),
                        [&settled](bridge::FileRead r) { settled.set_value(std::move(r)); });
        auto bytes = read.get();
        // A failed read answers 404 with the host's error text as the body.
        if (!bytes) {
            res.status = 404;
            res.set_content(bytes.error(), "text/plain; charset=utf-8");
            return;
        }
        res.set_content(std::move(*bytes), "application/octet-stream");
    });
}

void BridgeRoutes::add_page(const char* bridge_script, Gate page) {
    // The script pointer is captured as is, so its text must outlive the server.
    server_.Get("/__bridge.js", [bridge_script, page](const httplib::Request& req, httplib::Response& res) {
        if (!page(req, res)) return;
        res.set_header("Cache-Control", "no-store");
        res.set_content(bridge_script, "text/javascript");
    });
    server_.Get(R"(/(.*))", [page](const httplib::Request& req, httplib::Response& res) {
        if (!page(req, res)) return;
        // The path goes to serve_asset, which writes its notes to std::cerr; an unknown path gets
        // 404 with an empty body.
        auto asset = serve_asset(embedded_page(), req.path, std::cerr);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(asset->body), asset->content_type);
    });
}

BridgeRoutes::StreamHistory BridgeRoutes::stream_history() const {
    std::lock_guard lock(history_mutex_);
    return {streams_.load(), ever_streamed_, last_stream_end_};
}

void BridgeRoutes::stream_ended() {
    std::lock_guard lock(history_mutex_);
    // The count falls and the end time is stamped under the same lock, so stream_history never
    // sees one without the other.
    --streams_;
    last_stream_end_ = std::chrono::steady_clock::now();
}

}  // namespace qz::app
