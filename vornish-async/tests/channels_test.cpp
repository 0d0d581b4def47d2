// The channels and the lock on a multi-threaded io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vornish/async/lagging.hpp"
#include "vornish/async/mutex.hpp"
#include "vornish/async/oneshot.hpp"
#include "vornish/async/queue.hpp"

using namespace vornish::async;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to completion on a pool of four threads.
template <class F>
void run_pool(F&& body) {
    asio::thread_pool pool(4);
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    // The handler writes to locals of this frame by reference, which holds because the join below
    // waits until the pool has run out of work. An exception thrown in the body lands in failure
    // instead of escaping on a pool thread.
    asio::co_spawn(pool, body(pool.get_executor()), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    pool.join();
    ASSERT_TRUE(done);
    // Rethrown on the calling thread, where gtest can report it as a failure of the running test.
    if (failure) std::rethrow_exception(failure);
}

// The timer uses the awaiting coroutine's own executor, so only that coroutine is suspended and no
// thread is blocked.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// With room for 4 items and 6000 to pass, the senders have to wait for space over and over, which
// is what puts order and completeness under strain.
TEST(Queue, KeepsOrderAcrossManySendersAndDrainsBeforeClosing) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>(ex, 4);
        constexpr int kPerSender = 2000;
        for (int s = 0; s < 3; ++s) {
            // The lambda itself is handed over, not the coroutine it returns, so Asio keeps the
            // captures alive as long as the coroutine runs. Each task gets its own copy of tx.
            asio::co_spawn(
                ex,
                [tx = tx, s]() mutable -> asio::awaitable<void> {
                    for (int i = 0; i < kPerSender; ++i) co_await tx.send(s * kPerSender + i);
                },
                asio::detached);
        }
        // The loop below leaves only on an empty recv, so it counts on the queue ending once the
        // last sender is gone; this handle would otherwise be one more sender.
        tx = {};  // only the three senders remain
        // Starts at -1 because the first item of sender 0 is 0 and must still compare as greater.
        std::vector<int> last(3, -1);
        int count = 0;
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            // The value carries its sender: 4001 / 2000 is 2, so it is the item with i = 1 from
            // the third sender.
            int s = *v / kPerSender;
            EXPECT_GT(*v, last[s]);  // each sender's items arrive in its order
            last[s] = *v;
            ++count;
        }
        EXPECT_EQ(count, 3 * kPerSender);
    });
}

TEST(Queue, TrySendReportsFullAndClosed) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), 2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    bool closed = false;
    EXPECT_EQ(rx.try_recv(closed), 1);
    EXPECT_EQ(tx.try_send(3), TrySend::Sent);
    rx.close();
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
}

// With room for two, 1 and 2 fill the queue, 3 replaces 2 and 4 replaces 3, leaving 1 and 4. Once
// 1 is taken there is room again, so 5 is appended behind 4 and replaces nothing.
TEST(Queue, SupersedingSendReplacesTheNewestWhenFull) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), 2);
    for (int v : {1, 2, 3, 4}) EXPECT_EQ(tx.try_send_superseding(v), TrySend::Sent);
    bool closed = false;
    EXPECT_EQ(rx.try_recv(closed), 1);  // the oldest stays where it was
    EXPECT_EQ(tx.try_send_superseding(5), TrySend::Sent);
    EXPECT_EQ(rx.try_recv(closed), 4);
    EXPECT_EQ(rx.try_recv(closed), 5);
    rx.close();
    EXPECT_EQ(tx.try_send_superseding(6), TrySend::Closed);
}

TEST(Queue, WaitingSenderLearnsThatTheReceiverWentAway) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>(ex, 1);
        co_await tx.send(1);
        auto [done_tx, done_rx] = make_oneshot<bool>(ex);
        asio::co_spawn(
            ex,
            [tx = tx, d = std::move(done_tx)]() mutable -> asio::awaitable<void> {
                bool ok = co_await tx.send(2);  // waits: the queue is full
                d.send(ok);
            },
            asio::detached);
        // Gives the spawned task time to reach its send and suspend there, so that close meets a
        // sender that is already waiting.
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        rx.close();
        auto ok = co_await done_rx.recv();
        // A value means the task got past its send and reported; an empty result would mean its
        // oneshot sender went away unused. EXPECT is used because ASSERT expands to a plain
        // return, which a coroutine does not allow.
        EXPECT_TRUE(ok.has_value());
        EXPECT_FALSE(*ok);
    });
}

