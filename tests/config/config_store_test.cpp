#include "config/config_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qz::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }

    fs::path file() const { return home.path() / ".QuillmarBridge" / "config.json"; }

    test::TempDir home;
};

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
    c.importMode = "local";
    c.dicomPort = 104;
    c.historyDays = 30;
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(file());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
    EXPECT_NE(text.find("\n  \"importMode\": \"local\",\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"dicomPort\": 104,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"historyDays\": 30,\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"errorDays\": null\n}"));
}

TEST_F(ConfigStore, RoundTripsEveryFieldWithBackslashesAndUmlauts) {
    const DesktopConfig c{
        "http://portal/api", "tok\"en", "C:\\Studien\\Downloads", "portal_dicom", "BRÜCKE",
        "PACS", "pacs.praxis", 65535, "/tmp/ü", "D:\\Historie", 0, "E:\\Fehler/x", 4294967295u};
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(file());
    EXPECT_NE(text.find(R"("C:\\Studien\\Downloads")"), std::string::npos);
    EXPECT_NE(text.find(R"("http://portal/api")"), std::string::npos);
    EXPECT_NE(text.find("\"BRÜCKE\""), std::string::npos);
    const auto loaded = get_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c);
}

TEST_F(ConfigStore, ReadsAnyLayoutAndDropsUnknownKeysOnTheNextSave) {
    write_file(file(), R"({"theme":"dark","dicomPort":0,"historyDays":0,"importMode":"anything"})");
    auto loaded = get_config();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->dicomPort, 0);
    EXPECT_EQ(loaded->historyDays, 0u);
    EXPECT_EQ(loaded->importMode, "anything");
    ASSERT_TRUE(save_config(*loaded));
    EXPECT_EQ(read_file(file()).find("theme"), std::string::npos);

    write_file(file(), "{}");
    EXPECT_EQ(get_config().value(), DesktopConfig{});
}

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
    };
    for (const auto& c : cases) {
        write_file(file(), c.content);
        const auto loaded = get_config();
        ASSERT_FALSE(loaded) << c.content;
        EXPECT_EQ(loaded.error(), c.error);
        EXPECT_EQ(read_file(file()), c.content);  // left as it is
    }
}

TEST_F(ConfigStore, UnreadableFileReportsTheSystemError) {
    fs::create_directories(file());  // a folder where the file should be
    const auto loaded = get_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
    const auto saved = save_config(DesktopConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
}

TEST_F(ConfigStore, SaveIsPrivateAndAFailedSaveKeepsTheOldSettings) {
    DesktopConfig c;
    c.backendToken = "secret";
    ASSERT_TRUE(save_config(c));
    struct stat info{};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // A folder that refuses new files: the save fails, the file stays whole.
    // (Root ignores permission bits, so a full file system is emulated by a
    // name that cannot be created: the temporary file's path is too long.)
    const std::string before = read_file(file());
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
