#pragma once
// Interface: Persister, the state file's debounced writer handle.
//
//   persist::spawn(executor, std::shared_ptr<StateStore>, debounce) -> Persister
//   void Persister::mark_dirty(PersistState snapshot);   // never waits, never fails
//   std::shared_ptr<Signal> Persister::close();          // fires once the writer has ended
//
// The writer task keeps the newest snapshot and saves it through the store
// once no new one has come for the debounce period; a failed save is tried
// again a period later. Destroying (or closing) the last Persister copy saves
// a pending snapshot at once and ends the task. A default-constructed
// Persister is a valid handle that drops every snapshot.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "persist_state.hpp"
#include "vornish/async/queue.hpp"
#include "vornish/async/signal.hpp"

namespace vornish::daemon {

using async::Sender;
using async::Signal;

inline constexpr std::size_t kPersistQueue = 64;
inline constexpr std::chrono::milliseconds kPersistDebounce{500};

class Persister {
public:
    Persister() = default;
    explicit Persister(Sender<PersistState> tx, std::shared_ptr<Signal> ended = nullptr)
        : tx_(std::move(tx)), ended_(std::move(ended)) {}

    // Hands over a complete snapshot without waiting; a snapshot that does not
    // fit into the writer's queue, or finds the writer gone, is dropped.
    void mark_dirty(PersistState snapshot) { (void)tx_.try_send(std::move(snapshot)); }

    // Lets go of the writer, which then saves what is pending at once and
    // ends; the signal fires when it has (none for a handle without a writer).
    // Later snapshots are dropped.
    std::shared_ptr<Signal> close() {
        tx_ = Sender<PersistState>();
        return std::move(ended_);
    }

private:
    Sender<PersistState> tx_;
    std::shared_ptr<Signal> ended_;
};

namespace persist {
// Starts the state writer on the runtime and returns its handle. Start-up
// passes the state file's store and kPersistDebounce.
Persister spawn(boost::asio::any_io_executor ex, std::shared_ptr<StateStore> store,
                std::chrono::milliseconds debounce = kPersistDebounce);
}  // namespace persist

}  // namespace vornish::daemon
