/*
 * Runs the client side of a DICOM association over a TCP socket. open_association splits the
 * address, connects and negotiates; commands and data sets then go out as P-DATA-TF PDUs, and
 * replies are read as whole PDUs. Data sets are cut into fragments that fit the peer's announced
 * maximum, either straight from bytes the source already holds or through a block buffer. The
 * flags cut_ and mid_message_ record a PDU or a message left half sent: release then turns into
 * abort, and abort sends no A-ABORT after a cut PDU. Socket errors are mapped to Failure kinds and
 * texts throughout.
 */
#include "dicom/association.hpp"

#include "dicom/uids.hpp"
#include "platform/error.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace qz::dicom {
namespace {

// Every PDU starts with its type, a reserved byte and a four-byte big-endian length; every PDV
// item starts with a four-byte length, the context id and the control byte.
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kPdvHeaderSize = 6;
// The most an A-ABORT waits for room to go out.
constexpr std::chrono::milliseconds kAbortWait{500};

using SocketKind = platform::SocketError::Kind;

// Wraps a kind and a text as the error of any expected<…, Failure>.
std::unexpected<Failure> fail(Failure::Kind kind, std::string text) {
    return std::unexpected(Failure{kind, std::move(text)});
}

// Maps each socket error kind onto the failure kind of the same name; `other` becomes `other`.
Failure::Kind kind_of(const platform::SocketError& error) {
    switch (error.kind) {
        case SocketKind::unresolved: return Failure::Kind::unresolved;
        case SocketKind::refused: return Failure::Kind::refused;
        case SocketKind::timed_out: return Failure::Kind::timed_out;
        case SocketKind::closed_by_peer: return Failure::Kind::closed_by_peer;
        case SocketKind::reset: return Failure::Kind::reset;
        case SocketKind::stopped: return Failure::Kind::stopped;
        case SocketKind::other: break;
    }
    return Failure::Kind::other;
}

// A failed read of a PDU in words; `in_body`: the header had arrived.
Failure receive_failure(const platform::SocketError& error, bool in_body) {
    // A close by the peer before any header byte is an orderly end; after the header has arrived,
    // the PDU was cut short.
    const Failure::Kind kind = kind_of(error);
    switch (error.kind) {
        case SocketKind::closed_by_peer:
            if (in_body) return {kind, "failed to receive pdu: truncated PDU"};
            return {kind, "Connection closed by peer"};
        case SocketKind::timed_out: return {kind, "failed to receive pdu: read timed out"};
        case SocketKind::stopped: return {kind, "stopped"};
        default: return {kind, "failed to receive pdu: " + platform::socket_error_description(error)};
    }
}

Failure send_failure(const platform::SocketError& error) {
    // A stop keeps its own kind and text; every other send error shares one fixed text under the
    // kind it maps to.
    if (error.kind == SocketKind::stopped) return {Failure::Kind::stopped, "stopped"};
    return {kind_of(error), "failed to send PDU message on wire"};
}

// Splits "host:port" at the last colon; the host stays as given.
bool split_address(const std::string& address, std::string& host, std::string& port) {
    // The last colon, so that the colons of an IPv6 address stay in the host: "[::1]:104" gives
    // host "::1" once the brackets are stripped, and port "104". An empty port fails; an empty
    // host passes.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

std::string rejection_detail(const AssociateRj& rj) {
    // Result 1 reads as permanent and 2 as transient; reason codes are read per source, since the
    // same number means different things for each.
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

// An unset local AE title and an empty called AE title each fall back to their defaults.
AssociationSettings make_settings(const std::string& aet, const std::optional<std::string>& local_aet,
                                  std::vector<ProposedContext> contexts, Timeouts timeouts) {
    return AssociationSettings{local_aet.value_or(kDefaultCallingAe), aet.empty() ? kDefaultCalledAe : aet,
                               std::move(contexts), timeouts};
}

// Carries the peer maximum and both half-sent flags along with the socket, stop token and accepted
// contexts.
Association::Association(Association&& other) noexcept
    : socket_(std::move(other.socket_)), stop_(std::move(other.stop_)), accepted_(std::move(other.accepted_)),
      peer_max_(other.peer_max_), cut_(other.cut_), mid_message_(other.mid_message_) {}

Association::~Association() = default;

// `inside_pdu` says part of a PDU already went out; the socket may report such a cut on its own.
// The text is the system's error text, not send_failure's fixed one.
Failure Association::send_failed(const platform::SocketError& error, bool inside_pdu) {
    if (inside_pdu || socket_.cut_mid_send()) cut_ = true;
    if (error.kind == SocketKind::stopped) return {Failure::Kind::stopped, "stopped"};
    return {kind_of(error), platform::os_error_text(error.code)};
}

// A send that stopped partway marks the association as cut, so that abort later writes nothing
// more into the broken PDU.
std::expected<void, Failure> Association::send_pdu(std::span<const std::uint8_t> pdu) {
    if (auto sent = socket_.send_all(pdu); !sent) {
        if (socket_.cut_mid_send()) cut_ = true;
        return std::unexpected(send_failure(sent.error()));
    }
    return {};
}

std::expected<Pdu, Failure> Association::receive_pdu() {
    // A socket that is already closed reads as an orderly close by the peer.
    if (!socket_.is_open()) return fail(Failure::Kind::closed_by_peer, "Connection closed by peer");
    std::uint8_t header[kHeaderSize];
    if (auto ok = socket_.receive_exactly(header); !ok) return std::unexpected(receive_failure(ok.error(), false));
    // Big-endian; for example, length bytes 00 00 01 00 give a body of 256 bytes.
    const std::uint32_t length = (static_cast<std::uint32_t>(header[2]) << 24) |
                                 (static_cast<std::uint32_t>(header[3]) << 16) |
                                 (static_cast<std::uint32_t>(header[4]) << 8) | header[5];
    // Checked before the body is allocated, so an announced length beyond our own maximum is never
    // allocated.
    if (length > kOwnMaxLength) {
        return fail(Failure::Kind::protocol, "failed to receive pdu: PDU length " + std::to_string(length) +
                                                 " exceeds the maximum length " + std::to_string(kOwnMaxLength));
    }
    std::vector<std::uint8_t> body(length);
    if (auto ok = socket_.receive_exactly(body); !ok) return std::unexpected(receive_failure(ok.error(), true));
    // header[0] is the PDU type; decode turns the body into the matching Pdu alternative.
    auto pdu = decode(header[0], body);
    if (!pdu) return fail(Failure::Kind::protocol, "failed to receive pdu: " + pdu.error());
    return std::move(*pdu);
}

// A command always goes as a single PDV with both the command bit and the last bit set.
std::expected<void, Failure> Association::send_command(std::uint8_t context_id, std::span<const std::uint8_t> command) {
    const std::vector<std::uint8_t> pdu = encode(
        PDataTf{{Pdv{context_id, kPdvCommand | kPdvLast, std::vector<std::uint8_t>(command.begin(), command.end())}}});
    // peer_max_ bounds the PDU body without its six-byte header, hence the addition; 0 means the
    // peer set no limit. A command is never split, so one too large fails here.
    if (peer_max_ != 0 && pdu.size() > static_cast<std::uint64_t>(peer_max_) + kHeaderSize) {
        return fail(Failure::Kind::too_large, "PDU is too large (" + std::to_string(pdu.size()) +
                                              " bytes) to be sent to the remote application entity");
    }
    return send_pdu(pdu);
}

namespace {

// Reads a memory span as a data source.
class MemorySource final : public DataSource {
public:
    // Each read copies out.size() bytes from offset_ onwards and advances it; the caller keeps the
    // total within size().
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

// The headers of a P-DATA-TF that carries one data set fragment of `size`
// bytes: the PDU's, then the PDV's.
std::array<std::uint8_t, kHeaderSize + kPdvHeaderSize> data_pdu_header(std::uint8_t context_id, std::uint64_t size,
                                                                       bool last) {
    // The PDV length counts the context id and control byte besides the data, and the PDU length
    // adds the PDV's four-byte length field: a 16,378-byte fragment gives PDV length 16,380 and
    // PDU length 16,384.
    const auto pdv_length = static_cast<std::uint32_t>(size + 2);
    const std::uint32_t pdu_length = pdv_length + 4;
    return {0x04,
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
            static_cast<std::uint8_t>(last ? kPdvLast : 0x00)};
}

}  // namespace

// Wraps the span so that data sets in memory take the same fragmenting path as other sources.
std::expected<void, Failure> Association::send_data_set(std::uint8_t context_id, std::span<const std::uint8_t> data) {
    MemorySource source(data);
    return send_data_set(context_id, source);
}

std::expected<void, Failure> Association::send_data_set(std::uint8_t context_id, DataSource& source) {
    if (!socket_.is_open()) return fail(Failure::Kind::closed_by_peer, "failed to send PDU message on wire");
    // The size is read once. For example, a peer maximum of 16,384 gives fragments of 16,378 data
    // bytes, so a 40,000-byte set goes as 16,378, 16,378 and 7,244 bytes.
    const std::uint64_t total = source.size();
    // The most data one PDV may carry; a peer maximum of 0 means no limit.
    const std::uint64_t max_fragment =
        peer_max_ == 0 ? std::max<std::uint64_t>(total, 1)
                       : std::max<std::uint64_t>(peer_max_ > kPdvHeaderSize ? peer_max_ - kPdvHeaderSize : 1, 1);
    // A stop is looked at before each fragment, so that a fast peer, for
    // which no send ever waits, does not get the rest of a large data set.
    const auto stopped = [this]() -> std::optional<Failure> {
        if (!stop_.stop_requested()) return std::nullopt;
        return Failure{Failure::Kind::stopped, "stopped"};
    };
    // Cleared only once the data set has gone out, or when a failed last fragment is left to the
    // following receive; any early return keeps it set, so release aborts.
    mid_message_ = true;
    // When the source already holds all its bytes, fragments are sent straight from that span with
    // no copy; an empty source takes the buffered path, which still sends one empty last PDV.
    if (const auto held = source.held(); held.size() == total && total > 0) {
        std::uint64_t untold = 0;
        for (std::uint64_t offset = 0; offset < total;) {
            if (auto stop = stopped()) return std::unexpected(std::move(*stop));
            const std::uint64_t size = std::min(max_fragment, total - offset);
            const bool last = offset + size == total;
            const auto header = data_pdu_header(context_id, size, last);
            auto written = socket_.send_all(header, held.subspan(static_cast<std::size_t>(offset),
                                                                 static_cast<std::size_t>(size)));
            // A failed last fragment shows in the receive that follows; a stop does not wait for it.
            if (!written && (!last || written.error().kind == SocketKind::stopped)) {
                return std::unexpected(send_failed(written.error(), false));
            }
            // A failed last fragment is only noted: the cut flag is raised if the socket reports a
            // partial write, and the send ends as a success.
            if (!written) cut_ = cut_ || socket_.cut_mid_send();
            offset += size;
            untold += size;
            // Progress goes to the source in batches of at least kSourceBlock bytes plus a final
            // report: with 16,378-byte fragments the first report comes after 65 fragments.
            if (untold >= kSourceBlock || last) source.sent(std::exchange(untold, 0));
        }
        mid_message_ = false;
        return {};
    }
    // A whole number of fragments per block, so that a fragment rarely spans two reads.
    std::uint64_t block = max_fragment >= kSourceBlock ? kSourceBlock : kSourceBlock / max_fragment * max_fragment;
    // Never larger than the data set, and at least one byte, so the buffer is never empty, even
    // for an empty set.
    block = std::clamp<std::uint64_t>(total, 1, block);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(block));
    std::size_t have = 0, pos = 0;
    std::uint64_t read_total = 0, offset = 0;
    do {
        if (auto stop = stopped()) return std::unexpected(std::move(*stop));
        const std::uint64_t size = std::min(max_fragment, total - offset);
        const bool last = offset + size == total;
        const auto header = data_pdu_header(context_id, size, last);
        std::span<const std::uint8_t> pending_header(header);
        std::uint64_t need = size;
        do {
            // Refills only once the buffer is used up and the fragment still needs data, reading
            // no more than is left in the source.
            if (pos == have && need > 0) {
                have = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - read_total));
                pos = 0;
                if (auto got = source.read(std::span(buffer).first(have)); !got) {
                    return fail(Failure::Kind::source, std::move(got.error()));
                }
                read_total += have;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(need, have - pos));
            // The PDU header goes out with a fragment's first piece only; a fragment that spans
            // two buffer reads is sent in two pieces, the second without a header.
            auto written = socket_.send_all(pending_header, std::span<const std::uint8_t>(buffer).subspan(pos, take));
            // A failed last fragment shows in the receive that follows; a stop does not wait for it.
            if (!written && (!last || written.error().kind == SocketKind::stopped)) {
                // An empty pending header means this fragment's header is already out, so the
                // failure leaves a PDU partly written.
                return std::unexpected(send_failed(written.error(), pending_header.empty()));
            }
            // Unlike the path for held bytes, this returns at once, since the rest of a fragment
            // whose write failed cannot follow it.
            if (!written) {
                cut_ = cut_ || socket_.cut_mid_send() || pending_header.empty();
                mid_message_ = false;
                return {};
            }
            pending_header = {};
            pos += take;
            need -= take;
        } while (need > 0);
        offset += size;
    } while (offset < total);
    mid_message_ = false;
    return {};
}

void Association::release() {
    // A closed socket needs nothing more, so release after abort, or twice, does nothing.
    if (!socket_.is_open()) return;
    // A release inside a message would leave the peer with half a data set
    // it might keep: the association is aborted instead.
    if (cut_ || mid_message_) return abort();
    // One deadline for all of it: late replies to messages nobody waits for
    // any more may come first, and a peer that trickles them (or the answer)
    // byte by byte must not hold the caller past it. A stopped caller waits
    // a short while only; a stop during the release shortens it the same way.
    const auto now = std::chrono::steady_clock::now();
    if (stop_.stop_requested()) {
        socket_.set_stop({});
        socket_.set_deadline(now + kStoppedReleaseWait);
    } else {
        socket_.set_stop(stop_, kStoppedReleaseWait);
        socket_.set_deadline(now + std::min<std::chrono::milliseconds>(socket_.timeouts().read, kReleaseWait));
    }
    if (send_pdu(encode(ReleaseRq{}))) {
        bool answered = false;
        // Up to 16 P-DATA-TF PDUs are skipped while waiting for the A-RELEASE-RP; any other PDU or
        // a failed read ends the wait, and 16 data PDUs in a row end it unanswered.
        for (int stray = 0; stray < 16; ++stray) {
            auto pdu = receive_pdu();
            if (pdu && std::holds_alternative<PDataTf>(*pdu)) continue;
            answered = pdu && std::holds_alternative<ReleaseRp>(*pdu);
            break;
        }
        // Without a release answer the peer gets an A-ABORT; when the A-RELEASE-RQ itself could
        // not be sent, the socket is just closed.
        if (!answered) (void)send_pdu(encode(Abort{0, 0}));
    }
    socket_.close();
}

// Reads only while input is waiting, skipping up to 16 stray data replies; the next PDU or error
// decides and the socket is closed. A waiting A-ABORT gives aborted, an A-RELEASE-RQ or an orderly
// close gives closed, and any other PDU, a 17th data PDU or a failed read gives broken.
PeerEnding Association::ended_by_peer() {
    // A bound, so that a peer streaming stray replies cannot keep the caller here.
    for (int stray = 0; socket_.is_open() && socket_.has_input(); ++stray) {
        auto pdu = receive_pdu();
        if (pdu && std::holds_alternative<PDataTf>(*pdu) && stray < 16) continue;
        socket_.close();
        if (pdu && std::holds_alternative<Abort>(*pdu)) return PeerEnding::aborted;
        if (pdu && std::holds_alternative<ReleaseRq>(*pdu)) return PeerEnding::closed;
        if (!pdu && pdu.error().kind == Failure::Kind::closed_by_peer) return PeerEnding::closed;
        return PeerEnding::broken;
    }
    // An open socket with nothing waiting means the peer has not ended the association; a socket
    // already closed counts as closed.
    return socket_.is_open() ? PeerEnding::none : PeerEnding::closed;
}

void Association::abort() {
    if (!socket_.is_open()) return;
    // After a cut PDU the peer would read an A-ABORT as the rest of that PDU, so the socket is
    // only closed.
    if (!cut_) {
        // Goes out at once or not at all: a peer that reads nothing any more
        // is left by closing.
        socket_.set_stop({});
        socket_.set_deadline(std::chrono::steady_clock::now() + kAbortWait);
        (void)send_pdu(encode(Abort{0, 0}));
    }
    socket_.close();
}

namespace {

AssociateRq make_request(const AssociationSettings& settings) {
    AssociateRq rq;
    rq.called_ae = settings.called_ae;
    rq.calling_ae = settings.calling_ae;
    rq.application_context = kApplicationContext;
    // Context ids are the odd numbers in proposal order: the third proposed context gets id 5.
    for (std::size_t i = 0; i < settings.contexts.size(); ++i) {
        rq.contexts.push_back({static_cast<std::uint8_t>(2 * i + 1), settings.contexts[i].abstract_syntax,
                               settings.contexts[i].transfer_syntaxes});
    }
    rq.implementation_class_uid = kImplementationClassUid;
    rq.implementation_version = kImplementationVersion;
    return rq;
}

// The A-ASSOCIATE-AC the peer answered with, or why the answer is none.
std::expected<AssociateAc, Failure> acceptance(Pdu answer) {
    // Result 1 is a permanent rejection and gets its own kind; any other result counts as an
    // ordinary rejection.
    if (const auto* rj = std::get_if<AssociateRj>(&answer)) {
        return fail(rj->result == 1 ? Failure::Kind::rejected_permanently : Failure::Kind::rejected,
                    "association rejected " + rejection_detail(*rj));
    }
    // An A-ABORT instead of an answer counts as a rejection, not as a protocol error.
    if (std::holds_alternative<Abort>(answer)) return fail(Failure::Kind::rejected, "association aborted");
    auto* ac = std::get_if<AssociateAc>(&answer);
    if (!ac) return fail(Failure::Kind::protocol, "unexpected response from peer `" + describe(answer) + "`");
    if (ac->protocol_version != 1) {
        return fail(Failure::Kind::protocol,
                    "protocol version mismatch: expected 1, got " + std::to_string(ac->protocol_version));
    }
    return std::move(*ac);
}

// The proposed contexts the peer accepted, with the transfer syntax it chose for each.
std::vector<AcceptedContext> accepted_by_peer(const AssociateRq& rq, const AssociateAc& ac) {
    std::vector<AcceptedContext> accepted;
    for (const auto& pc : ac.contexts) {
        // Result 0 is acceptance. An accepted id that was never proposed is dropped, and the
        // abstract syntax is taken from the proposal.
        if (pc.result != 0) continue;
        const auto proposed = std::find_if(rq.contexts.begin(), rq.contexts.end(),
                                           [&](const auto& p) { return p.id == pc.id; });
        if (proposed != rq.contexts.end()) accepted.push_back({pc.id, proposed->abstract_syntax, pc.transfer_syntax});
    }
    return accepted;
}

}  // namespace

std::expected<void, Failure> Association::negotiate(const AssociationSettings& settings) {
    const AssociateRq rq = make_request(settings);
    // The request goes out first, then exactly one PDU is read as the answer.
    if (auto sent = send_pdu(encode(rq)); !sent) return sent;
    auto answer = receive_pdu();
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto ac = acceptance(std::move(*answer));
    if (!ac) return std::unexpected(std::move(ac.error()));
    accepted_ = accepted_by_peer(rq, *ac);
    // At least one accepted context is needed; without one, negotiation fails even though the peer
    // accepted the association.
    if (accepted_.empty()) return fail(Failure::Kind::no_context, "no presentation contexts accepted by the server");
    // A peer that announces no maximum length is sent PDUs up to our own maximum.
    peer_max_ = ac->max_length.value_or(kOwnMaxLength);
    return {};
}

// An association is returned only once negotiation has succeeded; a malformed address and a host
// name that does not resolve share the same failure kind and text.
std::expected<Association, Failure> open_association(const std::string& address, const AssociationSettings& settings,
                                                     std::stop_token stop) {
    std::string host, port;
    if (!split_address(address, host, port)) return fail(Failure::Kind::unresolved, "could not convert to sockeDUt address");
    auto socket = platform::connect_tcp(host, port, settings.timeouts, stop);
    if (!socket) {
        if (socket.error().kind == SocketKind::unresolved) {
            return fail(Failure::Kind::unresolved, "could not convert to sockeDUt address");
        }
        if (socket.error().kind == SocketKind::stopped) return fail(Failure::Kind::stopped, "stopped");
        return fail(kind_of(socket.error()), "could not connect to server");
    }
    // The stop token moves into the association, where data-set sends and release look at it.
    Association association(std::move(*socket), std::move(stop));
    if (auto negotiated = association.negotiate(settings); !negotiated) return std::unexpected(std::move(negotiated.error()));
    return association;
}

}  // namespace qz::dicom
