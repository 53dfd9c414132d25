#include "dicom/verification.hpp"
#include "support/dicom_peers.hpp"
#include "support/fake_scp.hpp"

#include <gtest/gtest.h>

namespace qz::dicom {
namespace {

using namespace std::chrono_literals;
using test::FakeScp;
using test::Negotiation;
using test::Reply;
using test::ScpAnswer;
using test::ScpScript;

// The program's own limits wherever a peer is expected to answer; short ones
// where a silent peer is waited out.
constexpr Timeouts kPatient = kVerificationTimeouts;
// Used only where the peer stays silent, so the read time-out ends the wait quickly.
constexpr Timeouts kWaitedOut{1s, 500ms, 500ms};

DicomEchoResult echo(std::uint16_t port, std::string aet = "ANY", std::optional<std::string> local = std::nullopt,
                     Timeouts timeouts = kPatient) {
    // The fourth field is the local title: nullopt and an empty string differ, as the request test
    // shows.
    auto r = dicom_echo({std::move(aet), "127.0.0.1", port, std::move(local)}, timeouts);
    // An error result fails the test, and the default result is returned so the caller's own
    // checks still run.
    EXPECT_TRUE(r) << r.error();
    return r.value_or(DicomEchoResult{});
}

TEST(Echo, RealStorescpAnswers) {
    test::StoreScp scp;
    EXPECT_EQ(echo(scp.port()), (DicomEchoResult{true, "C-ECHO erfolgreich"}));
}

TEST(Echo, RequestNamesTheTitlesAndProposesOneContext) {
    FakeScp scp(ScpScript{});
    EXPECT_TRUE(echo(scp.port(), "", std::nullopt).success);
    const auto& rq = scp.finish().request;
    // An absent calling title becomes "BRIDGE", and an empty called title becomes "ANY-SCP". Each
    // is padded with spaces to 16 characters.
    EXPECT_EQ(rq.calling_ae, "BRIDGE          ");
    EXPECT_EQ(rq.called_ae, "ANY-SCP         ");
    ASSERT_EQ(rq.contexts.size(), 1u);
    EXPECT_EQ(rq.contexts[0].id, 1);
    // The Verification SOP class is offered with explicit VR little endian first, then implicit VR
    // little endian.
    EXPECT_EQ(rq.contexts[0].abstract_syntax, "1.2.840.10008.1.1");
    EXPECT_EQ(rq.contexts[0].transfer_syntaxes, (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    // The same limit appears in the oversized case below, where a PDU of length 100000 is refused
    // against 16378.
    EXPECT_EQ(rq.max_length, 16378u);
    EXPECT_TRUE(scp.finish().released);

    FakeScp named(ScpScript{});
    EXPECT_TRUE(echo(named.port(), "PACS", "").success);
    EXPECT_EQ(named.finish().request.calling_ae, "                ");  // empty stays empty
    EXPECT_EQ(named.finish().request.called_ae, "PACS            ");
}

TEST(Echo, OutcomesInGerman) {
    // The peer accepts only implicit VR little endian, and the echo still succeeds.
    const auto implicit_only = [](const std::string&, const std::vector<std::string>&) {
        return std::optional<std::string>("1.2.840.10008.1.2");
    };
    struct Case {
        const char* name;
        ScpScript script;
        std::string message;
    };
    const Case cases[] = {
        {"implicit only", ScpScript{.choose = implicit_only}, "C-ECHO erfolgreich"},
        {"status 0110", ScpScript{.answer = [](int) { return ScpAnswer{Reply::status, 0x0110}; }},
         "C-ECHO fehlgeschlagen (Status 0110H)"},
        {"warning", ScpScript{.answer = [](int) { return ScpAnswer{Reply::status, 0xB000}; }},
         "C-ECHO fehlgeschlagen (Status B000H)"},
        {"no status", ScpScript{.answer = [](int) { return ScpAnswer{Reply::no_status}; }},
         "C-ECHO fehlgeschlagen (Status FFFFH)"},
        {"undecodable", ScpScript{.answer = [](int) { return ScpAnswer{Reply::undecodable}; }},
         "Ungültige C-ECHO-Antwort"},
        // A success that answers another message is no answer to this one.
        {"reply to another message", ScpScript{.answer = [](int) { return ScpAnswer{Reply::foreign}; }},
         "Ungültige C-ECHO-Antwort"},
        {"abort answer", ScpScript{.answer = [](int) { return ScpAnswer{Reply::abort}; }}, "Unerwartete DICOM-Antwort"},
        {"silence", ScpScript{.answer = [](int) { return ScpAnswer{Reply::silence}; }},
         "C-ECHO-RSP empfangen fehlgeschlagen: failed to receive pdu: read timed out"},
        // Refused from its header alone: the body never comes, and no time-out is needed.
        {"oversized", ScpScript{.answer = [](int) { return ScpAnswer{Reply::oversized}; }},
         "C-ECHO-RSP empfangen fehlgeschlagen: failed to receive pdu: PDU length 100000 exceeds the maximum length "
         "16378"},
    };
    for (const auto& c : cases) {
        FakeScp scp(c.script);
        // Only the silence case needs the short limits. Every other peer answers or fails at once.
        const auto r = echo(scp.port(), "ANY", std::nullopt, c.name == std::string("silence") ? kWaitedOut : kPatient);
        EXPECT_EQ(r.message, c.message) << c.name;
        // Success holds only for the success text, so a warning status such as B000 counts as a
        // failure.
        EXPECT_EQ(r.success, c.message == "C-ECHO erfolgreich") << c.name;
    }
}

TEST(Echo, NegotiationFailures) {
    // Every negotiation or connection failure carries this prefix with the host and port.
    const auto address = [](std::uint16_t port) { return "Verbindung zu 127.0.0.1:" + std::to_string(port) + " fehlgeschlagen: "; };
    {
        FakeScp scp(ScpScript{.negotiation = Negotiation::reject});
        EXPECT_EQ(echo(scp.port()).message,
                  address(scp.port()) + "association rejected permanently by the service user: calling AE title not recognized");
    }
    {
        FakeScp scp(ScpScript{.negotiation = Negotiation::abort});
        EXPECT_EQ(echo(scp.port()).message, address(scp.port()) + "association aborted");
    }
    {
        FakeScp scp(ScpScript{.choose = [](const std::string&, const std::vector<std::string>&) {
            return std::optional<std::string>();
        }});
        EXPECT_EQ(echo(scp.port()).message, address(scp.port()) + "no presentation contexts accepted by the server");
    }
    {
        FakeScp scp(ScpScript{.negotiation = Negotiation::silence});
        EXPECT_EQ(echo(scp.port(), "ANY", std::nullopt, kWaitedOut).message, address(scp.port()) + "failed to receive pdu: read timed out");
    }
    // Nothing is expected to listen on this port, so the connection is refused.
    const std::uint16_t closed = test::free_port();
    EXPECT_EQ(echo(closed).message, address(closed) + "could not connect to server");
    // A failed lookup is still a value with a message, so the result is read without checking for
    // an error.
    const auto unresolvable = dicom_echo({"ANY", "no such host", 104, std::nullopt}, kPatient);
    EXPECT_EQ(unresolvable->message, "Verbindung zu no such host:104 fehlgeschlagen: could not convert to sockeDUt address");
}

}  // namespace
}  // namespace qz::dicom
