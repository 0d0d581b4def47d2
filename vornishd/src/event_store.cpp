// STAND-IN for the event file's writer and JsonEventStore:
// snapshots are accepted and nothing is read or written. The next piece of work
// replaces these bodies without changing event_store.hpp.
#include "event_store.hpp"

namespace vornish::daemon {

void EventPersister::mark_dirty(EventLogState snapshot) {
    (void)snapshot;
    if (marks_) ++*marks_;
}

Result<EventLogState> JsonEventStore::load() {
    return EventLogState{};
}

Result<void> JsonEventStore::save(const EventLogState& state) {
    (void)state;
    return Result<void>::success();
}

namespace event_store {
EventPersister spawn(boost::asio::any_io_executor ex, std::shared_ptr<EventStore> store,
                     std::chrono::milliseconds debounce) {
    (void)ex;
    (void)store;
    (void)debounce;
    return EventPersister{};
}
}  // namespace event_store

}  // namespace vornish::daemon
