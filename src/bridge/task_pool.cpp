/*
 * Runs submitted tasks on jthreads started on demand. submit queues a task and starts a worker
 * only when queued tasks outnumber idle workers and the cap allows; otherwise it wakes one waiting
 * worker. Workers take tasks under the shared mutex until stopping_ is set.
 */
#include "bridge/task_pool.hpp"

namespace qz::bridge {

// A cap of zero is raised to one, so the first submit still starts a thread.
TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& worker : workers_) worker.request_stop();
    }
    ready_.notify_all();
    workers_.clear();  // joins
}

void TaskPool::submit(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && workers_.size() < max_threads_) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    } else {
        ready_.notify_one();
    }
}

void TaskPool::work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        // Tasks still queued when stopping_ is set are left unrun.
        if (stopping_) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task(stop);
        lock.lock();
    }
}

TaskPool& process_pool() {
    static auto* pool = new TaskPool();
    return *pool;
}

}  // namespace qz::bridge
