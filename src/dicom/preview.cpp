/*
 * Turns the first frame of a DICOM file into a small PNG, given back as base64. dicom_preview
 * checks the requested size first. It then reads the transfer syntax from the start of the file to
 * learn whether the file must be loaded whole, and refuses a file that is too large for that. Next
 * it parses the file and refuses a frame whose header-claimed size is over the limit. JPEG 2000
 * pixel data is decoded in memory before a DicomImage renders, windows and scales the frame.
 * encode_png writes the PNG by hand: unfiltered rows, deflated by zlib, framed as IHDR, IDAT and
 * IEND chunks through put32 and chunk.
 */
#include "dicom/preview.hpp"

#include "common/base64.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicom_file.hpp"
#include "dicom/element_reader.hpp"
#include "dicom/jpeg2000.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimage/diregist.h>  // colour images
#include <dcmtk/dcmimgle/dcmimage.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace qz::dicom {
namespace {

// Appends n as four bytes, most significant first, the byte order PNG uses for lengths, sizes and
// CRCs.
void put32(std::string& out, std::uint32_t n) {
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
}

// The length field counts the data alone, while the CRC covers the type and the data: start marks
// where the type begins, so the checksum skips the length. For IEND the length is 0 and the CRC
// covers "IEND" only.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put32(out, static_cast<std::uint32_t>(crc));
}

// Rounds up to whole MiB, so any nonzero size shows at least "1 MB", and 256 MiB plus one byte
// shows "257 MB".
std::string size_text(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / (1 << 20);
    return std::to_string(static_cast<std::uint64_t>(std::ceil(mb))) + " MB";
}

}  // namespace

std::string encode_png(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int channels) {
    // Each sample is one byte, so a row is width times channels bytes: an RGB row 100 pixels wide
    // is 300 bytes, and 301 in raw with its filter byte.
    const std::size_t row = static_cast<std::size_t>(width) * channels;
    std::string raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(pixels + y * row), row);
    }
    // compressBound gives deflate's worst-case size so the buffer cannot be too small; compress2
    // then sets packed_size to the real length, and the string is cut to it.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    packed.resize(packed_size);

    std::string png("\x89PNG\r\n\x1A\n", 8);
    std::string header;
    put32(header, width);
    put32(header, height);
    header += '\x08';                                 // bits per sample
    // Colour type 2 is RGB and 0 is grey; any channel count other than 3 is written as grey.
    header += static_cast<char>(channels == 3 ? 2 : 0);  // RGB or grey
    header.append(3, '\0');                           // deflate, no filter choice, not interlaced
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

