#pragma once
// The debounced writer task shared by the state and event files: it keeps the
// newest snapshot and saves it once the snapshots have paused for the period.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "vornish/async/queue.hpp"
#include "vornish/async/signal.hpp"

namespace vornish::daemon::debounce {

namespace asio = boost::asio;
using async::Clock;
using async::Receiver;
using async::Sender;
using async::Signal;

// Trailing debounce without a maximum delay. When every sender is gone the
// pending snapshot is saved at once and the task ends. A snapshot whose save
// failed (a full disk) stays pending and is tried again a period later, so it
// reaches the file once there is room even if nothing changes any more; a
// newer snapshot takes its place as usual.
template <class Snapshot, class Store>
asio::awaitable<void> writer(Receiver<Snapshot> rx, std::shared_ptr<Store> store,
                             std::chrono::milliseconds period) {
    std::optional<Snapshot> pending;
    std::optional<Clock::time_point> deadline;
    auto save = [&] {
        if (!pending) return;
        bool saved = false;
        try {
            saved = static_cast<bool>(store->save(*pending));
        } catch (...) {
        }
        if (saved) {
            pending.reset();
            deadline.reset();
        } else {
            deadline = Clock::now() + period;
        }
    };
    for (;;) {
        bool closed = false;
        std::optional<Snapshot> next = rx.try_recv(closed);
        if (next) {
            pending = std::move(next);
            deadline = Clock::now() + period;
            continue;
        }
        if (closed) {
            save();
            co_return;
        }
        if (deadline && Clock::now() >= *deadline) {
            save();
            continue;
        }
        // Woken by an arrival, the last sender leaving, or the deadline.
        bool woken = co_await rx.wait(deadline);
        (void)woken;
    }
}

// A running writer: its queue, and the signal it fires once it has ended.
template <class Snapshot>
struct Started {
    Sender<Snapshot> tx;
    std::shared_ptr<Signal> ended;
};

// Makes the queue and starts the writer on a strand of `ex`.
template <class Snapshot, class Store>
Started<Snapshot> spawn(asio::any_io_executor ex, std::shared_ptr<Store> store,
                        std::chrono::milliseconds period, std::size_t capacity) {
    auto [tx, rx] = async::make_queue<Snapshot>(ex, capacity);
    auto ended = std::make_shared<Signal>(ex);
    asio::co_spawn(asio::make_strand(ex),
                   writer<Snapshot, Store>(std::move(rx), std::move(store), period),
                   [ended](std::exception_ptr) { ended->notify(); });
    return {std::move(tx), std::move(ended)};
}

}  // namespace vornish::daemon::debounce
