#pragma once
// Interface: Persister, the state file's debounced writer handle.
//
//   persist::spawn(executor, std::shared_ptr<StateStore>, debounce) -> Persister
//   void Persister::mark_dirty(PersistState snapshot);   // never waits, never fails
//
// STAND-IN: this version accepts every snapshot and writes nothing; the next
// piece of work replaces the bodies (queue of 64, writer task, 500 ms trailing
// debounce) behind this same interface. A default-constructed Persister is a
// valid handle that drops every snapshot.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "persist_state.hpp"

namespace vornish::daemon {

inline constexpr std::size_t kPersistQueue = 64;
inline constexpr std::chrono::milliseconds kPersistDebounce{500};

class Persister {
public:
    Persister() = default;

    // Hands over a complete snapshot without waiting; a snapshot that does not
    // fit into the writer's queue is dropped silently.
    void mark_dirty(PersistState snapshot);

    // How many snapshots were handed over (stand-in bookkeeping, for tests).
    std::uint64_t marks() const { return marks_ ? *marks_ : 0; }

private:
    std::shared_ptr<std::uint64_t> marks_ = std::make_shared<std::uint64_t>(0);
};

namespace persist {
// Starts the state writer on the runtime and returns its handle. Start-up
// passes the state file's store and kPersistDebounce.
Persister spawn(boost::asio::any_io_executor ex, std::shared_ptr<StateStore> store,
                std::chrono::milliseconds debounce = kPersistDebounce);
}  // namespace persist

}  // namespace vornish::daemon
