/*
 * Checks that a DICOM node answers by opening an association to host:port that proposes only the
 * verification SOP class, with explicit and implicit VR little endian. It then sends one
 * C-ECHO-RQ, waits for one PDU and ends the association before judging the reply. Network,
 * protocol and status failures come back as a result with success false and a readable message. A
 * stop request during any wait is the only case that becomes the error branch.
 */
#include "dicom/verification.hpp"

#include "dicom/dimse.hpp"
#include "dicom/uids.hpp"

namespace qz::dicom {
namespace {

constexpr std::uint16_t kEchoMessageId = 1;
// The command's failure when it was stopped (the window closing).
constexpr std::string_view kEchoStopped = "abgebrochen";

}  // namespace

std::expected<DicomEchoResult, std::string> dicom_echo(const DicomEchoRequest& request, Timeouts timeouts,
                                                       const common::Job& job) {
    const std::string address = request.host + ":" + std::to_string(request.port);
    const auto settings =
        make_settings(request.aet, request.local_aet,
                      {{kVerificationSopClass, {kExplicitVrLittleEndian, kImplicitVrLittleEndian}}}, timeouts);
    auto association = open_association(address, settings, job.stop_token());
    // A stop while connecting fails the whole command; any other connection failure is reported in
    // the result below.
    if (!association && association.error().kind == Failure::Kind::stopped) return std::unexpected(std::string(kEchoStopped));
    if (!association) {
        return DicomEchoResult{false, "Verbindung zu " + address + " fehlgeschlagen: " + association.error().text};
    }
    // Only the verification class was proposed, so the command goes on the first accepted
    // presentation context.
    const std::uint8_t context = association->accepted_contexts().front().id;
    const auto command = encode_command({
        {command::kAffectedSopClassUid, std::string(kVerificationSopClass)},
        {command::kCommandField, kCEchoRq},
        {command::kMessageId, kEchoMessageId},
        {command::kCommandDataSetType, kNoDataSet},
    });
    if (auto sent = association->send_command(context, command); !sent) {
        // The association is aborted before the stop case is checked, so a stop during sending
        // also tears it down.
        association->abort();
        if (sent.error().kind == Failure::Kind::stopped) return std::unexpected(std::string(kEchoStopped));
        return DicomEchoResult{false, "C-ECHO-RQ senden fehlgeschlagen: " + sent.error().text};
    }
    auto answer = association->receive_pdu();
    if (!answer && answer.error().kind == Failure::Kind::stopped) {
        // A stop while waiting for the answer ends the association with a release rather than an
        // abort.
        association->release();
        return std::unexpected(std::string(kEchoStopped));
    }
    if (!answer) {
        association->abort();
        return DicomEchoResult{false, "C-ECHO-RSP empfangen fehlgeschlagen: " + answer.error().text};
    }
    // The association is released before decoding, so an answer that is unexpected or invalid
    // still ends it in an orderly way.
    association->release();

    const auto* pdata = std::get_if<PDataTf>(&*answer);
    if (!pdata) return DicomEchoResult{false, "Unerwartete DICOM-Antwort"};
    // Only a C-ECHO-RSP to this request counts.
    const auto response = pdata->pdvs.empty() ? std::nullopt : decode_response(pdata->pdvs.front().data);
    // With message id 1 sent, a reply whose responded id is not 1, or that is not a C-ECHO-RSP,
    // counts as invalid.
    if (!response || response->command_field != kCEchoRsp || response->responded_id != kEchoMessageId) {
        return DicomEchoResult{false, "Ungültige C-ECHO-Antwort"};
    }
    if (response->status == kStatusSuccess) return DicomEchoResult{true, "C-ECHO erfolgreich"};
    return DicomEchoResult{false, "C-ECHO fehlgeschlagen (Status " + status_text(response->status) + ")"};
}

}  // namespace qz::dicom
