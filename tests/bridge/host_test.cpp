// The bridge host with a shell of its own: what each kind of page call
// answers, and on which thread the answer arrives.
#include "bridge/host.hpp"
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
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace qz::bridge {
namespace {

using namespace std::chrono_literals;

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

    std::vector<std::string> dialog_titles;
    Reply dialog;  // the open dialog; the test answers it
    std::vector<std::string> opened;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> posted_;
};

std::vector<Command> probe_commands() {
    using Result = std::expected<std::string, std::string>;
    return {
        command("echo", Mode::sync, [](const std::string& text) { return Result(text); }, Arg<std::string>{"text"}),
        command("refuse", Mode::sync, [] { return Result(std::unexpected(std::string("refused \xff here"))); }),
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

    TaskPool pool;
    Dispatcher dispatcher{probe_commands(), pool};
    QueueShell shell;
    Host host{dispatcher, pool, shell};
};

TEST_F(HostTest, CallsAnsweredAtOnce) {
    struct Case {
        const char* what;
        std::function<void(Respond)> call;
        std::string envelope;
        bool malformed;
    };
    const Case cases[] = {
        {"sync ok", [&](Respond r) { host.invoke("echo", R"({"text":"hi"})", r); }, R"({"ok":"hi"})", false},
        {"sync ok by message",
         [&](Respond r) { host.message(R"({"kind":"invoke","name":"echo","args":{"text":"hi"}})", r); },
         R"({"ok":"hi"})", false},
        {"sync err, bad bytes replaced", [&](Respond r) { host.invoke("refuse", "", r); },
         "{\"err\":\"refused \xef\xbf\xbd here\"}", false},
        {"bad argument", [&](Respond r) { host.invoke("echo", "{}", r); },
         R"({"err":"invalid args `text` for command `echo`: command echo missing required key text"})", false},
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
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    const std::string root = dir.path().string();
    struct Case {
        std::string path;
        FileRead read;
    };
    const Case cases[] = {
        {file, bytes},
        {root + "/sub/../a.dcm", bytes},
        {root + "/missing.dcm",
         std::unexpected("Error when getting information for file \u201c" + root +
                         "/missing.dcm\u201d: No such file or directory")},
        {file + "/x",
         std::unexpected("Error when getting information for file \u201c" + file + "/x\u201d: Not a directory")},
        {root + "/", std::unexpected("Error opening file " + root + ": Is a directory")},
        {root + "/dangling", std::unexpected("Error opening file " + root + "/dangling: No such file or directory")},
    };
    for (const auto& c : cases) {
        std::optional<FileRead> read;
        host.read_file(c.path, [&](FileRead r) { read = std::move(r); });
        ASSERT_TRUE(shell.run_posted()) << c.path;
        ASSERT_TRUE(read) << c.path;
        EXPECT_EQ(*read, c.read) << c.path;
    }
}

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

// When the window closes while a download runs, its host is gone before the
// download answers; the answer must reach the shell without the host.
TEST(HostLifetime, AnAsyncAnswerAfterTheHostIsGoneStillReachesTheShell) {
    using Result = std::expected<std::string, std::string>;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    QueueShell shell;
    TaskPool pool;
    const Dispatcher dispatcher{{command("wait", Mode::async, [released] {
                                    released.wait();
                                    return Result("done");
                                })},
                                pool};
    alignas(Host) std::byte storage[sizeof(Host)];
    auto* host = new (storage) Host(dispatcher, pool, shell);
    std::optional<Answer> answer;
    host->invoke("wait", "", [&answer](Answer a) { answer = std::move(a); });
    host->~Host();
    std::memset(storage, 0, sizeof storage);  // nothing of the host is left to use
    release.set_value();
    ASSERT_TRUE(shell.run_posted());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->envelope, R"({"ok":"done"})");
}

}  // namespace
}  // namespace qz::bridge
