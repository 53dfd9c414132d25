// Development bridge server: the page's commands over HTTP on loopback, for
// browser tests and scripted checks. A test tool; never installed.
//
//   quillmar-devserver --port P --token T [--dicom-timeout SECONDS]
//   (--dicom-timeout: dicom_send waits that long for a reply or a write
//   instead of its minute, so that a test waits out a silent node quickly)
//   POST /__bridge/invoke/{command}   X-Bridge-Token: T   body: argument object
//        [X-Bridge-Job: id]  the job the call belongs to
//   → 200 {"ok": value} | {"err": "text"}; 403 without the right token; 400
//   {"err": "request body is not JSON: {parser's text}"} for a body that does
//   not parse (nesting deeper than the parser's limit included).
//
// It also serves the page as the window does (GET / and the assets), with a
// bridge script that reaches the endpoints above, and test stand-ins for the
// shell services:
//   POST /__bridge/service/{name}   dialog.open, shell.open, cancel_job,
//                                   confirm_close, page_busy (others refused)
//   GET  /__bridge/file?path=P      the whole-file read
//   GET  /__bridge/events?token=T   the pushed events, as server-sent events
//                                   ("data: {json}"), from the moment of the request;
//                                   503 while 16 streams are open
//   POST /__test/dialog             {"answer": "/path" | null}: the next dialog's answer
//   GET  /__test/opened-links       links the page asked to open
//   POST /__test/close              the user closes the window: {"asked": bool},
//                                   false when it closed at once
//   GET  /__test/closed             whether the window closed since the last /__test/close
//   GET  /__test/event-streams      how many event streams are connected
//   GET  /__test/pending            how many commands run or wait
//   POST /__test/gate               {"gate": name}: opens the gate test_hold waits at
//   GET  /__test/ran                the test commands in the order they ran
// Besides the program's commands it has a few of its own for tests:
//   test_note {text} (quick) and test_later {text} (async) note the text and
//   answer it; test_hold {gate} (long work) notes the gate, reports one
//   progress event and waits until the gate opens (answers the gate) or its
//   job is cancelled (fails "Warten abgebrochen"); test_progress {count}
//   (long work) reports that many progress events and answers the count.
// Every /__bridge and /__test request needs the token, and is refused when
// the browser says it comes from another origin (Sec-Fetch-Site other than
// same-origin; programs such as curl send none). Every answer carries
// X-Content-Type-Options: nosniff. Open the page as
// http://127.0.0.1:PORT/#token=T.
//
// The calls themselves are the bridge host's and the bridge routes are shared
// with the program's app server (app/bridge_http); this file holds only the
// token check, the test routes and the stand-ins.
#include "app/bridge_http.hpp"
#include "app/loopback_server.hpp"
#include "app/page_services.hpp"
#include "bridge/commands.hpp"
#include "bridge/host.hpp"
#include "bridge/path_checks.hpp"
#include "dicom/storage_sender.hpp"
#include "platform/process.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using qz::bridge::Json;

struct Options {
    int port = 0;
    std::string token;
    qz::bridge::LaunchArgs launch_args;
    int dicom_timeout = 0;  // seconds; 0 keeps the program's own
};

// The options, or the exit code when the program ends here.
std::variant<Options, int> read_command_line(int argc, char** argv) {
    CLI::App cli("Development bridge server for Quillmar Zuvezo", "quillmar-devserver");
    Options options;
    std::vector<std::string> uids;
    cli.add_option("--port", options.port, "port on 127.0.0.1; 0 picks a free one")->required();
    cli.add_option("--token", options.token, "value of the X-Bridge-Token header")->required();
    auto* uid_option = cli.add_option("--studyuid", uids, "launch argument for get_launch_args")
                           ->expected(1)
                           ->allow_extra_args(false)
                           ->delimiter('\0')
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cli.add_option("--dicom-timeout", options.dicom_timeout, "read and write time-out of dicom_send in seconds")
        ->check(CLI::Range(1, 3600));
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli.exit(e);
    }
    if (options.token.empty()) {
        std::cerr << "--token must not be empty\n";
        return 2;
    }
    if (uid_option->count() > 0) options.launch_args.studyuid = uids;
    return options;
}

// Stand-ins for the window's services that a test steers over HTTP. Every
// answer is given at once, on the thread that asked or posted.
class TestShell final : public qz::bridge::Shell {
public:
    void post(std::function<void()> task) override { task(); }

