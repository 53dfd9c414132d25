/*
 * The Winsock side of the socket layer, with the same interface as the POSIX one: outbound TCP
 * connections in `Socket`, helpers for accepted sockets, and `InputWatch`. Winsock is started once
 * per process before any resolving or socket creation. `connect_tcp` resolves the host with UTF-16
 * strings and tries each address with a non-blocking connect, waited on with `select` through one
 * shared `StopWatch`. `send_all` and `receive_exactly` wait through the socket's `watch_` on
 * `WSAEWOULDBLOCK`. Because `WSAPoll` only takes sockets, `InputWatch` is woken by a datagram sent
 * to itself on loopback. When a receive finds the end of the stream, `closed_or_reset` checks the
 * socket's state so that a reset is not mistaken for a normal close.
 */
#include "platform/socket.hpp"

#include "platform/error.hpp"
#include "platform/win32.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

namespace qz::platform {
namespace {

// Winsock is started once for the whole process and stays up.
bool winsock_started() {
    // A function-local static runs `WSAStartup` once, even across threads. The result is
    // remembered, so a failure is never retried.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// `WSAEWOULDBLOCK` counts as a time-out, as `EAGAIN` does on POSIX. An aborted or shut-down
// connection counts as a reset.
SocketError error_from(int code) {
    switch (code) {
        case WSAEWOULDBLOCK: return {SocketError::Kind::timed_out, code};
        case WSAECONNREFUSED: return {SocketError::Kind::refused, code};
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAESHUTDOWN: return {SocketError::Kind::reset, code};
        default: return {SocketError::Kind::other, code};
    }
}

// A receive that found the end of the stream: the peer's orderly close, or
// a reset that the receive did not return as its error. Wine returns the
// end of the stream for a reset, with no error kept for the socket, and
// tells the two apart only in the socket's state (an error beside the hang-up):
// a reset reads as a reset, as on POSIX.
SocketError closed_or_reset(SOCKET s) {
    // A pending socket error is checked first, and it decides the result when present.
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error != 0) {
        return error_from(error);
    }
    WSAPOLLFD state{s, POLLRDNORM, 0};
    // A zero-time-out poll showing `POLLERR` beside the end of the stream reads as a reset.
    if (::WSAPoll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0) return error_from(WSAECONNRESET);
    return {SocketError::Kind::closed_by_peer, 0};
}

timeval timeval_of(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    // Example: 2500 ms gives 2 s and 500000 µs. A negative count becomes 0, so `select` returns at
    // once.
    return {static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
}

// `connect` waits for writability and also watches the exception set, where a failed connect
// shows.
enum class Wait { read, write, connect };

// Waits until `s` is ready; false when the time-out passed first. A failed
// connect shows as an exception (WSAPoll would not report it).
bool wait_for(SOCKET s, Wait what, std::chrono::milliseconds timeout) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    if (what == Wait::connect) FD_SET(s, &failed);
    timeval limit = timeval_of(timeout);
    // Winsock ignores the first argument of `select`. A read uses the read set, while write and
    // connect use the write set. A `select` failure (-1) also returns true.
    const int n = ::select(0, what == Wait::read ? &ready : nullptr, what == Wait::read ? nullptr : &ready,
                           what == Wait::connect ? &failed : nullptr, &limit);
    // An error shows in the call that follows.
    return n != 0;
}

// A non-blocking connect bounded by the time-out and the stop request; the
// socket stays non-blocking.
std::expected<SOCKET, SocketError> connect_one(const ADDRINFOW* ai, std::chrono::milliseconds timeout, StopWatch& watch) {
    // `WSA_FLAG_NO_HANDLE_INHERIT` keeps the socket out of child processes. Non-blocking mode is
    // set separately, just below.
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(error_from(::WSAGetLastError()));
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        const SocketError error = error_from(::WSAGetLastError());
        ::closesocket(s);
        return std::unexpected(error);
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        // `WSAEWOULDBLOCK` here means the connect is in progress.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            const SocketError error = error_from(::WSAGetLastError());
            ::closesocket(s);
            return std::unexpected(error);
        }
        const auto waited = watch.wait(timeout, [s](std::chrono::milliseconds slice) { return wait_for(s, Wait::connect, slice); });
        const bool ready = waited == StopWatch::Waited::ready;
        int error = 0;
        int len = sizeof error;
        if (!ready || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 || error != 0) {
            // The error code is captured before `closesocket`, which could otherwise replace the
            // last error.
            const int code = error != 0 ? error : ::WSAGetLastError();
            ::closesocket(s);
            // A stop is reported before a time-out, and both are reported before a socket error.
            if (waited == StopWatch::Waited::stopped) return std::unexpected(SocketError{SocketError::Kind::stopped, WSAEINTR});
            if (!ready) return std::unexpected(SocketError{SocketError::Kind::timed_out, WSAETIMEDOUT});
            return std::unexpected(error_from(code));
        }
    }
    return s;
}

}  // namespace

