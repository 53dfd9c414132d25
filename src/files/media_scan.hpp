// The DICOM file scan: every file below a folder whose bytes 128–131 read "DICM".
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace qz::files {

struct ScanEntry {
    std::string path;  // the searched folder joined with sub-folders and name
    std::string name;  // empty when the name is not valid text
    std::uint64_t size = 0;

    bool operator==(const ScanEntry&) const = default;
};

// Visits every regular file below `folder` (links to one included; FIFOs,
// sockets and device nodes are passed over) in depth-first pre-order, each
// folder's entries in the order the file system lists them; `visit` gets the
// file's path and name and returns false to stop.
// Links to folders are followed, but a folder already on the current path is
// not entered again. Whatever cannot be listed or inspected is passed over.
// A stop request on `stop` ends the walk before its next entry, also where
// no file is met (folders and links to folders only).
void for_each_file(const std::filesystem::path& folder,
                   const std::function<bool(const std::filesystem::path& path, const std::filesystem::path& name)>& visit,
                   const std::stop_token& stop = {});

// Appends the DICOM files below `folder` in depth-first pre-order, each
// folder's entries in the order the file system lists them. Files named
// *.jpeg, *.jpg, *.png, *.xml, *.txt, *.pdf and *.zip are not opened.
// Never fails: whatever cannot be read is passed over.
// Reports {"stage":"scan","examined","found"} a few times a second (files
// met so far, DICOM files found so far) and once at the end. Returns false,
// with `found` incomplete, when the job was asked to stop.
bool scan_dicom_files(const std::filesystem::path& folder, std::vector<ScanEntry>& found,
                      const common::Job& job = common::Job::none());

// The command: "Path does not exist: {path}" when `path` cannot be
// inspected; "Durchsuchen abgebrochen" when the job was asked to stop.
[[nodiscard]] std::expected<std::vector<ScanEntry>, std::string> scan_media_for_dicom(
    const std::string& path, const common::Job& job = common::Job::none());

}  // namespace qz::files

template <>
struct qz::json::RecordTraits<qz::files::ScanEntry> {
    using E = qz::files::ScanEntry;
    static constexpr std::string_view name = "ScanEntry";
    static constexpr auto fields =
        std::tuple{field("path", &E::path), field("name", &E::name), field("size", &E::size)};
};
