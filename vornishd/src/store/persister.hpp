#pragma once
// Persister, the debounced writer handle of one snapshot file
// (StatePersister for the state, EventPersister for the event log).
//
// The writer task keeps the newest snapshot and saves it through the store
// once no new one has come for the debounce period; a failed save is tried
// again a period later. Destroying (or closing) the last copy of a handle
// saves a pending snapshot at once and ends the task. A default-constructed
// Persister is a valid handle that drops every snapshot.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "store/snapshots.hpp"
#include "vornish/async/queue.hpp"
#include "vornish/async/signal.hpp"

namespace vornish::daemon {

using async::Sender;
using async::Signal;

inline constexpr std::size_t kPersistQueue = 64;
inline constexpr std::chrono::milliseconds kPersistDebounce{500};

template <class S>
class Persister {
public:
    Persister() = default;
    explicit Persister(Sender<S> tx, std::shared_ptr<Signal> ended = nullptr)
        : tx_(std::move(tx)), ended_(std::move(ended)) {}

    // Starts the file's writer on the runtime and returns its handle.
    // Start-up passes the file's store and kPersistDebounce.
    static Persister spawn(boost::asio::any_io_executor ex, std::shared_ptr<Store<S>> store,
                           std::chrono::milliseconds debounce = kPersistDebounce);

    // Hands over a complete snapshot without waiting. While a slow save keeps
    // the writer's queue full, the snapshot replaces the newest one queued, so
    // the last change always reaches the file; it is dropped only when the
    // writer is gone.
    void mark_dirty(S snapshot) { (void)tx_.try_send_superseding(std::move(snapshot)); }

    // Lets go of the writer, which then saves what is pending at once and
    // ends; the signal fires when it has (none for a handle without a writer).
    // Later snapshots are dropped.
    std::shared_ptr<Signal> close() {
        tx_ = Sender<S>();
        return std::move(ended_);
    }

private:
    Sender<S> tx_;
    std::shared_ptr<Signal> ended_;
};

// Made once, in persister.cpp.
extern template class Persister<PersistState>;
extern template class Persister<EventLogState>;

using StatePersister = Persister<PersistState>;
using EventPersister = Persister<EventLogState>;

}  // namespace vornish::daemon
