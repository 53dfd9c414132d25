// The DICOM file scan: every file below a folder whose bytes 128–131 read "DICM".
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"
#include "common/media_facts.hpp"
#include "files/dicom_readers.hpp"
#include "platform/dir.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace qz::files {

// A DICOM file found, with what its DICOMDIR record or its header says of
// it (nothing where neither can be read).
struct ScanEntry : common::DicomFacts {
    std::string path;  // the searched folder joined with sub-folders and name
    std::string name;  // empty when the name is not valid text
    std::uint64_t size = 0;

    bool operator==(const ScanEntry&) const = default;
};

// A place below the searched folder that could not be listed or read, and
// the system's reason: the files there are missing from the result.
struct Unreadable {
    std::string path;
    std::string reason;

    bool operator==(const Unreadable&) const = default;
};

// What the command answers: the DICOM files, and where the scan could not look.
struct ScanResult {
    std::vector<ScanEntry> files;
    std::vector<Unreadable> unreadable;

    bool operator==(const ScanResult&) const = default;
};

// What a scan reports to its job, as the page gets it (ScanProgress in
// ui/src/lib/progress.ts): {"stage":"scan","examined","found"}.
struct ScanProgress {
    std::string stage = "scan";
    std::uint64_t examined = 0;  // files met so far
    std::uint64_t found = 0;     // DICOM files among them
};

// A regular file the walk met, for the time of the call that is given it.
class WalkedFile {
public:
    WalkedFile(const std::filesystem::path& path, const std::filesystem::path& name, const platform::Dir* anchor,
               const std::filesystem::path& relative)
        : path(path), name(name), anchor_(anchor), relative_(relative) {}

    const std::filesystem::path& path;  // the searched folder joined with sub-folders and name
    const std::filesystem::path& name;

    // True when `path` itself reaches the file; otherwise it is longer than
    // the system takes and only `open` does.
    [[nodiscard]] bool by_path() const { return anchor_ == nullptr; }
    [[nodiscard]] platform::OsResult<platform::File> open(const platform::OpenOptions& options) const;

private:
    const platform::Dir* anchor_;  // the open folder `relative_` starts from
    const std::filesystem::path& relative_;
};

// Visits every regular file below `folder` (links to one included; FIFOs,
// sockets and device nodes are passed over) in depth-first pre-order, each
// folder's entries in the order the file system lists them, at any depth;
// `visit` returns false to stop.
// Links to folders are followed, but each folder is walked once, however
// many links lead to it (so a cycle ends, and links fanning out to one
// folder do not multiply its files). Whatever cannot be listed or inspected
// goes to `unreadable` with the system's reason; a link that leads nowhere
// holds nothing to lose and is passed over.
// A stop request on `stop` ends the walk before its next entry, also where
// no file is met (folders and links to folders only).
void for_each_file(const std::filesystem::path& folder, const std::function<bool(const WalkedFile& file)>& visit,
                   std::vector<Unreadable>& unreadable, const std::stop_token& stop = {});

// Appends the DICOM files below `folder` in depth-first pre-order, each
// folder's entries in the order the file system lists them. Files named
// *.jpeg, *.jpg, *.png, *.xml, *.txt, *.pdf and *.zip are not opened.
// Folders and files that cannot be read go to `unreadable`.
// With `readers`, each entry gets its facts from its own header, what the
// header does not say from the record of a DICOMDIR below `folder` that
// references it and names its SOP Instance UID.
// Reports a ScanProgress a few times a second and once at the end. Returns false,
// with the result incomplete, when the job was asked to stop.
bool scan_dicom_files(const std::filesystem::path& folder, ScanResult& result,
                      const common::Job& job = common::Job::none(), const DicomReaders& readers = {});

// The command: "Path does not exist: {path}" when `path` cannot be
// inspected; "Durchsuchen abgebrochen" when the job was asked to stop.
[[nodiscard]] std::expected<ScanResult, std::string> scan_media_for_dicom(const std::string& path,
                                                                         const DicomReaders& readers,
                                                                         const common::Job& job = common::Job::none());

}  // namespace qz::files

template <>
struct qz::json::RecordTraits<qz::files::ScanEntry> {
    using E = qz::files::ScanEntry;
    static constexpr std::string_view name = "ScanEntry";
    using Text = std::optional<std::string>;
    using Number = std::optional<std::int64_t>;
    static constexpr auto fields = std::tuple{
        field("path", &E::path),
        field("name", &E::name),
        field("size", &E::size),
        qz::json::Field<E, Text>{"patientName", &E::patient_name},
        qz::json::Field<E, Text>{"patientId", &E::patient_id},
        qz::json::Field<E, Text>{"birthDate", &E::birth_date},
        qz::json::Field<E, Text>{"studyInstanceUid", &E::study_instance_uid},
        qz::json::Field<E, Text>{"studyDate", &E::study_date},
        qz::json::Field<E, Text>{"studyDescription", &E::study_description},
        qz::json::Field<E, Text>{"accessionNumber", &E::accession_number},
        qz::json::Field<E, Text>{"modality", &E::modality},
        qz::json::Field<E, Text>{"seriesInstanceUid", &E::series_instance_uid},
        qz::json::Field<E, Number>{"seriesNumber", &E::series_number},
        qz::json::Field<E, Text>{"seriesDescription", &E::series_description},
        qz::json::Field<E, Number>{"instanceNumber", &E::instance_number},
        qz::json::Field<E, Text>{"sopClassUid", &E::sop_class_uid},
        qz::json::Field<E, Text>{"sopInstanceUid", &E::sop_instance_uid}};
};

template <>
struct qz::json::RecordTraits<qz::files::Unreadable> {
    using E = qz::files::Unreadable;
    static constexpr std::string_view name = "Unreadable";
    static constexpr auto fields = std::tuple{field("path", &E::path), field("reason", &E::reason)};
};

template <>
struct qz::json::RecordTraits<qz::files::ScanProgress> {
    using S = qz::files::ScanProgress;
    static constexpr std::string_view name = "ScanProgress";
    static constexpr auto fields =
        std::tuple{field("stage", &S::stage), field("examined", &S::examined), field("found", &S::found)};
};

template <>
struct qz::json::RecordTraits<qz::files::ScanResult> {
    using E = qz::files::ScanResult;
    static constexpr std::string_view name = "ScanResult";
    static constexpr auto fields = std::tuple{field("files", &E::files), field("unreadable", &E::unreadable)};
};
