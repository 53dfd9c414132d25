// JPEG 2000 pixel data decoded with OpenJPEG, so that a JPEG 2000 image can
// go to a node that takes uncompressed images only. Decoding adds no loss.
#pragma once

#include "dicom/dicom_file.hpp"

#include <expected>
#include <stop_token>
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

// The data set of an inspected JPEG 2000 file, decoded frame by frame into
// a work file in the system's temporary folder, in the uncompressed syntax
// `syntax` (little endian, explicit or implicit): only one frame is held in
// memory at a time. The file is parsed again and checked against its first
// reading (each compressed frame as it is loaded). Fails with the texts of
// decode_jpeg2000 behind "cannot convert from {from} to {to}: ", the OS
// error text of a failed write (a full disk, say), or "stopped".
[[nodiscard]] std::expected<WorkFile, std::string> decode_jpeg2000_to_work_file(const std::string& path,
                                                                               const FileFacts& facts,
                                                                               const std::string& syntax,
                                                                               std::stop_token stop = {});

}  // namespace qz::dicom
