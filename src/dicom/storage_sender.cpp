#include "dicom/storage_sender.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "dicom/dimse.hpp"
#include "dicom/verification.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/oflog/oflog.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qz::dicom {
namespace {

// Every standard transfer syntax lies under this root; private ones do not.
constexpr std::string_view kStandardTransferSyntaxRoot = "1.2.840.10008.1.2";

struct PreparedFile {
    std::string path;
    std::string sop_class;
    std::string sop_instance;
    std::string transfer_syntax;
};

void register_codecs() {
    static const bool once = [] {
        OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
        DJDecoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
        DcmRLEEncoderRegistration::registerCodecs();
        return true;
    }();
    (void)once;
}

std::string strip_nul(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Where the data set starts: after the preamble, "DICM" and the meta group.
std::expected<std::size_t, std::string> data_set_offset(std::string_view file) {
    std::size_t pos = 0;
    if (file.size() >= 132 && file.compare(128, 4, "DICM") == 0) {
        pos = 132;
    } else if (file.size() >= 4 && file.compare(0, 4, "DICM") == 0) {
        pos = 4;
    } else {
        return std::unexpected(std::string("not a DICOM file (no DICM marker)"));
    }
    const auto u16 = [&](std::size_t at) -> std::uint16_t {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(file[at]) | (static_cast<std::uint8_t>(file[at + 1]) << 8));
    };
    while (file.size() - pos >= 8 && u16(pos) == 0x0002) {
        const std::string_view vr(file.data() + pos + 4, 2);
        const bool long_form = vr == "OB" || vr == "OW" || vr == "OF" || vr == "SQ" || vr == "UT" || vr == "UN" ||
                               vr == "UC" || vr == "UR" || vr == "OD" || vr == "OL" || vr == "OV" || vr == "SV" ||
                               vr == "UV";
        std::uint64_t length = 0;
        std::size_t header = 8;
        if (long_form) {
            if (file.size() - pos < 12) return std::unexpected(std::string("damaged file meta information"));
            length = u16(pos + 8) | (static_cast<std::uint32_t>(u16(pos + 10)) << 16);
            header = 12;
        } else {
            length = u16(pos + 6);
        }
        if (length > file.size() - pos - header) return std::unexpected(std::string("damaged file meta information"));
        pos += header + static_cast<std::size_t>(length);
    }
    return pos;
}

std::expected<PreparedFile, std::string> prepare(const std::string& path) {
    {
        // The marker first: DCMTK would also take a bare data set.
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(os_error_text(errno ? errno : ENOENT));
        char head[132] = {};
        in.read(head, sizeof head);
        const auto got = in.gcount();
        const bool marked = (got >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) ||
                            (got >= 4 && std::memcmp(head, "DICM", 4) == 0);
        if (!marked) return std::unexpected(std::string("not a DICOM file (no DICM marker)"));
    }
    DcmFileFormat file;
    const OFCondition loaded =
        file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_metaOnly);
    if (loaded.bad()) return std::unexpected(std::string(loaded.text()));
    DcmMetaInfo* meta = file.getMetaInfo();
    OFString sop_class, sop_instance, syntax;
    if (meta->findAndGetOFStringArray(DCM_MediaStorageSOPClassUID, sop_class).bad() || sop_class.empty()) {
        return std::unexpected(std::string("missing Media Storage SOP Class UID in the file meta information"));
    }
    if (meta->findAndGetOFStringArray(DCM_MediaStorageSOPInstanceUID, sop_instance).bad() || sop_instance.empty()) {
        return std::unexpected(std::string("missing Media Storage SOP Instance UID in the file meta information"));
    }
    if (meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, syntax).bad() || syntax.empty()) {
        return std::unexpected(std::string("missing Transfer Syntax UID in the file meta information"));
    }
    return PreparedFile{path, strip_nul(sop_class.c_str()), strip_nul(sop_instance.c_str()),
                        strip_nul(syntax.c_str())};
}

// An encoded data set: `bytes` from `offset` on.
struct EncodedDataSet {
    std::string bytes;
    std::size_t offset = 0;

    [[nodiscard]] std::span<const std::uint8_t> view() const {
        return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).subspan(offset);
    }
};

