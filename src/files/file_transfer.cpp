#include "files/file_transfer.hpp"

#include "platform/error.hpp"
#include "common/progress_pace.hpp"
#include "common/utf8.hpp"
#include "files/protected_folders.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <filesystem>
#include <limits>
#include <map>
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
    if (auto made = platform::make_directories(dir); !made) return std::unexpected(made.error().text());
    return {};
}

// True when both paths name the same existing file.
bool same_file(const fs::path& a, const fs::path& b) {
    // `b` first: it is the target, which mostly does not exist yet.
    const auto ib = platform::file_info(b);
    if (!ib) return false;
    const auto ia = platform::file_info(a);
    return ia && ia->id == ib->id;
}

// The target's name with " (n)" before its extension: "IM1 (2)", "x (2).dcm".
fs::path numbered(const fs::path& target, unsigned n) {
    if (n < 2) return target;
    fs::path name = target.stem();
    name += " (" + std::to_string(n) + ")";
    name += target.extension();
    return target.parent_path() / name;
}

// Names tried before a placement gives up; far more than any two imports
// that share a folder need.
constexpr unsigned kMaxNumbered = 1000;

// Places the file through `place_as` under the target's name or, when that
// is taken, the first free numbered one; nothing there is ever replaced.
// Returns where it went.
OsResult<fs::path> place_free(const fs::path& target, const std::function<OsResult<void>(const fs::path&)>& place_as) {
    for (unsigned n = 1;; ++n) {
        const fs::path candidate = numbered(target, n);
        auto placed = place_as(candidate);
        if (placed) return candidate;
        if (!placed.error().already_exists() || n >= kMaxNumbered) return std::unexpected(placed.error());
    }
}

// Copies through a temporary file beside the target and gives it the first
// free name, so a failed copy leaves no partial file under the target's name
// and an existing file is never replaced. The temporary name is short, so
// any name the folder can hold fits.
OsResult<fs::path> copy_to_free_name(const fs::path& src, const fs::path& target) {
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
    if (!done) return std::unexpected(done.error());
    return place_free(target, [&](const fs::path& candidate) { return out->commit_new(candidate); });
}

struct Placement {
    fs::path target;
    bool already_there = false;
};

