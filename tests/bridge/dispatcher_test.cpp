/*
 * Tests for the dispatcher that decodes a command's JSON arguments, runs the named handler and
 * answers through a callback. The answer is either a value or an error text. The helper call turns
 * that callback into a blocking return, so each test can check the answer directly. Tests built on
 * the Bridge fixture use the real command table, with a fresh temporary folder set as
 * XDG_CONFIG_HOME. These tests cover the exact rejection sentences, the refusal of paths that
 * contain NUL, numeric limits, launch arguments and a handler's own failure text. The Dispatch
 * tests use small probe commands to show which thread runs a command, how exceptions are turned
 * into error texts, and how a job is passed to handlers that take one.
 */
#include "bridge/commands.hpp"
#include "fuzz/json_inputs.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <thread>

namespace qz::bridge {
namespace {

// The callback may run inside invoke or later on a pool thread. get() blocks until it has run in
// either case, so capturing the promise by reference is sound for the length of this call. If a
// command never answers, the test hangs here.
Outcome call(const Dispatcher& d, std::string_view name, const Json& args) {
    std::promise<Outcome> settled;
    auto result = settled.get_future();
    d.invoke(name, args, [&](Outcome o) { settled.set_value(std::move(o)); });
    return result.get();
}

class Bridge : public ::testing::Test {
protected:
    // Each test points the configuration folder at its own temporary folder, so a save_config in
    // one test cannot affect another.
    void SetUp() override { test::set_environment("XDG_CONFIG_HOME", home.path().string()); }

