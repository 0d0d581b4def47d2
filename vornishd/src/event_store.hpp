#pragma once
// Interface: the event file's store and its debounced writer handle.
//
//   class JsonEventStore : EventStore { explicit JsonEventStore(std::filesystem::path); };
//   event_store::spawn(executor, std::shared_ptr<EventStore>, debounce) -> EventPersister
//   void EventPersister::mark_dirty(EventLogState snapshot);   // never waits, never fails
//   std::shared_ptr<Signal> EventPersister::close();           // fires once the writer has ended
//
// Same behaviour as the state file's Persister and JsonStateStore. A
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
    explicit EventPersister(Sender<EventLogState> tx, std::shared_ptr<Signal> ended = nullptr)
        : tx_(std::move(tx)), ended_(std::move(ended)) {}

    // Hands over a complete snapshot without waiting; a snapshot that does not
    // fit into the writer's queue, or finds the writer gone, is dropped.
    void mark_dirty(EventLogState snapshot) { (void)tx_.try_send(std::move(snapshot)); }

    // As Persister::close.
    std::shared_ptr<Signal> close() {
        tx_ = Sender<EventLogState>();
        return std::move(ended_);
    }

private:
    Sender<EventLogState> tx_;
    std::shared_ptr<Signal> ended_;
};

// The event file: no file gives the default snapshot (version 1, next_id 1,
// no records); a damaged or unreadable one is moved aside; saves are atomic.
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
