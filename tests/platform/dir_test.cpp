/*
 * Tests the folder functions. list_directory reports each entry's kind and the folder's identity.
 * make_directories, real_path and remove_empty_folder work by path, even past 260 characters. A
 * Dir handle reads and removes children by name inside an opened folder. Links are made where
 * test::make_link allows it: an empty string back means the link exists, otherwise the link checks
 * are skipped or reported.
 */
#include "platform/dir.hpp"
#include "platform/support.hpp"

#include "support/os_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

// Maps each listed name to its kind; indexing the result with a name that was not listed inserts a
// value-initialized kind instead of throwing.
std::map<std::string, FileKind> kinds_in(const Listing& listing) {
    std::map<std::string, FileKind> kinds;
    for (const auto& e : listing.entries) kinds[e.name.string()] = e.kind;
    return kinds;
}

TEST(Folders, AListingNamesEveryEntryAndItsKind) {
    test::TempDir dir;
    test::write_file(dir / "a.dcm", "x");
    fs::create_directory(dir / "Serie");
    // A fresh folder lists no entries; its id is kept so it can be compared with the same folder
    // reached through the link.
    const auto empty = list_directory(dir / "Serie");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->entries.empty());

    // The link is made before the parent is listed, so it appears in that listing.
    const std::string no_links = test::make_link(dir / "Serie", dir / "link");
    const auto listing = list_directory(dir.path());
    ASSERT_TRUE(listing) << listing.error().text();
    auto kinds = kinds_in(*listing);
    EXPECT_EQ(kinds["a.dcm"], FileKind::regular);
    EXPECT_EQ(kinds["Serie"], FileKind::directory);
    if (no_links.empty()) {
        EXPECT_EQ(kinds["link"], FileKind::symlink);
        // Reached through the link, the folder is known as what it is.
        EXPECT_EQ(list_directory(dir / "link")->id, empty->id);
    }
    // The listing's id is the folder's own identity, the same one file_info reports for that path.
    EXPECT_EQ(listing->id, file_info(dir.path())->id);

    EXPECT_TRUE(list_directory(dir / "missing").error().not_found());
    // A regular file cannot be listed as a folder.
    EXPECT_FALSE(list_directory(dir / "a.dcm"));
}

