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

// The file's size when bytes 128–131 read "DICM"; one open, one size query,
// one read. The walk hands over regular files only; should one have been
// swapped for something else since, it is not read.
std::optional<std::uint64_t> dicom_file_size(const fs::path& path) {
    const auto file = platform::File::open(path, {.non_blocking = true});
    if (!file) return std::nullopt;
    const auto info = file->info();
    if (!info || info->kind != FileKind::regular) return std::nullopt;
    std::array<std::uint8_t, 4> marker{};
    const auto got = file->read_at(marker, kMarkerOffset);
    if (!got || *got != marker.size() ||
        std::string_view(reinterpret_cast<const char*>(marker.data()), marker.size()) != "DICM") {
        return std::nullopt;
    }
    return info->size;
}

// One folder being walked: its remaining entries, read up front so that no
// directory handle stays open while the walk goes deeper.
struct Level {
    fs::path path;
    platform::Listing listing;
    std::size_t next = 0;
};

}  // namespace

void for_each_file(const fs::path& folder, const std::function<bool(const fs::path&, const fs::path&)>& visit,
                   const std::stop_token& stop) {
    std::vector<Level> stack;
    std::set<platform::FileId> on_path;  // folders on the current path, against link cycles
    // A folder's identity comes from the open handle, so a folder reached
    // through a link is recognised as the folder it is.
    const auto enter = [&](const fs::path& path) {
        auto listing = platform::list_directory(path);
        if (!listing || on_path.contains(listing->id)) return;
        on_path.insert(listing->id);
        stack.push_back({path, std::move(*listing)});
    };
    enter(folder);

    while (!stack.empty() && !stop.stop_requested()) {
        Level& level = stack.back();
        if (level.next == level.listing.entries.size()) {
            on_path.erase(level.listing.id);
            stack.pop_back();
            continue;
        }
        const platform::DirEntry entry = level.listing.entries[level.next++];
        const fs::path path = level.path / entry.name;
        FileKind kind = entry.kind;
        if (kind == FileKind::symlink || kind == FileKind::unknown) {  // what a link leads to, or a listing without types
            const auto info = platform::file_info(path);
            if (!info) continue;
            kind = info->kind;
        }
        if (kind == FileKind::directory) {
            enter(path);  // `level` may dangle from here on
        } else if (kind == FileKind::regular) {
            if (!visit(path, entry.name)) return;
        }
        // FIFOs, sockets and device nodes are no files to read.
    }
}

bool scan_dicom_files(const fs::path& folder, std::vector<ScanEntry>& found, const common::Job& job) {
    // First the walk, which only lists folders; then the marker test, which
    // opens every candidate and is where the time goes, on a few threads.
    struct Candidate {
        fs::path path;
        std::optional<std::string> name;  // nothing when the name is not valid text
        std::optional<std::uint64_t> size;  // set when the file carries the marker
    };
    std::vector<Candidate> candidates;
    std::size_t examined = 0;
    std::atomic<std::size_t> dicom{0};
    common::ProgressPace pace;
    // Only the calling thread reports: the listener is not asked to take
    // calls from the helper threads.
    const auto report = [&] {
        job.progress(json::Json{{"stage", "scan"}, {"examined", examined}, {"found", dicom.load()}});
        pace.reported();
    };
    for_each_file(folder, [&](const fs::path& path, const fs::path& name) {
        if (job.stop_requested()) return false;
        ++examined;
        if (!skipped_by_extension(name)) candidates.push_back({path, platform::utf8_if_valid(name), std::nullopt});
        if (pace.due()) report();
        return true;
    }, job.stop_token());
    if (job.stop_requested()) return false;

    const std::size_t threads =
        std::clamp<std::size_t>(candidates.size() / kFilesPerThread, 1, kMaxScanThreads);
    std::atomic<std::size_t> next{0};
    const auto check = [&](bool reporting) {
        for (std::size_t i; !job.stop_requested() && (i = next.fetch_add(1)) < candidates.size();) {
            candidates[i].size = dicom_file_size(candidates[i].path);
            if (candidates[i].size) ++dicom;
            if (reporting && pace.due()) report();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(check, false);
        check(true);
    }
    if (job.stop_requested()) return false;
    report();

    for (auto& c : candidates) {
        if (!c.size) continue;
        found.push_back({platform::utf8_from_path(c.path), std::move(c.name).value_or(std::string()), *c.size});
    }
    return true;
}

std::expected<std::vector<ScanEntry>, std::string> scan_media_for_dicom(const std::string& path,
                                                                        const common::Job& job) {
    const fs::path folder = platform::path_from_utf8(path);
    if (path.empty() || !platform::file_info(folder)) {
        return std::unexpected("Path does not exist: " + path);
    }
    std::vector<ScanEntry> found;
    if (!scan_dicom_files(folder, found, job)) return std::unexpected(std::string("Durchsuchen abgebrochen"));
    return found;
}

}  // namespace qz::files
