// TCP connections as the DICOM association uses them: an owned socket with a
// bounded connect, sends and receives each bounded by a time-out, and errors
// as kinds with the system's error number, worded by the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qz::platform {

struct SocketError {
    enum class Kind {
        unresolved,      // the host or port does not resolve
        refused,         // no address accepted the connection
        timed_out,       // no progress within the time-out
        closed_by_peer,  // the peer closed its end
        reset,           // the connection broke (reset, broken pipe)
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
    // A point past which no read waits any more, however its bytes trickle
    // in (each wait is otherwise bounded on its own); nothing for none.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

    void close();

private:
    friend std::expected<Socket, SocketError> connect_tcp(const std::string&, const std::string&, SocketTimeouts);
    Socket(Native fd, SocketTimeouts timeouts) : fd_(fd), timeouts_(timeouts) {}

    // The next wait for incoming bytes: the read time-out, cut at the deadline.
    [[nodiscard]] std::chrono::milliseconds read_wait() const {
        if (!deadline_) return timeouts_.read;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), timeouts_.read);
    }

    Native fd_ = kInvalid;
    SocketTimeouts timeouts_{};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Resolves `host` and `port` and connects to the first address that accepts
// within the connect time-out, with Nagle's algorithm off.
[[nodiscard]] std::expected<Socket, SocketError> connect_tcp(const std::string& host, const std::string& port,
                                                             SocketTimeouts timeouts);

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