std::expected<DicomPreview, std::string> dicom_preview(const std::string& path, std::uint32_t size) {
    if (size == 0 || size > kLargestPreviewSize) {
        return std::unexpected("preview size must be 1 to " + std::to_string(kLargestPreviewSize) + " pixels");
    }
    setup_dcmtk();
    const auto info = platform::file_info(platform::path_from_utf8(path));
    if (!info) return std::unexpected(info.error().text());

    // The syntax from the meta information first: a file that must be read
    // whole is refused by its size before any of it is parsed.
    bool whole = false;
    {
        // The handle lives only inside this block, so it is closed again before parse_dicom_file
        // reads the file.
        auto opened = platform::File::open(platform::path_from_utf8(path));
        if (!opened) return std::unexpected(opened.error().text());
        detail::ByteSource source(*opened, info->size, 4096);
        const auto start = detail::read_start(source);
        if (!start) return std::unexpected(start.error());
        whole = start->deflated || (start->transfer_syntax && is_jpeg2000(*start->transfer_syntax));
    }
    if (whole && info->size > kLargestWholeRead) {
        return std::unexpected("the file is too large for a preview (" + size_text(info->size) + ", at most " +
                               size_text(kLargestWholeRead) + " in this format)");
    }

    // Values above a few KiB stay on disk until asked for: the image
    // reads its first frame alone.
    auto file = parse_dicom_file(path);
    if (!file) return std::unexpected(file.error());
    DcmDataset& data = *(*file)->getDataset();
    if (!data.tagExists(DCM_PixelData)) return std::unexpected(std::string("the file holds no image"));
    {
        Uint16 rows = 0, columns = 0, samples = 1, bits = 8;
        (void)data.findAndGetUint16(DCM_Rows, rows);
        (void)data.findAndGetUint16(DCM_Columns, columns);
        (void)data.findAndGetUint16(DCM_SamplesPerPixel, samples);
        (void)data.findAndGetUint16(DCM_BitsAllocated, bits);
        // Bytes per sample are rounded up from the bits allocated, and both factors are at least
        // 1. A 512 x 512 frame with one sample of 16 bits claims 524288 bytes. With Rows or
        // Columns missing, the product is 0 and passes this check.
        const std::uint64_t frame = std::uint64_t(rows) * columns * std::max<Uint16>(samples, 1) *
                                    std::max(1, (bits + 7) / 8);
        if (frame > kLargestPreviewFrame) {
            return std::unexpected("the image is too large for a preview (" + size_text(frame) + " a frame, at most " +
                                   size_text(kLargestPreviewFrame) + ")");
        }
    }
    // What is read whole is decoded in memory; the rest frame by frame.
    E_TransferSyntax syntax = EXS_Unknown;
    // Lets DCMTK read only the pixel data the frame needs. After loadAllDataIntoMemory everything
    // is already in memory, so the flag is cleared.
    unsigned long flags = CIF_UsePartialAccessToPixelData;
    if (whole) {
        if (data.loadAllDataIntoMemory().bad()) return std::unexpected(std::string("the image cannot be read"));
        flags = 0;
    }
    if (is_jpeg2000(DcmXfer(data.getOriginalXfer()).getXferID())) {
        if (auto decoded = decode_jpeg2000(data); !decoded) return std::unexpected(decoded.error());
        // Once decode_jpeg2000 succeeds, the image is opened as Explicit VR Little Endian instead
        // of the file's original syntax.
        syntax = EXS_LittleEndianExplicit;
    }

    // Frame 0 only, one frame: the preview never decodes the frames after the first.
    DicomImage image(file->get(), syntax, flags, 0, 1);
    if (image.getStatus() != EIS_Normal) {
        const std::string logged = take_dcmtk_error();
        return std::unexpected("the image cannot be rendered: " +
                               (logged.empty() ? std::string(DicomImage::getString(image.getStatus())) : logged));
    }
    if (image.isMonochrome()) {
        // The file's own window, else the frame's range.
        if (image.getWindowCount() == 0 || !image.setWindow(0)) image.setMinMaxWindow();
    }
    const unsigned long width = image.getWidth();
    const unsigned long height = image.getHeight();
    if (width == 0 || height == 0) return std::unexpected(std::string("the image has no pixels"));
    // The scale never exceeds 1, so smaller images keep their size. At size 128, a 512 x 256 image
    // gets 0.25 and becomes 128 x 64. A 2000 x 3 image gets 0.064, so its 3 rows round to 0, which
    // the max raises to 1.
    const double scale = std::min(1.0, static_cast<double>(size) / static_cast<double>(std::max(width, height)));
    const auto to_width = std::max(1UL, static_cast<unsigned long>(std::lround(static_cast<double>(width) * scale)));
    const auto to_height = std::max(1UL, static_cast<unsigned long>(std::lround(static_cast<double>(height) * scale)));
    std::unique_ptr<DicomImage> scaled;
    DicomImage* shown = &image;
    // A scaled copy is made only when a dimension changes. scaled owns that copy, and shown points
    // at whichever image is rendered.
    if (to_width != width || to_height != height) {
        scaled.reset(image.createScaledImage(to_width, to_height, 1 /* interpolate */, 0));
        if (!scaled || scaled->getStatus() != EIS_Normal) return std::unexpected(std::string("the image cannot be scaled"));
        shown = scaled.get();
    }
    const int channels = shown->isMonochrome() ? 1 : 3;
    // Asks for 8 bits per sample from frame 0, with colour samples interleaved pixel by pixel, the
    // row layout encode_png expects.
    const auto* pixels = static_cast<const std::uint8_t*>(shown->getOutputData(8, 0, 0));
    if (!pixels) {
        const std::string logged = take_dcmtk_error();
        return std::unexpected("the image cannot be rendered" + (logged.empty() ? std::string() : ": " + logged));
    }
    return DicomPreview{common::base64(encode_png(pixels, static_cast<std::uint32_t>(to_width),
                                                  static_cast<std::uint32_t>(to_height), channels))};
}

}  // namespace qz::dicom
