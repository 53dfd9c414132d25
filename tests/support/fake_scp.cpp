#include "support/fake_scp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace qz::test {
namespace {

bool read_exactly(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<dicom::Pdu> read_pdu(int fd) {
    std::uint8_t header[6];
    if (!read_exactly(fd, header, 6)) return std::nullopt;
    const std::uint32_t len = (std::uint32_t(header[2]) << 24) | (std::uint32_t(header[3]) << 16) |
                              (std::uint32_t(header[4]) << 8) | header[5];
    std::vector<std::uint8_t> body(len);
    if (!read_exactly(fd, body.data(), len)) return std::nullopt;
    auto pdu = dicom::decode(header[0], body);
    if (!pdu) return std::nullopt;
    return *pdu;
}

void write_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A response command set: Command Field, Message ID Being Responded To and,
// unless left out, Status.
std::vector<std::uint8_t> response(std::optional<std::uint16_t> status, std::uint16_t id,
                                   std::uint16_t command_field, const std::string& instance = "") {
    std::vector<std::uint8_t> out;
    const auto element = [&](std::uint16_t tag, std::uint16_t value) {
        const std::uint8_t e[10] = {0, 0, static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), 2, 0,
                                    0, 0, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
        out.insert(out.end(), e, e + 10);
    };
    element(0x0100, command_field);
    element(0x0120, id);
    element(0x0800, 0x0101);
    if (status) element(0x0900, *status);
    if (!instance.empty()) {
        std::string uid = instance;
        if (uid.size() % 2) uid += '\0';
        const std::uint8_t head[8] = {0, 0, 0x00, 0x10, static_cast<std::uint8_t>(uid.size()), 0, 0, 0};
        out.insert(out.end(), head, head + 8);
        out.insert(out.end(), uid.begin(), uid.end());
    }
    return out;
}

}  // namespace

FakeScp::FakeScp(ScpScript script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
        throw std::runtime_error("fake SCP cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeScp::~FakeScp() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

bool FakeScp::wait_for_messages(int count) {
    std::unique_lock lock(arrived_mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return messages_arrived_ >= count; });
}

const ScpRecord& FakeScp::finish() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return record_;
}

void FakeScp::serve() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1 || !(p.revents & POLLIN)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++record_.associations;
        record_.released = false;
        record_.aborted = false;
        if (record_.associations >= script_.associations) {
            // A peer that stops: nothing listens any more.
            ::close(std::exchange(listener_, -1));
            handle(fd);
            return;
        }
        handle(fd);
    }
}

// A US element (0000,element) of a request command set; 0 when missing.
static std::uint16_t command_value(const std::vector<std::uint8_t>& c, std::uint16_t element) {
    for (std::size_t i = 0; i + 8 <= c.size();) {
        const std::uint16_t el = static_cast<std::uint16_t>(c[i + 2] | (c[i + 3] << 8));
        const std::uint32_t len = c[i + 4] | (c[i + 5] << 8) | (c[i + 6] << 16) | (std::uint32_t(c[i + 7]) << 24);
        if (el == element && len == 2 && i + 10 <= c.size()) {
            return static_cast<std::uint16_t>(c[i + 8] | (c[i + 9] << 8));
        }
        i += 8 + len;
    }
    return 0;
}

