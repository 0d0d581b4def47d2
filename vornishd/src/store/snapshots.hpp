#pragma once
// Interface: the two snapshots the daemon saves, with their JSON
// descriptors, and the store interfaces the debounced writers use.
//
//   struct PersistState  { uint32 version = 1; vector<Group> groups; vector<Workspace> workspaces; };
//   struct EventLogState { uint32 version = 1; uint64 next_id = 1; vector<EventRecord> records; };
//
//   proto::to_pretty(state)                        -> the file form
//   proto::from_text<PersistState>(text)           -> Decoded<PersistState> (Setting::Text)
//   proto::from_text<EventLogState>(text)          -> Decoded<EventLogState>
//
//   class StateStore { virtual Result<PersistState>  load(); virtual Result<void> save(const PersistState&); };
//   class EventStore { virtual Result<EventLogState> load(); virtual Result<void> save(const EventLogState&); };
//   (JSON implementations: JsonStateStore in state_store.hpp, JsonEventStore in event_store.hpp)
//
// Reading rules: "version" required (not interpreted), "groups"/"workspaces"
// and "records" may be absent (empty); "next_id" is required.
#include <cstdint>
#include <vector>

#include "error.hpp"
#include "vornish/proto/wire.hpp"

namespace vornish::daemon {

// The state file's snapshot, produced by Registry::persist_state.
struct PersistState {
    std::uint32_t version = 1;
    std::vector<proto::Group> groups;
    std::vector<proto::Workspace> workspaces;
    bool operator==(const PersistState&) const = default;
};

// The event file's snapshot, produced by EventLog::snapshot. The default value
// is the default snapshot (version 1, next_id 1, no records).
struct EventLogState {
    std::uint32_t version = 1;
    std::uint64_t next_id = 1;
    std::vector<proto::EventRecord> records;  // oldest first
    bool operator==(const EventLogState&) const = default;
};

// The store interfaces: load, save.
class StateStore {
public:
    virtual ~StateStore() = default;
    virtual Result<PersistState> load() = 0;
    virtual Result<void> save(const PersistState& state) = 0;
};

class EventStore {
public:
    virtual ~EventStore() = default;
    virtual Result<EventLogState> load() = 0;
    virtual Result<void> save(const EventLogState& state) = 0;
};

}  // namespace vornish::daemon

namespace vornish::proto::json {

template <>
struct RecordInfo<daemon::PersistState> {
    using T = daemon::PersistState;
    static constexpr std::string_view name = "struct PersistState";
    static constexpr auto fields =
        std::make_tuple(field("version", &T::version), field("groups", &T::groups, P::Defaulted),
                        field("workspaces", &T::workspaces, P::Defaulted));
};

template <>
struct RecordInfo<daemon::EventLogState> {
    using T = daemon::EventLogState;
    static constexpr std::string_view name = "struct EventLogState";
    static constexpr auto fields =
        std::make_tuple(field("version", &T::version), field("next_id", &T::next_id),
                        field("records", &T::records, P::Defaulted));
};

}  // namespace vornish::proto::json
