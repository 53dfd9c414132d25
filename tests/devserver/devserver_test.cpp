// The development bridge server, started as a real process and called over HTTP.
#include "bridge/media_readers.hpp"
#include "files/dicom_zip.hpp"
#include "support/dicom_peers.hpp"
#include "support/process.hpp"
#include "support/pydicom_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class DevServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new test::TempDir;
        setenv("XDG_CONFIG_HOME", home->path().c_str(), 1);  // inherited by the server
        // Under Wine the settings live in the Wine user's folder: start without any.
        if (test::programs_run_through_runner()) fs::remove_all(test::program_settings_dir(home->path()));
        server = new test::BackgroundProcess(test::built_program("quillmar-devserver"),
                                             {"--port", "0", "--token", "t0ken", "--studyuid", "1.2.3"});
        const std::string url = server->first_line();
        ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
        port = std::stoi(url.substr(17));
    }
    static void TearDownTestSuite() {
        delete server;
        delete home;
    }

    static httplib::Result post(const std::string& command, const std::string& body,
                                const std::string& token = "t0ken", const std::string& job = "") {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::minutes(5));
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("X-Bridge-Token", token);
        if (!job.empty()) headers.emplace("X-Bridge-Job", job);
        return client.Post(("/__bridge/invoke/" + command).c_str(), headers, body, "application/json");
    }
    // A call on a thread of its own; the future holds its answer's text.
    static std::future<std::string> start(const std::string& command, const Json& args, const std::string& job = "") {
        return std::async(std::launch::async, [command, body = args.dump(), job] {
            auto res = post(command, body, "t0ken", job);
            return res ? res->body : std::string("no answer");
        });
    }
    // A /__test or /__bridge/service route's "ok" value.
    static Json route(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        httplib::Client client("127.0.0.1", port);
        const httplib::Headers headers{{"X-Bridge-Token", "t0ken"}};
        auto res = method == "GET" ? client.Get(path.c_str(), headers)
                                   : client.Post(path.c_str(), headers, body.dump(), "application/json");
        EXPECT_TRUE(res) << path;
        return res ? Json::parse(res->body).value("ok", Json()) : Json();
    }
    // Waits, with a generous limit, until `check` holds.
    static bool until(const std::function<bool()>& check) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!check()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static bool ran(const std::string& text) {
        const Json done = route("GET", "/__test/ran");
        return std::find(done.begin(), done.end(), Json(text)) != done.end();
    }
public:
    static Json invoke_command(const std::string& command, const Json& args) { return invoke(command, args); }

protected:
    static Json invoke(const std::string& command, const Json& args) {
        auto res = post(command, args.dump());
        EXPECT_TRUE(res);
        if (!res) return Json();
        EXPECT_EQ(res->status, 200);
        return Json::parse(res->body);
    }

    static inline test::TempDir* home = nullptr;
    static inline test::BackgroundProcess* server = nullptr;
    static inline int port = 0;
};