    test::TempDir home;
    // The pool is declared before the dispatcher that is given it, so it is built first and
    // destroyed last.
    TaskPool pool;
    Dispatcher dispatcher{command_table(LaunchArgs{}), pool};
};

TEST_F(Bridge, RejectionsUseTheBridgeSentences) {
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // Every argument error has the form "invalid args `key` for command `name`: reason". Lookup is
    // case-sensitive: Get_Config is not found, but get_config answers further down. Only the first
    // failing key is reported: with dir 5 and days "bad", dir is named. The u32 range ends just
    // below 4294967296 (2^32), and numeric text such as "30" is refused. A fault inside config is
    // reported under the outer key config.
    const Case cases[] = {
        {"Get_Config", Json::object(), "command Get_Config not found"},
        {"nope", Json::object(), "command nope not found"},
        {"move_to_dir", Json::object(),
         "invalid args `src` for command `move_to_dir`: command move_to_dir missing required key src"},
        {"copy_file_to_dir", {{"src", "a"}},
         "invalid args `destDir` for command `copy_file_to_dir`: command copy_file_to_dir missing "
         "required key destDir"},
        {"copy_file_to_dir", {{"src", nullptr}, {"destDir", "d"}},
         "invalid args `src` for command `copy_file_to_dir`: invalid type: null, expected a string"},
        {"move_to_dir", {{"src", "a"}, {"destDir", "d"}, {"within", 5}},
         "invalid args `within` for command `move_to_dir`: invalid type: integer `5`, expected a string"},
        {"make_import_dir", {{"parent", "p"}},
         "invalid args `label` for command `make_import_dir`: command make_import_dir missing required key label"},
        {"cleanup_old_files", {{"dir", "x"}, {"days", "30"}},
         "invalid args `days` for command `cleanup_old_files`: invalid type: string \"30\", expected u32"},
        {"cleanup_old_files", {{"dir", "x"}, {"days", -1}},
         "invalid args `days` for command `cleanup_old_files`: invalid value: integer `-1`, expected u32"},
        {"cleanup_old_files", {{"dir", "x"}, {"days", 4294967296}},
         "invalid args `days` for command `cleanup_old_files`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"cleanup_old_files", {{"dir", 5}, {"days", "bad"}},
         "invalid args `dir` for command `cleanup_old_files`: invalid type: integer `5`, expected a string"},
        {"save_config", {{"config", nullptr}},
         "invalid args `config` for command `save_config`: invalid type: null, expected struct DesktopConfig"},
        {"save_config", {{"config", {{"dicomPort", "104"}}}},
         "invalid args `config` for command `save_config`: invalid type: string \"104\", expected u16"},
        {"save_config", {{"config", {{"dicomPort", 70000}}}},
         "invalid args `config` for command `save_config`: invalid value: integer `70000`, expected u16"},
        {"save_config", {{"config", {{"historyDays", -5}}}},
         "invalid args `config` for command `save_config`: invalid value: integer `-5`, expected u32"},
    };
    for (const auto& c : cases) {
        const Outcome out = call(dispatcher, c.command, c.args);
        // ASSERT stops the loop at the first command that was accepted, and the message shows its
        // arguments.
        ASSERT_FALSE(out) << c.command << " " << c.args.dump();
        EXPECT_EQ(out.error(), c.error);
    }
}

TEST_F(Bridge, PathsHoldingNulAreRefusedBeforeAnythingHappens) {
    // Cut at the NUL, each of these would name a real file or folder.
    const std::string nul("\0x", 2);
    // The victim file and the dest folder are what a path cut at its NUL would name. The checks
    // after the loop prove that nothing was written, created or saved.
    const std::string victim = (home / "victim.dcm").string();
    test::write_file(victim, "x");
    const std::string dest = (home / "dest").string();
    struct Case {
        std::string command;
        Json args;
        std::string key;
        std::string refused;
    };
    const Case cases[] = {
        {"copy_file_to_dir", {{"src", victim + nul}, {"destDir", dest}}, "src", victim + nul},
        {"move_to_dir", {{"src", victim + nul}, {"destDir", dest}}, "src", victim + nul},
        {"move_to_dir", {{"src", victim}, {"destDir", dest + nul}}, "destDir", dest + nul},
        {"move_to_dir", {{"src", victim}, {"destDir", dest}, {"within", home.path().string() + nul}}, "within",
         home.path().string() + nul},
        {"make_import_dir", {{"parent", dest + nul}, {"label", "CD"}}, "parent", dest + nul},
        {"remove_run_dir", {{"dir", (home / "dlx-tmp/run-a-b").string() + nul}}, "dir",
         (home / "dlx-tmp/run-a-b").string() + nul},
        {"cleanup_old_files", {{"dir", home.path().string() + nul}, {"days", 0}}, "dir", home.path().string() + nul},
        {"extract_dicom_zip", {{"zipPath", victim + nul}, {"outputDir", dest}}, "zipPath", victim + nul},
        {"extract_dicom_zip", {{"zipPath", victim}, {"outputDir", dest + nul}}, "outputDir", dest + nul},
        {"scan_media_for_dicom", {{"path", home.path().string() + nul}}, "path", home.path().string() + nul},
        {"dlx_download_progress", {{"outputDir", dest + nul}, {"filename", "a.zip"}}, "outputDir", dest + nul},
        {"dlx_download_to_file",
         {{"url", "http://127.0.0.1:1/"}, {"outputDir", dest}, {"filename", "victim.dcm" + nul}},
         "filename", "victim.dcm" + nul},
        {"dicom_send",
         {{"request", {{"files", {victim, victim + nul}}, {"aet", "A"}, {"host", "127.0.0.1"}, {"port", 1}}}},
         "request", victim + nul},
        {"save_config", {{"config", {{"historyDir", dest + nul}}}}, "config", dest + nul},
    };
    for (const auto& c : cases) {
        const Outcome out = call(dispatcher, c.command, c.args);
        ASSERT_FALSE(out) << c.command;
        // The refused value is quoted with Json's own dump, so the NUL shows escaped in the
        // expected text. For dicom_send the key is the outer request, and the refused value is the
        // second entry of its files list.
        EXPECT_EQ(out.error(), "invalid args `" + c.key + "` for command `" + c.command +
                                   "`: invalid value: string " + Json(c.refused).dump() +
                                   ", expected a path without NUL characters");
    }
    EXPECT_EQ(test::read_file(victim), "x");
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(home / ".QuillmarBridge/config.json"));
}

// The commands added for the send log and the clean-up of unpacked studies
// take paths as well; cut at a NUL, they name other files than the ones given.
TEST_F(Bridge, PathsHoldingNulAreRefusedByEveryCommand) {
    const std::string nul("\0x", 2);
    const std::string folder = (home / "study").string();
    const std::string victim = folder + "/keep.dcm";
    test::write_file(victim, "x");
    const std::string exported = (home / "export").string();
    struct Case {
        std::string command;
        Json args;
        std::string key;
        std::string refused;
    };
    const Case cases[] = {
        {"remove_extracted_files", {{"dir", folder + nul}, {"files", {victim}}}, "dir", folder + nul},
        {"remove_extracted_files", {{"dir", folder}, {"files", {victim + nul}}}, "files", victim + nul},
        {"send_log_export", {{"destDir", exported + nul}}, "destDir", exported + nul},
    };
    for (const auto& c : cases) {
        // The file is rewritten before every case, so each case's check below shows only whether
        // that case removed it.
        test::write_file(victim, "x");
        const Outcome out = call(dispatcher, c.command, c.args);
        // EXPECT and the "answered ..." text let an accepted call show its reply and still reach
        // the file check, instead of stopping the loop.
        EXPECT_EQ(out ? "answered " + out->dump() : out.error(),
                  "invalid args `" + c.key + "` for command `" + c.command + "`: invalid value: string " +
                      Json(c.refused).dump() + ", expected a path without NUL characters");
        EXPECT_TRUE(std::filesystem::exists(victim)) << c.command << " " << c.key << ": the file was removed";
    }
    EXPECT_FALSE(std::filesystem::exists(exported)) << "send_log_export created the folder cut at the NUL";
}

// The fuzzer's findings and regressions decode or fail with a text.
TEST(ArgsFuzzFindings, DecodeCleanly) {
    // Without the count, an empty or missing fixture folder would pass without decoding anything.
    // The test passes as long as no exception escapes decode_arguments.
    int count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(QZ_SOURCE_DIR) / "tests/fixtures/args-fuzz")) {
        ++count;
        fuzz::decode_arguments(test::read_file(entry.path()));
    }
    EXPECT_GT(count, 0);
}

