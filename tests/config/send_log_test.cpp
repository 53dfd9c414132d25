#include "bridge/commands.hpp"
#include "config/send_log.hpp"
#include "platform/file.hpp"
#include "support/environment.hpp"
#include "support/os_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace qz::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

SendLogEntry entry(int n) {
    SendLogEntry e;
    e.timestamp = "1.2.2026, 09:0" + std::to_string(n % 10) + ":00";
    e.target = "PACS@10.0.0.5:104";
    e.sent = static_cast<std::uint32_t>(n);
    return e;
}

std::string line_of(const SendLogEntry& e) {
    return json::encode(e).dump() + "\n";
}

// Permission bits are Linux's; on Windows who may read the file is its
// ACL's business, which the platform's own tests check.
#ifndef _WIN32
mode_t mode_of(const fs::path& p) {
    struct stat info{};
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    return info.st_mode & 0777;
}
#endif

// Which file the name leads to: the same one after an append, not a new one.
platform::FileId identity_of(const fs::path& p) {
    const auto info = platform::file_info(p);
    EXPECT_TRUE(info);
    return info ? info->id : platform::FileId{};
}

class SendLog : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path file = dir / "sendlog.jsonl";
};

TEST_F(SendLog, AppendsOneLinePerEntryAndLoadsThemBack) {
    EXPECT_EQ(load_send_log(file).value(), std::vector<SendLogEntry>{});

    SendLogEntry full = entry(3);
    full.failed = 2;
    full.errors = {"a.dcm: refused", "b.dcm: \"timeout\"\nsecond line"};
    full.kind = "dlx";
    full.source = "dlx.klinik.example";
    full.patient_name = "MÜLLER, JÖRG";
    full.study_date = "31.01.2024";
    full.study_description = "CT Thorax";
    full.patient_id = "4711";
    full.study_instance_uid = "1.2.840.1";
    SendLogEntry media = entry(1);
    media.kind = "media";
    media.source = "/media/cdrom";
    media.file_name = "IM0001";

    ASSERT_TRUE(append_send_log(file, full));
    const std::string first = read_file(file);
    const platform::FileId identity = identity_of(file);
    ASSERT_TRUE(append_send_log(file, media));

    // Appended, never rewritten: the first line stays as it was, in the same file.
    EXPECT_EQ(read_file(file), first + line_of(media));
    EXPECT_EQ(first, line_of(full));
    EXPECT_EQ(identity_of(file), identity);
#ifndef _WIN32
    EXPECT_EQ(mode_of(file), 0600u);
#endif
    EXPECT_EQ(load_send_log(file).value(), (std::vector<SendLogEntry>{full, media}));
}

TEST_F(SendLog, AWriteCutShortCostsOnlyItsOwnLine) {
    write_file(file, line_of(entry(1)) + "{\"timestamp\": \"2.2.2026, 10:00:00\", \"targ");
#ifndef _WIN32
    ::chmod(file.c_str(), 0644);
#endif
    ASSERT_TRUE(append_send_log(file, entry(2)));
#ifndef _WIN32
    EXPECT_EQ(mode_of(file), 0600u);
#endif
    EXPECT_EQ(load_send_log(file).value(), (std::vector<SendLogEntry>{entry(1), entry(2)}));

    // Lines that are JSON but no entry are skipped as well.
    write_file(file, "[1]\n{\"sent\": 1}\nnot json\n\n" + line_of(entry(7)));
    EXPECT_EQ(load_send_log(file).value(), std::vector<SendLogEntry>{entry(7)});
}

TEST_F(SendLog, TrimsOnLoadOnlyAboveTheBoundThroughAFileBeside) {
    const SendLogLimits limits{.keep = 5, .trim_at = 8};
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += line_of(entry(i));
    write_file(file, eight);
    const platform::FileId identity = identity_of(file);

    // At the bound: the file stays untouched, the newest five are shown.
    const auto shown = load_send_log(file, limits).value();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown.front(), entry(3));
    EXPECT_EQ(shown.back(), entry(7));
    EXPECT_EQ(read_file(file), eight);
    EXPECT_EQ(identity_of(file), identity);

    // One line more (a broken one counts): the newest five valid lines remain.
    write_file(file, eight + "broken\n");
    EXPECT_EQ(load_send_log(file, limits).value(), shown);
    std::string newest;
    for (int i = 3; i < 8; ++i) newest += line_of(entry(i));
    EXPECT_EQ(read_file(file), newest);
