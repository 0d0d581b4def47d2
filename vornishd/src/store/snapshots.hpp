#pragma once
// The two snapshots the daemon saves, with their JSON descriptors (the file
// form is proto::to_pretty, read back with proto::from_text in the Text
// setting), and the store interface the debounced writers save through
// (StateStore, EventStore; the JSON file form is JsonStore in json_store.hpp).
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

// Where one kind of snapshot is kept: load, save.
template <class S>
class Store {
public:
    using Snapshot = S;
    virtual ~Store() = default;
    virtual Result<Snapshot> load() = 0;
    virtual Result<void> save(const Snapshot& snapshot) = 0;
};

using StateStore = Store<PersistState>;
using EventStore = Store<EventLogState>;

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
