// The socket under the association, against a listener on loopback: each way
// a connection ends is told apart by its kind.
#include "platform/socket.hpp"
#include "support/dicom_peers.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qz::platform {
namespace {

using namespace std::chrono_literals;
using Kind = SocketError::Kind;

// Every Socket in these tests gets these times, so the cases that wait for a time-out end after a
// fraction of a second rather than hanging.
constexpr SocketTimeouts kShort{2s, 300ms, 300ms};

// Listens on 127.0.0.1; connections wait in its backlog until accepted.
class Listener {
public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
    // reads back the chosen port. Any failing step throws, so a test never runs against a
    // half-made listener.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = std::to_string(ntohs(addr.sin_port));
    }
    // Only the listening descriptor is closed here; each descriptor from accept() stays the
    // caller's to close.
    ~Listener() { ::close(fd_); }
    [[nodiscard]] const std::string& port() const { return port_; }
    // The next connection; the caller closes it.
    [[nodiscard]] int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    std::string port_;
};

// Turns a failed connect into an exception carrying the error's text, so a setup failure ends the
// test with a readable reason.
Socket connect_to(const Listener& listener) {
    auto socket = connect_tcp("127.0.0.1", listener.port(), kShort);
    if (!socket) throw std::runtime_error("cannot connect: " + socket_error_description(socket.error()));
    return std::move(*socket);
}

// free_port gives a port nobody listens on, so loopback refuses at once. A host name with spaces
// cannot resolve, which makes the second case unresolved rather than refused.
TEST(Socket, ConnectFailuresHaveTheirKinds) {
    const auto refused = connect_tcp("127.0.0.1", std::to_string(test::free_port()), kShort);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::refused);
    const auto unresolved = connect_tcp("no such host", "104", kShort);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().kind, Kind::unresolved);
}

// The two spans must reach the peer as one stream, head first. read() may return fewer bytes than
// asked, so the loop keeps reading until all 100003 bytes are in.
TEST(Socket, BytesArriveWholeAndInOrder) {
    Listener listener;
    Socket socket = connect_to(listener);
    const int peer = listener.accept();
    const std::vector<std::uint8_t> head = {1, 2, 3}, body(100000, 7);
    ASSERT_TRUE(socket.send_all(head, body));
    std::vector<std::uint8_t> got(head.size() + body.size());
    for (std::size_t at = 0; at < got.size();) {
        const ssize_t n = ::read(peer, got.data() + at, got.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 3));

    // Six bytes are written but only four asked for: receive_exactly must stop at exactly the
    // buffer's size, here "abcd".
    ASSERT_EQ(::write(peer, "abcdef", 6), 6);
    std::uint8_t four[4];
    ASSERT_TRUE(socket.receive_exactly(four));
    EXPECT_EQ(std::string(four, four + 4), "abcd");
    ::close(peer);
}

TEST(Socket, HowTheConnectionEndedIsItsKind) {
    struct Case {
        const char* name;
        void (*peer)(int fd);  // what the peer does after accepting
        Kind kind;
    };
    // Each case gets a fresh listener and connection, so one peer's ending cannot leak into the
    // next case.
    const Case cases[] = {
        {"silent peer", [](int) {}, Kind::timed_out},
        {"peer closes after two bytes",
         [](int fd) {
             (void)::write(fd, "ab", 2);
             ::close(fd);
         },
         Kind::closed_by_peer},
        {"peer resets",
         [](int fd) {
             // Linger on with a zero time makes close() send a reset instead of an orderly end.
             const linger hard{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             ::close(fd);
         },
         Kind::reset},
    };
    for (const auto& c : cases) {
        Listener listener;
        Socket socket = connect_to(listener);
        const int peer = listener.accept();
        c.peer(peer);
        std::uint8_t buffer[8];
        const auto got = socket.receive_exactly(buffer);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << socket_error_description(got.error());
        // Only the silent peer still holds its descriptor; the other two cases closed theirs in
        // their lambdas.
        if (c.kind == Kind::timed_out) ::close(peer);
    }
}

TEST(Socket, APeerThatReadsNothingTimesTheSendOut) {
    Listener listener;
    Socket socket = connect_to(listener);
    const int peer = listener.accept();
    // Far more than the two socket buffers hold.
    const std::vector<std::uint8_t> data(32 << 20, 0);
    const auto sent = socket.send_all(data);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Kind::timed_out);
    ::close(peer);
}

TEST(Socket, AClosedSocketFailsWithoutTouchingTheSystem) {
    Listener listener;
    Socket socket = connect_to(listener);
    // After close() the socket reports closed_by_peer on receive and reset on send, as the two
    // checks below expect.
    socket.close();
    EXPECT_FALSE(socket.is_open());
    std::uint8_t byte = 0;
    EXPECT_EQ(socket.receive_exactly({&byte, 1}).error().kind, Kind::closed_by_peer);
    EXPECT_EQ(socket.send_all(std::span<const std::uint8_t>(&byte, 1)).error().kind, Kind::reset);
}

}  // namespace
}  // namespace qz::platform