TEST_F(Bridge, RejectedSaveLeavesTheFileAlone) {
    // A valid save of 104 followed by a rejected 70000 must leave 104 in place, so a failed decode
    // writes nothing.
    ASSERT_TRUE(call(dispatcher, "save_config", {{"config", {{"dicomPort", 104}}}}));
    ASSERT_FALSE(call(dispatcher, "save_config", {{"config", {{"dicomPort", 70000}}}}));
    EXPECT_EQ(call(dispatcher, "get_config", Json::object())->at("dicomPort"), 104);
}

TEST_F(Bridge, AcceptsTheLimitsAndIgnoresExtraKeys) {
    const std::string missing = (home / "missing").string();
    // 0 and 4294967295 are the two ends of u32, and the extra key x is ignored. A folder that does
    // not exist answers 0.
    for (const Json days : {Json(0), Json(30), Json(4294967295u)}) {
        const Outcome out = call(dispatcher, "cleanup_old_files", {{"dir", missing}, {"days", days}, {"x", 1}});
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, 0);
    }
    const Outcome config = call(dispatcher, "get_config", {{"unused", true}});
    ASSERT_TRUE(config) << config.error();
    // get_config answers an object of 13 keys, and save_config accepts an empty config object and
    // answers null.
    EXPECT_EQ(config->size(), 13u);
    const Outcome saved = call(dispatcher, "save_config", {{"config", Json::object()}, {"more", 1}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->is_null());
}

