#include "config/send_log.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string_view>

namespace qz::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "sendlog.jsonl";

// Writes `text` to a new file beside `target` and renames it over `target`.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    const auto fail = [&](std::string text) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(text));
    };
    if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

// A spreadsheet cell: quoted when it holds a separator, a quotation mark or a
// line break. A cell that a spreadsheet program would take for a formula
// (the texts come from outside, patient names from a source portal among
// them) is kept as text by a leading apostrophe.
std::string csv_cell(std::string_view value) {
    std::string text(value);
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        text.insert(0, "'");
    }
    if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string origin_label(const std::optional<std::string>& kind) {
    if (kind == "dlx") return "DLX-Import";
    if (kind == "media") return "CD / USB";
    return kind.value_or("");
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M%S", &tm);
    return buffer;
}

}  // namespace

fs::path resolve_send_log_path() {
    return resolve_config_path().parent_path() / kFileName;
}

std::expected<std::vector<SendLogEntry>, std::string> load_send_log(const fs::path& file, SendLogLimits limits) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) return std::vector<SendLogEntry>{};
    auto text = read_whole_file(file);
    if (!text) return std::unexpected(std::move(text.error()));

    std::size_t lines = 0;
    std::vector<std::string_view> good_lines;
    std::vector<SendLogEntry> entries;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        ++lines;
        const auto value = json::Json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;
        auto entry = json::decode<SendLogEntry>(value);
        if (!entry) continue;
        good_lines.push_back(line);
        entries.push_back(std::move(*entry));
    }

    const std::size_t first = entries.size() > limits.keep ? entries.size() - limits.keep : 0;
    if (lines > limits.trim_at) {
        std::string kept;
        for (std::size_t i = first; i < good_lines.size(); ++i) {
            kept.append(good_lines[i]);
            kept += '\n';
        }
        // A trim that fails leaves the longer file; the log still loads.
        (void)replace_file(file, kept, 0600);
    }
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first));
    return entries;
}

std::expected<void, std::string> append_send_log(const fs::path& file, const SendLogEntry& entry) {
    std::string line = json::encode(entry).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    line += '\n';
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    (void)::fchmod(fd.get(), 0600);
    // A line cut short by an earlier crash must not swallow this one.
    struct stat info{};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
    }
    if (auto written = write_all(fd.get(), line); !written) return written;
    if (::fdatasync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::string send_log_csv(const std::vector<SendLogEntry>& entries) {
    std::string out = "\xEF\xBB\xBF";
    out += "Zeitpunkt;Ziel;Gesendet;Fehlgeschlagen;Fehler;Patient;Studiendatum;Studienbeschreibung;Herkunft;Quelle;Datei\r\n";
    for (const auto& e : entries) {
        std::string errors;
        for (const auto& error : e.errors) {
            if (!errors.empty()) errors += " | ";
            errors += error;
        }
        const std::string cells[] = {
            e.timestamp,        e.target,         std::to_string(e.sent),
            std::to_string(e.failed),             errors,
            e.patientName.value_or(""),           e.studyDate.value_or(""),
            e.studyDescription.value_or(""),      origin_label(e.kind),
            e.source.value_or(""),                e.fileName.value_or(""),
        };
        bool first = true;
        for (const auto& cell : cells) {
            if (!first) out += ';';
            first = false;
            out += csv_cell(cell);
        }
        out += "\r\n";
    }
    return out;
}

std::expected<std::string, std::string> export_send_log(const fs::path& file, const std::string& destDir,
                                                        std::chrono::system_clock::time_point now) {
    auto entries = load_send_log(file);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::error_code ec;
    fs::create_directories(destDir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    const fs::path target = fs::path(destDir) / ("Sendeprotokoll-" + local_stamp(now) + ".csv");
    if (auto written = replace_file(target, send_log_csv(*entries), 0600); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return to_utf8_lossy(target.native());
}

std::expected<std::vector<SendLogEntry>, std::string> send_log_load() {
    return load_send_log(resolve_send_log_path());
}

std::expected<void, std::string> send_log_append(const SendLogEntry& entry) {
    return append_send_log(resolve_send_log_path(), entry);
}

std::expected<std::string, std::string> send_log_export(const std::string& destDir) {
    return export_send_log(resolve_send_log_path(), destDir, std::chrono::system_clock::now());
}

}  // namespace qz::config
