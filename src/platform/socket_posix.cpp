/*
 * The POSIX side of the socket layer: outbound TCP connections held in `Socket`, one-call helpers
 * for accepted sockets, and `InputWatch`, which waits for input on many accepted sockets and can
 * be woken through a pipe. `connect_tcp` resolves the host and tries each address with a
 * non-blocking connect, passing one `StopWatch` to every attempt. It wraps the first success in a
 * `Socket` with Nagle's delay turned off. `send_all` and `receive_exactly` loop on the
 * non-blocking descriptor and, on `EAGAIN`, hand the wait to the socket's `watch_`, which polls
 * for readiness. Every errno is turned into a `SocketError` kind by `error_from`, and the raw code
 * is kept for `socket_error_description`.
 */
#include "platform/socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qz::platform {
namespace {

// `EAGAIN` counts as a time-out because it only reaches here from a non-blocking call that could
// not proceed. Example: `ECONNRESET` and `EPIPE` both become `reset`; unknown codes become `other`
// with the code kept.
SocketError error_from(int code) {
    switch (code) {
        case EAGAIN: return {SocketError::Kind::timed_out, code};
        case ECONNREFUSED: return {SocketError::Kind::refused, code};
        case ECONNRESET:
        case EPIPE: return {SocketError::Kind::reset, code};
        default: return {SocketError::Kind::other, code};
    }
}

// A negative count would make `poll` wait forever, so it is raised to 0. Counts above `INT_MAX`
// are capped there. Example: -5 ms gives 0, an immediate check.
int poll_timeout(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// Waits until `fd` is ready for `events`; false when the time-out passed first.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, poll_timeout(timeout));
        // A signal restarts the poll with the full time-out again, not with the time left.
        if (n < 0 && errno == EINTR) continue;
        // An error or hang-up shows in the call that follows.
        return n != 0;
    }
}

// A non-blocking connect bounded by the time-out and the stop request; the
// socket stays non-blocking.
std::expected<int, SocketError> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout, StopWatch& watch) {
    // The socket is non-blocking from creation, so `connect` returns `EINPROGRESS` instead of
    // blocking past the time-out. `SOCK_CLOEXEC` keeps it out of child processes.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return std::unexpected(error_from(errno));
    // An immediate success skips the wait entirely.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            const SocketError error = error_from(errno);
            ::close(fd);
            return std::unexpected(error);
        }
        // Writability marks the end of the connect attempt, whether it succeeded or failed.
        const auto waited = watch.wait(timeout, [fd](std::chrono::milliseconds slice) { return wait_for(fd, POLLOUT, slice); });
        int error = 0;
        socklen_t len = sizeof error;
        // `SO_ERROR` is read only after a ready wait; it holds the connect's outcome, and 0 means
        // connected.
        if (waited != StopWatch::Waited::ready || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            ::close(fd);
            // A stop or a time-out is reported before any socket error, so the caller can tell
            // cancellation apart from a refusal.
            if (waited == StopWatch::Waited::stopped) return std::unexpected(SocketError{SocketError::Kind::stopped, ECANCELED});
            if (waited == StopWatch::Waited::timed_out) return std::unexpected(SocketError{SocketError::Kind::timed_out, ETIMEDOUT});
            return std::unexpected(error_from(error != 0 ? error : errno));
        }
    }
    return fd;
}

}  // namespace

// Closed-by-peer and unresolved errors carry code 0.
std::string socket_error_description(const SocketError& error) { return std::strerror(error.code); }

// The source is left holding -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeouts_(other.timeouts_), deadline_(other.deadline_),
      watch_(std::move(other.watch_)), cut_(other.cut_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor this socket already owns is closed before it is replaced, so it is not
        // leaked.
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeouts_ = other.timeouts_;
        deadline_ = other.deadline_;
        watch_ = std::move(other.watch_);
        cut_ = other.cut_;
    }
    return *this;
}

Socket::~Socket() { close(); }

bool Socket::has_input() const {
    // Any nonzero poll result counts, so a pending hang-up or error also reads as input.
    return fd_ != kInvalid && wait_for(fd_, POLLIN, std::chrono::milliseconds(0));
}

