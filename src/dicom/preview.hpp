// A small picture of one image of a DICOM file, for the list of a medium:
// the first frame in its default window, scaled down, as PNG.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace qz::dicom {

struct DicomPreview {
    std::string png;  // base64

    bool operator==(const DicomPreview&) const = default;
};

// The picture's longer edge when none is asked for, and the largest one given.
inline constexpr std::uint32_t kDefaultPreviewSize = 128;
inline constexpr std::uint32_t kLargestPreviewSize = 1024;
// A file whose first frame cannot be read alone (JPEG 2000, a deflated
// data set) is read whole: one larger than this is refused.
inline constexpr std::uint64_t kLargestWholeRead = 256ull << 20;
// The largest first frame decoded for a preview (rows x columns x samples x
// bytes a sample, as the header claims): far above any image a medium's
// list shows, and far below what two previews at once could cost the
// program. A compressed frame's header may claim gigabytes in a file of a
// few KiB; a larger claim is refused before anything is decoded.
inline constexpr std::uint64_t kLargestPreviewFrame = 256ull << 20;

// Renders the first frame of the image in `path` with the file's own VOI
// window (its first), else the frame's minimum to maximum, scaled down so
// that its longer edge is at most `size` pixels (a smaller image keeps its
// size): grey for monochrome images, RGB for colour. Uncompressed, RLE,
// JPEG and JPEG-LS images are read up to their first frame; JPEG 2000 and
// deflated files whole, up to kLargestWholeRead; a first frame larger than
// kLargestPreviewFrame is not decoded. Fails with a text: the
// file cannot be read, holds no image, is too large, or its image cannot
// be decoded.
[[nodiscard]] std::expected<DicomPreview, std::string> dicom_preview(const std::string& path, std::uint32_t size);

// A PNG of 8-bit samples, grey (`channels` 1) or RGB (3), row by row.
[[nodiscard]] std::string encode_png(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                     int channels);

}  // namespace qz::dicom

template <>
struct qz::json::RecordTraits<qz::dicom::DicomPreview> {
    using E = qz::dicom::DicomPreview;
    static constexpr std::string_view name = "DicomPreview";
    static constexpr auto fields = std::tuple{field("png", &E::png)};
};