std::string socket_error_description(const SocketError& error) {
    // Only the description, without the " (os error N)" the full text ends with.
    std::string text = os_error_text(error.code);
    // `rfind` strips the last marker, so text ending in `" (os error N)"` keeps only what comes
    // before it. Text without the marker is returned whole.
    if (const auto at = text.rfind(" (os error "); at != std::string::npos) text.resize(at);
    return text;
}

// The source is left holding `kInvalid`, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, kInvalid)), timeouts_(other.timeouts_), deadline_(other.deadline_),
      watch_(std::move(other.watch_)), cut_(other.cut_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The socket this object already owns is closed before it is replaced.
        close();
        fd_ = std::exchange(other.fd_, kInvalid);
        timeouts_ = other.timeouts_;
        deadline_ = other.deadline_;
        watch_ = std::move(other.watch_);
        cut_ = other.cut_;
    }
    return *this;
}

Socket::~Socket() { close(); }

bool Socket::has_input() const {
    // A zero time-out makes this a check, not a wait.
    return fd_ != kInvalid && wait_for(static_cast<SOCKET>(fd_), Wait::read, std::chrono::milliseconds(0));
}

void Socket::close() {
    // `fd_` becomes `kInvalid` before the close, so repeated calls are harmless.
    if (fd_ != kInvalid) ::closesocket(static_cast<SOCKET>(std::exchange(fd_, kInvalid)));
}

std::expected<void, SocketError> Socket::send_all(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second) {
    // With no socket, the send fails as a reset with `WSAENOTCONN`.
    if (fd_ == kInvalid) return std::unexpected(SocketError{SocketError::Kind::reset, WSAENOTCONN});
    const auto s = static_cast<SOCKET>(fd_);
    // `WSABUF` lists the length before the pointer. `WSASend` only reads the data.
    WSABUF parts[2] = {{static_cast<ULONG>(first.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(first.data()))},
                       {static_cast<ULONG>(second.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(second.data()))}};
    int at = 0;
    const int count = second.empty() ? 1 : 2;
    // `cut_` ends up true only when a failure follows bytes this call already sent.
    cut_ = false;
    bool some = false;  // bytes of this call went out
    while (at < count) {
        DWORD sent = 0;
        // With no overlapped structure, `WSASend` completes in place and reports the count in
        // `sent`.
        if (::WSASend(s, parts + at, static_cast<DWORD>(count - at), &sent, 0, nullptr, nullptr) != 0) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                const auto waited = watch_.wait(cut(timeouts_.write), [s](std::chrono::milliseconds slice) { return wait_for(s, Wait::write, slice); });
                if (waited == StopWatch::Waited::ready) continue;
                cut_ = some;
                if (waited == StopWatch::Waited::stopped) return std::unexpected(SocketError{SocketError::Kind::stopped, WSAEINTR});
                return std::unexpected(SocketError{SocketError::Kind::timed_out, WSAEWOULDBLOCK});
            }
            cut_ = some;
            return std::unexpected(error_from(code));
        }
        if (sent > 0) some = true;
        std::size_t done = sent;
        // Same advance as on POSIX. Example: parts of 10 and 20 bytes with 15 sent leave the
        // second part 5 bytes in, with 15 left.
        while (at < count && done >= parts[at].len) {
            done -= parts[at].len;
            ++at;
        }
        if (at < count) {
            parts[at].buf += done;
            parts[at].len -= static_cast<ULONG>(done);
        }
    }
    return {};
}