TEST_F(DevServer, RefusesCallsWithoutTheToken) {
    for (const std::string token : {"", "wrong", "t0ke"}) {
        auto res = post("get_config", "{}", token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << token;
    }
}

// With the token, but from a page of another origin as the browser says
// (the token may have leaked into another page): refused, as is anything
// without the token. A script such as curl tells nothing and passes.
// Every answer is only what its type says.
TEST_F(DevServer, RefusesWhatTheBrowserSaysComesFromElsewhere) {
    httplib::Client client("127.0.0.1", port);
    for (const std::string site : {"cross-site", "same-site", "none"}) {
        const httplib::Headers headers{{"X-Bridge-Token", "t0ken"}, {"Sec-Fetch-Site", site}};
        std::vector<httplib::Result> answers;
        answers.push_back(client.Post("/__bridge/invoke/get_launch_args", headers, "{}", "application/json"));
        answers.push_back(client.Post("/__bridge/service/shell.open", headers, R"({"url":"https://x.example/"})",
                                      "application/json"));
        answers.push_back(client.Get("/__bridge/file?path=/etc/hostname", headers));
        answers.push_back(client.Get("/__bridge/events?token=t0ken", headers));
        answers.push_back(client.Get("/__test/opened-links", headers));
        for (const auto& res : answers) {
            ASSERT_TRUE(res) << site;
            EXPECT_EQ(res->status, 403) << site;
            EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        }
    }
    EXPECT_EQ(route("GET", "/__test/opened-links"), Json::array());
    const httplib::Headers page{{"X-Bridge-Token", "t0ken"}, {"Sec-Fetch-Site", "same-origin"}};
    for (const auto& headers : {page, httplib::Headers{{"X-Bridge-Token", "t0ken"}}}) {
        auto res = client.Post("/__bridge/invoke/get_launch_args", headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"ok":{"studyuid":["1.2.3"]}})");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(DevServer, AnswersCommandsWithOkOrErr) {
    EXPECT_EQ(invoke("get_launch_args", Json::object()).dump(), R"({"ok":{"studyuid":["1.2.3"]}})");
    EXPECT_EQ(invoke("nope", Json::object()).dump(), R"({"err":"command nope not found"})");
    EXPECT_EQ(invoke("cleanup_old_files", {{"dir", "x"}, {"days", "30"}}).dump(),
              R"({"err":"invalid args `days` for command `cleanup_old_files`: invalid type: string \"30\", expected u32"})");

    const Json config = {{"backendUrl", "http://portal"}, {"dicomPort", 11112}};
    EXPECT_EQ(invoke("save_config", {{"config", config}}).dump(), R"({"ok":null})");
    const Json loaded = invoke("get_config", Json::object());
    EXPECT_EQ(loaded["ok"]["backendUrl"], "http://portal");
    EXPECT_EQ(loaded["ok"]["dicomPort"], 11112);
    EXPECT_EQ(loaded["ok"].begin().key(), "backendUrl");
    EXPECT_EQ(test::read_file(test::program_settings_dir(home->path()) / "config.json").substr(0, 34),
              "{\n  \"backendUrl\": \"http://portal\",");
}

TEST_F(DevServer, AsyncCommandsAnswerThroughTheSameInterface) {
    EXPECT_EQ(invoke("dlx_download_to_file", {{"url", "http://127.0.0.1:1/"}, {"headers", "x"}, {"outputDir", test::program_path("/tmp")},
                                              {"filename", "a.zip"}})
                  .dump(),
              R"({"err":"invalid args `headers` for command `dlx_download_to_file`: invalid type: string \"x\", expected a map"})");
    const Json refused = invoke("dlx_download_to_file", {{"url", "http://127.0.0.1:1/"}, {"headers", nullptr},
                                                        {"outputDir", test::program_path(home->path())}, {"filename", "a.zip"}});
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with("error sending request for url (http://127.0.0.1:1/): "))
        << refused.dump();
}

TEST_F(DevServer, AnEmptyBodyIsAnEmptyArgumentObject) {
    auto res = post("get_launch_args", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":{"studyuid":["1.2.3"]}})");
}

TEST_F(DevServer, ArgumentsNestedTooDeeplyAreRefusedAndTheServerGoesOn) {
    const std::string deep = R"({"config":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    auto res = post("save_config", deep);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"err":"request body is not JSON: recursion limit exceeded at line 1 column 522"})");
    EXPECT_EQ(invoke("get_launch_args", Json::object()).dump(), R"({"ok":{"studyuid":["1.2.3"]}})");
}

// The events the devserver streams, read on a thread of their own.
class EventStream {
public:
    explicit EventStream(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(std::chrono::minutes(5));
        reader_ = std::thread([this] {
            client_.Get("/__bridge/events?token=t0ken", [this](const char* data, std::size_t size) {
                std::lock_guard lock(mutex_);
                text_.append(data, size);
                for (std::size_t end; (end = text_.find("\n\n")) != std::string::npos; text_.erase(0, end + 2)) {
                    if (text_.starts_with("data: ")) events_.push_back(Json::parse(text_.substr(6, end - 6)));
                }
                return !stopped_;
            });
        });
    }
    ~EventStream() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        client_.stop();
        reader_.join();
    }
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    httplib::Client client_;
    std::mutex mutex_;
    std::string text_;
    std::vector<Json> events_;
    bool stopped_ = false;
    std::thread reader_;
};

