// The process-wide pool on which asynchronous commands run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qz::bridge {

// Runs tasks on worker threads that are started as tasks arrive: a task never
// waits behind a long one (a download waiting out a 503) while fewer than
// `max_threads` run. Idle workers stay for the next task.
class TaskPool {
public:
    // Downloads are the only tasks, and a practice imports a handful of
    // studies at once; past this many, tasks queue instead of adding threads.
    static constexpr std::size_t kDefaultMaxThreads = 32;

    explicit TaskPool(std::size_t max_threads = kDefaultMaxThreads);
    // Asks running tasks to stop through their stop token and joins the workers.
    ~TaskPool();

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<void(std::stop_token)> task);

private:
    void work(std::stop_token stop);

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Set under the lock when the pool ends (see Host::stopping_ for why
    // not the workers' stop tokens).
    bool stopping_ = false;
    std::deque<std::function<void(std::stop_token)>> queue_;
    std::size_t idle_ = 0;
    std::vector<std::jthread> workers_;
};

// The pool of the running program. It is never destroyed: a task still
// running when the program ends is abandoned with the process.
TaskPool& process_pool();

}  // namespace qz::bridge
