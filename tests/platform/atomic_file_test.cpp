#include "platform/atomic_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(AtomicFile, TheTargetChangesOnlyByACompleteCommit) {
    for (const TempName style : {TempName::suffixed, TempName::hidden, TempName::part}) {
        SCOPED_TRACE(static_cast<int>(style));
        test::TempDir dir;
        const fs::path target = dir / "settings.json";
        test::write_file(target, "old");

        {
            auto abandoned = AtomicFile::create(target, {.name = style});
            ASSERT_TRUE(abandoned) << abandoned.error().text();
            ASSERT_TRUE(abandoned->write("half of the n"));
            EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the temporary file lies beside the target
        }
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});

        auto file = AtomicFile::create(target, {.name = style, .mode = 0640});
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->write("new "));
        ASSERT_TRUE(file->write("settings"));
        ASSERT_TRUE(file->commit());
        EXPECT_EQ(test::read_file(target), "new settings");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_all, fs::perms::none);
    }
}

TEST(AtomicFile, AFailedCommitLeavesTheTargetAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path target = dir / "taken";
    fs::create_directory(target);
    test::write_file(target / "inside", "kept");

    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write("text"));
    const auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
    EXPECT_EQ(test::read_file(target / "inside"), "kept");
}

TEST(AtomicFile, FailuresToCreateCarryTheSystemsError) {
    test::TempDir dir;
    const auto missing = AtomicFile::create(dir / "no-such-folder" / "file");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // A target whose name fills the folder's limit: only the short hidden
    // name leaves room for a temporary file beside it.
    const fs::path longest = dir / std::string(255, 'n');
    const auto suffixed = AtomicFile::create(longest);
    ASSERT_FALSE(suffixed);
    EXPECT_EQ(suffixed.error().text(), "File name too long (os error 36)");
    auto hidden = AtomicFile::create(longest, {.name = TempName::hidden});
    ASSERT_TRUE(hidden) << hidden.error().text();
    ASSERT_TRUE(hidden->commit());
    EXPECT_TRUE(fs::is_regular_file(longest));
}

}  // namespace
}  // namespace qz::platform
