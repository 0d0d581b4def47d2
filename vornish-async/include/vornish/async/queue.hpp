#pragma once
// A queue with many senders and one receiver, bounded or not. Closing is
// exact: the receiver sees every item sent before the last sender went away,
// and a sender learns at once when the receiver is gone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vornish/async/signal.hpp"

namespace vornish::async {

enum class TrySend : std::uint8_t { Sent, Full, Closed };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct QueueState {
    QueueState(std::size_t c, std::size_t resume, asio::any_io_executor ex)
        : cap(c), resume_at(resume), recv_signal(std::make_shared<Signal>(ex)), ex(std::move(ex)) {}

    std::mutex m;
    std::deque<T> items;
    std::size_t cap;
    std::size_t resume_at;  // a waiting sender is woken once no more than this is queued
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Signal>
        recv_signal;  // an item came, the last sender left or the receiver closed
    std::deque<std::shared_ptr<Signal>> send_waiters;
    asio::any_io_executor ex;

    void wake_one_sender_locked(std::vector<std::shared_ptr<Signal>>& out) {
        if (!send_waiters.empty()) {
            out.push_back(std::move(send_waiters.front()));
            send_waiters.pop_front();
        }
    }
    static void fire(std::vector<std::shared_ptr<Signal>>& sigs) {
        for (auto& s : sigs) s->notify();
    }
};

}  // namespace detail

template <class T>
class Receiver;

// A sender of a queue; copies share the queue. The last copy released closes
// the queue for the receiver once it has taken what is left.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            release();
            s_ = o.s_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return s_ != nullptr; }

    // Waits for room; false when the receiver is gone (the value is dropped).
    asio::awaitable<bool> send(T v) {
        if (!s_) co_return false;
        std::shared_ptr<Signal> mine;
        for (;;) {
            std::shared_ptr<Signal> wake;
            {
                std::lock_guard lk(s_->m);
                if (!s_->receiver_alive) co_return false;
                if (s_->items.size() < s_->cap) {
                    s_->items.push_back(std::move(v));
                    wake = s_->recv_signal;
                } else {
                    if (!mine) mine = std::make_shared<Signal>(s_->ex);
                    s_->send_waiters.push_back(mine);
                }
            }
            if (wake) {
                wake->notify();
                co_return true;
            }
            co_await mine->wait();
        }
    }

    // Whether its receiver has taken everything queued so far.
    bool taken() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m);
        return s_->items.empty();
    }

    // Never waits.
    TrySend try_send(T v) {
        if (!s_) return TrySend::Closed;
        std::shared_ptr<Signal> wake;
        {
            std::lock_guard lk(s_->m);
            if (!s_->receiver_alive) return TrySend::Closed;
            if (s_->items.size() >= s_->cap) return TrySend::Full;
            s_->items.push_back(std::move(v));
            wake = s_->recv_signal;
        }
        wake->notify();
        return TrySend::Sent;
    }

    // Never waits, and never drops `v` while the receiver is there: in a full
    // queue it takes the place of the newest item. For items that each
    // supersede those sent before them, whose receiver needs only the last.
    TrySend try_send_superseding(T v) {
        if (!s_) return TrySend::Closed;
        std::shared_ptr<Signal> wake;
        {
            std::lock_guard lk(s_->m);
            if (!s_->receiver_alive) return TrySend::Closed;
            if (!s_->items.empty() && s_->items.size() >= s_->cap)
                s_->items.back() = std::move(v);
            else
                s_->items.push_back(std::move(v));
            wake = s_->recv_signal;
        }
        wake->notify();
        return TrySend::Sent;
    }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(asio::any_io_executor, std::size_t,
                                                        std::size_t);
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }

    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        ++s_->senders;
    }
    void release() {
        if (!s_) return;
        std::shared_ptr<Signal> wake;
        {
            std::lock_guard lk(s_->m);
            if (--s_->senders == 0) wake = s_->recv_signal;
        }
        if (wake) wake->notify();
        s_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> s_;
};

// The one receiver of a queue. Releasing it (or close()) makes every send fail
// and drops what is still queued.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return s_ != nullptr; }

    // The next item; none once every sender is gone and the queue is empty, or
    // once the receiver is closed (also by another task of the same strand
    // while this one waits).
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            bool closed = false;
            if (auto v = try_recv(closed)) co_return v;
            if (closed) co_return std::nullopt;
            co_await s_->recv_signal->wait();
        }
    }

    // Whether nothing is queued now (a sender may add at once).
    bool empty() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m);
        return s_->items.empty();
    }

    // Takes an item if one is there; `closed` tells an empty queue that will
    // stay empty from one that may still fill.
    std::optional<T> try_recv(bool& closed) {
        closed = false;
        if (!s_) {
            closed = true;
            return std::nullopt;
        }
        std::vector<std::shared_ptr<Signal>> wake;
        std::optional<T> out;
        {
            std::lock_guard lk(s_->m);
            if (!s_->items.empty()) {
                out = std::move(s_->items.front());
                s_->items.pop_front();
                if (s_->items.size() <= s_->resume_at) s_->wake_one_sender_locked(wake);
            } else if (s_->senders == 0) {
                closed = true;
            }
        }
        detail::QueueState<T>::fire(wake);
        return out;
    }

    // Waits until there is something to take (an item, or the end), at most
    // until `deadline`: false when the deadline passed first.
    asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline) {
        for (;;) {
            if (!s_) co_return true;
            {
                std::lock_guard lk(s_->m);
                if (!s_->items.empty() || s_->senders == 0) co_return true;
            }
            const bool woken = co_await s_->recv_signal->wait(deadline);
            if (!woken) co_return false;
        }
    }

    // Hands back what was still queued, for a receiver that must answer it.
    std::deque<T> close() {
        std::deque<T> dropped;
        if (!s_) return dropped;
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lk(s_->m);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
            for (auto& w : s_->send_waiters) wake.push_back(std::move(w));
            s_->send_waiters.clear();
            wake.push_back(s_->recv_signal);  // a recv waiting on this strand ends
        }
        s_.reset();
        detail::QueueState<T>::fire(wake);
        return dropped;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(asio::any_io_executor, std::size_t,
                                                        std::size_t);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

    std::shared_ptr<detail::QueueState<T>> s_;
};

// A queue of `capacity` items (kUnbounded for no limit). A sender waiting for
// room resumes once at most `resume_at` items are left: a fast producer on
// another thread is then woken once per several items, not for each one.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(asio::any_io_executor ex, std::size_t capacity,
                                             std::size_t resume_at) {
    auto s = std::make_shared<detail::QueueState<T>>(capacity, std::min(resume_at, capacity - 1),
                                                     std::move(ex));
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(asio::any_io_executor ex, std::size_t capacity) {
    return make_queue<T>(std::move(ex), capacity, capacity - 1);
}

}  // namespace vornish::async