// The copy's steps before it copies: the name, the directory, the target.
std::expected<Placement, std::string> place(const std::string& src, const std::string& dest_dir) {
    const auto name = last_component(src);
    if (!name) return std::unexpected(std::string("Invalid filename"));
    const fs::path dir = platform::path_from_utf8(dest_dir);
    if (auto made = create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
    Placement p{dir / platform::path_from_utf8(*name)};
    // A file that already lies in `dest_dir` stays as it is.
    p.already_there = same_file(platform::path_from_utf8(src), p.target);
    return p;
}

// The retention of a folder counts from the day a file arrived in it, not
// from the file's own date: a study from 2019 moved into the error folder
// today must stay its full period.
std::expected<std::string, std::string> arrived(const fs::path& placed) {
    if (auto marked = platform::set_modified_now(placed); !marked) {
        return std::unexpected("Ankunftszeit von " + path_text(placed) +
                               " konnte nicht gesetzt werden: " + marked.error().text());
    }
    return path_text(placed);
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
    auto placed = place(src, dest_dir);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (placed->already_there) return path_text(placed->target);
    auto copied = copy_to_free_name(platform::path_from_utf8(src), placed->target);
    if (!copied) return std::unexpected(copied.error().text());
    return arrived(*copied);
}

namespace {

// Moves files into one folder. The folder is made once it holds its first
// file, and the real place of `within` is looked up once; each file is
// otherwise placed on its own, as `move_to_dir` places it.
class Mover {
public:
    Mover(const std::string& dest_dir, const std::optional<std::string>& within)
        : dest_dir_(dest_dir), within_(within) {}

    std::expected<std::string, std::string> move(const std::string& src) {
        const auto name = last_component(src);
        if (!name) return std::unexpected(std::string("Ungültiger Dateiname"));
        const fs::path dir = platform::path_from_utf8(dest_dir_);
        if (!dir_made_) {
            if (auto made = create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
            dir_made_ = true;
        }
        const fs::path target = dir / platform::path_from_utf8(*name);
        const fs::path source = platform::path_from_utf8(src);
        // A file that already lies in the folder stays as it is.
        if (same_file(source, target)) return path_text(target);
        // Only a plain file is moved: a link is copied (its target stays
        // where it is, and the moved link would point nowhere), and anything
        // else is refused by the copy. A file reached through a link from
        // outside the folder the user chose is not ours to take away either:
        // it is copied and stays where it is.
        const auto own_kind = platform::link_info(source);
        const bool plain = own_kind && own_kind->kind == FileKind::regular;
        const bool ours = plain && (!within_ || lies_within(source));
        if (ours) {
            // Dated now before it appears in the target folder, so a clean-up
            // of that folder running meanwhile never meets it with its old date.
            const bool dated = platform::set_modified_now(source).has_value();
            auto renamed = place_free(
                target, [&](const fs::path& candidate) { return platform::rename_no_replace(source, candidate); });
            // The renamed file keeps the date it was just given.
            if (renamed) return dated ? path_text(*renamed) : arrived(*renamed);
        }
        auto copied = copy_to_free_name(source, target);
        if (!copied) return std::unexpected(copied.error().text());
        // The copy is complete; a source on a read-only medium simply stays.
        if (ours) (void)platform::remove_file(source);
        return arrived(*copied);
    }

private:
    // True when the real location of the plain file (no link) `file` lies
    // below the real `within`. Its folder's real location is looked up once
    // for all the files in it.
    bool lies_within(const fs::path& file) {
        if (!real_within_) real_within_ = platform::real_path(platform::path_from_utf8(*within_)).value_or(fs::path());
        if (real_within_->empty()) return false;
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        auto known = real_folders_.find(folder);
        if (known == real_folders_.end()) {
            known = real_folders_.emplace(folder, platform::real_path(folder).value_or(fs::path())).first;
        }
        if (known->second.empty()) return false;
        const fs::path rel = (known->second / file.filename()).lexically_relative(*real_within_);
        return !rel.empty() && *rel.begin() != ".." && rel != ".";
    }

    const std::string& dest_dir_;
    const std::optional<std::string>& within_;
    bool dir_made_ = false;
    std::optional<fs::path> real_within_;
    // The real location of each folder a file came from; empty when unknown.
    std::map<fs::path, fs::path> real_folders_;
};

}  // namespace

std::expected<std::string, std::string> move_to_dir(const std::string& src, const std::string& dest_dir,
                                                    const std::optional<std::string>& within) {
    return Mover(dest_dir, within).move(src);
}

std::vector<FilePlacement> move_files_to_dir(const std::vector<std::string>& files, const std::string& dest_dir,
                                             const std::optional<std::string>& within, const common::Job& job) {
    Mover mover(dest_dir, within);
    common::ProgressPace pace;
    std::vector<FilePlacement> placed;
    placed.reserve(files.size());
    for (const std::string& src : files) {
        if (!placed.empty() && pace.due()) {
            job.progress(json::Json{{"stage", "move"}, {"done", placed.size()}, {"total", files.size()}});
        }
        // A stop leaves every file not yet begun where it is.
        if (job.stop_requested()) {
            placed.push_back({.path = std::nullopt, .error = std::string(kMoveCancelled)});
            continue;
        }
        auto moved = mover.move(src);
        if (moved) {
            placed.push_back({.path = std::move(*moved), .error = std::nullopt});
        } else {
            placed.push_back({.path = std::nullopt, .error = std::move(moved.error())});
        }
    }
    return placed;
}

namespace {

// Cleans the open folder `dir`. Works relative to open folders and never
// follows a link, so nothing outside the tree is reached even when a folder
// is swapped for a link meanwhile.
std::uint64_t clean(const platform::Dir& dir, const platform::FileTime& cutoff, const platform::FileTime& now) {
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
                count += clean(*child, cutoff, now);
            }
            // Closed first: Windows removes no folder that is still open.
            (void)dir.remove_child_dir(name);  // only succeeds when empty
        } else if (info->modified > now) {
            // A date to come (a wrong clock, a file from elsewhere) would
            // keep the file for ever; it counts as arriving now.
            (void)dir.set_child_modified_now(name);
        } else if (info->modified < cutoff) {
            if (dir.remove_child_file(name)) ++count;
        }
    }
    return count;
}

