#include "platform/dir.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, TextFromThePageNamesTheFileItSays) {
    // How each platform reads a path the page or a ZIP gives.
    const struct {
        std::string text;
        std::string file_name;
        std::string parent;
        std::optional<bool> absolute;
    } cases[] = {
        {"Grüße/日本 1.dcm", "日本 1.dcm", "Grüße", false},
#ifdef _WIN32
        {R"(C:\Bilder\Serie 1\IM0001)", "IM0001", R"(C:\Bilder\Serie 1)", true},
        {"C:/Bilder/Serie 1/IM0001", "IM0001", "C:/Bilder/Serie 1", true},
        {R"(D:\DICOMDIR)", "DICOMDIR", R"(D:\)", true},
        // (libstdc++ 12 knows no UNC root name and calls such a path relative.)
        {R"(\\server\praxis\eingang\a.zip)", "a.zip", R"(\\server\praxis\eingang)", std::nullopt},
        {R"(Serie\Bild.dcm)", "Bild.dcm", "Serie", false},
        {"C:relative", "relative", "C:", false},
#else
        {"/home/praxis/Bilder/IM0001", "IM0001", "/home/praxis/Bilder", true},
        {R"(Serie\Bild.dcm)", R"(Serie\Bild.dcm)", "", false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path path = path_from_utf8(c.text);
        EXPECT_EQ(utf8_from_path(path), c.text);
        EXPECT_EQ(utf8_from_path(path.filename()), c.file_name);
        EXPECT_EQ(utf8_from_path(path.parent_path()), c.parent);
        if (c.absolute) {
            EXPECT_EQ(path.is_absolute(), *c.absolute);
        }
        EXPECT_EQ(utf8_if_valid(path.filename()), c.file_name);
    }
}

TEST(Paths, NamesThatAreNoTextBecomeReplacementCharacters) {
#ifdef _WIN32
    const fs::path name(std::wstring(L"a\xD800" L"b"));  // an unpaired surrogate
#else
    const fs::path name(std::string("a\xFF" "b"));
#endif
    EXPECT_EQ(utf8_from_path(name), "a\uFFFDb");
    EXPECT_EQ(utf8_if_valid(name), std::nullopt);
    // Malformed UTF-8 from outside names a file all the same.
    EXPECT_EQ(utf8_from_path(path_from_utf8("a\xC3" "b")), "a\uFFFDb");
}

TEST(Paths, ANameOutsideAsciiReachesTheFileSystemAndComesBack) {
    test::TempDir dir;
    const std::string name = "Grüße Ωμέγα 日本.dcm";
    const fs::path path = dir.path() / path_from_utf8(name);
    auto file = File::open(path, {.access = Access::write, .create = true, .exclusive = true});
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write_all("x"));
    ASSERT_TRUE(file->close());

    const auto listing = list_directory(dir.path());
    ASSERT_TRUE(listing) << listing.error().text();
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(utf8_if_valid(listing->entries[0].name), name);
    EXPECT_EQ(read_whole_file(path_from_utf8(utf8_from_path(dir.path()) + "/" + name)), "x");
}

}  // namespace
}  // namespace qz::platform