std::expected<void, SocketError> Socket::receive_exactly(std::span<std::uint8_t> out) {
    if (fd_ == kInvalid) return std::unexpected(SocketError{SocketError::Kind::closed_by_peer, 0});
    const auto s = static_cast<SOCKET>(fd_);
    auto* buffer = reinterpret_cast<char*>(out.data());
    std::size_t size = out.size();
    while (size > 0) {
        // `recv` takes an `int` length, so larger buffers are filled over several rounds of at
        // most `INT_MAX` bytes.
        const int n = ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n < 0) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                const auto waited = watch_.wait(cut(timeouts_.read), [s](std::chrono::milliseconds slice) { return wait_for(s, Wait::read, slice); });
                if (waited == StopWatch::Waited::ready) continue;
                if (waited == StopWatch::Waited::stopped) return std::unexpected(SocketError{SocketError::Kind::stopped, WSAEINTR});
                return std::unexpected(SocketError{SocketError::Kind::timed_out, WSAEWOULDBLOCK});
            }
            return std::unexpected(error_from(code));
        }
        // The end of the stream is checked against the socket's state, so a reset reported as a
        // plain close still reads as `reset`.
        if (n == 0) return std::unexpected(closed_or_reset(s));
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<Socket, SocketError> connect_tcp(const std::string& host, const std::string& port,
                                               SocketTimeouts timeouts, std::stop_token stop) {
    StopWatch watch{stop, {}, {}};
    // A stop is checked before Winsock is touched.
    if (stop.stop_requested()) return std::unexpected(SocketError{SocketError::Kind::stopped, WSAEINTR});
    if (!winsock_started()) return std::unexpected(SocketError{SocketError::Kind::other, WSASYSNOTREADY});
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    // Host and port are converted from UTF-8 to UTF-16 for the wide resolver.
    if (::GetAddrInfoW(detail::wide_from_utf8(host).c_str(), detail::wide_from_utf8(port).c_str(), &hints, &found) != 0) {
        return std::unexpected(SocketError{SocketError::Kind::unresolved, 0});
    }
    const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> addresses(found, ::FreeAddrInfoW);
    // Each failed address replaces `last`; the last failure is returned if none connect.
    SocketError last{SocketError::Kind::refused, WSAECONNREFUSED};
    for (const ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        auto s = connect_one(ai, timeouts.connect, watch);
        if (!s) {
            // A stop ends the search; other failures move on to the next address.
            if (s.error().kind == SocketError::Kind::stopped) return std::unexpected(s.error());
            last = s.error();
            continue;
        }
        const BOOL one = TRUE;
        ::setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        Socket socket(static_cast<Socket::Native>(*s), timeouts);
        socket.set_stop(std::move(stop));
        return socket;
    }
    return std::unexpected(last);
}

void send_without_delay(Accepted s) {
    const BOOL one = TRUE;
    ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool wait_ready(Accepted s, Ready what, std::chrono::milliseconds timeout) {
    return wait_for(static_cast<SOCKET>(s), what == Ready::read ? Wait::read : Wait::write, timeout);
}

// One `recv` of at most `INT_MAX` bytes. A return of 0 means the peer closed, and it is passed on
// as a count of 0.
std::expected<std::size_t, SocketError> receive_some(Accepted s, std::span<std::uint8_t> out) {
    const int n = ::recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(out.data()),
                         static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX)), 0);
    if (n < 0) return std::unexpected(error_from(::WSAGetLastError()));
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, SocketError> send_some(Accepted s, std::span<const std::uint8_t> data) {
    // The send may be partial; the count sent is returned for the caller to continue.
    const int n = ::send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data.data()),
                         static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
    if (n < 0) return std::unexpected(error_from(::WSAGetLastError()));
    return static_cast<std::size_t>(n);
}

