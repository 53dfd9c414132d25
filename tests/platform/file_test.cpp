/*
 * Tests File and the free file functions: positional reads, truncation, sync and info, shared
 * appending, renames with and without replacing, setting the modification time, long paths, and
 * owner-only access. Files are opened with File::open options for access, create, exclusive and
 * append. Results are read back through read_whole_file or file_info, whose id identifies a file
 * whether it is reached by handle or by path.
 */
#include "platform/atomic_file.hpp"
#include "platform/file.hpp"

#include "platform/support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <vector>
#endif

#include <chrono>
#include <filesystem>
#include <string>

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

// Views the string's own buffer so read_at fills it in place; the string must outlive the span and
// must not be resized meanwhile.
std::span<std::uint8_t> bytes_of(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

TEST(File, WritesReadsAndKnowsItsFacts) {
    test::TempDir dir;
    const fs::path path = dir / "data.bin";
    // exclusive makes the open fail if the file already exists.
    auto file = File::open(path, {.access = Access::read_write, .create = true, .exclusive = true});
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write_all("0123456789"));

    std::string piece(4, '\0');
    // read_at returns the count it read: four bytes from offset 3 of "0123456789" give "3456".
    auto n = file->read_at(bytes_of(piece), 3);
    ASSERT_TRUE(n);
    EXPECT_EQ(piece.substr(0, *n), "3456");
    n = file->read_at(bytes_of(piece), 8);  // only two bytes are left there
    ASSERT_TRUE(n);
    EXPECT_EQ(piece.substr(0, *n), "89");
    // Reading past the end returns zero bytes rather than an error.
    n = file->read_at(bytes_of(piece), 100);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    // Truncating to 6 keeps "012345", the size info and the later read must show.
    ASSERT_TRUE(file->truncate(6));
    ASSERT_TRUE(file->sync());
    const auto info = file->info();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->kind, FileKind::regular);
    EXPECT_EQ(info->size, 6u);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The tolerance of a day only checks that the time is in a plausible range; nanoseconds must
    // stay within one second.
    EXPECT_LT(std::abs(info->modified.seconds - now.count()), 24 * 3600);
    EXPECT_GE(info->modified.nanoseconds, 0);
    EXPECT_LT(info->modified.nanoseconds, 1000000000);
    ASSERT_TRUE(file->close());

    // The same file by its path: the same identity; another file: another.
    const auto by_path = file_info(path);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->id, info->id);
    EXPECT_EQ(by_path->size, 6u);
    test::write_file(dir / "other", "x");
    EXPECT_NE(file_info(dir / "other")->id, info->id);
    const auto folder = file_info(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, FileKind::directory);

    EXPECT_EQ(read_whole_file(path), "012345");
}

TEST(File, AppendingWritesGoToTheEnd) {
    test::TempDir dir;
    const fs::path path = dir / "log.jsonl";
    test::write_file(path, "first\n");
    // Two independent handles both append, so each write lands at the end at the time it is made,
    // and the order of the calls decides the content.
    auto one = File::open(path, {.access = Access::write, .create = true, .append = true});
    auto two = File::open(path, {.access = Access::write, .create = true, .append = true});
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(one->write_all("second\n"));
    ASSERT_TRUE(two->write_all("third\n"));
    ASSERT_TRUE(one->sync_data());
    EXPECT_EQ(read_whole_file(path), "first\nsecond\nthird\n");
}

