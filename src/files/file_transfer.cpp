#include "files/file_transfer.hpp"

#include "platform/error.hpp"
#include "common/utf8.hpp"
#include "config/protected_folders.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace qz::files {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

using platform::FileKind;
using platform::OsError;
using platform::OsResult;

std::string path_text(const fs::path& p) { return platform::utf8_from_path(p); }

std::expected<void, std::string> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    return {};
}

// True when both paths name the same existing file.
bool same_file(const fs::path& a, const fs::path& b) {
    const auto ia = platform::file_info(a);
    const auto ib = platform::file_info(b);
    return ia && ib && ia->id == ib->id;
}

// Copies through a temporary file beside the target and renames it over the
// target, so a failed copy leaves no partial file under the target's name.
// The temporary name is short, so any name the folder can hold fits.
OsResult<void> copy_replacing(const fs::path& src, const fs::path& target) {
    // Only a regular file is copied; anything else is not even opened (a
    // FIFO would release its writer). Non-blocking, should it be swapped
    // for one meanwhile.
    const auto before = platform::file_info(src);
    if (!before) return std::unexpected(before.error());
    if (before->kind != FileKind::regular) return std::unexpected(OsError::invalid_argument());
    auto in = platform::File::open(src, {.non_blocking = true});
    if (!in) return std::unexpected(in.error());
    const auto info = in->info();
    if (!info || info->kind != FileKind::regular) return std::unexpected(OsError::invalid_argument());

    auto out = platform::AtomicFile::create(target, {.name = platform::TempName::hidden, .sync = false});
    if (!out) return std::unexpected(out.error());
    OsResult<void> done = out->file().copy_from(*in);
    (void)in->close();
    if (done) done = out->file().set_permissions(info->permissions);
    if (done) done = out->commit();
    return done;
}

struct Placement {
    fs::path target;
    bool already_there = false;
};

// Steps shared by copy and move: the name, the directory, the target.
std::expected<Placement, std::string> place(const std::string& src, const std::string& dest_dir,
                                            std::string_view bad_name_text) {
    const auto name = last_component(src);
    if (!name) return std::unexpected(std::string(bad_name_text));
    const fs::path dir = platform::path_from_utf8(dest_dir);
    if (auto made = create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
    Placement p{dir / platform::path_from_utf8(*name)};
    // A file that already lies in `dest_dir` stays as it is.
    p.already_there = same_file(platform::path_from_utf8(src), p.target);
    return p;
}

}  // namespace

std::optional<std::string> last_component(std::string_view path, platform::PathRules rules) {
    // "C:name" names a file in the drive's current folder.
    if (rules == platform::PathRules::windows && path.size() >= 2 && path[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(path[0]))) {
        path.remove_prefix(2);
    }
    std::string_view last;
    bool ends_in_parent = false;
    while (!path.empty()) {
        const auto end = std::ranges::find_if(path, [&](char c) { return platform::is_separator(c, rules); });
        const auto length = static_cast<std::size_t>(end - path.begin());
        const std::string_view part = path.substr(0, length);
        path = end == path.end() ? std::string_view() : path.substr(length + 1);
        if (part.empty() || part == ".") continue;
        last = part;
        ends_in_parent = part == "..";
    }
    if (last.empty() || ends_in_parent || !common::is_valid_utf8(last)) return std::nullopt;
    if (!platform::is_safe_file_name(last, rules)) return std::nullopt;
    return std::string(last);
}

std::expected<std::string, std::string> copy_file_to_dir(const std::string& src,
                                                         const std::string& dest_dir) {
    auto placed = place(src, dest_dir, "Invalid filename");
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!placed->already_there) {
        const fs::path source = platform::path_from_utf8(src);
        if (auto copied = copy_replacing(source, placed->target); !copied) {
            return std::unexpected(copied.error().text());
        }
    }
    return path_text(placed->target);
}

std::expected<std::string, std::string> move_to_dir(const std::string& src,
                                                    const std::string& dest_dir) {
    auto placed = place(src, dest_dir, "Ungültiger Dateiname");
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (placed->already_there) return path_text(placed->target);
    const fs::path source = platform::path_from_utf8(src);
    if (platform::rename_file(source, placed->target)) return path_text(placed->target);
    if (auto copied = copy_replacing(source, placed->target); !copied) {
        return std::unexpected(copied.error().text());
    }
    // The copy is complete; a source on a read-only medium simply stays.
    (void)platform::remove_file(source);
    return path_text(placed->target);
}

namespace {

// Cleans the open folder `dir`. Works relative to open folders and never
// follows a link, so nothing outside the tree is reached even when a folder
// is swapped for a link meanwhile.
std::uint64_t clean(const platform::Dir& dir, const platform::FileTime& cutoff) {
    const auto names = dir.names();
    if (!names) return 0;
    std::uint64_t count = 0;
    for (const fs::path& name : *names) {
        const auto info = dir.child_info(name);
        if (!info) continue;
        if (info->kind == FileKind::directory) {
            {
                const auto child = dir.open_child(name);
                if (!child) continue;
                count += clean(*child, cutoff);
            }
            // Closed first: Windows removes no folder that is still open.
            (void)dir.remove_child_dir(name);  // only succeeds when empty
        } else if (info->modified < cutoff) {
            if (dir.remove_child_file(name)) ++count;
        }
    }
    return count;
}

}  // namespace

std::expected<std::uint32_t, std::string> cleanup_old_files_at(
    const std::string& dir, std::uint32_t days, std::chrono::system_clock::time_point now) {
    const auto folder = platform::Dir::open(platform::path_from_utf8(dir));
    if (!folder) return 0;

    // A root, the home folder or a folder holding the settings is never
    // cleaned, whatever the settings say.
    if (auto refused = config::cleanup_refusal(dir)) {
        return std::unexpected("Bereinigung verweigert: " + *refused);
    }

    // The cut-off must be an instant the clock can represent. Up to 2^32
    // days back, in ticks, need more than 64 bits, so the room left below
    // `now` is compared first, in seconds (unsigned differences of two
    // 64-bit values are exact).
    using namespace std::chrono;
    using Rep = system_clock::duration::rep;
    const auto seconds_back = static_cast<std::uint64_t>(days) * kSecondsPerDay;
    const auto ticks_per_second =
        static_cast<std::uint64_t>(duration_cast<system_clock::duration>(1s).count());
    const Rep now_ticks = now.time_since_epoch().count();
    const std::uint64_t room = static_cast<std::uint64_t>(now_ticks) -
                               static_cast<std::uint64_t>(system_clock::time_point::min().time_since_epoch().count());
    if (seconds_back > room / ticks_per_second || seconds_back * ticks_per_second > room) {
        return std::unexpected("Zeitberechnung fehlgeschlagen");
    }
    const auto since_epoch = system_clock::duration(
        static_cast<Rep>(static_cast<std::uint64_t>(now_ticks) - seconds_back * ticks_per_second));
    const auto whole = floor<seconds>(since_epoch);
    const platform::FileTime cutoff{static_cast<std::int64_t>(whole.count()),
                                    static_cast<std::int64_t>(duration_cast<nanoseconds>(since_epoch - whole).count())};

    const std::uint64_t count = clean(*folder, cutoff);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir,
                                                            std::uint32_t days) {
    return cleanup_old_files_at(dir, days, std::chrono::system_clock::now());
}

}  // namespace qz::files
