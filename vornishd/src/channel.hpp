#pragma once
// Small channels for coroutines on a multi-threaded io_context: a one-waiter
// signal, a bounded (or unbounded) queue with many senders and one receiver,
// a lagging broadcast and a one-shot slot. Closing is exact: a receiver sees
// every item sent before the last sender went away, and a sender learns at
// once when the receiver is gone.
#include <algorithm>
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
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace vornish::daemon {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// An auto-reset event with at most one waiter. notify() before wait() is kept.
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

enum class TrySend : std::uint8_t { Sent, Full, Closed };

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
    std::shared_ptr<Signal> recv_signal;
    std::shared_ptr<Signal> observer;  // also notified on every push and close
    std::deque<std::shared_ptr<Signal>> send_waiters;
    asio::any_io_executor ex;

    void wake_receiver_locked(std::vector<std::shared_ptr<Signal>>& out) {
        out.push_back(recv_signal);
        if (observer) out.push_back(observer);
    }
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
            std::vector<std::shared_ptr<Signal>> wake;
            {
                std::lock_guard lk(s_->m);
                if (!s_->receiver_alive) co_return false;
                if (s_->items.size() < s_->cap) {
                    s_->items.push_back(std::move(v));
                    s_->wake_receiver_locked(wake);
                } else {
                    if (!mine) mine = std::make_shared<Signal>(s_->ex);
                    s_->send_waiters.push_back(mine);
                }
            }
            if (!wake.empty()) {
                detail::QueueState<T>::fire(wake);
                co_return true;
            }
            co_await mine->wait();
        }
    }

    // Never waits.
    TrySend try_send(T v) {
        if (!s_) return TrySend::Closed;
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lk(s_->m);
            if (!s_->receiver_alive) return TrySend::Closed;
            if (s_->items.size() >= s_->cap) return TrySend::Full;
            s_->items.push_back(std::move(v));
            s_->wake_receiver_locked(wake);
        }
        detail::QueueState<T>::fire(wake);
        return TrySend::Sent;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m);
        return !s_->receiver_alive;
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
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lk(s_->m);
            if (--s_->senders == 0) s_->wake_receiver_locked(wake);
        }
        detail::QueueState<T>::fire(wake);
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

    // The next item; none once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            bool closed = false;
            if (auto v = try_recv(closed)) co_return v;
            if (closed) co_return std::nullopt;
            co_await s_->recv_signal->wait();
        }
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

    // Also notify `sig` whenever an item arrives or the last sender leaves, so
    // one task can wait on several sources.
    void observe(std::shared_ptr<Signal> sig) {
        std::lock_guard lk(s_->m);
        s_->observer = std::move(sig);
    }

    std::size_t size() const {
        std::lock_guard lk(s_->m);
        return s_->items.size();
    }

    void close() {
        if (!s_) return;
        std::vector<std::shared_ptr<Signal>> wake;
        std::deque<T> dropped;
        {
            std::lock_guard lk(s_->m);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
            for (auto& w : s_->send_waiters) wake.push_back(std::move(w));
            s_->send_waiters.clear();
        }
        detail::QueueState<T>::fire(wake);
        s_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(asio::any_io_executor, std::size_t,
                                                        std::size_t);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

    std::shared_ptr<detail::QueueState<T>> s_;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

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

// ---- one-shot -------------------------------------------------------------------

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
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        s_->receiver_alive = false;
    }

    // The value, or none when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                std::lock_guard lk(s_->m);
                if (s_->value) {
                    std::optional<T> v = std::move(s_->value);
                    s_->value.reset();
                    s_->sender_alive = false;
                    co_return v;
                }
                if (!s_->sender_alive) co_return std::nullopt;
            }
            co_await s_->signal->wait();
        }
    }

private:
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
    auto s = std::make_shared<detail::OneshotState<T>>();
    s->signal = std::make_shared<Signal>(std::move(ex));
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- broadcast ------------------------------------------------------------------------

namespace detail {
// A receiver's place in the stream; `next` is guarded by the state's mutex.
struct BroadcastSub {
    explicit BroadcastSub(std::shared_ptr<Signal> s, std::uint64_t n)
        : sig(std::move(s)), next(n) {}
    std::shared_ptr<Signal> sig;
    std::uint64_t next;
};

template <class T>
struct BroadcastState {
    std::mutex m;
    std::size_t cap;
    // Items some receiver has yet to take, at most `cap` of them: an item
    // every receiver has taken is let go at once.
    std::deque<std::shared_ptr<const T>> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next item sent
    bool closed = false;
    std::vector<std::weak_ptr<BroadcastSub>> receivers;

