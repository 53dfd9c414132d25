// A cancel reaches the wire: a send or an echo waiting on a peer that never
// answers ends soon after the stop request, the file in flight counts as not
// sent, and the peer is told goodbye (a release it answers, else an abort).
#include "dicom/storage_sender.hpp"
#include "dicom/verification.hpp"
#include "support/fake_scp.hpp"
#include "support/pydicom_files.hpp"
#include "support/recording_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qz::dicom {
namespace {

using namespace std::chrono_literals;
using test::FakeScp;
using test::Reply;
using test::ScpAnswer;
using test::ScpScript;

// Limits far beyond what the test waits: only the stop can end the wait.
constexpr Timeouts kLongLimits{60s, 600s, 600s};

std::string file(const std::string& name) { return (test::pydicom_test_files() / name).string(); }

// The send runs on a thread of its own; the test stops it once the peer holds
// the first file, and waits for the answer with a generous limit.
TEST(CancelReachesTheWire, AStoppedSendToAPeerThatHoldsItsReplyEndsWithEveryFileNotSent) {
    struct Case {
        const char* what;
        bool answers_release;
        bool released, aborted;  // what the peer saw at the end
    };
    const Case cases[] = {
        {"the peer answers the release", true, true, false},
        {"the peer answers nothing: aborted after the release wait", false, true, true},
    };
    for (const auto& c : cases) {
        ScpScript script;
        script.answer = [](int) { return ScpAnswer{Reply::hold}; };
        script.answer_release = c.answers_release;
        FakeScp peer(script);
        test::RecordingJob job;
        const std::vector<std::string> files = {file("CT_small.dcm"), file("MR_small.dcm"), file("CT_small.dcm")};
        auto sending = std::async(std::launch::async, [&] {
            return dicom_send({files, "STORE", "127.0.0.1", peer.port(), "QZTEST"}, kLongLimits, job.job());
        });
        ASSERT_TRUE(peer.wait_for_messages(1)) << c.what;
        job.request_stop();
        ASSERT_EQ(sending.wait_for(120s), std::future_status::ready) << c.what;
        const auto result = sending.get();
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(result->sent, 0u) << c.what;
        EXPECT_EQ(result->failed, files.size()) << c.what;
        ASSERT_EQ(result->errors.size(), files.size()) << c.what;
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(result->errors[i], files[i] + ": Nicht gesendet: abgebrochen") << c.what;
        }
        const auto& record = peer.finish();
        EXPECT_EQ(record.commands.size(), 1u) << c.what << ": nothing goes out after the stop";
        EXPECT_EQ(record.released, c.released) << c.what;
        EXPECT_EQ(record.aborted, c.aborted) << c.what;
    }
}

// A stop while the association is being negotiated, or while an echo waits
// for its reply: the command answers "abgebrochen".
TEST(CancelReachesTheWire, AStoppedEchoAnswersAbgebrochen) {
    struct Case {
        const char* what;
        ScpScript script;
    };
    ScpScript negotiation_silent;
    negotiation_silent.negotiation = test::Negotiation::silence;
    ScpScript reply_held;
    reply_held.answer = [](int) { return ScpAnswer{Reply::hold}; };
    const Case cases[] = {{"no answer to the association request", negotiation_silent},
                          {"no answer to the echo", reply_held}};
    for (const auto& c : cases) {
        FakeScp peer(c.script);
        test::RecordingJob job;
        auto echo = std::async(std::launch::async,
                               [&] { return dicom_echo({"ECHO", "127.0.0.1", peer.port(), "QZTEST"}, kLongLimits, job.job()); });
        // The stop may come at any point of the wait; the answer is the same.
        if (c.script.negotiation == test::Negotiation::accept) ASSERT_TRUE(peer.wait_for_messages(1)) << c.what;
        job.request_stop();
        ASSERT_EQ(echo.wait_for(120s), std::future_status::ready) << c.what;
        const auto result = echo.get();
        EXPECT_EQ(result, (std::expected<DicomEchoResult, std::string>(std::unexpected(std::string("abgebrochen")))))
            << c.what;
    }
}

}  // namespace
}  // namespace qz::dicom
