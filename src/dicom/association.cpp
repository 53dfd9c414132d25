#include "dicom/association.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>

namespace qz::dicom {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kPdvHeaderSize = 6;

timeval to_timeval(std::chrono::milliseconds ms) {
    return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Splits "host:port" at the last colon; the host stays as given.
bool split_address(const std::string& address, std::string& host, std::string& port) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

// A non-blocking connect bounded by the time-out, then back to blocking.
int connect_with_timeout(const addrinfo* ai, std::chrono::milliseconds timeout) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string rejection_detail(const AssociateRj& rj) {
    const char* result = rj.result == 1 ? "permanently" : rj.result == 2 ? "transiently" : "with unknown result";
    std::string source, reason;
    switch (rj.source) {
        case 1:
            source = "by the service user";
            reason = rj.reason == 1   ? "no reason given"
                     : rj.reason == 2 ? "application context name not supported"
                     : rj.reason == 3 ? "calling AE title not recognized"
                     : rj.reason == 7 ? "called AE title not recognized"
                                      : "reason " + std::to_string(rj.reason);
            break;
        case 2:
            source = "by the service provider (ACSE)";
            reason = rj.reason == 1 ? "no reason given"
                     : rj.reason == 2 ? "protocol version not supported"
                                      : "reason " + std::to_string(rj.reason);
            break;
        case 3:
            source = "by the service provider (presentation)";
            reason = rj.reason == 1 ? "temporary congestion"
                     : rj.reason == 2 ? "local limit exceeded"
                                      : "reason " + std::to_string(rj.reason);
            break;
        default:
            source = "by source " + std::to_string(rj.source);
            reason = "reason " + std::to_string(rj.reason);
    }
    return std::string(result) + " " + source + ": " + reason;
}

}  // namespace

AssociationSettings make_settings(const std::string& aet, const std::optional<std::string>& local_aet,
                                  std::vector<ProposedContext> contexts, Timeouts timeouts) {
    return AssociationSettings{local_aet.value_or(kDefaultCallingAe), aet.empty() ? kDefaultCalledAe : aet,
                               std::move(contexts), timeouts};
}

Association::Association(Association&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeouts_(other.timeouts_),
      accepted_(std::move(other.accepted_)),
      peer_max_(other.peer_max_) {}

Association::~Association() { close(); }

void Association::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> Association::write_all(std::span<const std::uint8_t> a,
                                                        std::span<const std::uint8_t> b) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()}, {const_cast<std::uint8_t*>(b.data()), b.size()}};
    int first = 0;
    const int count = b.empty() ? 1 : 2;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<std::size_t>(count - first);
        // MSG_NOSIGNAL: a peer that went away is an error here, not a signal.
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            last_errno_ = n < 0 ? errno : EPIPE;
            return std::unexpected(std::string("failed to send PDU message on wire"));
        }
        auto done = static_cast<std::size_t>(n);
        while (first < count && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return {};
}

std::expected<Pdu, std::string> Association::receive_pdu() {
    const auto read_exactly = [&](std::uint8_t* buffer, std::size_t size) -> std::expected<void, std::string> {
        while (size > 0) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return std::unexpected(std::string("Connection closed by peer"));
            if (n < 0) {
                const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
                return std::unexpected("failed to receive pdu: " +
                                       std::string(timed_out ? "read timed out" : std::strerror(errno)));
            }
            buffer += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    };
    if (fd_ < 0) return std::unexpected(std::string("Connection closed by peer"));
    std::uint8_t header[kHeaderSize];
    if (auto ok = read_exactly(header, sizeof header); !ok) return std::unexpected(ok.error());
    const std::uint32_t length = (static_cast<std::uint32_t>(header[2]) << 24) |
                                 (static_cast<std::uint32_t>(header[3]) << 16) |
                                 (static_cast<std::uint32_t>(header[4]) << 8) | header[5];
    if (length > kOwnMaxLength) {
        return std::unexpected("failed to receive pdu: PDU length " + std::to_string(length) +
                               " exceeds the maximum length " + std::to_string(kOwnMaxLength));
    }
    std::vector<std::uint8_t> body(length);
    if (auto ok = read_exactly(body.data(), body.size()); !ok) {
        if (ok.error() == "Connection closed by peer") return std::unexpected("failed to receive pdu: truncated PDU");
        return std::unexpected(ok.error());
    }
    auto pdu = decode(header[0], body);
    if (!pdu) return std::unexpected("failed to receive pdu: " + pdu.error());
    return pdu;
}

