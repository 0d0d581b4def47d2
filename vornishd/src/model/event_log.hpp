#pragma once
// EventLog, the agent event records, oldest first, at most `capacity`
// (1000) kept. Owned by the router task; no locks.
//
// next_id saturates at 2^64-1 instead of wrapping, and an id already held by
// a kept record is skipped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "store/snapshots.hpp"
#include "vornish/proto/event.hpp"

namespace vornish::daemon {

class EventLog {
public:
    static constexpr std::size_t kCapacity = 1000;

    EventLog() = default;

    // Builds the log from a loaded state: keeps its last `capacity` records,
    // next_id = max(state.next_id, largest kept id + 1), at least 1.
    static EventLog restore(EventLogState state, std::size_t capacity = kCapacity);

    // Gives the record the next id, puts it at the newest end, drops the oldest
    // beyond the capacity; returns a copy of the appended record.
    proto::EventRecord append(proto::EventRecord record);

    std::uint32_t unread_count() const;
    // Copies newest first; with a limit only the newest that many.
    std::vector<proto::EventRecord> recent(std::optional<std::uint32_t> limit = std::nullopt) const;
    // Marks matching unread records read; returns their ids, oldest first.
    std::vector<std::uint64_t> mark_read(const proto::MarkReadTarget& target);
    // mark_read for one surface's records (what `focus` does).
    std::vector<std::uint64_t> mark_surface_read(const proto::SurfaceId& surface_id);
    // Removes every record; next_id is unchanged.
    void clear();
    // Version 1, next_id and the records oldest first.
    EventLogState snapshot() const;

    std::uint64_t next_id() const { return next_id_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return records_.size(); }
    const std::deque<proto::EventRecord>& records() const { return records_; }

private:
    std::deque<proto::EventRecord> records_;  // oldest at the front
    std::uint64_t next_id_ = 1;
    std::size_t capacity_ = kCapacity;
};

}  // namespace vornish::daemon
