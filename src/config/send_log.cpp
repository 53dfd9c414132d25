#include "config/send_log.hpp"

#include "platform/error.hpp"
#include "config/config_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <array>
#include <map>
#include <chrono>
#include <thread>
#include <ctime>
#include <string_view>

namespace qz::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "sendlog.jsonl";
constexpr const char* kLockName = "sendlog.lock";

using platform::OsResult;

// Writes `text` to a new file beside `target` and renames it over `target`.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text) {
    auto file = platform::AtomicFile::create(target);
    if (!file) return std::unexpected(file.error().text());
    OsResult<void> done = file->write(text);
    if (done) done = file->commit();
    if (!done) return std::unexpected(done.error().text());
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
    const std::tm tm = platform::local_time(t);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M%S", &tm);
    return buffer;
}

// Held while the log is appended to or trimmed, by every program on the
// same settings: a trim renames a new file over the log, and a line appended
// to the old one meanwhile would be lost. The lock file beside the log is
// never renamed. Holders keep it for milliseconds; one that keeps it longer
// (a program stopped in a debugger, a stranger's lock) is waited for
// `kLockWait`, then the log is used unlocked, as it is when the folder
// refuses the lock file: a single program needs no lock, and the log must
// never stop an import.
constexpr auto kLockWait = std::chrono::seconds(5);

platform::File lock_log(const fs::path& log) {
    fs::path path = log;
    path.replace_filename(kLockName);
    auto file = platform::File::open(
        path, {.access = platform::Access::read_write, .create = true, .non_blocking = true, .mode = 0600});
    if (!file) return {};
    const auto info = file->info();
    if (!info || info->kind != platform::FileKind::regular) return {};
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        const auto taken = file->try_lock();
        if (!taken) return {};
        if (*taken) return std::move(*file);
        if (std::chrono::steady_clock::now() >= until) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

fs::path resolve_send_log_path() {
    return resolve_config_path().parent_path() / kFileName;
}

std::expected<std::vector<SendLogEntry>, std::string> load_send_log(const fs::path& file, SendLogLimits limits) {
    if (auto info = platform::file_info(file); !info && info.error().not_found()) return std::vector<SendLogEntry>{};
    const platform::File lock = lock_log(file);
    auto text = platform::read_whole_file(file);
    if (!text) return std::unexpected(text.error().text());

    std::size_t broken = 0;
    std::vector<std::string_view> good_lines;
    std::vector<SendLogEntry> entries;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        const auto value = json::Json::parse(line, nullptr, false);
        if (value.is_discarded()) {
            ++broken;
            continue;
        }
        auto entry = json::decode<SendLogEntry>(value);
        if (!entry) {
            ++broken;
            continue;
        }
        good_lines.push_back(line);
        entries.push_back(std::move(*entry));
    }

    // Each origin's newest entries, counted from the end.
    std::map<std::string, std::size_t> seen;
    std::vector<bool> kept(entries.size(), false);
    bool over = false;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const std::size_t n = ++seen[entries[i].kind.value_or("")];
        kept[i] = n <= limits.keep;
        over = over || n + broken > limits.trim_at;
    }
    if (over || (broken > limits.trim_at)) {
        std::string text_kept;
        for (std::size_t i = 0; i < good_lines.size(); ++i) {
            if (!kept[i]) continue;
            text_kept.append(good_lines[i]);
            text_kept += '\n';
        }
        // A trim that fails leaves the longer file; the log still loads.
        (void)replace_file(file, text_kept);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!kept[i]) continue;
        if (out != i) entries[out] = std::move(entries[i]);
        ++out;
    }
    entries.resize(out);
    return entries;
}

std::expected<void, std::string> append_send_log(const fs::path& file, const SendLogEntry& entry) {
    std::string line = json::encode(entry).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    line += '\n';
    const platform::File lock = lock_log(file);
    auto log = platform::File::open(
        file, {.access = platform::Access::read_write, .create = true, .append = true, .mode = 0600});
    if (!log) return std::unexpected(log.error().text());
    (void)log->set_permissions(0600);
    // A line cut short by an earlier crash must not swallow this one.
    if (const auto info = log->info(); info && info->size > 0) {
        std::array<std::uint8_t, 1> last{'\n'};
        if (auto got = log->read_at(last, info->size - 1); got && *got == 1 && last[0] != '\n') line.insert(0, "\n");
    }
    OsResult<void> done = log->write_all(line);
    if (done) done = log->sync_data();
    if (done) done = log->close();
    if (!done) return std::unexpected(done.error().text());
    return {};
}

std::string send_log_csv(const std::vector<SendLogEntry>& entries) {
    std::string out = "\xEF\xBB\xBF";
    out += "Zeitpunkt;Ziel;Gesendet;Fehlgeschlagen;Fehler;Patient;Studiendatum;Studienbeschreibung;Herkunft;Quelle;Datei;"
           "Patienten-ID;Study Instance UID\r\n";
    for (const auto& e : entries) {
        std::string errors;
        for (const auto& error : e.errors) {
            if (!errors.empty()) errors += " | ";
            errors += error;
        }
        const std::string cells[] = {
            e.timestamp,        e.target,         std::to_string(e.sent),
            std::to_string(e.failed),             errors,
            e.patient_name.value_or(""),           e.study_date.value_or(""),
            e.study_description.value_or(""),      origin_label(e.kind),
            e.source.value_or(""),                e.file_name.value_or(""),
            e.patient_id.value_or(""),            e.study_instance_uid.value_or(""),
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

std::expected<std::string, std::string> export_send_log(const fs::path& file, const std::string& dest_dir,
                                                        std::chrono::system_clock::time_point now) {
    auto entries = load_send_log(file);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const fs::path folder = platform::path_from_utf8(dest_dir);
    if (auto made = platform::make_directories(folder); !made) return std::unexpected(made.error().text());
    const fs::path target = folder / ("Sendeprotokoll-" + local_stamp(now) + ".csv");
    if (auto written = replace_file(target, send_log_csv(*entries)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return platform::utf8_from_path(target);
}

std::expected<std::vector<SendLogEntry>, std::string> send_log_load() {
    return load_send_log(resolve_send_log_path());
}

std::expected<void, std::string> send_log_append(const SendLogEntry& entry) {
    return append_send_log(resolve_send_log_path(), entry);
}

std::expected<std::string, std::string> send_log_export(const std::string& dest_dir) {
    return export_send_log(resolve_send_log_path(), dest_dir, std::chrono::system_clock::now());
}

}  // namespace qz::config