TEST(File, RenamesReplaceAndRemovalsWorkOnReadOnlyFilesToo) {
    test::TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "old", "old");
    // The rename replaces the existing old, so old now holds new's content.
    ASSERT_TRUE(rename_file(dir / "new", dir / "old"));
    EXPECT_EQ(read_whole_file(dir / "old"), "new");
    // The source no longer exists, so a second rename fails as not found.
    EXPECT_TRUE(rename_file(dir / "new", dir / "old").error().not_found());

    // A copy keeps the source's permissions, read-only included; it can be
    // removed like any file.
    auto from = File::open(dir / "old");
    auto to = File::open(dir / "copy", {.access = Access::write, .create = true, .exclusive = true});
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(to->copy_from(*from));
    // set_permissions with 0444 makes the copy read-only, and the mask 0222 below confirms no
    // write bit remains.
    ASSERT_TRUE(to->set_permissions(0444));
    ASSERT_TRUE(to->close());
    EXPECT_EQ(read_whole_file(dir / "copy"), "new");
    EXPECT_EQ(file_info(dir / "copy")->permissions & 0222, 0u);
    ASSERT_TRUE(remove_file(dir / "copy"));
    EXPECT_TRUE(file_info(dir / "copy").error().not_found());
    EXPECT_TRUE(remove_file(dir / "copy").error().not_found());
}

TEST(File, ARenameWithoutReplacingLeavesAnExistingTargetAlone) {
    test::TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "old", "old");
    // rename_no_replace refuses an existing target and leaves both files as they were.
    const auto refused = rename_no_replace(dir / "new", dir / "old");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().already_exists()) << refused.error().text();
    EXPECT_EQ(read_whole_file(dir / "old"), "old");
    EXPECT_EQ(read_whole_file(dir / "new"), "new");
    ASSERT_TRUE(rename_no_replace(dir / "new", dir / "free"));
    EXPECT_EQ(read_whole_file(dir / "free"), "new");
    EXPECT_TRUE(file_info(dir / "new").error().not_found());

    // Arrival: a file from long ago, read-only too, is marked as modified now.
    fs::permissions(dir / "free", fs::perms::owner_read);
    // The file is dated 2000 days back; before allows five seconds of slack for the clock between
    // steps.
    fs::last_write_time(dir / "free", fs::file_time_type::clock::now() - std::chrono::hours(24 * 2000));
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
    // The file is read-only for its owner, yet its modification time can still be set.
    ASSERT_TRUE(set_modified_now(dir / "free"));
    EXPECT_GE(fs::last_write_time(dir / "free"), before);
    EXPECT_TRUE(set_modified_now(dir / "missing").error().not_found());
}

TEST(File, PathsLongerThanTheOldLimitWork) {
    test::TempDir dir;
    const fs::path folder = dir / std::string(180, 'f');
    fs::create_directory(folder);
    const fs::path target = folder / (std::string(120, 'n') + ".json");  // well beyond 260 characters
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(file->write("{}"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_whole_file(target), "{}");
    EXPECT_EQ(file_info(target)->size, 2u);
    ASSERT_TRUE(remove_file(target));
}

TEST(File, RestrictedToTheOwnerAlone) {
    test::TempDir dir;
    auto file = AtomicFile::create(dir / "config.json");
    ASSERT_TRUE(file) << file.error().text();
    // Restricting the staged file before the commit is enough: the committed target keeps the
    // restriction.
    ASSERT_TRUE(file->file().restrict_to_owner());
    ASSERT_TRUE(file->write("{}"));
    ASSERT_TRUE(file->commit());
#ifdef _WIN32
    if (test::under_wine()) GTEST_SKIP() << "Wine keeps no access lists on files";
    // One entry, for the current user, and nothing inherited from the folder.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW((dir / "config.json").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &acl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    // SE_DACL_PROTECTED means the list takes no entries inherited from the folder.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->AceCount, 1);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // The buffer of 256 bytes receives a TOKEN_USER, whose Sid identifies the current user.
    std::vector<std::byte> user(256);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    ::CloseHandle(token);
    // The single entry must name the current user.
    EXPECT_TRUE(::EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    ::LocalFree(descriptor);
#else
    // On POSIX, owner-only access is read and write for the owner alone, 0600.
    EXPECT_EQ(file_info(dir / "config.json")->permissions, 0600u);
#endif
    EXPECT_EQ(read_whole_file(dir / "config.json"), "{}");
}

}  // namespace
}  // namespace qz::platform
