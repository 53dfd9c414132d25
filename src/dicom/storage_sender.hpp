// dicom_send: C-STORE of a list of files over one association.
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"
#include "dicom/association.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qz::dicom {

struct DicomSendRequest {
    std::vector<std::string> files;
    std::string aet;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> local_aet;
};

struct DicomSendResult {
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;  // always errors.size()
    std::vector<std::string> errors;
    // The batch ended because the node was lost: it did not answer within the
    // time-out, or an association after a lost one could not be opened, or
    // it kept breaking them. The files not sent by then failed without being
    // tried; a caller with more to send for the same node need not try it.
    bool peer_lost = false;

    bool operator==(const DicomSendResult&) const = default;
};

// What a send reports to its job, as the page gets it (SendProgress in
// ui/src/lib/progress.ts): {"stage":"send","done","total","file","bytes"}.
struct SendProgress {
    std::string stage = "send";
    std::uint64_t done = 0;   // files settled so far, sent or failed
    std::uint64_t total = 0;  // files of the batch
    std::string file;         // the file under way (after the last, the last one)
    std::uint64_t bytes = 0;  // data set bytes of that file sent so far
};

// Fails only when the association cannot be opened; every per-file problem
// is counted and described in the result. A node that does not answer within
// the read or write time-out is not tried again in this batch: every file
// after it fails with "{path}: Nicht gesendet: keine Antwort von {address}"
// and the result says `peer_lost`.
// Reports a SendProgress before each file and
// while a large one streams. A stop request ends the batch after the file in
// flight: the association is released, every file not sent fails with
// "{path}: Nicht gesendet: abgebrochen". A file in flight beyond its first
// block (1 MiB) stops at its next block instead: it is not sent, and its
// association is aborted before the last fragment. A file that differs from
// its first reading fails with "{path}: Datei hat sich während des Sendens
// geändert" the same way; the batch goes on with a new association.
[[nodiscard]] std::expected<DicomSendResult, std::string> dicom_send(const DicomSendRequest& request,
                                                                     const common::Job& job = common::Job::none());
[[nodiscard]] std::expected<DicomSendResult, std::string> dicom_send(const DicomSendRequest& request,
                                                                     Timeouts timeouts,
                                                                     const common::Job& job = common::Job::none());

}  // namespace qz::dicom

template <>
struct qz::json::RecordTraits<qz::dicom::DicomSendRequest> {
    using R = qz::dicom::DicomSendRequest;
    static constexpr std::string_view name = "DicomSendRequest";
    static constexpr auto fields = std::tuple{field("files", &R::files), field("aet", &R::aet),
                                              field("host", &R::host), field("port", &R::port),
                                              field("localAet", &R::local_aet)};
};

template <>
struct qz::json::RecordTraits<qz::dicom::SendProgress> {
    using R = qz::dicom::SendProgress;
    static constexpr std::string_view name = "SendProgress";
    static constexpr auto fields = std::tuple{field("stage", &R::stage), field("done", &R::done),
                                              field("total", &R::total), field("file", &R::file),
                                              field("bytes", &R::bytes)};
};

template <>
struct qz::json::RecordTraits<qz::dicom::DicomSendResult> {
    using R = qz::dicom::DicomSendResult;
    static constexpr std::string_view name = "DicomSendResult";
    static constexpr auto fields =
        std::tuple{field("sent", &R::sent), field("failed", &R::failed), field("errors", &R::errors),
                   field("peerLost", &R::peer_lost)};
};
