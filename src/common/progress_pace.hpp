// Spaces out a job's progress reports so that a fast loop does not flood
// whoever listens: a report is due at most once per interval.
#pragma once

#include <chrono>

namespace qz::common {

class ProgressPace {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressPace(Clock::duration interval = std::chrono::milliseconds(100)) : interval_(interval) {}

    // True (and the interval starts again) when the last report is at least
    // one interval old; the first call is always due.
    [[nodiscard]] bool due() {
        const auto now = Clock::now();
        if (reported_ && now - last_ < interval_) return false;
        reported_ = true;
        last_ = now;
        return true;
    }

    // A report made regardless of the pace (an item finished) starts the
    // interval again.
    void reported() {
        reported_ = true;
        last_ = Clock::now();
    }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool reported_ = false;
};

}  // namespace qz::common