// The calls of a job keep their order while one of them is held; a quick
// call of no job and asynchronous calls pass it; each call is made once the
// one before it has arrived.
TEST_F(DevServer, CallOrderIsKeptAcrossInterleavedCalls) {
    struct Call {
        std::string command;
        std::string text;
        std::size_t pending;  // commands running or waiting once it has arrived; 0: wait until it ran
        std::string job;
    };
    const std::string job = "job-order";
    const Call calls[] = {
        {"test_hold", "order-s1", 1, job}, {"test_note", "order-s2", 2, job}, {"test_later", "order-a1", 0, ""},
        {"test_note", "order-q1", 0, ""},  {"test_note", "order-s3", 3, job}, {"test_hold", "order-s4", 4, job},
        {"test_later", "order-a2", 0, ""}, {"test_note", "order-s5", 5, job},
    };
    std::map<std::string, std::future<std::string>> answers;
    for (const auto& c : calls) {
        const Json args = c.command == "test_hold" ? Json{{"gate", c.text}} : Json{{"text", c.text}};
        answers[c.text] = start(c.command, args, c.job);
        if (c.pending == 0) {
            ASSERT_TRUE(until([&] { return ran(c.text); })) << c.text;
        } else {
            ASSERT_TRUE(until([&] { return route("GET", "/__test/pending") == c.pending; })) << c.text;
        }
    }
    EXPECT_EQ(answers["order-a1"].get(), R"({"ok":"order-a1"})");
    route("POST", "/__test/gate", {{"gate", "order-s1"}});
    ASSERT_TRUE(until([&] { return ran("order-s4"); }));
    route("POST", "/__test/gate", {{"gate", "order-s4"}});
    for (auto& [text, answer] : answers) {
        if (answer.valid()) EXPECT_EQ(answer.get(), R"({"ok":")" + text + R"("})");
    }
    Json order = Json::array();
    for (const auto& text : route("GET", "/__test/ran")) {
        if (text.get<std::string>().starts_with("order-")) order.push_back(text);
    }
    EXPECT_EQ(order, Json({"order-s1", "order-a1", "order-q1", "order-a2", "order-s2", "order-s3", "order-s4", "order-s5"}));
}

