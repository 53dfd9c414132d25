// The window shell of the Windows program: the page in a browser's app window
// (Edge, else Chrome, else the default browser), served with the bridge by
// the program's own app server on 127.0.0.1 (app_server.hpp).
//
// The program ends with exit code 0 when the window has closed, which it
// notices in two ways (and with exit code 1, after saying so, when no page
// ever connected):
// - the browser process it started ends (its own profile makes it a process
//   of its own) and no page of it is connected;
// - the page's event stream, which a page holds for as long as it is open,
//   has been gone for a while. This also covers a browser process that
//   lingers after its window has closed, a page opened in a browser that was
//   running already (the started process hands the address over and ends at
//   once), and the default browser, which gives no process to watch.
//
// A setup that updates or removes the program asks it to close first
// (platform::announce_to_setup): the request goes to the page as if its
// window were closed, so the user is asked while an import runs and may go
// on importing, which leaves the setup to fail; without a page the program
// closes when nothing runs.
//
// With QZ_PRINT_URL=1 in the environment the program starts no browser and
// prints the page address (with its launch token) as its first line on
// standard output instead; the tests open it in a browser of their own.
#include "app/app_server.hpp"
#include "app/window.hpp"
#include "bridge/commands.hpp"
#include "bridge/host.hpp"
#include "config/config_store.hpp"
#include "platform/desktop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qz::app {
namespace {

using bridge::Json;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 960;
constexpr int kHeight = 680;
// How long the page may be away (a reload, a stream that reconnects) before
// its window counts as closed.
constexpr auto kPageGone = std::chrono::seconds(10);
// How long a page may take to connect after the started browser process has
// ended (it may have handed the address to a browser already running).
constexpr auto kPageLate = std::chrono::seconds(60);
// What the user is told when the browser window never showed the page.
constexpr const char* kNoWindow =
    "Das Programmfenster ist nicht erschienen: Der gestartete Browser hat sich beendet, und innerhalb einer Minute "
    "hat sich kein Browserfenster mit dem Programm verbunden. Das Programm wird beendet.\n\n"
    "Bitte starten Sie Quillmar Zuvezo erneut. Bleibt das Fenster wieder aus, prüfen Sie, ob Microsoft Edge oder "
    "Google Chrome installiert ist und sich starten lässt, und wenden Sie sich sonst an Ihre IT-Betreuung.";
// How often the main loop looks at the browser process when nothing else
// wakes it.
constexpr auto kLook = std::chrono::milliseconds(250);

// The host's main thread: tasks posted to it run in order on the thread that
// runs `run`, which also decides when the window has closed.
class BrowserShell final : public bridge::Shell {
public:
    EventLog events;

    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
    }

    void choose_folder(const std::string& title, bridge::Reply done) override {
        // The dialog is modal and runs its own message loop; on a thread of
        // its own it leaves the main loop free.
        std::thread([this, title, done = std::move(done)]() mutable {
            auto chosen = platform::choose_folder(title);
            post([chosen = std::move(chosen), done = std::move(done)] {
                if (!chosen) return done(std::unexpected(chosen.error()));
                done(*chosen ? Json(**chosen) : Json());
            });
        }).detach();
    }

    std::expected<void, std::string> open_link(const std::string& url) override {
        return platform::open_with_system(url);
    }

    void push(const Json& event) override { events.push(event); }

    void close() override {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }

    enum class Ended { closed, never_connected };

    // Runs posted tasks until the window has closed, or until the started
    // browser has ended and no page has come within kPageLate.
    Ended run(const BridgeRoutes& routes, platform::BrowserProcess* browser) {
        std::optional<Clock::time_point> browser_ended;
        while (true) {
            std::deque<std::function<void()>> ready;
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, kLook, [&] { return closing_ || !tasks_.empty(); });
                if (closing_) return Ended::closed;
                ready.swap(tasks_);
            }
            for (auto& task : ready) task();

            const auto now = Clock::now();
            const auto page = routes.stream_history();
            if (page.open > 0) continue;
            if (browser && !browser_ended && browser->ended()) browser_ended = now;
            if (page.ever && (browser_ended || now - page.last_end >= kPageGone)) return Ended::closed;
            if (!page.ever && browser_ended && now - *browser_ended >= kPageLate) return Ended::never_connected;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
};

struct Window {
    BrowserShell shell;
    std::unique_ptr<bridge::Dispatcher> dispatcher;
    std::unique_ptr<bridge::Host> host;
};

// The setup asks the program to close.
void close_for_setup(Window& w, const BridgeRoutes& routes) {
    if (routes.stream_history().open > 0) {
        // The page closes at once when it runs nothing, else it asks.
        w.shell.push(Json{{"kind", "close_requested"}});
    } else if (w.host->close_requested()) {
        w.shell.close();
    }
}

bool print_url_only() {
    const char* value = std::getenv("QZ_PRINT_URL");
    return value && std::string(value) == "1";
}

// Opens the page: Edge or Chrome in an app window, else the default browser.
// The process to watch, or none.
std::expected<std::unique_ptr<platform::BrowserProcess>, std::string> open_window(const std::string& url) {
    if (auto browser = platform::find_app_browser()) {
        const auto profile = platform::browser_profile_dir();
        if (profile) {
            std::error_code ignored;
            std::filesystem::create_directories(*profile, ignored);
            return platform::start_program(
                *browser, platform::app_browser_args({.url = url, .profile = *profile, .width = kWidth, .height = kHeight}));
        }
    }
    if (auto opened = platform::open_with_system(url); !opened) return std::unexpected(opened.error());
    return nullptr;
}

}  // namespace

int run_window(const bridge::LaunchArgs& launch_args) {
    // Never destroyed: a download or file read still running when the
    // program ends answers into a shell that is still there.
    Window& w = *new Window;
    w.dispatcher = std::make_unique<bridge::Dispatcher>(bridge::make_dispatcher(launch_args));
    w.host = std::make_unique<bridge::Host>(*w.dispatcher, bridge::process_pool(), w.shell);

    auto server = AppServer::start(*w.host, w.shell.events, config::settings_folder() / "window-port");
    if (!server) {
        std::cerr << "fatal: cannot open the window: " << server.error() << "\n";
        return 1;
    }
    const std::string url = (*server)->launch_url();
    std::unique_ptr<platform::BrowserProcess> browser;
    if (print_url_only()) {
        std::printf("%s\n", url.c_str());
        std::fflush(stdout);
    } else {
        auto opened = open_window(url);
        if (!opened) {
            std::cerr << "fatal: cannot open the window: " << opened.error() << "\n";
            return 1;
        }
        browser = std::move(*opened);
    }
    const auto setup = platform::announce_to_setup();
    std::jthread listening;
    if (setup) {
        listening = std::jthread([&w, &routes = (*server)->routes(), &setup](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (setup->close_asked(kLook)) w.shell.post([&w, &routes] { close_for_setup(w, routes); });
            }
        });
    }
    const auto ended = w.shell.run((*server)->routes(), browser.get());
    // Never stopped either: a request still waiting for its answer would hold
    // the server's threads. Commands still running end with the process.
    (void)server->release();
    if (ended == BrowserShell::Ended::never_connected) {
        // Without a word the program would simply be gone, its window never shown.
        platform::show_message("Quillmar Zuvezo", kNoWindow);
        return 1;
    }
    return 0;
}

}  // namespace qz::app
