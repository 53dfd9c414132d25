/*
 * Accepted sockets come from cpp-httplib through the AtOnce queue into gather, which hands them
 * over in `arrived_` to the single gathering thread. That thread waits on every socket through
 * `watch_`, appends what arrives and queues a connection on the pool once its head is complete.
 * answer replays those bytes through a Connection stream into process_request, then hands the
 * socket back with any leftover bytes or closes it. `arrived_` and `stopping_` are shared under
 * `mutex_`, and `watch_` is woken on each change. finish sets `stopping_`, joins the gatherer and
 * only then drains the pool.
 */
#include "app/loopback_server.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace qz::app {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Ready;

// Runs each connection's hand-over at once, on the thread that accepted it:
// the hand-over only passes the connection to the gathering. cpp-httplib
// shuts the queue down when its accepting ends, before listen returns: that
// is when the server finishes (LoopbackServer::finish).
class AtOnce final : public httplib::TaskQueue {
public:
    explicit AtOnce(std::function<void()> finish) : finish_(std::move(finish)) {}
    // The task runs at once on the accepting thread; this is cheap because
    // process_and_close_socket only hands the socket over.
    void enqueue(std::function<void()> fn) override { fn(); }
    // cpp-httplib calls this before listen returns, so listen waits for finish and thus for every
    // queued answer.
    void shutdown() override { finish_(); }

private:
    std::function<void()> finish_;
};

// A blank line (CRLF CRLF) ends an HTTP request head; bytes after it are a body or the next
// request.
bool head_complete(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

// Example: sec 5 and usec 250000 give 5000 + 250 = 5250 ms; anything below a millisecond is
// truncated.
std::chrono::milliseconds duration_of(time_t sec, time_t usec) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(sec) * 1000 + static_cast<std::int64_t>(usec) / 1000);
}

// One request's view of a connection: first the bytes the gathering has
// received already, then the socket, each wait bounded by the server's
// read and write time-outs.
class Connection final : public httplib::Stream {
public:
    Connection(platform::Accepted socket, std::string bytes, std::chrono::milliseconds read,
               std::chrono::milliseconds write)
        : socket_(socket), bytes_(std::move(bytes)), read_(read), write_(write) {}

    // Bytes still buffered count as readable at once, without waiting on the socket.
    bool is_readable() const override { return at_ < bytes_.size() || platform::wait_ready(socket_, Ready::read, read_); }

    bool is_writable() const override {
        return platform::wait_ready(socket_, Ready::write, write_) && platform::peer_still_there(socket_);
    }

    ssize_t read(char* ptr, size_t size) override {
        // A read is capped at the largest int; returning fewer bytes than asked is allowed for a
        // stream read.
        size = std::min<std::size_t>(size, std::numeric_limits<int>::max());
        // The head already gathered is handed out first, so process_request parses it as if it
        // came straight from the socket.
        if (at_ < bytes_.size()) {
            const std::size_t n = std::min(size, bytes_.size() - at_);
            std::memcpy(ptr, bytes_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        // A time-out yields -1, which ends the request.
        if (!platform::wait_ready(socket_, Ready::read, read_)) return -1;
        const auto got = platform::receive_some(socket_, {reinterpret_cast<std::uint8_t*>(ptr), size});
        return got ? static_cast<ssize_t>(*got) : -1;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        size = std::min<std::size_t>(size, std::numeric_limits<int>::max());
        const auto sent = platform::send_some(socket_, {reinterpret_cast<const std::uint8_t*>(ptr), size});
        return sent ? static_cast<ssize_t>(*sent) : -1;
    }

    // Both ends are on this machine; the servers look at neither.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }

    socket_t socket() const override { return static_cast<socket_t>(socket_); }

    // What arrived beyond the request: the beginning of the next one.
    [[nodiscard]] std::string rest() const { return bytes_.substr(std::min(at_, bytes_.size())); }

private:
    platform::Accepted socket_;
    std::string bytes_;
    std::size_t at_ = 0;
    std::chrono::milliseconds read_;
    std::chrono::milliseconds write_;
};

}  // namespace

// Every listen gets an AtOnce queue whose shutdown calls finish. The gatherer starts here, before
// any listen.
LoopbackServer::LoopbackServer(std::size_t threads) : pool_(std::make_unique<httplib::ThreadPool>(threads)) {
    new_task_queue = [this] { return new AtOnce([this] { finish(); }); };
    gatherer_ = std::thread([this] { gathering(); });
}

// finish returns early on a second call, so running it both here and at the end of listen is
// harmless.
LoopbackServer::~LoopbackServer() { finish(); }

void LoopbackServer::finish() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // The wake makes `watch_.wait` return, so the gatherer sees `stopping_` without waiting out
    // its time-out.
    watch_.wake();
    // The gatherer is joined before the pool shuts down because it may still enqueue answers.
    gatherer_.join();
    // Lets every request taken on be answered: an event stream ends once
    // the server has stopped, a call once it has its answer.
    pool_->shutdown();
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
    const auto socket = static_cast<platform::Accepted>(sock);
    platform::send_without_delay(socket);
    // Nothing is received yet and no request is served; `since` starts the kHeadTime clock.
    gather({socket, {}, 0, Clock::now()});
    return true;
}