// Nothing readable means the peer is still there. Otherwise a peeked byte means present, while 0
// or any error, `WSAEWOULDBLOCK` included, means gone.
bool peer_still_there(Accepted s) {
    if (!wait_for(static_cast<SOCKET>(s), Wait::read, std::chrono::milliseconds(0))) return true;
    char byte;
    return ::recv(static_cast<SOCKET>(s), &byte, 1, MSG_PEEK) > 0;
}

// Both directions are shut down before the socket is released.
void close_accepted(Accepted s) {
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
    ::closesocket(static_cast<SOCKET>(s));
}

// WSAPoll takes sockets only: a UDP socket on loopback that a wake sends a
// datagram to itself.
struct InputWatch::Waker {
    // `socket` stays `INVALID_SOCKET` whenever setup in the constructor failed.
    SOCKET socket = INVALID_SOCKET;
    // The waker's own bound loopback address, including the port the system picked, so that `wake`
    // can send to itself.
    sockaddr_in address{};
};

InputWatch::InputWatch() : waker_(std::make_unique<Waker>()) {
    if (!winsock_started()) return;
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from value-initialisation, so `bind` picks a free port, and `getsockname`
    // reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    u_long non_blocking = 1;
    // If any step fails, the socket is closed and the waker stays invalid, so `wait` falls back to
    // short rounds.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        ::closesocket(s);
        return;
    }
    waker_->socket = s;
    waker_->address = address;
}

InputWatch::~InputWatch() {
    if (waker_->socket != INVALID_SOCKET) ::closesocket(waker_->socket);
}

// Sends a one-byte datagram to the waker's own address, ignoring the result.
void InputWatch::wake() {
    if (waker_->socket == INVALID_SOCKET) return;
    ::sendto(waker_->socket, "", 1, 0, reinterpret_cast<const sockaddr*>(&waker_->address), sizeof waker_->address);
}

void InputWatch::wait(std::span<const Accepted> sockets, std::span<std::uint8_t> ready, std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> watched;
    watched.reserve(sockets.size() + 1);
    // Entry 0 is always the waker, even when invalid, so socket `i` stays at index `i + 1`.
    watched.push_back({waker_->socket, POLLRDNORM, 0});
    for (const Accepted s : sockets) watched.push_back({static_cast<SOCKET>(s), POLLRDNORM, 0});
    const bool wakeable = waker_->socket != INVALID_SOCKET;
    // Without the waker nothing can wake the wait: it looks again soon instead.
    if (!wakeable) timeout = std::min(timeout, std::chrono::milliseconds(10));
    const auto ms = static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
    // When there is no waker, entry 0 is left out of the poll; `watched` keeps its layout.
    WSAPOLLFD* first = wakeable ? watched.data() : watched.data() + 1;
    const ULONG count = static_cast<ULONG>(wakeable ? watched.size() : watched.size() - 1);
    // With no waker and no sockets there is nothing to poll, so the call sleeps for the capped
    // time-out. Example: an empty list with 500 ms requested sleeps 10 ms and reports nothing
    // ready.
    const int n = count == 0 ? (::Sleep(static_cast<DWORD>(ms)), 0) : ::WSAPoll(first, count, ms);
    if (wakeable && watched[0].revents != 0) {
        char drain[64];
        // Each `recv` takes one datagram. The loop ends once the non-blocking socket has none
        // left, so wakes that piled up collapse into one.
        while (::recv(waker_->socket, drain, sizeof drain, 0) > 0) {
        }
    }
    for (std::size_t i = 0; i < sockets.size() && i < ready.size(); ++i) {
        // `first` points into `watched`, so `revents` lands at the same indexes whether or not
        // entry 0 was polled.
        ready[i] = n > 0 && watched[i + 1].revents != 0 ? 1 : 0;
    }
}

}  // namespace qz::platform
