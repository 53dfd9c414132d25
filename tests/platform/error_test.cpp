/*
 * Checks OsError. Errors from real file calls and from the standard library's error_code must
 * classify as not found, already exists or access denied. Each text must be one line that ends in
 * the code, the format expect_one_line_text checks for all three tests.
 */
#include "platform/error.hpp"
#include "platform/file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qz::platform {
namespace {

// "{description} (os error {code})" on one line, with the system's own description.
void expect_one_line_text(const OsError& error) {
    const std::string text = error.text();
    // The tail is rebuilt from the numeric code. The text must be longer than the tail so a
    // description precedes it, and the description may neither start nor end with a space.
    const std::string tail = " (os error " + std::to_string(error.code) + ")";
    ASSERT_GT(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.front(), ' ') << text;
    EXPECT_NE(text[text.size() - tail.size() - 1], ' ') << text;
}

TEST(OsErrors, RealFailuresCarryTheirKindAndText) {
    test::TempDir dir;
    const auto missing = File::open(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_FALSE(missing.error().already_exists());
    expect_one_line_text(missing.error());
#ifndef _WIN32
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
#endif

    // Creating a file in a missing folder also counts as not found.
    const auto no_folder = File::open(dir / "no-folder" / "file", {.access = Access::write, .create = true});
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().not_found());

    test::write_file(dir / "taken", "x");
    // An exclusive create on an existing name must fail as already existing and not be confused
    // with not found.
    const auto taken = File::open(dir / "taken", {.access = Access::write, .create = true, .exclusive = true});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().already_exists());
    EXPECT_FALSE(taken.error().not_found());
    expect_one_line_text(taken.error());
}

// Failures the standard library reports (std::filesystem, std::errc) read
// as the system's own: on Windows those carry C runtime errno values.
TEST(OsErrors, StandardLibraryFailuresReadAsTheSystemsOwn) {
    test::TempDir dir;
    std::error_code ec;
    // The parent does not exist, so the library fills ec instead of throwing.
    std::filesystem::create_directory(dir / "no-folder" / "sub", ec);
    ASSERT_TRUE(ec);
    const OsError from_library = OsError::from(ec);
    // The category and value are printed on failure because the library's category may differ from
    // the system's.
    EXPECT_TRUE(from_library.not_found()) << ec.category().name() << " " << ec.value();
    expect_one_line_text(from_library);
    EXPECT_EQ(os_error_text(ec), from_library.text());

    const auto missing = File::open(dir / "missing");
    ASSERT_FALSE(missing);
    // A code already in the system category keeps its number when converted.
    EXPECT_EQ(OsError::from(std::error_code(missing.error().code, std::system_category())).code, missing.error().code);
    // The text is exactly the description for the code plus the "(os error N)" tail.
    EXPECT_EQ(os_error_description(missing.error().code) + " (os error " + std::to_string(missing.error().code) + ")",
              missing.error().text());

    EXPECT_TRUE(OsError::from(std::make_error_code(std::errc::permission_denied)).access_denied());
    EXPECT_TRUE(OsError::from(std::make_error_code(std::errc::file_exists)).already_exists());
    // Conditions given as std::errc map to the same codes the named constructors produce.
    EXPECT_EQ(OsError::from(std::make_error_code(std::errc::is_a_directory)).code, OsError::is_a_directory().code);
    EXPECT_EQ(OsError::from(std::make_error_code(std::errc::invalid_argument)).code, OsError::invalid_argument().code);
    // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)), os_error_text(2));
}

TEST(OsErrors, TheSystemsOwnErrorsForCasesFoundBeforeAnyCall) {
    // These errors are built without any system call. None may classify as one of the three kinds,
    // and their codes must differ pairwise.
    const OsError made[] = {OsError::is_a_directory(), OsError::invalid_argument(), OsError::too_many_links()};
    for (const OsError& error : made) {
        SCOPED_TRACE(error.code);
        expect_one_line_text(error);
        EXPECT_FALSE(error.not_found());
        EXPECT_FALSE(error.already_exists());
        EXPECT_FALSE(error.access_denied());
    }
    EXPECT_NE(made[0].code, made[1].code);
    EXPECT_NE(made[1].code, made[2].code);
#ifndef _WIN32
    EXPECT_EQ(OsError::is_a_directory().text(), "Is a directory (os error 21)");
#endif
}

}  // namespace
}  // namespace qz::platform
