// JPEG 2000 pixel data decoded with OpenJPEG, so that a JPEG 2000 image can
// go to a node that takes uncompressed images only. Decoding adds no loss.
#pragma once

#include <expected>
#include <string>
#include <string_view>

class DcmDataset;

namespace qz::dicom {

// The JPEG 2000 and High-Throughput JPEG 2000 transfer syntaxes.
[[nodiscard]] bool is_jpeg2000(std::string_view transfer_syntax_uid);

// Replaces the data set's encapsulated JPEG 2000 pixel data with native
// pixel data (colour images as RGB, interleaved); fails with a text naming
// the frame and what is wrong.
[[nodiscard]] std::expected<void, std::string> decode_jpeg2000(DcmDataset& data);

}  // namespace qz::dicom
