// Unpacking a study's ZIP container and picking its DICOM files.
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"
#include "files/dicom_readers.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qz::files {

// The DICOM files of an unpacked container.
struct ExtractedFiles {
    std::vector<std::string> files;
    // How many of `files` no DICOMDIR of the container references (the
    // DICOMDIRs themselves not counted); nothing when it has no DICOMDIR.
    std::optional<std::uint64_t> unlisted;

    bool operator==(const ExtractedFiles&) const = default;
};

// What an extraction reports to its job, as the page gets it
// (ExtractProgress in ui/src/lib/progress.ts):
// {"stage":"extract","entries","total","bytes"}.
struct ExtractProgress {
    std::string stage = "extract";
    std::uint64_t entries = 0;  // entries written so far
    std::uint64_t total = 0;    // entries of the archive
    std::uint64_t bytes = 0;    // bytes written so far
};

// Writes every entry of the archive below `output_dir` (the container's
// folders reproduced) and returns the DICOM files: those the container's
// DICOMDIRs reference (read by `readers`), in their order, then every other DICOM file the scan
// finds below `output_dir` but directory files (copies of a DICOMDIR under
// other names); without a DICOMDIR that references a file, what the scan
// finds. An archive whose entries overlap, or that declares more
// than the target's free space, is refused before anything is written.
// Reports an ExtractProgress after each entry and
// while a large one is written. A stop request ends the work between two
// entries, or while its files are picked, with "Entpacken abgebrochen"; the
// files and folders it wrote are removed again.
[[nodiscard]] std::expected<ExtractedFiles, std::string> extract_dicom_zip(
    const std::string& zip_path, const std::string& output_dir, const DicomReaders& readers,
    const common::Job& job = common::Job::none());

}  // namespace qz::files

template <>
struct qz::json::RecordTraits<qz::files::ExtractProgress> {
    using E = qz::files::ExtractProgress;
    static constexpr std::string_view name = "ExtractProgress";
    static constexpr auto fields = std::tuple{field("stage", &E::stage), field("entries", &E::entries),
                                              field("total", &E::total), field("bytes", &E::bytes)};
};

template <>
struct qz::json::RecordTraits<qz::files::ExtractedFiles> {
    using E = qz::files::ExtractedFiles;
    static constexpr std::string_view name = "ExtractedFiles";
    static constexpr auto fields = std::tuple{field("files", &E::files), field("unlisted", &E::unlisted)};
};
