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

// `facts` with what it leaves open taken from `from`.
[[nodiscard]] inline DicomFacts with_gaps_filled(DicomFacts facts, const DicomFacts& from) {
    const auto fill = [](auto& mine, const auto& theirs) {
        if (!mine) mine = theirs;
    };
    fill(facts.patient_name, from.patient_name);
    fill(facts.patient_id, from.patient_id);
    fill(facts.birth_date, from.birth_date);
    fill(facts.study_instance_uid, from.study_instance_uid);
    fill(facts.study_date, from.study_date);
    fill(facts.study_description, from.study_description);
    fill(facts.accession_number, from.accession_number);
    fill(facts.modality, from.modality);
    fill(facts.series_instance_uid, from.series_instance_uid);
    fill(facts.series_number, from.series_number);
    fill(facts.series_description, from.series_description);
    fill(facts.instance_number, from.instance_number);
    fill(facts.sop_class_uid, from.sop_class_uid);
    fill(facts.sop_instance_uid, from.sop_instance_uid);
    return facts;
}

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
