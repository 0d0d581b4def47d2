// The debounced writers, with a short period and a store that records its saves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "store/persister.hpp"

namespace vornish::daemon {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using async::Clock;

// Snapshots are told apart by their version field.
PersistState snap(std::uint32_t n) {
    PersistState s;
    s.version = n;
    return s;
}

// Each save is recorded on entry, before it can block or fail, so wait_saves() counts attempts
// begun and saves() lists failed ones too. m_ guards the fields below, and the one condition
// variable serves both the tests waiting for saves and a save held by block().
class RecordingStore final : public StateStore {
public:
    Result<PersistState> load() override { return PersistState{}; }
    Result<void> save(const PersistState& s) override {
        std::unique_lock lk(m_);
        saves_.push_back({s.version, Clock::now()});
        cv_.notify_all();
        // The wait gives up m_ while a save is held, so the test can still call saves(),
        // wait_saves() and block(false) from its own thread.
        cv_.wait(lk, [&] { return !blocked_; });
        if (fail_next_) {
            fail_next_ = false;
            return Error{"disk full"};
        }
        return Result<void>::success();
    }

    struct Save {
        std::uint32_t version;
        Clock::time_point at;
    };
    // Waits until `n` saves have started; false at the (generous) limit.
    bool wait_saves(std::size_t n, Ms limit = 10s) {
        std::unique_lock lk(m_);
        // Saves already recorded count, so this returns at once when n is reached. Tests also use
        // the false result with a short limit to show that no further save follows.
        return cv_.wait_for(lk, limit, [&] { return saves_.size() >= n; });
    }
    std::vector<Save> saves() {
        std::lock_guard lk(m_);
        return saves_;
    }
    void block(bool b) {
        std::lock_guard lk(m_);
        blocked_ = b;
        cv_.notify_all();
    }
    void fail_next() {
        std::lock_guard lk(m_);
        fail_next_ = true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Save> saves_;
    bool blocked_ = false;
    bool fail_next_ = false;
};

boost::asio::awaitable<void> wait_for_end(std::shared_ptr<Signal> ended, std::promise<bool>* out) {
    // The deadline bounds the test: when the signal does not come in 10 s, wait() yields false and
    // the future still gets its value.
    const Clock::time_point limit = Clock::now() + 10s;
    bool woken = co_await ended->wait(limit);
    out->set_value(woken);
}

// Two threads run the io_context, so a handler that blocks in one leaves the other free for timers
// and further work. The work guard keeps run() from returning while nothing is queued yet.
class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // Unblocked first: a test that ended early may leave a save waiting in the store, and if
        // it holds one of these threads, join() would not return.
        store_->block(false);
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::vector<std::uint32_t> versions() {
        std::vector<std::uint32_t> out;
        for (auto& s : store_->saves()) out.push_back(s.version);
        return out;
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
};

TEST_F(Writer, OneSnapshotSavedOnceAfterThePeriod) {
    const Ms period = 100ms;
    StatePersister p = StatePersister::spawn(io_.get_executor(), store_, period);
    // Taken before the change is handed over, so the measured gap is at least the real one and a
    // delay in this thread cannot break the lower bound below.
    auto sent = Clock::now();
    p.mark_dirty(snap(7));
    ASSERT_TRUE(store_->wait_saves(1));
    EXPECT_GE(store_->saves()[0].at - sent, period);
    EXPECT_FALSE(store_->wait_saves(2, 3 * period));  // and only once
    EXPECT_EQ(versions(), (std::vector<std::uint32_t>{7}));
}

TEST_F(Writer, BurstSavesOnlyTheLastAfterItsPeriod) {
    const Ms period = 400ms;
    StatePersister p = StatePersister::spawn(io_.get_executor(), store_, period);
    Clock::time_point last;
    for (std::uint32_t i = 1; i <= 10; ++i) {
        // 400 / 20 = 20 ms, so nine gaps add up to about 180 ms, well inside one period. A period
        // counted from the first change would end some 220 ms after the last, and the check
        // against last would fail.
        if (i > 1) std::this_thread::sleep_for(period / 20);  // the gaps between changes
        last = Clock::now();
        p.mark_dirty(snap(i));
    }
    ASSERT_TRUE(store_->wait_saves(1));
    EXPECT_GE(store_->saves()[0].at - last, period);
    EXPECT_FALSE(store_->wait_saves(2, 2 * period));
    EXPECT_EQ(versions(), (std::vector<std::uint32_t>{10}));
}

TEST_F(Writer, ReleasingTheHandleSavesThePendingSnapshotAtOnce) {
    // A period of an hour is far beyond the 10 s limit of wait_saves(), so a save seen here comes
    // from the release and not from the timer.
    auto p =
        std::make_unique<StatePersister>(StatePersister::spawn(io_.get_executor(), store_, 1h));
    p->mark_dirty(snap(1));
    p->mark_dirty(snap(2));
    p.reset();
    ASSERT_TRUE(store_->wait_saves(1));
    EXPECT_EQ(versions(), (std::vector<std::uint32_t>{2}));
}

// More changes than the queue holds while a save is stuck on a slow disk: the
// last of them is what reaches the file, even with no change after it.
TEST_F(Writer, NewestSnapshotKeptWhileASaveIsStuck) {
    StatePersister p = StatePersister::spawn(io_.get_executor(), store_, 20ms);
    store_->block(true);
    p.mark_dirty(snap(1));
    // Returns although the save is held, since the store records it before blocking. From here
    // version 1 is in flight and the later changes pile up behind it.
    ASSERT_TRUE(store_->wait_saves(1));
    for (std::uint32_t i = 2; i <= 200; ++i) p.mark_dirty(snap(i));  // 64 fit in the queue
    store_->block(false);
    ASSERT_TRUE(store_->wait_saves(2));
    EXPECT_FALSE(store_->wait_saves(3, 200ms));
    EXPECT_EQ(versions(), (std::vector<std::uint32_t>{1, 200}));
}

// A full disk: the snapshot is not lost with the failed save but written once
// there is room, without another change to bring it.
TEST_F(Writer, FailedSaveIsTriedAgainAfterThePeriod) {
    const Ms period = 100ms;
    StatePersister p = StatePersister::spawn(io_.get_executor(), store_, period);
    store_->fail_next();
    p.mark_dirty(snap(1));
    ASSERT_TRUE(store_->wait_saves(2));
    // Index 0 is the failed attempt and index 1 the retry, both with version 1.
    auto saves = store_->saves();
    EXPECT_GE(saves[1].at - saves[0].at, period);
    EXPECT_FALSE(store_->wait_saves(3, 3 * period));  // saved now: no more attempts
    p.mark_dirty(snap(2));
    ASSERT_TRUE(store_->wait_saves(3));
    EXPECT_EQ(versions(), (std::vector<std::uint32_t>{1, 1, 2}));
}

TEST_F(Writer, CloseSavesThePendingSnapshotThenSignalsTheEnd) {
    StatePersister p = StatePersister::spawn(io_.get_executor(), store_, 1h);
    p.mark_dirty(snap(3));
    std::shared_ptr<Signal> ended = p.close();
    ASSERT_TRUE(ended);
    std::promise<bool> woken;
    boost::asio::co_spawn(io_, wait_for_end(ended, &woken), boost::asio::detached);
    EXPECT_TRUE(woken.get_future().get());
    EXPECT_EQ(versions(), (std::vector<std::uint32_t>{3}));  // saved before the signal
    p.mark_dirty(snap(4));                                   // dropped: the writer is gone
    // A default handle has no writer, so there is no end to signal and close() gives an empty
    // pointer.
    EXPECT_FALSE(StatePersister().close());
}

TEST_F(Writer, EventWriterSavesThroughItsStore) {
    struct EventRecorder final : EventStore {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::uint64_t> next_ids;
        Result<EventLogState> load() override { return EventLogState{}; }
        Result<void> save(const EventLogState& s) override {
            std::lock_guard lk(m);
            next_ids.push_back(s.next_id);
            cv.notify_all();
            return Result<void>::success();
        }
    };
    auto store = std::make_shared<EventRecorder>();
    EventPersister p = EventPersister::spawn(io_.get_executor(), store, 20ms);
    EventLogState a, b;
    a.next_id = 3;
    b.next_id = 4;
    p.mark_dirty(a);
    p.mark_dirty(b);
    // Held from here through the comparison, as save() appends to next_ids under the same mutex.
    // Both changes come within one 20 ms period, so the later one, with id 4, is the one saved.
    std::unique_lock lk(store->m);
    ASSERT_TRUE(store->cv.wait_for(lk, 10s, [&] { return !store->next_ids.empty(); }));
    EXPECT_EQ(store->next_ids, (std::vector<std::uint64_t>{4}));
}

TEST(WriterHandle, DefaultHandleDropsSnapshots) {
    StatePersister p;
    p.mark_dirty(snap(1));
    EventPersister e;
    e.mark_dirty(EventLogState{});
}

}  // namespace
}  // namespace vornish::daemon
