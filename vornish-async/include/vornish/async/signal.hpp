#pragma once
// The one waiting primitive the others are built on: an auto-reset event with
// at most one waiter, optionally with a deadline.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vornish::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// notify() before wait() is kept; several notifies before a wait count as one.
// Any thread may notify; the waiter resumes on its own executor.
class Signal : public std::enable_shared_from_this<Signal> {
public:
    explicit Signal(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void notify() {
        Waiter h;
        {
            std::lock_guard lk(m_);
            if (waiter_) {
                h = std::move(*waiter_);
                waiter_.reset();
                ++gen_;
                if (timer_) timer_->cancel();
            } else {
                flag_ = true;
            }
        }
        if (h.handler) complete(std::move(h), true);
    }

    // True when notified, false when the deadline passed first.
    asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
            [self = shared_from_this(), deadline](auto handler) {
                asio::any_io_executor ex = asio::get_associated_executor(handler, self->ex_);
                self->start_wait(Waiter{std::make_unique<asio::any_completion_handler<void(bool)>>(
                                            std::move(handler)),
                                        ex},
                                 deadline);
            },
            asio::use_awaitable);
    }

private:
    // A suspended coroutine and the executor it resumes on.
    // Held through a pointer: this Asio's any_completion_handler would wrap an
    // lvalue copy of itself instead of refusing it.
    struct Waiter {
        std::unique_ptr<asio::any_completion_handler<void(bool)>> handler;
        asio::any_io_executor ex;
    };

    void start_wait(Waiter h, std::optional<Clock::time_point> deadline) {
        std::unique_lock lk(m_);
        if (flag_) {
            flag_ = false;
            lk.unlock();
            complete(std::move(h), true);
            return;
        }
        if (deadline && *deadline <= Clock::now()) {
            lk.unlock();
            complete(std::move(h), false);
            return;
        }
        waiter_ = std::move(h);
        std::uint64_t gen = ++gen_;
        if (deadline) {
            if (!timer_) timer_.emplace(ex_);
            timer_->expires_at(*deadline);
            timer_->async_wait([self = shared_from_this(), gen](const boost::system::error_code&) {
                Waiter h2;
                {
                    std::lock_guard lk2(self->m_);
                    if (!self->waiter_ || self->gen_ != gen) return;
                    h2 = std::move(*self->waiter_);
                    self->waiter_.reset();
                    ++self->gen_;
                }
                complete(std::move(h2), false);
            });
        }
    }

    static void complete(Waiter w, bool v) {
        auto ex = w.ex;
        asio::post(ex, [h = std::move(w.handler), v]() mutable { std::move (*h)(v); });
    }

    asio::any_io_executor ex_;
    std::mutex m_;
    bool flag_ = false;
    std::uint64_t gen_ = 0;
    std::optional<Waiter> waiter_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace vornish::async
