/*
 * Starts the debounced writer and wraps its sender and end signal in a handle.
 */
#include "store/persister.hpp"

#include "store/debounce.hpp"

namespace vornish::daemon {

template <class S>
Persister<S> Persister<S>::spawn(boost::asio::any_io_executor ex, std::shared_ptr<Store<S>> store,
                                 std::chrono::milliseconds debounce) {
    auto started =
        debounce::spawn<S, Store<S>>(std::move(ex), std::move(store), debounce, kPersistQueue);
    return Persister{std::move(started.tx), std::move(started.ended)};
}

// These match the header's extern declarations; another snapshot type needs both.
template class Persister<PersistState>;
template class Persister<EventLogState>;

}  // namespace vornish::daemon