void Socket::close() {
    // `fd_` is set to -1 before the close, so a second call is a no-op.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, SocketError> Socket::send_all(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second) {
    if (fd_ < 0) return std::unexpected(SocketError{SocketError::Kind::reset, EPIPE});
    // `sendmsg` only reads the buffers; the `const_cast` exists only because `iovec` takes a
    // non-const pointer.
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    int at = 0;
    // An empty second span is left out. An empty first span still goes as part of two.
    const int count = second.empty() ? 1 : 2;
    // `cut_` ends up true only when the call fails after some of its bytes were already sent. This
    // lets a caller tell a partly written message from one that was never started.
    cut_ = false;
    bool some = false;  // bytes of this call went out
    while (at < count) {
        msghdr message{};
        message.msg_iov = parts + at;
        message.msg_iovlen = static_cast<std::size_t>(count - at);
        // `MSG_NOSIGNAL` stops a closed peer from raising `SIGPIPE`; the call returns `EPIPE`
        // instead, which maps to `reset`.
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int fd = fd_;
            const auto waited = watch_.wait(cut(timeouts_.write), [fd](std::chrono::milliseconds slice) { return wait_for(fd, POLLOUT, slice); });
            if (waited == StopWatch::Waited::ready) continue;
            cut_ = some;
            if (waited == StopWatch::Waited::stopped) return std::unexpected(SocketError{SocketError::Kind::stopped, ECANCELED});
            return std::unexpected(SocketError{SocketError::Kind::timed_out, EAGAIN});
        }
        // A send that moves zero bytes is treated as `EPIPE`.
        if (n <= 0) {
            cut_ = some;
            return std::unexpected(error_from(n < 0 ? errno : EPIPE));
        }
        some = true;
        // The sent count is consumed part by part. Example: parts of 10 and 20 bytes with `n` = 15
        // pass the first part, leaving `done` = 5. The second part then starts 5 bytes in, with 15
        // left.
        auto done = static_cast<std::size_t>(n);
        while (at < count && done >= parts[at].iov_len) {
            done -= parts[at].iov_len;
            ++at;
        }
        if (at < count) {
            parts[at].iov_base = static_cast<std::uint8_t*>(parts[at].iov_base) + done;
            parts[at].iov_len -= done;
        }
    }
    return {};
}

std::expected<void, SocketError> Socket::receive_exactly(std::span<std::uint8_t> out) {
    // With no socket, the read fails as a peer close with code 0.
    if (fd_ < 0) return std::unexpected(SocketError{SocketError::Kind::closed_by_peer, 0});
    std::uint8_t* buffer = out.data();
    std::size_t size = out.size();
    while (size > 0) {
        // `recv` may return fewer bytes than asked for, so the loop continues until `size` reaches
        // 0.
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int fd = fd_;
            const auto waited = watch_.wait(cut(timeouts_.read), [fd](std::chrono::milliseconds slice) { return wait_for(fd, POLLIN, slice); });
            if (waited == StopWatch::Waited::ready) continue;
            if (waited == StopWatch::Waited::stopped) return std::unexpected(SocketError{SocketError::Kind::stopped, ECANCELED});
            return std::unexpected(SocketError{SocketError::Kind::timed_out, EAGAIN});
        }
        // The peer closed before `out` was full. Bytes read so far stay in `out`, but the call
        // reports failure.
        if (n == 0) return std::unexpected(SocketError{SocketError::Kind::closed_by_peer, 0});
        if (n < 0) return std::unexpected(error_from(errno));
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<Socket, SocketError> connect_tcp(const std::string& host, const std::string& port,
                                               SocketTimeouts timeouts, std::stop_token stop) {
    // The same watch serves every address attempt below.
    StopWatch watch{stop, {}, {}};
    if (stop.stop_requested()) return std::unexpected(SocketError{SocketError::Kind::stopped, ECANCELED});
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    // The resolver's own error code is dropped; the error is reported as `unresolved` with code 0.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return std::unexpected(SocketError{SocketError::Kind::unresolved, 0});
    }
    // The address list is freed on every return path.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // Each failed address replaces `last`, so the error returned is the one from the final address
    // tried.
    SocketError last{SocketError::Kind::refused, ECONNREFUSED};
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        auto fd = connect_one(ai, timeouts.connect, watch);
        if (!fd) {
            // A stop ends the search at once; any other failure moves on to the next address.
            if (fd.error().kind == SocketError::Kind::stopped) return std::unexpected(fd.error());
            last = fd.error();
            continue;
        }
        // The result of `setsockopt` is ignored; the connection works either way.
        const int one = 1;
        ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Socket socket(*fd, timeouts);
        socket.set_stop(std::move(stop));
        return socket;
    }
    return std::unexpected(last);
}

