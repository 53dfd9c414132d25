#include "platform/socket.hpp"

#include "platform/error.hpp"
#include "platform/win32.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace qz::platform {
namespace {

// Winsock is started once for the whole process and stays up.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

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

timeval timeval_of(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    return {static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
}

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
    const int n = ::select(0, what == Wait::read ? &ready : nullptr, what == Wait::read ? nullptr : &ready,
                           what == Wait::connect ? &failed : nullptr, &limit);
    // An error shows in the call that follows.
    return n != 0;
}

// A non-blocking connect bounded by the time-out; the socket stays non-blocking.
std::expected<SOCKET, SocketError> connect_one(const ADDRINFOW* ai, std::chrono::milliseconds timeout) {
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(error_from(::WSAGetLastError()));
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        const SocketError error = error_from(::WSAGetLastError());
        ::closesocket(s);
        return std::unexpected(error);
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            const SocketError error = error_from(::WSAGetLastError());
            ::closesocket(s);
            return std::unexpected(error);
        }
        const bool ready = wait_for(s, Wait::connect, timeout);
        int error = 0;
        int len = sizeof error;
        if (!ready || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 || error != 0) {
            const int code = error != 0 ? error : ::WSAGetLastError();
            ::closesocket(s);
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
    if (const auto at = text.rfind(" (os error "); at != std::string::npos) text.resize(at);
    return text;
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kInvalid)), timeouts_(other.timeouts_), deadline_(other.deadline_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kInvalid);
        timeouts_ = other.timeouts_;
        deadline_ = other.deadline_;
    }
    return *this;
}

Socket::~Socket() { close(); }

bool Socket::has_input() const {
    return fd_ != kInvalid && wait_for(static_cast<SOCKET>(fd_), Wait::read, std::chrono::milliseconds(0));
}

void Socket::close() {
    if (fd_ != kInvalid) ::closesocket(static_cast<SOCKET>(std::exchange(fd_, kInvalid)));
}

std::expected<void, SocketError> Socket::send_all(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second) {
    if (fd_ == kInvalid) return std::unexpected(SocketError{SocketError::Kind::reset, WSAENOTCONN});
    const auto s = static_cast<SOCKET>(fd_);
    WSABUF parts[2] = {{static_cast<ULONG>(first.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(first.data()))},
                       {static_cast<ULONG>(second.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(second.data()))}};
    int at = 0;
    const int count = second.empty() ? 1 : 2;
    while (at < count) {
        DWORD sent = 0;
        if (::WSASend(s, parts + at, static_cast<DWORD>(count - at), &sent, 0, nullptr, nullptr) != 0) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                if (!wait_for(s, Wait::write, timeouts_.write)) {
                    return std::unexpected(SocketError{SocketError::Kind::timed_out, WSAEWOULDBLOCK});
                }
                continue;
            }
            return std::unexpected(error_from(code));
        }
        std::size_t done = sent;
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
        const int n = ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n < 0) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                if (!wait_for(s, Wait::read, read_wait())) {
                    return std::unexpected(SocketError{SocketError::Kind::timed_out, WSAEWOULDBLOCK});
                }
                continue;
            }
            return std::unexpected(error_from(code));
        }
        if (n == 0) return std::unexpected(SocketError{SocketError::Kind::closed_by_peer, 0});
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<Socket, SocketError> connect_tcp(const std::string& host, const std::string& port,
                                               SocketTimeouts timeouts) {
    if (!winsock_started()) return std::unexpected(SocketError{SocketError::Kind::other, WSASYSNOTREADY});
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    if (::GetAddrInfoW(detail::wide_from_utf8(host).c_str(), detail::wide_from_utf8(port).c_str(), &hints, &found) != 0) {
        return std::unexpected(SocketError{SocketError::Kind::unresolved, 0});
    }
    const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> addresses(found, ::FreeAddrInfoW);
    SocketError last{SocketError::Kind::refused, WSAECONNREFUSED};
    for (const ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        auto s = connect_one(ai, timeouts.connect);
        if (!s) {
            last = s.error();
            continue;
        }
        const BOOL one = TRUE;
        ::setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        return Socket(static_cast<Socket::Native>(*s), timeouts);
    }
    return std::unexpected(last);
}

}  // namespace qz::platform
