#include "files/media_scan.hpp"

#include "common/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

namespace qz::files {
namespace {

constexpr off_t kMarkerOffset = 128;
// Opening files is the scan's cost; a few threads hide the latency of slow
// media (CD drives, network shares) and the system-call cost of fast ones.
// Small folders are not worth a thread.
constexpr std::size_t kMaxScanThreads = 4;
constexpr std::size_t kFilesPerThread = 256;
constexpr std::array<std::string_view, 7> kSkippedExtensions = {"jpeg", "jpg", "png", "xml",
                                                                 "txt",  "pdf", "zip"};

bool skipped_by_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    if (!is_valid_utf8(ext)) return false;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kSkippedExtensions.begin(), kSkippedExtensions.end(), ext) !=
           kSkippedExtensions.end();
}

// The file's size when bytes 128–131 read "DICM"; one open, one size query,
// one read. The walk hands over regular files only; should one have been
// swapped for something else since, it is not read.
std::optional<std::uint64_t> dicom_file_size(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char marker[4];
    std::optional<std::uint64_t> size;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        ::pread(fd, marker, sizeof marker, kMarkerOffset) == 4 && std::string_view(marker, 4) == "DICM") {
        size = static_cast<std::uint64_t>(info.st_size);
    }
    ::close(fd);
    return size;
}

std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty() || folder.ends_with('/')) return folder + std::string(name);
    return folder + "/" + std::string(name);
}

using DirId = std::pair<dev_t, ino_t>;

// One folder being walked: its remaining entries, read up front so that no
// directory handle stays open while the walk goes deeper.
struct Level {
    std::string path;
    DirId id;
    std::vector<std::pair<std::string, unsigned char>> entries;  // name and listed type
    std::size_t next = 0;
};

// Lists a folder; its identity comes from the open handle, so a folder
// reached through a link is recognised as the folder it is.
bool list(const std::string& path, Level& level) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    struct stat info{};
    if (::fstat(::dirfd(dir), &info) != 0) {
        ::closedir(dir);
        return false;
    }
    level.id = {info.st_dev, info.st_ino};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") level.entries.emplace_back(name, entry->d_type);
    }
    ::closedir(dir);
    return true;
}

}  // namespace

void for_each_file(const std::string& folder,
                   const std::function<bool(const std::string&, const std::string&)>& visit) {
    std::vector<Level> stack;
    std::set<DirId> on_path;  // folders on the current path, against link cycles
    const auto enter = [&](const std::string& path) {
        Level level{path, {}, {}};
        if (!list(path, level) || on_path.contains(level.id)) return;
        on_path.insert(level.id);
        stack.push_back(std::move(level));
    };
    enter(folder);

    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            on_path.erase(level.id);
            stack.pop_back();
            continue;
        }
        const auto [name, type] = level.entries[level.next++];
        const std::string path = join(level.path, name);
        bool folder_entry = type == DT_DIR;
        if (type == DT_LNK || type == DT_UNKNOWN) {  // what a link leads to, or a listing without types
            struct stat info{};
            if (::stat(path.c_str(), &info) != 0) continue;
            if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
            folder_entry = S_ISDIR(info.st_mode);
        } else if (type != DT_DIR && type != DT_REG) {
            continue;  // FIFOs, sockets and device nodes are no files to read
        }
        if (folder_entry) {
            enter(path);  // `level` may dangle from here on
            continue;
        }
        if (!visit(path, name)) return;
    }
}

void scan_dicom_files(const std::string& folder, std::vector<ScanEntry>& found) {
    // First the walk, which only lists folders; then the marker test, which
    // opens every candidate and is where the time goes, on a few threads.
    struct Candidate {
        std::string path;
        std::string name;
        std::optional<std::uint64_t> size;  // set when the file carries the marker
    };
    std::vector<Candidate> candidates;
    for_each_file(folder, [&](const std::string& path, const std::string& name) {
        if (!skipped_by_extension(name)) candidates.push_back({path, name, std::nullopt});
        return true;
    });

    const std::size_t threads =
        std::clamp<std::size_t>(candidates.size() / kFilesPerThread, 1, kMaxScanThreads);
    std::atomic<std::size_t> next{0};
    const auto check = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
            candidates[i].size = dicom_file_size(candidates[i].path);
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(check);
        check();
    }

    for (auto& c : candidates) {
        if (!c.size) continue;
        found.push_back({to_utf8_lossy(c.path), is_valid_utf8(c.name) ? std::move(c.name) : std::string(), *c.size});
    }
}

std::expected<std::vector<ScanEntry>, std::string> scan_media_for_dicom(const std::string& path) {
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return std::unexpected("Path does not exist: " + path);
    }
    std::vector<ScanEntry> found;
    scan_dicom_files(path, found);
    return found;
}

}  // namespace qz::files
