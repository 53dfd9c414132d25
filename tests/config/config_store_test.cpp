/*
 * Tests the settings store through get_config and save_config, which find their file from the
 * environment, and through store_config, load_config and resolve_config_path on explicit paths.
 * SetUp points XDG_CONFIG_HOME at a fresh temporary folder, so each test starts with no settings.
 * The tests pin the exact file format and the parser's and system's error texts. They check that a
 * failed load or save leaves the old file as it was and no temporary file behind. Permission cases
 * run in a forked child switched to an unprivileged user.
 */
#include "config/config_store.hpp"
#include "fuzz/json_inputs.hpp"
#include "support/small_fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

namespace qz::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Owner of the test files, and uid and gid of the forked child, when the suite runs as root.
constexpr uid_t kNobody = 65534;

// setenv's last argument 1 overwrites any XDG_CONFIG_HOME already set, so every test here reads
// and writes only inside its own temporary folder.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }

    fs::path file() const { return home.path() / ".QuillmarBridge" / "config.json"; }

    test::TempDir home;
};

// Exact text of a save with every field unset: two-space indent, a space after each colon,
// thirteen keys in a fixed order, and no newline after the closing brace.
const char* const kAllNull =
    "{\n"
    "  \"backendUrl\": null,\n"
    "  \"backendToken\": null,\n"
    "  \"downloadDir\": null,\n"
    "  \"importMode\": null,\n"
    "  \"localAet\": null,\n"
    "  \"dicomAet\": null,\n"
    "  \"dicomHost\": null,\n"
    "  \"dicomPort\": null,\n"
    "  \"tmpDir\": null,\n"
    "  \"historyDir\": null,\n"
    "  \"historyDays\": null,\n"
    "  \"errorDir\": null,\n"
    "  \"errorDays\": null\n"
    "}";

// A missing file is not an error: the defaults come back and the folder is created, but no file is
// written.
TEST_F(ConfigStore, FirstStartAnswersAllUnsetAndCreatesOnlyTheFolder) {
    const auto config = get_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, DesktopConfig{});
    EXPECT_EQ(json::encode(*config).dump(),
              R"({"backendUrl":null,"backendToken":null,"downloadDir":null,"importMode":null,)"
              R"("localAet":null,"dicomAet":null,"dicomHost":null,"dicomPort":null,"tmpDir":null,)"
              R"("historyDir":null,"historyDays":null,"errorDir":null,"errorDays":null})");
    EXPECT_TRUE(fs::is_directory(file().parent_path()));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigStore, WritesTheExactFileFormat) {
    ASSERT_TRUE(save_config(DesktopConfig{}));
    EXPECT_EQ(read_file(file()), kAllNull);

    DesktopConfig c;
    c.import_mode = "local";
    c.dicom_port = 104;
    c.history_days = 30;
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(file());
    // Fourteen newlines: one after the opening brace and one after each of the thirteen key lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
    EXPECT_NE(text.find("\n  \"importMode\": \"local\",\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"dicomPort\": 104,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"historyDays\": 30,\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"errorDays\": null\n}"));
}

// Positions follow the file's key order; 65535 and 4294967295 are the largest u16 and u32 and 0
// the smallest day count, while the quote, backslashes and umlauts test escaping.
TEST_F(ConfigStore, RoundTripsEveryFieldWithBackslashesAndUmlauts) {
    // The history and error folders must be absolute paths here.
    const DesktopConfig c{
        "http://portal/api", "tok\"en", "C:\\Studien\\Downloads", "portal_dicom", "BRÜCKE",
        "PACS", "pacs.praxis", 65535, "/tmp/ü", "/D:\\Historie", 0, "/E:\\Fehler/x", 4294967295u};
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(file());
    // Backslashes are doubled as JSON requires; the URL's slashes and the non-ASCII letters are
    // written unescaped.
    EXPECT_NE(text.find(R"("C:\\Studien\\Downloads")"), std::string::npos);
    EXPECT_NE(text.find(R"("http://portal/api")"), std::string::npos);
    EXPECT_NE(text.find("\"BRÜCKE\""), std::string::npos);
    const auto loaded = get_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c);
}

// Loading ignores unknown keys and accepts zero and any import mode text; a save writes only known
// fields, so the unknown key disappears.
TEST_F(ConfigStore, ReadsAnyLayoutAndDropsUnknownKeysOnTheNextSave) {
    write_file(file(), R"({"theme":"dark","dicomPort":0,"historyDays":0,"importMode":"anything"})");
    auto loaded = get_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->dicom_port, 0);
    EXPECT_EQ(loaded->history_days, 0u);
    EXPECT_EQ(loaded->import_mode, "anything");
    ASSERT_TRUE(save_config(*loaded));
    EXPECT_EQ(read_file(file()).find("theme"), std::string::npos);

    write_file(file(), "{}");
    EXPECT_EQ(get_config().value(), DesktopConfig{});
}

