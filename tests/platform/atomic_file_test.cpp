/*
 * Exercises AtomicFile, which stages writes in a temporary file beside a target and replaces the
 * target only when commit succeeds. Each test creates a file with one TempName style, writes
 * through it, then commits it or lets it go out of scope. Afterwards names_in checks the folder's
 * whole content, so a leftover temporary name shows up as an extra entry. The cases cover an
 * abandoned file and a failed commit, creation errors that carry the system's text, a full disk,
 * candidate names already taken, and a target that is a symbolic link.
 */
#include "platform/atomic_file.hpp"

#include "platform/support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "support/small_fs.hpp"

#include <sys/stat.h>
#endif

#include <filesystem>
#include <set>
#include <string>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

// Collects the bare names of one folder level into a sorted set, so a test can compare the
// folder's whole content in a single equality.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(AtomicFile, TheTargetChangesOnlyByACompleteCommit) {
    // Each style runs against a fresh folder so that leftovers of one style cannot mask those of
    // another; SCOPED_TRACE labels any failure with the style's numeric value.
    for (const TempName style : {TempName::suffixed, TempName::hidden, TempName::part}) {
        SCOPED_TRACE(static_cast<int>(style));
        test::TempDir dir;
        const fs::path target = dir / "settings.json";
        test::write_file(target, "old");

        {
            // The block ends without a commit, so the object's destruction is what must remove the
            // temporary file and leave the target alone, as the checks after the block require.
            auto abandoned = AtomicFile::create(target, {.name = style});
            ASSERT_TRUE(abandoned) << abandoned.error().text();
            ASSERT_TRUE(abandoned->write("half of the n"));
            EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the temporary file lies beside the target
        }
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});

        // Mode 0640 grants nothing to others; the POSIX check below masks others_all to confirm
        // that the committed file gains no bits for others.
        auto file = AtomicFile::create(target, {.name = style, .mode = 0640});
        ASSERT_TRUE(file) << file.error().text();
        // The two writes land in order, so the committed content is their concatenation, "new
        // settings".
        ASSERT_TRUE(file->write("new "));
        ASSERT_TRUE(file->write("settings"));
        ASSERT_TRUE(file->commit());
        EXPECT_EQ(test::read_file(target), "new settings");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
#ifndef _WIN32
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_all, fs::perms::none);
#endif
    }
}

// Writing succeeds, but a directory occupies the target's name, so only the final replacement
// fails; afterwards the temporary file must be gone and the directory's content untouched.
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
#ifdef _WIN32
    EXPECT_TRUE(committed.error().access_denied()) << committed.error().text();
#else
    // On POSIX the error reads as the system's description followed by its code in parentheses.
    EXPECT_EQ(committed.error().text(), "Is a directory (os error 21)");
#endif
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
    EXPECT_EQ(test::read_file(target / "inside"), "kept");
}

TEST(AtomicFile, FailuresToCreateCarryTheSystemsError) {
    test::TempDir dir;
    // A missing parent folder makes creation fail before any write, and the error is classed as
    // not found.
    const auto missing = AtomicFile::create(dir / "no-such-folder" / "file");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
#ifdef _WIN32
    EXPECT_EQ(missing.error().code, ERROR_PATH_NOT_FOUND);
#else
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
#endif

    // A target whose name fills the folder's limit: only the short hidden
    // name leaves room for a temporary file beside it.
    const fs::path longest = dir / std::string(255, 'n');
    // Under the default naming the temporary name is longer than the 255-character target, so
    // creation itself fails.
    const auto suffixed = AtomicFile::create(longest);
    ASSERT_FALSE(suffixed);
#ifndef _WIN32
    EXPECT_EQ(suffixed.error().text(), "File name too long (os error 36)");
#endif
    auto hidden = AtomicFile::create(longest, {.name = TempName::hidden});
    ASSERT_TRUE(hidden) << hidden.error().text();
    // Committing with nothing written still produces the target as a regular file.
    ASSERT_TRUE(hidden->commit());
    EXPECT_TRUE(fs::is_regular_file(longest));
}

