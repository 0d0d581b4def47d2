#pragma once
// When a surface's pending output is processed and published. A flush is at
// most once per delay for a trickle and once per threshold of pending bytes
// for a burst. Within that limit the first output after a quiet spell (no
// flush for at least the delay) goes out at once, so a lone keystroke's echo
// never waits; output that follows within the delay waits until the delay
// has passed from its first byte, as a batch.
#include <chrono>
#include <cstddef>
#include <optional>

namespace vornish::daemon {

class FlushSchedule {
public:
    using Clock = std::chrono::steady_clock;

    FlushSchedule(Clock::duration delay, std::size_t threshold)
        : delay_(delay), threshold_(threshold) {}

    // Output came in at `now`, and `pending` bytes now wait (at least one).
    // True when they are to be flushed now.
    bool output(Clock::time_point now, std::size_t pending) {
        if (pending >= threshold_) return true;
        if (waiting_) return now >= due_;
        if (!flushed_ || now - last_flush_ >= delay_) return true;
        waiting_ = true;
        due_ = now + delay_;
        return false;
    }

    // When the waiting output is due; none while nothing waits.
    std::optional<Clock::time_point> due() const {
        return waiting_ ? std::optional(due_) : std::nullopt;
    }

    // The pending output was flushed at `now`.
    void flushed(Clock::time_point now) {
        flushed_ = true;
        last_flush_ = now;
        waiting_ = false;
    }

private:
    Clock::duration delay_;
    std::size_t threshold_;
    bool waiting_ = false;
    Clock::time_point due_{};
    bool flushed_ = false;  // false: quiet since the start
    Clock::time_point last_flush_{};
};

}  // namespace vornish::daemon