// Each text is the parser's message with the position where reading stopped: in {"dicomPort":
// 65536} the number spans columns 15 to 19, hence column 19. A byte order mark is not skipped, a
// duplicate key fails instead of one value winning, and a quoted number is not converted.
TEST_F(ConfigStore, BrokenFilesFailWithTheParsersText) {
    struct Case {
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n  \"backendUrl\": \"a\",\n  \"backendUrl\": \"b\"\n}",
         "duplicate field `backendUrl` at line 3 column 14"},
        {"{\"dicomPort\": 65536}", "invalid value: integer `65536`, expected u16 at line 1 column 19"},
        {"{\"dicomPort\": \"104\"}", "invalid type: string \"104\", expected u16 at line 1 column 19"},
        {"[]", "invalid type: sequence, expected struct DesktopConfig at line 1 column 2"},
        {"{\"backendUrl\": \"M\xFCller\"}", "stream did not contain valid UTF-8"},
        {"{\"backendUrl\":\"a\"", "EOF while parsing an object at line 1 column 17"},
        {"{\"dicomPort\": 1e400}", "number out of range at line 1 column 19"},
    };
    for (const auto& c : cases) {
        write_file(file(), c.content);
        const auto loaded = get_config();
        ASSERT_FALSE(loaded) << c.content;
        EXPECT_EQ(loaded.error(), c.error);
        EXPECT_EQ(read_file(file()), c.content);  // left as it is
    }
}

