#include "dicom/verification.hpp"

#include "dicom/dimse.hpp"

namespace qz::dicom {
namespace {

constexpr std::uint16_t kEchoMessageId = 1;

}  // namespace

std::expected<DicomEchoResult, std::string> dicom_echo(const DicomEchoRequest& request, Timeouts timeouts) {
    const std::string address = request.host + ":" + std::to_string(request.port);
    const auto settings =
        make_settings(request.aet, request.localAet,
                      {{kVerificationSopClass, {kExplicitVrLittleEndian, kImplicitVrLittleEndian}}}, timeouts);
    auto association = open_association(address, settings);
    if (!association) {
        return DicomEchoResult{false, "Verbindung zu " + address + " fehlgeschlagen: " + association.error()};
    }
    const std::uint8_t context = association->accepted_contexts().front().id;
    const auto command = encode_command({
        {0x0002, std::string(kVerificationSopClass)},
        {0x0100, kCEchoRq},
        {0x0110, kEchoMessageId},
        {0x0800, std::uint16_t{0x0101}},  // no data set follows
    });
    if (auto sent = association->send_command(context, command); !sent) {
        association->abort();
        return DicomEchoResult{false, "C-ECHO-RQ senden fehlgeschlagen: " + sent.error()};
    }
    auto answer = association->receive_pdu();
    if (!answer) {
        association->abort();
        return DicomEchoResult{false, "C-ECHO-RSP empfangen fehlgeschlagen: " + answer.error()};
    }
    association->release();

    const auto* pdata = std::get_if<PDataTf>(&*answer);
    if (!pdata) return DicomEchoResult{false, "Unerwartete DICOM-Antwort"};
    // Only a C-ECHO-RSP to this request counts.
    const auto response = pdata->pdvs.empty() ? std::nullopt : decode_response(pdata->pdvs.front().data);
    if (!response || response->command_field != kCEchoRsp || response->responded_id != kEchoMessageId) {
        return DicomEchoResult{false, "Ungültige C-ECHO-Antwort"};
    }
    const auto status = std::optional<std::uint16_t>(response->status);
    if (*status == 0x0000) return DicomEchoResult{true, "C-ECHO erfolgreich"};
    return DicomEchoResult{false, "C-ECHO fehlgeschlagen (Status " + status_text(*status) + ")"};
}

}  // namespace qz::dicom