std::expected<void, std::string> Association::send_command(std::uint8_t context_id,
                                                            std::span<const std::uint8_t> command) {
    const std::vector<std::uint8_t> pdu =
        encode(PDataTf{{Pdv{context_id, 0x03, std::vector<std::uint8_t>(command.begin(), command.end())}}});
    if (peer_max_ != 0 && pdu.size() > static_cast<std::uint64_t>(peer_max_) + kHeaderSize) {
        return std::unexpected("PDU is too large (" + std::to_string(pdu.size()) +
                               " bytes) to be sent to the remote application entity");
    }
    if (fd_ < 0) return std::unexpected(std::string("failed to send PDU message on wire"));
    return write_all(pdu);
}

namespace {

// Reads a memory span as a data source.
class MemorySource final : public DataSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t size() const override { return data_.size(); }
    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        std::memcpy(out.data(), data_.data() + offset_, out.size());
        offset_ += out.size();
        return {};
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

// Bytes read from a source at once; fragments are cut from this buffer.
constexpr std::size_t kSourceBlock = std::size_t{1} << 20;

}  // namespace

std::expected<void, std::string> Association::send_data_set(std::uint8_t context_id,
                                                            std::span<const std::uint8_t> data) {
    MemorySource source(data);
    auto sent = send_data_set(context_id, source);
    if (!sent) return std::unexpected(std::move(sent.error().text));
    return {};
}

std::expected<void, SendFailure> Association::send_data_set(std::uint8_t context_id, DataSource& source) {
    if (fd_ < 0) return std::unexpected(SendFailure{SendFailure::Kind::socket, "failed to send PDU message on wire"});
    const std::uint64_t total = source.size();
    // The most data one PDV may carry; a peer maximum of 0 means no limit.
    const std::uint64_t max_fragment =
        peer_max_ == 0 ? std::max<std::uint64_t>(total, 1)
                       : std::max<std::uint64_t>(peer_max_ > kPdvHeaderSize ? peer_max_ - kPdvHeaderSize : 1, 1);
    // A whole number of fragments per block, so that a fragment rarely spans two reads.
    std::uint64_t block = max_fragment >= kSourceBlock ? kSourceBlock : kSourceBlock / max_fragment * max_fragment;
    block = std::clamp<std::uint64_t>(total, 1, block);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(block));
    std::size_t have = 0, pos = 0;
    std::uint64_t read_total = 0, offset = 0;
    do {
        const std::uint64_t size = std::min(max_fragment, total - offset);
        const bool last = offset + size == total;
        const std::uint32_t pdv_length = static_cast<std::uint32_t>(size + 2);
        const std::uint32_t pdu_length = pdv_length + 4;
        const std::uint8_t header[12] = {0x04,
                                         0,
                                         static_cast<std::uint8_t>(pdu_length >> 24),
                                         static_cast<std::uint8_t>(pdu_length >> 16),
                                         static_cast<std::uint8_t>(pdu_length >> 8),
                                         static_cast<std::uint8_t>(pdu_length),
                                         static_cast<std::uint8_t>(pdv_length >> 24),
                                         static_cast<std::uint8_t>(pdv_length >> 16),
                                         static_cast<std::uint8_t>(pdv_length >> 8),
                                         static_cast<std::uint8_t>(pdv_length),
                                         context_id,
                                         static_cast<std::uint8_t>(last ? 0x02 : 0x00)};
        std::span<const std::uint8_t> pending_header(header);
        std::uint64_t need = size;
        do {
            if (pos == have && need > 0) {
                have = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - read_total));
                pos = 0;
                if (auto got = source.read(std::span(buffer).first(have)); !got) {
                    return std::unexpected(SendFailure{SendFailure::Kind::source, std::move(got.error())});
                }
                read_total += have;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(need, have - pos));
            auto written = write_all(pending_header, std::span<const std::uint8_t>(buffer).subspan(pos, take));
            // A failed last fragment shows in the receive that follows.
            if (!written && !last) return std::unexpected(SendFailure{SendFailure::Kind::socket, os_error_text(last_errno_)});
            if (!written) return {};
            pending_header = {};
            pos += take;
            need -= take;
        } while (need > 0);
        offset += size;
    } while (offset < total);
    return {};
}