    void choose_folder(const std::string&, qz::bridge::Reply done) override {
        Json chosen;  // an empty queue answers "cancelled"
        {
            std::lock_guard lock(mutex_);
            if (!dialog_answers_.empty()) {
                chosen = std::move(dialog_answers_.front());
                dialog_answers_.pop_front();
            }
        }
        if (chosen.is_object() && chosen.contains("fail")) {
            const Json& fail = chosen["fail"];
            return done(std::unexpected(fail.is_string() ? fail.get<std::string>() : fail.dump()));
        }
        done(chosen);
    }

    std::expected<void, std::string> open_link(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_links_.push_back(url);
        return {};
    }

    void push(const Json& event) override { events.push(event); }

    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    void forget_close() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void queue_dialog_answer(Json answer) {
        std::lock_guard lock(mutex_);
        dialog_answers_.push_back(std::move(answer));
    }

    Json opened_links() {
        std::lock_guard lock(mutex_);
        return opened_links_;
    }

    qz::app::EventLog events;

private:
    std::mutex mutex_;
    std::deque<Json> dialog_answers_;
    Json opened_links_ = Json::array();
    bool closed_ = false;
};

// What the test commands share with the routes: the gates test_hold waits
// at and the order in which the test commands ran.
class TestProbes {
public:
    void note(const std::string& text) {
        std::lock_guard lock(mutex_);
        ran_.push_back(text);
    }

    Json ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

    void open(const std::string& gate) {
        std::lock_guard lock(mutex_);
        open_.insert(gate);
        opened_.notify_all();
    }

    // True once the gate is open, false when the job was cancelled first.
    bool wait(const std::string& gate, const qz::common::Job& job) {
        std::unique_lock lock(mutex_);
        return qz::common::wait_unless_stopped(opened_, lock, job.stop_token(), [&] { return open_.contains(gate); });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any opened_;
    std::set<std::string> open_;
    Json ran_ = Json::array();
};

std::vector<qz::bridge::Command> test_commands(TestProbes& probes) {
    using qz::bridge::Arg;
    using qz::bridge::command;
    using qz::bridge::Mode;
    using qz::common::Job;
    using Text = std::expected<std::string, std::string>;
    return {
        command("test_note", Mode::quick,
                [&probes](const std::string& text) {
                    probes.note(text);
                    return Text(text);
                },
                Arg<std::string>{"text"}),
        command("test_later", Mode::async,
                [&probes](const std::string& text) {
                    probes.note(text);
                    return Text(text);
                },
                Arg<std::string>{"text"}),
        command("test_hold", Mode::long_work,
                [&probes](const std::string& gate, const Job& job) {
                    probes.note(gate);
                    job.progress(Json{{"stage", "hold"}, {"gate", gate}});
                    if (!probes.wait(gate, job)) return Text(std::unexpected(std::string("Warten abgebrochen")));
                    return Text(gate);
                },
                Arg<std::string>{"gate"}),
        command("test_progress", Mode::long_work,
                [](std::uint32_t count, const Job& job) {
                    for (std::uint32_t i = 1; i <= count; ++i) {
                        job.progress(Json{{"stage", "test"}, {"done", i}, {"total", count}});
                    }
                    return std::expected<std::uint32_t, std::string>(count);
                },
                Arg<std::uint32_t>{"count"}),
    };
}

using qz::app::same_secret;
using qz::app::send;

class Routes {
public:
    Routes(httplib::Server& server, qz::bridge::Host& host, TestShell& shell, TestProbes& probes, std::string token)
        : server_(server),
          host_(host),
          shell_(shell),
          probes_(probes),
          token_(std::move(token)),
          bridge_(server, host, shell.events, [this](const auto& req, auto& res) { return authorised(req, res); },
                  // An event source cannot send headers: the token comes as a parameter.
                  [this](const httplib::Request& req, httplib::Response& res) {
                      if (same_secret(req.get_param_value("token"), token_)) return true;
                      res.status = 403;
                      return false;
                  }) {}

