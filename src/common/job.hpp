// What a long piece of work is told and tells while it runs: whether it
// should stop, and how far it has come.
#pragma once

#include "common/json.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <utility>

namespace qz::common {

class Job {
public:
    using Listener = std::function<void(json::Json progress)>;

    // A job nobody stops and nobody watches.
    Job() = default;
    Job(std::stop_token stop, Listener listener) : stop_(std::move(stop)), listener_(std::move(listener)) {}

    // The work ends at its next safe point once this is true.
    [[nodiscard]] bool stop_requested() const { return stop_.stop_requested(); }
    [[nodiscard]] const std::stop_token& stop_token() const { return stop_; }

    // Reports how far the work has come: a small JSON object whose members
    // depend on the work ("stage" names it). Callers report at most a few
    // times a second or once per item, whichever is rarer.
    void progress(json::Json event) const {
        if (listener_) listener_(std::move(event));
    }

    // The job of work that runs outside any page call.
    [[nodiscard]] static const Job& none() {
        static const Job job;
        return job;
    }

private:
    std::stop_token stop_;
    Listener listener_;
};

// Waits on `changed` (with `lock` held) until `ready()` holds or `stop` is
// requested; true when ready. The stop request is looked at every 50 ms
// rather than through the standard library's stop-token wait: that one hands
// a stop callback between threads, and in the Windows build's C++ runtime
// (GCC 12 without futexes) the hand-over now and then never wakes either
// thread.
template <class Lock, class Ready>
bool wait_unless_stopped(std::condition_variable_any& changed, Lock& lock, const std::stop_token& stop, Ready ready) {
    while (!ready()) {
        if (stop.stop_requested()) return false;
        changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace qz::common