// Four items are queued and the mark is 1. Taking 0 and 1 leaves two, so the sender must stay
// suspended; taking 2 and 3 leaves one and then none, and the sender has to resume by then for the
// last recv to get 4.
TEST(Queue, WaitingSenderResumesOnlyOnceTheQueueHasDrainedToItsMark) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>(ex, 4, 1);
        for (int i = 0; i < 4; ++i) co_await tx.send(i);
        // Shared with the sender: it may still write after the last item has
        // been taken and this test's frame is gone.
        auto sent = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(
            ex,
            [tx = tx, sent]() mutable -> asio::awaitable<void> {
                const bool ok = co_await tx.send(4);  // waits: the queue is full
                *sent = ok;
            },
            asio::detached);
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);  // the sender is waiting by now
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            auto v = rx.try_recv(closed);
            EXPECT_EQ(v, i);
        }
        // A second pause, so that a sender resumed too early would have had time to set the flag
        // before it is read.
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_FALSE(sent->load()) << "two items left: above the mark";
        for (int i = 2; i <= 4; ++i) {
            auto v = co_await rx.recv();  // below the mark the sender resumes; nothing is lost
            EXPECT_EQ(v, i);
        }
    });
}

// A receiver closed by another task of its strand (here: the one thread)
// ends that task's recv; a wait with a deadline sees an item or the deadline.
TEST(Queue, CloseEndsAWaitingRecvAndWaitKeepsItsDeadline) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), 8);
    // 0 while the inner recv has not ended, 1 if it ended with an item, 2 if it ended without one.
    auto ended = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(tx.try_send(1), TrySend::Sent);
            // Waiting only reports that something is there; the item stays queued for the try_recv
            // that follows.
            const bool ready = co_await rx.wait(Clock::now() + 10s);
            EXPECT_TRUE(ready) << "an item is there";
            bool closed = false;
            EXPECT_EQ(rx.try_recv(closed), 1);
            // Read before the deadline is computed, so a wait that lasts until its deadline cannot
            // measure less than 20 ms.
            const auto t0 = Clock::now();
            const bool woken = co_await rx.wait(Clock::now() + 20ms);
            EXPECT_FALSE(woken);
            EXPECT_GE(Clock::now() - t0, 20ms);

            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto v = co_await rx.recv();
                    *ended = v ? 1 : 2;
                },
                asio::detached);
            // Suspending here hands over the only thread, which lets the spawned task run up to
            // its recv. The sleep after the close does the same so that the recv can finish.
            co_await sleep_for(20ms);
            EXPECT_EQ(*ended, 0) << "still waiting";
            auto left = rx.close();
            EXPECT_TRUE(left.empty());
            co_await sleep_for(20ms);
            EXPECT_EQ(*ended, 2) << "the waiting recv ended without an item";
            EXPECT_EQ(tx.try_send(3), TrySend::Closed);
        },
        asio::detached);
    io.run();
    // Checked again outside the coroutine: detached discards an exception, so a body that broke
    // off early would otherwise go unnoticed.
    EXPECT_EQ(*ended, 2);
}

TEST(Queue, CloseHandsBackWhatWasQueued) {
    asio::io_context io;
    auto [tx, rx] = make_queue<std::string>(io.get_executor(), kUnbounded);
    (void)tx.try_send("a");
    (void)tx.try_send("b");
    auto left = rx.close();
    EXPECT_EQ(std::vector<std::string>(left.begin(), left.end()),
              (std::vector<std::string>{"a", "b"}));
}

TEST(Signal, DeadlineAndEarlyNotify) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Has to be owned by a shared_ptr, since wait calls shared_from_this to keep the signal
        // alive while a handler or timer is pending.
        auto sig = std::make_shared<Signal>(ex);
        bool timed = co_await sig->wait(Clock::now() + 10ms);
        EXPECT_FALSE(timed);
        // No one is waiting, so this only sets the flag. The next wait consumes it before looking
        // at its deadline and completes with true without arming the timer.
        sig->notify();
        bool early = co_await sig->wait(Clock::now() + 10s);  // kept from before the wait
        EXPECT_TRUE(early);
        asio::co_spawn(
            ex,
            [sig]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
                co_await t.async_wait(asio::use_awaitable);
                sig->notify();
            },
            asio::detached);
        // Arms the same timer that the first wait created. The notify takes the waiter, raises the
        // generation and cancels the timer, whose handler then finds its generation outdated and
        // returns, so the wait completes once.
        bool woken = co_await sig->wait(Clock::now() + 10s);
        EXPECT_TRUE(woken);
    });
}

TEST(Oneshot, ValueOrDroppedSender) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_oneshot<std::string>(ex);
        EXPECT_FALSE(tx.abandoned());
        EXPECT_TRUE(tx.send("snapshot"));
        auto got = co_await rx.recv();
        EXPECT_EQ(got, std::optional<std::string>("snapshot"));
        auto [tx2, rx2] = make_oneshot<std::string>(ex);
        { auto gone = std::move(tx2); }
        // The deadline is far off, so an empty result must come from the dropped sender; timed_out
        // tells the two cases apart.
        auto none = co_await rx2.recv(Clock::now() + 10s);
        EXPECT_FALSE(none);
        EXPECT_FALSE(rx2.timed_out()) << "the sender went away";
        auto [tx3, rx3] = make_oneshot<int>(ex);
        { auto gone = std::move(rx3); }
        EXPECT_TRUE(tx3.abandoned());
        EXPECT_FALSE(tx3.send(1));
    });
}

