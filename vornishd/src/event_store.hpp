#pragma once
// Interface: EventPersister, the event file's debounced writer handle.
//
//   event_store::spawn(executor, std::shared_ptr<EventStore>, debounce) -> EventPersister
//   void EventPersister::mark_dirty(EventLogState snapshot);   // never waits, never fails
//   class JsonEventStore : EventStore { explicit JsonEventStore(std::filesystem::path); };
//
// STAND-IN: this version accepts every snapshot and writes nothing; the next
// piece of work replaces the bodies (queue of 64, writer task, 500 ms trailing
// debounce, and JsonEventStore) behind this same interface. A
// default-constructed EventPersister is a valid handle that drops every snapshot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "persist.hpp"
#include "persist_state.hpp"

namespace vornish::daemon {

class EventPersister {
public:
    EventPersister() = default;

    // Hands over a complete snapshot without waiting; a snapshot that does not
    // fit into the writer's queue is dropped silently.
    void mark_dirty(EventLogState snapshot);

    // How many snapshots were handed over (stand-in bookkeeping, for tests).
    std::uint64_t marks() const { return marks_ ? *marks_ : 0; }

private:
    std::shared_ptr<std::uint64_t> marks_ = std::make_shared<std::uint64_t>(0);
};

// The event file's store. STAND-IN: load gives the default snapshot
// (version 1, next_id 1, no records), save writes nothing and succeeds.
class JsonEventStore final : public EventStore {
public:
    explicit JsonEventStore(std::filesystem::path path) : path_(std::move(path)) {}
    Result<EventLogState> load() override;
    Result<void> save(const EventLogState& state) override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

namespace event_store {
// Starts the event writer on the runtime and returns its handle. Start-up
// passes the event file's store and kPersistDebounce.
EventPersister spawn(boost::asio::any_io_executor ex, std::shared_ptr<EventStore> store,
                     std::chrono::milliseconds debounce = kPersistDebounce);
}  // namespace event_store

}  // namespace vornish::daemon