#ifndef _WIN32
// (A small file system to fill needs Linux's mount namespaces.)
TEST(AtomicFile, AFullDiskFailsAndLeavesOnlyTheOldTarget) {
    // 256 << 10 is 262144 bytes; sixteen chunks of 64 << 10 bytes make 1 MiB, four times that
    // size, so a write or the commit must run out of space. The test is skipped if the helper
    // reports why it could not build the small file system.
    test::SmallFileSystem disk(256 << 10);
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    const fs::path target = disk / "sendlog.jsonl";
    test::write_file(target, "old");
    const std::string chunk(64 << 10, 'x');
    for (const TempName style : {TempName::suffixed, TempName::hidden, TempName::part}) {
        SCOPED_TRACE(static_cast<int>(style));
        {
            auto file = AtomicFile::create(target, {.name = style});
            ASSERT_TRUE(file) << file.error().text();
            // The loop runs only if a default OsResult<void> reads as success. It stops at the
            // first failing write, and commit runs only when all sixteen writes fit, so the space
            // error may come from either step.
            OsResult<void> done;
            for (int i = 0; i < 16 && done; ++i) done = file->write(chunk);
            if (done) done = file->commit();
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text(), "No space left on device (os error 28)");
        }
        // After the failed file is destroyed at the end of the block, every style must leave the
        // old content and the single original name.
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_EQ(names_in(disk.path()), std::set<std::string>{"sendlog.jsonl"});
    }
}
#endif

TEST(AtomicFile, NamesAlreadyTakenAreSkippedNeverWrittenThroughNorRemoved) {
    // The next short names this process may pick are taken: by links to a
    // file elsewhere (where the system lets a user make them), by FIFOs
    // (opening one would wait; folders on Windows) and by other files.
    test::TempDir dir, elsewhere;
    const fs::path victim = elsewhere / "victim";
    test::write_file(victim, "untouched");
    std::set<std::string> planted;
    // Eighty names built from this process's id and the counters 0 to 79 are taken, cycling by n %
    // 3. Case 0 is a link to victim, or a plain file when make_link returns a reason it could not
    // link. Case 1 is a FIFO (a folder on Windows). Every other case is a plain file.
    for (int n = 0; n < 80; ++n) {
        const std::string name = ".qz-part-" + std::to_string(process_id()) + "-" + std::to_string(n);
        const fs::path path = dir / name;
        switch (n % 3) {
            case 0:
                if (!test::make_link(victim, path).empty()) test::write_file(path, "someone's");
                break;
#ifdef _WIN32
            case 1: fs::create_directory(path); break;
#else
            case 1: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
#endif
            default: test::write_file(path, "someone's"); break;
        }
        planted.insert(name);
    }
    auto file = AtomicFile::create(dir / "target", {.name = TempName::hidden});
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write("new"));
    // The commit succeeds, so the file must have passed over every taken name to a free one.
    ASSERT_TRUE(file->commit());

    EXPECT_EQ(test::read_file(dir / "target"), "new");
    EXPECT_EQ(test::read_file(victim), "untouched");
    planted.insert("target");
    // Every planted name survives and only target is added: no candidate was removed, replaced or
    // left behind.
    EXPECT_EQ(names_in(dir.path()), planted);
}

TEST(AtomicFile, ATargetThatIsALinkIsReplacedNotWrittenThrough) {
    test::TempDir dir, elsewhere;
    const fs::path linked = elsewhere / "real";
    test::write_file(linked, "untouched");
    // make_link returns an empty string on success and otherwise a reason, which becomes the skip
    // message.
    if (const auto why = test::make_link(linked, dir / "target"); !why.empty()) GTEST_SKIP() << why;
    for (const TempName style : {TempName::suffixed, TempName::hidden, TempName::part}) {
        SCOPED_TRACE(static_cast<int>(style));
        auto file = AtomicFile::create(dir / "target", {.name = style});
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->write("new"));
        ASSERT_TRUE(file->commit());
        // The commit puts a regular file in the link's place instead of writing into the file it
        // points at.
        EXPECT_FALSE(fs::is_symlink(dir / "target"));
        EXPECT_EQ(test::read_file(dir / "target"), "new");
        EXPECT_EQ(test::read_file(linked), "untouched");
        // The link is rebuilt so the next style starts from the same state.
        fs::remove(dir / "target");
        ASSERT_EQ(test::make_link(linked, dir / "target"), "");
    }
}

}  // namespace
}  // namespace qz::platform
