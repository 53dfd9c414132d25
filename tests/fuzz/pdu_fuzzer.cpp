// libFuzzer target for PDU decoding: the first byte is the PDU type, the
// rest its variable part, as receive_pdu hands them over. Whatever decodes is
// encoded again, and a response is read from every P-DATA-TF.
#include "dicom/dimse.hpp"
#include "dicom/pdu.hpp"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > qz::dicom::kOwnMaxLength + 1) return 0;
    const std::vector<std::uint8_t> body(data + 1, data + size);
    auto pdu = qz::dicom::decode(data[0], body);
    if (!pdu) return 0;
    (void)qz::dicom::describe(*pdu);
    (void)qz::dicom::encode(*pdu);
    if (const auto* p = std::get_if<qz::dicom::PDataTf>(&*pdu)) (void)qz::dicom::response_status(*p);
    return 0;
}
