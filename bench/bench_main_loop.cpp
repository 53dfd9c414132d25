// How free the window's main loop stays while dicom_send runs, for
// bench/dicom.sh:
//   bench_main_loop HOST PORT AET FILE...
// A loop plays the window's main thread: it runs what the bridge host posts
// and ticks every 16 ms, noting the longest gap between two ticks. The send is
// made twice from the loop: through the host (the command runs on the host's
// worker) and, as before the worker, run on the loop thread itself. Prints one
// line per way: "<way> <longest gap ms> <send ms> <progress events>".
#include "bridge/commands.hpp"
#include "bridge/host.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono;
using qz::bridge::Json;

class LoopShell final : public qz::bridge::Shell {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ready_.notify_one();
    }
    void choose_folder(const std::string&, qz::bridge::Reply done) override { done(Json()); }
    std::expected<void, std::string> open_link(const std::string&) override { return {}; }
    void push(const Json&) override {
        std::lock_guard lock(mutex_);
        ++events;
    }
    void close() override {}

    // Runs posted tasks and ticks every 16 ms until `done` holds after a task.
    milliseconds run(const std::function<bool()>& done) {
        constexpr auto kTick = milliseconds(16);
        auto last_tick = steady_clock::now();
        auto longest = steady_clock::duration::zero();
        while (true) {
            std::unique_lock lock(mutex_);
            ready_.wait_until(lock, last_tick + kTick, [this] { return !tasks_.empty(); });
            std::deque<std::function<void()>> tasks;
            tasks.swap(tasks_);
            lock.unlock();
            for (auto& task : tasks) task();
            const auto now = steady_clock::now();
            if (now >= last_tick + kTick) {
                longest = std::max(longest, now - last_tick);
                last_tick = now;
            }
            if (done()) return duration_cast<milliseconds>(std::max(longest, now - last_tick));
        }
    }

    int events = 0;

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: bench_main_loop HOST PORT AET FILE...\n";
        return 2;
    }
    Json files = Json::array();
    for (int i = 4; i < argc; ++i) files.push_back(argv[i]);
    const Json args = {{"request", {{"files", files}, {"aet", argv[3]}, {"host", argv[1]}, {"port", std::stoi(argv[2])}}}};

    const qz::bridge::Dispatcher dispatcher = qz::bridge::make_dispatcher({});
    for (const bool worker : {true, false}) {
        LoopShell shell;
        qz::bridge::Host host(dispatcher, qz::bridge::process_pool(), shell);
        std::string answer;
        const auto start = steady_clock::now();
        auto end = start;
        shell.post([&] {
            if (worker) {
                host.invoke("dicom_send", args.dump(), [&](qz::bridge::Answer a) {
                    answer = a.envelope;
                    end = steady_clock::now();
                }, "bench");
            } else {
                dispatcher.invoke("dicom_send", args, [&](qz::bridge::Outcome o) {
                    answer = qz::bridge::envelope(o);
                    end = steady_clock::now();
                });
            }
        });
        const auto gap = shell.run([&] { return !answer.empty(); });
        if (!answer.starts_with(R"({"ok":{)") || answer.find(R"("failed":0)") == std::string::npos) {
            std::cerr << answer.substr(0, 400) << "\n";
            return 1;
        }
        std::cout << (worker ? "worker" : "loop-thread") << " " << gap.count() << " "
                  << duration_cast<milliseconds>(end - start).count() << " " << shell.events << "\n";
    }
    return 0;
}