void Association::release() {
    if (fd_ < 0) return;
    if (write_all(encode(ReleaseRq{}))) (void)receive_pdu();
    close();
}

void Association::abort() {
    if (fd_ < 0) return;
    (void)write_all(encode(Abort{0, 0}));
    close();
}

std::expected<Association, std::string> open_association(const std::string& address,
                                                          const AssociationSettings& settings) {
    std::string host, port;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (!split_address(address, host, port) || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return std::unexpected(std::string("could not convert to sockeDUt address"));
    }
    int fd = -1;
    for (const addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = connect_with_timeout(ai, settings.timeouts.connect);
    }
    ::freeaddrinfo(found);
    if (fd < 0) return std::unexpected(std::string("could not connect to server"));

    Association association(fd, settings.timeouts);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval read_timeout = to_timeval(settings.timeouts.read);
    const timeval write_timeout = to_timeval(settings.timeouts.write);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout) != 0) {
        return std::unexpected(std::string("Could not set tcp read timeout"));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout) != 0) {
        return std::unexpected(std::string("Could not set tcp write timeout"));
    }

    AssociateRq rq;
    rq.called_ae = settings.called_ae;
    rq.calling_ae = settings.calling_ae;
    rq.application_context = kApplicationContext;
    for (std::size_t i = 0; i < settings.contexts.size(); ++i) {
        rq.contexts.push_back({static_cast<std::uint8_t>(2 * i + 1), settings.contexts[i].abstract_syntax,
                               settings.contexts[i].transfer_syntaxes});
    }
    rq.implementation_class_uid = kImplementationClassUid;
    rq.implementation_version = kImplementationVersion;
    if (auto sent = association.write_all(encode(rq)); !sent) return std::unexpected(sent.error());

    auto answer = association.receive_pdu();
    if (!answer) return std::unexpected(answer.error());
    if (const auto* rj = std::get_if<AssociateRj>(&*answer)) {
        return std::unexpected("association rejected " + rejection_detail(*rj));
    }
    if (std::holds_alternative<Abort>(*answer)) return std::unexpected(std::string("association aborted"));
    const auto* ac = std::get_if<AssociateAc>(&*answer);
    if (!ac) return std::unexpected("unexpected response from peer `" + describe(*answer) + "`");
    if (ac->protocol_version != 1) {
        return std::unexpected("protocol version mismatch: expected 1, got " + std::to_string(ac->protocol_version));
    }
    for (const auto& pc : ac->contexts) {
        if (pc.result != 0) continue;
        for (const auto& proposed : rq.contexts) {
            if (proposed.id == pc.id) {
                association.accepted_.push_back({pc.id, proposed.abstract_syntax, pc.transfer_syntax});
                break;
            }
        }
    }
    if (association.accepted_.empty()) {
        return std::unexpected(std::string("no presentation contexts accepted by the server"));
    }
    association.peer_max_ = ac->max_length.value_or(kOwnMaxLength);
    return association;
}

}  // namespace qz::dicom