void LoopbackServer::gather(Waiting connection) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        platform::close_accepted(connection.socket);
        return;
    }
    // A client that sent its next request along with the last one.
    if (head_complete(connection.bytes)) {
        // Bytes handed back by answer may already hold the next head, and the socket would never
        // signal them, so they go straight to the pool.
        lock.unlock();
        pool_->enqueue([this, c = std::move(connection)]() mutable { answer(std::move(c)); });
        return;
    }
    arrived_.push_back(std::move(connection));
    lock.unlock();
    // The wake puts the new socket into the gatherer's next wait instead of after its current
    // time-out of up to a second.
    watch_.wake();
}

void LoopbackServer::gathering() {
    std::vector<Waiting> waiting;
    std::vector<platform::Accepted> sockets;
    std::vector<std::uint8_t> ready;
    std::vector<std::uint8_t> buffer(4096);
    const auto drop = [](Waiting& c) { platform::close_accepted(c.socket); };
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            for (auto& c : arrived_) waiting.push_back(std::move(c));
            arrived_.clear();
        }
        // Too many: the ones waiting longest make room.
        if (waiting.size() > kMaxWaiting) {
            // Sorting newest first leaves the oldest past kMaxWaiting; with 260 waiting, the 4
            // oldest are closed.
            std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) { return a.since > b.since; });
            std::for_each(waiting.begin() + kMaxWaiting, waiting.end(), drop);
            waiting.resize(kMaxWaiting);
        }
        const auto now = Clock::now();
        // The wait is at most a second, shortened to the nearest head deadline and rounded up, so
        // 0.4 ms left waits 1 ms rather than 0.
        auto wait = std::chrono::milliseconds(1000);
        std::erase_if(waiting, [&](Waiting& c) {
            const auto left = c.since + kHeadTime - now;
            if (left <= Clock::duration::zero()) {
                drop(c);
                return true;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
            return false;
        });

        sockets.clear();
        for (const auto& c : waiting) sockets.push_back(c.socket);
        ready.assign(sockets.size(), 0);
        // `ready` marks, per socket, those with data or a closed end when the wait returns.
        watch_.wait(sockets, ready, wait);

        std::vector<Waiting> still;
        still.reserve(waiting.size());
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& c = waiting[i];
            if (!ready[i]) {
                still.push_back(std::move(c));
                continue;
            }
            const auto got = platform::receive_some(c.socket, buffer);
            // A failed receive or 0 bytes (the peer closed) drops the connection.
            if (!got || *got == 0) {
                drop(c);
                continue;
            }
            c.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
            if (head_complete(c.bytes)) {
                pool_->enqueue([this, c = std::move(c)]() mutable { answer(std::move(c)); });
            } else if (c.bytes.size() > kMaxHead) {
                drop(c);
            } else {
                still.push_back(std::move(c));
            }
        }
        waiting = std::move(still);
    }
    // The remaining waiting and handed-over connections are closed here, since gather stops adding
    // to `arrived_` once `stopping_` is set.
    for (auto& c : waiting) drop(c);
    std::lock_guard lock(mutex_);
    for (auto& c : arrived_) drop(c);
    arrived_.clear();
}

void LoopbackServer::answer(Waiting connection) {
    Connection stream(connection.socket, std::move(connection.bytes), duration_of(read_timeout_sec_, read_timeout_usec_),
                      duration_of(write_timeout_sec_, write_timeout_usec_));
    // With a keep-alive maximum of 5 and 4 requests already served, this fifth request is the last
    // one and is told so.
    const bool last = connection.served + 1 >= keep_alive_max_count_;
    bool closed = false;
    const bool answered = process_request(stream, last, closed, nullptr);
    // The socket is closed when the request failed, asked to close, was the last, or the server
    // stopped.
    if (!answered || closed || last || !is_running()) {
        platform::close_accepted(connection.socket);
        return;
    }
    // The leftover bytes begin the next request; a fresh `since` gives its head a full kHeadTime.
    gather({connection.socket, stream.rest(), connection.served + 1, Clock::now()});
}

}  // namespace qz::app
