#include "http/download.hpp"

#include "common/progress_pace.hpp"
#include "platform/error.hpp"
#include "http/charset.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/paths.hpp"

#include <thread>
#include <filesystem>
#include <map>
#include <mutex>

namespace qz::http {
namespace fs = std::filesystem;

namespace {

// Running downloads by target path: what each has received, and the wait a
// 503 answer asked for while one is being waited out.
struct Progress {
    std::uint64_t received = 0;
    std::uint32_t attempt = 1;
    std::optional<std::chrono::steady_clock::time_point> retry_at;
};
std::mutex progress_mutex;
std::map<std::string, Progress> progress_by_target;

// Registers a download for the progress query while it lives.
class ProgressEntry {
public:
    explicit ProgressEntry(std::string key) : key_(std::move(key)) {
        std::lock_guard lock(progress_mutex);
        progress_by_target[key_] = Progress{};
    }
    ~ProgressEntry() {
        std::lock_guard lock(progress_mutex);
        progress_by_target.erase(key_);
    }
    ProgressEntry(const ProgressEntry&) = delete;
    ProgressEntry& operator=(const ProgressEntry&) = delete;
    void add(std::size_t bytes) {
        std::lock_guard lock(progress_mutex);
        progress_by_target[key_].received += bytes;
    }
    // Waiting `seconds` before attempt `next`; nothing when the wait is over.
    void waiting(std::chrono::seconds seconds, int next) {
        std::lock_guard lock(progress_mutex);
        auto& p = progress_by_target[key_];
        p.attempt = static_cast<std::uint32_t>(next);
        p.retry_at = std::chrono::steady_clock::now() + seconds;
    }
    void wait_over() {
        std::lock_guard lock(progress_mutex);
        progress_by_target[key_].retry_at.reset();
    }

private:
    std::string key_;
};

std::string progress_key(const std::string& output_dir, const std::string& filename) {
    return output_dir + '\0' + filename;
}

}  // namespace

std::optional<std::uint64_t> download_progress(const std::string& output_dir, const std::string& filename) {
    const auto state = download_state(output_dir, filename);
    if (!state) return std::nullopt;
    return state->received;
}

std::optional<DownloadState> download_state(const std::string& output_dir, const std::string& filename) {
    std::lock_guard lock(progress_mutex);
    const auto it = progress_by_target.find(progress_key(output_dir, filename));
    if (it == progress_by_target.end()) return std::nullopt;
    DownloadState state{it->second.received, it->second.attempt, std::nullopt};
    if (it->second.retry_at) {
        // Whole seconds, rounded up: "0" only once the wait is over.
        const auto left = *it->second.retry_at - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        state.retry_in_seconds = ms <= 0 ? 0 : static_cast<std::uint64_t>((ms + 999) / 1000);
    }
    return state;
}

DownloadPolicy default_download_policy() { return DownloadPolicy{}; }

// The most of a 503 body read for its wait hint.
constexpr std::size_t kMaxHintBody = 64 * 1024;

std::chrono::seconds wait_hint(std::string_view body, std::chrono::seconds fallback, std::chrono::seconds longest) {
    const auto doc = json::Json::parse(body, nullptr, false);
    if (!doc.is_object()) return fallback;
    const auto it = doc.find("timeOutInSeconds");
    if (it == doc.end()) return fallback;
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        const auto seconds = it->get<std::uint64_t>();
        return std::chrono::seconds(std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(longest.count())));
    }
    return fallback;
}

