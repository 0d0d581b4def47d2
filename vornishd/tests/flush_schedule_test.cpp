// The flush timing rule on a clock of the test's own: arrivals of output at
// chosen instants, flushed as the surface task flushes them (when output
// comes in and when the due time is reached).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "surface/flush_schedule.hpp"
#include "surface/surface.hpp"

namespace vornish::daemon::test {
namespace {

using namespace std::chrono_literals;
using Time = FlushSchedule::Clock::time_point;
using Duration = FlushSchedule::Clock::duration;

struct Arrival {
    Duration at;  // from the start
    std::size_t bytes;
};

struct Flush {
    Duration at;
    std::size_t bytes;
    Duration oldest_waited;  // by the first byte of the batch
};

std::vector<Flush> replay(const std::vector<Arrival>& arrivals) {
    const Time t0{};
    FlushSchedule s(kFlushDelay, kFlushBytes);
    std::vector<Flush> out;
    std::size_t pending = 0;
    Duration first{};
    auto flush = [&](Duration at) {
        out.push_back({at, pending, at - first});
        pending = 0;
        s.flushed(t0 + at);
    };
    for (const Arrival& a : arrivals) {
        if (auto due = s.due(); due && *due <= t0 + a.at) flush(*due - t0);
        if (pending == 0) first = a.at;
        pending += a.bytes;
        if (s.output(t0 + a.at, pending)) flush(a.at);
    }
    if (auto due = s.due()) flush(*due - t0);
    EXPECT_EQ(pending, 0u) << "output left behind";
    return out;
}

std::vector<Arrival> every(Duration gap, int count, std::size_t bytes, Duration from = {}) {
    std::vector<Arrival> out;
    for (int i = 0; i < count; ++i) out.push_back({from + gap * i, bytes});
    return out;
}

// What holds for any pattern: a byte waits at most the delay, and flushes
// short of the threshold are at least the delay apart.
void expect_the_limits(const std::vector<Flush>& flushes, const std::string& what) {
    const Flush* last = nullptr;
    for (const Flush& f : flushes) {
        EXPECT_LE(f.oldest_waited, Duration(kFlushDelay)) << what;
        if (last && f.bytes < kFlushBytes) {
            EXPECT_GE(f.at - last->at, Duration(kFlushDelay)) << what;
        }
        last = &f;
    }
}

TEST(FlushSchedule, KeystrokesAfterQuietGoOutAtOnce) {
    // 20 ms apart, and exactly the delay apart: each is alone and never waits.
    for (Duration gap : {Duration(20ms), Duration(kFlushDelay)}) {
        const auto flushes = replay(every(gap, 50, 1));
        ASSERT_EQ(flushes.size(), 50u);
        for (const Flush& f : flushes) EXPECT_EQ(f.oldest_waited, Duration::zero());
        expect_the_limits(flushes, "keystrokes");
    }
}

TEST(FlushSchedule, OutputSoonAfterAFlushWaitsForTheDeadlineOfItsFirstByte) {
    // A key echoed at once, then the program's answer 2 ms and 3 ms later.
    const auto flushes = replay({{0ms, 1}, {2ms, 40}, {3ms, 40}, {30ms, 1}});
    ASSERT_EQ(flushes.size(), 3u);
    EXPECT_EQ(flushes[0].at, 0ms);
    EXPECT_EQ(flushes[1].at, Duration(2ms + kFlushDelay));
    EXPECT_EQ(flushes[1].bytes, 80u);
    EXPECT_EQ(flushes[2].at, 30ms) << "quiet again: at once";
}

TEST(FlushSchedule, ATrickleIsFlushedAtMostOncePerDelay) {
    for (Duration gap :
         {Duration(100us), Duration(1ms), Duration(5ms), Duration(kFlushDelay - 1us)}) {
        const auto arrivals = every(gap, 400, 3);
        const auto flushes = replay(arrivals);
        expect_the_limits(flushes, "trickle");
        const Duration span = arrivals.back().at;
        EXPECT_LE(flushes.size(), static_cast<std::size_t>(span / kFlushDelay) + 2);
    }
}

TEST(FlushSchedule, ABurstIsFlushedOncePerThreshold) {
    // 4 KiB reads 50 us apart: 1 MiB in 13 ms.
    const auto flushes = replay(every(50us, 256, 4096));
    expect_the_limits(flushes, "burst");
    std::size_t at_threshold = 0;
    for (const Flush& f : flushes) at_threshold += f.bytes >= kFlushBytes;
    // The first read goes out alone, after quiet; the rest in threshold batches.
    EXPECT_EQ(flushes.front().bytes, 4096u);
    EXPECT_EQ(at_threshold, (256 * 4096 - 4096) / kFlushBytes);
    EXPECT_LE(flushes.size(), at_threshold + 2);
}

TEST(FlushSchedule, MixedPatternsKeepTheLimits) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<Arrival> arrivals;
        Duration at{};
        for (int i = 0; i < 500; ++i) {
            // Mostly short gaps with some quiet spells, reads of 1 byte to 8 KiB.
            at += rnd() % 8 == 0 ? Duration(std::chrono::microseconds(rnd() % 20'000))
                                 : Duration(std::chrono::microseconds(rnd() % 1'500));
            arrivals.push_back({at, 1 + rnd() % 8192});
        }
        expect_the_limits(replay(arrivals), "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace vornish::daemon::test