#ifndef _WIN32
    EXPECT_EQ(mode_of(file), 0600u);
#endif
    // No temporary file is left; the lock file of the log stays beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sendlog.jsonl", "sendlog.lock"}));

    // The product's bounds: 5,000 shown, trimmed once the file holds more than 6,000 lines.
    std::string many;
    for (int i = 0; i < 6001; ++i) many += line_of(entry(i));
    write_file(file, many);
    const auto kept = load_send_log(file).value();
    ASSERT_EQ(kept.size(), 5000u);
    EXPECT_EQ(kept.front(), entry(1001));
    EXPECT_EQ(kept.back(), entry(6000));
    EXPECT_EQ(load_send_log(file, {.keep = 10000, .trim_at = 10000}).value(), kept);
}

// One origin's flood (a medium logged file by file, as older versions did)
// leaves the other origins' entries alone; lines written before the log
// named patient id and study UID load as they are.
TEST_F(SendLog, EachOriginKeepsItsOwnNewestEntries) {
    const SendLogLimits limits{.keep = 3, .trim_at = 4};
    const auto of = [](int n, const char* kind) {
        SendLogEntry e = entry(n);
        e.kind = kind;
        return e;
    };
    std::string text = R"({"timestamp":"1.1.2026, 08:00:00","target":"OLD@h:104","sent":1,"failed":0,"errors":[],"kind":"dlx"})" "\n";
    for (int i = 0; i < 2; ++i) text += line_of(of(i, "dlx"));
    for (int i = 0; i < 6; ++i) text += line_of(of(i, "media"));
    write_file(file, text);

    const auto kept = load_send_log(file, limits).value();
    std::vector<std::pair<std::string, std::uint32_t>> shown;
    for (const auto& e : kept) shown.emplace_back(e.kind.value_or(""), e.sent);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::uint32_t>>{
                         {"dlx", 1}, {"dlx", 0}, {"dlx", 1}, {"media", 3}, {"media", 4}, {"media", 5}}));
    EXPECT_EQ(kept.front().target, "OLD@h:104");
    EXPECT_EQ(kept.front().patient_id, std::nullopt);
    // The media origin passed its bound: the file now holds what is shown.
    EXPECT_EQ(load_send_log(file, {.keep = 100, .trim_at = 100}).value(), kept);
}

// Programs on the same settings: lines appended while another program trims
// the log on loading are all there afterwards.
TEST_F(SendLog, LinesAppendedDuringATrimAreKept) {
    constexpr std::size_t kLines = 300;
    std::atomic<bool> done{false};
    auto appender = std::async(std::launch::async, [&] {
        for (std::size_t i = 0; i < kLines; ++i) EXPECT_TRUE(append_send_log(file, entry(static_cast<int>(i))));
        done = true;
    });
    // A trim on every load, keeping every entry.
    while (!done) {
        (void)load_send_log(file, {.keep = 100000, .trim_at = 1});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a page loads now and then, not without a break
    }
    appender.get();
    EXPECT_EQ(load_send_log(file).value().size(), kLines);

    // A lock that is never given back (a stopped program) holds the log up
    // for seconds, not for ever.
    auto stranger = platform::File::open(dir / "sendlog.lock", {.access = platform::Access::read_write});
    ASSERT_TRUE(stranger);
    ASSERT_EQ(stranger->try_lock(), true);
    EXPECT_TRUE(append_send_log(file, entry(1)));
    EXPECT_EQ(load_send_log(file).value().size(), kLines + 1);
}

TEST_F(SendLog, UnreadableFilesSayWhy) {
    fs::create_directory(file);
    const std::string folder = test::os_text(test::OsFailure::is_a_directory);
    EXPECT_EQ(load_send_log(file).error(), folder);
    EXPECT_EQ(append_send_log(file, entry(1)).error(), folder);
}