TEST(Oneshot, DeadlineThenALateValueIsStillTaken) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_oneshot<int>(ex);
        auto none = co_await rx.recv(Clock::now() + 20ms);
        EXPECT_FALSE(none);
        EXPECT_TRUE(rx.timed_out());
        EXPECT_FALSE(tx.abandoned()) << "the receiver may wait again";
        asio::co_spawn(
            ex,
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                co_await sleep_for(10ms);
                tx.send(7);
            },
            asio::detached);
        // The same receiver waits a second time after its timeout. The value comes after about 10
        // ms, well within the deadline, and timed_out must then no longer report the earlier miss.
        auto got = co_await rx.recv(Clock::now() + 10s);
        EXPECT_EQ(got, std::optional<int>(7));
        EXPECT_FALSE(rx.timed_out());
    });
}

// Past its capacity of lossy items the stream lets the oldest of them go;
// kept items and the order survive, and the reader sees the end after the rest.
TEST(Lagging, SkipsTheOldestLossyItemsKeepsTheRestInOrderAndEnds) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The limit of 3 counts lossy items only. Of 0, 1, 2, 3, 4 and 5 the last three survive,
        // while 100 and 200, sent with false, stay in their places: 100, 3, 4, 200, 5.
        auto [tx, rx] = make_lagging<int>(ex, 3);
        EXPECT_TRUE(tx.send(0));
        EXPECT_TRUE(tx.send(100, false));
        for (int i = 1; i <= 4; ++i) EXPECT_TRUE(tx.send(i));
        EXPECT_TRUE(tx.send(200, false));
        EXPECT_TRUE(tx.send(5));
        std::vector<int> got;
        bool closed = false;
        while (auto v = rx.try_recv(closed)) got.push_back(*v);
        // The stream is empty but its sender still exists, so running dry must not be reported as
        // the end.
        EXPECT_FALSE(closed);
        EXPECT_EQ(got, (std::vector<int>{100, 3, 4, 200, 5}));

        asio::co_spawn(
            ex,
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                co_await sleep_for(10ms);
                tx.send(6);
            },  // and gone
            asio::detached);
        auto last = co_await rx.recv();
        EXPECT_EQ(last, std::optional<int>(6));
        auto end = co_await rx.recv();
        EXPECT_EQ(end, std::nullopt);
    });
}

TEST(Lagging, WhatTheReaderTookOrSkippedIsLetGoAndAGoneReaderRefusesMore) {
    asio::io_context io;
    auto [tx, rx] = make_lagging<std::shared_ptr<int>>(io.get_executor(), 1);
    // The use count serves as a probe: 1 means that only this variable holds the value and the
    // stream has kept no copy.
    auto first = std::make_shared<int>(1);
    tx.send(first);
    tx.send(std::make_shared<int>(2));
    EXPECT_EQ(first.use_count(), 1) << "skipped: let go at once";
    bool closed = false;
    auto second = rx.try_recv(closed);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second).use_count(), 1) << "taken: held by the reader only";
    auto third = std::make_shared<int>(3);
    tx.send(third);
    { auto gone = std::move(rx); }
    EXPECT_EQ(third.use_count(), 1) << "the reader's items go with it";
    EXPECT_FALSE(tx.send(std::make_shared<int>(4)));
}

TEST(AsyncMutex, HandsTheLockOverInTurn) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto m = std::make_shared<AsyncMutex>(ex);
        auto order = std::make_shared<std::vector<int>>();
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto [done_tx, done_rx] = make_queue<int>(ex, kUnbounded);
        // Taken here first, so that all three tasks have to queue up behind the test.
        co_await m->lock();
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                ex,
                [m, order, inside, i, tx = done_tx]() mutable -> asio::awaitable<void> {
                    // Locking is a separate step because a constructor cannot co_await. There is
                    // no unlock call in this task; the next one gets its turn when the guard goes
                    // out of scope.
                    co_await m->lock();
                    AsyncLockGuard held(*m);
                    EXPECT_EQ(++*inside, 1) << "one holder at a time";
                    // A plain vector without a lock of its own: tasks append only while they hold
                    // m.
                    order->push_back(i);
                    co_await sleep_for(5ms);  // held across a wait
                    // Runs before the guard is destroyed, so the next holder counts up from 0.
                    --*inside;
                    (void)tx.try_send(i);
                },
                asio::detached);
            co_await sleep_for(10ms);  // each waits before the next comes
        }
        // Drops the test's own sender, leaving the copies in the tasks; the counting loop below
        // ends only when recv comes back empty.
        done_tx = Sender<int>();
        EXPECT_TRUE(order->empty()) << "nobody gets it while it is held";
        m->unlock();
        int finished = 0;
        while (auto v = co_await done_rx.recv()) ++finished;
        EXPECT_EQ(finished, 3);
        EXPECT_EQ(*order, (std::vector<int>{0, 1, 2})) << "first come, first served";
    });
}