    // Every /__bridge and /__test request is judged on its head alone, before
    // any body is read: the token (the event stream may carry it as a
    // parameter) and, where the browser tells, a request of the page's own
    // origin. Every answer says that it is only what its type says.
    void add_gate() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!req.path.starts_with("/__bridge/") && !req.path.starts_with("/__test/")) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const bool token = same_secret(req.get_header_value("X-Bridge-Token"), token_) ||
                               (req.path == "/__bridge/events" && same_secret(req.get_param_value("token"), token_));
            if (token && qz::app::same_origin_where_told(req)) return httplib::Server::HandlerResponse::Unhandled;
            qz::app::refuse(res);
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.set_default_headers(qz::app::kAnswerHeaders);
    }

    void add_page() {
        bridge_.add_page(qz::app::kDevServerBridgeScript, [](const auto&, auto&) { return true; });
    }

    void add_bridge() { bridge_.add_bridge(); }

    void add_test_standins() {
        server_.Post("/__test/dialog", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            auto doc = qz::json::parse_document(req.body);
            Json body = doc ? std::move(doc->value) : Json();
            shell_.queue_dialog_answer(body.is_object() && body.contains("answer") ? std::move(body["answer"])
                                                                                   : Json());
            send(res, {qz::bridge::envelope(Json())});
        });
        server_.Get("/__test/opened-links", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            send(res, {qz::bridge::envelope(shell_.opened_links())});
        });
        server_.Post("/__test/close", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            shell_.forget_close();
            const bool closes = host_.close_requested();
            if (closes) shell_.close();
            send(res, {qz::bridge::envelope(Json{{"asked", !closes}})});
        });
        server_.Get("/__test/closed", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            send(res, {qz::bridge::envelope(shell_.closed())});
        });
        server_.Get("/__test/event-streams", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            send(res, {qz::bridge::envelope(bridge_.streams())});
        });
        server_.Get("/__test/pending", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            send(res, {qz::bridge::envelope(host_.pending())});
        });
        server_.Post("/__test/gate", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            auto doc = qz::json::parse_document(req.body);
            if (doc && doc->value.is_object() && doc->value.contains("gate") && doc->value["gate"].is_string()) {
                probes_.open(doc->value["gate"].get<std::string>());
            }
            send(res, {qz::bridge::envelope(Json())});
        });
        server_.Get("/__test/ran", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            send(res, {qz::bridge::envelope(probes_.ran())});
        });
    }

private:
    bool authorised(const httplib::Request& req, httplib::Response& res) const {
        if (same_secret(req.get_header_value("X-Bridge-Token"), token_)) return true;
        qz::app::refuse(res);
        return false;
    }

    httplib::Server& server_;
    qz::bridge::Host& host_;
    TestShell& shell_;
    TestProbes& probes_;
    const std::string token_;
    qz::app::BridgeRoutes bridge_;
};

// Binds to loopback, prints the address as the first line and serves until stopped.
int listen(httplib::Server& server, int port) {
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

}  // namespace

int main(int argc, char** argv) {
    qz::platform::use_binary_standard_output();
    auto options = read_command_line(argc, argv);
    if (const int* code = std::get_if<int>(&options)) return *code;
    const auto& [port, token, launch_args, dicom_timeout] = std::get<Options>(options);

    TestProbes probes;
    auto commands = qz::bridge::command_table(launch_args);
    if (dicom_timeout > 0) {
        const std::chrono::seconds wait(dicom_timeout);
        const qz::dicom::Timeouts timeouts{qz::dicom::kStorageTimeouts.connect, wait, wait};
        for (auto& c : commands) {
            if (c.name != "dicom_send") continue;
            c = qz::bridge::command(
                "dicom_send", qz::bridge::Mode::long_work,
                [timeouts](const qz::dicom::DicomSendRequest& r, const qz::common::Job& job) {
                    return qz::dicom::dicom_send(r, timeouts, job);
                },
                qz::bridge::Arg<qz::dicom::DicomSendRequest>{"request", qz::bridge::send_paths});
        }
    }
    for (auto& c : test_commands(probes)) commands.push_back(std::move(c));
    const qz::bridge::Dispatcher dispatcher(std::move(commands), qz::bridge::process_pool());
    TestShell shell;
    qz::bridge::Host host(dispatcher, qz::bridge::process_pool(), shell);

    qz::app::LoopbackServer server(qz::app::kServerThreads);
    Routes routes(server, host, shell, probes, token);
    routes.add_gate();
    routes.add_bridge();
    routes.add_test_standins();
    routes.add_page();  // last: it answers every other GET
    return listen(server, port);
}
