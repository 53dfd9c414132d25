#include "platform/socket.hpp"

#include "platform/error.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace qz::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using NativeSocket = SOCKET;
void close_native(NativeSocket s) { ::closesocket(s); }
#else
using NativeSocket = int;
void close_native(NativeSocket s) { ::close(s); }
#endif

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
class Listener {
public:
    Listener() {
#ifdef _WIN32
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 4) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no listener");
        }
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~Listener() { close(); }
    void close() {
        if (open_) close_native(socket_);
        open_ = false;
    }
    [[nodiscard]] const std::string& port() const { return port_; }
    [[nodiscard]] NativeSocket accept() const { return ::accept(socket_, nullptr, nullptr); }

private:
    NativeSocket socket_;
    bool open_ = true;
    std::string port_;
};

constexpr SocketTimeouts kPatient{10s, 10s, 10s};

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Sockets, BytesGoBothWays) {
    Listener listener;
    std::thread peer([&] {
        const NativeSocket s = listener.accept();
        std::array<char, 64> buffer{};
        std::string got;
        while (got.size() < 11) {
            const int n = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n <= 0) break;
            got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const std::string answer = "echo:" + got;
        ::send(s, answer.data(), static_cast<int>(answer.size()), 0);
        close_native(s);
    });
    auto socket = connect_tcp("127.0.0.1", listener.port(), kPatient);
    ASSERT_TRUE(socket) << socket_error_description(socket.error());
    EXPECT_TRUE(socket->is_open());
    ASSERT_TRUE(socket->send_all(bytes("hello "), bytes("world")));
    std::vector<std::uint8_t> answer(16);
    ASSERT_TRUE(socket->receive_exactly(answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "echo:hello world");
    // Then the peer closes.
    std::array<std::uint8_t, 1> more{};
    const auto closed = socket->receive_exactly(more);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, SocketError::Kind::closed_by_peer);
    peer.join();
    socket->close();
    EXPECT_FALSE(socket->is_open());
}

TEST(Sockets, ASilentPeerTimesOutAndAResetIsAReset) {
    Listener listener;
    auto socket = connect_tcp("127.0.0.1", listener.port(), {10s, 50ms, 10s});
    ASSERT_TRUE(socket) << socket_error_description(socket.error());
    const NativeSocket accepted = listener.accept();
    std::array<std::uint8_t, 4> buffer{};
    const auto silent = socket->receive_exactly(buffer);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, SocketError::Kind::timed_out);

    // The peer aborts: a linger of zero sends a reset.
    const linger abort{1, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    close_native(accepted);
    // Sending into the broken connection fails as a reset (the first
    // sends may still be taken before the reset arrives).
    std::expected<void, SocketError> sent;
    const std::vector<std::uint8_t> chunk(64 << 10, 0x55);
    for (int i = 0; i < 1000 && sent; ++i) sent = socket->send_all(chunk);
    ASSERT_FALSE(sent);
    const auto reset = sent;
    EXPECT_EQ(reset.error().kind, SocketError::Kind::reset);
    const std::string description = socket_error_description(reset.error());
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(description.find("os error"), std::string::npos) << description;
}

// A peer that aborts (a linger of zero, then close) resets the connection: a
// read reads the reset with the system's own text, whether the reset came
// before the read or while the read waited.
TEST(Sockets, AResetWhileReadingIsAReset) {
#ifdef _WIN32
    const std::string text = os_error_text(WSAECONNRESET);
    EXPECT_TRUE(text.ends_with(" (os error 10054)")) << text;
#else
    const std::string text = "Connection reset by peer (os error 104)";
#endif
    for (const bool waiting : {false, true}) {
        Listener listener;
        auto socket = connect_tcp("127.0.0.1", listener.port(), kPatient);
        ASSERT_TRUE(socket) << socket_error_description(socket.error());
        const NativeSocket accepted = listener.accept();
        const auto abort_peer = [&] {
            const linger abort{1, 0};
            ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
            close_native(accepted);
        };
        std::array<std::uint8_t, 4> buffer{};
        std::expected<void, SocketError> read;
        if (waiting) {
            std::thread reading([&] { read = socket->receive_exactly(buffer); });
            abort_peer();
            reading.join();
        } else {
            abort_peer();
            while (!socket->has_input()) std::this_thread::sleep_for(1ms);
            read = socket->receive_exactly(buffer);
        }
        ASSERT_FALSE(read) << waiting;
        EXPECT_EQ(read.error().kind, SocketError::Kind::reset) << waiting;
        EXPECT_EQ(os_error_text(read.error().code), text) << waiting;
    }
}

TEST(Sockets, NoListenerIsRefusedAndNoAddressUnresolved) {
    std::string port;
    {
        Listener listener;
        port = listener.port();
    }
    const auto refused = connect_tcp("127.0.0.1", port, kPatient);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SocketError::Kind::refused);
    EXPECT_FALSE(socket_error_description(refused.error()).empty());

    const auto unresolved = connect_tcp("127.0.0.1", "no-such-service-here", kPatient);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind, SocketError::Kind::unresolved);
}

}  // namespace
}  // namespace qz::platform