TEST(SendLogCsv, SpreadsheetProgramsReadItAsWritten) {
    SendLogEntry e = entry(2);
    e.failed = 1;
    e.errors = {"x.dcm: Status A700H", "Verbindung; abgebrochen"};
    e.kind = "dlx";
    e.source = "dlx.klinik.example";
    e.patient_name = "=HYPERLINK(\"http://x\")";
    e.study_date = "31.01.2024";
    e.study_description = "Knie \"links\"\nzweite Zeile";
    e.patient_id = "+4711";
    e.study_instance_uid = "1.2.840.113619.2.1";
    SendLogEntry m = entry(0);
    m.kind = "media";
    m.source = "/media/cdrom";
    m.file_name = "-IM0001";
    EXPECT_EQ(send_log_csv({e, m}),
              "\xEF\xBB\xBF"
              "Zeitpunkt;Ziel;Gesendet;Fehlgeschlagen;Fehler;Patient;Studiendatum;Studienbeschreibung;Herkunft;Quelle;"
              "Datei;Patienten-ID;Study Instance UID\r\n"
              "1.2.2026, 09:02:00;PACS@10.0.0.5:104;2;1;\"x.dcm: Status A700H | Verbindung; abgebrochen\";"
              "\"'=HYPERLINK(\"\"http://x\"\")\";31.01.2024;\"Knie \"\"links\"\"\nzweite Zeile\";DLX-Import;"
              "dlx.klinik.example;;'+4711;1.2.840.113619.2.1\r\n"
              "1.2.2026, 09:00:00;PACS@10.0.0.5:104;0;0;;;;;CD / USB;/media/cdrom;'-IM0001;;\r\n");
}

TEST_F(SendLog, ExportsIntoTheChosenFolder) {
    ASSERT_TRUE(append_send_log(file, entry(4)));
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    const auto path = export_send_log(file, (dir / "new/folder").string(), now);
    ASSERT_TRUE(path) << path.error();
    // The folder as the page gave it, the name joined with the system's separator.
    EXPECT_EQ(fs::path(*path).generic_string(),
              (dir / "new/folder/Sendeprotokoll-2026-02-03-140509.csv").generic_string());
    EXPECT_EQ(read_file(*path), send_log_csv({entry(4)}));
#ifndef _WIN32
    EXPECT_EQ(mode_of(*path), 0600u);
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "new/folder"), fs::directory_iterator()), 1);

    write_file(dir / "plain", "x");
    EXPECT_FALSE(export_send_log(file, (dir / "plain/sub").string(), now));
}

TEST(SendLogCommands, LiveBesideTheSettings) {
    test::TempDir home;
    test::set_environment("XDG_CONFIG_HOME", home.path().string());
    bridge::TaskPool pool(1);
    const bridge::Dispatcher dispatcher(bridge::command_table(bridge::LaunchArgs{}), pool);
    const auto call = [&](std::string_view name, bridge::Json args) {
        std::promise<bridge::Outcome> settled;
        dispatcher.invoke(name, std::move(args), [&](bridge::Outcome o) { settled.set_value(std::move(o)); });
        return settled.get_future().get();
    };
    const bridge::Json sent = {{"timestamp", "3.2.2026, 14:05:09"}, {"target", "A@h:104"}, {"sent", 2},
                               {"failed", 0}, {"errors", bridge::Json::array()}, {"kind", "media"}};
    EXPECT_EQ(call("send_log_append", {{"entry", sent}}).value(), bridge::Json());
    EXPECT_TRUE(fs::exists(home / ".QuillmarBridge/sendlog.jsonl"));
    const auto loaded = call("send_log_load", bridge::Json::object()).value();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["kind"], "media");
    EXPECT_EQ(loaded[0]["fileName"], nullptr);
    EXPECT_EQ(call("send_log_append", {{"entry", {{"sent", 1}}}}).error(),
              "invalid args `entry` for command `send_log_append`: missing field `timestamp`");
    test::set_environment("XDG_CONFIG_HOME", std::nullopt);
}

}  // namespace
}  // namespace qz::config
