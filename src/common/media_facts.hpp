// What a DICOM file on a medium says about itself, as plain text: read by
// dicom/ (from the file's header or from the medium's DICOMDIR) and handed
// to files/, which lists and unpacks media without knowing DICOM's encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::common {

// Texts decoded to UTF-8 with their padding removed; dates as stored
// (YYYYMMDD); nothing where the file does not say or the value is empty.
struct DicomFacts {
    std::optional<std::string> patient_name;  // as stored: "Family^Given^…"
    std::optional<std::string> patient_id;
    std::optional<std::string> birth_date;
    std::optional<std::string> study_instance_uid;
    std::optional<std::string> study_date;
    std::optional<std::string> study_description;
    std::optional<std::string> accession_number;
    std::optional<std::string> modality;
    std::optional<std::string> series_instance_uid;
    std::optional<std::int64_t> series_number;
    std::optional<std::string> series_description;
    std::optional<std::int64_t> instance_number;
    std::optional<std::string> sop_class_uid;
    std::optional<std::string> sop_instance_uid;

    bool operator==(const DicomFacts&) const = default;
};

// What the start of a DICOM file held.
struct FileHeader {
    DicomFacts facts;
    // A directory of a medium (a DICOMDIR, or a copy of one under another
    // name): it describes images and is none.
    bool directory = false;
};

// One record of a DICOMDIR that references a file, in stored order, with
// what it and the records above it (patient, study, series) say.
struct DirectoryRecord {
    std::vector<std::string> file_id;  // the Referenced File ID's components as stored, trimmed
    DicomFacts facts;
};

}  // namespace qz::common
