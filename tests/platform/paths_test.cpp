/*
 * Tests the path helpers. path_from_utf8 and utf8_from_path round-trip text and split file names
 * the way each platform does. is_safe_file_name and is_absolute_path_text apply either POSIX or
 * Windows rules on any build. absolute_path resolves dots while keeping the root. Names that are
 * not valid text become U+FFFD, and a name outside ASCII survives a trip through the file system.
 */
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
        // nullopt means the absolute check is skipped for that case.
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
    // Each case must round-trip as text and split into file name and parent as stated;
    // utf8_if_valid must agree for these valid names.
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

// Hostile names from the page, a download or a ZIP, judged by both systems'
// rules on every build.
TEST(Paths, OnlyASafeNameBecomesOneFileName) {
    // 300 characters pass both rule sets: the length is left for the file system to refuse.
    const std::string long_name(300, 'a');
    const struct {
        std::string name;
        bool posix;
        bool windows;
    } cases[] = {
        {"IM0001.dcm", true, true},
        {"dlx-1.2.840.zip", true, true},
        {"Grüße 日本.dcm", true, true},
        {"...", true, false},  // Windows drops trailing dots
        {".hidden", true, true},
        {long_name, true, true},  // too long for the file system, which then says so
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"/etc/passwd", false, false},
        {std::string("a\0b", 3), false, false},
        {R"(a\..\b)", true, false},
        {R"(\\server\share)", true, false},
        {"C:evil", true, false},
        {"x:stream", true, false},
        {"CON", true, false},
        {"con.txt", true, false},
        {"Con .tar.gz", true, false},
        {"NUL ", true, false},
        {"aux", true, false},
        {"PRN.dcm", true, false},
        {"COM1", true, false},
        {"lpt9.log", true, false},
        {"COM\u00B9", true, false},
        {"CONIN$", true, false},
        {"COM10", true, true},
        {"CONSOLE", true, true},
        {"NULL.txt", true, true},
        {"a.", true, false},
        {"a ", true, false},
        {" a", true, true},
        {"a<b", true, false},
        {"a>b", true, false},
        {"a\"b", true, false},
        {"a|b", true, false},
        {"a?b", true, false},
        {"a*b", true, false},
        {"a\tb", true, false},
        {"a\x1F" "b", true, false},
    };
    // Both rule sets are checked on every build, whatever the host. The reserved device names are
    // refused under Windows rules even with an extension or a trailing space, while COM10, CONSOLE
    // and NULL.txt are not reserved and pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_safe_file_name(c.name, PathRules::posix), c.posix);
        EXPECT_EQ(is_safe_file_name(c.name, PathRules::windows), c.windows);
    }
}

TEST(Paths, AbsolutePathsAreJudgedByTheirSystemsRules) {
    const struct {
        std::string text;
        bool posix;
        bool windows;
    } cases[] = {
        {"/etc/passwd", true, false},  // on the current drive
        {R"(\rooted)", false, false},
        {R"(C:\Bilder)", false, true},
        {"c:/Bilder", false, true},
        {"C:relative", false, false},
        {"C:", false, false},
        {R"(\\server\share\a.zip)", false, true},
        {"//server/share/a.zip", true, true},
        {R"(\\?\C:\long)", false, true},
        {"relative/a", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_absolute_path_text(c.text, PathRules::posix), c.posix);
        EXPECT_EQ(is_absolute_path_text(c.text, PathRules::windows), c.windows);
        // On the native path, is_absolute_path agrees with the text check under its default rules.
        EXPECT_EQ(is_absolute_path(path_from_utf8(c.text)), is_absolute_path_text(c.text));
    }
}

TEST(Paths, AbsolutePathKeepsItsRootAndResolvesDots) {
    const fs::path here = fs::current_path();
    // An empty path stays empty instead of becoming the current folder.
    EXPECT_EQ(absolute_path(fs::path()), fs::path());
    // "a/../b" has its ".." resolved against the current folder, giving the same result as here /
    // "b".
    EXPECT_EQ(absolute_path("a/../b"), absolute_path(here / "b"));
    EXPECT_TRUE(is_absolute_path(absolute_path("x")));
#ifdef _WIN32
    // The standard library of this build would put these on the current drive.
    EXPECT_EQ(utf8_from_path(absolute_path(path_from_utf8(R"(\\server\share\a\..\b.zip)"))), R"(\\server\share\b.zip)");
    EXPECT_EQ(utf8_from_path(absolute_path(path_from_utf8("//server/share/b.zip"))), R"(\\server\share\b.zip)");
    EXPECT_EQ(utf8_from_path(absolute_path(path_from_utf8(R"(C:\x\..\y)"))), R"(C:\y)");
#else
    EXPECT_EQ(absolute_path("/a/./b/../c"), fs::path("/a/c"));
#endif
}

TEST(Paths, NamesThatAreNoTextBecomeReplacementCharacters) {
#ifdef _WIN32
    const fs::path name(std::wstring(L"a\xD800" L"b"));  // an unpaired surrogate
#else
    // A lone 0xFF byte is not valid UTF-8, just as an unpaired surrogate is not valid UTF-16 on
    // Windows.
    const fs::path name(std::string("a\xFF" "b"));
#endif
    EXPECT_EQ(utf8_from_path(name), "a\uFFFDb");
    // utf8_from_path substitutes U+FFFD, while utf8_if_valid reports that the name is not text.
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
    // The name read back from the listing must equal the text that created it.
    EXPECT_EQ(utf8_if_valid(listing->entries[0].name), name);
    // The path is rebuilt from text joined with '/', which both platforms accept as a separator.
    EXPECT_EQ(read_whole_file(path_from_utf8(utf8_from_path(dir.path()) + "/" + name)), "x");
}

}  // namespace
}  // namespace qz::platform
