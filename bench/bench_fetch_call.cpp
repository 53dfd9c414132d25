// Runs dlx_fetch the way the window does, for bench/fetch.sh: the page's
// call goes through the bridge host, and the answer the shell would hand to
// the page is the text measured.
//   bench_fetch_call URL
#include "bridge/commands.hpp"
#include "bridge/host.hpp"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>

namespace {

// A shell whose main loop is this program's main thread.
class MainLoop : public qz::bridge::Shell {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
    }
    void choose_folder(const std::string&, qz::bridge::Reply done) override { done(qz::bridge::Json()); }
    std::expected<void, std::string> open_link(const std::string&) override { return {}; }
    void push(const qz::bridge::Json&) override {}
    void close() override {}

    // Runs posted tasks until `done` holds.
    void run_until(const std::function<bool()>& done) {
        while (!done()) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !tasks_.empty(); });
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bench_fetch_call URL\n";
        return 2;
    }
    const auto dispatcher = qz::bridge::make_dispatcher({});
    MainLoop loop;
    std::optional<std::size_t> answered;
    bool ok = false;
    {
        qz::bridge::Host host(dispatcher, qz::bridge::process_pool(), loop);
        const std::string args = qz::bridge::Json{{"request", {{"url", argv[1]}}}}.dump();
        host.invoke("dlx_fetch", args, [&](qz::bridge::Answer answer) {
            ok = answer.envelope.starts_with("{\"ok\":");
            answered = answer.envelope.size();
            if (!ok) std::cerr << answer.envelope.substr(0, 500) << "\n";
        });
        loop.run_until([&] { return answered.has_value(); });
    }
    std::cout << *answered << " bytes answered\n";
    return ok ? 0 : 1;
}
