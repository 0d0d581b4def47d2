// The daemon's channels on a multi-threaded io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>

#include "channel.hpp"

using namespace vornish::daemon;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to completion on a pool of four threads.
template <class F>
void run_pool(F&& body) {
    asio::thread_pool pool(4);
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    asio::co_spawn(pool, body(pool.get_executor()), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    // Waits for the detached coroutines too, since they count as outstanding work of the pool.
    // failure can be a plain variable because it is read only after the threads have ended;
    // rethrowing it lets GoogleTest report it on the test's own thread.
    pool.join();
    ASSERT_TRUE(done);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TEST(Queue, KeepsOrderAcrossManySendersAndDrainsBeforeClosing) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Four slots can't hold the 6000 items, so the senders depend on the receiver making room.
        auto [tx, rx] = make_queue<int>(ex, 4);
        constexpr int kPerSender = 2000;
        for (int s = 0; s < 3; ++s) {
            // co_spawn keeps the lambda alive as long as its coroutine, so the captured copy of tx
            // goes away when that sender has finished. Once the last copy is gone and the queue is
            // empty, recv() gives no value and the loop below ends.
            asio::co_spawn(
                ex,
                [tx = tx, s]() mutable -> asio::awaitable<void> {
                    for (int i = 0; i < kPerSender; ++i) co_await tx.send(s * kPerSender + i);
                },
                asio::detached);
        }
        tx = {};  // only the three senders remain
        std::vector<int> last(3, -1);
        int count = 0;
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            // The value carries its sender: 4001 / 2000 is sender 2, item 1. Starting last at -1
            // lets item 0 of sender 0 pass the check.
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
    // Items 2 and 3 fill the queue again, yet the answer after close() is Closed and not Full.
    EXPECT_EQ(tx.try_send(4), TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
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
        // Gives the sender time to reach its wait, so that close() meets a suspended send().
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        rx.close();
        auto ok = co_await done_rx.recv();
        EXPECT_TRUE(ok.has_value());
        EXPECT_FALSE(*ok);
    });
}

TEST(Queue, WaitingSenderResumesOnlyOnceTheQueueHasDrainedToItsMark) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Four slots and a mark of 1. Taking 0 and 1 leaves two items, so the sender keeps waiting
        // though there is room; taking 2 leaves one, and 4 can go in.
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
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_FALSE(sent->load()) << "two items left: above the mark";
        for (int i = 2; i <= 4; ++i) {
            auto v = co_await rx.recv();  // below the mark the sender resumes; nothing is lost
            EXPECT_EQ(v, i);
        }
    });
}

TEST(Queue, ObserverWakesOneTaskWaitingOnTwoQueues) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [atx, arx] = make_queue<int>(ex, 8);
        auto [btx, brx] = make_queue<int>(ex, 8);
        auto sig = std::make_shared<Signal>(ex);
        arx.observe(sig);
        brx.observe(sig);
        // Both senders are moved in, so the end of this coroutine closes both queues and the loop
        // below can finish.
        asio::co_spawn(
            ex,
            [atx = std::move(atx), btx = std::move(btx)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < 50; ++i) {
                    co_await atx.send(i);
                    co_await btx.send(100 + i);
                }
            },
            asio::detached);
        int got = 0;
        bool a_closed = false, b_closed = false;
        while (!(a_closed && b_closed)) {
            bool progress = false;
            if (auto v = arx.try_recv(a_closed)) progress = true, ++got;
            if (auto v = brx.try_recv(b_closed)) progress = true, ++got;
            // Sleeps only after both queues gave nothing. An item that arrives between the last
            // try_recv() and this wait isn't missed, because Signal keeps an early notify. The
            // closed flags are tested again because this pass may have set them, and then there is
            // nothing left to wait for.
            if (!progress && !(a_closed && b_closed)) co_await sig->wait(Clock::now() + 2s);
        }
        EXPECT_EQ(got, 100);
    });
}

TEST(Signal, DeadlineAndEarlyNotify) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto sig = std::make_shared<Signal>(ex);
        bool timed = co_await sig->wait(Clock::now() + 10ms);
        EXPECT_FALSE(timed);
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
        bool woken = co_await sig->wait(Clock::now() + 10s);
        EXPECT_TRUE(woken);
    });
}

TEST(Oneshot, ValueOrDroppedSender) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_oneshot<std::string>(ex);
        EXPECT_TRUE(tx.send("snapshot"));
        auto got = co_await rx.recv();
        EXPECT_EQ(got, std::optional<std::string>("snapshot"));
        // Moving the sender into a variable of an inner block destroys it there unused, which
        // recv() must report as no value rather than wait for ever.
        auto [tx2, rx2] = make_oneshot<std::string>(ex);
        { auto gone = std::move(tx2); }
        auto none = co_await rx2.recv();
        EXPECT_FALSE(none);
        auto [tx3, rx3] = make_oneshot<int>(ex);
        { auto gone = std::move(rx3); }
        EXPECT_FALSE(tx3.send(1));
    });
}

TEST(Broadcast, LaggingReceiverSkipsTheOldestAndSeesTheEnd) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Broadcast<int> b(4);
        b.send(-1);  // nobody listens: dropped
        auto r = b.subscribe(ex);
        for (int i = 0; i < 10; ++i) b.send(i);
        std::vector<int> got;
        bool closed = false;
        while (auto v = r.try_recv(closed)) got.push_back(*v);
        // Ten items into four slots: 0 to 5 were pushed out, and the receiver simply goes on at 6.
        EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9}));
        b.send(10);
        b.close();
        auto last = co_await r.recv();
        EXPECT_TRUE(last);
        // EXPECT_TRUE doesn't stop the test, and the fatal ASSERT macros can't be used here as
        // they contain a plain return, which a coroutine forbids. The pointer is therefore tested
        // before it is read.
        if (last) {
            EXPECT_EQ(*last, 10);
        }
        auto end = co_await r.recv();
        EXPECT_EQ(end, nullptr);
    });
}

TEST(Broadcast, ItemIsLetGoOnceEveryReceiverHasTakenIt) {
    run_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The limit is far above the two items sent, so none is pushed out for lack of room and
        // use_count() shows the effect of the receivers alone.
        Broadcast<int> b(1024);
        auto fast = b.subscribe(ex);
        std::optional<BroadcastReceiver<int>> slow(b.subscribe(ex));
        b.send(1);
        bool closed = false;
        auto a = fast.try_recv(closed);
        // a is one holder and the broadcast the other. Once slow takes the item the broadcast lets
        // go, and c becomes the second holder.
        EXPECT_EQ(a.use_count(), 2) << "the slow receiver has yet to take it";
        auto c = slow->try_recv(closed);
        EXPECT_EQ(a.use_count(), 2) << "held by the two takers only";
        c.reset();
        b.send(2);
        auto d = fast.try_recv(closed);
        EXPECT_EQ(d.use_count(), 2);
        slow.reset();  // the one receiver that had not taken it leaves
        EXPECT_EQ(d.use_count(), 1);
        // Nothing above awaits, so this is what makes the lambda a coroutine.
        co_return;
    });
}
