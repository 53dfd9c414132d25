// The DICOM send log, kept beside the settings as `sendlog.jsonl`: one JSON
// object a line, appended as each send finishes, so that a practice can show
// later what went where.
//
// The file only ever grows by appended lines during a run. Each origin (the
// DLX import, the media import, entries that name none) keeps its own newest
// `keep` entries, so that a flood of one (a medium logged file by file by an
// older version, say) never wipes the others. The file is trimmed when it is
// loaded (at page start) and only when an origin holds more than `trim_at`
// lines: the kept lines go to a temporary file beside it, which is then
// renamed over it. Lines that are not a valid entry (a write cut short) are
// skipped, count towards every origin, and are dropped at the next trim.
#pragma once

#include "common/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz::config {

struct SendLogEntry {
    std::string timestamp;  // as the page shows it
    std::string target;     // "{aet}@{host}:{port}"
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    std::vector<std::string> errors;
    std::optional<std::string> kind;    // "dlx" or "media"
    std::optional<std::string> source;  // the DLX source's host, or the scanned folder
    std::optional<std::string> patient_name;
    std::optional<std::string> study_date;
    std::optional<std::string> study_description;
    std::optional<std::string> file_name;  // the file sent, for a media import of single files
    std::optional<std::string> patient_id;
    std::optional<std::string> study_instance_uid;

    bool operator==(const SendLogEntry&) const = default;
};

// Per origin: a media import logs one entry per study, a DLX import one per study.
struct SendLogLimits {
    std::size_t keep = 5000;     // entries kept and shown
    std::size_t trim_at = 6000;  // lines in the file that cause a trim on load
};

// `sendlog.jsonl` in the settings folder.
[[nodiscard]] std::filesystem::path resolve_send_log_path();

// The newest `limits.keep` entries of each origin, oldest first; a missing file is an empty log.
[[nodiscard]] std::expected<std::vector<SendLogEntry>, std::string> load_send_log(const std::filesystem::path& file,
                                                                                  SendLogLimits limits = {});

// Appends one line; the file is created readable by its owner only.
[[nodiscard]] std::expected<void, std::string> append_send_log(const std::filesystem::path& file,
                                                               const SendLogEntry& entry);

// The log as CSV for spreadsheet programs: UTF-8 with a byte-order mark,
// ";" between fields, CRLF line ends, a German header row.
[[nodiscard]] std::string send_log_csv(const std::vector<SendLogEntry>& entries);

// Writes the CSV into `dest_dir` as "Sendeprotokoll-{YYYY-MM-DD-HHMMSS}.csv"
// (local time of `now`) through a temporary file; returns its path.
[[nodiscard]] std::expected<std::string, std::string> export_send_log(const std::filesystem::path& file,
                                                                      const std::string& dest_dir,
                                                                      std::chrono::system_clock::time_point now);

// The commands.
[[nodiscard]] std::expected<std::vector<SendLogEntry>, std::string> send_log_load();
[[nodiscard]] std::expected<void, std::string> send_log_append(const SendLogEntry& entry);
[[nodiscard]] std::expected<std::string, std::string> send_log_export(const std::string& dest_dir);

}  // namespace qz::config

template <>
struct qz::json::RecordTraits<qz::config::SendLogEntry> {
    using E = qz::config::SendLogEntry;
    static constexpr std::string_view name = "SendLogEntry";
    static constexpr auto fields = std::tuple{
        field("timestamp", &E::timestamp),
        field("target", &E::target),
        field("sent", &E::sent),
        field("failed", &E::failed),
        field("errors", &E::errors),
        field("kind", &E::kind),
        field("source", &E::source),
        field("patientName", &E::patient_name),
        field("studyDate", &E::study_date),
        field("studyDescription", &E::study_description),
        field("fileName", &E::file_name),
        field("patientId", &E::patient_id),
        field("studyInstanceUid", &E::study_instance_uid),
    };
};