    // Drops the items behind the slowest receiver still there. Locked.
    void trim_locked() {
        std::uint64_t slowest = next_seq;
        std::erase_if(receivers, [&](const std::weak_ptr<BroadcastSub>& w) {
            auto sub = w.lock();
            if (!sub) return true;
            slowest = std::min(slowest, sub->next);
            return false;
        });
        std::uint64_t oldest = next_seq - ring.size();
        while (oldest < slowest && !ring.empty()) {
            ring.pop_front();
            ++oldest;
        }
    }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side; never waits. A receiver that falls more than `capacity`
// items behind skips the oldest ones.
template <class T>
class Broadcast {
public:
    Broadcast() = default;
    explicit Broadcast(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>()) {
        s_->cap = capacity;
    }
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Broadcast() { close(); }

    void send(T v) { send(std::make_shared<const T>(std::move(v))); }

    // The same with the item already shared, for a sender that wants it
    // back (through the deleter) once every receiver has let it go.
    void send(std::shared_ptr<const T> item) {
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lk(s_->m);
            bool any = false;
            for (auto& w : s_->receivers)
                if (auto sub = w.lock()) {
                    wake.push_back(sub->sig);
                    any = true;
                }
            // Without subscribers a batch is simply dropped.
            if (!any) {
                ++s_->next_seq;
                s_->ring.clear();
                return;
            }
            s_->ring.push_back(std::move(item));
            if (s_->ring.size() > s_->cap) s_->ring.pop_front();
            ++s_->next_seq;
        }
        for (auto& s : wake) s->notify();
    }

    BroadcastReceiver<T> subscribe(asio::any_io_executor ex);

    void close() {
        if (!s_) return;
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lk(s_->m);
            s_->closed = true;
            for (auto& w : s_->receivers)
                if (auto sub = w.lock()) wake.push_back(sub->sig);
        }
        for (auto& s : wake) s->notify();
        s_.reset();
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s,
                      std::shared_ptr<detail::BroadcastSub> sub)
        : s_(std::move(s)), sub_(std::move(sub)) {}
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            leave();
            s_ = std::move(o.s_);
            sub_ = std::move(o.sub_);
        }
        return *this;
    }
    ~BroadcastReceiver() { leave(); }

    explicit operator bool() const { return s_ != nullptr; }

    // The next item (skipping any that were overwritten), or none once the
    // sender is gone and everything sent has been taken.
    asio::awaitable<std::shared_ptr<const T>> recv() {
        for (;;) {
            bool closed = false;
            if (auto v = try_recv(closed)) co_return v;
            if (closed) co_return nullptr;
            co_await sub_->sig->wait();
        }
    }

    std::shared_ptr<const T> try_recv(bool& closed) {
        closed = false;
        std::lock_guard lk(s_->m);
        std::uint64_t oldest = s_->next_seq - s_->ring.size();
        std::uint64_t& next = sub_->next;
        if (next < oldest) next = oldest;  // lagged: the missed items are gone
        if (next < s_->next_seq) {
            auto v = s_->ring[static_cast<std::size_t>(next - oldest)];
            ++next;
            s_->trim_locked();
            return v;
        }
        closed = s_->closed;
        return nullptr;
    }

    // The sequence number of the next item sent that this receiver has not
    // taken (items are numbered from 0 in the order they were sent): right
    // after a take, one past the item taken.
    std::uint64_t position() const {
        std::lock_guard lk(s_->m);
        return sub_->next;
    }

private:
    // What only this receiver still held is let go with it.
    void leave() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        sub_.reset();
        s_->trim_locked();
    }

    std::shared_ptr<detail::BroadcastState<T>> s_;
    std::shared_ptr<detail::BroadcastSub> sub_;
};

template <class T>
BroadcastReceiver<T> Broadcast<T>::subscribe(asio::any_io_executor ex) {
    auto sig = std::make_shared<Signal>(std::move(ex));
    std::lock_guard lk(s_->m);
    auto sub = std::make_shared<detail::BroadcastSub>(std::move(sig), s_->next_seq);
    s_->receivers.push_back(sub);
    s_->trim_locked();  // also forgets receivers that have gone away
    return BroadcastReceiver<T>(s_, std::move(sub));
}

}  // namespace vornish::daemon
