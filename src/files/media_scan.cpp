#include "files/media_scan.hpp"

#include "common/ascii.hpp"
#include "common/progress_pace.hpp"
#include "platform/dir.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <optional>
#include <set>
#include <utility>

namespace qz::files {
namespace fs = std::filesystem;
namespace {

using platform::FileKind;

constexpr std::uint64_t kMarkerOffset = 128;
// Opening files is the scan's cost; a few threads hide the latency of slow
// media (CD drives, network shares) and the system-call cost of fast ones.
// Small folders are not worth a thread.
constexpr std::size_t kMaxScanThreads = 4;
constexpr std::size_t kFilesPerThread = 256;
constexpr std::array<std::string_view, 7> kSkippedExtensions = {"jpeg", "jpg", "png", "xml",
                                                                 "txt",  "pdf", "zip"};

// An extension that is no valid text is none of these.
bool skipped_by_extension(const fs::path& name) {
    const auto ext = platform::utf8_if_valid(name.extension());
    if (!ext || ext->size() < 2) return false;
    const std::string lower = common::to_lower(std::string_view(*ext).substr(1));
    return std::find(kSkippedExtensions.begin(), kSkippedExtensions.end(), lower) != kSkippedExtensions.end();
}

// Opening does not wait on a FIFO put in a file's place.
constexpr platform::OpenOptions kForTest{.non_blocking = true};

// What the marker test found: the size of a DICOM file, nothing for any
// other file, or why the file could not be read; with a header reader, what
// the file's header says.
struct Marker {
    std::optional<std::uint64_t> size;
    std::optional<platform::OsError> failure;
    common::DicomFacts facts;
};

// The first bytes read when the header is read too: the marker and, in
// most files, every fact, in one read.
constexpr std::size_t kHeadBytes = 4096;

// One open, one size query, one read of bytes 128–131 (or of the file's
// first bytes, when `header` reads its facts). The walk hands over regular
// files only; should one have been swapped for something else since, it is
// not read. A file gone since it was listed is named with the system's
// reason like any other that cannot be read: a medium taken out mid-scan
// must not leave a shorter list that looks complete.
Marker test_marker(const platform::OsResult<platform::File>& file, const DicomReaders* header = nullptr) {
    const auto failed = [](const platform::OsError& error) { return Marker{std::nullopt, error, {}}; };
    if (!file) return failed(file.error());
    const auto info = file->info();
    if (!info) return failed(info.error());
    if (info->kind != FileKind::regular) return {};
    if (header) {
        std::array<std::uint8_t, kHeadBytes> head{};
        const auto got = file->read_at(head, 0);
        if (!got) return failed(got.error());
        if (*got < kMarkerOffset + 4 ||
            std::string_view(reinterpret_cast<const char*>(head.data() + kMarkerOffset), 4) != "DICM") {
            return {};
        }
        return {info->size, std::nullopt,
                header->header(*file, info->size, std::span<const std::uint8_t>(head.data(), *got)).facts};
    }
    std::array<std::uint8_t, 4> marker{};
    const auto got = file->read_at(marker, kMarkerOffset);
    if (!got) return failed(got.error());
    if (*got != marker.size() ||
        std::string_view(reinterpret_cast<const char*>(marker.data()), marker.size()) != "DICM") {
        return {};
    }
    return {info->size, std::nullopt, {}};
}

// A path as the DICOMDIR records and the walk are matched by: separators as
// "/", ASCII letters in lower case (media write Referenced File IDs in upper
// case; the files keep whatever case the medium gives them).
std::string match_key(const fs::path& path) {
    auto text = path.generic_u8string();
    std::string key(text.begin(), text.end());
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// Where a folder or file is reached from: without an anchor its whole
// path, else a path relative to that open folder. A walk deeper than a
// whole path can name goes on from an open folder on its way.
struct Place {
    std::shared_ptr<const platform::Dir> anchor;
    fs::path relative;  // only with an anchor

    [[nodiscard]] platform::OsResult<platform::Dir> open_dir(const fs::path& whole) const {
        return anchor ? anchor->open_below(relative) : platform::Dir::open(whole);
    }
    [[nodiscard]] platform::OsResult<platform::Listing> list(const fs::path& whole) const {
        if (!anchor) return platform::list_directory(whole);
        auto dir = anchor->open_below(relative);
        if (!dir) return std::unexpected(dir.error());
        return dir->list();
    }
    [[nodiscard]] platform::OsResult<platform::FileInfo> info(const fs::path& whole) const {
        return anchor ? anchor->info_below(relative) : platform::file_info(whole);
    }
};

// One folder being walked: its remaining entries, read up front so that no
// directory handle stays open while the walk goes deeper (but those it goes
// on from, past the length of a whole path).
struct Level {
    fs::path path;
    Place place;
    platform::Listing listing;
    std::size_t next = 0;
    std::shared_ptr<const platform::Dir> opened;  // the folder itself, once a child needs it as anchor

    // Where the child whose whole path is `child_path` is reached from.
    platform::OsResult<Place> child(const fs::path& child_path, const fs::path& name) {
        if (!place.anchor && child_path.native().size() < platform::kLongestWholePath) return Place{};
        if (place.anchor) {
            fs::path relative = place.relative / name;
            if (relative.native().size() < platform::kLongestWholePath) return Place{place.anchor, std::move(relative)};
        }
        if (!opened) {
            auto dir = place.open_dir(path);
            if (!dir) return std::unexpected(dir.error());
            opened = std::make_shared<const platform::Dir>(std::move(*dir));
        }
        return Place{opened, name};
    }
};

}  // namespace

platform::OsResult<platform::File> WalkedFile::open(const platform::OpenOptions& options) const {
    return anchor_ ? anchor_->open_file_below(relative_, options) : platform::File::open(path, options);
}

void for_each_file(const fs::path& folder, const std::function<bool(const WalkedFile&)>& visit,
                   std::vector<Unreadable>& unreadable, const std::stop_token& stop) {
    const auto report = [&](const fs::path& path, const platform::OsError& error) {
        unreadable.push_back({platform::utf8_from_path(path), error.text()});
    };
    std::vector<Level> stack;
    // Every folder walked so far, by identity: one reached again through a
    // link (a cycle, or two links to one folder) is not walked again.
    std::set<platform::FileId> walked;
    const auto enter = [&](const fs::path& path, Place place) {
        auto listing = place.list(path);
        if (!listing) return report(path, listing.error());
        if (!walked.insert(listing->id).second) return;
        stack.push_back({path, std::move(place), std::move(*listing)});
    };
    if (auto listing = platform::list_directory(folder)) {
        walked.insert(listing->id);
        stack.push_back({folder, Place{}, std::move(*listing)});
    } else if (const auto info = platform::file_info(folder); !info || info->kind == FileKind::directory) {
        report(folder, listing.error());  // a file where a folder was asked for holds nothing below it
    }

    while (!stack.empty() && !stop.stop_requested()) {
        Level& level = stack.back();
        if (level.next == level.listing.entries.size()) {
            stack.pop_back();
            continue;
        }
        const platform::DirEntry entry = level.listing.entries[level.next++];
        const fs::path path = level.path / entry.name;
        auto place = level.child(path, entry.name);
        if (!place) {
            report(level.path, place.error());
            continue;
        }
        FileKind kind = entry.kind;
        if (kind == FileKind::symlink || kind == FileKind::unknown) {  // what a link leads to, or a listing without types
            const auto info = place->info(path);
            if (!info) {
                // A link to nothing holds nothing to lose; an entry gone since
                // it was listed (a medium taken out) is named.
                if (!info.error().not_found() || kind == FileKind::unknown) report(path, info.error());
                continue;
            }
            kind = info->kind;
        }
        if (kind == FileKind::directory) {
            enter(path, std::move(*place));  // `level` may dangle from here on
        } else if (kind == FileKind::regular) {
            if (!visit(WalkedFile(path, entry.name, place->anchor.get(), place->relative))) return;
        }
        // FIFOs, sockets and device nodes are no files to read.
    }
}

bool scan_dicom_files(const fs::path& folder, ScanResult& result, const common::Job& job,
                      const DicomReaders& readers) {
    // First the walk, which only lists folders; then the marker test and
    // the reading of each header, which opens every candidate and is where
    // the time goes, on a few threads, and beside it the DICOMDIRs the walk
    // met. What a file's header says is what the list shows: a medium's
    // index often leaves out what its files say (the birth date), which
    // would split one patient's study in two between the files it lists and
    // those it does not; an index written before its files were replaced
    // would show another patient's name on them. A record fills only what
    // the header does not say, and only for the file whose SOP Instance UID
    // it names.
    // A file deeper than a whole path can name is tested during the walk,
    // while the folder it is reached from is open.
    const bool with_facts = readers.directory && readers.header;
    struct Candidate {
        fs::path path;
        std::optional<std::string> name;  // nothing when the name is not valid text
        Marker marker;
        bool tested = false;
        const common::DicomFacts* listed = nullptr;  // its DICOMDIR record's facts
    };
    std::vector<Candidate> candidates;
    std::vector<std::size_t> dicomdirs;
    std::size_t examined = 0;
    std::atomic<std::size_t> dicom{0};
    common::ProgressPace pace;
    // Only the calling thread reports: the listener is not asked to take
    // calls from the helper threads.
    const auto report = [&] {
        job.progress(json::encode(ScanProgress{.examined = examined, .found = dicom.load()}));
        pace.reported();
    };
    for_each_file(folder, [&](const WalkedFile& file) {
        if (job.stop_requested()) return false;
        ++examined;
        if (!skipped_by_extension(file.name)) {
            Candidate c{file.path, platform::utf8_if_valid(file.name), {}, false};
            if (!file.by_path()) {
                c.marker = test_marker(file.open(kForTest), with_facts ? &readers : nullptr);
                c.tested = true;
                if (c.marker.size) ++dicom;
            } else if (with_facts && c.name && common::to_upper(*c.name) == "DICOMDIR") {
                dicomdirs.push_back(candidates.size());
            }
            candidates.push_back(std::move(c));
        }
        if (pace.due()) report();
        return true;
    }, result.unreadable, job.stop_token());
    if (job.stop_requested()) return false;

    // What the DICOMDIRs say, by the path of each file they list; a file two
    // of them list takes the first one's. A DICOMDIR that cannot be read
    // leaves its files to their headers. Read on a thread of its own while
    // the files are opened: a CD's index of thousands of records costs the
    // scan no time of its own.
    std::vector<std::vector<common::DirectoryRecord>> directories;
    std::unordered_map<std::string, const common::DicomFacts*> listed;
    const auto read_directories = [&] {
        for (const std::size_t d : dicomdirs) {
            if (job.stop_requested()) return;
            auto records = readers.directory(candidates[d].path);
            if (!records) continue;
            const fs::path base = candidates[d].path.parent_path();
            for (const auto& r : directories.emplace_back(std::move(*records))) {
                fs::path path = base;
                for (const auto& c : r.file_id) path /= platform::path_from_name_bytes(c);
                listed.emplace(match_key(path), &r.facts);
            }
        }
    };

    const std::size_t threads =
        std::clamp<std::size_t>(candidates.size() / kFilesPerThread, 1, kMaxScanThreads);
    std::atomic<std::size_t> next{0};
    const auto check = [&](bool reporting) {
        for (std::size_t i; !job.stop_requested() && (i = next.fetch_add(1)) < candidates.size();) {
            Candidate& c = candidates[i];
            if (c.tested) continue;
            c.marker = test_marker(platform::File::open(c.path, kForTest), with_facts ? &readers : nullptr);
            if (c.marker.size) ++dicom;
            if (reporting && pace.due()) report();
        }
    };
    {
        std::vector<std::jthread> helpers;
        if (!dicomdirs.empty()) helpers.emplace_back(read_directories);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(check, false);
        check(true);
    }
    if (!listed.empty()) {
        for (auto& c : candidates) {
            if (const auto found = listed.find(match_key(c.path)); found != listed.end()) c.listed = found->second;
        }
    }
    if (job.stop_requested()) return false;
    report();

    for (auto& c : candidates) {
        if (c.marker.failure) {
            result.unreadable.push_back({platform::utf8_from_path(c.path), c.marker.failure->text()});
        } else if (c.marker.size) {
            // The file's own header first; where it is silent (a data set
            // damaged after its meta information), its DICOMDIR record.
            const bool described = c.listed && c.listed->sop_instance_uid &&
                                   c.listed->sop_instance_uid == c.marker.facts.sop_instance_uid;
            ScanEntry entry{described ? common::with_gaps_filled(std::move(c.marker.facts), *c.listed)
                                      : std::move(c.marker.facts)};
            entry.path = platform::utf8_from_path(c.path);
            entry.name = std::move(c.name).value_or(std::string());
            entry.size = *c.marker.size;
            result.files.push_back(std::move(entry));
        }
    }
    return true;
}

std::expected<ScanResult, std::string> scan_media_for_dicom(const std::string& path, const DicomReaders& readers,
                                                           const common::Job& job) {
    const fs::path folder = platform::path_from_utf8(path);
    if (path.empty() || !platform::file_info(folder)) {
        return std::unexpected("Path does not exist: " + path);
    }
    ScanResult result;
    if (!scan_dicom_files(folder, result, job, readers)) return std::unexpected(std::string("Durchsuchen abgebrochen"));
    return result;
}

}  // namespace qz::files
