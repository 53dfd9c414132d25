// The bridge host with a shell of its own: what each kind of page call
// answers, and on which thread the answer arrives.
#include "bridge/host.hpp"
#include "dicom/storage_sender.hpp"
#include "files/dicom_zip.hpp"
#include "files/media_scan.hpp"
#include "http/download.hpp"
#include "platform/support.hpp"
#include "support/os_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace qz::bridge {
namespace {

using namespace std::chrono_literals;

// The envelope is written straight from the value: byte for byte what the
// wrapping object's compact dump gives, bad UTF-8 replaced, in either slot.
TEST(Envelope, TheCompactJsonOfTheWrappingObject) {
    const Json values[] = {
        Json(),
        Json("plain"),
        Json("quotes \" and \\ and \n and \x01 and \u00e4\u20ac"),
        Json(std::string("bad \xFF\xC3 bytes")),
        Json{{"status", 200}, {"body", std::string(100'000, 'x') + "\"\xFE"}, {"contentType", "text/html"}, {"finalUrl", "/"}},
        Json::array({1, -2, 3.5, true, nullptr, Json::object(), Json::array()}),
    };
    const auto dump = [](const Json& wrapper) { return wrapper.dump(-1, ' ', false, Json::error_handler_t::replace); };
    for (const auto& v : values) EXPECT_EQ(envelope(Outcome(v)), dump(Json{{"ok", v}}));
    for (const std::string error : {std::string("HTTP 404"), std::string("bad \xFF text \"quoted\"")}) {
        EXPECT_EQ(envelope(std::unexpected(error)), dump(Json{{"err", error}}));
    }
    EXPECT_EQ(envelope(Outcome(Json("x"))), R"({"ok":"x"})");
    EXPECT_EQ(envelope(std::unexpected(std::string("bad \xFF"))), "{\"err\":\"bad \xEF\xBF\xBD\"}");
}

// A cancelled command's code stands beside its text, unchanged; a value has none.
TEST(Envelope, TheCancelledCodeBesideTheText) {
    EXPECT_EQ(envelope(std::unexpected(std::string("Download abgebrochen")), FailureCode::cancelled),
              R"({"err":"Download abgebrochen","code":"cancelled"})");
    EXPECT_EQ(envelope(std::unexpected(std::string("x")), FailureCode::none), R"({"err":"x"})");
    EXPECT_EQ(envelope(Outcome(Json{{"sent", 1}}), FailureCode::cancelled), R"({"ok":{"sent":1}})");
    const auto parsed = Json::parse(envelope(std::unexpected(std::string(100'000, 'x') + "\xFF"), FailureCode::cancelled));
    EXPECT_EQ(parsed["code"], "cancelled");
    EXPECT_EQ(parsed["err"].get<std::string>().size(), 100'003u);
}

// A shell whose main loop is the test: posted tasks wait until the test runs them.
class QueueShell final : public Shell {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
        arrived_.notify_all();
    }

    // Runs the next posted task, waiting for one with a generous limit.
    bool run_posted() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, 60s, [this] { return !posted_.empty(); })) return false;
        auto task = std::move(posted_.front());
        posted_.pop_front();
        lock.unlock();
        task();
        return true;
    }

    std::size_t posted() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

    void choose_folder(const std::string& title, Reply done) override {
        dialog_titles.push_back(title);
        dialog = std::move(done);
    }

    std::expected<void, std::string> open_link(const std::string& url) override {
        opened.push_back(url);
        if (url.ends_with("/broken")) return std::unexpected(std::string("no handler"));
        return {};
    }

    void push(const Json& event) override {
        std::lock_guard lock(mutex_);
        pushed_.push_back(event);
        arrived_.notify_all();
    }

    void close() override { ++closed; }

    // The pushed events, once at least `count` have arrived.
    std::vector<Json> pushed(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 60s, [&] { return pushed_.size() >= count; });
        return pushed_;
    }

    // Runs posted tasks until `done` holds.
    bool run_until(const std::function<bool()>& done) {
        while (!done()) {
            if (!run_posted()) return false;
        }
        return true;
    }

    std::vector<std::string> dialog_titles;
    int closed = 0;
    Reply dialog;  // the open dialog; the test answers it
    std::vector<std::string> opened;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> posted_;
    std::vector<Json> pushed_;
};

// Gates a probe command waits at until the test opens them or its job is
// cancelled, and the order in which the probes ran.
struct Probes {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::set<std::string> open;
    std::vector<std::string> ran;
    std::set<std::string> waiting;
    std::vector<std::thread::id> threads;

    void note(const std::string& text) {
        std::lock_guard lock(mutex);
        ran.push_back(text);
        threads.push_back(std::this_thread::get_id());
    }
    bool wait(const std::string& gate, const common::Job& job) {
        std::unique_lock lock(mutex);
        waiting.insert(gate);
        changed.notify_all();
        const bool opened = common::wait_unless_stopped(changed, lock, job.stop_token(), [&] { return open.contains(gate); });
        waiting.erase(gate);
        return opened;
    }
    void open_gate(const std::string& gate) {
        std::lock_guard lock(mutex);
        open.insert(gate);
        changed.notify_all();
    }
    bool until_waiting(const std::string& gate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return waiting.contains(gate); });
    }
    std::vector<std::string> ran_so_far() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

std::vector<Command> probe_commands(Probes& probes) {
    using Result = std::expected<std::string, std::string>;
    return {
        command("echo", Mode::quick, [](const std::string& text) { return Result(text); }, Arg<std::string>{"text"}),
        command("note", Mode::quick,
                [&probes](const std::string& text) {
                    probes.note(text);
                    return Result(text);
                },
                Arg<std::string>{"text"}),
        command("long_note", Mode::long_work,
                [&probes](const std::string& text) {
                    probes.note(text);
                    return Result(text);
                },
                Arg<std::string>{"text"}),
        // Reports once, then waits at its gate; a cancelled job ends the wait.
        command("hold", Mode::long_work,
                [&probes](const std::string& gate, const common::Job& job) {
                    probes.note(gate);
                    job.progress(Json{{"stage", "hold"}, {"gate", gate}});
                    if (!probes.wait(gate, job)) return Result(std::unexpected(std::string("stopped at " + gate)));
                    return Result(gate);
                },
                Arg<std::string>{"gate"}),
        command("hold_later", Mode::async,
                [&probes](const std::string& gate, const common::Job& job) {
                    probes.note(gate);
                    if (!probes.wait(gate, job)) return Result(std::unexpected(std::string("stopped at " + gate)));
                    return Result(gate);
                },
                Arg<std::string>{"gate"}),
        command("explode", Mode::quick,
                [](const std::string& text) -> Result { throw std::runtime_error("exploded at " + text); },
                Arg<std::string>{"text"}),
        command("refuse", Mode::quick, [] { return Result(std::unexpected(std::string("refused \xff here"))); }),
        command("later", Mode::async,
                [](const std::string& text) {
                    if (text == "fail") return Result(std::unexpected(std::string("failed later")));
                    return Result(text + " later");
                },
                Arg<std::string>{"text"}),
    };
}

class HostTest : public ::testing::Test {
protected:
    // The answer given inside the call, if any.
    template <class Call>
    std::optional<Answer> now(Call call) {
        std::optional<Answer> answer;
        call([&answer](Answer a) { answer = std::move(a); });
        return answer;
    }

    // The answers of calls, by a name the test gives each.
    std::map<std::string, std::string> answers;
    Respond answer_as(const std::string& name) {
        return [this, name](Answer a) { answers[name] = a.envelope; };
    }
    bool answered(const std::string& name) { return answers.contains(name); }
    bool run_until_answered(std::initializer_list<std::string> names) {
        return shell.run_until([&] { return std::ranges::all_of(names, [&](const auto& n) { return answered(n); }); });
    }

    Probes probes;
    TaskPool pool;
    Dispatcher dispatcher{probe_commands(probes), pool};
    QueueShell shell;
    Host host{dispatcher, pool, shell};
};

// Synchronous commands run in the host's lanes; their answers, like those of
// asynchronous ones, reach the shell's main loop through post.
TEST_F(HostTest, SyncCommandsAnswerThroughTheShellsMainLoop) {
    struct Case {
        const char* what;
        std::function<void(Respond)> call;
        std::string envelope;
    };
    const Case cases[] = {
        {"sync ok", [&](Respond r) { host.invoke("echo", R"({"text":"hi"})", r); }, R"({"ok":"hi"})"},
        {"sync ok by message",
         [&](Respond r) { host.message(R"({"kind":"invoke","name":"echo","args":{"text":"hi"}})", r); },
         R"({"ok":"hi"})"},
        {"sync ok by message of a job",
         [&](Respond r) { host.message(R"({"kind":"invoke","name":"echo","args":{"text":"hi"},"job":"j"})", r); },
         R"({"ok":"hi"})"},
        {"sync err, bad bytes replaced", [&](Respond r) { host.invoke("refuse", "", r); },
         "{\"err\":\"refused \xef\xbf\xbd here\"}"},
        {"bad argument", [&](Respond r) { host.invoke("echo", "{}", r); },
         R"({"err":"invalid args `text` for command `echo`: command echo missing required key text"})"},
    };
    for (const auto& c : cases) {
        std::optional<Answer> answer;
        std::thread::id answered_on;
        c.call([&](Answer a) {
            answer = std::move(a);
            answered_on = std::this_thread::get_id();
        });
        ASSERT_TRUE(shell.run_posted()) << c.what << ": nothing was posted";
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->envelope, c.envelope) << c.what;
        EXPECT_FALSE(answer->malformed) << c.what;
        EXPECT_EQ(answered_on, std::this_thread::get_id()) << c.what;
    }
    // The command itself ran on another thread than the caller's.
    host.invoke("note", R"({"text":"where"})", answer_as("where"));
    ASSERT_TRUE(run_until_answered({"where"}));
    EXPECT_NE(probes.threads.at(0), std::this_thread::get_id());
}

TEST_F(HostTest, CallsAnsweredAtOnce) {
    struct Case {
        const char* what;
        std::function<void(Respond)> call;
        std::string envelope;
        bool malformed;
    };
    const Case cases[] = {
        {"unknown command", [&](Respond r) { host.invoke("nope", "{}", r); }, R"({"err":"command nope not found"})",
         false},
        {"unknown command by message", [&](Respond r) { host.message(R"({"name":"nope"})", r); },
         R"({"err":"command nope not found"})", false},
        {"argument text not JSON", [&](Respond r) { host.invoke("echo", R"({"text":)", r); },
         R"({"err":"request body is not JSON: EOF while parsing a value at line 1 column 8"})", true},
        {"message not JSON", [&](Respond r) { host.message("{", r); },
         R"({"err":"EOF while parsing an object at line 1 column 1"})", true},
        {"message without a name", [&](Respond r) { host.message(R"({"kind":"invoke"})", r); },
         R"({"err":"malformed bridge message"})", true},
        {"service refused", [&](Respond r) { host.service("fs.writeFile", "{}", r); },
         R"({"err":"service fs.writeFile is not allowed"})", false},
        {"link refused", [&](Respond r) { host.service("shell.open", R"({"url":"file:///etc/passwd"})", r); },
         R"({"err":"url file:///etc/passwd is not allowed to be opened"})", false},
        {"link not a string", [&](Respond r) { host.service("shell.open", R"({"url":5})", r); },
         R"({"err":"url  is not allowed to be opened"})", false},
        {"link opened", [&](Respond r) { host.service("shell.open", R"({"url":"https://example.org"})", r); },
         R"({"ok":null})", false},
        {"link fails", [&](Respond r) { host.service("shell.open", R"({"url":"https://example.org/broken"})", r); },
         R"({"err":"no handler"})", false},
    };
    for (const auto& c : cases) {
        const auto answer = now(c.call);
        ASSERT_TRUE(answer) << c.what << ": no answer inside the call";
        EXPECT_EQ(answer->envelope, c.envelope) << c.what;
        EXPECT_EQ(answer->malformed, c.malformed) << c.what;
    }
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://example.org", "https://example.org/broken"}));
    EXPECT_EQ(shell.posted(), 0u);
}

TEST_F(HostTest, AsyncAnswersComeOnlyThroughTheShellsMainLoop) {
    for (const auto& [text, envelope] : {std::pair{"x", R"({"ok":"x later"})"}, {"fail", R"({"err":"failed later"})"},
                                         {"", R"({"ok":" later"})"}}) {
        std::optional<Answer> answer;
        std::thread::id answered_on;
        host.invoke("later", Json{{"text", text}}.dump(), [&](Answer a) {
            answer = std::move(a);
            answered_on = std::this_thread::get_id();
        });
        ASSERT_TRUE(shell.run_posted()) << "nothing was posted for " << text;
        ASSERT_TRUE(answer) << text;
        EXPECT_EQ(answer->envelope, envelope);
        EXPECT_EQ(answered_on, std::this_thread::get_id());
    }
    // A bad argument of an asynchronous command is found on the pool and
    // answered the same way.
    std::optional<Answer> answer;
    host.message(R"({"name":"later","args":{"text":1}})", [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(shell.run_posted());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->envelope,
              R"({"err":"invalid args `text` for command `later`: invalid type: integer `1`, expected a string"})");
}

TEST_F(HostTest, TheFolderDialogAnswersWhenTheShellSettlesIt) {
    std::vector<std::string> answers;
    const auto ask = [&](std::string_view args) {
        host.message(R"({"kind":"service","name":"dialog.open","args":)" + std::string(args) + "}",
                     [&](Answer a) { answers.push_back(a.envelope); });
    };
    ask(R"({"directory":true,"title":"Ordner wählen"})");
    EXPECT_TRUE(answers.empty());
    shell.dialog(Json("/media/cd"));
    ask(R"({"directory":true})");
    shell.dialog(Json());
    ask(R"({"title":7})");
    shell.dialog(std::unexpected(std::string("no portal")));
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"ok":"/media/cd"})", R"({"ok":null})", R"({"err":"no portal"})"}));
    EXPECT_EQ(shell.dialog_titles, (std::vector<std::string>{"Ordner wählen", "", ""}));
}

TEST_F(HostTest, WholeFileReadsAnswerTheBytesOrTheWindowsText) {
    test::TempDir dir;
    const std::string bytes("DICM\0\x01\xff\n", 8);
    const std::string file = (dir / "a.dcm").string();
    test::write_file(file, bytes);
    // Wine makes no symbolic links: there the dangling one is left out.
    const bool linked = test::make_link(dir / "nowhere", dir / "dangling").empty();
    const std::string root = dir.path().string();
    // The texts name the file as read: absolute, with the system's separators.
    const auto named = [&](const char* name) { return (dir / name).string(); };
    using test::OsFailure;
    const std::string missing = test::os_description(OsFailure::not_found);
#ifdef _WIN32
    // Windows looks for the file below it and finds none.
    const std::string below_a_file = missing;
#else
    const std::string below_a_file = test::os_description(OsFailure::not_a_directory);
#endif
    struct Case {
        std::string path;
        FileRead read;
    };
    std::vector<Case> cases = {
        {file, bytes},
        {root + "/sub/../a.dcm", bytes},
        {root + "/missing.dcm",
         std::unexpected("Error when getting information for file \u201c" + named("missing.dcm") + "\u201d: " + missing)},
        {file + "/x", std::unexpected("Error when getting information for file \u201c" + (dir / "a.dcm" / "x").string() +
                                      "\u201d: " + below_a_file)},
        {root + "/", std::unexpected("Error opening file " + root + ": " + test::os_description(OsFailure::is_a_directory))},
    };
    if (linked) cases.push_back({root + "/dangling", std::unexpected("Error opening file " + named("dangling") + ": " + missing)});
    for (const auto& c : cases) {
        std::optional<FileRead> read;
        host.read_file(c.path, [&](FileRead r) { read = std::move(r); });
        ASSERT_TRUE(shell.run_posted()) << c.path;
        ASSERT_TRUE(read) << c.path;
        EXPECT_EQ(*read, c.read) << c.path << ": " << (*read ? std::string("the bytes") : read->error());
    }
}

#ifndef _WIN32  // FIFOs and /dev are Linux's
// A FIFO or a device is no file the page can have read: the read answers at
// once instead of waiting for a writer or filling memory without end.
TEST_F(HostTest, WholeFileReadsRefuseWhatIsNoRegularFile) {
    test::TempDir dir;
    const std::filesystem::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir / "to-pipe");
    const std::string refused = ": Operation not supported";
    const std::pair<std::string, std::string> cases[] = {
        {fifo.string(), "Error opening file " + fifo.string() + refused},
        {(dir / "to-pipe").string(), "Error opening file " + (dir / "to-pipe").string() + refused},
        {"/dev/null", "Error opening file /dev/null" + refused},
        // Last: without the check it would read until memory runs out.
        {"/dev/zero", "Error opening file /dev/zero" + refused},
    };
    for (const auto& [path, text] : cases) {
        std::optional<FileRead> read;
        host.read_file(path, [&](FileRead r) { read = std::move(r); });
        if (!shell.run_posted()) {
            // A read still waiting for a writer ends, so the pool can stop.
            if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
            FAIL() << path << ": no answer";
        }
        ASSERT_TRUE(read) << path;
        ASSERT_EQ(*read, FileRead(std::unexpected(text))) << path;
    }
}
#endif

// A file larger than memory (here a sparse one) fails alone; the program
// goes on.
TEST_F(HostTest, AWholeFileReadLargerThanMemoryFailsAlone) {
    test::TempDir dir;
    const std::filesystem::path huge = dir / "huge.dcm";
    test::write_file(huge.string(), "");
    std::error_code code;
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 43, code);
    if (code) GTEST_SKIP() << "no sparse file of 8 TiB here: " << code.message();
    std::optional<FileRead> read;
    host.read_file(huge.string(), [&](FileRead r) { read = std::move(r); });
    ASSERT_TRUE(shell.run_posted());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, FileRead(std::unexpected(std::string("Error reading from file: Cannot allocate memory"))));
}

// A whole-file read is running work like a download: closing the window while
// one waits asks the page first, and a confirmed close stops the read and
// closes only once its answer has been handed to the page. The pool's one
// thread is held, so each read waits in the pool's queue until the test lets
// the pool go on.
TEST(HostReads, AWholeFileReadCountsAsRunningWorkWhenTheWindowCloses) {
    test::TempDir dir;
    const std::string file = (dir / "a.dcm").string();
    test::write_file(file, "DICM");
    Probes probes;
    QueueShell shell;
    TaskPool pool(1);
    const Dispatcher dispatcher{probe_commands(probes), pool};
    Host host(dispatcher, pool, shell);
    const auto hold_pool = [&](const std::string& gate) {
        pool.submit([&probes, gate](std::stop_token stop) {
            std::unique_lock lock(probes.mutex);
            common::wait_unless_stopped(probes.changed, lock, stop, [&] { return probes.open.contains(gate); });
        });
    };
    const auto close_asked = [&] {
        return std::ranges::count(shell.pushed(0), Json{{"kind", "close_requested"}});
    };

    // Asked, kept open, and the read answers its bytes once it has run.
    hold_pool("first");
    std::optional<FileRead> read;
    host.read_file(file, [&](FileRead r) { read = std::move(r); });
    EXPECT_EQ(host.pending(), 1u);
    EXPECT_FALSE(host.close_requested()) << "a waiting read keeps the window open";
    EXPECT_EQ(close_asked(), 1);
    probes.open_gate("first");
    ASSERT_TRUE(shell.run_until([&] { return read.has_value(); }));
    EXPECT_EQ(*read, FileRead(std::string("DICM")));
    EXPECT_EQ(host.pending(), 0u);
    EXPECT_TRUE(host.close_requested());
    EXPECT_EQ(shell.closed, 0);

    // Confirmed: the read is stopped, answers the cancel, and then the window closes.
    hold_pool("second");
    read.reset();
    host.read_file(file, [&](FileRead r) { read = std::move(r); });
    EXPECT_FALSE(host.close_requested());
    EXPECT_EQ(close_asked(), 2);
    std::optional<Answer> confirmed;
    host.service("confirm_close", "", [&](Answer a) { confirmed = std::move(a); });
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(shell.posted(), 0u) << "nothing closes while the read waits";
    probes.open_gate("second");
    ASSERT_TRUE(shell.run_until([&] { return shell.closed > 0; }));
    ASSERT_TRUE(read) << "the read's answer comes before the close";
    EXPECT_EQ(*read, FileRead(std::unexpected(std::string(kCancelled))));
    EXPECT_EQ(host.pending(), 0u);
}

// When the window closes while a download runs, its host goes before the
// download has answered: destroying the host stops the call and waits for its
// answer, which still reaches the shell.
TEST(HostLifetime, DestroyingTheHostStopsAsyncWorkAndItsAnswerStillReachesTheShell) {
    using Result = std::expected<std::string, std::string>;
    QueueShell shell;
    TaskPool pool;
    const Dispatcher dispatcher{{command("wait", Mode::async,
                                         [](const common::Job& job) {
                                             std::mutex mutex;
                                             std::condition_variable_any stopped;
                                             std::unique_lock lock(mutex);
                                             common::wait_unless_stopped(stopped, lock, job.stop_token(), [] { return false; });
                                             return Result("stopped");
                                         })},
                                pool};
    std::optional<Answer> answer;
    {
        Host host(dispatcher, pool, shell);
        host.invoke("wait", "", [&answer](Answer a) { answer = std::move(a); });
    }
    ASSERT_TRUE(shell.run_posted());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->envelope, R"({"ok":"stopped"})");
}

// Lanes: a job's calls run in call order, two jobs side by side; quick calls
// of no job are answered, in their order, while long work of jobs and of no
// job holds; long work of no job keeps its order; asynchronous calls wait
// behind nothing.
TEST_F(HostTest, QuickCallsNeverWaitBehindLongWorkAndEachLaneKeepsItsOrder) {
    struct Call {
        const char* command;
        const char* text;
        const char* job;
    };
    const Call calls[] = {
        {"hold", "a1", "job-a"},      {"note", "a2", "job-a"},  {"long_note", "a3", "job-a"},
        {"hold", "b1", "job-b"},      {"note", "q1", ""},       {"hold", "l1", ""},
        {"long_note", "l2", ""},      {"later", "x1", ""},      {"note", "q2", ""},
        {"note", "b2", "job-b"},      {"note", "q3", ""},
    };
    std::vector<std::string> order;
    for (const auto& c : calls) {
        const char* key = std::string_view(c.command) == "hold" ? "gate" : "text";
        host.invoke(c.command, Json{{key, c.text}}.dump(), [this, &order, name = std::string(c.text)](Answer a) {
            order.push_back(name);
            answers[name] = a.envelope;
        }, c.job);
    }
    ASSERT_TRUE(probes.until_waiting("a1"));
    ASSERT_TRUE(probes.until_waiting("b1"));
    ASSERT_TRUE(probes.until_waiting("l1"));
    ASSERT_TRUE(run_until_answered({"q1", "q2", "q3", "x1"}));
    EXPECT_FALSE(answered("a2") || answered("a3") || answered("b2") || answered("l2"));
    probes.open_gate("b1");
    ASSERT_TRUE(run_until_answered({"b1", "b2"}));
    probes.open_gate("l1");
    ASSERT_TRUE(run_until_answered({"l1", "l2"}));
    EXPECT_FALSE(answered("a2"));
    probes.open_gate("a1");
    ASSERT_TRUE(run_until_answered({"a1", "a2", "a3"}));

    const auto before = [&](const std::string& first, const std::string& second) {
        return std::ranges::find(order, first) < std::ranges::find(order, second);
    };
    for (const auto& [first, second] : {std::pair{"q1", "q2"}, {"q2", "q3"}, {"a1", "a2"}, {"a2", "a3"},
                                        {"b1", "b2"}, {"l1", "l2"}, {"q3", "b1"}, {"x1", "l1"}}) {
        EXPECT_TRUE(before(first, second)) << first << " is answered before " << second;
    }
    EXPECT_EQ(order.size(), std::size(calls));
    EXPECT_EQ(answers["a2"], R"({"ok":"a2"})");
    EXPECT_EQ(answers["x1"], R"({"ok":"x1 later"})");
    EXPECT_EQ(host.pending(), 0u);
}

// cancel_job stops the job's running command, fails its queued commands and
// every later one at once with "abgebrochen", and leaves other jobs alone.
// Every answer of the cancelled job carries the cancelled code, whatever its
// text; no other answer does.
TEST_F(HostTest, CancelStopsTheJobsRunningQueuedAndLaterCommands) {
    const auto call = [&](const char* command, const char* text, const char* job, const char* name) {
        const char* key = std::string_view(command).starts_with("hold") ? "gate" : "text";
        host.message(Json{{"kind", "invoke"}, {"name", command}, {"args", {{key, text}}}, {"job", job}}.dump(),
                     answer_as(name));
    };
    call("hold", "g1", "job-a", "running");
    call("note", "queued", "job-a", "queued");
    call("note", "other", "job-b", "other job");
    call("note", "plain", "", "no job");
    ASSERT_TRUE(probes.until_waiting("g1"));
    std::optional<Answer> cancelled;
    host.service("cancel_job", R"({"job":"job-a"})", [&](Answer a) { cancelled = std::move(a); });
    ASSERT_TRUE(cancelled) << "cancel_job answers inside the call";
    EXPECT_EQ(cancelled->envelope, R"({"ok":null})");
    ASSERT_TRUE(run_until_answered({"running", "queued", "other job", "no job"}));
    call("note", "later", "job-a", "later");
    call("later", "later async", "job-a", "later async");
    call("hold_later", "g2", "job-b", "other async");
    ASSERT_TRUE(run_until_answered({"later", "later async"}));
    probes.open_gate("g2");
    ASSERT_TRUE(run_until_answered({"other async"}));

    EXPECT_EQ(answers["running"], R"({"err":"stopped at g1","code":"cancelled"})");
    EXPECT_EQ(answers["queued"], R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(answers["later"], R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(answers["later async"], R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(answers["other job"], R"({"ok":"other"})");
    EXPECT_EQ(answers["no job"], R"({"ok":"plain"})");
    EXPECT_EQ(answers["other async"], R"({"ok":"g2"})");
    // Nothing of the cancelled job ran after the cancel; the other lanes ran
    // beside it, in whatever order their threads came.
    auto ran = probes.ran_so_far();
    std::ranges::sort(ran);
    EXPECT_EQ(ran, (std::vector<std::string>{"g1", "g2", "other", "plain"}));
}

TEST_F(HostTest, ProgressIsPushedWithTheJobAndTheCommand) {
    host.message(R"({"kind":"invoke","name":"hold","args":{"gate":"p1"},"job":"import-7"})", answer_as("p1"));
    ASSERT_TRUE(probes.until_waiting("p1"));
    host.invoke("hold", R"({"gate":"p2"})", answer_as("p2"), "import-8");
    probes.open_gate("p1");
    ASSERT_TRUE(probes.until_waiting("p2"));
    // A call of no job is watched by nobody.
    host.invoke("hold", R"({"gate":"p3"})", answer_as("p3"));
    probes.open_gate("p2");
    ASSERT_TRUE(probes.until_waiting("p3"));
    probes.open_gate("p3");
    ASSERT_TRUE(run_until_answered({"p1", "p2", "p3"}));
    const auto pushed = shell.pushed(2);
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].dump(),
              R"({"kind":"progress","job":"import-7","command":"hold","progress":{"stage":"hold","gate":"p1"}})");
    EXPECT_EQ(pushed[1].dump(),
              R"({"kind":"progress","job":"import-8","command":"hold","progress":{"stage":"hold","gate":"p2"}})");
}

// The events and progress reports as the page reads them (BridgeEvent in
// ui/src/lib/bridge.ts, Progress in ui/src/lib/progress.ts): a renamed field
// here would leave the page without its progress.
TEST(PageEvents, TheShapesThePageReads) {
    const std::pair<Json, const char*> cases[] = {
        {json::encode(dicom::SendProgress{.done = 2, .total = 5, .file = "/m/IM3", .bytes = 4096}),
         R"({"stage":"send","done":2,"total":5,"file":"/m/IM3","bytes":4096})"},
        {json::encode(files::ExtractProgress{.entries = 7, .total = 9, .bytes = 100}),
         R"({"stage":"extract","entries":7,"total":9,"bytes":100})"},
        {json::encode(files::ScanProgress{.examined = 12, .found = 3}), R"({"stage":"scan","examined":12,"found":3})"},
        {json::encode(http::DownloadProgress{.bytes = 1, .total = std::nullopt, .attempt = 2, .waiting = 30}),
         R"({"stage":"download","bytes":1,"total":null,"attempt":2,"waiting":30})"},
        {json::encode(ProgressEvent{.job = "media-1", .command = "scan_media_for_dicom", .progress = Json{{"stage", "scan"}}}),
         R"({"kind":"progress","job":"media-1","command":"scan_media_for_dicom","progress":{"stage":"scan"}})"},
        {json::encode(CloseRequestedEvent{}), R"({"kind":"close_requested"})"},
    };
    for (const auto& [encoded, text] : cases) EXPECT_EQ(encoded.dump(), text);
}

// Closing with nothing running closes at once; while work runs or waits the
// page is asked, and confirm_close cancels everything and closes once the
// work has ended.
TEST_F(HostTest, ClosingWhileWorkRunsAsksFirst) {
    EXPECT_TRUE(host.close_requested());
    EXPECT_TRUE(shell.pushed(0).empty());

    host.invoke("hold_later", R"({"gate":"download"})", answer_as("download"), "dlx");
    ASSERT_TRUE(probes.until_waiting("download"));
    EXPECT_FALSE(host.close_requested()) << "a running asynchronous command keeps the window open";
    host.invoke("hold", R"({"gate":"send"})", answer_as("send"), "send");
    host.invoke("note", R"({"text":"queued"})", answer_as("queued"), "send");
    ASSERT_TRUE(probes.until_waiting("send"));
    EXPECT_FALSE(host.close_requested());
    const auto pushed = shell.pushed(3);
    EXPECT_EQ(std::ranges::count(pushed, Json{{"kind", "close_requested"}}), 2);
    EXPECT_EQ(host.pending(), 3u);
    EXPECT_EQ(shell.closed, 0);

    std::optional<Answer> confirmed;
    host.service("confirm_close", "", [&](Answer a) { confirmed = std::move(a); });
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->envelope, R"({"ok":null})");
    ASSERT_TRUE(run_until_answered({"download", "send", "queued"}));
    ASSERT_TRUE(shell.run_until([&] { return shell.closed > 0; }));
    EXPECT_EQ(shell.closed, 1);
    EXPECT_EQ(answers["download"], R"({"err":"stopped at download","code":"cancelled"})");
    EXPECT_EQ(answers["send"], R"({"err":"stopped at send","code":"cancelled"})");
    EXPECT_EQ(answers["queued"], R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(host.pending(), 0u);

    // With nothing running, confirm_close closes at once.
    host.service("confirm_close", "{}", [](Answer) {});
    ASSERT_TRUE(shell.run_until([&] { return shell.closed > 1; }));
}

// Work the page does itself (its own requests, the steps between commands)
// keeps the window open as a command does, until the page says it has ended
// or confirms the close.
TEST_F(HostTest, ThePagesOwnWorkKeepsTheWindowOpen) {
    const auto busy = [&](const char* args) { host.service("page_busy", args, [](Answer) {}); };
    busy(R"({"busy":true})");
    EXPECT_FALSE(host.close_requested());
    EXPECT_EQ(shell.pushed(1), (std::vector<Json>{Json{{"kind", "close_requested"}}}));
    busy(R"({"busy":false})");
    EXPECT_TRUE(host.close_requested());

    busy(R"({"busy":true})");
    EXPECT_FALSE(host.close_requested());
    host.service("confirm_close", "{}", [](Answer) {});
    ASSERT_TRUE(shell.run_until([&] { return shell.closed > 0; }));
    EXPECT_TRUE(host.close_requested());
}

// A command that throws in its lane fails alone: its call gets the text,
// the lane takes the next call, and a job id that was cancelled before its
// first command (a cancel racing the start) fails that command at once.
TEST_F(HostTest, AThrowingCommandAndAnEarlyCancelLeaveTheLaneGoing) {
    host.invoke("explode", R"({"text":"x1"})", answer_as("explode"), "job-e");
    host.service("cancel_job", R"({"job":"job-early"})", [](Answer) {});
    host.invoke("note", R"({"text":"early"})", answer_as("early"), "job-early");
    host.invoke("note", R"({"text":"after"})", answer_as("after"), "job-e");
    ASSERT_TRUE(run_until_answered({"explode", "early", "after"}));
    EXPECT_EQ(answers["explode"], R"({"err":"exploded at x1"})");
    EXPECT_EQ(answers["early"], R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(answers["after"], R"({"ok":"after"})");
    EXPECT_EQ(probes.ran_so_far(), std::vector<std::string>{"after"});
    EXPECT_EQ(host.pending(), 0u);
}

}  // namespace
}  // namespace qz::bridge
