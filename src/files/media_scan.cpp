#include "files/media_scan.hpp"

#include "common/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

namespace qz::files {
namespace {

constexpr off_t kMarkerOffset = 128;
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

bool has_dicom_marker(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    char marker[4];
    const ssize_t n = ::pread(fd, marker, sizeof marker, kMarkerOffset);
    ::close(fd);
    return n == 4 && std::string_view(marker, 4) == "DICM";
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
    std::vector<std::string> names;
    std::size_t next = 0;
};

bool list(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return true;
}

}  // namespace

void for_each_file(const std::string& folder,
                   const std::function<bool(const std::string&, const std::string&, const struct stat&)>& visit) {
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;

    std::vector<Level> stack;
    std::set<DirId> on_path;  // folders on the current path, against link cycles
    const auto enter = [&](const std::string& path, DirId id) {
        Level level{path, id, {}};
        if (!list(path, level.names)) return;
        on_path.insert(id);
        stack.push_back(std::move(level));
    };
    enter(folder, {info.st_dev, info.st_ino});

    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.names.size()) {
            on_path.erase(level.id);
            stack.pop_back();
            continue;
        }
        const std::string name = level.names[level.next++];
        const std::string path = join(level.path, name);
        struct stat entry{};
        if (::stat(path.c_str(), &entry) != 0) continue;
        if (S_ISDIR(entry.st_mode)) {
            const DirId id{entry.st_dev, entry.st_ino};
            if (!on_path.contains(id)) enter(path, id);  // `level` may dangle from here on
            continue;
        }
        if (!visit(path, name, entry)) return;
    }
}

void scan_dicom_files(const std::string& folder, std::vector<ScanEntry>& found) {
    for_each_file(folder, [&](const std::string& path, const std::string& name, const struct stat& info) {
        if (!skipped_by_extension(name) && has_dicom_marker(path)) {
            found.push_back({to_utf8_lossy(path), is_valid_utf8(name) ? name : std::string(),
                             static_cast<std::uint64_t>(info.st_size)});
        }
        return true;
    });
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