// Folders made, found and removed by path, past the 260 characters of
// Windows' old limit too.
TEST(Folders, MadeFoundAndRemovedByPathAtAnyLength) {
    test::TempDir dir;
    fs::path deep = dir.path();
    // Five components of 60 characters plus separators push the path well past 300 characters,
    // beyond the old Windows limit.
    for (int i = 0; i < 5; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    ASSERT_GT(deep.native().size(), 300u);

    ASSERT_TRUE(make_directories(deep / "x"));
    EXPECT_TRUE(make_directories(deep / "x"));  // there already: fine
    EXPECT_EQ(file_info(deep / "x")->kind, FileKind::directory);
    // real_path resolves the "..", so the result names the same folder, by identity, and ends in
    // x.
    const auto real = real_path(deep / "x" / ".." / "x");
    ASSERT_TRUE(real) << real.error().text();
    EXPECT_EQ(file_info(*real)->id, file_info(deep / "x")->id);
    EXPECT_EQ(real->filename(), "x");
    EXPECT_TRUE(real_path(dir / "missing").error().not_found());

    // A file in a folder's place, at the end or on the way.
    test::write_file(dir / "blocker", "a file");
    // "blocker" is the file itself, while "blocker/sub" has the file on the way; both fail with
    // the text test::os_text gives for not_a_directory.
    for (const char* folder : {"blocker", "blocker/sub"}) {
        const auto made = make_directories(dir / folder);
        ASSERT_FALSE(made) << folder;
        EXPECT_EQ(made.error().text(), test::os_text(test::OsFailure::not_a_directory)) << folder;
    }

    // Only an empty folder goes.
    test::write_file(deep / "x/IM1", "one");
    EXPECT_FALSE(remove_empty_folder(deep / "x"));
    EXPECT_TRUE(remove_file(deep / "x/IM1"));
    EXPECT_TRUE(remove_empty_folder(deep / "x"));
    EXPECT_TRUE(file_info(deep / "x").error().not_found());
    // A regular file is not removed as a folder.
    EXPECT_FALSE(remove_empty_folder(dir / "blocker"));
}

TEST(Folders, AWalkRemovesInsideTheTreeAndNeverFollowsALink) {
    test::TempDir dir, elsewhere;
    test::write_file(elsewhere / "keep" / "precious.dcm", "keep");
    test::write_file(dir / "tree" / "old.dcm", "old");
    test::write_file(dir / "tree" / "sub" / "deep.dcm", "deep");
    // The link out points outside the tree, so anything that follows it would reach elsewhere.
    const std::string no_links = test::make_link(elsewhere / "keep", dir / "tree" / "out");

    auto tree = Dir::open(dir / "tree");
    ASSERT_TRUE(tree) << tree.error().text();
    auto names = tree->names();
    ASSERT_TRUE(names);
    std::vector<std::string> sorted;
    for (const auto& n : *names) sorted.push_back(n.string());
    // Sorting makes the comparison independent of the order names returns.
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, (no_links.empty() ? std::vector<std::string>{"old.dcm", "out", "sub"}
                                        : std::vector<std::string>{"old.dcm", "sub"}));

    EXPECT_EQ(tree->child_info("old.dcm")->kind, FileKind::regular);
    EXPECT_EQ(tree->child_info("old.dcm")->size, 3u);
    EXPECT_EQ(tree->child_info("sub")->kind, FileKind::directory);
    EXPECT_TRUE(tree->child_info("missing").error().not_found());
    // Each child call checks the kind: open_child refuses a file, remove_child_file refuses a
    // folder, and remove_child_dir refuses a file.
    EXPECT_FALSE(tree->open_child("old.dcm"));  // no folder
    EXPECT_FALSE(tree->remove_child_file("sub"));  // a folder is no file
    EXPECT_FALSE(tree->remove_child_dir("old.dcm"));

    if (no_links.empty()) {
        EXPECT_EQ(tree->child_info("out")->kind, FileKind::symlink);
        // A link to a folder is neither opened as a folder nor removed as one.
        EXPECT_FALSE(tree->open_child("out"));
        EXPECT_FALSE(tree->remove_child_dir("out"));
        // Removing the link removes only the link.
        ASSERT_TRUE(tree->remove_child_file("out"));
        EXPECT_EQ(test::read_file(elsewhere / "keep" / "precious.dcm"), "keep");
    } else {
        // The reason is printed so a run without links still records why those checks were
        // skipped.
        std::printf("links not tested: %s\n", no_links.c_str());
    }

    {
        auto sub = tree->open_child("sub");
        ASSERT_TRUE(sub) << sub.error().text();
        // sub still holds deep.dcm at this point, so removing it must fail.
        EXPECT_FALSE(tree->remove_child_dir("sub"));  // not empty
        ASSERT_TRUE(sub->remove_child_file("deep.dcm"));
        EXPECT_TRUE(sub->names()->empty());
    }
    // sub's handle has closed at the end of the block before its folder is removed.
    ASSERT_TRUE(tree->remove_child_dir("sub"));
    ASSERT_TRUE(tree->remove_child_file("old.dcm"));
    EXPECT_TRUE(tree->names()->empty());
    // Only the children are gone; the opened folder itself remains.
    EXPECT_TRUE(fs::is_directory(dir / "tree"));
}

TEST(Folders, OpeningFailsForWhatIsNoFolder) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    EXPECT_TRUE(Dir::open(dir / "missing").error().not_found());
    EXPECT_FALSE(Dir::open(dir / "file"));
    // A folder named as the user named it, through a link, opens.
    if (test::make_link(dir.path(), dir / "link").empty()) {
        EXPECT_TRUE(Dir::open(dir / "link"));
    }
}

}  // namespace
}  // namespace qz::platform
