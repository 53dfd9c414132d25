#include "dicom/file_checks.hpp"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <algorithm>
#include <cstdio>

namespace qz::dicom {
namespace {

// The longest UID the wire carries (the UI value representation).
constexpr std::size_t kMaxUidLength = 64;
constexpr std::size_t kShownLength = 80;

// How many times larger than its compressed bytes a decoded image may be.
// Real images, lossless or lossy, stay far below this; only a nearly blank
// image coded with JPEG 2000 or JPEG-LS comes close, and small ones of those
// pass under kAlwaysDecodable.
constexpr std::uint64_t kMaxCompressionRatio = 1000;
// A claim this small is decoded whatever the compressed size: a blank image
// may compress to a few bytes, and this is little beside what sending a
// file costs anyway.
constexpr std::uint64_t kAlwaysDecodable = std::uint64_t{16} << 20;

}  // namespace

std::optional<std::string> uid_problem(std::string_view uid) {
    if (uid.size() > kMaxUidLength) {
        return "länger als " + std::to_string(kMaxUidLength) + " Zeichen (" + std::to_string(uid.size()) + ")";
    }
    if (!std::ranges::all_of(uid, [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return std::string("enthält andere Zeichen als Ziffern und Punkte");
    }
    for (std::size_t at = 0;;) {
        const std::size_t dot = std::min(uid.find('.', at), uid.size());
        const std::string_view component = uid.substr(at, dot - at);
        if (component.empty()) return std::string("enthält eine leere Komponente");
        if (dot == uid.size()) return std::nullopt;
        at = dot + 1;
    }
}

std::string shown_uid(std::string_view uid) {
    std::string out;
    for (const char c : uid.substr(0, kShownLength)) {
        if (c >= 0x20 && c < 0x7F) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    if (uid.size() > kShownLength) out += "…";
    return out;
}

std::expected<void, std::string> check_decoded_size(DcmDataset& data, std::uint64_t limit) {
    DcmElement* element = nullptr;
    if (data.findAndGetElement(DCM_PixelData, element).bad() || !element) return {};
    DcmPixelSequence* sequence = nullptr;
    if (static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(data.getOriginalXfer(), nullptr, sequence)
            .bad() ||
        !sequence) {
        return {};
    }
    std::uint64_t compressed = 0;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmPixelItem* item = nullptr;
        if (sequence->getItem(item, i).good() && item) compressed += item->getLength();
    }
    Uint16 rows = 0, columns = 0, samples = 1, allocated = 0;
    Sint32 frames = 1;
    (void)data.findAndGetUint16(DCM_Rows, rows);
    (void)data.findAndGetUint16(DCM_Columns, columns);
    (void)data.findAndGetUint16(DCM_SamplesPerPixel, samples);
    (void)data.findAndGetUint16(DCM_BitsAllocated, allocated);
    if (data.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
    // At most 2^16 * 2^16 * 2^16 * 2^16 * 2^31 bits: no overflow in 128 bits.
    const unsigned __int128 bits = static_cast<unsigned __int128>(rows) * columns * std::max<Uint16>(samples, 1) *
                                   std::max<Uint16>(allocated, 8) * static_cast<std::uint32_t>(frames);
    const unsigned __int128 claimed = (bits + 7) / 8;
    const std::string what = std::to_string(columns) + " x " + std::to_string(rows) + ", " + std::to_string(frames) +
                             (frames == 1 ? " frame" : " frames");
    const auto shown = [](unsigned __int128 n) {
        return n > UINT64_MAX ? std::string("more than 2^64") : std::to_string(static_cast<std::uint64_t>(n));
    };
    if (claimed > kAlwaysDecodable && claimed > static_cast<unsigned __int128>(compressed) * kMaxCompressionRatio) {
        return std::unexpected("the header claims " + shown(claimed) + " bytes of pixel data (" + what + ") for " +
                               std::to_string(compressed) + " bytes of compressed data");
    }
    if (claimed > limit) {
        return std::unexpected("the header claims " + shown(claimed) + " bytes of pixel data (" + what +
                               "), more than the " + std::to_string(limit) +
                               " bytes a file is decoded to at most");
    }
    return {};
}

}  // namespace qz::dicom
