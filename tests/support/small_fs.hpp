// A small tmpfs on a fresh folder, to fill a disk on purpose. It is mounted in
// a mount namespace of the test process's own (which needs root), so nothing
// outside the process ever sees it.
#pragma once

#include "support/temp_dir.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace qz::test {

class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when mounted; otherwise why not (for the test to skip with).
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    std::string failure_;
};

}  // namespace qz::test
