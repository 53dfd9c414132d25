// Development bridge server: the page's commands over HTTP on loopback, for
// browser tests and scripted checks. A test tool; never installed.
//
//   quillmar-devserver --port P --token T
//   POST /__bridge/invoke/{command}   X-Bridge-Token: T   body: argument object
//   → 200 {"ok": value} | {"err": "text"}; 403 without the right token; 400
//   {"err": "request body is not JSON: {parser's text}"} for a body that does
//   not parse (nesting deeper than the parser's limit included).
//
// It also serves the page as the window does (GET / and the assets), with a
// bridge script that reaches the endpoints above, and test stand-ins for the
// shell services:
//   POST /__bridge/service/{name}   dialog.open, shell.open (others refused)
//   GET  /__bridge/file?path=P      the whole-file read
//   POST /__test/dialog             {"answer": "/path" | null}: the next dialog's answer
//   GET  /__test/opened-links       links the page asked to open
// Every /__bridge and /__test request needs the token. Open the page as
// http://127.0.0.1:PORT/#token=T.
#include "app/page_assets.hpp"
#include "app/page_services.hpp"
#include "bridge/commands.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using qz::bridge::Json;

// Request bodies are read with the program's own parser, which refuses
// nesting deeper than the page or a test ever sends.
Json parsed_or_null(const std::string& body) {
    auto doc = qz::json::parse_document(body);
    return doc ? std::move(doc->value) : Json();
}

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

    // Test stand-ins for the shell services.
    std::mutex services;
    std::deque<Json> dialog_answers;  // an empty queue answers "cancelled"
    Json opened_links = Json::array();

    httplib::Server server;
    const auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
        if (same_token(req.get_header_value("X-Bridge-Token"), token)) return true;
        res.status = 403;
        res.set_content(R"({"err":"forbidden"})", "application/json");
        return false;
    };
    const auto answer = [](httplib::Response& res, const qz::bridge::Outcome& result) {
        const Json body = result ? Json{{"ok", *result}} : Json{{"err", result.error()}};
        res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
    };

    server.Get("/__bridge.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(qz::app::kDevServerBridgeScript, "text/javascript");
    });
    server.Post(R"(/__bridge/service/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        const Json args = parsed_or_null(req.body.empty() ? "{}" : req.body);
        const auto service = qz::app::page_service(req.matches[1].str());
        if (!service) return answer(res, std::unexpected(service.error()));
        std::lock_guard lock(services);
        if (*service == qz::app::PageService::folder_dialog) {
            Json chosen;
            if (!dialog_answers.empty()) {
                chosen = std::move(dialog_answers.front());
                dialog_answers.pop_front();
            }
            if (chosen.is_object() && chosen.contains("fail")) {
                return answer(res, std::unexpected(chosen["fail"].get<std::string>()));
            }
            return answer(res, chosen);
        }
        const std::string url = args.is_object() ? args.value("url", "") : "";
        if (!qz::app::link_may_open(url)) return answer(res, std::unexpected(qz::app::link_refused(url)));
        opened_links.push_back(url);
        answer(res, Json());
    });
    server.Get("/__bridge/file", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        const std::string path = req.get_param_value("path");
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            res.status = 404;
            res.set_content("cannot read " + path, "text/plain; charset=utf-8");
            return;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_content(std::move(bytes), "application/octet-stream");
    });
    server.Post("/__test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        Json body = parsed_or_null(req.body);
        std::lock_guard lock(services);
        dialog_answers.push_back(body.is_object() && body.contains("answer") ? std::move(body["answer"]) : Json());
        answer(res, Json());
    });
    server.Get("/__test/opened-links", [&](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::lock_guard lock(services);
        answer(res, opened_links);
    });
    server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
        auto asset = qz::app::serve_asset(qz::app::embedded_page(), req.path, std::cerr);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(asset->body), asset->content_type);
    });

    server.Post(R"(/__bridge/invoke/([^/]+))", [&](const httplib::Request& req,
                                                    httplib::Response& res) {
        if (!authorised(req, res)) return;
        const std::string name = req.matches[1];
        Json args = Json::object();
        if (!req.body.empty()) {
            auto doc = qz::json::parse_document(req.body);
            if (!doc) {
                res.status = 400;
                res.set_content(Json{{"err", "request body is not JSON: " + doc.error()}}.dump(), "application/json");
                return;
            }
            args = std::move(doc->value);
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
        answer(res, outcome.get());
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
