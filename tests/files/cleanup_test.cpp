// The retention clean-up at its limits: very long periods, and folders it must
// never run in.
#include "files/file_transfer.hpp"
#include "config/settings_folders.hpp"
#include "config/config_store.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qz::files {
namespace {

namespace fs = std::filesystem;

// The command as the bridge runs it: guarded by the stored settings.
std::expected<std::uint32_t, std::string> cleanup_old_files(const std::string& dir, std::uint32_t days) {
    // Every test here goes through this wrapper, so each clean-up meets the same guard that the
    // settings on disk produce.
    return qz::files::cleanup_old_files(dir, days, config::cleanup_guard());
}
// The caller supplies `now`, so a test can put the cut-off at the very edges of the clock's range
// instead of at the real time.
std::expected<std::uint32_t, std::string> cleanup_old_files_at(const std::string& dir, std::uint32_t days,
                                                               std::chrono::system_clock::time_point now) {
    return qz::files::cleanup_old_files_at(dir, days, config::cleanup_guard(), now);
}
using namespace std::chrono;
using test::write_file;

using ScopedEnv = test::ScopedEnvironment;

TEST(CleanupPeriod, ReachesBackAsFarAsTheClockDoes) {
    // The clock counts nanoseconds in 64 bits: about 106,751.99 days either
    // side of 1970.
    const system_clock::time_point epoch{};
    // This is 20,800 days and 10 hours after 1970. Going back from here reaches about 20,800.42 +
    // 106,751.99 ≈ 127,552.4 days, so 127,552 fits and 127,553 does not.
    const system_clock::time_point now = sys_days{2026y / 12 / 13} + 10h;
    struct Case {
        system_clock::time_point now;
        std::uint32_t days;
        bool representable;
    };
    // From time_point::max() the span reaches back across both sides of 1970, about 213,503.98
    // days, so 213,503 passes. From min() even one day underflows. The 2^32 - 1 cases fail from
    // any start.
    const Case cases[] = {
        {epoch, 106'751, true},
        {epoch, 106'752, false},
        {now, 106'752, true},
        {now, 127'552, true},
        {now, 127'553, false},
        {now, 4'294'967'295u, false},
        {system_clock::time_point::min(), 0, true},
        {system_clock::time_point::min(), 1, false},
        {system_clock::time_point::max(), 213'503, true},
        {system_clock::time_point::max(), 213'504, false},
        {system_clock::time_point::max(), 4'294'967'295u, false},
    };
    test::TempDir dir;
    write_file(dir / "kept.zip", "x");  // written now, after every cut-off above
    for (const auto& c : cases) {
        // All cases share one folder. kept.zip is newer than every cut-off, so a computable period
        // must report 0 deletions. value_or(99) turns an unexpected error into a visible mismatch.
        const auto n = cleanup_old_files_at(dir.path().string(), c.days, c.now);
        if (c.representable) {
            EXPECT_EQ(n.value_or(99), 0u) << c.days << (n ? "" : " " + n.error());
        } else {
            // ASSERT stops the case before error() is read on a result that holds a value.
            ASSERT_FALSE(n) << c.days;
            EXPECT_EQ(n.error(), "Zeitberechnung fehlgeschlagen");
        }
    }
    // The file outlives every case, so neither a failed time calculation nor an extreme cut-off
    // deleted anything.
    EXPECT_TRUE(fs::exists(dir / "kept.zip"));
}

// Members are built in declaration order. root exists before home and config are derived from it,
// and both environment variables point into it before the test body runs.
class CleanupRefusal : public ::testing::Test {
protected:
    // A file old enough for any clean-up of at most a year.
    static fs::path old_file(const fs::path& p) {
        write_file(p, "x");
        // Backdated 400 days, the file is past any cut-off up to 365 days. It would be deleted if
        // a clean-up were not refused.
        fs::last_write_time(p, fs::file_time_type::clock::now() - days(400));
        return p;
    }

    test::TempDir root;
    const fs::path home = root / "home";
    const fs::path config = root / "home/.config";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv xdg_env{"XDG_CONFIG_HOME", config.string()};
};

TEST_F(CleanupRefusal, TheHomeFolderAndEveryFolderHoldingTheSettings) {
    fs::create_directories(config / ".QuillmarBridge");
    fs::create_directories(root / "elsewhere");
    // A link to the home folder must be refused like the folder itself.
    fs::create_directory_symlink(home, root / "link-to-home");
    const fs::path victims[] = {
        old_file(home / "letter.txt"),
        old_file(config / "other-program.conf"),
        old_file(config / ".QuillmarBridge/config.json"),
    };
    // Valid JSON replaces the backdated file so the guard can load settings. Without it, every
    // case would fail with the unreadable-settings error instead.
    write_file(config / ".QuillmarBridge/config.json", "{}");  // settings the clean-up can read
    struct Case {
        std::string dir;
        std::string error;
    };
    const std::string refused = "Bereinigung verweigert: ";
    // The trailing slash, ".." and the link all lead to the same folders, but each message quotes
    // the path as it was passed.
    const Case cases[] = {
        {home.string(), refused + "\"" + home.string() + "\" ist das Benutzerverzeichnis"},
        {home.string() + "/", refused + "\"" + home.string() + "/\" ist das Benutzerverzeichnis"},
        {(root / "elsewhere/../home").string(),
         refused + "\"" + (root / "elsewhere/../home").string() + "\" ist das Benutzerverzeichnis"},
        {(root / "link-to-home").string(),
         refused + "\"" + (root / "link-to-home").string() + "\" ist das Benutzerverzeichnis"},
        {config.string(), refused + "\"" + config.string() + "\" enthält den Einstellungsordner"},
        {(config / ".QuillmarBridge").string(),
         refused + "\"" + (config / ".QuillmarBridge").string() + "\" ist der Einstellungsordner"},
        {root.path().string(), refused + "\"" + root.path().string() + "\" enthält den Einstellungsordner"},
    };
    for (const auto& c : cases) {
        // 30 days is well inside the 400-day age, so any clean-up that slipped through would
        // remove the victims.
        const auto n = cleanup_old_files(c.dir, 30);
        ASSERT_FALSE(n) << c.dir;
        EXPECT_EQ(n.error(), c.error);
    }
    for (const auto& victim : victims) EXPECT_TRUE(fs::exists(victim)) << victim;

    // A folder beside them is cleaned as before.
    const fs::path history = root / "history";
    old_file(history / "old.zip");
    // Exactly one deletion shows that the refusal depends on the folder's position and does not
    // block every clean-up.
    EXPECT_EQ(cleanup_old_files(history.string(), 30).value(), 1u);
}

TEST_F(CleanupRefusal, RelativeFoldersAndFoldersThatAreOrHoldTheDownloadOrTemporaryFolder) {
    const fs::path data = root / "data";
    config::DesktopConfig settings;
    settings.download_dir = (data / "downloads").string();
    settings.tmp_dir = (root / "work").string();
    // The guard reads the download and temporary folders from these saved settings, so they must
    // be on disk before any case runs.
    ASSERT_TRUE(config::save_config(settings));
    const fs::path victims[] = {old_file(data / "downloads/2026-12-01_09-00-00_CD/IM1"), old_file(root / "work/dlx-tmp/x"),
                                old_file(data / "notes.txt")};
    fs::create_directory_symlink(data, root / "link-to-data");
    struct Case {
        std::string dir;
        std::string reason;
    };
    // Relative paths are refused before anything is resolved. The trailing slash, the link and
    // "dlx-tmp/.." each resolve to a protected folder.
    const Case cases[] = {
        {"history", " ist kein vollständiger Pfad"},
        {"./errors", " ist kein vollständiger Pfad"},
        {(data / "downloads").string(), " ist das Downloadverzeichnis"},
        {(data / "downloads/").string(), " ist das Downloadverzeichnis"},
        {data.string(), " enthält das Downloadverzeichnis"},
        {(root / "link-to-data").string(), " enthält das Downloadverzeichnis"},
        {(root / "work").string(), " ist das temporäre Verzeichnis"},
        {(root / "work/dlx-tmp/..").string(), " ist das temporäre Verzeichnis"},
    };
    for (const auto& c : cases) {
        const auto n = cleanup_old_files(c.dir, 30);
        ASSERT_FALSE(n) << c.dir;
        // The quoted path is c.dir exactly as given, not its normalised or resolved form.
        EXPECT_EQ(n.error(), "Bereinigung verweigert: \"" + c.dir + "\"" + c.reason);
    }
    for (const auto& victim : victims) EXPECT_TRUE(fs::exists(victim)) << victim;
    // A folder beside them, or inside the download folder, is cleaned as before.
    old_file(data / "history/old.zip");
    // data/history sits beside the download folder inside data, and it is cleaned normally.
    EXPECT_EQ(cleanup_old_files((data / "history").string(), 30).value(), 1u);
}

TEST_F(CleanupRefusal, UnreadableSettingsLeaveEverythingInPlace) {
    // Which folders are the download and the temporary folder is unknown then.
    fs::create_directories(config / ".QuillmarBridge");
    write_file(config / ".QuillmarBridge/config.json", "not JSON");
    const fs::path kept = old_file(root / "history/old.zip");
    const auto n = cleanup_old_files((root / "history").string(), 30);
    ASSERT_FALSE(n);
    // The refusal carries the JSON parser's own message, so a user can locate the damage in the
    // settings file.
    EXPECT_EQ(n.error(), "Bereinigung verweigert: Einstellungen nicht lesbar: expected value at line 1 column 2");
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(CleanupRefusal, RootsOfTheSystemAndOfMountedDrives) {
    // 2^32 - 1 days cannot be computed, so even a clean-up that was not
    // refused would delete nothing here.
    const std::string refused = "Bereinigung verweigert: ";
    // "/./proc/.." normalises to "/", yet the message still quotes the path as written. The
    // maximum period means that a clean-up which was not refused could not be computed either.
    for (const std::string dir : {"/", "/proc", "/./proc/.."}) {
        const auto n = cleanup_old_files(dir, 4'294'967'295u);
        ASSERT_FALSE(n) << dir;
        EXPECT_EQ(n.error(), refused + "\"" + dir + "\" ist das Wurzelverzeichnis eines Laufwerks");
    }
}

#ifdef _WIN32
// Windows names the user's folders itself, whatever the environment says:
// the profile, and the roaming folder that holds the settings folder. The
// period cannot be computed, so nothing would be deleted even if a clean-up
// were not refused.
TEST(CleanupRefusalWindows, TheProfileAndTheRoamingFolder) {
    const auto home = platform::home_dir();
    const auto roaming = platform::roaming_app_data_dir();
    // Both folders come from the platform, not from HOME, so the fixture's environment cannot
    // redirect them.
    ASSERT_TRUE(home && roaming);
    const std::string refused = "Bereinigung verweigert: ";
    const std::pair<std::string, std::string> cases[] = {
        {platform::utf8_from_path(*home), " ist das Benutzerverzeichnis"},
        {platform::utf8_from_path(*roaming), " enth\u00e4lt den Einstellungsordner"},
    };
    for (const auto& [dir, reason] : cases) {
        // The period 2^32 - 1 days cannot be computed, so no real file in the profile is at risk
        // if the guard lets one of these through.
        const auto n = cleanup_old_files(dir, 4'294'967'295u);
        ASSERT_FALSE(n) << dir;
        EXPECT_EQ(n.error(), refused + "\"" + dir + "\"" + reason);
    }
}
#endif

}  // namespace
}  // namespace qz::files
