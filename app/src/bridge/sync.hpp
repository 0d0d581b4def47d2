// The two waiting primitives the bridge needs beyond the queue: an
// asynchronous lock (held across connection attempts, so it must not block a
// thread) and a one-shot reply slot that wakes its waiter when it is filled,
// discarded or its deadline passes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "channel.hpp"
#include "vornish/proto/message.hpp"

namespace vornish::app {

namespace asio = boost::asio;
using daemon::Clock;
using daemon::Signal;

// FIFO lock for coroutines; unlock hands the lock straight to the next waiter.
class AsyncMutex {
public:
    explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    asio::awaitable<void> lock() {
        std::shared_ptr<Signal> mine;
        {
            std::lock_guard lk(m_);
            if (!locked_) {
                locked_ = true;
                co_return;
            }
            mine = std::make_shared<Signal>(ex_);
            waiters_.push_back(mine);
        }
        co_await mine->wait();  // woken only by a hand-over: the lock is ours
    }

    void unlock() {
        std::shared_ptr<Signal> next;
        {
            std::lock_guard lk(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->notify();
    }

private:
    asio::any_io_executor ex_;
    std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Signal>> waiters_;
};

// Releases an AsyncMutex at scope end.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
    ~AsyncLockGuard() { m_->unlock(); }
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

private:
    AsyncMutex* m_;
};

// Filled at most once by the reader, or discarded by a reconnect.
class ReplySlot {
public:
    enum class Outcome { Reply, Dropped, TimedOut };

    explicit ReplySlot(asio::any_io_executor ex) : signal_(std::make_shared<Signal>(std::move(ex))) {}

    // False when the slot was already filled or discarded.
    bool fill(proto::Envelope env) {
        {
            std::lock_guard lk(m_);
            if (done_) return false;
            value_ = std::move(env);
            done_ = true;
        }
        signal_->notify();
        return true;
    }
    void discard() {
        {
            std::lock_guard lk(m_);
            if (done_) return;
            done_ = true;
        }
        signal_->notify();
    }

    asio::awaitable<Outcome> wait(Clock::time_point deadline) {
        for (;;) {
            {
                std::lock_guard lk(m_);
                if (done_) co_return value_ ? Outcome::Reply : Outcome::Dropped;
            }
            std::optional<Clock::time_point> until = deadline;
            auto waiting = signal_->wait(until);
            bool woken = co_await std::move(waiting);
            if (!woken) {
                std::lock_guard lk(m_);
                if (done_) co_return value_ ? Outcome::Reply : Outcome::Dropped;
                co_return Outcome::TimedOut;
            }
        }
    }

    proto::Envelope take() {
        std::lock_guard lk(m_);
        return std::move(*value_);
    }

private:
    std::shared_ptr<Signal> signal_;
    std::mutex m_;
    bool done_ = false;
    std::optional<proto::Envelope> value_;
};

}  // namespace vornish::app
