/*
 * Checks environment access and the user's folders. set_variable writes through each platform's
 * own call so that environment_variable can be compared as UTF-8 text. roaming_app_data_dir and
 * home_dir must be absolute. On POSIX the roaming folder follows an absolute XDG_CONFIG_HOME and
 * falls back to home/.config for a relative one. local_time must split a timestamp into calendar
 * fields.
 */
#include "platform/env.hpp"
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>

namespace qz::platform {
namespace {

// A null value removes the variable; on Windows the name and the value are both widened through
// path_from_utf8.
void set_variable(const char* name, const char* utf8_value) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(path_from_utf8(name).c_str(), utf8_value ? path_from_utf8(utf8_value).c_str() : nullptr);
#else
    if (utf8_value) {
        ::setenv(name, utf8_value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

TEST(Environment, VariablesAreReadAsUtf8) {
    set_variable("QZ_TEST_VALUE", "Grüße 日本");
    EXPECT_EQ(environment_variable("QZ_TEST_VALUE"), "Grüße 日本");
    set_variable("QZ_TEST_VALUE", nullptr);
    EXPECT_EQ(environment_variable("QZ_TEST_VALUE"), std::nullopt);
}

TEST(Environment, TheUsersFoldersAreAbsolute) {
    const auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming);
    EXPECT_TRUE(roaming->is_absolute()) << utf8_from_path(*roaming);
    const auto home = home_dir();
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->is_absolute());
#ifdef _WIN32
    // The known folder is the one %APPDATA% names.
    EXPECT_EQ(*roaming, path_from_utf8(*environment_variable("APPDATA")));
    EXPECT_EQ(roaming->filename(), "Roaming");
#else
    const auto saved = environment_variable("XDG_CONFIG_HOME");
    set_variable("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/srv/config"));
    set_variable("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(roaming_app_data_dir(), *home / ".config");
    // The saved value is restored, or the variable is removed if it was unset before.
    set_variable("XDG_CONFIG_HOME", saved ? saved->c_str() : nullptr);
#endif
}

TEST(Environment, LocalTimeIsACalendarDate) {
    const std::tm tm = local_time(1700000000);  // mid-November 2023 everywhere
    // tm_year counts from 1900 and tm_mon from zero; the day may be either of two because the
    // local time zone can move the date across midnight.
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_TRUE(tm.tm_mday == 14 || tm.tm_mday == 15);
}

}  // namespace
}  // namespace qz::platform
