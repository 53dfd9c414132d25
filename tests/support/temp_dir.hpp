// A fresh directory per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace qz::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    // Copies are refused because each copy's destructor would delete the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Joins a name onto the folder's path without touching the disk.
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Creates missing parent folders and replaces any earlier content.
void write_file(const std::filesystem::path& file, std::string_view content);
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

}  // namespace qz::test