// System failures give the system's text and the errno in parentheses; a folder with the file's
// name yields 21 for both loading and saving.
TEST_F(ConfigStore, UnreadableFileReportsTheSystemError) {
    fs::create_directories(file());  // a folder where the file should be
    const auto loaded = get_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
    const auto saved = save_config(DesktopConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");

    // A FIFO in its place: neither waits for a writer.
    fs::remove(file());
    // Both calls fail at once, each with its own error, and the FIFO is left in place.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(get_config().error(), "Invalid argument (os error 22)");
    EXPECT_EQ(save_config(DesktopConfig{}).error(), "No such device or address (os error 6)");
    EXPECT_TRUE(fs::is_fifo(file()));
}

// The token makes the file sensitive, so group and others get no permission bits.
TEST_F(ConfigStore, SaveIsPrivateAndAFailedSaveKeepsTheOldSettings) {
    DesktopConfig c;
    c.backend_token = "secret";
    ASSERT_TRUE(save_config(c));
    struct stat info{};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // A folder that refuses new files: the save fails, the file stays whole.
    // (Root ignores permission bits, so a full file system is emulated by a
    // name that cannot be created: the temporary file's path is too long.)
    const std::string before = read_file(file());
    // Both names have 250 characters, within the 255-byte limit for one name, so they can be
    // created; a temporary name built by extending the file's name exceeds it and fails with error
    // 36.
    const fs::path deep = home.path() / std::string(250, 'd');
    fs::create_directories(deep / ".QuillmarBridge");
    const fs::path long_file = deep / ".QuillmarBridge" / std::string(250, 'c');
    write_file(long_file, before);
    const auto failed = store_config(long_file, DesktopConfig{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File name too long (os error 36)");
    EXPECT_EQ(read_file(long_file), before);
    for (const auto& entry : fs::directory_iterator(long_file.parent_path())) {
        EXPECT_EQ(entry.path(), long_file) << "temporary file left behind";
    }
}

// Fills the file system of `folder` up to its last byte.
void fill(const fs::path& folder) {
    std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string chunk(4096, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size()) {
    }
    // After 4 KiB chunks stop fitting, single bytes are flushed one at a time until none fits, so
    // no free byte remains.
    while (std::fputc('f', filler) != EOF && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
}

TEST_F(ConfigStore, AFullDiskFailsTheSaveAndKeepsTheOldSettings) {
    // A file system of 128 << 10 = 131072 bytes; if it cannot be set up, failure() gives the
    // reason and the test is skipped.
    test::SmallFileSystem disk(128 << 10);
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
    const fs::path target = disk / "config.json";
    DesktopConfig old;
    old.import_mode = "local";
    ASSERT_TRUE(store_config(target, old));
    fill(disk.path());

    DesktopConfig c;
    // An 8192-byte token needs space that the full disk no longer has.
    c.backend_token = std::string(8192, 't');
    const auto saved = store_config(target, c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
    EXPECT_EQ(load_config(target).value(), old);
    for (const auto& entry : fs::directory_iterator(disk.path())) {
        EXPECT_TRUE(entry.path() == target || entry.path().filename() == "filler") << entry.path() << " left behind";
    }
}

// Runs `body` in a child process as an unprivileged user, where permission
// bits count (root ignores them), and answers what it returned.
std::string as_unprivileged(const std::function<std::string()>& body) {
    // The child's result travels through the pipe because after fork the child's memory is
    // separate from the parent's.
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Groups and gid are dropped before the uid, since once the uid is nobody they can no
        // longer be changed; a run that is not root keeps its own user.
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            // Exit code 3 leaves the pipe empty, so the caller gets an empty text that matches no
            // expected outcome.
            _exit(3);
        }
        const std::string result = body();
        (void)!::write(out[1], result.data(), result.size());
        // _exit skips the atexit handlers and static destructors of the forked test program.
        _exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buffer[4096];
    // The parent's write end is closed, so read returns 0 once the child exits and the loop ends.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

// One comparable string per save: "saved" on success, otherwise the error text.
std::string outcome(const std::expected<void, std::string>& saved) {
    return saved ? "saved" : saved.error();
}

// A read-only file is refused even in a writable folder, a writable file in a read-only folder is
// still saved by writing in place, and with neither a file nor a writable folder the save fails.
TEST_F(ConfigStore, ProtectionDecidesBetweenFailureReplacementAndWritingInPlace) {
    DesktopConfig c;
    c.import_mode = "dicom";
    const std::string text = "{\"importMode\": \"local\"}";
    struct Case {
        const char* name;
        fs::perms folder;
        std::optional<fs::perms> file;  // none: no file yet
        std::string outcome;
        bool replaced;
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto ro = fs::perms::owner_read;
    const auto folder_rw = fs::perms::owner_all;
    const auto folder_ro = fs::perms::owner_read | fs::perms::owner_exec;
    const Case cases[] = {
        {"read-only file", folder_rw, ro, "Permission denied (os error 13)", false},
        {"read-only file, read-only folder", folder_ro, ro, "Permission denied (os error 13)", false},
        {"writable file, read-only folder", folder_ro, rw, "saved", true},
        {"no file, read-only folder", folder_ro, std::nullopt, "Permission denied (os error 13)", false},
        {"writable file, writable folder", folder_rw, rw, "saved", true},
    };
    // Others need execute on the temporary home so that nobody can reach the case folders.
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_exec);
    for (const auto& c_ : cases) {
        const fs::path folder = home / c_.name;
        fs::create_directories(folder);
        const fs::path target = folder / "config.json";
        if (c_.file) {
            write_file(target, text);
            // As root the file goes to nobody, so the owner bits set next are the ones that count.
            if (::getuid() == 0) {
                ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
            }
            fs::permissions(target, *c_.file);
        }
        if (::getuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        }
        fs::permissions(folder, c_.folder);

        EXPECT_EQ(as_unprivileged([&] { return outcome(store_config(target, c)); }), c_.outcome) << c_.name;
        fs::permissions(folder, fs::perms::owner_all);
        if (c_.replaced) {
            EXPECT_EQ(load_config(target).value(), c) << c_.name;
        } else if (c_.file) {
            EXPECT_EQ(read_file(target), text) << c_.name;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path(), target) << c_.name << ": left behind";
        }
    }
}

// The link in the settings folder survives each save with its text unchanged, while the file it
// finally leads to gets the new settings.
TEST_F(ConfigStore, ALinkStaysAndItsTargetIsReplacedBesideItself) {
    DesktopConfig c;
    c.backend_url = "http://portal";
    fs::create_directories(file().parent_path());
    fs::create_directories(home / "synced");
    struct Case {
        const char* name;
        fs::path link_to;    // as written in the link
        fs::path target;     // the file it leads to
    };
    // A relative link is read from the link's own folder, so ../synced leaves the settings folder;
    // a dangling link's target is created, and a chain is followed to its end.
    const Case cases[] = {
        {"relative", "../synced/a.json", home / "synced/a.json"},
        {"absolute", home / "synced/b.json", home / "synced/b.json"},
        {"dangling", "../synced/new.json", home / "synced/new.json"},
        {"chain", "../synced/link-to-c", home / "synced/c.json"},
    };
    write_file(home / "synced/a.json", "{}");
    write_file(home / "synced/b.json", "{}");
    write_file(home / "synced/c.json", "{}");
    fs::create_symlink("c.json", home / "synced/link-to-c");
    for (const auto& link : cases) {
        fs::remove(file());
        fs::create_symlink(link.link_to, file());
        ASSERT_TRUE(save_config(c)) << link.name;
        EXPECT_TRUE(fs::is_symlink(file())) << link.name;
        EXPECT_EQ(fs::read_symlink(file()), link.link_to) << link.name;
        EXPECT_EQ(load_config(link.target).value(), c) << link.name;
        EXPECT_EQ(get_config().value(), c) << link.name;
    }
    EXPECT_TRUE(fs::is_symlink(home / "synced/link-to-c"));
    for (const auto& entry : fs::directory_iterator(home / "synced")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("a.json.tmp")) << entry.path();
    }
}

TEST_F(ConfigStore, AFileThatDoesNotLoadIsKeptBeforeItIsReplaced) {
    const fs::path kept = file().string() + ".unreadable";
    DesktopConfig c;
    c.dicom_host = "pacs";
    // An unknown key nesting 600 arrays deep, which loading refuses although the key itself would
    // be ignored.
    const std::string deep = "{\"theme\": " + std::string(600, '[') + std::string(600, ']') + "}";
    for (const std::string& broken : {std::string("{\"backendUrl\": \"a\",, \"dicomHost\": \"b\"}"),
                                     std::string("{\"dicomPort\": 70000, \"backendToken\": \"keep me\"}"),
                                     std::string("{\"backendUrl\": \"M\xFCller\"}"), deep}) {
        write_file(file(), broken);
        ASSERT_FALSE(get_config());
        ASSERT_TRUE(save_config(c)) << broken.substr(0, 40);
        EXPECT_EQ(read_file(kept), broken);  // the newest broken file replaces an older copy
        EXPECT_EQ(get_config().value(), c);
    }
    // A file that loads, or an empty one, is replaced without a copy.
    const std::string last_kept = read_file(kept);
    // The empty file fails to load too, yet it is overwritten without a copy, so the earlier copy
    // stays.
    for (const std::string& fine : {std::string("{\"dicomHost\": \"old\"}"), std::string()}) {
        write_file(file(), fine);
        ASSERT_TRUE(save_config(c));
        EXPECT_EQ(read_file(kept), last_kept);
    }
    // The copy may hold the token, so only the owner may read and write it.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A refused folder gives the German message and leaves the file untouched: the drive root, the
// home folder, a folder holding the settings or the temporary folder, a relative path, the
// download folder, or anything in the DLX work folder.
TEST_F(ConfigStore, HistoryAndErrorFoldersThatTheCleanUpMustNotTouchAreRefused) {
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (home / "user").c_str(), 1);
    fs::create_directories(home / "user");
    ASSERT_TRUE(save_config(DesktopConfig{}));
    const std::string before = read_file(file());
    struct Case {
        std::optional<std::string> history;
        std::optional<std::string> errors;
        std::string error;
    };
    // The download case ends in a slash and still matches, and error folders are checked like
    // history folders.
    const Case cases[] = {
        {"/", std::nullopt, "History-Verzeichnis nicht zulässig: \"/\" ist das Wurzelverzeichnis eines Laufwerks"},
        {(home / "history").string(), (home / "user").string(),
         "Fehler-Verzeichnis nicht zulässig: \"" + (home / "user").string() + "\" ist das Benutzerverzeichnis"},
        {home.path().string(), std::nullopt,
         "History-Verzeichnis nicht zulässig: \"" + home.path().string() + "\" enthält den Einstellungsordner"},
        {"Historie", std::nullopt, "History-Verzeichnis nicht zulässig: \"Historie\" ist kein vollständiger Pfad"},
        {std::nullopt, (home / "downloads/").string(),
         "Fehler-Verzeichnis nicht zulässig: \"" + (home / "downloads/").string() + "\" ist das Downloadverzeichnis"},
        {(home / "data").string(), std::nullopt,
         "History-Verzeichnis nicht zulässig: \"" + (home / "data").string() + "\" enthält das temporäre Verzeichnis"},
        // The DLX work folder keeps a failed study's only ZIP: below the
        // temporary or the download folder, neither it nor a folder in it.
        {(home / "data/tmp/dlx-tmp").string(), std::nullopt,
         "History-Verzeichnis nicht zulässig: \"" + (home / "data/tmp/dlx-tmp").string() +
             "\" liegt im Arbeitsordner der DLX-Importe"},
        {std::nullopt, (home / "downloads/dlx-tmp/errors").string(),
         "Fehler-Verzeichnis nicht zulässig: \"" + (home / "downloads/dlx-tmp/errors").string() +
             "\" liegt im Arbeitsordner der DLX-Importe"},
    };
    for (const auto& c : cases) {
        DesktopConfig config;
        config.history_dir = c.history;
        config.error_dir = c.errors;
        // Download and temporary folders are set in every case because several refusals compare
        // against them.
        config.download_dir = (home / "downloads").string();  // need not exist yet
        config.tmp_dir = (home / "data/tmp").string();
        const auto saved = save_config(config);
        ASSERT_FALSE(saved) << c.error;
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(read_file(file()), before);
    }
    // Folders that do not exist yet, or lie beside the settings, are fine.
    DesktopConfig fine;
    fine.history_dir = (home / "history").string();
    fine.error_dir = (home / "not/yet/there").string();
    fine.download_dir = (home / "downloads").string();
    fine.history_dir = (home / "downloads/Historie").string();  // beside the work folder
    // Neither chosen folder exists yet, which is no reason to refuse it.
    EXPECT_TRUE(save_config(fine));
    setenv("HOME", old_home.c_str(), 1);
}

// The fuzzer's findings and regressions: each loads or fails with a text, and
// what loads saves and loads back unchanged.
TEST(SettingsFuzzFindings, LoadCleanly) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(QZ_SOURCE_DIR) / "tests/fixtures/settings-fuzz")) {
        ++count;
        EXPECT_EQ(fuzz::settings_round_trip(read_file(entry.path())), "") << entry.path();
    }
    EXPECT_GT(count, 0);
}

// Without XDG_CONFIG_HOME the path falls back to HOME/.config, a relative XDG_CONFIG_HOME is
// ignored as the XDG base directory rules require, and resolving creates the settings folder.
TEST_F(ConfigStore, FolderFollowsTheXdgLookup) {
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", (home.path() / "user").c_str(), 1);
    EXPECT_EQ(resolve_config_path(), home.path() / "user" / ".config" / ".QuillmarBridge" / "config.json");
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(resolve_config_path(), home.path() / "user" / ".config" / ".QuillmarBridge" / "config.json");
    EXPECT_TRUE(fs::is_directory(home.path() / "user" / ".config" / ".QuillmarBridge"));
    setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace qz::config