TEST_F(DevServer, CancelJobStopsTheRunningQueuedAndLaterCalls) {
    auto running = start("test_hold", {{"gate", "cancel-g"}}, "job-c");
    ASSERT_TRUE(until([] { return ran("cancel-g"); }));
    auto queued = start("test_note", {{"text", "cancel-queued"}}, "job-c");
    // Another job's call runs in its own lane, beside the held one.
    EXPECT_EQ(start("test_note", {{"text", "cancel-other"}}, "job-d").get(), R"({"ok":"cancel-other"})");
    ASSERT_TRUE(until([] { return route("GET", "/__test/pending") == 2; }));
    EXPECT_EQ(route("POST", "/__bridge/service/cancel_job", {{"job", "job-c"}}), Json());
    EXPECT_EQ(running.get(), R"({"err":"Warten abgebrochen","code":"cancelled"})");
    EXPECT_EQ(queued.get(), R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(start("test_note", {{"text", "cancel-later"}}, "job-c").get(), R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_EQ(start("test_later", {{"text", "cancel-later"}}, "job-c").get(), R"({"err":"abgebrochen","code":"cancelled"})");
    EXPECT_FALSE(ran("cancel-queued") || ran("cancel-later"));
}

TEST_F(DevServer, ProgressArrivesAsServerSentEvents) {
    EventStream stream(port);
    ASSERT_TRUE(until([] { return route("GET", "/__test/event-streams") >= 1; }));
    EXPECT_EQ(start("test_progress", {{"count", 3}}, "job-p").get(), R"({"ok":3})");
    ASSERT_TRUE(until([&] { return stream.events().size() >= 3; }));
    const auto events = stream.events();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events.at(i).dump(), R"({"kind":"progress","job":"job-p","command":"test_progress","progress":{"stage":"test","done":)" +
                                            std::to_string(i + 1) + R"(,"total":3}})");
    }
    // The stream needs the token.
    httplib::Client client("127.0.0.1", port);
    auto refused = client.Get("/__bridge/events?token=wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
}

// Idle, the window closes at once; busy, the page is asked and the window
// closes after confirm_close once the work has ended.
TEST_F(DevServer, ClosingWhileBusyAsksThePage) {
    EXPECT_EQ(route("POST", "/__test/close"), Json({{"asked", false}}));
    EXPECT_EQ(route("GET", "/__test/closed"), true);

    EventStream stream(port);
    ASSERT_TRUE(until([] { return route("GET", "/__test/event-streams") >= 1; }));
    auto running = start("test_hold", {{"gate", "close-g"}}, "job-x");
    ASSERT_TRUE(until([] { return ran("close-g"); }));
    EXPECT_EQ(route("POST", "/__test/close"), Json({{"asked", true}}));
    EXPECT_EQ(route("GET", "/__test/closed"), false);
    ASSERT_TRUE(until([&] {
        const auto events = stream.events();
        return std::find(events.begin(), events.end(), Json{{"kind", "close_requested"}}) != events.end();
    }));
    EXPECT_EQ(route("POST", "/__bridge/service/confirm_close"), Json());
    EXPECT_EQ(running.get(), R"({"err":"Warten abgebrochen","code":"cancelled"})");
    ASSERT_TRUE(until([] { return route("GET", "/__test/closed") == true; }));
    EXPECT_EQ(route("GET", "/__test/pending"), 0);
}

// A job id is the page's own text: whatever it holds (quotes, a closing
// script tag, U+2028, a backslash) comes back unchanged inside valid JSON,
// and a cancel of an unknown, an empty or a never-used id only answers.
TEST_F(DevServer, HostileJobIdsComeBackIntactInTheirEvents) {
    EventStream stream(port);
    ASSERT_TRUE(until([] { return route("GET", "/__test/event-streams") >= 1; }));
    const std::vector<std::string> ids = {"q\"uo'te", "</script><script>alert(1)</script>", "line\xe2\x80\xa8sep\xe2\x80\xa9",
                                          "back\\slash", "${x}`"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(start("test_progress", {{"count", 1}}, id).get(), R"({"ok":1})");
    }
    ASSERT_TRUE(until([&] {
        std::size_t seen = 0;
        for (const auto& e : stream.events()) {
            if (e.value("command", "") == "test_progress" &&
                std::find(ids.begin(), ids.end(), e.value("job", "")) != ids.end()) {
                ++seen;
            }
        }
        return seen == ids.size();
    }));
    for (const Json& args : {Json{{"job", ""}}, Json{{"job", "never-used"}}, Json{{"job", 7}}, Json::object()}) {
        EXPECT_EQ(route("POST", "/__bridge/service/cancel_job", args), Json()) << args.dump();
    }
    EXPECT_EQ(start("test_note", {{"text", "after-odd-cancels"}}).get(), R"({"ok":"after-odd-cancels"})");
}

// Event streams hold a server thread each for as long as they stay open:
// however many a client opens (and never reads), calls are still answered.
TEST_F(DevServer, ManyEventStreamsLeaveRoomForCalls) {
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 80; ++i) streams.push_back(std::make_unique<EventStream>(port));
    EXPECT_EQ(start("test_note", {{"text", "beside-streams"}}).get(), R"({"ok":"beside-streams"})");
    EXPECT_EQ(route("GET", "/__test/pending"), 0);
}

// The real peers: the program's DICOM side against storescp and Orthanc,
// its downloads against a source that asks to wait, its ZIP reader on an
// archive made by 7-Zip.
std::string pydicom_file(const std::string& name) { return (test::pydicom_test_files() / name).string(); }

// C-ECHO, then C-STORE of two files; the peer's own count says what arrived.
void echo_and_store(const Json& peer, const std::function<std::size_t()>& received) {
    Json echo_request = peer;
    const Json echoed = DevServer::invoke_command("dicom_echo", {{"request", echo_request}});
    EXPECT_EQ(echoed.dump(), R"({"ok":{"success":true,"message":"C-ECHO erfolgreich"}})");

    Json send_request = peer;
    send_request["files"] = {test::program_path(pydicom_file("CT_small.dcm")), test::program_path(pydicom_file("MR_small.dcm"))};
    const Json sent = DevServer::invoke_command("dicom_send", {{"request", send_request}});
    EXPECT_EQ(sent.dump(), R"({"ok":{"sent":2,"failed":0,"errors":[],"peerLost":false}})");
    EXPECT_EQ(received(), 2u);
}

