// Lanes with the program's own commands: a settings call is answered while a
// send of a job waits on a PACS that holds its reply, and cancelling the job
// answers the send; a command ended by a cancel answers with the cancelled
// code.
#include "bridge/commands.hpp"
#include "bridge/host.hpp"
#include "support/environment.hpp"
#include "support/fake_scp.hpp"
#include "support/pydicom_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qz::bridge {
namespace {

using namespace std::chrono_literals;

// A shell whose main loop is the test; it keeps the answers in the order the
// page would get them.
class OrderShell final : public Shell {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
        arrived_.notify_all();
    }
    void choose_folder(const std::string&, Reply done) override { done(Json()); }
    std::expected<void, std::string> open_link(const std::string&) override { return {}; }
    void push(const Json&) override {}
    void close() override {}

    Respond answer_as(std::string name) {
        return [this, name = std::move(name)](Answer a) {
            order.push_back(name);
            envelopes[name] = a.envelope;
        };
    }
    // Runs posted tasks until `name` has been answered.
    bool run_until_answered(const std::string& name) {
        while (!envelopes.contains(name)) {
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_for(lock, 120s, [this] { return !posted_.empty(); })) return false;
            auto task = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            task();
        }
        return true;
    }

    std::vector<std::string> order;
    std::map<std::string, std::string> envelopes;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> posted_;
};

// The program's command table behind a host whose shell is the test, with
// settings of their own and a PACS that holds every reply.
class Lanes : public ::testing::Test {
protected:
    static test::ScpScript holding_every_reply() {
        test::ScpScript script;
        script.answer = [](int) { return test::ScpAnswer{test::Reply::hold}; };
        return script;
    }

    test::TempDir config_home;
    test::ScopedEnvironment home{"XDG_CONFIG_HOME", config_home.path().string()};
    test::FakeScp pacs{holding_every_reply()};
    TaskPool pool;
    const Dispatcher dispatcher{command_table({}), pool};
    OrderShell shell;
    Host host{dispatcher, pool, shell};
};

TEST_F(Lanes, ASettingsCallIsAnsweredWhileASendWaitsOnItsPeer) {
    const std::string file = (test::pydicom_test_files() / "CT_small.dcm").string();
    const Json request{{"request",
                        {{"files", {file}}, {"aet", "STORE"}, {"host", "127.0.0.1"}, {"port", pacs.port()}, {"localAet", "QZTEST"}}}};
    host.invoke("dicom_send", request.dump(), shell.answer_as("send"), "import-1");
    ASSERT_TRUE(pacs.wait_for_messages(1));

    host.invoke("get_config", "", shell.answer_as("get_config"));
    host.invoke("send_log_load", "", shell.answer_as("send_log_load"));
    ASSERT_TRUE(shell.run_until_answered("send_log_load"));
    EXPECT_EQ(shell.order, (std::vector<std::string>{"get_config", "send_log_load"}));
    EXPECT_TRUE(shell.envelopes["get_config"].starts_with(R"({"ok":{"backendUrl")")) << shell.envelopes["get_config"];

    std::optional<Answer> cancelled;
    host.service("cancel_job", R"({"job":"import-1"})", [&](Answer a) { cancelled = std::move(a); });
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(shell.run_until_answered("send"));
    EXPECT_EQ(shell.order, (std::vector<std::string>{"get_config", "send_log_load", "send"}));
    const Json not_sent{{"sent", 0}, {"failed", 1}, {"errors", {file + ": Nicht gesendet: abgebrochen"}}, {"peerLost", false}};
    EXPECT_EQ(shell.envelopes["send"], Json({{"ok", not_sent}}).dump());
    EXPECT_TRUE(pacs.finish().released);
}

// The page tells a cancel by the code beside the text: an echo stopped while
// its peer holds the reply, and a command of a job cancelled before it began,
// answer with it; a failure of a job nobody stopped does not.
TEST_F(Lanes, ACommandEndedByACancelAnswersWithTheCancelledCode) {
    const Json echo{{"request", {{"aet", "ECHO"}, {"host", "127.0.0.1"}, {"port", pacs.port()}, {"localAet", "QZTEST"}}}};
    host.invoke("dicom_echo", echo.dump(), shell.answer_as("echo"), "settings-echo");
    ASSERT_TRUE(pacs.wait_for_messages(1));
    host.service("cancel_job", R"({"job":"settings-echo"})", [](Answer) {});
    ASSERT_TRUE(shell.run_until_answered("echo"));
    EXPECT_EQ(shell.envelopes["echo"], R"({"err":"abgebrochen","code":"cancelled"})");

    const std::string missing = (config_home.path() / "no such medium").string();
    const std::string scan = Json{{"path", missing}}.dump();
    host.invoke("scan_media_for_dicom", scan, shell.answer_as("scan of a cancelled job"), "settings-echo");
    host.invoke("scan_media_for_dicom", scan, shell.answer_as("scan"), "media-1");
    ASSERT_TRUE(shell.run_until_answered("scan of a cancelled job"));
    ASSERT_TRUE(shell.run_until_answered("scan"));
    EXPECT_EQ(shell.envelopes["scan of a cancelled job"], R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(shell.envelopes["scan"], Json({{"err", "Path does not exist: " + missing}}).dump());
    pacs.finish();
}

}  // namespace
}  // namespace qz::bridge
