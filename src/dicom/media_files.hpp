// What the DICOM files of a medium say about themselves, read without the
// images: a DICOMDIR's records in one pass, and the start of a file up to
// the facts a list of studies needs. Both read through a window of the file,
// so a directory of any size or a file of gigabytes costs no more memory
// than its texts.
#pragma once

#include "common/media_facts.hpp"
#include "platform/file.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qz::dicom {

// The records of the DICOMDIR at `path` that reference a file (every type
// but PATIENT, STUDY, SERIES, VISIT, RESULTS, INTERPRETATION and STUDY
// COMPONENT, compared trimmed and in upper case), in stored order, each
// with the facts of its own record and of the patient, study and series
// records above it (by the records' offsets; where those do not lead to it,
// by the records stored before it). Fails with the system's text or
// "damaged DICOM file: …".
[[nodiscard]] std::expected<std::vector<common::DirectoryRecord>, std::string> read_dicomdir(
    const std::filesystem::path& path);

// The facts at the start of an open DICOM file of `size` bytes, whose first
// bytes the caller may have read already (`first`). Reads no further than
// the last of them (or the pixel data, or a few MiB at most); a header that
// cannot be read gives what came before the damage, possibly nothing.
[[nodiscard]] common::FileHeader read_file_header(const platform::File& file, std::uint64_t size,
                                                  std::span<const std::uint8_t> first = {});

// The same for bytes in memory, for tests and fuzzing.
[[nodiscard]] common::FileHeader read_header_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<common::DirectoryRecord>, std::string> read_dicomdir_bytes(
    std::span<const std::uint8_t> bytes);

}  // namespace qz::dicom