void FakeScp::handle(int fd) {
    const auto done = [&] { ::close(fd); };

    auto first = read_pdu(fd);
    const auto* rq = first ? std::get_if<dicom::AssociateRq>(&*first) : nullptr;
    if (!rq) return done();
    record_.request = *rq;
    switch (script_.negotiation) {
        case Negotiation::reject: write_bytes(fd, dicom::encode(dicom::AssociateRj{1, 1, 3})); return done();
        case Negotiation::abort: write_bytes(fd, dicom::encode(dicom::Abort{2, 0})); return done();
        case Negotiation::silence: {
            std::uint8_t b;
            (void)::read(fd, &b, 1);  // until the client gives up
            return done();
        }
        case Negotiation::accept: break;
    }
    dicom::AssociateAc ac;
    ac.max_length = script_.max_length;
    for (const auto& pc : rq->contexts) {
        const auto chosen = script_.choose(pc.abstract_syntax, pc.transfer_syntaxes);
        ac.contexts.push_back({pc.id, static_cast<std::uint8_t>(chosen ? 0 : 3), chosen.value_or(pc.transfer_syntaxes.front())});
    }
    write_bytes(fd, dicom::encode(ac));

    std::vector<std::uint8_t> data;
    std::uint16_t id = 0;
    std::uint16_t rsp = 0x8001;  // the response's Command Field
    std::optional<std::vector<std::uint8_t>> held;  // a late response
    for (;;) {
        auto pdu = read_pdu(fd);
        if (!pdu) return done();
        if (std::holds_alternative<dicom::ReleaseRq>(*pdu)) {
            record_.released = true;
            if (script_.trickle_release > 0) {
                // A P-DATA-TF of trickle_release bytes in all, its body zeros.
                const auto body = static_cast<std::uint32_t>(std::max(script_.trickle_release, 6) - 6);
                std::vector<std::uint8_t> answer{0x04, 0x00, static_cast<std::uint8_t>(body >> 24),
                                                 static_cast<std::uint8_t>(body >> 16),
                                                 static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
                answer.resize(6 + body, 0);
                for (std::size_t i = 0; i < answer.size(); ++i) {
                    write_bytes(fd, {answer[i]});
                    if (i + 1 == answer.size()) break;  // complete: what the client does now is no leaving early
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 1000) == 1) {
                        // The client's A-ABORT or its close: it left mid-answer.
                        record_.left_while_trickling = true;
                        break;
                    }
                }
                continue;  // and see what the client does next
            }
            if (!script_.answer_release) continue;  // and see what the client does next
            write_bytes(fd, dicom::encode(dicom::ReleaseRp{}));
            return done();
        }
        if (std::holds_alternative<dicom::Abort>(*pdu)) {
            record_.aborted = true;
            return done();
        }
        const auto* pdata = std::get_if<dicom::PDataTf>(&*pdu);
        if (!pdata) return done();
        bool complete = false;
        std::uint8_t context = 1;
        for (const auto& pdv : pdata->pdvs) {
            context = pdv.context_id;
            if (pdv.control & 0x01) {
                if (++commands_ == script_.close_at_command) {
                    // The close goes out first; what the client sends after it is refused.
                    ::shutdown(fd, SHUT_WR);
                    return done();
                }
                record_.commands.push_back(pdv.data);
                id = command_value(pdv.data, 0x0110);
                rsp = static_cast<std::uint16_t>(command_value(pdv.data, 0x0100) | 0x8000);
                // C-ECHO-RQ carries no data set: (0000,0800) = 0x0101 ends the message.
                const auto& c = pdv.data;
                for (std::size_t i = 0; i + 10 <= c.size();) {
                    const std::uint16_t el = static_cast<std::uint16_t>(c[i + 2] | (c[i + 3] << 8));
                    const std::uint32_t len = c[i + 4] | (c[i + 5] << 8) | (c[i + 6] << 16) | (std::uint32_t(c[i + 7]) << 24);
                    if (el == 0x0800 && len == 2 && c[i + 8] == 0x01 && c[i + 9] == 0x01) complete = true;
                    i += 8 + len;
                }
            } else {
                record_.data_fragment_sizes.push_back(pdv.data.size());
                record_.data_fragment_controls.push_back(pdv.control);
                data.insert(data.end(), pdv.data.begin(), pdv.data.end());
                if (pdv.control & 0x02) {
                    record_.data_sets.push_back(std::move(data));
                    data.clear();
                    complete = true;
                }
            }
        }
        if (!complete) continue;
        {
            std::lock_guard lock(arrived_mutex_);
            ++messages_arrived_;
        }
        arrived_.notify_all();
        const ScpAnswer a = script_.answer(++message_);
        const auto reply = [&](std::vector<std::uint8_t> command) {
            write_bytes(fd, dicom::encode(dicom::PDataTf{{{context, 0x03, std::move(command)}}}));
        };
        if (held && a.reply != Reply::late) {
            reply(*held);
            held.reset();
        }
        switch (a.reply) {
            case Reply::status: reply(response(a.status, id, rsp)); break;
            case Reply::no_status: reply(response(std::nullopt, id, rsp)); break;
            case Reply::twice:
                reply(response(a.status, id, rsp));
                reply(response(a.status, id, rsp));
                break;
            case Reply::late: held = response(a.status, id, rsp); break;
            case Reply::foreign: reply(response(0x0000, static_cast<std::uint16_t>(id + 100), rsp)); break;
            case Reply::not_a_store: reply(response(0x0000, id, 0x8030)); break;
            case Reply::other_instance: reply(response(0x0000, id, rsp, "1.2.3.4.5")); break;
            case Reply::undecodable:
                write_bytes(fd, dicom::encode(dicom::PDataTf{{{context, 0x03, {0x00, 0x00, 0x09}},
                                                              {context, 0x03, response(0, id, rsp)}}}));
                break;
            case Reply::abort: write_bytes(fd, dicom::encode(dicom::Abort{2, 0})); return done();
            case Reply::then_abort: {
                // One write: the abort is there before the client reads the response.
                auto bytes = dicom::encode(dicom::PDataTf{{{context, 0x03, response(a.status, id, rsp)}}});
                const auto abort = dicom::encode(dicom::Abort{2, 0});
                bytes.insert(bytes.end(), abort.begin(), abort.end());
                write_bytes(fd, bytes);
                return done();
            }
            case Reply::in_data_pdv:
                write_bytes(fd, dicom::encode(dicom::PDataTf{{{context, 0x02, response(0x0000, id, rsp)}}}));
                reply(response(a.status, id, rsp));
                break;
            case Reply::empty_fragments: {
                const auto empty = dicom::encode(dicom::PDataTf{{{context, 0x01, {}}}});
                while (::send(fd, empty.data(), empty.size(), MSG_NOSIGNAL) > 0) {
                }
                return done();
            }
            case Reply::oversized: {
                write_bytes(fd, {0x04, 0x00, 0x00, 0x01, 0x86, 0xA0});
                std::uint8_t b;
                while (::read(fd, &b, 1) > 0) {
                }
                return done();
            }
            case Reply::hold: break;
            case Reply::silence: {
                std::uint8_t b;
                while (::read(fd, &b, 1) > 0) {
                }
                return done();
            }
        }
    }
}

}  // namespace qz::test
