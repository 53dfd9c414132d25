// The association requestor: connect, negotiate, exchange PDUs, release or
// abort. One association per command call; nothing is shared or cached.
#pragma once

#include "dicom/pdu.hpp"
#include "platform/socket.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qz::dicom {

using Timeouts = platform::SocketTimeouts;

inline constexpr Timeouts kVerificationTimeouts{std::chrono::seconds(5), std::chrono::seconds(10),
                                                std::chrono::seconds(10)};
inline constexpr Timeouts kStorageTimeouts{std::chrono::seconds(10), std::chrono::seconds(60),
                                           std::chrono::seconds(60)};
// How long a release waits for the peer's A-RELEASE-RP (at most the read
// time-out) before it aborts: every message is settled by then, and a peer
// that does not answer must not hold the caller for a whole read time-out.
inline constexpr std::chrono::seconds kReleaseWait{5};
// How long a stopped caller waits for the peer's answer to its release
// before it aborts: the peer that answers is told goodbye properly, the one
// that does not holds the caller no longer than this.
inline constexpr std::chrono::milliseconds kStoppedReleaseWait{500};

inline constexpr const char* kDefaultCallingAe = "BRIDGE";
inline constexpr const char* kDefaultCalledAe = "ANY-SCP";
// This implementation's identity in the User Information item.
inline constexpr const char* kImplementationClassUid = "2.25.208532191651924937170410287133214830419";
inline constexpr const char* kImplementationVersion = "QUILLMAR_1_1_29";

struct ProposedContext {
    std::string abstract_syntax;
    std::vector<std::string> transfer_syntaxes;
};

struct AssociationSettings {
    std::string calling_ae;
    std::string called_ae;
    std::vector<ProposedContext> contexts;
    Timeouts timeouts;
};

// Calling AE "BRIDGE" when `local_aet` is absent; called AE "ANY-SCP" when `aet` is empty.
[[nodiscard]] AssociationSettings make_settings(const std::string& aet, const std::optional<std::string>& local_aet,
                                                std::vector<ProposedContext> contexts, Timeouts timeouts);

// Where the bytes of a data set come from while it is sent: a file region or
// memory. `size` is known before the first byte goes out; `read` fills the
// whole span or fails.
class DataSource {
public:
    virtual ~DataSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> read(std::span<std::uint8_t> out) = 0;
    // All `size` bytes when they are already in memory, to be sent from
    // there without a copy; empty otherwise.
    [[nodiscard]] virtual std::span<const std::uint8_t> held() const { return {}; }
    // Told how many of the held bytes went out since it was last told
    // (instead of `read` being called for them).
    virtual void sent(std::uint64_t) {}
};

// How the peer ended an association on its own, as far as can be read
// without waiting.
enum class PeerEnding {
    none,     // nothing of the kind is waiting: the association is open
    aborted,  // its A-ABORT
    closed,   // its close, or its A-RELEASE-RQ
    broken,   // a reset, or bytes that are no PDU
};

// Why a step of an association failed, and the text that says so.
struct Failure {
    enum class Kind {
        unresolved,      // the address does not resolve
        refused,         // no connection could be made
        timed_out,       // the peer sent or took nothing within the time-out
        closed_by_peer,  // the peer closed the connection
        reset,           // the connection broke
        rejected,        // the peer rejected (for now) or aborted the association
        rejected_permanently,  // the peer rejected the association for good
        no_context,      // the peer accepted none of the proposed presentation contexts
        protocol,        // the peer's PDUs break the protocol or this program's limits
        source,          // a data set's bytes could not be read; what went out is incomplete
        too_large,       // the PDU exceeds the peer's maximum length; nothing was sent
        stopped,         // the caller's stop request ended the step
        other,
    } kind;
    std::string text;
};

struct AcceptedContext {
    std::uint8_t id;
    std::string abstract_syntax;
    std::string transfer_syntax;
};

class Association {
public:
    Association(Association&& other) noexcept;
    Association& operator=(Association&&) = delete;
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;
    ~Association();  // closes the connection if still open

    [[nodiscard]] const std::vector<AcceptedContext>& accepted_contexts() const { return accepted_; }
    [[nodiscard]] std::uint32_t peer_max_length() const { return peer_max_; }

    // One P-DATA-TF with one PDV (command, last); checked against the peer's maximum.
    [[nodiscard]] std::expected<void, Failure> send_command(std::uint8_t context_id,
                                                            std::span<const std::uint8_t> command);
    // Data set fragments of peer maximum − 6 bytes; the last one marked.
    [[nodiscard]] std::expected<void, Failure> send_data_set(std::uint8_t context_id,
                                                             std::span<const std::uint8_t> data);
    // The same, streamed from `source` through one bounded buffer.
    [[nodiscard]] std::expected<void, Failure> send_data_set(std::uint8_t context_id, DataSource& source);
    [[nodiscard]] std::expected<Pdu, Failure> receive_pdu();

    // A-RELEASE-RQ, waits kReleaseWait for the A-RELEASE-RP (once stopped,
    // kStoppedReleaseWait), closes; aborts instead when the peer answers
    // otherwise or not in time, or when a message is only partly sent. Never
    // fails the caller.
    void release();
    // A-ABORT (service user, reason 0), closes without waiting; only closes
    // when the connection was cut inside a PDU, where an A-ABORT would be
    // read as part of it.
    void abort();
    // Whether and how the peer ended the association on its own (while no
    // message was in flight, or when a write to it failed): an A-ABORT, an
    // A-RELEASE-RQ or its close waiting to be read. Reads what is waiting
    // without blocking for more; replies nobody waits for any more are
    // dropped. Unless it answers `none` the connection is closed.
    [[nodiscard]] PeerEnding ended_by_peer();
    // False once the connection is closed (released, aborted or lost).
    [[nodiscard]] bool is_open() const { return socket_.is_open(); }

private:
    friend std::expected<Association, Failure> open_association(const std::string&, const AssociationSettings&,
                                                                std::stop_token);
    Association(platform::Socket socket, std::stop_token stop) : socket_(std::move(socket)), stop_(std::move(stop)) {}

    std::expected<void, Failure> send_pdu(std::span<const std::uint8_t> pdu);
    std::expected<void, Failure> negotiate(const AssociationSettings& settings);
    // The failure of a send that stopped or failed, and whether it cut the stream inside a PDU.
    Failure send_failed(const platform::SocketError& error, bool inside_pdu);

    platform::Socket socket_;
    std::stop_token stop_;
    std::vector<AcceptedContext> accepted_;
    std::uint32_t peer_max_ = kOwnMaxLength;
    bool cut_ = false;          // a send ended inside a PDU: nothing more may follow on the stream
    bool mid_message_ = false;  // a data set began and its last fragment has not gone out
};

// Resolves "{host}:{port}", connects and negotiates. Every wait of the
// association looks at `stop` at least every 100 ms; a stop ends the step
// waiting with Failure::Kind::stopped (a release still says goodbye).
[[nodiscard]] std::expected<Association, Failure> open_association(const std::string& address,
                                                                   const AssociationSettings& settings,
                                                                   std::stop_token stop = {});

}  // namespace qz::dicom
