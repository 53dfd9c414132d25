// A scripted storage SCP for what no real peer does on demand: reject or
// abort the negotiation, refuse a SOP Class, announce odd maximum lengths,
// answer chosen statuses, abort after the n-th file, fall silent, leave a
// release unanswered, or close when a command arrives. It records what
// arrived, fragment by fragment.
#pragma once

#include "dicom/pdu.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::test {

enum class Negotiation { accept, reject, abort, silence };

enum class Reply {
    status,       // a response with `status`
    no_status,    // a response data set without (0000,0900)
    undecodable,  // a first PDV that is no data set
    abort,        // an A-ABORT instead of a response
    silence,      // nothing at all
    oversized,    // the header of a P-DATA-TF announcing 100000 bytes, and no body
    twice,        // a response with `status`, then the same response again
    late,         // no response now: it comes just before the response to the next message
    foreign,      // a success response to a message that was never sent
    not_a_store,  // a success response with another command field (C-ECHO-RSP)
    other_instance,  // a success response that names another SOP Instance UID
    then_abort,   // a response with `status`, then an A-ABORT before the next message
    in_data_pdv,  // a success response sent as a data set PDV, then the response with `status`
    empty_fragments,  // command fragments without data and never a last one, until the client leaves
    hold,         // no response, ever; the peer still reads on and answers a release as scripted
};

struct ScpAnswer {
    Reply reply = Reply::status;
    std::uint16_t status = 0x0000;
};

struct ScpScript {
    Negotiation negotiation = Negotiation::accept;
    // The transfer syntax accepted for a proposed context, or nothing to refuse it.
    std::function<std::optional<std::string>(const std::string& abstract_syntax,
                                             const std::vector<std::string>& proposed)>
        choose = [](const std::string&, const std::vector<std::string>& proposed) {
            return std::optional<std::string>(proposed.front());
        };
    std::optional<std::uint32_t> max_length = 16384;  // nothing: no Maximum Length sub-item
    // The answer to the n-th message (from 1).
    std::function<ScpAnswer(int)> answer = [](int) { return ScpAnswer{}; };
    // Associations accepted before the peer stops listening.
    int associations = 1000;
    // False: an A-RELEASE-RQ is never answered; the peer waits for the client to leave.
    bool answer_release = true;
    // Seconds over which the peer answers an A-RELEASE-RQ with a P-DATA-TF
    // one byte a second (the answer a client must not wait for past its own
    // limit), then falls silent; 0: none.
    int trickle_release = 0;
    // The message (from 1, over all associations) whose command makes the
    // peer close the connection at once, reading nothing more; 0 for none.
    int close_at_command = 0;
};

struct ScpRecord {
    dicom::AssociateRq request;
    std::vector<std::vector<std::uint8_t>> commands;
    std::vector<std::vector<std::uint8_t>> data_sets;     // reassembled
    std::vector<std::size_t> data_fragment_sizes;          // bytes of each data PDV
    std::vector<std::uint8_t> data_fragment_controls;      // message control header of each
    bool released = false;  // the last association ended with a release (requested, at least)
    bool aborted = false;   // the last association ended with the client's A-ABORT
    bool left_while_trickling = false;  // the client left before the trickled answer was complete
    int associations = 0;
};

class FakeScp {
public:
    explicit FakeScp(ScpScript script);
    ~FakeScp();
    FakeScp(const FakeScp&) = delete;
    FakeScp& operator=(const FakeScp&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Stops accepting associations, waits for the current one to end and
    // returns what arrived over all of them.
    const ScpRecord& finish();
    // Waits (with a generous limit) until `count` messages have arrived
    // whole, over all associations; false when they did not.
    bool wait_for_messages(int count);

private:
    void serve();
    void handle(int fd);

    ScpScript script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    ScpRecord record_;
    int message_ = 0;  // messages answered so far, over all associations
    int commands_ = 0;  // commands received so far, over all associations
    std::mutex arrived_mutex_;
    std::condition_variable arrived_;
    int messages_arrived_ = 0;
    std::thread thread_;
};

}  // namespace qz::test
