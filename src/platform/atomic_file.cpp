/*
 * Creates a uniquely named temporary file beside a target, then moves it into place by rename or
 * removes it. create takes names from temp_name and opens them exclusively, trying again when a
 * name is taken. The resulting AtomicFile owns the open File and the temporary path. commit and
 * commit_new clear temp_ on success, so discard, which the destructor and move assignment run,
 * leaves the renamed file alone.
 */
#include "platform/atomic_file.hpp"

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace qz::platform {
namespace {

// Names already taken are skipped, up to this many times.
constexpr int kMaxTries = 100;
// The part of the target's name kept in a "part" name, so that it still fits.
constexpr std::size_t kPartNameKept = 200;

// The counter is shared by every thread and both counted styles. Together with the process id it
// keeps suffixed and hidden names apart: "/d/a.txt" with pid 4242 gives "/d/a.txt.tmp-4242-0",
// then "-1". The part style uses 16 hex digits from a per-thread generator instead.
std::filesystem::path temp_name(const std::filesystem::path& target, TempName style) {
    static std::atomic<unsigned> counter{0};
    const auto unique = [] { return std::to_string(process_id()) + "-" + std::to_string(counter++); };
    switch (style) {
        case TempName::suffixed: {
            std::filesystem::path temp = target;
            temp += ".tmp-" + unique();
            return temp;
        }
        case TempName::hidden: return target.parent_path() / (".qz-part-" + unique());
        case TempName::part: {
            thread_local std::mt19937_64 random{std::random_device{}()};
            char suffix[17];
            std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
            std::filesystem::path name = ".";
            name += target.filename().native().substr(0, kPartNameKept);
            name += std::string(".") + suffix + ".part";
            return target.parent_path() / name;
        }
    }
    return {};
}

}  // namespace

OsResult<AtomicFile> AtomicFile::create(const std::filesystem::path& target, const AtomicOptions& options) {
    const OpenOptions open{.access = Access::write, .create = true, .exclusive = true, .mode = options.mode};
    // Exclusive creation fails when the name exists, and only that failure leads to another name.
    // The 100th failed try returns its error.
    for (int tries = 1;; ++tries) {
        std::filesystem::path temp = temp_name(target, options.name);
        auto file = File::open(temp, open);
        if (file) return AtomicFile(target, std::move(temp), std::move(*file), options.sync);
        if (!file.error().already_exists() || tries >= kMaxTries) return std::unexpected(file.error());
    }
}

// Emptying other's temp_ keeps the moved-from object's destructor from removing the file this one
// now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      file_(std::move(other.file_)),
      sync_(other.sync_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
        file_ = std::move(other.file_);
        sync_ = other.sync_;
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    (void)file_.close();
    if (!temp_.empty()) (void)remove_file(temp_);  // a failure to remove it is ignored
    temp_.clear();
}

// Each step runs only if the one before it succeeded, so a failed sync or close stops the rename.
OsResult<void> AtomicFile::commit() {
    OsResult<void> done;
    if (sync_) done = file_.sync();
    if (done) done = file_.close();
    if (done) done = rename_file(temp_, target_);
    if (done) {
        temp_.clear();
    } else {
        discard();
    }
    return done;
}

OsResult<void> AtomicFile::commit_new(const std::filesystem::path& name) {
    OsResult<void> done;
    // After a commit_new that found the name taken, the file is already closed, so a later try
    // goes straight to the rename.
    if (file_.is_open()) {
        if (sync_) done = file_.sync();
        if (done) done = file_.close();
    }
    if (done) done = rename_no_replace(temp_, name);
    if (done) {
        temp_.clear();
    } else if (!done.error().already_exists() || temp_.empty()) {
        discard();
    }
    return done;
}

}  // namespace qz::platform
