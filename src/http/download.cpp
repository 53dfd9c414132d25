#include "http/download.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "http/charset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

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

std::string progress_key(const std::string& outputDir, const std::string& filename) {
    return outputDir + '\0' + filename;
}

// A new file beside `target` for the body to go into until it is complete:
// ".{filename}.{random}.part" (the name shortened to stay a valid name).
// The umask applies as for any file the program creates.
std::expected<std::pair<int, fs::path>, std::string> create_temporary(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string base = target.filename().string().substr(0, 200);
    for (int tries = 0;; ++tries) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        fs::path temp = target.parent_path() / ("." + base + "." + suffix + ".part");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return std::pair{fd, std::move(temp)};
        if (errno != EEXIST || tries >= 100) return std::unexpected(os_error_text(errno));
    }
}

}  // namespace

std::optional<std::uint64_t> download_progress(const std::string& outputDir, const std::string& filename) {
    const auto state = download_state(outputDir, filename);
    if (!state) return std::nullopt;
    return state->received;
}

std::optional<DownloadState> download_state(const std::string& outputDir, const std::string& filename) {
    std::lock_guard lock(progress_mutex);
    const auto it = progress_by_target.find(progress_key(outputDir, filename));
    if (it == progress_by_target.end()) return std::nullopt;
    DownloadState state{it->second.received, it->second.attempt, std::nullopt};
    if (it->second.retry_at) {
        // Whole seconds, rounded up: "0" only once the wait is over.
        const auto left = *it->second.retry_at - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        state.retryInSeconds = ms <= 0 ? 0 : static_cast<std::uint64_t>((ms + 999) / 1000);
    }
    return state;
}

DownloadPolicy default_download_policy() {
    DownloadPolicy p;
    p.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    return p;
}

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

std::expected<std::string, std::string> dlx_download_to_file(const std::string& url,
                                                              const std::optional<json::StringMap>& headers,
                                                              const std::string& outputDir, const std::string& filename,
                                                              const DownloadPolicy& policy) {
    // The file must land inside outputDir.
    if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
        filename.find('\\') != std::string::npos || filename.find('\0') != std::string::npos) {
        return std::unexpected(std::string("Invalid filename"));
    }
    const fs::path target = fs::path(outputDir) / filename;
    const Client client(Profile::download, policy.limits);
    const Request request{"GET", url, headers.value_or(json::StringMap{}), std::nullopt};
    ProgressEntry progress(progress_key(outputDir, filename));

    for (int attempt = 1;; ++attempt) {
        long status = 0;
        int fd = -1;
        fs::path temp;
        std::string hint_body;
        bool hint_full = false;  // the 503 body was cut off at kMaxHintBody
        std::optional<std::string> open_error;
        const auto on_head = [&](const Head& head) {
            status = head.status;
            if (status == 503) return true;  // the body holds the wait hint
            if (status < 200 || status > 299) return false;
            // Only a successful answer touches the disk.
            std::error_code ec;
            fs::create_directories(outputDir, ec);
            if (ec) {
                open_error = os_error_text(ec);
                return false;
            }
            auto created = create_temporary(target);
            if (!created) {
                open_error = created.error();
                return false;
            }
            std::tie(fd, temp) = std::move(*created);
            return true;
        };
        const auto on_body = [&](std::string_view chunk) -> std::expected<void, std::string> {
            if (status == 503) {
                // The wait hint is a small JSON object; an endless body is
                // not read on, the hint stops where it was cut.
                if (hint_body.size() + chunk.size() > kMaxHintBody) {
                    hint_body.append(chunk.substr(0, kMaxHintBody - hint_body.size()));
                    hint_full = true;
                    return std::unexpected(std::string("503 body too long"));
                }
                hint_body.append(chunk);
                return {};
            }
            progress.add(chunk.size());
            return write_all(fd, chunk);
        };

        auto head = client.send(request, on_head, on_body);
        if (fd >= 0) {
            // The body lands under the target's name only when all of it has
            // been written; a file of that name from before stays until then.
            // A temporary file that vanished meanwhile fails the rename.
            const int close_errno = ::close(fd) == 0 ? 0 : errno;
            if (head && close_errno == 0 && ::rename(temp.c_str(), target.c_str()) == 0) {
                return to_utf8_lossy(target.native());
            }
            const int rename_errno = errno;
            ::unlink(temp.c_str());  // a failure to remove it is ignored
            if (!head) return std::unexpected(head.error().text);
            return std::unexpected(os_error_text(close_errno != 0 ? close_errno : rename_errno));
        }
        if (open_error) return std::unexpected(*open_error);
        if (!head) {
            // A 503 whose body broke off still counts as a 503 with an empty hint.
            if (!(status == 503 && (head.error().kind == Failure::body || hint_full))) {
                return std::unexpected(head.error().text);
            }
            if (!hint_full) hint_body.clear();
        }
        if (status == 401) return std::unexpected(std::string("HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig"));
        if (status != 503 || attempt >= policy.max_attempts) return std::unexpected("HTTP " + std::to_string(status));
        const auto charset = head && head->content_type ? charset_of(*head->content_type) : std::nullopt;
        const std::string text = decode_text(hint_body, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
        const auto wait = wait_hint(text, policy.default_wait, policy.longest_wait);
        progress.waiting(wait, attempt + 1);
        policy.sleep(wait);
        progress.wait_over();
    }
}

}  // namespace qz::http