// The data set in the accepted transfer syntax. Its own syntax goes out as
// stored; another is reached by decompressing, or by lossless compression,
// never by lossy compression.
std::expected<EncodedDataSet, std::string> encode_data_set(const PreparedFile& f, const std::string& target_uid) {
    if (target_uid == f.transfer_syntax) {
        auto bytes = read_whole_file(f.path);
        if (!bytes) return std::unexpected(bytes.error());
        auto offset = data_set_offset(*bytes);
        if (!offset) return std::unexpected(offset.error());
        return EncodedDataSet{std::move(*bytes), *offset};
    }
    const DcmXfer target(target_uid.c_str());
    const std::string conversion = "cannot convert from " + f.transfer_syntax + " to " + target_uid;
    if (target.getXfer() == EXS_Unknown) return std::unexpected(conversion + ": no encoder for the target syntax");
    if (target.isEncapsulated() && target.isLossy()) {
        return std::unexpected(conversion + ": lossy compression is never applied");
    }
    DcmFileFormat file;
    if (const OFCondition loaded = file.loadFile(f.path.c_str()); loaded.bad()) {
        return std::unexpected(std::string(loaded.text()));
    }
    DcmDataset* data = file.getDataset();
    const OFCondition converted = data->chooseRepresentation(target.getXfer(), nullptr);
    if (converted.bad() || !data->canWriteXfer(target.getXfer())) {
        return std::unexpected(conversion + ": " + (converted.bad() ? converted.text() : "no codec available"));
    }
    std::string out;
    std::vector<Uint8> chunk(1 << 16);
    DcmOutputBufferStream stream(chunk.data(), static_cast<offile_off_t>(chunk.size()));
    data->transferInit();
    OFCondition status = EC_Normal;
    for (;;) {
        status = data->write(stream, target.getXfer(), EET_ExplicitLength, nullptr);
        void* piece = nullptr;
        offile_off_t length = 0;
        stream.flushBuffer(piece, length);
        out.append(static_cast<const char*>(piece), static_cast<std::size_t>(length));
        if (status != EC_StreamNotifyClient) break;
    }
    data->transferEnd();
    if (status.bad()) return std::unexpected(std::string(status.text()));
    return EncodedDataSet{std::move(out), 0};
}

}  // namespace

std::expected<DicomSendResult, std::string> dicom_send(const DicomSendRequest& request, Timeouts timeouts) {
    register_codecs();
    DicomSendResult result;
    const auto record = [&](std::string text) {
        result.errors.push_back(std::move(text));
        ++result.failed;
    };

    std::vector<PreparedFile> prepared;
    for (const auto& path : request.files) {
        auto file = prepare(path);
        if (file) {
            prepared.push_back(std::move(*file));
        } else {
            record(path + ": " + file.error());
        }
    }
    if (prepared.empty()) return result;

    std::vector<ProposedContext> contexts;
    for (const auto& f : prepared) {
        const bool seen = std::any_of(contexts.begin(), contexts.end(),
                                      [&](const auto& c) { return c.abstract_syntax == f.sop_class; });
        if (!seen) {
            contexts.push_back({f.sop_class, {f.transfer_syntax, kExplicitVrLittleEndian, kImplicitVrLittleEndian}});
        }
    }
    const std::string address = request.host + ":" + std::to_string(request.port);
    auto association =
        open_association(address, make_settings(request.aet, request.localAet, std::move(contexts), timeouts));
    if (!association) return std::unexpected("Verbindung zu " + address + " fehlgeschlagen: " + association.error());

    std::uint32_t message_id = 0;
    for (const auto& f : prepared) {
        ++message_id;
        const auto& accepted = association->accepted_contexts();
        const auto context = std::find_if(accepted.begin(), accepted.end(),
                                          [&](const auto& c) { return c.abstract_syntax == f.sop_class; });
        if (context == accepted.end()) {
            record(f.path + ": Keine Presentation Context ausgehandelt");
            continue;
        }
        if (!context->transfer_syntax.starts_with(kStandardTransferSyntaxRoot)) {
            record(f.path + ": Transfer Syntax nicht unterstützt: " + context->transfer_syntax);
            continue;
        }
        const auto command = encode_command({
            {0x0002, f.sop_class},
            {0x0100, std::uint16_t{0x0001}},  // C-STORE-RQ
            {0x0110, static_cast<std::uint16_t>(message_id)},
            {0x0700, std::uint16_t{0x0000}},  // medium priority
            {0x0800, std::uint16_t{0x0000}},  // a data set follows
            {0x1000, f.sop_instance},
        });
        auto data = encode_data_set(f, context->transfer_syntax);
        if (!data) {
            record(f.path + ": " + data.error());
            continue;
        }
        if (auto sent = association->send_command(context->id, command); !sent) {
            record(f.path + ": Senden fehlgeschlagen: " + sent.error());
            continue;
        }
        if (auto sent = association->send_data_set(context->id, data->view()); !sent) {
            record(f.path + ": Datenstrom fehlgeschlagen: " + sent.error());
            continue;
        }
        *data = {};
        auto answer = association->receive_pdu();
        if (!answer) {
            record(f.path + ": Antwort fehlgeschlagen: " + answer.error());
            continue;
        }
        const auto* pdata = std::get_if<PDataTf>(&*answer);
        if (!pdata) {
            record(f.path + ": Unerwartete Antwort");
            continue;
        }
        const std::uint16_t status = response_status(*pdata).value_or(kStatusUnreadable);
        if (status == 0x0000 || (status & 0xF000) == 0xB000) {
            ++result.sent;
        } else {
            record(f.path + ": C-STORE fehlgeschlagen (Status " + status_text(status) + ")");
        }
    }
    association->release();
    return result;
}

}  // namespace qz::dicom
