// A job a test steers: it keeps every progress report and can ask the work
// to stop from inside a report, so that a test waits for a state, not a time.
#pragma once

#include "common/job.hpp"
#include "common/json.hpp"

#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace qz::test {

class RecordingJob {
public:
    using StopWhen = std::function<bool(const json::Json& progress)>;

    explicit RecordingJob(StopWhen stop_when = {})
        : stop_when_(std::move(stop_when)), job_(stop_.get_token(), [this](json::Json progress) {
              std::lock_guard lock(mutex_);
              if (stop_when_ && stop_when_(progress)) stop_.request_stop();
              events_.push_back(std::move(progress));
          }) {}
    RecordingJob(const RecordingJob&) = delete;
    RecordingJob& operator=(const RecordingJob&) = delete;

    [[nodiscard]] const common::Job& job() const { return job_; }
    void request_stop() { stop_.request_stop(); }
    [[nodiscard]] std::vector<json::Json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    StopWhen stop_when_;
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::vector<json::Json> events_;
    common::Job job_;
};

}  // namespace qz::test
