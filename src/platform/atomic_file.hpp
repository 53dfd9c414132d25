// A file replaced as a whole: written under a temporary name beside its
// target, then renamed over it, so the target is never half written and a
// failed write leaves the old file as it was.
#pragma once

#include "platform/file.hpp"

#include <filesystem>
#include <string_view>

namespace qz::platform {

// How the temporary file beside the target is named.
enum class TempName {
    suffixed,  // "{target}.tmp-{pid}-{n}"
    hidden,    // ".qz-part-{pid}-{n}": short, so any name the folder can hold fits as the target
    part,      // ".{target name, at most 200 bytes}.{random}.part"
};

struct AtomicOptions {
    TempName name = TempName::suffixed;
    unsigned mode = 0600;  // before the umask
    bool sync = true;      // on the disk before the rename
};

class AtomicFile {
public:
    // Creates the temporary file; never opens an existing file or follows a link.
    [[nodiscard]] static OsResult<AtomicFile> create(const std::filesystem::path& target, const AtomicOptions& options = {});

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~AtomicFile();

    [[nodiscard]] File& file() { return file_; }
    // Where the content lies until the commit: to be read back, for a check
    // before it takes the target's name.
    [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }
    [[nodiscard]] OsResult<void> write(std::string_view data) { return file_.write_all(data); }

    // Syncs (when asked), closes and renames the file over the target. On
    // failure the temporary file is removed and the target stays as it was.
    [[nodiscard]] OsResult<void> commit();
    // Like commit, but to `name` (beside the target) and only while nothing
    // is there. When the name is taken the temporary file stays, for another
    // try; on any other failure it is removed.
    [[nodiscard]] OsResult<void> commit_new(const std::filesystem::path& name);

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temp, File file, bool sync)
        : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)), sync_(sync) {}
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_;  // empty once committed or removed
    File file_;
    bool sync_ = true;
};

}  // namespace qz::platform