namespace {

// The file must land inside the output folder, as one file of its own. A
// backslash is refused on every system, so the page's names mean the same
// everywhere.
bool valid_filename(const std::string& filename) {
    return platform::is_safe_file_name(filename) && filename.find('\\') == std::string::npos;
}

// What one GET brought besides its head.
struct Attempt {
    long status = 0;
    // The body of a successful answer, beside the target as
    // ".{filename}.{random}.part" until all of it has arrived.
    std::optional<platform::AtomicFile> file;
    std::optional<std::string> open_error;  // the file could not be created
    std::string hint_body;                  // a 503 answer's body
    bool hint_full = false;                 // the 503 body was cut off at kMaxHintBody
};

const std::string kCancelled = "Download abgebrochen";

// The job's view of the download: bytes so far, the announced length, the
// seconds left of a wait.
class Reporter {
public:
    explicit Reporter(const common::Job& job) : job_(job) {}
    void received(std::size_t bytes) {
        bytes_ += bytes;
        if (pace_.due()) report(std::nullopt);
    }
    void answer(std::optional<std::uint64_t> total) {
        bytes_ = 0;
        total_ = total;
        report(std::nullopt);
    }
    void waiting(std::chrono::seconds left) { report(left.count()); }
    void done() { report(std::nullopt); }
    // The attempt under way, or while waiting the next one.
    void attempt(int number) { attempt_ = static_cast<std::uint32_t>(number); }

private:
    void report(std::optional<std::int64_t> waiting) {
        job_.progress(json::encode(DownloadProgress{.bytes = bytes_,
                                                    .total = total_,
                                                    .attempt = attempt_,
                                                    .waiting = waiting ? std::optional<std::uint64_t>(*waiting) : std::nullopt}));
        pace_.reported();
    }

    const common::Job& job_;
    common::ProgressPace pace_;
    std::uint64_t bytes_ = 0;
    std::optional<std::uint64_t> total_;
    std::uint32_t attempt_ = 1;
};

// Waits `wait`, telling the seconds left once a second; returns early when
// the job is asked to stop.
void wait_out(std::chrono::seconds wait, const common::Job& job, Reporter& reporter) {
    // Looks at the stop request at least ten times a second. Not a stop-token
    // wait: those hand a stop callback between threads, which in the Windows
    // build's C++ runtime (GCC 12 without futexes) now and then never wakes.
    constexpr auto kLook = std::chrono::milliseconds(100);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // Whole seconds left, rounded up.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
        reporter.waiting(seconds);
        const auto step = std::min<std::chrono::steady_clock::duration>(left, left - (seconds - std::chrono::seconds(1)));
        for (auto until = std::chrono::steady_clock::now() + step; std::chrono::steady_clock::now() < until;) {
            if (job.stop_requested()) return;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                kLook, until - std::chrono::steady_clock::now()));
        }
        if (job.stop_requested()) return;
    }
}

// Sends the request once. Only a successful answer touches the disk; a 503
// answer's body is kept for its wait hint.
std::expected<Head, Failure> send_once(const Client& client, const Request& request, const fs::path& folder,
                                       const fs::path& target, ProgressEntry& progress, Reporter& reporter,
                                       const common::Job& job, Attempt& attempt) {
    const auto on_head = [&](const Head& head) {
        if (job.stop_requested()) return false;
        attempt.status = head.status;
        if (attempt.status == 503) return true;  // the body holds the wait hint
        // No content, or only a part of it, is not the resource.
        if (attempt.status < 200 || attempt.status > 299 || attempt.status == 204 || attempt.status == 206) {
            return false;
        }
        if (auto made = platform::make_directories(folder); !made) {
            attempt.open_error = made.error().text();
            return false;
        }
        // The umask applies as for any file the program creates.
        auto created = platform::AtomicFile::create(target, {.name = platform::TempName::part, .mode = 0644, .sync = false});
        if (!created) {
            attempt.open_error = created.error().text();
            return false;
        }
        attempt.file.emplace(std::move(*created));
        reporter.answer(head.content_length);
        return true;
    };
    const auto on_body = [&](std::string_view chunk) -> std::expected<void, std::string> {
        if (attempt.status == 503) {
            // The wait hint is a small JSON object; an endless body is not
            // read on, the hint stops where it was cut.
            if (attempt.hint_body.size() + chunk.size() > kMaxHintBody) {
                attempt.hint_body.append(chunk.substr(0, kMaxHintBody - attempt.hint_body.size()));
                attempt.hint_full = true;
                return std::unexpected(std::string("503 body too long"));
            }
            attempt.hint_body.append(chunk);
            return {};
        }
        if (job.stop_requested()) return std::unexpected(kCancelled);
        progress.add(chunk.size());
        if (auto written = attempt.file->write(chunk); !written) return std::unexpected(written.error().text());
        reporter.received(chunk.size());
        return {};
    };
    return client.send(request, on_head, on_body);
}

