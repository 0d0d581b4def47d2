/*
 * Starts the debounced writer that saves PersistState snapshots through the given store, with
 * kPersistQueue as its queue size, and wraps it in a Persister.
 */
#include "persist.hpp"

#include "debounce.hpp"

namespace vornish::daemon::persist {

Persister spawn(boost::asio::any_io_executor ex, std::shared_ptr<StateStore> store,
                std::chrono::milliseconds debounce) {
    return Persister{
        debounce::spawn<PersistState, StateStore>(std::move(ex), std::move(store), debounce,
                                                  kPersistQueue)};
}

}  // namespace vornish::daemon::persist
