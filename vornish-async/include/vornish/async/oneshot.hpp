#pragma once
// A slot for one value from one sender to one receiver. The receiver learns
// when the sender went away without sending; the sender learns when nobody
// waits for its value any more.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vornish/async/signal.hpp"

namespace vornish::async {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex m;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<Signal> signal;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // False (and the value dropped) when the receiver is gone.
    bool send(T v) {
        if (!s_) return false;
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(s_->m);
            if (!s_->receiver_alive) return false;
            s_->value = std::move(v);
            sig = s_->signal;
        }
        sig->notify();
        s_.reset();  // sent: the receiver no longer waits for a drop
        return true;
    }

    // True once the receiver is gone (or the value was sent): nothing this
    // sender does can reach anybody.
    bool abandoned() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m);
        return !s_->receiver_alive;
    }

private:
    void drop() {
        if (!s_) return;
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(s_->m);
            s_->sender_alive = false;
            sig = s_->signal;
        }
        sig->notify();
        s_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            leave();
            s_ = std::move(o.s_);
            timed_out_ = o.timed_out_;
        }
        return *this;
    }
    ~OneshotReceiver() { leave(); }

    // The value; none when the sender went away without sending, or when
    // `deadline` passed first (timed_out() then says so). A value that came
    // by the time the deadline is noticed is still taken.
    asio::awaitable<std::optional<T>> recv(
        std::optional<Clock::time_point> deadline = std::nullopt) {
        timed_out_ = false;
        for (;;) {
            bool ended = false;
            if (auto v = take(ended)) co_return v;
            if (ended) co_return std::nullopt;
            const bool woken = co_await s_->signal->wait(deadline);
            if (!woken) {
                auto v = take(ended);
                timed_out_ = !v && !ended;
                co_return v;
            }
        }
    }

    // The last recv gave up at its deadline.
    bool timed_out() const { return timed_out_; }

private:
    std::optional<T> take(bool& ended) {
        std::lock_guard lk(s_->m);
        if (s_->value) {
            std::optional<T> v = std::move(s_->value);
            s_->value.reset();
            s_->sender_alive = false;
            return v;
        }
        ended = !s_->sender_alive;
        return std::nullopt;
    }

    void leave() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        s_->receiver_alive = false;
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
    bool timed_out_ = false;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
    auto s = std::make_shared<detail::OneshotState<T>>();
    s->signal = std::make_shared<Signal>(std::move(ex));
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vornish::async
