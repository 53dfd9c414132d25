#include "files/dicom_zip.hpp"

#include "common/ascii.hpp"
#include "common/progress_pace.hpp"
#include "platform/error.hpp"
#include "files/media_scan.hpp"
#include "files/zip_archive.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dir.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>


namespace qz::files {
namespace fs = std::filesystem;
namespace {

bool drive_qualified(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
}

// An entry's name as error texts show it: control characters (NUL, line
// breaks) as \xNN, so the text stays one readable line.
std::string shown(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The entry's place below the output folder, or why it has none: a name
// that would leave the folder (absolute, drive-qualified, or ".." climbing
// above the top), one holding NUL, which no file name can, or one with a
// part Windows cannot create (a device name such as CON or nul.txt, a
// trailing dot or space, ':', one of <>"|?* or a control character). Such
// names are refused on every system, so that a container unpacks to the
// same files wherever it is opened.
std::expected<std::string, std::string> relative_target(std::string name) {
    if (name.find('\0') != std::string::npos) {
        return std::unexpected("entry `" + shown(name) + "` has a NUL character in its name");
    }
    const std::string as_stored = name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto outside = [&] {
        return std::unexpected("entry `" + shown(as_stored) + "` would be written outside the output folder");
    };
    if (name.starts_with('/') || drive_qualified(name)) return outside();
    int depth = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return outside();
        // On Windows a drive, a stream (a:b) or a device name would put the
        // bytes somewhere other than a file in the folder.
        if (part != ".." && !platform::is_safe_file_name(part, platform::PathRules::windows)) {
            return std::unexpected("Name im ZIP unter Windows nicht zulässig: " + shown(as_stored));
        }
    }
    return name;
}

// Streams one entry into `target` through a temporary file beside it, so a
// damaged entry leaves nothing behind and never a half-written target.
// Failures to write name the entry; the reader's own failures already do.
std::expected<void, std::string> write_entry(const zip::Archive& archive, const zip::Entry& entry,
                                             const fs::path& target,
                                             const std::function<void(std::size_t)>& on_written) {
    const auto write_failure = [&](const std::string& error) {
        return "cannot write entry `" + shown(entry.name) + "`: " + error;
    };
    auto file = platform::AtomicFile::create(
        target, {.name = platform::TempName::hidden, .mode = 0644, .sync = false});
    if (!file) return std::unexpected(write_failure(file.error().text()));
    auto result = archive.read(entry, [&](std::span<const std::uint8_t> data) -> std::expected<void, std::string> {
        auto written = file->write({reinterpret_cast<const char*>(data.data()), data.size()});
        if (!written) return std::unexpected(write_failure(written.error().text()));
        on_written(data.size());
        return {};
    });
    if (!result) return result;
    if (auto committed = file->commit(); !committed) return std::unexpected(write_failure(committed.error().text()));
    return {};
}

// Names equal but for ASCII case, compared as the file system holds them, so
// that a name that is no valid text still matches itself in another case.
bool same_name_ignoring_case(const fs::path& a, const fs::path& b) {
    const auto lower = [](auto c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return std::ranges::equal(a.native(), b.native(), [&](auto x, auto y) { return lower(x) == lower(y); });
}

// The failure of an extraction whose folder could not be searched whole:
// a file there could be missing from the list.
std::string unreadable_text(const std::vector<Unreadable>& unreadable) {
    const Unreadable& first = unreadable.front();
    std::string text = "Entpackte Dateien nicht vollständig lesbar: " + first.path + ": " + first.reason;
    if (unreadable.size() > 1) text += " (und " + std::to_string(unreadable.size() - 1) + " weitere Stellen)";
    return text;
}

// Every DICOMDIR below `folder`, in the order the search meets them.
std::expected<std::vector<fs::path>, std::string> find_dicomdirs(const fs::path& folder, const std::stop_token& stop) {
    std::vector<fs::path> found;
    std::vector<Unreadable> unreadable;
    for_each_file(folder, [&](const WalkedFile& file) {
        if (same_name_ignoring_case(file.name, "DICOMDIR")) found.push_back(file.path);
        return true;
    }, unreadable, stop);
    if (!unreadable.empty()) return std::unexpected(unreadable_text(unreadable));
    return found;
}

// A Referenced File ID component must name one entry inside the folder.
bool safe_component(std::string_view part) {
    return platform::is_safe_file_name(part) && part.find('\\') == std::string_view::npos && !drive_qualified(part);
}

bool regular_file_at(const fs::path& path) {
    const auto info = platform::file_info(path);
    return info && info->kind == platform::FileKind::regular;
}

bool folder_at(const fs::path& path) {
    const auto info = platform::file_info(path);
    return info && info->kind == platform::FileKind::directory;
}

// `base`/components as stored, or with each component matched ignoring case
// when that is what exists; only a regular file (or a link to one) counts.
// Each component is named as its folder holds it, so that one file listed in
// two spellings is one name (a file system that ignores case finds it by
// either).
std::optional<fs::path> existing_file(const fs::path& base, const std::vector<std::string>& components) {
    fs::path path = base;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const fs::path c = platform::path_from_name_bytes(components[i]);
        const bool last = i + 1 == components.size();
        if (last ? regular_file_at(path / c) : folder_at(path / c)) {
            path /= platform::stored_name(path / c).value_or(c);
            continue;
        }
        std::optional<fs::path> match;
        if (const auto listing = platform::list_directory(path)) {
            for (const auto& e : listing->entries) {
                if (same_name_ignoring_case(e.name, c) &&
                    (last ? regular_file_at(path / e.name) : folder_at(path / e.name))) {
                    match = e.name;
                    break;
                }
            }
        }
        if (!match) return std::nullopt;
        path /= *match;
    }
    return path;
}

std::expected<std::vector<std::string>, std::string> files_of_dicomdir(const DicomReaders& readers,
                                                                      const fs::path& dicomdir) {
    auto records = readers.directory(dicomdir);
    if (!records) return std::unexpected("DICOMDIR lesen fehlgeschlagen: " + records.error());
    std::vector<std::string> result;
    const fs::path base = dicomdir.parent_path();
    for (const auto& record : *records) {
        if (!std::all_of(record.file_id.begin(), record.file_id.end(), [](const auto& c) { return safe_component(c); })) {
            continue;
        }
        if (auto found = existing_file(base, record.file_id)) result.push_back(platform::utf8_from_path(*found));
    }
    return result;
}

// A directory of a medium (a DICOMDIR under another name, a copy of one)
// describes images and is none: no node stores it. A file whose header
// cannot be read is not taken for one; the send will say what is wrong.
bool is_directory_file(const DicomReaders& readers, const std::string& path) {
    const auto file = platform::File::open(platform::path_from_utf8(path));
    if (!file) return false;
    const auto info = file->info();
    if (!info) return false;
    return readers.header(*file, info->size, {}).directory;
}

std::optional<platform::FileId> identity(const std::string& path) {
    const auto info = platform::file_info(platform::path_from_utf8(path));
    if (!info) return std::nullopt;
    return info->id;
}

// Room a file takes beyond its bytes (its last block, its folder entry),
// and a share of the whole for the file system's own bookkeeping.
constexpr std::uint64_t kRoomPerEntry = 8 << 10;
constexpr std::uint64_t kBookkeepingShare = 64;

// As the page shows sizes.
std::string shown_size(std::uint64_t bytes) {
    const auto one_decimal = [](double v, const char* unit) {
        const auto tenths = static_cast<std::uint64_t>(v * 10 + 0.5);
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + unit;
    };
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return one_decimal(static_cast<double>(bytes) / 1024, "KB");
    return one_decimal(static_cast<double>(bytes) / 1048576, "MB");
}

// Fails when the entries together declare more than the free space at
// `out`: better refused at once than a study cut off by a full disk.
std::expected<void, std::string> check_room(const zip::Archive& archive, const fs::path& out) {
    std::uint64_t needed = 0;
    for (const zip::Entry& e : archive.entries()) {
        if (e.is_directory()) continue;
        const std::uint64_t room = e.size + kRoomPerEntry;
        needed = room > UINT64_MAX - needed ? UINT64_MAX : needed + room;
    }
    needed += std::min(needed / kBookkeepingShare, UINT64_MAX - needed);
    const auto free = platform::free_space(out);
    if (!free) return std::unexpected(free.error().text());
    if (needed <= *free) return {};
    return std::unexpected("Nicht genug Speicherplatz zum Entpacken: der ZIP-Container braucht " + shown_size(needed) +
                           ", frei sind " + shown_size(*free) + " in " + platform::utf8_from_path(out));
}

// What one extraction put on disk, so that a cancelled one can take it back:
// the files it wrote and the folders it created, in the order it made them,
// each with the identity it had then. Something put in their place since (a
// folder swapped for a link to elsewhere) is left alone.
class Written {
public:
    // Creates `folder` with its missing parents, noting those it created.
    // A folder this extraction made or found already is not asked for again:
    // the entries of one folder follow each other in most archives.
    void create_folders(const fs::path& folder, std::error_code& ec) {
        if (!ensured_.empty() && folder == ensured_) {
            ec.clear();
            return;
        }
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && !platform::file_info(p); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        if (auto made = platform::make_directories(folder); made) {
            ec.clear();
        } else {
            ec.assign(made.error().code, std::system_category());
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (const auto id = identity(*it); id && id->kind == platform::FileKind::directory) folders_.push_back({*it, *id});
        }
        if (!ec) ensured_ = folder;
    }
    // Notes the regular file at `path` (a link there is not followed);
    // nothing when there is none, else its identity.
    std::optional<platform::FileId> file(const fs::path& path) {
        const auto id = identity(path);
        if (!id || id->kind != platform::FileKind::regular) return std::nullopt;
        files_.push_back({path, *id});
        return id->id;
    }