// Turns off Nagle's delay on an accepted socket, ignoring failure.
void send_without_delay(Accepted s) {
    const int one = 1;
    ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool wait_ready(Accepted s, Ready what, std::chrono::milliseconds timeout) {
    return wait_for(static_cast<int>(s), what == Ready::read ? POLLIN : POLLOUT, timeout);
}

// A return of 0 means the peer closed. On a non-blocking socket, `EAGAIN` comes back as
// `timed_out`.
std::expected<std::size_t, SocketError> receive_some(Accepted s, std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(s), out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(error_from(errno));
    }
}

std::expected<std::size_t, SocketError> send_some(Accepted s, std::span<const std::uint8_t> data) {
    for (;;) {
        // The send may be partial, and the count sent is returned; `MSG_NOSIGNAL` prevents
        // `SIGPIPE`.
        const ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(error_from(errno));
    }
}

// Nothing readable means the peer is still there. Otherwise one byte is peeked without being
// consumed: data or `EAGAIN` means present, while 0 (orderly close) or any other error means gone.
bool peer_still_there(Accepted s) {
    if (!wait_for(static_cast<int>(s), POLLIN, std::chrono::milliseconds(0))) return true;
    char byte;
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Shuts down both directions first so the peer sees the end of the stream, then releases the
// descriptor.
void close_accepted(Accepted s) {
    ::shutdown(static_cast<int>(s), SHUT_RDWR);
    ::close(static_cast<int>(s));
}

// A pipe whose read end the wait watches beside the connections.
struct InputWatch::Waker {
    // Both ends stay -1 when `pipe2` failed, and each use below checks for that.
    int read = -1;
    int write = -1;
};

InputWatch::InputWatch() : waker_(std::make_unique<Waker>()) {
    int ends[2];
    // Non-blocking ends keep `wake` from blocking on a full pipe and let the drain in `wait` stop
    // once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        waker_->read = ends[0];
        waker_->write = ends[1];
    }
}

InputWatch::~InputWatch() {
    if (waker_->read >= 0) ::close(waker_->read);
    if (waker_->write >= 0) ::close(waker_->write);
}

void InputWatch::wake() {
    // A full pipe already holds a pending wake, so a failed write loses nothing; `(void)!`
    // discards the result.
    if (waker_->write >= 0) (void)!::write(waker_->write, "", 1);
}

// Entry 0 of `watched` is the pipe, and socket `i` sits at `i + 1`. `ready[i]` is set to 1 or 0
// for each socket that fits in `ready`.
void InputWatch::wait(std::span<const Accepted> sockets, std::span<std::uint8_t> ready, std::chrono::milliseconds timeout) {
    std::vector<pollfd> watched;
    watched.reserve(sockets.size() + 1);
    // If the pipe is missing, its -1 entry is ignored by `poll` and its `revents` stays 0.
    watched.push_back({waker_->read, POLLIN, 0});
    for (const Accepted s : sockets) watched.push_back({static_cast<int>(s), POLLIN, 0});
    // Without a pipe nothing can wake the wait: it looks again soon instead.
    if (waker_->read < 0) timeout = std::min(timeout, std::chrono::milliseconds(10));
    int n;
    do {
        // A signal restarts the poll with the full time-out.
        n = ::poll(watched.data(), watched.size(), poll_timeout(timeout));
    } while (n < 0 && errno == EINTR);
    if (watched[0].revents != 0) {
        char drain[64];
        // Several wakes are drained at once, so the next wait blocks again.
        while (::read(waker_->read, drain, sizeof drain) > 0) {
        }
    }
    for (std::size_t i = 0; i < sockets.size() && i < ready.size(); ++i) {
        // A failed poll marks nothing ready. `revents` also carries hang-up and error, so a closed
        // socket counts as ready.
        ready[i] = n > 0 && watched[i + 1].revents != 0 ? 1 : 0;
    }
}

}  // namespace qz::platform