TEST_F(Bridge, LaunchArgsAreTheSameOnEveryCall) {
    const Dispatcher none(command_table(LaunchArgs{}), pool);
    // Without launch arguments, studyuid is null. With a list, it is answered exactly as given, so
    // "B,C" stays one entry. The call's own arguments, even null, never change it.
    EXPECT_EQ(call(none, "get_launch_args", Json::object())->dump(), R"({"studyuid":null})");
    const Dispatcher some(command_table(LaunchArgs{std::vector<std::string>{"A", "B,C"}}), pool);
    for (const Json args : {Json::object(), Json{{"studyuid", "X"}}, Json(nullptr)}) {
        EXPECT_EQ(call(some, "get_launch_args", args)->dump(), R"({"studyuid":["A","B,C"]})");
    }
}

TEST_F(Bridge, FailingHandlersAnswerTheirOwnText) {
    // The handler's own failure text comes through unchanged, without the "invalid args" prefix
    // that decoding errors carry.
    const Outcome out = call(dispatcher, "copy_file_to_dir", {{"src", "/"}, {"destDir", home.path().string()}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Invalid filename");
}

// Commands with the shapes the table uses, to show the dispatch itself.
std::vector<Command> probe_commands(std::atomic<int>& runs, std::thread::id& ran_on) {
    // runs and ran_on are captured by reference, so they must outlive the dispatcher built from
    // these commands. fetch_later answers the url and the number of headers; a null headers counts
    // as absent and gives 0.
    return {
        command("fetch_later", Mode::async,
                [&](const std::string& url, const std::optional<json::StringMap>& headers) {
                    ++runs;
                    ran_on = std::this_thread::get_id();
                    return std::expected<std::string, std::string>(
                        url + ":" + std::to_string(headers ? headers->size() : 0));
                },
                Arg<std::string>{"url"}, OptionalArg<json::StringMap>{"headers"}),
        command("explode", Mode::quick,
                []() -> std::expected<void, std::string> { throw std::runtime_error("boom"); }),
    };
}

TEST(Dispatch, AsyncCommandsDecodeAndRunOnThePool) {
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    TaskPool pool;
    const Dispatcher d(probe_commands(runs, ran_on), pool);

    EXPECT_EQ(*call(d, "fetch_later", {{"url", "u"}}), "u:0");
    // An async command runs on a pool thread, not on the thread that invoked it.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(*call(d, "fetch_later", {{"url", "u"}, {"headers", nullptr}}), "u:0");
    EXPECT_EQ(*call(d, "fetch_later", {{"url", "u"}, {"headers", {{"A", "1"}, {"B", "2"}}}}), "u:2");
    EXPECT_EQ(runs, 3);

    const Outcome bad = call(d, "fetch_later", {{"url", "u"}, {"headers", "x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `headers` for command `fetch_later`: invalid type: string \"x\", expected a map");
    // The bad headers value is refused before the handler runs, so the count stays at 3.
    EXPECT_EQ(runs, 3);
}

TEST(Dispatch, AsyncDecodingFailuresAreReportedFromTheTask) {
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    TaskPool pool;
    const Dispatcher d(probe_commands(runs, ran_on), pool);
    std::promise<std::pair<Outcome, std::thread::id>> settled;
    d.invoke("fetch_later", Json::object(), [&](Outcome o) {
        settled.set_value({std::move(o), std::this_thread::get_id()});
    });
    const auto [out, replied_on] = settled.get_future().get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "invalid args `url` for command `fetch_later`: command fetch_later missing required key url");
    // For an async command, the missing url is found on the pool, so even the decoding error is
    // answered from a pool thread.
    EXPECT_NE(replied_on, std::this_thread::get_id());
    EXPECT_EQ(runs, 0);
}

TEST(Dispatch, AnExceptionInAHandlerBecomesItsErrorText) {
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    TaskPool pool;
    const Dispatcher d(probe_commands(runs, ran_on), pool);
    const Outcome out = call(d, "explode", Json::object());
    ASSERT_FALSE(out);
    // The text of the exception the handler threw becomes the error text, and the call still
    // answers.
    EXPECT_EQ(out.error(), "boom");
}

TEST(Dispatch, ManyAsyncTasksRunAtOnce) {
    // Each task waits for all the others: all of them arrive only when they
    // run in parallel. The wait is bounded so that a pool that runs them one
    // after the other fails here instead of hanging.
    constexpr int kTasks = 8;
    // One deadline is shared by the tasks' own waits and by the test's wait on their futures.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::mutex mutex;
    std::condition_variable_any all_arrived;
    int arrived = 0;
    std::vector<std::future<int>> seen;
    TaskPool pool(8);  // destroyed first: it stops and joins the tasks that still wait
    for (int i = 0; i < kTasks; ++i) {
        auto p = std::make_shared<std::promise<int>>();
        seen.push_back(p->get_future());
        pool.submit([&, p](std::stop_token stop) {
            std::unique_lock lock(mutex);
            ++arrived;
            all_arrived.notify_all();
            // stop_requested is part of the predicate, so a pool that shuts down releases any task
            // still waiting before the deadline.
            all_arrived.wait_until(lock, give_up, [&] { return arrived == kTasks || stop.stop_requested(); });
            p->set_value(arrived);
        });
    }
    for (int i = 0; i < kTasks; ++i) {
        // The test allows ten seconds beyond the tasks' deadline. If the pool runs tasks one at a
        // time, task 0 waits until give_up and answers 1. Each later task then finds the deadline
        // already passed and answers 2, 3, and so on up to 8. All of them become ready, and each
        // value that is not 8 fails the check below.
        ASSERT_EQ(seen[i].wait_until(give_up + std::chrono::seconds(10)), std::future_status::ready)
            << "task " << i << " never ran";
        EXPECT_EQ(seen[i].get(), kTasks) << "task " << i << " waited alone: the tasks did not run at once";
    }
}

// A handler that takes a job after its arguments is given the call's job,
// on the pool as well; one that takes none runs as before.
TEST(Dispatch, HandlersThatTakeAJobGetTheCallsJob) {
    using Result = std::expected<std::string, std::string>;
    // The handler reports one progress value and appends " stopped" when the job's stop was
    // requested before it looked.
    const auto watch = [](const std::string& text, const common::Job& job) {
        job.progress(Json{{"seen", text}});
        return Result(job.stop_requested() ? text + " stopped" : text);
    };
    TaskPool pool;
    // The same lambda is registered as quick and as async, beside a handler that takes no job, so
    // the two paths can be compared.
    const Dispatcher d({command("watch", Mode::quick, watch, Arg<std::string>{"text"}),
                        command("watch_later", Mode::async, watch, Arg<std::string>{"text"}),
                        command("plain", Mode::quick, [](const std::string& text) { return Result(text); },
                                Arg<std::string>{"text"})},
                       pool);
    for (const bool stop : {false, true}) {
        for (const char* name : {"watch", "watch_later", "plain"}) {
            std::stop_source source;
            if (stop) source.request_stop();
            std::mutex mutex;
            std::vector<Json> reported;
            // The progress callback locks the mutex because watch_later reports from a pool
            // thread.
            const common::Job job(source.get_token(), [&](Json p) {
                std::lock_guard lock(mutex);
                reported.push_back(std::move(p));
            });
            std::promise<Outcome> settled;
            d.invoke(name, Json{{"text", "x"}}, [&](Outcome o) { settled.set_value(std::move(o)); }, job);
            const Outcome out = settled.get_future().get();
            const bool takes_job = std::string_view(name) != "plain";
            // The plain handler answers "x" even when the job is stopped, so the dispatcher does
            // not refuse a stopped job on its own. Only handlers that take the job see the stop.
            EXPECT_EQ(out.value(), stop && takes_job ? "x stopped" : "x") << name;
            std::lock_guard lock(mutex);
            // A handler without a job parameter cannot report, so nothing is expected for plain in
            // either pass.
            const std::vector<Json> expected = takes_job ? std::vector<Json>{Json{{"seen", "x"}}} : std::vector<Json>{};
            EXPECT_EQ(reported, expected) << name;
        }
    }
}

}  // namespace
}  // namespace qz::bridge
