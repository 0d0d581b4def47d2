/*
 * Loads and saves the event log's snapshot through the JSON file helpers, and starts the debounced
 * writer whose sender and end signal form the returned handle.
 */
#include "store/event_store.hpp"

#include "store/debounce.hpp"
#include "store/json_file.hpp"

namespace vornish::daemon {

Result<EventLogState> JsonEventStore::load() {
    return json_file::load<EventLogState>(path_);
}

Result<void> JsonEventStore::save(const EventLogState& state) {
    return json_file::save(path_, state);
}

namespace event_store {
EventPersister spawn(boost::asio::any_io_executor ex, std::shared_ptr<EventStore> store,
                     std::chrono::milliseconds debounce) {
    // Up to kPersistQueue (64) snapshots can wait here while a save is slow.
    auto started = debounce::spawn<EventLogState, EventStore>(std::move(ex), std::move(store),
                                                              debounce, kPersistQueue);
    return EventPersister{std::move(started.tx), std::move(started.ended)};
}
}  // namespace event_store

}  // namespace vornish::daemon
