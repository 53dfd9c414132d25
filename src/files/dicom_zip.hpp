// Unpacking a study's ZIP container and picking its DICOM files.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qz::files {

// Writes every entry of the archive below `output_dir` (the container's
// folders reproduced) and returns the DICOM files: those the container's
// DICOMDIR references, or else every DICOM file the scan finds below
// `output_dir`.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> extract_dicom_zip(
    const std::string& zip_path, const std::string& output_dir);

}  // namespace qz::files