// The body lands under the target's name only when all of it has been
// written; a file of that name from before stays until then. A temporary
// file that vanished meanwhile fails the rename.
std::expected<std::string, std::string> finish_file(platform::AtomicFile& file, const std::expected<Head, Failure>& head,
                                                    const fs::path& target, const DownloadPolicy& policy) {
    // The temporary file goes with `file`. A write that failed (a full disk)
    // is a failure of the body's copy, worded as the client words one.
    if (!head && head.error().kind == Failure::sink) {
        return std::unexpected(client_error("request or response body error", "", head.error().text));
    }
    if (!head) return std::unexpected(head.error().text);
    if (policy.check) {
        if (auto checked = policy.check(file.temp_path()); !checked) return std::unexpected(checked.error());
    }
    if (auto committed = file.commit(); !committed) return std::unexpected(committed.error().text());
    return platform::utf8_from_path(target);
}

// How long to wait before the next attempt, or why there is none.
std::expected<std::chrono::seconds, std::string> retry_wait(Attempt& attempt, const std::expected<Head, Failure>& head,
                                                            int number, const DownloadPolicy& policy) {
    if (!head) {
        // A 503 whose body broke off still counts as a 503 with an empty hint.
        if (!(attempt.status == 503 && (head.error().kind == Failure::body || attempt.hint_full))) {
            return std::unexpected(head.error().text);
        }
        if (!attempt.hint_full) attempt.hint_body.clear();
    }
    if (attempt.status == 401) {
        return std::unexpected(std::string("HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig"));
    }
    if (attempt.status != 503 || number >= policy.max_attempts) {
        return std::unexpected("HTTP " + std::to_string(attempt.status));
    }
    const auto charset = head && head->content_type ? charset_of(*head->content_type) : std::nullopt;
    const std::string text =
        decode_text(attempt.hint_body, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
    return wait_hint(text, policy.default_wait, policy.longest_wait);
}

}  // namespace

std::expected<std::string, std::string> dlx_download_to_file(const std::string& url,
                                                              const std::optional<json::StringMap>& headers,
                                                              const std::string& output_dir, const std::string& filename,
                                                              const common::Job& job) {
    return dlx_download_to_file(url, headers, output_dir, filename, default_download_policy(), job);
}

std::expected<std::string, std::string> dlx_download_to_file(const std::string& url,
                                                              const std::optional<json::StringMap>& headers,
                                                              const std::string& output_dir, const std::string& filename,
                                                              const DownloadPolicy& policy, const common::Job& job) {
    if (!valid_filename(filename)) return std::unexpected(std::string("Invalid filename"));
    const fs::path folder = platform::path_from_utf8(output_dir);
    const fs::path target = folder / platform::path_from_utf8(filename);
    const Client client(Profile::download, policy.limits, job.stop_token());
    const Request request{"GET", url, headers.value_or(json::StringMap{}), std::nullopt};
    ProgressEntry progress(progress_key(output_dir, filename));
    Reporter reporter(job);

    for (int number = 1;; ++number) {
        if (job.stop_requested()) return std::unexpected(kCancelled);
        reporter.attempt(number);
        Attempt attempt;
        const auto head = send_once(client, request, folder, target, progress, reporter, job, attempt);
        // A cancelled download leaves nothing: the temporary file goes with `attempt`.
        if (job.stop_requested()) return std::unexpected(kCancelled);
        if (attempt.file) {
            auto finished = finish_file(*attempt.file, head, target, policy);
            if (finished) reporter.done();
            return finished;
        }
        if (attempt.open_error) return std::unexpected(*attempt.open_error);
        const auto wait = retry_wait(attempt, head, number, policy);
        if (!wait) return std::unexpected(wait.error());
        progress.waiting(*wait, number + 1);
        reporter.attempt(number + 1);
        if (policy.sleep) {
            policy.sleep(*wait);
        } else {
            wait_out(*wait, job, reporter);
        }
        progress.wait_over();
    }
}

}  // namespace qz::http
