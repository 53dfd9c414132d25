#include "config/config_store.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "config/app_data_dir.hpp"
#include "config/protected_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qz::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = ".QuillmarBridge";
constexpr const char* kFileName = "config.json";

// Links followed before giving up, as the system does (ELOOP).
constexpr int kMaxLinks = 40;

// The file a chain of symbolic links ends in; the file itself when it is no
// link. The end need not exist.
std::expected<fs::path, std::string> link_target(const fs::path& file) {
    fs::path current = file;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return std::unexpected(os_error_text(ELOOP));
}

// Writes `text` to a new file beside `target` and renames it over `target`.
// Answers the errno of a temporary file that could not be created apart, so
// that the caller may write in place instead.
struct Replaced {
    std::expected<void, std::string> result;
    int create_errno = 0;
};

Replaced replace_file(const fs::path& target, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        const int code = errno;
        return {std::unexpected(os_error_text(code)), code};
    }
    const auto fail = [&](int code) -> Replaced {
        ::unlink(temp.c_str());
        return {std::unexpected(os_error_text(code))};
    };
    if (auto written = write_all(fd.get(), text); !written) {
        ::unlink(temp.c_str());
        return {std::move(written)};
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<void, std::string> write_in_place(int fd, std::string_view text) {
    if (::ftruncate(fd, 0) != 0) return std::unexpected(os_error_text(errno));
    if (auto written = write_all(fd, text); !written) return written;
    if (::fsync(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Keeps the file's content as `{target}.unreadable` when it cannot be loaded.
// A file that cannot even be read is not replaced either.
std::expected<void, std::string> keep_if_unreadable(const fs::path& target) {
    const auto bytes = read_whole_file(target);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty() || (is_valid_utf8(*bytes) && from_file_text(*bytes))) return {};
    fs::path kept = target;
    kept += kUnreadableSuffix;
    return replace_file(kept, *bytes).result;
}

}  // namespace

fs::path settings_folder() {
    return roaming_app_data_dir().value_or(".") / kFolderName;
}

fs::path resolve_config_path() {
    const fs::path folder = settings_folder();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder / kFileName;
}

std::expected<DesktopConfig, std::string> load_config(const fs::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return DesktopConfig{};
    auto text = read_whole_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
    return from_file_text(*text);
}

std::expected<void, std::string> store_config(const fs::path& file, const DesktopConfig& config) {
    const auto target = link_target(file);
    if (!target) return std::unexpected(target.error());

    // Opening the present file for writing, without changing it, asks the
    // system whether the user may write it.
    Fd present(::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (present.get() < 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    if (present.get() >= 0) {
        if (auto kept = keep_if_unreadable(*target); !kept) return kept;
    }

    const std::string text = to_file_text(config);
    auto replaced = replace_file(*target, text);
    if (!replaced.result && present.get() >= 0 &&
        (replaced.create_errno == EACCES || replaced.create_errno == EPERM)) {
        return write_in_place(present.get(), text);
    }
    return std::move(replaced.result);
}

std::expected<DesktopConfig, std::string> get_config() {
    return load_config(resolve_config_path());
}

std::expected<void, std::string> save_config(const DesktopConfig& config) {
    const fs::path file = resolve_config_path();
    const std::pair<const char*, const std::optional<std::string>*> cleaned[] = {
        {"History-Verzeichnis", &config.historyDir},
        {"Fehler-Verzeichnis", &config.errorDir},
    };
    for (const auto& [label, dir] : cleaned) {
        if (!*dir || (*dir)->empty()) continue;
        if (auto refused = cleanup_refusal(**dir)) {
            return std::unexpected(std::string(label) + " nicht zulässig: " + *refused);
        }
    }
    return store_config(file, config);
}

}  // namespace qz::config
