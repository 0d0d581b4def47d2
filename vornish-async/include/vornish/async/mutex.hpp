#pragma once
// A lock for coroutines: waiting for it suspends the coroutine, never the
// thread, so it may be held across waits (a connection attempt).
#include <deque>
#include <memory>
#include <mutex>

#include "vornish/async/signal.hpp"

namespace vornish::async {

// First come, first served; unlock hands the lock straight to the next waiter.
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

}  // namespace vornish::async