using Rep = std::chrono::system_clock::duration::rep;

// An instant of the clock, in ticks since 1970, as seconds and nanoseconds:
// whole seconds rounded down, so the nanoseconds are never negative.
platform::FileTime file_time(Rep ticks) {
    using Period = std::chrono::system_clock::period;
    static_assert(Period::num == 1 && 1'000'000'000 % Period::den == 0);
    constexpr Rep per_second = Period::den;
    Rep seconds = ticks / per_second;
    Rep rest = ticks % per_second;
    if (rest < 0) {
        --seconds;
        rest += per_second;
    }
    return {static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(rest * (1'000'000'000 / per_second))};
}

}  // namespace

std::expected<std::uint32_t, std::string> cleanup_old_files_at(const std::string& dir, std::uint32_t days,
                                                               const CleanupGuard& guard,
                                                               std::chrono::system_clock::time_point now) {
    // A relative folder would be cleaned wherever the program happened to start.
    if (!platform::is_absolute_path_text(dir)) {
        return std::unexpected("Bereinigung verweigert: \"" + dir + "\" ist kein vollständiger Pfad");
    }
    const auto folder = platform::Dir::open(platform::path_from_utf8(dir));
    if (!folder) return 0;

    // A root, the home folder, a folder holding the settings, the download
    // or the temporary folder is never cleaned, whatever the settings say.
    // Without readable settings the last two are unknown: nothing is cleaned.
    if (auto refused = cleanup_refusal(dir, guard.settings)) return std::unexpected("Bereinigung verweigert: " + *refused);
    const auto kept = guard.kept();
    if (!kept) {
        return std::unexpected("Bereinigung verweigert: Einstellungen nicht lesbar: " + kept.error());
    }
    if (auto refused = retention_refusal(dir, *kept)) {
        return std::unexpected("Bereinigung verweigert: " + *refused);
    }

    // The cut-off must be an instant the clock can represent. Up to 2^32
    // days back, in ticks, need more than 64 bits, so the room left below
    // `now` is compared first, in seconds (unsigned differences of two
    // 64-bit values are exact).
    using namespace std::chrono;
    const auto seconds_back = static_cast<std::uint64_t>(days) * kSecondsPerDay;
    const auto ticks_per_second =
        static_cast<std::uint64_t>(duration_cast<system_clock::duration>(1s).count());
    const Rep now_ticks = now.time_since_epoch().count();
    const std::uint64_t room = static_cast<std::uint64_t>(now_ticks) -
                               static_cast<std::uint64_t>(system_clock::time_point::min().time_since_epoch().count());
    if (seconds_back > room / ticks_per_second || seconds_back * ticks_per_second > room) {
        return std::unexpected("Zeitberechnung fehlgeschlagen");
    }
    // Within range, so the modular result is the exact difference.
    const auto cutoff_ticks = static_cast<Rep>(static_cast<std::uint64_t>(now_ticks) - seconds_back * ticks_per_second);

    const std::uint64_t count = clean(*folder, file_time(cutoff_ticks), file_time(now_ticks));
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir, std::uint32_t days,
                                                            const CleanupGuard& guard) {
    return cleanup_old_files_at(dir, days, guard, std::chrono::system_clock::now());
}

}  // namespace qz::files
