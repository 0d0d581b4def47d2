#pragma once
// A stream from one writer to one reader that the writer never waits on. It
// stays bounded by letting go of what a reader that falls behind would read
// last: once more than `capacity` items sent as lossy wait, the oldest of
// them goes. Items sent as kept always arrive. Either way the reader takes
// items in the order they were sent, then the end once the writer is gone.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vornish/async/signal.hpp"

namespace vornish::async {

namespace detail {
template <class T>
struct LaggingState {
    LaggingState(std::size_t c, asio::any_io_executor ex)
        : cap(c), signal(std::make_shared<Signal>(std::move(ex))) {}

    struct Item {
        T value;
        bool lossy;
    };
    std::mutex m;
    std::deque<Item> items;
    std::size_t lossy = 0;  // how many of `items` are lossy
    std::size_t cap;
    bool writer_alive = true;
    bool reader_alive = true;
    std::shared_ptr<Signal> signal;  // the reader's
};
}  // namespace detail

template <class T>
class LaggingWriter {
public:
    LaggingWriter() = default;
    explicit LaggingWriter(std::shared_ptr<detail::LaggingState<T>> s) : s_(std::move(s)) {}
    LaggingWriter(LaggingWriter&&) noexcept = default;
    LaggingWriter& operator=(LaggingWriter&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
            let_go_ = o.let_go_;
        }
        return *this;
    }
    ~LaggingWriter() { close(); }

    // Never waits; false (and the value dropped) when the reader is gone.
    bool send(T v, bool lossy = true) {
        if (!s_) return false;
        std::optional<T> dropped;  // released outside the lock
        {
            std::lock_guard lk(s_->m);
            if (!s_->reader_alive) return false;
            s_->items.push_back({std::move(v), lossy});
            if (lossy && ++s_->lossy > s_->cap) {
                auto oldest = std::find_if(s_->items.begin(), s_->items.end(),
                                           [](const auto& item) { return item.lossy; });
                dropped.emplace(std::move(oldest->value));
                s_->items.erase(oldest);
                --s_->lossy;
                ++let_go_;
            }
        }
        s_->signal->notify();
        return true;
    }

    // How many items this writer's sends have let go so far.
    std::size_t let_go() const { return let_go_; }

    // The reader takes what is left, then the end.
    void close() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->m);
            s_->writer_alive = false;
        }
        s_->signal->notify();
        s_.reset();
    }

private:
    std::shared_ptr<detail::LaggingState<T>> s_;
    std::size_t let_go_ = 0;
};

template <class T>
class LaggingReader {
public:
    LaggingReader() = default;
    explicit LaggingReader(std::shared_ptr<detail::LaggingState<T>> s) : s_(std::move(s)) {}
    LaggingReader(LaggingReader&&) noexcept = default;
    LaggingReader& operator=(LaggingReader&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~LaggingReader() { close(); }

    explicit operator bool() const { return s_ != nullptr; }

    // The next item; none once the writer is gone and everything has been taken.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            bool closed = false;
            if (auto v = try_recv(closed)) co_return v;
            if (closed) co_return std::nullopt;
            co_await s_->signal->wait();
        }
    }

    // Takes an item if one is there; `closed` tells an empty stream that will
    // stay empty from one that may still fill.
    std::optional<T> try_recv(bool& closed) {
        closed = false;
        if (!s_) {
            closed = true;
            return std::nullopt;
        }
        std::lock_guard lk(s_->m);
        if (s_->items.empty()) {
            closed = !s_->writer_alive;
            return std::nullopt;
        }
        auto& front = s_->items.front();
        if (front.lossy) --s_->lossy;
        std::optional<T> v(std::move(front.value));
        s_->items.pop_front();
        return v;
    }

    // Every later send fails; what waits is let go.
    void close() {
        if (!s_) return;
        std::deque<typename detail::LaggingState<T>::Item> dropped;
        {
            std::lock_guard lk(s_->m);
            s_->reader_alive = false;
            dropped.swap(s_->items);
            s_->lossy = 0;
        }
        s_.reset();
    }

private:
    std::shared_ptr<detail::LaggingState<T>> s_;
};

// A stream holding at most `capacity` lossy items.
template <class T>
std::pair<LaggingWriter<T>, LaggingReader<T>> make_lagging(asio::any_io_executor ex,
                                                           std::size_t capacity) {
    auto s = std::make_shared<detail::LaggingState<T>>(capacity, std::move(ex));
    return {LaggingWriter<T>(s), LaggingReader<T>(s)};
}

}  // namespace vornish::async