TEST_F(DevServer, EchoesAndStoresToStorescp) {
    test::StoreScp scp;
    echo_and_store({{"aet", "STORESCP"}, {"host", "127.0.0.1"}, {"port", scp.port()}},
                   [&] { return scp.received().size(); });
}

// Run in a network namespace of its own, as Orthanc listens on every interface.
class DevServerOrthanc : public DevServer {};

TEST_F(DevServerOrthanc, EchoesAndStores) {
    if (!fs::exists("/usr/sbin/Orthanc")) GTEST_SKIP() << "Orthanc is not installed";
    test::Orthanc orthanc;
    echo_and_store({{"aet", "ORTHANC"}, {"host", "127.0.0.1"}, {"port", orthanc.dicom_port()}}, [&] {
        return static_cast<std::size_t>(Json::parse(orthanc.get("/statistics"))["CountInstances"].get<int>());
    });
}

// A source that answers 503 twice with a short wait hint: the program waits
// and asks again, and the third answer lands under the target name.
TEST_F(DevServer, ADownloadWaitsOutTheSourcesBusyAnswers) {
    std::atomic<int> asked = 0;
    // The smallest whole ZIP archive: an end record without entries.
    const std::string study = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    httplib::Server source;
    source.Get("/study.zip", [&](const httplib::Request&, httplib::Response& res) {
        if (++asked <= 2) {
            res.status = 503;
            res.set_content(R"({"timeOutInSeconds": 1})", "application/json");
        } else {
            res.set_content(study, "application/zip");
        }
    });
    const int source_port = source.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { source.listen_after_bind(); });
    test::TempDir dir;
    const Json answer = invoke_command("dlx_download_to_file",
                                       {{"url", "http://127.0.0.1:" + std::to_string(source_port) + "/study.zip"},
                                        {"headers", nullptr},
                                        {"outputDir", test::program_path(dir / "out")},
                                        {"filename", "dlx-1.zip"}});
    source.stop();
    serving.join();
    EXPECT_EQ(answer, Json({{"ok", test::program_path(dir / "out" / "dlx-1.zip")}}));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(test::read_file(dir / "out" / "dlx-1.zip"), study);
}

// A medium with its DICOMDIR, packed by 7-Zip with Deflate64: the program
// unpacks it and names the same files as the core built here does.
TEST_F(DevServer, ExtractsADeflate64ZipByItsDicomdir) {
    test::TempDir media, work;
    fs::copy(test::pydicom_test_files() / "dicomdirtests", media.path(), fs::copy_options::recursive);
    fs::remove_all(media.path() / "TINY_ALPHA");  // a medium of its own
    const std::string archive = (work / "study.zip").string();
    const auto packed = test::run_process(
        "/usr/bin/7zz", {"a", "-tzip", "-mm=Deflate64", "-bd", "-bso0", archive, media.path().string() + "/."});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;

    const auto here = files::extract_dicom_zip(archive, (work / "here").string(), bridge::media_readers());
    ASSERT_TRUE(here) << here.error();
    ASSERT_GT(here->files.size(), 20u);
    std::vector<std::string> expected;
    for (const auto& f : here->files) expected.push_back(fs::relative(f, work / "here").generic_string());

    const Json answer = invoke_command("extract_dicom_zip", {{"zipPath", test::program_path(archive)},
                                                             {"outputDir", test::program_path(work / "there")}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const std::string there = test::program_path(work / "there");
    std::vector<std::string> got;
    for (const auto& f : answer["ok"]["files"]) {
        std::string name = f.get<std::string>();
        ASSERT_TRUE(name.starts_with(there)) << name;
        name.erase(0, there.size() + 1);
        std::replace(name.begin(), name.end(), '\\', '/');
        got.push_back(name);
        EXPECT_EQ(test::read_file(work / "there" / name), test::read_file(work / "here" / name)) << name;
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qz
