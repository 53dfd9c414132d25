#include "config/config_store.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "config/app_data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qz::config {
namespace {

constexpr const char* kFolderName = ".QuillmarBridge";
constexpr const char* kFileName = "config.json";

// Closes a descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::filesystem::path resolve_config_path() {
    const std::filesystem::path base = roaming_app_data_dir().value_or(".");
    const std::filesystem::path folder = base / kFolderName;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / kFileName;
}

std::expected<DesktopConfig, std::string> load_config(const std::filesystem::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return DesktopConfig{};
    auto text = read_whole_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
    return from_file_text(*text);
}

std::expected<void, std::string> store_config(const std::filesystem::path& file,
                                              const DesktopConfig& config) {
    static std::atomic<unsigned> counter{0};
    const std::string text = to_file_text(config);
    std::filesystem::path temp = file;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    const auto fail = [&](int code) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(code));
    };
    if (auto written = write_all(fd.get(), text); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<DesktopConfig, std::string> get_config() {
    return load_config(resolve_config_path());
}

std::expected<void, std::string> save_config(const DesktopConfig& config) {
    return store_config(resolve_config_path(), config);
}

}  // namespace qz::config
