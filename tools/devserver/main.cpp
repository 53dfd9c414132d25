// Development bridge server: the page's commands over HTTP on loopback, for
// browser tests and scripted checks. A test tool; never installed.
//
//   quillmar-devserver --port P --token T
//   POST /__bridge/invoke/{command}   X-Bridge-Token: T   body: argument object
//   → 200 {"ok": value} | {"err": "text"}; 403 without the right token.
#include "bridge/commands.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using qz::bridge::Json;

bool same_token(const std::string& given, const std::string& expected) {
    // Compares in time independent of where the first difference lies.
    if (given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return diff == 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli("Development bridge server for Quillmar Zuvezo", "quillmar-devserver");
    int port = 0;
    std::string token;
    std::vector<std::string> uids;
    cli.add_option("--port", port, "port on 127.0.0.1; 0 picks a free one")->required();
    cli.add_option("--token", token, "value of the X-Bridge-Token header")->required();
    auto* uid_option = cli.add_option("--studyuid", uids, "launch argument for get_launch_args")
                           ->expected(1)
                           ->allow_extra_args(false)
                           ->delimiter('\0')
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI11_PARSE(cli, argc, argv);
    if (token.empty()) {
        std::cerr << "--token must not be empty\n";
        return 2;
    }

    qz::bridge::LaunchArgs launch_args;
    if (uid_option->count() > 0) launch_args.studyuid = uids;
    const qz::bridge::Dispatcher dispatcher = qz::bridge::make_dispatcher(launch_args);
    // In the window, page calls arrive one after the other on the event-loop
    // thread; this lock gives synchronous commands the same one-at-a-time order.
    std::mutex main_thread;

    httplib::Server server;
    server.Post(R"(/__bridge/invoke/([^/]+))", [&](const httplib::Request& req,
                                                    httplib::Response& res) {
        if (!same_token(req.get_header_value("X-Bridge-Token"), token)) {
            res.status = 403;
            res.set_content(R"({"err":"forbidden"})", "application/json");
            return;
        }
        const std::string name = req.matches[1];
        Json args = Json::object();
        if (!req.body.empty()) {
            args = Json::parse(req.body, nullptr, false);
            if (args.is_discarded()) {
                res.status = 400;
                res.set_content(Json{{"err", "request body is not JSON"}}.dump(), "application/json");
                return;
            }
        }
        std::promise<qz::bridge::Outcome> settled;
        auto outcome = settled.get_future();
        const qz::bridge::Command* command = dispatcher.find(name);
        {
            std::unique_lock lock(main_thread, std::defer_lock);
            if (command && command->mode == qz::bridge::Mode::sync) lock.lock();
            dispatcher.invoke(name, std::move(args),
                              [&settled](qz::bridge::Outcome o) { settled.set_value(std::move(o)); });
        }
        const auto result = outcome.get();
        const Json body = result ? Json{{"ok", *result}} : Json{{"err", result.error()}};
        res.set_content(body.dump(), "application/json");
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", bound);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
