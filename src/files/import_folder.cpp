/*
 * Creates a new, uniquely named folder for one import below a parent folder. The label is checked
 * first, then the parent is made and opened, and names built from the local time and the label are
 * created through that open folder until one succeeds.
 */
#include "files/import_folder.hpp"

#include "common/utf8.hpp"
#include "platform/dir.hpp"
#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/paths.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace qz::files {
namespace fs = std::filesystem;

namespace {

// The longest label taken, as the page's safe names are bounded.
constexpr std::size_t kMaxLabelBytes = 100;
// Folders of the same second tried before giving up.
constexpr int kMaxSuffix = 1000;

// Formats the local time as year-month-day_hour-minute-second; the 19 characters fit the 32-byte
// buffer, and `n` keeps the text to what strftime wrote.
std::string stamp(std::time_t now) {
    const std::tm t = platform::local_time(now);
    std::array<char, 32> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d_%H-%M-%S", &t);
    return std::string(text.data(), n);
}

}  // namespace

std::expected<std::string, std::string> make_import_dir_at(const std::string& parent, const std::string& label,
                                                           std::time_t now) {
    if (label.size() > kMaxLabelBytes || !common::is_valid_utf8(label) || !platform::is_safe_file_name(label)) {
        // The label is quoted as JSON with invalid bytes replaced, so the error text stays valid
        // UTF-8 even for a rejected label.
        return std::unexpected("Ungültiger Name für einen Importordner: " +
                               nlohmann::json(label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    const fs::path base = platform::path_from_utf8(parent);
    const auto failed = [&](const platform::OsError& e) {
        return std::unexpected("Importordner in " + parent + " konnte nicht angelegt werden: " + e.text());
    };
    if (auto made = platform::make_directories(base); !made) return failed(made.error());
    const auto folder = platform::Dir::open(base);
    if (!folder) return failed(folder.error());
    const std::string name = stamp(now) + "_" + label;
    // The first try is the bare name, the second appends "-2", and so on; a failure other than an
    // existing name ends the loop at once, as does reaching try 1000.
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
        const fs::path child = platform::path_from_utf8(candidate);
        auto made = folder->make_child_dir(child);
        // Creation fails on an existing name, so a folder is never reused, even by two imports in
        // the same second.
        if (made) return platform::utf8_from_path(base / child);
        if (!made.error().already_exists() || n >= kMaxSuffix) return failed(made.error());
    }
}

std::expected<std::string, std::string> make_import_dir(const std::string& parent, const std::string& label) {
    return make_import_dir_at(parent, label, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace qz::files
