/*
 * Makes a uniquely named folder under the system temporary directory and removes it, with
 * everything in it, when the TempDir ends. It also reads and writes whole files in binary mode,
 * throwing std::runtime_error when that fails.
 */
#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qz::test {

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp here: a random name, made only if it is new.
    std::random_device random;
    for (int tries = 0;; ++tries) {
        char name[32];
        // The name is eight hex digits from one random draw, such as qz-test-0000002a.
        // create_directory returns false when the name is taken, so the loop draws again and
        // throws after the 102nd attempt.
        std::snprintf(name, sizeof name, "qz-test-%08x", static_cast<unsigned>(random()));
        path_ = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(path_)) return;
        if (tries > 100) throw std::runtime_error("cannot make a temporary folder");
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "qz-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so afterwards pattern holds the
    // created path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    // Every filesystem error here is caught in this code and dropped, so cleanup goes on as far as
    // it can instead of failing in a destructor.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinked folders are skipped, so that no permission change reaches a target outside the
        // folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qz::test
