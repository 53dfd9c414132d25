// The development bridge server, started as a real process and called over HTTP.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qz {
namespace {

using Json = nlohmann::ordered_json;

class DevServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new test::TempDir;
        setenv("XDG_CONFIG_HOME", home->path().c_str(), 1);  // inherited by the server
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
                                const std::string& token = "t0ken") {
        httplib::Client client("127.0.0.1", port);
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("X-Bridge-Token", token);
        return client.Post(("/__bridge/invoke/" + command).c_str(), headers, body, "application/json");
    }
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
    EXPECT_EQ(test::read_file(home->path() / ".QuillmarBridge/config.json").substr(0, 34),
              "{\n  \"backendUrl\": \"http://portal\",");
}

TEST_F(DevServer, AsyncCommandsAnswerThroughTheSameInterface) {
    EXPECT_EQ(invoke("dlx_download_to_file", {{"url", "http://127.0.0.1:1/"}, {"headers", "x"}, {"outputDir", "/tmp"},
                                              {"filename", "a.zip"}})
                  .dump(),
              R"({"err":"invalid args `headers` for command `dlx_download_to_file`: invalid type: string \"x\", expected a map"})");
    const Json refused = invoke("dlx_download_to_file", {{"url", "http://127.0.0.1:1/"}, {"headers", nullptr},
                                                        {"outputDir", home->path().string()}, {"filename", "a.zip"}});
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

}  // namespace
}  // namespace qz
