// dlx_download_to_file: one GET streamed to a file, waiting out 503 answers.
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"
#include "http/client.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace qz::http {

struct DownloadPolicy {
    int max_attempts = 10;
    std::chrono::seconds default_wait{30};
    std::chrono::seconds longest_wait{300};
    Limits limits = kLimits;
    // How a wait is spent; tests set it to record the waits instead. Unset,
    // the wait is real and ends early when the job is asked to stop.
    std::function<void(std::chrono::seconds)> sleep;
    // Looks at the whole body, in its temporary file, before the file takes
    // the target's name: a failure is the download's failure, and an earlier
    // file of that name stays. Unset, every complete body counts.
    std::function<std::expected<void, std::string>(const std::filesystem::path& body)> check;
};

// The product's policy: the constants above and a real wait.
[[nodiscard]] DownloadPolicy default_download_policy();

// A 204 (no content) or 206 (a part) answer is no download: it fails as
// "HTTP {status}" and touches nothing.
//
// Reports a DownloadProgress a few times a second while the body arrives
// and each second of a 503 wait. A stop request ends it at once, also during
// a wait, with "Download abgebrochen" and no file left behind.
[[nodiscard]] std::expected<std::string, std::string> dlx_download_to_file(
    const std::string& url, const std::optional<json::StringMap>& headers, const std::string& output_dir,
    const std::string& filename, const common::Job& job = common::Job::none());
[[nodiscard]] std::expected<std::string, std::string> dlx_download_to_file(
    const std::string& url, const std::optional<json::StringMap>& headers, const std::string& output_dir,
    const std::string& filename, const DownloadPolicy& policy, const common::Job& job = common::Job::none());

// Bytes received so far by the running download into `output_dir`/`filename`,
// or nothing when none runs: the page shows it while it waits.
[[nodiscard]] std::optional<std::uint64_t> download_progress(const std::string& output_dir, const std::string& filename);

// The state of the running download into `output_dir`/`filename`: bytes
// received, the attempt made (or, while waiting, the next one) and, while a
// 503 answer's wait is waited out, the whole seconds until the next attempt.
struct DownloadState {
    std::uint64_t received = 0;
    std::uint32_t attempt = 1;
    std::optional<std::uint64_t> retry_in_seconds;

    bool operator==(const DownloadState&) const = default;
};

[[nodiscard]] std::optional<DownloadState> download_state(const std::string& output_dir, const std::string& filename);

// What a download reports to its job, as the page gets it:
// {"stage":"download","bytes","total","attempt","waiting"}.
struct DownloadProgress {
    std::string stage = "download";
    std::uint64_t bytes = 0;               // of the body so far (0 before an answer and during a wait)
    std::optional<std::uint64_t> total;    // the length the answer names; null when it names none
    std::uint32_t attempt = 1;             // the attempt under way, or while waiting the next one
    std::optional<std::uint64_t> waiting;  // during a 503 wait: the whole seconds left; else null
};

// The wait a 503 body asks for: `timeOutInSeconds` when it is a non-negative
// integer (at most `longest`), else `fallback`.
[[nodiscard]] std::chrono::seconds wait_hint(std::string_view body, std::chrono::seconds fallback,
                                             std::chrono::seconds longest);

}  // namespace qz::http

template <>
struct qz::json::RecordTraits<qz::http::DownloadState> {
    using S = qz::http::DownloadState;
    static constexpr std::string_view name = "DownloadState";
    static constexpr auto fields = std::tuple{field("received", &S::received), field("attempt", &S::attempt),
                                              field("retryInSeconds", &S::retry_in_seconds)};
};

template <>
struct qz::json::RecordTraits<qz::http::DownloadProgress> {
    using S = qz::http::DownloadProgress;
    static constexpr std::string_view name = "DownloadProgress";
    static constexpr auto fields = std::tuple{field("stage", &S::stage), field("bytes", &S::bytes),
                                              field("total", &S::total), field("attempt", &S::attempt),
                                              field("waiting", &S::waiting)};
};
