// Unpacking a study's ZIP container and picking its DICOM files.
#pragma once

#include "common/job.hpp"

#include <expected>
#include <string>
#include <vector>

namespace qz::files {

// Writes every entry of the archive below `output_dir` (the container's
// folders reproduced) and returns the DICOM files: those the container's
// DICOMDIR references, or else every DICOM file the scan finds below
// `output_dir`.
// Reports {"stage":"extract","entries","total","bytes"} after each entry and
// while a large one is written. A stop request ends the work between two
// entries with "Entpacken abgebrochen"; the files and folders it wrote are
// removed again.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> extract_dicom_zip(
    const std::string& zip_path, const std::string& output_dir, const common::Job& job = common::Job::none());

}  // namespace qz::files
