// TCP connections as the DICOM association uses them: an owned socket with a
// bounded connect, sends and receives each bounded by a time-out and by the
// caller's stop request, and errors as kinds with the system's error number,
// worded by the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace qz::platform {

struct SocketError {
    enum class Kind {
        unresolved,      // the host or port does not resolve
        refused,         // no address accepted the connection
        timed_out,       // no progress within the time-out
        closed_by_peer,  // the peer closed its end
        reset,           // the connection broke (reset, broken pipe)
        stopped,         // the caller's stop request ended the wait
        other,
    } kind;
    int code = 0;  // the system's error number (errno, or a Winsock error); 0 where there is none
};

// The system's description of the error number ("Connection reset by peer").
[[nodiscard]] std::string socket_error_description(const SocketError& error);

struct SocketTimeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;   // for each wait for incoming bytes
    std::chrono::milliseconds write;  // for each wait for room to send
};

// The most a wait sleeps before it looks at the caller's stop request again.
inline constexpr std::chrono::milliseconds kStopLook{100};

// How a wait watches the caller's stop request. Without `grace` a stop ends
// the wait at once (`stopped`); with it, the wait, and every one after it,
// goes on until `grace` has passed since the stop was first seen and then
// ends as a time-out: what a stopped caller still says goodbye with.
struct StopWatch {
    std::stop_token stop;
    std::chrono::milliseconds grace{0};
    std::optional<std::chrono::steady_clock::time_point> seen;

    enum class Waited { ready, timed_out, stopped };

    // Waits up to `timeout` through `poll(slice) -> bool ready`, in slices of
    // at most kStopLook while a stop can come; `poll` runs at least once.
    template <class Poll>
    Waited wait(std::chrono::milliseconds timeout, Poll poll) {
        using Clock = std::chrono::steady_clock;
        auto end = Clock::now() + timeout;
        for (;;) {
            if (stop.stop_requested()) {
                if (grace <= std::chrono::milliseconds(0)) return Waited::stopped;
                if (!seen) seen = Clock::now();
                end = std::min(end, *seen + grace);
            }
            auto slice = std::max(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()),
                                  std::chrono::milliseconds(0));
            if (stop.stop_possible()) slice = std::min(slice, kStopLook);
            if (poll(slice)) return Waited::ready;
            if (Clock::now() >= end) return Waited::timed_out;
        }
    }
};

// A connected TCP socket; closed when destroyed.
class Socket {
public:
    Socket() = default;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

#ifdef _WIN32
    using Native = std::uintptr_t;  // a SOCKET
    static constexpr Native kInvalid = ~Native{0};
#else
    using Native = int;
    static constexpr Native kInvalid = -1;
#endif

    [[nodiscard]] bool is_open() const { return fd_ != kInvalid; }

    // Sends all of `first` and then all of `second`. A peer that went away is
    // an error (`reset`), never a signal.
    [[nodiscard]] std::expected<void, SocketError> send_all(std::span<const std::uint8_t> first,
                                                            std::span<const std::uint8_t> second = {});
    // Fills `out` completely; `closed_by_peer` when the peer closes first.
    [[nodiscard]] std::expected<void, SocketError> receive_exactly(std::span<std::uint8_t> out);

    // True when bytes (or the peer's close or reset) are waiting to be read
    // now; never waits.
    [[nodiscard]] bool has_input() const;

    // The time-outs of the waits that follow; a caller may shorten one for a
    // wait of its own.
    [[nodiscard]] SocketTimeouts timeouts() const { return timeouts_; }
    void set_timeouts(SocketTimeouts timeouts) { timeouts_ = timeouts; }
    // A point past which no read or send waits any more, however its bytes
    // trickle (each wait is otherwise bounded on its own); nothing for none.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    // The stop request every later wait looks at (see StopWatch); none by default.
    void set_stop(std::stop_token stop, std::chrono::milliseconds grace = {}) { watch_ = StopWatch{std::move(stop), grace, {}}; }
    // True when the last send ended part-way through its bytes: the stream
    // is cut inside a message, and nothing more may be sent on it.
    [[nodiscard]] bool cut_mid_send() const { return cut_; }

    void close();

private:
    friend std::expected<Socket, SocketError> connect_tcp(const std::string&, const std::string&, SocketTimeouts,
                                                          std::stop_token);
    Socket(Native fd, SocketTimeouts timeouts) : fd_(fd), timeouts_(timeouts) {}

    // The next wait: `timeout`, cut at the deadline.
    [[nodiscard]] std::chrono::milliseconds cut(std::chrono::milliseconds timeout) const {
        if (!deadline_) return timeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), timeout);
    }

    Native fd_ = kInvalid;
    SocketTimeouts timeouts_{};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    StopWatch watch_;
    bool cut_ = false;
};

// Resolves `host` and `port` and connects to the first address that accepts
// within the connect time-out, with Nagle's algorithm off. A stop request
// ends the connect (`stopped`) and every later wait of the socket.
[[nodiscard]] std::expected<Socket, SocketError> connect_tcp(const std::string& host, const std::string& port,
                                                             SocketTimeouts timeouts, std::stop_token stop = {});

// The server side: connections that a listening socket accepted (cpp-httplib's
// socket_t, widened), as the app server gathers their request heads and
// answers them. The sockets stay blocking; every wait is bounded.
using Accepted = std::uintptr_t;

// Sends each write at once instead of holding a small one back until the
// peer has acknowledged the last (Nagle's algorithm), which meets the
// peer's delayed acknowledgement: without it an answer whose head and body
// go out in two writes waits some 40 ms.
void send_without_delay(Accepted s);

enum class Ready { read, write };

// Whether `s` became ready within `timeout`; input includes the peer's close
// or reset.
[[nodiscard]] bool wait_ready(Accepted s, Ready what, std::chrono::milliseconds timeout);

// One receive: what has arrived, up to `out.size()` bytes; 0 once the peer
// has closed. Waits only when nothing has arrived.
[[nodiscard]] std::expected<std::size_t, SocketError> receive_some(Accepted s, std::span<std::uint8_t> out);

// One send: how many bytes the system took. A peer that went away is an
// error (`reset`), never a signal.
[[nodiscard]] std::expected<std::size_t, SocketError> send_some(Accepted s, std::span<const std::uint8_t> data);

// False once the peer has closed or reset the connection; never waits.
[[nodiscard]] bool peer_still_there(Accepted s);

// Shuts the connection down both ways and closes it.
void close_accepted(Accepted s);

// Waits for input on many connections at once; `wake`, from any thread,
// ends a wait early.
class InputWatch {
public:
    InputWatch();
    ~InputWatch();
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    // Sets `ready[i]` (0 or 1) for each of `sockets` with input; returns
    // once one has, after `wake`, or after `timeout`.
    void wait(std::span<const Accepted> sockets, std::span<std::uint8_t> ready, std::chrono::milliseconds timeout);
    void wake();

private:
    struct Waker;
    std::unique_ptr<Waker> waker_;
};

}  // namespace qz::platform