    // Removes the files, then the folders it created that are empty now,
    // deepest first; a folder something else was put into stays.
    void remove() const {
        for (const auto& f : files_) {
            if (identity(f.path) == f.id) (void)platform::remove_file(f.path);
        }
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            if (identity(it->path) == it->id) (void)platform::remove_empty_folder(it->path);
        }
    }

private:
    struct Identity {
        platform::FileId id;
        platform::FileKind kind;
        bool operator==(const Identity&) const = default;
    };
    struct Made {
        fs::path path;
        Identity id;
    };

    // What is at `path` now, through the folders as they are now; a link at
    // `path` itself is not followed.
    static std::optional<Identity> identity(const fs::path& path) {
        const auto info = platform::link_info(path);
        if (!info) return std::nullopt;
        return Identity{info->id, info->kind};
    }

    std::vector<Made> files_;
    std::vector<Made> folders_;
    fs::path ensured_;  // the folder made or found last
};

}  // namespace

std::expected<ExtractedFiles, std::string> extract_dicom_zip(const std::string& zip_path, const std::string& output_dir,
                                                            const DicomReaders& readers, const common::Job& job) {
    const fs::path out = platform::path_from_utf8(output_dir);
    std::error_code ec;
    Written written;
    written.create_folders(out, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec));
    const auto cancelled = [&] {
        written.remove();
        return std::unexpected(std::string("Entpacken abgebrochen"));
    };

    {
        // An archive refused as a whole (unreadable, entries that overlap,
        // too large for the disk) leaves nothing behind, not even the output
        // folder this call made for it.
        auto archive = zip::Archive::open(platform::path_from_utf8(zip_path));
        if (!archive) {
            written.remove();
            return std::unexpected(archive.error());
        }
        if (auto room = check_room(*archive, out); !room) {
            written.remove();
            return std::unexpected(room.error());
        }
        // A later entry of the same name replaces an earlier one; two entries
        // of different names that end up under one (names that differ only in
        // bytes that are no UTF-8) would leave one file where the archive
        // holds two: the extraction fails instead.
        std::map<fs::path, std::string> written_targets;
        // The file each written target turned out to be: on a file system
        // that ignores case, "a/X.dcm" is the file "A/x.dcm" already written.
        std::map<platform::FileId, fs::path> written_files;
        const auto written_as = [](const fs::path& target) -> std::optional<platform::FileId> {
            const auto info = platform::link_info(target);
            if (!info || info->kind != platform::FileKind::regular) return std::nullopt;
            return info->id;
        };
        const std::size_t total = archive->entries().size();
        std::size_t done = 0;
        std::uint64_t bytes = 0;
        common::ProgressPace pace;
        const auto report = [&] {
            job.progress(json::encode(ExtractProgress{.entries = done, .total = total, .bytes = bytes}));
            pace.reported();
        };
        const auto on_written = [&](std::size_t n) {
            bytes += n;
            if (pace.due()) report();
        };
        report();
        for (const zip::Entry& entry : archive->entries()) {
            if (job.stop_requested()) return cancelled();
            if (auto ok = archive->locate(entry); !ok) return std::unexpected(ok.error());
            const auto relative = relative_target(entry.name);
            if (!relative) return std::unexpected(relative.error());
            const fs::path target = out / platform::path_from_utf8(*relative);
            if (entry.is_directory()) {
                written.create_folders(target, ec);
                ++done;
                report();
                continue;
            }
            std::string as_named = entry.stored_name;
            std::replace(as_named.begin(), as_named.end(), '\\', '/');
            const auto [known, added] = written_targets.emplace(target.lexically_normal(), as_named);
            const auto there = written_as(target);
            const auto earlier = there ? written_files.find(*there) : written_files.end();
            if ((!added && known->second != as_named) ||
                (earlier != written_files.end() && earlier->second != target.lexically_normal())) {
                return std::unexpected("entry `" + shown(entry.name) + "`: another entry of the archive has the same name");
            }
            written.create_folders(target.parent_path(), ec);
            if (auto ok = write_entry(*archive, entry, target, on_written); !ok) return std::unexpected(ok.error());
            if (const auto id = written.file(target)) written_files[*id] = target.lexically_normal();
            ++done;
            report();
        }
    }
    if (job.stop_requested()) return cancelled();

    // Each DICOMDIR (a container may hold several media) resolves its
    // references in its own folder; a file listed twice is sent once. A
    // reference to a DICOMDIR is no image: one that lists only itself
    // leaves the choice to the scan.
    const auto dicomdirs = find_dicomdirs(out, job.stop_token());
    if (job.stop_requested()) return cancelled();
    if (!dicomdirs) return std::unexpected(dicomdirs.error());
    std::set<platform::FileId> indexes;
    for (const auto& d : *dicomdirs) {
        if (const auto id = identity(platform::utf8_from_path(d))) indexes.insert(*id);
    }
    ExtractedFiles result;
    std::set<platform::FileId> listed;  // each file once, whatever names lead to it
    for (const auto& dicomdir : *dicomdirs) {
        if (job.stop_requested()) return cancelled();
        auto files = files_of_dicomdir(readers, dicomdir);
        if (!files) return std::unexpected(files.error());
        for (auto& f : *files) {
            const auto id = identity(f);
            if (!id || indexes.contains(*id) || !listed.insert(*id).second) continue;
            result.files.push_back(std::move(f));
        }
    }

    // Every DICOM file the DICOMDIRs leave out is sent too, after theirs:
    // a medium whose index lists only some of its images loses none.
    // The scan looks at the stop request but reports nothing: the page
    // hears of the extraction alone.
    ScanResult found;
    if (!scan_dicom_files(out, found, common::Job(job.stop_token(), {}))) return cancelled();
    if (!found.unreadable.empty()) return std::unexpected(unreadable_text(found.unreadable));
    const bool by_dicomdir = !result.files.empty();
    if (!dicomdirs->empty()) result.unlisted = 0;
    for (auto& f : found.files) {
        if (job.stop_requested()) return cancelled();
        // A file deeper than a whole path can name has no identity to ask
        // for here; it is listed as found.
        const auto id = identity(f.path);
        const bool index = id && indexes.contains(*id);
        if (index && by_dicomdir) continue;
        if (id && !listed.insert(*id).second) continue;
        if (by_dicomdir && is_directory_file(readers, f.path)) continue;
        if (!index && result.unlisted) ++*result.unlisted;
        result.files.push_back(std::move(f.path));
    }
    return result;
}

}  // namespace qz::files
